// One discovery collector per registry host: an actor that takes the monitor's documents, serves one request per
// round, keeps a plain and an authenticated session context for its host, and fans each request out to two step
// runners (non-blocking and blocking), each on its own worker filling one DiscoveryStatus. Threads per host: the
// collector's worker, its two runners and its session holder's worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "monitoring-agent/components/discovery/status.h"
#include "monitoring-agent/components/discovery/steps.h"
#include "monitoring-agent/components/link/conf.h"
#include "monitoring-agent/components/sessions/context.h"
#include "monitoring-agent/components/sessions/holder.h"
#include "monitoring-agent/components/settings/settings.h"
#include "vantrel/chan.h"
#include "vantrel/clock.h"
#include "vantrel/errors.h"
#include "vantrel/logger.h"

namespace components {

// How long a kick offers its request to a collector that may still be busy.
inline constexpr vantrel::Duration kDiscoveryKickOffer = std::chrono::milliseconds(50);
// Rounds an inactive host skips after a failure.
inline constexpr int64_t kDiscoveryFailureSkips = 20;

// A collector's answer to one round: each status absent or not, and the first error.
struct dResponse {
  std::shared_ptr<DiscoveryStatus> blocking;
  std::shared_ptr<DiscoveryStatus> nonBlocking;
  vantrel::Error err;
};

// One round's request to one collector. Its reply and cancel queues hold one value each, so neither the
// collector delivering a late reply nor the monitor cancelling ever waits.
struct dRequest {
  dRequest(std::string hostnameAndPort, vantrel::Duration timeout, vantrel::Clock& clock)
      : hostnameAndPort(std::move(hostnameAndPort)), deadline(clock) {
    deadline.Reset(timeout);
  }
  void Cancel() { cancel.TrySend(true); }

  const std::string hostnameAndPort;
  vantrel::Chan<dResponse> receive{1};
  // Fires the round's time-out after the kick.
  vantrel::DeadlineTimer deadline;
  vantrel::Chan<bool> cancel{1};
};

class DiscoveryCollector {
 public:
  virtual ~DiscoveryCollector() = default;
  // Hands over a document, waiting until the worker takes it (between requests).
  virtual void Update(std::shared_ptr<const Conf> conf) = 0;
  // Closes the document queue, then the request queue; never fails. Neither Update nor Kick may follow.
  virtual vantrel::Error Close() = 0;
  // One round's request: offered for at most 50 ms; one the worker does not take already holds the
  // "Still working on previous round's request. ..." reply.
  virtual std::shared_ptr<dRequest> Kick(vantrel::Duration timeout) = 0;
};

// A step runner's request and reply.
struct collectableResponse {
  std::shared_ptr<DiscoveryStatus> status;
  vantrel::Error err;
};

struct collectableRequest {
  std::shared_ptr<const Host> host;
  SessionContextPtr plain;
  // None: the authenticated steps are not run.
  SessionContextPtr authed;
  vantrel::Chan<collectableResponse> collectableReceive{1};
  vantrel::Chan<bool> cancel{1};

  void Cancel() { cancel.TrySend(true); }
  // Takes a waiting cancel; never waits.
  bool cancelled() { return cancel.TryReceive().ok(); }
};

// Runs each step in order on the context, first taking a cancel if one waits (then DiscoveryCancelledError); the
// first error a step returns ends the list. A step already running is never interrupted.
vantrel::Error ApplySteps(const SessionContextPtr& context, collectableRequest& request, const DiscoverySteps& steps,
                          DiscoveryStatus& status);

// A step runner with its worker: each request gets a new status filled by the plain steps on the plain context,
// then, unless the isMaster reply says arbiterOnly and authentication is configured, by the authenticated steps
// on the authenticated context when there is one.
class HostDiscoveryCollectable {
 public:
  // Hands the request to the worker, waiting until it takes it.
  std::shared_ptr<collectableRequest> Collect(std::shared_ptr<const Host> host, SessionContextPtr plain,
                                              SessionContextPtr authed);
  // The worker ends once it is idle.
  void Close();
  const std::string& Name() const { return name; }

