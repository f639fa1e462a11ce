#include "monitoring-agent/components/process/process_tuning.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <latch>
#include <thread>
#include <vector>

namespace components {
namespace {

constexpr int kFutexHash = 78;
constexpr int kFutexHashGetSlots = 2;

// A kernel with private futex tables gives a process one once it has threads; after the call it has none.
TEST(ProcessTuningTest, ThreadsWaitInTheSystemFutexTable) {
  std::latch release(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back([&release] { release.wait(); });
  const int before = prctl(kFutexHash, kFutexHashGetSlots, 0, 0, 0);
  const bool switched = UseSystemFutexHash();
  const int after = prctl(kFutexHash, kFutexHashGetSlots, 0, 0, 0);
  release.count_down();
  for (std::thread& thread : threads) thread.join();
  if (before < 0) {
    EXPECT_FALSE(switched);
    GTEST_SKIP() << "this kernel has no private futex tables";
  }
  EXPECT_TRUE(switched);
  EXPECT_EQ(after, 0);
}

}  // namespace
}  // namespace components
