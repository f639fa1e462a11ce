/*
 * Checks the status document built by GlobalStats: its element names, order and BSON types, its
 * values, and which sections appear. Readings supplies fake process readings with distinct values,
 * and its two flags decide whether the file limits and resource usage queries succeed. Read
 * encodes each document and parses it back with a separate BSON reader, so the tests see the
 * encoded types. A FakeClock drives uptime and sample time; one test uses the real readings, and
 * one switches on the driver counters.
 */
#include "monitoring-agent/components/process/global_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/body_decoder.h"

namespace components {
namespace {

using namespace std::chrono_literals;
using testsupport::BsonDocument;
using testsupport::BsonElement;
namespace bsontype = testsupport::bsontype;

// 2^40 does not fit in 32 bits, so any count set to it must be written as int64.
constexpr int64_t kBig = int64_t{1} << 40;

ProcessReadings Readings(bool limits, bool usage) {
  ProcessReadings readings;
  readings.runningTasks = [] { return int64_t{12}; };
  readings.memoryStats = [] {
    MemoryStats stats;
    stats.alloc = 1;
    stats.totalalloc = 2;
    stats.mallocs = 3;
    stats.frees = 4;
    stats.heapalloc = 5;
    stats.heapinuse = 6;
    stats.heapobjects = 7;
    stats.pausetotalns = 8;
    stats.pauselastns = 9;
    stats.collections = 10;
    return stats;
  };
  readings.syscallStats = [limits, usage] {
    SyscallStats stats;
    // A hard limit of -1 must come through unchanged as -1.
    if (limits) stats.limits = FileLimits{1024, -1};
    // The first usage figure is 1000500000 and shows up as utimens.
    if (usage) stats.usage = ResourceUsage{1000500000, 20, 30, 40};
    return stats;
  };
  readings.driverStats = [] {
    vexo::Stats stats;
    stats.Clusters = 1;
    stats.MasterConns = 2;
    stats.SlaveConns = 3;
    stats.SentOps = kBig;
    stats.ReceivedOps = 5;
    stats.ReceivedDocs = 6;
    stats.SocketsAlive = 7;
    stats.SocketsInUse = 8;
    stats.SocketRefs = 9;
    return stats;
  };
  return readings;
}

AgentParams Params(int64_t cpus = 8, int64_t procs = 4) {
  AgentParams params;
  params.NumCPUs = cpus;
  params.MaxProcs = procs;
  return params;
}

// The document as the central server reads it: encoded by our codec, read back by the independent reader.
BsonDocument Read(const vexo::bson::Document& status) {
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
  auto [bytes, err] = status.Encode();
  EXPECT_EQ(err, nullptr);
  auto [doc, parseErr] = testsupport::ParseBson(bytes);
  EXPECT_EQ(parseErr, nullptr);
  return doc;
}

std::vector<uint8_t> TypesOf(const BsonDocument& doc) {
  std::vector<uint8_t> types;
  for (const BsonElement& element : doc.Elements) types.push_back(element.Type);
  return types;
}

using Names = std::vector<std::string>;
using Types = std::vector<uint8_t>;

TEST(GlobalStats, DocumentElementsInOrderWithTheirTypes) {
  vantrel::FakeClock clock;
  clock.SetWallNow(vantrel::WallTime(1500000000123456789ns));
  auto stats = NewGlobalStats(false, clock, Readings(true, true));
  // 1999900us is 1999.9ms.
  clock.Advance(1999900us);
  const BsonDocument doc = Read(stats->Status(Params()));

  EXPECT_EQ(doc.Names(),
            (Names{"uptime", "sampleTime", "tasks", "numcpus", "maxprocs", "memory", "global", "limits", "usage"}));
  EXPECT_EQ(TypesOf(doc), (Types{bsontype::kInt64, bsontype::kDateTime, bsontype::kInt32, bsontype::kInt32,
                                 bsontype::kInt32, bsontype::kDocument, bsontype::kDocument, bsontype::kDocument,
                                 bsontype::kDocument}));
  // Uptime is in whole milliseconds, truncated: 1999.9ms gives 1999.
  EXPECT_EQ(doc.Find("uptime")->Int64(), 1999);
  // Wall time moved with the steady time: 1500000000.123456789 s + 1.9999 s, truncated to the millisecond.
  EXPECT_EQ(doc.Find("sampleTime")->DateMillis(), 1500000002123);
  EXPECT_EQ(doc.Find("tasks")->Int32(), 12);
  EXPECT_EQ(doc.Find("numcpus")->Int32(), 8);
  EXPECT_EQ(doc.Find("maxprocs")->Int32(), 4);

  const BsonDocument& memory = doc.Find("memory")->Children;
  EXPECT_EQ(memory.Names(), (Names{"alloc", "totalalloc", "mallocs", "frees", "heapalloc", "heapinuse",
                                   "heapobjects", "pausetotalns", "pauselastns", "collections"}));
  // Nine int64 fields, then collections as int32.
  Types memoryTypes(9, bsontype::kInt64);
  memoryTypes.push_back(bsontype::kInt32);
  EXPECT_EQ(TypesOf(memory), memoryTypes);
  EXPECT_EQ(memory.Find("heapobjects")->Int64(), 7);
  EXPECT_EQ(memory.Find("collections")->Int32(), 10);

  // No metric has samples yet: global holds an empty metrics document.
  const BsonDocument& global = doc.Find("global")->Children;
  EXPECT_EQ(global.Names(), (Names{"metrics"}));
  EXPECT_EQ(global.Find("metrics")->Type, bsontype::kDocument);
  EXPECT_TRUE(global.Find("metrics")->Children.Elements.empty());

  const BsonDocument& limits = doc.Find("limits")->Children;
  EXPECT_EQ(limits.Names(), (Names{"nofilesoft", "nofilehard"}));
  EXPECT_EQ(TypesOf(limits), (Types{bsontype::kInt64, bsontype::kInt64}));
  EXPECT_EQ(limits.Find("nofilehard")->Int64(), -1);
  const BsonDocument& usage = doc.Find("usage")->Children;
  EXPECT_EQ(usage.Names(), (Names{"utimens", "stimens", "minflt", "majflt"}));
  EXPECT_EQ(TypesOf(usage), Types(4, bsontype::kInt64));
  EXPECT_EQ(usage.Find("utimens")->Int64(), 1000500000);
}

TEST(GlobalStats, DriverCountersFollowGlobalWhenSwitchedOn) {
  vantrel::FakeClock clock;
  auto stats = NewGlobalStats(true, clock, Readings(true, true));
  const BsonDocument doc = Read(stats->Status(Params()));
  EXPECT_EQ(doc.Names(), (Names{"uptime", "sampleTime", "tasks", "numcpus", "maxprocs", "memory", "global", "vexo",
                                "limits", "usage"}));
  const BsonElement& vexo = *doc.Find("vexo");
  ASSERT_EQ(vexo.Type, bsontype::kDocument);
  EXPECT_EQ(vexo.Children.Names(), (Names{"clusters", "masterconns", "slaveconns", "sentops", "receivedops",
                                          "receiveddocs", "socketsalive", "socketsinuse", "sockrefs"}));
  // Every counter is int32 except index 3, sentops, which holds kBig.
  Types counterTypes(9, bsontype::kInt32);
  counterTypes[3] = bsontype::kInt64;
  EXPECT_EQ(TypesOf(vexo.Children), counterTypes) << "a count that does not fit 32 bits is written as int64";
  EXPECT_EQ(vexo.Children.Find("sentops")->Int64(), kBig);
  EXPECT_EQ(vexo.Children.Find("sockrefs")->Int32(), 9);
}

// Each row gives the last two names of the document. Without limits and usage the document ends at
// global, or at vexo when the driver counters are on.
TEST(GlobalStats, FailedSystemQueriesLeaveTheirSectionsOut) {
  const struct {
    bool vexo, limits, usage;
    Names tail;
  } cases[] = {
      {false, false, true, {"global", "usage"}},
      {false, true, false, {"global", "limits"}},
      {false, false, false, {"memory", "global"}},
      {true, false, false, {"global", "vexo"}},
      {true, false, true, {"vexo", "usage"}},
  };
  for (const auto& c : cases) {
    vantrel::FakeClock clock;
    auto stats = NewGlobalStats(c.vexo, clock, Readings(c.limits, c.usage));
    const Names names = Read(stats->Status(Params())).Names();
    ASSERT_GE(names.size(), 2u);
    // On a mismatch the three flags are printed to identify the row.
    EXPECT_EQ(Names(names.end() - 2, names.end()), c.tail) << c.vexo << c.limits << c.usage;
  }
}

TEST(GlobalStats, MetricsAppearOnceFedInTheirOrder) {
  vantrel::FakeClock clock;
  auto stats = NewGlobalStats(false, clock, Readings(false, false));
  EXPECT_EQ(stats->Confs.Name, "confs");
  EXPECT_EQ(stats->Discovery.Name, "discovery");
  EXPECT_EQ(stats->Rounds.Name, "rounds");

  stats->Rounds.Inc(2s);
  BsonDocument metrics = Read(stats->Status(Params())).Find("global")->Children.Find("metrics")->Children;
  // A metric with no samples is left out, so only rounds is listed.
  EXPECT_EQ(metrics.Names(), (Names{"rounds"})) << "no discovery round has run";

  stats->Discovery.Inc(3s);
  metrics = Read(stats->Status(Params())).Find("global")->Children.Find("metrics")->Children;
  // Metrics are listed by name, not in feed order: discovery was fed second but comes first. Its
  // 3s shows as 3000000000 nanos.
  EXPECT_EQ(metrics.Names(), (Names{"discovery", "rounds"}));
  EXPECT_EQ(metrics.Find("discovery")->Children.Find("nanos")->Int64(), 3000000000);
}

TEST(GlobalStats, LargeProcessorCountsAreWrittenAsInt64) {
  vantrel::FakeClock clock;
  auto stats = NewGlobalStats(false, clock, Readings(false, false));
  const BsonDocument doc = Read(stats->Status(Params(kBig, 1)));
  EXPECT_EQ(doc.Find("numcpus")->Type, bsontype::kInt64);
  EXPECT_EQ(doc.Find("numcpus")->Int64(), kBig);
  // The type is chosen for each value: numcpus at kBig becomes int64 while maxprocs at 1 stays
  // int32.
  EXPECT_EQ(doc.Find("maxprocs")->Type, bsontype::kInt32);
}

TEST(GlobalStats, UptimeAndStartTime) {
  vantrel::FakeClock clock;
  clock.SetWallNow(vantrel::WallTime(1600000000s));
  auto stats = NewGlobalStats(false, clock, Readings(false, false));
  EXPECT_EQ(stats->StartTime, vantrel::WallTime(1600000000s));
  EXPECT_FALSE(stats->vexoStats);
  EXPECT_EQ(stats->Uptime(), 0);
  // 999999ns is just under 1ms, so uptime stays 0 until the next nanosecond.
  clock.Advance(999999ns);
  EXPECT_EQ(stats->Uptime(), 0);
  clock.Advance(1ns);
  EXPECT_EQ(stats->Uptime(), 1);
  clock.Advance(1998999900us);
  // 1ms plus 1998999900us is 1999000.9ms, truncated to 1999000.
  EXPECT_EQ(stats->Uptime(), 1999000);
}

TEST(GlobalStats, RealReadingsOfThisProcess) {
  // Without a clock or readings, the real figures of the test process are used.
  auto stats = NewGlobalStats(false);
  const BsonDocument doc = Read(stats->Status(Params()));
  EXPECT_GE(doc.Find("tasks")->Int32(), 1);
  ASSERT_NE(doc.Find("limits"), nullptr);
  ASSERT_NE(doc.Find("usage"), nullptr);
  EXPECT_GT(doc.Find("memory")->Children.Find("mallocs")->Int64(), 0);
}

TEST(SetVexoStats, SwitchesTheDriverCounters) {
  // The switch is process-wide, so its prior state is saved here and restored at the end.
  const bool before = vexo::StatsEnabled();
  SetVexoStats(true);
  EXPECT_TRUE(vexo::StatsEnabled());
  EXPECT_EQ(vexo::GetStats().SentOps, 0) << "counting starts from zero";
  vexo::CountAdd(vexo::Counter::SentOps, 3);
  vantrel::FakeClock clock;
  // No readings are passed, so the document reads the live driver counters that were just added
  // to.
  auto stats = NewGlobalStats(true, clock);
  const BsonDocument doc = Read(stats->Status(Params()));
  // A count of 3 fits in 32 bits, so it is read as int32.
  EXPECT_EQ(doc.Find("vexo")->Children.Find("sentops")->Int32(), 3);
  SetVexoStats(false);
  EXPECT_FALSE(vexo::StatsEnabled());
  SetVexoStats(before);
}

}  // namespace
}  // namespace components
