// The shard-chunk collection against the fake database server: the counts per (namespace, shard) pair across every
// cursor batch, in order of first appearance, as 64-bit integers; a host that is no router any more; failures that
// drop every count; the body (one compressed section per count) and the URL with the cluster id.
#include "monitoring-agent/components/monitoring/collector_shard_chunks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "monitoring-agent/components/settings/log_level.h"
#include "tests/support/body_decoder.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/fake_db_server.h"
#include "tests/support/fake_host_session.h"
#include "tests/support/payload_fakes.h"

namespace components {
namespace {

namespace bson = vexo::bson;
using testsupport::FakeServerKind;
using testsupport::PresetFor;

constexpr char kClusterId[] = "5627a1b2c3d4e5f60718293a";

// A StackError gives its Message field alone. Any other error gives Error(), and a null one gives
// "no error" so it can still be streamed into a failure message.
std::string MessageOf(const vantrel::Error& err) {
  if (auto stack = std::dynamic_pointer_cast<const vantrel::StackError>(err)) return stack->Message;
  return err ? err->Error() : "no error";
}

// A count as "ns/shard=count".
std::vector<std::string> Counts(const ShardChunks& chunks) {
  std::vector<std::string> counts;
  for (const ShardChunkCount& count : chunks.Counts) {
    counts.push_back(count.NS + "/" + count.Shard + "=" + std::to_string(count.Count));
  }
  return counts;
}

// A null bson::Value stands for an absent element: that key is removed from the chunk instead of
// being stored as null.
bson::Document Chunk(bson::Value ns, bson::Value shard) {
  bson::Document chunk{{"_id", "chunk"}, {"ns", std::move(ns)}, {"shard", std::move(shard)}, {"min", bson::Document{}}};
  // An absent element is given as null here and left out.
  for (const char* key : {"ns", "shard"}) {
    if (chunk.Find(key)->IsNull()) chunk.Remove(key);
  }
  return chunk;
}

class ShardChunksCollectTest : public ::testing::Test {
 protected:
  // The opened record gets the test's cluster id and the router type code, whatever the preset
  // makes the fake answer.
  void Start(FakeServerKind kind = FakeServerKind::kRouter) {
    vantrel::Error err = session_.Open(PresetFor(kind), [](Host& host) {
      host.ParentClusterId = *bson::ObjectId::FromHex(kClusterId);
      host.Types.Codes = std::vector<int64_t>{kHostTypeRouter};
    });
    ASSERT_EQ(err, nullptr) << MessageOf(err);
  }

  // A new collectable on each call. The cast gives null when the payload is not ShardChunks, so a
  // failed collection yields a null result with its error.
  vantrel::Result<std::shared_ptr<ShardChunks>> Collect() {
    ShardChunksCollectable collectable(session_.record, logger_);
    auto [payload, err] = collectable.Collect(session_.context);
    return {std::dynamic_pointer_cast<ShardChunks>(payload), err};
  }

  std::vector<std::string> Warnings() const {
    std::vector<std::string> warnings;
    for (const vantrel::LogPtr& record : log_->records()) {
      if (record->Level == vantrel::Level::Warn) warnings.push_back(record->Message());
    }
    return warnings;
  }

  testsupport::FakeDbServer server_;
  testsupport::FakeDbHost& fake_ = server_.AddHost();
  testsupport::FakeHostSession session_{fake_};
  std::shared_ptr<testsupport::CapturingAppender> log_ = std::make_shared<testsupport::CapturingAppender>();
  vantrel::Logger logger_ = DefaultLogger("cluster.chunks.collector-test", {log_});
};

// The preset's 260 chunks come as 120, 80 and 60 per pair. In batches of 37, 7 batches hold 259,
// so an 8th is needed: the query's own batch plus 7 get-mores. isMaster goes first, then the query
// with the ns and shard projection and no limit.
TEST_F(ShardChunksCollectTest, CountsEveryChunkAcrossTheCursorsBatchesInOrderOfFirstAppearance) {
  Start();
  fake_.SetBatchSize(37);
  auto [chunks, err] = Collect();
  ASSERT_EQ(err, nullptr) << MessageOf(err);
  ASSERT_NE(chunks, nullptr);
  EXPECT_EQ(Counts(*chunks),
            (std::vector<std::string>{"app.users/shard0000=120", "app.users/shard0001=80", "app.events/shard0000=60"}));
  const std::vector<std::string> sent = session_.Sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], R"(admin { "isMaster": int32 1 })");
  EXPECT_EQ(sent[1], R"(config.chunks {} projection { "ns": int32 1, "shard": int32 1 } n 0)");
  std::vector<testsupport::FakeRequest> requests = fake_.Requests();
  size_t getMores = 0;
  for (const testsupport::FakeRequest& request : requests) getMores += request.op == testsupport::FakeRequest::Op::kGetMore;
  EXPECT_EQ(getMores, 7u) << "260 chunks in batches of 37";
  // Reading the cursor to its end leaves no cursor open on the fake.
  EXPECT_EQ(fake_.OpenCursors(), 0);

