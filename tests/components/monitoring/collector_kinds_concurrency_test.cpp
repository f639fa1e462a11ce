// The database-statistics, database-list and top collectors on their workers, against the fake database server
// through a real session holder, posting through their consumers to a fake server link; timers in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/monitoring/collector_db_stats.h"
#include "monitoring-agent/components/monitoring/collector_list_databases.h"
#include "monitoring-agent/components/monitoring/collector_top.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "tests/support/body_decoder.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/collector_fakes.h"
#include "tests/support/fake_db_context.h"
#include "tests/support/fake_server_link.h"
#include "tests/support/payload_fakes.h"
#include "tests/support/started.h"
#include "vantrel/worker.h"

namespace components {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeReply;
using testsupport::FakeServer;
using vantrel::Duration;
using vantrel::Level;

// A real-time bound on each wait, so a worker that never blocks or posts fails the test instead of
// hanging it.
constexpr std::chrono::seconds kLimit = 30s;

// Every post is checked against this group and key and against URLs derived from these consumer
// settings.
std::shared_ptr<Settings> AgentSettings() {
  auto settings = std::make_shared<Settings>();
  settings->rawSettings["dialTimeout"] = "60s";
  settings->AgentParams.GroupId = "group1";
  settings->AgentParams.Key = "api-key-1";
  settings->AgentParams.MaxProcs = 1;
  settings->ConsumerSettings = NewConsumerSettings(settings->AgentParams, "https://central.example");
  return settings;
}

// A fake primary reached through a started session holder; collectors wait on the fake clock, so
// time moves only when a test advances it.
class KindWorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Intervals intervals;
    intervals.DBStats = 60000;
    intervals.ListDatabases = 3600000;
    intervals.Top = 10000;
    // DBStats every 60s, the database list every hour, and Top every 10s.
    record_ = testsupport::FakeDbHostRecord(fake_, intervals);
    fake_.ActAs(testsupport::PresetFor(testsupport::FakeServerKind::kPrimary));
    holder_ = testsupport::Started(NewCopyingSessionHolder(record_, settings_));
  }
  // The collector is closed before the session holder it uses; the log level is reset because some
  // tests raise it and it is global.
  void TearDown() override {
    if (collector_) collector_->Close();
    holder_->Close();
    SetLogLevel(static_cast<int32_t>(Level::Info));
  }

  // The pool is kept in the fixture so it outlives the consumer it creates.
  std::shared_ptr<PackageableConsumer> GenericConsumer() {
    pool_ = NewGenericConsumerPool(DefaultLogger("agent", {server_}), *settings_, server_, std::make_shared<BasicMarsher>(),
                                   std::make_shared<testsupport::FakeCompressor>());
    return testsupport::Started(pool_->New());
  }
  // Waits until the collector waits for its timer; its deadline, counted from the start.
  Duration Deadline() {
    EXPECT_TRUE(clock_.AwaitBlocked(1, kLimit));
    return clock_.EarliestDeadline() - start_;
  }
  // Moves virtual time to the collector's deadline; the gap from the previous one.
  Duration AdvanceToDeadline() {
    EXPECT_TRUE(clock_.AwaitBlocked(1, kLimit));
    const Duration gap = clock_.EarliestDeadline() - clock_.Now();
    clock_.Advance(gap);
    return gap;
  }
  std::vector<std::string> Messages(Level level) const {
    std::vector<std::string> found;
    for (const vantrel::LogPtr& record : appender_->records()) {
      if (record->Level == level) found.push_back(record->Message());
    }
    return found;
  }
  std::string Key() const { return "127.0.0.1:" + std::to_string(fake_.Port()); }

  testsupport::FakeDbServer server_db_;
  testsupport::FakeDbHost& fake_ = server_db_.AddHost();
  std::shared_ptr<Settings> settings_ = AgentSettings();
  std::shared_ptr<Host> record_;
  std::shared_ptr<SessionHolder> holder_;
  // start_ is read after clock_ is bound, since members initialize in declaration order.
  vantrel::FakeClock& clock_ = testsupport::OutlivingFakeClock();
  vantrel::SteadyTime start_ = clock_.Now();
  std::shared_ptr<testsupport::CapturingAppender> appender_ = std::make_shared<testsupport::CapturingAppender>();
  vantrel::Logger logger_ = DefaultLogger("test.collector", {appender_});
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  std::shared_ptr<genericConsumerPool> pool_;
  std::shared_ptr<Collector> collector_;
};

