// Packaging the discovery ping: the outer document's element order, the host sections, serverStatus in sections
// of its own, slave sources by host, a later status replacing an earlier one, and errors that end packaging.
#include "monitoring-agent/components/discovery/ping.h"

#include <gtest/gtest.h>

#include "monitoring-agent/components/process/global_stats.h"
#include "tests/support/body_decoder.h"
#include "tests/support/payload_fakes.h"

namespace components {
namespace {

namespace bson = vexo::bson;

// Encodes the document and wraps the bytes as a raw document, so tests can fill raw-document
// fields and compare against the exact encoded bytes. An encode error fails the test through
// EXPECT_EQ, but whatever bytes came back are still returned.
bson::RawDocument Raw(const bson::Document& document) {
  auto [bytes, err] = document.Encode();
  EXPECT_EQ(err, nullptr);
  return bson::RawDocument(bytes);
}

// Builds one status for a host in one mode. hostnameAndPort joins host and port with a colon, so
// "db1" and 24500 give "db1:24500", the key of the host's section in the body. IsMaster gets a
// one-element reply, which alone keeps the status from being empty.
std::shared_ptr<DiscoveryStatus> Status(bool blocking, const std::string& host, int64_t port) {
  auto status = std::make_shared<DiscoveryStatus>();
  status->blocking = blocking;
  status->hostnameAndPort = host + ":" + std::to_string(port);
  status->Hostname = host;
  status->Port = port;
  status->IsMaster = bson::Document{{"ismaster", true}};
  return status;
}

class DiscoveryPingTest : public ::testing::Test {
 protected:
  // Fills the agent parameters that the body echoes back and builds the consumer settings from
  // them with a central URL. Each ping in a test shares settings_ through a const pointer.
  DiscoveryPingTest() {
    auto settings = std::make_shared<Settings>();
    settings->AgentParams.RuntimeVersion = "g++ 12.2.0";
    settings->AgentParams.Key = "api-key";
    settings->AgentParams.GroupId = "group1";
    settings->AgentParams.Hostname = "agent";
    settings->AgentParams.FullHostname = "agent.example";
    settings->AgentParams.Version = "6.0.0.381";
    settings->AgentParams.SessionKey = "0123456789abcdef0123456789abcdef";
    settings->AgentParams.SrcVersion = std::string(40, '0');
    settings->GlobalStats = NewGlobalStats(false);
    settings->ConsumerSettings = NewConsumerSettings(settings->AgentParams, "http://central.example:8080");
    settings_ = settings;
  }

  // Packages with the fixture's default fakes, decodes the body and expects the decoder to report
  // it as plain. The returned document is what each test walks.
  testsupport::BsonDocument Packaged(DiscoveryStatusPing& ping) {
    auto [body, err] = ping.Package(marshaler_, compressor_);
    EXPECT_EQ(err, nullptr) << err->Error();
    auto [decoded, decode_err] = testsupport::DecodeBody(body);
    EXPECT_EQ(decode_err, nullptr);
    EXPECT_EQ(decoded.Kind, testsupport::BodyKind::Plain);
    return decoded.Document;
  }

