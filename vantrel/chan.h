// The one queue type of the agent. Capacity 0 is a rendezvous: a send returns only once a receiver has taken
// the value. A timed send decides "taken" against "timed out" under the queue's lock, so a value is never both
// given up by its sender and taken by a receiver.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

namespace detail {
class SelectableQueue {
 public:
  virtual ~SelectableQueue() = default;
  virtual void AddWaiter(Waiter* waiter) = 0;
  virtual void RemoveWaiter(Waiter* waiter) = 0;
};
}  // namespace detail

template <class T>
class Chan final : public detail::SelectableQueue {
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
    PendingSend pending{std::move(value)};
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return SendStatus::Closed;
      if (buffer_.size() < capacity_ && senders_.empty()) {
        buffer_.push_back(std::move(pending.value));
        SignalReceivers();
        return SendStatus::Sent;
      }
      if (deadline != kNoDeadline && clock.Now() >= deadline && capacity_ > 0) return SendStatus::TimedOut;
      senders_.push_back(&pending);
      SignalReceivers();
    }
    for (;;) {
      clock.WaitUntil(pending.waiter, deadline);
      std::lock_guard<std::mutex> lock(mu_);
      if (pending.state == PendingSend::State::Taken) return SendStatus::Sent;
      if (pending.state == PendingSend::State::Refused) return SendStatus::Closed;
      if (deadline != kNoDeadline && clock.Now() >= deadline) {
        senders_.erase(std::find(senders_.begin(), senders_.end(), &pending));
        return SendStatus::TimedOut;
      }
      pending.waiter.Reset();
    }
  }

  // Sends only when that needs no waiting: room in the buffer, or a rendezvous taken within no time.
  SendStatus TrySend(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return SendStatus::Closed;
    if (buffer_.size() < capacity_ && senders_.empty()) {
      buffer_.push_back(std::move(value));
      SignalReceivers();
      return SendStatus::Sent;
    }
    return SendStatus::TimedOut;
  }

  // For buffered queues: a newer value replaces the oldest one not yet taken when the buffer is full.
  SendStatus SendReplacing(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return SendStatus::Closed;
    if (capacity_ > 0 && buffer_.size() >= capacity_) buffer_.pop_front();
    if (capacity_ == 0) return SendStatus::TimedOut;
    buffer_.push_back(std::move(value));
    SignalReceivers();
    return SendStatus::Sent;
  }

  // Blocks for a value; nullopt once the queue is closed and drained.
  std::optional<T> Receive() { return ReceiveUntil(kNoDeadline, SystemClock()).value; }

  Received<T> ReceiveFor(Duration timeout, Clock& clock = SystemClock()) {
    return ReceiveUntil(clock.DeadlineAfter(timeout), clock);
  }

  Received<T> ReceiveUntil(SteadyTime deadline, Clock& clock = SystemClock()) {
    Waiter waiter;
    AddWaiter(&waiter);
    Received<T> result;
    for (;;) {
      waiter.Reset();
      result = TryReceive();
      if (result.status != ReceiveStatus::TimedOut) break;
      if (deadline != kNoDeadline && clock.Now() >= deadline) break;
      clock.WaitUntil(waiter, deadline);
    }
    RemoveWaiter(&waiter);
    return result;
  }

  // Received, Closed (closed and drained) or TimedOut (nothing there now).
  Received<T> TryReceive() {
    std::lock_guard<std::mutex> lock(mu_);
    Received<T> result;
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
      return result;
    }
    if (!senders_.empty()) {
      PendingSend* next = senders_.front();
      senders_.pop_front();
      result.value.emplace(std::move(next->value));
      next->state = PendingSend::State::Taken;
      next->waiter.Signal();
      result.status = ReceiveStatus::Received;
      return result;
    }
    result.status = closed_ ? ReceiveStatus::Closed : ReceiveStatus::TimedOut;
    return result;
  }

  // Receivers drain what is buffered, then see Closed; waiting senders get Closed.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (PendingSend* pending : senders_) {
      pending->state = PendingSend::State::Refused;
      pending->waiter.Signal();
    }
    senders_.clear();
    SignalReceivers();
  }

  void AddWaiter(Waiter* waiter) override {
    std::lock_guard<std::mutex> lock(mu_);
    receivers_.push_back(waiter);
  }
  void RemoveWaiter(Waiter* waiter) override {
    std::lock_guard<std::mutex> lock(mu_);
    receivers_.erase(std::find(receivers_.begin(), receivers_.end(), waiter));
  }

 private:
  struct PendingSend {
    enum class State { Waiting, Taken, Refused };
    explicit PendingSend(T v) : value(std::move(v)) {}
    T value;
    State state = State::Waiting;
    Waiter waiter;
  };

  void SignalReceivers() {
    for (Waiter* waiter : receivers_) waiter->Signal();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> buffer_;
  std::deque<PendingSend*> senders_;
  std::vector<Waiter*> receivers_;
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

inline constexpr int kSelectTimedOut = -1;

// Waits until one of the cases is ready (a value, or its queue closed and drained) or the deadline passes.
// Cases are tried in the order given, so earlier cases win when several are ready. Returns the index of the
// case taken, or kSelectTimedOut.
template <class... T>
int SelectUntil(SteadyTime deadline, Clock& clock, RecvCase<T>... cases) {
  Waiter waiter;
  detail::SelectableQueue* queues[] = {static_cast<detail::SelectableQueue*>(cases.chan)...};
  for (auto* queue : queues) {
    if (queue != nullptr) queue->AddWaiter(&waiter);
  }
  int chosen = kSelectTimedOut;
  for (;;) {
    waiter.Reset();
    int index = 0;
    auto try_case = [&](auto& c) {
      if (chosen != kSelectTimedOut || c.chan == nullptr) {
        ++index;
        return;
      }
      auto result = c.chan->TryReceive();
      if (result.status != ReceiveStatus::TimedOut) {
        *c.out = std::move(result);
        chosen = index;
      }
      ++index;
    };
    (try_case(cases), ...);
    if (chosen != kSelectTimedOut) break;
    if (deadline != kNoDeadline && clock.Now() >= deadline) break;
    clock.WaitUntil(waiter, deadline);
  }
  for (auto* queue : queues) {
    if (queue != nullptr) queue->RemoveWaiter(&waiter);
  }
  return chosen;
}

template <class... T>
int Select(RecvCase<T>... cases) {
  return SelectUntil(kNoDeadline, SystemClock(), cases...);
}

}  // namespace vantrel
