// The fake database server's query engine and default replies, which the collector tests rely on.
#include "tests/support/fake_db_server.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "tests/support/agent_process.h"
#include "tests/vexo/driver_test_util.h"
#include "vantrel/chan.h"
#include "vexo/errors.h"
#include "vexo/session.h"

namespace vexo {
namespace {

using bson::Array;
using bson::DateTime;
using bson::Document;

// Each test gets a fresh fake server with one host, plus a session dialed to that host in SetUp.
class FakeDbServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp stops the test before its body runs.
    auto [session, err] = Dial(testing::InfoFor(host_));
    ASSERT_EQ(err, nullptr);
    session_ = session;
  }

  // Runs the query and lists each result's _id as int64. Both int32 and int64 ids convert, and a
  // missing id shows as -1.
  std::vector<int64_t> Ids(Query query) {
    std::vector<Document> documents;
    EXPECT_EQ(query.All(&documents), nullptr);
    std::vector<int64_t> ids;
    for (const Document& d : documents) ids.push_back(d.GetInt64("_id").value_or(-1));
    return ids;
  }

  testsupport::FakeDbServer server_;
  // server_ is declared above this member, so it is constructed before this reference binds to the
  // host it adds.
  testsupport::FakeDbHost& host_ = server_.AddHost();
  SessionPtr session_;
};

TEST_F(FakeDbServerTest, FiltersSortsAndProjects) {
  // Document 4 has an int64 _id, the zero time and no info field, which tests cross-kind matching
  // and missing fields.
  host_.SetCollection(
      "test", "system.profile",
      {Document{{"_id", int32_t{1}}, {"ts", DateTime{1000}}, {"op", "query"}, {"info", Document{{"ms", 5}}}},
       Document{{"_id", int32_t{2}}, {"ts", DateTime{3000}}, {"op", "insert"}, {"info", Document{{"ms", 9}}}},
       Document{{"_id", int32_t{3}}, {"ts", DateTime{2000}}, {"op", "query"}, {"info", Document{{"ms", 9}}}},
       Document{{"_id", int64_t{4}}, {"ts", DateTime{bson::kZeroTimeUnixMillis}}, {"op", "update"}}});
  struct Case {
    Document filter;
    std::vector<std::string> sort;
    std::vector<int64_t> ids;
  };
  // Take the last case: ms 9 ties documents 2 and 3, and _id ascending breaks the tie; 1 with ms 5
  // follows, and 4 without info sorts after them all. In the fourth case, "-$natural" reverses
  // insertion order, so 2, 3 becomes 3, 2.
  const Case cases[] = {
      {Document{}, {}, {1, 2, 3, 4}},
      {Document{{"op", "query"}}, {}, {1, 3}},
      {Document{{"_id", 4.0}}, {}, {4}},  // numbers compare across kinds
      {Document{{"ts", Document{{"$gte", DateTime{2000}}}}}, {"-$natural"}, {3, 2}},
      {Document{{"ts", Document{{"$gte", DateTime{bson::kZeroTimeUnixMillis}}}}}, {"ts"}, {4, 1, 3, 2}},
      {Document{{"op", Document{{"$in", Array{"insert", "update"}}}}}, {}, {2, 4}},
      {Document{{"info.ms", 9}}, {"-_id"}, {3, 2}},
      {Document{{"info", Document{{"$exists", false}}}}, {}, {4}},
      {Document{}, {"-info.ms", "_id"}, {2, 3, 1, 4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ids(session_->Find("test", "system.profile", c.filter).Sort(c.sort)), c.ids);
  }
  Document excluded;
  // Zero values exclude fields, and _id stays unless it is excluded too.
  ASSERT_EQ(session_->Find("test", "system.profile", Document{{"_id", 1}}).Select(Document{{"info", 0}, {"ts", 0}})
                .One(&excluded),
            nullptr);
  EXPECT_EQ(excluded, (Document{{"_id", int32_t{1}}, {"op", "query"}}));
  Document without_id;
  // An inclusion list keeps only the named fields plus _id, and _id: 0 drops _id as well.
  ASSERT_EQ(session_->Find("test", "system.profile", Document{{"_id", 2}}).Select(Document{{"op", 1}, {"_id", 0}})
                .One(&without_id),
            nullptr);
  EXPECT_EQ(without_id, (Document{{"op", "insert"}}));
}

TEST_F(FakeDbServerTest, DefaultRepliesAreConfigurable) {
  // listCommands reports exactly the commands set here, so two names.
  host_.SetCommands({"isMaster", "replSetGetStatus"});
  Document commands;
  ASSERT_EQ(session_->Run("admin", "listCommands", &commands), nullptr);
  const Document* names = commands.GetDocument("commands");
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names->size(), 2u);
  EXPECT_TRUE(names->Contains("replSetGetStatus"));

  Document unknown;
  vantrel::Error err = session_->Run("admin", "noSuchThing", &unknown);
  ASSERT_NE(err, nullptr);
  // An unknown command fails with this exact message.
  EXPECT_EQ(err->Error(), "no such cmd: noSuchThing");

  host_.QueueReply("getLog", testsupport::FakeReply::Doc(Document{{"totalLinesWritten", 1}, {"ok", 1.0}}));
  host_.QueueReply("getLog", testsupport::FakeReply::Doc(Document{{"totalLinesWritten", 2}, {"ok", 1.0}}));
  // Queued replies are used once each, in order, and then the set reply repeats, giving 1, 2, 9,
  // 9.
  host_.SetReply("getLog", testsupport::FakeReply::Doc(Document{{"totalLinesWritten", 9}, {"ok", 1.0}}));
  std::vector<int64_t> totals;
  for (int i = 0; i < 4; ++i) {
    Document log;
    ASSERT_EQ(session_->Run("admin", "getLog", &log), nullptr);
    totals.push_back(log.GetInt64("totalLinesWritten").value_or(0));
  }
  EXPECT_EQ(totals, (std::vector<int64_t>{1, 2, 9, 9}));
}

