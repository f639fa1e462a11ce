/*
 * Builds the canned replies and collection contents that the fake database server hands out, all
 * derived from a FakeServerPreset: its kind, version array, replica-set members, chunk groups,
 * databases, profiling settings and oplog size. A kind table maps kinds to names in both
 * directions, and PresetFor fills a preset per kind. The fakedb functions then turn a preset, plus
 * the server's own host:port, into replies such as isMaster, serverStatus and replSetGetStatus.
 * Shared helpers keep those replies consistent: IdFrom gives deterministic ids, OplogTime and
 * LatestOptime tie optimes to the oplog entries, and VersionBefore picks between the pre-3.0 and
 * later layouts. FakeServerLog is a bounded, mutex-guarded line buffer with its own reply.
 */
#include "tests/support/fake_db_presets.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace testsupport {
namespace {

using vexo::bson::Array;
using vexo::bson::DateTime;
using vexo::bson::Decimal128;
using vexo::bson::Document;
using vexo::bson::ObjectId;
using vexo::bson::Timestamp;
using vexo::bson::Value;

// One row of the kind/name table. ServerKindName and ParseServerKind scan it linearly in opposite
// directions, so each kind and each name should appear once.
struct KindName {
  FakeServerKind kind;
  std::string_view name;
};

// Row order fixes the order AllServerKinds returns. The declared size must equal the number of
// rows listed, or the tail would hold value-initialised entries.
constexpr std::array<KindName, 9> kKindNames = {{
    {FakeServerKind::kStandalone, "standalone"},
    {FakeServerKind::kPrimary, "primary"},
    {FakeServerKind::kSecondary, "secondary"},
    {FakeServerKind::kArbiter, "arbiter"},
    {FakeServerKind::kInitialSync, "initial-sync"},
    {FakeServerKind::kRouter, "router"},
    {FakeServerKind::kConfigServer, "config-server"},
    {FakeServerKind::kMaster, "master"},
    {FakeServerKind::kSlave, "slave"},
}};

// Replica-set member states.
constexpr int32_t kStatePrimary = 1;
constexpr int32_t kStateSecondary = 2;
// Reported for an initial-sync member; it is the default case in ReplSetGetStatusReply.
constexpr int32_t kStateStartup2 = 5;
constexpr int32_t kStateArbiter = 7;

// Sent by both isMaster and buildInfo, so the two replies agree.
constexpr int32_t kMaxBsonObjectSize = 16 * 1024 * 1024;
constexpr int32_t kMaxMessageSizeBytes = 48'000'000;
// Seconds of the first oplog entry; the rest follow a second apart.
constexpr uint32_t kOplogStartSeconds = 1445400000;

// Kinds that take part in a replica set. They get setName, hosts, a replSetGetStatus member list
// and a --replSet flag; master and slave are not among them.
bool IsReplicaSetKind(FakeServerKind kind) {
  return kind == FakeServerKind::kPrimary || kind == FakeServerKind::kSecondary || kind == FakeServerKind::kArbiter ||
         kind == FakeServerKind::kInitialSync;
}

// True when version sorts before than element by element, with a shorter prefix counting as
// smaller. For example, {2,6,11,0} is before {3,0}, {3} is before {3,0}, and {3,0,0,0} is not
// before {3,0}.
bool VersionBefore(const std::vector<int32_t>& version, std::initializer_list<int32_t> than) {
  return std::lexicographical_compare(version.begin(), version.end(), than.begin(), than.end());
}

// Sets bytes 0 to 3 to a fixed prefix and bytes 8 to 11 to seed, most significant byte first; the
// other bytes stay as ObjectId constructs them. A seed of 0x01020304 puts 01 02 03 04 into bytes 8
// to 11. The same seed always yields the same id, which is what lets replies and collections
// agree.
ObjectId IdFrom(uint32_t seed) {
  ObjectId id;
  const std::array<uint8_t, 4> prefix = {0x56, 0x27, 0x3d, 0x80};
  std::copy(prefix.begin(), prefix.end(), id.bytes.begin());
  for (int i = 0; i < 4; ++i) id.bytes[8 + i] = static_cast<uint8_t>(seed >> (8 * (3 - i)));
  return id;
}

// A counter value of a fixed kind: serverStatus mixes 32- and 64-bit integers and doubles.
Value Counter(size_t index, uint64_t seed) {
  // Mixes seed and index into a value below 9,000,000, then index % 4 picks the type. Example,
  // seed 18 and index 0: 18 × 2654435761 = 47,779,843,698, which mod 9,000,000 is 7,843,698, and
  // case 0 returns the int64 7,843,698,000.
  const uint64_t n = (seed * 2654435761u + index * 40503u) % 9'000'000u;
  switch (index % 4) {
    case 0:
      return static_cast<int64_t>(n) * 1000;
    case 1:
      return static_cast<int32_t>(n);
    case 2:
      return static_cast<int64_t>(n);
    default:
      return static_cast<int32_t>(n % 1000);
  }
}

// Keys keep the order of names. Each value's type follows Counter's four-step cycle by position,
// so a category's types repeat int64×1000, int32, int64, small int32.
Document Counters(const std::vector<std::string_view>& names, uint64_t seed) {
  Document counters;
  for (size_t i = 0; i < names.size(); ++i) counters.Append(std::string(names[i]), Counter(i, seed));
  return counters;
}

// R is always 0 and W is w / 7 with integer division. With w = 850,000, W is 121,428.
Document ReadWrite(int64_t r, int64_t w) { return Document{{"r", r}, {"w", w}, {"R", int64_t{0}}, {"W", w / 7}}; }

// Scales every counter from one base. LockStats(50'000) gives acquireCount r 1,550,000, w 850,000
// and W 121,428, and acquireWaitCount r 50.
Document LockStats(int64_t base) {
  return Document{{"acquireCount", ReadWrite(base * 31, base * 17)},
                  {"acquireWaitCount", Document{{"r", base / 1000}, {"W", int64_t{2}}}},
                  {"timeAcquiringMicros", Document{{"r", base * 3}, {"W", int64_t{1187}}}}};
}

// Built once on first call and returned by reference. Its order becomes the key order of
// metrics.commands, and each name's position sets its counters in CommandMetrics.
const std::vector<std::string_view>& CommandCounterNames() {
  static const std::vector<std::string_view> names = {"_getUserCacheGeneration",
                                                      "_isSelf",
                                                      "_mergeAuthzCollections",
                                                      "_migrateClone",
                                                      "_recvChunkAbort",
                                                      "_recvChunkCommit",
                                                      "_recvChunkStart",
                                                      "_recvChunkStatus",
                                                      "_transferMods",
                                                      "aggregate",
                                                      "appendOplogNote",
                                                      "applyOps",
                                                      "authSchemaUpgrade",
                                                      "authenticate",
                                                      "availableQueryOptions",
                                                      "buildInfo",
                                                      "checkShardingIndex",
                                                      "cleanupOrphaned",
                                                      "clone",
                                                      "cloneCollection",
                                                      "cloneCollectionAsCapped",
                                                      "collMod",
                                                      "collStats",
                                                      "compact",
                                                      "connPoolStats",
                                                      "connPoolSync",
                                                      "connectionStatus",
                                                      "convertToCapped",
                                                      "copydb",
                                                      "copydbgetnonce",
                                                      "copydbsaslstart",
                                                      "count",
                                                      "create",
                                                      "createIndexes",
                                                      "createRole",
                                                      "createUser",
                                                      "currentOpCtx",
                                                      "cursorInfo",
                                                      "dataSize",
                                                      "dbHash",
                                                      "dbStats",
                                                      "delete",
                                                      "diagLogging",
                                                      "distinct",
                                                      "driverOIDTest",
                                                      "drop",
                                                      "dropAllRolesFromDatabase",
                                                      "dropAllUsersFromDatabase",
                                                      "dropDatabase",
                                                      "dropIndexes",
                                                      "dropRole",
                                                      "dropUser",
                                                      "eval",
                                                      "explain",
                                                      "features",
                                                      "filemd5",
                                                      "find",
                                                      "findAndModify",
                                                      "forceerror",
                                                      "fsync",
                                                      "geoNear",
                                                      "geoSearch",
                                                      "getCmdLineOpts",
                                                      "getLastError",
                                                      "getLog",
                                                      "getParameter",
                                                      "getPrevError",
                                                      "getShardMap",
                                                      "getShardVersion",
                                                      "getnonce",
                                                      "grantPrivilegesToRole",
                                                      "grantRolesToRole",
                                                      "grantRolesToUser",
                                                      "group",
                                                      "handshake",
                                                      "hostInfo",
                                                      "insert",
                                                      "invalidateUserCache",
                                                      "isMaster",
                                                      "listCollections",
                                                      "listCommands",
                                                      "listDatabases",
                                                      "listIndexes",
                                                      "logRotate",
                                                      "logout",
                                                      "mapReduce",
                                                      "mapreduce.shardedfinish",
                                                      "medianKey",
                                                      "mergeChunks",
                                                      "moveChunk",
                                                      "parallelCollectionScan",
                                                      "ping",
                                                      "planCacheClear",
                                                      "planCacheClearFilters",
                                                      "planCacheListFilters",
                                                      "planCacheListPlans",
                                                      "planCacheListQueryShapes",
                                                      "planCacheSetFilter",
                                                      "profile",
                                                      "reIndex",
                                                      "renameCollection",
                                                      "repairCursor",
                                                      "repairDatabase",
                                                      "replSetElect",
                                                      "replSetFreeze",
                                                      "replSetFresh",
                                                      "replSetGetConfig",
                                                      "replSetGetRBID",
                                                      "replSetGetStatus",
                                                      "replSetHeartbeat",
                                                      "replSetInitiate",
                                                      "replSetMaintenance",
                                                      "replSetReconfig",
                                                      "replSetStepDown",
                                                      "replSetSyncFrom",
                                                      "replSetUpdatePosition",
                                                      "resetError",
                                                      "resync",
                                                      "revokePrivilegesFromRole",
                                                      "revokeRolesFromRole",
                                                      "revokeRolesFromUser",
                                                      "rolesInfo",
                                                      "saslContinue",
                                                      "saslStart",
                                                      "serverStatus",
                                                      "setParameter",
                                                      "setShardVersion",
                                                      "shardConnPoolStats",
                                                      "shardingState",
                                                      "shutdown",
                                                      "splitChunk",
                                                      "splitVector",
                                                      "stageDebug",
                                                      "text",
                                                      "top",
                                                      "touch",
                                                      "unsetSharding",
                                                      "update",
                                                      "updateRole",
                                                      "updateUser",
                                                      "usersInfo",
                                                      "validate",
                                                      "whatsmyuri",
                                                      "writebacklisten",
                                                      "writebacksqueued"};
  return names;
}

// Each command's counters depend only on its position i: failed is i % 3 and total is i * 977 +
// 13. The first command shows total 13 and the second total 990.
Document CommandMetrics() {
  Document commands;
  const std::vector<std::string_view>& names = CommandCounterNames();
  for (size_t i = 0; i < names.size(); ++i) {
    commands.Append(std::string(names[i]),
                    Document{{"failed", static_cast<int64_t>(i % 3)}, {"total", static_cast<int64_t>(i * 977 + 13)}});
  }
  // The trailing key holds a plain 0, not a failed/total sub-document like the others.
  commands.Append("<UNKNOWN>", int64_t{0});
  return commands;
}

// The storage engine's statistics of a 3.0 server: the bulk of its serverStatus.
Document WiredTigerSection() {
  // A named group of counter names; each group becomes one sub-document of the section.
  struct Category {
    std::string_view name;
    std::vector<std::string_view> counters;
  };
  // Static, so the large table is built once. Category order sets both the key order and each
  // category's seed.
  static const std::vector<Category> categories = {
      {"LSM",
       {"sleep for LSM checkpoint throttle", "sleep for LSM merge throttle", "rows merged in an LSM tree",
        "application work units currently queued", "merge work units currently queued", "tree queue hit maximum",
        "switch work units currently queued", "tree maintenance operations scheduled",
        "tree maintenance operations discarded", "tree maintenance operations executed"}},
      {"async",
       {"number of allocation state races", "number of operation slots viewed for allocation",
        "current work queue length", "number of flush calls", "number of times operation allocation failed",
        "maximum work queue length", "number of times worker found no work", "total allocations", "total compact calls",
        "total insert calls", "total remove calls", "total search calls", "total update calls"}},
      {"block-manager",
       {"mapped bytes read", "bytes read", "bytes written", "mapped blocks read", "blocks pre-loaded", "blocks read",
        "blocks written"}},
      {"cache",
       {"tracked dirty bytes in the cache",
        "bytes currently in the cache",
        "maximum bytes configured",
        "bytes read into cache",
        "bytes written from cache",
        "pages evicted by application threads",
        "checkpoint blocked page eviction",
        "unmodified pages evicted",
        "page split during eviction deepened the tree",
        "modified pages evicted",
        "pages selected for eviction unable to be evicted",
        "pages evicted because they exceeded the in-memory maximum",
        "pages evicted because they had chains of deleted items",
        "failed eviction of pages that exceeded the in-memory maximum",
        "hazard pointer blocked page eviction",
        "internal pages evicted",
        "maximum page size at eviction",
        "eviction server candidate queue empty when topping up",
        "eviction server candidate queue not empty when topping up",
        "eviction server evicting pages",
        "eviction server populating queue, but not evicting pages",
        "eviction server unable to reach eviction goal",
        "pages split during eviction",
        "pages walked for eviction",
        "eviction worker thread evicting pages",
        "in-memory page splits",
        "percentage overhead",
        "tracked dirty pages in the cache",
        "pages currently held in the cache",
        "pages read into cache",
        "pages written from cache"}},
      {"connection",
       {"pthread mutex condition wait calls", "files currently open", "memory allocations", "memory frees",
        "memory re-allocations", "total read I/Os", "pthread mutex shared lock read-lock calls",
        "pthread mutex shared lock write-lock calls", "total write I/Os"}},
      {"cursor",
       {"cursor create calls", "cursor insert calls", "cursor next calls", "cursor prev calls", "cursor remove calls",
        "cursor reset calls", "cursor search calls", "cursor search near calls", "cursor update calls"}},
      {"data-handle",
       {"connection dhandles swept", "connection candidate referenced", "connection sweeps",
        "connection time-of-death sets", "session dhandles swept", "session sweep attempts"}},
      {"log",
       {"log buffer size increases",
        "total log buffer size",
        "log bytes of payload data",
        "log bytes written",
        "yields waiting for previous log file close",
        "total size of compressed records",
        "total in-memory size of compressed records",
        "log records too small to compress",
        "log records not compressed",
        "log records compressed",
        "maximum log file size",
        "pre-allocated log files prepared",
        "number of pre-allocated log files to create",
        "pre-allocated log files used",
        "log read operations",
        "log release advances write LSN",
        "records processed by log scan",
        "log scan records requiring two reads",
        "log scan operations",
        "consolidated slot closures",
        "logging bytes consolidated",
        "consolidated slot joins",
        "consolidated slot join races",
        "slots selected for switching that were unavailable",
        "record size exceeded maximum",
        "failed to find a slot large enough for record",
        "consolidated slot join transitions",
        "log sync operations",
        "log sync_dir operations",
        "log server thread advances write LSN",
        "log write operations"}},
      {"reconciliation",
       {"page reconciliation calls", "page reconciliation calls for eviction", "split bytes currently awaiting free",
        "split objects currently awaiting free"}},
      {"session", {"open cursor count", "open session count"}},
      {"thread-yield",
       {"page acquire busy blocked", "page acquire eviction blocked", "page acquire locked blocked",
        "page acquire read blocked", "page acquire time sleeping (usecs)"}},
      {"transaction",
       {"transaction begins", "transaction checkpoints", "transaction checkpoint generation",
        "transaction checkpoint currently running", "transaction checkpoint max time (msecs)",
        "transaction checkpoint min time (msecs)", "transaction checkpoint most recent time (msecs)",
        "transaction checkpoint total time (msecs)", "transactions committed",
        "transaction failures due to cache overflow", "transaction range of IDs currently pinned by a checkpoint",
        "transaction range of IDs currently pinned", "transactions rolled back"}},
  };
  // The pre-increment makes the first category use seed 18, the second 19, and so on. Each
  // category's values are therefore fixed from call to call and differ between categories.
  Document section{{"uri", "statistics:"}};
  uint64_t seed = 17;
  for (const Category& category : categories)
    section.Append(std::string(category.name), Counters(category.counters, ++seed));
  // The same ticket document is placed under both write and read, each showing 0 out and 128 of
  // 128 available.
  Document tickets{{"out", int32_t{0}}, {"available", int32_t{128}}, {"totalTickets", int32_t{128}}};
  section.Append("concurrentTransactions", Document{{"write", tickets}, {"read", tickets}});
  return section;
}

// The databases that a server before 3.0 reports lock times and record statistics of.
const std::vector<std::string_view>& DatabaseNames() {
  // Both pre-3.0 sections walk this list in order, so their per-database keys match one to one.
  static const std::vector<std::string_view> names = {
      ".",         "admin", "local",   "config",    "app",    "reporting", "archive", "sessions", "billing",
      "analytics", "audit", "catalog", "inventory", "orders", "accounts",  "metrics", "events",   "cache"};
  return names;
}

// What a server before 3.0 reports of its lock times, per database.
Document OldLocksSection() {
  Document locks;
  int64_t base = 1000;
  for (std::string_view database : DatabaseNames()) {
    // base grows by 7919 before each database, so the first entry uses 8919: R 26,757, W 44,595, r
    // 8919 and w 4459 (integer division).
    base += 7919;
    locks.Append(
        std::string(database),
        Document{
            {"timeLockedMicros", Document{{"R", base * 3}, {"W", base * 5}, {"r", base}, {"w", base / 2}}},
            {"timeAcquiringMicros", Document{{"R", base / 3}, {"W", base / 5}, {"r", base / 9}, {"w", base / 11}}}});
  }
  return locks;
}

Document RecordStatsSection() {
  // The top-level totals come first, then one entry per database in DatabaseNames order.
  Document stats{{"accessesNotInMemory", int32_t{2841}}, {"pageFaultExceptionsThrown", int32_t{17}}};
  int32_t n = 0;
  for (std::string_view database : DatabaseNames()) {
    // n steps by 311 per database, so the first database shows 311 accesses and 3 faults, and the
    // second shows 622 and 6.
    n += 311;
    stats.Append(std::string(database), Document{{"accessesNotInMemory", n}, {"pageFaultExceptionsThrown", n / 100}});
  }
  return stats;
}

// Entry index is added to kOplogStartSeconds, so entry i lies exactly i seconds after entry 0. The
// other field is always 1.
Timestamp OplogTime(int index) { return Timestamp{1, kOplogStartSeconds + static_cast<uint32_t>(index)}; }

// Clamps to at least one entry, so a preset with 0 or fewer oplog entries still reports entry 0's
// time. With 5 entries the result is OplogTime(4).
Timestamp LatestOptime(const FakeServerPreset& preset) { return OplogTime(std::max(preset.oplog_entries, 1) - 1); }

DateTime OptimeDate(const FakeServerPreset& preset) {
  // The seconds are widened to int64 before multiplying by 1000, so the millisecond value cannot
  // overflow 32 bits.
  return DateTime{static_cast<int64_t>(LatestOptime(preset).seconds) * 1000};
}

// Cuts at the last ':', so "db1.invalid:24500" gives "db1.invalid". With no colon, rfind returns
// npos and the whole address comes back.
std::string HostPart(const std::string& address) { return address.substr(0, address.rfind(':')); }

// A command document's switch for a section: absent, or its number (true counts as 1).
std::optional<int64_t> Switch(const Document& command, std::string_view key) {
  const Value* value = command.Find(key);
  if (value == nullptr) return std::nullopt;
  // Booleans become 1 or 0 before the integer check. A present value that AsInt64 cannot read
  // counts as on (1).
  if (auto b = value->AsBool()) return *b ? 1 : 0;
  return value->AsInt64().value_or(1);
}

}  // namespace

