// The agent-statistics collector and its consumer on their workers: the first ping at once and then every 60
// seconds of virtual time, a blocked hand-off that delays one tick and never causes a burst, documents that are
// never used, the consumer's failures, and the debug line rendered only when it passes the level filter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/monitoring/collector_agent_stats.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "tests/support/body_decoder.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/collector_fakes.h"
#include "tests/support/fake_server_link.h"
#include "tests/support/payload_fakes.h"

namespace components {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturingAppender;
using testsupport::FakeServer;
using vantrel::Duration;
using vantrel::Level;

// Real-time limit for each wait on worker threads, so a hang fails the test instead of blocking
// it.
constexpr std::chrono::seconds kLimit = 30s;

AgentParams Identity() {
  AgentParams params;
  params.Key = "api-key-1";
  params.GroupId = "group1";
  params.Hostname = "web1";
  params.FullHostname = "web1.example.org";
  params.Version = "6.0.0.381";
  params.SessionKey = "0123456789abcdef0123456789abcdef";
  return params;
}

// Global statistics whose document counts how often it is rendered.
std::shared_ptr<GlobalStats> CountingGlobalStats(vantrel::Clock& clock, std::shared_ptr<std::atomic<int>> renders) {
  // Only runningTasks counts; since it is read each time the statistics document is built, the
  // counter shows how often that happened.
  ProcessReadings readings;
  readings.runningTasks = [renders] {
    ++*renders;
    return int64_t{3};
  };
  readings.memoryStats = [] { return MemoryStats{}; };
  readings.syscallStats = [] { return SyscallStats{}; };
  return NewGlobalStats(false, clock, readings);
}

class AgentStatsWorkersTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogLevel(static_cast<int32_t>(Level::Info)); }
  void TearDown() override {
    // The collector's worker runs on the shared clock, so it is closed here even when a test fails
    // early.
    if (collector_) collector_->Close();
    SetLogLevel(static_cast<int32_t>(Level::Info));
  }

  // The collector over a real consumer posting to the fake link.
  void StartWithConsumer(std::shared_ptr<Compressor> compressor = std::make_shared<testsupport::FakeCompressor>()) {
    consumer_ = newAgentStatsPingConsumer(settings_, server_, std::make_shared<BasicMarsher>(), std::move(compressor),
                                          logger_);
    Start(consumer_);
  }
  void Start(std::shared_ptr<PackageableConsumer> consumer) {
    start_ = clock_.Now();
    // start_ is taken just before the collector is created, so deadlines are measured from the
    // collector's start.
    collector_ = newAgentStatsCollector(Identity(), stats_, std::move(consumer), logger_, clock_);
  }
  // Waits until the collector waits for its timer; the deadline, counted from the start.
  Duration Deadline() {
    // Waits until exactly one waiter is blocked on the fake clock, meaning the collector has
    // finished its tick and armed its timer; only then is the earliest deadline meaningful.
    EXPECT_TRUE(clock_.AwaitBlocked(1, kLimit));
    return clock_.EarliestDeadline() - start_;
  }
  std::vector<std::string> Messages(Level level) const {
    std::vector<std::string> found;
    for (const vantrel::LogPtr& record : appender_->records()) {
      if (record->Level == level) found.push_back(record->Message());
    }
    return found;
  }

  vantrel::FakeClock& clock_ = testsupport::OutlivingFakeClock();
  std::shared_ptr<std::atomic<int>> renders_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<GlobalStats> stats_ = CountingGlobalStats(clock_, renders_);
  std::shared_ptr<CapturingAppender> appender_ = std::make_shared<CapturingAppender>();
  vantrel::Logger logger_ = DefaultLogger("agent.stats", {appender_});
  ConsumerSettings settings_ = NewConsumerSettings(Identity(), "https://central.example");
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  std::shared_ptr<PackageableConsumer> consumer_;
  std::shared_ptr<Collector> collector_;
  vantrel::SteadyTime start_;
};

TEST_F(AgentStatsWorkersTest, PostsAtOnceThenEverySixtySeconds) {
  StartWithConsumer();
  // The first ping is posted at once, at virtual time zero.
  ASSERT_TRUE(server_->AwaitPosts(1, kLimit));
  EXPECT_EQ(Deadline(), 60s);
  // At 59s the timer has not fired, so the deadline is still 60s.
  clock_.Advance(59s);
  EXPECT_EQ(Deadline(), 60s);
  clock_.Advance(1s);
  ASSERT_TRUE(server_->AwaitPosts(2, kLimit));
  EXPECT_EQ(Deadline(), 120s);

  const std::vector<FakeServer::PostCall> posts = server_->Posts();
  for (const FakeServer::PostCall& post : posts) {
    EXPECT_EQ(post.Url, settings_.AgentMetricsUrl());
    EXPECT_EQ(post.GroupId, "group1");
    EXPECT_EQ(post.Key, "api-key-1");
    auto [decoded, err] = testsupport::DecodeBody(post.Body);
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(decoded.Document.Names(), (std::vector<std::string>{"hostname", "key", "version", "agentStats"}));
  }
  // The uptime of each document is read when it is packaged.
  auto [second, err] = testsupport::DecodeBody(posts[1].Body);
  ASSERT_EQ(err, nullptr);
  // Uptime is in milliseconds: the second document, packaged at 60s, reads 60000.
  EXPECT_EQ(second.Document.Path("agentStats.uptime")->Int64(), 60000);
  EXPECT_TRUE(Messages(Level::Error).empty());
}

