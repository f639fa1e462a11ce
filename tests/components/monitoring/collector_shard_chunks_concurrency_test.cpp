// The shard-chunk consumer on its worker (posts to the cluster's URL, drops what fails, posts nothing for a router
// without a cluster id) and the whole collector against a fake router, in virtual time: counted at once, then every
// chunks interval, each result posted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitoring-agent/components/monitoring/collector_shard_chunks.h"
#include "monitoring-agent/components/monitoring/monitor_cluster.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "tests/support/body_decoder.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/collector_fakes.h"
#include "tests/support/fake_db_server.h"
#include "tests/support/fake_server_link.h"
#include "tests/support/payload_fakes.h"
#include "tests/support/started.h"

namespace components {
namespace {

using namespace std::chrono_literals;
namespace bson = vexo::bson;
using testsupport::FakeServer;
using vantrel::Level;

// Bounds each real-time wait on the fake server or clock; virtual time moves only through Advance.
constexpr std::chrono::seconds kLimit = 30s;
constexpr char kClusterId[] = "5627a1b2c3d4e5f60718293a";

// The group id and key set here are what each post must carry, as PostsEachResultToItsClustersUrl
// checks.
AgentParams Identity() {
  AgentParams params;
  params.Key = "api-key-1";
  params.GroupId = "group1";
  return params;
}

// A result for router1:24500 with a single pair carrying count. An empty clusterId stands for a
// router without a parent cluster id, which the consumer passes over with a warning.
std::shared_ptr<ShardChunks> ChunksOf(std::string clusterId, int64_t count) {
  auto chunks = std::make_shared<ShardChunks>();
  chunks->clusterId = std::move(clusterId);
  chunks->hostnameAndPort = "router1:24500";
  chunks->hostname = "router1";
  chunks->port = 24500;
  chunks->Counts = {{count, "app.users", "shard0000"}};
  return chunks;
}

// The count of the one pair a post carried.
int64_t PostedCount(const FakeServer::PostCall& post) {
  // Each entry of shardChunkCounts is a compressed section, so its count is read from the inflated
  // document. -1 for a missing or empty list makes the comparison fail instead of reading past the
  // end.
  auto [body, err] = testsupport::DecodeBody(post.Body);
  EXPECT_EQ(err, nullptr);
  const testsupport::BsonElement* counts = body.Document.Path("hosts.router1:24500.shardChunkCounts");
  if (counts == nullptr || counts->Children.Elements.empty()) return -1;
  return counts->Children.Elements[0].InflatedDocument.Find("count")->Int64();
}

// Start is separate from construction so each test can choose its compressor. TearDown closes only
// a consumer that was started.
class ShardChunksConsumerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (consumer_) consumer_->Close();
  }
  void Start(std::shared_ptr<Compressor> compressor = std::make_shared<testsupport::FakeCompressor>()) {
    consumer_ = testsupport::Started(newShardChunksPingConsumer(settings_, server_, std::make_shared<BasicMarsher>(),
                                                                std::move(compressor), logger_));
  }
  // Filters the captured records by level, keeping the order in which they were logged.
  std::vector<std::string> Messages(Level level) const {
    std::vector<std::string> found;
    for (const vantrel::LogPtr& record : appender_->records()) {
      if (record->Level == level) found.push_back(record->Message());
    }
    return found;
  }

  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  std::shared_ptr<testsupport::CapturingAppender> appender_ = std::make_shared<testsupport::CapturingAppender>();
  // The logger name carries the router's host and port, the same form of prefix the collector test
  // looks for.
  vantrel::Logger logger_ = DefaultLogger("cluster.chunks.consumer-router1:24500", {appender_});
  ConsumerSettings settings_ = NewConsumerSettings(Identity(), "https://central.example");
  std::shared_ptr<PackageableConsumer> consumer_;
};

// Two results give two posts in consume order, each to the URL built from the cluster id and with
// the identity's group and key.
TEST_F(ShardChunksConsumerTest, PostsEachResultToItsClustersUrl) {
  Start();
  consumer_->Consume(ChunksOf(kClusterId, 7));
  consumer_->Consume(ChunksOf(kClusterId, 8));
  ASSERT_TRUE(server_->AwaitPosts(2, kLimit));
  const std::vector<FakeServer::PostCall> posts = server_->Posts();
  EXPECT_EQ(posts[0].Url, settings_.ShardChunksUrl(kClusterId));
  EXPECT_EQ(posts[0].GroupId, "group1");
  EXPECT_EQ(posts[0].Key, "api-key-1");
  EXPECT_EQ(PostedCount(posts[0]), 7);
  EXPECT_EQ(PostedCount(posts[1]), 8);
}

