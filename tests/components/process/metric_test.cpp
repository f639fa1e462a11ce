#include "monitoring-agent/components/process/metric.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/body_decoder.h"

namespace components {
namespace {

using namespace std::chrono_literals;
using vantrel::Duration;

// Keeps the compiler from dropping an allocation nobody reads.
void Escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

TEST(Metric, NegativeSampleIsIgnoredAndZeroCounts) {
  Metric metric("rounds");
  metric.Inc(-1ns);
  EXPECT_EQ(metric.Samples(), 0u);
  EXPECT_EQ(metric.Min(), std::make_pair(Duration(0), false));
  metric.Inc(0ns);
  EXPECT_EQ(metric.Samples(), 1u);
  EXPECT_EQ(metric.Min(), std::make_pair(Duration(0), true));
  EXPECT_EQ(metric.Elapsed(), std::make_pair(Duration(0), true));
}

TEST(Metric, AccumulatesSamples) {
  Metric metric("rounds");
  metric.Inc(3s);
  metric.Inc(1s);
  metric.Inc(2s);
  EXPECT_EQ(metric.Elapsed(), std::make_pair(Duration(6s), true));
  EXPECT_EQ(metric.Samples(), 3u);
  EXPECT_EQ(metric.Min(), std::make_pair(Duration(1s), true));
  EXPECT_EQ(metric.Max(), std::make_pair(Duration(3s), true));
  EXPECT_EQ(metric.Last(), std::make_pair(Duration(2s), true));
  EXPECT_EQ(metric.Avg(), std::make_pair(Duration(2s), true));
  EXPECT_EQ(metric.String(), "{Metric:rounds avg=2s(true) nanos=6s samples=3 min=1s max=3s last=2s}");
}

TEST(Metric, WithoutSamplesReportsZeroAndFalse) {
  const Metric metric("rounds");
  EXPECT_EQ(metric.Last(), std::make_pair(Duration(0), false));
  EXPECT_EQ(metric.Avg(), std::make_pair(Duration(0), false));
  EXPECT_EQ(metric.Max(), std::make_pair(Duration(0), false));
  EXPECT_EQ(metric.String(), "{Metric:rounds avg=0s(false) nanos=0s samples=0 min=0s max=0s last=0s}");
  EXPECT_EQ(vantrel::Sprintf("%v", metric), metric.String());
}

TEST(Metric, BsonHoldsOneElementOfSixtyFourBitIntegers) {
  Metric metric("rounds");
  EXPECT_TRUE(metric.Bson().empty());
  EXPECT_TRUE(metric.SimpleBson().empty());
  metric.Inc(3s);
  metric.Inc(1s);
  metric.Inc(2s);

  const std::string full = testsupport::BsonBuilder()
                               .Document("rounds", testsupport::BsonBuilder()
                                                       .Int64("nanos", 6000000000)
                                                       .Int64("samples", 3)
                                                       .Int64("min", 1000000000)
                                                       .Int64("max", 3000000000)
                                                       .Int64("last", 2000000000)
                                                       .Finish())
                               .Finish();
  auto [bytes, err] = metric.Bson().Encode();
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(bytes, full);

  const std::string simple =
      testsupport::BsonBuilder()
          .Document("rounds", testsupport::BsonBuilder().Int64("nanos", 6000000000).Int64("samples", 3).Finish())
          .Finish();
  auto [simpleBytes, simpleErr] = metric.SimpleBson().Encode();
  ASSERT_EQ(simpleErr, nullptr) << simpleErr->Error();
  EXPECT_EQ(simpleBytes, simple);
}

TEST(Metric, AverageTruncatesTowardZero) {
  Metric halves("discovery");
  halves.Inc(1s);
  halves.Inc(2s);
  EXPECT_EQ(halves.Avg().first, 1500ms);
  EXPECT_EQ(halves.String(), "{Metric:discovery avg=1.5s(true) nanos=3s samples=2 min=1s max=2s last=2s}");
  Metric nanos("n");
  nanos.Inc(1ns);
  nanos.Inc(2ns);
  EXPECT_EQ(nanos.Avg().first, 1ns);
}

TEST(Metric, TimedWrappersRecordTheTimeTheFunctionTook) {
  vantrel::FakeClock clock;
  Metric metric("timed", clock);
  metric.Timed([&] { clock.Advance(5ms); });
  EXPECT_EQ(metric.Last().first, 5ms);

  const vantrel::Error failure = vantrel::NewError("failed");
  EXPECT_EQ(metric.TimedWithError([&] {
    clock.Advance(7ms);
    return failure;
  }),
            failure);
  EXPECT_EQ(metric.Last().first, 7ms);

  EXPECT_EQ(metric.TimedWithResult([&] {
    clock.Advance(1ms);
    return std::string("value");
  }),
            "value");
  EXPECT_EQ(metric.Last().first, 1ms);

  auto [value, err] = metric.TimedWithResultError([&] {
    clock.Advance(2ms);
    return vantrel::Result<int>{42, failure};
  });
  EXPECT_EQ(value, 42);
  EXPECT_EQ(err, failure);
  EXPECT_EQ(metric.Last().first, 2ms);

  int calls = 0;
  const std::function<void()> wrapped = metric.TimedWrapped([&] {
    ++calls;
    clock.Advance(3ms);
  });
  EXPECT_EQ(metric.Samples(), 4u);
  wrapped();
  wrapped();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(metric.Samples(), 6u);
  EXPECT_EQ(metric.Elapsed().first, 5ms + 7ms + 1ms + 2ms + 6ms);
}

TEST(DurationText, FixedText) {
  const struct {
    Duration d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {-500ns, "-500ns"},
      {-999ns, "-999ns"},
      {1000ns, "1us"},
      {1500ns, "2us"},
      {2500ns, "2us"},
      {-1500ns, "-2us"},
      {999999ns, "1000us"},
      {1ms, "1ms"},
      {1500us, "2ms"},
      {59500ms, "60s"},
      {60s, "60s"},
      {179600ms, "180s"},
      {180s, "3 minute(s)"},
      {90min, "90 minute(s)"},
      {7194s, "120 minute(s)"},
      {2h, "2 hour(s)"},
      {36h, "36 hour(s)"},
      {-2s, "-2s"},
      {-3h, "-3 hour(s)"},
      {Duration(INT64_MIN), "-2562048 hour(s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToFixedDurationStr(c.d), c.text) << c.d.count();
}

TEST(DurationText, StandardTextInFormats) {
  const struct {
    Duration d;
    const char* text;
  } cases[] = {
      {2250ns, "2.25\xC2\xB5s"}, {90s, "1m30s"},   {3600s, "1h0m0s"}, {55s, "55s"},
      {27500ms, "27.5s"},        {999ns, "999ns"}, {250ms, "250ms"},  {100000s, "27h46m40s"},
  };
  for (const auto& c : cases) EXPECT_EQ(vantrel::Sprintf("%v", c.d), c.text);
}

TEST(MemoryStats, FiguresFollowAllocations) {
  const MemoryStats before = NewMemoryStats();
  constexpr size_t kBytes = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 4; ++i) {
    blocks.emplace_back(new char[kBytes]);
    Escape(blocks.back().get());
  }
  const MemoryStats holding = NewMemoryStats();
  EXPECT_GE(holding.alloc - before.alloc, static_cast<int64_t>(4 * kBytes));
  EXPECT_EQ(holding.heapalloc, holding.alloc);
  EXPECT_GE(holding.totalalloc - before.totalalloc, static_cast<int64_t>(4 * kBytes));
  EXPECT_GE(holding.mallocs - before.mallocs, 4);
  EXPECT_GE(holding.heapobjects - before.heapobjects, 4);
  EXPECT_EQ(holding.heapobjects, holding.mallocs - holding.frees);
  EXPECT_GE(holding.heapinuse, static_cast<int64_t>(4 * kBytes));

  blocks.clear();
  const MemoryStats after = NewMemoryStats();
  EXPECT_GE(after.frees - holding.frees, 4);
  EXPECT_LE(after.alloc, holding.alloc - static_cast<int64_t>(4 * kBytes));
  EXPECT_GE(after.totalalloc, holding.totalalloc);
  EXPECT_EQ(after.pausetotalns, 0);
  EXPECT_EQ(after.pauselastns, 0);
  EXPECT_EQ(after.collections, 0);
}

TEST(MemoryStats, CountsEveryFormOfTheAllocationOperators) {
  struct alignas(64) Aligned {
    char bytes[64];
  };
  const MemoryStats before = NewMemoryStats();
  auto* single = new int(1);
  auto* array = new int[3];
  auto* aligned = new Aligned;
  auto* nothrow = new (std::nothrow) int(2);
  Escape(single);
  Escape(array);
  Escape(aligned);
  Escape(nothrow);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 64, 0u);
  const MemoryStats holding = NewMemoryStats();
  delete single;
  delete[] array;
  delete aligned;
  delete nothrow;
  const MemoryStats after = NewMemoryStats();
  EXPECT_GE(holding.mallocs - before.mallocs, 4);
  EXPECT_GE(after.frees - holding.frees, 4);
}

}  // namespace
}  // namespace components