  EXPECT_EQ(chunks->clusterId, kClusterId);
  EXPECT_EQ(chunks->hostnameAndPort, "127.0.0.1:" + std::to_string(fake_.Port()));
  EXPECT_EQ(chunks->hostname, "127.0.0.1");
  EXPECT_EQ(chunks->port, fake_.Port());
  // The isMaster reply is kept in the result, so its msg field travels along.
  EXPECT_EQ(chunks->IsMaster.GetString("msg"), "isdbgrid");
  EXPECT_TRUE(Warnings().empty());
}

// Pairs are kept as two texts: db.ab/c and db.a/bc join to the same string but count apart. A null
// shard and an int32 shard both count under an empty shard (db.a/=2), and an absent ns under an
// empty namespace. The order is that of first appearance: a.b/s0 counts 3.
TEST_F(ShardChunksCollectTest, PairsAreTheirTwoTextsWhateverTheirJoinedForm) {
  Start();
  fake_.SetCollection("config", "chunks",
                      {Chunk("a.b", "s0"), Chunk("c.d", "s0"), Chunk("a.b", "s1"), Chunk("a.b", "s0"),
                       Chunk("a.b", "s0"), Chunk("db.ab", "c"), Chunk("db.a", "bc"), Chunk("db.a", bson::Value()),
                       Chunk("db.a", int32_t{4}), Chunk(bson::Value(), "s0")});
  auto [chunks, err] = Collect();
  ASSERT_EQ(err, nullptr) << MessageOf(err);
  EXPECT_EQ(Counts(*chunks), (std::vector<std::string>{"a.b/s0=3", "c.d/s0=1", "a.b/s1=1", "db.ab/c=1", "db.a/bc=1",
                                                       "db.a/=2", "/s0=1"}));
}

// An empty chunks collection gives an empty result with no error and no warning.
TEST_F(ShardChunksCollectTest, ARouterWithoutChunksGivesAnEmptyResult) {
  Start();
  fake_.SetCollection("config", "chunks", {});
  auto [chunks, err] = Collect();
  ASSERT_EQ(err, nullptr) << MessageOf(err);
  EXPECT_TRUE(chunks->Empty());
  EXPECT_TRUE(Warnings().empty());
}

// A standalone host answers isMaster as no router. Only isMaster is sent, and the collection ends
// with an empty result and a warning, not an error.
TEST_F(ShardChunksCollectTest, AHostThatIsNoRouterAnyMoreOnlyWarns) {
  Start(FakeServerKind::kStandalone);
  auto [chunks, err] = Collect();
  ASSERT_EQ(err, nullptr) << MessageOf(err);
  EXPECT_TRUE(chunks->Empty());
  EXPECT_EQ(session_.Sent(), std::vector<std::string>{R"(admin { "isMaster": int32 1 })"});
  EXPECT_EQ(Warnings(), std::vector<std::string>{"Cannot collect shard chunks from `127.0.0.1:" +
                                                 std::to_string(fake_.Port()) + "`. Is no longer a quarns."});
}

// A failed isMaster gives no result and a StackError whose message keeps the server's error text.
TEST_F(ShardChunksCollectTest, AFailedIsMasterFailsTheCollection) {
  Start();
  fake_.SetReply("isMaster", testsupport::FakeReply::Failure("spoilt isMaster", 2));
  auto [chunks, err] = Collect();
  EXPECT_EQ(chunks, nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<const vantrel::StackError>(err), nullptr);
  EXPECT_TRUE(MessageOf(err).starts_with("Failure on isMaster command: Err: ")) << MessageOf(err);
  EXPECT_NE(MessageOf(err).find("spoilt isMaster"), std::string::npos) << MessageOf(err);
}

TEST_F(ShardChunksCollectTest, AFailingQueryOrCursorDropsEveryCount) {
  // Get-more failures first: a query failure set afterwards comes before any get-more.
  for (bool midway : {true, false}) {
    SCOPED_TRACE(midway ? "get-more" : "query");
    Start();
    // Batches of 50 make the preset's 260 chunks need get-mores, so the get-more failure is
    // reached.
    fake_.SetBatchSize(50);
    if (midway) {
      fake_.FailGetMore("config", "chunks", "spoilt cursor");
    } else {
      fake_.FailQueries("config", "chunks", "spoilt query", 13);
    }
    auto [chunks, err] = Collect();
    EXPECT_EQ(chunks, nullptr);
    ASSERT_NE(std::dynamic_pointer_cast<const vantrel::StackError>(err), nullptr);
    EXPECT_TRUE(MessageOf(err).starts_with("Failure while querying chunks. Err: `")) << MessageOf(err);
    EXPECT_NE(MessageOf(err).find(midway ? "spoilt cursor" : "spoilt query"), std::string::npos) << MessageOf(err);
    // In both cases the cursor is closed; the session is closed so the next Start opens a fresh
    // one.
    EXPECT_EQ(fake_.OpenCursors(), 0);
    session_.Close();
  }
}

