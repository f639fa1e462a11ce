// Doubles for tests of collectors: a session holder with scripted answers, session contexts that count their
// closing, a collectable whose collections are scripted and timed on a clock, and a consumer that records what it
// is handed and can hold the hand-off like a dedicated consumer whose queue is full. Events of all of them go, in
// order, into one shared journal, so tests can check the order of a clean-up. Any thread may call them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "monitoring-agent/components/link/consumer.h"
#include "monitoring-agent/components/link/packageable.h"
#include "monitoring-agent/components/monitoring/collector_scheduling.h"
#include "monitoring-agent/components/sessions/context.h"
#include "monitoring-agent/components/sessions/holder.h"
#include "vantrel/clock.h"

namespace testsupport {

// A fake clock for workers that may outlive the test that started them (a worker ends only at its next wait, and
// some are never closed): kept until the process ends.
inline vantrel::FakeClock& OutlivingFakeClock() {
  static std::mutex mu;
  static auto* clocks = new std::vector<std::unique_ptr<vantrel::FakeClock>>();
  std::lock_guard<std::mutex> lock(mu);
  return *clocks->emplace_back(std::make_unique<vantrel::FakeClock>());
}

// What happened, in order, across the doubles of one test.
class Journal {
 public:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Waits (in real time, up to limit) until the event has been added count times.
  bool Await(const std::string& event, size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      size_t seen = 0;
      for (const std::string& e : events_) seen += e == event ? 1 : 0;
      return seen >= count;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A blocking gate: Pass waits until the gate is open.
class Gate {
 public:
  explicit Gate(bool open = true) : open_(open) {}
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  void Shut() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_;
};

class FakeSessionContext final : public components::SessionContext {
 public:
  FakeSessionContext(int id, std::shared_ptr<Journal> journal) : id(id), journal_(std::move(journal)) {}

  const vexo::BuildInfo& BuildInfo() const override { return buildInfo_; }
  void Close() override {
    ++closes;
    journal_->Add("context " + std::to_string(id) + " closed");
  }
  vexo::SessionPtr GetSession() const override { return nullptr; }
  bool IsAvailableCommand(std::string_view) const override { return true; }

  const int id;
  std::atomic<int> closes{0};

 private:
  const std::shared_ptr<Journal> journal_;
  const vexo::BuildInfo buildInfo_;
};

// Answers each GetContext with the next scripted error, or, once the script is spent, with a new context
// (numbered from 1).
class FakeSessionHolder final : public components::SessionHolder {
 public:
  explicit FakeSessionHolder(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  void Close() override { journal_->Add("holder closed"); }
  vantrel::Result<components::SessionContextPtr> GetContext(bool authed) override {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(authed);
    if (!failures_.empty()) {
      vantrel::Error err = failures_.front();
      failures_.pop_front();
      return {nullptr, err};
    }
    auto context = std::make_shared<FakeSessionContext>(static_cast<int>(contexts_.size()) + 1, journal_);
    contexts_.push_back(context);
    return {context, nullptr};
  }
  void Refresh(std::shared_ptr<const components::Dialable>) override { journal_->Add("holder refreshed"); }

  // The next GetContext calls fail with these, in order.
  void FailNext(std::vector<vantrel::Error> failures) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_.insert(failures_.end(), failures.begin(), failures.end());
  }
  // The authed flag of every request.
  std::vector<bool> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::vector<std::shared_ptr<FakeSessionContext>> Contexts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return contexts_;
  }

 private:
  const std::shared_ptr<Journal> journal_;
  mutable std::mutex mu_;
  std::deque<vantrel::Error> failures_;
  std::vector<bool> requests_;
  std::vector<std::shared_ptr<FakeSessionContext>> contexts_;
};

// A payload that is empty or not, numbered by its collection.
class NumberedPayload final : public components::Packageable {
 public:
  NumberedPayload(int number, bool empty) : number(number), empty_(empty) {}
  bool Empty() const override { return empty_; }
  vantrel::Result<std::string> Package(components::Marshaler&, components::Compressor&) override {
    return {"payload " + std::to_string(number), nullptr};
  }
  std::string Url(const components::ConsumerSettings& settings) const override { return settings.TopUrl(); }
  std::string TypeName() const override { return "NumberedPayload"; }

  const int number;

 private:
  const bool empty_;
};

// A kind whose interval is the host's metrics interval. Each collection is numbered from 1 and noted with the
// clock's time; Script decides its outcome (by default a non-empty payload) and may take virtual time.
class FakeCollectable final : public components::Collectable {
 public:
  using Outcome = vantrel::Result<std::shared_ptr<components::Packageable>>;
  using ScriptFn = std::function<Outcome(int number, const components::SessionContextPtr& context)>;

  FakeCollectable(std::string name, vantrel::Clock& clock, std::shared_ptr<Journal> journal)
      : name_(std::move(name)), clock_(clock), journal_(std::move(journal)) {}

  Outcome Collect(components::SessionContextPtr context) override {
    int number = 0;
    ScriptFn script;
    {
      std::lock_guard<std::mutex> lock(mu_);
      number = static_cast<int>(times_.size()) + 1;
      times_.push_back(clock_.Now());
      contexts_.push_back(context);
      script = script_;
    }
    journal_->Add("collect " + std::to_string(number));
    Outcome outcome = script ? script(number, context)
                             : Outcome{std::make_shared<NumberedPayload>(number, false), nullptr};
    journal_->Add("collected " + std::to_string(number));
    return outcome;
  }
  int64_t Interval(const std::shared_ptr<const components::Host>& host) override {
    std::lock_guard<std::mutex> lock(mu_);
    intervalHosts_.push_back(host);
    return host->Intervals ? host->Intervals->Metrics : 0;
  }
  std::string Name() const override { return name_; }

  void Script(ScriptFn script) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = std::move(script);
  }
  // When each collection began.
  std::vector<vantrel::SteadyTime> Times() const {
    std::lock_guard<std::mutex> lock(mu_);
    return times_;
  }
  std::vector<components::SessionContextPtr> Contexts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return contexts_;
  }
  // The host record of every Interval call.
  std::vector<std::shared_ptr<const components::Host>> IntervalHosts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return intervalHosts_;
  }

 private:
  const std::string name_;
  vantrel::Clock& clock_;
  const std::shared_ptr<Journal> journal_;
  mutable std::mutex mu_;
  ScriptFn script_;
  std::vector<vantrel::SteadyTime> times_;
  std::vector<components::SessionContextPtr> contexts_;
  std::vector<std::shared_ptr<const components::Host>> intervalHosts_;
};

// Records every payload; while its gate is shut, Consume waits as a dedicated consumer with a full queue does.
class FakeConsumer final : public components::PackageableConsumer {
 public:
  explicit FakeConsumer(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  void Close() override {
    ++closes;
    journal_->Add("consumer closed");
  }
  void Consume(std::shared_ptr<components::Packageable> payload) override {
    journal_->Add("consume");
    gate.Pass();
    {
      std::lock_guard<std::mutex> lock(mu_);
      payloads_.push_back(std::move(payload));
    }
    journal_->Add("consumed");
  }

  std::vector<std::shared_ptr<components::Packageable>> Payloads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return payloads_;
  }

  Gate gate;
  std::atomic<int> closes{0};

 private:
  const std::shared_ptr<Journal> journal_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<components::Packageable>> payloads_;
};

}  // namespace testsupport