// The first collection posts at once; the next waits the 60s interval plus the 7s stagger.
TEST_F(KindWorkersTest, DBStatsPostAtOnceThenEachIntervalAfterTheGivenStagger) {
  collector_ = testsupport::Started(newDBStatsCollector(record_, 7s, 6s, holder_, GenericConsumer(), logger_, clock_));
  ASSERT_TRUE(server_->AwaitPosts(1, kLimit));
  // 67s is the 7s stagger plus the 60s interval.
  EXPECT_EQ(Deadline(), 67s);
  clock_.Advance(67s);
  ASSERT_TRUE(server_->AwaitPosts(2, kLimit));
  // 127s is 67s plus one more 60s interval.
  EXPECT_EQ(Deadline(), 127s);

  for (const FakeServer::PostCall& post : server_->Posts()) {
    EXPECT_EQ(post.Url, settings_->ConsumerSettings.DBStatsUrl());
    EXPECT_EQ(post.GroupId, "group1");
    EXPECT_EQ(post.Key, "api-key-1");
    auto [decoded, err] = testsupport::DecodeBody(post.Body);
    ASSERT_EQ(err, nullptr) << err->Error();
    ASSERT_EQ(decoded.Document.Names(), (std::vector<std::string>{Key()}));
    EXPECT_EQ(decoded.Document.Find(Key())->Children.Find("dbstats")->Children.Names(),
              (std::vector<std::string>{"admin", "app", "local"}));
  }
  // Three databases for each of two collections gives six dbstats commands.
  EXPECT_EQ(testsupport::CommandDatabases(fake_, "dbstats").size(), 6u);
  EXPECT_TRUE(Messages(Level::Error).empty());
}

TEST_F(KindWorkersTest, AFailedDBStatsCollectionPostsNothingAndTheNextComesAfterTheInterval) {
  // Queued replies are used in order before the preset's normal replies, so admin succeeds and app
  // fails.
  fake_.QueueReply("dbstats", FakeReply::Doc(testsupport::fakedb::DbStatsReply(
                                  testsupport::PresetFor(testsupport::FakeServerKind::kPrimary), "admin")));
  fake_.QueueReply("dbstats", FakeReply::Failure("interrupted at shutdown", 11600));
  collector_ = testsupport::Started(newDBStatsCollector(record_, 0s, 6s, holder_, GenericConsumer(), logger_, clock_));
  // With a 0s stagger, the next collection is one 60s interval away, whether or not this one
  // fails.
  EXPECT_EQ(Deadline(), 60s);
  // Waiting for the error first ensures the failed collection has finished before checking that it
  // posted nothing.
  ASSERT_TRUE(appender_->AwaitCount([](const vantrel::Log& r) { return r.Level == Level::Error; }, 1, kLimit));
  EXPECT_TRUE(server_->Posts().empty());
  // Only the first two databases were asked.
  EXPECT_EQ(testsupport::CommandDatabases(fake_, "dbstats"), (std::vector<std::string>{"admin", "app"}));
  const std::vector<std::string> errors = Messages(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Failure during DB stats collection.\nFailure on DB stats command for DB `app`: "
                                    "Err: "))
      << errors[0];

  // The no-op back-off: the failure changes no pause, and a later success announces no heal.
  clock_.Advance(60s);
  // The queue is used up, so this collection gets normal replies for all three databases and
  // posts.
  ASSERT_TRUE(server_->AwaitPosts(1, kLimit));
  EXPECT_EQ(Deadline(), 120s);
  EXPECT_EQ(Messages(Level::Error).size(), 1u);
  EXPECT_EQ(Messages(Level::Info), std::vector<std::string>(2, "Collecting DB stats for 3 database(s)"));
}

// No stagger is passed here; the deadline shows one was chosen in the range from 0 up to 10s.
TEST_F(KindWorkersTest, TheDatabaseListIsPostedEveryIntervalAfterAStaggerBelowTenSeconds) {
  collector_ = testsupport::Started(newListDatabasesCollector(record_, holder_, GenericConsumer(), logger_, clock_));
  ASSERT_TRUE(server_->AwaitPosts(1, kLimit));
  // The first deadline is the one-hour interval plus the chosen stagger.
  const Duration stagger = Deadline() - 1h;
  EXPECT_GE(stagger, 0s);
  EXPECT_LT(stagger, 10s);
  clock_.Advance(1h + stagger);
  ASSERT_TRUE(server_->AwaitPosts(2, kLimit));
  // The stagger is applied once; later collections follow at whole intervals.
  EXPECT_EQ(Deadline(), 2h + stagger);
  clock_.Advance(1h);
  ASSERT_TRUE(server_->AwaitPosts(3, kLimit));
  for (const FakeServer::PostCall& post : server_->Posts()) {
    EXPECT_EQ(post.Url, settings_->ConsumerSettings.ListDatabasesUrl());
    auto [decoded, err] = testsupport::DecodeBody(post.Body);
    ASSERT_EQ(err, nullptr);
    const testsupport::BsonElement* list = decoded.Document.Find("hosts")->Children.Find(Key())->Children.Find(
        "listDatabases");
    ASSERT_NE(list, nullptr);
    // The primary preset lists four databases in each body.
    EXPECT_EQ(list->Children.Find("databases")->Children.Elements.size(), 4u);
  }
}

