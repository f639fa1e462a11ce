/*
 * Runs discovery on one worker thread that owns every collector. newDiscoveryMonitor creates an
 * unbuffered channel of documents, gives its sending end to the returned DiscoveryMonitor, and
 * starts MonitorLooper::Run on the receiving end. For each document, Run first reconciles
 * collectorsByHost with the registry, then kicks every collector with the same round timeout and
 * sends the gathered statuses to the consumer. Because each step blocks, a new document is taken
 * only after the previous round has been handed off.
 */
#include "monitoring-agent/components/discovery/monitor.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "monitoring-agent/components/discovery/ping.h"
#include "monitoring-agent/components/process/global_stats.h"
#include "monitoring-agent/components/process/metric.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "vantrel/worker.h"

namespace components {
namespace {

using vantrel::Level;

using ConfQueue = vantrel::Chan<std::shared_ptr<const Conf>>;

// Only Run, on the worker thread, touches collectorsByHost, so the map needs no lock.
class MonitorLooper {
 public:
  MonitorLooper(std::shared_ptr<ConfQueue> confCh, std::shared_ptr<PackageableConsumer> consumer,
                std::shared_ptr<Server> server, std::shared_ptr<const Settings> settings,
                DiscoveryCollectorFactory newCollector, vantrel::Logger logger, vantrel::Clock& clock)
      : confCh(std::move(confCh)),
        consumer(std::move(consumer)),
        server(std::move(server)),
        settings(std::move(settings)),
        newCollector(std::move(newCollector)),
        logger(std::move(logger)),
        clock(clock) {}

  void Run() {
    // Receive blocks until Update sends a document and returns nullopt once Kill closes the
    // channel. The consumer is closed before the collectors are.
    while (std::optional<std::shared_ptr<const Conf>> conf = confCh->Receive()) {
      syncCollectors(*conf);
      // A document without Options falls back to default Options for its round timeout.
      discover(DiscoveryRoundTimeout((*conf)->Options ? *(*conf)->Options : Options()));
    }
    consumer->Close();
    shutdown();
  }

 private:
  // Runs in three passes: stop collectors whose key left the registry, start collectors for new
  // keys, then pass the document to every collector, including those just started.
  void syncCollectors(const std::shared_ptr<const Conf>& conf) {
    const std::map<std::string, std::shared_ptr<const Host>> registry = conf->Registry;
    // erase returns the following iterator, so removing an entry does not invalidate the walk.
    for (auto it = collectorsByHost.begin(); it != collectorsByHost.end();) {
      if (registry.contains(it->first)) {
        ++it;
        continue;
      }
      logger.Logf(Level::Warn, "Stopping discovery of `%v` which is no longer present", it->first);
      it->second->Close();
      it = collectorsByHost.erase(it);
    }
    for (const auto& [key, host] : registry) {
      // A null host gets no new collector, but a key whose host became null keeps its old
      // collector, because the first pass checks only that the key is present.
      if (!host || collectorsByHost.contains(key)) continue;
      logger.Logf(Level::Info, "Starting discovery of `%v`", key);
      vantrel::Logger collectorLogger = DefaultLogger("discovery.collector-" + host->HostnameAndPort(), {server});
      auto [collector, err] = newCollector(host, std::move(collectorLogger));
      // A failed start leaves the key out of the map, so the next document's second pass tries it
      // again.
      if (err) {
        logger.Stackf(Level::Error, err, "Failure starting discovery of `%v`. Will retry with the next configuration.",
                      key);
        continue;
      }
      collectorsByHost.emplace(key, std::move(collector));
    }
    // Each waits until its collector is free of an earlier request.
    for (const auto& [key, collector] : collectorsByHost) collector->Update(conf);
  }

