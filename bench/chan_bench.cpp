// Hand-off latency of Chan<T> between two threads, for a rendezvous and a buffered queue.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "vantrel/chan.h"
#include "vantrel/worker.h"

namespace {

using Clock = std::chrono::steady_clock;

// A value stamped when it was sent; the receiver measures how long it took to arrive.
void HandOff(benchmark::State& state) {
  const size_t capacity = static_cast<size_t>(state.range(0));
  vantrel::Chan<Clock::time_point> chan(capacity);
  vantrel::Chan<int64_t> latencies(1);
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    constexpr int kRounds = 2000;
    vantrel::Chan<bool> done(1);
    std::vector<double> round(kRounds);
    vantrel::StartWorker("bench-receiver", [&] {
      for (int i = 0; i < kRounds; ++i) {
        auto sent = chan.Receive();
        round[i] = std::chrono::duration<double, std::nano>(Clock::now() - *sent).count();
      }
      done.Send(true);
    });
    state.ResumeTiming();
    for (int i = 0; i < kRounds; ++i) {
      chan.Send(Clock::now());
      // Keep the buffered queue from filling, so each value measures one hand-off, not a backlog.
      if (capacity > 0) {
        while (chan.Len() > 0) std::this_thread::yield();
      }
    }
    done.Receive();
    samples.insert(samples.end(), round.begin(), round.end());
  }
  std::sort(samples.begin(), samples.end());
  state.counters["median_ns"] = samples[samples.size() / 2];
  state.counters["p99_ns"] = samples[samples.size() * 99 / 100];
  state.counters["cores"] = std::thread::hardware_concurrency();
}

BENCHMARK(HandOff)->Arg(0)->Arg(8)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