// FakeCompressor(1) fails the first compression, so result 1 is lost with an error. The first post
// then fails, but the fake still records it, so posts[0] holds count 2. Counts 3 and 5 go out.
// Count 4 has no cluster id, so it only warns and is never posted.
TEST_F(ShardChunksConsumerTest, FailuresDropOnlyTheirResult) {
  // The first result's section cannot be compressed; the second's post fails; the third and fourth go out, but the
  // fourth only after a router without a cluster id was passed over.
  Start(std::make_shared<testsupport::FakeCompressor>(1));
  server_->FailNextPosts(1, vantrel::NewError("central server away"));
  consumer_->Consume(ChunksOf(kClusterId, 1));
  consumer_->Consume(ChunksOf(kClusterId, 2));
  consumer_->Consume(ChunksOf(kClusterId, 3));
  consumer_->Consume(ChunksOf("", 4));
  consumer_->Consume(ChunksOf(kClusterId, 5));
  ASSERT_TRUE(server_->AwaitPosts(3, kLimit));
  consumer_->Close();
  const std::vector<FakeServer::PostCall> posts = server_->Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(PostedCount(posts[0]), 2);
  EXPECT_EQ(PostedCount(posts[1]), 3);
  EXPECT_EQ(PostedCount(posts[2]), 5);
  const std::vector<std::string> errors = Messages(Level::Error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Failure packaging shard chunks ping.\nfake compressor failure");
  // starts_with is used because the send error carries more text after the cause.
  EXPECT_TRUE(errors[1].starts_with("Failure sending shard chunks ping to Server.\ncentral server away")) << errors[1];
  EXPECT_EQ(Messages(Level::Warn),
            std::vector<std::string>{"Not posting shard chunks of `router1:24500`: the host has no parent cluster id."});
}

// Debug is turned on before Start and back off before the messages are read, with no wait between.
// So the received line is logged within Consume itself, counting the pairs: two here.
TEST_F(ShardChunksConsumerTest, TheReceivedLineCountsThePairs) {
  SetLogLevel(static_cast<int32_t>(Level::Debug));
  Start();
  auto chunks = ChunksOf(kClusterId, 1);
  chunks->Counts.push_back({2, "app.events", "shard0001"});
  consumer_->Consume(chunks);
  SetLogLevel(static_cast<int32_t>(Level::Info));
  EXPECT_EQ(Messages(Level::Debug),
            std::vector<std::string>{"Received shard chunks response with 2 namespace/shard pairs"});
}

// The record has a parent cluster id and a 60000 ms chunks interval; the same router preset gives
// three pairs on each walk.
TEST(ShardChunksCollectorTest, CountsAtOnceThenEveryIntervalAndPostsEachResult) {
  testsupport::FakeDbServer databases;
  testsupport::FakeDbHost& router = databases.AddHost();
  router.ActAs(testsupport::PresetFor(testsupport::FakeServerKind::kRouter));
  auto record = std::make_shared<Host>();
  record->Hostname = "127.0.0.1";
  record->Port = router.Port();
  record->ParentClusterId = *bson::ObjectId::FromHex(kClusterId);
  auto intervals = std::make_shared<Intervals>();
  intervals->Chunks = 60000;
  record->Intervals = intervals;
  auto settings = std::make_shared<Settings>();
  settings->rawSettings["dialTimeout"] = "60s";
  const ConsumerSettings consumerSettings = NewConsumerSettings(Identity(), "https://central.example");
  auto server = std::make_shared<FakeServer>();

  SetLogLevel(static_cast<int32_t>(Level::Debug));
  vantrel::FakeClock& clock = testsupport::OutlivingFakeClock();
  // The session holder is started first because the collector is built on it. They are closed in
  // the reverse order at the end.
  std::shared_ptr<SessionHolder> holder = testsupport::Started(NewCopyingSessionHolder(record, settings));
  std::shared_ptr<Collector> collector = testsupport::Started(
      NewDefaultShardChunksCollector(record, holder, consumerSettings, server, std::make_shared<BasicMarsher>(),
                                     std::make_shared<testsupport::FakeCompressor>(), clock));
  // The first post arrives with the clock untouched, so the first collection runs at once.
  // AwaitBlocked then waits until the collector sleeps on the fake clock.
  ASSERT_TRUE(server->AwaitPosts(1, kLimit));
  ASSERT_TRUE(clock.AwaitBlocked(1, kLimit));
  // The next collection comes after the interval and a stagger below 10 s.
  clock.Advance(60s);
  // At 60 s the collector sleeps again, now for its stagger, and no second post has come.
  ASSERT_TRUE(clock.AwaitBlocked(1, kLimit));
  EXPECT_EQ(server->Posts().size(), 1u);
  // Another 10 s covers any stagger below 10 s, so the second collection and post follow.
  clock.Advance(10s);
  ASSERT_TRUE(server->AwaitPosts(2, kLimit));
  collector->Close();
  holder->Close();
  SetLogLevel(static_cast<int32_t>(Level::Info));

  for (const FakeServer::PostCall& post : server->Posts()) {
    EXPECT_EQ(post.Url, consumerSettings.ShardChunksUrl(kClusterId));
    auto [body, err] = testsupport::DecodeBody(post.Body);
    ASSERT_EQ(err, nullptr);
    const testsupport::BsonElement* counts = body.Document.HostPath(record->HostnameAndPort(), "shardChunkCounts");
    ASSERT_NE(counts, nullptr) << body.Document.Describe();
    // Both posts, the first and the timed one, hold the preset's three pairs.
    EXPECT_EQ(counts->Children.Elements.size(), 3u);
  }
  // Both the collector and the consumer log through the server link, each under a prefix with the
  // record's host and port.
  const std::string key = record->HostnameAndPort();
  std::vector<std::string> prefixes;
  for (const vantrel::LogPtr& r : server->Appended()) prefixes.push_back(r->Prefix);
  EXPECT_NE(std::find(prefixes.begin(), prefixes.end(), "cluster.chunks.collector-" + key), prefixes.end());
  EXPECT_NE(std::find(prefixes.begin(), prefixes.end(), "cluster.chunks.consumer-" + key), prefixes.end());
}

// A router on the fake database server, its record (with the cluster id when one is given) and what a collector
// of it needs.
class ShardChunksRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.ActAs(testsupport::PresetFor(testsupport::FakeServerKind::kRouter));
    settings_->rawSettings["dialTimeout"] = "60s";
    settings_->ConsumerSettings = consumerSettings_;
  }
  void TearDown() override { SetLogLevel(static_cast<int32_t>(Level::Info)); }

  // An empty clusterId leaves ParentClusterId unset, giving a router that is listed but has no
  // cluster.
  std::shared_ptr<const Host> Record(std::string clusterId) const {
    auto record = std::make_shared<Host>();
    record->Hostname = "127.0.0.1";
    record->Port = router_.Port();
    if (!clusterId.empty()) record->ParentClusterId = *bson::ObjectId::FromHex(clusterId);
    auto intervals = std::make_shared<Intervals>();
    intervals->Chunks = 60000;
    record->Intervals = intervals;
    return record;
  }
  // A Conf that lists the record for chunks and registers it under its host and port, so Update
  // puts this record in force.
  static std::shared_ptr<const Conf> Document(std::shared_ptr<const Host> record) {
    Conf conf;
    conf.Chunks = {record->HostnameAndPort()};
    conf.Registry[record->HostnameAndPort()] = record;
    return std::make_shared<const Conf>(std::move(conf));
  }
  // Counts queries on the chunks collection, one for each walk started; get-mores are not counted.
  // The bool adds as 0 or 1.
  size_t ChunkQueries() const {
    size_t queries = 0;
    for (const testsupport::FakeRequest& request : router_.Requests()) {
      queries += request.op == testsupport::FakeRequest::Op::kQuery && request.collection == "chunks";
    }
    return queries;
  }
  // Messages the collector and its consumer logged through the fake server, filtered by level.
  std::vector<std::string> Appended(Level level) const {
    std::vector<std::string> found;
    for (const vantrel::LogPtr& record : server_->Appended()) {
      if (record->Level == level) found.push_back(record->Message());
    }
    return found;
  }

  testsupport::FakeDbServer databases_;
  testsupport::FakeDbHost& router_ = databases_.AddHost();
  std::shared_ptr<Settings> settings_ = std::make_shared<Settings>();
  const ConsumerSettings consumerSettings_ = NewConsumerSettings(Identity(), "https://central.example");
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  vantrel::FakeClock& clock_ = testsupport::OutlivingFakeClock();
};

