#include "monitoring-agent/components/process/process_tuning.h"

#include <sys/prctl.h>

#include <fstream>
#include <optional>

namespace components {
namespace {

// Newer than the C library's headers.
constexpr int kFutexHash = 78;         // PR_FUTEX_HASH
constexpr int kFutexHashSetSlots = 1;  // PR_FUTEX_HASH_SET_SLOTS; 0 slots: the system's table

// fs.nr_open: the most descriptors the kernel gives a process, whatever its limits.
std::optional<rlim_t> KernelDescriptorCap() {
  std::ifstream file("/proc/sys/fs/nr_open");
  rlim_t cap = 0;
  if (!(file >> cap)) return std::nullopt;
  return cap;
}

}  // namespace

bool UseSystemFutexHash() { return prctl(kFutexHash, kFutexHashSetSlots, 0, 0, 0) == 0; }

rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur >= limit.rlim_max) return limit.rlim_cur;
  rlimit raised{limit.rlim_max, limit.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  // The kernel refuses any change while the hard limit stays above its cap, and never opens more than the cap:
  // soft and hard at the cap are the most there is.
  const std::optional<rlim_t> cap = KernelDescriptorCap();
  if (!cap || *cap <= limit.rlim_cur || *cap >= limit.rlim_max) return limit.rlim_cur;
  raised = {*cap, *cap};
  return setrlimit(RLIMIT_NOFILE, &raised) == 0 ? *cap : limit.rlim_cur;
}

}  // namespace components
