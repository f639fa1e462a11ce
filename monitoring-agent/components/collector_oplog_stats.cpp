/*
 * Encodes oplog statistics as BSON fields and supplies the fixed documents used to gather them:
 * collstats commands for the two oplog collections and a projection that keeps only ts.
 * KeySourcesByHost turns a list of source documents into a map keyed by each one's host field.
 */
#include "monitoring-agent/components/collector_oplog_stats.h"

namespace components {
namespace bson = vexo::bson;

void EncodeFields(bson::DocumentBuilder& b, const OplogStats& stats) {
  bson::Put(b, "start", stats.Start, bson::kOmitEmpty);
  bson::Put(b, "end", stats.End, bson::kOmitEmpty);
  bson::Put(b, "rsStats", stats.RsStats, bson::kOmitEmpty);
  bson::Put(b, "sources", stats.SourcesByHost, bson::kOmitEmpty);
}

std::map<std::string, bson::Document> KeySourcesByHost(const std::vector<bson::Document>& sources) {
  std::map<std::string, bson::Document> byHost;
  for (const bson::Document& source : sources) {
    std::optional<std::string_view> host = source.GetString("host");
    if (!host) continue;
    // A later source with the same host replaces an earlier one, and sources without a string host
    // are dropped.
    byHost.insert_or_assign(std::string(*host), source);
  }
  return byHost;
}

const bson::Document& OplogRsCollStatsCmd() {
  static const bson::Document* command = new bson::Document{{"collstats", "oplog.rs"}};
  return *command;
}

const bson::Document& OplogMainCollStatsCmd() {
  static const bson::Document* command = new bson::Document{{"collstats", "oplog.$main"}};
  return *command;
}

const bson::Document& ProjectionTsOnly() {
  static const bson::Document* projection = new bson::Document{{"ts", int32_t{1}}};
  return *projection;
}

}  // namespace components
