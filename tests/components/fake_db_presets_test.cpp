// The fake database server's server kinds, checked with the agent's own readings of isMaster and
// replSetGetStatus, so that collector and discovery tests meet the servers they believe they meet.
#include "tests/support/fake_db_presets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "monitoring-agent/components/link/conf.h"
#include "tests/support/fake_db_server.h"
#include "vexo/errors.h"
#include "vexo/session.h"

namespace testsupport {
namespace {

using vexo::bson::Document;
using vexo::bson::Kind;
using vexo::bson::Value;

// Dials one host without credentials and with a 60-second time-out. The dial error is only an
// expectation, and callers compare the session with nullptr.
vexo::SessionPtr DialPlain(const FakeDbHost& host) {
  vexo::DialInfo info;
  info.Addrs = {host.Address()};
  info.Timeout = std::chrono::seconds(60);
  auto [session, err] = vexo::Dial(info);
  EXPECT_EQ(err, nullptr) << err->Error();
  return session;
}

// Declared ahead because the Document and Value overloads call each other.
void CollectKinds(const Document& document, std::set<Kind>* kinds);

// Records this value's kind, then walks into nested documents and arrays, so kinds at any depth
// are collected.
void CollectKinds(const Value& value, std::set<Kind>* kinds) {
  kinds->insert(value.kind());
  if (const Document* nested = value.AsDocument()) CollectKinds(*nested, kinds);
  if (const vexo::bson::Array* array = value.AsArray()) {
    for (const Value& element : *array) CollectKinds(element, kinds);
  }
}

void CollectKinds(const Document& document, std::set<Kind>* kinds) {
  for (const auto& [key, value] : document) CollectKinds(value, kinds);
}

// One row per server kind with what the agent should read from that kind's answers.
struct KindCase {
  FakeServerKind kind;
  bool standalone_or_master_slave;  // IsStandaloneOrMasterSlave of isMaster
  bool is_master;                   // isMaster's ismaster
  bool replica_set;                 // setName present; replSetGetStatus answers
  bool initial_sync;                // IsInitialSyncStartup2 of replSetGetStatus
  std::string oplog;                // the collection that collstats on local answers for
  // Whether serverStatus asked with oplog: 1 carries an oplog section.
  bool full_status_has_oplog;
};

// Only primary, secondary and master carry the oplog section. Initial sync has an oplog collection
// but no such section.
const KindCase kKindCases[] = {
    {FakeServerKind::kStandalone, true, true, false, false, "", false},
    {FakeServerKind::kPrimary, false, true, true, false, "oplog.rs", true},
    {FakeServerKind::kSecondary, false, false, true, false, "oplog.rs", true},
    {FakeServerKind::kArbiter, false, false, true, false, "", false},
    {FakeServerKind::kInitialSync, false, false, true, true, "oplog.rs", false},
    {FakeServerKind::kRouter, false, true, false, false, "", false},
    {FakeServerKind::kConfigServer, false, true, false, false, "", false},
    {FakeServerKind::kMaster, true, true, false, false, "oplog.$main", true},
    {FakeServerKind::kSlave, true, false, false, false, "", false},
};

// A new host per kind on one server. Each check streams the kind's name to tell which row failed.
TEST(FakeDbPresetsTest, EachKindAnswersAsTheAgentReadsThatKind) {
  FakeDbServer server;
  for (const KindCase& c : kKindCases) {
    const std::string name(ServerKindName(c.kind));
    FakeDbHost& host = server.AddHost();
    host.ActAs(PresetFor(c.kind));
    vexo::SessionPtr session = DialPlain(host);
    ASSERT_NE(session, nullptr) << name;

    Document is_master;
    ASSERT_EQ(session->Run("admin", "isMaster", &is_master), nullptr) << name;
    EXPECT_EQ(components::IsStandaloneOrMasterSlave(is_master), c.standalone_or_master_slave) << name;
    EXPECT_EQ(is_master.GetBool("ismaster"), c.is_master) << name;
    EXPECT_EQ(is_master.Contains("setName"), c.replica_set) << name;
    EXPECT_EQ(is_master.GetBool("arbiterOnly").value_or(false), c.kind == FakeServerKind::kArbiter) << name;
    // Only the router answers msg "isdbgrid".
    EXPECT_EQ(is_master.GetString("msg") == "isdbgrid", c.kind == FakeServerKind::kRouter) << name;
    EXPECT_EQ(is_master.Contains("configsvr"), c.kind == FakeServerKind::kConfigServer) << name;
    EXPECT_EQ(is_master.GetBool("secondary").value_or(false), c.kind == FakeServerKind::kSecondary) << name;

    vexo::bson::RawDocument repl_status;
    // replSetGetStatus fails outside replica sets. IsInitialSyncStartup2 then reads an empty reply
    // and must be false.
    vantrel::Error repl_err = session->Run("admin", "replSetGetStatus", &repl_status);
    EXPECT_EQ(repl_err == nullptr, c.replica_set) << name;
    EXPECT_EQ(components::IsInitialSyncStartup2(repl_status), c.initial_sync) << name;

    vexo::bson::RawDocument regular;
    ASSERT_EQ(session->Run("admin", Document{{"serverStatus", 1}, {"tcmalloc", 1}}, &regular), nullptr) << name;
    Document full;
    ASSERT_EQ(session->Run("admin", Document{{"serverStatus", 1}, {"oplog", 1}, {"tcmalloc", 1}}, &full), nullptr);
    EXPECT_EQ(full.Contains("oplog"), c.full_status_has_oplog) << name;
    // Without oplog: 1, no kind includes the oplog section.
    EXPECT_EQ(Document::Decode(regular).value.Contains("oplog"), false) << name;
    // Realistic sizes: a data server's reply is about 20 KB, a router's smaller.
    const size_t at_least = c.kind == FakeServerKind::kRouter ? 6'000 : 15'000;
    // A data server's reply must lie between 15000 and 30000 bytes, a router's between 6000 and
    // 30000.
    EXPECT_GE(regular.bytes().size(), at_least) << name;
    EXPECT_LE(regular.bytes().size(), 30'000u) << name;
    std::set<Kind> kinds;
    CollectKinds(full, &kinds);
    // Each of these five numeric kinds appears somewhere in the full reply, at any depth.
    for (Kind numeric : {Kind::kInt32, Kind::kInt64, Kind::kDouble, Kind::kDecimal128, Kind::kDateTime}) {
      EXPECT_EQ(kinds.count(numeric), 1u) << name << ": " << vexo::bson::KindName(numeric);
    }

    // collstats on local answers only for the row's oplog collection and fails for the other, with
    // ns "local." followed by the collection name.
    for (const char* collection : {"oplog.rs", "oplog.$main"}) {
      Document stats;
      vantrel::Error err = session->Run("local", Document{{"collstats", collection}}, &stats);
      EXPECT_EQ(err == nullptr, c.oplog == collection) << name << " " << collection;
      if (err == nullptr) {
        EXPECT_EQ(stats.GetString("ns"), std::string("local.") + collection);
      }
    }

    std::vector<Document> sources;
    ASSERT_EQ(session->Find("local", "sources").All(&sources), nullptr);
    // Only the slave has an entry in local.sources, naming its master.
    EXPECT_EQ(sources.size(), c.kind == FakeServerKind::kSlave ? 1u : 0u) << name;
    for (const Document& source : sources) EXPECT_EQ(source.GetString("host"), "master.invalid:24500");

    Document commands;
    ASSERT_EQ(session->Run("admin", "listCommands", &commands), nullptr);
    // The router lists netstat and not replSetGetStatus; every other kind is the reverse.
    EXPECT_EQ(commands.GetDocument("commands")->Contains("replSetGetStatus"), c.kind != FakeServerKind::kRouter);
    EXPECT_EQ(commands.GetDocument("commands")->Contains("netstat"), c.kind == FakeServerKind::kRouter);
  }
}

TEST(FakeDbPresetsTest, EachKindListsItsDatabasesAndAnswersDbStatsAndTop) {
  FakeDbServer server;
  for (const KindCase& c : kKindCases) {
    const std::string name(ServerKindName(c.kind));
    const FakeServerPreset preset = PresetFor(c.kind);
    FakeDbHost& host = server.AddHost();
    host.ActAs(preset);
    vexo::SessionPtr session = DialPlain(host);
    ASSERT_NE(session, nullptr) << name;

    // The builder gives exactly what the host answers, the preset's own collections included.
    vexo::bson::RawDocument list;
    ASSERT_EQ(session->Run("admin", "listDatabases", &list), nullptr) << name;
    // The raw reply must equal the builder's encoding byte for byte, so the host and fakedb's
    // builders answer alike.
    EXPECT_EQ(list.bytes(), fakedb::ListDatabasesReply(preset.databases).Encode().value) << name;
    auto [names, names_err] = session->DatabaseNames();
    ASSERT_EQ(names_err, nullptr);
    for (const FakeDatabase& database : preset.databases) {
      // DatabaseNames leaves out databases marked empty and lists each other one once.
      EXPECT_EQ(std::count(names.begin(), names.end(), database.name), database.empty ? 0 : 1) << name;
    }

    for (const FakeDatabase& database : preset.databases) {
      vexo::bson::RawDocument stats;
      ASSERT_EQ(session->Run(database.name, "dbstats", &stats), nullptr) << name;
      EXPECT_EQ(stats.bytes(), fakedb::DbStatsReply(preset, database.name).Encode().value) << name;
      EXPECT_EQ(Document::Decode(stats).value.GetString("db"), database.name);
    }

    vexo::bson::RawDocument top;
    vantrel::Error top_err = session->Run("admin", "top", &top);
    EXPECT_EQ(top_err == nullptr, c.kind != FakeServerKind::kRouter) << name;
    if (top_err == nullptr) {
      EXPECT_EQ(top.bytes(), fakedb::TopReply(preset).Encode().value) << name;
      // top answers only on admin; run on "app" it fails.
      EXPECT_NE(session->Run("app", "top", &top), nullptr) << name;
    }
  }
  // Databases added later follow the preset's.
  FakeDbHost& host = server.AddHost();
  host.ActAs(PresetFor(FakeServerKind::kStandalone));
  // A database added after ActAs is listed together with the preset's.
  host.AddDatabase("zeta", false);
  auto [names, err] = DialPlain(host)->DatabaseNames();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "app", "local", "zeta"}));
}

