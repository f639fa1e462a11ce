/*
 * Turns one round's statuses into the discovery document and passes it to a posting worker.
 * Package groups statuses by host. Each status and its serverStatus reply are compressed
 * separately into that host's blocking or non-blocking slots, and the agent fields are copied from
 * settings before encoding. The EncodeFields overloads fix the BSON field names, and Consume hands
 * the ping over an unbuffered channel to the worker started by newDiscoveryPingConsumer.
 */
#include "monitoring-agent/components/discovery/ping.h"

#include <utility>

#include "monitoring-agent/components/link/agent_log.h"
#include "monitoring-agent/components/process/global_stats.h"

namespace components {

namespace bson = vexo::bson;
using vantrel::Level;

// Each of the four sections is written only when not empty.
void EncodeFields(bson::DocumentBuilder& b, const DiscoveryHostSection& section) {
  bson::Put(b, "quarnBlocking", section.QuarnBlocking, bson::kOmitEmpty);
  bson::Put(b, "quarnNonBlocking", section.QuarnNonBlocking, bson::kOmitEmpty);
  bson::Put(b, "quarnBlockingServerStatus", section.QuarnBlockingServerStatus, bson::kOmitEmpty);
  bson::Put(b, "quarnNonBlockingServerStatus", section.QuarnNonBlockingServerStatus, bson::kOmitEmpty);
}

void EncodeFields(bson::DocumentBuilder& b, const DiscoveryPing& ping) {
  // Named as in the agent-log record, which the central server reads the same way.
  bson::Put(b, kAgentLogRuntimeVersionKey, ping.RuntimeVersion, bson::kOmitEmpty);
  bson::PutInt(b, "dataFormat", ping.DataFormat, bson::kOmitEmpty);
  // hosts uses kAlways, so a round with no statuses still writes an empty hosts document.
  bson::Put(b, "hosts", ping.Hosts, bson::kAlways);
  bson::Put(b, "agentVersion", ping.AgentVersion, bson::kOmitEmpty);
  bson::Put(b, "key", ping.Key, bson::kOmitEmpty);
  bson::Put(b, "agentHostname", ping.AgentHostname, bson::kOmitEmpty);
  bson::Put(b, "agentShortHostname", ping.AgentShortHostname, bson::kOmitEmpty);
  bson::Put(b, "agentSessionKey", ping.AgentSessionKey, bson::kOmitEmpty);
  bson::Put(b, "srcVersion", ping.SrcVersion, bson::kOmitEmpty);
  bson::Put(b, "agentStats", ping.AgentStats, bson::kOmitEmpty);
}

// A null status counts as empty, the same as one whose own Empty is true.
bool DiscoveryStatusPing::Empty() const {
  for (const std::shared_ptr<DiscoveryStatus>& status : statuses) {
    if (status && !status->Empty()) return false;
  }
  return true;
}

vantrel::Result<std::string> DiscoveryStatusPing::Package(Marshaler& marshaler, Compressor& compressor) {
  std::map<std::string, DiscoveryHostSection> hosts;
  for (const std::shared_ptr<DiscoveryStatus>& status : statuses) {
    if (!status) continue;
    // Sources are converted only when present, so an empty list leaves SourcesByHost as it was.
    if (!status->sources.empty()) status->OplogStats.SourcesByHost = KeySourcesByHost(status->sources);
    // std::exchange removes the serverStatus reply from the status before it is compressed. The
    // status section therefore omits it, and the status is changed in place.
    const bson::RawDocument serverStatus = std::exchange(status->ServerStatus, bson::RawDocument());
    auto [section, err] = toCompressedBinary(*status, marshaler, compressor);
    if (err) return {"", err};
    // Without a serverStatus reply, the section stays emptyBinary().
    bson::Binary serverStatusSection = emptyBinary();
    if (!serverStatus.IsEmpty()) {
      auto [compressed, compress_err] = toCompressedBinary(serverStatus, marshaler, compressor);
      if (compress_err) return {"", compress_err};
      serverStatusSection = std::move(compressed);
    }
    // operator[] creates the host's section on its first status. A second status of the same kind
    // for the same host overwrites the first.
    DiscoveryHostSection& host = hosts[status->hostnameAndPort];
    (status->blocking ? host.QuarnBlocking : host.QuarnNonBlocking) = std::move(section);
    (status->blocking ? host.QuarnBlockingServerStatus : host.QuarnNonBlockingServerStatus) =
        std::move(serverStatusSection);
  }
  const AgentParams& params = settings->AgentParams;
  DiscoveryPing ping;
  ping.RuntimeVersion = params.RuntimeVersion;
  ping.DataFormat = kDiscoveryDataFormat;
  ping.Hosts = std::move(hosts);
  ping.AgentVersion = params.Version;
  ping.Key = params.Key;
  ping.AgentHostname = params.FullHostname;
  ping.AgentShortHostname = params.Hostname;
  ping.AgentSessionKey = params.SessionKey;
  ping.SrcVersion = params.SrcVersion;
  // Without GlobalStats, AgentStats keeps its default and is subject to kOmitEmpty.
  if (settings->GlobalStats) ping.AgentStats = settings->GlobalStats->Status(params);
  // The outer document is encoded but not compressed; only the inner sections are.
  return marshaler.Encode(ping);
}

void DiscoveryPingConsumer::Consume(std::shared_ptr<Packageable> payload) {
  // The cast yields null for any other Packageable, which logs 0 hosts, but the payload is still
  // sent.
  auto ping = std::dynamic_pointer_cast<DiscoveryStatusPing>(payload);
  logger.Logf(Level::Debug, "Received discovery ping for %v hosts", ping ? ping->statuses.size() : size_t{0});
  handoff->Send(std::move(payload));
}

vantrel::Result<std::shared_ptr<PackageableConsumer>> newDiscoveryPingConsumer(ConsumerSettings settings,
                                                                               std::shared_ptr<Server> server,
                                                                               std::shared_ptr<Marshaler> marshaler,
                                                                               std::shared_ptr<Compressor> compressor,
                                                                               vantrel::Logger logger) {
  // Capacity 0 makes Consume wait until the posting worker receives the payload.
  auto handoff = std::make_shared<DiscoveryPingConsumer::Handoff>(0);
  auto consumer = std::make_shared<DiscoveryPingConsumer>(handoff, logger);
  // Only the discovery ping comes this way, and its URL is the discovery URL.
  if (vantrel::Error err =
          StartPostingWorker("discovery post", handoff, std::move(settings), std::move(server), std::move(marshaler),
                             std::move(compressor), std::move(logger), "Failure packaging discovery ping.",
                             "Failure sending discovery ping to Server.")) {
    // If the worker fails to start, the consumer built above is dropped and only the error is
    // returned.
    return {nullptr, err};
  }
  return {consumer, nullptr};
}

}  // namespace components