// SetReply keeps the refusal for every top command until the replies are cleared; Debug level
// makes the received-response lines visible.
TEST_F(KindWorkersTest, TopFailuresFollowTheIntervalUntilThirtyThenFiveMinutesUntilOneSucceeds) {
  SetLogLevel(static_cast<int32_t>(Level::Debug));
  fake_.SetReply("top", FakeReply::Failure("not authorized on admin to execute command { top: 1 }", 13));
  auto consumer =
      testsupport::Started(newTopPingConsumer(settings_->ConsumerSettings, server_, std::make_shared<BasicMarsher>(),
                                              std::make_shared<testsupport::FakeCompressor>(), logger_));
  collector_ = testsupport::Started(newTopCollector(record_, holder_, consumer, logger_, clock_));
  ASSERT_TRUE(fake_.WaitForCommands("top", 1, kLimit));
  const Duration stagger = Deadline() - 10s;
  ASSERT_GE(stagger, 0s);
  ASSERT_LT(stagger, 10s);
  // The first wait after the immediate collection is the 10s interval plus the stagger.
  EXPECT_EQ(AdvanceToDeadline(), 10s + stagger);

  // The immediate first collection is not counted: 30 counted failures at the interval, one more tick at the
  // interval whose pause was chosen before the 30th was known, then the cliff.
  std::vector<Duration> gaps;
  // Thirty-two advances, one after each of attempts 2 to 33; the last one starts attempt 34.
  for (size_t attempt = 2; attempt <= 33; ++attempt) {
    ASSERT_TRUE(fake_.WaitForCommands("top", attempt, kLimit));
    gaps.push_back(AdvanceToDeadline());
  }
  const std::vector<Duration> expected = [] {
    std::vector<Duration> want(30, 10s);
    // The last two gaps, after the 32nd and 33rd attempts, are five minutes each.
    want.insert(want.end(), 2, 300s);
    return want;
  }();
  EXPECT_EQ(gaps, expected);

  // The first success heals: the next collection comes one interval after it.
  // The server notes a command before it picks the reply: the refusal stays until the 34th failure is logged.
  ASSERT_TRUE(appender_->AwaitCount([](const vantrel::Log& r) { return r.Level == Level::Error; }, 34, kLimit));
  // Clearing the replies now lets attempt 35, after the 300s pause, succeed.
  fake_.ClearReplies();
  EXPECT_EQ(AdvanceToDeadline(), 300s);
  ASSERT_TRUE(server_->AwaitPosts(1, kLimit));
  // After the heal, the pause goes back to the 10s interval.
  EXPECT_EQ(AdvanceToDeadline(), 10s);
  ASSERT_TRUE(server_->AwaitPosts(2, kLimit));

  const std::vector<std::string> errors = Messages(Level::Error);
  ASSERT_EQ(errors.size(), 34u);
  // The first error carries no retry note; from the second on, the note gives the pause, and the
  // 32nd error reports five minutes.
  EXPECT_TRUE(errors[0].starts_with("Failure during top collection.\nFailure from top command: Err: ")) << errors[0];
  EXPECT_NE(errors[0].find("not authorized on admin to execute command { top: 1 }"), std::string::npos);
  EXPECT_TRUE(errors[1].starts_with("Failure during top collection. Will retry after 10s.\nFailure from top "
                                    "command: Err: "))
      << errors[1];
  EXPECT_TRUE(errors[31].starts_with("Failure during top collection. Will retry after 5 minute(s).")) << errors[31];
  const std::vector<std::string> infos = Messages(Level::Info);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Connection has healed. Resuming normal 10s interval for top."),
            infos.end());

  for (const FakeServer::PostCall& post : server_->Posts()) {
    EXPECT_EQ(post.Url, settings_->ConsumerSettings.TopUrl());
    auto [decoded, err] = testsupport::DecodeBody(post.Body);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(decoded.Document.Find("hosts")->Children.Find(Key())->Children.Names(),
              (std::vector<std::string>{"host", "port", "top"}));
  }
  const std::vector<std::string> debugs = Messages(Level::Debug);
  const size_t received = std::count_if(debugs.begin(), debugs.end(), [](const std::string& line) {
    return line.starts_with("Received top response of ") && line.ends_with(" bytes");
  });
  // Only the two successful collections log a received response.
  EXPECT_EQ(received, 2u);
}

