// Workers on threads: every worker is an OS thread of its own.
#include "vantrel/worker.h"

#include <cerrno>

#include "vantrel/worker_substrate.h"

namespace vantrel {

void StartWorker(std::string name, std::function<void()> body) { StartThread(std::move(name), std::move(body)); }

Error TryStartWorker(std::string name, std::function<void()> body) {
  if (!detail::RoomForAnotherStack()) return detail::WorkerStartError(name, ENOMEM);
  const std::string shown = name;
  const int cause = detail::TryStartOsThread(std::move(name), std::move(body), true);
  return cause == 0 ? nullptr : detail::WorkerStartError(shown, cause);
}

int WaitReady(pollfd* fds, size_t count, Duration longest) { return detail::PollFor(fds, count, longest); }

namespace detail {
// A blocking call holds up only the worker that makes it.
void RunBlockingCall(void (*call)(void*), void* context) { call(context); }
}  // namespace detail

}  // namespace vantrel
