// The configuration document of the central server: what the agent monitors and how. Decoded and completed
// once per fetch, then shared read-only (shared_ptr<const Conf>) by every worker that receives it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitoring-agent/components/link/session_dialable.h"
#include "vantrel/clock.h"
#include "vantrel/errors.h"
#include "vantrel/format.h"
#include "vexo/bson/raw.h"
#include "vexo/bson/record.h"
#include "vexo/bson/types.h"
#include "vexo/bson/value.h"
#include "vexo/dial.h"

namespace components {

struct Settings;

// The host-type codes the agent tests.
inline constexpr int64_t kHostTypeRouter = 2;
inline constexpr int64_t kHostTypeConfigServer = 3;
inline constexpr int64_t kHostTypeArbiter = 9;
inline constexpr int64_t kHostTypeMaster = 11;
inline constexpr int64_t kHostTypeSlave = 12;
inline constexpr int64_t kHostTypeConfigServerReplicaSet = 16;
inline constexpr int64_t kHostTypeConfigServerMember = 17;

// A host's type codes. An absent list (element missing or null) and an empty one are different: only a
// present list makes a host data-bearing.
struct HostType {
  std::optional<std::vector<int64_t>> Codes;

  bool IsAnyConfigSvr() const;
  bool IsMasterSlave() const;
  bool IsArbiter() const;
  // Present (empty counts) and holding neither the router nor the arbiter code.
  bool IsDataBearing() const;

  // Whether the list holds any of codes; an absent list holds nothing.
  bool ContainsAny(std::initializer_list<int64_t> codes) const;
};

// Collection intervals per kind, in milliseconds; 0 means not given.
struct Intervals {
  int64_t Chunks = 0;
  int64_t DBStats = 0;
  int64_t ListDatabases = 0;
  int64_t Munin = 0;
  int64_t Metrics = 0;
  int64_t Profiler = 0;
  int64_t HostLogs = 0;
  int64_t Top = 0;

  // Each field that is 0 takes the value of the same field of defaults.
  void Apply(const Intervals& defaults);

  friend bool operator==(const Intervals&, const Intervals&) = default;
};

inline constexpr int64_t kDefaultMuninPort = 4949;

// Milliseconds of the document as a duration, saturated at both ends: the document may hold any 64-bit value.
vantrel::Duration MillisToDuration(int64_t millis);

// One registry entry, and what a host's session holder dials. Holds the host's database credentials: never
// rendered as text.
struct Host : public Dialable {
  // Set by the fetch on the entries listed in the document's chunks: a cluster router whose cluster this
  // agent counts. Not part of the wire document.
  bool clusterQuarns = false;
  std::string ID;
  HostType Types;
  vexo::bson::ObjectId ParentClusterId;
  std::string Hostname;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string AuthMechanism;
  bool SSL = false;
  std::string Status;
  bool HostLogs = false;
  bool Profiler = false;
  bool MuninDisabled = false;
  bool Top = false;
  std::string Encoding;
  // Absent in the wire document when the host has none of its own; after the fetch every host has one.
  std::shared_ptr<const components::Intervals> Intervals;
  int64_t MuninPort = 0;

  // "host:port": the registry key, the monitor key and the suffix of per-host logger names.
  std::string HostnameAndPort() const;
  // "host:muninPort", 4949 when MuninPort is 0 or negative.
  std::string HostnameAndMuninPort() const;
  // The host as something to dial: HostnameAndPort.
  std::string Name() const override;
  // A root session in eventual-consistency mode, defined in sessions/holder.cpp.
  vantrel::Result<vexo::SessionPtr> Dial(const Settings& settings, bool authed) const override;
  // Whether the host is reached with authentication: a user or password (the global ones of the settings
  // first), or a mechanism that needs none of them.
  bool AuthPresent(const Settings& settings) const;
  // Status empty or "ACTIVE".
  bool IsActive() const;
  bool ProfilerEnabled() const;
  bool TopEnabled() const;

