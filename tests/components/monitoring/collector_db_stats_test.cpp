// Database statistics against the fake database server: which databases are asked and in what order, replies
// kept byte for byte, one failing database failing the collection, the latency warning in virtual time, and the
// body without a hosts level.
#include "monitoring-agent/components/monitoring/collector_db_stats.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/monitoring/collection_budget.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "tests/support/body_decoder.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/fake_db_context.h"
#include "tests/support/payload_fakes.h"

namespace components {
namespace {

using namespace std::chrono_literals;
using testsupport::Encoded;
using testsupport::FakeReply;
using testsupport::MessageOf;
using vantrel::Level;
namespace bson = vexo::bson;
namespace fakedb = testsupport::fakedb;

// Debug level is set for each test so the "Finished collecting" message can be captured, and put
// back to Info afterwards.
class DBStatsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogLevel(static_cast<int32_t>(Level::Debug)); }
  void TearDown() override { SetLogLevel(static_cast<int32_t>(Level::Info)); }

  // The fake host answers as a standalone server with these databases.
  void Serve(std::vector<testsupport::FakeDatabase> databases) {
    // The databases are stored in the preset before ActAs, so the fake host serves this list.
    preset_.databases = std::move(databases);
    fake_.ActAs(preset_);
  }
  // A new collectable is built per call from the current logger_ and the fake clock, so swapping
  // logger_ between calls takes effect.
  vantrel::Result<std::shared_ptr<Packageable>> Collect(vantrel::Duration threshold = 6s) {
    DBStatsCollectable collectable(record_, threshold, logger_, clock_);
    return collectable.Collect(testsupport::FakeDbContext(fake_));
  }
  // Messages keeps only records at the given level, in the order they were appended.
  std::vector<std::string> Messages(Level level) const {
    std::vector<std::string> found;
    for (const vantrel::LogPtr& record : appender_->records()) {
      if (record->Level == level) found.push_back(record->Message());
    }
    return found;
  }

  testsupport::FakeDbServer server_;
  // fake_ refers into server_ and record_ is built from fake_, so these members must stay in this
  // declaration order.
  testsupport::FakeDbHost& fake_ = server_.AddHost();
  testsupport::FakeServerPreset preset_ = testsupport::PresetFor(testsupport::FakeServerKind::kStandalone);
  std::shared_ptr<Host> record_ = testsupport::FakeDbHostRecord(fake_);
  vantrel::FakeClock clock_;
  std::shared_ptr<testsupport::CapturingAppender> appender_ = std::make_shared<testsupport::CapturingAppender>();
  vantrel::Logger logger_ = DefaultLogger("metrics.dbstats.collector-test", {appender_});
};

TEST_F(DBStatsTest, AsksEveryNonEmptyDatabaseInByteOrderAndKeepsTheRepliesAsReceived) {
  // The true flag marks "test" as empty, so it is never asked. Byte order puts "Zeta" before
  // "admin" because uppercase letters sort before lowercase ones.
  Serve({{"local"}, {"admin"}, {"test", true}, {"Zeta"}});
  auto [payload, err] = Collect();
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(testsupport::CommandDatabases(fake_, "dbstats"), (std::vector<std::string>{"Zeta", "admin", "local"}));
  for (const testsupport::FakeRequest& request : fake_.Commands("dbstats")) {
    // Every request is exactly {dbstats: int32 1}, byte for byte.
    EXPECT_EQ(request.document.bytes(), Encoded(bson::Document{{"dbstats", int32_t{1}}}));
  }

  auto stats = std::dynamic_pointer_cast<DBStats>(payload);
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->hostnameAndPort, "127.0.0.1:" + std::to_string(fake_.Port()));
  EXPECT_EQ(stats->hostname, "127.0.0.1");
  EXPECT_EQ(stats->port, fake_.Port());
  std::vector<std::string> names;
  // The replies come back in the same byte order in which the databases were asked.
  for (const auto& [name, reply] : stats->Replies) {
    names.push_back(name);
    // Each kept reply equals the encoding of what the server sent, so it is stored as received.
    EXPECT_EQ(reply.bytes(), Encoded(fakedb::DbStatsReply(preset_, name))) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "admin", "local"}));
  EXPECT_FALSE(stats->Empty());
  // The count in the Info message covers only the databases asked, not the empty one.
  EXPECT_EQ(Messages(Level::Info), (std::vector<std::string>{"Collecting DB stats for 3 database(s)"}));
  EXPECT_EQ(Messages(Level::Debug), (std::vector<std::string>{"Finished collecting DB stats for 3 databases"}));
  EXPECT_TRUE(Messages(Level::Warn).empty());
}

