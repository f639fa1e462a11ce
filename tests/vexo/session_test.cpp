/*
 * Tests Session against a FakeDbServer host: the dial handshake, running commands and decoding
 * their replies, finds with sort, limit and skip, cursor follow-up and kill, error kinds and
 * codes, and copies and closing. The fixture owns the server and one host. DialOrDie dials it with
 * default info, and Queries filters the host's recorded requests to the non-command ones, so tests
 * can check the sequence of query, get-more and kill-cursors requests. Each test configures the
 * host (collections, replies, batch size, failures) before or between calls. It then compares
 * decoded results and the requests the host recorded.
 */
#include "vexo/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/fake_db_server.h"
#include "tests/vexo/driver_test_util.h"
#include "vexo/bson/builder.h"
#include "vexo/errors.h"
#include "vexo/wire.h"

namespace vexo {
namespace {

using bson::Document;
using testing::InfoFor;
using testing::Numbered;
using testsupport::FakeReply;
using testsupport::FakeRequest;

// A record target: finds decode into it field by field through DecodeField.
struct Shard {
  std::string Id;
  std::string Host;
};

// Called for each element of a result document. _id and host fill the two fields, and any other
// key is skipped by returning nullptr. A bson::Read of the wrong kind returns its error, which the
// int32 _id case at the end of RecordsDecodeFromQueryResults relies on.
vantrel::Error DecodeField(Shard& shard, const bson::ElementView& element) {
  if (element.key() == "_id") return bson::Read(element, shard.Id);
  if (element.key() == "host") return bson::Read(element, shard.Host);
  return nullptr;
}

class SessionTest : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT, so a dial failure is recorded and the session pointer is still
  // returned to the caller.
  SessionPtr DialOrDie() {
    auto [session, err] = Dial(InfoFor(host_));
    EXPECT_EQ(err, nullptr) << err->Error();
    return session;
  }

  // Keeps queries, get-mores and kill-cursors, and drops commands such as the handshake and pings.
  std::vector<FakeRequest> Queries() const {
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : host_.Requests()) {
      if (!r.IsCommand()) out.push_back(r);
    }
    return out;
  }

  testsupport::FakeDbServer server_;
  // Bound after server_ exists, because members initialise in declaration order.
  testsupport::FakeDbHost& host_ = server_.AddHost();
};

TEST_F(SessionTest, DialGreetsTheServerAndEveryRequestAllowsSecondaryReads) {
  SessionPtr session = DialOrDie();
  ASSERT_NE(session, nullptr);
  host_.SetCollection("local", "sources", Numbered(2));
  bson::RawDocument pong;
  EXPECT_EQ(session->Run("admin", "ping", &pong), nullptr);
  std::vector<bson::RawDocument> sources;
  ASSERT_EQ(session->Find("local", "sources").All(&sources), nullptr);
  std::vector<FakeRequest> requests = host_.Requests();
  // Three requests are expected: the isMaster handshake against admin asking for a single reply
  // (-1), then the ping, then the query on sources.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].command, "isMaster");
  EXPECT_EQ(requests[0].database, "admin");
  EXPECT_EQ(requests[0].number_to_return, -1);
  EXPECT_EQ(requests[1].command, "ping");
  EXPECT_EQ(requests[2].collection, "sources");
  // The handshake, the command and the query all carry the secondary-ok flag.
  for (const FakeRequest& request : requests) {
    EXPECT_EQ(request.flags & wire::kQuerySecondaryOk, wire::kQuerySecondaryOk) << request.command;
  }
}

