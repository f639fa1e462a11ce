// The profiler kind: what it asks each database, which entries it reads in each window and how the window moves,
// what its failures give, and the body as an independent decoder reads it.
#include "monitoring-agent/components/monitoring/collector_profiler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/body_decoder.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/collector_kind_fixture.h"
#include "tests/support/fake_db_server.h"
#include "tests/support/payload_fakes.h"

namespace components {
namespace {

using namespace std::chrono_literals;
namespace bson = vexo::bson;
using testsupport::FakeProfiledDatabase;
using testsupport::FakeReply;

// The window start that a fresh collectable queries with; it is the zero time that the log lines
// print.
constexpr int64_t kZeroTimeMillis = -62135596800000;
// The fake server's clock at first: 2015-10-21T07:28:00Z.
constexpr int64_t kServerMillis = 1445412480000;

// The _id numbers of entries, as the fake's entries name them.
std::vector<int> EntryNumbers(const std::vector<bson::RawDocument>& entries) {
  std::vector<int> numbers;
  for (const bson::RawDocument& entry : entries) {
    auto [document, err] = bson::Document::Decode(entry);
    const bson::Document* query = err ? nullptr : document.GetDocument("query");
    numbers.push_back(query ? static_cast<int>(query->GetInt64("_id").value_or(-1)) : -1);
  }
  return numbers;
}

// Inclusive on both ends: Descending(49, 30) gives twenty numbers, 49 down to 30.
std::vector<int> Descending(int from, int to) {
  std::vector<int> numbers;
  for (int n = from; n >= to; --n) numbers.push_back(n);
  return numbers;
}

// Standalone fixture in which only app (level 1, 50 entries a minute before server time) and quiet
// (level 0) exist, so every command of a collection is predictable.
class ProfilerCollectableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    preset_.local_time = bson::DateTime{kServerMillis};
    // Only the profiled databases, so each collection's commands are known in full.
    preset_.databases.clear();
    preset_.profiled = {FakeProfiledDatabase{"app", 1, Entries("app.users", 50, kServerMillis - 60'000), {}},
                        FakeProfiledDatabase{"quiet", 0, {}, {}}};
    host_.ActAs(preset_);
    context_ = testsupport::ContextOn(host_);
    ASSERT_NE(context_, nullptr);
    // The wall clock is read only when the server's time is missing; 1500000000000 ms is what such
    // a window must start at.
    clock_.SetWallNow(vantrel::WallTime(std::chrono::milliseconds(1500000000000)));
  }

  static std::vector<bson::Document> Entries(const std::string& ns, int count, int64_t firstMillis) {
    return testsupport::fakedb::ProfileEntries(ns, count, bson::DateTime{firstMillis});
  }

  // A max of 0 stands for the default, which is 20 entries as the tests below show.
  std::unique_ptr<ProfilerDatabasesCollectable> Collectable(int64_t max = 0) {
    return std::make_unique<ProfilerDatabasesCollectable>(testsupport::HostRecordOf(host_), max,
                                                          testsupport::CapturingLogger(appender_), clock_);
  }

  // Fails the test on an error and returns null when the payload is missing or is not
  // ProfilerDatabases.
  std::shared_ptr<ProfilerDatabases> Collect(ProfilerDatabasesCollectable& collectable) {
    auto [payload, err] = collectable.Collect(context_);
    EXPECT_EQ(err, nullptr) << err->Error();
    return std::dynamic_pointer_cast<ProfilerDatabases>(payload);
  }

  // The query documents sent to the database's system.profile, in order.
  std::vector<bson::Document> ProfileQueries(const std::string& database) {
    std::vector<bson::Document> queries;
    for (const testsupport::FakeRequest& request : host_.Requests()) {
      if (request.op != testsupport::FakeRequest::Op::kQuery || request.database != database ||
          request.collection != "system.profile") {
        continue;
      }
      queries.push_back(bson::Document::Decode(request.document).value);
    }
    return queries;
  }

  // The exact query expected: entries with ts at or after the start, in reverse natural order, so
  // the newest come first.
  static bson::Document WindowQuery(int64_t sinceMillis) {
    return bson::Document{{"$query", bson::Document{{"ts", bson::Document{{"$gte", bson::DateTime{sinceMillis}}}}}},
                          {"$orderby", bson::Document{{"$natural", int32_t{-1}}}}};
  }

  // Collects numberToReturn of each system.profile query on the database; in the legacy query
  // protocol a negative value asks for one batch and closes the cursor.
  std::vector<int32_t> Limits(const std::string& database) {
    std::vector<int32_t> limits;
    for (const testsupport::FakeRequest& request : host_.Requests()) {
      if (request.op == testsupport::FakeRequest::Op::kQuery && request.database == database &&
          request.collection == "system.profile") {
        limits.push_back(request.number_to_return);
      }
    }
    return limits;
  }

  // Declared before host_, so the server exists when host_ binds to the host it adds.
  testsupport::FakeDbServer server_;
  testsupport::FakeDbHost& host_ = server_.AddHost();
  testsupport::FakeServerPreset preset_ = testsupport::PresetFor(testsupport::FakeServerKind::kStandalone);
  SessionContextPtr context_;
  vantrel::FakeClock clock_;
  std::shared_ptr<testsupport::CapturingAppender> appender_ = std::make_shared<testsupport::CapturingAppender>();
};

TEST_F(ProfilerCollectableTest, TheFirstCollectionReadsTheNewestTwentyEntriesAndEveryStatus) {
  auto collectable = Collectable();
  // Requests before this mark belong to the fixture's setup and are not counted.
  const size_t marker = host_.Requests().size();
  std::shared_ptr<ProfilerDatabases> result = Collect(*collectable);
  ASSERT_NE(result, nullptr);

  // Build information and names on admin, the server's time, then each database in byte order; only a profiled
  // one is queried.
  EXPECT_EQ(testsupport::CommandsSince(host_, marker),
            (std::vector<std::string>{"admin.buildInfo", "admin.listDatabases", "admin.isMaster", "app.profile",
                                      "query app.system.profile", "quiet.profile"}));
  for (const testsupport::FakeRequest& request : host_.Commands("profile")) {
    // profile -1 reads the current level without changing it.
    EXPECT_EQ(request.document.bytes(), (bson::Document{{"profile", int32_t{-1}}}.Encode().value));
  }
  // The first window starts at the zero time.
  EXPECT_EQ(ProfileQueries("app"), (std::vector<bson::Document>{WindowQuery(kZeroTimeMillis)}));
  // Max 0 becomes 20, sent as -20.
  EXPECT_EQ(Limits("app"), (std::vector<int32_t>{-20}));

  EXPECT_EQ(result->hostnameAndPort, "127.0.0.1:" + std::to_string(host_.Port()));
  EXPECT_EQ(result->hostname, "127.0.0.1");
  EXPECT_EQ(result->port, host_.Port());
  ASSERT_EQ(result->ProfilerData.size(), 1u);
  // The twenty newest of fifty, 49 down to 30.
  EXPECT_EQ(EntryNumbers(result->ProfilerData.at("app")), Descending(49, 30));
  // Statuses lose their ok; a database with profiling off has a status and no entries.
  ASSERT_EQ(result->ProfilerStatuses.size(), 2u);
  EXPECT_EQ(result->ProfilerStatuses.at("app"), (bson::Document{{"was", int32_t{1}}, {"slowms", int32_t{100}}}));
  EXPECT_EQ(result->ProfilerStatuses.at("quiet"), (bson::Document{{"was", int32_t{0}}, {"slowms", int32_t{100}}}));
  // BuildInfo holds the fake's buildInfo reply as it was sent.
  EXPECT_EQ(bson::Document::Decode(result->BuildInfo).value, testsupport::fakedb::BuildInfoReply(preset_));

  // The last line shows the window moving from the zero time to the server time read from
  // isMaster.
  EXPECT_EQ(testsupport::LeveledMessages(*appender_),
            (std::vector<std::string>{
                "debug Retrieving at most 20 profiling entries since 0001-01-01T00:00:00.000Z",
                "debug Returning 20 profiler entries since 0001-01-01T00:00:00.000Z for database `app`",
                "debug Updating next profiler entry timestamp from 0001-01-01T00:00:00.000Z to "
                "2015-10-21T07:28:00.000Z",
            }));
  EXPECT_EQ(collectable->Name(), "profiler");
  Intervals intervals;
  intervals.Profiler = 60000;
  intervals.HostLogs = 30000;
  // Interval takes the Profiler value from the record's intervals and ignores HostLogs.
  EXPECT_EQ(collectable->Interval(testsupport::HostRecordOf(host_, intervals)), 60000);
}

TEST_F(ProfilerCollectableTest, TheMaximumBoundsEachDatabasesEntriesWhateverItsSign) {
  // Small batches: a positive limit is followed across them, and still stops at its count.
  host_.SetBatchSize(2);
  // Each case gives the setting, the number logged, the limit sent and the entries kept. 0 gives
  // 20 and -20. 5 gives -5. -5 is logged as -5 but sent as +5, which is followed over batches of
  // two. 100 is capped by the 50 entries that exist. 2^40 is sent as -2147483647.
  const struct {
    int64_t setting;
    int64_t logged;
    int32_t limit;
    size_t entries;
  } cases[] = {
      {0, 20, -20, 20}, {5, 5, -5, 5}, {-5, -5, 5, 5}, {100, 100, -100, 50}, {int64_t{1} << 40, int64_t{1} << 40,
                                                                              -2147483647, 50},
  };
  for (const auto& c : cases) {
    // A fresh appender per case, so front() is this collection's first line.
    appender_ = std::make_shared<testsupport::CapturingAppender>();
    const size_t queriesBefore = Limits("app").size();
    std::shared_ptr<ProfilerDatabases> result = Collect(*Collectable(c.setting));
    ASSERT_NE(result, nullptr);
    // Descending(49, 50 - entries): for 5 entries that is 49 to 45.
    EXPECT_EQ(EntryNumbers(result->ProfilerData.at("app")), Descending(49, 50 - static_cast<int>(c.entries)))
        << c.setting;
    ASSERT_EQ(Limits("app").size(), queriesBefore + 1);
    EXPECT_EQ(Limits("app").back(), c.limit) << c.setting;
    EXPECT_EQ(testsupport::LeveledMessages(*appender_).front(),
              "debug Retrieving at most " + std::to_string(c.logged) +
                  " profiling entries since 0001-01-01T00:00:00.000Z");
  }
  // Every cursor is closed, including those of the positive limit that spanned several batches.
  EXPECT_TRUE(host_.WaitForOpenCursors(0));
}

// A server that answers every entry whatever the limit: only the newest of them, as many as asked for, are kept
// and posted.
TEST_F(ProfilerCollectableTest, AServerThatIgnoresTheLimitHasOnlyTheLimitsNumberKeptAndPosted) {
  // 2000 entries starting an hour before server time, far more than any limit.
  preset_.profiled[0].entries = Entries("app.users", 2000, kServerMillis - 3'600'000);
  host_.ActAs(preset_);
  // The fake returns every entry whatever the limit, so any trimming happens in the collector.
  host_.IgnoreLimit("app", "system.profile");
  const struct {
    int64_t setting;
    int entries;
  } cases[] = {{0, 20}, {5, 5}, {-5, 5}};
  for (const auto& c : cases) {
    std::shared_ptr<ProfilerDatabases> result = Collect(*Collectable(c.setting));
    ASSERT_NE(result, nullptr);
    // Trimmed to the limit, keeping the newest: for 5, the numbers 1999 to 1995.
    EXPECT_EQ(EntryNumbers(result->ProfilerData.at("app")), Descending(1999, 2000 - c.entries)) << c.setting;

    BasicMarsher marshaler;
    testsupport::FakeCompressor compressor;
    auto [body, err] = result->Package(marshaler, compressor);
    ASSERT_EQ(err, nullptr) << err->Error();
    auto [decoded, decodeErr] = testsupport::DecodeBody(body);
    ASSERT_EQ(decodeErr, nullptr) << decodeErr->Error();
    const testsupport::BsonElement* posted =
        decoded.Document.HostPath("127.0.0.1:" + std::to_string(host_.Port()), "dbProfileData.app");
    ASSERT_NE(posted, nullptr);
    ASSERT_EQ(posted->Children.Elements.size(), static_cast<size_t>(c.entries)) << c.setting;
    // The first posted entry is the newest.
    EXPECT_EQ(posted->Children.Path("0.query._id")->Int32(), 1999);
  }
}

// Entries of about 2 MB per database: the ninth database takes the collection past the budget.
TEST_F(ProfilerCollectableTest, RepliesPastTheBudgetFailTheCollectionAndTheWindowStillMoves) {
  preset_.profiled.clear();
  for (int i = 0; i < 12; ++i) {
    std::vector<bson::Document> entries = Entries(vantrel::Sprintf("p%02d.c", i), 20, kServerMillis - 60'000);
    // 20 entries of 100,000 padding bytes make about 2,000,000 bytes per database. Eight databases
    // hold about 16,000,000, under 16777216, and the ninth, p08, brings about 18,000,000, past it.
    for (bson::Document& entry : entries) entry.Set("padding", std::string(100'000, 'p'));
    preset_.profiled.push_back(FakeProfiledDatabase{vantrel::Sprintf("p%02d", i), 1, std::move(entries), {}});
  }
  host_.ActAs(preset_);
  auto collectable = Collectable();
  auto [payload, err] = collectable->Collect(context_);
  EXPECT_EQ(payload, nullptr);
  // A failure of the whole collection comes as a StackError with no payload.
  ASSERT_NE(std::dynamic_pointer_cast<const vantrel::StackError>(err), nullptr);
  const std::string message = testsupport::MessageOf(err);
  EXPECT_TRUE(message.starts_with("Failure on profiler: the replies held reach ")) << message;
  EXPECT_TRUE(message.ends_with(" bytes at DB `p08`, past the budget of 16777216 bytes per collection")) << message;
  // The walk stops there.
  std::vector<std::string> asked;
  for (const testsupport::FakeRequest& request : host_.Commands("profile")) asked.push_back(request.database);
  // p08 is still asked its level, but the walk stops before p09 through p11.
  EXPECT_EQ(asked, (std::vector<std::string>{"p00", "p01", "p02", "p03", "p04", "p05", "p06", "p07", "p08"}));
  EXPECT_TRUE(ProfileQueries("p09").empty());

  // The next window starts at the server time the failed collection read.
  preset_.profiled.resize(1);
  host_.ActAs(preset_);
  ASSERT_NE(Collect(*collectable), nullptr);
  // The failed collection still moved the window to the server time it had read.
  EXPECT_EQ(ProfileQueries("p00").back(), WindowQuery(kServerMillis));
}

TEST_F(ProfilerCollectableTest, EachWindowStartsAtTheServerTimeReadInThePreviousCollection) {
  auto collectable = Collectable();
  ASSERT_NE(Collect(*collectable), nullptr);

  // Entries written since: one exactly at the server time read before (it passes "$gte" again) and two after.
  std::vector<bson::Document> entries = Entries("app.users", 50, kServerMillis - 60'000);
  // Three entries at exactly the previous server time, each renumbered from 100.
  std::vector<bson::Document> later = Entries("app.orders", 3, kServerMillis);
  for (size_t i = 0; i < later.size(); ++i) {
    later[i].Set("query", bson::Document{{"_id", int32_t{100 + static_cast<int32_t>(i)}}});
    entries.push_back(later[i]);
  }
  preset_.profiled[0].entries = entries;
  // The server clock is two minutes on, so that time becomes the third window's start.
  preset_.local_time = bson::DateTime{kServerMillis + 120'000};
  host_.ActAs(preset_);

  std::shared_ptr<ProfilerDatabases> second = Collect(*collectable);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ProfileQueries("app").back(), WindowQuery(kServerMillis));
  // Only the new entries, newest first; the fifty older ones fall before the window.
  EXPECT_EQ(EntryNumbers(second->ProfilerData.at("app")), (std::vector<int>{102, 101, 100}));

  // Nothing new: the statuses are still sent, without entries.
  std::shared_ptr<ProfilerDatabases> third = Collect(*collectable);
  ASSERT_NE(third, nullptr);
  // The third window starts at the time read by the second collection.
  EXPECT_EQ(ProfileQueries("app").back(), WindowQuery(kServerMillis + 120'000));
  EXPECT_TRUE(third->ProfilerData.empty());
  EXPECT_EQ(third->ProfilerStatuses.size(), 2u);
  // Not empty because statuses are present, even with no entries.
  EXPECT_FALSE(third->Empty());
}

TEST_F(ProfilerCollectableTest, WithoutTheServersTimeTheWallClockStartsTheNextWindow) {
  // The isMaster reply then carries no localTime.
  preset_.is_master_local_time = false;
  host_.ActAs(preset_);
  auto collectable = Collectable();
  ASSERT_NE(Collect(*collectable), nullptr);
  const std::vector<std::string> messages = testsupport::LeveledMessages(*appender_);
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "warn Failure obtaining localTime from server. Using wall clock time instead. Err: `No "
                      "localTime found in isMaster: {isMaster: 1}`"),
            messages.end())
      << ::testing::PrintToString(messages);
  ASSERT_NE(Collect(*collectable), nullptr);
  // The second window starts at the wall clock time set in SetUp.
  EXPECT_EQ(ProfileQueries("app").back(), WindowQuery(1500000000000));

  // A localTime that is no date counts as none.
  host_.SetHandler("isMaster", [this](const std::string&, const bson::Document&) {
    bson::Document reply = testsupport::fakedb::IsMasterReply(preset_, host_.Address());
    // localTime sent as a 64-bit integer rather than a date.
    reply.Append("localTime", int64_t{kServerMillis});
    return reply;
  });
  clock_.SetWallNow(vantrel::WallTime(std::chrono::milliseconds(1600000000000)));
  ASSERT_NE(Collect(*collectable), nullptr);
  // The first collection reads the bad localTime and falls back to the wall clock; the second
  // shows the window it produced.
  ASSERT_NE(Collect(*collectable), nullptr);
  EXPECT_EQ(ProfileQueries("app").back(), WindowQuery(1600000000000));
}

TEST_F(ProfilerCollectableTest, ADatabaseThatFailsIsPassedOverAndTheWindowStillMoves) {
  // Six databases, each failing differently: a status without ok, a 64-bit level, a double level,
  // a refused profile command, a failing query, and one that works.
  preset_.profiled = {
      FakeProfiledDatabase{"a_no_ok", 1, Entries("a_no_ok.c", 2, kServerMillis), bson::Document{{"was", int32_t{1}}}},
      FakeProfiledDatabase{"b_wide", 1, Entries("b_wide.c", 2, kServerMillis),
                           bson::Document{{"was", int64_t{2}}, {"ok", 1.0}}},
      FakeProfiledDatabase{"c_double", 1, Entries("c_double.c", 2, kServerMillis),
                           bson::Document{{"was", 2.0}, {"ok", 1.0}}},
      FakeProfiledDatabase{"d_refused", 1, Entries("d_refused.c", 2, kServerMillis), {}},
      FakeProfiledDatabase{"e_unreadable", 2, Entries("e_unreadable.c", 2, kServerMillis), {}},
      FakeProfiledDatabase{"f_fine", 2, Entries("f_fine.c", 2, kServerMillis), {}},
  };
  host_.ActAs(preset_);
  host_.SetHandler("profile", [this](const std::string& database, const bson::Document&) {
    if (database == "d_refused") return bson::Document{{"ok", 0.0}, {"errmsg", "not authorized on d_refused"}};
    return testsupport::fakedb::ProfileStatusReply(preset_, database);
  });
  // The e_unreadable database's system.profile query fails, but its status is still kept.
  host_.FailQueries("e_unreadable", "system.profile", "unreadable profile");
  auto collectable = Collectable();
  std::shared_ptr<ProfilerDatabases> result = Collect(*collectable);
  ASSERT_NE(result, nullptr);

  std::vector<std::string> statuses;
  for (const auto& [name, status] : result->ProfilerStatuses) statuses.push_back(name);
  // Statuses in sorted name order; a_no_ok and d_refused have none because their level could not
  // be obtained.
  EXPECT_EQ(statuses, (std::vector<std::string>{"b_wide", "c_double", "e_unreadable", "f_fine"}));
  // Levels that are not 32-bit integers count as off: no query.
  EXPECT_TRUE(ProfileQueries("b_wide").empty());
  EXPECT_TRUE(ProfileQueries("c_double").empty());
  std::vector<std::string> withEntries;
  for (const auto& [name, entries] : result->ProfilerData) withEntries.push_back(name);
  // Only f_fine is both profiled at a 32-bit level and queried successfully.
  EXPECT_EQ(withEntries, (std::vector<std::string>{"f_fine"}));

  const std::vector<std::string> messages = testsupport::LeveledMessages(*appender_);
  const std::vector<std::string> expected = {
      "error Failure obtaining profiling level for database `a_no_ok`. Err: `profiler status not ok: {was: 1}`",
      "error Failure obtaining profiling level for database `d_refused`. Err: `not authorized on d_refused`",
      "warn Failure querying system.profile for database `e_unreadable`. Continuing on. Err: unreadable profile",
  };
  for (const std::string& line : expected) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end())
        << line << "\n" << ::testing::PrintToString(messages);
  }
  ASSERT_NE(Collect(*collectable), nullptr);
  // The window moved although some databases failed.
  EXPECT_EQ(ProfileQueries("f_fine").back(), WindowQuery(kServerMillis));
}

TEST_F(ProfilerCollectableTest, BuildInfoOrTheDatabaseNamesFailingFailsTheCollectionAndKeepsTheWindow) {
  const struct {
    std::string command;
    std::string message;
  } cases[] = {
      {"buildInfo", "Failure getting buildInfo for profiler: Err: no build info"},
      {"listDatabases", "Failure listing databases for profiler: Err: no build info"},
  };
  for (const auto& c : cases) {
    auto collectable = Collectable();
    // A one-time failure for the next such command, so the following collection succeeds.
    host_.QueueReply(c.command, FakeReply::Failure("no build info", 8));
    auto [payload, err] = collectable->Collect(context_);
    EXPECT_EQ(payload, nullptr);
    // The failure ends the collection as a StackError with no payload.
    ASSERT_NE(std::dynamic_pointer_cast<const vantrel::StackError>(err), nullptr) << c.command;
    EXPECT_EQ(testsupport::MessageOf(err), c.message);
    // The next collection reads from the zero time again.
    ASSERT_NE(Collect(*collectable), nullptr);
    // The failed collection did not move the window, so the retry reads from the zero time again.
    EXPECT_EQ(ProfileQueries("app").back(), WindowQuery(kZeroTimeMillis)) << c.command;
  }
}

TEST_F(ProfilerCollectableTest, AServerWithoutDatabasesGivesAnEmptyResult) {
  // A second host with no databases at all, with its own context and collectable.
  testsupport::FakeDbHost& bare = server_.AddHost();
  testsupport::FakeServerPreset empty = testsupport::PresetFor(testsupport::FakeServerKind::kStandalone);
  empty.databases.clear();
  bare.ActAs(empty);
  context_ = testsupport::ContextOn(bare);
  ProfilerDatabasesCollectable collectable(testsupport::HostRecordOf(bare), 0, testsupport::CapturingLogger(appender_),
                                           clock_);
  auto [payload, err] = collectable.Collect(context_);
  ASSERT_EQ(err, nullptr) << err->Error();
  // No error, and the payload reports itself empty.
  EXPECT_TRUE(payload->Empty());
}

TEST(ProfilerDatabases, TheBodyIsTheWholeCompressedHostDocumentInElementOrder) {
  ProfilerDatabases result("db1.example:24500", "db1.example", 24500);
  // Empty stays true with only BuildInfo set; a status makes it false.
  EXPECT_TRUE(result.Empty());
  result.BuildInfo = bson::RawDocument(bson::Document{{"version", "3.0.7"}, {"ok", 1.0}}.Encode().value);
  EXPECT_TRUE(result.Empty());
  result.ProfilerStatuses["app"] = bson::Document{{"was", int32_t{1}}, {"slowms", int32_t{100}}};
  EXPECT_FALSE(result.Empty());
  std::vector<bson::RawDocument> entries;
  for (const bson::Document& entry :
       testsupport::fakedb::ProfileEntries("app.users", 2, bson::DateTime{kServerMillis})) {
    // Inserting at the front reverses the two entries, newest (_id 1) first, as the collector
    // keeps them.
    entries.insert(entries.begin(), bson::RawDocument(entry.Encode().value));
  }
  result.ProfilerData["app"] = entries;

  BasicMarsher marshaler;
  testsupport::FakeCompressor compressor;
  auto [body, err] = result.Package(marshaler, compressor);
  ASSERT_EQ(err, nullptr) << err->Error();
  auto [decoded, decodeErr] = testsupport::DecodeBody(body);
  ASSERT_EQ(decodeErr, nullptr) << decodeErr->Error();
  // The whole document is compressed as one, unlike the munin body, which is plain with a
  // compressed section.
  EXPECT_EQ(decoded.Kind, testsupport::BodyKind::WholeCompressed);
  const testsupport::BsonDocument& hosts = decoded.Document.Find("hosts")->Children;
  ASSERT_EQ(hosts.Names(), (std::vector<std::string>{"db1.example:24500"}));
  const testsupport::BsonDocument& section = hosts.Elements[0].Children;
  EXPECT_EQ(section.Names(),
            (std::vector<std::string>{"host", "port", "buildInfo", "dbProfiling", "dbProfileData"}));
  // Port is written as a 32-bit integer.
  EXPECT_EQ(section.Find("port")->Type, testsupport::bsontype::kInt32);
  EXPECT_EQ(section.Path("buildInfo.version")->Data, "3.0.7");
  EXPECT_EQ(section.Path("dbProfiling.app")->Children.Names(), (std::vector<std::string>{"was", "slowms"}));
  EXPECT_EQ(section.Path("dbProfiling.app.was")->Type, testsupport::bsontype::kInt32);
  const testsupport::BsonElement* data = section.Path("dbProfileData.app");
  ASSERT_EQ(data->Type, testsupport::bsontype::kArray);
  ASSERT_EQ(data->Children.Elements.size(), 2u);
  // Kept as they came, newest first, each value with its type.
  EXPECT_EQ(data->Children.Path("0.query._id")->Int32(), 1);
  EXPECT_EQ(data->Children.Path("1.query._id")->Int32(), 0);
  EXPECT_EQ(data->Children.Path("0.ts")->Type, testsupport::bsontype::kDateTime);
  // Each entry's values keep their BSON types through packaging.
  EXPECT_EQ(data->Children.Path("0.nscanned")->Type, testsupport::bsontype::kInt64);

  EXPECT_EQ(result.Url(testsupport::PostingSettings()), testsupport::PostingSettings().ProfilerUrl());
  EXPECT_EQ(result.TypeName(), "*components.ProfilerDatabases");
}

TEST(ProfilerTexts, TimesAndDocumentsAsTheProfilerShowsThem) {
  // The zero time, millisecond precision and a time before the epoch are all printed in the same
  // fixed form.
  EXPECT_EQ(ProfilerTimeText(bson::Time()), "0001-01-01T00:00:00.000Z");
  EXPECT_EQ(ProfilerTimeText(bson::Time::FromUnixMillis(1445412480123)), "2015-10-21T07:28:00.123Z");
  EXPECT_EQ(ProfilerTimeText(bson::Time::FromUnixMillis(-1)), "1969-12-31T23:59:59.999Z");
  // Document text has unquoted keys, quoted and escaped strings, dates as time text, null for an
  // empty value and a placeholder for object ids.
  EXPECT_EQ(ProfilerDocumentText(bson::Document{{"isMaster", int32_t{1}}}), "{isMaster: 1}");
  EXPECT_EQ(ProfilerDocumentText(bson::Document{{"was", int64_t{2}},
                                                {"note", "a \"b\""},
                                                {"at", bson::DateTime{0}},
                                                {"list", bson::Array{1.5, true, bson::Value()}},
                                                {"nested", bson::Document{{"id", bson::ObjectId{}}}}}),
            "{was: 2, note: \"a \\\"b\\\"\", at: 1970-01-01T00:00:00.000Z, list: [1.5, true, null], nested: {id: "
            "<objectId>}}");
}

// Ok depends only on an ok field being present, even 0.0; the level is read only from a 32-bit was
// and is 0 otherwise.
TEST(ProfilingStatusOf, OkByPresenceAndTheLevelOnlyFromA32BitWas) {
  const struct {
    bson::Document reply;
    bool ok;
    int32_t level;
  } cases[] = {
      {bson::Document{{"was", int32_t{2}}, {"ok", 1.0}}, true, 2},
      {bson::Document{{"was", int32_t{1}}, {"ok", 0.0}}, true, 1},
      {bson::Document{{"was", int64_t{2}}, {"ok", 1.0}}, true, 0},
      {bson::Document{{"was", 1.0}, {"ok", 1.0}}, true, 0},
      {bson::Document{{"ok", 1.0}}, true, 0},
      {bson::Document{{"was", int32_t{2}}}, false, 0},
  };
  for (const auto& c : cases) {
    auto [status, err] = ProfilingStatusOf(c.reply);
    EXPECT_EQ(err == nullptr, c.ok) << ProfilerDocumentText(c.reply);
    EXPECT_EQ(status.Level, c.level) << ProfilerDocumentText(c.reply);
    if (c.ok) {
      // On success Status holds the whole reply, ok included.
      EXPECT_EQ(status.Status, c.reply);
    } else {
      // This failure is a plain error rather than a StackError, and its text embeds the reply.
      EXPECT_EQ(std::dynamic_pointer_cast<const vantrel::StackError>(err), nullptr);
      EXPECT_EQ(err->Error(), "profiler status not ok: " + ProfilerDocumentText(c.reply));
    }
  }
}

}  // namespace
}  // namespace components