// Feeds Top results straight into a top ping consumer, with Debug level so its per-result debug
// lines are recorded.
class TopConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogLevel(static_cast<int32_t>(Level::Debug)); }
  void TearDown() override {
    // Releases any posts a test held, then resets the global log level.
    server_->ReleasePosts();
    SetLogLevel(static_cast<int32_t>(Level::Info));
  }

  std::shared_ptr<Top> Result(std::string reply) {
    auto top = std::make_shared<Top>();
    top->hostnameAndPort = "db1.example:24500";
    top->hostname = "db1.example";
    top->port = 24500;
    top->Reply = vexo::bson::RawDocument(std::move(reply));
    return top;
  }
  std::shared_ptr<PackageableConsumer> Consumer(std::shared_ptr<Compressor> compressor) {
    return testsupport::Started(newTopPingConsumer(settings_->ConsumerSettings, server_,
                                                   std::make_shared<BasicMarsher>(), std::move(compressor), logger_));
  }
  std::vector<std::string> Messages(Level level) const {
    std::vector<std::string> found;
    for (const vantrel::LogPtr& record : appender_->records()) {
      if (record->Level == level) found.push_back(record->Message());
    }
    return found;
  }

  std::shared_ptr<Settings> settings_ = AgentSettings();
  std::shared_ptr<testsupport::CapturingAppender> appender_ = std::make_shared<testsupport::CapturingAppender>();
  vantrel::Logger logger_ = DefaultLogger("metadata.top.consumer-db1.example:24500", {appender_});
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
};

TEST_F(TopConsumerTest, PackagingAndPostingFailuresDropOneResultEach) {
  // The reply is one BSON document with a double field "ok": 4 length bytes, 1 type byte, 3 bytes
  // for the name, 8 for the value and 1 terminator, which gives the 17 bytes logged.
  const std::string reply = testsupport::BsonBuilder().Double("ok", 1).Finish();
  auto consumer = Consumer(std::make_shared<testsupport::FakeCompressor>(1));
  // The first result fails in the compressor and the second is refused by the server, so only the
  // third is accepted.
  server_->FailNextPosts(1, vantrel::NewStackError("connection refused"));
  consumer->Consume(Result(reply));
  consumer->Consume(Result(reply));
  consumer->Consume(Result(reply));
  // Two posts reach the server, the refused one included; the result dropped in packaging never
  // gets there.
  ASSERT_TRUE(server_->AwaitPosts(2, kLimit));
  ASSERT_TRUE(appender_->AwaitCount([](const vantrel::Log& r) { return r.Level == Level::Error; }, 2, kLimit));
  consumer->Close();

  const std::vector<std::string> errors = Messages(Level::Error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Failure packaging top ping.\nfake compressor failure");
  EXPECT_TRUE(errors[1].starts_with("Failure sending top ping to Server.\nconnection refused\n\tat ")) << errors[1];
  const std::vector<std::string> debugs = Messages(Level::Debug);
  // Every result logs its size on arrival, before packaging, so all three appear.
  EXPECT_EQ(debugs, std::vector<std::string>(3, "Received top response of 17 bytes"));
  EXPECT_EQ(server_->Posts()[1].Url, settings_->ConsumerSettings.TopUrl());
}

// Each posted result is held at the server, so the consumer's queue fills up and further hand-offs
// wait.
TEST_F(TopConsumerTest, AFullQueueHoldsTheHandOffAndClosePostsWhatIsQueued) {
  server_->HoldPosts();
  auto consumer = Consumer(std::make_shared<testsupport::FakeCompressor>());
  const std::string reply = testsupport::BsonBuilder().Double("ok", 1).Finish();
  consumer->Consume(Result(reply));
  ASSERT_TRUE(server_->AwaitHeldPosts(1, kLimit));
  // One result waits in the queue; the third hand-off waits for room.
  consumer->Consume(Result(reply));
  // The channel has room for one value, so the worker's Send never blocks after Consume returns.
  auto third = std::make_shared<vantrel::Chan<bool>>(1);
  vantrel::StartWorker("test-consume", [consumer, third, result = Result(reply)] {
    consumer->Consume(result);
    third->Send(true);
  });
  // 200ms of real time without a value shows only that the third hand-off is still waiting for
  // room.
  EXPECT_FALSE(third->ReceiveFor(200ms).ok());
  server_->ReleasePosts();
  ASSERT_TRUE(third->ReceiveFor(kLimit).ok());
  // Close runs only after the third result is queued; all three are posted.
  consumer->Close();
  ASSERT_TRUE(server_->AwaitPosts(3, kLimit));
}

}  // namespace
}  // namespace components
