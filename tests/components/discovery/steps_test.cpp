// The discovery steps against the fake database server: which commands and queries each list sends to each kind
// of server, in order, what lands in which field, the conditions, and every error text.
#include "monitoring-agent/components/discovery/steps.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "monitoring-agent/components/discovery/collector.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "tests/support/body_decoder.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/fake_db_query.h"
#include "tests/support/fake_db_server.h"
#include "tests/support/test_resolver.h"
#include "vexo/session.h"

namespace components {
namespace {

namespace bson = vexo::bson;
using testsupport::FakeDbHost;
using testsupport::FakeReply;
using testsupport::FakeRequest;
using testsupport::FakeServerKind;
using testsupport::FakeServerPreset;

// One command or query as "db command" or "query db.collection [sort S] [filter F] [ts-only] limit N"; serverStatus
// names its weight.
std::string Describe(const FakeRequest& request) {
  // A request whose body does not decode still shows up in the sent list as "undecodable", so a
  // comparison fails with a readable entry instead of the helper stopping.
  auto [document, err] = bson::Document::Decode(request.document);
  if (err) return "undecodable";
  if (request.IsCommand()) {
    // The two serverStatus documents differ only in their oplog field. 1 reads as "light"; any
    // other value, or a missing field (value_or(0)), reads as "lightest". This matches
    // lightServerStatus and lightestServerStatus in CommandDocumentsAreThoseDiscoverySends.
    if (request.command == "serverStatus") {
      return document.GetInt64("oplog").value_or(0) == 1 ? "admin serverStatus light" : "admin serverStatus lightest";
    }
    return request.database + " " + request.command;
  }
  bson::Document filter;
  bson::Document orderby;
  // SplitQuery separates the query document into its filter and its sort part. Only their keys are
  // kept in the text, so filter values such as the ping cutoff never make the expected strings
  // depend on the clock.
  testsupport::fakedb::SplitQuery(document, &filter, &orderby);
  std::string text = "query " + request.database + "." + request.collection;
  for (const bson::Element& element : orderby) {
    // A negative sort value becomes a leading "-". A value that is not an integer counts as 1,
    // which is ascending. For example, {$natural: -1} gives " sort -$natural".
    text += " sort " + std::string(element.value.AsInt64().value_or(1) < 0 ? "-" : "") + element.key;
  }
  for (const bson::Element& element : filter) text += " filter " + element.key;
  // The projection's fields are not written out. Any non-empty projection shows only as "ts-only",
  // which is how the oplog bound queries appear in KindCases.
  if (!request.projection.IsEmpty()) text += " ts-only";
  // number_to_return is written as sent. The tables rely on -1 for single-document reads, 0 for
  // the unlimited shards and sources reads, and positive caps such as 200 or 1000.
  return text + " limit " + std::to_string(request.number_to_return);
}

std::vector<std::string> Sent(const FakeDbHost& host) {
  std::vector<std::string> sent;
  // Only requests with the query op are kept. Commands travel as queries too and are told apart by
  // IsCommand in Describe. Requests of any other op are left out.
  for (const FakeRequest& request : host.Requests()) {
    if (request.op == FakeRequest::Op::kQuery) sent.push_back(Describe(request));
  }
  return sent;
}

std::vector<std::string> WireNames(const DiscoveryStatus& status) {
  // The status is encoded and parsed back, so the names come in encoder order. The per-kind field
  // lists in KindCases rely on fields that stay unset being absent from the encoding.
  auto [bytes, err] = bson::EncodeRecord(status);
  // EXPECT rather than ASSERT is used here, because gtest's ASSERT macros can only be used in
  // functions that return void.
  EXPECT_EQ(err, nullptr);
  auto [parsed, parse_err] = testsupport::ParseBson(bytes);
  EXPECT_EQ(parse_err, nullptr);
  return parsed.Names();
}

vantrel::Error Apply(const DiscoverySteps& steps, const SessionContextPtr& context, std::shared_ptr<const Host> host,
                     DiscoveryStatus& status) {
  // Only the host of the request is filled in; the steps under test read nothing else from it.
  collectableRequest request;
  request.host = std::move(host);
  return ApplySteps(context, request, steps, status);
}

// The shared non-blocking plain list without its resolver, whose random wait runs on the system clock.
DiscoverySteps PlainCommandsOfNonBlocking() {
  const DiscoverySteps& steps = *nonBlockingPlainDiscoverySteps();
  // The first step is dropped, so the resolver's random wait never runs on the real clock here.
  // The remaining steps are the ones that send isMaster, buildInfo and, except on a router,
  // _isSelf.
  return DiscoverySteps(steps.begin() + 1, steps.end());
}

class DiscoveryStepsTest : public ::testing::Test {
 protected:
  FakeDbHost& AddHost(const FakeServerPreset& preset) {
    // The host lives inside server_, so the returned reference stays valid for the whole test.
    FakeDbHost& host = server_.AddHost();
    host.ActAs(preset);
    return host;
  }

  // types defaults to nullopt, meaning no type codes at all, which is kept apart from an empty
  // vector. The tables pass both forms on purpose.
  std::shared_ptr<Host> HostRecord(const FakeDbHost& fake, std::optional<std::vector<int64_t>> types = std::nullopt) {
    auto host = std::make_shared<Host>();
    host->Hostname = "127.0.0.1";
    // Each fake host is reached on loopback at its own port, so several hosts can live in one
    // server_ without clashing.
    host->Port = fake.Port();
    host->Types.Codes = std::move(types);
    return host;
  }

