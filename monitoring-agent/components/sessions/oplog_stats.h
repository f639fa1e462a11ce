// Oplog figures as the status-metrics collector and discovery both report them, the keying of a slave's
// replication sources, and the oplog command documents both send.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vexo/bson/bson.h"

namespace components {

// Each field omitted when empty.
struct OplogStats {
  // The ts values of the first and the last oplog entry, kept with their own BSON kind (servers before 2.5.5).
  vexo::bson::RawValue Start;
  vexo::bson::RawValue End;
  // The collstats reply of the oplog collection.
  vexo::bson::RawDocument RsStats;
  // Replication sources of a slave by their host.
  std::map<std::string, vexo::bson::Document> SourcesByHost;
};
void EncodeFields(vexo::bson::DocumentBuilder& b, const OplogStats& stats);

// Sources by their text "host": a source without one is left out, a later source replaces an earlier one of the
// same host.
std::map<std::string, vexo::bson::Document> KeySourcesByHost(const std::vector<vexo::bson::Document>& sources);

// Encoded once on first use and never changed.
// {collstats: "oplog.rs"}, on "local".
const vexo::bson::RawDocument& oplogRsCollStatsCommand();
// {collstats: "oplog.$main"}, on "local".
const vexo::bson::RawDocument& oplogMainCollStatsCommand();
// The projection {ts: 1}, for the first and last oplog entries.
const vexo::bson::RawDocument& projectionTsOnly();

}  // namespace components
