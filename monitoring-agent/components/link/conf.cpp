/*
 * Gives behaviour to the monitoring configuration records: host-type tests, interval defaults,
 * host naming, feature switches, and the text renderings used in logs. The DecodeField overloads
 * map known BSON element keys onto record fields and skip unknown keys. DecodeConf requires an
 * options element. CompleteConf then turns a decoded Conf into a shared read-only one whose hosts
 * carry filled-in intervals and a router flag. Millisecond counts become durations with clamping
 * instead of overflow. The last helpers classify server replies by which keys and values they
 * contain.
 */
#include "monitoring-agent/components/link/conf.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <utility>

#include "monitoring-agent/components/settings/settings.h"

namespace components {

namespace bson = vexo::bson;

// Returns false when no type list was decoded. Otherwise it is true if any of the host's codes
// appears in codes.
bool HostType::ContainsAny(std::initializer_list<int64_t> codes) const {
  if (!Codes) return false;
  return std::any_of(Codes->begin(), Codes->end(),
                     [&](int64_t code) { return std::find(codes.begin(), codes.end(), code) != codes.end(); });
}

bool HostType::IsAnyConfigSvr() const {
  return ContainsAny({kHostTypeConfigServer, kHostTypeConfigServerReplicaSet, kHostTypeConfigServerMember});
}

bool HostType::IsMasterSlave() const { return ContainsAny({kHostTypeMaster, kHostTypeSlave}); }

bool HostType::IsArbiter() const { return ContainsAny({kHostTypeArbiter}); }

// An absent list is not data-bearing. A present but empty list is data-bearing, since it holds no
// router or arbiter code.
bool HostType::IsDataBearing() const {
  return Codes.has_value() && !ContainsAny({kHostTypeRouter, kHostTypeArbiter});
}

// A field of 0 counts as unset and takes the default; any other value, negative ones included,
// stays. For example, own {Chunks 0, Munin 30} with defaults {Chunks 60, Munin 10} gives Chunks 60
// and Munin 30.
void Intervals::Apply(const Intervals& defaults) {
  for (auto field : {&Intervals::Chunks, &Intervals::DBStats, &Intervals::ListDatabases, &Intervals::Munin,
                     &Intervals::Metrics, &Intervals::Profiler, &Intervals::HostLogs, &Intervals::Top}) {
    if (this->*field == 0) this->*field = defaults.*field;
  }
}

std::string Host::HostnameAndPort() const { return vantrel::Sprintf("%s:%d", Hostname, Port); }

std::string Host::HostnameAndMuninPort() const {
  // A MuninPort of zero or below falls back to kDefaultMuninPort.
  return vantrel::Sprintf("%s:%d", Hostname, MuninPort > 0 ? MuninPort : kDefaultMuninPort);
}

std::string Host::Name() const { return HostnameAndPort(); }

// A non-empty global user or password replaces the host's, and each is chosen separately. For
// example, an empty global user and a host user "u" use "u". Auth counts as present with any user
// or password, or with one of the three named mechanisms even when both are empty.
bool Host::AuthPresent(const Settings& settings) const {
  const std::string globalUser = settings.Text(settings_keys::kGlobalAuthUsername);
  const std::string globalPassword = settings.Text(settings_keys::kGlobalAuthPassword);
  const std::string& user = globalUser.empty() ? Username : globalUser;
  const std::string& password = globalPassword.empty() ? Password : globalPassword;
  return !user.empty() || !password.empty() || AuthMechanism == "QUARNDB-X509" || AuthMechanism == "GSSAPI" ||
         AuthMechanism == "PLAIN";
}

// An empty status counts as active.
bool Host::IsActive() const { return Status.empty() || Status == "ACTIVE"; }

// Profiling and top both need the host flag and a data-bearing type list.
bool Host::ProfilerEnabled() const { return Profiler && Types.IsDataBearing(); }

bool Host::TopEnabled() const { return Top && Types.IsDataBearing(); }

namespace {

// On overflow the true difference is out of range. Subtracting a negative b can only overflow
// upward, so the result saturates to max; otherwise it saturates to min. For example, max minus -1
// gives max.
vantrel::Duration SaturatingSub(vantrel::Duration a, vantrel::Duration b) {
  int64_t result = 0;
  if (__builtin_sub_overflow(a.count(), b.count(), &result)) {
    return b.count() < 0 ? vantrel::Duration::max() : vantrel::Duration::min();
  }
  return vantrel::Duration(result);
}

// Renders an intervals record for "%#v": type name, then every field name and value in field order.
class IntervalsText final : public vantrel::Formattable {
 public:
  explicit IntervalsText(const Intervals* intervals) : intervals_(intervals) {}
  std::string String() const override { return GoString(); }
  std::string TypeName() const override { return "Intervals"; }
  std::string GoString() const override {
    if (intervals_ == nullptr) return "&Intervals{nil}";
    const Intervals& i = *intervals_;
    return vantrel::Sprintf(
        "&Intervals{Chunks:%d, DBStats:%d, ListDatabases:%d, Munin:%d, Metrics:%d, Profiler:%d, HostLogs:%d, "
        "Top:%d}",
        i.Chunks, i.DBStats, i.ListDatabases, i.Munin, i.Metrics, i.Profiler, i.HostLogs, i.Top);
  }