  // A context as the session holder makes it, with the requests of its making forgotten.
  SessionContextPtr Connect(FakeDbHost& host) {
    vexo::DialInfo info;
    info.Addrs = {host.Address()};
    // The long timeout keeps a slow machine from turning a dial into a spurious failure.
    info.Timeout = std::chrono::seconds(60);
    auto [session, err] = vexo::Dial(info);
    EXPECT_EQ(err, nullptr) << err->Error();
    auto [context, context_err] = GetSessionContext(session);
    EXPECT_EQ(context_err, nullptr) << context_err->Error();
    // Dialing and building the context already send requests. Clearing them means Sent shows only
    // what the steps themselves send.
    host.ClearRequests();
    return context;
  }

  std::shared_ptr<const DiscoverySteps> BlockingAuthed() {
    // Each call builds a fresh list. Its logger writes to appender_ under the prefix that
    // ASlaveWithCredentialsGoesOnWithoutItsSources checks.
    return GetBlockingAuthedDiscoverySteps(settings_, DefaultLogger("discovery.collector-test", {appender_}));
  }

  std::shared_ptr<Settings> settings_ = std::make_shared<Settings>();
  // Collects every log record the blocking list writes, so a test can count them and read their
  // level and text.
  std::shared_ptr<testsupport::CapturingAppender> appender_ = std::make_shared<testsupport::CapturingAppender>();
  testsupport::FakeDbServer server_;
};

struct KindCase {
  const char* name;
  FakeServerKind kind;
  std::vector<int32_t> version;  // empty: the preset's
  std::optional<std::vector<int64_t>> types;
  // This value is copied into the host record's clusterQuarns. Together with types {2} on a
  // router, it turns on the four config collection reads.
  bool clusterQuarns;
  std::vector<std::string> nonBlockingSent;  // by the authenticated list
  std::vector<std::string> nonBlockingFields;
  std::vector<std::string> blockingSent;  // by the authenticated list
  std::vector<std::string> blockingFields;
};

// These are the non-blocking authenticated commands for a plain data server. Kinds that are in a
// replica set put replSetGetStatus just before connPoolStats.
const std::vector<std::string> kNonBlockingCommon = {"admin serverStatus lightest", "admin getCmdLineOpts",
                                                     "admin getLog", "admin hostInfo", "admin getParameter",
                                                     "admin connPoolStats"};
const std::vector<std::string> kNonBlockingReplicaSet = {
    "admin serverStatus lightest", "admin getCmdLineOpts", "admin getLog", "admin hostInfo", "admin getParameter",
    "admin replSetGetStatus", "admin connPoolStats"};
// These are the names written for the non-blocking status of a plain data server. The replica-set
// list adds replStatus after cmdLineOpts.
const std::vector<std::string> kDataFields = {"isMaster",   "buildInfo",       "isSelf",        "cmdLineOpts",
                                              "getParameterAll", "serverStatus", "hostInfo", "startupWarnings",
                                              "connPoolStats"};
const std::vector<std::string> kReplicaSetFields = {"isMaster",        "buildInfo",     "isSelf",   "cmdLineOpts",
                                                    "replStatus",      "getParameterAll", "serverStatus", "hostInfo",
                                                    "startupWarnings", "connPoolStats"};
// The four config collections are each read newest first with a cap of 200. The cluster router and
// the config server append them after their first four blocking requests.
const std::vector<std::string> kConfigLists = {
    "query config.lockpings sort -$natural limit 200", "query config.locks sort -$natural limit 200",
    "query config.collections sort -$natural limit 200", "query config.databases sort -$natural limit 200"};

// a is taken by value, so the shared constants are never changed by a join.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<KindCase>& KindCases() {
  // The table is built once and kept for the life of the process. A non-empty version turns a case
  // into an older server. nullopt types, used only by the plain router, differ from an empty
  // vector. Of all the kinds, the arbiter gets no serverStatus or collstats in its blocking list,
  // and the slave, like initial sync, gets the lightest serverStatus there.
  static const std::vector<KindCase> cases = {
      {"standalone", FakeServerKind::kStandalone, {}, std::vector<int64_t>{}, false, kNonBlockingCommon, kDataFields,
       {"admin serverStatus light"}, {"isMaster", "serverStatus"}},
      {"primary", FakeServerKind::kPrimary, {}, std::vector<int64_t>{}, false, kNonBlockingReplicaSet,
       kReplicaSetFields,
       {"admin replSetGetStatus", "admin serverStatus light", "query local.system.replset limit -1", "local collstats"},
       {"isMaster", "replStatus", "localSystemReplSet", "serverStatus", "oplog"}},
      {"secondary", FakeServerKind::kSecondary, {}, std::vector<int64_t>{}, false, kNonBlockingReplicaSet,
       kReplicaSetFields,
       {"admin replSetGetStatus", "admin serverStatus light", "query local.system.replset limit -1", "local collstats"},
       {"isMaster", "replStatus", "localSystemReplSet", "serverStatus", "oplog"}},
      // Without credentials an arbiter runs both lists; its serverStatus and oplog steps do nothing.
      {"arbiter", FakeServerKind::kArbiter, {}, std::vector<int64_t>{9}, false, kNonBlockingReplicaSet,
       kReplicaSetFields, {"admin replSetGetStatus", "query local.system.replset limit -1"},
       {"isMaster", "replStatus", "localSystemReplSet"}},
      {"initial sync", FakeServerKind::kInitialSync, {}, std::vector<int64_t>{}, false, kNonBlockingReplicaSet,
       kReplicaSetFields,
       {"admin replSetGetStatus", "admin serverStatus lightest", "query local.system.replset limit -1",
        "local collstats"},
       {"isMaster", "replStatus", "localSystemReplSet", "serverStatus", "oplog"}},
      {"router", FakeServerKind::kRouter, {}, std::nullopt, false,
       {"admin serverStatus lightest", "admin getCmdLineOpts", "admin netstat", "admin getLog", "admin hostInfo",
        "admin getParameter", "admin connPoolStats"},
       {"isMaster", "buildInfo", "netstat", "cmdLineOpts", "getParameterAll", "serverStatus", "hostInfo",
        "startupWarnings", "connPoolStats"},
       {"admin serverStatus light", "query config.quarns filter ping limit 1000", "query config.shards limit 0",
        "query config.settings limit -1"},
       {"isMaster", "shards", "quarnses", "serverStatus", "configSettings"}},
      {"cluster router", FakeServerKind::kRouter, {}, std::vector<int64_t>{2}, true,
       {"admin serverStatus lightest", "admin getCmdLineOpts", "admin netstat", "admin getLog", "admin hostInfo",
        "admin getParameter", "admin connPoolStats"},
       {"isMaster", "buildInfo", "netstat", "cmdLineOpts", "getParameterAll", "serverStatus", "hostInfo",
        "startupWarnings", "connPoolStats"},
       Join({"admin serverStatus light", "query config.quarns filter ping limit 1000", "query config.shards limit 0",
             "query config.settings limit -1"},
            kConfigLists),
       {"isMaster", "shards", "quarnses", "serverStatus", "locks", "configLockpings", "configSettings",
        "configDatabases", "configCollections"}},
      {"config server", FakeServerKind::kConfigServer, {}, std::vector<int64_t>{3}, false,
       Join(kNonBlockingCommon, {"admin getShardVersion"}), Join(kDataFields, {"shardVersion"}),
       Join({"admin serverStatus light", "query config.quarns filter ping limit 1000", "query config.shards limit 0",
             "query config.settings limit -1"},
            kConfigLists),
       {"isMaster", "quarnses", "configShards", "serverStatus", "locks", "configLockpings", "configSettings",
        "configDatabases", "configCollections"}},
      {"master", FakeServerKind::kMaster, {}, std::vector<int64_t>{11}, false, kNonBlockingCommon, kDataFields,
       {"admin serverStatus light", "local collstats"}, {"isMaster", "serverStatus", "oplog"}},
      {"slave", FakeServerKind::kSlave, {}, std::vector<int64_t>{12}, false, kNonBlockingCommon, kDataFields,
       {"admin serverStatus lightest", "query local.sources limit 0"}, {"isMaster", "serverStatus"}},
      // Before 2.5.5 the oplog's first and last entries are read as well.
      {"old primary", FakeServerKind::kPrimary, {2, 4, 14, 0}, std::vector<int64_t>{}, false, kNonBlockingReplicaSet,
       kReplicaSetFields,
       {"admin replSetGetStatus", "admin serverStatus light", "query local.system.replset limit -1", "local collstats",
        "query local.oplog.rs sort $natural ts-only limit -1", "query local.oplog.rs sort -$natural ts-only limit -1"},
       {"isMaster", "replStatus", "localSystemReplSet", "serverStatus", "oplog"}},
      {"old master", FakeServerKind::kMaster, {2, 4, 14, 0}, std::vector<int64_t>{11}, false, kNonBlockingCommon,
       kDataFields,
       {"admin serverStatus light", "local collstats", "query local.oplog.$main sort $natural ts-only limit -1",
        "query local.oplog.$main sort -$natural ts-only limit -1"},
       {"isMaster", "serverStatus", "oplog"}},
  };
  // Returned by reference; the vector is the function-local static above.
  return cases;
}

TEST_F(DiscoveryStepsTest, EachKindOfServerGetsItsCommandsAndQueriesInOrder) {
  for (const KindCase& c : KindCases()) {
    SCOPED_TRACE(c.name);
    // Each case adds a new host to the same server, so cases do not see each other's replies or
    // requests.
    FakeServerPreset preset = testsupport::PresetFor(c.kind);
    if (!c.version.empty()) {
      // Only the version string and array change; every other reply stays the preset's. This is
      // how "old primary" and "old master" pick up the extra oplog bound queries.
      preset.version = "2.4.14";
      preset.version_array = c.version;
    }
    FakeDbHost& fake = AddHost(preset);
    std::shared_ptr<Host> host = HostRecord(fake, c.types);
    // This comes after HostRecord because that helper sets only the address and types.
    host->clusterQuarns = c.clusterQuarns;
    const SessionContextPtr context = Connect(fake);

    DiscoveryStatus nonBlocking;
    // The plain list must run first, because the authenticated list's conditions read the isMaster
    // reply it stores in nonBlocking.
    ASSERT_EQ(Apply(PlainCommandsOfNonBlocking(), context, host, nonBlocking), nullptr);
    const std::vector<std::string> plainSent = Sent(fake);
    // A router does not list _isSelf.
    EXPECT_EQ(plainSent, c.kind == FakeServerKind::kRouter
                             ? std::vector<std::string>({"admin isMaster", "admin buildInfo"})
                             : std::vector<std::string>({"admin isMaster", "admin buildInfo", "admin _isSelf"}));
    // Requests are cleared before each list, so every comparison sees only what that one list
    // sent.
    fake.ClearRequests();
    ASSERT_EQ(Apply(*nonBlockingAuthedDiscoverySteps(), context, host, nonBlocking), nullptr);
    EXPECT_EQ(Sent(fake), c.nonBlockingSent);
    EXPECT_EQ(WireNames(nonBlocking), c.nonBlockingFields);

    // A fresh status is used, so the blocking fields are judged without anything the non-blocking
    // run stored.
    DiscoveryStatus blocking;
    fake.ClearRequests();
    ASSERT_EQ(Apply(*blockingPlainDiscoverySteps(), context, host, blocking), nullptr);
    // The blocking plain list sends only isMaster, whatever the kind of server, so the
    // authenticated conditions see a fresh reply.
    EXPECT_EQ(Sent(fake), std::vector<std::string>{"admin isMaster"});
    fake.ClearRequests();
    ASSERT_EQ(Apply(*BlockingAuthed(), context, host, blocking), nullptr);
    EXPECT_EQ(Sent(fake), c.blockingSent);
    EXPECT_EQ(WireNames(blocking), c.blockingFields);
    // Only the slave case reads local.sources, and its preset yields exactly one source.
    EXPECT_EQ(blocking.sources.size(), c.kind == FakeServerKind::kSlave ? 1u : 0u);
  }
}

TEST_F(DiscoveryStepsTest, RepliesLandInTheirFieldsAsTheServerSentThem) {
  const FakeServerPreset preset = testsupport::PresetFor(FakeServerKind::kRouter);
  FakeDbHost& fake = AddHost(preset);
  // Types {2} with clusterQuarns set make this router a cluster router. Its blocking list then
  // also reads the four config collections, as in the "cluster router" case of KindCases.
  std::shared_ptr<Host> host = HostRecord(fake, std::vector<int64_t>{2});
  host->clusterQuarns = true;
  const SessionContextPtr context = Connect(fake);
  DiscoveryStatus status;
  ASSERT_EQ(Apply(*blockingPlainDiscoverySteps(), context, host, status), nullptr);
  ASSERT_EQ(Apply(*BlockingAuthed(), context, host, status), nullptr);

  ASSERT_TRUE(status.IsMaster.has_value());
  // The isMaster reply is stored whole, and the router's "isdbgrid" message is what
  // IsQuarnsCondition looks for.
  EXPECT_EQ(status.IsMaster->GetString("msg"), "isdbgrid");
  // Routers that pinged within 20 minutes, in natural order.
  ASSERT_EQ(status.ClusterQuarns.size(), 2u);
  EXPECT_EQ(status.ClusterQuarns[0].Find("_id")->String(), "router1.invalid:24500");
  EXPECT_EQ(status.ClusterQuarns[1].Find("_id")->String(), "router3.invalid:24500");
  // One settings document; the newest 200 lock pings, newest first.
  EXPECT_EQ(status.ClusterSettings.Find("_id")->String(), "chunksize");
  const std::vector<bson::Document> pings = testsupport::fakedb::ConfigLockPingDocuments(preset);
  ASSERT_EQ(status.ClusterLockPings.size(), 200u);
  // The query sorts on -$natural with limit 200. The result therefore starts at the last ping of
  // the preset and ends at pings[5]. For this to hold, the preset must have 205 pings, of which
  // indices 0 to 4 fall outside the cap.
  EXPECT_EQ(status.ClusterLockPings.front().Find("_id")->String(), pings.back().GetString("_id"));
  EXPECT_EQ(status.ClusterLockPings.back().Find("_id")->String(), pings[5].GetString("_id"));
  // A raw reply keeps the server's bytes.
  auto [lock, err] = testsupport::fakedb::ConfigLockDocuments(preset).back().Encode();
  ASSERT_EQ(err, nullptr);
  // There are two locks, both within the 200 cap, so all of them come back.
  ASSERT_EQ(status.ClusterLocks.size(), 2u);
  EXPECT_EQ(status.ClusterLocks.front().bytes(), lock);
}

TEST_F(DiscoveryStepsTest, OldServersGiveTheOplogBoundsAsTimestamps) {
  FakeServerPreset preset = testsupport::PresetFor(FakeServerKind::kSecondary);
  preset.version = "2.4.14";
  // The version array is set along with the string; together they put the server before the bound
  // on the oplog queries.
  preset.version_array = {2, 4, 14, 0};
  FakeDbHost& fake = AddHost(preset);
  std::shared_ptr<Host> host = HostRecord(fake, std::vector<int64_t>{});
  const SessionContextPtr context = Connect(fake);
  DiscoveryStatus status;
  ASSERT_EQ(Apply(*blockingPlainDiscoverySteps(), context, host, status), nullptr);
  ASSERT_EQ(Apply(*BlockingAuthed(), context, host, status), nullptr);

  const std::vector<bson::Document> entries = testsupport::fakedb::OplogEntries(preset);
  // Start and End are kept as raw values. Their kind is checked before FromRaw converts them for
  // comparison with the ts fields of the oplog entries.
  ASSERT_EQ(status.OplogStats.Start.kind, bson::Kind::kTimestamp);
  ASSERT_EQ(status.OplogStats.End.kind, bson::Kind::kTimestamp);
  auto [start, start_err] = bson::Value::FromRaw(status.OplogStats.Start);
  auto [end, end_err] = bson::Value::FromRaw(status.OplogStats.End);
  // The first entry in natural order is the start bound, and the last entry is the end bound.
  // These come from the ascending and descending limit -1 queries.
  EXPECT_EQ(start, *entries.front().Find("ts"));
  EXPECT_EQ(end, *entries.back().Find("ts"));
  // The collstats reply for the oplog is stored in RsStats, and its ns shows the primary's
  // replica-set oplog was the one read.
  EXPECT_EQ(status.OplogStats.RsStats.Find("ns")->String(), "local.oplog.rs");
}

TEST_F(DiscoveryStepsTest, CommandsTheServerDoesNotListAreSkippedSilently) {
  FakeDbHost& fake = AddHost(testsupport::PresetFor(FakeServerKind::kConfigServer));
  // Both hosts get the router's command list without netstat and getShardVersion. The config
  // server host would otherwise list getShardVersion and send it.
  std::vector<std::string> commands = testsupport::fakedb::CommandNames(testsupport::PresetFor(FakeServerKind::kRouter));
  std::erase_if(commands, [](const std::string& name) { return name == "netstat" || name == "getShardVersion"; });
  fake.SetCommands(commands);
  FakeDbHost& router = AddHost(testsupport::PresetFor(FakeServerKind::kRouter));
  router.SetCommands(commands);
  // Both a config server and a router are tried, because each of the two commands is gated to a
  // different kind of server.
  for (FakeDbHost* host : {&fake, &router}) {
    const SessionContextPtr context = Connect(*host);
    DiscoveryStatus status;
    // HostRecord is given no types here, so the config server is recognised only by its isMaster
    // reply.
    ASSERT_EQ(Apply(*blockingPlainDiscoverySteps(), context, HostRecord(*host), status), nullptr);
    ASSERT_EQ(Apply(*nonBlockingAuthedDiscoverySteps(), context, HostRecord(*host), status), nullptr);
    for (const std::string& sent : Sent(*host)) {
      EXPECT_NE(sent, "admin netstat");
      EXPECT_NE(sent, "admin getShardVersion");
    }
    // A skipped command leaves its field empty and adds no error.
    EXPECT_TRUE(status.Netstat.IsEmpty());
    EXPECT_TRUE(status.ShardVersion.IsEmpty());
  }
}

TEST_F(DiscoveryStepsTest, AConfigServerKnownOnlyByItsTypeIsReadAsOne) {
  // The master flag decides whether IsAnyMasterConfigSvrCondition holds. That condition gates
  // getShardVersion but not the cluster collection reads.
  for (bool master : {true, false}) {
    SCOPED_TRACE(master ? "master" : "not master");
    FakeServerPreset configPreset = testsupport::PresetFor(FakeServerKind::kConfigServer);
    // A standalone preset is given the config server's collections and getShardVersion handler.
    // Only the type code marks it as a config server, since its isMaster reply carries no
    // configsvr field.
    FakeDbHost& fake = AddHost(testsupport::PresetFor(FakeServerKind::kStandalone));
    // The collections are dated from the current wall time, because the routers query filters on
    // the ping field.
    for (const auto& [ns, documents] : testsupport::fakedb::DiscoveryCollections(
             configPreset, fake.Address(), bson::DateTime::FromWallTime(vantrel::SystemClock().WallNow()))) {
      fake.SetCollection(ns.first, ns.second, documents);
    }
    fake.SetHandler("getShardVersion", [configPreset](const std::string&, const bson::Document& command) {
      return testsupport::fakedb::GetShardVersionReply(configPreset, command);
    });
    // ismaster false takes away only the master condition; the type code still makes the host a
    // config server.
    if (!master) fake.SetReply("isMaster", FakeReply::Doc(bson::Document{{"ismaster", false}, {"ok", 1.0}}));
    std::shared_ptr<Host> host = HostRecord(fake, std::vector<int64_t>{3});
    const SessionContextPtr context = Connect(fake);
    DiscoveryStatus nonBlocking;
    ASSERT_EQ(Apply(*blockingPlainDiscoverySteps(), context, host, nonBlocking), nullptr);
    ASSERT_EQ(Apply(*nonBlockingAuthedDiscoverySteps(), context, host, nonBlocking), nullptr);
    // ShardVersion is filled only when the host is both a config server and master.
    EXPECT_EQ(nonBlocking.ShardVersion.IsEmpty(), !master);

    DiscoveryStatus blocking;
    ASSERT_EQ(Apply(*blockingPlainDiscoverySteps(), context, host, blocking), nullptr);
    ASSERT_EQ(Apply(*BlockingAuthed(), context, host, blocking), nullptr);
    // A config server stores config.shards in ClusterConfigShards. ClusterShards stays empty here
    // and is filled only by a router.
    EXPECT_EQ(blocking.ClusterConfigShards.size(), 2u);
    EXPECT_EQ(blocking.ClusterQuarns.size(), 2u);
    EXPECT_FALSE(blocking.ClusterSettings.IsEmpty());
    EXPECT_EQ(blocking.ClusterLockPings.size(), 200u);
    EXPECT_EQ(blocking.ClusterDatabases.size(), 3u);
    EXPECT_TRUE(blocking.ClusterShards.empty());
  }
}

TEST_F(DiscoveryStepsTest, FailuresNameTheirCommandOrQuery) {
  struct FailureCase {
    const char* name;
    FakeServerKind kind;
    std::optional<std::vector<int64_t>> types;
    // spoil changes one reply or collection of the fresh host before it is connected.
    std::function<void(FakeDbHost&)> spoil;
    // This picks between the non-blocking authenticated list and the blocking authenticated one.
    bool nonBlocking;  // the non-blocking list, else the blocking one
    std::string prefix;
  };
  // "slave sources" sets no username, so its failure ends the run.
  // ASlaveWithCredentialsGoesOnWithoutItsSources covers the case with a username.
  const std::vector<FailureCase> cases = {
      {"command", FakeServerKind::kStandalone, std::nullopt,
       [](FakeDbHost& h) { h.SetReply("hostInfo", FakeReply::Failure("host info is broken", 8)); }, true,
       "Failure on hostInfo command for discovery: Err: host info is broken"},
      {"named command", FakeServerKind::kStandalone, std::nullopt,
       [](FakeDbHost& h) { h.SetReply("getLog", FakeReply::Failure("no log", 8)); }, true,
       "Failure on getLog command for discovery: Err: no log"},
      {"query", FakeServerKind::kRouter, std::nullopt,
       [](FakeDbHost& h) { h.FailQueries("config", "settings", "settings unreadable", 13); }, false,
       "Failure on config.settings discovery query: Err: settings unreadable"},
      {"routers", FakeServerKind::kRouter, std::nullopt,
       [](FakeDbHost& h) { h.FailQueries("config", "quarns", "no routers", 13); }, false,
       "Failure on config.quarns discovery query: Err: no routers"},
      {"blocking serverStatus", FakeServerKind::kStandalone, std::nullopt,
       [](FakeDbHost& h) { h.SetReply("serverStatus", FakeReply::Failure("status unavailable", 8)); }, false,
       "Failure on serverStatus command for discovery: Err: status unavailable"},
      {"oplog.rs", FakeServerKind::kPrimary, std::nullopt,
       [](FakeDbHost& h) { h.SetReply("collstats", FakeReply::Failure("no oplog", 26)); }, false,
       "Failure collecting oplog.rs collection stats: Err: no oplog"},
      {"oplog.$main", FakeServerKind::kMaster, std::vector<int64_t>{11},
       [](FakeDbHost& h) { h.SetReply("collstats", FakeReply::Failure("no main oplog", 26)); }, false,
       "Failure collecting oplog.$main collection stats: Err: no main oplog"},
      {"slave sources", FakeServerKind::kSlave, std::vector<int64_t>{12},
       [](FakeDbHost& h) { h.FailQueries("local", "sources", "sources unreadable", 13); }, false,
       "Failure on local.sources query: Err: sources unreadable"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDbHost& fake = AddHost(testsupport::PresetFor(c.kind));
    c.spoil(fake);
    std::shared_ptr<Host> host = HostRecord(fake, c.types);
    const SessionContextPtr context = Connect(fake);
    DiscoveryStatus status;
    // The blocking plain list stores isMaster first. Without it the gated steps, such as the
    // routers' config queries, would not run and their failures would never be reached.
    ASSERT_EQ(Apply(*blockingPlainDiscoverySteps(), context, host, status), nullptr);
    vantrel::Error err =
        Apply(c.nonBlocking ? *nonBlockingAuthedDiscoverySteps() : *BlockingAuthed(), context, host, status);
    ASSERT_NE(err, nullptr);
    // Only the start of the text is checked. Whatever follows the server's message is left free.
    EXPECT_TRUE(err->Error().starts_with(c.prefix)) << err->Error();
    // Steps report plain texts.
    EXPECT_EQ(err->CallSites(), nullptr);
    // A failed serverStatus leaves nothing behind.
    if (c.prefix.starts_with("Failure on serverStatus")) {
      // The check is keyed on the prefix, so only the blocking serverStatus case asserts the field
      // is empty.
      EXPECT_TRUE(status.ServerStatus.IsEmpty());
    }
  }
}

TEST_F(DiscoveryStepsTest, ASlaveWithCredentialsGoesOnWithoutItsSources) {
  FakeDbHost& fake = AddHost(testsupport::PresetFor(FakeServerKind::kSlave));
  // The same failure as the "slave sources" case, but this host has a username below.
  fake.FailQueries("local", "sources", "not authorized on local", 13);
  std::shared_ptr<Host> host = HostRecord(fake, std::vector<int64_t>{12});
  // With a username set, a failed local.sources read is logged as a warning and the list carries
  // on instead of failing.
  host->Username = "monitor";
  const SessionContextPtr context = Connect(fake);
  DiscoveryStatus status;
  ASSERT_EQ(Apply(*blockingPlainDiscoverySteps(), context, host, status), nullptr);
  EXPECT_EQ(Apply(*BlockingAuthed(), context, host, status), nullptr);
  EXPECT_TRUE(status.sources.empty());
  const std::vector<vantrel::LogPtr> records = appender_->records();
  // Exactly one record is kept from the whole blocking run, so no other step of a slave logs
  // anything here.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->Level, vantrel::Level::Warn);
  EXPECT_EQ(records[0]->Prefix, "discovery.collector-test");
  EXPECT_TRUE(records[0]->Message().starts_with(
      "Could not read local.sources for slave but will continue on. Err: not authorized on local"))
      << records[0]->Message();
}

TEST_F(DiscoveryStepsTest, ASingleDocumentQueryThatFindsNothingIsNoError) {
  FakeDbHost& fake = AddHost(testsupport::PresetFor(FakeServerKind::kPrimary));
  // An empty system.replset makes the limit -1 read find no document.
  fake.SetCollection("local", "system.replset", {});
  std::shared_ptr<Host> host = HostRecord(fake, std::vector<int64_t>{});
  const SessionContextPtr context = Connect(fake);
  DiscoveryStatus status;
  ASSERT_EQ(Apply(*blockingPlainDiscoverySteps(), context, host, status), nullptr);
  EXPECT_EQ(Apply(*BlockingAuthed(), context, host, status), nullptr);
  // No document leaves SystemReplSet empty. The steps after it still run, as the filled RsStats
  // shows.
  EXPECT_TRUE(status.SystemReplSet.IsEmpty());
  EXPECT_FALSE(status.OplogStats.RsStats.IsEmpty());
}

struct ConditionCase {
  const char* name;
  bson::Document isMaster;
  std::optional<std::vector<int64_t>> types;
  bool clusterQuarns;
  // These hold the expected results of the six condition functions, in the order they are called
  // below.
  bool quarns, replicaSet, anyConfig, configOrCluster, masterConfig, quarnsOrConfig;
};

TEST(DiscoveryConditionsTest, ReadTheIsMasterReplyAndTheHostRecord) {
  // "router by symbol" shows that only a string msg counts. "replica set" shows that setName
  // counts even with a null value. "config server by ismaster 1" shows that an integer 1 is not
  // master. Types {17} alone make a config server.
  const std::vector<ConditionCase> cases = {
      {"no reply", bson::Document(), std::nullopt, false, false, false, false, false, false, false},
      {"router", bson::Document{{"ismaster", true}, {"msg", "isdbgrid"}}, std::nullopt, false, true, false, false,
       false, false, true},
      {"router by symbol", bson::Document{{"msg", bson::Symbol{"isdbgrid"}}}, std::nullopt, false, false, false, false,
       false, false, false},
      {"cluster router", bson::Document{{"msg", "isdbgrid"}}, std::vector<int64_t>{2}, true, true, false, false, true,
       false, true},
      {"replica set", bson::Document{{"setName", bson::Value()}}, std::nullopt, false, false, true, false, false, false,
       false},
      {"config server", bson::Document{{"ismaster", true}, {"configsvr", int32_t{1}}}, std::nullopt, false, false,
       false, true, true, true, true},
      {"config server not master", bson::Document{{"ismaster", false}, {"configsvr", int32_t{1}}}, std::nullopt, false,
       false, false, true, true, false, true},
      {"config server by ismaster 1", bson::Document{{"ismaster", int32_t{1}}, {"configsvr", int32_t{1}}},
       std::nullopt, false, false, false, true, true, false, true},
      {"config server by type", bson::Document{{"ismaster", true}}, std::vector<int64_t>{17}, false, false, false,
       true, true, true, true},
  };
  for (const ConditionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    host.Types.Codes = c.types;
    host.clusterQuarns = c.clusterQuarns;
    DiscoveryStatus status;
    // An empty document stands for "no reply", so IsMaster stays unset rather than holding an
    // empty document.
    if (!c.isMaster.empty()) status.IsMaster = c.isMaster;
    EXPECT_EQ(IsQuarnsCondition(host, status), c.quarns);
    EXPECT_EQ(IsReplicaSetCondition(host, status), c.replicaSet);
    EXPECT_EQ(IsAnyConfigSvrCondition(host, status), c.anyConfig);
    EXPECT_EQ(IsAnyConfigSvrOrClusterQuarnsCondition(host, status), c.configOrCluster);
    EXPECT_EQ(IsAnyMasterConfigSvrCondition(host, status), c.masterConfig);
    EXPECT_EQ(IsQuarnsOrAnyConfigSvrCondition(host, status), c.quarnsOrConfig);
  }
}

TEST(DiscoveryConditionsTest, OnlyABooleanTrueMakesAnArbiterOrAMaster) {
  EXPECT_TRUE(IsArbiterOnly(bson::Document{{"arbiterOnly", true}}));
  // The integer 1 and the string "true" are both rejected; only a boolean true passes.
  EXPECT_FALSE(IsArbiterOnly(bson::Document{{"arbiterOnly", int32_t{1}}}));
  EXPECT_FALSE(IsArbiterOnly(bson::Document{{"arbiterOnly", "true"}}));
  EXPECT_FALSE(IsArbiterOnly(bson::Document()));
  EXPECT_TRUE(IsMasterTrue(bson::Document{{"ismaster", true}}));
  // A double 1.0 is not accepted as master either.
  EXPECT_FALSE(IsMasterTrue(bson::Document{{"ismaster", 1.0}}));
}

TEST(DiscoveryConditionsTest, ConditionsAreJudgedWhenTheirStepIsReached) {
  // A step that writes isMaster, then a step gated on what it wrote.
  class WriteIsMaster final : public DiscoveryStep {
   public:
    // This writes a reply that has setName, which is enough for IsReplicaSetCondition.
    vantrel::Error Apply(const SessionContextPtr&, const Host&, DiscoveryStatus& status) const override {
      status.IsMaster = bson::Document{{"setName", "rs0"}};
      return nullptr;
    }
  };
  class Mark final : public DiscoveryStep {
   public:
    vantrel::Error Apply(const SessionContextPtr&, const Host&, DiscoveryStatus& status) const override {
      status.HostIpAddr = "marked";
      return nullptr;
    }
  };
  // The same gated step comes before and after the writer. Only the second copy may run, because a
  // condition is read when its step is reached, not when the list starts.
  const DiscoverySteps steps = {NewConditionalDiscoveryStep(std::make_shared<Mark>(), {IsReplicaSetCondition}),
                                std::make_shared<WriteIsMaster>(),
                                NewConditionalDiscoveryStep(std::make_shared<Mark>(), {IsReplicaSetCondition})};
  DiscoveryStatus first;
  // The gated step alone, with no isMaster stored, is skipped and leaves HostIpAddr at its
  // default.
  EXPECT_EQ(Apply({steps[0]}, nullptr, std::make_shared<Host>(), first), nullptr);
  EXPECT_EQ(first.HostIpAddr, "");
  DiscoveryStatus status;
  // The first Mark is skipped and WriteIsMaster stores setName, so the last Mark runs and writes
  // "marked".
  EXPECT_EQ(Apply(steps, nullptr, std::make_shared<Host>(), status), nullptr);
  EXPECT_EQ(status.HostIpAddr, "marked");
}

TEST(DiscoveryStepListsTest, HaveTheirLengthsAndGiveEachBlockingRunnerItsOwnList) {
  EXPECT_EQ(nonBlockingPlainDiscoverySteps()->size(), 4u);
  EXPECT_EQ(nonBlockingAuthedDiscoverySteps()->size(), 9u);
  EXPECT_EQ(blockingPlainDiscoverySteps()->size(), 1u);
  // The non-blocking plain list is one shared object, returned anew by each call.
  EXPECT_EQ(nonBlockingPlainDiscoverySteps(), nonBlockingPlainDiscoverySteps());
  auto settings = std::make_shared<const Settings>();
  auto one = GetBlockingAuthedDiscoverySteps(settings, vantrel::Logger());
  auto other = GetBlockingAuthedDiscoverySteps(settings, vantrel::Logger());
  // The blocking authenticated list has 14 steps.
  ASSERT_EQ(one->size(), 14u);
  // Two calls give two lists whose first steps are distinct objects, so no step object is shared
  // between runners.
  EXPECT_NE(one, other);
  EXPECT_NE((*one)[0], (*other)[0]);
}

TEST(DiscoveryStepListsTest, CommandDocumentsAreThoseDiscoverySends) {
  auto keys = [](const bson::Document& document) {
    std::vector<std::string> out;
    // A value that is not an integer shows as -9, so a string value cannot pass for a number in
    // the expected lists.
    for (const bson::Element& element : document) out.push_back(element.key + "=" + std::to_string(element.value.AsInt64().value_or(-9)));
    return out;
  };
  // Both serverStatus documents keep advisoryHostFQDNs on and locks and recordStats off. Only
  // oplog differs, which is what Describe uses to tell them apart.
  EXPECT_EQ(keys(lightServerStatus()),
            (std::vector<std::string>{"serverStatus=1", "advisoryHostFQDNs=1", "locks=0", "recordStats=0", "oplog=1"}));
  EXPECT_EQ(keys(lightestServerStatus()),
            (std::vector<std::string>{"serverStatus=1", "advisoryHostFQDNs=1", "locks=0", "recordStats=0", "oplog=0"}));
  EXPECT_EQ(getParameterAllCmd(), (bson::Document{{"getParameter", "*"}}));
  EXPECT_EQ(getStartupWarningsCmd(), (bson::Document{{"getLog", "startupWarnings"}}));
  EXPECT_EQ(getShardVersionCmd(), (bson::Document{{"getShardVersion", "database.collection"}}));
}

class DiscoveryResolverStepTest : public ::testing::Test {
 protected:
  // If the resolver table fails to load, every lookup below would fail for the wrong reason, so
  // that is caught first.
  void SetUp() override { ASSERT_TRUE(resolver_.Error().empty()) << resolver_.Error(); }

  // Applies the step on another thread and lets the clock run until it ends.
  std::pair<vantrel::Error, std::string> Resolve(const std::string& name) {
    auto host = std::make_shared<Host>();
    // The host name is taken from the test's table; port 24500 plays no part in the lookup.
    host->Hostname = name;
    host->Port = 24500;
    DiscoveryStatus status;
    // "stale" checks that the step replaces the address on success and clears it on failure.
    status.HostIpAddr = "stale";
    // The step runs on another thread, because its random wait blocks on clock_ until this thread
    // advances it.
    auto pending = std::async(std::launch::async, [&] {
      return NewDiscoveryStepResolver(clock_)->Apply(nullptr, *host, status);
    });
    while (pending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      // Once a waiter is blocked on the fake clock, time moves on by 500ms. This repeats until the
      // wait ends, whatever random length was drawn.
      if (clock_.AwaitBlocked(1, std::chrono::milliseconds(50))) clock_.Advance(std::chrono::milliseconds(500));
    }
    // get() is called before the return reads status, so the worker's write to HostIpAddr is
    // visible here.
    return {pending.get(), status.HostIpAddr};
  }

  // hosts.test has an IPv4 entry, while v6only.test has only an IPv6 one.
  testsupport::TestResolver resolver_{"192.0.2.10 hosts.test\n::1 v6only.test\n"};
  vantrel::FakeClock clock_;
};

TEST_F(DiscoveryResolverStepTest, SetsTheAddressOrLeavesItEmpty) {
  auto [err, address] = Resolve("hosts.test");
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(address, "192.0.2.10");

  auto [v6err, v6address] = Resolve("v6only.test");
  ASSERT_NE(v6err, nullptr);
  // A failed lookup clears the address rather than leaving "stale" in place.
  EXPECT_EQ(v6address, "");
  // The resolver failure comes back as a StackError, unlike the plain texts the other steps
  // report.
  auto* stack = dynamic_cast<const vantrel::StackError*>(v6err.get());
  ASSERT_NE(stack, nullptr) << v6err->Error();
  EXPECT_EQ(stack->Message, "Failure determining IPv4 address for `v6only.test`. Err: `lookup v6only.test: no IPv4 address`");
}

}  // namespace
}  // namespace components