TEST_F(AgentStatsWorkersTest, ABlockedHandOffDelaysOneTickAndNeverBursts) {
  auto journal = std::make_shared<testsupport::Journal>();
  auto consumer = std::make_shared<testsupport::FakeConsumer>(journal);
  // With the gate shut the consumer blocks inside its first consume, holding up the collector's
  // hand-off.
  consumer->gate.Shut();
  Start(consumer);
  ASSERT_TRUE(journal->Await("consume"));
  // Three ticks pass while the first result waits for room.
  clock_.Advance(60s);
  clock_.Advance(60s);
  clock_.Advance(60s);
  consumer->gate.Open();
  // One collection for all the missed ticks, and the timer 60 s from then.
  EXPECT_EQ(Deadline(), 240s);
  EXPECT_EQ(consumer->Payloads().size(), 2u);
  clock_.Advance(60s);
  ASSERT_TRUE(journal->Await("consumed", 3));
  EXPECT_EQ(Deadline(), 300s);
  collector_->Close();
  ASSERT_TRUE(journal->Await("consumer closed"));
  collector_ = nullptr;
  EXPECT_EQ(consumer->Payloads().size(), 3u);
}

TEST_F(AgentStatsWorkersTest, DocumentsAreNeverUsedAndOnlyTheNewestWaits) {
  SetLogLevel(static_cast<int32_t>(Level::Debug));
  auto journal = std::make_shared<testsupport::Journal>();
  auto consumer = std::make_shared<testsupport::FakeConsumer>(journal);
  consumer->gate.Shut();
  Start(consumer);
  ASSERT_TRUE(journal->Await("consume"));
  // Documents given while the collector is blocked do not start a collection; each update after
  // the first logs that the previous one is still waiting.
  collector_->Update(std::make_shared<const Conf>());
  collector_->Update(std::make_shared<const Conf>());
  collector_->Update(std::make_shared<const Conf>());
  consumer->gate.Open();
  // The deadline stays at 60s and only one payload is consumed, so the updates caused no extra
  // collection.
  EXPECT_EQ(Deadline(), 60s);
  EXPECT_EQ(Messages(Level::Debug),
            (std::vector<std::string>{"Starting `agent stats` collection with 60s interval.",
                                      "Agent stats collector did not finish since last configuration update.",
                                      "Agent stats collector did not finish since last configuration update."}));
  EXPECT_EQ(consumer->Payloads().size(), 1u);
}

