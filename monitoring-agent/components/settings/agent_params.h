// The agent's identity and every URL of the central server it uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/errors.h"

namespace components {

inline constexpr std::string_view kAgentVersion = "6.0.0.381";

// Copied by value wherever the identity travels.
struct AgentParams {
  std::string RuntimeVersion;
  std::string Key;
  std::string GroupId;
  std::string Hostname;
  std::string FullHostname;
  std::string Version;
  std::string SessionKey;
  std::string SrcVersion;
  int64_t NumCPUs = 0;
  int64_t MaxProcs = 0;
};

// The compiler and standard library the agent was built with.
std::string RuntimeVersionText();

// The build's source revision: 40 lower-case hexadecimal digits (all zeros when the build had none).
std::string SourceRevision();

// A new session key: the MD5 digest of 1024 bytes from the cryptographic random source, as 32 lower-case
// hexadecimal digits. Each call draws anew; the settings reader calls it once per process.
vantrel::Result<std::string> newSessionKey();

// Escapes a query value: letters, digits and "-_.~" unchanged, a blank as "+", any other byte as "%XX".
std::string QueryEscape(std::string_view value);

// "key=value" pairs sorted by key (a key's values in their order), values escaped, joined by "&".
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs);

// The identity with the central server's URLs, prepared once. The base URL and the group id are joined by
// concatenation only, so any "%" in them reaches the URL unchanged. Read-only: any thread may use it.
class ConsumerSettings {
 public:
  ConsumerSettings() = default;

  // The configuration document's URL, its query built now (MANAGED_AGENT is read at each call).
  std::string ConfUrl() const;
  // The log-out URL, with the same query.
  std::string LogoutUrl() const;
  // The cluster id goes unescaped between "/metrics/clusters/" and "/shardchunks".
  std::string ShardChunksUrl(std::string_view clusterId) const;

  const std::string& DiscoveryUrl() const { return discoveryUrl; }
  const std::string& AgentLogUrl() const { return agentLogsUrl; }
  const std::string& DBStatsUrl() const { return dbStatsUrl; }
  const std::string& HostLogsUrl() const { return hostLogsUrl; }
  const std::string& ProfilerUrl() const { return profilerUrl; }
  const std::string& TopUrl() const { return topUrl; }
  const std::string& StatusMetricsUrl() const { return statusMetricsUrl; }
  const std::string& MuninMetricsUrl() const { return muninMetricsUrl; }
  const std::string& AgentMetricsUrl() const { return agentMetricsUrl; }
  const std::string& ListDatabasesUrl() const { return listDatabasesUrl; }
  components::AgentParams AgentParams() const { return params; }

 private:
  friend ConsumerSettings NewConsumerSettings(const components::AgentParams& agentParams, std::string_view baseServer);

  // The query of the configuration fetch and the log-out: ah, ahs, av, [mf], sk, sv.
  std::string callQuery() const;

  components::AgentParams params;
  std::string discoveryUrl;
  // The URL up to its per-call query.
  std::string confUrlPrefix;
  std::string logoutUrlPrefix;
  std::string agentLogsUrl;
  std::string dbStatsUrl;
  std::string hostLogsUrl;
  std::string profilerUrl;
  std::string topUrl;
  std::string statusMetricsUrl;
  std::string muninMetricsUrl;
  std::string agentMetricsUrl;
  std::string listDatabasesUrl;
  // The shard-chunk URL before and after the cluster id.
  std::string clusterShardChunksUrlPrefix;
  std::string clusterShardChunksUrlSuffix;
};

// Every URL from the identity and the base URL (trailing "/" removed). Cannot fail.
ConsumerSettings NewConsumerSettings(const components::AgentParams& agentParams, std::string_view baseServer);

}  // namespace components