TEST_F(FakeDbServerTest, ManyHostsListenOnTheirOwnPorts) {
  testsupport::FakeDbHost& second = server_.AddHost();
  // Each added host listens on its own port and records only its own commands.
  EXPECT_NE(second.Port(), host_.Port());
  auto [session, err] = Dial(testing::InfoFor(second));
  ASSERT_EQ(err, nullptr);
  Document reply;
  ASSERT_EQ(session->Run("admin", "ping", &reply), nullptr);
  EXPECT_EQ(second.Commands("ping").size(), 1u);
  EXPECT_TRUE(host_.Commands("ping").empty());
}

TEST_F(FakeDbServerTest, ARestartDropsConnectionsAndCursorsAndEachNewConnectionLogsInAgain) {
  host_.AddUser("admin", "agent", "secret");
  host_.RequireAuth(true);
  // With a batch size of 2, the first Next leaves 8 of the 10 documents unfetched, so the cursor
  // stays open on the fake.
  host_.SetBatchSize(2);
  host_.SetCollection("app", "items", testing::Numbered(10));
  DialInfo info = testing::InfoFor(host_, std::chrono::seconds(60));
  info.Username = "agent";
  info.Password = "secret";
  auto [session, err] = Dial(info);
  ASSERT_EQ(err, nullptr) << err->Error();
  Iter open = session->Find("app", "items").Iter();
  Document first;
  ASSERT_TRUE(open.Next(&first));
  EXPECT_EQ(host_.OpenCursors(), 1);

  // Restart reports success and drops every connection and cursor.
  ASSERT_TRUE(host_.Restart());
  EXPECT_EQ(host_.OpenCursors(), 0);
  EXPECT_EQ(host_.OpenConnections(), 0);
  Document reply;
  // The session dials again and logs in anew. That gives a second auth event, on a different
  // connection and no earlier than the first.
  EXPECT_EQ(session->Run("admin", "ping", &reply), nullptr);
  ASSERT_EQ(host_.AuthEvents().size(), 2u);
  EXPECT_NE(host_.AuthEvents()[0].connection, host_.AuthEvents()[1].connection);
  EXPECT_GE(host_.AuthEvents()[1].at, host_.AuthEvents()[0].at);
}

TEST_F(FakeDbServerTest, BuildInfoAndListCommandsNeedNoLoginWhileOtherCommandsDo) {
  host_.RequireAuth(true);
  Document reply;
  EXPECT_EQ(session_->Run("admin", "buildInfo", &reply), nullptr);
  EXPECT_EQ(session_->Run("admin", "listCommands", &reply), nullptr);
  vantrel::Error err = session_->Run("admin", "serverStatus", &reply);
  ASSERT_NE(err, nullptr);
  // buildInfo and listCommands pass without a login; any other command gets this exact refusal.
  EXPECT_EQ(err->Error(), "not authorized on admin to execute command { serverStatus: 1 }");
}

