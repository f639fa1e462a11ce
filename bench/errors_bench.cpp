// What a stack error's call sites cost: recording them when the error is made, turning them into text when the
// error is first read, and, once per process, building the shared resolver's tables (time and resident memory,
// from /proc/self/status; the file part is the program's and libraries' debug sections read, which the kernel
// may drop again, the anonymous part the tables themselves).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include "vantrel/errors.h"

namespace {

struct Resident {
  double anonymousKiB = 0;
  double fileKiB = 0;
};

Resident ReadResident() {
  Resident resident;
  std::ifstream status("/proc/self/status");
  std::string key;
  double value = 0;
  std::string unit;
  while (status >> key) {
    if (key == "RssAnon:" && status >> value >> unit) resident.anonymousKiB = value;
    if (key == "RssFile:" && status >> value >> unit) resident.fileKiB = value;
  }
  return resident;
}

// Registered first, so no other benchmark has built the resolver yet.
void BuildResolver(benchmark::State& state) {
  if (vantrel::CallSiteResolverBuilt()) {
    state.SkipWithError("the resolver was already built");
    return;
  }
  Resident before;
  Resident after;
  double buildMs = 0;
  for (auto _ : state) {
    vantrel::Error err = vantrel::NewStackError("first");
    before = ReadResident();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(err->Error());
    buildMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    after = ReadResident();
  }
  state.counters["build_ms"] = buildMs;
  state.counters["anonymous_KiB"] = after.anonymousKiB - before.anonymousKiB;
  state.counters["file_KiB"] = after.fileKiB - before.fileKiB;
}
BENCHMARK(BuildResolver)->Iterations(1)->Unit(benchmark::kMillisecond);

void MakeStackError(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::NewStackError("failure %d", 1));
}
BENCHMARK(MakeStackError);

void MakeAndPrintStackError(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::NewStackError("failure %d", 1)->Error());
}
BENCHMARK(MakeAndPrintStackError);

}  // namespace

BENCHMARK_MAIN();