// Collections run at 0 s and, after the 70 s advance, again, all without a cluster id, so no chunk
// query is sent. Only one warning is expected, so a lasting absence warns once, not at each
// collection.
TEST_F(ShardChunksRouterTest, ARouterListedWithoutClusterIdIsCountedOnceADocumentGivesItOne) {
  const std::shared_ptr<const Host> withoutId = Record("");
  std::shared_ptr<SessionHolder> holder = testsupport::Started(NewCopyingSessionHolder(withoutId, settings_));
  std::shared_ptr<Collector> collector = testsupport::Started(
      NewDefaultShardChunksCollector(withoutId, holder, consumerSettings_, server_, std::make_shared<BasicMarsher>(),
                                     std::make_shared<testsupport::FakeCompressor>(), clock_));
  // The first collection at once, the second an interval and a stagger later: neither walks.
  ASSERT_TRUE(clock_.AwaitBlocked(1, kLimit));
  clock_.Advance(70s);
  ASSERT_TRUE(clock_.AwaitBlocked(1, kLimit));
  EXPECT_EQ(ChunkQueries(), 0u);

  // After the update a single 60 s advance brings the next collection, so later collections are
  // one interval apart with no stagger. That collection walks once and posts to the URL with the
  // new cluster id.
  collector->Update(Document(Record(kClusterId)));
  clock_.Advance(60s);
  ASSERT_TRUE(server_->AwaitPosts(1, kLimit));
  collector->Close();
  holder->Close();

  EXPECT_EQ(ChunkQueries(), 1u);
  const std::vector<FakeServer::PostCall> posts = server_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Url, consumerSettings_.ShardChunksUrl(kClusterId));
  EXPECT_EQ(Appended(Level::Warn), std::vector<std::string>{"Not collecting shard chunks of `" +
                                                            withoutId->HostnameAndPort() +
                                                            "`: the host has no parent cluster id."});
}

