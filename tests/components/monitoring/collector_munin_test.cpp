// The munin result's body: plain BSON under munin, keyed by the database's registry key with the database port,
// and the result itself as one compressed section.
#include "monitoring-agent/components/monitoring/collector_munin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/body_decoder.h"
#include "tests/support/payload_fakes.h"

namespace components {
namespace {

std::shared_ptr<Host> Record() {
  auto host = std::make_shared<Host>();
  host->Hostname = "db1.example";
  host->Port = 24500;
  host->MuninPort = 4950;
  return host;
}

std::vector<std::string> Texts(const testsupport::BsonElement& array) {
  std::vector<std::string> texts;
  for (const testsupport::BsonElement& element : array.Children.Elements) {
    EXPECT_EQ(element.Type, testsupport::bsontype::kString);
    texts.push_back(element.Data);
  }
  return texts;
}

// Packages a status with two fetched plugins and one configured plugin, then reads the body back
// with the independent decoder, down into the single compressed section.
TEST(MuninStatusTest, TheBodyIsPlainBsonUnderMuninWithTheStatusAsOneSection) {
  MuninStatus status;
  status.host = Record();
  status.Hostname = "db1.example";
  status.Timing = vexo::bson::DateTime{1500000000123};
  status.Fetch["cpu"] = {"user.value 10", "system.value 3"};
  // A plugin entry with no lines, so the test can check that an empty list survives packaging as
  // an empty array.
  status.Fetch["iostat"] = {};
  status.Config["cpu"] = {"user.label user"};
  BasicMarsher marshaler;
  testsupport::FakeCompressor compressor;
  // Package returns a body and an error as a pair; on success the error is null and the body goes
  // to DecodeBody.
  auto [body, err] = status.Package(marshaler, compressor);
  ASSERT_EQ(err, nullptr) << err->Error();

  auto [decoded, decode_err] = testsupport::DecodeBody(body);
  ASSERT_EQ(decode_err, nullptr) << decode_err->Error();
  EXPECT_EQ(decoded.Kind, testsupport::BodyKind::Plain);
  ASSERT_EQ(decoded.Document.Names(), (std::vector<std::string>{"munin"}));
  const testsupport::BsonDocument& hosts = decoded.Document.Find("munin")->Children;
  // The one key joins Hostname with the host's Port (24500), not with its MuninPort (4950), so the
  // two ports are set to different values on purpose.
  ASSERT_EQ(hosts.Names(), (std::vector<std::string>{"db1.example:24500"}));
  const testsupport::BsonDocument& section = hosts.Find("db1.example:24500")->Children;
  EXPECT_EQ(section.Names(), (std::vector<std::string>{"host", "port", "munins"}));
  EXPECT_EQ(section.Find("host")->Data, "db1.example");
  EXPECT_EQ(section.Find("port")->Int32(), 24500);
  const testsupport::BsonDocument& munins = section.Find("munins")->Children;
  ASSERT_EQ(munins.Elements.size(), 1u);
  const testsupport::BsonElement& sectionBinary = munins.Elements[0];
  EXPECT_EQ(sectionBinary.Type, testsupport::bsontype::kBinary);
  EXPECT_EQ(sectionBinary.Subtype, 0);
  // Asserted, not expected, because the next lines read InflatedDocument, which is only meaningful
  // when the decoder could inflate the binary.
  ASSERT_TRUE(sectionBinary.Inflated);

  const testsupport::BsonDocument& inflated = sectionBinary.InflatedDocument;
  // The inflated fields come in this fixed order: fetch, config, host, timing.
  EXPECT_EQ(inflated.Names(), (std::vector<std::string>{"fetch", "config", "host", "timing"}));
  const testsupport::BsonDocument& fetch = inflated.Find("fetch")->Children;
  EXPECT_EQ(fetch.Names(), (std::vector<std::string>{"cpu", "iostat"}));
  EXPECT_EQ(Texts(*fetch.Find("cpu")), (std::vector<std::string>{"user.value 10", "system.value 3"}));
  // A plugin without lines is kept as an empty list.
  EXPECT_EQ(fetch.Find("iostat")->Type, testsupport::bsontype::kArray);
  EXPECT_TRUE(Texts(*fetch.Find("iostat")).empty());
  EXPECT_EQ(Texts(*inflated.Find("config")->Children.Find("cpu")), (std::vector<std::string>{"user.label user"}));
  EXPECT_EQ(inflated.Find("host")->Data, "db1.example");
  EXPECT_EQ(inflated.Find("timing")->Type, testsupport::bsontype::kDateTime);
  // The millisecond value set on Timing (1500000000123) comes back unchanged as a BSON date.
  EXPECT_EQ(inflated.Find("timing")->DateMillis(), 1500000000123);

  // Settings built from default AgentParams and a base URL; the status posts to whatever
  // MuninMetricsUrl derives from them.
  ConsumerSettings settings = NewConsumerSettings(AgentParams{}, "https://central.example");
  EXPECT_EQ(status.Url(settings), settings.MuninMetricsUrl());
  EXPECT_EQ(status.TypeName(), "*components.MuninStatus");
  // Not empty because Fetch and Config hold entries.
  EXPECT_FALSE(status.Empty());
}

TEST(MuninStatusTest, EmptyMapsAreLeftOutAndAFailedSectionGivesNoBody) {
  MuninStatus status;
  status.host = Record();
  status.Hostname = "db1.example";
  status.Timing = vexo::bson::DateTime{1500000000123};
  // Empty is true with Hostname, host and Timing set, so only the plugin maps decide emptiness.
  EXPECT_TRUE(status.Empty());
  BasicMarsher marshaler;
  testsupport::FakeCompressor compressor;
  auto [body, err] = status.Package(marshaler, compressor);
  ASSERT_EQ(err, nullptr);
  auto [decoded, decode_err] = testsupport::DecodeBody(body);
  ASSERT_EQ(decode_err, nullptr);
  const testsupport::BsonElement& section =
      decoded.Document.Find("munin")->Children.Find("db1.example:24500")->Children.Find("munins")->Children.Elements[0];
  // With both maps empty, fetch and config are left out of the section and only host and timing
  // remain.
  EXPECT_EQ(section.InflatedDocument.Names(), (std::vector<std::string>{"host", "timing"}));

  // Constructed with 1, this fake compressor fails the packaging call, and Package must hand its
  // error back unchanged.
  testsupport::FakeCompressor failing(1);
  auto [nothing, failure] = status.Package(marshaler, failing);
  EXPECT_EQ(failure, failing.failure());
  // A failed section gives no partial body.
  EXPECT_TRUE(nothing.empty());
}

TEST(MuninStatusTest, ThePluginsAreAskedInOrder) {
  // The default plugin list is a fixed, ordered list of three names.
  EXPECT_EQ(defaultMuninPlugins(), (std::vector<std::string>{"cpu", "iostat", "iostat_ios"}));
}

}  // namespace
}  // namespace components
