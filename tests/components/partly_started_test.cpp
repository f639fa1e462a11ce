// Components whose workers cannot all be started (thread limit, memory): the failure comes back as an error, and
// every worker already started ends again, none left waiting for a queue nobody will close. Thread starts are
// refused by the failing_thread_start library linked into this program, after an allowance of 0, 1, ... starts;
// with workers on fibers no thread is started per worker, so these apply to threads only.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/discovery/collector.h"
#include "monitoring-agent/components/discovery/monitor.h"
#include "monitoring-agent/components/link/consumer.h"
#include "monitoring-agent/components/monitoring/collector_host_logs.h"
#include "monitoring-agent/components/monitoring/collector_profiler.h"
#include "monitoring-agent/components/monitoring/collector_shard_chunks.h"
#include "monitoring-agent/components/monitoring/collector_status_metrics.h"
#include "monitoring-agent/components/monitoring/collector_top.h"
#include "monitoring-agent/components/monitoring/monitor_cluster.h"
#include "monitoring-agent/components/monitoring/monitor_host.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "tests/support/failing_thread_start/failing_thread_start.h"
#include "tests/support/fake_server_link.h"
#include "tests/support/payload_fakes.h"
#include "tests/support/started.h"
#include "vantrel/clock.h"
#include "vantrel/worker.h"

namespace components {
namespace {

using namespace std::chrono_literals;

// Started parts and how to end them.
using Stop = std::function<void()>;

template <class T, class End>
vantrel::Result<Stop> Stoppable(vantrel::Result<std::shared_ptr<T>> made, End end) {
  if (made.err) return {nullptr, made.err};
  return {[made = std::move(made.value), end] { end(*made); }, nullptr};
}

// Waits until the live workers are back to count; generous, since a part closed while collecting ends after its
// collection.
bool AwaitLiveWorkers(int64_t count) {
  const vantrel::SteadyTime limit = vantrel::SystemClock().Now() + 60s;
  while (vantrel::LiveWorkers() != count && vantrel::SystemClock().Now() < limit) vantrel::SystemClock().Sleep(1ms);
  return vantrel::LiveWorkers() == count;
}

class PartlyStartedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (vantrel::kWorkersAreFibers) GTEST_SKIP() << "Workers on fibers start no thread of their own.";
    auto settings = std::make_shared<Settings>();
    // Nothing listens on port 1: every dial is refused at once, and a request the closed holder no longer takes
    // gives up soon.
    settings->rawSettings = {{"dialTimeout", "5s"}, {"dialWaitTimeout", "100ms"}};
    settings_ = settings;
    auto record = std::make_shared<Host>();
    record->Hostname = "127.0.0.1";
    record->Port = 1;
    record_ = record;
  }
  void TearDown() override { testsupport::AllowThreadStarts(); }

  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<const Host> record_;
  std::shared_ptr<testsupport::FakeServer> server_ = std::make_shared<testsupport::FakeServer>();
  std::shared_ptr<Marshaler> marshaler_ = std::make_shared<BasicMarsher>();
  std::shared_ptr<Compressor> compressor_ = std::make_shared<testsupport::FakeCompressor>();
};

