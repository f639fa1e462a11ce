// Workers as fibers. A few carrier threads each run a scheduler of their own over the fibers started on them;
// a fiber stays on its carrier for life, so what a library keeps per thread (errno, OpenSSL's error queue)
// changes under a worker only when it waits, never by moving it. A carrier with nothing ready waits in epoll:
// for the descriptors its workers wait on (WaitReady), for its next timer, and for an eventfd that other threads
// write to when they wake one of its workers. Calls that block outside the kit run on a bounded pool of OS
// threads while their worker waits, and a watchdog reports a carrier that has run one worker for a second.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/context/stack_context.hpp>
#include <boost/fiber/algo/algorithm.hpp>
#include <boost/fiber/context.hpp>
#include <boost/fiber/fiber.hpp>
#include <boost/fiber/operations.hpp>
#include <boost/fiber/properties.hpp>
#include <boost/fiber/scheduler.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vantrel/clock.h"
#include "vantrel/worker.h"
#include "vantrel/worker_substrate.h"

namespace vantrel {
namespace {

// Carriers: workers mostly wait, and what computes at length (compression) has threads of its own, so a few
// carriers keep up with thousands of workers; more than one, so that a long computation does not hold up all.
constexpr unsigned kFewestCarriers = 2;
constexpr unsigned kMostCarriers = 4;
// Blocking calls in flight at once; more wait their turn. A thread left idle this long ends.
constexpr size_t kMostBlockingThreads = kMostBlockingCallThreads;
constexpr auto kBlockingThreadIdle = std::chrono::seconds(30);
// Stacks of ended workers kept for the next ones (their pages given back), sparing mmap and mprotect.
constexpr size_t kPooledStacks = 64;
// A carrier that has run one worker this long is reported; the watchdog looks this often.
constexpr auto kStallAfter = std::chrono::seconds(1);
constexpr auto kWatchdogPeriod = std::chrono::milliseconds(100);

static_assert(EPOLLIN == POLLIN && EPOLLPRI == POLLPRI && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR &&
              EPOLLHUP == POLLHUP && EPOLLRDHUP == POLLRDHUP);
constexpr uint32_t kPollEvents = POLLIN | POLLPRI | POLLOUT | POLLERR | POLLHUP | POLLRDHUP;

// A worker's name in two words, which the watchdog can read while the carrier writes them.
struct PackedName {
  uint64_t words[2] = {0, 0};

  static PackedName Of(const std::string& name) {
    PackedName packed;
    std::memcpy(packed.words, name.data(), std::min(name.size(), sizeof packed.words - 1));
    return packed;
  }
  std::string Text() const {
    char text[sizeof words + 1] = {};
    std::memcpy(text, words, sizeof words);
    return text;
  }
};

class WorkerProperties final : public boost::fibers::fiber_properties {
 public:
  explicit WorkerProperties(boost::fibers::context* context) : fiber_properties(context) {}
  PackedName name;
};

struct Start {
  std::string name;
  std::function<void()> body;
  // Taken by the starting thread, so a worker without a stack is known before it is handed to a carrier.
  boost::context::stack_context stack;
};

// One wait of a worker for its descriptors; the reactor fills in revents and wakes it.
struct DescriptorWait {
  Waiter waiter;
  pollfd* fds = nullptr;
};

struct Registration {
  DescriptorWait* wait = nullptr;
  size_t index = 0;
};

// Guarded stacks of the worker stack size: an access below the stack faults instead of overwriting memory.
// Each is two mappings (the stack and its guard page), which counts against vm.max_map_count.
class StackPool {
 public:
  boost::context::stack_context Take() {
    for (int attempt = 0;; ++attempt) {
      int cause = 0;
      if (std::optional<boost::context::stack_context> stack = TryTake(cause)) return *stack;
      if (attempt == 50) {
        detail::Fatal(Sprintf("Fatal: failure starting worker: no stack: %s\n", std::strerror(cause)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // A stack, or nothing with the error number of the failed mapping.
  std::optional<boost::context::stack_context> TryTake(int& cause) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        boost::context::stack_context stack = free_.back();
        free_.pop_back();
        return stack;
      }
    }
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t bytes = (WorkerStackBytes() + page - 1) / page * page + page;
    void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base != MAP_FAILED) {
      if (::mprotect(base, page, PROT_NONE) == 0) {
        boost::context::stack_context stack;
        stack.size = bytes;
        stack.sp = static_cast<char*>(base) + bytes;
        return stack;
      }
      cause = errno;
      ::munmap(base, bytes);
      return std::nullopt;
    }
    cause = errno;
    return std::nullopt;
  }

  void Give(boost::context::stack_context& stack) {
    void* base = static_cast<char*>(stack.sp) - stack.size;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_.size() < kPooledStacks) {
        ::madvise(static_cast<char*>(base) + page, stack.size - page, MADV_DONTNEED);
        free_.push_back(stack);
        return;
      }
    }
    ::munmap(base, stack.size);
  }

