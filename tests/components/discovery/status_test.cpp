// The discovery status record on the wire: its element order, what counts as empty, and the cancellation value.
#include "monitoring-agent/components/discovery/status.h"

#include <gtest/gtest.h>

#include "tests/support/body_decoder.h"

namespace components {
namespace {

namespace bson = vexo::bson;

// Encodes the document and wraps its bytes; an encode error fails the test through EXPECT_EQ.
bson::RawDocument Raw(const bson::Document& document) {
  auto [bytes, err] = document.Encode();
  EXPECT_EQ(err, nullptr);
  return bson::RawDocument(bytes);
}

// Encodes the record and parses the bytes back, so tests see the names and types actually written.
testsupport::BsonDocument Encoded(const DiscoveryStatus& status) {
  auto [bytes, err] = bson::EncodeRecord(status);
  EXPECT_EQ(err, nullptr);
  auto [parsed, parse_err] = testsupport::ParseBson(bytes);
  EXPECT_EQ(parse_err, nullptr);
  return parsed;
}

// Every field is filled so each element shows up. blocking, sources and hostnameAndPort are set
// too, yet none of them may appear. Some wire names differ from field names: SystemReplSet becomes
// localSystemReplSet, ClusterQuarns becomes quarnses and ClusterLocks becomes locks.
TEST(DiscoveryStatusTest, WritesItsTwentyFiveElementsInOrderAndNoInMemoryField) {
  DiscoveryStatus status;
  status.blocking = true;
  status.sources = {bson::Document{{"host", "master.invalid:24500"}}};
  status.hostnameAndPort = "db1.local:24500";
  status.Hostname = "db1.local";
  status.Port = 24500;
  status.HostIpAddr = "192.0.2.7";
  status.IsMaster = bson::Document{{"ismaster", true}};
  const bson::RawDocument one = Raw(bson::Document{{"ok", 1.0}});
  // The thirteen single raw-document fields all get the same one-element document.
  for (bson::RawDocument* field :
       {&status.BuildInfo, &status.IsSelf, &status.Netstat, &status.CmdLineOpts, &status.ReplStatus,
        &status.SystemReplSet, &status.GetParameters, &status.ServerStatus, &status.HostInfo, &status.StartupWarnings,
        &status.ConnPoolStats, &status.ShardVersion, &status.ClusterSettings}) {
    *field = one;
  }
  // The seven list fields each get two copies and are written as arrays, as "shards" shows.
  for (std::vector<bson::RawDocument>* list :
       {&status.ClusterShards, &status.ClusterQuarns, &status.ClusterConfigShards, &status.ClusterLocks,
        &status.ClusterLockPings, &status.ClusterDatabases, &status.ClusterCollections}) {
    *list = {one, one};
  }
  // Start is given as a raw value of timestamp kind with eight bytes.
  status.OplogStats.Start = bson::RawValue{bson::Kind::kTimestamp, std::string("\x01\0\0\0\x80\x2a\x27\x56", 8)};
  status.OplogStats.RsStats = one;

  const testsupport::BsonDocument encoded = Encoded(status);
  EXPECT_EQ(encoded.Names(),
            (std::vector<std::string>{"host", "port", "hostIpAddr", "isMaster", "buildInfo", "isSelf", "netstat",
                                      "cmdLineOpts", "replStatus", "localSystemReplSet", "shards", "quarnses",
                                      "configShards", "getParameterAll", "serverStatus", "hostInfo", "startupWarnings",
                                      "connPoolStats", "shardVersion", "locks", "configLockpings", "configSettings",
                                      "configDatabases", "configCollections", "oplog"}));
  // The port is written as a 32-bit integer.
  EXPECT_EQ(encoded.Find("port")->Type, testsupport::bsontype::kInt32);
  EXPECT_EQ(encoded.Find("shards")->Type, testsupport::bsontype::kArray);
  EXPECT_EQ(encoded.Path("oplog")->Children.Names(), (std::vector<std::string>{"start", "rsStats"}));
  // The oplog bound keeps the kind the server gave it.
  EXPECT_EQ(encoded.Path("oplog.start")->Type, testsupport::bsontype::kTimestamp);
  EXPECT_EQ(encoded.Path("oplog.start")->TimestampParts(), std::make_pair(uint32_t{1445407360}, uint32_t{1}));
}

// Hostname, port and buildInfo do not count. Only an address or an isMaster reply makes the status
// non-empty.
TEST(DiscoveryStatusTest, EmptyMeansNeitherAnAddressNorAnIsMasterReply) {
  DiscoveryStatus status;
  status.Hostname = "db1.local";
  status.Port = 24500;
  status.BuildInfo = Raw(bson::Document{{"version", "3.0.7"}});
  EXPECT_TRUE(status.Empty());

  status.HostIpAddr = "192.0.2.7";
  EXPECT_FALSE(status.Empty());

  // A present but empty isMaster reply makes the status worth posting, yet stays off the wire.
  status.HostIpAddr.clear();
  status.IsMaster = bson::Document();
  EXPECT_FALSE(status.Empty());
  // Both the empty isMaster and the cleared HostIpAddr are left out, leaving host, port and
  // buildInfo.
  EXPECT_EQ(Encoded(status).Names(), (std::vector<std::string>{"host", "port", "buildInfo"}));
}

// DiscoveryCancelledError hands back one shared error, and comparison is by identity. A new error
// with the same text is therefore not equal to it.
TEST(DiscoveryStatusTest, TheCancellationIsOneValueToldApartByIdentity) {
  const vantrel::Error& cancelled = DiscoveryCancelledError();
  EXPECT_EQ(cancelled->Error(), "Discovery data collection cancelled");
  EXPECT_EQ(DiscoveryCancelledError(), cancelled);
  EXPECT_NE(vantrel::NewError("Discovery data collection cancelled"), cancelled);
}

}  // namespace
}  // namespace components
