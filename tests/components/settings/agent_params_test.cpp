/*
 * Tests ConsumerSettings, which builds the agent's endpoint URLs from AgentParams and a base URL,
 * together with query escaping, session keys and build identity. NewConsumerSettings trims
 * trailing slashes from the base and joins the base, path and group by plain concatenation,
 * followed by a sorted, escaped query. ConfUrl and LogoutUrl also add sv and read MANAGED_AGENT
 * each time they are called, so changes to the environment after construction still show. The
 * fixture clears MANAGED_AGENT before each test.
 */
#include "monitoring-agent/components/settings/agent_params.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "tests/support/scoped_environment.h"

namespace components {
namespace {

// Starts without MANAGED_AGENT and restores it afterwards.
class ConsumerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { environment_.Unset("MANAGED_AGENT"); }

  // GroupId holds "%s" and "%d" to show that URLs are concatenated, not formatted. FullHostname,
  // Hostname, Version and SessionKey become ah, ahs, av and sk, and the space in "db
  // host.example.test" becomes "+". SrcVersion appears only as sv in the conf and logout URLs.
  static AgentParams Params() {
    AgentParams params;
    params.RuntimeVersion = RuntimeVersionText();
    params.Key = "secret-api-key";
    params.GroupId = "5f0a%sgroup%d";
    params.Hostname = "db-host";
    params.FullHostname = "db host.example.test";
    params.Version = std::string(kAgentVersion);
    params.SessionKey = "0123456789abcdef0123456789abcdef";
    params.SrcVersion = "89abcdef0123456789abcdef0123456789abcdef";
    params.NumCPUs = 8;
    params.MaxProcs = 8;
    return params;
  }

