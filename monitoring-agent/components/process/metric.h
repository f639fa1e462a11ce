// Timing metrics, the memory figures of the process and the fixed duration text of log lines.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "vantrel/clock.h"
#include "vantrel/errors.h"
#include "vantrel/format.h"
#include "vexo/bson/value.h"

namespace components {

// A named accumulator of duration samples that many threads may feed and read at once. Every reading is taken
// under one hold of the read lock, so it is consistent in itself.
class Metric final : public vantrel::Formattable {
 public:
  explicit Metric(std::string name, vantrel::Clock& clock = vantrel::SystemClock())
      : Name(std::move(name)), clock_(&clock) {}

  // Records one sample; a negative one is ignored without taking the lock.
  void Inc(vantrel::Duration d);

  // Each returns its value and whether the metric has samples; without samples the value is 0.
  std::pair<vantrel::Duration, bool> Elapsed() const;
  uint64_t Samples() const;
  std::pair<vantrel::Duration, bool> Last() const;
  // The total divided by the count in double precision, truncated toward zero.
  std::pair<vantrel::Duration, bool> Avg() const;
  std::pair<vantrel::Duration, bool> Min() const;
  std::pair<vantrel::Duration, bool> Max() const;

  // "{Metric:rounds avg=0s(false) nanos=0s samples=0 min=0s max=0s last=0s}", durations in the standard text.
  std::string String() const override;
  std::string TypeName() const override { return "Metric"; }

  // Without samples an empty document; otherwise one element named Name holding the 64-bit integers nanos,
  // samples, min, max and last.
  vexo::bson::Document Bson() const;
  // The same with nanos and samples only.
  vexo::bson::Document SimpleBson() const;

  // Each runs f and records the time it took, whatever f returned; results pass through unchanged.
  template <class F>
  void Timed(F&& f) {
    const vantrel::SteadyTime start = clock_->Now();
    std::forward<F>(f)();
    Inc(clock_->Now() - start);
  }
  template <class F>
  vantrel::Error TimedWithError(F&& f) {
    const vantrel::SteadyTime start = clock_->Now();
    vantrel::Error err = std::forward<F>(f)();
    Inc(clock_->Now() - start);
    return err;
  }
  template <class F>
  auto TimedWithResult(F&& f) {
    const vantrel::SteadyTime start = clock_->Now();
    auto result = std::forward<F>(f)();
    Inc(clock_->Now() - start);
    return result;
  }
  // f returns a vantrel::Result<T>.
  template <class F>
  auto TimedWithResultError(F&& f) {
    return TimedWithResult(std::forward<F>(f));
  }
  // A function that runs f timed each time it is called. The metric must outlive it.
  std::function<void()> TimedWrapped(std::function<void()> f) {
    return [this, f = std::move(f)] { Timed(f); };
  }

  const std::string Name;

 private:
  struct Reading {
    int64_t nanos;
    uint64_t samples;
    int64_t min;
    int64_t max;
    int64_t last;
  };
  Reading Read() const;
  static vantrel::Duration Average(const Reading& reading);

  mutable std::shared_mutex m;
  int64_t nanos = 0;
  uint64_t samples = 0;
  int64_t min = 0;
  int64_t max = 0;
  int64_t last = 0;
  vantrel::Clock* clock_;
};

// One snapshot of the memory figures. The byte and object counts cover every allocation made through the
// C++ allocation operators; heapinuse is what the C allocator holds for all live blocks. The process has no
// collecting memory manager, so it is never paused by one: the last three figures count such pauses.
struct MemoryStats {
  int64_t alloc = 0;        // bytes allocated and not yet freed
  int64_t totalalloc = 0;   // bytes allocated since start
  int64_t mallocs = 0;      // objects allocated since start
  int64_t frees = 0;        // objects freed since start
  int64_t heapalloc = 0;    // the same reading as alloc
  int64_t heapinuse = 0;    // bytes in blocks the C allocator has handed out, mapped ones included
  int64_t heapobjects = 0;  // objects allocated and not yet freed
  int64_t pausetotalns = 0;
  int64_t pauselastns = 0;
  int32_t collections = 0;
};

MemoryStats NewMemoryStats();

// The fixed duration text of log lines: "0s", "999ns", "2us", "1000us", "60s", "3 minute(s)", "2 hour(s)".
std::string ToFixedDurationStr(vantrel::Duration d);

}  // namespace components