TEST_F(FakeDbServerTest, RefusedLoginsFailWhateverTheCredentials) {
  host_.AddUser("admin", "agent", "secret");
  // With refusal on, even a known user with the right password fails, under both mechanisms.
  host_.RefuseAuthentication(true);
  DialInfo info = testing::InfoFor(host_, std::chrono::seconds(60));
  info.Username = "agent";
  info.Password = "secret";
  for (const char* mechanism : {"QUARNDB-CR", "SCRAM-SHA-1"}) {
    info.Mechanism = mechanism;
    auto [refused, err] = Dial(info);
    // The message checks err for null, so a missing error still prints something readable.
    EXPECT_TRUE(IsKind(err, ErrorKind::kAuth)) << mechanism << ": " << (err ? err->Error() : "no error");
    ASSERT_FALSE(host_.AuthEvents().empty());
    EXPECT_FALSE(host_.AuthEvents().back().ok);
  }
  host_.RefuseAuthentication(false);
  // With refusal off, the same credentials succeed and the last event is ok.
  EXPECT_EQ(Dial(info).err, nullptr);
  EXPECT_TRUE(host_.AuthEvents().back().ok);
}

TEST_F(FakeDbServerTest, HandlersComputeRepliesAfterScriptedOnes) {
  // The handler receives the database name and the command document, and returns the reply.
  host_.SetHandler("whatsmyuri", [](const std::string& database, const Document& command) {
    return Document{{"database", database}, {"asked", command.GetInt64("whatsmyuri").value_or(0)}, {"ok", 1.0}};
  });
  Document reply;
  ASSERT_EQ(session_->Run("test", Document{{"whatsmyuri", 7}}, &reply), nullptr);
  EXPECT_EQ(reply.GetString("database"), "test");
  EXPECT_EQ(reply.GetInt64("asked"), 7);
  // A queued reply takes precedence over the handler once; the next call goes back to the handler.
  host_.QueueReply("whatsmyuri", testsupport::FakeReply::Failure("scripted", 2));
  EXPECT_NE(session_->Run("test", "whatsmyuri", &reply), nullptr);
  EXPECT_EQ(session_->Run("test", "whatsmyuri", &reply), nullptr);
}

TEST_F(FakeDbServerTest, ObserversAndWaitsSeeEachCommand) {
  vantrel::Chan<std::string> seen(16);
  // The observer sees every request, whether or not requests are kept.
  host_.OnRequest([&seen](const testsupport::FakeRequest& request) { seen.TrySend(request.command); });
  Document reply;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(session_->Run("admin", "ping", &reply), nullptr);
  EXPECT_TRUE(host_.WaitForCommands("ping", 3));
  // No fourth ping comes, so the wait gives up after 20 ms.
  EXPECT_FALSE(host_.WaitForCommands("ping", 4, std::chrono::milliseconds(20)));
  EXPECT_EQ(seen.Len(), 3u);
  // Turning recording off clears the stored requests and stores no new ones. The observer still
  // fires, so seen reaches 4.
  host_.KeepRequests(false);
  EXPECT_TRUE(host_.Requests().empty());
  ASSERT_EQ(session_->Run("admin", "ping", &reply), nullptr);
  EXPECT_TRUE(host_.Requests().empty());
  EXPECT_EQ(seen.Len(), 4u);
  // Removed before seen goes out of scope, because the observer holds seen by reference.
  host_.OnRequest(nullptr);
}

// Counts the entries of a directory. On Linux, /proc/self/task lists threads and /proc/self/fd
// lists open descriptors.
size_t EntriesOf(const char* directory) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++n;
  return n;
}

// What the scale benchmark pays per fake host: an accepting thread, a listener and two event descriptors; and
// per open connection a thread and a descriptor on the fake's side.
TEST(FakeDbServerCostTest, AHostCostsOneThreadAndThreeDescriptorsAndAConnectionOneMoreOfEach) {
  testsupport::FakeDbServer server;
  // The baselines are taken after the server exists, so only per-host costs show. The descriptor
  // the iterator itself opens appears in both counts and cancels out.
  const size_t threads = EntriesOf("/proc/self/task");
  const size_t descriptors = EntriesOf("/proc/self/fd");
  // 50 hosts at one thread and three descriptors each give 50 threads and 150 descriptors.
  for (int i = 0; i < 50; ++i) server.AddHost();
  EXPECT_EQ(EntriesOf("/proc/self/task") - threads, 50u);
  EXPECT_EQ(EntriesOf("/proc/self/fd") - descriptors, 150u);

  auto [session, err] = Dial(testing::InfoFor(server.host(0)));
  ASSERT_EQ(err, nullptr);
  // The connection adds one thread on the fake's side (51) and two descriptors, one for each end
  // (152).
  EXPECT_EQ(EntriesOf("/proc/self/task") - threads, 51u);
  EXPECT_EQ(EntriesOf("/proc/self/fd") - descriptors, 152u);  // the client's end too
}

