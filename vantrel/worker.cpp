/*
 * Runs each worker or thread as a detached pthread with a fixed stack, counted in a process-wide
 * atomic from just before creation until its body has returned. StartOsThreadWithin owns the
 * heap-allocated Start until pthread_create succeeds; after that Run owns it and frees it. The
 * fiber build uses these same helpers: fatal exit, stall reporting, a check of vm.max_map_count
 * before taking another stack, and a poll wrapper.
 */
#include "vantrel/worker.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "vantrel/worker_substrate.h"

#ifndef VANTREL_WORKER_STACK_BYTES
#define VANTREL_WORKER_STACK_BYTES (256 * 1024)
#endif

namespace vantrel {
namespace {

std::atomic<int64_t> live_workers{0};

struct Start {
  std::string name;
  std::function<void()> body;
  bool counted;
};

void* Run(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  // Linux thread names hold 15 bytes plus the terminator, and a longer name would make the call
  // fail.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  // The Start, and body with all it captured, is destroyed before the count drops, so a zero count
  // means every counted body's captures are gone.
  const bool counted = start->counted;
  start.reset();
  if (counted) live_workers.fetch_sub(1);
  return nullptr;
}

// Retries only on EINTR and gives up silently on any other failure or a zero-byte write, because
// its callers are reporting or exiting and have nothing better to do.
void WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

struct StallReport {
  std::mutex mu;
  std::function<void(const std::string&, Duration)> report;
};

StallReport& StallReportInForce() {
  static StallReport* report = new StallReport();  // never destroyed: the watchdog outlives main
  return *report;
}

// Converts a Duration to poll's timeout. Zero or less means do not wait, and a million seconds or
// more means -1, no limit, which covers Duration::max(). Anything else rounds up, so 1.2 ms
// becomes 2 ms and the wait never ends early.
int WaitMillis(Duration wait) {
  if (wait <= Duration::zero()) return 0;
  if (wait >= std::chrono::seconds(1'000'000)) return -1;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

}  // namespace

size_t WorkerStackBytes() { return VANTREL_WORKER_STACK_BYTES; }

void StartThread(std::string name, std::function<void()> body) {
  detail::StartOsThread(std::move(name), std::move(body), true);
}

int64_t LiveWorkers() { return live_workers.load(); }

void SetStallReport(std::function<void(const std::string& worker, Duration held)> report) {
  StallReport& in_force = StallReportInForce();
  std::lock_guard<std::mutex> lock(in_force.mu);
  in_force.report = std::move(report);
}

namespace detail {

int StartOsThreadWithin(std::string name, std::function<void()> body, bool counted, int attempts) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, WorkerStackBytes());
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  auto* start = new Start{std::move(name), std::move(body), counted};
  // Counted before the thread exists, so Run's decrement can never come first and drive the count
  // negative.
  if (counted) live_workers.fetch_add(1);
  int result = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Only EAGAIN is retried, 20 ms apart, so 50 attempts wait about one second.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_t thread;
    result = pthread_create(&thread, &attributes, Run, start);
    if (result != EAGAIN) break;
  }
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    if (counted) live_workers.fetch_sub(1);
    // Run never received start, so body is destroyed here without running.
    delete start;
  }
  return result;
}

void StartOsThread(std::string name, std::function<void()> body, bool counted) {
  // Copied before name is moved away, for the failure message.
  const std::string shown = name;
  const int result = StartOsThreadWithin(std::move(name), std::move(body), counted, 50);
  if (result != 0) Fatal(Sprintf("Fatal: failure starting worker %s: %s\n", shown, std::strerror(result)));
}

int TryStartOsThread(std::string name, std::function<void()> body, bool counted) {
  return StartOsThreadWithin(std::move(name), std::move(body), counted, 1);
}

namespace {
std::atomic<int64_t> map_count_limit_override{0};

int64_t SystemMapCountLimit() {
  static const int64_t limit = [] {
    int64_t read = 0;
    if (FILE* file = std::fopen("/proc/sys/vm/max_map_count", "re")) {
      if (std::fscanf(file, "%" SCNd64, &read) != 1) read = 0;
      std::fclose(file);
    }
    // The kernel's default where the limit cannot be read.
    return read > 0 ? read : int64_t{65530};
  }();
  return limit;
}
}  // namespace

bool RoomForAnotherStack() {
  const int64_t overridden = map_count_limit_override.load();
  const int64_t limit = overridden > 0 ? overridden : SystemMapCountLimit();
  // Kept for the allocator (each allocation beyond its mmap threshold is a map of its own), the libraries and
  // the connections' buffers.
  const int64_t kept = std::max<int64_t>(4096, limit / 16);
  // Each stack costs two maps, the stack and its guard page. With limit 65530, kept is max(4096,
  // 4095) = 4096, so another start fits while at most 30716 are live.
  return (LiveWorkers() + 1) * 2 + kept <= limit;
}

void SetMapCountLimit(int64_t limit) { map_count_limit_override.store(limit); }

Error WorkerStartError(const std::string& name, int cause) {
  return NewStackError("Failure starting worker `%v`: %v", name, std::strerror(cause));
}

void CountWorkerStarted() { live_workers.fetch_add(1); }
void CountWorkerEnded() { live_workers.fetch_sub(1); }

void Fatal(const std::string& text) {
  WriteAll(2, text);
  _exit(1);
}

void ReportStall(const std::string& worker, Duration held) {
  std::function<void(const std::string&, Duration)> report;
  {
    StallReport& in_force = StallReportInForce();
    std::lock_guard<std::mutex> lock(in_force.mu);
    // Copied under the lock and called outside it, so a report that calls SetStallReport cannot
    // deadlock on mu.
    report = in_force.report;
  }
  if (report) {
    report(worker, held);
    return;
  }
  WriteAll(2, Sprintf("Worker %s has kept its carrier thread from the other workers for %v\n", worker, held));
}

int PollFor(pollfd* fds, size_t count, Duration longest) {
  return ::poll(fds, count, WaitMillis(longest));
}

}  // namespace detail
}  // namespace vantrel
