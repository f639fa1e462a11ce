/*
 * Builds cluster monitors. NewClusterMonitor creates the router's session holder, then its
 * shard-chunk collector on that holder. NewClusterMonitorOf then starts the worker over a queue of
 * capacity 1, with that collector as its one always-present collector and no optional slots. Each
 * failure closes what the earlier steps started.
 */
#include "monitoring-agent/components/monitoring/monitor_cluster.h"

#include <utility>

#include "monitoring-agent/components/monitoring/collector_shard_chunks.h"

namespace components {

vantrel::Result<std::shared_ptr<ClusterMonitor>> NewClusterMonitorOf(std::shared_ptr<const Host> record,
                                                                     std::shared_ptr<SessionHolder> holder,
                                                                     std::shared_ptr<Collector> shardChunks,
                                                                     MonitorResources resources) {
  // Update waits only while an earlier document is still queued.
  auto confCh = std::make_shared<ConfQueue>(1);
  auto monitor = std::make_shared<ClusterMonitor>(confCh);
  // On failure StartMonitorWorker has already closed the collector and the holder; the unstarted
  // monitor is simply dropped.
  if (vantrel::Error err = StartMonitorWorker("cluster-monitor", std::move(confCh), std::move(record),
                                              std::move(holder), {std::move(shardChunks)}, {}, std::move(resources))) {
    return {nullptr, err};
  }
  return {monitor, nullptr};
}

vantrel::Result<std::shared_ptr<ClusterMonitor>> NewClusterMonitor(
    std::shared_ptr<const Host> record, std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler,
    std::shared_ptr<Compressor> compressor, std::shared_ptr<const Settings> settings, vantrel::Clock& clock) {
  auto [holder, holderErr] = NewCopyingSessionHolder(record, settings, clock);
  if (holderErr) return {nullptr, holderErr};
  auto [shardChunks, err] =
      NewDefaultShardChunksCollector(record, holder, settings->ConsumerSettings, server, marshaler, compressor, clock);
  // Only the holder is running yet, so it alone is closed.
  if (err) {
    holder->Close();
    return {nullptr, err};
  }
  return NewClusterMonitorOf(std::move(record), std::move(holder), std::move(shardChunks),
                             {std::move(settings), nullptr, std::move(server), std::move(marshaler),
                              std::move(compressor), &clock});
}

}  // namespace components