TEST_F(SessionTest, RunDecodesIntoRawFreeFormAndRecordTargets) {
  Document status{{"host", "db1"},
                  {"uptime", int64_t{5}},
                  {"connections", Document{{"current", int32_t{3}}}},
                  {"mem", 1.5},
                  {"ok", 1.0}};
  host_.SetReply("serverStatus", FakeReply::Doc(status));
  SessionPtr session = DialOrDie();

  bson::RawDocument raw;
  ASSERT_EQ(session->Run("admin", "serverStatus", &raw), nullptr);
  // A RawDocument target receives the reply's exact bytes.
  EXPECT_EQ(raw.bytes(), status.Encode().value);

  Document map;
  ASSERT_EQ(session->DB("admin").Run("serverStatus", &map), nullptr);
  // A Document target keeps each value's kind, so uptime stays int64.
  EXPECT_EQ(map, status);
  ASSERT_NE(map.Find("uptime"), nullptr);
  EXPECT_EQ(map.Find("uptime")->kind(), bson::Kind::kInt64);

  host_.SetBuildInfo("2.6.4", {2, 6, 4, 0});
  auto [info, err] = session->BuildInfo();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(info.Version, "2.6.4");
  EXPECT_EQ(info.VersionArray, (std::vector<int32_t>{2, 6, 4, 0}));
  EXPECT_EQ(info.Bits, 64);

  // Odd descriptive fields do not spoil the version; a version array of another kind does.
  host_.SetReply("buildInfo", FakeReply::Doc(Document{{"version", "2.4.9"},
                                                      {"versionArray", bson::Array{2, 4, int64_t{9}, 0.0}},
                                                      {"bits", "64"},
                                                      {"debug", int32_t{0}},
                                                      {"ok", 1.0}}));
  // An int64 and a double inside versionArray are still read as int32 (2, 4, 9, 0). A bits value
  // sent as a string leaves Bits at 0.
  auto [odd, odd_err] = session->BuildInfo();
  ASSERT_EQ(odd_err, nullptr) << odd_err->Error();
  EXPECT_EQ(odd.VersionArray, (std::vector<int32_t>{2, 4, 9, 0}));
  EXPECT_EQ(odd.Bits, 0);
  host_.SetReply("buildInfo", FakeReply::Doc(Document{{"version", "2.4.9"}, {"versionArray", "2.4.9"}, {"ok", 1.0}}));
  // A versionArray that is a string rather than an array fails BuildInfo.
  EXPECT_NE(session->BuildInfo().err, nullptr);
}

