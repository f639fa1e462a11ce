// The agent and its endless cycle: fetch the configuration document, adopt its options, keep one host monitor
// per assigned host and one cluster monitor per listed cluster router in line with the document and hand it to
// each of them, then sleep for the rest of the cycle period. Everything here runs on the start-up thread, which
// becomes the main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitoring-agent/components/discovery/monitor.h"
#include "monitoring-agent/components/link/compressor.h"
#include "monitoring-agent/components/link/conf.h"
#include "monitoring-agent/components/link/consumer.h"
#include "monitoring-agent/components/link/marshaler.h"
#include "monitoring-agent/components/link/server.h"
#include "monitoring-agent/components/monitoring/collector_scheduling.h"
#include "monitoring-agent/components/monitoring/monitor.h"
#include "monitoring-agent/components/settings/settings.h"
#include "vantrel/clock.h"
#include "vantrel/errors.h"
#include "vantrel/logger.h"

namespace components {

class Agent {
 public:
  virtual ~Agent() = default;
  // A copy of the agent's logger "agent".
  virtual vantrel::Logger GetLogger() const = 0;
  virtual const Settings& GetSettings() const = 0;
  // One cycle; true when it did work.
  virtual bool Iterate() = 0;
  // The main loop; never returns.
  [[noreturn]] virtual void Run() = 0;
};

// How the agent makes its monitors, for a host or router record of the document, or the failure to start one's
// workers (nothing of it left running). Tests put fakes in.
struct MonitorFactory {
  using NewMonitorFn = std::function<vantrel::Result<std::shared_ptr<Monitor>>(std::shared_ptr<const Host> record)>;
  NewMonitorFn NewHostMonitor;
  NewMonitorFn NewClusterMonitor;
};

// The refresh factor in force after a failed fetch, until the next document is adopted.
inline constexpr int64_t kFailedFetchRefreshFactor = 2;

class OnlineAgent final : public Agent {
 public:
  vantrel::Logger GetLogger() const override { return logger; }
  const Settings& GetSettings() const override { return *settings; }
  // Fetches the document, adopts its options and brings the monitors in line with it. False after a failed fetch
  // (the refresh factor 2 is then in force, held beside the options of the last document, which other workers
  // share and nobody writes; the monitors keep their last document) and when the document assigns no host.
  bool Iterate() override;
  // Repeats RunCycle and sleeps for the time it leaves.
  [[noreturn]] void Run() override;

  // One pass of the main loop without its sleep: "Beginning main loop.", Iterate, the "Done." line and, for a
  // cycle with work, a "rounds" sample. The time left in the cycle; zero or less when it overran.
  vantrel::Duration RunCycle();

  // The options in force (the defaults before the first document) with the refresh-factor override applied.
  Options OptionsInForce() const;

 private:
  friend std::shared_ptr<OnlineAgent> NewOnlineAgent(std::shared_ptr<Server>, std::shared_ptr<Marshaler>,
                                                     std::shared_ptr<Compressor>, std::shared_ptr<const Settings>,
                                                     vantrel::Clock&, MonitorFactory);
  OnlineAgent() = default;

  // Makes the document's options the options in force; logs and applies a changed log level and logs a changed
  // refresh factor.
  void syncConfOptions(const Conf& conf);
  // One host monitor per assigned host that is active and no arbiter: stops the others, starts the missing ones,
  // then hands the document to each. A monitor that cannot be started is logged and left out, so the next
  // document tries again.
  void syncStatusMonitors(const std::shared_ptr<const Conf>& conf);
  // One cluster monitor per router listed in chunks: stops the others, starts the missing ones, then hands the
  // document to each.
  void syncClusterMonitors(const std::shared_ptr<const Conf>& conf);
  // What tells the two kinds of monitor apart in syncMonitors.
  struct MonitorSync {
    // Whether a wanted record gets a monitor.
    std::function<bool(const Host& record)> monitored;
    MonitorFactory::NewMonitorFn make;
    // The messages for a stopped, a started and a monitor that could not be started, with its key; logged as
    // from the step that names them.
    vantrel::FormatAt stopping;
    vantrel::FormatAt starting;
    vantrel::FormatAt failedToStart;
  };
  // Stops the monitors whose key is not wanted or whose record is not monitored, starts one for each wanted and
  // monitored key that has none, then hands the document to every monitor, new ones included.
  void syncMonitors(std::map<std::string, std::shared_ptr<Monitor>>& monitors,
                    const std::map<std::string, std::shared_ptr<const Host>>& wanted,
                    const std::shared_ptr<const Conf>& conf, const MonitorSync& sync);
  // The registry records of the ids, keyed by id; an id without a record is left out with a warning naming what.
  std::map<std::string, std::shared_ptr<const Host>> wantedRecords(const Conf& conf,
                                                                   const std::vector<std::string>& ids,
                                                                   std::string_view what);

  // By registry key.
  std::map<std::string, std::shared_ptr<Monitor>> hostMonitors;
  std::map<std::string, std::shared_ptr<Monitor>> clusterMonitors;
  MonitorFactory monitorFactory;
  // Starts the discovery monitor when the document makes this agent the primary one, kills it when it no longer
  // does, and hands it the document: a rendezvous that waits out the previous round. A discovery monitor that
  // cannot be started is logged and left absent until the next document.
  void syncDiscovery(const std::shared_ptr<const Conf>& conf);

  // The options of the last document adopted, shared with every worker that holds the document.
  std::shared_ptr<const Options> options;
  // The refresh factor after a failed fetch; none once a document was adopted since.
  std::optional<int64_t> refreshFactorOverride;
  // Present while the agent is the primary agent.
  std::shared_ptr<DiscoveryMonitor> discoveryMonitor;
  // The agent-statistics collector: started at construction, never given a document and never closed.
  std::shared_ptr<Collector> agentCollector;
  std::shared_ptr<PackageableConsumerPool> consumerPool;
  std::shared_ptr<components::Server> Server;
  std::shared_ptr<const components::Settings> settings;
  std::shared_ptr<components::GlobalStats> GlobalStats;
  std::shared_ptr<components::Compressor> Compressor;
  std::shared_ptr<components::Marshaler> Marshaler;
  vantrel::Logger logger;
  vantrel::Clock* clock = nullptr;
};

// The options before the first document: log level "info", refresh factor 1, everything else off or zero.
Options DefaultOptions();

// Builds the agent: its logger "agent" over the server link, the default options, the generic consumer pool
// (whose limit it logs) and the agent-statistics collector, which posts its first result at once. The clock times
// the cycles, the statistics and the monitors; it must outlive the agent. A factory without a function makes
// that kind of monitor with NewHostMonitor or NewClusterMonitor.
std::shared_ptr<OnlineAgent> NewOnlineAgent(std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler,
                                            std::shared_ptr<Compressor> compressor,
                                            std::shared_ptr<const Settings> settings,
                                            vantrel::Clock& clock = vantrel::SystemClock(),
                                            MonitorFactory monitors = {});

}  // namespace components