TEST_F(AgentStatsWorkersTest, PackagingAndPostingFailuresDropOneResultEach) {
  // The first compression fails, then the first post that is made.
  StartWithConsumer(std::make_shared<testsupport::FakeCompressor>(1));
  server_->FailNextPosts(1, vantrel::NewStackError("Failure sending ping to Server. refused"));
  ASSERT_TRUE(appender_->AwaitCount(
      [](const vantrel::Log& record) { return record.Message().starts_with("Failure packaging agent stats ping."); },
      1, kLimit));
  // A packaging failure does not shift the schedule; the timer is still at 60s.
  EXPECT_EQ(Deadline(), 60s);
  clock_.Advance(60s);
  ASSERT_TRUE(server_->AwaitPosts(1, kLimit));
  EXPECT_EQ(Deadline(), 120s);
  clock_.Advance(60s);
  ASSERT_TRUE(server_->AwaitPosts(2, kLimit));

  const std::vector<std::string> errors = Messages(Level::Error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Failure packaging agent stats ping.\nfake compressor failure");
  EXPECT_TRUE(errors[1].starts_with("Failure sending agent stats ping to Server.\nFailure sending ping to Server. "
                                    "refused\n\tat "))
      << errors[1];
}

TEST_F(AgentStatsWorkersTest, TheDebugLineRendersTheDocumentOnlyWhenItPassesTheFilter) {
  StartWithConsumer();
  ASSERT_TRUE(server_->AwaitPosts(1, kLimit));
  Deadline();
  // At info the document is rendered once, to package it.
  EXPECT_EQ(renders_->load(), 1);
  EXPECT_TRUE(appender_->records().empty());

  SetLogLevel(static_cast<int32_t>(Level::Debug));
  clock_.Advance(60s);
  ASSERT_TRUE(server_->AwaitPosts(2, kLimit));
  Deadline();
  // The record is kept unrendered until it is written: the capturing appender renders it only when asked.
  EXPECT_EQ(renders_->load(), 2);
  const std::vector<std::string> debug = Messages(Level::Debug);
  // Reading the message from the appender is what renders the document for the debug line, so the
  // count goes to 3.
  EXPECT_EQ(renders_->load(), 3);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(debug[0].starts_with("Received agent stats response: AgentStats{params:AgentParams{RuntimeVersion:")) << debug[0];
  EXPECT_NE(debug[0].find(R"(globalStats:[{"Name":"uptime","Value":60000},)"), std::string::npos) << debug[0];
  // The debug rendering leaves out the API key and the session key.
  EXPECT_EQ(debug[0].find("api-key-1"), std::string::npos);
  EXPECT_EQ(debug[0].find(Identity().SessionKey), std::string::npos);
}

TEST_F(AgentStatsWorkersTest, APayloadOfAnotherKindIsDroppedWithAWarning) {
  auto consumer = newAgentStatsPingConsumer(settings_, server_, std::make_shared<BasicMarsher>(),
                                            std::make_shared<testsupport::FakeCompressor>(), logger_);
  // A payload of another kind is dropped with a warning and posts nothing, so the only post is the
  // agent statistics.
  consumer->Consume(std::make_shared<testsupport::NumberedPayload>(1, false));
  consumer->Consume(AgentStatsCollectable(Identity(), stats_).Collect(nullptr).value);
  // Posts keep their order: the agent statistics come first only when nothing was posted before them.
  ASSERT_TRUE(server_->AwaitPosts(1, kLimit));
  EXPECT_EQ(server_->Posts()[0].Url, settings_.AgentMetricsUrl());
  EXPECT_EQ(Messages(Level::Warn),
            std::vector<std::string>{"Dropping NumberedPayload entry: only agent stats are posted here."});
  consumer->Close();
}

TEST_F(AgentStatsWorkersTest, ClosingTheConsumerPostsWhatIsQueuedThenEndsItsWorker) {
  // Held posts block the consumer's worker on its first post while the second payload stays
  // queued.
  server_->HoldPosts();
  auto consumer = newAgentStatsPingConsumer(settings_, server_, std::make_shared<BasicMarsher>(),
                                            std::make_shared<testsupport::FakeCompressor>(), logger_);
  AgentStatsCollectable collectable(Identity(), stats_);
  for (int i = 0; i < 2; ++i) consumer->Consume(collectable.Collect(nullptr).value);
  ASSERT_TRUE(server_->AwaitHeldPosts(1, kLimit));
  // Close is called while a post is held; both payloads are still posted after release, so close
  // drains the queue.
  consumer->Close();
  server_->ReleasePosts();
  ASSERT_TRUE(server_->AwaitPosts(2, kLimit));
  EXPECT_EQ(server_->Posts().size(), 2u);
}

TEST_F(AgentStatsWorkersTest, TheDefaultCollectorLogsAsAgentStatsOverTheLink) {
  SetLogLevel(static_cast<int32_t>(Level::Debug));
  Settings settings;
  settings.AgentParams = Identity();
  settings.ConsumerSettings = settings_;
  settings.GlobalStats = stats_;
  start_ = clock_.Now();
  // The default collector takes its identity, consumer settings and statistics from the given
  // Settings and logs through the server link, so the records are read from server_.
  collector_ = NewDefaultAgentStatsCollector(settings, server_, std::make_shared<BasicMarsher>(),
                                             std::make_shared<testsupport::FakeCompressor>(), clock_);
  ASSERT_TRUE(server_->AwaitPosts(1, kLimit));
  EXPECT_EQ(Deadline(), 60s);
  ASSERT_TRUE(server_->AwaitAppended(
      [](const vantrel::Log& record) { return record.Message().starts_with("Received agent stats response: "); }, 1,
      kLimit));
  const std::vector<vantrel::LogPtr> logged = server_->Appended();
  ASSERT_GE(logged.size(), 2u);
  // Records come with the "agent.stats" prefix, and the first is the collector's start line.
  EXPECT_EQ(logged[0]->Prefix, "agent.stats");
  EXPECT_EQ(logged[0]->Message(), "Starting `agent stats` collection with 60s interval.");
  EXPECT_EQ(server_->Posts()[0].Url, settings_.AgentMetricsUrl());
}

}  // namespace
}  // namespace components
