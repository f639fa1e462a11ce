/*
 * Runs discovery for one host as an actor. The public collector only puts documents and requests
 * on two zero-capacity queues, and CollectorLooper takes them one at a time on its own worker. For
 * each allowed request the looper gets or reuses session contexts from the holder and hands one
 * collectableRequest to each of the two step runners. It then waits for both replies, forwarding a
 * cancel if one arrives, and replies with the merged dResponse before informing the backoff. A
 * document that changes the dial fields refreshes the holder, drops the cached contexts and resets
 * the backoff.
 */
#include "monitoring-agent/components/discovery/collector.h"

#include <utility>

#include "vantrel/on_exit.h"
#include "vantrel/worker.h"

namespace components {

using vantrel::Chan;
using vantrel::Error;
using vantrel::Level;
using vantrel::Received;

namespace {

// What a runner's worker needs for every request; blocking is copied into each status it produces.
struct RunnerConfig {
  bool blocking = false;
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<const DiscoverySteps> plainSteps;
  std::shared_ptr<const DiscoverySteps> authSteps;
};

// Builds a fresh status named after the host, runs the plain steps, and on their first error
// returns the partial status with that error. The authenticated steps then run only when a context
// was given for them, and not on an arbiter that has authentication configured.
collectableResponse handleRequest(const RunnerConfig& config, collectableRequest& request) {
  const Host& host = *request.host;
  auto status = std::make_shared<DiscoveryStatus>();
  status->blocking = config.blocking;
  status->hostnameAndPort = host.HostnameAndPort();
  status->Hostname = host.Hostname;
  status->Port = host.Port;
  if (Error err = ApplySteps(request.plain, request, *config.plainSteps, *status)) return {status, err};
  // Authenticated commands are not sent to an arbiter that would refuse them.
  if (status->IsMaster && IsArbiterOnly(*status->IsMaster) && host.AuthPresent(*config.settings)) {
    return {status, nullptr};
  }
  if (request.authed) {
    if (Error err = ApplySteps(request.authed, request, *config.authSteps, *status)) return {status, err};
  }
  return {status, nullptr};
}

// Shared by the public collector and the looper. Both queues have capacity zero, so a send waits
// until the looper takes it; this is what lets Kick's time-limited offer detect a busy looper.
struct CollectorQueues {
  Chan<std::shared_ptr<const Conf>> confCh{0};
  Chan<std::shared_ptr<dRequest>> requestCh{0};
};

// The collector's worker and everything only it touches.
class CollectorLooper {
 public:
  // The clock is held by reference and must outlive the looper.
  CollectorLooper(std::shared_ptr<CollectorQueues> queues, std::shared_ptr<const Host> host,
                  std::shared_ptr<const Settings> settings, vantrel::Logger logger,
                  std::shared_ptr<SessionHolder> holder, std::shared_ptr<HostDiscoveryCollectable> nonBlocking,
                  std::shared_ptr<HostDiscoveryCollectable> blocking,
                  std::unique_ptr<DiscoveryCollectorBackoff> backoff, vantrel::Clock& clock)
      : queues(std::move(queues)),
        host(std::move(host)),
        settings(std::move(settings)),
        logger(std::move(logger)),
        holder(std::move(holder)),
        nonBlocking(std::move(nonBlocking)),
        blocking(std::move(blocking)),
        backoff(std::move(backoff)),
        clock(clock) {}

  // Runs until either queue is found closed. Whichever way the loop ends, the guard then drops the
  // cached contexts and closes both runners and the holder.
  void Run() {
    // The worker ends only between requests, so both runners are idle when they are closed.
    const vantrel::OnExit cleanUp([this] {
      invalidate();
      nonBlocking->Close();
      blocking->Close();
      holder->Close();
    });
    for (;;) {
      Received<std::shared_ptr<const Conf>> conf;
      Received<std::shared_ptr<dRequest>> request;
      // A waiting document is taken before a waiting request.
      const int chosen = vantrel::SelectUntil(vantrel::kNoDeadline, clock, vantrel::Recv(&queues->confCh, &conf),
                                              vantrel::Recv(&queues->requestCh, &request));
      if (chosen == 0) {
        if (!conf.ok()) return;
        // Only a change in the dial fields resets the backoff, so an inactive host that was
        // skipping rounds is tried again next round.
        if (handleUpdate(**conf.value)) {
          logger.Logf(Level::Info, "Connection status has changed. Will retry next round.");
          backoff->Reset(*host);
        }
        continue;
      }
      if (!request.ok()) return;
      serve(**request.value);
    }
  }