 private:
  std::mutex mu_;
  std::vector<boost::context::stack_context> free_;
};

StackPool& Stacks() {
  static StackPool* pool = new StackPool();  // never destroyed: workers may outlive main
  return *pool;
}

// The stack allocator handed to each fiber: the stack taken when the worker was started, back to the pool at
// the fiber's end.
struct TakenStack {
  boost::context::stack_context stack;
  boost::context::stack_context allocate() { return stack; }
  void deallocate(boost::context::stack_context& used) noexcept { Stacks().Give(used); }
};

class Carrier;

// The carrier this thread is, if it is one.
thread_local Carrier* this_carrier = nullptr;

// The scheduler of one carrier: first come, first run; its idle wait is the carrier's epoll wait.
class CarrierScheduling final : public boost::fibers::algo::algorithm_with_properties<WorkerProperties> {
 public:
  explicit CarrierScheduling(Carrier& carrier) : carrier_(carrier) {}

  void awakened(boost::fibers::context* context, WorkerProperties&) noexcept override {
    context->ready_link(ready_);
  }
  boost::fibers::context* pick_next() noexcept override;
  bool has_ready_fibers() const noexcept override { return !ready_.empty(); }
  void suspend_until(const std::chrono::steady_clock::time_point& until) noexcept override;
  void notify() noexcept override;

