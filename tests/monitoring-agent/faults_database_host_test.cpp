// Failing database hosts against the built agent. One of two assigned hosts refuses connections, accepts them and
// never answers, hangs in a command, resets mid-reply, breaks the wire protocol, restarts while its collections
// run or answers with more than a collection may hold; the other host's collections and status metrics, and the main loop's configuration cycle, must go on as
// before, the agent must not crash, and its descriptors and threads must not grow with the rounds of the fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/monitoring-agent/agent_fixture.h"
#include "tests/support/body_decoder.h"
#include "tests/support/fake_db_presets.h"
#include "tests/support/fake_db_server.h"

namespace agente2e {
namespace {

using testsupport::FakeDbHost;
using testsupport::FakeReply;
using testsupport::FakeSpoil;

const std::string kStatusPath = "/ping/v2/group1/metrics/status";
const std::string kDbStatsPath = "/ping/v2/group1/dbstats";
const std::string kProfilerPath = "/ping/v2/group1/profiler";

// Gaps a loaded machine may put between steps that are a second apart; a host held up by another one's fault
// would wait out a time-out of 20 seconds or more, or for ever.
constexpr vantrel::Duration kLongestGap = std::chrono::seconds(10);

// A data-bearing stand-alone host with top on and munin off, so that four collectors use its sessions; extra
// fields (credentials) are appended.
std::string Entry(const FakeDbHost& host, std::string_view extra = "") {
  return vantrel::Sprintf(R"("%s": {"id": "%s", "hostname": "127.0.0.1", "port": %d, "types": [],
                                    "status": "ACTIVE", "top": true, "munin": true%s})",
                          host.Address(), host.Address(), host.Port(), extra);
}

// The keys of the hosts, quoted and joined.
std::string Keys(const std::vector<const FakeDbHost*>& hosts) {
  std::string keys;
  for (const FakeDbHost* host : hosts) keys += (keys.empty() ? "\"" : ", \"") + host->Address() + "\"";
  return keys;
}

// One-second cycles; every collection of the assigned hosts, and of the routers listed in chunks, each second.
// Extra fields of an entry by host.
std::string Document(const std::vector<const FakeDbHost*>& registry, const std::vector<const FakeDbHost*>& assigned,
                     const std::map<const FakeDbHost*, std::string>& extra = {},
                     const std::vector<const FakeDbHost*>& chunks = {}) {
  std::string entries;
  for (const FakeDbHost* host : registry) {
    const auto fields = extra.find(host);
    entries += (entries.empty() ? "" : ", ") + Entry(*host, fields == extra.end() ? "" : fields->second);
  }
  return vantrel::Sprintf(
      R"({"registry": {%s}, "assignments": [%s], "chunks": [%s],
          "options": {"agentLogLevel": "info", "collectionIntervalFactor": 1, "collectionInterval": 1000,
            "primary": false, "intervals": {"metrics": 1000, "dbstats": 1000, "listDatabases": 1000,
                                            "top": 1000, "logs": 1000, "profiler": 1000, "chunks": 1000}}})",
      entries, Keys(assigned), Keys(chunks));
}

// The longest gap between consecutive times, with the window's ends counted as times.
vantrel::Duration LongestGap(std::vector<vantrel::SteadyTime> times, vantrel::SteadyTime from, vantrel::SteadyTime to) {
  std::erase_if(times, [&](vantrel::SteadyTime t) { return t < from || t > to; });
  times.insert(times.begin(), from);
  times.push_back(to);
  std::sort(times.begin(), times.end());
  vantrel::Duration longest{0};
  for (size_t i = 1; i < times.size(); ++i) longest = std::max(longest, times[i] - times[i - 1]);
  return longest;
}

class DatabaseHostFaultsBase : public AgentEndToEnd {
 protected:
  DatabaseHostFaultsBase() {
    for (FakeDbHost* host : {&healthy_, &faulty_}) host->ActAs(testsupport::PresetFor(testsupport::FakeServerKind::kStandalone));
  }