 private:
  // An authed context equal to plain means no authentication is configured, a null authed context
  // means the authenticated steps are skipped, and err means no plain context could be had.
  struct Contexts {
    SessionContextPtr plain;
    SessionContextPtr authed;
    Error err;
  };

  // A skipped round still replies at once with an empty dResponse, which holds no statuses and no
  // error.
  void serve(dRequest& request) {
    if (!backoff->Allow(*host)) {
      request.receive.TrySend(dResponse{});
      return;
    }
    dResponse response = status(request);
    const Error err = response.err;
    // The reply goes out first, whether or not the monitor still waits for it.
    request.receive.TrySend(std::move(response));
    // A cancelled round is only warned about, and OnResponse ignores it as well, so a cancel never
    // starts skips.
    if (err == DiscoveryCancelledError()) {
      logger.Logf(Level::Warn, "Discovery was cancelled.");
    } else if (err) {
      logger.Stackf(Level::Error, err, "Failure during discovery.");
    }
    // The backoff sees the round's first error, so a failure in either runner counts as a failed
    // round.
    backoff->OnResponse(*host, err);
  }

  // Both runners get the same contexts and work in parallel. The loop ends only after both have
  // replied, even after a cancel, because runners check for a cancel only between steps. The
  // response keeps whichever error arrives first.
  dResponse status(dRequest& request) {
    Contexts found = contexts();
    // Without a plain context neither runner is started, and the reply carries only the error.
    if (found.err) return dResponse{nullptr, nullptr, found.err};
    std::shared_ptr<collectableRequest> nonBlockingRequest = nonBlocking->Collect(host, found.plain, found.authed);
    std::shared_ptr<collectableRequest> blockingRequest = blocking->Collect(host, found.plain, found.authed);
    dResponse response;
    bool nonBlockingDone = false;
    bool blockingDone = false;
    bool cancelPending = true;
    while (!nonBlockingDone || !blockingDone) {
      Received<bool> cancel;
      Received<collectableResponse> nonBlockingReply;
      Received<collectableResponse> blockingReply;
      // Null is passed for a runner that has already replied and for the cancel once it has been
      // forwarded, so the select waits only on what is still pending.
      const int chosen = vantrel::SelectUntil(
          vantrel::kNoDeadline, clock, vantrel::Recv(cancelPending ? &request.cancel : nullptr, &cancel),
          vantrel::Recv(nonBlockingDone ? nullptr : &nonBlockingRequest->collectableReceive, &nonBlockingReply),
          vantrel::Recv(blockingDone ? nullptr : &blockingRequest->collectableReceive, &blockingReply));
      if (chosen == 0) {
        // The round's cancel is forwarded once, to both runners.
        cancelPending = false;
        nonBlockingRequest->Cancel();
        blockingRequest->Cancel();
        continue;
      }
      // Index 1 is the non-blocking runner and index 2 the blocking one; each reply fills its own
      // status slot.
      collectableResponse& reply = chosen == 1 ? *nonBlockingReply.value : *blockingReply.value;
      (chosen == 1 ? response.nonBlocking : response.blocking) = std::move(reply.status);
      (chosen == 1 ? nonBlockingDone : blockingDone) = true;
      if (!response.err) response.err = std::move(reply.err);
    }
    return response;
  }

  // Cached contexts stay across rounds; only a dial change and the end of the worker drop them.
  Contexts contexts() {
    if (!plainContext) {
      auto [context, err] = holder->GetContext(false);
      if (err) return {nullptr, nullptr, err};
      plainContext = std::move(context);
    }
    if (!host->AuthPresent(*settings)) return {plainContext, plainContext, nullptr};
    if (host->Types.IsArbiter()) return {plainContext, nullptr, nullptr};
    if (!authContext) {
      auto [context, err] = holder->GetContext(true);
      if (err) {
        logger.Stackf(Level::Error, err, "Discovery commands requiring authentication will be skipped.");
        return {plainContext, nullptr, nullptr};
      }
      authContext = std::move(context);
    }
    return {plainContext, authContext, nullptr};
  }