TEST_F(SessionTest, CommandsGoAsNameOrOrderedDocument) {
  SessionPtr session = DialOrDie();
  host_.SetReply("getLog", FakeReply::Doc(Document{{"log", bson::Array{}}, {"ok", 1.0}}));
  host_.SetReply("top", FakeReply::Doc(Document{{"ok", 1.0}}));
  bson::DocumentBuilder get_log;
  get_log.AppendString("getLog", "global");
  bson::RawDocument command = get_log.FinishRaw().value;
  Document reply;
  ASSERT_EQ(session->Run("admin", command, &reply), nullptr);
  ASSERT_EQ(session->Run("admin", "top", &reply), nullptr);
  auto get_logs = host_.Commands("getLog");
  ASSERT_EQ(get_logs.size(), 1u);
  // A prebuilt command document is sent byte for byte.
  EXPECT_EQ(get_logs[0].document.bytes(), command.bytes());
  auto tops = host_.Commands("top");
  ASSERT_EQ(tops.size(), 1u);
  // A bare command name is sent as a one-field document whose value is an int32.
  Document sent = Document::Decode(tops[0].document).value;
  ASSERT_NE(sent.Find("top"), nullptr);
  EXPECT_EQ(sent.Find("top")->kind(), bson::Kind::kInt32);
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(SessionTest, OkOtherThanOneIsACommandErrorWithErrmsgUnchanged) {
  SessionPtr session = DialOrDie();
  struct Case {
    Document reply;
    bool fails;
  };
  // An ok of 0.0, false, int32 0 or a string is a kCommand error. An ok of true or int64 1
  // succeeds. A reply with no ok field is passed through as success.
  const Case cases[] = {
      {Document{{"ok", 0.0}, {"errmsg", "not authorized on admin to execute command { %d }"}, {"code", 13}}, true},
      {Document{{"ok", false}, {"errmsg", "no"}}, true},
      {Document{{"ok", int32_t{0}}}, true},
      {Document{{"ok", "yes"}}, true},
      {Document{{"ok", true}}, false},
      {Document{{"ok", int64_t{1}}}, false},
      {Document{{"was", int32_t{0}}}, false},  // no ok at all: the caller judges the reply
  };
  for (const Case& c : cases) {
    host_.SetReply("profile", FakeReply::Doc(c.reply));
    Document reply;
    vantrel::Error err = session->Run("test", "profile", &reply);
    EXPECT_EQ(err != nullptr, c.fails) << reply.size();
    if (err) {
      EXPECT_TRUE(IsKind(err, ErrorKind::kCommand)) << err->Error();
    }
  }
  host_.SetReply("serverStatus", FakeReply::Failure("not authorized on admin to execute command { %d }", 13));
  Document reply;
  vantrel::Error err = session->Run("admin", "serverStatus", &reply);
  ASSERT_NE(err, nullptr);
  // errmsg is kept verbatim, even with a format-like "%d" in it, and the code is readable through
  // AsDriverError.
  EXPECT_EQ(err->Error(), "not authorized on admin to execute command { %d }");
  ASSERT_NE(AsDriverError(err), nullptr);
  EXPECT_EQ(AsDriverError(err)->Code(), 13);
}

// Numbers a server sends as doubles may lie outside int32 or be NaN: they saturate, NaN reads as 0.
TEST_F(SessionTest, OutOfRangeDoubleCodesSaturate) {
  SessionPtr session = DialOrDie();
  struct Case {
    double code;
    int32_t expected;
  };
  // 1e300 saturates to int32 max, -1e300 to int32 min, NaN reads as 0, and 13.0 becomes 13.
  const Case cases[] = {
      {1e300, std::numeric_limits<int32_t>::max()},
      {-1e300, std::numeric_limits<int32_t>::min()},
      {std::nan(""), 0},
      {13.0, 13},
  };
  for (const Case& c : cases) {
    host_.SetReply("profile", FakeReply::Doc(Document{{"ok", 0.0}, {"errmsg", "no"}, {"code", c.code}}));
    Document reply;
    vantrel::Error err = session->Run("test", "profile", &reply);
    ASSERT_NE(AsDriverError(err), nullptr);
    EXPECT_EQ(AsDriverError(err)->Code(), c.expected) << c.code;
  }
}

TEST_F(SessionTest, DatabaseNamesAreSortedWithoutEmptyOnes) {
  host_.AddDatabase("zeta", false);
  host_.AddDatabase("test", true);
  host_.AddDatabase("Admin2", false);
  host_.SetCollection("local", "startup_log", Numbered(1));
  host_.SetCollection("admin", "system.users", Numbered(1));
  SessionPtr session = DialOrDie();
  auto [names, err] = session->DatabaseNames();
  ASSERT_EQ(err, nullptr);
  // The sort is byte-wise, so "Admin2" comes before "admin". admin and local appear because of
  // their collections. "test", added with true, is not in the expected list, while zeta and
  // Admin2, added with false, are.
  EXPECT_EQ(names, (std::vector<std::string>{"Admin2", "admin", "local", "zeta"}));
}

TEST_F(SessionTest, OneFindsTheFirstMatchOrNotFound) {
  host_.SetCollection("config", "settings", {Document{{"_id", "balancer"}, {"stopped", true}, {"x", int32_t{1}}},
                                             Document{{"_id", "chunksize"}, {"value", int32_t{64}}}});
  SessionPtr session = DialOrDie();
  Document found;
  ASSERT_EQ(session->DB("config").C("settings").Find(Document{{"_id", "chunksize"}}).One(&found), nullptr);
  // One fills the target with the first document matching the _id filter.
  EXPECT_EQ(found, (Document{{"_id", "chunksize"}, {"value", int32_t{64}}}));

  Document projected;
  ASSERT_EQ(session->Find("config", "settings", Document{{"_id", "balancer"}})
                .Select(Document{{"stopped", int32_t{1}}})
                .One(&projected),
            nullptr);
  // The projection keeps _id along with the selected field.
  EXPECT_EQ(projected, (Document{{"_id", "balancer"}, {"stopped", true}}));

  Document missing{{"left", "alone"}};
  vantrel::Error err = session->Find("config", "settings", Document{{"_id", "nothing"}}).One(&missing);
  EXPECT_EQ(err, ErrNotFound());
  EXPECT_TRUE(IsNotFound(err));
  // On no match, One returns ErrNotFound and leaves the target unchanged.
  EXPECT_EQ(missing, (Document{{"left", "alone"}}));
  err = session->Find("config", "absent").One(&missing);
  // A collection that does not exist is also not-found.
  EXPECT_TRUE(IsNotFound(err));
  EXPECT_EQ(host_.OpenCursors(), 0);
}

TEST_F(SessionTest, SortTextBecomesOrderby) {
  host_.SetCollection("local", "oplog.$main", Numbered(5));
  SessionPtr session = DialOrDie();
  struct Case {
    std::vector<std::string> sort;
    Document orderby;
    int32_t first;
  };
  // A leading '-' gives -1 and no prefix gives 1, for $natural too. Multiple fields keep their
  // given order. Numbered(5) holds n = 0..4, so a descending n starts at 4.
  const Case cases[] = {
      {{"-n"}, Document{{"n", int32_t{-1}}}, 4},
      {{"n"}, Document{{"n", int32_t{1}}}, 0},
      {{"$natural"}, Document{{"$natural", int32_t{1}}}, 0},
      {{"-$natural"}, Document{{"$natural", int32_t{-1}}}, 4},
      {{"name", "-n"}, Document{{"name", int32_t{1}}, {"n", int32_t{-1}}}, 0},
  };
  for (const Case& c : cases) {
    host_.ClearRequests();
    Document first;
    ASSERT_EQ(session->Find("local", "oplog.$main").Sort(c.sort).One(&first), nullptr);
    EXPECT_EQ(first.GetInt64("n"), c.first);
    std::vector<FakeRequest> queries = Queries();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].collection, "oplog.$main");
    // Each One is a single query wrapped as $query/$orderby and asking for one document (-1).
    EXPECT_EQ(queries[0].number_to_return, -1);
    Document sent = Document::Decode(queries[0].document).value;
    EXPECT_EQ(sent, (Document{{"$query", Document{}}, {"$orderby", c.orderby}}));
  }
  Document any;
  // A bare "-" with no field name is rejected as a usage error.
  EXPECT_TRUE(IsKind(session->Find("local", "oplog.$main").Sort({"-"}).One(&any), ErrorKind::kUsage));
}

