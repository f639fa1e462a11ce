// The C allocator's arena count under many threads: 200 workers allocate blocks of mixed sizes (most small, some
// buffer-sized), keep a few in flight and hand every 16th one to another worker to free, as payloads travel
// from collectors to consumers. Each count runs in a fresh child process, since arenas, once made, stay; the
// figures are the workload's time (allocations per second), the peak resident memory and what the allocator
// still holds once every block is freed. Argument 0 is the C library's default (eight per core).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "vantrel/chan.h"
#include "vantrel/worker.h"

namespace {

constexpr int kWorkers = 200;
constexpr int kAllocationsPerWorker = 20000;
constexpr size_t kInFlight = 64;
constexpr int kHandOffEvery = 16;

struct Figures {
  double seconds = 0;
  double peakKiB = 0;
  double retainedKiB = 0;
};

double StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  double value = 0;
  while (status >> word) {
    if (word == key && status >> value) return value;
  }
  return 0;
}

// Blocks freed by a worker other than the one that made them.
struct Mailbox {
  std::mutex m;
  std::vector<char*> blocks;
};

size_t NextSize(uint64_t& seed) {
  seed ^= seed << 13;
  seed ^= seed >> 7;
  seed ^= seed << 17;
  const uint64_t pick = seed % 100;
  if (pick < 70) return 16 + seed % 240;
  if (pick < 95) return 256 + seed % 3840;
  return 4096 + seed % 61440;
}

void Work(int index, std::vector<Mailbox>& mailboxes) {
  uint64_t seed = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(index + 1);
  std::vector<char*> inFlight(kInFlight, nullptr);
  Mailbox& own = mailboxes[static_cast<size_t>(index)];
  Mailbox& next = mailboxes[static_cast<size_t>((index + 1) % kWorkers)];
  for (int i = 0; i < kAllocationsPerWorker; ++i) {
    const size_t size = NextSize(seed);
    char* block = new char[size];
    std::memset(block, i, size);
    char*& slot = inFlight[static_cast<size_t>(i) % kInFlight];
    if (i % kHandOffEvery == 0) {
      std::lock_guard<std::mutex> lock(next.m);
      next.blocks.push_back(block);
    } else {
      delete[] slot;
      slot = block;
    }
    if (i % 256 == 0) {
      std::vector<char*> received;
      {
        std::lock_guard<std::mutex> lock(own.m);
        received.swap(own.blocks);
      }
      for (char* b : received) delete[] b;
    }
  }
  for (char* b : inFlight) delete[] b;
}

Figures RunWorkload() {
  std::vector<Mailbox> mailboxes(kWorkers);
  vantrel::Chan<bool> done(kWorkers);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kWorkers; ++i) {
    vantrel::StartWorker("allocator", [i, &mailboxes, &done] {
      Work(i, mailboxes);
      done.Send(true);
    });
  }
  for (int i = 0; i < kWorkers; ++i) done.Receive();
  Figures figures;
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (Mailbox& mailbox : mailboxes) {
    for (char* b : mailbox.blocks) delete[] b;
  }
  figures.peakKiB = StatusKiB("VmHWM:");
  figures.retainedKiB = StatusKiB("VmRSS:");
  return figures;
}

// Arena counts only take effect before the first thread allocates, so each run is a child of its own.
Figures RunInChild(int arenaMax) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    if (arenaMax > 0) mallopt(M_ARENA_MAX, arenaMax);
    const Figures figures = RunWorkload();
    const ssize_t written = write(fds[1], &figures, sizeof figures);
    _exit(written == sizeof figures ? 0 : 1);
  }
  close(fds[1]);
  Figures figures;
  const ssize_t got = read(fds[0], &figures, sizeof figures);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (got != sizeof figures || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return figures;
}

void ManyThreadsAllocating(benchmark::State& state) {
  const int arenaMax = static_cast<int>(state.range(0));
  Figures last;
  for (auto _ : state) {
    last = RunInChild(arenaMax);
    if (last.seconds == 0) {
      state.SkipWithError("the child process failed");
      return;
    }
    state.SetIterationTime(last.seconds);
  }
  const double allocations = static_cast<double>(kWorkers) * kAllocationsPerWorker;
  state.counters["Mallocs_per_s"] = allocations / last.seconds;
  state.counters["peak_MiB"] = last.peakKiB / 1024;
  state.counters["retained_MiB"] = last.retainedKiB / 1024;
}
BENCHMARK(ManyThreadsAllocating)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->ArgName("arena_max")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
