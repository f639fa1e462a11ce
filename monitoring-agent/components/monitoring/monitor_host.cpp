/*
 * Builds host monitors and their table of optional collectors. NewHostMonitor creates the session
 * holder, then the status-metrics collector on it, and passes both with a fresh HostCollectorSlots
 * table to NewHostMonitorOf. That function starts the worker over a queue of capacity 1. Each slot
 * pairs a condition, judged per document on the record, the document and the settings, with an
 * opener the worker calls when the condition starts to hold. The munin, list-databases and dbstats
 * openers take a consumer from the pool; the profiler, host-logs and top openers build default
 * collectors from the consumer settings and the shared link parts.
 */
#include "monitoring-agent/components/monitoring/monitor_host.h"

#include <utility>

#include "monitoring-agent/components/monitoring/collector_db_stats.h"
#include "monitoring-agent/components/monitoring/collector_host_logs.h"
#include "monitoring-agent/components/monitoring/collector_list_databases.h"
#include "monitoring-agent/components/monitoring/collector_munin.h"
#include "monitoring-agent/components/monitoring/collector_profiler.h"
#include "monitoring-agent/components/monitoring/collector_status_metrics.h"
#include "monitoring-agent/components/monitoring/collector_top.h"
#include "vantrel/random.h"

namespace components {

namespace {

// The holder is unused here. A pool failure returns before any collector exists, so the slot stays
// empty and the next document that wants it tries again.
vantrel::Result<std::shared_ptr<Collector>> OpenMunin(const std::shared_ptr<const Host>& record,
                                                      const std::shared_ptr<SessionHolder>&,
                                                      const MonitorResources& resources) {
  auto [consumer, err] = resources.consumerPool->New();
  if (err) return {nullptr, err};
  return newMuninCollector(record, std::move(consumer), CollectorLogger("metrics.munin.collector-", *record, resources),
                           *resources.clock);
}

// As OpenMunin, but the collector also reads through the monitor's shared holder.
vantrel::Result<std::shared_ptr<Collector>> OpenListDatabases(const std::shared_ptr<const Host>& record,
                                                              const std::shared_ptr<SessionHolder>& holder,
                                                              const MonitorResources& resources) {
  auto [consumer, err] = resources.consumerPool->New();
  if (err) return {nullptr, err};
  return newListDatabasesCollector(record, holder, std::move(consumer),
                                   CollectorLogger("metadata.listdatabases.collector-", *record, resources),
                                   *resources.clock);
}

vantrel::Result<std::shared_ptr<Collector>> OpenDbStats(const std::shared_ptr<const Host>& record,
                                                        const std::shared_ptr<SessionHolder>& holder,
                                                        const MonitorResources& resources) {
  auto [consumer, err] = resources.consumerPool->New();
  if (err) return {nullptr, err};
  // Each new dbstats collector gets its own random stagger and the duration setting
  // kDbStatsLatencyWarning as its threshold.
  return newDBStatsCollector(
      record, DbStatsStagger(*record), resources.settings->Duration(settings_keys::kDbStatsLatencyWarning), holder,
      std::move(consumer), CollectorLogger("metrics.dbstats.collector-", *record, resources), *resources.clock);
}

vantrel::Result<std::shared_ptr<Collector>> OpenTop(const std::shared_ptr<const Host>& record,
                                                    const std::shared_ptr<SessionHolder>& holder,
                                                    const MonitorResources& resources) {
  return NewDefaultTopCollector(record, holder, resources.settings->ConsumerSettings, resources.server,
                                resources.marshaler, resources.compressor, *resources.clock);
}

}  // namespace

// List order is slot order: the worker opens, feeds and closes the optional collectors in this
// order.
std::vector<CollectorSlot> HostCollectorSlots() {
  // One entry per optional kind, in slot order; a kind joins here once its collector exists.
  return {
      {"munin", MuninWanted, OpenMunin},
      {"listdatabases", ListDatabasesWanted, OpenListDatabases},
      {"profiler", ProfilerWanted,
       [](const std::shared_ptr<const Host>& record, const std::shared_ptr<SessionHolder>& holder,
          const MonitorResources& resources) -> vantrel::Result<std::shared_ptr<Collector>> {
         // Read as written: a negative maximum still bounds the entries, by its size.
         const int64_t maxEntries = resources.settings->Int(settings_keys::kMaxProfilingEntries.Name,
                                                            settings_keys::kMaxProfilingEntries.Default);
         // Like host logs and top, the profiler collector is built from the consumer settings and
         // the shared link parts, not from a pool consumer.
         return NewDefaultProfilerDatabasesCollector(record, maxEntries, holder, resources.settings->ConsumerSettings,
                                                     resources.server, resources.marshaler, resources.compressor,
                                                     *resources.clock);
       }},
      {"hostlogs", HostLogsWanted,
       [](const std::shared_ptr<const Host>& record, const std::shared_ptr<SessionHolder>& holder,
          const MonitorResources& resources) -> vantrel::Result<std::shared_ptr<Collector>> {
         return NewDefaultHostLogsCollector(record, holder, resources.settings->ConsumerSettings, resources.server,
                                            resources.marshaler, resources.compressor, *resources.clock);
       }},
      {"dbstats", DbStatsWanted, OpenDbStats},
      {"top", TopWanted, OpenTop},
  };
}

// Both must hold: with enableMunin true but MuninDisabled set, the slot stays closed until a
// document clears the flag.
bool MuninWanted(const Host& record, const Conf&, const Settings& settings) {
  return settings.Bool(settings_keys::kEnableMunin) && !record.MuninDisabled;
}

// A record that stops being data-bearing closes the slot at the next document.
bool ListDatabasesWanted(const Host& record, const Conf&, const Settings&) { return record.Types.IsDataBearing(); }

bool ProfilerWanted(const Host& record, const Conf&, const Settings&) { return record.ProfilerEnabled(); }

bool HostLogsWanted(const Host& record, const Conf&, const Settings&) { return record.HostLogs; }

// A document without Options never wants database statistics; the null check guards the call.
bool DbStatsWanted(const Host& record, const Conf& conf, const Settings&) {
  return conf.Options != nullptr && conf.Options->DbStatsEnabled(record);
}

bool TopWanted(const Host& record, const Conf&, const Settings&) { return record.TopEnabled(); }

vantrel::Duration DbStatsStagger(const Host& record) {
  // A record without Intervals counts as 0 ms; with DBStats at 60000 the stagger is RandomDuration
  // of 60 s.
  return vantrel::RandomDuration(MillisToDuration(record.Intervals ? record.Intervals->DBStats : 0));
}

// The status-metrics collector is the one always-present collector. The slots start empty, so
// optional collectors open only with the first document.
vantrel::Result<std::shared_ptr<HostMonitor>> NewHostMonitorOf(std::shared_ptr<const Host> record,
                                                               std::shared_ptr<SessionHolder> holder,
                                                               std::shared_ptr<Collector> statusMetrics,
                                                               std::vector<CollectorSlot> slots,
                                                               MonitorResources resources) {
  auto confCh = std::make_shared<ConfQueue>(1);
  auto monitor = std::make_shared<HostMonitor>(confCh);
  // On failure StartMonitorWorker has already closed the collector and the holder.
  if (vantrel::Error err = StartMonitorWorker("host-monitor", std::move(confCh), std::move(record), std::move(holder),
                                              {std::move(statusMetrics)}, std::move(slots), std::move(resources))) {
    return {nullptr, err};
  }
  return {monitor, nullptr};
}

vantrel::Result<std::shared_ptr<HostMonitor>> NewHostMonitor(
    std::shared_ptr<const Host> record, std::shared_ptr<PackageableConsumerPool> consumerPool,
    std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler, std::shared_ptr<Compressor> compressor,
    std::shared_ptr<const Settings> settings, vantrel::Clock& clock) {
  // The holder comes first because the status-metrics collector is built on it.
  auto [holder, holderErr] = NewCopyingSessionHolder(record, settings, clock);
  if (holderErr) return {nullptr, holderErr};
  auto [statusMetrics, err] = NewDefaultMetricsStatusCollector(record, holder, settings->ConsumerSettings, server,
                                                               marshaler, compressor, clock);
  // Only the holder is running, so it alone is closed; the caller may try the host again later.
  if (err) {
    holder->Close();
    return {nullptr, err};
  }
  // resources keeps the address of the caller's clock, which must therefore outlive the monitor.
  return NewHostMonitorOf(std::move(record), std::move(holder), std::move(statusMetrics), HostCollectorSlots(),
                          {std::move(settings), std::move(consumerPool), std::move(server), std::move(marshaler),
                           std::move(compressor), &clock});
}

}  // namespace components
