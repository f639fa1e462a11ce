#include "vantrel/worker.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "vantrel/format.h"

#ifndef VANTREL_WORKER_STACK_BYTES
#define VANTREL_WORKER_STACK_BYTES (256 * 1024)
#endif

namespace vantrel {
namespace {

std::atomic<int64_t> live_workers{0};

struct Start {
  std::string name;
  std::function<void()> body;
};

void* Run(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  start.reset();
  live_workers.fetch_sub(1);
  return nullptr;
}

void WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

}  // namespace

size_t WorkerStackBytes() { return VANTREL_WORKER_STACK_BYTES; }

// On threads every worker is a thread of its own.
void StartWorker(std::string name, std::function<void()> body) { StartThread(std::move(name), std::move(body)); }

void StartThread(std::string name, std::function<void()> body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, WorkerStackBytes());
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  auto* start = new Start{name, std::move(body)};
  live_workers.fetch_add(1);
  int result = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    pthread_t thread;
    result = pthread_create(&thread, &attributes, Run, start);
    if (result == 0) break;
    if (result != EAGAIN) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    WriteAll(2, Sprintf("Fatal: failure starting worker %s: %s\n", name, std::strerror(result)));
    _exit(1);
  }
}

int64_t LiveWorkers() { return live_workers.load(); }

namespace detail {
// On threads a blocking call holds up only the worker that makes it.
void RunBlockingCall(void (*call)(void*), void* context) { call(context); }
}  // namespace detail

}  // namespace vantrel
