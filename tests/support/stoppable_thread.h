// The serving thread of a fake peer, which its owner can stop while the thread waits in poll: the thread polls
// WakeFd() beside its own descriptors and ends once Stopping() says so.
#pragma once

#include <poll.h>

#include <functional>
#include <mutex>
#include <thread>

namespace testsupport {

class StoppableThread {
 public:
  StoppableThread();
  // Stops the thread.
  ~StoppableThread();
  StoppableThread(const StoppableThread&) = delete;
  StoppableThread& operator=(const StoppableThread&) = delete;

  // False when the wake-up descriptor could not be made.
  bool Ready() const { return wake_fd_ >= 0; }
  void Start(std::function<void()> body);
  // Sets Stopping, wakes the thread and waits for it to end.
  void Stop();
  // Wakes the thread without stopping it.
  void Wake();
  bool Stopping() const;
  int WakeFd() const { return wake_fd_; }
  // After a poll that included WakeFd(): clears a wake-up, so that the next poll waits again. Check Stopping()
  // after it: a stop signalled before the clearing is seen then, one after it leaves the descriptor readable.
  void ClearWake(const pollfd& wake);

 private:
  int wake_fd_ = -1;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace testsupport