  // Failure lines of the faulty host's collectors (any kind).
  size_t FaultyFailures(const testsupport::ChildUnderTest& agent) const {
    size_t n = 0;
    for (const std::string& line : agent.StderrLinesContaining("collector-" + faulty_.Address() + ".error]")) {
      n += line.find("Failure during ") != std::string::npos;
    }
    return n;
  }

  bool AwaitFaultyFailures(testsupport::ChildUnderTest& agent, size_t n, vantrel::Duration limit = kLimit) const {
    const std::string logger = "collector-" + faulty_.Address() + ".error]";
    return agent.AwaitStderr(
        [&](std::string_view line) {
          return line.find(logger) != std::string_view::npos && line.find("Failure during ") != std::string_view::npos;
        },
        limit, n);
  }

  // The healthy host's status metrics are past their first staggered pause and collect every second.
  bool AwaitHealthyHostCollecting() const { return healthy_.WaitForCommands("serverStatus", 3, kLimit); }

  // Whether a status-metrics post carries statuses of the host.
  static bool CarriesStatusesOf(const testsupport::RecordedRequest& post, const FakeDbHost& host) {
    auto [decoded, err] = testsupport::DecodeBody(post.Body);
    EXPECT_EQ(err, nullptr) << (err ? err->Error() : "");
    return err == nullptr && decoded.Document.HostPath(host.Address(), "statuses.0") != nullptr;
  }

  // Waits for a status-metrics post after `after` that carries statuses of the host.
  bool AwaitStatusesOf(const FakeDbHost& host, vantrel::SteadyTime after) const {
    for (size_t seen = 0;;) {
      const std::vector<testsupport::RecordedRequest> posts = server_->RequestsTo(kStatusPath);
      for (; seen < posts.size(); ++seen) {
        if (posts[seen].ReceivedAt > after && CarriesStatusesOf(posts[seen], host)) return true;
      }
      if (!AwaitRequestsTo(kStatusPath, seen + 1)) return false;
    }
  }

  // Since `from`: the healthy host was asked for its server status about every second, and status metrics of it
  // were posted; the configuration was fetched about every second.
  void ExpectTheRestUnaffectedSince(vantrel::SteadyTime from) {
    ASSERT_TRUE(AwaitStatusesOf(healthy_, from)) << "no status metrics of the healthy host were posted";
    const vantrel::SteadyTime to = vantrel::SystemClock().Now();
    std::vector<vantrel::SteadyTime> asked;
    for (const testsupport::FakeRequest& request : healthy_.Commands("serverStatus")) asked.push_back(request.received);
    EXPECT_LE(LongestGap(asked, from, to), kLongestGap) << "the healthy host's collections were held up";
    std::vector<vantrel::SteadyTime> fetched;
    for (const testsupport::RecordedRequest& fetch : server_->RequestsTo(kConfPath)) fetched.push_back(fetch.ReceivedAt);
    EXPECT_LE(LongestGap(fetched, from, to), kLongestGap) << "the configuration cycle was held up";
  }

  void ExpectNoStatusesOfTheFaultyHost() const {
    for (const testsupport::RecordedRequest& post : server_->RequestsTo(kStatusPath)) {
      EXPECT_FALSE(CarriesStatusesOf(post, faulty_));
    }
  }

  testsupport::FakeDbServer db_;
  FakeDbHost& healthy_ = db_.AddHost();
  FakeDbHost& faulty_ = db_.AddHost();
};

// Each fault lasts for the whole run.
struct LastingFault {
  const char* name;
  std::function<void(FakeDbHost&)> apply;
};

void PrintTo(const LastingFault& fault, std::ostream* out) { *out << fault.name; }

class LastingDatabaseHostFaults : public DatabaseHostFaultsBase, public ::testing::WithParamInterface<LastingFault> {};