TEST_F(DBStatsTest, OneFailingDatabaseFailsTheCollectionAndTheLaterOnesAreNotAsked) {
  Serve({{"a"}, {"b"}, {"c"}});
  // The queued replies are used in order: "a" succeeds and "b" fails with code 13, so "c" is never
  // reached.
  fake_.QueueReply("dbstats", FakeReply::Doc(fakedb::DbStatsReply(preset_, "a")));
  fake_.QueueReply("dbstats", FakeReply::Failure("not authorized on b to execute command { dbstats: 1 }", 13));
  auto [payload, err] = Collect();
  EXPECT_EQ(payload, nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<const vantrel::StackError>(err), nullptr);
  EXPECT_TRUE(MessageOf(err).starts_with("Failure on DB stats command for DB `b`: Err: "));
  EXPECT_NE(MessageOf(err).find("not authorized on b to execute command { dbstats: 1 }"), std::string::npos)
      << MessageOf(err);
  EXPECT_EQ(testsupport::CommandDatabases(fake_, "dbstats"), (std::vector<std::string>{"a", "b"}));
  // A failed collection logs no "Finished" debug message.
  EXPECT_TRUE(Messages(Level::Debug).empty());
}

// A dbstats reply of exactly this many bytes.
bson::Document ReplyOfSize(int64_t bytes) {
  // The reply is first encoded with empty padding to measure its overhead. A BSON string grows one
  // byte per character, so padding with bytes - bare characters hits the size exactly; this
  // requires bytes >= bare.
  bson::Document reply{{"db", "padded"}, {"padding", std::string()}, {"ok", 1.0}};
  const int64_t bare = static_cast<int64_t>(Encoded(reply).size());
  return bson::Document{{"db", "padded"}, {"padding", std::string(bytes - bare, 'p')}, {"ok", 1.0}};
}

// Databases "d00", "d01", ...
std::vector<testsupport::FakeDatabase> Numbered(int count) {
  std::vector<testsupport::FakeDatabase> databases;
  // The names are zero-padded to two digits so byte order matches numeric order.
  for (int i = 0; i < count; ++i) databases.push_back({vantrel::Sprintf("d%02d", i)});
  return databases;
}

TEST_F(DBStatsTest, RepliesPastTheBudgetFailTheCollectionAtTheFirstDatabaseOverIt) {
  // A tenth of the budget and a little more each: the tenth reply takes the collection past it.
  const int64_t replyBytes = kCollectionBudgetBytes / 10 + 1024;
  Serve(Numbered(20));
  fake_.SetHandler("dbstats", [&](const std::string&, const bson::Document&) { return ReplyOfSize(replyBytes); });
  auto [payload, err] = Collect();
  EXPECT_EQ(payload, nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<const vantrel::StackError>(err), nullptr);
  EXPECT_EQ(MessageOf(err), vantrel::Sprintf("Failure on DB stats: the replies held reach %d bytes at DB `d09`, past "
                                             "the budget of 16777216 bytes per collection",
                                             10 * replyBytes));
  // The walk stops there: the later databases are never asked.
  std::vector<std::string> asked;
  // Only d00 through d09 are asked.
  for (const testsupport::FakeDatabase& database : Numbered(10)) asked.push_back(database.name);
  EXPECT_EQ(testsupport::CommandDatabases(fake_, "dbstats"), asked);
  EXPECT_TRUE(Messages(Level::Debug).empty());
}

