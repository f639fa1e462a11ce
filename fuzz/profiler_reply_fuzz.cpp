// libFuzzer target for what the profiler collector reads from a server: the isMaster reply whose localTime
// starts the next window, the {profile: -1} reply with its level, and the system.profile entries and build
// information it posts unread. The input is one document, taken as each of these in turn. Any bytes must be
// decoded or refused without a crash or a sanitizer report, and for a decoded document:
// - the server time is found exactly when localTime is a date, and is that date;
// - the status is refused exactly when it has no ok, the level is was when it is a 32-bit integer and 0 else;
// - the texts of times and documents are made for any value;
// - the posted body holds the entry and the build information byte for byte, and the status without ok.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_payload.h"
#include "monitoring-agent/components/monitoring/collector_profiler.h"
#include "vexo/bson/bson.h"

namespace {

namespace bson = vexo::bson;

// A posted host section as the central server reads it.
struct PostedSection {
  bson::RawDocument buildInfo;
  std::map<std::string, bson::RawDocument> dbProfiling;
  std::map<std::string, std::vector<bson::RawDocument>> dbProfileData;
};
vantrel::Error DecodeField(PostedSection& section, const bson::ElementView& element) {
  if (element.key() == "buildInfo") return bson::Read(element, section.buildInfo);
  if (element.key() == "dbProfiling") return bson::Read(element, section.dbProfiling);
  if (element.key() == "dbProfileData") return bson::Read(element, section.dbProfileData);
  return nullptr;
}

void CheckTimeText(int64_t millis) {
  const std::string text = components::ProfilerTimeText(bson::Time::FromUnixMillis(millis));
  fuzz::Check(!text.empty(), "an empty time text");
  // Years 1 to 9999 read as the fixed-width form.
  if (millis >= bson::kZeroTimeUnixMillis && millis < int64_t{253402300800000}) {
    fuzz::Check(text.size() == 24 && text.back() == 'Z', "a time of years 1 to 9999 in another form", text);
  }
}

void CheckLocalTime(const bson::Document& reply) {
  auto [time, err] = components::LocalTimeOf(reply);
  const bson::Value* localTime = reply.Find("localTime");
  const bson::DateTime* date = localTime != nullptr ? localTime->Get<bson::DateTime>() : nullptr;
  fuzz::Check((err == nullptr) == (date != nullptr), "localTime found without a date, or a date missed");
  if (date != nullptr) {
    fuzz::Check(time == bson::Time::FromUnixMillis(date->millis), "the server time differs from localTime");
    CheckTimeText(date->millis);
  } else {
    fuzz::Check(time.IsZero(), "a server time without localTime");
    fuzz::Check(err->Error() == "No localTime found in isMaster: {isMaster: 1}", "another error text", err->Error());
  }
}

// The status without ok, or none when it was refused.
std::optional<bson::Document> CheckStatus(const bson::Document& reply) {
  auto [status, err] = components::ProfilingStatusOf(reply);
  fuzz::Check((err == nullptr) == reply.Contains("ok"), "a status judged by more than the presence of ok");
  if (err != nullptr) {
    fuzz::Check(err->Error() == "profiler status not ok: " + components::ProfilerDocumentText(reply),
                "another error text", err->Error());
    fuzz::Check(status.Level == 0, "a level from a refused status");
    return std::nullopt;
  }
  const bson::Value* was = reply.Find("was");
  const int32_t* level = was != nullptr ? was->Get<int32_t>() : nullptr;
  fuzz::Check(status.Level == (level != nullptr ? *level : 0), "the level is not was as a 32-bit integer");
  fuzz::Check(status.Status.Encode().value == reply.Encode().value, "the status is not the reply");
  while (status.Status.Remove("ok")) {
  }
  return status.Status;
}

void CheckBody(const bson::RawDocument& raw, const std::optional<bson::Document>& status) {
  components::ProfilerDatabases result("db1.example:24500", "db1.example", 24500);
  result.BuildInfo = raw;
  result.ProfilerData["app"] = {raw};
  if (status) result.ProfilerStatuses["app"] = *status;
  const auto posted = fuzz::PostedHostSections<PostedSection>(result);
  const auto host = posted.find("db1.example:24500");
  fuzz::Check(host != posted.end(), "the body's host section is missing");
  const PostedSection& section = host->second;
  fuzz::Check(section.buildInfo.bytes() == raw.bytes(), "the build information changed");
  const auto entries = section.dbProfileData.find("app");
  fuzz::Check(entries != section.dbProfileData.end() && entries->second.size() == 1 &&
                  entries->second[0].bytes() == raw.bytes(),
              "the entry changed");
  const auto posted_status = section.dbProfiling.find("app");
  fuzz::Check((posted_status != section.dbProfiling.end()) == status.has_value(), "a status lost or added");
  if (status) {
    fuzz::Check(posted_status->second.bytes() == status->Encode().value, "the status changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.size() >= 8) {
    int64_t millis = 0;
    std::memcpy(&millis, input.data(), sizeof millis);
    CheckTimeText(millis);
  }
  auto [reply, err] = bson::Document::Decode(input);
  if (err) return 0;
  (void)components::ProfilerDocumentText(reply);
  CheckLocalTime(reply);
  CheckBody(bson::RawDocument(std::string(input)), CheckStatus(reply));
  return 0;
}