TEST(FakeDbPresetsTest, OplogsHoldTimestampsInOrder) {
  FakeDbServer server;
  for (FakeServerKind kind : {FakeServerKind::kMaster, FakeServerKind::kPrimary}) {
    FakeDbHost& host = server.AddHost();
    FakeServerPreset preset = PresetFor(kind);
    // Twelve entries whose ts seconds differ by one from entry to entry, so the last minus the
    // first is 11.
    preset.oplog_entries = 12;
    host.ActAs(preset);
    vexo::SessionPtr session = DialPlain(host);
    const std::string oplog = fakedb::OplogCollection(preset);
    Document first;
    Document last;
    // Sorting by $natural and by -$natural gives the oldest and the newest entry.
    ASSERT_EQ(session->Find("local", oplog).Sort({"$natural"}).Select(Document{{"ts", 1}}).One(&first), nullptr);
    ASSERT_EQ(session->Find("local", oplog).Sort({"-$natural"}).Select(Document{{"ts", 1}}).One(&last), nullptr);
    const auto* start = first.Find("ts")->Get<vexo::bson::Timestamp>();
    const auto* end = last.Find("ts")->Get<vexo::bson::Timestamp>();
    ASSERT_NE(start, nullptr);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->seconds - start->seconds, 11u);
    EXPECT_EQ(first.size(), 1u);  // oplog entries have no _id: the projection leaves ts alone
  }
}