 private:
  Carrier& carrier_;
  boost::fibers::scheduler::ready_queue_type ready_;
};

class Carrier {
 public:
  explicit Carrier(int index) : index_(index) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ < 0 || wake_fd_ < 0) {
      detail::Fatal(Sprintf("Fatal: failure starting carrier %d: %s\n", index, std::strerror(errno)));
    }
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = nullptr;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) != 0) {
      detail::Fatal(Sprintf("Fatal: failure starting carrier %d: %s\n", index, std::strerror(errno)));
    }
  }

  int Index() const { return index_; }

  // From any thread: the carrier starts the worker as soon as it gets to it.
  void Launch(Start* start) {
    {
      std::lock_guard<std::mutex> lock(launch_mu_);
      launches_.push_back(start);
    }
    launch_ready_.Signal();
  }

  // The carrier thread's body: its first fiber starts the workers handed to it, the others run meanwhile.
  void Run() {
    this_carrier = this;
    boost::fibers::use_scheduling_algorithm<CarrierScheduling>(*this);
    std::vector<Start*> batch;
    for (;;) {
      SystemClock().WaitUntil(launch_ready_, kNoDeadline);
      launch_ready_.Reset();
      {
        std::lock_guard<std::mutex> lock(launch_mu_);
        batch.swap(launches_);
      }
      for (Start* start : batch) LaunchHere(start);
      batch.clear();
    }
  }

  // On this carrier's worker: registers the descriptors, sleeps until one is ready or the time is out.
  int WaitReady(pollfd* fds, size_t count, Duration longest) {
    DescriptorWait wait;
    wait.fds = fds;
    std::vector<Registration> registrations(count);
    size_t registered = 0;
    int failure = 0;
    for (; registered < count; ++registered) {
      pollfd& one = fds[registered];
      one.revents = 0;
      if (one.fd < 0) continue;
      registrations[registered] = Registration{&wait, registered};
      epoll_event event{};
      event.events = (static_cast<uint32_t>(one.events) & kPollEvents) | EPOLLONESHOT;
      event.data.ptr = &registrations[registered];
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, one.fd, &event) != 0) {
        failure = errno;
        break;
      }
    }
    if (failure == 0) {
      const SteadyTime now = SystemClock().Now();
      const SteadyTime deadline = longest >= kNoDeadline - now ? kNoDeadline : now + longest;
      SystemClock().WaitUntil(wait.waiter, deadline);
    }
    for (size_t i = 0; i < registered; ++i) {
      if (fds[i].fd >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fds[i].fd, nullptr);
    }
    if (failure == EPERM || failure == EBADF) {
      // A regular file (always ready) or no descriptor at all: poll tells either without waiting.
      return detail::PollFor(fds, count, Duration::zero());
    }
    if (failure != 0) {
      errno = failure;
      return -1;
    }
    return static_cast<int>(std::count_if(fds, fds + count, [](const pollfd& one) { return one.revents != 0; }));
  }

  // On this carrier, from its scheduler: takes what epoll has, waiting up to timeout_ms (-1: no limit).
  void Poll(int timeout_ms) {
    epoll_event events[64];
    const int ready = ::epoll_wait(epoll_fd_, events, 64, timeout_ms);
    for (int i = 0; i < ready; ++i) {
      auto* registration = static_cast<Registration*>(events[i].data.ptr);
      if (registration == nullptr) {
        uint64_t wakes;
        while (::read(wake_fd_, &wakes, sizeof wakes) > 0) {
        }
        wake_pending_.store(false);
        continue;
      }
      registration->wait->fds[registration->index].revents = static_cast<short>(events[i].events & kPollEvents);
      registration->wait->waiter.Signal();
    }
  }

  // From any thread: a worker of this carrier was made ready, so its epoll wait must end.
  void Wake() {
    if (wake_pending_.exchange(true)) return;
    const uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // For the watchdog: the scheduler counts each switch and notes the worker it switches to.
  void NoteSwitch(const PackedName& name) {
    running_[0].store(name.words[0], std::memory_order_relaxed);
    running_[1].store(name.words[1], std::memory_order_relaxed);
    switches_.store(switches_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  void NoteIdle(bool idle) { idle_.store(idle, std::memory_order_release); }
  uint64_t Switches() const { return switches_.load(std::memory_order_acquire); }
  bool Idle() const { return idle_.load(std::memory_order_acquire); }
  std::string Running() const {
    PackedName name;
    name.words[0] = running_[0].load(std::memory_order_relaxed);
    name.words[1] = running_[1].load(std::memory_order_relaxed);
    return name.Text();
  }

 private:
  static void RunWorker(Start* start) {
    start->body();
    delete start;
    detail::CountWorkerEnded();
  }

  void LaunchHere(Start* start) {
    boost::fibers::fiber fiber(std::allocator_arg, TakenStack{start->stack}, [start] { RunWorker(start); });
    fiber.properties<WorkerProperties>().name = PackedName::Of(start->name);
    fiber.detach();
  }

  const int index_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  // Set from the first wake-up after the carrier last drained its eventfd until it drains it again.
  std::atomic<bool> wake_pending_{false};
  std::mutex launch_mu_;
  std::vector<Start*> launches_;
  Waiter launch_ready_;
  std::atomic<uint64_t> switches_{0};
  std::atomic<bool> idle_{false};
  std::atomic<uint64_t> running_[2] = {0, 0};
};

boost::fibers::context* CarrierScheduling::pick_next() noexcept {
  // Only the scheduler's own fiber takes in ready descriptors while others are ready: it runs once in every
  // round, and holds no lock that a woken worker's wake-up would need.
  if (!ready_.empty() && boost::fibers::context::active()->is_context(boost::fibers::type::dispatcher_context)) {
    carrier_.Poll(0);
  }
  if (ready_.empty()) return nullptr;
  boost::fibers::context* next = &ready_.front();
  ready_.pop_front();
  carrier_.NoteSwitch(properties(next).name);
  return next;
}

void CarrierScheduling::suspend_until(const std::chrono::steady_clock::time_point& until) noexcept {
  int timeout_ms = -1;
  if (until != std::chrono::steady_clock::time_point::max()) {
    const auto left = until - std::chrono::steady_clock::now();
    timeout_ms = left <= Duration::zero()
                     ? 0
                     : static_cast<int>(std::min<int64_t>(
                           std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1'000'000'000));
  }
  carrier_.NoteIdle(true);
  carrier_.Poll(timeout_ms);
  carrier_.NoteIdle(false);
}

void CarrierScheduling::notify() noexcept { carrier_.Wake(); }

// Runs calls that block outside the kit for workers, on threads started as calls come and ended when idle.
class BlockingPool {
 public:
  struct Call {
    void (*call)(void*);
    void* context;
    Waiter done;
  };

  void Run(Call& call) {
    bool start_thread = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(&call);
      if (calls_.size() > idle_ && threads_ < kMostBlockingThreads) {
        ++threads_;
        start_thread = true;
      }
    }
    if (start_thread && detail::TryStartOsThread("blocking call", [this] { Serve(); }, false) != 0) {
      // No thread to be had: a thread of the pool takes the call, or, with none, it blocks this carrier, which
      // is slower but never loses the call.
      std::unique_lock<std::mutex> lock(mu_);
      --threads_;
      if (threads_ == 0 && TakeBack(&call)) {
        lock.unlock();
        call.call(call.context);
        return;
      }
      start_thread = false;
    }
    if (!start_thread) more_.notify_one();
    while (!SystemClock().WaitUntil(call.done, kNoDeadline)) {
    }
  }

 private:
  // Under mu_: removes a call no thread has taken yet.
  bool TakeBack(Call* call) {
    const auto found = std::find(calls_.begin(), calls_.end(), call);
    if (found == calls_.end()) return false;
    calls_.erase(found);
    return true;
  }

  void Serve() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      const bool got = more_.wait_for(lock, kBlockingThreadIdle, [&] { return !calls_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      Call* call = calls_.front();
      calls_.pop_front();
      lock.unlock();
      call->call(call->context);
      call->done.Signal();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable more_;
  std::deque<Call*> calls_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

class Carriers {
 public:
  Carriers() {
    const unsigned processors = std::thread::hardware_concurrency();
    const unsigned count = std::clamp(processors, kFewestCarriers, kMostCarriers);
    for (unsigned i = 0; i < count; ++i) carriers_.push_back(std::make_unique<Carrier>(static_cast<int>(i)));
    for (auto& carrier : carriers_) {
      detail::StartOsThread(Sprintf("carrier %d", carrier->Index()), [c = carrier.get()] { c->Run(); }, false);
    }
    detail::StartOsThread("carrier watch", [this] { Watch(); }, false);
  }

  Carrier& Next() { return *carriers_[next_.fetch_add(1, std::memory_order_relaxed) % carriers_.size()]; }
  BlockingPool& Blocking() { return blocking_; }

 private:
  // Reports each carrier that has neither switched workers nor gone idle for a second, once per stall.
  void Watch() {
    struct Seen {
      uint64_t switches = 0;
      SteadyTime since{};
      bool reported = false;
    };
    std::vector<Seen> seen(carriers_.size());
    for (;;) {
      std::this_thread::sleep_for(kWatchdogPeriod);
      const SteadyTime now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < carriers_.size(); ++i) {
        const Carrier& carrier = *carriers_[i];
        const uint64_t switches = carrier.Switches();
        if (carrier.Idle() || switches != seen[i].switches) {
          seen[i] = Seen{switches, now, false};
          continue;
        }
        if (seen[i].reported || now - seen[i].since < kStallAfter) continue;
        const std::string worker = carrier.Running();
        if (carrier.Switches() != switches) continue;
        seen[i].reported = true;
        detail::ReportStall(worker, now - seen[i].since);
      }
    }
  }

  std::vector<std::unique_ptr<Carrier>> carriers_;
  std::atomic<size_t> next_{0};
  BlockingPool blocking_;
};

Carriers& TheCarriers() {
  static Carriers* carriers = new Carriers();  // never destroyed: workers may outlive main
  return *carriers;
}

}  // namespace

void StartWorker(std::string name, std::function<void()> body) {
  boost::context::stack_context stack = Stacks().Take();
  detail::CountWorkerStarted();
  TheCarriers().Next().Launch(new Start{std::move(name), std::move(body), stack});
}

Error TryStartWorker(std::string name, std::function<void()> body) {
  if (!detail::RoomForAnotherStack()) return detail::WorkerStartError(name, ENOMEM);
  int cause = 0;
  std::optional<boost::context::stack_context> stack = Stacks().TryTake(cause);
  if (!stack) return detail::WorkerStartError(name, cause);
  detail::CountWorkerStarted();
  TheCarriers().Next().Launch(new Start{std::move(name), std::move(body), *stack});
  return nullptr;
}

int WaitReady(pollfd* fds, size_t count, Duration longest) {
  if (this_carrier == nullptr) return detail::PollFor(fds, count, longest);
  return this_carrier->WaitReady(fds, count, longest);
}

namespace detail {
void RunBlockingCall(void (*call)(void*), void* context) {
  if (this_carrier == nullptr) {
    call(context);
    return;
  }
  BlockingPool::Call blocking{call, context, {}};
  TheCarriers().Blocking().Run(blocking);
}
}  // namespace detail

}  // namespace vantrel
