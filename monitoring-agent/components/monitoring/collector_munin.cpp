/*
 * Collects munin-node plugin lines on a worker thread of its own. newMuninCollector creates a
 * one-slot ConfQueue shared by the MuninCollector handle, which fills and closes it, and by a
 * muninWorker, which owns the host record, timer, back-off and consumer. The worker collects at
 * once, then loops: a queued document may replace its host record, and each timer expiry starts
 * another collection. Each collection connects, reads every default plugin through
 * ReadMuninPlugins and hands the MuninStatus to the consumer. When the queue is closed, the worker
 * stops the timer and closes the consumer.
 */
#include "monitoring-agent/components/monitoring/collector_munin.h"

#include <utility>

#include "monitoring-agent/components/monitoring/collector_munin_client.h"
#include "monitoring-agent/components/process/metric.h"
#include "vantrel/worker.h"

namespace components {

namespace bson = vexo::bson;
using vantrel::Duration;
using vantrel::Level;

namespace {

// Failures in a row from which the munin collector waits the cliff duration between attempts.
constexpr int64_t kMuninErrorsCliff = 6;

// Everything only the worker touches.
class muninWorker {
 public:
  // The clock is held by reference and also drives the timer, so it must outlive the worker.
  muninWorker(std::shared_ptr<ConfQueue> confUpdate, std::shared_ptr<const Host> host,
              std::shared_ptr<PackageableConsumer> consumer, vantrel::Logger logger, vantrel::Clock& clock)
      : confUpdate(std::move(confUpdate)),
        host(std::move(host)),
        consumer(std::move(consumer)),
        backoff(NewBimodalCollectorBackoff(kMuninErrorsCliff)),
        logger(std::move(logger)),
        clock(clock),
        timer(clock) {}

  void Run();

 private:
  // NextPause of the munin interval of the host record in force.
  Duration takePause();
  vantrel::Result<std::shared_ptr<MuninStatus>> collect(const std::string& address);
  // One collection and, on success, the hand-off; the collection's error otherwise.
  vantrel::Error collectAndHandOn(const std::string& address);

