// libFuzzer target for the replies of {getLog: "global"} and the lines the host-log collector keeps from them.
// The input is two replies back to back, as the server sends them one after the other (the first one's length
// prefix tells where the second begins). Any bytes must be decoded or refused without a crash or a sanitizer
// report, and for two decoded replies, fed to a fresh filter in turn:
// - the first reply sends nothing;
// - the second sends a suffix of its lines that holds no copy of the first reply's newest line, and the line
//   just before that suffix is that newest line, unless the whole reply is sent;
// - the same reply again sends nothing, and an empty reply keeps the place;
// - the lines sent are posted byte for byte, type included, in order.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_payload.h"
#include "monitoring-agent/components/monitoring/collector_host_logs.h"
#include "vexo/bson/bson.h"

namespace {

namespace bson = vexo::bson;
using components::GetLogsGlobal;

// A posted host section as the central server reads it.
struct PostedEntries {
  std::vector<bson::RawValue> entries;
};
vantrel::Error DecodeField(PostedEntries& posted, const bson::ElementView& element) {
  if (element.key() != "entries") return nullptr;
  if (element.kind() != bson::Kind::kArray) return vantrel::Errorf("entries of kind %d", int(element.kind()));
  // Line by line, so that a null line is compared as the null it is.
  bson::ElementReader reader(element.Document());
  bson::ElementView line;
  while (reader.Next(line)) posted.entries.push_back(bson::RawValue::FromElement(line));
  return reader.err();
}

struct PostedSection {
  std::vector<PostedEntries> logs;
};
vantrel::Error DecodeField(PostedSection& section, const bson::ElementView& element) {
  if (element.key() == "logs") return bson::Read(element, section.logs);
  return nullptr;
}

vantrel::Logger Quiet() {
  vantrel::Logger logger;
  logger.Prefix = "fuzz";
  return logger;
}

void CheckFiltered(const GetLogsGlobal& first, const GetLogsGlobal& second) {
  components::lastStatementHostLogsFilter filter(Quiet());
  fuzz::Check(filter.Filter(first).empty(), "the first reply sent lines");
  const std::vector<bson::RawValue> sent = filter.Filter(second);
  const std::vector<bson::RawValue>& lines = second.Log;
  fuzz::Check(sent.size() <= lines.size(), "more lines sent than received");
  const size_t from = lines.size() - sent.size();
  for (size_t i = 0; i < sent.size(); ++i) fuzz::Check(sent[i] == lines[from + i], "the lines sent are no suffix");
  if (!first.Log.empty() && !lines.empty()) {
    const bson::RawValue& place = first.Log.back();
    for (const bson::RawValue& line : sent) fuzz::Check(!(line == place), "a line sent equals the place");
    if (from > 0) fuzz::Check(lines[from - 1] == place, "lines held back without the place before them");
  }
  if (!lines.empty()) {
    fuzz::Check(filter.Filter(second).empty(), "the same reply sent lines twice");
  } else {
    fuzz::Check(filter.Filter(first).empty(), "an empty reply lost the place");
  }
  if (sent.empty()) return;

  components::HostLogs logs("db1.example:24500", "db1.example", 24500, sent);
  const auto posted = fuzz::PostedHostSections<PostedSection>(logs);
  const auto host = posted.find("db1.example:24500");
  fuzz::Check(host != posted.end() && host->second.logs.size() == 1, "the body's host section is missing");
  fuzz::Check(host->second.logs[0].entries == sent, "the posted lines differ from the lines sent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.size();
  if (input.size() >= 4) {
    int32_t length = 0;
    std::memcpy(&length, input.data(), sizeof length);
    if (length >= 0 && static_cast<size_t>(length) < input.size()) split = static_cast<size_t>(length);
  }
  GetLogsGlobal first;
  GetLogsGlobal second;
  const vantrel::Error firstErr = bson::DecodeRecord(input.substr(0, split), first);
  const vantrel::Error secondErr = bson::DecodeRecord(input.substr(split), second);
  if (firstErr == nullptr && secondErr == nullptr) CheckFiltered(first, second);
  if (firstErr == nullptr) CheckFiltered(first, first);
  return 0;
}
