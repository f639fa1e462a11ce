/*
 * Builds the online agent and drives its endless cycle. NewOnlineAgent wires in the logger, the
 * consumer pool, the agent-statistics collector and the two monitor factories. Run repeats
 * RunCycle, which times one Iterate and returns the rest of the cycle period. Iterate fetches the
 * configuration and then calls, in order, syncConfOptions, syncDiscovery, syncStatusMonitors and
 * syncClusterMonitors. The two monitor kinds share syncMonitors, which takes one host-record map
 * and one monitor map, stops and starts monitors to match, and then hands the document to all of
 * them.
 */
#include "monitoring-agent/components/monitoring/agent.h"

#include <utility>

#include "monitoring-agent/components/monitoring/collector_agent_stats.h"
#include "monitoring-agent/components/monitoring/monitor_cluster.h"
#include "monitoring-agent/components/monitoring/monitor_host.h"
#include "monitoring-agent/components/process/global_stats.h"
#include "monitoring-agent/components/process/metric.h"
#include "monitoring-agent/components/settings/log_level.h"

namespace components {

using vantrel::Level;

Options DefaultOptions() {
  Options defaults;
  defaults.AgentLogLevel = "info";
  defaults.CollectionIntervalFactor = 1;
  return defaults;
}

std::shared_ptr<OnlineAgent> NewOnlineAgent(std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler,
                                            std::shared_ptr<Compressor> compressor,
                                            std::shared_ptr<const Settings> settings, vantrel::Clock& clock,
                                            MonitorFactory monitors) {
  // Plain new instead of make_shared, because the constructor is private and only this friend
  // function can reach it.
  std::shared_ptr<OnlineAgent> agent(new OnlineAgent());
  agent->logger = DefaultLogger("agent", {server});
  agent->options = std::make_shared<const Options>(DefaultOptions());
  // The pool has to exist before the host-monitor lambda below, which copies agent->consumerPool
  // when it is created; built later, the lambda would hold a null pool.
  agent->consumerPool = NewGenericConsumerPool(agent->logger, *settings, server, marshaler, compressor);
  agent->agentCollector = NewDefaultAgentStatsCollector(*settings, server, marshaler, compressor, clock);
  if (!monitors.NewHostMonitor) {
    // The lambdas copy the shared pointers here, before the std::move calls below empty the
    // parameters. The clock is captured by reference, so it must outlive every monitor made later.
    monitors.NewHostMonitor = [pool = agent->consumerPool, server, marshaler, compressor, settings,
                               &clock](std::shared_ptr<const Host> record) {
      return ResultAs<Monitor>(NewHostMonitor(std::move(record), pool, server, marshaler, compressor, settings, clock));
    };
  }
  if (!monitors.NewClusterMonitor) {
    monitors.NewClusterMonitor = [server, marshaler, compressor, settings, &clock](std::shared_ptr<const Host> record) {
      return ResultAs<Monitor>(NewClusterMonitor(std::move(record), server, marshaler, compressor, settings, clock));
    };
  }
  agent->monitorFactory = std::move(monitors);
  agent->Server = std::move(server);
  // Read before settings is moved on the next line.
  agent->GlobalStats = settings->GlobalStats;
  agent->settings = std::move(settings);
  agent->Compressor = std::move(compressor);
  agent->Marshaler = std::move(marshaler);
  agent->clock = &clock;
  return agent;
}

Options OnlineAgent::OptionsInForce() const {
  Options inForce = *options;
  if (refreshFactorOverride) inForce.CollectionIntervalFactor = *refreshFactorOverride;
  return inForce;
}

bool OnlineAgent::Iterate() {
  auto [conf, err] = Server->GetConf();
  // A document without options counts as a failed fetch, because syncConfOptions and syncDiscovery
  // dereference conf->Options.
  if (!err && conf->Options == nullptr) err = vantrel::NewStackError("Configuration document without options");
  if (err) {
    logger.Stackf(Level::Error, err, "Failed to fetch Conf");
    // Only the override is set; options still points at the last adopted document, so
    // OptionsInForce gives that document's settings with factor 2.
    refreshFactorOverride = kFailedFetchRefreshFactor;
    return false;
  }
  logger.Logf(Level::Info, "Received new configuration: %s", conf);
  const int32_t level = LogLevel();
  // The full DebugString text is only built at these two levels.
  if (level == static_cast<int32_t>(Level::Off) || level == static_cast<int32_t>(Level::Debug)) {
    logger.Logf(Level::Debug, "%s", conf->DebugString());
  }
  // Every sync step runs even when Assignments is empty. An empty list therefore stops every host
  // monitor before the early false return below.
  syncConfOptions(*conf);
  syncDiscovery(conf);
  syncStatusMonitors(conf);
  syncClusterMonitors(conf);
  if (conf->Assignments.empty()) {
    logger.Logf(Level::Info,
                "Nothing to do. Either the server detected the possibility of another monitoring agent running, or "
                "no Hosts are configured on the Group.");
    return false;
  }
  return true;
}

void OnlineAgent::syncConfOptions(const Conf& conf) {
  // Taken with the override still applied. After a failed fetch (factor 2), a document with factor
  // 1 is logged as a change, even though the previous document also said 1.
  const int64_t oldFactor = OptionsInForce().CollectionIntervalFactor;
  options = conf.Options;
  refreshFactorOverride.reset();

  const int32_t current = LogLevel();
  // The current level is passed in as ParseLogLevel's second argument. A result equal to it means
  // no change, and nothing is logged or set.
  const int32_t wanted = ParseLogLevel(options->AgentLogLevel, current);
  if (wanted != current) {
    // The int32 level goes through uint8 to become a Level, only so it can be named in the
    // message.
    logger.Logf(Level::Warn, "Updating log level to `%v`",
                vantrel::LevelName(static_cast<Level>(static_cast<uint8_t>(wanted))));
    SetLogLevel(wanted);
  }
  if (oldFactor != options->CollectionIntervalFactor) {
    logger.Logf(Level::Warn, "Updating configuration refresh interval to %dx speed.",
                options->CollectionIntervalFactor);
  }
}

std::map<std::string, std::shared_ptr<const Host>> OnlineAgent::wantedRecords(const Conf& conf,
                                                                               const std::vector<std::string>& ids,
                                                                               std::string_view what) {
  std::map<std::string, std::shared_ptr<const Host>> wanted;
  for (const std::string& id : ids) {
    const auto found = conf.Registry.find(id);
    // A registry entry holding a null record is treated the same as a missing one.
    if (found == conf.Registry.end() || !found->second) {
      logger.Logf(Level::Warn, "Skipping %s `%v` which has no entry in the configuration's registry.", what, id);
      continue;
    }
    // emplace keeps the first entry, so a repeated id yields a single record.
    wanted.emplace(id, found->second);
  }
  return wanted;
}

void OnlineAgent::syncStatusMonitors(const std::shared_ptr<const Conf>& conf) {
  const std::map<std::string, std::shared_ptr<const Host>> wanted =
      wantedRecords(*conf, conf->Assignments, "assigned host");
  int64_t inactive = 0;
  // Counted per occurrence in Assignments, not per wanted key. With Assignments [a, a, b] and a
  // inactive, the count is 2. Ids without a record are not counted.
  for (const std::string& id : conf->Assignments) {
    const auto found = wanted.find(id);
    if (found != wanted.end() && !found->second->IsActive()) ++inactive;
  }
  if (inactive > 0) {
    logger.Logf(Level::Warn,
                "Assigned %d inactive quarns Host(s) which will not be monitored. Restore agent connectivity to "
                "Host(s) to automatically re-enable monitoring.",
                inactive);
  }
  // The predicate runs on each pass. A running monitor whose record has turned inactive, or has
  // become an arbiter, is stopped even though its host is still assigned.
  syncMonitors(hostMonitors, wanted, conf,
               {.monitored = [](const Host& record) { return record.IsActive() && !record.Types.IsArbiter(); },
                .make = monitorFactory.NewHostMonitor,
                .stopping = "Stopping monitoring of `%v` which is no longer assigned.",
                .starting = "Starting monitoring of `%v`",
                .failedToStart = "Failure starting monitoring of `%v`. Will retry with the next configuration."});
}

void OnlineAgent::syncClusterMonitors(const std::shared_ptr<const Conf>& conf) {
  syncMonitors(
      clusterMonitors, wantedRecords(*conf, conf->Chunks, "cluster router"), conf,
      {.monitored = [](const Host&) { return true; },
       .make = monitorFactory.NewClusterMonitor,
       .stopping = "Stopping cluster monitoring of `%v` which is no longer present",
       .starting = "Starting cluster monitoring of `%v`",
       .failedToStart = "Failure starting cluster monitoring of `%v`. Will retry with the next configuration."});
}

void OnlineAgent::syncMonitors(std::map<std::string, std::shared_ptr<Monitor>>& monitors,
                               const std::map<std::string, std::shared_ptr<const Host>>& wanted,
                               const std::shared_ptr<const Conf>& conf, const MonitorSync& sync) {
  // Manual iteration, because erase returns the next iterator. Kill runs before the entry and its
  // pointer are dropped.
  for (auto it = monitors.begin(); it != monitors.end();) {
    const auto found = wanted.find(it->first);
    if (found != wanted.end() && sync.monitored(*found->second)) {
      ++it;
      continue;
    }
    logger.Logf(Level::Warn, sync.stopping, it->first);
    it->second->Kill();
    it = monitors.erase(it);
  }
  for (const auto& [key, record] : wanted) {
    // An existing monitor is never restarted when its record changes; it only learns of the new
    // record through Update below.
    if (monitors.count(key) != 0 || !sync.monitored(*record)) continue;
    logger.Logf(Level::Info, sync.starting, key);
    auto [monitor, err] = sync.make(record);
    if (err) {
      // A failed start leaves no entry, so the next document tries this key again.
      logger.Stackf(Level::Error, err, sync.failedToStart, key);
      continue;
    }
    monitors.emplace(key, std::move(monitor));
  }
  // Runs after the start loop, so new monitors also get the document on their first cycle.
  for (const auto& [key, monitor] : monitors) monitor->Update(conf);
}

void OnlineAgent::syncDiscovery(const std::shared_ptr<const Conf>& conf) {
  const bool primary = conf->Options->Primary;
  if (primary && !discoveryMonitor) {
    auto [monitor, err] = NewDiscoveryMonitor(conf, Server, Marshaler, Compressor, settings, *clock);
    if (err) logger.Stackf(Level::Error, err, "Failure starting discovery. Will retry with the next configuration.");
    discoveryMonitor = std::move(monitor);
  }
  if (!primary && discoveryMonitor) {
    discoveryMonitor->Kill();
    discoveryMonitor.reset();
  }
  // Runs after either branch, so a monitor started just now gets this document as well.
  if (discoveryMonitor) discoveryMonitor->Update(conf);
}

vantrel::Duration OnlineAgent::RunCycle() {
  // Taken before Iterate, so the time spent fetching and syncing counts against the cycle period.
  const vantrel::SteadyTime start = clock->Now();
  logger.Logf(Level::Debug, "Beginning main loop.");
  const bool worked = Iterate();
  // Read after Iterate, so the new document's factor applies, or the failed-fetch override does.
  const vantrel::Duration left = OptionsInForce().DiscoveryIntervalRemaining(start, *clock);
  if (left > vantrel::Duration::zero()) {
    logger.Logf(Level::Info, "Done. Sleeping for %v...", ToFixedDurationStr(left));
  } else {
    logger.Logf(Level::Info, "Done. Not sleeping.");
  }
  // The rounds sample is the whole cycle, including the logging, and is only recorded for cycles
  // that did work.
  if (worked) GlobalStats->Rounds.Inc(clock->Now() - start);
  return left;
}

void OnlineAgent::Run() {
  for (;;) {
    const vantrel::Duration left = RunCycle();
    // A cycle that overran starts the next one straight away, with no sleep.
    if (left > vantrel::Duration::zero()) clock->Sleep(left);
  }
}

}  // namespace components