  std::shared_ptr<const Settings> settings_;
  testsupport::FakeMarshaler marshaler_;
  testsupport::FakeCompressor compressor_;
};

// With no statuses the ping is empty, yet Package still writes the whole outer document. hosts is
// an empty subdocument, and agentStats begins with uptime from the global stats.
TEST_F(DiscoveryPingTest, AnEmptyRoundStillCarriesHostsAndTheAgentsIdentity) {
  DiscoveryStatusPing ping(settings_);
  EXPECT_TRUE(ping.Empty());
  const testsupport::BsonDocument body = Packaged(ping);
  // Names() keeps body order, so this checks the sequence as well as presence, for example hosts
  // sitting between dataFormat and agentVersion.
  EXPECT_EQ(body.Names(), (std::vector<std::string>{"runtimeVersion", "dataFormat", "hosts", "agentVersion", "key",
                                                    "agentHostname", "agentShortHostname", "agentSessionKey",
                                                    "srcVersion", "agentStats"}));
  EXPECT_EQ(body.Find("runtimeVersion")->Data, "g++ 12.2.0");
  EXPECT_EQ(body.Find("dataFormat")->Type, testsupport::bsontype::kInt32);
  EXPECT_EQ(body.Find("dataFormat")->Int32(), 1);
  EXPECT_EQ(body.Find("hosts")->Type, testsupport::bsontype::kDocument);
  EXPECT_TRUE(body.Find("hosts")->Children.Elements.empty());
  EXPECT_EQ(body.Find("key")->Data, "api-key");
  // agentHostname takes the full hostname "agent.example" and agentShortHostname the short
  // "agent".
  EXPECT_EQ(body.Find("agentHostname")->Data, "agent.example");
  EXPECT_EQ(body.Find("agentShortHostname")->Data, "agent");
  EXPECT_EQ(body.Find("agentStats")->Children.Names().front(), "uptime");
  // The ping's URL is the discovery URL that the consumer settings give.
  EXPECT_EQ(ping.Url(settings_->ConsumerSettings), settings_->ConsumerSettings.DiscoveryUrl());
}

// db1 has a blocking and a non-blocking status and db2 has one, so two host sections come out in
// first-seen order. Within db1 each mode gets its own section, and the blocking status's
// serverStatus is split off into a third.
TEST_F(DiscoveryPingTest, EachHostGetsItsStatusesWithServerStatusInASectionOfItsOwn) {
  const bson::Document serverStatus{{"host", "db1"}, {"uptime", 86400.0}, {"ok", 1.0}};
  DiscoveryStatusPing ping(settings_);
  auto blocking = Status(true, "db1", 24500);
  blocking->ServerStatus = Raw(serverStatus);
  blocking->ReplStatus = Raw(bson::Document{{"set", "rs0"}});
  auto nonBlocking = Status(false, "db1", 24500);
  nonBlocking->HostIpAddr = "192.0.2.7";
  auto other = Status(false, "db2", 24501);
  ping.statuses = {blocking, nonBlocking, other};
  EXPECT_FALSE(ping.Empty());

  const testsupport::BsonDocument body = Packaged(ping);
  const testsupport::BsonElement* hosts = body.Find("hosts");
  ASSERT_NE(hosts, nullptr);
  EXPECT_EQ(hosts->Children.Names(), (std::vector<std::string>{"db1:24500", "db2:24501"}));
  const testsupport::BsonElement& db1 = hosts->Children.Elements[0];
  // db2's status has no serverStatus, so its host holds only quarnNonBlocking, as the last
  // assertion shows.
  EXPECT_EQ(db1.Children.Names(),
            (std::vector<std::string>{"quarnBlocking", "quarnNonBlocking", "quarnBlockingServerStatus"}));
  const testsupport::BsonElement* section = db1.Children.Find("quarnBlocking");
  // A section is binary with subtype 0 whose payload the decoder inflates back into a document.
  // Only fields that were set are named, so blocking shows replStatus but no hostIpAddr.
  ASSERT_TRUE(section->Inflated);
  EXPECT_EQ(section->Subtype, 0);
  EXPECT_EQ(section->InflatedDocument.Names(), (std::vector<std::string>{"host", "port", "isMaster", "replStatus"}));
  // The non-blocking status set HostIpAddr, so hostIpAddr sits between port and isMaster.
  EXPECT_EQ(db1.Children.Find("quarnNonBlocking")->InflatedDocument.Names(),
            (std::vector<std::string>{"host", "port", "hostIpAddr", "isMaster"}));
  // The server's reply alone, byte for byte.
  auto [inflated, err] = testsupport::Inflate(db1.Children.Find("quarnBlockingServerStatus")->Data);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(inflated, Raw(serverStatus).bytes());
  // Package moves serverStatus out of the caller's status, leaving it empty, so packaging the same
  // status twice would not repeat it.
  EXPECT_TRUE(blocking->ServerStatus.IsEmpty());
  EXPECT_EQ(hosts->Children.Elements[1].Children.Names(), std::vector<std::string>{"quarnNonBlocking"});
}

// Sources are keyed by their host string. The second "master:24500" source replaces the first (n
// ends as 2, not 1), and the source whose host is the int32 7 is left out.
TEST_F(DiscoveryPingTest, SlaveSourcesGoIntoTheOplogByHost) {
  DiscoveryStatusPing ping(settings_);
  auto status = Status(true, "slave", 24500);
  status->sources = {bson::Document{{"host", "master:24500"}, {"source", "main"}, {"n", int32_t{1}}},
                     bson::Document{{"host", int32_t{7}}, {"source", "numbered"}},
                     bson::Document{{"host", "master:24500"}, {"source", "main"}, {"n", int32_t{2}}},
                     bson::Document{{"host", "other:24500"}}};
  ping.statuses = {status};
  const testsupport::BsonDocument body = Packaged(ping);
  const testsupport::BsonElement* oplog = body.Path("hosts.slave:24500.quarnBlocking.oplog.sources");
  // Describe prints the whole body, so a missing path shows what was built instead.
  ASSERT_NE(oplog, nullptr) << body.Describe();
  EXPECT_EQ(oplog->Children.Names(), (std::vector<std::string>{"master:24500", "other:24500"}));
  EXPECT_EQ(oplog->Children.Find("master:24500")->Children.Find("n")->Int32(), 2);
}

TEST_F(DiscoveryPingTest, ALaterStatusOfTheSameModeReplacesTheEarlier) {
  DiscoveryStatusPing ping(settings_);
  // Both statuses are non-blocking for db1, so the second one's section takes the place of the
  // first's.
  auto first = Status(false, "db1", 24500);
  first->HostIpAddr = "192.0.2.1";
  first->ServerStatus = Raw(bson::Document{{"first", true}});
  auto second = Status(false, "db1", 24500);
  second->HostIpAddr = "192.0.2.2";
  ping.statuses = {first, second};
  const testsupport::BsonDocument body = Packaged(ping);
  const testsupport::BsonElement* db1 = body.Path("hosts.db1:24500");
  ASSERT_NE(db1, nullptr);
  // The later status had no serverStatus, and its mode has none now.
  EXPECT_EQ(db1->Children.Names(), std::vector<std::string>{"quarnNonBlocking"});
  EXPECT_EQ(db1->Children.Find("quarnNonBlocking")->InflatedDocument.Find("hostIpAddr")->Data, "192.0.2.2");
}

// The two statuses give three sections to compress: blocking, non-blocking and serverStatus. The
// values of failAt run 1 to 3 to match them. Each time, the error Package returns must be the very
// error the fake reports.
TEST_F(DiscoveryPingTest, AnyErrorEndsPackaging) {
  auto withServerStatus = [] {
    auto status = Status(true, "db1", 24500);
    status->ServerStatus = Raw(bson::Document{{"ok", 1.0}});
    return status;
  };
  for (int failAt : {1, 2, 3}) {
    SCOPED_TRACE(failAt);
    testsupport::FakeCompressor compressor(failAt);
    DiscoveryStatusPing ping(settings_);
    ping.statuses = {withServerStatus(), Status(false, "db1", 24500)};
    auto [body, err] = ping.Package(marshaler_, compressor);
    EXPECT_EQ(err, compressor.failure());
    // A compressor failure leaves no partial body behind.
    EXPECT_TRUE(body.empty());
  }
  // The marshaler loop uses a single blocking status with a serverStatus and checks only the
  // returned error.
  for (int failAt : {1, 2, 3}) {
    SCOPED_TRACE(failAt);
    testsupport::FakeMarshaler marshaler(failAt);
    DiscoveryStatusPing ping(settings_);
    ping.statuses = {withServerStatus()};
    auto [body, err] = ping.Package(marshaler, compressor_);
    EXPECT_EQ(err, marshaler.failure());
  }
}

// A status with only Hostname set is empty, and so is a ping made only of such statuses. One
// non-empty status makes the ping non-empty.
TEST_F(DiscoveryPingTest, EmptyWhenEveryStatusIsEmpty) {
  DiscoveryStatusPing ping(settings_);
  auto empty = std::make_shared<DiscoveryStatus>();
  empty->Hostname = "db1";
  ping.statuses = {empty};
  EXPECT_TRUE(ping.Empty());
  ping.statuses.push_back(Status(true, "db1", 24500));
  EXPECT_FALSE(ping.Empty());
}

}  // namespace
}  // namespace components
