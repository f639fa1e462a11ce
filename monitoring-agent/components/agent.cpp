/*
 * Builds the agent and runs its main loop, in which each cycle fetches the configuration from the
 * server, applies its options (log level and collection interval factor), starts, updates or stops
 * the discovery monitor according to the primary flag, then sleeps for what is left of the
 * interval. NewOnlineAgent must be used to build the agent, since it wires the logger, consumer
 * pool, stats collector and clock that every cycle relies on. The options and
 * refreshFactorOverride fields are shared state: a failed fetch sets the override, the next
 * successful sync clears it, and OptionsInForce merges both to give the interval.
 */
#include "monitoring-agent/components/agent.h"

#include <utility>

#include "monitoring-agent/components/collector_agent_stats.h"
#include "monitoring-agent/components/global_stats.h"
#include "monitoring-agent/components/log_level.h"
#include "monitoring-agent/components/metric.h"

namespace components {

using vantrel::Level;

// These options are in force from construction until the first configuration is synced: "info"
// logging at factor 1.
Options DefaultOptions() {
  Options defaults;
  defaults.AgentLogLevel = "info";
  defaults.CollectionIntervalFactor = 1;
  return defaults;
}

std::shared_ptr<OnlineAgent> NewOnlineAgent(std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler,
                                            std::shared_ptr<Compressor> compressor,
                                            std::shared_ptr<const Settings> settings, vantrel::Clock& clock) {
  std::shared_ptr<OnlineAgent> agent(new OnlineAgent());
  // The logger is built first because NewGenericConsumerPool on the next line takes it.
  agent->logger = DefaultLogger("agent", {server});
  agent->options = std::make_shared<const Options>(DefaultOptions());
  agent->consumerPool = NewGenericConsumerPool(agent->logger, *settings, server, marshaler, compressor);
  agent->agentCollector = NewDefaultAgentStatsCollector(*settings, server, marshaler, compressor, clock);
  // server, marshaler, compressor and settings are moved into the agent only after the pool and
  // collector have taken their own copies above; moving any of them earlier would hand those
  // constructors empty pointers.
  agent->Server = std::move(server);
  // GlobalStats is read out of settings here, before settings is moved away on the next line.
  agent->GlobalStats = settings->GlobalStats;
  agent->settings = std::move(settings);
  agent->Compressor = std::move(compressor);
  agent->Marshaler = std::move(marshaler);
  // Only the clock's address is kept, so the caller's clock must outlive the agent.
  agent->clock = &clock;
  return agent;
}

// Returns a copy, so callers see the override without it ever being written into the options the
// server sent.
Options OnlineAgent::OptionsInForce() const {
  Options inForce = *options;
  if (refreshFactorOverride) inForce.CollectionIntervalFactor = *refreshFactorOverride;
  return inForce;
}

bool OnlineAgent::Iterate() {
  auto [conf, err] = Server->GetConf();
  // A configuration without options counts as a failed fetch, because syncConfOptions and
  // syncDiscovery both dereference conf->Options.
  if (!err && conf->Options == nullptr) err = vantrel::NewStackError("Configuration document without options");
  if (err) {
    logger.Stackf(Level::Error, err, "Failed to fetch Conf");
    // The override changes the factor OptionsInForce reports, and so the sleep RunCycle computes,
    // until the next successful sync resets it.
    refreshFactorOverride = kFailedFetchRefreshFactor;
    return false;
  }
  logger.Logf(Level::Info, "Received new configuration: %s", conf);
  const int32_t level = LogLevel();
  // The full configuration dump is logged only when the current level is Off or Debug.
  if (level == static_cast<int32_t>(Level::Off) || level == static_cast<int32_t>(Level::Debug)) {
    logger.Logf(Level::Debug, "%s", conf->DebugString());
  }
  syncConfOptions(*conf);
  syncDiscovery(conf);
  // Options and discovery have already been applied by now, so a configuration with no assignments
  // still updates them; it only skips the round count.
  if (conf->Assignments.empty()) {
    logger.Logf(Level::Info,
                "Nothing to do. Either the server detected the possibility of another monitoring agent running, or "
                "no Hosts are configured on the Group.");
    return false;
  }
  return true;
}

void OnlineAgent::syncConfOptions(const Conf& conf) {
  // Read before options are replaced and the override cleared, so the warning below compares
  // against the factor that was really in force: after a failed fetch, a new factor equal to the
  // old options' factor still differs from the failure override and is reported.
  const int64_t oldFactor = OptionsInForce().CollectionIntervalFactor;
  options = conf.Options;
  refreshFactorOverride.reset();

  const int32_t current = LogLevel();
  // The current level is passed as the second argument to ParseLogLevel, and the level changes
  // only when the result differs from it.
  const int32_t wanted = ParseLogLevel(options->AgentLogLevel, current);
  if (wanted != current) {
    logger.Logf(Level::Warn, "Updating log level to `%v`",
                vantrel::LevelName(static_cast<Level>(static_cast<uint8_t>(wanted))));
    SetLogLevel(wanted);
  }
  if (oldFactor != options->CollectionIntervalFactor) {
    logger.Logf(Level::Warn, "Updating configuration refresh interval to %dx speed.",
                options->CollectionIntervalFactor);
  }
}

void OnlineAgent::syncDiscovery(const std::shared_ptr<const Conf>& conf) {
  const bool primary = conf->Options->Primary;
  // The monitor is created when this agent becomes primary, killed and dropped when it stops being
  // primary, and updated on every cycle while it stays primary, including the cycle that created
  // it.
  if (primary && !discoveryMonitor) {
    discoveryMonitor = NewDiscoveryMonitor(conf, Server, Marshaler, Compressor, settings, *clock);
  }
  if (!primary && discoveryMonitor) {
    discoveryMonitor->Kill();
    discoveryMonitor.reset();
  }
  if (discoveryMonitor) discoveryMonitor->Update(conf);
}

vantrel::Duration OnlineAgent::RunCycle() {
  const vantrel::SteadyTime start = clock->Now();
  logger.Logf(Level::Debug, "Beginning main loop.");
  const bool worked = Iterate();
  // The remaining time is measured from the cycle's start, so the fetch and sync time counts
  // against the interval; with a failure override it uses the overridden factor.
  const vantrel::Duration left = OptionsInForce().DiscoveryIntervalRemaining(start, *clock);
  if (left > vantrel::Duration::zero()) {
    logger.Logf(Level::Info, "Done. Sleeping for %v...", ToFixedDurationStr(left));
  } else {
    logger.Logf(Level::Info, "Done. Not sleeping.");
  }
  // Only cycles where Iterate returned true are counted, each with its elapsed time as measured on
  // the injected clock.
  if (worked) GlobalStats->Rounds.Inc(clock->Now() - start);
  return left;
}

void OnlineAgent::Run() {
  for (;;) {
    const vantrel::Duration left = RunCycle();
    // The loop never returns; a cycle that used up its whole interval starts the next one at once.
    if (left > vantrel::Duration::zero()) clock->Sleep(left);
  }
}

}  // namespace components