TEST_F(DBStatsTest, RepliesUpToTheBudgetAreKept) {
  // Two halves that exactly fill the budget are kept; one byte more fails, so reaching the budget
  // is allowed.
  const struct {
    int64_t lastReplyBytes;
    bool kept;
  } cases[] = {
      {kCollectionBudgetBytes / 2, true},
      {kCollectionBudgetBytes / 2 + 1, false},
  };
  Serve({{"a"}, {"b"}});
  for (const auto& c : cases) {
    // Two replies are queued in each iteration, and each Collect uses both.
    fake_.QueueReply("dbstats", FakeReply::Doc(ReplyOfSize(kCollectionBudgetBytes / 2)));
    fake_.QueueReply("dbstats", FakeReply::Doc(ReplyOfSize(c.lastReplyBytes)));
    auto [payload, err] = Collect();
    EXPECT_EQ(err == nullptr, c.kept) << c.lastReplyBytes;
    EXPECT_EQ(payload != nullptr, c.kept) << c.lastReplyBytes;
    if (payload) {
      EXPECT_EQ(std::dynamic_pointer_cast<DBStats>(payload)->Replies.size(), 2u);
    }
  }
}

TEST_F(DBStatsTest, AFailedListingAsksNoDatabase) {
  Serve({{"a"}});
  // When listing fails, no dbstats command is sent and nothing is logged, not even the Info count.
  fake_.SetReply("listDatabases", FakeReply::Failure("not authorized on admin to execute command", 13));
  auto [payload, err] = Collect();
  EXPECT_EQ(payload, nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<const vantrel::StackError>(err), nullptr);
  EXPECT_TRUE(MessageOf(err).starts_with("Failure on listing database names for DB stats. Err: `"));
  EXPECT_TRUE(MessageOf(err).ends_with("not authorized on admin to execute command`")) << MessageOf(err);
  EXPECT_TRUE(fake_.Commands("dbstats").empty());
  EXPECT_TRUE(appender_->records().empty());
}

TEST_F(DBStatsTest, AHostWithOnlyEmptyDatabasesGivesAnEmptyResult) {
  // Only empty databases give a non-null but Empty payload, with a count of 0.
  Serve({{"test", true}, {"scratch", true}});
  auto [payload, err] = Collect();
  ASSERT_EQ(err, nullptr);
  ASSERT_NE(payload, nullptr);
  EXPECT_TRUE(payload->Empty());
  EXPECT_TRUE(fake_.Commands("dbstats").empty());
  EXPECT_EQ(Messages(Level::Info), (std::vector<std::string>{"Collecting DB stats for 0 database(s)"}));
}

// The warning fires only when the time taken exceeds the threshold: 6s flat is quiet and 6001ms
// warns. A zero or negative threshold turns it off. The time taken prints with one decimal (9040ms
// as 9.0s, 95260ms as 95.3s); the threshold prints in forms like 6s, 1m30s and 1.5s.
TEST_F(DBStatsTest, TheLatencyWarningNamesTheDatabaseWhenItsCommandTookLongerThanTheThreshold) {
  const struct {
    vantrel::Duration threshold;
    vantrel::Duration took;
    std::vector<std::string> warnings;
  } cases[] = {
      {6s, 9040ms, {"DB stats against `admin` took 9.0s which exceeds warning threshold of 6s"}},
      {6s, 6s, {}},
      {6s, 6001ms, {"DB stats against `admin` took 6.0s which exceeds warning threshold of 6s"}},
      {0s, 9040ms, {}},
      {-1s, 1h, {}},
      {90s, 95260ms, {"DB stats against `admin` took 95.3s which exceeds warning threshold of 1m30s"}},
      {1500ms, 2s, {"DB stats against `admin` took 2.0s which exceeds warning threshold of 1.5s"}},
  };
  Serve({{"admin"}});
  for (const auto& c : cases) {
    // The handler advances the fake clock during the command, so the measured time equals took in
    // virtual time.
    fake_.SetHandler("dbstats", [this, took = c.took](const std::string& database, const bson::Document&) {
      clock_.Advance(took);
      return fakedb::DbStatsReply(preset_, database);
    });
    // Each case gets a new appender and logger so its warnings are checked alone.
    appender_ = std::make_shared<testsupport::CapturingAppender>();
    logger_ = DefaultLogger("metrics.dbstats.collector-test", {appender_});
    auto [payload, err] = Collect(c.threshold);
    ASSERT_EQ(err, nullptr);
    // A slow database keeps its reply.
    EXPECT_EQ(std::dynamic_pointer_cast<DBStats>(payload)->Replies.count("admin"), 1u);
    EXPECT_EQ(Messages(Level::Warn), c.warnings) << c.took.count();
  }
}

