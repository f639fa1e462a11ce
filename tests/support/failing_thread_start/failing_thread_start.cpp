#include "tests/support/failing_thread_start/failing_thread_start.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace testsupport {
namespace {

// Thread starts still allowed; below zero, no limit.
std::atomic<int> allowance{-1};

bool TakeAllowance() {
  int left = allowance.load();
  while (left > 0) {
    if (allowance.compare_exchange_weak(left, left - 1)) return true;
  }
  return left < 0;
}

bool FlagFileExists() {
  // Read once, at the first thread start (on the start-up thread), so no later getenv races a setenv.
  static const std::string flag = [] {
    const char* path = std::getenv(kThreadStartFlagVariable);
    return std::string(path == nullptr ? "" : path);
  }();
  return !flag.empty() && ::access(flag.c_str(), F_OK) == 0;
}

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

PthreadCreate Next() {
  static const PthreadCreate next = reinterpret_cast<PthreadCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

}  // namespace

void RefuseThreadStartsAfter(int allowed) { allowance.store(allowed < 0 ? 0 : allowed); }

void AllowThreadStarts() { allowance.store(-1); }

}  // namespace testsupport

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  if (!testsupport::TakeAllowance() || testsupport::FlagFileExists()) return EAGAIN;
  return testsupport::Next()(thread, attributes, start, argument);
}
