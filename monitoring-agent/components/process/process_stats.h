// Reads of the operating system: the host names, the process's open-file limits and resource usage, its
// running threads and the processors it may use.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "vantrel/errors.h"
#include "vantrel/format.h"

namespace components {

// The system's host name, "UNKNOWN" when it cannot be read.
std::string getHostname();

// How long start-up waits for the host-name program before it gives up on it.
inline constexpr vantrel::Duration kFullHostnameTimeLimit = std::chrono::seconds(5);

// The fully qualified host name from "hostname -f", found through the executable search path: its standard
// output and standard error together, with white space at both ends removed (an empty text included). An error
// when the program cannot be started, ends with a non-zero status or a signal, or runs past the time limit (it
// is then killed with everything it started).
vantrel::Result<std::string> getFullHostname();

// The same with the program named (a path, or a name looked up through the search path) and the time limit.
vantrel::Result<std::string> getFullHostnameFrom(const std::string& program, vantrel::Duration timeLimit);

// The open-file limits (RLIMIT_NOFILE), the values as the system reports them: "no limit" reads as -1.
struct FileLimits {
  int64_t nofilesoft = 0;
  int64_t nofilehard = 0;
};

// The process's own resource usage, all its threads together; CPU times in nanoseconds.
struct ResourceUsage {
  int64_t utimens = 0;
  int64_t stimens = 0;
  int64_t minflt = 0;
  int64_t majflt = 0;
};

// Each section is present only when its system query succeeded.
struct SyscallStats {
  std::optional<FileLimits> limits;
  std::optional<ResourceUsage> usage;
};

SyscallStats GetSyscallStats();

// Seconds × 1,000,000,000 + microseconds × 1,000.
int64_t CpuTimeNanos(const struct timeval& time);

// The threads running in the process now; 0 when the count cannot be read.
int64_t RunningTasks();

// The processors the process may run on (its affinity mask), at least 1.
int64_t NumProcessors();

}  // namespace components
