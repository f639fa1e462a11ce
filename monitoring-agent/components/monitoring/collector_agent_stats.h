// The agent-statistics collector: every 60 seconds, the first time right after start, the agent statistics
// document goes to the central server ("/metrics/agent"). Two threads for the life of the process: the collector's
// worker and its dedicated consumer's worker, which packages and posts. The collector is a Collector of its own
// (no session, no stagger, no back-off); the agent never hands it a document and never closes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "monitoring-agent/components/link/compressor.h"
#include "monitoring-agent/components/link/consumer.h"
#include "monitoring-agent/components/link/marshaler.h"
#include "monitoring-agent/components/link/packageable.h"
#include "monitoring-agent/components/link/server.h"
#include "monitoring-agent/components/monitoring/collector_scheduling.h"
#include "monitoring-agent/components/process/global_stats.h"
#include "monitoring-agent/components/settings/agent_params.h"
#include "monitoring-agent/components/settings/settings.h"
#include "vantrel/chan.h"
#include "vantrel/clock.h"
#include "vantrel/logger.h"
#include "vexo/bson/bson.h"

namespace components {

inline constexpr vantrel::Duration kAgentStatsInterval = std::chrono::seconds(60);

// One agent statistics result. Never changed after it is made, so the debug line may render it on another thread
// while its consumer packages it.
class AgentStats final : public Packageable {
 public:
  AgentStats(AgentParams agentParams, std::shared_ptr<const components::GlobalStats> globalStats)
      : agentParams(std::move(agentParams)), GlobalStats(std::move(globalStats)) {}

  // True only without global statistics.
  bool Empty() const override { return GlobalStats == nullptr; }
  // The zlib stream of the AgentStatsPing holding the document rendered now.
  vantrel::Result<std::string> Package(Marshaler& marshaler, Compressor& compressor) override;
  std::string Url(const ConsumerSettings& settings) const override { return settings.AgentMetricsUrl(); }
  std::string TypeName() const override { return "*components.AgentStats"; }
  // "AgentStats{params:<identity>, globalStats:<document as JSON>}". The identity shows every field, the API key
  // and the session key redacted.
  std::string String() const override;

  const AgentParams agentParams;
  const std::shared_ptr<const components::GlobalStats> GlobalStats;
};

// The outer document of the agent statistics body; each field omitted when empty.
struct AgentStatsPing {
  std::string Hostname;
  std::string Key;
  std::string Version;
  vexo::bson::Document AgentStats;
};
void EncodeFields(vexo::bson::DocumentBuilder& b, const AgentStatsPing& ping);

// The identity as "AgentParams{RuntimeVersion:"...", Key:"<redacted>", ...}": every field with its name, the two
// secrets redacted (an empty one shows as empty).
std::string AgentParamsRedactedText(const AgentParams& params);

// The document as a JSON array of {"Name", "Value"} objects, nested documents alike, points in time as RFC 3339
// texts in local time with milliseconds. A value JSON cannot hold (a non-finite number, binary data, ...) makes the
// whole text the document's plain form instead: "[{key value} {key [{key value}]}]".
std::string AgentStatsDocumentText(const vexo::bson::Document& document);

class AgentStatsCollectable final : public Collectable {
 public:
  AgentStatsCollectable(AgentParams agentParams, std::shared_ptr<const GlobalStats> globalStats)
      : agentParams(std::move(agentParams)), globalStats(std::move(globalStats)) {}

  // Ignores the context; a new AgentStats and no error.
  vantrel::Result<std::shared_ptr<Packageable>> Collect(SessionContextPtr context) override;
  int64_t Interval(const std::shared_ptr<const Host>&) override { return 60000; }
  std::string Name() const override { return "agent stats"; }

 private:
  const AgentParams agentParams;
  const std::shared_ptr<const GlobalStats> globalStats;
};

class agentStatsCollector final : public Collector {
 public:
  // Closes the document queue; the worker ends at its next wait and closes the consumer.
  vantrel::Error Close() override;
  // The document is never used; one still waiting is replaced, with the debug line "Agent stats collector did not
  // finish since last configuration update.".
  void Update(std::shared_ptr<const Conf> conf) override;

 private:
  friend std::shared_ptr<Collector> newAgentStatsCollector(const AgentParams&, std::shared_ptr<const GlobalStats>,
                                                           std::shared_ptr<PackageableConsumer>, vantrel::Logger,
                                                           vantrel::Clock&);
  agentStatsCollector(std::shared_ptr<ConfQueue> confUpdate, vantrel::Logger logger)
      : confUpdate(std::move(confUpdate)), logger(std::move(logger)) {}

  // The worker owns the collectable, the consumer and the timer.
  const std::shared_ptr<ConfQueue> confUpdate;
  const vantrel::Logger logger;
};

// The dedicated consumer: a hand-off of 1 and one worker that packages and posts each result, without retry.
class AgentStatsPingConsumer final : public PostingConsumer {
 public:
  using PostingConsumer::PostingConsumer;

  // Logs "Received agent stats response: %s" (debug, rendered only when it passes the level filter), then queues
  // the result, waiting without limit for room. A payload of another kind is dropped with a warning.
  void Consume(std::shared_ptr<Packageable> payload) override;
};

// Makes the consumer with its hand-off of 1 and starts its worker.
std::shared_ptr<PackageableConsumer> newAgentStatsPingConsumer(ConsumerSettings settings,
                                                               std::shared_ptr<Server> server,
                                                               std::shared_ptr<Marshaler> marshaler,
                                                               std::shared_ptr<Compressor> compressor,
                                                               vantrel::Logger logger);

// Starts the collector's worker: the debug line "Starting `agent stats` collection with 60s interval.", one
// collection at once, then one each 60 seconds, the timer re-armed before collecting so that a collection that
// waits for the consumer delays only the next tick. The clock must outlive the worker.
std::shared_ptr<Collector> newAgentStatsCollector(const AgentParams& agentParams,
                                                  std::shared_ptr<const GlobalStats> globalStats,
                                                  std::shared_ptr<PackageableConsumer> consumer,
                                                  vantrel::Logger logger,
                                                  vantrel::Clock& clock = vantrel::SystemClock());

// The agent's collector: the logger "agent.stats" over the server link, the consumer from the settings' consumer
// settings, the settings' identity and global statistics.
std::shared_ptr<Collector> NewDefaultAgentStatsCollector(const Settings& settings, std::shared_ptr<Server> server,
                                                         std::shared_ptr<Marshaler> marshaler,
                                                         std::shared_ptr<Compressor> compressor,
                                                         vantrel::Clock& clock = vantrel::SystemClock());

}  // namespace components