  // Whether the dial fields changed. A document without this host's record keeps the old one, so changes to the
  // host stop reaching discovery: warned once until a record comes back, not every round.
  bool handleUpdate(const Conf& conf) {
    auto found = conf.Registry.find(host->HostnameAndPort());
    if (found == conf.Registry.end() || !found->second) {
      if (!recordMissingWarned) {
        logger.Logf(Level::Warn,
                    "The configuration holds no record under `%v`; discovery keeps using the previous one.",
                    host->HostnameAndPort());
        recordMissingWarned = true;
      }
      return false;
    }
    recordMissingWarned = false;
    // The holder is refreshed and the contexts dropped before the host is swapped, so the next
    // round dials the new fields. The host is replaced even when the dial fields are unchanged,
    // which picks up other fields.
    const bool changed = !host->IsDialInfoEquals(*found->second);
    if (changed) {
      holder->Refresh(found->second);
      invalidate();
    }
    host = found->second;
    return changed;
  }

  // Closes and forgets both cached contexts. authContext stays null when authentication is not
  // configured, and a null context is skipped.
  void invalidate() {
    for (SessionContextPtr* context : {&plainContext, &authContext}) {
      if (*context) (*context)->Close();
      context->reset();
    }
  }

  const std::shared_ptr<CollectorQueues> queues;
  // Replaced by each document that holds this host's record.
  std::shared_ptr<const Host> host;
  const std::shared_ptr<const Settings> settings;
  const vantrel::Logger logger;
  const std::shared_ptr<SessionHolder> holder;
  const std::shared_ptr<HostDiscoveryCollectable> nonBlocking;
  const std::shared_ptr<HostDiscoveryCollectable> blocking;
  const std::unique_ptr<DiscoveryCollectorBackoff> backoff;
  vantrel::Clock& clock;
  // Null until first needed and again after invalidate.
  SessionContextPtr plainContext;
  SessionContextPtr authContext;
  // Set once the missing-record warning is logged, and cleared when a record returns.
  bool recordMissingWarned = false;
};

class discoveryCollector final : public DiscoveryCollector {
 public:
  // The caller-facing side: it holds only the queues, its host key and the clock, and never
  // touches the looper's state.
  discoveryCollector(std::shared_ptr<CollectorQueues> queues, std::string hostnameAndPort, vantrel::Clock& clock)
      : queues(std::move(queues)), HostnameAndPort(std::move(hostnameAndPort)), clock(clock) {}
  // A collector dropped without Close still ends its worker.
  ~discoveryCollector() override { Close(); }

  // The looper takes a document only between requests, so an update may wait out a whole round.
  void Update(std::shared_ptr<const Conf> conf) override { queues->confCh.Send(std::move(conf)); }

  // Closing the queues lets the looper end at its next select; a round already in progress
  // finishes first.
  Error Close() override {
    queues->confCh.Close();
    queues->requestCh.Close();
    return nullptr;
  }

  // The deadline starts when the request is built, before the offer, so the timeout also covers
  // the wait of up to 50 ms.
  std::shared_ptr<dRequest> Kick(vantrel::Duration timeout) override {
    auto request = std::make_shared<dRequest>(HostnameAndPort, timeout, clock);
    // Taken and not taken are decided under the queue's lock, so a request given up here is never served.
    if (queues->requestCh.SendFor(request, kDiscoveryKickOffer, clock) != vantrel::SendStatus::Sent) {
      request->receive.TrySend(dResponse{nullptr, nullptr, StillWorkingError()});
    }
    return request;
  }