  // Every collector is kicked before any reply is awaited, so the requests run side by side, and
  // replies are then read in key order.
  void discover(vantrel::Duration timeout) {
    logger.Logf(Level::Info, "Performing discovery with %d hosts", collectorsByHost.size());
    const vantrel::SteadyTime start = clock.Now();
    // Each request's deadline runs from its own kick.
    std::vector<std::shared_ptr<dRequest>> requests;
    requests.reserve(collectorsByHost.size());
    for (const auto& [key, collector] : collectorsByHost) requests.push_back(collector->Kick(timeout));
    auto ping = std::make_shared<DiscoveryStatusPing>(settings);
    // Each reply can carry a blocking and a non-blocking status.
    ping->statuses.reserve(2 * requests.size());
    for (const std::shared_ptr<dRequest>& request : requests) {
      vantrel::Received<dResponse> reply;
      // A reply already there is taken even when its deadline has passed.
      if (vantrel::SelectUntil(request->deadline.Deadline(), clock, vantrel::Recv(&request->receive, &reply)) != 0) {
        logger.Logf(Level::Error, "Discovery response from `%v` timed out and will be skipped.",
                    request->hostnameAndPort);
        request->Cancel();
        continue;
      }
      // Moves both statuses out of the reply; null or empty ones are dropped. Example: three hosts
      // with one timing out and two full replies log 4/6.
      for (std::shared_ptr<DiscoveryStatus>* status : {&reply.value->blocking, &reply.value->nonBlocking}) {
        if (*status && !(*status)->Empty()) ping->statuses.push_back(std::move(*status));
      }
    }
    // The elapsed time covers the kicks and all waiting, so one slow host lengthens the recorded
    // round.
    const vantrel::Duration elapsed = clock.Now() - start;
    if (settings->GlobalStats) settings->GlobalStats->Discovery.Inc(elapsed);
    logger.Logf(Level::Info, "Received discovery responses from %d/%d requests after %v", ping->statuses.size(),
                2 * requests.size(), ToFixedDurationStr(elapsed));
    // Blocks until the consumer's worker takes the ping, which delays the next Receive.
    consumer->Consume(std::move(ping));
  }

  void shutdown() {
    // Each collector is closed before its entry is erased, leaving the map empty.
    for (auto it = collectorsByHost.begin(); it != collectorsByHost.end(); it = collectorsByHost.erase(it)) {
      it->second->Close();
    }
  }

  const std::shared_ptr<ConfQueue> confCh;
  const std::shared_ptr<PackageableConsumer> consumer;
  const std::shared_ptr<Server> server;
  const std::shared_ptr<const Settings> settings;
  const DiscoveryCollectorFactory newCollector;
  const vantrel::Logger logger;
  vantrel::Clock& clock;
  std::map<std::string, std::shared_ptr<DiscoveryCollector>> collectorsByHost;
};

}  // namespace

// Example: a 60 s interval gives 55 s, and an 8 s interval gives max(3 s, 5 s) = 5 s.
vantrel::Duration DiscoveryRoundTimeout(const Options& options) {
  return std::max(options.DiscoveryInterval() - kDiscoveryRoundMargin, kMinDiscoveryRoundTimeout);
}

vantrel::Result<std::shared_ptr<DiscoveryMonitor>> NewDiscoveryMonitor(
    const std::shared_ptr<const Conf>&, std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler,
    std::shared_ptr<Compressor> compressor, std::shared_ptr<const Settings> settings, vantrel::Clock& clock) {
  auto [consumer, err] = newDiscoveryPingConsumer(settings->ConsumerSettings, server, std::move(marshaler),
                                                  std::move(compressor), DefaultLogger("discovery.consumer", {server}));
  if (err) return {nullptr, err};
  // The factory captures the clock by reference, so every collector it makes also depends on the
  // clock outliving it.
  DiscoveryCollectorFactory newCollector = [settings, &clock](std::shared_ptr<const Host> host, vantrel::Logger logger) {
    return NewDiscoveryCollector(std::move(host), settings, std::move(logger), clock);
  };
  vantrel::Logger logger = DefaultLogger("discovery.monitor", {server});
  return newDiscoveryMonitor(std::move(consumer), std::move(server), std::move(settings), std::move(newCollector),
                             std::move(logger), clock);
}

vantrel::Result<std::shared_ptr<DiscoveryMonitor>> newDiscoveryMonitor(std::shared_ptr<PackageableConsumer> consumer,
                                                                       std::shared_ptr<Server> server,
                                                                       std::shared_ptr<const Settings> settings,
                                                                       DiscoveryCollectorFactory newCollector,
                                                                       vantrel::Logger logger, vantrel::Clock& clock) {
  // Capacity 0 makes Send wait until Run calls Receive.
  auto confCh = std::make_shared<ConfQueue>(0);
  auto looper = std::make_shared<MonitorLooper>(confCh, consumer, std::move(server), std::move(settings),
                                                std::move(newCollector), std::move(logger), clock);
  // If the worker cannot start, the looper is dropped with this scope, and the consumer is closed
  // so that its own worker ends.
  if (vantrel::Error err = vantrel::TryStartWorker("discovery mon", [looper] { looper->Run(); })) {
    consumer->Close();
    return {nullptr, err};
  }
  return {std::make_shared<DiscoveryMonitor>(std::move(confCh)), nullptr};
}

}  // namespace components