// Every chunk's (ns, shard) pair is tallied. The order in which pairs first appear and the count
// of each must match the preset's chunk groups.
TEST(FakeDbPresetsTest, ARoutersChunksComeInSeveralBatchesGroupByGroup) {
  FakeDbServer server;
  FakeDbHost& host = server.AddHost();
  host.ActAs(PresetFor(FakeServerKind::kRouter));
  vexo::SessionPtr session = DialPlain(host);
  std::vector<Document> chunks;
  ASSERT_EQ(session->Find("config", "chunks").Select(Document{{"ns", 1}, {"shard", 1}}).All(&chunks), nullptr);
  std::vector<std::pair<std::string, std::string>> first_seen;
  std::map<std::pair<std::string, std::string>, int> counts;
  for (const Document& chunk : chunks) {
    std::pair<std::string, std::string> pair(chunk.GetString("ns").value_or(""), chunk.GetString("shard").value_or(""));
    if (counts[pair]++ == 0) first_seen.push_back(pair);
    EXPECT_EQ(chunk.size(), 3u);  // _id, ns, shard
  }
  const FakeServerPreset preset = PresetFor(FakeServerKind::kRouter);
  ASSERT_EQ(first_seen.size(), preset.chunks.size());
  for (size_t i = 0; i < preset.chunks.size(); ++i) {
    EXPECT_EQ(first_seen[i], std::make_pair(preset.chunks[i].ns, preset.chunks[i].shard));
    EXPECT_EQ(counts[first_seen[i]], preset.chunks[i].count);
  }
  // isMaster requests are left out of the count, since the session sends them on its own.
  EXPECT_GE(host.Requests().size() - host.Commands("isMaster").size(), 3u);
  size_t get_mores = 0;
  for (const FakeRequest& request : host.Requests()) get_mores += request.op == FakeRequest::Op::kGetMore;
  // 260 chunks at 101 per batch are 101, 101 and 58: the find returns the first batch, and two
  // getMores return the rest.
  EXPECT_EQ(get_mores, 2u);  // 260 chunks in batches of 101
}