  // Dial parameters, defined in host_dial.cpp. The TLS dial function when TLS is wanted, else none.
  vantrel::Result<vexo::DialServerFunc> dialer(const Settings& settings) const;
  // The driver's dial information; authentication parameters only when authed.
  vantrel::Result<vexo::DialInfo> toDialInfo(const Settings& settings, bool authed) const;
  // Whether other needs the same connections: host name, port, user, password, TLS and mechanism agree.
  bool IsDialInfoEquals(const Host& other) const;
};

// The agent-wide options.
struct Options {
  std::string AgentLogLevel;
  bool DisableDbStats = false;
  int64_t CollectionIntervalFactor = 0;
  // Milliseconds.
  int64_t CollectionInterval = 0;
  bool Primary = false;
  // Defaults for hosts without intervals of their own; may be absent.
  std::shared_ptr<const components::Intervals> Intervals;

  // The agent's cycle period: CollectionInterval when positive; else 55 s divided by the factor when it is
  // above 1; else 55 s.
  vantrel::Duration DiscoveryInterval() const;
  // The period less the time elapsed since start; negative when the cycle overran.
  vantrel::Duration DiscoveryIntervalRemaining(vantrel::SteadyTime start,
                                               const vantrel::Clock& clock = vantrel::SystemClock()) const;
  bool DbStatsEnabled(const Host& host) const;

  // "&Options{primary=..., loglevel=..., dbstatsEnabled=..., interval=..., intervalFactor=..., intervals=...}".
  std::string String() const;
};

inline constexpr vantrel::Duration kDefaultCycle = std::chrono::seconds(55);

// The document. Formattable so that a log call can take it and render it only when the record is written.
struct Conf final : public vantrel::Formattable {
  // Keyed by "host:port".
  std::map<std::string, std::shared_ptr<const Host>> Registry;
  std::vector<std::string> Assignments;
  // Registry keys of cluster routers.
  std::vector<std::string> Chunks;
  // Present in every document that DecodeConf or CompleteConf accepts.
  std::shared_ptr<const components::Options> Options;

  // "[Primary agent, ]Assigned N out of M plus K chunk monitor(s)".
  std::string String() const override;
  // Counts, keys and options; never a host's credentials.
  std::string DebugString() const;
  std::string TypeName() const override { return "Conf"; }
};

// The texts of a record that may be absent: "nil", "Conf{nil}", "&Options{nil}" for an absent one.
std::string ConfString(const Conf* conf);
std::string ConfDebugString(const Conf* conf);
std::string OptionsString(const Options* options);

// Decodes a configuration document. Outside input: a document without options, or with an element of the
// wrong type, is an error naming the element; it never yields a half-read document.
vantrel::Result<Conf> DecodeConf(std::string_view bytes);

// Completes a decoded document as the fetch hands it out: every host without intervals gets the very
// record of the options' intervals (shared, not copied), every other host's zero intervals are filled from
// it, and the hosts listed in chunks are marked as cluster routers. An error when the document has no
// options.
vantrel::Result<std::shared_ptr<const Conf>> CompleteConf(Conf conf);

// Record decoding, found by the codec through argument-dependent lookup.
vantrel::Error DecodeField(Intervals& intervals, const vexo::bson::ElementView& element);
vantrel::Error DecodeField(Host& host, const vexo::bson::ElementView& element);
vantrel::Error DecodeField(Options& options, const vexo::bson::ElementView& element);
vantrel::Error DecodeField(Conf& conf, const vexo::bson::ElementView& element);

// Whether a replSetGetStatus reply shows this member in its initial synchronisation without an optime yet.
// A reply that does not decode gives false.
bool IsInitialSyncStartup2(const vexo::bson::RawDocument& reply);

// Whether an isMaster reply comes from a stand-alone server or a master/slave member: it has ismaster, is
// not a router (msg "isdbgrid") and has none of the replica-set and config-server elements, whatever their
// values.
bool IsStandaloneOrMasterSlave(const vexo::bson::Document& reply);

// A flag of an isMaster reply (ismaster, arbiterOnly, secondary, ...): true only when the element is the boolean
// true; absent, null or any other type reads false, so a server that answers oddly is never taken for more than
// it plainly says.
bool IsMasterFlag(const vexo::bson::Document& reply, std::string_view key);

// Whether an isMaster reply comes from a router: its msg is the text "isdbgrid".
bool IsRouterReply(const vexo::bson::Document& reply);
// Whether an isMaster reply says arbiterOnly true. Absent, or present with any other type: false.
bool IsArbiterOnly(const vexo::bson::Document& reply);

// Whether an isMaster reply says ismaster true. Absent, or present with any other type: false.
bool IsMasterTrue(const vexo::bson::Document& reply);

}  // namespace components
