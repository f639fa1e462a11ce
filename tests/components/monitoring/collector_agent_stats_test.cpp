// The agent statistics result: its body as an independent decoder reads it, its text form (JSON, no secrets),
// and the collection kind.
#include "monitoring-agent/components/monitoring/collector_agent_stats.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/body_decoder.h"
#include "tests/support/payload_fakes.h"
#include "tests/support/scoped_environment.h"

namespace components {
namespace {

using namespace std::chrono_literals;
namespace bson = vexo::bson;

// Identity gives every test the same parameters; the hostname argument lets a case drop the
// "hostname" element, and Key and SessionKey are the exact strings the text-form test searches for
// to prove they never appear.
AgentParams Identity(std::string hostname = "web1") {
  AgentParams params;
  params.RuntimeVersion = "g++ 12.2";
  params.Key = "0123456789abcdef-api-key";
  params.GroupId = "group1";
  params.Hostname = std::move(hostname);
  params.FullHostname = "web1.example.org";
  params.Version = "6.0.0.381";
  params.SessionKey = "5e55107c0ffee5e55107c0ffee5e5510";
  params.SrcVersion = std::string(40, '0');
  params.NumCPUs = 8;
  params.MaxProcs = 8;
  return params;
}

// The readings are fixed: 12 running tasks and default memory and syscall stats, so the "tasks"
// element is known in advance; the stats are tied to the caller's clock.
std::shared_ptr<GlobalStats> FixedGlobalStats(vantrel::Clock& clock) {
  ProcessReadings readings;
  readings.runningTasks = [] { return int64_t{12}; };
  readings.memoryStats = [] { return MemoryStats{}; };
  readings.syscallStats = [] { return SyscallStats{}; };
  return NewGlobalStats(false, clock, readings);
}

class AgentStatsTest : public ::testing::Test {
 protected:
  vantrel::FakeClock clock_;
  // stats_ is built from clock_ in its initializer, which works only because clock_ is declared
  // first and so is constructed first.
  std::shared_ptr<GlobalStats> stats_ = FixedGlobalStats(clock_);
};

// With an empty hostname the "hostname" element is left out entirely rather than sent as an empty
// string; the other elements keep their order.
TEST_F(AgentStatsTest, TheBodyIsTheWholeCompressedPingInItsElementOrder) {
  const struct {
    std::string hostname;
    std::vector<std::string> names;
  } cases[] = {
      {"web1", {"hostname", "key", "version", "agentStats"}},
      {"", {"key", "version", "agentStats"}},
  };
  for (const auto& c : cases) {
    AgentStats stats(Identity(c.hostname), stats_);
    BasicMarsher marshaler;
    testsupport::FakeCompressor compressor;
    // Package marshals and compresses the ping; the body is then read back by the test decoder,
    // not by the code under test.
    auto [body, err] = stats.Package(marshaler, compressor);
    ASSERT_EQ(err, nullptr) << err->Error();
    auto [decoded, decodeErr] = testsupport::DecodeBody(body);
    ASSERT_EQ(decodeErr, nullptr) << decodeErr->Error();
    // WholeCompressed means the entire ping document sits in one compressed block.
    EXPECT_EQ(decoded.Kind, testsupport::BodyKind::WholeCompressed);
    const testsupport::BsonDocument& ping = decoded.Document;
    EXPECT_EQ(ping.Names(), c.names) << ping.Describe();
    if (!c.hostname.empty()) {
      EXPECT_EQ(ping.Find("hostname")->Data, "web1");
    }
    EXPECT_EQ(ping.Find("key")->Data, "0123456789abcdef-api-key");
    EXPECT_EQ(ping.Find("version")->Data, "6.0.0.381");
    const testsupport::BsonElement* document = ping.Find("agentStats");
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->Type, testsupport::bsontype::kDocument);
    EXPECT_EQ(document->Children.Names(), (std::vector<std::string>{"uptime", "sampleTime", "tasks", "numcpus",
                                                                    "maxprocs", "memory", "global"}));
    // runningTasks returns an int64_t, yet the element reads back as Int32 12.
    EXPECT_EQ(ping.Path("agentStats.tasks")->Int32(), 12);
    // sampleTime is stored as a BSON datetime, not as a number or a string.
    EXPECT_EQ(ping.Path("agentStats.sampleTime")->Type, testsupport::bsontype::kDateTime);
  }
  // The group id goes into the path; ah carries FullHostname, ahs Hostname, av Version and sk
  // SessionKey. The base ends in a slash, and only one slash comes before "ping".
  EXPECT_EQ(AgentStats(Identity(), stats_).Url(NewConsumerSettings(Identity(), "https://central.example/")),
            "https://central.example/ping/v2/group1/metrics/agent?ah=web1.example.org&ahs=web1&av=6.0.0.381&"
            "sk=5e55107c0ffee5e55107c0ffee5e5510");
}

TEST_F(AgentStatsTest, PackagingFailuresComeBackWithoutABody) {
  BasicMarsher marshaler;
  // This compressor fails, and Package must hand back exactly the error it reports.
  testsupport::FakeCompressor failing(1);
  auto [body, err] = AgentStats(Identity(), stats_).Package(marshaler, failing);
  EXPECT_EQ(err, failing.failure());
  EXPECT_TRUE(body.empty());

  // With no GlobalStats the result is Empty, and Package still fails with an empty body, even with
  // a working compressor.
  AgentStats without(Identity(), nullptr);
  EXPECT_TRUE(without.Empty());
  EXPECT_FALSE(AgentStats(Identity(), stats_).Empty());
  testsupport::FakeCompressor compressor;
  auto [nothing, missing] = without.Package(marshaler, compressor);
  EXPECT_NE(missing, nullptr);
  EXPECT_TRUE(nothing.empty());
}

TEST_F(AgentStatsTest, TheTextFormShowsTheIdentityWithoutSecretsAndTheDocumentAsJson) {
  const std::string text = AgentStats(Identity(), stats_).String();
  EXPECT_EQ(text.find("0123456789abcdef-api-key"), std::string::npos) << text;
  EXPECT_EQ(text.find("5e55107c0ffee5e55107c0ffee5e5510"), std::string::npos) << text;

  // Key and SessionKey read "<redacted>"; every other field is printed as set, numbers unquoted.
  const std::string params =
      "AgentParams{RuntimeVersion:\"g++ 12.2\", Key:\"<redacted>\", GroupId:\"group1\", Hostname:\"web1\", "
      "FullHostname:\"web1.example.org\", Version:\"6.0.0.381\", SessionKey:\"<redacted>\", SrcVersion:\"" +
      std::string(40, '0') + "\", NumCPUs:8, MaxProcs:8}";
  const std::string head = "AgentStats{params:" + params + ", globalStats:";
  ASSERT_TRUE(text.starts_with(head)) << text;
  ASSERT_TRUE(text.ends_with("}")) << text;

  // The text between the head and the final "}" must parse as JSON. Its length is the full size
  // minus the head minus one closing brace.
  const nlohmann::json json = nlohmann::json::parse(text.substr(head.size(), text.size() - head.size() - 1));
  ASSERT_TRUE(json.is_array());
  std::vector<std::string> names;
  for (const nlohmann::json& element : json) {
    // Each element becomes an object with exactly two keys, Name and Value, kept in document
    // order.
    ASSERT_EQ(element.size(), 2u);
    names.push_back(element.at("Name").get<std::string>());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"uptime", "sampleTime", "tasks", "numcpus", "maxprocs", "memory",
                                             "global"}));
  EXPECT_EQ(json[2]["Value"], 12);
  // The time zone is not fixed here, so the pattern accepts either "Z" or a numeric offset after
  // the milliseconds.
  EXPECT_TRUE(std::regex_match(json[1]["Value"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))")))
      << json[1]["Value"];
  // Nested documents take the same form.
  EXPECT_EQ(json[5]["Value"][0]["Name"], "alloc");
  // "global" holds a nested document whose first element is "metrics".
  EXPECT_EQ(json[6]["Value"][0]["Name"], "metrics");

  // Empty secrets show as empty.
  AgentParams anonymous = Identity();
  // Cleared secrets print as empty quotes, not "<redacted>", as the two searches below check.
  anonymous.Key.clear();
  anonymous.SessionKey.clear();
  EXPECT_NE(AgentParamsRedactedText(anonymous).find("Key:\"\", GroupId"), std::string::npos);
  EXPECT_NE(AgentParamsRedactedText(anonymous).find("SessionKey:\"\", SrcVersion"), std::string::npos);
}

