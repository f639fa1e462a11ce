// Topology discovery on the primary agent. The main loop hands every configuration document to the one
// DiscoveryMonitor; its worker keeps a discovery collector for every host of the registry (assigned or not,
// inactive hosts and arbiters included), then runs one round: it kicks every collector, gathers the statuses that
// come back before each request's deadline, adds the round's time to the "discovery" metric and hands one
// DiscoveryStatusPing to its consumer. Threads: the monitor's worker and the ping consumer's, plus four per host
// (discovery/collector.h).
#pragma once

#include <functional>
#include <memory>

#include "monitoring-agent/components/discovery/collector.h"
#include "monitoring-agent/components/link/compressor.h"
#include "monitoring-agent/components/link/conf.h"
#include "monitoring-agent/components/link/consumer.h"
#include "monitoring-agent/components/link/marshaler.h"
#include "monitoring-agent/components/link/server.h"
#include "monitoring-agent/components/settings/settings.h"
#include "vantrel/chan.h"
#include "vantrel/clock.h"
#include "vantrel/errors.h"

namespace components {

inline constexpr vantrel::Duration kDiscoveryRoundMargin = std::chrono::seconds(5);
inline constexpr vantrel::Duration kMinDiscoveryRoundTimeout = std::chrono::seconds(5);

// The agent's cycle period of these options less 5 seconds, but never below 5 seconds.
vantrel::Duration DiscoveryRoundTimeout(const Options& options);

// Makes the collector of a new registry host with its logger, or gives the failure to start its workers.
using DiscoveryCollectorFactory = std::function<vantrel::Result<std::shared_ptr<DiscoveryCollector>>(
    std::shared_ptr<const Host> host, vantrel::Logger logger)>;

class DiscoveryMonitor {
 public:
  explicit DiscoveryMonitor(std::shared_ptr<vantrel::Chan<std::shared_ptr<const Conf>>> confCh)
      : confCh(std::move(confCh)) {}

  // Hands the document to the worker, waiting until it takes it: between rounds.
  void Update(std::shared_ptr<const Conf> conf) { confCh->Send(std::move(conf)); }
  // The worker ends after its current round, closing its consumer and every collector.
  void Kill() { confCh->Close(); }

 private:
  const std::shared_ptr<vantrel::Chan<std::shared_ptr<const Conf>>> confCh;
};

// The monitor of the agent: its ping consumer (logger "discovery.consumer") and its worker (logger
// "discovery.monitor"), both logging over the server link, and real collectors. The document argument is not
// used: every document arrives through Update. When either worker cannot be started, nothing of the two is left
// running and the failure is returned. The clock must outlive the monitor.
vantrel::Result<std::shared_ptr<DiscoveryMonitor>> NewDiscoveryMonitor(const std::shared_ptr<const Conf>& conf,
                                                                       std::shared_ptr<Server> server,
                                                                       std::shared_ptr<Marshaler> marshaler,
                                                                       std::shared_ptr<Compressor> compressor,
                                                                       std::shared_ptr<const Settings> settings,
                                                                       vantrel::Clock& clock = vantrel::SystemClock());

// The monitor with the consumer and the collectors given; starts its worker, or closes the consumer and returns
// the failure to start it. Collectors' loggers ("discovery.collector-host:port") log over the server link. A
// collector the factory cannot make is logged ("Failure starting discovery of `%v`. Will retry with the next
// configuration.") and left out of the round; the next document tries again.
vantrel::Result<std::shared_ptr<DiscoveryMonitor>> newDiscoveryMonitor(std::shared_ptr<PackageableConsumer> consumer,
                                                                       std::shared_ptr<Server> server,
                                                                       std::shared_ptr<const Settings> settings,
                                                                       DiscoveryCollectorFactory newCollector,
                                                                       vantrel::Logger logger, vantrel::Clock& clock);

}  // namespace components
