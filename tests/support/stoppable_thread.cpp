/*
 * Implements the stop handshake with an eventfd: Stop sets stopping_ under the mutex before
 * writing to the descriptor, so a poller woken by it finds Stopping() true.
 */
#include "tests/support/stoppable_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace testsupport {

StoppableThread::StoppableThread() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StoppableThread::~StoppableThread() {
  Stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void StoppableThread::Start(std::function<void()> body) { thread_ = std::thread(std::move(body)); }

void StoppableThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
}

void StoppableThread::Wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

bool StoppableThread::Stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

void StoppableThread::ClearWake(const pollfd& wake) {
  if ((wake.revents & POLLIN) == 0) return;
  uint64_t count;
  // One read returns and resets the whole counter, clearing several wake-ups at once.
  [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof count);
}

}  // namespace testsupport