  testsupport::ScopedEnvironment environment_;
};

// "%20" and "%s" in the base must come through literally.
constexpr char kBase[] = "https://kzm.example.test/a%20b%s";
constexpr char kGroup[] = "5f0a%sgroup%d";
// Expected query of the prepared URLs, with keys in sorted order: ah, ahs, av, sk.
constexpr char kAgentQuery[] = "ah=db+host.example.test&ahs=db-host&av=6.0.0.381&sk=0123456789abcdef0123456789abcdef";

TEST_F(ConsumerSettingsTest, PreparedUrlsKeepPercentSignsOfBaseAndGroup) {
  // The appended "//" must be trimmed before the paths are joined.
  const ConsumerSettings settings = NewConsumerSettings(Params(), std::string(kBase) + "//");
  const std::string ping = std::string(kBase) + "/ping/v2/" + kGroup;
  const std::string query = kAgentQuery;
  EXPECT_EQ(settings.DiscoveryUrl(), ping + "?" + query);
  EXPECT_EQ(settings.AgentLogUrl(), std::string(kBase) + "/agentlog/v3/catch/" + kGroup + "?" + query);
  EXPECT_EQ(settings.DBStatsUrl(), ping + "/dbstats?" + query);
  EXPECT_EQ(settings.HostLogsUrl(), ping + "/hostlogs?" + query);
  EXPECT_EQ(settings.ProfilerUrl(), ping + "/profiler?" + query);
  EXPECT_EQ(settings.TopUrl(), ping + "/top?" + query);
  EXPECT_EQ(settings.StatusMetricsUrl(), ping + "/metrics/status?" + query);
  EXPECT_EQ(settings.MuninMetricsUrl(), ping + "/metrics/munin?" + query);
  EXPECT_EQ(settings.AgentMetricsUrl(), ping + "/metrics/agent?" + query);
  EXPECT_EQ(settings.ListDatabasesUrl(), ping + "/listdatabases?" + query);
  // The cluster id is inserted as given, so "%v" stays literal.
  EXPECT_EQ(settings.ShardChunksUrl("5f0b%v"), ping + "/metrics/clusters/5f0b%v/shardchunks?" + query);
}

// ConfUrl puts "am=true&" before the query, and both URLs add sv. An empty MANAGED_AGENT adds
// nothing, while a non-empty one adds mf, escaped ("kube op/1%" becomes "kube+op%2F1%25") and
// sorted between av and sk.
TEST_F(ConsumerSettingsTest, ConfigurationAndLogoutQueriesFollowManagedAgent) {
  const ConsumerSettings settings = NewConsumerSettings(Params(), kBase);
  const std::string conf = std::string(kBase) + "/conf/v5/" + kGroup + "?am=true&";
  const std::string logout = std::string(kBase) + "/conf/v5/" + kGroup + "/logout?";
  const std::string withoutManaged =
      "ah=db+host.example.test&ahs=db-host&av=6.0.0.381&sk=0123456789abcdef0123456789abcdef"
      "&sv=89abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(settings.ConfUrl(), conf + withoutManaged);
  EXPECT_EQ(settings.LogoutUrl(), logout + withoutManaged);

  // The last argument 1 overwrites any value already set.
  setenv("MANAGED_AGENT", "", 1);
  EXPECT_EQ(settings.ConfUrl(), conf + withoutManaged);

  setenv("MANAGED_AGENT", "kube op/1%", 1);
  const std::string withManaged =
      "ah=db+host.example.test&ahs=db-host&av=6.0.0.381&mf=kube+op%2F1%25&sk=0123456789abcdef0123456789abcdef"
      "&sv=89abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(settings.ConfUrl(), conf + withManaged);
  EXPECT_EQ(settings.LogoutUrl(), logout + withManaged);
  // The prepared URLs never carry sv or mf.
  EXPECT_EQ(settings.DiscoveryUrl().find("sv="), std::string::npos);
  EXPECT_EQ(settings.DiscoveryUrl().find("mf="), std::string::npos);
}

TEST_F(ConsumerSettingsTest, TrailingSlashesOfTheBaseAreRemoved) {
  const struct {
    const char* base;
    const char* discovery;
  } cases[] = {
      {"http://h", "http://h/ping/v2/"},
      {"http://h/", "http://h/ping/v2/"},
      {"http://h//", "http://h/ping/v2/"},
      {"http://h/x///", "http://h/x/ping/v2/"},
  };
  for (const auto& c : cases) {
    const ConsumerSettings settings = NewConsumerSettings(Params(), c.base);
    EXPECT_EQ(settings.DiscoveryUrl(), c.discovery + std::string(kGroup) + "?" + kAgentQuery) << c.base;
  }
}

// AgentParams() returns the identity the settings were built from, field for field.
TEST_F(ConsumerSettingsTest, KeepsACopyOfTheIdentity) {
  const ConsumerSettings settings = NewConsumerSettings(Params(), kBase);
  const AgentParams copy = settings.AgentParams();
  EXPECT_EQ(copy.Key, "secret-api-key");
  EXPECT_EQ(copy.GroupId, kGroup);
  EXPECT_EQ(copy.MaxProcs, 8);
}

// Letters, digits and "-_.~" stay; a space becomes "+"; every other byte, including UTF-8 and
// control bytes, becomes "%" followed by two upper-case hex digits.
TEST(QueryEscape, EscapesAllButUnreservedBytes) {
  const struct {
    const char* value;
    const char* escaped;
  } cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"}, {"a b", "a+b"}, {"/?&=#%+:@", "%2F%3F%26%3D%23%25%2B%3A%40"},
      {"h\xC3\xA9te", "h%C3%A9te"}, {"", ""},       {"\x01\x7f", "%01%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.value), c.escaped) << c.value;
}

// Keys are sorted and values escaped; an empty map gives an empty string.
TEST(QueryEscape, EncodeQuerySortsByKey) {
  EXPECT_EQ(EncodeQuery({{"sk", "k"}, {"ah", "a b"}, {"av", "1"}, {"ahs", "s"}}), "ah=a+b&ahs=s&av=1&sk=k");
  EXPECT_EQ(EncodeQuery({}), "");
}

// Each key is 32 lower-case hex digits, and two calls give different keys.
TEST(SessionKey, ThirtyTwoLowerCaseHexDigitsNewEachTime) {
  auto [first, err] = newSessionKey();
  ASSERT_EQ(err, nullptr) << err->Error();
  auto [second, err2] = newSessionKey();
  ASSERT_EQ(err2, nullptr);
  const std::regex hex("[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(first, hex)) << first;
  EXPECT_TRUE(std::regex_match(second, hex)) << second;
  EXPECT_NE(first, second);
}

// The revision is 40 lower-case hex digits, and the runtime version text is not empty.
TEST(BuildIdentity, SourceRevisionIsFortyHexDigits) {
  EXPECT_TRUE(std::regex_match(SourceRevision(), std::regex("[0-9a-f]{40}"))) << SourceRevision();
  EXPECT_FALSE(RuntimeVersionText().empty());
}

}  // namespace
}  // namespace components