TEST_P(LastingDatabaseHostFaults, LeaveTheOtherHostAndTheCycleAloneAndPileNothingUp) {
  GetParam().apply(faulty_);
  ServeConf({Document({&healthy_, &faulty_}, {&healthy_, &faulty_})});
  // A short dial time-out, so that a host that never answers gives a round every few seconds.
  auto agent = StartAgent({"dialTimeout=3"});
  ASSERT_TRUE(AwaitHealthyHostCollecting()) << agent->Stderr();
  const vantrel::SteadyTime from = vantrel::SystemClock().Now();
  // A sample at each of the next three rounds of the fault, and at three rounds six later.
  const size_t seen = FaultyFailures(*agent);
  Footprint early;
  Footprint late;
  for (size_t round = 1; round <= 9; ++round) {
    ASSERT_TRUE(AwaitFaultyFailures(*agent, seen + round, std::chrono::seconds(60))) << agent->Stderr();
    if (round <= 3) early.Sample(*agent, faulty_.Port());
    if (round >= 7) late.Sample(*agent, faulty_.Port());
  }
  ExpectNoGrowth(early, late);
  ExpectTheRestUnaffectedSince(from);
  ASSERT_FALSE(agent->Ended()) << agent->Stderr();
  ASSERT_EQ(Stop(*agent), 0) << agent->Stderr();
  ExpectNoStatusesOfTheFaultyHost();
  EXPECT_TRUE(testsupport::LinesOutsideLogRecords(agent->StderrLines()).empty()) << agent->Stderr();
}

void SpoilServerStatus(FakeDbHost& host, FakeSpoil spoil) { host.SpoilReplies("serverStatus", spoil); }

INSTANTIATE_TEST_SUITE_P(
    Faults, LastingDatabaseHostFaults,
    ::testing::Values(
        LastingFault{"RefusesConnections", [](FakeDbHost& host) { host.Refuse(true); }},
        LastingFault{"AcceptsAndNeverAnswers", [](FakeDbHost& host) { host.StallHandshake(true); }},
        LastingFault{"HangsInServerStatus", [](FakeDbHost& host) { host.SetReply("serverStatus", FakeReply::Hang()); }},
        LastingFault{"ResetsMidReply", [](FakeDbHost& host) { SpoilServerStatus(host, FakeSpoil::kResetMidReply); }},
        LastingFault{"StallsMidReply", [](FakeDbHost& host) { SpoilServerStatus(host, FakeSpoil::kStallMidReply); }},
        LastingFault{"ClosesInsteadOfAnswering",
                     [](FakeDbHost& host) { host.SetReply("serverStatus", FakeReply::Close()); }},
        LastingFault{"AnswersAnotherRequest",
                     [](FakeDbHost& host) { SpoilServerStatus(host, FakeSpoil::kWrongResponseTo); }},
        LastingFault{"SendsALengthBelowAHeader",
                     [](FakeDbHost& host) { SpoilServerStatus(host, FakeSpoil::kLengthBelowHeader); }},
        LastingFault{"SendsABadDocument", [](FakeDbHost& host) { SpoilServerStatus(host, FakeSpoil::kBadDocument); }},
        LastingFault{"SendsAReplyOverTheMessageCap",
                     [](FakeDbHost& host) { SpoilServerStatus(host, FakeSpoil::kOversized); }},
        LastingFault{"BreaksItsHandshake",
                     [](FakeDbHost& host) { host.SpoilReplies("isMaster", FakeSpoil::kBadDocument); }}),
    [](const ::testing::TestParamInfo<LastingFault>& info) { return std::string(info.param.name); });

using DatabaseHostFaults = DatabaseHostFaultsBase;