// "host:port kind" lines of the program's standard output, by kind (hosts of no kind under "").
std::multimap<std::string, std::string> HostLines(const std::string& out) {
  // Keys are the text after the first space, and values are the host:port before it. A line with
  // no space goes whole under "", since substr(0, npos) takes the full line.
  std::multimap<std::string, std::string> hosts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    hosts.emplace(space == std::string::npos ? "" : line.substr(space + 1), line.substr(0, space));
  }
  return hosts;
}

DialInfo InfoForAddress(const std::string& address) {
  DialInfo info;
  info.Addrs = {address};
  info.Timeout = std::chrono::seconds(60);
  return info;
}

TEST(FakeDbServerProgramTest, StartsHostsOfKindsFromTheCommandLineAndAScenario) {
  // AGENT_BINARY_DIR comes from the build, and the test is skipped when the program is absent.
  const std::string program = std::string(AGENT_BINARY_DIR) + "/tests/fake_db_server";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " not built";
  testsupport::AgentSandbox sandbox;
  // The scenario declares one router with 150 + 3 chunks and two masters of version 2.4.14.
  const std::string scenario = sandbox.WriteFile("scenario.json", R"({"hosts": [
      {"kind": "router", "chunks": [{"ns": "app.a", "shard": "s0", "count": 150},
                                    {"ns": "app.b", "shard": "s1", "count": 3}]},
      {"kind": "master", "count": 2, "version": "2.4.14"}]})");
  auto [child, err] = testsupport::ChildUnderTest::Start(
      program, {"--hosts", "1", "--kind", "standalone", "--scenario", scenario, "--quiet"});
  ASSERT_EQ(err, nullptr) << err->Error();
  // On failure, the child's standard output and error go into the message.
  ASSERT_TRUE(child->AwaitStdout([](std::string_view) { return true; }, std::chrono::seconds(30), 5))
      << child->Stdout() << child->Stderr();
  const std::multimap<std::string, std::string> hosts = HostLines(child->Stdout());
  // Five lines are expected: one of no kind, one standalone, one router and two masters.
  ASSERT_EQ(hosts.size(), 5u) << child->Stdout();
  EXPECT_EQ(hosts.count(""), 1u);
  EXPECT_EQ(hosts.count("standalone"), 1u);
  EXPECT_EQ(hosts.count("router"), 1u);
  EXPECT_EQ(hosts.count("master"), 2u);

  auto [router, router_err] = Dial(InfoForAddress(hosts.find("router")->second));
  ASSERT_EQ(router_err, nullptr) << router_err->Error();
  std::vector<Document> chunks;
  ASSERT_EQ(router->Find("config", "chunks").All(&chunks), nullptr);
  // 153 = 150 chunks for app.a plus 3 for app.b, as the scenario gives.
  EXPECT_EQ(chunks.size(), 153u);
  for (auto [it, end] = hosts.equal_range("master"); it != end; ++it) {
    auto [master, master_err] = Dial(InfoForAddress(it->second));
    ASSERT_EQ(master_err, nullptr) << master_err->Error();
    EXPECT_EQ(master->BuildInfo().value.Version, "2.4.14");
  }
  auto [plain, plain_err] = Dial(InfoForAddress(hosts.find("")->second));
  ASSERT_EQ(plain_err, nullptr);
  // The host of no kind reports version 3.0.7.
  EXPECT_EQ(plain->BuildInfo().value.Version, "3.0.7");
  child->Signal(SIGTERM);
  // SIGTERM must end the program with status 0.
  EXPECT_EQ(child->Wait(std::chrono::seconds(30)), 0);
}

TEST(FakeDbServerProgramTest, RefusesUnknownKindsAndBadScenarios) {
  const std::string program = std::string(AGENT_BINARY_DIR) + "/tests/fake_db_server";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " not built";
  testsupport::AgentSandbox sandbox;
  const std::string no_kind = sandbox.WriteFile("no-kind.json", R"({"hosts": [{"count": 2}]})");
  // The bad inputs are an unknown kind, a kind with a suffix, a bad version, a scenario host
  // without a kind, and a missing scenario file.
  const std::vector<std::vector<std::string>> bad = {
      {"--kind", "mainframe"}, {"--kind", "router:0"}, {"--version", "3.x"}, {"--scenario", no_kind},
      {"--scenario", sandbox.Dir() + "/missing.json"}};
  for (const std::vector<std::string>& args : bad) {
    testsupport::FinishedRun run = testsupport::RunToEnd(program, args, {}, std::chrono::seconds(30));
    // Each bad input must exit with status 2 and print the usage line on standard error.
    EXPECT_EQ(run.Status, 2) << args[0] << " " << args[1];
    EXPECT_NE(run.Err.find("usage: fake_db_server"), std::string::npos) << run.Err;
  }
}

}  // namespace
}  // namespace vexo
