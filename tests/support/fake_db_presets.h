// Presets that make a fake database host answer like one kind of server: its handshake, build information,
// command list, serverStatus (about 20 KB, nested, with every numeric kind), replica-set status, oplog and
// collection statistics, the collections of local and config that the agent reads, its in-memory log (getLog) and
// its databases' profilers ({profile: -1}, system.profile).
//
//   testsupport::FakeDbHost& host = server.AddHost();
//   host.ActAs(testsupport::PresetFor(testsupport::FakeServerKind::kRouter));
//
//   testsupport::FakeServerPreset old = testsupport::PresetFor(testsupport::FakeServerKind::kMaster);
//   old.version = "2.4.14";
//   old.version_array = {2, 4, 14, 0};
//   host.ActAs(old);
//
// Replies are the same on every call (times included; getLog shows what the preset's log holds now), so a test
// can build what the host sent with the functions in testsupport::fakedb and compare it with what the agent made
// of it. Scripted replies (SetReply, QueueReply) still come first, so a test can spoil any one command of a preset.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/clock.h"
#include "vexo/bson/types.h"
#include "vexo/bson/value.h"

namespace testsupport {

enum class FakeServerKind {
  kStandalone,    // a data server on its own
  kPrimary,       // replica-set primary
  kSecondary,     // replica-set secondary
  kArbiter,       // replica-set arbiter: no data, no oplog
  kInitialSync,   // replica-set member in its initial sync: STARTUP2, no optime yet
  kRouter,        // a quarns router: isMaster says "isdbgrid"; serves config.chunks
  kConfigServer,  // a config server: isMaster has configsvr; serves config.chunks
  kMaster,        // the master of a master/slave pair: oplog.$main
  kSlave,         // the slave of a master/slave pair: local.sources
};

// "standalone", "primary", "secondary", "arbiter", "initial-sync", "router", "config-server", "master", "slave".
std::string_view ServerKindName(FakeServerKind kind);
std::optional<FakeServerKind> ParseServerKind(std::string_view name);
const std::vector<FakeServerKind>& AllServerKinds();

// One entry of listDatabases.
struct FakeDatabase {
  std::string name;
  // Flagged empty: the agent's database names leave it out.
  bool empty = false;
};

// count chunks of one namespace on one shard.
struct FakeChunkGroup {
  std::string ns;
  std::string shard;
  int count = 0;
};

// The server's in-memory log as {getLog: "global"} shows it: the newest lines (at most capacity) and the count of
// lines written since the server started. The copies of a preset share one log, so a test writes to the log of a
// host that acts as the preset; any thread may.
class FakeServerLog {
 public:
  explicit FakeServerLog(size_t capacity = 1024) : capacity_(capacity) {}

  void Write(std::string line);
  // Writes n lines that differ from every other line this log wrote, also across restarts:
  // "2015-10-21T07:28:00.001+0000 I COMMAND  [conn7] boot 0 line 1".
  void WriteLines(int n);
  // What a server restart does to the log: the lines are gone and the count starts again from zero.
  void Restart();
  // totalLinesWritten as a 64-bit integer (true) or a 32-bit one (the default).
  void CountAs64Bit(bool wide);

