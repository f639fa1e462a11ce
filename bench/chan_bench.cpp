// Hand-off latency of Chan<T> between two threads, for a rendezvous and a buffered queue; throughput of one
// queue served by a pool of receivers (how many threads each value wakes shows there).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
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
    std::atomic<int> taken{0};
    vantrel::StartWorker("bench-receiver", [&] {
      for (int i = 0; i < kRounds; ++i) {
        auto sent = chan.Receive();
        round[i] = std::chrono::duration<double, std::nano>(Clock::now() - *sent).count();
        taken.store(i + 1);
      }
      done.Send(true);
    });
    state.ResumeTiming();
    for (int i = 0; i < kRounds; ++i) {
      chan.Send(Clock::now());
      // Each value measures one hand-off, not a backlog: the next is sent once the receiver has this one.
      if (capacity > 0) {
        while (taken.load() <= i) std::this_thread::yield();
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

// One producer feeds a queue of 8 that a pool of receivers serves, as the generic consumer pool does; with
// selecting, each receiver waits on that queue and a second, quiet one. Reports the time per value and the CPU
// time all threads of the process spent per value.
template <bool selecting>
void PoolOfReceivers(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  constexpr int kValues = 20000;
  double cpu_ns_per_value = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vantrel::Chan<int> chan(8);
    vantrel::Chan<int> quiet(0);
    vantrel::Chan<bool> done(static_cast<size_t>(receivers));
    for (int r = 0; r < receivers; ++r) {
      vantrel::StartWorker("bench-pool", [&] {
        if constexpr (selecting) {
          for (;;) {
            vantrel::Received<int> value, nothing;
            vantrel::Select(vantrel::Recv(&chan, &value), vantrel::Recv(&quiet, &nothing));
            if (!value.ok()) break;
          }
        } else {
          while (chan.Receive()) {
          }
        }
        done.Send(true);
      });
    }
    const std::clock_t cpu_start = std::clock();
    state.ResumeTiming();
    for (int i = 0; i < kValues; ++i) chan.Send(i);
    chan.Close();
    for (int r = 0; r < receivers; ++r) done.Receive();
    state.PauseTiming();
    cpu_ns_per_value += static_cast<double>(std::clock() - cpu_start) * 1e9 / CLOCKS_PER_SEC / kValues;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kValues);
  state.counters["cpu_ns_per_value"] = cpu_ns_per_value / static_cast<double>(state.iterations());
}

BENCHMARK_TEMPLATE(PoolOfReceivers, false)
    ->Arg(1)
    ->Arg(4)
    ->Arg(32)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(PoolOfReceivers, true)->Arg(32)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