  const std::shared_ptr<ConfQueue> confUpdate;
  std::shared_ptr<const Host> host;
  const std::shared_ptr<PackageableConsumer> consumer;
  const std::unique_ptr<CollectorBackoff> backoff;
  const vantrel::Logger logger;
  vantrel::Clock& clock;
  vantrel::DeadlineTimer timer;
};

// Whatever NextPause gives, a zero or negative result is replaced by kMinCollectorPause, so the
// timer is never armed with no delay.
Duration muninWorker::takePause() {
  const Duration pause = backoff->NextPause(host->Intervals ? host->Intervals->Munin : 0);
  return pause <= Duration::zero() ? kMinCollectorPause : pause;
}

// The status is stamped with the wall-clock time before connecting, so Timing marks the start of
// the attempt.
vantrel::Result<std::shared_ptr<MuninStatus>> muninWorker::collect(const std::string& address) {
  auto status = std::make_shared<MuninStatus>();
  status->host = host;
  status->Hostname = host->Hostname;
  status->Timing = bson::DateTime::FromWallTime(clock.WallNow());
  auto [client, connect_err] = NewMuninClient(address, kMuninTimeout, logger, clock);
  if (connect_err) {
    return {nullptr, vantrel::NewStackError("Failure connecting to munin command: Err: %v", connect_err)};
  }
  // This guard closes the client on both returns below, the error return included.
  struct CloseClient {
    MuninClient& client;
    // What closing reports changes nothing: the collection is over.
    ~CloseClient() { client.Close(); }
  } closeOnExit{*client};
  // The first plugin error discards the whole status; nothing partial is handed on.
  if (vantrel::Error err = ReadMuninPlugins(*client, address, *status)) return {nullptr, err};
  return {std::move(status), nullptr};
}

vantrel::Error muninWorker::collectAndHandOn(const std::string& address) {
  auto [status, err] = collect(address);
  if (err) return err;
  // The status is handed on without an Empty test.
  consumer->Consume(std::move(status));
  return nullptr;
}

void muninWorker::Run() {
  Duration pause = takePause();
  // The timer is armed before the first collection, so the first pause counts from the start of
  // that collection.
  timer.Reset(pause);

  // Run returns only when the queue is closed; this guard then stops the timer and closes the
  // consumer.
  struct CleanUp {
    muninWorker* worker;
    ~CleanUp() {
      worker->timer.Stop();
      worker->consumer->Close();
    }
  } cleanUpOnExit{this};

  // The back-off hears nothing of the first collection.
  if (vantrel::Error err = collectAndHandOn(host->HostnameAndMuninPort())) {
    logger.Stackf(Level::Debug, err, "Failure during munin collection to `%s`", host->HostnameAndMuninPort());
    // After a failed first collection the timer is re-armed from now, giving a full pause after
    // the failure.
    pause = takePause();
    timer.Reset(pause);
  }

  for (;;) {
    vantrel::Received<std::shared_ptr<const Conf>> update;
    // A result of 0 means the Conf receive was ready before the deadline; any other result means
    // the timer expired.
    if (vantrel::SelectUntil(timer.Deadline(), clock, vantrel::Recv(confUpdate, &update)) == 0) {
      // A receive that is not ok, as after Close closes the queue, ends the worker.
      if (!update.ok()) return;
      // The running timer stays: a changed interval applies from the next tick. A document without this host
      // keeps the record in force.
      if (*update.value) {
        const auto found = (*update.value)->Registry.find(host->HostnameAndPort());
        // A null registry entry for this key is ignored as well.
        if (found != (*update.value)->Registry.end() && found->second) host = found->second;
      }
      continue;
    }

    // The next deadline is set before collecting, so ticks run start to start and a slow
    // collection does not delay them.
    pause = takePause();
    timer.Reset(pause);
    const std::string address = host->HostnameAndMuninPort();
    if (vantrel::Error err = collectAndHandOn(address)) {
      logger.Stackf(Level::Debug, err, "Failure during munin collection to `%s`. Will retry after %v.", address,
                    ToFixedDurationStr(pause));
      // The pause was already taken before this failure, so the failure affects pauses only from
      // the next tick on.
      backoff->OnFailure();
    } else if (backoff->OnSuccess()) {
      // A healed connection re-arms the timer with the pause computed after the success, replacing
      // the one taken before the collection.
      pause = takePause();
      timer.Reset(pause);
      logger.Logf(Level::Info, "Munin connection to `%s` has healed. Resuming normal %v interval.", address,
                  ToFixedDurationStr(pause));
    }
  }
}

}  // namespace

vantrel::Error ReadMuninPlugins(MuninClient& client, const std::string& address, MuninStatus& status) {
  // Plugins are read in order; a failure on the second leaves the first plugin's Fetch and Config
  // entries in status.
  for (const std::string& plugin : defaultMuninPlugins()) {
    auto [values, fetch_err] = client.Fetch(plugin);
    if (fetch_err) {
      return vantrel::NewStackError("Failure during munin fetch at `%v` for `%v`. Err: %v", address, plugin, fetch_err);
    }
    status.Fetch[plugin] = std::move(values);
    auto [labels, config_err] = client.ConfigLabels(plugin);
    if (config_err) {
      return vantrel::NewStackError("Failure during munin config at `%v` for `%v`. Err: %v", address, plugin,
                                    config_err);
    }
    status.Config[plugin] = std::move(labels);
  }
  return nullptr;
}

const std::vector<std::string>& defaultMuninPlugins() {
  static const std::vector<std::string> plugins = {"cpu", "iostat", "iostat_ios"};
  return plugins;
}

void EncodeFields(bson::DocumentBuilder& b, const MuninStatus& status) {
  bson::Put(b, "fetch", status.Fetch, bson::kOmitEmpty);
  bson::Put(b, "config", status.Config, bson::kOmitEmpty);
  bson::Put(b, "host", status.Hostname, bson::kOmitEmpty);
  bson::Put(b, "timing", status.Timing, bson::kOmitEmpty);
}

// The status is compressed on its own as the only Munins element; the host document carries the
// database port, not the munin port.
vantrel::Result<std::string> MuninStatus::Package(Marshaler& marshaler, Compressor& compressor) {
  auto [section, err] = toCompressedBinary(*this, marshaler, compressor);
  if (err) return {"", err};
  HostSection hostSection;
  hostSection.Host = host->Hostname;
  hostSection.Port = host->Port;
  hostSection.Munins.push_back(std::move(section));
  return sectionedHostBody(host->HostnameAndPort(), std::move(hostSection), HostPingGroup::Munin, marshaler);
}

vantrel::Error MuninCollector::Close() {
  confUpdate->Close();
  return nullptr;
}

void MuninCollector::Update(std::shared_ptr<const Conf> conf) {
  if (ReplaceWaitingConf(*confUpdate, std::move(conf))) {
    logger.Logf(Level::Debug, "Munin collector did not finish since last configuration update.");
  }
}

vantrel::Result<std::shared_ptr<Collector>> newMuninCollector(std::shared_ptr<const Host> host,
                                                              std::shared_ptr<PackageableConsumer> consumer,
                                                              vantrel::Logger logger, vantrel::Clock& clock) {
  auto confUpdate = std::make_shared<ConfQueue>(1);
  // Plain new is used because the constructor is private and only this friend may call it.
  std::shared_ptr<MuninCollector> collector(new MuninCollector(confUpdate, logger));
  auto worker =
      std::make_shared<muninWorker>(std::move(confUpdate), std::move(host), consumer, std::move(logger), clock);
  // The lambda holds the worker's shared_ptr, so the worker lives as long as its thread; the
  // handle shares only the queue.
  if (vantrel::Error err = vantrel::TryStartWorker("munin", [worker] { worker->Run(); })) {
    // No thread means Run's cleanup never runs, so the consumer is closed here instead.
    consumer->Close();
    return {nullptr, err};
  }
  return {collector, nullptr};
}

}  // namespace components
