// What discovery learns of one host in one mode (blocking or non-blocking) in one round, and the one error that
// says a round's request was cancelled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "monitoring-agent/components/sessions/oplog_stats.h"
#include "vantrel/errors.h"
#include "vexo/bson/bson.h"

namespace components {

// Filled by the steps of one step runner, then handed to the discovery monitor, which packages it. The first
// three fields never reach the wire; every other field is omitted when empty.
struct DiscoveryStatus {
  bool blocking = false;
  // A slave's local.sources; packaging moves them into OplogStats as sources by host.
  std::vector<vexo::bson::Document> sources;
  // The host's registry key.
  std::string hostnameAndPort;

  std::string Hostname;
  int64_t Port = 0;
  std::string HostIpAddr;
  // Absent until the isMaster command answered; a present but empty reply still counts (see Empty).
  std::optional<vexo::bson::Document> IsMaster;
  vexo::bson::RawDocument BuildInfo;
  vexo::bson::RawDocument IsSelf;
  vexo::bson::RawDocument Netstat;
  vexo::bson::RawDocument CmdLineOpts;
  vexo::bson::RawDocument ReplStatus;
  vexo::bson::RawDocument SystemReplSet;
  std::vector<vexo::bson::RawDocument> ClusterShards;
  std::vector<vexo::bson::RawDocument> ClusterQuarns;
  std::vector<vexo::bson::RawDocument> ClusterConfigShards;
  vexo::bson::RawDocument GetParameters;
  vexo::bson::RawDocument ServerStatus;
  vexo::bson::RawDocument HostInfo;
  vexo::bson::RawDocument StartupWarnings;
  vexo::bson::RawDocument ConnPoolStats;
  vexo::bson::RawDocument ShardVersion;
  std::vector<vexo::bson::RawDocument> ClusterLocks;
  std::vector<vexo::bson::RawDocument> ClusterLockPings;
  vexo::bson::RawDocument ClusterSettings;
  std::vector<vexo::bson::RawDocument> ClusterDatabases;
  std::vector<vexo::bson::RawDocument> ClusterCollections;
  components::OplogStats OplogStats;

  // Neither an IPv4 address nor an isMaster reply: nothing worth posting.
  bool Empty() const { return HostIpAddr.empty() && !IsMaster.has_value(); }
};

// host, port, hostIpAddr, isMaster, buildInfo, isSelf, netstat, cmdLineOpts, replStatus, localSystemReplSet,
// shards, quarnses, configShards, getParameterAll, serverStatus, hostInfo, startupWarnings, connPoolStats,
// shardVersion, locks, configLockpings, configSettings, configDatabases, configCollections, oplog. An empty
// isMaster reply is left out like any other empty field.
void EncodeFields(vexo::bson::DocumentBuilder& b, const DiscoveryStatus& status);

// "Discovery data collection cancelled": the one value a cancelled request answers with, told apart from any
// other error by identity.
const vantrel::Error& DiscoveryCancelledError();

}  // namespace components
