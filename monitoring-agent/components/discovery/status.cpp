/*
 * Encodes a DiscoveryStatus as BSON document fields, one key per field, and supplies the one error
 * value that marks a cancelled discovery request. The encoder leaves out every empty field, so a
 * status where only a few steps succeeded gives a short document.
 */
#include "monitoring-agent/components/discovery/status.h"

namespace components {
namespace bson = vexo::bson;

// Keys go out in the order of the calls below. Hostname, Port and HostIpAddr are written here, but
// the status's blocking flag, sources and registry key are not.
void EncodeFields(bson::DocumentBuilder& b, const DiscoveryStatus& status) {
  bson::Put(b, "host", status.Hostname, bson::kOmitEmpty);
  bson::PutInt(b, "port", status.Port, bson::kOmitEmpty);
  bson::Put(b, "hostIpAddr", status.HostIpAddr, bson::kOmitEmpty);
  // IsMaster is optional, so only a reply that arrived is dereferenced and passed on; kOmitEmpty
  // then also drops a reply that arrived with no fields.
  if (status.IsMaster) bson::Put(b, "isMaster", *status.IsMaster, bson::kOmitEmpty);
  bson::Put(b, "buildInfo", status.BuildInfo, bson::kOmitEmpty);
  bson::Put(b, "isSelf", status.IsSelf, bson::kOmitEmpty);
  bson::Put(b, "netstat", status.Netstat, bson::kOmitEmpty);
  bson::Put(b, "cmdLineOpts", status.CmdLineOpts, bson::kOmitEmpty);
  bson::Put(b, "replStatus", status.ReplStatus, bson::kOmitEmpty);
  bson::Put(b, "localSystemReplSet", status.SystemReplSet, bson::kOmitEmpty);
  bson::Put(b, "shards", status.ClusterShards, bson::kOmitEmpty);
  bson::Put(b, "quarnses", status.ClusterQuarns, bson::kOmitEmpty);
  bson::Put(b, "configShards", status.ClusterConfigShards, bson::kOmitEmpty);
  bson::Put(b, "getParameterAll", status.GetParameters, bson::kOmitEmpty);
  bson::Put(b, "serverStatus", status.ServerStatus, bson::kOmitEmpty);
  bson::Put(b, "hostInfo", status.HostInfo, bson::kOmitEmpty);
  bson::Put(b, "startupWarnings", status.StartupWarnings, bson::kOmitEmpty);
  bson::Put(b, "connPoolStats", status.ConnPoolStats, bson::kOmitEmpty);
  bson::Put(b, "shardVersion", status.ShardVersion, bson::kOmitEmpty);
  bson::Put(b, "locks", status.ClusterLocks, bson::kOmitEmpty);
  bson::Put(b, "configLockpings", status.ClusterLockPings, bson::kOmitEmpty);
  bson::Put(b, "configSettings", status.ClusterSettings, bson::kOmitEmpty);
  bson::Put(b, "configDatabases", status.ClusterDatabases, bson::kOmitEmpty);
  bson::Put(b, "configCollections", status.ClusterCollections, bson::kOmitEmpty);
  bson::Put(b, "oplog", status.OplogStats, bson::kOmitEmpty);
}

// Every call returns a reference to the same object, so callers can compare a returned error with
// it by identity.
const vantrel::Error& DiscoveryCancelledError() {
  // Allocated once on first call and never freed, so the reference stays valid for the whole run,
  // through static destruction too.
  static const vantrel::Error* cancelled = new vantrel::Error(vantrel::NewError("Discovery data collection cancelled"));
  return *cancelled;
}

}  // namespace components
