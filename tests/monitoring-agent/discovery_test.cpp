// Topology discovery through the built agent against fake database servers: what a primary agent asks each kind of
// server every round, the discovery ping it posts, time-outs and cancellation, credentials, registry changes, the
// primary switch, a name with only an IPv6 address, and how long one hung host can hold the main loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/monitoring-agent/agent_fixture.h"
#include "tests/support/body_decoder.h"
#include "tests/support/fake_db_query.h"
#include "tests/support/fake_db_server.h"

namespace agente2e {
namespace {

namespace bson = vexo::bson;
using testsupport::BsonDocument;
using testsupport::BsonElement;
using testsupport::FakeDbHost;
using testsupport::FakeReply;
using testsupport::FakeRequest;
using testsupport::FakeServerKind;
using testsupport::FakeServerPreset;

// Discovery pings are posted to the group's base path, without the "/metrics/..." suffix of the
// other posts.
const std::string kDiscoveryPath = "/ping/v2/group1";

// A registry entry: host name, port, type codes (JSON), and further fields (JSON, may be empty).
struct Entry {
  std::string host;
  int port = 0;
  // JSON text pasted into the entry unchanged; "[]" gives no type codes.
  std::string types = "[]";
  // JSON members without braces, appended after a comma only when not empty, e.g. the username and
  // password of an entry.
  std::string extra;
};

std::string Key(const Entry& entry) { return entry.host + ":" + std::to_string(entry.port); }

// A document whose registry holds the entries, none of them assigned; primary as given.
std::string DiscoveryConf(const std::vector<Entry>& entries, int64_t collectionInterval, bool primary = true,
                          const std::vector<std::string>& chunks = {}) {
  std::string registry;
  for (const Entry& entry : entries) {
    // Separates entries with ", " from the second entry on, so the registry object stays valid
    // JSON.
    if (!registry.empty()) registry += ", ";
    // The key is passed twice, once as the registry key and once as "id"; an empty extra adds
    // neither the comma nor anything after it.
    registry += vantrel::Sprintf(R"("%s": {"id": "%s", "hostname": "%s", "port": %d, "types": %s%s%s})", Key(entry),
                                 Key(entry), entry.host, entry.port, entry.types, entry.extra.empty() ? "" : ", ",
                                 entry.extra);
  }
  std::string chunkList;
  // Quotes each chunk key and joins them with commas, e.g. {"a:1", "b:2"} becomes "a:1", "b:2"
  // inside the brackets.
  for (const std::string& key : chunks) chunkList += (chunkList.empty() ? "\"" : ", \"") + key + "\"";
  // Assignments are always empty, so every host is only discovered; primary is written as a JSON
  // boolean.
  return vantrel::Sprintf(
      R"({"registry": {%s}, "assignments": [], "chunks": [%s],
          "options": {"agentLogLevel": "info", "collectionIntervalFactor": 1, "collectionInterval": %d,
            "primary": %s}})",
      registry, chunkList, collectionInterval, primary ? "true" : "false");
}

// The fixture's environment for a child started without it.
testsupport::EnvironmentChanges ProxyFreeEnvironment() {
  testsupport::EnvironmentChanges environment;
  // Each proxy variable in both letter cases, plus MANAGED_AGENT, is mapped to no value, matching
  // what the fixture does for a child it starts itself.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                           "ALL_PROXY", "all_proxy", "MANAGED_AGENT"}) {
    environment.emplace(name, std::nullopt);
  }
  return environment;
}

// A registry entry for the fake host on the IPv4 loopback at the host's own port.
Entry EntryFor(const FakeDbHost& host, std::string types = "[]", std::string extra = "") {
  return Entry{"127.0.0.1", host.Port(), std::move(types), std::move(extra)};
}

// Adds a fake database server whose hosts the tests register, and helpers that read discovery
// pings and their per-host sections.
class DiscoveryEndToEnd : public AgentEndToEnd {
 protected:
  std::vector<testsupport::RecordedRequest> Pings() const { return server_->RequestsTo(kDiscoveryPath); }

  // The n-th ping's body (from 1), its compressed sections inflated.
  BsonDocument Ping(size_t n) {
    EXPECT_TRUE(AwaitRequestsTo(kDiscoveryPath, n, 90s));
    const std::vector<testsupport::RecordedRequest> pings = Pings();
    if (pings.size() < n) return {};
    auto [decoded, err] = testsupport::DecodeBody(pings[n - 1].Body);
    EXPECT_EQ(err, nullptr);
    // A discovery ping is plain at the top level; only the status sections inside it are
    // compressed.
    EXPECT_EQ(decoded.Kind, testsupport::BodyKind::Plain);
    return decoded.Document;
  }

  // Null when the ping has no "hosts" element or no section under that key.
  static const BsonElement* HostSection(const BsonDocument& ping, const std::string& key) {
    const BsonElement* hosts = ping.Find("hosts");
    return hosts ? hosts->Children.Find(key) : nullptr;
  }