TEST_F(SessionTest, CursorFollowedOverThreeBatches) {
  host_.SetBatchSize(2);
  host_.SetCollection("config", "chunks", Numbered(6));
  SessionPtr session = DialOrDie();
  host_.ClearRequests();
  std::vector<Document> all;
  ASSERT_EQ(session->Find("config", "chunks").All(&all), nullptr);
  ASSERT_EQ(all.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(all[static_cast<size_t>(i)].GetInt64("n"), i);
  std::vector<FakeRequest> requests = Queries();
  // With a batch size of 2 and six documents, the query asks for 0 (server default), then two
  // get-mores follow. The last batch ends the cursor, so no kill-cursors is sent.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].op, FakeRequest::Op::kQuery);
  EXPECT_EQ(requests[0].number_to_return, 0);
  EXPECT_EQ(requests[1].op, FakeRequest::Op::kGetMore);
  EXPECT_EQ(requests[2].op, FakeRequest::Op::kGetMore);
  EXPECT_EQ(host_.OpenCursors(), 0);
}

TEST_F(SessionTest, LimitsFollowTheProtocol) {
  host_.SetBatchSize(2);
  host_.SetCollection("test", "system.profile", Numbered(10));
  SessionPtr session = DialOrDie();
  struct Case {
    int32_t limit;
    int32_t skip;
    size_t documents;
    std::vector<FakeRequest::Op> ops;
    std::vector<int32_t> number_to_return;
  };
  using Op = FakeRequest::Op;
  // Limit 5 with batches of 2: the query asks for 5 and gets 2, the get-more asks for 5−2=3 and
  // gets 2, the next asks for 1 and gets 1. The cursor is still open at 5, so it is killed. Skip 4
  // of 10 leaves 6, read in three batches of 2.
  const Case cases[] = {
      // One batch of at most 3, the server closes the cursor: one request.
      {-3, 0, 3, {Op::kQuery}, {-3}},
      // At most 5 in all: get-more asks for the rest, then the driver kills the cursor it no longer needs.
      {5, 0, 5, {Op::kQuery, Op::kGetMore, Op::kGetMore, Op::kKillCursors}, {5, 3, 1, 0}},
      // Everything.
      {0, 4, 6, {Op::kQuery, Op::kGetMore, Op::kGetMore}, {0, 0, 0}},
      {-20, 0, 10, {Op::kQuery}, {-20}},
  };
  for (const Case& c : cases) {
    host_.ClearRequests();
    std::vector<bson::RawDocument> documents;
    ASSERT_EQ(session->Find("test", "system.profile").Limit(c.limit).Skip(c.skip).All(&documents), nullptr);
    EXPECT_EQ(documents.size(), c.documents) << "limit " << c.limit;
    // Waits until the host reports no open cursors, so the requests of a kill are counted before
    // the check.
    ASSERT_TRUE(host_.WaitForOpenCursors(0)) << "limit " << c.limit;
    std::vector<FakeRequest> requests = Queries();
    ASSERT_EQ(requests.size(), c.ops.size()) << "limit " << c.limit;
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].op, c.ops[i]) << "limit " << c.limit << " request " << i;
      if (requests[i].op != Op::kKillCursors) {
        EXPECT_EQ(requests[i].number_to_return, c.number_to_return[i]);
      }
    }
    EXPECT_EQ(requests[0].skip, c.skip);
    EXPECT_TRUE(host_.WaitForOpenCursors(0)) << "limit " << c.limit;
  }
}

