#include "monitoring-agent/components/process_tuning.h"

#include <sys/prctl.h>

namespace components {
namespace {

// Newer than the C library's headers.
constexpr int kFutexHash = 78;         // PR_FUTEX_HASH
constexpr int kFutexHashSetSlots = 1;  // PR_FUTEX_HASH_SET_SLOTS; 0 slots: the system's table

}  // namespace

bool UseSystemFutexHash() { return prctl(kFutexHash, kFutexHashSetSlots, 0, 0, 0) == 0; }

}  // namespace components
