/*
 * Runs one monitor per host on a worker of its own. Update queues configurations on confCh, and
 * Kill closes that queue. The worker takes each configuration in turn, adopts the host's new
 * record, and opens or closes each optional collector slot by its wanted test. It then passes the
 * configuration to the fixed collectors and to every open slot. Once the queue reports closed, it
 * closes all collectors and then the session holder.
 */
#include "monitoring-agent/components/monitoring/monitor.h"

#include <optional>
#include <utility>

#include "monitoring-agent/components/settings/log_level.h"
#include "vantrel/worker.h"

namespace components {

using vantrel::Level;

// Run leaves its loop when Receive reports the closed queue, then shuts down every collector and
// the holder.
void queuedMonitor::Kill() { confCh->Close(); }

// Collectors are touched only by the worker that receives this, never by the caller.
void queuedMonitor::Update(std::shared_ptr<const Conf> conf) { confCh->Send(std::move(conf)); }

vantrel::Logger CollectorLogger(std::string_view prefix, const Host& record, const MonitorResources& resources) {
  return DefaultLogger(std::string(prefix) + record.HostnameAndPort(), {resources.server});
}

namespace {

// "monitor-<host:port>", also over the server link when there is one.
vantrel::Logger MonitorLogger(const Host& record, const MonitorResources& resources) {
  std::vector<vantrel::AppenderPtr> extra;
  // The server appender is added only when there is one, unlike CollectorLogger, which passes
  // resources.server as it is.
  if (resources.server) extra.push_back(resources.server);
  return DefaultLogger("monitor-" + record.HostnameAndPort(), std::move(extra));
}

// Everything only the monitor's worker touches.
class monitorWorker {
 public:
  monitorWorker(std::shared_ptr<ConfQueue> confCh, std::shared_ptr<const Host> record,
                std::shared_ptr<SessionHolder> holder, std::vector<std::shared_ptr<Collector>> collectors,
                std::vector<CollectorSlot> slots, MonitorResources resources)
      : confCh(std::move(confCh)),
        record(std::move(record)),
        holder(std::move(holder)),
        collectors(std::move(collectors)),
        slots(std::move(slots)),
        resources(std::move(resources)),
        logger(MonitorLogger(*this->record, this->resources)),
        open(this->slots.size()) {}

  void Run() {
    for (;;) {
      std::optional<std::shared_ptr<const Conf>> conf = confCh->Receive();
      if (!conf) break;
      // A null configuration is skipped; it neither ends the loop nor reaches the collectors.
      if (*conf) handle(*conf);
    }
    shutDown();
  }

 private:
  void handle(const std::shared_ptr<const Conf>& conf) {
    adopt(*conf);
    for (size_t i = 0; i < slots.size(); ++i) {
      // A slot that is open and still wanted is left as it is; one that is unwanted is closed; one
      // that is wanted and empty is opened, including one whose earlier open failed.
      const bool wanted = slots[i].wanted(*record, *conf, *resources.settings);
      if (open[i] && !wanted) close(i);
      if (!open[i] && wanted) openSlot(i);
    }
    // This runs after the slot pass, so a collector opened just now gets this same configuration
    // too.
    for (const std::shared_ptr<Collector>& collector : collectors) collector->Update(conf);
    for (const std::shared_ptr<Collector>& collector : open) {
      if (collector) collector->Update(conf);
    }
  }

  // The document's record of the host becomes the record in force; the holder hears of new connection
  // parameters first, so no collector dials with the old ones once it has the document.
  void adopt(const Conf& conf) {
    const auto found = conf.Registry.find(record->HostnameAndPort());
    // A host missing from the registry, or mapped to null, keeps its old record, and the holder is
    // not refreshed.
    if (found == conf.Registry.end() || !found->second) return;
    // The holder is refreshed only when the dial parameters changed, so an unchanged record does
    // not disturb open sessions.
    if (!found->second->IsDialInfoEquals(*record)) holder->Refresh(found->second);
    record = found->second;
  }

  void openSlot(size_t slot) {
    auto [collector, err] = slots[slot].open(record, holder, resources);
    if (err) {
      // The slot stays empty; the next configuration that still wants it tries to open it again.
      logger.Stackf(Level::Error, err, "Failure starting %v collection. Will retry with the next configuration.",
                    slots[slot].kind);
      return;
    }
    open[slot] = std::move(collector);
  }

  void close(size_t slot) {
    // A RunnableCollector's Close has no error to give.
    open[slot]->Close();
    open[slot].reset();
  }

  void shutDown() {
    // Fixed collectors close first, then the open slots, and the holder last, after everything
    // that takes sessions from it.
    for (const std::shared_ptr<Collector>& collector : collectors) collector->Close();
    for (size_t i = 0; i < open.size(); ++i) {
      if (open[i]) close(i);
    }
    holder->Close();
  }

  const std::shared_ptr<ConfQueue> confCh;
  std::shared_ptr<const Host> record;
  const std::shared_ptr<SessionHolder> holder;
  const std::vector<std::shared_ptr<Collector>> collectors;
  const std::vector<CollectorSlot> slots;
  const MonitorResources resources;
  const vantrel::Logger logger;
  // The collector of each slot, in slot order; empty while the slot is.
  std::vector<std::shared_ptr<Collector>> open;
};

}  // namespace

vantrel::Error StartMonitorWorker(std::string name, std::shared_ptr<ConfQueue> confCh,
                                  std::shared_ptr<const Host> record, std::shared_ptr<SessionHolder> holder,
                                  std::vector<std::shared_ptr<Collector>> collectors, std::vector<CollectorSlot> slots,
                                  MonitorResources resources) {
  // holder and collectors are copied here, not moved, because the failure path below still needs
  // them.
  auto worker = std::make_shared<monitorWorker>(std::move(confCh), std::move(record), holder, collectors,
                                                std::move(slots), std::move(resources));
  if (vantrel::Error err = vantrel::TryStartWorker(std::move(name), [worker] { worker->Run(); })) {
    // The worker never ran, so its shutDown never will: its collectors and holder are closed here
    // instead, and no slot was ever opened.
    for (const std::shared_ptr<Collector>& collector : collectors) collector->Close();
    holder->Close();
    return err;
  }
  return nullptr;
}

}  // namespace components