// The body's only top-level key is host:port, with no "hosts" level. Port is an Int32, and the
// empty "test" database is absent.
TEST_F(DBStatsTest, TheBodyIsKeyedByHostAndPortWithoutAHostsLevel) {
  Serve({{"admin"}, {"local"}, {"test", true}});
  auto [payload, err] = Collect();
  ASSERT_EQ(err, nullptr);
  BasicMarsher marshaler;
  testsupport::FakeCompressor compressor;
  auto [body, package_err] = payload->Package(marshaler, compressor);
  ASSERT_EQ(package_err, nullptr);
  auto [decoded, decode_err] = testsupport::DecodeBody(body);
  ASSERT_EQ(decode_err, nullptr) << decode_err->Error();
  EXPECT_EQ(decoded.Kind, testsupport::BodyKind::WholeCompressed);
  const std::string key = "127.0.0.1:" + std::to_string(fake_.Port());
  ASSERT_EQ(decoded.Document.Names(), (std::vector<std::string>{key}));
  const testsupport::BsonDocument& section = decoded.Document.Find(key)->Children;
  EXPECT_EQ(section.Names(), (std::vector<std::string>{"host", "port", "dbstats"}));
  EXPECT_EQ(section.Find("host")->Data, "127.0.0.1");
  EXPECT_EQ(section.Find("port")->Type, testsupport::bsontype::kInt32);
  EXPECT_EQ(section.Find("port")->Int32(), fake_.Port());
  const testsupport::BsonDocument& replies = section.Find("dbstats")->Children;
  EXPECT_EQ(replies.Names(), (std::vector<std::string>{"admin", "local"}));
  for (const testsupport::BsonElement& reply : replies.Elements) {
    EXPECT_EQ(reply.Type, testsupport::bsontype::kDocument);
    // Raw holds each reply's bytes inside the body, and they match what the server sent.
    EXPECT_EQ(reply.Raw, Encoded(fakedb::DbStatsReply(preset_, reply.Name))) << reply.Name;
  }
  ConsumerSettings settings = NewConsumerSettings(AgentParams{}, "https://central.example");
  // The URL is the settings' DBStatsUrl, whatever the parameters.
  EXPECT_EQ(payload->Url(settings), settings.DBStatsUrl());
  EXPECT_EQ(payload->TypeName(), "*components.DBStats");
}

TEST_F(DBStatsTest, APackagingFailureGivesNoBody) {
  Serve({{"admin"}});
  auto [payload, err] = Collect();
  ASSERT_EQ(err, nullptr);
  BasicMarsher marshaler;
  // This compressor fails, and the same error object must come back with an empty body.
  testsupport::FakeCompressor failing(1);
  auto [body, package_err] = payload->Package(marshaler, failing);
  EXPECT_EQ(package_err, failing.failure());
  EXPECT_TRUE(body.empty());
}

TEST(DBStatsCollectableTest, ReadsTheIntervalOfTheRecordItIsGiven) {
  DBStatsCollectable collectable(std::make_shared<Host>(), 6s, vantrel::Logger());
  EXPECT_EQ(collectable.Name(), "DB stats");
  // The interval is the record's DBStats value, not ListDatabases; a default Host gives 0.
  EXPECT_EQ(collectable.Interval(testsupport::RecordWithIntervals({.DBStats = 600000, .ListDatabases = 1})),
            600000);
  EXPECT_EQ(collectable.Interval(std::make_shared<Host>()), 0);
  // A default DBStats holds no replies and is Empty.
  EXPECT_TRUE(DBStats().Empty());
}

}  // namespace
}  // namespace components