// A chunk of the router's endless cursor: the index's own namespace when every pair is new, else one of two.
bson::RawDocument EndlessChunk(int64_t index, bool newPairs) {
  const std::string ns = newPairs ? "app.c" + std::to_string(index) : index % 2 == 0 ? "app.users" : "app.events";
  return bson::RawDocument(bson::Document{{"_id", index}, {"ns", ns}, {"shard", "shard0000"}}.Encode().value);
}

TEST_F(ShardChunksRouterTest, ACursorThatNeverEndsFailsAtTheBoundOrEndsWithTheClusterMonitor) {
  // Each round starts a fresh monitor against the same router, so the cursor, connection and
  // request counts are reset or awaited at the end of each round.
  for (bool newPairs : {true, false}) {
    SCOPED_TRACE(newPairs ? "new pairs" : "two pairs");
    // With batches of 5000, the 100000-pair bound is first exceeded by the 100001st pair, in the
    // 21st batch.
    router_.SetBatchSize(5000);
    router_.SetGeneratedCollection("config", "chunks", [newPairs](int64_t index) -> std::optional<bson::RawDocument> {
      return EndlessChunk(index, newPairs);
    });
    std::shared_ptr<ClusterMonitor> monitor = testsupport::Started(
        NewClusterMonitor(Record(kClusterId), server_, std::make_shared<BasicMarsher>(),
                          std::make_shared<testsupport::FakeCompressor>(), settings_, clock_));
    if (newPairs) {
      // The walk fails at the bound and the collector waits for its next interval.
      ASSERT_TRUE(server_->AwaitAppended([](const vantrel::Log& r) { return r.Level == Level::Error; }, 1, kLimit));
      // After the failed walk the router's cursor is closed without waiting for the monitor to
      // end.
      EXPECT_TRUE(router_.WaitForOpenCursors(0));
      const std::vector<std::string> errors = Appended(Level::Error);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with("Failure during shard chunks collection.\nFailure while querying chunks. Err: "
                                        "`more than 100000 distinct namespace/shard pairs`"))
          << errors[0];
    } else {
      // Many batches in, the walk is still under way when the monitor is killed.
      ASSERT_TRUE(router_.WaitForRequests(30, kLimit));
      // At least 20 of the first 30 requests are get-mores, and the single cursor is still open.
      // This shows a walk of two pairs goes on with no bound ending it.
      size_t getMores = 0;
      for (const testsupport::FakeRequest& request : router_.Requests()) {
        getMores += request.op == testsupport::FakeRequest::Op::kGetMore;
      }
      EXPECT_GE(getMores, 20u);
      EXPECT_EQ(router_.OpenCursors(), 1);
    }
    // Killing the monitor must close the open cursor and the collector's connection. Neither round
    // posts anything.
    monitor->Kill();
    EXPECT_TRUE(router_.WaitForOpenCursors(0));
    EXPECT_TRUE(router_.WaitForOpenConnections(0)) << "the collector's connection outlives its monitor";
    EXPECT_TRUE(server_->Posts().empty());
    // Cleared so the second round counts only its own requests.
    router_.ClearRequests();
  }
  // The last info line comes from the second round's kill and names the router's host and port.
  EXPECT_EQ(Appended(Level::Info).back(), "Stopped counting shard chunks of `127.0.0.1:" +
                                              std::to_string(router_.Port()) + "`: the collector was closed.");
}

}  // namespace
}  // namespace components