  // The lines kept, oldest first.
  std::vector<std::string> Lines() const;
  int64_t TotalLinesWritten() const;
  // {totalLinesWritten, log: [lines], ok: 1}.
  vexo::bson::Document Reply() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  int64_t total_ = 0;
  int64_t boots_ = 0;
  bool wide_ = false;
};

// One database's profiler: its answer to {profile: -1} and its system.profile collection.
struct FakeProfiledDatabase {
  std::string name;
  // was, a 32-bit integer: 0 off, 1 slow operations, 2 all.
  int32_t level = 1;
  // system.profile in insertion order (oldest first); fakedb::ProfileEntries makes some.
  std::vector<vexo::bson::Document> entries;
  // Replaces the whole {profile: -1} reply (was of another type, no ok, ...).
  std::optional<vexo::bson::Document> status;
};

struct FakeServerPreset {
  FakeServerKind kind = FakeServerKind::kStandalone;
  // buildInfo's version and versionArray. The handshake's maxWireVersion follows them (none before 2.6, so an
  // old server is logged in to by challenge-response), and servers before 3.0 answer serverStatus with the
  // older sections (recordStats, lock times per database, no wiredTiger).
  std::string version = "3.0.7";
  std::vector<int32_t> version_array = {3, 0, 7, 0};
  // Replica-set kinds: the set and its other members; the host itself is added under its own address.
  std::string set_name = "rs0";
  std::vector<std::string> other_members = {"member1.invalid:24500", "member2.invalid:24500"};
  // Slave: the master that local.sources names.
  std::string master = "master.invalid:24500";
  // Entries of local.oplog.rs (replica-set members with data) or local.oplog.$main (master), ts ascending.
  int oplog_entries = 5;
  // Router and config server: config.chunks, interleaved so that the groups first appear in this order.
  std::vector<FakeChunkGroup> chunks = {
      {"app.users", "shard0000", 120}, {"app.users", "shard0001", 80}, {"app.events", "shard0000", 60}};
  // What listDatabases lists, in this order; databases that only collections set later hold follow them. It names
  // every database of the preset's own collections (local, config), so fakedb::ListDatabasesReply of it is what
  // the host answers. Routers list admin, config and app; config servers admin, config and local.
  std::vector<FakeDatabase> databases = {{"admin"}, {"app"}, {"local"}, {"test", true}};
  // isMaster's and serverStatus's localTime, and the date replSetGetStatus gives. A test moves the server's clock
  // by changing it and calling ActAs again.
  vexo::bson::DateTime local_time{1445412480000};
  // false: isMaster has no localTime.
  bool is_master_local_time = true;
  // What getLog answers from; a few start-up lines at first.
  std::shared_ptr<FakeServerLog> log = StartedLog();
  // Databases with a profiler: {profile: -1} answers from them (every other database: level 0), and their
  // system.profile collections are set, which lists them in listDatabases. A later ActAs replaces them all.
  std::vector<FakeProfiledDatabase> profiled;