  // A missing section gives the placeholder "<no section>", so the mismatch reads clearly in the
  // failure message.
  static std::vector<std::string> SectionNames(const BsonDocument& ping, const std::string& key) {
    const BsonElement* section = HostSection(ping, key);
    return section ? section->Children.Names() : std::vector<std::string>{"<no section>"};
  }

  // Names of one status section's inflated document; "<no status>" when the section is absent or
  // was not inflated.
  static std::vector<std::string> StatusNames(const BsonDocument& ping, const std::string& key, const char* mode) {
    const BsonElement* section = HostSection(ping, key);
    const BsonElement* status = section ? section->Children.Find(mode) : nullptr;
    if (status == nullptr || !status->Inflated) return {"<no status>"};
    return status->InflatedDocument.Names();
  }

  testsupport::FakeDbServer db_;
};

// ---- What each kind of server is asked ----

// The commands and queries received between two points in time, sorted; handshakes and logins of new connections
// are left out.
std::vector<std::string> Describe(const std::vector<FakeRequest>& requests, vantrel::SteadyTime after,
                                  vantrel::SteadyTime before) {
  // Connections seen so far, to tell the first request on each connection from later ones.
  std::set<uint64_t> connections;
  std::vector<std::string> described;
  for (const FakeRequest& request : requests) {
    // True only for the first request on a connection, including requests outside the time window,
    // so a handshake before the window is not mistaken later for an ordinary isMaster.
    const bool first = connections.insert(request.connection).second;
    // Keeps only queries received strictly between the two times; other operations are skipped but
    // still mark their connection as seen.
    if (request.op != FakeRequest::Op::kQuery || request.received <= after || request.received >= before) continue;
    if (request.IsCommand()) {
      // Only an isMaster that opens a connection is a handshake; an isMaster later on the same
      // connection is described like any other command.
      if (first && (request.command == "isMaster" || request.command == "ismaster")) continue;
      if (request.command == "saslStart" || request.command == "saslContinue" || request.command == "getnonce" ||
          request.command == "authenticate") {
        continue;
      }
      auto [document, err] = bson::Document::Decode(request.document);
      // The two serverStatus forms are told apart by the "oplog" field: 1 gives "serverStatus
      // light", any other value or a missing field gives "serverStatus lightest".
      if (request.command == "serverStatus") {
        described.push_back(document.GetInt64("oplog").value_or(0) == 1 ? "serverStatus light" : "serverStatus lightest");
      } else {
        described.push_back(request.database + " " + request.command);
      }
      continue;
    }
    auto [document, err] = bson::Document::Decode(request.document);
    bson::Document filter;
    bson::Document orderby;
    // Splits the query document into its filter and its sort order.
    testsupport::fakedb::SplitQuery(document, &filter, &orderby);
    std::string text = "query " + request.database + "." + request.collection;
    for (const bson::Element& element : orderby) {
      // Each sort key is written with "-" when descending; a value that is not an integer counts
      // as ascending. E.g. {$natural: -1}, 200 to return, gives "query config.locks -$natural
      // 200".
      text += std::string(element.value.AsInt64().value_or(1) < 0 ? " -" : " ") + element.key;
    }
    // Only whether a filter exists is recorded, not its contents.
    if (!filter.empty()) text += " filtered";
    text += " " + std::to_string(request.number_to_return);
    described.push_back(text);
  }
  // Sorted, so requests sent concurrently compare the same whatever order they arrived in.
  std::sort(described.begin(), described.end());
  return described;
}

// One kind of server: what it is asked in a round beyond kEveryRound, and the names its ping
// sections must hold.
struct KindCase {
  const char* name;
  FakeServerKind kind;
  bool old = false;  // version 2.4.14
  std::string types = "[]";
  // Commands and queries of one round beyond those every kind gets.
  std::vector<std::string> round;
  std::vector<std::string> blocking;  // the blocking status's elements
  std::vector<std::string> nonBlocking;
  // Names of the host's sections, in ping order.
  std::vector<std::string> sections;
};

// Test names and failure messages name the case, not its bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

// Requests every kind receives in a round; both lists are sorted before comparing, so their order
// here does not matter.
const std::vector<std::string> kEveryRound = {"admin isMaster", "admin isMaster", "admin buildInfo",
                                              "admin getCmdLineOpts", "admin getLog", "admin hostInfo",
                                              "admin getParameter", "admin connPoolStats", "serverStatus lightest"};
// The four sections a host gets when every step succeeds; the arbiter case has no blocking
// serverStatus section.
const std::vector<std::string> kAllSections = {"quarnBlocking", "quarnNonBlocking", "quarnBlockingServerStatus",
                                               "quarnNonBlockingServerStatus"};
