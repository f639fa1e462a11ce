// Presets that make a fake database host answer like one kind of server: its handshake, build information,
// command list, serverStatus (about 20 KB, nested, with every numeric kind), replica-set status, oplog and
// collection statistics, and the collections of local and config that the agent reads.
//
//   testsupport::FakeDbHost& host = server.AddHost();
//   host.ActAs(testsupport::PresetFor(testsupport::FakeServerKind::kRouter));
//
//   testsupport::FakeServerPreset old = testsupport::PresetFor(testsupport::FakeServerKind::kMaster);
//   old.version = "2.4.14";
//   old.version_array = {2, 4, 14, 0};
//   host.ActAs(old);
//
// Replies are the same on every call (times included), so a test can build what the host sent with the
// functions in testsupport::fakedb and compare it with what the agent made of it. Scripted replies (SetReply,
// QueueReply) still come first, so a test can spoil any one command of a preset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// count chunks of one namespace on one shard.
struct FakeChunkGroup {
  std::string ns;
  std::string shard;
  int count = 0;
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
  std::vector<std::string> other_members = {"member1.invalid:27017", "member2.invalid:27017"};
  // Slave: the master that local.sources names.
  std::string master = "master.invalid:27017";
  // Entries of local.oplog.rs (replica-set members with data) or local.oplog.$main (master), ts ascending.
  int oplog_entries = 5;
  // Router and config server: config.chunks, interleaved so that the groups first appear in this order.
  std::vector<FakeChunkGroup> chunks = {
      {"app.users", "shard0000", 120}, {"app.users", "shard0001", 80}, {"app.events", "shard0000", 60}};
  // isMaster's and serverStatus's localTime, and the date replSetGetStatus gives.
  vexo::bson::DateTime local_time{1445412480000};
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
