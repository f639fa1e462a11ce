/*
 * Builds payload bodies from one host section in the two styles. The EncodeFields overloads give
 * the field layout of each record, and PingOf places a section under hosts or munin.
 * toCompressedBinary marshals a value and then compresses it. The whole-compressed builders keep
 * only its compressed bytes, while the sectioned builder encodes the outer document plainly.
 */
#include "monitoring-agent/components/link/packageable.h"

#include <utility>

namespace components {
namespace bson = vexo::bson;

namespace {

// {key: section}: the database statistics' document, which has no hosts level.
struct BareHostPing {
  std::string Key;
  HostSection Section;
};

// The key becomes the top-level field name: key "db1:27017" gives {"db1:27017": {host, port,
// ...}}.
void EncodeFields(bson::DocumentBuilder& b, const BareHostPing& ping) { bson::Put(b, ping.Key, ping.Section); }

// The result holds exactly one entry, in Munin for the Munin group and in Hosts otherwise; the
// other map stays empty and is left off the wire.
HostPing PingOf(std::string key, HostSection section, HostPingGroup group) {
  HostPing ping;
  (group == HostPingGroup::Munin ? ping.Munin : ping.Hosts).emplace(std::move(key), std::move(section));
  return ping;
}

}  // namespace

void EncodeFields(bson::DocumentBuilder& b, const HostLogsEntries& entries) {
  // An entry without lines encodes as an empty document rather than an empty array.
  bson::Put(b, "entries", entries.Entries, bson::kOmitEmpty);
}

void EncodeFields(bson::DocumentBuilder& b, const HostSection& section) {
  bson::Put(b, "host", section.Host);
  bson::PutInt(b, "port", section.Port);
  // After host and port each field is dropped when empty, so a section holding only host and port
  // encodes as two fields.
  bson::Put(b, "buildInfo", section.BuildInfo, bson::kOmitEmpty);
  bson::Put(b, "statuses", section.Statuses, bson::kOmitEmpty);
  bson::Put(b, "shardChunkCounts", section.ShardChunkCounts, bson::kOmitEmpty);
  bson::Put(b, "munins", section.Munins, bson::kOmitEmpty);
  bson::Put(b, "listDatabases", section.ListDatabases, bson::kOmitEmpty);
  bson::Put(b, "dbProfiling", section.ProfilerStatuses, bson::kOmitEmpty);
  bson::Put(b, "dbProfileData", section.ProfilerData, bson::kOmitEmpty);
  bson::Put(b, "logs", section.HostLogs, bson::kOmitEmpty);
  bson::Put(b, "dbstats", section.DBStats, bson::kOmitEmpty);
  bson::Put(b, "top", section.Top, bson::kOmitEmpty);
}

void EncodeFields(bson::DocumentBuilder& b, const HostPing& ping) {
  bson::Put(b, "hosts", ping.Hosts, bson::kOmitEmpty);
  bson::Put(b, "munin", ping.Munin, bson::kOmitEmpty);
}

// Marshal first, then compress: the first failure returns the empty section, and compression never
// runs when encoding failed.
vantrel::Result<bson::Binary> toCompressedBinary(BsonSource value, Marshaler& marshaler, Compressor& compressor) {
  auto [encoded, encode_err] = marshaler.Encode(value);
  if (encode_err) return {emptyBinary(), encode_err};
  auto [compressed, compress_err] = compressor.Compress(encoded);
  if (compress_err) return {emptyBinary(), compress_err};
  // The generic subtype is binary subtype 0, the compressed-section form the sectioned style
  // expects.
  return {bson::Binary{bson::kBinaryGeneric, std::move(compressed)}, nullptr};
}

vantrel::Result<std::string> wholeCompressedHostBody(std::string key, HostSection section, Marshaler& marshaler,
                                                     Compressor& compressor) {
  const HostPing ping = PingOf(std::move(key), std::move(section), HostPingGroup::Hosts);
  auto [binary, err] = toCompressedBinary(ping, marshaler, compressor);
  if (err) return {"", err};
  // Only the compressed bytes leave; the binary wrapper and its subtype are not part of a
  // whole-compressed body.
  return {std::move(binary.data), nullptr};
}

vantrel::Result<std::string> wholeCompressedBareHostBody(std::string key, HostSection section, Marshaler& marshaler,
                                                         Compressor& compressor) {
  // Built directly rather than through PingOf, so no hosts level wraps the section.
  const BareHostPing ping{std::move(key), std::move(section)};
  auto [binary, err] = toCompressedBinary(ping, marshaler, compressor);
  if (err) return {"", err};
  return {std::move(binary.data), nullptr};
}

vantrel::Result<std::string> sectionedHostBody(std::string key, HostSection section, HostPingGroup group,
                                               Marshaler& marshaler) {
  const HostPing ping = PingOf(std::move(key), std::move(section), group);
  // No compressor here: the outer document stays plain BSON, and any compressed data is whatever
  // binary fields the section already carries.
  auto [body, err] = marshaler.Encode(ping);
  if (err) return {"", err};
  return {std::move(body), nullptr};
}

}  // namespace components
