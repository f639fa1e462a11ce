/*
 * Feeds the Rounds and Discovery metrics from one worker while three other workers render Status
 * over and over on the same stats object. Each worker sends one value on the shared channel when
 * it finishes, and the main thread receives four values before reading the final document. Exactly
 * kRounds samples per metric shows that no increment was lost while rendering ran alongside it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "monitoring-agent/components/process/global_stats.h"
#include "vantrel/chan.h"
#include "vantrel/worker.h"

namespace components {
namespace {

using namespace std::chrono_literals;

TEST(GlobalStatsConcurrency, DocumentRendersOnSeveralThreadsWhileMetricsAreFed) {
  constexpr int kRenderers = 3;
  constexpr int kRounds = 200;
  // The allocator's figures are faked: under the sanitizers' allocators mallinfo2 crashes off the main thread.
  ProcessReadings readings;
  readings.memoryStats = [] { return MemoryStats{}; };
  auto stats = NewGlobalStats(false, vantrel::SystemClock(), readings);
  AgentParams params;
  params.NumCPUs = 2;
  params.MaxProcs = 2;
  // Holds one completion value for each worker: the feeder plus every renderer.
  auto done = std::make_shared<vantrel::Chan<bool>>(kRenderers + 1);
  // The lambda captures the shared pointers by value, so stats and the channel stay alive as long
  // as any worker holds them.
  vantrel::StartWorker("stats-feeder", [stats, done] {
    for (int n = 0; n < kRounds; ++n) {
      stats->Rounds.Inc(1ms);
      stats->Discovery.Inc(2ms);
    }
    done->Send(true);
  });
  for (int renderer = 0; renderer < kRenderers; ++renderer) {
    vantrel::StartWorker("stats-render", [stats, params, done] {
      for (int n = 0; n < kRounds; ++n) {
        const vexo::bson::Document status = stats->Status(params);
        EXPECT_NE(status.GetDocument("global"), nullptr);
      }
      done->Send(true);
    });
  }
  // Receive yields an empty optional when no value comes, which fails the test instead of reading
  // the document early.
  for (int n = 0; n < kRenderers + 1; ++n) ASSERT_TRUE(done->Receive().has_value());
  const vexo::bson::Document status = stats->Status(params);
  const vexo::bson::Document* metrics = status.GetDocument("global")->GetDocument("metrics");
  ASSERT_NE(metrics, nullptr);
  ASSERT_NE(metrics->GetDocument("rounds"), nullptr);
  ASSERT_NE(metrics->GetDocument("discovery"), nullptr);
  // The final render runs after every worker has finished, so the counts must equal kRounds
  // exactly.
  EXPECT_EQ(metrics->GetDocument("rounds")->GetInt64("samples"), kRounds);
  EXPECT_EQ(metrics->GetDocument("discovery")->GetInt64("samples"), kRounds);
}

}  // namespace
}  // namespace components
