// What a stack error's call sites cost: recording them when the error is made, turning them into text when the
// error is first read (a child process reads the units that hold them from the program's file, answers and
// ends), reading them again (the cache), and what stays in this process afterwards (resident memory from
// /proc/self/status: the file part is debug sections read into this process, the anonymous part anything kept in
// it). Also the fork that each resolution makes, at a small and at a large resident set.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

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

double MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Registered first, so nothing has been resolved in this process yet.
void FirstPrint(benchmark::State& state) {
  if (vantrel::CallSiteResolverBuilt()) {
    state.SkipWithError("call sites were already resolved");
    return;
  }
  Resident before;
  Resident after;
  double printMs = 0;
  for (auto _ : state) {
    vantrel::Error err = vantrel::NewStackError("first");
    before = ReadResident();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(err->Error());
    printMs = MillisSince(start);
    after = ReadResident();
  }
  state.counters["print_ms"] = printMs;
  state.counters["anonymous_KiB"] = after.anonymousKiB - before.anonymousKiB;
  state.counters["file_KiB"] = after.fileKiB - before.fileKiB;
}
BENCHMARK(FirstPrint)->Iterations(1)->Unit(benchmark::kMillisecond);

// Each print resolves program counters that no error had before: one child each time.
void PrintNewCallSites(benchmark::State& state) {
  const auto code = reinterpret_cast<uintptr_t>(&ReadResident);
  uintptr_t next = 0;
  for (auto _ : state) {
    std::vector<uintptr_t> programCounters;
    for (int i = 0; i < 16; ++i) programCounters.push_back(code + next++);
    const vantrel::CallSiteLines sites(std::move(programCounters), std::source_location::current());
    benchmark::DoNotOptimize(sites.Lines());
  }
}
BENCHMARK(PrintNewCallSites)->Iterations(20)->Unit(benchmark::kMillisecond);

// A burst of errors with more distinct call sites than the cache keeps: what stays resident afterwards.
void BurstOfDistinctCallSites(benchmark::State& state) {
  Resident before;
  Resident after;
  const auto code = reinterpret_cast<uintptr_t>(&MillisSince);
  for (auto _ : state) {
    before = ReadResident();
    for (uintptr_t first = 0; first < 20000; first += 2000) {
      std::vector<uintptr_t> programCounters;
      for (uintptr_t offset = first; offset < first + 2000; ++offset) programCounters.push_back(code + offset);
      const vantrel::CallSiteLines sites(std::move(programCounters), std::source_location::current());
      benchmark::DoNotOptimize(sites.Lines());
    }
    after = ReadResident();
  }
  state.counters["cached"] = static_cast<double>(vantrel::CachedCallSiteCount());
  state.counters["anonymous_KiB"] = after.anonymousKiB - before.anonymousKiB;
  state.counters["file_KiB"] = after.fileKiB - before.fileKiB;
}
BENCHMARK(BurstOfDistinctCallSites)->Iterations(1)->Unit(benchmark::kMillisecond);

void MakeStackError(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::NewStackError("failure %d", 1));
}
BENCHMARK(MakeStackError);

// The same call sites every time: served by the cache.
void MakeAndPrintStackError(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::NewStackError("failure %d", 1)->Error());
}
BENCHMARK(MakeAndPrintStackError);

// A fork, the child's immediate end and its reaping, with the argument's MiB resident (touched) in this process:
// the part of a resolution that grows with the agent's size.
void ForkAndReap(benchmark::State& state) {
  std::vector<char> resident(static_cast<size_t>(state.range(0)) << 20);
  std::memset(resident.data(), 1, resident.size());
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(ForkAndReap)->Arg(16)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