// Linear scan of the table; a kind with no row yields "unknown".
std::string_view ServerKindName(FakeServerKind kind) {
  for (const KindName& entry : kKindNames) {
    if (entry.kind == kind) return entry.name;
  }
  return "unknown";
}

// Exact, case-sensitive match; unknown names give nullopt. Because names are unique, parsing
// ServerKindName(k) returns k for every listed kind.
std::optional<FakeServerKind> ParseServerKind(std::string_view name) {
  for (const KindName& entry : kKindNames) {
    if (entry.name == name) return entry.kind;
  }
  return std::nullopt;
}

const std::vector<FakeServerKind>& AllServerKinds() {
  // The lambda runs only on the first call and copies the kinds in table order.
  static const std::vector<FakeServerKind> kinds = [] {
    std::vector<FakeServerKind> all;
    for (const KindName& entry : kKindNames) all.push_back(entry.kind);
    return all;
  }();
  return kinds;
}

// Appends the line, then drops the oldest once capacity_ is exceeded. lines_ never holds more than
// capacity_ entries, while total_ counts every line written since the last Restart.
void FakeServerLog::Write(std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(std::move(line));
  if (lines_.size() > capacity_) lines_.pop_front();
  ++total_;
}

// Each generated line takes the current boot count and total_ + 1 as its number, read under the
// lock just before it is written.
void FakeServerLog::WriteLines(int n) {
  for (int i = 0; i < n; ++i) {
    int64_t boot;
    int64_t number;
    {
      std::lock_guard<std::mutex> lock(mu_);
      boot = boots_;
      number = total_ + 1;
    }
    // A second of the fake's day per line, an hour per boot: every line differs from every other.
    const int64_t seconds = (boot * 3600 + number) % 86400;
    char text[128];
    std::snprintf(text, sizeof text, "2015-10-21T%02d:%02d:%02d.%03d+0000 I COMMAND  [conn7] boot %lld line %lld",
                  static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60),
                  static_cast<int>(number % 1000), static_cast<long long>(boot), static_cast<long long>(number));
    Write(text);
  }
}

