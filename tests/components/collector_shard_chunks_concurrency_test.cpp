// The shard-chunk consumer on its worker (posts to the cluster's URL, drops what fails, posts nothing for a router
// without a cluster id) and the whole collector against a fake router, in virtual time: counted at once, then every
// chunks interval, each result posted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/collector_shard_chunks.h"
#include "monitoring-agent/components/log_level.h"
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

// Upper bound in real time for each wait on posts or on the virtual clock, so a wait that never
// ends fails the test instead of hanging it.
constexpr std::chrono::seconds kLimit = 30s;
// Used both as each result's cluster id and, parsed as hex, as the host record's ParentClusterId,
// so every expected URL is ShardChunksUrl of this one value.
constexpr char kClusterId[] = "5627a1b2c3d4e5f60718293a";

// The key and group id the consumer settings carry; the tests check that each post carries both of
// them.
AgentParams Identity() {
  AgentParams params;
  params.Key = "api-key-1";
  params.GroupId = "group1";
  return params;
}

// Builds a result for router1:27017 with exactly one namespace/shard pair whose count is the given
// number, so a post's count tells which Consume call produced it; an empty clusterId makes a
// router without a parent cluster.
std::shared_ptr<ShardChunks> ChunksOf(std::string clusterId, int64_t count) {
  auto chunks = std::make_shared<ShardChunks>();
  chunks->clusterId = std::move(clusterId);
  chunks->hostnameAndPort = "router1:27017";
  chunks->hostname = "router1";
  chunks->port = 27017;
  chunks->Counts = {{count, "app.users", "shard0000"}};
  return chunks;
}

// The count of the one pair a post carried.
int64_t PostedCount(const FakeServer::PostCall& post) {
  // A decoding error is recorded as a test failure, but the lookup below still runs on whatever
  // was decoded.
  auto [body, err] = testsupport::DecodeBody(post.Body);
  EXPECT_EQ(err, nullptr);
  const testsupport::BsonElement* counts = body.Document.Path("hosts.router1:27017.shardChunkCounts");
  // Returns -1 when the section is missing or holds no pair, so the caller's EXPECT_EQ fails with
  // a visible value instead of dereferencing null.
  if (counts == nullptr || counts->Children.Elements.empty()) return -1;
  // Only the first pair is read; ChunksOf puts exactly one there.
  return counts->Children.Elements[0].InflatedDocument.Find("count")->Int64();
}

class ShardChunksConsumerTest : public ::testing::Test {
 protected:
  // consumer_ stays null when Start never ran, so there is nothing to close.
  void TearDown() override {
    if (consumer_) consumer_->Close();
  }
  // The default is the fake compressor built with no argument; FailuresDropOnlyTheirResult passes
  // one built with 1, whose first compression fails, as that test's comment and expected error
  // show.
  void Start(std::shared_ptr<Compressor> compressor = std::make_shared<testsupport::FakeCompressor>()) {
    consumer_ = testsupport::Started(newShardChunksPingConsumer(settings_, server_, std::make_shared<BasicMarsher>(),
                                                                std::move(compressor), logger_));
  }
  // Collects the captured messages of one level, in the order they were appended.
  std::vector<std::string> Messages(Level level) const {
    std::vector<std::string> found;
    for (const vantrel::LogPtr& record : appender_->records()) {
      if (record->Level == level) found.push_back(record->Message());
    }
    return found;
  }

  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  std::shared_ptr<testsupport::CapturingAppender> appender_ = std::make_shared<testsupport::CapturingAppender>();
  vantrel::Logger logger_ = DefaultLogger("cluster.chunks.consumer-router1:27017", {appender_});
  ConsumerSettings settings_ = NewConsumerSettings(Identity(), "https://central.example");
  std::shared_ptr<PackageableConsumer> consumer_;
};

// Posts are made on the consumer's worker, so both are awaited before being read; their order
// follows the Consume calls, counts 7 then 8.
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

TEST_F(ShardChunksConsumerTest, FailuresDropOnlyTheirResult) {
  // The first result's section cannot be compressed; the second's post fails; the third and fourth go out, but the
  // fourth only after a router without a cluster id was passed over.
  Start(std::make_shared<testsupport::FakeCompressor>(1));
  // Only the next post fails; that is the one carrying count 2, because count 1 never gets past
  // compression.
  server_->FailNextPosts(1, vantrel::NewError("central server away"));
  consumer_->Consume(ChunksOf(kClusterId, 1));
  consumer_->Consume(ChunksOf(kClusterId, 2));
  consumer_->Consume(ChunksOf(kClusterId, 3));
  consumer_->Consume(ChunksOf("", 4));
  consumer_->Consume(ChunksOf(kClusterId, 5));
  // The fake records the call it made fail, so three calls are awaited: counts 2, 3 and 5, with
  // count 4 never sent.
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
  // Only the start is compared, so anything the consumer adds after the server's error text does
  // not matter.
  EXPECT_TRUE(errors[1].starts_with("Failure sending shard chunks ping to Server.\ncentral server away")) << errors[1];
  // The router without a cluster id gives one warning and no post, and is not counted among the
  // errors.
  EXPECT_EQ(Messages(Level::Warn),
            std::vector<std::string>{"Not posting shard chunks of `router1:27017`: the host has no parent cluster id."});
}