// With the default dial time-out of 40 seconds a host that never answers keeps a dial of each of its collectors
// waiting for the whole run: whatever waits on it must be that host's own.
TEST_F(DatabaseHostFaults, AHostThatNeverAnswersHoldsUpNeitherTheOtherHostNorTheCycle) {
  faulty_.StallHandshake(true);
  // Both hosts for about twenty cycles, then the silent host is no longer assigned.
  const std::string both = Document({&healthy_, &faulty_}, {&healthy_, &faulty_});
  std::vector<std::string> documents(20, both);
  documents.push_back(Document({&healthy_, &faulty_}, {&healthy_}));
  ServeConf(documents);
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitHealthyHostCollecting()) << agent->Stderr();
  const vantrel::SteadyTime from = vantrel::SystemClock().Now();
  ASSERT_TRUE(agent->AwaitStderr("Stopping monitoring of `" + faulty_.Address() + "` which is no longer assigned.",
                                 std::chrono::seconds(60)))
      << agent->Stderr();
  const size_t fetches = server_->RequestsTo(kConfPath).size();
  // The stop does not wait for the dials under way either.
  ASSERT_TRUE(AwaitFetches(fetches + 3)) << agent->Stderr();
  ExpectTheRestUnaffectedSince(from);
  ASSERT_EQ(Stop(*agent), 0) << agent->Stderr();
  ExpectNoStatusesOfTheFaultyHost();
}

// A restart drops every connection and every login, and for a while the port refuses; each restart costs the
// collections under way and those that fall into the down time, after which they resume on new connections that
// log in again.
TEST_F(DatabaseHostFaults, CollectionsOfARestartedHostResumeAfterEachRestart) {
  faulty_.AddUser("admin", "monitor", "pw-4471");
  faulty_.RequireAuth(true);
  // Host logs and profiler too: every kind of collection is under way when the host restarts.
  ServeConf({Document({&healthy_, &faulty_}, {&healthy_, &faulty_},
                      {{&faulty_, R"(, "username": "monitor", "password": "pw-4471", "logs": true, "profiler": true)"}})});
  auto agent = StartAgent({"dialTimeout=3"});
  const std::string failed = "[metrics.status.collector-" + faulty_.Address() + ".error] ";
  const std::string healed = "Connection has healed. Resuming normal 1s interval for status metrics.";
  constexpr int kRounds = 4;  // two early, two late
  // Sampled after each of the first two rounds and of the last two.
  Footprint early;
  Footprint late;
  vantrel::SteadyTime lastUp{};
  ASSERT_TRUE(AwaitHealthyHostCollecting()) << agent->Stderr();
  const vantrel::SteadyTime roundsBegan = vantrel::SystemClock().Now();
  for (int round = 1; round <= kRounds; ++round) {
    // Collections run on the host.
    const size_t asked = faulty_.Commands("serverStatus").size();
    ASSERT_TRUE(faulty_.WaitForCommands("serverStatus", asked + 2, kLimit)) << "round " << round;
    const size_t failures = agent->StderrLinesContaining(failed).size();
    const size_t heals = agent->StderrLinesContaining(healed).size();
    faulty_.Refuse(true);
    ASSERT_TRUE(faulty_.Restart()) << "round " << round;
    // A status-metrics collection has met the down time.
    ASSERT_TRUE(agent->AwaitStderr(failed, kLimit, failures + 1)) << "round " << round << "\n" << agent->Stderr();
    const size_t logins = faulty_.AuthEvents().size();
    faulty_.Refuse(false);
    lastUp = vantrel::SystemClock().Now();
    ASSERT_TRUE(agent->AwaitStderr(healed, kLimit, heals + 1)) << "round " << round << "\n" << agent->Stderr();
    const std::vector<testsupport::FakeAuthEvent> events = faulty_.AuthEvents();
    ASSERT_GT(events.size(), logins) << "round " << round;
    EXPECT_TRUE(std::all_of(events.begin() + static_cast<std::ptrdiff_t>(logins), events.end(),
                            [](const testsupport::FakeAuthEvent& event) { return event.ok; }));
    (round <= 2 ? early : late).Sample(*agent, faulty_.Port());
  }
  ExpectNoGrowth(early, late);
  EXPECT_TRUE(AwaitStatusesOf(faulty_, lastUp)) << "no status metrics of the restarted host after its restart";
  ExpectTheRestUnaffectedSince(roundsBegan);
  ASSERT_EQ(Stop(*agent), 0) << agent->Stderr();
  // Every restart came to the agent as failed collections, none as anything worse.
  EXPECT_TRUE(testsupport::LinesOutsideLogRecords(agent->StderrLines()).empty()) << agent->Stderr();
}