// Models a server restart. The buffer and the running total start over, and boots_ increases,
// which shifts later WriteLines stamps by one hour per boot.
void FakeServerLog::Restart() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
  total_ = 0;
  ++boots_;
}

// Controls whether Reply encodes totalLinesWritten as a 64-bit or a 32-bit integer.
void FakeServerLog::CountAs64Bit(bool wide) {
  std::lock_guard<std::mutex> lock(mu_);
  wide_ = wide;
}

// Copies the lines out under the lock, oldest first, so callers get a snapshot that later writes
// do not change.
std::vector<std::string> FakeServerLog::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::vector<std::string>(lines_.begin(), lines_.end());
}

int64_t FakeServerLog::TotalLinesWritten() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

Document FakeServerLog::Reply() const {
  std::lock_guard<std::mutex> lock(mu_);
  Array log;
  for (const std::string& line : lines_) log.Append(line);
  // When wide_ is false, total_ is narrowed to int32 before it goes into the reply.
  Value total = wide_ ? Value(total_) : Value(static_cast<int32_t>(total_));
  return Document{{"totalLinesWritten", total}, {"log", log}, {"ok", 1.0}};
}

// Returns a fresh log already holding three startup lines, so a new server's log is non-empty and
// TotalLinesWritten starts at 3.
std::shared_ptr<FakeServerLog> FakeServerPreset::StartedLog() {
  auto log = std::make_shared<FakeServerLog>();
  log->Write("2015-10-21T00:00:00.000+0000 I CONTROL  [initandlisten] quarnd starting : pid=4242 port=24500");
  log->Write("2015-10-21T00:00:00.001+0000 I CONTROL  [initandlisten] db version v3.0.7");
  log->Write("2015-10-21T00:00:00.002+0000 I NETWORK  [initandlisten] waiting for connections on port 24500");
  return log;
}

// Starts from the preset's defaults and overrides only what varies by kind. Master and slave get a
// 2.6 version, which also routes them to the pre-3.0 reply layouts and wire version 2. The router
// and the config server get their own database lists.
FakeServerPreset PresetFor(FakeServerKind kind) {
  FakeServerPreset preset;
  preset.kind = kind;
  if (kind == FakeServerKind::kMaster || kind == FakeServerKind::kSlave) {
    // Master/slave pairs are a thing of older servers.
    preset.version = "2.6.11";
    preset.version_array = {2, 6, 11, 0};
  }
  if (kind == FakeServerKind::kRouter) preset.databases = {{"admin"}, {"config"}, {"app"}};
  if (kind == FakeServerKind::kConfigServer) preset.databases = {{"admin"}, {"config"}, {"local"}};
  return preset;
}

