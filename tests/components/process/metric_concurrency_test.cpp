#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "monitoring-agent/components/process/metric.h"
#include "vantrel/chan.h"
#include "vantrel/worker.h"

namespace components {
namespace {

using namespace std::chrono_literals;

TEST(MetricConcurrency, SamplesFromManyThreadsAreAllCountedWhileReadersRender) {
  constexpr int kWriters = 4;
  constexpr int kSamples = 2000;
  auto metric = std::make_shared<Metric>("rounds");
  auto done = std::make_shared<vantrel::Chan<bool>>(kWriters + 1);
  for (int writer = 0; writer < kWriters; ++writer) {
    vantrel::StartWorker("metric-writer", [metric, done] {
      for (int n = 1; n <= kSamples; ++n) metric->Inc(std::chrono::nanoseconds(n));
      done->Send(true);
    });
  }
  vantrel::StartWorker("metric-reader", [metric, done] {
    for (int n = 0; n < 500; ++n) {
      // Every rendering is one consistent reading.
      auto [elapsed, has] = metric->Elapsed();
      if (has) {
        EXPECT_GE(elapsed.count(), 1);
      }
      const std::string text = metric->String();
      EXPECT_EQ(text.rfind("{Metric:rounds avg=", 0), 0u);
    }
    done->Send(true);
  });
  for (int n = 0; n < kWriters + 1; ++n) ASSERT_TRUE(done->Receive().has_value());
  EXPECT_EQ(metric->Samples(), static_cast<uint64_t>(kWriters * kSamples));
  EXPECT_EQ(metric->Elapsed().first.count(), int64_t{kWriters} * kSamples * (kSamples + 1) / 2);
  EXPECT_EQ(metric->Min().first, 1ns);
  EXPECT_EQ(metric->Max().first, std::chrono::nanoseconds(kSamples));
  EXPECT_EQ(metric->Last().first, std::chrono::nanoseconds(kSamples));
}

TEST(MemoryStatsConcurrency, AllocationsOnManyThreadsAreAllCounted) {
  constexpr int kThreads = 4;
  constexpr int kAllocations = 5000;
  const MemoryStats before = NewMemoryStats();
  auto done = std::make_shared<vantrel::Chan<bool>>(kThreads);
  for (int thread = 0; thread < kThreads; ++thread) {
    vantrel::StartWorker("allocator", [done] {
      for (int n = 0; n < kAllocations; ++n) {
        auto* block = new char[64];
        asm volatile("" : : "g"(block) : "memory");
        delete[] block;
      }
      done->Send(true);
    });
  }
  for (int n = 0; n < kThreads; ++n) ASSERT_TRUE(done->Receive().has_value());
  const MemoryStats after = NewMemoryStats();
  EXPECT_GE(after.mallocs - before.mallocs, kThreads * kAllocations);
  EXPECT_GE(after.frees - before.frees, kThreads * kAllocations);
  EXPECT_GE(after.totalalloc - before.totalalloc, int64_t{kThreads} * kAllocations * 64);
}

// The statistics collector reads the memory figures on a worker thread of its own.
TEST(MemoryStatsConcurrency, ReadOnAWorkerThread) {
  auto result = std::make_shared<vantrel::Chan<MemoryStats>>(1);
  vantrel::StartWorker("memory-reader", [result] { result->Send(NewMemoryStats()); });
  auto stats = result->Receive();
  ASSERT_TRUE(stats.has_value());
  EXPECT_GT(stats->heapinuse, 0);
  EXPECT_GE(stats->mallocs, stats->frees);
}

}  // namespace
}  // namespace components