// A server that answers more than the limit asked for: only as many as the limit are kept, the first ones sent.
TEST_F(SessionTest, NoMoreThanTheLimitIsKeptFromAServerThatIgnoresIt) {
  host_.IgnoreLimit("test", "system.profile");
  host_.SetCollection("test", "system.profile", Numbered(10));
  SessionPtr session = DialOrDie();
  const struct {
    int32_t limit;
    size_t documents;
  } cases[] = {{-3, 3}, {-1, 1}, {4, 4}, {0, 10}, {std::numeric_limits<int32_t>::min(), 10}};
  for (const auto& c : cases) {
    std::vector<bson::Document> documents;
    ASSERT_EQ(session->Find("test", "system.profile").Limit(c.limit).All(&documents), nullptr);
    ASSERT_EQ(documents.size(), c.documents) << "limit " << c.limit;
    for (size_t i = 0; i < documents.size(); ++i) EXPECT_EQ(documents[i], Numbered(10)[i]) << "limit " << c.limit;
  }
}

// The cursor is killed once the limit is reached, also when the get-more that reached it used the pool's only
// connection.
TEST_F(SessionTest, APositiveLimitKillsTheCursorWithAPoolOfOne) {
  host_.SetBatchSize(2);
  host_.SetCollection("test", "system.profile", Numbered(10));
  DialInfo info = InfoFor(host_, std::chrono::seconds(1));
  // With a single pooled connection, the kill-cursors has to go out after the get-more that
  // reached the limit has used that connection.
  info.PoolLimit = 1;
  auto [session, err] = Dial(info);
  ASSERT_EQ(err, nullptr) << err->Error();
  std::vector<bson::RawDocument> documents;
  ASSERT_EQ(session->Find("test", "system.profile").Limit(5).All(&documents), nullptr);
  EXPECT_EQ(documents.size(), 5u);
  EXPECT_TRUE(host_.WaitForOpenCursors(0, std::chrono::seconds(2)));
  ASSERT_FALSE(Queries().empty());
  EXPECT_EQ(Queries().back().op, FakeRequest::Op::kKillCursors);
}

