// The cluster monitor: one per cluster router listed in the document's chunks. It owns the router's session
// holder and its shard-chunk collector, the only collector it has, from its start to its end (see monitor.h for
// the order of every step). Threads per router: the monitor's worker, the holder's worker, the collector and its
// dedicated consumer.
#pragma once

#include <memory>

#include "monitoring-agent/components/monitoring/monitor.h"

namespace components {

class ClusterMonitor final : public queuedMonitor {
 public:
  using queuedMonitor::queuedMonitor;
};

// A cluster monitor of the given parts: the holder it owns and its shard-chunk collector (already running). When
// the worker cannot be started, the collector and the holder are closed and the failure returned.
vantrel::Result<std::shared_ptr<ClusterMonitor>> NewClusterMonitorOf(std::shared_ptr<const Host> record,
                                                                     std::shared_ptr<SessionHolder> holder,
                                                                     std::shared_ptr<Collector> shardChunks,
                                                                     MonitorResources resources);

// Creates the router's session holder and its shard-chunk collector, which collects at once, then starts the
// monitor's worker. When one of its workers cannot be started, those already started are closed (each ends on
// its own) and the failure returned. The clock times the holder and the collector; it must outlive them.
vantrel::Result<std::shared_ptr<ClusterMonitor>> NewClusterMonitor(std::shared_ptr<const Host> record,
                                                                   std::shared_ptr<Server> server,
                                                                   std::shared_ptr<Marshaler> marshaler,
                                                                   std::shared_ptr<Compressor> compressor,
                                                                   std::shared_ptr<const Settings> settings,
                                                                   vantrel::Clock& clock = vantrel::SystemClock());

}  // namespace components
