// The status-metrics collector: every host monitor owns one for its host. Each collection asks the server for its
// identity (isMaster), its replica-set state (members only), its serverStatus in one of two weights, its oplog
// statistics and, on a slave, its replication sources; the result, a MetricsStatus, goes to the host's own
// batching consumer. That consumer compresses every status into a section as it arrives and posts one host's
// sections together: as soon as 50 have gathered, or every 10 seconds when at least one waits.
//
//   auto [collector, err] = NewDefaultMetricsStatusCollector(host, holder, consumerSettings, server, marshaler,
//                                                            compressor);   // err: a worker could not be started
//
// Two workers per host: the collector's (collections and the hand-off) and the consumer's (compression,
// packaging, posts). The queue of 10 between them is the only hand-over: while it is full the collector waits, so
// a slow central server holds the next collection back instead of piling statuses up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/link/compressor.h"
#include "monitoring-agent/components/link/conf.h"
#include "monitoring-agent/components/link/consumer.h"
#include "monitoring-agent/components/link/marshaler.h"
#include "monitoring-agent/components/link/packageable.h"
#include "monitoring-agent/components/link/server.h"
#include "monitoring-agent/components/monitoring/collector_scheduling.h"
#include "monitoring-agent/components/sessions/context.h"
#include "monitoring-agent/components/sessions/holder.h"
#include "monitoring-agent/components/sessions/oplog_stats.h"
#include "monitoring-agent/components/settings/agent_params.h"
#include "vantrel/chan.h"
#include "vantrel/clock.h"
#include "vantrel/errors.h"
#include "vantrel/logger.h"
#include "vexo/bson/bson.h"
#include "vexo/session.h"

namespace components {

// The command documents of a collection, encoded once on first use and never changed; the oplog ones are shared
// with discovery (sessions/oplog_stats.h). The shard-chunk collector uses isMasterCommand too.
// {isMaster: 1}, on "admin".
const vexo::bson::RawDocument& isMasterCommand();
// {replSetGetStatus: 1}, on "admin".
const vexo::bson::RawDocument& replSetGetStatusCommand();
// {serverStatus: 1, tcmalloc: 1}, on "admin": the lighter form, without the oplog section.
const vexo::bson::RawDocument& regularServerStatusCommand();
// {serverStatus: 1, oplog: 1, tcmalloc: 1}, on "admin".
const vexo::bson::RawDocument& fullServerStatusCommand();

// One collection's result for one host. Written only by Collect, then read (and prepared) only by the consumer's
// worker after the hand-over.
class MetricsStatus final : public Packageable {
 public:
  // Not sent as such: the documents of local.sources read on a slave, moved into Oplog.SourcesByHost when the
  // status is prepared.
  std::vector<vexo::bson::Document> sources;
  std::string hostnameAndPort;
  std::string hostname;
  int64_t port = 0;
  // A copy of the session context's build information: the status may be prepared after the collector has
  // closed that context.
  std::shared_ptr<const vexo::BuildInfo> buildInfo;

  // Sent as isMaster, serverStatus, replStatus and oplog, each when not empty.
  vexo::bson::Document IsMaster;
  vexo::bson::RawDocument ServerStatus;
  vexo::bson::RawDocument ReplStatus;
  components::OplogStats OplogStats;

  // True when serverStatus, replStatus and the oplog collection statistics all hold no bytes.
  bool Empty() const override;
  // The sectioned body of a batch of this one status.
  vantrel::Result<std::string> Package(Marshaler& marshaler, Compressor& compressor) override;
  std::string Url(const ConsumerSettings& settings) const override { return settings.StatusMetricsUrl(); }
  std::string TypeName() const override { return "*components.MetricsStatus"; }

  // Servers from 2.1.2 up to (not including) 2.7.0 report recordStats in full; false without build information.
  bool HasLockPercent() const;
  // Moves the slave sources into oplog.sources and, where HasLockPercent holds, cuts serverStatus's recordStats
  // down to accessesNotInMemory and pageFaultExceptionsThrown (null where absent), copying every other element
  // byte for byte. Errors: "Failure packaging serverStatus entry: Err: %v" for a reply that is no document,
  // "Failure repackaging serverStatus entry: Err: %v" when it cannot be written again.
  vantrel::Error prepare();
  // Prepares the status and compresses it into one section; the empty section and the error on failure.
  vantrel::Result<vexo::bson::Binary> PrePackage(Marshaler& marshaler, Compressor& compressor);
};
void EncodeFields(vexo::bson::DocumentBuilder& b, const MetricsStatus& status);

// One host's statuses, each already compressed, on their way to one post. Not a payload: it is never empty-tested.
struct MetricsStatusBatch {
  std::string hostnameAndPort;
  std::string hostname;
  int64_t port = 0;
  std::vector<vexo::bson::Binary> PrePackaged;