// Non-blocking names of a data-bearing server that is not a set member; the member list below adds
// "replStatus" after "cmdLineOpts".
const std::vector<std::string> kDataNonBlocking = {"host",        "port",           "hostIpAddr", "isMaster",
                                                   "buildInfo",   "isSelf",         "cmdLineOpts", "getParameterAll",
                                                   "hostInfo",    "startupWarnings", "connPoolStats"};
const std::vector<std::string> kMemberNonBlocking = {"host",       "port",           "hostIpAddr",     "isMaster",
                                                     "buildInfo",  "isSelf",         "cmdLineOpts",    "replStatus",
                                                     "getParameterAll", "hostInfo",  "startupWarnings", "connPoolStats"};
// Config lists read newest first by $natural, each with 200 to return.
const std::vector<std::string> kConfigLists = {"query config.collections -$natural 200",
                                               "query config.databases -$natural 200",
                                               "query config.lockpings -$natural 200",
                                               "query config.locks -$natural 200"};
// Extra requests of a set member: two replSetGetStatus, the replica-set configuration read with 1
// to return, and local collstats.
const std::vector<std::string> kMemberRound = {"admin _isSelf", "admin replSetGetStatus", "admin replSetGetStatus",
                                               "serverStatus light", "query local.system.replset -1",
                                               "local collstats"};

// Returns a copy of a with b appended, for building the expected request lists.
std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Kept in a function-local static, so the table is built on first use when the suite is
// instantiated.
const std::vector<KindCase>& KindCases() {
  static const std::vector<KindCase> cases = {
      {"standalone", FakeServerKind::kStandalone, false, "[]", {"admin _isSelf", "serverStatus light"},
       {"host", "port", "isMaster"}, kDataNonBlocking, kAllSections},
      {"primary", FakeServerKind::kPrimary, false, "[]", kMemberRound,
       {"host", "port", "isMaster", "replStatus", "localSystemReplSet", "oplog"}, kMemberNonBlocking, kAllSections},
      {"secondary", FakeServerKind::kSecondary, false, "[]", kMemberRound,
       {"host", "port", "isMaster", "replStatus", "localSystemReplSet", "oplog"}, kMemberNonBlocking, kAllSections},
      {"arbiter", FakeServerKind::kArbiter, false, "[9]",
       {"admin _isSelf", "admin replSetGetStatus", "admin replSetGetStatus", "query local.system.replset -1"},
       {"host", "port", "isMaster", "replStatus", "localSystemReplSet"}, kMemberNonBlocking,
       {"quarnBlocking", "quarnNonBlocking", "quarnNonBlockingServerStatus"}},
      {"initial sync", FakeServerKind::kInitialSync, false, "[]",
       {"admin _isSelf", "admin replSetGetStatus", "admin replSetGetStatus", "serverStatus lightest",
        "query local.system.replset -1", "local collstats"},
       {"host", "port", "isMaster", "replStatus", "localSystemReplSet", "oplog"}, kMemberNonBlocking, kAllSections},
      {"router", FakeServerKind::kRouter, false, "[2]",
       {"admin netstat", "serverStatus light", "query config.quarns filtered 1000", "query config.shards 0",
        "query config.settings -1"},
       {"host", "port", "isMaster", "shards", "quarnses", "configSettings"},
       {"host", "port", "hostIpAddr", "isMaster", "buildInfo", "netstat", "cmdLineOpts", "getParameterAll", "hostInfo",
        "startupWarnings", "connPoolStats"},
       kAllSections},
      {"config server", FakeServerKind::kConfigServer, false, "[3]",
       Plus({"admin _isSelf", "admin getShardVersion", "serverStatus light", "query config.quarns filtered 1000",
             "query config.shards 0", "query config.settings -1"},
            kConfigLists),
       {"host", "port", "isMaster", "quarnses", "configShards", "locks", "configLockpings", "configSettings",
        "configDatabases", "configCollections"},
       Plus(kDataNonBlocking, {"shardVersion"}), kAllSections},
      {"master", FakeServerKind::kMaster, false, "[11]", {"admin _isSelf", "serverStatus light", "local collstats"},
       {"host", "port", "isMaster", "oplog"}, kDataNonBlocking, kAllSections},
      {"slave", FakeServerKind::kSlave, false, "[12]",
       {"admin _isSelf", "serverStatus lightest", "query local.sources 0"}, {"host", "port", "isMaster", "oplog"},
       kDataNonBlocking, kAllSections},
      {"old primary", FakeServerKind::kPrimary, true, "[]",
       Plus(kMemberRound, {"query local.oplog.rs $natural -1", "query local.oplog.rs -$natural -1"}),
       {"host", "port", "isMaster", "replStatus", "localSystemReplSet", "oplog"}, kMemberNonBlocking, kAllSections},
  };
  return cases;
}

// Runs the same test once for each KindCase, with the discovery fixture's fake server.
class DiscoveryOfEachKind : public DiscoveryEndToEnd, public ::testing::WithParamInterface<KindCase> {};