// Sets the time zone for one test.
class TimeZone {
 public:
  // tzset is called after TZ changes so the C library's local-time conversions read the new zone.
  explicit TimeZone(const std::string& zone) {
    environment_.Set("TZ", zone);
    tzset();
  }
  ~TimeZone() { tzset(); }

 private:
  testsupport::ScopedEnvironment environment_;
};

TEST(AgentStatsDocumentText, JsonWhereItCanHoldEveryValueElseThePlainForm) {
  // Under UTC the datetime prints with a "Z" suffix.
  const TimeZone utc("UTC");
  // The values span an int64 beyond int32 range, a nested document, an array with a null, a double
  // and a datetime. Documents become arrays of Name/Value objects, arrays stay plain JSON arrays,
  // and 1500000000123 ms prints as "2017-07-14T02:40:00.123Z".
  const bson::Document nested{{"a", int32_t{1}},
                              {"b", bson::Document{{"c", int64_t{5000000000}}, {"d", "text"}}},
                              {"e", bson::Array{true, bson::Value()}},
                              {"f", 0.5},
                              {"g", bson::DateTime{1500000000123}}};
  EXPECT_EQ(AgentStatsDocumentText(nested),
            R"([{"Name":"a","Value":1},{"Name":"b","Value":[{"Name":"c","Value":5000000000},{"Name":"d","Value":"text"}]},)"
            R"({"Name":"e","Value":[true,null]},{"Name":"f","Value":0.5},{"Name":"g","Value":"2017-07-14T02:40:00.123Z"}])");

  // A NaN cannot be held in JSON, so the whole text falls back to the plain "[{name value} ...]"
  // form, not just the nested element.
  const bson::Document notJson{{"a", int32_t{1}},
                               {"b", bson::Document{{"c", std::numeric_limits<double>::quiet_NaN()}}},
                               {"g", bson::DateTime{1500000000123}}};
  EXPECT_EQ(AgentStatsDocumentText(notJson), "[{a 1} {b [{c NaN}]} {g 2017-07-14T02:40:00.123Z}]");
  // A binary value prints as "<binary>" in the plain form.
  EXPECT_EQ(AgentStatsDocumentText(bson::Document{{"bin", bson::Binary{0, "xy"}}}), "[{bin <binary>}]");
  // An empty document gives "[]".
  EXPECT_EQ(AgentStatsDocumentText(bson::Document{}), "[]");
}