namespace fakedb {

// Checks the bounds in ascending order, so the first bound the version sorts below wins.
// {2,6,11,0} is not before {2,6} but is before {3,0}, giving 2. Versions from 3.6 up give 6, and
// an empty array sorts before {2,6} and gives 0.
int32_t MaxWireVersion(const std::vector<int32_t>& version_array) {
  if (VersionBefore(version_array, {2, 6})) return 0;
  if (VersionBefore(version_array, {3, 0})) return 2;
  if (VersionBefore(version_array, {3, 2})) return 3;
  if (VersionBefore(version_array, {3, 4})) return 4;
  if (VersionBefore(version_array, {3, 6})) return 5;
  return 6;
}

std::vector<std::string> CommandNames(const FakeServerPreset& preset) {
  // A base list common to all kinds. Routers add the routing commands, and every other kind adds
  // the per-node ones; order is kept.
  std::vector<std::string> names = {"isMaster",     "buildInfo",    "listCommands",  "listDatabases",
                                    "ping",         "serverStatus", "getLog",        "getCmdLineOpts",
                                    "hostInfo",     "getParameter", "connPoolStats", "getShardVersion",
                                    "dbStats",      "collStats",    "whatsmyuri",    "getnonce",
                                    "authenticate", "saslStart",    "saslContinue",  "logout"};
  if (preset.kind == FakeServerKind::kRouter) {
    names.insert(names.end(), {"netstat", "listShards", "flushRouterConfig", "shardConnPoolStats"});
  } else {
    names.insert(names.end(), {"_isSelf", "top", "profile", "replSetGetStatus", "replSetGetConfig", "shardingState"});
  }
  return names;
}

Document IsMasterReply(const FakeServerPreset& preset, const std::string& self) {
  const FakeServerKind kind = preset.kind;
  // Kinds that claim ismaster true. Secondaries, arbiters, initial-sync members and slaves report
  // false.
  const bool master = kind == FakeServerKind::kStandalone || kind == FakeServerKind::kPrimary ||
                      kind == FakeServerKind::kRouter || kind == FakeServerKind::kConfigServer ||
                      kind == FakeServerKind::kMaster;
  Document reply{{"ismaster", master}};
  // Routers mark themselves with msg and config servers with configsvr; replica-set fields follow
  // only for replica-set kinds.
  if (kind == FakeServerKind::kRouter) reply.Append("msg", "isdbgrid");
  if (kind == FakeServerKind::kConfigServer) reply.Append("configsvr", int32_t{1});
  if (IsReplicaSetKind(kind)) {
    Array hosts;
    // An arbiter lists itself under arbiters instead of hosts. Every other member puts self first
    // in hosts, followed by the other members in preset order.
    if (kind != FakeServerKind::kArbiter) hosts.Append(self);
    for (const std::string& member : preset.other_members) hosts.Append(member);
    reply.Append("setName", preset.set_name);
    reply.Append("setVersion", int32_t{3});
    reply.Append("secondary", kind == FakeServerKind::kSecondary);
    reply.Append("hosts", hosts);
    if (kind == FakeServerKind::kArbiter) {
      reply.Append("arbiters", Array{self});
      reply.Append("arbiterOnly", true);
    }
    if (kind == FakeServerKind::kPrimary) {
      reply.Append("primary", self);
      reply.Append("electionId", IdFrom(1));
    } else if (kind != FakeServerKind::kInitialSync && !preset.other_members.empty()) {
      reply.Append("primary", preset.other_members.front());
    }
    reply.Append("me", self);
  }
  reply.Append("maxBsonObjectSize", kMaxBsonObjectSize);
  reply.Append("maxMessageSizeBytes", kMaxMessageSizeBytes);
  reply.Append("maxWriteBatchSize", int32_t{1000});
  // localTime is sent only when the preset asks for it.
  if (preset.is_master_local_time) reply.Append("localTime", preset.local_time);
  // Servers before 2.6 get wire version 0, and both wire-version fields are then left out
  // entirely.
  if (int32_t wire = MaxWireVersion(preset.version_array); wire > 0) {
    reply.Append("maxWireVersion", wire);
    reply.Append("minWireVersion", int32_t{0});
  }
  reply.Append("ok", 1.0);
  return reply;
}

Document BuildInfoReply(const FakeServerPreset& preset) {
  Array parts;
  // versionArray copies the preset's parts in order; the other fields are fixed, apart from the
  // version string taken from the preset.
  for (int32_t part : preset.version_array) parts.Append(part);
  return Document{{"version", preset.version},
                  {"gitVersion", "9d3c2a7a2f6e0b3c8f1d4e5a6b7c8d9e0f1a2b3c"},
                  {"sysInfo", "deprecated"},
                  {"versionArray", parts},
                  {"javascriptEngine", "none"},
                  {"allocator", "tcmalloc"},
                  {"bits", int32_t{64}},
                  {"debug", false},
                  {"maxBsonObjectSize", kMaxBsonObjectSize},
                  {"ok", 1.0}};
}

namespace {

// The sections of serverStatus, each in a function of its own.

Document MmapSections(const FakeServerPreset& preset) {
  // Sections that only a pre-3.0 server that is not a router reports. ServerStatusReply copies
  // each key into its top level. last_finished lies 4 seconds before the preset's local time.
  return Document{
      {"backgroundFlushing", Document{{"flushes", int32_t{1440}},
                                      {"total_ms", int32_t{5321}},
                                      {"average_ms", 3.6951388888888888},
                                      {"last_ms", int32_t{2}},
                                      {"last_finished", DateTime{preset.local_time.millis - 4000}}}},
      {"cursors", Document{{"note", "deprecated, use server status metrics"},
                           {"clientCursors_size", int32_t{0}},
                           {"totalOpen", int32_t{0}},
                           {"pinned", int32_t{0}},
                           {"totalNoTimeout", int32_t{0}},
                           {"timedOut", int32_t{3}}}},
      {"dur", Document{{"commits", int32_t{30}},
                       {"journaledMB", 0.008192},
                       {"writeToDataFilesMB", 0.0},
                       {"compression", 0.0},
                       {"commitsInWriteLock", int32_t{0}},
                       {"earlyCommits", int32_t{0}},
                       {"timeMs", Document{{"dt", int32_t{3068}},
                                           {"prepLogBuffer", int32_t{0}},
                                           {"writeToJournal", int32_t{1}},
                                           {"writeToDataFiles", int32_t{0}},
                                           {"remapPrivateView", int32_t{0}}}}}},
  };
}

Document GlobalLockSection(bool old) {
  // lockTime exists only in the old layout. Append keeps insertion order, so it sits between
  // totalTime and currentQueue.
  Document global_lock{{"totalTime", int64_t{86'400'123'000}}};
  if (old) global_lock.Append("lockTime", int64_t{1'873'221});
  global_lock.Append("currentQueue", Document{{"total", int32_t{0}}, {"readers", int32_t{0}}, {"writers", int32_t{0}}});
  global_lock.Append("activeClients",
                     Document{{"total", int32_t{12}}, {"readers", int32_t{0}}, {"writers", int32_t{0}}});
  return global_lock;
}

Document LocksSection(bool old) {
  // Pre-3.0 servers report lock times per database. Later ones report per-resource statistics,
  // each scaled from its own base through LockStats.
  if (old) return OldLocksSection();
  return Document{{"Global", LockStats(50'000)},
                  {"Database", LockStats(20'000)},
                  {"Collection", LockStats(9'000)},
                  {"Metadata", Document{{"acquireCount", Document{{"w", int64_t{1}}}}}},
                  {"oplog", LockStats(4'000)}};
}

Document OperationCounters(int32_t scale) {
  // A scale of 1 gives the main opcounters and a scale of 0 gives the all-zero opcountersRepl. The
  // largest product, 1,088,311, fits in int32.
  return Document{{"insert", 1204 * scale}, {"query", 88213 * scale},   {"update", 431 * scale},
                  {"delete", 12 * scale},   {"getmore", 33410 * scale}, {"command", 1'088'311 * scale}};
}

Document ReplSection(const FakeServerPreset& preset, const std::string& self) {
  // Master and slave get a small repl document. A slave also lists its master as a source, synced
  // to the latest optime expressed as a date.
  if (preset.kind == FakeServerKind::kMaster || preset.kind == FakeServerKind::kSlave) {
    Document repl{{"ismaster", preset.kind == FakeServerKind::kMaster}};
    if (preset.kind == FakeServerKind::kSlave) {
      repl.Append("sources",
                  Array{Document{{"host", preset.master},
                                 {"source", "main"},
                                 {"syncedTo", Document{{"time", OptimeDate(preset)}, {"inc", int32_t{1}}}}}});
    }
    return repl;
  }
  // Replica-set kinds reuse the isMaster reply with the size limits, localTime, wire versions and
  // ok removed, and add a fixed rbid.
  Document repl = IsMasterReply(preset, self);
  for (const char* key : {"maxBsonObjectSize", "maxMessageSizeBytes", "maxWriteBatchSize", "localTime",
                          "maxWireVersion", "minWireVersion", "ok"}) {
    repl.Remove(key);
  }
  repl.Append("rbid", int32_t{1'804'289'383});
  return repl;
}

Document TcmallocSection(bool detailed) {
  // By default only the generic block is sent. The detailed block, with a 1200-character
  // formattedString padding the reply, appears only when the command turns the tcmalloc switch on.
  Document tcmalloc{
      {"generic", Document{{"current_allocated_bytes", int64_t{57'016'432}}, {"heap_size", int64_t{77'594'624}}}}};
  if (detailed) {
    tcmalloc.Append("tcmalloc", Document{{"pageheap_free_bytes", int64_t{6'881'280}},
                                         {"pageheap_unmapped_bytes", int64_t{4'161'536}},
                                         {"max_total_thread_cache_bytes", int64_t{1'073'741'824}},
                                         {"current_total_thread_cache_bytes", int64_t{4'020'392}},
                                         {"central_cache_free_bytes", int64_t{5'514'984}},
                                         {"transfer_cache_free_bytes", int64_t{0}},
                                         {"thread_cache_free_bytes", int64_t{4'020'392}},
                                         {"aggressive_memory_decommit", int32_t{0}},
                                         {"formattedString", std::string(1200, '-')}});
  }
  return tcmalloc;
}

Document CountPair(int32_t num, int32_t total_millis) { return Document{{"num", num}, {"totalMillis", total_millis}}; }

// All-zero replication counters, which MetricsSection adds only for servers that are not routers.
Document ReplMetrics() {
  return Document{
      {"apply", Document{{"batches", CountPair(0, 0)}, {"ops", int64_t{0}}}},
      {"buffer", Document{{"count", int64_t{0}}, {"maxSizeBytes", int32_t{268'435'456}}, {"sizeBytes", int64_t{0}}}},
      {"network",
       Document{
           {"bytes", int64_t{0}}, {"getmores", CountPair(0, 0)}, {"ops", int64_t{0}}, {"readersCreated", int64_t{0}}}},
      {"preload", Document{{"docs", CountPair(0, 0)}, {"indexes", CountPair(0, 0)}}},
  };
}

Document MetricsSection(bool router) {
  // Commands, cursor, document, getLastError, operation, queryExecutor and record come for every
  // kind. Routers skip repl, storage and ttl.
  Document metrics{{"commands", CommandMetrics()}};
  metrics.Append(
      "cursor", Document{{"timedOut", int64_t{3}},
                         {"open", Document{{"noTimeout", int64_t{0}}, {"pinned", int64_t{0}}, {"total", int64_t{1}}}}});
  metrics.Append("document", Document{{"deleted", int64_t{12}},
                                      {"inserted", int64_t{1204}},
                                      {"returned", int64_t{3'392'110}},
                                      {"updated", int64_t{431}}});
  metrics.Append("getLastError", Document{{"wtime", CountPair(0, 0)}, {"wtimeouts", int64_t{0}}});
  metrics.Append("operation", Document{{"fastmod", int64_t{102}},
                                       {"idhack", int64_t{8}},
                                       {"scanAndOrder", int64_t{341}},
                                       {"writeConflicts", int64_t{0}}});
  metrics.Append("queryExecutor", Document{{"scanned", int64_t{9'018'331}}, {"scannedObjects", int64_t{12'093'118}}});
  metrics.Append("record", Document{{"moves", int64_t{0}}});
  if (!router) {
    metrics.Append("repl", ReplMetrics());
    metrics.Append("storage", Document{{"freelist", Document{{"search", Document{{"bucketExhausted", int64_t{0}},
                                                                                 {"requests", int64_t{1204}},
                                                                                 {"scanned", int64_t{0}}}}}}});
    metrics.Append("ttl", Document{{"deletedDocuments", int64_t{0}}, {"passes", int64_t{1440}}});
  }
  return metrics;
}

}  // namespace

Document ServerStatusReply(const FakeServerPreset& preset, const std::string& self, const Document& command) {
  const FakeServerKind kind = preset.kind;
  const bool router = kind == FakeServerKind::kRouter;
  // old selects the pre-3.0 layout: MmapSections, lockTime, indexCounters, per-database locks and
  // recordStats in place of storageEngine and the statistics section.
  const bool old = VersionBefore(preset.version_array, {3, 0});
  // Sections are appended in a fixed sequence, so the reply's key order depends only on the preset
  // and the command's switches.
  Document status{{"host", self},
                  {"version", preset.version},
                  {"process", router ? "quarns" : "quarnd"},
                  {"pid", int64_t{4242}},
                  {"uptime", 86400.0},
                  {"uptimeMillis", int64_t{86'400'123}},
                  {"uptimeEstimate", int32_t{86390}},
                  {"localTime", preset.local_time}};
  // This field is opt-in (default 0). With self "db1.invalid:24500" it lists
  // "db1.invalid.example".
  if (Switch(command, "advisoryHostFQDNs").value_or(0) != 0) {
    status.Append("advisoryHostFQDNs", Array{HostPart(self) + ".example"});
  }
  status.Append("asserts", Document{{"regular", int32_t{0}},
                                    {"warning", int32_t{0}},
                                    {"msg", int32_t{0}},
                                    {"user", int32_t{12}},
                                    {"rollovers", int32_t{0}}});
  if (!router && old) {
    // Splices each of the old sections into the top level instead of nesting them under one key.
    for (auto& [key, value] : MmapSections(preset)) status.Append(key, value);
  }
  status.Append("connections",
                Document{{"current", int32_t{12}}, {"available", int32_t{51188}}, {"totalCreated", int64_t{3021}}});
  status.Append("extra_info", Document{{"note", "fields vary by platform"},
                                       {"heap_usage_bytes", int32_t{62'382'536}},
                                       {"page_faults", int32_t{212}},
                                       {"load_average", Decimal128{15, 0x303E000000000000}}});
  if (!router) {
    status.Append("globalLock", GlobalLockSection(old));
    if (old) {
      status.Append("indexCounters", Document{{"accesses", int32_t{9211}},
                                              {"hits", int32_t{9211}},
                                              {"misses", int32_t{0}},
                                              {"resets", int32_t{0}},
                                              {"missRatio", 0.0}});
    }
    // locks is on by default; sending locks: 0 or false removes the section.
    if (Switch(command, "locks").value_or(1) != 0) status.Append("locks", LocksSection(old));
  }
  status.Append("network", Document{{"bytesIn", int64_t{918'273'645}},
                                    {"bytesOut", int64_t{2'837'465'019}},
                                    {"numRequests", int64_t{1'209'334}}});
  status.Append("opcounters", OperationCounters(1));
  if (!router) status.Append("opcountersRepl", OperationCounters(0));
  // Replica-set kinds and master/slave get repl. Standalone, router and config server do not.
  if (IsReplicaSetKind(kind) || kind == FakeServerKind::kMaster || kind == FakeServerKind::kSlave) {
    status.Append("repl", ReplSection(preset, self));
  }
  if (router) {
    status.Append("sharding",
                  Document{{"configsvrConnectionString", "config1.invalid:24502,config2.invalid:24502"},
                           {"lastSeenConfigServerOpTime", Document{{"ts", LatestOptime(preset)}, {"t", int64_t{-1}}}}});
  }
  // recordStats is on by default but exists only for old servers that are not routers.
  if (!router && old && Switch(command, "recordStats").value_or(1) != 0) {
    status.Append("recordStats", RecordStatsSection());
  }
  if (!router && !old) {
    status.Append("storageEngine", Document{{"name", "wiredTiger"}});
    status.Append("wiredTiger", WiredTigerSection());
  }
  if (!router) status.Append("writeBacksQueued", false);
  // The detailed block is added only when the command sets tcmalloc to a non-zero value or true.
  status.Append("tcmalloc", TcmallocSection(Switch(command, "tcmalloc").value_or(0) != 0));
  status.Append("mem", Document{{"bits", int32_t{64}},
                                {"resident", int32_t{212}},
                                {"virtual", int32_t{1104}},
                                {"supported", true},
                                {"mapped", int32_t{old ? 480 : 0}},
                                {"mappedWithJournal", int32_t{old ? 960 : 0}}});
  status.Append("metrics", MetricsSection(router));
  // Only a primary, a secondary or a master can report an oplog section, and only when the command
  // asks with oplog: 1. Earliest is entry 0, and latest is the clamped last entry.
  const bool has_oplog =
      kind == FakeServerKind::kPrimary || kind == FakeServerKind::kSecondary || kind == FakeServerKind::kMaster;
  if (has_oplog && Switch(command, "oplog").value_or(0) != 0) {
    status.Append("oplog", Document{{"latestOptime", LatestOptime(preset)}, {"earliestOptime", OplogTime(0)}});
  }
  status.Append("ok", 1.0);
  return status;
}

Document ReplSetGetStatusReply(const FakeServerPreset& preset, const std::string& self) {
  const FakeServerKind kind = preset.kind;
  // Kinds outside a replica set get an error reply with code 76 instead of a member list.
  if (!IsReplicaSetKind(kind)) {
    return Document{{"ok", 0.0}, {"errmsg", "not running with --replSet"}, {"code", int32_t{76}}};
  }
  const int64_t now = preset.local_time.millis;
  // One row of the member list. self marks the answering server, which gets configVersion and
  // self: true instead of heartbeat fields.
  struct Member {
    std::string name;
    int32_t state;
    const char* state_text;
    bool self;
  };
  std::vector<Member> members;
  // Self is pushed first. Initial sync falls into the default case and reports STARTUP2.
  switch (kind) {
    case FakeServerKind::kPrimary:
      members.push_back({self, kStatePrimary, "PRIMARY", true});
      break;
    case FakeServerKind::kSecondary:
      members.push_back({self, kStateSecondary, "SECONDARY", true});
      break;
    case FakeServerKind::kArbiter:
      members.push_back({self, kStateArbiter, "ARBITER", true});
      break;
    default:
      members.push_back({self, kStateStartup2, "STARTUP2", true});
      break;
  }
  for (size_t i = 0; i < preset.other_members.size(); ++i) {
    // When self is not primary, the first other member plays primary, matching IsMasterReply's
    // primary field, and the rest are secondaries. When self is primary, every other member is a
    // secondary.
    const bool primary = kind != FakeServerKind::kPrimary && i == 0;
    members.push_back(
        {preset.other_members[i], primary ? kStatePrimary : kStateSecondary, primary ? "PRIMARY" : "SECONDARY", false});
  }
  Array list;
  // _id is the member's position, so self always has _id 0 and the other members follow in preset
  // order.
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    Document member{{"_id", static_cast<int32_t>(i)}, {"name", m.name},          {"health", 1.0}, {"state", m.state},
                    {"stateStr", m.state_text},       {"uptime", int32_t{86390}}};
    // A member in its initial sync has no optime yet; an arbiter has none at all.
    if (m.state != kStateStartup2 && m.state != kStateArbiter) {
      member.Append("optime", LatestOptime(preset));
      member.Append("optimeDate", OptimeDate(preset));
    }
    // A primary carries an election at entry 0's time, both as a timestamp and as a date.
    if (m.state == kStatePrimary) {
      member.Append("electionTime", OplogTime(0));
      member.Append("electionDate", DateTime{static_cast<int64_t>(kOplogStartSeconds) * 1000});
    }
    if (m.self) {
      member.Append("configVersion", int32_t{3});
      member.Append("self", true);
    } else {
      // Heartbeats are dated 1.2 seconds (sent) and 0.7 seconds (received) before the preset's
      // local time.
      member.Append("lastHeartbeat", DateTime{now - 1200});
      member.Append("lastHeartbeatRecv", DateTime{now - 700});
      member.Append("pingMs", int32_t{1});
      member.Append("configVersion", int32_t{3});
    }
    list.Append(member);
  }
  // Self was pushed first, so the front member's state is this server's own state.
  int32_t my_state = members.front().state;
  return Document{
      {"set", preset.set_name}, {"date", preset.local_time}, {"myState", my_state}, {"members", list}, {"ok", 1.0}};
}

std::string OplogCollection(const FakeServerPreset& preset) {
  // Primary, secondary and initial-sync members use oplog.rs, and a master uses oplog.$main. Every
  // other kind has no oplog and gets the empty string, which callers test with empty().
  switch (preset.kind) {
    case FakeServerKind::kPrimary:
    case FakeServerKind::kSecondary:
    case FakeServerKind::kInitialSync:
      return "oplog.rs";
    case FakeServerKind::kMaster:
      return "oplog.$main";
    default:
      return "";
  }
}

Document CollStatsReply(const FakeServerPreset& preset, const std::string& database, const std::string& collection) {
  const std::string ns = database + "." + collection;
  // Routers refuse the local database before any lookup, with their own error code.
  if (preset.kind == FakeServerKind::kRouter && database == "local") {
    return Document{{"ok", 0.0}, {"errmsg", "can't use 'local' database through quarns"}, {"code", int32_t{13644}}};
  }
  // The only collection that exists is the preset's own oplog in local. The empty() check stops a
  // kind without an oplog from matching an empty collection name.
  if (database != "local" || collection != OplogCollection(preset) || collection.empty()) {
    return Document{{"ok", 0.0}, {"errmsg", "Collection [" + ns + "] not found."}, {"code", int32_t{26}}};
  }
  const int32_t count = preset.oplog_entries;
  // size is count times the fixed 104-byte average, so 100 entries give 10,400.
  return Document{{"ns", ns},
                  {"count", count},
                  {"size", count * 104},
                  {"avgObjSize", int32_t{104}},
                  {"storageSize", int32_t{1'073'745'920}},
                  {"capped", true},
                  {"max", int64_t{9'223'372'036'854'775'807}},
                  {"maxSize", int64_t{1'073'741'824}},
                  {"nindexes", int32_t{0}},
                  {"totalIndexSize", int32_t{0}},
                  {"indexSizes", Document{}},
                  {"ok", 1.0}};
}

std::vector<Document> OplogEntries(const FakeServerPreset& preset) {
  std::vector<Document> entries;
  // Kinds without an oplog get no entries, and so does an oplog_entries of 0 or less, because the
  // loop never runs.
  if (OplogCollection(preset).empty()) return entries;
  for (int i = 0; i < preset.oplog_entries; ++i) {
    // Entries are one second apart starting at OplogTime(0), and the last one equals LatestOptime.
    // h grows by one per entry, and only the first entry carries a different message.
    entries.push_back(Document{{"ts", OplogTime(i)},
                               {"h", static_cast<int64_t>(0x1F2E3D4C5B6A7980LL + i)},
                               {"v", int32_t{2}},
                               {"op", "n"},
                               {"ns", ""},
                               {"o", Document{{"msg", i == 0 ? "initiating set" : "periodic noop"}}}});
  }
  return entries;
}

std::vector<Document> SlaveSources(const FakeServerPreset& preset) {
  // Only a slave has a source document. Its syncedTo is the latest optime, the same instant as the
  // repl section's syncedTo date.
  if (preset.kind != FakeServerKind::kSlave) return {};
  return {Document{{"_id", IdFrom(2)},
                   {"host", preset.master},
                   {"source", "main"},
                   {"syncedTo", LatestOptime(preset)},
                   {"dbsNextPass", Document{{"app", true}}}}};
}

std::vector<Document> ChunkDocuments(const FakeServerPreset& preset) {
  std::vector<Document> chunks;
  // Only routers and config servers have chunks; other kinds get an empty list.
  if (preset.kind != FakeServerKind::kRouter && preset.kind != FakeServerKind::kConfigServer) return chunks;
  std::vector<int> left;
  // left[g] counts how many chunks group g still has to emit.
  for (const FakeChunkGroup& group : preset.chunks) left.push_back(group.count);
  // Round-robin over the groups keeps their first appearances in order and mixes them after that.
  for (bool any = true; any;) {
    any = false;
    for (size_t g = 0; g < preset.chunks.size(); ++g) {
      if (left[g] <= 0) continue;
      any = true;
      const FakeChunkGroup& group = preset.chunks[g];
      // n is the chunk's index within its group, counted from 0 because left is decremented after
      // the subtraction. A group of count 3 yields n 0, 1 and 2, covering _id ranges [0,1000),
      // [1000,2000) and [2000,3000). Groups A of 2 and B of 1 come out as A0, B0, A1.
      const int n = group.count - left[g]--;
      chunks.push_back(Document{{"_id", group.ns + "-_id_" + group.shard + "_" + std::to_string(n)},
                                {"lastmod", Timestamp{static_cast<uint32_t>(n), static_cast<uint32_t>(g + 1)}},
                                {"lastmodEpoch", IdFrom(100 + static_cast<uint32_t>(g))},
                                {"ns", group.ns},
                                {"min", Document{{"_id", int32_t{n * 1000}}}},
                                {"max", Document{{"_id", int32_t{(n + 1) * 1000}}}},
                                {"shard", group.shard}});
    }
  }
  return chunks;
}

namespace {

// The size reported for every non-empty database (80 MiB); empty ones report 1.
constexpr double kDatabaseSizeOnDisk = 83886080.0;

// The position of a non-empty database in the preset's list, from 1; 0 for an empty or unknown one.
int32_t DatabaseOrdinal(const FakeServerPreset& preset, const std::string& database) {
  for (size_t i = 0; i < preset.databases.size(); ++i) {
    // The first entry with a matching name decides, even if the same name appears again later in
    // the list.
    if (preset.databases[i].name == database) return preset.databases[i].empty ? 0 : static_cast<int32_t>(i) + 1;
  }
  return 0;
}

Document TopCounter(int64_t time, int64_t count) { return Document{{"time", time}, {"count", count}}; }

Document TopUsage(int64_t seed) {
  // Every counter scales with seed, so the namespace with seed 2 shows total time 3418 and count
  // 62. commands stays zero whatever the seed.
  return Document{{"total", TopCounter(seed * 1709, seed * 31)},       {"readLock", TopCounter(seed * 1201, seed * 23)},
                  {"writeLock", TopCounter(seed * 508, seed * 8)},     {"queries", TopCounter(seed * 1100, seed * 20)},
                  {"getmore", TopCounter(seed * 101, seed * 3)},       {"insert", TopCounter(seed * 301, seed * 5)},
                  {"update", TopCounter(seed * 107, seed * 2)},        {"remove", TopCounter(seed * 100, seed * 1)},
                  {"commands", TopCounter(int64_t{0}, int64_t{0})}};
}

}  // namespace

Document ListDatabasesReply(const std::vector<FakeDatabase>& databases) {
  Array list;
  double total = 0;
  // Each database adds its size to totalSize, so two non-empty databases and one empty one give
  // 167,772,161.
  for (const FakeDatabase& database : databases) {
    const double size = database.empty ? 1.0 : kDatabaseSizeOnDisk;
    list.Append(Document{{"name", database.name}, {"sizeOnDisk", size}, {"empty", database.empty}});
    total += size;
  }
  return Document{{"databases", list}, {"totalSize", total}, {"ok", 1.0}};
}

Document DbStatsReply(const FakeServerPreset& preset, const std::string& database) {
  // Everything scales with the ordinal, so an empty or unknown database reports zeros. The second
  // listed database (n 2) has 24,690 objects, avgObjSize 213.5 and dataSize 5,271,315.
  const int32_t n = DatabaseOrdinal(preset, database);
  const int64_t objects = int64_t{n} * 12'345;
  Document stats{{"db", database},
                 {"collections", n * 3},
                 {"objects", objects},
                 {"avgObjSize", n == 0 ? 0.0 : 211.5 + n},
                 {"dataSize", static_cast<double>(objects) * (211.5 + n)},
                 {"storageSize", static_cast<double>(n) * 4'194'304.0},
                 {"numExtents", int32_t{0}},
                 {"indexes", n * 4},
                 {"indexSize", static_cast<double>(n) * 1'048'576.0}};
  // Pre-3.0 servers also report file-based statistics, again zero for ordinal 0.
  if (VersionBefore(preset.version_array, {3, 0})) {
    stats.Append("fileSize", static_cast<double>(n) * 67'108'864.0);
    stats.Append("nsSizeMB", n == 0 ? int32_t{0} : int32_t{16});
    stats.Append("extentFreeList", Document{{"num", int32_t{0}}, {"totalSize", int32_t{0}}});
    stats.Append("dataFileVersion", Document{{"major", int32_t{4}}, {"minor", int32_t{22}}});
  }
  stats.Append("ok", 1.0);
  return stats;
}

Document TopReply(const FakeServerPreset& preset) {
  Document totals{{"note", "all times in microseconds"}};
  // Namespaces are admin.system.version first, then each distinct chunk namespace in first-seen
  // order, then the oplog if there is one. The namespace at position i gets TopUsage seed i + 1.
  std::vector<std::string> namespaces = {"admin.system.version"};
  for (const FakeChunkGroup& group : preset.chunks) {
    if (std::find(namespaces.begin(), namespaces.end(), group.ns) == namespaces.end()) namespaces.push_back(group.ns);
  }
  if (std::string oplog = OplogCollection(preset); !oplog.empty()) namespaces.push_back("local." + oplog);
  for (size_t i = 0; i < namespaces.size(); ++i) totals.Append(namespaces[i], TopUsage(static_cast<int64_t>(i) + 1));
  return Document{{"totals", totals}, {"ok", 1.0}};
}

Document ProfileStatusReply(int32_t level) {
  // was echoes the level, and slowms is fixed at 100.
  return Document{{"was", level}, {"slowms", int32_t{100}}, {"ok", 1.0}};
}

Document ProfileStatusReply(const FakeServerPreset& preset, const std::string& database) {
  // The first profiled entry with this database's name wins. Its explicit status reply is used if
  // set, otherwise one is built from its level; databases not listed report level 0.
  for (const FakeProfiledDatabase& profiled : preset.profiled) {
    if (profiled.name != database) continue;
    return profiled.status ? *profiled.status : ProfileStatusReply(profiled.level);
  }
  return ProfileStatusReply(0);
}

std::vector<Document> ProfileEntries(const std::string& ns, int count, DateTime first, vantrel::Duration step) {
  // step is truncated to whole milliseconds. Entry i is stamped first + i × step, with millis 100
  // + i and nscanned 17 × i, so later entries look slower and scan more.
  const int64_t step_millis = std::chrono::duration_cast<std::chrono::milliseconds>(step).count();
  std::vector<Document> entries;
  for (int i = 0; i < count; ++i) {
    entries.push_back(Document{{"op", "query"},
                               {"ns", ns},
                               {"query", Document{{"_id", int32_t{i}}}},
                               {"ntoreturn", int32_t{0}},
                               {"ntoskip", int32_t{0}},
                               {"nscanned", int64_t{i} * 17},
                               {"keyUpdates", int32_t{0}},
                               {"numYield", int32_t{i % 3}},
                               {"nreturned", int32_t{1}},
                               {"responseLength", int32_t{96}},
                               {"millis", int32_t{100 + i}},
                               {"ts", DateTime{first.millis + i * step_millis}},
                               {"client", "127.0.0.1"},
                               {"allUsers", Array{}},
                               {"user", ""}});
  }
  return entries;
}

// ---- Discovery ----

namespace {

bool HasConfigDatabase(const FakeServerPreset& preset) {
  // Routers and config servers are the kinds that serve the config collections.
  return preset.kind == FakeServerKind::kRouter || preset.kind == FakeServerKind::kConfigServer;
}

// Takes everything after the last ':'. With no colon, npos + 1 wraps to 0 and the whole address is
// returned.
std::string PortPart(const std::string& address) { return address.substr(address.rfind(':') + 1); }

}  // namespace

// The same fixed id for every preset.
Document IsSelfReply(const FakeServerPreset&) { return Document{{"id", IdFrom(7)}, {"ok", 1.0}}; }

Document CmdLineOptsReply(const FakeServerPreset& preset, const std::string& self) {
  // argv carries self's port as a string, while parsed.net.port is the fixed 24500 regardless of
  // self.
  const std::string port = PortPart(self);
  if (preset.kind == FakeServerKind::kRouter) {
    return Document{
        {"argv", Array{"quarns", "--port", port, "--configdb", "config1.invalid:24502,config2.invalid:24502"}},
        {"parsed", Document{{"net", Document{{"port", int32_t{24500}}}},
                            {"sharding", Document{{"configDB", "config1.invalid:24502,config2.invalid:24502"}}}}},
        {"ok", 1.0}};
  }
  Array argv{"quarnd", "--port", port, "--dbpath", "/var/lib/quarndb"};
  Document parsed{{"net", Document{{"port", int32_t{24500}}}},
                  {"storage", Document{{"dbPath", "/var/lib/quarndb"}}}};
  // Flags are appended per kind in a fixed order: replica set, config server, then master, or
  // slave with its source.
  if (IsReplicaSetKind(preset.kind)) {
    argv.Append("--replSet");
    argv.Append(preset.set_name);
    parsed.Append("replication", Document{{"replSet", preset.set_name}});
  }
  if (preset.kind == FakeServerKind::kConfigServer) {
    argv.Append("--configsvr");
    parsed.Append("sharding", Document{{"clusterRole", "configsvr"}});
  }
  if (preset.kind == FakeServerKind::kMaster) argv.Append("--master");
  if (preset.kind == FakeServerKind::kSlave) {
    argv.Append("--slave");
    argv.Append("--source");
    argv.Append(preset.master);
  }
  return Document{{"argv", argv}, {"parsed", parsed}, {"ok", 1.0}};
}

Document NetstatReply(const FakeServerPreset& preset) {
  // Only routers answer; every other kind gets an unknown-command error with code 59.
  if (preset.kind != FakeServerKind::kRouter) {
    return Document{{"ok", 0.0}, {"errmsg", "no such cmd: netstat"}, {"code", int32_t{59}}};
  }
  return Document{{"configserver", "config1.invalid:24502,config2.invalid:24502"},
                  {"isdbgrid", int32_t{1}},
                  {"ok", 1.0}};
}

Document GetLogReply(const FakeServerPreset& preset, const Document& command) {
  // "*" lists the two log names, and each named log returns two fixed lines stamped at one fixed
  // time. Any other name, including a missing or non-string getLog value, gets an error without a
  // code. FakeServerLog is not consulted here.
  const std::string_view log = command.GetString("getLog").value_or("");
  const std::string stamp = "2015-10-21T07:28:00.000+0000";
  if (log == "*") return Document{{"names", Array{"global", "startupWarnings"}}, {"ok", 1.0}};
  if (log == "startupWarnings") {
    Array lines{stamp + " I CONTROL  [initandlisten] ",
                stamp + " I CONTROL  [initandlisten] ** WARNING: /sys/kernel/mm/transparent_hugepage/enabled is 'always'."};
    return Document{{"totalLinesWritten", int32_t{2}}, {"log", lines}, {"ok", 1.0}};
  }
  if (log == "global") {
    Array lines{stamp + " I NETWORK  [initandlisten] waiting for connections on port 24500",
                stamp + " I " + std::string(preset.kind == FakeServerKind::kRouter ? "SHARDING" : "STORAGE") +
                    "  [initandlisten] started"};
    return Document{{"totalLinesWritten", int32_t{2}}, {"log", lines}, {"ok", 1.0}};
  }
  return Document{{"ok", 0.0}, {"errmsg", "no RamLog named: " + std::string(log)}};
}

Document HostInfoReply(const FakeServerPreset& preset, const std::string& self) {
  // hostname is self without its port; the rest of the reply is fixed.
  return Document{{"system", Document{{"currentTime", preset.local_time},
                                      {"hostname", HostPart(self)},
                                      {"cpuAddrSize", int32_t{64}},
                                      {"memSizeMB", int64_t{16'384}},
                                      {"numCores", int32_t{8}},
                                      {"cpuArch", "x86_64"},
                                      {"numaEnabled", false}}},
                  {"os", Document{{"type", "Linux"}, {"name", "Debian"}, {"version", "12"}}},
                  {"extra", Document{{"versionString", "Linux version 6.1.0"},
                                     {"libcVersion", "2.36"},
                                     {"pageSize", int64_t{4096}},
                                     {"numPages", int32_t{4'194'304}},
                                     {"maxOpenFiles", int32_t{64'000}}}},
                  {"ok", 1.0}};
}

Document GetParameterAllReply(const FakeServerPreset& preset) {
  return Document{{"authenticationMechanisms", Array{"QUARNDB-CR", "SCRAM-SHA-1", "QUARNDB-X509"}},
                  {"clusterAuthMode", "undefined"},
                  {"logLevel", int32_t{0}},
                  {"quiet", false},
                  {"syncdelay", 60.0},
                  {"textSearchEnabled", true},
                  {"version", preset.version},
                  {"ok", 1.0}};
}

Document ConnPoolStatsReply(const FakeServerPreset& preset) {
  // One host entry per other member, with totals scaled by their count: two members give
  // totalAvailable 2 and totalCreated 6.
  Document hosts;
  for (const std::string& member : preset.other_members) {
    hosts.Append(member, Document{{"inUse", int32_t{0}}, {"available", int32_t{1}}, {"created", int64_t{3}}});
  }
  return Document{{"hosts", hosts},
                  {"replicaSets", Document{}},
                  {"createdByType", Document{{"master", int64_t{3}}, {"set", int64_t{0}}, {"sync", int64_t{0}}}},
                  {"totalAvailable", static_cast<int32_t>(preset.other_members.size())},
                  {"totalCreated", static_cast<int64_t>(3 * preset.other_members.size())},
                  {"numDBClientConnection", int32_t{4}},
                  {"numAScopedConnection", int32_t{0}},
                  {"ok", 1.0}};
}

Document GetShardVersionReply(const FakeServerPreset& preset, const Document& command) {
  // Only config servers and routers answer. ns echoes the command's getShardVersion string, or is
  // empty when it is missing.
  if (preset.kind != FakeServerKind::kConfigServer && preset.kind != FakeServerKind::kRouter) {
    return Document{{"ok", 0.0}, {"errmsg", "not running with --shardsvr"}};
  }
  return Document{{"configServer", preset.kind == FakeServerKind::kRouter ? "config1.invalid:24502" : ""},
                  {"inShardedMode", false},
                  {"ns", std::string(command.GetString("getShardVersion").value_or(""))},
                  {"mine", Timestamp{0, 0}},
                  {"global", Timestamp{0, 0}},
                  {"ok", 1.0}};
}

std::vector<Document> SystemReplSetDocuments(const FakeServerPreset& preset, const std::string& self) {
  // A single config document. Self is _id 0, with priority 0 when it is an arbiter, and the other
  // members follow from _id 1 in preset order, matching the _id values of replSetGetStatus.
  if (!IsReplicaSetKind(preset.kind)) return {};
  Array members{Document{{"_id", int32_t{0}},
                         {"host", self},
                         {"arbiterOnly", preset.kind == FakeServerKind::kArbiter},
                         {"priority", preset.kind == FakeServerKind::kArbiter ? 0.0 : 1.0}}};
  for (size_t i = 0; i < preset.other_members.size(); ++i) {
    members.Append(Document{{"_id", static_cast<int32_t>(i + 1)},
                            {"host", preset.other_members[i]},
                            {"arbiterOnly", false},
                            {"priority", 1.0}});
  }
  return {Document{{"_id", preset.set_name},
                   {"version", int32_t{3}},
                   {"members", members},
                   {"settings", Document{{"heartbeatTimeoutSecs", int32_t{10}}, {"chainingAllowed", true}}}}};
}

std::vector<Document> ConfigShardDocuments(const FakeServerPreset& preset) {
  // One shard per distinct shard name, in first-seen order. The host string is built from the
  // shard's position, not its name.
  if (!HasConfigDatabase(preset)) return {};
  std::vector<Document> shards;
  std::vector<std::string> names;
  for (const FakeChunkGroup& group : preset.chunks) {
    if (std::find(names.begin(), names.end(), group.shard) == names.end()) names.push_back(group.shard);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    shards.push_back(Document{{"_id", names[i]}, {"host", "rs" + std::to_string(i) + "/shard" + std::to_string(i) +
                                                              ".invalid:24501"}});
  }
  return shards;
}

std::vector<Document> ConfigSettingsDocuments(const FakeServerPreset& preset) {
  if (!HasConfigDatabase(preset)) return {};
  return {Document{{"_id", "chunksize"}, {"value", int32_t{64}}},
          Document{{"_id", "balancer"}, {"stopped", false}, {"_secondaryThrottle", true}}};
}

// 205 pings, 30 seconds apart. The oldest is 205 × 30 s = 6150 s before local time, and the newest
// is 30 s before.
std::vector<Document> ConfigLockPingDocuments(const FakeServerPreset& preset) {
  std::vector<Document> pings;
  if (!HasConfigDatabase(preset)) return pings;
  for (int i = 0; i < 205; ++i) {
    pings.push_back(Document{{"_id", "router" + std::to_string(i) + ".invalid:24500:1445400000:1804289383"},
                             {"ping", DateTime{preset.local_time.millis - (205 - i) * 30'000}}});
  }
  return pings;
}

std::vector<Document> ConfigLockDocuments(const FakeServerPreset& preset) {
  // Two fixed locks, both in state 0, taken one minute and one hour before local time.
  if (!HasConfigDatabase(preset)) return {};
  return {Document{{"_id", "balancer"},
                   {"state", int32_t{0}},
                   {"ts", IdFrom(30)},
                   {"who", "router0.invalid:24500:1445400000:1804289383:Balancer:846930886"},
                   {"process", "router0.invalid:24500:1445400000:1804289383"},
                   {"when", DateTime{preset.local_time.millis - 60'000}},
                   {"why", "doing balance round"}},
          Document{{"_id", "app.users"},
                   {"state", int32_t{0}},
                   {"ts", IdFrom(31)},
                   {"who", "shard0.invalid:24501:1445400000:1681692777:conn12:1714636915"},
                   {"process", "shard0.invalid:24501:1445400000:1681692777"},
                   {"when", DateTime{preset.local_time.millis - 3'600'000}},
                   {"why", "splitting chunk"}}};
}

std::vector<Document> ConfigCollectionDocuments(const FakeServerPreset& preset) {
  // One entry per distinct chunk namespace in first-seen order, last modified a day before local
  // time, with epoch IdFrom(100 + position).
  std::vector<Document> collections;
  if (!HasConfigDatabase(preset)) return collections;
  std::vector<std::string> names;
  for (const FakeChunkGroup& group : preset.chunks) {
    if (std::find(names.begin(), names.end(), group.ns) == names.end()) names.push_back(group.ns);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    collections.push_back(Document{{"_id", names[i]},
                                   {"lastmod", DateTime{preset.local_time.millis - 86'400'000}},
                                   {"dropped", false},
                                   {"key", Document{{"_id", int32_t{1}}}},
                                   {"unique", false},
                                   {"lastmodEpoch", IdFrom(100 + static_cast<uint32_t>(i))}});
  }
  return collections;
}

std::vector<Document> ConfigDatabaseDocuments(const FakeServerPreset& preset) {
  // Three fixed database entries for kinds that have a config database; the preset's own database
  // list is not used.
  if (!HasConfigDatabase(preset)) return {};
  return {Document{{"_id", "admin"}, {"partitioned", false}, {"primary", "config"}},
          Document{{"_id", "app"}, {"partitioned", true}, {"primary", "shard0000"}},
          Document{{"_id", "reporting"}, {"partitioned", false}, {"primary", "shard0001"}}};
}

std::vector<Document> QuarnsDocuments(const FakeServerPreset& preset, DateTime now) {
  // Pings are measured from the now argument, not from the preset's local time. The second
  // router's ping is two hours old, and the others are one and five minutes old.
  if (!HasConfigDatabase(preset)) return {};
  auto router = [&](int n, int64_t agoMillis) {
    return Document{{"_id", "router" + std::to_string(n) + ".invalid:24500"},
                    {"ping", DateTime{now.millis - agoMillis}},
                    {"up", int64_t{86'400}},
                    {"waiting", true},
                    {"quarnsVersion", preset.version}};
  };
  return {router(1, 60'000), router(2, 7'200'000), router(3, 300'000)};
}

std::vector<std::pair<std::pair<std::string, std::string>, std::vector<Document>>> DiscoveryCollections(
    const FakeServerPreset& preset, const std::string& self, DateTime now) {
  // Lists every (database, collection) pair a discovery pass may read, each filled from its
  // builder.
  std::vector<std::pair<std::pair<std::string, std::string>, std::vector<Document>>> collections = {
      {{"local", "system.replset"}, SystemReplSetDocuments(preset, self)},
      {{"config", "shards"}, ConfigShardDocuments(preset)},
      {{"config", "settings"}, ConfigSettingsDocuments(preset)},
      {{"config", "lockpings"}, ConfigLockPingDocuments(preset)},
      {{"config", "locks"}, ConfigLockDocuments(preset)},
      {{"config", "collections"}, ConfigCollectionDocuments(preset)},
      {{"config", "databases"}, ConfigDatabaseDocuments(preset)},
      {{"config", "quarns"}, QuarnsDocuments(preset, now)},
  };
  // Drops pairs without documents and keeps the rest in order. A standalone ends up with an empty
  // list, while a router or config server always keeps settings, lockpings, locks, databases and
  // the router list.
  std::erase_if(collections, [](const auto& entry) { return entry.second.empty(); });
  return collections;
}

}  // namespace fakedb
}  // namespace testsupport