TEST_P(DiscoveryOfEachKind, AsksWhatTheKindNeedsAndPostsItsSections) {
  const KindCase& c = GetParam();
  FakeServerPreset preset = testsupport::PresetFor(c.kind);
  // The old case changes both the version string and the version array of the preset, so the fake
  // reports 2.4.14 consistently.
  if (c.old) {
    preset.version = "2.4.14";
    preset.version_array = {2, 4, 14, 0};
  }
  FakeDbHost& host = db_.AddHost();
  host.ActAs(preset);
  const Entry entry = EntryFor(host, c.types);
  // Rounds end long before the next cycle, so each round's requests lie between two pings.
  ServeConf({DiscoveryConf({entry}, 12000)});
  auto agent = StartAgent();
  // Two pings: the requests of one whole round lie between their arrival times.
  const BsonDocument first = Ping(1);
  const BsonDocument second = Ping(2);
  ASSERT_EQ(Stop(*agent), 0);

  const std::vector<testsupport::RecordedRequest> pings = Pings();
  // The expected requests are kEveryRound plus the case's own, sorted the way Describe sorts.
  std::vector<std::string> expected = Plus(kEveryRound, c.round);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Describe(host.Requests(), pings[0].ReceivedAt, pings[1].ReceivedAt), expected);

  // Both pings must show the same sections and status names.
  for (const BsonDocument* ping : {&first, &second}) {
    EXPECT_EQ(SectionNames(*ping, Key(entry)), c.sections) << ping->Describe();
    EXPECT_EQ(StatusNames(*ping, Key(entry), "quarnBlocking"), c.blocking);
    EXPECT_EQ(StatusNames(*ping, Key(entry), "quarnNonBlocking"), c.nonBlocking);
  }
  const BsonElement* nonBlocking = HostSection(second, Key(entry))->Children.Find("quarnNonBlocking");
  // The host's address is resolved to the loopback, and its port is stored as a 32-bit integer.
  EXPECT_EQ(nonBlocking->InflatedDocument.Find("hostIpAddr")->Data, "127.0.0.1");
  EXPECT_EQ(nonBlocking->InflatedDocument.Find("port")->Type, testsupport::bsontype::kInt32);
  // The serverStatus sections hold the server's replies alone.
  const BsonElement* status = HostSection(second, Key(entry))->Children.Find("quarnNonBlockingServerStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->InflatedDocument.Names().front(), "host");
  EXPECT_EQ(status->InflatedDocument.Find("oplog"), nullptr);
  // One such line per round before the agent stopped, each counting two requests for the single
  // host.
  EXPECT_EQ(agent->StderrLinesContaining("Received discovery responses from 2/2 requests after").size(), 2u)
      << agent->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Kinds, DiscoveryOfEachKind, ::testing::ValuesIn(KindCases()),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                           // Test names may not contain spaces, so e.g. "initial sync" becomes
                           // "initial_sync".
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// ---- Rounds and pings ----

TEST_F(DiscoveryEndToEnd, AnEmptyRegistryStillGetsARoundAndAPing) {
  // A registry with no entries, and an interval of 1000.
  ServeConf({DiscoveryConf({}, 1000)});
  auto agent = StartAgent();
  const BsonDocument ping = Ping(1);
  // A round with no hosts still finishes and logs 0/0 requests.
  ASSERT_TRUE(agent->AwaitStderr("Received discovery responses from 0/0 requests after", kLimit)) << agent->Stderr();
  ASSERT_EQ(Stop(*agent), 0);
  // The top-level names are compared in order.
  EXPECT_EQ(ping.Names(), (std::vector<std::string>{"runtimeVersion", "dataFormat", "hosts", "agentVersion", "key",
                                                    "agentHostname", "agentShortHostname", "agentSessionKey",
                                                    "srcVersion", "agentStats"}));
  EXPECT_EQ(ping.Find("dataFormat")->Int32(), 1);
  EXPECT_TRUE(ping.Find("hosts")->Children.Elements.empty());
  EXPECT_EQ(ping.Find("key")->Data, "key1");
  EXPECT_EQ(ping.Find("agentVersion")->Data, "6.0.0.381");
  // Logged at least once; more rounds may have run before the agent stopped.
  EXPECT_EQ(agent->StderrLinesContaining("] Performing discovery with 0 hosts").size() >= 1, true);
  const testsupport::RecordedRequest post = Pings()[0];
  EXPECT_EQ(post.Method, "POST");
  EXPECT_EQ(post.BasicCredentials(), std::make_optional(std::make_pair(std::string("group1"), std::string("key1"))));
}

// The router's key is also listed in chunks, which adds the config lists to its blocking status.
TEST_F(DiscoveryEndToEnd, AClusterRouterAlsoReadsTheConfigLists) {
  FakeDbHost& router = db_.AddHost();
  router.ActAs(testsupport::PresetFor(FakeServerKind::kRouter));
  const Entry entry = EntryFor(router, "[2]");
  ServeConf({DiscoveryConf({entry}, 1000, true, {Key(entry)})});
  auto agent = StartAgent();
  const BsonDocument ping = Ping(1);
  ASSERT_EQ(Stop(*agent), 0);
  // Beyond the router's plain blocking list, the chunk adds "locks" and the config lists.
  EXPECT_EQ(StatusNames(ping, Key(entry), "quarnBlocking"),
            (std::vector<std::string>{"host", "port", "isMaster", "shards", "quarnses", "locks", "configLockpings",
                                      "configSettings", "configDatabases", "configCollections"}));
  const BsonElement* blocking = HostSection(ping, Key(entry))->Children.Find("quarnBlocking");
  // 200 lock pings, the number the config query asks for; two entries are expected under
  // "quarnses".
  EXPECT_EQ(blocking->InflatedDocument.Find("configLockpings")->Children.Elements.size(), 200u);
  EXPECT_EQ(blocking->InflatedDocument.Find("quarnses")->Children.Elements.size(), 2u);
}

TEST_F(DiscoveryEndToEnd, ASlowHostIsTimedOutAndCancelledWhileAnEarlierFailureWinsForAnother) {
  // Both hosts' non-blocking hostInfo answers after the round's 5 seconds; the second host's blocking list fails
  // at once.
  FakeDbHost& slow = db_.AddHost();
  // Two hosts are each slowed in hostInfo by 7 s; the second also fails its replica-set
  // configuration query.
  slow.ActAs(testsupport::PresetFor(FakeServerKind::kStandalone));
  FakeDbHost& failing = db_.AddHost();
  failing.ActAs(testsupport::PresetFor(FakeServerKind::kPrimary));
  for (FakeDbHost* host : {&slow, &failing}) {
    host->SetReply("hostInfo", FakeReply::Doc(testsupport::fakedb::HostInfoReply(
                                                  testsupport::PresetFor(FakeServerKind::kStandalone), "x:1"))
                                   .After(std::chrono::seconds(7)));
  }
  // Makes the query of local.system.replset fail with this message and code 13.
  failing.FailQueries("local", "system.replset", "replica set configuration unreadable", 13);
  const Entry slowEntry = EntryFor(slow);
  const Entry failingEntry = EntryFor(failing);
  ServeConf({DiscoveryConf({slowEntry, failingEntry}, 1000)});
  auto agent = StartAgent();
  // The first ping is awaited before the round's log lines, so the ping is the one posted after
  // the time-out.
  const BsonDocument ping = Ping(1);
  ASSERT_TRUE(agent->AwaitStderr("] Discovery was cancelled.", 60s)) << agent->Stderr();
  ASSERT_TRUE(agent->AwaitStderr("Failure on local.system.replset discovery query: Err: replica set configuration "
                                 "unreadable",
                                 60s))
      << agent->Stderr();
  ASSERT_EQ(Stop(*agent), 0);
  for (const Entry& entry : {slowEntry, failingEntry}) {
    EXPECT_GE(agent->StderrLinesContaining("Discovery response from `" + Key(entry) + "` timed out and will be skipped.")
                  .size(),
              1u)
        << agent->Stderr();
    EXPECT_EQ(HostSection(ping, Key(entry)), nullptr);
  }
  // Two hosts with two requests each give 4 requests; none answered within the round's 5 s.
  EXPECT_GE(agent->StderrLinesContaining("Received discovery responses from 0/4 requests after 5s").size(), 1u);
  // The failing host reports its failure, not the cancellation that came after it.
  EXPECT_GE(agent->StderrLinesContaining("[discovery.collector-" + Key(slowEntry) + ".warn]").size(), 1u);
  EXPECT_EQ(agent->StderrLinesContaining("[discovery.collector-" + Key(failingEntry) + ".warn]").size(), 0u);
  const std::vector<std::string> lines = agent->StderrLines();
  // Finds the failing host's error line; the line after it must hold the failure's message.
  const auto failure = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find("[discovery.collector-" + Key(failingEntry) + ".error]") != std::string::npos &&
           line.ends_with("] Failure during discovery.");
  });
  ASSERT_NE(failure, lines.end()) << agent->Stderr();
  EXPECT_EQ(*(failure + 1), "Failure on local.system.replset discovery query: Err: replica set configuration unreadable");
}