// The faulty host answers dbstats with about 1.7 MB on each of its 20 databases, so each of its database-statistics
// collections passes the budget of a collection at the tenth database and fails; the healthy host's profiler, whose
// server ignores the limit of its queries, has no more than the 20 entries asked for posted.
TEST_F(DatabaseHostFaults, RepliesPastTheBudgetPostNothingAndAnIgnoredLimitPostsNoMoreThanAskedFor) {
  testsupport::FakeServerPreset many = testsupport::PresetFor(testsupport::FakeServerKind::kStandalone);
  many.databases.clear();
  for (int i = 0; i < 20; ++i) many.databases.push_back({vantrel::Sprintf("d%02d", i)});
  faulty_.ActAs(many);
  faulty_.SetHandler("dbstats", [](const std::string& database, const vexo::bson::Document&) {
    return vexo::bson::Document{{"db", database}, {"padding", std::string(1'700'000, 'p')}, {"ok", 1.0}};
  });
  testsupport::FakeServerPreset profiled = testsupport::PresetFor(testsupport::FakeServerKind::kStandalone);
  profiled.profiled = {testsupport::FakeProfiledDatabase{
      "app", 1, testsupport::fakedb::ProfileEntries("app.users", 500, profiled.local_time), {}}};
  healthy_.ActAs(profiled);
  healthy_.IgnoreLimit("app", "system.profile");
  ServeConf({Document({&healthy_, &faulty_}, {&healthy_, &faulty_}, {{&healthy_, R"(, "profiler": true)"}})});
  auto agent = StartAgent();
  // Two rounds of the fault, each through the collector's failure line.
  const std::string logger = "[metrics.dbstats.collector-" + faulty_.Address() + ".error]";
  ASSERT_TRUE(agent->AwaitStderr(
      [&](std::string_view line) {
        return line.find(logger) != std::string_view::npos &&
               line.find("Failure during DB stats collection.") != std::string_view::npos;
      },
      kLimit, 2))
      << agent->Stderr();
  const std::string overBudget = "Failure on DB stats: the replies held reach ";
  ASSERT_TRUE(agent->AwaitStderr(overBudget, kLimit, 2)) << agent->Stderr();
  // The first profiler collection runs at once; later ones only after a random stagger.
  ASSERT_TRUE(AwaitRequestsTo(kProfilerPath, 1)) << agent->Stderr();
  ASSERT_TRUE(AwaitRequestsTo(kDbStatsPath, 2)) << agent->Stderr();
  ASSERT_EQ(Stop(*agent), 0) << agent->Stderr();

  for (const std::string& line : agent->StderrLinesContaining(overBudget)) {
    EXPECT_NE(line.find(" bytes at DB `d09`, past the budget of 16777216 bytes per collection"), std::string::npos)
        << line;
  }
  EXPECT_GE(faulty_.Commands("dbstats").size(), 20u);
  for (const testsupport::FakeRequest& request : faulty_.Commands("dbstats")) EXPECT_LT(request.database, "d10");
  bool healthyPosted = false;
  for (const testsupport::RecordedRequest& post : server_->RequestsTo(kDbStatsPath)) {
    auto [decoded, err] = testsupport::DecodeBody(post.Body);
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(decoded.Document.Find(faulty_.Address()), nullptr);
    healthyPosted = healthyPosted || decoded.Document.Find(healthy_.Address()) != nullptr;
  }
  EXPECT_TRUE(healthyPosted);
  for (const testsupport::RecordedRequest& post : server_->RequestsTo(kProfilerPath)) {
    auto [decoded, err] = testsupport::DecodeBody(post.Body);
    ASSERT_EQ(err, nullptr) << err->Error();
    const testsupport::BsonElement* entries = decoded.Document.HostPath(healthy_.Address(), "dbProfileData.app");
    ASSERT_NE(entries, nullptr);
    ASSERT_EQ(entries->Children.Elements.size(), 20u);
    EXPECT_EQ(entries->Children.Path("0.query._id")->Int32(), 499);
  }
}

