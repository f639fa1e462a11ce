// The one queue type of the agent. Capacity 0 is a rendezvous: a send returns only once a receiver has taken
// the value. A timed send decides "taken" against "timed out" under the queue's lock, so a value is never both
// given up by its sender and taken by a receiver.
//
// A receiver that finds nothing parks on the queue (a select parks on each of its queues) and sleeps. A value
// sent while receivers are parked goes straight to the longest-parked one still free to take it and wakes that
// one only. Each parked receiver is claimed exactly once, by a value, by a close or by its own deadline, and the
// claim is decided under its Waiter's lock: a value is never handed to two receivers, nor to one that has given
// up or has taken another case of its select. So a value sits in a queue only while no receiver sleeps on it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vantrel/clock.h"

namespace vantrel {

enum class SendStatus { Sent, TimedOut, Closed };
enum class ReceiveStatus { Received, TimedOut, Closed };

template <class T>
struct Received {
  ReceiveStatus status = ReceiveStatus::TimedOut;
  std::optional<T> value;
  bool ok() const { return status == ReceiveStatus::Received; }
};

inline constexpr int kSelectTimedOut = -1;

template <class T>
struct RecvCase;
template <class... T>
int SelectUntil(SteadyTime deadline, Clock& clock, RecvCase<T>... cases);

namespace detail {

// Sleeps until the parked waiter is claimed; at the deadline it claims itself as timed out, unless a value or a
// close got there first (whose delivery is then complete: it happens under the waiter's lock).
inline void AwaitClaim(Waiter& waiter, SteadyTime deadline, Clock& clock) {
  for (;;) {
    if (clock.WaitUntil(waiter, deadline)) return;
    if (deadline != kNoDeadline && clock.Now() >= deadline) {
      waiter.Claim(kSelectTimedOut);
      return;
    }
  }
}

}  // namespace detail

template <class T>
class Chan final {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Cap() const { return capacity_; }
  size_t Len() const {
    std::lock_guard<std::mutex> lock(mu_);
    return buffer_.size();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  // Blocks until the value is buffered or taken; Closed when the queue is (or gets) closed first.
  SendStatus Send(T value) { return SendUntil(std::move(value), kNoDeadline, SystemClock()); }

  SendStatus SendFor(T value, Duration timeout, Clock& clock = SystemClock()) {
    return SendUntil(std::move(value), clock.DeadlineAfter(timeout), clock);
  }

  SendStatus SendUntil(T value, SteadyTime deadline, Clock& clock = SystemClock()) {
    std::optional<PendingSend> pending;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return SendStatus::Closed;
      if (HandToParkedLocked(value) || BufferLocked(value)) return SendStatus::Sent;
      if (deadline != kNoDeadline && clock.Now() >= deadline) return SendStatus::TimedOut;
      pending.emplace(std::move(value));
      senders_.push_back(&*pending);
    }
    for (;;) {
      clock.WaitUntil(pending->waiter, deadline);
      std::lock_guard<std::mutex> lock(mu_);
      if (pending->state == PendingSend::State::Taken) return SendStatus::Sent;
      if (pending->state == PendingSend::State::Refused) return SendStatus::Closed;
      if (deadline != kNoDeadline && clock.Now() >= deadline) {
        senders_.erase(std::find(senders_.begin(), senders_.end(), &*pending));
        return SendStatus::TimedOut;
      }
      pending->waiter.Reset();
    }
  }

  // Sends only when that needs no waiting: to a receiver already waiting (also one in a select, unless that
  // select has meanwhile taken another case), else into room in the buffer. TimedOut means nobody took the
  // value and it is dropped; on a rendezvous that is the answer whenever no receiver is waiting right now.
  SendStatus TrySend(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return SendStatus::Closed;
    if (HandToParkedLocked(value) || BufferLocked(value)) return SendStatus::Sent;
    return SendStatus::TimedOut;
  }