TEST_F(PartlyStartedTest, WhatWasStartedEndsAgainWhenALaterWorkerCannotBeStarted) {
  // A holder of the test's own for the collectors, started before the count.
  std::shared_ptr<SessionHolder> holder = testsupport::Started(NewCopyingSessionHolder(record_, settings_));
  ASSERT_NE(holder, nullptr);
  const ConsumerSettings& consumerSettings = settings_->ConsumerSettings;
  const auto kill = [](auto& monitor) { monitor.Kill(); };
  const auto close = [](auto& part) { part.Close(); };
  const struct {
    std::string name;
    int workers;
    std::function<vantrel::Result<Stop>()> start;
  } cases[] = {
      {"host monitor", 4,
       [&] {
         return Stoppable(NewHostMonitor(record_, nullptr, server_, marshaler_, compressor_, settings_), kill);
       }},
      {"cluster monitor", 4,
       [&] { return Stoppable(NewClusterMonitor(record_, server_, marshaler_, compressor_, settings_), kill); }},
      {"discovery collector", 4,
       [&] {
         return Stoppable(NewDiscoveryCollector(record_, settings_, DefaultLogger("discovery.collector-x", {server_})),
                          close);
       }},
      {"discovery monitor", 2,
       [&] { return Stoppable(NewDiscoveryMonitor(nullptr, server_, marshaler_, compressor_, settings_), kill); }},
      {"status metrics", 2,
       [&] {
         return Stoppable(NewDefaultMetricsStatusCollector(record_, holder, consumerSettings, server_, marshaler_,
                                                           compressor_),
                          close);
       }},
      {"shard chunks", 2,
       [&] {
         return Stoppable(
             NewDefaultShardChunksCollector(record_, holder, consumerSettings, server_, marshaler_, compressor_),
             close);
       }},
      {"top", 2,
       [&] {
         return Stoppable(NewDefaultTopCollector(record_, holder, consumerSettings, server_, marshaler_, compressor_),
                          close);
       }},
      {"host logs", 2,
       [&] {
         return Stoppable(
             NewDefaultHostLogsCollector(record_, holder, consumerSettings, server_, marshaler_, compressor_), close);
       }},
      {"profiler", 2,
       [&] {
         return Stoppable(NewDefaultProfilerDatabasesCollector(record_, 20, holder, consumerSettings, server_,
                                                               marshaler_, compressor_),
                          close);
       }},
  };
  const int64_t before = vantrel::LiveWorkers();
  for (const auto& c : cases) {
    for (int allowed = 0; allowed < c.workers; ++allowed) {
      SCOPED_TRACE(c.name + " with " + std::to_string(allowed) + " thread start(s) allowed");
      testsupport::RefuseThreadStartsAfter(allowed);
      auto [stop, err] = c.start();
      testsupport::AllowThreadStarts();
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(stop, nullptr);
      EXPECT_NE(err->Error().find("Failure starting worker"), std::string::npos) << err->Error();
      EXPECT_TRUE(AwaitLiveWorkers(before)) << vantrel::LiveWorkers() - before << " worker(s) left running";
    }
    // With every start allowed the part runs on exactly that many workers, and ending it ends them all.
    SCOPED_TRACE(c.name);
    auto [stop, err] = c.start();
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(vantrel::LiveWorkers(), before + c.workers);
    stop();
    EXPECT_TRUE(AwaitLiveWorkers(before));
  }
  holder->Close();
}

TEST_F(PartlyStartedTest, TheConsumerPoolHandsOutItsConsumerWhileAHandlerRunsAndTheFailureWhileNoneDoes) {
  auto pool = NewGenericConsumerPool(DefaultLogger("agent", {server_}), *settings_, server_, marshaler_, compressor_);
  testsupport::RefuseThreadStartsAfter(0);
  auto [none, err] = pool->New();
  EXPECT_EQ(none, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("Failure starting worker `generic consumer`"), std::string::npos) << err->Error();
  EXPECT_EQ(pool->Handlers(), 0u);

  testsupport::AllowThreadStarts();
  std::shared_ptr<PackageableConsumer> consumer = testsupport::Started(pool->New());
  ASSERT_NE(consumer, nullptr);
  EXPECT_EQ(pool->Handlers(), 1u);

  // One more handler cannot be had: the one running serves this collector too, and the next New adds it.
  testsupport::RefuseThreadStartsAfter(0);
  EXPECT_EQ(testsupport::Started(pool->New()), consumer);
  testsupport::AllowThreadStarts();
  EXPECT_EQ(pool->Handlers(), 1u);
  EXPECT_TRUE(server_->AwaitAppended(
      [](const vantrel::Log& r) {
        return r.Level == vantrel::Level::Error &&
               r.Message().starts_with("Failure adding consumer handler to pool, 1/4 handlers active.\n");
      },
      1, 30s));
  EXPECT_EQ(testsupport::Started(pool->New()), consumer);
  EXPECT_EQ(pool->Handlers(), 2u);
}

}  // namespace
}  // namespace components
