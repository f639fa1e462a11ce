/*
 * Turns a recorded request into one summary line. RequestKind maps the path to a kind by its
 * prefix, and DecodeBody reads the body. About names the hosts or records in the body, and
 * ByteSize formats the sizes. DecodedSize recomputes the document's BSON size with inflated
 * sections at their decoded size. Comparing that with the body's length decides whether a second,
 * decoded size is shown.
 */
#include "tests/support/request_summary.h"

#include <array>
#include <utility>
#include <vector>

#include "tests/support/body_decoder.h"
#include "vantrel/format.h"

namespace testsupport {
namespace {

constexpr std::string_view kConfPrefix = "/conf/v5/";
constexpr std::string_view kAgentLogPrefix = "/agentlog/v3/catch/";
constexpr std::string_view kPingPrefix = "/ping/v2/";
constexpr std::string_view kClustersPrefix = "/metrics/clusters/";
constexpr std::string_view kShardChunksSuffix = "/shardchunks";
// At most this many registry keys are named; any further keys become a count.
constexpr size_t kNamedHosts = 3;

// Below the group of a ping URL.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kPingKinds = {{
    {"", "discovery-ping"},
    {"/metrics/agent", "agent-stats"},
    {"/metrics/status", "status-metrics"},
    {"/metrics/munin", "munin"},
    {"/dbstats", "dbstats"},
    {"/listdatabases", "list-databases"},
    {"/hostlogs", "host-logs"},
    {"/profiler", "profiler"},
    {"/top", "top"},
}};

// The part of a ping URL's path below its group ("" for the discovery ping).
std::string_view BelowGroup(std::string_view path) {
  // The path must start with kPingPrefix, and its first segment after that is the group. For
  // /ping/v2/g1/metrics/munin, rest is g1/metrics/munin and the result is /metrics/munin.
  // /ping/v2/g1 has no slash in rest and gives "".
  const std::string_view rest = path.substr(kPingPrefix.size());
  const size_t slash = rest.find('/');
  return slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
}

// The cluster id of a shard-chunks path.
std::string_view ClusterId(std::string_view path) {
  // RequestKind's affix and length checks leave a non-empty id between the two removals. For
  // example, /ping/v2/g/metrics/clusters/c7/shardchunks gives c7.
  std::string_view below = BelowGroup(path);
  below.remove_prefix(kClustersPrefix.size());
  below.remove_suffix(kShardChunksSuffix.size());
  return below;
}

std::string ByteSize(size_t bytes) {
  // Under 1 KiB the size is shown in whole bytes; above that, with one decimal, so 1229 bytes
  // print as 1.2 KiB.
  if (bytes < 1024) return vantrel::Sprintf("%d B", bytes);
  if (bytes < 1024 * 1024) return vantrel::Sprintf("%.1f KiB", static_cast<double>(bytes) / 1024);
  return vantrel::Sprintf("%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
}

// The size of the document with every compressed section in place of its binary.
size_t DecodedSize(const BsonDocument& document) {
  size_t size = 5;  // length and terminator
  for (const BsonElement& element : document.Elements) {
    size += 2 + element.Name.size();  // type byte and the name's terminator
    // An inflated section counts at the size of the document it decoded to rather than the binary
    // it was sent in, so the total can exceed the body.
    if (element.Inflated) {
      size += DecodedSize(element.InflatedDocument);
    } else if (element.Type == bsontype::kDocument || element.Type == bsontype::kArray) {
      size += DecodedSize(element.Children);
    } else {
      size += element.Raw.size();
    }
  }
  return size;
}

std::string HostList(const std::vector<std::string>& keys) {
  if (keys.empty()) return "";
  // One key reads host=k. More read hosts=a,b,c, and five keys add " +2 more" after the first
  // three.
  if (keys.size() == 1) return "host=" + keys.front();
  std::string list = "hosts=";
  for (size_t i = 0; i < keys.size() && i < kNamedHosts; ++i) list += (i == 0 ? "" : ",") + keys[i];
  if (keys.size() > kNamedHosts) list += vantrel::Sprintf(" +%d more", keys.size() - kNamedHosts);
  return list;
}

// What the body is about: its hosts by registry key, or the records of an agent-log batch.
std::string About(std::string_view kind, const BsonDocument& document) {
  if (kind == "agent-log") {
    // Counts the children of the records element. An agent-log body without that element gets no
    // about text.
    const BsonElement* records = document.Find("records");
    if (records == nullptr) return "";
    const size_t count = records->Children.Elements.size();
    return vantrel::Sprintf("%d %s", count, count == 1 ? "record" : "records");
  }
  // Database statistics have no hosts level: the registry keys are the body's own names.
  if (kind == "dbstats") return HostList(document.Names());
  std::vector<std::string> keys;
  // Keys under hosts and under munin join one list, hosts first. A key present in both groups is
  // listed twice.
  for (const std::string_view group : {"hosts", "munin"}) {
    const BsonElement* hosts = document.Find(group);
    if (hosts == nullptr) continue;
    for (const std::string& key : hosts->Children.Names()) keys.push_back(key);
  }
  return HostList(keys);
}

}  // namespace

std::string RequestKind(std::string_view path) {
  // Every /conf/v5/ path is conf unless it ends in /logout.
  if (path.starts_with(kConfPrefix)) return path.ends_with("/logout") ? "logout" : "conf";
  if (path.starts_with(kAgentLogPrefix)) return "agent-log";
  if (path.starts_with(kPingPrefix)) {
    const std::string_view below = BelowGroup(path);
    for (const auto& [suffix, kind] : kPingKinds) {
      if (below == suffix) return std::string(kind);
    }
    // The length check rejects /metrics/clusters/shardchunks, which has no id: its 29 characters
    // do not exceed 18 + 12. Such a path is returned unchanged.
    if (below.starts_with(kClustersPrefix) && below.ends_with(kShardChunksSuffix) &&
        below.size() > kClustersPrefix.size() + kShardChunksSuffix.size()) {
      return "shard-chunks";
    }
  }
  // Unknown paths, including ping paths that match no entry, are returned whole so the line still
  // shows where the request went.
  return std::string(path);
}

std::string RequestSummary(const RecordedRequest& request) {
  const std::string kind = RequestKind(request.Path);
  std::string line = request.Method + " " + kind;
  if (kind == "shard-chunks") line += " cluster=" + std::string(ClusterId(request.Path));
  // A request without a body ends right after its kind.
  if (request.Body.empty()) return line + "\n";
  auto [decoded, err] = DecodeBody(request.Body);
  // A body that is not BSON still shows its size.
  if (err) return line + " " + ByteSize(request.Body.size()) + " (not BSON)\n";
  const std::string about = About(kind, decoded.Document);
  if (!about.empty()) line += " " + about;
  line += " " + ByteSize(request.Body.size());
  const size_t decoded_size = DecodedSize(decoded.Document);
  // A wholly compressed body always gets the decoded size. Otherwise the decoded size is shown
  // only when inflating sections changed the size.
  if (decoded.Kind == BodyKind::WholeCompressed || decoded_size != request.Body.size()) {
    line += " (" + ByteSize(decoded_size) + " decoded)";
  }
  return line + "\n";
}

}  // namespace testsupport
