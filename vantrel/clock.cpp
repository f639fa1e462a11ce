/*
 * Implements the two clocks behind Clock: a process-wide real clock that waits on a Waiter's
 * condition variable against the steady clock, and FakeClock, whose time moves only when Advance
 * is called. FakeClock records every waiter currently inside WaitUntil, keyed by address, under
 * its own mutex. This lets Advance wake those waiters to recheck the time, and lets tests wait
 * until enough threads sleep before advancing. Sleep, SleepUntil and DeadlineAfter are shared by
 * both clocks and go through the virtual Now and WaitUntil.
 */
#include "vantrel/clock.h"

#include <algorithm>

namespace vantrel {

class SystemClockImpl final : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  // Returns whether the waiter was signalled; wait_until reports the predicate's final value, so a
  // signal that races the deadline still counts.
  bool WaitUntil(Waiter& waiter, SteadyTime deadline) override {
    std::unique_lock<std::mutex> lock(waiter.mu_);
    if (deadline == kNoDeadline) {
      waiter.cv_.wait(lock, [&] { return waiter.signalled_; });
      return true;
    }
    return waiter.cv_.wait_until(lock, deadline, [&] { return waiter.signalled_; });
  }
};

Clock& SystemClock() {
  static SystemClockImpl* clock = new SystemClockImpl();  // never destroyed: workers may outlive main
  return *clock;
}

// Waits on a waiter nobody can reach, so only the deadline ends it; the loop repeats whenever a
// wait returns before Now reaches the deadline.
void Clock::SleepUntil(SteadyTime deadline) {
  Waiter never_signalled;
  while (!WaitUntil(never_signalled, deadline) && Now() < deadline) {
  }
}

void Clock::Sleep(Duration d) {
  if (d <= Duration::zero()) return;
  SleepUntil(DeadlineAfter(d));
}

SteadyTime Clock::DeadlineAfter(Duration d) const {
  const SteadyTime now = Now();
  // Guards against overflow: a duration too large to add to now, such as Duration::max(), gives
  // kNoDeadline instead of wrapping.
  if (d > SteadyTime::max() - now) return kNoDeadline;
  return now + d;
}

FakeClock::FakeClock()
    : now_ns_(std::chrono::duration_cast<Duration>(std::chrono::hours(1000)).count()),
      wall_ns_(std::chrono::duration_cast<Duration>(std::chrono::seconds(1700000000)).count()) {}

SteadyTime FakeClock::Now() const { return SteadyTime(Duration(now_ns_.load())); }

WallTime FakeClock::WallNow() const {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(Duration(wall_ns_.load())));
}

// The waiter is registered before it sleeps so Advance can find it. Now is rechecked under the
// waiter's mutex, which Advance also holds when it notifies, so an advance cannot slip in between
// the check and the wait.
bool FakeClock::WaitUntil(Waiter& waiter, SteadyTime deadline) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.emplace(&waiter, deadline);
    waiters_changed_.notify_all();
  }
  bool signalled;
  {
    std::unique_lock<std::mutex> lock(waiter.mu_);
    while (!waiter.signalled_ && Now() < deadline) waiter.cv_.wait(lock);
    signalled = waiter.signalled_;
  }
  {
    // Leaving also notifies, so AwaitWaiters and AwaitBlocked see the count fall as well as rise.
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.erase(&waiter);
    waiters_changed_.notify_all();
  }
  return signalled;
}

void FakeClock::Advance(Duration d) {
  // A waiter checks the time under its own mutex and leaves the set only under mu_, so notifying every
  // waiter under mu_ and its mutex cannot miss one nor touch one that is gone.
  std::lock_guard<std::mutex> lock(mu_);
  // Steady and wall time move together here; SetWallNow moves only the wall time.
  now_ns_ += d.count();
  wall_ns_ += d.count();
  for (const auto& [waiter, deadline] : waiters_) {
    std::lock_guard<std::mutex> waiter_lock(waiter->mu_);
    waiter->cv_.notify_all();
  }
}

void FakeClock::SetWallNow(WallTime t) { wall_ns_ = std::chrono::duration_cast<Duration>(t.time_since_epoch()).count(); }

// Counts every waiter inside WaitUntil, including ones already signalled or past their deadline;
// AwaitBlocked counts only those still asleep.
bool FakeClock::AwaitWaiters(size_t n, Duration limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return waiters_changed_.wait_for(lock, limit, [&] { return waiters_.size() >= n; });
}

bool FakeClock::AwaitBlocked(size_t n, Duration limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return waiters_changed_.wait_for(lock, limit, [&] { return BlockedLocked() >= n; });
}

size_t FakeClock::BlockedLocked() const {
  // The count rises only when a waiter enters the set, which notifies, so no rise goes unseen.
  size_t blocked = 0;
  for (const auto& [waiter, deadline] : waiters_) {
    std::lock_guard<std::mutex> waiter_lock(waiter->mu_);
    // A waiter that is signalled or past its deadline is about to leave, so it is not counted as
    // blocked.
    if (!waiter->signalled_ && Now() < deadline) ++blocked;
  }
  return blocked;
}

size_t FakeClock::Waiters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_.size();
}

// kNoDeadline when no waiter is registered or when every waiter waits without a deadline.
SteadyTime FakeClock::EarliestDeadline() const {
  std::lock_guard<std::mutex> lock(mu_);
  SteadyTime earliest = kNoDeadline;
  for (const auto& [waiter, deadline] : waiters_) earliest = std::min(earliest, deadline);
  return earliest;
}

}  // namespace vantrel