  // For buffered queues: a newer value replaces the oldest one not yet taken when the buffer is full. On a
  // rendezvous it is TrySend.
  SendStatus SendReplacing(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return SendStatus::Closed;
    if (HandToParkedLocked(value)) return SendStatus::Sent;
    if (capacity_ == 0) return SendStatus::TimedOut;
    if (buffer_.size() >= capacity_) buffer_.pop_front();
    buffer_.push_back(std::move(value));
    return SendStatus::Sent;
  }

  // Blocks for a value; nullopt once the queue is closed and drained.
  std::optional<T> Receive() { return ReceiveUntil(kNoDeadline, SystemClock()).value; }

  Received<T> ReceiveFor(Duration timeout, Clock& clock = SystemClock()) {
    return ReceiveUntil(clock.DeadlineAfter(timeout), clock);
  }

  Received<T> ReceiveUntil(SteadyTime deadline, Clock& clock = SystemClock()) {
    Received<T> result;
    Waiter waiter;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (TakeLocked(result)) return result;
      if (deadline != kNoDeadline && clock.Now() >= deadline) return result;
      receivers_.push_back(ParkedReceive{&waiter, 0, &result});
    }
    detail::AwaitClaim(waiter, deadline, clock);
    // Also after a value or a close: taking the lock once more waits until their sender has left the queue,
    // so the queue may be destroyed as soon as this returns.
    Unpark(&waiter);
    return result;
  }

  // Received, Closed (closed and drained) or TimedOut (nothing there now).
  Received<T> TryReceive() {
    std::lock_guard<std::mutex> lock(mu_);
    Received<T> result;
    TakeLocked(result);
    return result;
  }

  // Receivers drain what is buffered, then see Closed; waiting senders get Closed; every parked receiver wakes.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (PendingSend* pending : senders_) {
      pending->state = PendingSend::State::Refused;
      pending->waiter.Signal();
    }
    senders_.clear();
    // Receivers park only on an empty queue, so each of them now sees "closed and drained".
    for (const ParkedReceive& parked : receivers_) {
      parked.waiter->Claim(parked.index, [&] { *parked.slot = Received<T>{ReceiveStatus::Closed, std::nullopt}; });
    }
    receivers_.clear();
  }

 private:
  template <class... U>
  friend int SelectUntil(SteadyTime deadline, Clock& clock, RecvCase<U>... cases);

  struct PendingSend {
    enum class State { Waiting, Taken, Refused };
    explicit PendingSend(T v) : value(std::move(v)) {}
    T value;
    State state = State::Waiting;
    Waiter waiter;
  };

  // A receive or a select case sleeping on this queue: index is the case, slot where its value goes.
  struct ParkedReceive {
    Waiter* waiter;
    int index;
    Received<T>* slot;
  };

  // Gives the value to the longest-parked receiver that can still be claimed; those that cannot (their select
  // took another case, or their deadline passed) leave the queue on the way.
  bool HandToParkedLocked(T& value) {
    while (!receivers_.empty()) {
      const ParkedReceive parked = receivers_.front();
      receivers_.pop_front();
      if (parked.waiter->Claim(parked.index, [&] {
            parked.slot->value.emplace(std::move(value));
            parked.slot->status = ReceiveStatus::Received;
          })) {
        return true;
      }
    }
    return false;
  }

  bool BufferLocked(T& value) {
    if (buffer_.size() >= capacity_ || !senders_.empty()) return false;
    buffer_.push_back(std::move(value));
    return true;
  }

  // A buffered value, else a waiting sender's, else "closed and drained": true when result got one of them.
  bool TakeLocked(Received<T>& result) {
    if (!buffer_.empty()) {
      result.value.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      if (!senders_.empty()) {
        PendingSend* next = senders_.front();
        senders_.pop_front();
        buffer_.push_back(std::move(next->value));
        next->state = PendingSend::State::Taken;
        next->waiter.Signal();
      }
      result.status = ReceiveStatus::Received;
      return true;
    }
    if (!senders_.empty()) {
      PendingSend* next = senders_.front();
      senders_.pop_front();
      result.value.emplace(std::move(next->value));
      next->state = PendingSend::State::Taken;
      next->waiter.Signal();
      result.status = ReceiveStatus::Received;
      return true;
    }
    if (closed_) {
      result.status = ReceiveStatus::Closed;
      return true;
    }
    return false;
  }

  // For a select: takes what is ready here if the select can still be claimed for this case, else parks it.
  // True when the select is settled (it took this case, or another case already claimed it).
  bool TakeOrPark(Waiter& waiter, int index, Received<T>* slot) {
    std::lock_guard<std::mutex> lock(mu_);
    if (buffer_.empty() && senders_.empty() && !closed_) {
      receivers_.push_back(ParkedReceive{&waiter, index, slot});
      return false;
    }
    // Only this thread takes from its own claim, so the value can be moved after the claim is won.
    if (waiter.Claim(index)) {
      Received<T> taken;
      TakeLocked(taken);
      *slot = std::move(taken);
    }
    return true;
  }

  void Unpark(Waiter* waiter) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(receivers_, [&](const ParkedReceive& parked) { return parked.waiter == waiter; });
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> buffer_;
  std::deque<PendingSend*> senders_;
  std::deque<ParkedReceive> receivers_;
  bool closed_ = false;
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <class T>
ChanPtr<T> MakeChan(size_t capacity = 0) {
  return std::make_shared<Chan<T>>(capacity);
}

