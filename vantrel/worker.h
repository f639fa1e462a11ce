// How the agent runs code: workers, OS threads, and calls that block outside the kit.
//
// Workers are what long-lived components run on. The build chooses what runs them (AGENT_WORKERS): on threads
// each is a detached OS thread with a small stack; on fibers each is a fiber with a guarded stack of the same
// size, and a few carrier threads take turns running them, each carrier staying with the fibers it started.
// Code is written once for both: a worker keeps no identity in thread_local state, blocks only through the kit
// (queues, selects, clocks, timers, WaitReady) or the I/O layer built on it, holds no lock across such a wait,
// reads per-thread state (errno, a library's error queue) before its next wait, and makes every other blocking
// call through RunBlocking. Nobody joins a worker: a component's Close or Kill closes the worker's input queue
// and the worker ends on its own; the process ends with _exit.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "vantrel/errors.h"
#include "vantrel/format.h"

namespace vantrel {

// True when workers run as fibers on carrier threads, false when each is an OS thread.
#if VANTREL_FIBERS
inline constexpr bool kWorkersAreFibers = true;
#else
inline constexpr bool kWorkersAreFibers = false;
#endif

// Starts body as a new worker named name (cut to 15 bytes). A worker that cannot be started after a few
// retries is beyond recovery: the process writes why to standard error and exits with status 1. For what the
// process cannot run without, started once at start-up.
void StartWorker(std::string name, std::function<void()> body);

// Starts body as StartWorker does, once, and gives a failure back (no thread or no stack to be had) instead of
// ending the process: for workers started while the agent runs, whose component can stay out and be tried again.
// On failure body has been destroyed without running.
[[nodiscard]] Error TryStartWorker(std::string name, std::function<void()> body);

// Starts body on an OS thread of its own, with the same name, stack, count and failure rules as a worker. For
// what must stay an OS thread whatever runs the workers: waiting for signals (sigwait acts on the calling
// thread's signal mask), a listener blocked in accept, and CPU-bound work that must not hold up workers, such
// as the compression service. Such a thread may wait on the kit's queues and clocks as a worker does.
void StartThread(std::string name, std::function<void()> body);

// On fibers, the most OS threads that run calls made through RunBlocking at once; started as calls come and
// ended when idle.
inline constexpr size_t kMostBlockingCallThreads = 32;

// Workers and threads started here that are still running.
int64_t LiveWorkers();

// The stack size of every worker and thread.
size_t WorkerStackBytes();

// Waits, as poll(2) does, until one of the descriptors (each listed once) is ready for its events or `longest`
// of real time has passed (Duration::max(): no limit). Returns the number ready with their revents set, 0 when
// the time ran out, or -1 with errno. On fibers a worker waits in its carrier's epoll set while other workers
// run; anywhere else this is poll(2).
int WaitReady(pollfd* fds, size_t count, Duration longest);

// What is done when a worker has kept its carrier thread for a second or more without letting the carrier's
// other workers run: a call that blocks outside the kit and not through RunBlocking, or a long computation. By
// default a line on standard error. Only fibers have carriers; the report runs on a watchdog thread of its own.
void SetStallReport(std::function<void(const std::string& worker, Duration held)> report);

namespace detail {
void RunBlockingCall(void (*call)(void*), void* context);
}  // namespace detail

// Runs fn, a call that blocks outside the kit, and returns its result: a libcurl transfer, a SASL or GSS-API
// step (which may wait for a KDC), waiting for a child process, a name look-up outside the resolver. On threads,
// and on any thread that is not a carrier, it simply runs fn on the calling thread; a worker on fibers hands fn
// to a bounded pool of OS threads and waits for it without holding up the other workers. So fn must not wait on
// the kit, and must itself read any state the blocking library keeps per thread (errno, a library's error
// text) before it returns.
template <class Fn>
std::invoke_result_t<Fn&> RunBlocking(Fn&& fn) {
  using Result = std::invoke_result_t<Fn&>;
  static_assert(!std::is_reference_v<Result>, "RunBlocking returns values, not references");
  if constexpr (std::is_void_v<Result>) {
    detail::RunBlockingCall([](void* f) { (*static_cast<std::remove_reference_t<Fn>*>(f))(); },
                            const_cast<void*>(static_cast<const void*>(&fn)));
  } else {
    struct Call {
      std::remove_reference_t<Fn>* fn;
      std::optional<Result> result;
    } call{&fn, std::nullopt};
    detail::RunBlockingCall([](void* raw) {
      auto* c = static_cast<Call*>(raw);
      c->result.emplace((*c->fn)());
    }, &call);
    return std::move(*call.result);
  }
}

}  // namespace vantrel