// The log level is global, so it is raised before Start and put back to Info afterwards; messages
// are read right after Consume with no wait, so the debug line must be appended before Consume
// returns, and the pushed pair makes two in all.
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

TEST(ShardChunksCollectorTest, CountsAtOnceThenEveryIntervalAndPostsEachResult) {
  testsupport::FakeDbServer databases;
  testsupport::FakeDbHost& router = databases.AddHost();
  // The router preset's replies supply the three namespace/shard pairs each post is checked for
  // below.
  router.ActAs(testsupport::PresetFor(testsupport::FakeServerKind::kRouter));
  auto record = std::make_shared<Host>();
  record->Hostname = "127.0.0.1";
  record->Port = router.Port();
  // Same hex as kClusterId, so the collector's posts go to the URL built from it.
  record->ParentClusterId = *bson::ObjectId::FromHex(kClusterId);
  auto intervals = std::make_shared<Intervals>();
  // Chunks interval: the advances below show that 60 s of virtual time alone does not bring the
  // second collection.
  intervals->Chunks = 60000;
  record->Intervals = intervals;
  auto settings = std::make_shared<Settings>();
  settings->rawSettings["dialTimeout"] = "60s";
  const ConsumerSettings consumerSettings = NewConsumerSettings(Identity(), "https://central.example");
  auto server = std::make_shared<FakeServer>();

  SetLogLevel(static_cast<int32_t>(Level::Debug));
  // Virtual clock the collector waits on; only Advance moves it.
  vantrel::FakeClock& clock = testsupport::OutlivingFakeClock();
  std::shared_ptr<SessionHolder> holder = testsupport::Started(NewCopyingSessionHolder(record, settings));
  std::shared_ptr<Collector> collector = testsupport::Started(
      NewDefaultShardChunksCollector(record, holder, consumerSettings, server, std::make_shared<BasicMarsher>(),
                                     std::make_shared<testsupport::FakeCompressor>(), clock));
  // The first collection runs at once on start, before any virtual time passes.
  ASSERT_TRUE(server->AwaitPosts(1, kLimit));
  // Waiting until the collector blocks on the clock makes sure the Advance reaches a pending wait
  // instead of running before the wait begins.
  ASSERT_TRUE(clock.AwaitBlocked(1, kLimit));
  // The next collection comes after the interval and a stagger below 10 s.
  clock.Advance(60s);
  // After 60 s the collector is waiting again and has posted nothing more; the 10 s that follow
  // exceed any stagger below 10 s, so a second post must come.
  ASSERT_TRUE(clock.AwaitBlocked(1, kLimit));
  EXPECT_EQ(server->Posts().size(), 1u);
  clock.Advance(10s);
  ASSERT_TRUE(server->AwaitPosts(2, kLimit));
  // The collector is closed before the holder it uses, and the global level is restored.
  collector->Close();
  holder->Close();
  SetLogLevel(static_cast<int32_t>(Level::Info));

  for (const FakeServer::PostCall& post : server->Posts()) {
    EXPECT_EQ(post.Url, consumerSettings.ShardChunksUrl(kClusterId));
    auto [body, err] = testsupport::DecodeBody(post.Body);
    ASSERT_EQ(err, nullptr);
    const testsupport::BsonElement* counts = body.Document.HostPath(record->HostnameAndPort(), "shardChunkCounts");
    ASSERT_NE(counts, nullptr) << body.Document.Describe();
    EXPECT_EQ(counts->Children.Elements.size(), 3u);
  }
  const std::string key = record->HostnameAndPort();
  std::vector<std::string> prefixes;
  // Log records captured by the fake server; their prefixes show that both the collector's and the
  // consumer's loggers carry the host key.
  for (const vantrel::LogPtr& r : server->Appended()) prefixes.push_back(r->Prefix);
  EXPECT_NE(std::find(prefixes.begin(), prefixes.end(), "cluster.chunks.collector-" + key), prefixes.end());
  EXPECT_NE(std::find(prefixes.begin(), prefixes.end(), "cluster.chunks.consumer-" + key), prefixes.end());
}

}  // namespace
}  // namespace components