// One case of a Select: a receive from a queue (a null queue never becomes ready).
template <class T>
struct RecvCase {
  Chan<T>* chan;
  Received<T>* out;
};

template <class T>
RecvCase<T> Recv(Chan<T>* chan, Received<T>* out) {
  return RecvCase<T>{chan, out};
}
template <class T>
RecvCase<T> Recv(const ChanPtr<T>& chan, Received<T>* out) {
  return RecvCase<T>{chan.get(), out};
}

// Waits until one of the cases is ready (a value, or its queue closed and drained) or the deadline passes.
// Returns the index of the case taken, or kSelectTimedOut. When several cases are ready as the select looks,
// the earliest in the order given wins; while it sleeps, the first value or close to reach one of its queues
// wins, and the other queues never hand it anything.
template <class... T>
int SelectUntil(SteadyTime deadline, Clock& clock, RecvCase<T>... cases) {
  int chosen = kSelectTimedOut;
  int index = 0;
  auto poll = [&](auto& c) {
    if (chosen == kSelectTimedOut && c.chan != nullptr) {
      auto result = c.chan->TryReceive();
      if (result.status != ReceiveStatus::TimedOut) {
        *c.out = std::move(result);
        chosen = index;
      }
    }
    ++index;
  };
  (poll(cases), ...);
  if (chosen != kSelectTimedOut) return chosen;
  if (deadline != kNoDeadline && clock.Now() >= deadline) return kSelectTimedOut;

  // Parks case by case; a case that has become ready meanwhile settles it, and later cases are not parked.
  Waiter waiter;
  constexpr int kCases = static_cast<int>(sizeof...(T));
  int parked_below = kCases;
  index = 0;
  auto park = [&](auto& c) {
    if (parked_below == kCases && c.chan != nullptr && c.chan->TakeOrPark(waiter, index, c.out)) {
      parked_below = index;
    }
    ++index;
  };
  (park(cases), ...);
  if (parked_below == kCases) detail::AwaitClaim(waiter, deadline, clock);
  index = 0;
  auto unpark = [&](auto& c) {
    if (index < parked_below && c.chan != nullptr) c.chan->Unpark(&waiter);
    ++index;
  };
  (unpark(cases), ...);
  return waiter.ClaimedBy();
}

template <class... T>
int Select(RecvCase<T>... cases) {
  return SelectUntil(kNoDeadline, SystemClock(), cases...);
}

}  // namespace vantrel