// A time-out too long to add to the clock means no time-out, not one that has already passed.
TEST_F(SessionTest, AnEndlessTimeoutStillDials) {
  // Duration::max is passed as the dial timeout.
  auto [session, err] = Dial(InfoFor(host_, vantrel::Duration::max()));
  ASSERT_EQ(err, nullptr) << err->Error();
  Document reply;
  EXPECT_EQ(session->Run("admin", "ping", &reply), nullptr);
}

TEST_F(SessionTest, ClosingAnIteratorKillsTheLiveCursor) {
  host_.SetBatchSize(2);
  host_.SetCollection("config", "chunks", Numbered(10));
  SessionPtr session = DialOrDie();
  Iter iter = session->Find("config", "chunks").Iter();
  Document document;
  ASSERT_TRUE(iter.Next(&document));
  ASSERT_TRUE(iter.Next(&document));
  ASSERT_TRUE(iter.Next(&document));
  // With batches of 2, the third Next fetched a second batch, so the cursor is still open on the
  // host.
  EXPECT_EQ(host_.OpenCursors(), 1);
  EXPECT_EQ(iter.Close(), nullptr);
  EXPECT_TRUE(host_.WaitForOpenCursors(0));
  std::vector<FakeRequest> requests = Queries();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().op, FakeRequest::Op::kKillCursors);
  {
    // An Iter that goes out of scope without Close still kills its cursor.
    Iter dropped = session->Find("config", "chunks").Iter();
    ASSERT_TRUE(dropped.Next(&document));
    EXPECT_EQ(host_.OpenCursors(), 1);
  }
  EXPECT_TRUE(host_.WaitForOpenCursors(0));
}

TEST_F(SessionTest, QueryAndGetMoreFailuresAreQueryErrors) {
  host_.SetBatchSize(2);
  host_.SetCollection("config", "chunks", Numbered(5));
  host_.SetCollection("local", "sources", Numbered(1));
  host_.FailQueries("local", "sources", "not authorized for query on local.sources", 13);
  SessionPtr session = DialOrDie();
  std::vector<Document> documents;
  vantrel::Error err = session->Find("local", "sources").All(&documents);
  // A failed query is a kQuery error that keeps the server's message and code 13.
  ASSERT_TRUE(IsKind(err, ErrorKind::kQuery));
  EXPECT_EQ(err->Error(), "not authorized for query on local.sources");
  EXPECT_EQ(AsDriverError(err)->Code(), 13);

  host_.FailGetMore("config", "chunks", "getMore: cursor didn't exist on server");
  Iter iter = session->Find("config", "chunks").Iter();
  int read = 0;
  while (iter.Next(&documents.emplace_back())) ++read;
  // The first batch of 2 is read, then the failing get-more ends iteration. Err and Close both
  // report it as kQuery.
  EXPECT_EQ(read, 2);
  EXPECT_TRUE(IsKind(iter.Err(), ErrorKind::kQuery));
  EXPECT_TRUE(IsKind(iter.Close(), ErrorKind::kQuery));
  // The session itself is fine.
  Document reply;
  EXPECT_EQ(session->Run("admin", "ping", &reply), nullptr);
}

