// The discovery payload: every status one round gathered, packaged into the discovery document (one host section
// of compressed statuses per host, serverStatus replies in sections of their own) and posted by a consumer of
// its own, without retry.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/discovery/status.h"
#include "monitoring-agent/components/link/compressor.h"
#include "monitoring-agent/components/link/consumer.h"
#include "monitoring-agent/components/link/marshaler.h"
#include "monitoring-agent/components/link/packageable.h"
#include "monitoring-agent/components/link/server.h"
#include "monitoring-agent/components/settings/settings.h"
#include "vantrel/chan.h"
#include "vantrel/logger.h"
#include "vexo/bson/bson.h"

namespace components {

// One round's statuses (at most a blocking and a non-blocking one per host), in the order gathered.
class DiscoveryStatusPing final : public Packageable {
 public:
  explicit DiscoveryStatusPing(std::shared_ptr<const Settings> settings) : settings(std::move(settings)) {}

  // Every status empty, or none at all.
  bool Empty() const override;
  // The plain BSON of the DiscoveryPing. Moves each status's serverStatus into a section of its own and its
  // slave sources into its oplog sources by host; the first error ends packaging.
  vantrel::Result<std::string> Package(Marshaler& marshaler, Compressor& compressor) override;
  std::string Url(const ConsumerSettings& consumerSettings) const override { return consumerSettings.DiscoveryUrl(); }
  std::string TypeName() const override { return "*components.DiscoveryStatusPing"; }

  const std::shared_ptr<const Settings> settings;
  std::vector<std::shared_ptr<DiscoveryStatus>> statuses;
};

// One host's part of the discovery document; each section omitted when empty.
struct DiscoveryHostSection {
  vexo::bson::Binary QuarnBlocking;
  vexo::bson::Binary QuarnNonBlocking;
  vexo::bson::Binary QuarnBlockingServerStatus;
  vexo::bson::Binary QuarnNonBlockingServerStatus;
};
void EncodeFields(vexo::bson::DocumentBuilder& b, const DiscoveryHostSection& section);

// The discovery document. hosts is always written, also when empty; every other field only when not empty.
struct DiscoveryPing {
  std::string RuntimeVersion;
  int64_t DataFormat = 0;
  std::map<std::string, DiscoveryHostSection> Hosts;
  std::string AgentVersion;
  std::string Key;
  std::string AgentHostname;
  std::string AgentShortHostname;
  std::string AgentSessionKey;
  std::string SrcVersion;
  vexo::bson::Document AgentStats;
};
void EncodeFields(vexo::bson::DocumentBuilder& b, const DiscoveryPing& ping);

inline constexpr int64_t kDiscoveryDataFormat = 1;

// The discovery monitor's consumer: a hand-off without buffer and one worker that packages and posts each ping.
// Close: the worker ends after the ping it is handling.
class DiscoveryPingConsumer final : public PostingConsumer {
 public:
  using PostingConsumer::PostingConsumer;

  // Logs "Received discovery ping for %v hosts" (debug, the number of statuses), then waits until the worker
  // takes the ping.
  void Consume(std::shared_ptr<Packageable> payload) override;
};

// Makes the consumer and starts its worker; the failure to start it.
vantrel::Result<std::shared_ptr<PackageableConsumer>> newDiscoveryPingConsumer(ConsumerSettings settings,
                                                                               std::shared_ptr<Server> server,
                                                                               std::shared_ptr<Marshaler> marshaler,
                                                                               std::shared_ptr<Compressor> compressor,
                                                                               vantrel::Logger logger);

}  // namespace components