// A chunk of a generated collection, as the chunks query returns it.
bson::RawDocument GeneratedChunk(int64_t index, std::string ns, std::string shard) {
  return bson::RawDocument(
      bson::Document{{"_id", index}, {"ns", std::move(ns)}, {"shard", std::move(shard)}}.Encode().value);
}

size_t GetMores(const testsupport::FakeDbHost& fake) {
  size_t getMores = 0;
  for (const testsupport::FakeRequest& request : fake.Requests()) {
    getMores += request.op == testsupport::FakeRequest::Op::kGetMore;
  }
  return getMores;
}

// maxGetMores bounds the get-mores after the batch that crosses each bound. Pairs: four batches of
// 25000 make exactly 100000 pairs, so the 100001st comes in the 5th batch, the 4th get-more. Text:
// each namespace alone is over 1048576 bytes, so sixteen pairs pass 16777216 (16 × 1048576) by the
// 4th batch of 4 at the latest.
TEST_F(ShardChunksCollectTest, ACursorOfEndlessNewPairsFailsAtTheBound) {
  struct Case {
    const char* name;
    int32_t batch;
    testsupport::FakeDocumentGenerator generate;
    std::string cause;
    size_t maxGetMores;  // past the batch that crosses the bound, nothing more is asked for
  };
  const std::string longName(size_t{1} << 20, 'n');
  const std::vector<Case> cases = {
      {"pairs", 25'000,
       [](int64_t i) { return GeneratedChunk(i, "app.c" + std::to_string(i), "shard0000"); },
       "more than 100000 distinct namespace/shard pairs", 4},
      {"text", 4,
       [&longName](int64_t i) { return GeneratedChunk(i, "app." + longName + std::to_string(i), "shard0000"); },
       "more than 16777216 bytes of namespace/shard pair text", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    fake_.SetBatchSize(c.batch);
    fake_.SetGeneratedCollection("config", "chunks", c.generate);
    auto [chunks, err] = Collect();
    EXPECT_EQ(chunks, nullptr);
    ASSERT_NE(std::dynamic_pointer_cast<const vantrel::StackError>(err), nullptr);
    EXPECT_EQ(MessageOf(err), "Failure while querying chunks. Err: `" + c.cause + "`");
    EXPECT_LE(GetMores(fake_), c.maxGetMores);
    // The cursor is killed after the failure; the wait lets the kill reach the fake.
    EXPECT_TRUE(fake_.WaitForOpenCursors(0)) << "the cursor is killed";
    session_.Close();
    // Cleared so GetMores counts only the next case.
    fake_.ClearRequests();
  }
}

// Index mod 4 picks pairs 0, 1, 0 and 2, so 2000000 chunks give 1000000, 500000 and 500000.
// Batches of 250000 make eight batches, and the generator ends the collection at kChunks with
// nullopt.
TEST_F(ShardChunksCollectTest, MillionsOfChunksOfFewPairsCountRight) {
  constexpr int64_t kChunks = 2'000'000;
  // Made once: the fake only copies them out.
  const std::vector<bson::RawDocument> chunks = {GeneratedChunk(0, "app.users", "shard0000"),
                                                 GeneratedChunk(1, "app.users", "shard0001"),
                                                 GeneratedChunk(2, "app.events", "shard0000")};
  Start();
  fake_.SetBatchSize(250'000);
  fake_.SetGeneratedCollection("config", "chunks", [&chunks](int64_t i) -> std::optional<bson::RawDocument> {
    if (i >= kChunks) return std::nullopt;
    // The third pair only every fourth time round: each pair has a count of its own.
    return chunks[i % 4 == 3 ? 2 : i % 2];
  });
  auto [counted, err] = Collect();
  ASSERT_EQ(err, nullptr) << MessageOf(err);
  EXPECT_EQ(Counts(*counted), (std::vector<std::string>{"app.users/shard0000=1000000", "app.users/shard0001=500000",
                                                        "app.events/shard0000=500000"}));
}

// Two collections of the record without an id send nothing, give empty results and warn only once.
// The record with the id is then walked and gives its three pairs. Losing the id again warns a
// second time, so a warning comes once for each loss.
TEST_F(ShardChunksCollectTest, OnlyARecordInForceWithAClusterIdIsWalkedAndItsLossWarnsOnce) {
  Start();
  auto withoutId = std::make_shared<Host>(*session_.record);
  // Resetting the copy's ParentClusterId gives the record without an id, while host and port stay
  // the same.
  withoutId->ParentClusterId = bson::ObjectId();
  const std::string key = session_.record->HostnameAndPort();
  ShardChunksCollectable collectable(withoutId, logger_);
  for (int round = 0; round < 2; ++round) {
    collectable.Interval(withoutId);
    auto [payload, err] = collectable.Collect(session_.context);
    ASSERT_EQ(err, nullptr) << MessageOf(err);
    EXPECT_TRUE(payload->Empty());
  }
  EXPECT_TRUE(session_.Sent().empty()) << "nothing is asked of a router without a cluster id";
  EXPECT_EQ(Warnings(), std::vector<std::string>{"Not collecting shard chunks of `" + key +
                                                 "`: the host has no parent cluster id."});

  collectable.Interval(session_.record);
  auto [payload, err] = collectable.Collect(session_.context);
  ASSERT_EQ(err, nullptr) << MessageOf(err);
  auto chunks = std::dynamic_pointer_cast<ShardChunks>(payload);
  EXPECT_EQ(chunks->clusterId, kClusterId);
  EXPECT_EQ(chunks->Counts.size(), 3u);

  collectable.Interval(withoutId);
  EXPECT_TRUE(collectable.Collect(session_.context).value->Empty());
  EXPECT_EQ(Warnings().size(), 2u) << "the id was lost once more";
}

// Each count becomes its own binary section of subtype 0 that the decoder inflates, in the given
// order. The count is int64, which holds 1 << 40 = 1099511627776, while the port is int32.
TEST(ShardChunksPackageTest, EachCountTravelsInASectionOfItsOwnInOrder) {
  ShardChunks chunks;
  chunks.clusterId = kClusterId;
  chunks.hostnameAndPort = "router1:24500";
  chunks.hostname = "router1";
  chunks.port = 24500;
  chunks.Counts = {{3, "a.b", "s0"}, {1, "c.d", "s0"}, {int64_t{1} << 40, "a.b", "s1"}};
  BasicMarsher marshaler;
  testsupport::FakeCompressor compressor;
  auto [body, err] = chunks.Package(marshaler, compressor);
  ASSERT_EQ(err, nullptr) << MessageOf(err);
  auto [decoded, decodeErr] = testsupport::DecodeBody(body);
  ASSERT_EQ(decodeErr, nullptr) << decodeErr->Error();
  EXPECT_EQ(decoded.Kind, testsupport::BodyKind::Plain);
  EXPECT_EQ(decoded.Document.Names(), std::vector<std::string>{"hosts"});
  const testsupport::BsonElement* section = decoded.Document.Path("hosts.router1:24500");
  ASSERT_NE(section, nullptr) << decoded.Document.Describe();
  EXPECT_EQ(section->Children.Names(), (std::vector<std::string>{"host", "port", "shardChunkCounts"}));
  EXPECT_EQ(section->Children.Find("port")->Type, testsupport::bsontype::kInt32);
  std::vector<std::string> counts;
  for (const testsupport::BsonElement& count : section->Children.Find("shardChunkCounts")->Children.Elements) {
    EXPECT_EQ(count.Type, testsupport::bsontype::kBinary);
    EXPECT_EQ(count.Subtype, 0);
    counts.push_back(count.InflatedDocument.Describe());
  }
  EXPECT_EQ(counts, (std::vector<std::string>{
                        R"({ "count": int64 3, "ns": string "a.b", "shard": string "s0" })",
                        R"({ "count": int64 1, "ns": string "c.d", "shard": string "s0" })",
                        R"({ "count": int64 1099511627776, "ns": string "a.b", "shard": string "s1" })",
                    }));

  AgentParams params;
  params.GroupId = "g1";
  const ConsumerSettings settings = NewConsumerSettings(params, "https://central.example");
  // The URL carries the group id and the cluster id ahead of the query string.
  EXPECT_TRUE(chunks.Url(settings).starts_with(std::string("https://central.example/ping/v2/g1/metrics/clusters/") +
                                               kClusterId + "/shardchunks?"))
      << chunks.Url(settings);

  // FakeCompressor(2) fails the second count's section. The whole package then fails with that
  // error and an empty body, instead of dropping one count.
  testsupport::FakeCompressor failing(2);
  auto [nothing, failure] = chunks.Package(marshaler, failing);
  EXPECT_EQ(failure, failing.failure());
  EXPECT_TRUE(nothing.empty());
}

// The projection asks for ns and shard only, each as int32 1.
TEST(ShardChunksProjectionTest, AsksForTheNamespaceAndTheShardOnly) {
  auto [projection, err] = testsupport::ParseBson(shardChunksProjection().bytes());
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(projection.Describe(), R"({ "ns": int32 1, "shard": int32 1 })");
}

}  // namespace
}  // namespace components