  struct Shared;

 private:
  friend vantrel::Result<std::shared_ptr<HostDiscoveryCollectable>> newHostDiscoveryCollectable(
      std::string, bool, std::shared_ptr<const Settings>, std::shared_ptr<const DiscoverySteps>,
      std::shared_ptr<const DiscoverySteps>);
  HostDiscoveryCollectable(std::shared_ptr<Shared> shared, std::string name)
      : shared(std::move(shared)), name(std::move(name)) {}

  const std::shared_ptr<Shared> shared;
  const std::string name;
};

// Starts a runner's worker with the given lists; the failure to start it.
vantrel::Result<std::shared_ptr<HostDiscoveryCollectable>> newHostDiscoveryCollectable(
    std::string name, bool blocking, std::shared_ptr<const Settings> settings,
    std::shared_ptr<const DiscoverySteps> plainSteps, std::shared_ptr<const DiscoverySteps> authSteps);
// "non-blocking discovery" on the shared non-blocking lists.
vantrel::Result<std::shared_ptr<HostDiscoveryCollectable>> NewDiscoveryNonBlockingCollectable(
    std::shared_ptr<const Settings> settings, vantrel::Logger logger);
// "blocking discovery": the shared plain list and an authenticated list of its own.
vantrel::Result<std::shared_ptr<HostDiscoveryCollectable>> NewDiscoveryBlockingCollectable(
    std::shared_ptr<const Settings> settings, vantrel::Logger logger, vantrel::Clock& clock = vantrel::SystemClock());

// Keeps failing inactive hosts from being tried every round.
class DiscoveryCollectorBackoff {
 public:
  virtual ~DiscoveryCollectorBackoff() = default;
  virtual bool Allow(const Host& host) = 0;
  // The error of a request's reply, none for success.
  virtual void OnResponse(const Host& host, const vantrel::Error& err) = 0;
  virtual void Reset(const Host& host) = 0;
};

// An active host is tried every round; a failing inactive one once in every 21; a cancelled round never counts.
class bimodalDiscoveryCollectorBackoff final : public DiscoveryCollectorBackoff {
 public:
  explicit bimodalDiscoveryCollectorBackoff(vantrel::Logger logger) : logger(std::move(logger)) {}

  bool Allow(const Host& host) override;
  void OnResponse(const Host& host, const vantrel::Error& err) override;
  void Reset(const Host& host) override;

 private:
  bool active = true;
  int64_t skipsRemaining = 0;
  const vantrel::Logger logger;
};

// "Still working on previous round's request. This request will be skipped to avoid delaying this round."
const vantrel::Error& StillWorkingError();

// The collector with its own session holder and runners, on the system clock. When one of its four workers
// cannot be started, those already started are closed (each ends on its own) and the failure returned.
vantrel::Result<std::shared_ptr<DiscoveryCollector>> NewDiscoveryCollector(
    std::shared_ptr<const Host> host, std::shared_ptr<const Settings> settings, vantrel::Logger logger,
    vantrel::Clock& clock = vantrel::SystemClock());

// The collector with the parts given; starts its worker. When it cannot be started, the runners and the holder
// are closed, as its end would have closed them, and the failure returned. The clock times kicks and deadlines;
// it must outlive the collector.
vantrel::Result<std::shared_ptr<DiscoveryCollector>> newDiscoveryCollector(
    std::shared_ptr<const Host> host, std::shared_ptr<const Settings> settings, vantrel::Logger logger,
    std::shared_ptr<SessionHolder> holder, std::shared_ptr<HostDiscoveryCollectable> nonBlocking,
    std::shared_ptr<HostDiscoveryCollectable> blocking, std::unique_ptr<DiscoveryCollectorBackoff> backoff,
    vantrel::Clock& clock);

}  // namespace components
