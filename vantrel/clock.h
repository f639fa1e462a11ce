// Time for the whole agent: steady time for pauses, timers and deadlines; wall time for stamps and dates.
// Components take a Clock so tests of back-offs and time-outs run in virtual time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#if VANTREL_FIBERS
#include <boost/fiber/condition_variable.hpp>
#endif

#include "vantrel/format.h"

namespace vantrel {

namespace detail {
// What a waiter sleeps on. On fibers it parks only the waiting fiber (a plain thread waits as its thread's one
// fiber), and the party that wakes it may be a fiber or a thread.
#if VANTREL_FIBERS
using WaitCondition = boost::fibers::condition_variable_any;
#else
using WaitCondition = std::condition_variable;
#endif
}  // namespace detail

using SteadyTime = std::chrono::steady_clock::time_point;

// "No deadline".
inline constexpr SteadyTime kNoDeadline = SteadyTime::max();

// One blocked worker's wake-up flag. Queues signal it; a clock decides how long to wait for it.
class Waiter {
 public:
  void Signal() {
    std::lock_guard<std::mutex> lock(mu_);
    signalled_ = true;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    signalled_ = false;
  }

  // A receiver parked on queues is claimed once: by the first value or close that reaches it, or by its own
  // deadline; by marks the winner (a case index, or a time-out mark). deliver runs under the lock before the
  // wake-up, so whoever loses the claim afterwards finds the winner's delivery complete.
  template <class Deliver>
  bool Claim(int by, Deliver&& deliver) {
    std::lock_guard<std::mutex> lock(mu_);
    if (claimed_) return false;
    claimed_ = true;
    claimed_by_ = by;
    deliver();
    signalled_ = true;
    cv_.notify_all();
    return true;
  }
  bool Claim(int by) { return Claim(by, [] {}); }
  // The winner's mark; meaningful once claimed.
  int ClaimedBy() {
    std::lock_guard<std::mutex> lock(mu_);
    return claimed_by_;
  }

 private:
  friend class SystemClockImpl;
  friend class FakeClock;
  std::mutex mu_;
  detail::WaitCondition cv_;
  bool signalled_ = false;
  bool claimed_ = false;
  int claimed_by_ = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime Now() const = 0;
  virtual WallTime WallNow() const = 0;
  // Waits until the waiter is signalled (true) or the deadline has passed on this clock (false).
  virtual bool WaitUntil(Waiter& waiter, SteadyTime deadline) = 0;

  void SleepUntil(SteadyTime deadline);
  void Sleep(Duration d);
  SteadyTime DeadlineAfter(Duration d) const;
};

// The real clocks of the process.
Clock& SystemClock();

// Virtual time for tests: time moves only through Advance.
class FakeClock final : public Clock {
 public:
  FakeClock();
  SteadyTime Now() const override;
  WallTime WallNow() const override;
  bool WaitUntil(Waiter& waiter, SteadyTime deadline) override;

  void Advance(Duration d);
  void SetWallNow(WallTime t);
  // Blocks (in real time, up to limit) until at least n workers or threads wait on this clock. False on time-out.
  bool AwaitWaiters(size_t n, Duration limit = std::chrono::seconds(10)) const;
  // Blocks (in real time, up to limit) until at least n workers or threads wait on this clock with nothing to
  // wake them: neither signalled nor past their deadline. One woken by Advance or a queue no longer counts while
  // it is still on its way out. False on time-out.
  bool AwaitBlocked(size_t n, Duration limit = std::chrono::seconds(10)) const;
  size_t Waiters() const;
  // The earliest deadline among those waiting now; kNoDeadline when none waits with one.
  SteadyTime EarliestDeadline() const;

 private:
  size_t BlockedLocked() const;

  // Read without mu_: a waiter checks the time while holding its own mutex, which Advance takes under mu_.
  std::atomic<int64_t> now_ns_;
  std::atomic<int64_t> wall_ns_;
  mutable std::mutex mu_;
  mutable detail::WaitCondition waiters_changed_;
  // Each waiting worker's or thread's wake-up flag and deadline.
  std::map<Waiter*, SteadyTime> waiters_;
};

// A timer is a deadline: re-arming sets now + d; one that passed while the owner was busy fires at its next
// wait, once.
class DeadlineTimer {
 public:
  explicit DeadlineTimer(Clock& clock = SystemClock()) : clock_(&clock) {}
  void Reset(Duration d) {
    deadline_ = clock_->DeadlineAfter(d);
    armed_ = true;
  }
  void Stop() { armed_ = false; }
  bool Armed() const { return armed_; }
  SteadyTime Deadline() const { return armed_ ? deadline_ : kNoDeadline; }
  bool Expired() const { return armed_ && clock_->Now() >= deadline_; }
  Clock& clock() const { return *clock_; }

 private:
  Clock* clock_;
  SteadyTime deadline_{};
  bool armed_ = false;
};

}  // namespace vantrel
