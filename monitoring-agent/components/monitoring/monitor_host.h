// The host monitor: one per assigned host. It owns the host's session holder and the status-metrics collector,
// which runs from the monitor's start to its end, and opens and closes the optional collectors that each
// document calls for (see monitor.h for the order of every step). Threads per host: the monitor's worker, the
// holder's worker, the status-metrics collector and its batching consumer, plus those of the optional collectors.
#pragma once

#include <memory>
#include <vector>

#include "monitoring-agent/components/monitoring/monitor.h"

namespace components {

class HostMonitor final : public queuedMonitor {
 public:
  using queuedMonitor::queuedMonitor;
};

// The optional slots of a host monitor, in the order every document handles them: munin, list databases,
// profiler, host logs, database statistics, top. Each kind joins with one entry {kind, its condition below, its
// opener}, put in that order, for example:
//   {"dbstats", DbStatsWanted,
//    [](const std::shared_ptr<const Host>& record, const std::shared_ptr<SessionHolder>& holder,
//       const MonitorResources& resources) -> vantrel::Result<std::shared_ptr<Collector>> {
//      auto [consumer, err] = resources.consumerPool->New();
//      if (err) return {nullptr, err};
//      return newDBStatsCollector(record, DbStatsStagger(*record), <threshold from resources.settings>, holder,
//                                 std::move(consumer),
//                                 CollectorLogger("metrics.dbstats.collector-", *record, resources), *resources.clock);
//    }},
// The openers name their loggers with CollectorLogger and the prefixes "metrics.munin.collector-",
// "metadata.listdatabases.collector-" and "metrics.dbstats.collector-" (the other kinds name their own).
std::vector<CollectorSlot> HostCollectorSlots();

// The slot conditions, judged on the record just taken from the document.
// munin: the setting enableMunin reads true (empty or not a boolean reads true) and the record's munin flag is off.
bool MuninWanted(const Host& record, const Conf& conf, const Settings& settings);
// list databases: the record's types are data-bearing.
bool ListDatabasesWanted(const Host& record, const Conf& conf, const Settings& settings);
// profiler: the profiler flag on a data-bearing host.
bool ProfilerWanted(const Host& record, const Conf& conf, const Settings& settings);
// host logs: the logs flag, whatever the types (routers have logs too).
bool HostLogsWanted(const Host& record, const Conf& conf, const Settings& settings);
// database statistics: the document does not disable them and the types are data-bearing.
bool DbStatsWanted(const Host& record, const Conf& conf, const Settings& settings);
// top: the top flag on a data-bearing host.
bool TopWanted(const Host& record, const Conf& conf, const Settings& settings);

// A new database-statistics collector's stagger: uniform below the record's dbstats interval, zero when that is
// zero or less.
vantrel::Duration DbStatsStagger(const Host& record);

// A host monitor of the given parts: the holder it owns, its status-metrics collector (already running) and its
// slot table. Starts the worker; the optional collectors open with the first document. When the worker cannot be
// started, the collector and the holder are closed and the failure returned.
vantrel::Result<std::shared_ptr<HostMonitor>> NewHostMonitorOf(std::shared_ptr<const Host> record,
                                                               std::shared_ptr<SessionHolder> holder,
                                                               std::shared_ptr<Collector> statusMetrics,
                                                               std::vector<CollectorSlot> slots,
                                                               MonitorResources resources);

// Creates the host's session holder and its status-metrics collector, which collects at once, then starts the
// monitor's worker. When one of its workers cannot be started, those already started are closed (each ends on
// its own) and the failure returned: the caller may try again later. The clock times the holder and the
// collectors; it must outlive them.
vantrel::Result<std::shared_ptr<HostMonitor>> NewHostMonitor(
    std::shared_ptr<const Host> record, std::shared_ptr<PackageableConsumerPool> consumerPool,
    std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler, std::shared_ptr<Compressor> compressor,
    std::shared_ptr<const Settings> settings, vantrel::Clock& clock = vantrel::SystemClock());

}  // namespace components