TEST_F(DiscoveryEndToEnd, RegistryChangesStopAndStartCollectors) {
  std::vector<FakeDbHost*> hosts;
  for (int i = 0; i < 3; ++i) {
    hosts.push_back(&db_.AddHost());
    hosts.back()->ActAs(testsupport::PresetFor(FakeServerKind::kStandalone));
  }
  const Entry a = EntryFor(*hosts[0]), b = EntryFor(*hosts[1]), c = EntryFor(*hosts[2]);
  // Two documents served in turn: first hosts a and b, then b and c.
  ServeConf({DiscoveryConf({a, b}, 1000), DiscoveryConf({b, c}, 1000)});
  auto agent = StartAgent();
  const BsonDocument first = Ping(1);
  // The third ping is taken so that the second document's registry applies to it.
  const BsonDocument second = Ping(3);
  ASSERT_EQ(Stop(*agent), 0);
  // Host sections are written in key order.
  auto sorted = [](std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  EXPECT_EQ(first.Find("hosts")->Children.Names(), sorted({Key(a), Key(b)}));
  EXPECT_EQ(second.Find("hosts")->Children.Names(), sorted({Key(b), Key(c)}));
  // Exactly one stop for a, and exactly one start for each host, so b's collector outlives the
  // change rather than being restarted.
  EXPECT_EQ(agent->StderrLinesContaining("Stopping discovery of `" + Key(a) + "` which is no longer present").size(),
            1u);
  for (const Entry& entry : {a, b, c}) {
    EXPECT_EQ(agent->StderrLinesContaining("Starting discovery of `" + Key(entry) + "`").size(), 1u);
  }
}

TEST_F(DiscoveryEndToEnd, OnlyThePrimaryAgentDiscoversAndANewPrimaryStartsAfresh) {
  FakeDbHost& host = db_.AddHost();
  host.ActAs(testsupport::PresetFor(FakeServerKind::kStandalone));
  const Entry entry = EntryFor(host);
  // Five documents; only the second and the fifth make this agent primary.
  ServeConf({DiscoveryConf({entry}, 2000, false), DiscoveryConf({entry}, 2000, true),
             DiscoveryConf({entry}, 2000, false), DiscoveryConf({entry}, 2000, false),
             DiscoveryConf({entry}, 2000, true)});
  auto agent = StartAgent();
  // Six fetches, so all five documents have been served.
  ASSERT_TRUE(AwaitFetches(6, 60s));
  // Discovery of the host starts twice, once for each document that makes the agent primary.
  ASSERT_TRUE(agent->AwaitStderr("Starting discovery of `" + Key(entry) + "`", kLimit, 2)) << agent->Stderr();
  ASSERT_TRUE(AwaitRequestsTo(kDiscoveryPath, 2));
  ASSERT_EQ(Stop(*agent), 0);
  // One round per primary document: the second and the fifth (and later ones).
  const std::vector<std::string> lines = agent->StderrLines();
  // Keeps only the order of "conf" and "round" log lines.
  std::vector<std::string> sequence;
  for (const std::string& line : lines) {
    if (line.find("] Received new configuration:") != std::string::npos) sequence.push_back("conf");
    if (line.find("] Performing discovery with 1 hosts") != std::string::npos) sequence.push_back("round");
  }
  ASSERT_GE(sequence.size(), 7u);
  // Two documents before the first round, then three more before the second: no round runs while
  // the agent is not primary.
  EXPECT_EQ(std::vector<std::string>(sequence.begin(), sequence.begin() + 7),
            (std::vector<std::string>{"conf", "conf", "round", "conf", "conf", "conf", "round"}));
}

// ---- Credentials ----

TEST_F(DiscoveryEndToEnd, ArbitersWithCredentialsGetOnlyThePlainSteps) {
  // One arbiter is known as such by its type codes, the other only by its own reply; both entries
  // carry the same credentials.
  FakeDbHost& byType = db_.AddHost();
  byType.ActAs(testsupport::PresetFor(FakeServerKind::kArbiter));
  FakeDbHost& byReply = db_.AddHost();
  byReply.ActAs(testsupport::PresetFor(FakeServerKind::kArbiter));
  // Only the arbiter known by its reply has a matching user.
  byReply.AddUser("admin", "monitor", "secret");
  const std::string credentials = R"("username": "monitor", "password": "secret")";
  const Entry typeEntry = EntryFor(byType, "[9]", credentials);
  const Entry replyEntry = EntryFor(byReply, "[]", credentials);
  ServeConf({DiscoveryConf({typeEntry, replyEntry}, 1000)});
  auto agent = StartAgent();
  // The second ping, so both hosts have finished at least one whole round.
  const BsonDocument ping = Ping(2);
  ASSERT_EQ(Stop(*agent), 0);
  for (const Entry& entry : {typeEntry, replyEntry}) {
    SCOPED_TRACE(Key(entry));
    // Each arbiter gets only the two plain sections, and no serverStatus section.
    EXPECT_EQ(SectionNames(ping, Key(entry)), (std::vector<std::string>{"quarnBlocking", "quarnNonBlocking"}));
    EXPECT_EQ(StatusNames(ping, Key(entry), "quarnBlocking"), (std::vector<std::string>{"host", "port", "isMaster"}));
    EXPECT_EQ(StatusNames(ping, Key(entry), "quarnNonBlocking"),
              (std::vector<std::string>{"host", "port", "hostIpAddr", "isMaster", "buildInfo", "isSelf"}));
  }
  // Only the arbiter known by its reply logs in: the other is never asked for an authenticated session.
  EXPECT_TRUE(byType.AuthEvents().empty());
  EXPECT_FALSE(byReply.AuthEvents().empty());
  EXPECT_EQ(agent->StderrLinesContaining("Failure during discovery.").size(), 0u) << agent->Stderr();
}

// The same host is registered with a wrong password in the first two documents and the right one
// in the third.
TEST_F(DiscoveryEndToEnd, ARefusedLoginIsReportedEveryRoundUntilTheDialChanges) {
  FakeDbHost& host = db_.AddHost();
  host.ActAs(testsupport::PresetFor(FakeServerKind::kStandalone));
  host.AddUser("admin", "monitor", "pw-right-9923");
  const Entry wrong = EntryFor(host, "[]", R"("username": "monitor", "password": "pw-wrong-7781")");
  const Entry right = EntryFor(host, "[]", R"("username": "monitor", "password": "pw-right-9923")");
  ServeConf({DiscoveryConf({wrong}, 1000), DiscoveryConf({wrong}, 1000), DiscoveryConf({right}, 1000)});
  auto agent = StartAgent();
  // The first two rounds run with the refused login; a loaded machine may let one of them pass its time limit.
  const BsonDocument firstRefused = Ping(1);
  const BsonDocument secondRefused = Ping(2);
  // The fourth ping, so the document with the right password has taken effect.
  const BsonDocument accepted = Ping(4);
  ASSERT_EQ(Stop(*agent), 0);
  // What a refused login leaves: the steps before the ones that need authentication.
  const std::vector<std::string> plainStatus{"host", "port", "hostIpAddr", "isMaster", "buildInfo", "isSelf"};
  EXPECT_TRUE(StatusNames(firstRefused, Key(wrong), "quarnNonBlocking") == plainStatus ||
              StatusNames(secondRefused, Key(wrong), "quarnNonBlocking") == plainStatus)
      << agent->Stderr();
  EXPECT_EQ(SectionNames(accepted, Key(right)), kAllSections);
  // The skip is logged once for each refused round, and the credentials change is logged once.
  EXPECT_EQ(agent->StderrLinesContaining("] Discovery commands requiring authentication will be skipped.").size(), 2u)
      << agent->Stderr();
  EXPECT_EQ(agent->StderrLinesContaining("] Connection status has changed. Will retry next round.").size(), 1u);
  // No password reaches the log.
  EXPECT_EQ(agent->Stderr().find("pw-right-9923"), std::string::npos);
  EXPECT_EQ(agent->Stderr().find("pw-wrong-7781"), std::string::npos);
}

// ---- Name resolution ----

TEST_F(DiscoveryEndToEnd, ANameWithOnlyAnIPv6AddressGetsNoNonBlockingStatus) {
  // The agent reads a hosts file of this test's own, mounted over /etc/hosts in a mount namespace of its own.
  if (testsupport::RunToEnd("/usr/bin/unshare", {"--mount", "true"}).Status != 0) {
    GTEST_SKIP() << "no mount namespace can be made here";
  }
  testsupport::FakeHostOptions options;
  // The fake host listens on the IPv6 loopback.
  options.ipv6_loopback = true;
  FakeDbHost& host = db_.AddHost(options);
  host.ActAs(testsupport::PresetFor(FakeServerKind::kStandalone));
  // A name that the test's hosts file resolves only to ::1.
  const Entry entry{"v6only.test", host.Port(), "[]", ""};
  ServeConf({DiscoveryConf({entry}, 15000)});
  // A hosts file for this test alone, giving the name no IPv4 address.
  const std::string hosts = sandbox_.WriteFile("hosts", "127.0.0.1 localhost\n::1 v6only.test\n");
  std::vector<std::string> lines = testsupport::AgentSandbox::RequiredSettings(server_->BaseUrl());
  sandbox_.WriteSettings(lines);
  // The child runs in its own mount namespace: the shell bind-mounts the test's hosts file ($0)
  // over /etc/hosts and then execs the agent with its settings.
  auto [agent, err] = testsupport::ChildUnderTest::Start(
      "/usr/bin/unshare",
      {"--mount", "--", "/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts,
       testsupport::AgentBinary(), "-conf", sandbox_.SettingsPath()},
      ProxyFreeEnvironment());
  ASSERT_EQ(err, nullptr);
  const BsonDocument ping = Ping(1);
  // The collector logs its failure after its reply.
  ASSERT_TRUE(agent->AwaitStderr("] Failure during discovery.", kLimit)) << agent->Stderr();
  ASSERT_EQ(Stop(*agent), 0);
  // Only the blocking sections are posted; the non-blocking status needs an IPv4 address for the
  // name.
  EXPECT_EQ(SectionNames(ping, Key(entry)), (std::vector<std::string>{"quarnBlocking", "quarnBlockingServerStatus"}))
      << agent->Stderr();
  const std::vector<std::string> stderrLines = agent->StderrLines();
  const auto failure = std::find_if(stderrLines.begin(), stderrLines.end(), [](const std::string& line) {
    return line.ends_with("] Failure during discovery.");
  });
  ASSERT_NE(failure, stderrLines.end()) << agent->Stderr();
  // The line after the failure holds the lookup error for the name.
  EXPECT_EQ(*(failure + 1),
            "Failure determining IPv4 address for `v6only.test`. Err: `lookup v6only.test: no IPv4 address`");
}

// ---- Liveness ----

TEST_F(DiscoveryEndToEnd, AHostThatNeverAnswersHoldsTheMainLoopNoLongerThanTheDialTimeOut) {
  // The stalled host accepts and never answers: every dial waits out dialTimeout (8 s), longer than the round's
  // 5 s. The round ends at its time-out; the next document waits for the busy collector, no longer.
  FakeDbHost& stalled = db_.AddHost();
  // The stalled host accepts connections and never completes the handshake.
  stalled.StallHandshake(true);
  FakeDbHost& healthy = db_.AddHost();
  healthy.ActAs(testsupport::PresetFor(FakeServerKind::kStandalone));
  const Entry stalledEntry = EntryFor(stalled);
  const Entry healthyEntry = EntryFor(healthy);
  ServeConf({DiscoveryConf({stalledEntry, healthyEntry}, 1000)});
  // Sets the dial time-out to 8 s, longer than the round's 5 s.
  auto agent = StartAgent({"dialTimeout=8"});
  // Five fetches within 120 s show that the main loop keeps going.
  ASSERT_TRUE(AwaitFetches(5, 120s));
  const BsonDocument ping = Ping(3);
  ASSERT_EQ(Stop(*agent), 0);

  EXPECT_EQ(SectionNames(ping, Key(healthyEntry)), kAllSections);
  EXPECT_EQ(HostSection(ping, Key(stalledEntry)), nullptr);
  // The stalled host times out in at least two rounds, while the healthy host keeps all its
  // sections.
  EXPECT_GE(agent->StderrLinesContaining("Discovery response from `" + Key(stalledEntry) + "` timed out").size(), 2u);
  const std::vector<testsupport::RecordedRequest> fetches = server_->RequestsTo(kConfPath);
  // Longest gap between two consecutive configuration fetches.
  vantrel::Duration longest{0};
  for (size_t i = 1; i < fetches.size(); ++i) {
    longest = std::max(longest, fetches[i].ReceivedAt - fetches[i - 1].ReceivedAt);
  }
  // One dial time-out plus the period, and room for a loaded machine; far below "never".
  EXPECT_LT(longest, std::chrono::seconds(8 + 1 + 10)) << "longest gap " << vantrel::Sprintf("%v", longest);
  // At least 5 s: the round's time-out holds the loop at least that long.
  EXPECT_GE(longest, std::chrono::seconds(5));
  // Records the longest gap in milliseconds in the test's report.
  RecordProperty("longest_fetch_gap_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
}

TEST_F(DiscoveryEndToEnd, AHungCommandIsBoundedByTheDialTimeOutEveryRound) {
  FakeDbHost& host = db_.AddHost();
  host.ActAs(testsupport::PresetFor(FakeServerKind::kStandalone));
  // getCmdLineOpts never gets a reply.
  host.SetReply("getCmdLineOpts", FakeReply::Hang());
  const Entry entry = EntryFor(host);
  // Rounds of 10 s: the resolver's waits and the hung command fit.
  ServeConf({DiscoveryConf({entry}, 15000)});
  // A dial time-out of 2 s ends the hung command inside each round.
  auto agent = StartAgent({"dialTimeout=2"});
  const BsonDocument first = Ping(1);
  const BsonDocument second = Ping(2);
  // The command's failure is logged twice, once per round.
  ASSERT_TRUE(agent->AwaitStderr("Failure on getCmdLineOpts command for discovery: Err: ", kLimit, 2))
      << agent->Stderr();
  ASSERT_EQ(Stop(*agent), 0);
  // The non-blocking list ends at the hung command; what came before it is posted.
  for (const BsonDocument* ping : {&first, &second}) {
    EXPECT_EQ(StatusNames(*ping, Key(entry), "quarnNonBlocking"),
              (std::vector<std::string>{"host", "port", "hostIpAddr", "isMaster", "buildInfo", "isSelf"}));
    EXPECT_EQ(StatusNames(*ping, Key(entry), "quarnBlocking"), (std::vector<std::string>{"host", "port", "isMaster"}));
  }
  // No round times out: the hung command ends before the round's limit.
  EXPECT_EQ(agent->StderrLinesContaining("timed out and will be skipped.").size(), 0u);
}

}  // namespace
}  // namespace agente2e