  // A new log holding the lines a server writes as it starts.
  static std::shared_ptr<FakeServerLog> StartedLog();
};

// The defaults above for a kind.
FakeServerPreset PresetFor(FakeServerKind kind);

namespace fakedb {

// What a preset answers; self is the host's own "host:port".
int32_t MaxWireVersion(const std::vector<int32_t>& version_array);
std::vector<std::string> CommandNames(const FakeServerPreset& preset);
vexo::bson::Document IsMasterReply(const FakeServerPreset& preset, const std::string& self);
vexo::bson::Document BuildInfoReply(const FakeServerPreset& preset);
// Sections are switched by the command's other elements: {name: 0} leaves a section out; "oplog" (data-bearing
// replica-set members and masters), "tcmalloc" (its detail) and "advisoryHostFQDNs" come only when asked for.
vexo::bson::Document ServerStatusReply(const FakeServerPreset& preset, const std::string& self,
                                       const vexo::bson::Document& command);
// {ok: 0} with "not running with --replSet" for kinds outside a replica set.
vexo::bson::Document ReplSetGetStatusReply(const FakeServerPreset& preset, const std::string& self);
// Statistics of the kind's oplog collection; {ok: 0} for any other collection.
vexo::bson::Document CollStatsReply(const FakeServerPreset& preset, const std::string& database,
                                    const std::string& collection);
// The oplog collection's name in local ("oplog.rs", "oplog.$main"), empty for kinds without one.
std::string OplogCollection(const FakeServerPreset& preset);
std::vector<vexo::bson::Document> OplogEntries(const FakeServerPreset& preset);
std::vector<vexo::bson::Document> SlaveSources(const FakeServerPreset& preset);
std::vector<vexo::bson::Document> ChunkDocuments(const FakeServerPreset& preset);
// listDatabases' reply: each database with its size and empty flag, in order, and the total size.
vexo::bson::Document ListDatabasesReply(const std::vector<FakeDatabase>& databases);
// dbstats' reply on one database: figures of its own for each database the preset lists, zeros for an empty or
// unknown one; servers before 3.0 add their file statistics.
vexo::bson::Document DbStatsReply(const FakeServerPreset& preset, const std::string& database);
// top's reply: usage counters per namespace of the preset (its chunks' namespaces and its oplog).
vexo::bson::Document TopReply(const FakeServerPreset& preset);
// {was: level, slowms: 100, ok: 1}.
vexo::bson::Document ProfileStatusReply(int32_t level);
// What {profile: -1} on the database answers under the preset.
vexo::bson::Document ProfileStatusReply(const FakeServerPreset& preset, const std::string& database);
// count system.profile entries of the namespace, oldest first, the first at first and the rest step apart; each
// names its number in query._id so a test can tell them apart.
std::vector<vexo::bson::Document> ProfileEntries(const std::string& ns, int count, vexo::bson::DateTime first,
                                                 vantrel::Duration step = std::chrono::seconds(1));

// What a preset answers to the commands and queries of topology discovery.
vexo::bson::Document IsSelfReply(const FakeServerPreset& preset);
vexo::bson::Document CmdLineOptsReply(const FakeServerPreset& preset, const std::string& self);
// Routers only ({ok: 0} elsewhere).
vexo::bson::Document NetstatReply(const FakeServerPreset& preset);
// {getLog: "startupWarnings"}, {getLog: "global"} and {getLog: "*"}; {ok: 0} for any other log.
vexo::bson::Document GetLogReply(const FakeServerPreset& preset, const vexo::bson::Document& command);
vexo::bson::Document HostInfoReply(const FakeServerPreset& preset, const std::string& self);
vexo::bson::Document GetParameterAllReply(const FakeServerPreset& preset);
vexo::bson::Document ConnPoolStatsReply(const FakeServerPreset& preset);
vexo::bson::Document GetShardVersionReply(const FakeServerPreset& preset, const vexo::bson::Document& command);
// local.system.replset of replica-set kinds (empty elsewhere).
std::vector<vexo::bson::Document> SystemReplSetDocuments(const FakeServerPreset& preset, const std::string& self);
// The config database of routers and config servers (empty elsewhere): shards, settings, lockpings (205 of them,
// oldest first, so that a limit of 200 shows), locks, collections, databases, and the routers of config.quarns,
// two of which pinged within the last 20 minutes of now and one two hours before it.
std::vector<vexo::bson::Document> ConfigShardDocuments(const FakeServerPreset& preset);
std::vector<vexo::bson::Document> ConfigSettingsDocuments(const FakeServerPreset& preset);
std::vector<vexo::bson::Document> ConfigLockPingDocuments(const FakeServerPreset& preset);
std::vector<vexo::bson::Document> ConfigLockDocuments(const FakeServerPreset& preset);
std::vector<vexo::bson::Document> ConfigCollectionDocuments(const FakeServerPreset& preset);
std::vector<vexo::bson::Document> ConfigDatabaseDocuments(const FakeServerPreset& preset);
std::vector<vexo::bson::Document> QuarnsDocuments(const FakeServerPreset& preset, vexo::bson::DateTime now);
// The collections above by (database, collection), as ActAs sets them, with now for config.quarns.
std::vector<std::pair<std::pair<std::string, std::string>, std::vector<vexo::bson::Document>>> DiscoveryCollections(
    const FakeServerPreset& preset, const std::string& self, vexo::bson::DateTime now);

}  // namespace fakedb
}  // namespace testsupport
