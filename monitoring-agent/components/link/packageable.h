// The payload frame: the interface every result that leaves the agent implements, the compressed section, the
// host documents most kinds share and the builders of their bodies.
//
// Two body styles exist: a sectioned body is plain BSON whose bulky parts are compressed sections (binary,
// subtype 0, holding one zlib stream of a BSON document); a whole-compressed body is one zlib stream of a BSON
// document. Packaging never logs: it returns the first error it meets and the caller logs and drops.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "monitoring-agent/components/link/compressor.h"
#include "monitoring-agent/components/link/marshaler.h"
#include "monitoring-agent/components/settings/agent_params.h"
#include "vantrel/errors.h"
#include "vantrel/format.h"
#include "vexo/bson/bson.h"

namespace components {

// A result that leaves the agent as one POST. Payloads travel as std::shared_ptr<Packageable> and are packaged
// exactly once, on their consumer's thread: packaging may change them. TypeName gives what "%T" prints.
class Packageable : public vantrel::Formattable {
 public:
  // True when the result holds nothing worth sending.
  virtual bool Empty() const = 0;
  // The request body.
  virtual vantrel::Result<std::string> Package(Marshaler& marshaler, Compressor& compressor) = 0;
  // The URL to post the body to.
  virtual std::string Url(const ConsumerSettings& settings) const = 0;

  std::string String() const override { return TypeName(); }
};

// The section that stands beside an error: generic subtype, no bytes. A field that may hold it is omitted when
// empty, so it never reaches the wire.
inline vexo::bson::Binary emptyBinary() { return vexo::bson::Binary{}; }

// A compressed section of the value: binary subtype 0 holding one zlib stream of its BSON encoding. On failure
// the empty section and the marshaler's or the compressor's error, unchanged.
vantrel::Result<vexo::bson::Binary> toCompressedBinary(BsonSource value, Marshaler& marshaler, Compressor& compressor);

// Lines of one host's log, each kept with its own BSON type (the server sends strings).
struct HostLogsEntries {
  std::vector<vexo::bson::RawValue> Entries;
};
void EncodeFields(vexo::bson::DocumentBuilder& b, const HostLogsEntries& entries);

// One host's part of a payload. host and port are always written; every other field only when not empty.
struct HostSection {
  std::string Host;
  // Written by the plain-integer rule: int32 for any real port.
  int64_t Port = 0;
  vexo::bson::RawDocument BuildInfo;
  std::vector<vexo::bson::Binary> Statuses;
  std::vector<vexo::bson::Binary> ShardChunkCounts;
  std::vector<vexo::bson::Binary> Munins;
  vexo::bson::RawDocument ListDatabases;
  // By database name.
  std::map<std::string, vexo::bson::Document> ProfilerStatuses;
  std::map<std::string, std::vector<vexo::bson::RawDocument>> ProfilerData;
  std::vector<HostLogsEntries> HostLogs;
  std::map<std::string, vexo::bson::RawDocument> DBStats;
  vexo::bson::RawDocument Top;
};
void EncodeFields(vexo::bson::DocumentBuilder& b, const HostSection& section);

// The outer document of most kinds: host sections by registry key (host:port).
struct HostPing {
  std::map<std::string, HostSection> Hosts;
  std::map<std::string, HostSection> Munin;
};
void EncodeFields(vexo::bson::DocumentBuilder& b, const HostPing& ping);

// Which element of HostPing a sectioned body puts its host section under.
enum class HostPingGroup { Hosts, Munin };

// The body builders take the section by value: move it in, it can be large. Errors are returned unchanged,
// with no body.

// The zlib stream of {hosts: {key: section}}.
vantrel::Result<std::string> wholeCompressedHostBody(std::string key, HostSection section, Marshaler& marshaler,
                                                     Compressor& compressor);

// The zlib stream of {key: section}, with no hosts level: the database statistics' body.
vantrel::Result<std::string> wholeCompressedBareHostBody(std::string key, HostSection section, Marshaler& marshaler,
                                                         Compressor& compressor);

// The plain BSON of {hosts: {key: section}} or {munin: {key: section}}.
vantrel::Result<std::string> sectionedHostBody(std::string key, HostSection section, HostPingGroup group,
                                               Marshaler& marshaler);

}  // namespace components
