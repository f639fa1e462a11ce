#include "monitoring-agent/components/link/packageable.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/body_decoder.h"
#include "tests/support/payload_fakes.h"

namespace components {
namespace {

namespace bson = vexo::bson;
using testsupport::BsonBuilder;
namespace bsontype = testsupport::bsontype;

std::string Raw(std::string_view key, int32_t value) { return BsonBuilder().Int32(key, value).Finish(); }

HostSection FullSection(testsupport::FakeMarshaler& marshaler, testsupport::FakeCompressor& compressor) {
  HostSection s;
  s.Host = "db1.example";
  s.Port = 24500;
  s.BuildInfo = bson::RawDocument(Raw("versionArray", 4));
  s.Statuses = {toCompressedBinary(bson::RawDocument(Raw("uptime", 1)), marshaler, compressor).value};
  s.ShardChunkCounts = {toCompressedBinary(bson::RawDocument(Raw("count", 2)), marshaler, compressor).value,
                        toCompressedBinary(bson::RawDocument(Raw("count", 3)), marshaler, compressor).value};
  s.Munins = {toCompressedBinary(bson::RawDocument(Raw("cpu", 4)), marshaler, compressor).value};
  s.ListDatabases = bson::RawDocument(Raw("totalSize", 5));
  s.ProfilerStatuses["app"] = bson::Document{{"was", int32_t{1}}, {"slowms", int32_t{100}}};
  s.ProfilerData["app"] = {bson::RawDocument(Raw("millis", 6)), bson::RawDocument(Raw("millis", 7))};
  s.HostLogs = {HostLogsEntries{{bson::RawValue{bson::Kind::kString, std::string("\x06\x00\x00\x00line1\x00", 10)},
                                 bson::RawValue{bson::kNoKind, Raw("doc", 8)}}}};
  s.DBStats["app"] = bson::RawDocument(Raw("objects", 9));
  s.Top = bson::RawDocument(Raw("totals", 10));
  return s;
}

testsupport::BsonDocument Parse(const std::string& bytes) {
  auto [document, err] = testsupport::ParseBson(bytes);
  EXPECT_EQ(err, nullptr) << (err ? err->Error() : "");
  return document;
}

TEST(PackageableTest, SectionWithOnlyHostAndPortIsTwoElements) {
  HostSection section;
  section.Host = "db1";
  section.Port = 24500;
  BasicMarsher marshaler;
  auto [bytes, err] = marshaler.Encode(section);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(bytes, std::string("\x1d\x00\x00\x00"
                               "\x02host\x00\x04\x00\x00\x00"
                               "db1\x00"
                               "\x10port\x00\xb4\x5f\x00\x00"
                               "\x00",
                               29));
}

TEST(PackageableTest, PortFollowsThePlainIntegerRule) {
  struct Case {
    int64_t port;
    std::string element;
  };
  const Case cases[] = {
      {2147483647, std::string("\x10port\x00\xff\xff\xff\x7f", 10)},
      {2147483648LL, std::string("\x12port\x00\x00\x00\x00\x80\x00\x00\x00\x00", 14)},
      {-2147483649LL, std::string("\x12port\x00\xff\xff\xff\x7f\xff\xff\xff\xff", 14)},
      {0, std::string("\x10port\x00\x00\x00\x00\x00", 10)},
  };
  BasicMarsher marshaler;
  for (const Case& c : cases) {
    HostSection section;
    section.Port = c.port;
    auto [bytes, err] = marshaler.Encode(section);
    ASSERT_EQ(err, nullptr);
    const std::string host_element("\x02host\x00\x01\x00\x00\x00\x00", 11);
    const std::string body = host_element + c.element;
    std::string expected(4, '\0');
    const uint32_t size = static_cast<uint32_t>(4 + body.size() + 1);
    for (int i = 0; i < 4; ++i) expected[i] = static_cast<char>(size >> (8 * i));
    EXPECT_EQ(bytes, expected + body + std::string(1, '\0')) << c.port;
  }
}

TEST(PackageableTest, FullSectionKeepsFieldOrderAndTypes) {
  testsupport::FakeMarshaler marshaler;
  testsupport::FakeCompressor compressor;
  BasicMarsher real;
  auto [bytes, err] = real.Encode(FullSection(marshaler, compressor));
  ASSERT_EQ(err, nullptr);
  auto [decoded, decode_err] = testsupport::DecodeBody(bytes);
  ASSERT_EQ(decode_err, nullptr);
  const testsupport::BsonDocument& doc = decoded.Document;
  EXPECT_EQ(doc.Names(),
            (std::vector<std::string>{"host", "port", "buildInfo", "statuses", "shardChunkCounts", "munins",
                                      "listDatabases", "dbProfiling", "dbProfileData", "logs", "dbstats", "top"}));
  EXPECT_EQ(doc.Find("port")->Type, bsontype::kInt32);
  EXPECT_EQ(doc.Path("buildInfo.versionArray")->Int32(), 4);
  const testsupport::BsonElement* status = doc.Path("statuses.0");
  EXPECT_EQ(status->Type, bsontype::kBinary);
  EXPECT_EQ(status->Subtype, 0);
  EXPECT_TRUE(status->Inflated);
  EXPECT_EQ(doc.Path("statuses.0.uptime")->Int32(), 1);
  EXPECT_EQ(doc.Path("shardChunkCounts.1.count")->Int32(), 3);
  EXPECT_EQ(doc.Path("munins.0.cpu")->Int32(), 4);
  EXPECT_EQ(doc.Path("listDatabases.totalSize")->Int32(), 5);
  EXPECT_EQ(doc.Path("dbProfiling.app")->Children.Names(), (std::vector<std::string>{"was", "slowms"}));
  EXPECT_EQ(doc.Path("dbProfileData.app.1.millis")->Int32(), 7);
  EXPECT_EQ(doc.Path("logs.0")->Children.Names(), (std::vector<std::string>{"entries"}));
  EXPECT_EQ(doc.Path("logs.0.entries.0")->Type, bsontype::kString);
  EXPECT_EQ(doc.Path("logs.0.entries.0")->Data, "line1");
  EXPECT_EQ(doc.Path("logs.0.entries.1")->Type, bsontype::kDocument);
  EXPECT_EQ(doc.Path("dbstats.app.objects")->Int32(), 9);
  EXPECT_EQ(doc.Path("top.totals")->Int32(), 10);
}

// The 5-byte {} is a document, not an empty one.
TEST(PackageableTest, EmptyDocumentIsWrittenButNoBytesAreOmitted) {
  HostSection section;
  section.Host = "h";
  section.BuildInfo = bson::RawDocument(BsonBuilder().Finish());
  section.HostLogs = {HostLogsEntries{}};
  BasicMarsher marshaler;
  auto [bytes, err] = marshaler.Encode(section);
  ASSERT_EQ(err, nullptr);
  const testsupport::BsonDocument doc = Parse(bytes);
  EXPECT_EQ(doc.Names(), (std::vector<std::string>{"host", "port", "buildInfo", "logs"}));
  EXPECT_TRUE(doc.Path("logs.0")->Children.Elements.empty());
}

TEST(PackageableTest, CompressedSectionIsGenericBinaryOfTheEncoding) {
  testsupport::FakeMarshaler marshaler;
  testsupport::FakeCompressor compressor;
  const std::string encoded = Raw("uptime", 42);
  auto [section, err] = toCompressedBinary(bson::RawDocument(encoded), marshaler, compressor);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(section.subtype, bson::kBinaryGeneric);
  EXPECT_EQ(testsupport::Inflate(section.data).value, encoded);
  EXPECT_TRUE(emptyBinary().IsEmpty());
}

TEST(PackageableTest, SectionFailuresGiveTheEmptySectionAndTheErrorUnchanged) {
  {
    testsupport::FakeMarshaler marshaler(1);
    testsupport::FakeCompressor compressor;
    auto [section, err] = toCompressedBinary(bson::RawDocument(Raw("a", 1)), marshaler, compressor);
    EXPECT_EQ(section, emptyBinary());
    EXPECT_EQ(err, marshaler.failure());
    EXPECT_EQ(compressor.compresses, 0);
  }
  {
    testsupport::FakeMarshaler marshaler;
    testsupport::FakeCompressor compressor(1);
    auto [section, err] = toCompressedBinary(bson::RawDocument(Raw("a", 1)), marshaler, compressor);
    EXPECT_EQ(section, emptyBinary());
    EXPECT_EQ(err, compressor.failure());
  }
}

TEST(PackageableTest, WholeCompressedBodiesInflateToOneDocument) {
  struct Case {
    const char* name;
    bool bare;
    const char* section_path;
  };
  const Case cases[] = {
      {"under hosts", false, "hosts.db1:24500"},
      {"bare, for database statistics", true, "db1:24500"},
  };
  for (const Case& c : cases) {
    testsupport::FakeMarshaler marshaler;
    testsupport::FakeCompressor compressor;
    HostSection section = FullSection(marshaler, compressor);
    auto [body, err] = c.bare ? wholeCompressedBareHostBody("db1:24500", section, marshaler, compressor)
                              : wholeCompressedHostBody("db1:24500", section, marshaler, compressor);
    ASSERT_EQ(err, nullptr) << c.name;
    EXPECT_EQ(static_cast<uint8_t>(body[0]), 0x78) << c.name;
    auto [inflated, inflate_err] = testsupport::Inflate(body);
    ASSERT_EQ(inflate_err, nullptr) << c.name;
    ASSERT_GE(inflated.size(), 4u);
    const uint32_t prefix = static_cast<uint8_t>(inflated[0]) | static_cast<uint8_t>(inflated[1]) << 8 |
                            static_cast<uint8_t>(inflated[2]) << 16 |
                            static_cast<uint32_t>(static_cast<uint8_t>(inflated[3])) << 24;
    EXPECT_EQ(prefix, inflated.size()) << c.name;

    auto [decoded, decode_err] = testsupport::DecodeBody(body);
    ASSERT_EQ(decode_err, nullptr) << c.name;
    EXPECT_EQ(decoded.Kind, testsupport::BodyKind::WholeCompressed);
    EXPECT_EQ(decoded.Document.Elements.size(), 1u) << c.name;
    const testsupport::BsonElement* host = decoded.Document.Path(std::string(c.section_path) + ".host");
    ASSERT_NE(host, nullptr) << c.name << ": " << decoded.Document.Describe();
    EXPECT_EQ(host->Data, "db1.example");
    EXPECT_EQ(decoded.Document.Path(std::string(c.section_path) + ".dbstats.app.objects")->Int32(), 9);
  }
}

// A server reply spanning `levels` levels ({d: {d: ... {}}}), written without the agent's codec.
std::string DeepReply(int levels) {
  std::string bytes = BsonBuilder().Finish();
  for (int level = 2; level <= levels; ++level) bytes = BsonBuilder().Document("d", bytes).Finish();
  return bytes;
}

// The depth limit holds for the whole body whichever field a server reply is embedded through: a reply that fits
// gives a body exactly at the limit that decodes; one level more, or a reply at the limit by itself, fails the
// packaging with the error of the profiling statuses, whose documents the builder opens level by level.
TEST(PackageableTest, EmbeddedRepliesCountTowardsTheDepthLimitOfTheWholeBody) {
  struct Case {
    const char* name;
    bool bare;
    // The level the reply's own document sits at in the body.
    int level;
    std::function<void(HostSection&, const std::string& reply)> embed;
  };
  const Case cases[] = {
      {"dbProfiling", false, 5,
       [](HostSection& s, const std::string& reply) {
         s.ProfilerStatuses["app"] = bson::Document::Decode(reply).value;
       }},
      {"buildInfo", false, 4, [](HostSection& s, const std::string& reply) { s.BuildInfo = bson::RawDocument(reply); }},
      {"listDatabases", false, 4,
       [](HostSection& s, const std::string& reply) { s.ListDatabases = bson::RawDocument(reply); }},
      {"top", false, 4, [](HostSection& s, const std::string& reply) { s.Top = bson::RawDocument(reply); }},
      {"dbProfileData", false, 6,
       [](HostSection& s, const std::string& reply) { s.ProfilerData["app"] = {bson::RawDocument(reply)}; }},
      {"logs", false, 7,
       [](HostSection& s, const std::string& reply) {
         s.HostLogs = {HostLogsEntries{{bson::RawValue{bson::Kind::kDocument, reply}}}};
       }},
      {"dbstats", true, 4,
       [](HostSection& s, const std::string& reply) { s.DBStats["app"] = bson::RawDocument(reply); }},
  };
  BasicMarsher marshaler;
  testsupport::FakeCompressor compressor;
  const auto body = [&](const Case& c, const std::string& reply) {
    HostSection section;
    section.Host = "db1.example";
    section.Port = 24500;
    c.embed(section, reply);
    return c.bare ? wholeCompressedBareHostBody("db1:24500", std::move(section), marshaler, compressor)
                  : wholeCompressedHostBody("db1:24500", std::move(section), marshaler, compressor);
  };
  // The message of a StackError, without its call sites.
  const auto message = [](const vantrel::Error& err) {
    const auto* stack = dynamic_cast<const vantrel::StackError*>(err.get());
    return stack ? stack->Message : "not a StackError: " + err->Error();
  };
  const vantrel::Error profiler_err = body(cases[0], DeepReply(bson::kMaxDepth)).err;
  ASSERT_NE(profiler_err, nullptr);
  EXPECT_EQ(message(profiler_err), "Failure marshalling to BSON: Err: nesting deeper than 100 levels");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fits = bson::kMaxDepth - c.level + 1;
    auto [posted, err] = body(c, DeepReply(fits));
    ASSERT_EQ(err, nullptr) << err->Error();
    auto [decoded, decode_err] = testsupport::DecodeBody(posted);
    EXPECT_EQ(decode_err, nullptr) << decode_err->Error();
    auto [inflated, inflate_err] = testsupport::Inflate(posted);
    ASSERT_EQ(inflate_err, nullptr);
    EXPECT_EQ(bson::Document::Decode(inflated).err, nullptr);
    EXPECT_NE(bson::Validate(inflated, bson::kMaxDepth - 1), nullptr) << "the body is not at the limit";

    for (const int levels : {fits + 1, bson::kMaxDepth}) {
      auto [none, too_deep] = body(c, DeepReply(levels));
      ASSERT_NE(too_deep, nullptr) << levels;
      EXPECT_EQ(message(too_deep), message(profiler_err)) << levels;
      EXPECT_TRUE(none.empty());
    }
  }
}

TEST(PackageableTest, SectionedBodiesArePlainBson) {
  for (HostPingGroup group : {HostPingGroup::Hosts, HostPingGroup::Munin}) {
    testsupport::FakeMarshaler marshaler;
    testsupport::FakeCompressor compressor;
    HostSection section;
    section.Host = "db1";
    section.Port = 24501;
    section.Statuses = {toCompressedBinary(bson::RawDocument(Raw("uptime", 1)), marshaler, compressor).value};
    const int compresses_before = compressor.compresses;
    auto [body, err] = sectionedHostBody("db1:24501", section, group, marshaler);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(compressor.compresses, compresses_before) << "a sectioned body is not compressed as a whole";
    const std::string outer = group == HostPingGroup::Hosts ? "hosts" : "munin";
    const std::string expected_section =
        BsonBuilder()
            .String("host", "db1")
            .Int32("port", 24501)
            .Array("statuses", BsonBuilder().Binary("0", 0, section.Statuses[0].data).Finish())
            .Finish();
    EXPECT_EQ(body,
              BsonBuilder().Document(outer, BsonBuilder().Document("db1:24501", expected_section).Finish()).Finish());
    auto [decoded, decode_err] = testsupport::DecodeBody(body);
    ASSERT_EQ(decode_err, nullptr);
    EXPECT_EQ(decoded.Kind, testsupport::BodyKind::Plain);
    EXPECT_EQ(decoded.Document.Path(outer + ".db1:24501.statuses.0.uptime")->Int32(), 1);
  }
}

TEST(PackageableTest, BodyBuildersReturnTheFirstErrorAndNoBody) {
  HostSection section;
  section.Host = "h";
  testsupport::FakeCompressor compressor;
  testsupport::FakeMarshaler failing_marshaler(1);
  auto [whole, whole_err] = wholeCompressedHostBody("h:1", section, failing_marshaler, compressor);
  EXPECT_EQ(whole, "");
  EXPECT_EQ(whole_err, failing_marshaler.failure());
  EXPECT_EQ(compressor.compresses, 0);
  testsupport::FakeMarshaler failing_marshaler_too(1);
  auto [sectioned, sectioned_err] = sectionedHostBody("h:1", section, HostPingGroup::Munin, failing_marshaler_too);
  EXPECT_EQ(sectioned, "");
  EXPECT_EQ(sectioned_err, failing_marshaler_too.failure());

  testsupport::FakeMarshaler marshaler;
  testsupport::FakeCompressor failing_compressor(1);
  auto [body, err] = wholeCompressedBareHostBody("h:1", section, marshaler, failing_compressor);
  EXPECT_EQ(body, "");
  EXPECT_EQ(err, failing_compressor.failure());
}

// A payload of the kind the collectors define.
class SamplePayload final : public Packageable {
 public:
  bool Empty() const override { return false; }
  vantrel::Result<std::string> Package(Marshaler& marshaler, Compressor& compressor) override {
    HostSection section;
    section.Host = "h";
    return wholeCompressedHostBody("h:1", std::move(section), marshaler, compressor);
  }
  std::string Url(const ConsumerSettings& settings) const override { return settings.TopUrl(); }
  std::string TypeName() const override { return "Top"; }
};

TEST(PackageableTest, PayloadsNameThemselvesForPercentT) {
  std::shared_ptr<Packageable> payload = std::make_shared<SamplePayload>();
  EXPECT_EQ(vantrel::Sprintf("Received %T packageable", payload), "Received Top packageable");
  EXPECT_EQ(vantrel::Sprintf("Dropping %T entry.", *payload), "Dropping Top entry.");
  BasicMarsher marshaler;
  testsupport::FakeCompressor compressor;
  auto [body, err] = payload->Package(marshaler, compressor);
  ASSERT_EQ(err, nullptr);
  EXPECT_NE(testsupport::DecodeBody(body).value.Document.Path("hosts.h:1.host"), nullptr);
}

}  // namespace
}  // namespace components
