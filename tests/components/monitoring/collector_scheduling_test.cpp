// The two back-off policies and the hand-over of documents to a collector's worker.
#include "monitoring-agent/components/monitoring/collector_scheduling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

namespace components {
namespace {

using namespace std::chrono_literals;
using vantrel::Duration;

// The cliff is 3 failures and the cliff pause 300 s. NextPause takes milliseconds, so 10000 gives
// 10 s. After 0, 1 and 2 failures the pause is the interval; from 3 on it is 300 s. counted
// tallies the calls made (4, then 9), which run past the backoff's own count.
TEST(BimodalCollectorBackoff, TheIntervalBelowTheCliffAndTheCliffDurationFromItOn) {
  bimodalCollectorBackoff backoff(3, 300s);
  const struct {
    int failuresBefore;
    Duration pause;
  } steps[] = {{0, 10s}, {1, 10s}, {1, 10s}, {1, 300s}, {1, 300s}, {5, 300s}};
  int counted = 0;
  for (const auto& step : steps) {
    for (int i = 0; i < step.failuresBefore; ++i) backoff.OnFailure();
    counted += step.failuresBefore;
    EXPECT_EQ(backoff.NextPause(10000), step.pause) << counted << " failures";
  }
  // The count stops at the cliff, so one success returns to the interval at once.
  EXPECT_EQ(backoff.Errors(), 3);
  // OnSuccess returns true only when it cleared errors; the later call finds none and returns
  // false.
  EXPECT_TRUE(backoff.OnSuccess());
  EXPECT_EQ(backoff.Errors(), 0);
  EXPECT_EQ(backoff.NextPause(10000), 10s);
  EXPECT_FALSE(backoff.OnSuccess());
}

TEST(BimodalCollectorBackoff, HealsOnlyAfterFailures) {
  bimodalCollectorBackoff backoff(30, kCollectorCliffDuration);
  EXPECT_FALSE(backoff.OnSuccess());
  backoff.OnFailure();
  EXPECT_TRUE(backoff.OnSuccess());
  EXPECT_FALSE(backoff.OnSuccess());
  // Below the cliff the pause is the given milliseconds whatever the threshold: 1 gives 1 ms. Six
  // failures on a threshold of 6 reach the cliff and give 300 s.
  EXPECT_EQ(NewBimodalCollectorBackoff(225)->NextPause(1), 1ms);
  auto made = NewBimodalCollectorBackoff(6);
  for (int i = 0; i < 6; ++i) made->OnFailure();
  EXPECT_EQ(made->NextPause(1), 300s);
}

// The int64 extremes map to Duration::max and Duration::min, so the conversion saturates instead
// of wrapping. Zero and negatives pass unchanged in both policies.
TEST(CollectorBackoff, IntervalsOfEveryMillisecondCountTurnIntoPausesWithoutOverflow) {
  const struct {
    int64_t millis;
    Duration pause;
  } cases[] = {
      {0, 0s},
      {-1, -1ms},
      {60000, 60s},
      {std::numeric_limits<int64_t>::max(), Duration::max()},
      {std::numeric_limits<int64_t>::min(), Duration::min()},
  };
  bimodalCollectorBackoff bimodal(30, kCollectorCliffDuration);
  noopCollectorBackoff noop;
  for (const auto& c : cases) {
    EXPECT_EQ(bimodal.NextPause(c.millis), c.pause) << c.millis;
    EXPECT_EQ(noop.NextPause(c.millis), c.pause) << c.millis;
  }
}

TEST(NoopCollectorBackoff, NeverLengthensNorHeals) {
  auto backoff = NewNoopCollectorBackoff();
  for (int i = 0; i < 1000; ++i) backoff->OnFailure();
  EXPECT_EQ(backoff->NextPause(15000), 15s);
  EXPECT_FALSE(backoff->OnSuccess());
}

// With room for one document, the first hand-over fills the empty queue (false) and the second
// displaces it (true), so only the newer waits. Once it is received the queue is empty again, so
// false.
TEST(ReplaceWaitingConf, OnlyTheNewestDocumentWaits) {
  ConfQueue queue(1);
  auto first = std::make_shared<const Conf>();
  auto second = std::make_shared<const Conf>();
  EXPECT_FALSE(ReplaceWaitingConf(queue, first));
  EXPECT_TRUE(ReplaceWaitingConf(queue, second));
  EXPECT_EQ(queue.Len(), 1u);
  EXPECT_EQ(queue.TryReceive().value, std::make_optional(second));
  EXPECT_FALSE(ReplaceWaitingConf(queue, first));
}

}  // namespace
}  // namespace components