 private:
  const Intervals* intervals_;
};

}  // namespace

// Duration counts nanoseconds here. Millisecond values beyond int64 limits / 1e6 (±9223372036854
// ms) clamp to max or min instead of overflowing the multiply.
vantrel::Duration MillisToDuration(int64_t millis) {
  constexpr int64_t kNanosPerMilli = 1'000'000;
  constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / kNanosPerMilli;
  constexpr int64_t kMinMillis = std::numeric_limits<int64_t>::min() / kNanosPerMilli;
  if (millis > kMaxMillis) return vantrel::Duration::max();
  if (millis < kMinMillis) return vantrel::Duration::min();
  return vantrel::Duration(millis * kNanosPerMilli);
}

// A positive CollectionInterval in ms wins. Otherwise a factor above 1 divides the default cycle,
// so factor 4 gives a quarter of it. Failing both, the default cycle is used.
vantrel::Duration Options::DiscoveryInterval() const {
  if (CollectionInterval > 0) return MillisToDuration(CollectionInterval);
  if (CollectionIntervalFactor > 1) return kDefaultCycle / CollectionIntervalFactor;
  return kDefaultCycle;
}

vantrel::Duration Options::DiscoveryIntervalRemaining(vantrel::SteadyTime start,
                                                      const vantrel::Clock& clock) const {
  // The result saturates and becomes negative once the interval has fully elapsed since start.
  return SaturatingSub(DiscoveryInterval(), clock.Now() - start);
}

bool Options::DbStatsEnabled(const Host& host) const { return !DisableDbStats && host.Types.IsDataBearing(); }

std::string Options::String() const { return OptionsString(this); }

// Accepts null. dbstatsEnabled prints the inverse of DisableDbStats, and a null Intervals renders
// as &Intervals{nil}.
std::string OptionsString(const Options* options) {
  if (options == nullptr) return "&Options{nil}";
  return vantrel::Sprintf(
      "&Options{primary=%v, loglevel=%s, dbstatsEnabled=%v, interval=%v, intervalFactor=%d, intervals=%#v}",
      options->Primary, options->AgentLogLevel, !options->DisableDbStats, options->CollectionInterval,
      options->CollectionIntervalFactor, IntervalsText(options->Intervals.get()));
}

std::string Conf::String() const { return ConfString(this); }

std::string Conf::DebugString() const { return ConfDebugString(this); }

std::string ConfString(const Conf* conf) {
  if (conf == nullptr) return "nil";
  // The primary prefix appears only when Options is present and Primary. For example, 2
  // assignments, 5 registry entries and 1 chunk key give "Assigned 2 out of 5 plus 1 chunk
  // monitor(s)".
  std::string text = conf->Options != nullptr && conf->Options->Primary ? "Primary agent, " : "";
  text += vantrel::Sprintf("Assigned %d out of %d plus %d chunk monitor(s)", conf->Assignments.size(),
                           conf->Registry.size(), conf->Chunks.size());
  return text;
}

std::string ConfDebugString(const Conf* conf) {
  if (conf == nullptr) return "Conf{nil}";
  std::string text = vantrel::Sprintf("Conf{assigned %d out of %d plus %d chunk monitor(s); ASSIGNMENTS=",
                                      conf->Assignments.size(), conf->Registry.size(), conf->Chunks.size());
  // Every key, the last included, is followed by ", ". The registry section lists keys only, not
  // the host records with their credentials.
  for (const std::string& key : conf->Assignments) text += key + ", ";
  text += " REGISTRY=";
  for (const auto& entry : conf->Registry) text += entry.first + ", ";
  text += " CHUNKS=";
  for (const std::string& key : conf->Chunks) text += key + ", ";
  text += " OPTIONS=" + OptionsString(conf->Options.get()) + "}";
  return text;
}

vantrel::Error DecodeField(Intervals& intervals, const bson::ElementView& element) {
  // Unknown keys return no error, so extra elements in the record are skipped. The key "logs"
  // fills HostLogs.
  const std::string_view key = element.key();
  if (key == "chunks") return bson::Read(element, intervals.Chunks);
  if (key == "dbstats") return bson::Read(element, intervals.DBStats);
  if (key == "listDatabases") return bson::Read(element, intervals.ListDatabases);
  if (key == "munin") return bson::Read(element, intervals.Munin);
  if (key == "metrics") return bson::Read(element, intervals.Metrics);
  if (key == "profiler") return bson::Read(element, intervals.Profiler);
  if (key == "logs") return bson::Read(element, intervals.HostLogs);
  if (key == "top") return bson::Read(element, intervals.Top);
  return nullptr;
}

vantrel::Error DecodeField(Host& host, const bson::ElementView& element) {
  const std::string_view key = element.key();
  // Some element keys differ from the field names: pcid fills ParentClusterId, logs fills HostLogs
  // and munin fills MuninDisabled.
  if (key == "id") return bson::Read(element, host.ID);
  if (key == "types") return bson::Read(element, host.Types.Codes);
  if (key == "pcid") return bson::Read(element, host.ParentClusterId);
  if (key == "hostname") return bson::Read(element, host.Hostname);
  if (key == "port") return bson::Read(element, host.Port);
  if (key == "username") return bson::Read(element, host.Username);
  if (key == "password") return bson::Read(element, host.Password);
  if (key == "authMechanism") return bson::Read(element, host.AuthMechanism);
  if (key == "ssl") return bson::Read(element, host.SSL);
  if (key == "status") return bson::Read(element, host.Status);
  if (key == "logs") return bson::Read(element, host.HostLogs);
  if (key == "profiler") return bson::Read(element, host.Profiler);
  if (key == "munin") return bson::Read(element, host.MuninDisabled);
  if (key == "top") return bson::Read(element, host.Top);
  if (key == "encoding") return bson::Read(element, host.Encoding);
  if (key == "intervals") return bson::Read(element, host.Intervals);
  if (key == "muninPort") return bson::Read(element, host.MuninPort);
  return nullptr;
}

vantrel::Error DecodeField(Options& options, const bson::ElementView& element) {
  const std::string_view key = element.key();
  if (key == "agentLogLevel") return bson::Read(element, options.AgentLogLevel);
  if (key == "disableDbstats") return bson::Read(element, options.DisableDbStats);
  if (key == "collectionIntervalFactor") return bson::Read(element, options.CollectionIntervalFactor);
  if (key == "collectionInterval") return bson::Read(element, options.CollectionInterval);
  if (key == "primary") return bson::Read(element, options.Primary);
  if (key == "intervals") return bson::Read(element, options.Intervals);
  return nullptr;
}

vantrel::Error DecodeField(Conf& conf, const bson::ElementView& element) {
  const std::string_view key = element.key();
  if (key == "registry") {
    // Null entries are removed even when the read failed, so a partly read registry never holds a
    // null host. The read error is returned afterwards.
    vantrel::Error err = bson::Read(element, conf.Registry);
    // A null entry reads as absent, like any other null.
    std::erase_if(conf.Registry, [](const auto& entry) { return entry.second == nullptr; });
    return err;
  }
  if (key == "assignments") return bson::Read(element, conf.Assignments);
  if (key == "chunks") return bson::Read(element, conf.Chunks);
  if (key == "options") return bson::Read(element, conf.Options);
  return nullptr;
}

namespace {

vantrel::Error MissingOptions() { return std::make_shared<bson::DecodeError>("options", "element is missing"); }

}  // namespace

vantrel::Result<Conf> DecodeConf(std::string_view bytes) {
  Conf conf;
  // A decode error or a missing options element gives a default Conf with the error, never a
  // partly filled one.
  if (vantrel::Error err = bson::DecodeRecord(bytes, conf)) return {Conf(), err};
  if (conf.Options == nullptr) return {Conf(), MissingOptions()};
  return {std::move(conf), nullptr};
}

vantrel::Result<std::shared_ptr<const Conf>> CompleteConf(Conf conf) {
  if (conf.Options == nullptr) return {nullptr, MissingOptions()};
  // Hosts fall back to the options' intervals, or to an all-zero record when the options have
  // none.
  const std::shared_ptr<const Intervals> defaults =
      conf.Options->Intervals != nullptr ? conf.Options->Intervals : std::make_shared<const Intervals>();
  const std::set<std::string> routers(conf.Chunks.begin(), conf.Chunks.end());

  // Removed again because the Conf passed in need not come from DecodeConf.
  std::erase_if(conf.Registry, [](const auto& entry) { return entry.second == nullptr; });
  for (auto& [key, host] : conf.Registry) {
    // Each host is copied before it changes, so Host records still shared with other holders are
    // left as they were.
    auto completed = std::make_shared<Host>(*host);
    // A host without intervals shares the defaults pointer. One with its own gets a copy whose
    // zero fields are filled from the defaults. For example, host key "a" listed in chunks, with
    // its own Top 0 and a default Top 5, ends with Top 5 and clusterQuarns true.
    if (host->Intervals == nullptr) {
      completed->Intervals = defaults;
    } else {
      Intervals own = *host->Intervals;
      own.Apply(*defaults);
      completed->Intervals = std::make_shared<const Intervals>(own);
    }
    if (routers.contains(key)) completed->clusterQuarns = true;
    host = std::move(completed);
  }
  return {std::make_shared<const Conf>(std::move(conf)), nullptr};
}

namespace {

// The parts of a replSetGetStatus reply that the initial-sync test reads.
struct ReplicaSetMember {
  bool self = false;
  std::string stateStr;
  int64_t state = 0;
  bson::Time optimeDate;
};

struct ReplicaSetStatus {
  std::vector<ReplicaSetMember> members;
};

vantrel::Error DecodeField(ReplicaSetMember& member, const bson::ElementView& element) {
  const std::string_view key = element.key();
  if (key == "self") return bson::Read(element, member.self);
  if (key == "stateStr") return bson::Read(element, member.stateStr);
  if (key == "state") return bson::Read(element, member.state);
  if (key == "optimeDate") return bson::Read(element, member.optimeDate);
  return nullptr;
}

vantrel::Error DecodeField(ReplicaSetStatus& status, const bson::ElementView& element) {
  if (element.key() == "members") return bson::Read(element, status.members);
  return nullptr;
}

constexpr int64_t kMemberStateStartup2 = 5;

}  // namespace

bool IsInitialSyncStartup2(const bson::RawDocument& reply) {
  ReplicaSetStatus status;
  // A reply that doesn't decode counts as not in initial sync.
  if (bson::DecodeRecord(reply.bytes(), status) != nullptr) return false;
  // Only the first member marked self is examined.
  const auto self = std::find_if(status.members.begin(), status.members.end(),
                                 [](const ReplicaSetMember& member) { return member.self; });
  if (self == status.members.end()) return false;
  // A self optime after the Unix epoch rules out initial sync. Otherwise the state text or the
  // numeric state alone is enough.
  if (self->optimeDate.UnixSeconds() > 0) return false;
  return self->stateStr == "STARTUP2" || self->state == kMemberStateStartup2;
}

bool IsStandaloneOrMasterSlave(const bson::Document& reply) {
  // Keys are checked for presence only, so a reply with "secondary": false still is not
  // standalone. ismaster must be present, whatever its value.
  if (!reply.Contains("ismaster")) return false;
  if (IsRouterReply(reply)) return false;
  for (std::string_view key : {"setName", "arbiterOnly", "secondary", "primary", "configsvr"}) {
    if (reply.Contains(key)) return false;
  }
  return true;
}

// A missing key, or one GetBool yields no value for, reads as false.
bool IsMasterFlag(const bson::Document& reply, std::string_view key) { return reply.GetBool(key).value_or(false); }

// A reply without a matching msg string is not a router.
bool IsRouterReply(const bson::Document& reply) { return reply.GetString("msg") == "isdbgrid"; }
bool IsArbiterOnly(const bson::Document& reply) { return IsMasterFlag(reply, "arbiterOnly"); }

bool IsMasterTrue(const bson::Document& reply) { return IsMasterFlag(reply, "ismaster"); }

}  // namespace components