  // The plain BSON of {hosts: {hostnameAndPort: {host, port, statuses}}}, statuses left out when there are none.
  // The sections are compressed already: compressor is not used. The batch is left as it was.
  vantrel::Result<std::string> Package(Marshaler& marshaler, Compressor& compressor);
  std::string Url(const ConsumerSettings& settings) const { return settings.StatusMetricsUrl(); }
};

class SerialMetricsStatusCollectable final : public Collectable {
 public:
  SerialMetricsStatusCollectable(std::shared_ptr<const Host> host, vantrel::Logger logger)
      : host(std::move(host)), logger(std::move(logger)) {}

  // One collection on the context's session, for the host last passed to Interval. Errors (StackErrors):
  // "Failure on isMaster command: Err: %v", "Failure on replSetGetStatus command: Err: %v", "Failure on
  // serverStatus command: Err: %v", "Failure collecting oplog collection stats: Err: %v", "Failure reading
  // master/slave sources: Err: %v", "Failure collecting oplog.$main collection stats: Err: %v". A slave whose
  // local.sources may not be read ("not authorized") only logs a warning and goes on without sources.
  vantrel::Result<std::shared_ptr<Packageable>> Collect(SessionContextPtr context) override;
  // Keeps host for the collection that follows and returns its metrics interval.
  int64_t Interval(const std::shared_ptr<const Host>& host) override;
  std::string Name() const override { return "status metrics"; }

 private:
  // Written by Interval and read by Collect, both on the collector's worker.
  std::shared_ptr<const Host> host;
  const vantrel::Logger logger;
};

inline constexpr size_t kMetricsStatusQueueCapacity = 10;
inline constexpr size_t kMetricsStatusBatchSize = 50;
inline constexpr vantrel::Duration kMetricsStatusPostInterval = std::chrono::seconds(10);
inline constexpr int64_t kMetricsStatusErrorsCliff = 30;

using MetricsStatusQueue = vantrel::Chan<std::shared_ptr<MetricsStatus>>;

class MetricsBatchPingConsumer final : public PackageableConsumer {
 public:
  MetricsBatchPingConsumer(std::shared_ptr<MetricsStatusQueue> queue, vantrel::Logger logger)
      : queue(std::move(queue)), logger(std::move(logger)) {}

  // Closes the queue: the worker appends what is queued already, then ends; the batch still pending is dropped.
  void Close() override { queue->Close(); }
  // Logs "Received metrics response with %d server status bytes" (debug), then queues the status, waiting
  // without limit for room. Any other payload is dropped with a warning.
  void Consume(std::shared_ptr<Packageable> payload) override;

 private:
  const std::shared_ptr<MetricsStatusQueue> queue;
  const vantrel::Logger logger;
};

// Makes the queue of 10 and the consumer and starts its worker, which posts a batch when it holds batchSize
// statuses or when postInterval has passed (only a non-empty one); the failure to start it. The clock must
// outlive the worker.
vantrel::Result<std::shared_ptr<PackageableConsumer>> newMetricsPingConsumer(
    ConsumerSettings settings, std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler,
    std::shared_ptr<Compressor> compressor, vantrel::Logger logger, vantrel::Clock& clock = vantrel::SystemClock(),
    vantrel::Duration postInterval = kMetricsStatusPostInterval, size_t batchSize = kMetricsStatusBatchSize);

// The collector over the collectable: bimodal back-off with a cliff of 30 failures, a random stagger below
// 10 seconds. A collector that cannot be started closes the consumer (NewRunnableCollector).
vantrel::Result<std::shared_ptr<Collector>> newSerialMetricsStatusCollector(
    std::shared_ptr<const Host> host, std::shared_ptr<SessionHolder> holder,
    std::shared_ptr<PackageableConsumer> consumer, vantrel::Logger logger,
    vantrel::Clock& clock = vantrel::SystemClock());

// The host monitor's status-metrics collector: the loggers "metrics.status.consumer-<host:port>" and
// "metrics.status.collector-<host:port>" (over the server link), the batching consumer and the collector. Both
// workers start now; the first collection runs at once. When either cannot be started, nothing of the two is
// left running and the failure is returned. The clock must outlive both workers.
vantrel::Result<std::shared_ptr<Collector>> NewDefaultMetricsStatusCollector(
    std::shared_ptr<const Host> record, std::shared_ptr<SessionHolder> holder, const ConsumerSettings& consumerSettings,
    std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler, std::shared_ptr<Compressor> compressor,
    vantrel::Clock& clock = vantrel::SystemClock());

}  // namespace components