 private:
  const std::shared_ptr<CollectorQueues> queues;
  const std::string HostnameAndPort;
  vantrel::Clock& clock;
};

}  // namespace

// A runner's worker and its HostDiscoveryCollectable share only this zero-capacity queue, so
// Collect waits while the runner is still busy with an earlier request.
struct HostDiscoveryCollectable::Shared {
  Chan<std::shared_ptr<collectableRequest>> requestCh{0};
};

Error ApplySteps(const SessionContextPtr& context, collectableRequest& request, const DiscoverySteps& steps,
                 DiscoveryStatus& status) {
  // The check comes before each step, the first one included, so a request cancelled before it
  // starts runs no step. The status keeps whatever earlier steps have filled in.
  for (const DiscoveryStepPtr& step : steps) {
    if (request.cancelled()) return DiscoveryCancelledError();
    if (Error err = step->Apply(context, *request.host, status)) return err;
  }
  return nullptr;
}

// The request is sent before it is returned, so by then the runner has taken it. The caller waits
// on collectableReceive for the single reply.
std::shared_ptr<collectableRequest> HostDiscoveryCollectable::Collect(std::shared_ptr<const Host> host,
                                                                      SessionContextPtr plain,
                                                                      SessionContextPtr authed) {
  auto request = std::make_shared<collectableRequest>();
  request->host = std::move(host);
  request->plain = std::move(plain);
  request->authed = std::move(authed);
  shared->requestCh.Send(request);
  return request;
}

// The worker ends when it next finds the queue closed; a request it has already taken is still
// answered.
void HostDiscoveryCollectable::Close() { shared->requestCh.Close(); }

vantrel::Result<std::shared_ptr<HostDiscoveryCollectable>> newHostDiscoveryCollectable(
    std::string name, bool blocking, std::shared_ptr<const Settings> settings,
    std::shared_ptr<const DiscoverySteps> plainSteps, std::shared_ptr<const DiscoverySteps> authSteps) {
  auto shared = std::make_shared<HostDiscoveryCollectable::Shared>();
  RunnerConfig config{blocking, std::move(settings), std::move(plainSteps), std::move(authSteps)};
  // The worker holds its own references to shared and config, so it runs until the queue is
  // closed. Its reply goes into a one-slot queue that only it fills, so TrySend never waits.
  auto run = [shared, config = std::move(config)] {
    while (std::optional<std::shared_ptr<collectableRequest>> request = shared->requestCh.Receive()) {
      collectableResponse response = handleRequest(config, **request);
      (*request)->collectableReceive.TrySend(std::move(response));
    }
  };
  // The worker name tells the two runners apart.
  if (Error err = vantrel::TryStartWorker(blocking ? "discovery-b" : "discovery-nb", std::move(run))) {
    return {nullptr, err};
  }
  return {std::shared_ptr<HostDiscoveryCollectable>(new HostDiscoveryCollectable(std::move(shared), std::move(name))),
          nullptr};
}

vantrel::Result<std::shared_ptr<HostDiscoveryCollectable>> NewDiscoveryNonBlockingCollectable(
    std::shared_ptr<const Settings> settings, vantrel::Logger) {
  return newHostDiscoveryCollectable("non-blocking discovery", false, std::move(settings),
                                     nonBlockingPlainDiscoverySteps(), nonBlockingAuthedDiscoverySteps());
}

vantrel::Result<std::shared_ptr<HostDiscoveryCollectable>> NewDiscoveryBlockingCollectable(
    std::shared_ptr<const Settings> settings, vantrel::Logger logger, vantrel::Clock& clock) {
  // The blocking runner's authenticated list is built for each collectable from the settings,
  // logger and clock.
  std::shared_ptr<const DiscoverySteps> authSteps = GetBlockingAuthedDiscoverySteps(settings, std::move(logger), clock);
  return newHostDiscoveryCollectable("blocking discovery", true, std::move(settings), blockingPlainDiscoverySteps(),
                                     std::move(authSteps));
}

// Example: after a failure on an inactive host sets 20 skips, the next 20 calls return false while
// counting down from 19 to 0, and the 21st call returns true. An active host is always allowed,
// and its counter is left untouched.
bool bimodalDiscoveryCollectorBackoff::Allow(const Host& host) {
  if (host.IsActive()) {
    if (!active) logger.Logf(Level::Debug, "Active status has changed. Retrying discovery this round.");
    return true;
  }
  // A false value marks that the next success should be logged as a recovery.
  active = false;
  if (skipsRemaining > 0) {
    --skipsRemaining;
    logger.Logf(Level::Debug, "Discovery round skipped. %d more skip round(s) remaining before next attempt.",
                skipsRemaining);
    return false;
  }
  return true;
}

// Success clears the skips and marks the host active. A failure starts a new run of 20 skips only
// when the round was not cancelled and the host is inactive.
void bimodalDiscoveryCollectorBackoff::OnResponse(const Host& host, const Error& err) {
  if (!err) {
    if (!active) logger.Logf(Level::Info, "Discovery connection has healed. Resuming normal discovery interval.");
    active = true;
    skipsRemaining = 0;
    return;
  }
  if (err == DiscoveryCancelledError() || host.IsActive()) return;
  skipsRemaining = kDiscoveryFailureSkips;
  logger.Logf(Level::Warn, "Discovery will be skipped for next %d round(s) due to consistent failures.",
              skipsRemaining);
}

// Forgets any skips, so the next Allow returns true, and logs nothing.
void bimodalDiscoveryCollectorBackoff::Reset(const Host&) {
  active = true;
  skipsRemaining = 0;
}

const Error& StillWorkingError() {
  // Built on the first call and never freed, so every caller gets the same instance.
  static const Error* err = new Error(vantrel::NewError(
      "Still working on previous round's request. This request will be skipped to avoid delaying this round."));
  return *err;
}

// Builds the parts in order and closes those already made when a later one fails;
// newDiscoveryCollector does the same if its own worker fails to start.
vantrel::Result<std::shared_ptr<DiscoveryCollector>> NewDiscoveryCollector(std::shared_ptr<const Host> host,
                                                                           std::shared_ptr<const Settings> settings,
                                                                           vantrel::Logger logger,
                                                                           vantrel::Clock& clock) {
  auto [nonBlocking, nonBlockingErr] = NewDiscoveryNonBlockingCollectable(settings, logger);
  if (nonBlockingErr) return {nullptr, nonBlockingErr};
  auto [blocking, blockingErr] = NewDiscoveryBlockingCollectable(settings, logger, clock);
  if (blockingErr) {
    nonBlocking->Close();
    return {nullptr, blockingErr};
  }
  // The holder is made after both runners, so a failure here must close both of them.
  auto [holder, holderErr] = NewCopyingSessionHolder(host, settings, clock);
  if (holderErr) {
    nonBlocking->Close();
    blocking->Close();
    return {nullptr, holderErr};
  }
  auto backoff = std::make_unique<bimodalDiscoveryCollectorBackoff>(logger);
  return newDiscoveryCollector(std::move(host), std::move(settings), std::move(logger), std::move(holder),
                               std::move(nonBlocking), std::move(blocking), std::move(backoff), clock);
}

vantrel::Result<std::shared_ptr<DiscoveryCollector>> newDiscoveryCollector(
    std::shared_ptr<const Host> host, std::shared_ptr<const Settings> settings, vantrel::Logger logger,
    std::shared_ptr<SessionHolder> holder, std::shared_ptr<HostDiscoveryCollectable> nonBlocking,
    std::shared_ptr<HostDiscoveryCollectable> blocking, std::unique_ptr<DiscoveryCollectorBackoff> backoff,
    vantrel::Clock& clock) {
  // The looper gets its own references to the holder and runners, and these copies remain here to
  // close them if the worker cannot start.
  auto queues = std::make_shared<CollectorQueues>();
  std::string hostnameAndPort = host->HostnameAndPort();
  auto looper = std::make_shared<CollectorLooper>(queues, std::move(host), std::move(settings), std::move(logger),
                                                  holder, nonBlocking, blocking, std::move(backoff), clock);
  // The worker's lambda keeps the looper alive until Run returns, while the public collector gets
  // only the queues.
  if (Error err = vantrel::TryStartWorker("discovery", [looper] { looper->Run(); })) {
    nonBlocking->Close();
    blocking->Close();
    holder->Close();
    return {nullptr, err};
  }
  return {std::make_shared<discoveryCollector>(std::move(queues), std::move(hostnameAndPort), clock), nullptr};
}

}  // namespace components