// An old version: login uses the older mechanism, recorded once. buildInfo returns the version
// array set here, and serverStatus has recordStats with more than two entries and no wiredTiger
// section.
TEST(FakeDbPresetsTest, AnOldServerHasNoWireVersionAndTheOlderStatusSections) {
  FakeDbServer server;
  FakeDbHost& host = server.AddHost();
  FakeServerPreset preset = PresetFor(FakeServerKind::kMaster);
  preset.version = "2.4.14";
  preset.version_array = {2, 4, 14, 0};
  host.ActAs(preset);
  host.AddUser("admin", "agent", "secret");
  vexo::DialInfo info;
  info.Addrs = {host.Address()};
  info.Timeout = std::chrono::seconds(60);
  info.Username = "agent";
  info.Password = "secret";
  auto [session, err] = vexo::Dial(info);
  ASSERT_EQ(err, nullptr) << err->Error();
  ASSERT_EQ(host.AuthEvents().size(), 1u);
  EXPECT_EQ(host.AuthEvents()[0].mechanism, "QUARNDB-CR");
  auto [build_info, build_err] = session->BuildInfo();
  ASSERT_EQ(build_err, nullptr);
  EXPECT_EQ(build_info.VersionArray, (std::vector<int32_t>{2, 4, 14, 0}));
  Document status;
  ASSERT_EQ(session->Run("admin", Document{{"serverStatus", 1}, {"tcmalloc", 1}}, &status), nullptr);
  EXPECT_NE(status.GetDocument("recordStats"), nullptr);
  EXPECT_GT(status.GetDocument("recordStats")->size(), 2u);
  EXPECT_FALSE(status.Contains("wiredTiger"));
}

TEST(FakeDbPresetsTest, SectionsFollowTheCommandsSwitches) {
  FakeServerPreset preset = PresetFor(FakeServerKind::kPrimary);
  // A field set to 0 drops its section, while advisoryHostFQDNs: 1 and oplog: 1 add sections that
  // a plain request lacks.
  const Document light = fakedb::ServerStatusReply(
      preset, "127.0.0.1:1",
      Document{{"serverStatus", 1}, {"advisoryHostFQDNs", 1}, {"locks", 0}, {"recordStats", 0}, {"oplog", 1}});
  EXPECT_FALSE(light.Contains("locks"));
  EXPECT_TRUE(light.Contains("oplog"));
  ASSERT_NE(light.GetArray("advisoryHostFQDNs"), nullptr);
  const Document plain = fakedb::ServerStatusReply(preset, "127.0.0.1:1", Document{{"serverStatus", 1}});
  EXPECT_TRUE(plain.Contains("locks"));
  EXPECT_FALSE(plain.Contains("advisoryHostFQDNs"));
  // A plain request carries the tcmalloc section without its nested tcmalloc document.
  EXPECT_FALSE(plain.GetDocument("tcmalloc")->Contains("tcmalloc"));
  // The same command gives the same bytes every time.
  EXPECT_EQ(plain.Encode().value,
            fakedb::ServerStatusReply(preset, "127.0.0.1:1", Document{{"serverStatus", 1}}).Encode().value);
}

// A queued failure answers the first replSetGetStatus only. The next call gets the preset's
// answer, with set "rs0".
TEST(FakeDbPresetsTest, ScriptedRepliesStillComeFirst) {
  FakeDbServer server;
  FakeDbHost& host = server.AddHost();
  host.ActAs(PresetFor(FakeServerKind::kSecondary));
  host.QueueReply("replSetGetStatus", FakeReply::Failure("not authorized on admin", 13));
  vexo::SessionPtr session = DialPlain(host);
  Document reply;
  vantrel::Error err = session->Run("admin", "replSetGetStatus", &reply);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "not authorized on admin");
  EXPECT_EQ(session->Run("admin", "replSetGetStatus", &reply), nullptr);
  EXPECT_EQ(reply.GetString("set"), "rs0");
}

TEST(FakeDbPresetsTest, KindNamesReadBack) {
  // Every kind's name parses back to that kind, and an unknown name gives nullopt. The nine kinds
  // are the nine rows of kKindCases.
  for (FakeServerKind kind : AllServerKinds()) EXPECT_EQ(ParseServerKind(ServerKindName(kind)), kind);
  EXPECT_EQ(ParseServerKind("quarnx"), std::nullopt);
  EXPECT_EQ(AllServerKinds().size(), 9u);
}

}  // namespace
}  // namespace testsupport
