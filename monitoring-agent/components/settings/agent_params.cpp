/*
 * Builds the agent's identity strings and the central server's URLs. It draws a random session key
 * and escapes queries form-style. NewConsumerSettings joins the fixed URLs once from the base URL
 * and the group id, and those carry the query ah, ahs, av, sk. ConfUrl and LogoutUrl instead
 * append a query built at each call, which also has sv and, when it is set, the MANAGED_AGENT
 * environment value.
 */
#include "monitoring-agent/components/settings/agent_params.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "agent_source_revision.h"  // written by the build
#include "vexo/tls.h"

namespace components {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

std::string StripTrailingSlashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// Bytes of 0x80 and above are never unreserved, so every byte of a multi-byte UTF-8 character is
// escaped.
bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

std::string RuntimeVersionText() { return vantrel::Sprintf("gcc %v, C++ %v", __VERSION__, __cplusplus); }

std::string SourceRevision() { return AGENT_SOURCE_REVISION; }

vantrel::Result<std::string> newSessionKey() {
  std::array<unsigned char, 1024> random{};
  // RAND_bytes returns 1 only on success; any other value is an error.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return {"", vantrel::NewError(vexo::TakeOpenSslErrors())};
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // MD5 yields 16 bytes, so length is 16 and the hex text 32 characters.
  if (EVP_Digest(random.data(), random.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) {
    return {"", vantrel::NewError(vexo::TakeOpenSslErrors())};
  }
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: the byte 0xA7 gives "a7".
    hex += kHexDigits[digest[i] >> 4];
    hex += kHexDigits[digest[i] & 0x0F];
  }
  return {hex, nullptr};
}

std::string QueryEscape(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsUnreserved(byte)) {
      escaped += c;
    } else if (c == ' ') {
      // A literal "+" is not unreserved, so it becomes "%2B" and stays distinct from an escaped
      // blank.
      escaped += '+';
    } else {
      escaped += '%';
      // Upper-case digits: "/" becomes "%2F", and "é" in UTF-8 becomes "%C3%A9".
      escaped += kUpperHexDigits[byte >> 4];
      escaped += kUpperHexDigits[byte & 0x0F];
    }
  }
  return escaped;
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  // stable_sort compares the keys byte by byte and leaves pairs with equal keys in their given
  // order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [key, value] : pairs) {
    // The first pair has no leading "&"; an empty list gives an empty query.
    if (!query.empty()) query += '&';
    query += QueryEscape(key);
    query += '=';
    query += QueryEscape(value);
  }
  return query;
}

std::string ConsumerSettings::callQuery() const {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"ah", params.FullHostname}, {"ahs", params.Hostname},  {"sk", params.SessionKey},
      {"av", params.Version},      {"sv", params.SrcVersion},
  };
  const char* managed = std::getenv("MANAGED_AGENT");
  // An empty MANAGED_AGENT counts as unset.
  if (managed != nullptr && *managed != '\0') pairs.emplace_back("mf", managed);
  return EncodeQuery(std::move(pairs));
}

// Each prefix ends in "&" or "?", so the query is appended directly.
std::string ConsumerSettings::ConfUrl() const { return confUrlPrefix + callQuery(); }

std::string ConsumerSettings::LogoutUrl() const { return logoutUrlPrefix + callQuery(); }

std::string ConsumerSettings::ShardChunksUrl(std::string_view clusterId) const {
  std::string url = clusterShardChunksUrlPrefix;
  url += clusterId;
  url += clusterShardChunksUrlSuffix;
  return url;
}

ConsumerSettings NewConsumerSettings(const components::AgentParams& agentParams, std::string_view baseServer) {
  const std::string base = StripTrailingSlashes(baseServer);
  // After sorting, the pairs come in the order ah, ahs, av, sk, whatever order they are listed in.
  const std::string query = EncodeQuery({
      {"ah", agentParams.FullHostname},
      {"ahs", agentParams.Hostname},
      {"av", agentParams.Version},
      {"sk", agentParams.SessionKey},
  });
  const std::string ping = base + "/ping/v2/" + agentParams.GroupId;
  // The lambda captures by reference and is used only inside this function.
  const auto pingUrl = [&](std::string_view path) { return ping + std::string(path) + "?" + query; };

  ConsumerSettings settings;
  settings.params = agentParams;
  settings.confUrlPrefix = base + "/conf/v5/" + agentParams.GroupId + "?am=true&";
  settings.logoutUrlPrefix = base + "/conf/v5/" + agentParams.GroupId + "/logout?";
  settings.clusterShardChunksUrlPrefix = ping + "/metrics/clusters/";
  // The fixed query goes into the suffix, so ShardChunksUrl only has to concatenate.
  settings.clusterShardChunksUrlSuffix = "/shardchunks?" + query;
  settings.discoveryUrl = pingUrl("");
  // The agent-log URL is built on the base URL directly, not under the ping path.
  settings.agentLogsUrl = base + "/agentlog/v3/catch/" + agentParams.GroupId + "?" + query;
  settings.dbStatsUrl = pingUrl("/dbstats");
  settings.hostLogsUrl = pingUrl("/hostlogs");
  settings.profilerUrl = pingUrl("/profiler");
  settings.topUrl = pingUrl("/top");
  settings.statusMetricsUrl = pingUrl("/metrics/status");
  settings.muninMetricsUrl = pingUrl("/metrics/munin");
  settings.agentMetricsUrl = pingUrl("/metrics/agent");
  settings.listDatabasesUrl = pingUrl("/listdatabases");
  return settings;
}

}  // namespace components
