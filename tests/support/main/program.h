// What the fake peer programs share: stopping on SIGINT or SIGTERM, printing whole texts, and the usage line.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "vantrel/format.h"

namespace testsupport {

// The stop signals, blocked so that the program's own wait for signals takes them; call before any thread starts.
inline sigset_t BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

// Writes all of text to standard output, short writes included; gives up quietly once the reader is gone.
inline void Print(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Names the problem and the usage on standard error; the exit status for a bad command line.
inline int UsageError(std::string_view problem, std::string_view usage) {
  const std::string text = vantrel::Sprintf("%s\nusage: %s\n", problem, usage);
  if (write(STDERR_FILENO, text.data(), text.size()) < 0) return 2;
  return 2;
}

}  // namespace testsupport