// A router listed in chunks whose chunk cursor never ends: with ever new pairs each walk fails at the bound of
// pairs held; with the same two pairs the walk goes on until the router leaves chunks, and then ends with its
// monitor, cursor and connection included. Neither posts anything nor holds up the assigned host.
class EndlessChunkCursor : public DatabaseHostFaultsBase {
 protected:
  void Run(bool newPairs) {
    faulty_.ActAs(testsupport::PresetFor(testsupport::FakeServerKind::kRouter));
    faulty_.KeepRequests(false);
    faulty_.SetBatchSize(5000);
    faulty_.SetGeneratedCollection("config", "chunks", [newPairs](int64_t i) -> std::optional<vexo::bson::RawDocument> {
      const std::string ns = newPairs ? "app.c" + std::to_string(i) : i % 2 == 0 ? "app.users" : "app.events";
      return vexo::bson::RawDocument(vexo::bson::Document{{"_id", i}, {"ns", ns}, {"shard", "s0"}}.Encode().value);
    });
    const std::map<const FakeDbHost*, std::string> clusterId = {{&faulty_, R"(, "pcid": {"$oid": ")" + kClusterId + "\"}"}};
    // Listed for about eight cycles, then no more.
    std::vector<std::string> documents(8, Document({&healthy_, &faulty_}, {&healthy_}, clusterId, {&faulty_}));
    documents.push_back(Document({&healthy_, &faulty_}, {&healthy_}, clusterId));
    ServeConf(documents);
    auto agent = StartAgent();
    ASSERT_TRUE(AwaitHealthyHostCollecting()) << agent->Stderr();
    const vantrel::SteadyTime from = vantrel::SystemClock().Now();
    if (newPairs) {
      ASSERT_TRUE(agent->AwaitStderr(
          "Failure while querying chunks. Err: `more than 100000 distinct namespace/shard pairs`", kLimit))
          << agent->Stderr();
    }
    ASSERT_TRUE(agent->AwaitStderr("Stopping cluster monitoring of `" + faulty_.Address() + "`", kLimit))
        << agent->Stderr();
    EXPECT_TRUE(faulty_.WaitForOpenCursors(0)) << "the walk outlived its monitor";
    EXPECT_TRUE(faulty_.WaitForOpenConnections(0)) << "the router's connection outlived its monitor";
    ExpectTheRestUnaffectedSince(from);
    ASSERT_FALSE(agent->Ended()) << agent->Stderr();
    ASSERT_EQ(Stop(*agent), 0) << agent->Stderr();
    EXPECT_TRUE(server_->RequestsTo("/ping/v2/group1/metrics/clusters/" + kClusterId + "/shardchunks").empty());
    EXPECT_TRUE(testsupport::LinesOutsideLogRecords(agent->StderrLines()).empty()) << agent->Stderr();
  }

  const std::string kClusterId = "5f0c0ffee0ddba11cafe0001";
};

TEST_F(EndlessChunkCursor, OfNewPairsFailsEachWalkAtTheBound) { Run(true); }

TEST_F(EndlessChunkCursor, OfTwoPairsEndsWithTheClusterMonitor) { Run(false); }

}  // namespace
}  // namespace agente2e
