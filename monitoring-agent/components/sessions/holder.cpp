#include "monitoring-agent/components/sessions/holder.h"

#include <utility>

#include "vantrel/chan.h"
#include "vantrel/worker.h"

namespace components {
namespace {

using vantrel::Chan;
using vantrel::Error;
using vantrel::Received;
using vantrel::Result;

struct sResponse {
  SessionContextPtr context;
  Error err;
};

// The reply queue holds one value: the worker answers every request it took without waiting for the requester,
// who waits for the answer without limit.
struct sRequest {
  std::shared_ptr<Chan<sResponse>> receive;
  bool authed = false;
};

// The queues between requesters and the worker. Both are rendezvous queues: a request or a refresh is either
// taken by the worker or not at all.
struct HolderQueues {
  Chan<sRequest> requestCh{0};
  Chan<std::shared_ptr<const Dialable>> refreshCh{0};
};

// The worker's own state: only the worker touches the roots and the dialable.
class Looper {
 public:
  Looper(std::shared_ptr<HolderQueues> queues, std::shared_ptr<const Dialable> dialable,
         std::shared_ptr<const Settings> settings)
      : queues_(std::move(queues)), dialable_(std::move(dialable)), settings_(std::move(settings)) {}

  void Run() {
    for (;;) {
      Received<std::shared_ptr<const Dialable>> refresh;
      Received<sRequest> request;
      // The refresh queue comes first, so a refresh already waiting is served before a waiting request. The
      // worker times nothing itself: its waits end only by a value or the closed refresh queue.
      int chosen = vantrel::SelectUntil(vantrel::kNoDeadline, vantrel::SystemClock(),
                                        vantrel::Recv(&queues_->refreshCh, &refresh),
                                        vantrel::Recv(&queues_->requestCh, &request));
      if (chosen == 0) {
        if (!refresh.ok()) break;
        Refresh(std::move(*refresh.value));
      } else if (chosen == 1 && request.ok()) {
        request.value->receive->TrySend(Serve(request.value->authed));
      }
    }
    Refresh(nullptr);
  }

 private:
  sResponse Serve(bool authed) {
    vexo::SessionPtr& root = authed ? root_authed_ : root_plain_;
    if (!root) {
      if (!dialable_) return {nullptr, vantrel::NewStackError("No host to dial.")};
      auto [session, err] = dialable_->Dial(*settings_, authed);
      // A failed dial leaves the root absent, so the next request of this kind dials again.
      if (err) return {nullptr, err};
      root = std::move(session);
    }
    vexo::SessionPtr copy = root->Copy();
    auto [context, err] = GetSessionContext(copy);
    if (err) {
      copy->Close();
      return {nullptr, err};
    }
    return {std::move(context), nullptr};
  }

  // Closing a root leaves the contexts already handed out working: each copy holds the connections it shares.
  void Refresh(std::shared_ptr<const Dialable> dialable) {
    dialable_ = std::move(dialable);
    for (vexo::SessionPtr* root : {&root_plain_, &root_authed_}) {
      if (*root) {
        (*root)->Close();
        root->reset();
      }
    }
  }

  std::shared_ptr<HolderQueues> queues_;
  std::shared_ptr<const Dialable> dialable_;
  std::shared_ptr<const Settings> settings_;
  vexo::SessionPtr root_plain_;
  vexo::SessionPtr root_authed_;
};

class copyingSessionHolder final : public SessionHolder {
 public:
  copyingSessionHolder(std::shared_ptr<HolderQueues> queues, std::shared_ptr<const Settings> settings,
                       vantrel::Clock& clock)
      : queues_(std::move(queues)), settings_(std::move(settings)), clock_(clock) {}

  // A holder dropped without Close still ends its worker.
  ~copyingSessionHolder() override { queues_->refreshCh.Close(); }

  // Only the refresh queue closes: a later request is never taken and times out.
  void Close() override { queues_->refreshCh.Close(); }

  Result<SessionContextPtr> GetContext(bool authed) override {
    auto receive = std::make_shared<Chan<sResponse>>(1);
    const vantrel::Duration wait = settings_->Duration(settings_keys::kDialWaitTimeout);
    // Taken and timed out are decided under the queue's lock: a request given up here is never served.
    if (queues_->requestCh.SendUntil(sRequest{receive, authed}, clock_.DeadlineAfter(wait), clock_) !=
        vantrel::SendStatus::Sent) {
      return {nullptr, vantrel::NewStackError("Timed out waiting to offer Session request.")};
    }
    std::optional<sResponse> response = receive->Receive();
    return {std::move(response->context), std::move(response->err)};
  }

  void Refresh(std::shared_ptr<const Dialable> dialable) override { queues_->refreshCh.Send(std::move(dialable)); }

 private:
  std::shared_ptr<HolderQueues> queues_;
  std::shared_ptr<const Settings> settings_;
  vantrel::Clock& clock_;
};

}  // namespace

Result<std::shared_ptr<SessionHolder>> NewCopyingSessionHolder(std::shared_ptr<const Dialable> dialable,
                                                               std::shared_ptr<const Settings> settings,
                                                               vantrel::Clock& clock) {
  auto queues = std::make_shared<HolderQueues>();
  auto looper = std::make_shared<Looper>(queues, std::move(dialable), settings);
  if (Error err = vantrel::TryStartWorker("session-holder", [looper] { looper->Run(); })) return {nullptr, err};
  return {std::make_shared<copyingSessionHolder>(std::move(queues), std::move(settings), clock), nullptr};
}

Result<vexo::SessionPtr> Host::Dial(const Settings& settings, bool authed) const {
  auto [info, info_err] = toDialInfo(settings, authed);
  if (info_err) return {nullptr, info_err};
  auto [session, err] = vexo::Dial(info);
  if (err) {
    return {nullptr, vantrel::NewStackError("Failure dialing host with%s auth. Err: `%v`", authed ? "" : "out", err)};
  }
  // Eventual consistency is the driver's only mode: every request allows secondary reads and takes any pooled
  // connection to this one server. The refresh gives back a reserved connection, of which there is none.
  session->Refresh();
  return {std::move(session), nullptr};
}

}  // namespace components