TEST_F(SessionTest, RecordsDecodeFromQueryResults) {
  host_.SetCollection("config", "shards",
                      {Document{{"_id", "s1"}, {"host", "rs1/a:1"}}, Document{{"_id", "s2"}, {"host", "rs2/b:1"}}});
  SessionPtr session = DialOrDie();
  std::vector<Shard> shards;
  ASSERT_EQ(session->Find("config", "shards").All(&shards), nullptr);
  ASSERT_EQ(shards.size(), 2u);
  EXPECT_EQ(shards[1].Id, "s2");
  EXPECT_EQ(shards[1].Host, "rs2/b:1");
  host_.SetCollection("config", "shards", {Document{{"_id", int32_t{3}}}});
  Shard shard;
  vantrel::Error err = session->Find("config", "shards").One(&shard);
  // The int32 _id cannot be read into the string Id, so One fails.
  EXPECT_NE(err, nullptr);
}

TEST_F(SessionTest, CopiesShareTheServerAndCloseIndependently) {
  host_.AddUser("admin", "agent", "secret");
  host_.RequireAuth(true);
  DialInfo info = InfoFor(host_);
  info.Username = "agent";
  info.Password = "secret";
  auto [root, err] = Dial(info);
  ASSERT_EQ(err, nullptr) << err->Error();
  SessionPtr first = root->Copy();
  SessionPtr second = first->Copy();
  root->Close();
  // A second Close on the same session is accepted.
  root->Close();
  Document reply;
  EXPECT_TRUE(IsKind(root->Run("admin", "ping", &reply), ErrorKind::kUsage));
  // A closed root gives usage errors, and so does a copy made from it after closing.
  EXPECT_TRUE(IsKind(root->Copy()->Run("admin", "ping", &reply), ErrorKind::kUsage));
  // Copies keep working after the root closes, and the second keeps working after the first
  // closes.
  EXPECT_EQ(first->Run("admin", "ping", &reply), nullptr);
  first->Close();
  EXPECT_EQ(second->Run("admin", "ping", &reply), nullptr);
  EXPECT_EQ(second->Find("admin", "system.users").One(&reply), ErrNotFound());
  // One connection, logged in once, served every copy.
  EXPECT_EQ(host_.AcceptedConnections(), 1u);
  EXPECT_EQ(host_.AuthEvents().size(), 1u);
  second->Close();
  // Closing the last copy lets the one shared connection close.
  EXPECT_TRUE(host_.WaitForOpenConnections(0));
}

TEST_F(SessionTest, DialFailuresSayWhatFailed) {
  DialInfo two = InfoFor(host_);
  two.Addrs.push_back(host_.Address());
  // A second address makes the info a usage error.
  auto [none, usage_err] = Dial(two);
  EXPECT_TRUE(IsKind(usage_err, ErrorKind::kUsage));

  DialInfo malformed = InfoFor(host_);
  malformed.Addrs = {"no-port"};
  EXPECT_TRUE(IsKind(Dial(malformed).err, ErrorKind::kUsage));

  host_.Refuse(true);
  auto [session, err] = Dial(InfoFor(host_));
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(IsKind(err, ErrorKind::kNetwork)) << err->Error();
  // A refused connection is a kNetwork error naming the address.
  EXPECT_EQ(err->Error(), "connecting to " + host_.Address() + ": Connection refused");
  host_.Refuse(false);
  // Refusal does not stick: once the host accepts again, the dial succeeds.
  EXPECT_EQ(Dial(InfoFor(host_)).err, nullptr);

  host_.SetReply("isMaster", FakeReply::Failure("shutting down", 91));
  err = Dial(InfoFor(host_)).err;
  ASSERT_NE(err, nullptr);
  // A failed isMaster fails the dial, and the error is prefixed with the address.
  EXPECT_EQ(err->Error(), "handshake with " + host_.Address() + ": shutting down");
}

}  // namespace
}  // namespace vexo
