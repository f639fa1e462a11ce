// An appender that keeps every record, for tests of what a component logs, from any thread. It can stamp each
// record with a clock's time (virtual time for workers on a FakeClock), lets a test wait for a record, and can
// answer every Append with an error while still keeping the record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vantrel/clock.h"
#include "vantrel/logger.h"

namespace testsupport {

class CapturingAppender final : public vantrel::Appender {
 public:
  struct Entry {
    vantrel::LogPtr record;
    // The stamping clock's time at Append; the epoch without a clock.
    vantrel::SteadyTime at;
  };

  // writesLogFile true keeps a DefaultLogger off standard error.
  explicit CapturingAppender(bool writesLogFile = true, const vantrel::Clock* clock = nullptr)
      : writesLogFile_(writesLogFile), clock_(clock) {}

  vantrel::Error Append(const vantrel::LogPtr& record) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back({record, clock_ ? clock_->Now() : vantrel::SteadyTime{}});
    changed_.notify_all();
    return failure_;
  }
  vantrel::Error Flush() override { return nullptr; }
  std::string TypeName() const override { return "CapturingAppender"; }
  bool WritesLogFile() const override { return writesLogFile_; }

  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  std::vector<vantrel::LogPtr> records() const {
    std::vector<vantrel::LogPtr> kept;
    for (const Entry& entry : entries()) kept.push_back(entry.record);
    return kept;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (const Entry& entry : entries()) texts.push_back(entry.record->Message());
    return texts;
  }

  // From now on every Append returns failure.
  void FailAppendsWith(vantrel::Error failure) {
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = std::move(failure);
  }

  // Waits (in real time, up to limit) until at least count records satisfy match; false on time-out.
  bool AwaitCount(const std::function<bool(const vantrel::Log&)>& match, size_t count,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      size_t found = 0;
      for (const Entry& entry : entries_) found += match(*entry.record) ? 1 : 0;
      return found >= count;
    });
  }

 private:
  const bool writesLogFile_;
  const vantrel::Clock* clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Entry> entries_;
  vantrel::Error failure_;
};

}  // namespace testsupport
