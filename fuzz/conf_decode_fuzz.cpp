// libFuzzer target for the configuration document, decoded as the fetch decodes it and completed as the fetch
// hands it out, and for the two database replies conf.h reads. Any bytes must be decoded or refused without a
// crash or a sanitizer report, and:
// - DecodeConf accepts exactly what the fetch's decoder accepts with options, and CompleteConf every such
//   document;
// - a completed document gives every host intervals, the shared defaults to hosts without their own, the
//   router mark exactly to the hosts its chunks list;
// - the document's texts never depend on a host's credentials.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "monitoring-agent/components/link/conf.h"
#include "monitoring-agent/components/link/marshaler.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "vexo/bson/bson.h"

namespace {

using namespace components;

// The document with every host's user and password replaced.
Conf WithOtherCredentials(const Conf& conf) {
  Conf other = conf;
  for (auto& [key, host] : other.Registry) {
    auto changed = std::make_shared<Host>(*host);
    changed->Username = changed->Username == "other user" ? "yet another user" : "other user";
    changed->Password = changed->Password == "other password" ? "yet another password" : "other password";
    host = std::move(changed);
  }
  return other;
}

void CheckTexts(const Conf& conf) {
  const Conf other = WithOtherCredentials(conf);
  fuzz::Check(conf.String() == other.String() && conf.DebugString() == other.DebugString(),
              "the document's text depends on a host's credentials");
  (void)vantrel::Sprintf("%v %s %#v %T", conf, conf, conf, conf);
}

void CheckCompleted(const Conf& decoded, const Conf& completed) {
  fuzz::Check(completed.Options == decoded.Options, "completion replaced the options");
  const std::set<std::string> routers(decoded.Chunks.begin(), decoded.Chunks.end());
  size_t present = 0;
  for (const auto& [key, host] : decoded.Registry) present += host != nullptr ? 1 : 0;
  fuzz::Check(completed.Registry.size() == present, "completion lost or added a host");
  const Intervals* defaults = decoded.Options->Intervals.get();
  for (const auto& [key, host] : completed.Registry) {
    fuzz::Check(host != nullptr && host->Intervals != nullptr, "a completed host without intervals");
    const std::shared_ptr<const Host>& original = decoded.Registry.at(key);
    if (original->Intervals == nullptr) {
      fuzz::Check(defaults == nullptr || host->Intervals == decoded.Options->Intervals,
                  "a host without intervals does not share the defaults");
    } else if (defaults != nullptr) {
      Intervals expected = *original->Intervals;
      expected.Apply(*defaults);
      fuzz::Check(*host->Intervals == expected, "a host's intervals not filled from the defaults");
    }
    fuzz::Check(host->clusterQuarns == routers.contains(key), "the router mark on the wrong host");
    (void)host->HostnameAndPort();
    (void)host->HostnameAndMuninPort();
    (void)host->IsActive();
    (void)host->ProfilerEnabled();
    (void)host->TopEnabled();
    (void)host->Types.IsAnyConfigSvr();
    (void)host->Types.IsMasterSlave();
    (void)host->Types.IsArbiter();
    (void)decoded.Options->DbStatsEnabled(*host);
  }
  fuzz::Check(completed.Options->DiscoveryInterval() >= vantrel::Duration(0), "a negative cycle period");
  (void)ParseLogLevel(completed.Options->AgentLogLevel, 3);
  CheckTexts(completed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  Conf fetched;
  const vantrel::Error fetchErr = BasicMarsher().Decode(bytes, fetched);
  auto [decoded, decodeErr] = DecodeConf(bytes);
  fuzz::Check((decodeErr == nullptr) == (fetchErr == nullptr && fetched.Options != nullptr),
              "DecodeConf and the fetch's decoder disagree");
  if (!fetchErr) {
    CheckTexts(fetched);
    const bool hadOptions = fetched.Options != nullptr;
    const Conf kept = fetched;
    auto [completed, completeErr] = CompleteConf(std::move(fetched));
    fuzz::Check((completeErr == nullptr) == hadOptions, "completion refused a document with options");
    if (completed) CheckCompleted(kept, *completed);
  }

  (void)IsInitialSyncStartup2(vexo::bson::RawDocument::FromBytes(std::string(bytes)).value);
  auto [reply, replyErr] = vexo::bson::Document::Decode(bytes);
  if (!replyErr) (void)IsStandaloneOrMasterSlave(reply);
  return 0;
}