// The zones are POSIX TZ strings, whose sign runs opposite to the printed offset. "UTC-1" is one
// hour east: 02:40 becomes 03:40+01:00. "UTC+5:30" goes back 5h30 to 21:10 of the day before.
TEST(AgentStatsDocumentText, PointsInTimeCarryTheLocalOffset) {
  const struct {
    std::string zone;
    int64_t millis;
    std::string text;
  } cases[] = {
      {"UTC-1", 1500000000123, "2017-07-14T03:40:00.123+01:00"},
      {"UTC+5:30", 1500000000999, "2017-07-13T21:10:00.999-05:30"},
      // Before 1970 the milliseconds still count forward from the second.
      {"UTC", -1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    // The zone is set again for each case and held only for that iteration.
    const TimeZone zone(c.zone);
    EXPECT_EQ(AgentStatsDocumentText(bson::Document{{"t", bson::DateTime{c.millis}}}),
              R"([{"Name":"t","Value":")" + c.text + R"("}])")
        << c.zone;
  }
}

// The interval is 60000 ms whether the host is null or not.
TEST(AgentStatsCollectable, CollectsAFreshResultEveryMinuteForAnyHost) {
  vantrel::FakeClock clock;
  auto stats = FixedGlobalStats(clock);
  AgentStatsCollectable collectable(Identity(), stats);
  EXPECT_EQ(collectable.Name(), "agent stats");
  EXPECT_EQ(collectable.Interval(nullptr), 60000);
  EXPECT_EQ(collectable.Interval(std::make_shared<const Host>()), 60000);
  auto [first, err] = collectable.Collect(nullptr);
  ASSERT_EQ(err, nullptr);
  auto [second, err2] = collectable.Collect(nullptr);
  ASSERT_EQ(err2, nullptr);
  // Each Collect gives a new result object, not a cached one.
  EXPECT_NE(first, second);
  auto result = std::dynamic_pointer_cast<AgentStats>(first);
  ASSERT_NE(result, nullptr);
  // The result shares the collectable's GlobalStats pointer, not a copy.
  EXPECT_EQ(result->GlobalStats, stats);
  EXPECT_EQ(result->agentParams.Key, Identity().Key);
  EXPECT_EQ(result->TypeName(), "*components.AgentStats");
}

}  // namespace
}  // namespace components
