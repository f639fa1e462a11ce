/*
 * Keeps the process-wide diagnostics state in one heap object reached through Shared(). The sink
 * sits behind a mutex, while the debug and stats switches and the nine counters are atomics read
 * without the lock. Counters are indexed by the Counter enum's value, so GetStats reads them in
 * that enum's order.
 */
#include "vexo/diagnostics.h"

#include <array>
#include <mutex>

namespace vexo {
namespace {

struct Diagnostics {
  std::mutex mu;
  std::shared_ptr<LogSink> sink;
  std::atomic<bool> debug{false};
  std::atomic<bool> stats{false};
  std::array<std::atomic<int64_t>, 9> counters{};
};

Diagnostics& Shared() {
  static Diagnostics* diagnostics = new Diagnostics();  // never destroyed: workers may outlive main
  return *diagnostics;
}

}  // namespace

void SetLogger(std::shared_ptr<LogSink> sink) {
  Diagnostics& d = Shared();
  std::lock_guard<std::mutex> lock(d.mu);
  d.sink = std::move(sink);
}

void SetDebug(bool enabled) { Shared().debug = enabled; }

bool DebugEnabled() { return Shared().debug.load(std::memory_order_relaxed); }

// Copies the sink pointer under the lock and calls Output after releasing it, so a slow sink never
// blocks SetLogger, and a concurrent SetLogger(nullptr) cannot destroy the sink mid-call.
void LogLine(const std::string& text) {
  std::shared_ptr<LogSink> sink;
  {
    Diagnostics& d = Shared();
    std::lock_guard<std::mutex> lock(d.mu);
    sink = d.sink;
  }
  if (sink) sink->Output(2, text);
}

void SetStats(bool enabled) {
  Diagnostics& d = Shared();
  if (enabled) {
    for (auto& counter : d.counters) counter = 0;
  }
  d.stats = enabled;
}

bool StatsEnabled() { return Shared().stats.load(std::memory_order_relaxed); }

Stats GetStats() {
  const auto& c = Shared().counters;
  return Stats{c[0].load(), c[1].load(), c[2].load(), c[3].load(), c[4].load(),
               c[5].load(), c[6].load(), c[7].load(), c[8].load()};
}

void CountAdd(Counter counter, int64_t delta) {
  Diagnostics& d = Shared();
  if (!d.stats.load(std::memory_order_relaxed)) return;
  d.counters[static_cast<size_t>(counter)].fetch_add(delta, std::memory_order_relaxed);
}

}  // namespace vexo
