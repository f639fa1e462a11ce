/*
 * Reads figures of the operating system for the agent: the host names, the process's open-file
 * limits and resource usage, its thread count and usable processors. Most functions make their
 * system call and then pick defaults on failure. The full host name is the one read that runs a
 * child program.
 */
#include "monitoring-agent/components/process/process_stats.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include "monitoring-agent/components/process/child_process.h"

namespace components {
namespace {

// A text that is all white space, or empty, gives an empty string, because first is npos before
// last is ever looked up.
std::string TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::string();
  const size_t last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string getHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the zeroed buffer keeps a terminating NUL even when the name fills
  // the buffer.
  if (::gethostname(name, sizeof name - 1) != 0) return "UNKNOWN";
  return name;
}

vantrel::Result<std::string> getFullHostname() { return getFullHostnameFrom("hostname", kFullHostnameTimeLimit); }

vantrel::Result<std::string> getFullHostnameFrom(const std::string& program, vantrel::Duration timeLimit) {
  auto [run, err] = RunChildProcess({.Program = program, .Args = {"-f"}, .SearchPath = true, .CaptureOutput = true,
                                     .TimeLimit = timeLimit});
  if (err) return {"", err};
  // The error names the command as run, for example "hostname -f", so a failing status or time-out
  // reads as that command's failure.
  if (vantrel::Error failure = run.Failure(program + " -f")) return {"", failure};
  return {TrimSpace(run.Output), nullptr};
}

int64_t CpuTimeNanos(const struct timeval& time) {
  // Worked example: 2 s and 500 us give 2,000,000,000 + 500,000 = 2,000,500,000 ns; the
  // multiplications are done in 64 bits.
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + static_cast<int64_t>(time.tv_usec) * 1000;
}

SyscallStats GetSyscallStats() {
  SyscallStats stats;
  struct rlimit limits {};
  if (::getrlimit(RLIMIT_NOFILE, &limits) == 0) {
    stats.limits = FileLimits{static_cast<int64_t>(limits.rlim_cur), static_cast<int64_t>(limits.rlim_max)};
  }
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    stats.usage = ResourceUsage{CpuTimeNanos(usage.ru_utime), CpuTimeNanos(usage.ru_stime),
                                static_cast<int64_t>(usage.ru_minflt), static_cast<int64_t>(usage.ru_majflt)};
  }
  return stats;
}

int64_t RunningTasks() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // "Threads:" is 8 characters long, and strtoll skips the tab that follows, so "Threads:\t12"
    // gives 12; a file without the line gives 0.
    if (line.rfind("Threads:", 0) == 0) return std::strtoll(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

int64_t NumProcessors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // The affinity mask comes first because it can allow fewer processors than are online; the
  // online count, and then 1, cover a failed or empty mask.
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return count;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

}  // namespace components
