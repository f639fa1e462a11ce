// Monitors: one worker per monitored host (or cluster router) that owns the host's session holder and keeps the
// host's collectors in line with every configuration document. The main loop hands documents over and kills
// monitors; it waits for a monitor only in the hand-off.
//
//   auto [monitor, err] = NewHostMonitor(record, pool, server, marshaler, compressor, settings);
//   monitor->Update(conf);   // with every document that assigns the host
//   monitor->Kill();         // the worker finishes the document in hand, closes every collector, then the holder
//
// Per document the worker, in this order: takes the document's record of its host as the record in force (a
// document without it keeps the old one); refreshes the holder when the connection parameters changed, before any
// collector sees the document; closes the optional collectors whose condition no longer holds and opens those
// whose condition now holds, in slot order; hands the document to the always-present collectors, then to the open
// optional ones in slot order. Shut-down closes the always-present collectors, the open optional ones in slot
// order, then the holder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/link/compressor.h"
#include "monitoring-agent/components/link/conf.h"
#include "monitoring-agent/components/link/consumer.h"
#include "monitoring-agent/components/link/marshaler.h"
#include "monitoring-agent/components/link/server.h"
#include "monitoring-agent/components/monitoring/collector_scheduling.h"
#include "monitoring-agent/components/sessions/holder.h"
#include "monitoring-agent/components/settings/settings.h"
#include "vantrel/clock.h"
#include "vantrel/errors.h"
#include "vantrel/logger.h"

namespace components {

class Monitor {
 public:
  virtual ~Monitor() = default;
  // Closes the document queue; the worker shuts the monitor down after the document in hand. Does not wait for
  // that. Update is never called after Kill.
  virtual void Kill() = 0;
  // Hands a document to the worker over a queue of capacity 1: waits only while an earlier document is still in
  // the queue.
  virtual void Update(std::shared_ptr<const Conf> conf) = 0;
};

// The document queue both kinds of monitor are driven through.
class queuedMonitor : public Monitor {
 public:
  explicit queuedMonitor(std::shared_ptr<ConfQueue> confCh) : confCh(std::move(confCh)) {}
  void Kill() override;
  void Update(std::shared_ptr<const Conf> conf) override;

 private:
  const std::shared_ptr<ConfQueue> confCh;
};

// What a monitor builds its collectors from: shared with the agent, never changed. consumerPool is absent for
// cluster monitors.
struct MonitorResources {
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<PackageableConsumerPool> consumerPool;
  std::shared_ptr<Server> server;
  std::shared_ptr<Marshaler> marshaler;
  std::shared_ptr<Compressor> compressor;
  // Times the holder and the collectors; it must outlive them.
  vantrel::Clock* clock = &vantrel::SystemClock();
};

// An optional collector of a monitor. The slot is open (holds a running collector) while wanted holds for the
// host's record in force, the document and the settings; Open makes the collector for the record just taken
// from the document, sharing the monitor's holder. Both run on the monitor's worker. A collector that cannot be
// started (no worker to be had) leaves nothing running; the monitor logs the failure and leaves the slot empty,
// so the next document that still wants it tries again.
struct CollectorSlot {
  using WantedFn = std::function<bool(const Host& record, const Conf& conf, const Settings& settings)>;
  using OpenFn = std::function<vantrel::Result<std::shared_ptr<Collector>>(const std::shared_ptr<const Host>& record,
                                                                           const std::shared_ptr<SessionHolder>& holder,
                                                                           const MonitorResources& resources)>;

  // The kind, as in the collector's logger prefix ("munin", "top", ...).
  std::string kind;
  WantedFn wanted;
  OpenFn open;
};

// The logger of a collector a slot opens: prefix followed by the host's registry key, over the server link.
vantrel::Logger CollectorLogger(std::string_view prefix, const Host& record, const MonitorResources& resources);

// Starts a monitor's worker (named name) on the document queue with the record in force, the holder it owns,
// the always-present collectors (already running) and the optional slots, all empty at first. The worker logs
// under "monitor-<host:port>". When it cannot be started, the collectors and then the holder are closed, as its
// shut-down would have closed them, and the failure returned.
[[nodiscard]] vantrel::Error StartMonitorWorker(std::string name, std::shared_ptr<ConfQueue> confCh,
                                                std::shared_ptr<const Host> record,
                                                std::shared_ptr<SessionHolder> holder,
                                                std::vector<std::shared_ptr<Collector>> collectors,
                                                std::vector<CollectorSlot> slots, MonitorResources resources);

}  // namespace components
