/*
 * Encodes OplogStats into a BSON builder, keys replication sources by their host, and builds the
 * fixed oplog command documents, each once, on first use.
 */
#include "monitoring-agent/components/sessions/oplog_stats.h"

#include <string_view>

namespace components {
namespace bson = vexo::bson;

void EncodeFields(bson::DocumentBuilder& b, const OplogStats& stats) {
  // Each field is written only when non-empty, so a stats value with nothing set adds no fields.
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
    byHost.insert_or_assign(std::string(*host), source);
  }
  return byHost;
}

namespace {

// The builders below write fixed, valid documents: they cannot fail.
bson::RawDocument CollStatsOf(std::string_view collection) {
  bson::DocumentBuilder builder;
  builder.AppendString("collstats", collection);
  // Only the document is kept, not the error part of the result, because the fixed content cannot
  // fail to encode.
  return builder.FinishRaw().value;
}

}  // namespace

const bson::RawDocument& oplogRsCollStatsCommand() {
  // A function-local static is built on the first call, and C++ makes that first build
  // thread-safe.
  static const bson::RawDocument command = CollStatsOf("oplog.rs");
  return command;
}

const bson::RawDocument& oplogMainCollStatsCommand() {
  static const bson::RawDocument command = CollStatsOf("oplog.$main");
  return command;
}

const bson::RawDocument& projectionTsOnly() {
  // The lambda is invoked at once so that the static is initialised in a single expression.
  static const bson::RawDocument projection = [] {
    bson::DocumentBuilder builder;
    builder.AppendInt32("ts", 1);
    return builder.FinishRaw().value;
  }();
  return projection;
}

}  // namespace components
