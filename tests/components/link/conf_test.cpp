/*
 * Tests the agent's configuration model: the host type predicates, host addressing and
 * authentication checks, the discovery interval taken from options, decoding of the BSON
 * configuration document by DecodeConf, completion by CompleteConf, the text renderings, and two
 * predicates over server replies. Documents are built both with the agent's DocumentBuilder and
 * with the test-support BsonBuilder, so a fault shared by the agent's encoder and decoder still
 * shows. Failed decodes must leave no partly filled Conf. CompleteConf must fill host intervals
 * and mark the listed routers while leaving the decoded Conf it was given unchanged.
 */
#include "monitoring-agent/components/link/conf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/settings/settings.h"
#include "tests/support/body_decoder.h"
#include "vexo/bson/bson.h"

namespace components {
namespace {

using namespace std::chrono_literals;
using testsupport::BsonBuilder;
using vexo::bson::DocumentBuilder;

// Fails the test if the builder reports an error, but returns the bytes either way.
std::string Bytes(DocumentBuilder& builder) {
  auto [bytes, err] = builder.Finish();
  EXPECT_EQ(err, nullptr);
  return bytes;
}

// A nullopt argument models an absent types element and an empty vector a present but empty one;
// the tests below show the two give different answers.
HostType Types(std::optional<std::vector<int64_t>> codes) { return HostType{std::move(codes)}; }

// Rows show that absent codes make all four predicates false, an empty list is data-bearing only,
// and a list holding 9, or only 2, is not data-bearing.
TEST(HostType, Tests) {
  const struct {
    std::optional<std::vector<int64_t>> codes;
    bool configSvr, masterSlave, arbiter, dataBearing;
  } cases[] = {
      {std::nullopt, false, false, false, false},
      {std::vector<int64_t>{}, false, false, false, true},
      {std::vector<int64_t>{1, 9}, false, false, true, false},
      {std::vector<int64_t>{2}, false, false, false, false},
      {std::vector<int64_t>{3}, true, false, false, true},
      {std::vector<int64_t>{16}, true, false, false, true},
      {std::vector<int64_t>{1, 17}, true, false, false, true},
      {std::vector<int64_t>{11}, false, true, false, true},
      {std::vector<int64_t>{12}, false, true, false, true},
      {std::vector<int64_t>{1, 4, 5}, false, false, false, true},
  };
  for (const auto& c : cases) {
    const HostType types = Types(c.codes);
    // Puts the codes into every failure message so the failing row can be identified.
    SCOPED_TRACE(c.codes ? ::testing::PrintToString(*c.codes) : "absent");
    EXPECT_EQ(types.IsAnyConfigSvr(), c.configSvr);
    EXPECT_EQ(types.IsMasterSlave(), c.masterSlave);
    EXPECT_EQ(types.IsArbiter(), c.arbiter);
    EXPECT_EQ(types.IsDataBearing(), c.dataBearing);
  }
}

TEST(Host, AddressesAndNames) {
  Host host;
  host.Hostname = "db1.example.net";
  host.Port = 24500;
  EXPECT_EQ(host.HostnameAndPort(), "db1.example.net:24500");
  EXPECT_EQ(host.Name(), "db1.example.net:24500");
  // Non-positive Munin ports 0 and -1 both fall back to 4949, while the positive 5000 below is
  // used as given.
  for (int64_t muninPort : {0, -1}) {
    host.MuninPort = muninPort;
    EXPECT_EQ(host.HostnameAndMuninPort(), "db1.example.net:4949");
  }
  host.MuninPort = 5000;
  EXPECT_EQ(host.HostnameAndMuninPort(), "db1.example.net:5000");
}

// Any one global or per-host user or password is enough. With none of them the mechanism decides:
// empty and SCRAM-SHA-1 give false, the other listed names give true, and the match is case
// sensitive, so "plain" gives false.
TEST(Host, AuthPresent) {
  const struct {
    const char* globalUser;
    const char* globalPassword;
    const char* user;
    const char* password;
    const char* mechanism;
    bool expected;
  } cases[] = {
      {"", "", "", "", "", false},
      {"", "", "", "", "SCRAM-SHA-1", false},
      {"", "", "", "", "PLAIN", true},
      {"", "", "", "", "GSSAPI", true},
      {"", "", "", "", "QUARNDB-X509", true},
      {"", "", "", "", "plain", false},
      {"admin", "", "", "", "", true},
      {"", "secret", "", "", "", true},
      {"", "", "monitor", "", "", true},
      {"", "", "", "secret", "", true},
  };
  for (const auto& c : cases) {
    Settings settings;
    // Global credentials come from raw settings keys, apart from the host fields.
    settings.rawSettings["globalAuthUsername"] = c.globalUser;
    settings.rawSettings["globalAuthPassword"] = c.globalPassword;
    Host host;
    host.Username = c.user;
    host.Password = c.password;
    host.AuthMechanism = c.mechanism;
    EXPECT_EQ(host.AuthPresent(settings), c.expected)
        << c.globalUser << "/" << c.globalPassword << "/" << c.user << "/" << c.password << "/" << c.mechanism;
  }
}

// An empty status and "ACTIVE" count as active, while "DELETED" and lowercase "active" do not.
// Profiler and top each need a data-bearing host as well as their own flag.
TEST(Host, ActiveAndCollectionSwitches) {
  Host host;
  EXPECT_TRUE(host.IsActive());
  host.Status = "ACTIVE";
  EXPECT_TRUE(host.IsActive());
  host.Status = "DELETED";
  EXPECT_FALSE(host.IsActive());
  host.Status = "active";
  EXPECT_FALSE(host.IsActive());

  host.Profiler = true;
  host.Top = true;
  // Absent types are not data-bearing, so the two flags alone are not enough.
  EXPECT_FALSE(host.ProfilerEnabled()) << "types absent: not data-bearing";
  EXPECT_FALSE(host.TopEnabled());
  host.Types = Types(std::vector<int64_t>{});
  EXPECT_TRUE(host.ProfilerEnabled());
  EXPECT_TRUE(host.TopEnabled());
  host.Types = Types(std::vector<int64_t>{2});
  EXPECT_FALSE(host.ProfilerEnabled());
  EXPECT_FALSE(host.TopEnabled());
  host.Types = Types(std::vector<int64_t>{1});
  host.Top = false;
  EXPECT_TRUE(host.ProfilerEnabled());
  EXPECT_FALSE(host.TopEnabled());
}

// DbStats needs a data-bearing host and DisableDbStats false; a default Host has absent types and
// is refused.
TEST(Options, DbStatsEnabled) {
  Host dataBearing;
  dataBearing.Types = Types(std::vector<int64_t>{1});
  Host arbiter;
  arbiter.Types = Types(std::vector<int64_t>{9});
  Options options;
  EXPECT_TRUE(options.DbStatsEnabled(dataBearing));
  EXPECT_FALSE(options.DbStatsEnabled(arbiter));
  EXPECT_FALSE(options.DbStatsEnabled(Host{}));
  options.DisableDbStats = true;
  EXPECT_FALSE(options.DbStatsEnabled(dataBearing));
}

// A positive interval is taken as milliseconds whatever the factor. Otherwise 55 s is divided by a
// factor above 1: 55/2 = 27.5 s, 55/3 = 18.333333333 s, and factors of 1 or below leave 55 s.
// INT64_MAX milliseconds saturates at Duration::max.
TEST(Options, DiscoveryInterval) {
  const struct {
    int64_t interval;
    int64_t factor;
    vantrel::Duration expected;
  } cases[] = {
      {30000, 0, 30s},
      {30000, 4, 30s},
      {0, 2, 27500ms},
      {-1, 2, 27500ms},
      {0, 3, 18333333333ns},
      {0, 1, 55s},
      {0, 0, 55s},
      {0, -4, 55s},
      {1, 0, 1ms},
      {INT64_MAX, 0, vantrel::Duration::max()},
  };
  for (const auto& c : cases) {
    Options options;
    options.CollectionInterval = c.interval;
    options.CollectionIntervalFactor = c.factor;
    EXPECT_EQ(options.DiscoveryInterval(), c.expected) << c.interval << " " << c.factor;
  }
}

TEST(Options, DiscoveryIntervalRemaining) {
  vantrel::FakeClock clock;
  Options options;
  options.CollectionIntervalFactor = 2;
  const vantrel::SteadyTime start = clock.Now();
  // With factor 2 the full cycle is 27.5 s. After 7.5 s, 20 s remain; after 32.5 s in total, 27.5
  // - 32.5 = -5 s.
  EXPECT_EQ(options.DiscoveryIntervalRemaining(start, clock), 27500ms);
  clock.Advance(7500ms);
  EXPECT_EQ(options.DiscoveryIntervalRemaining(start, clock), 20s);
  clock.Advance(25s);
  EXPECT_EQ(options.DiscoveryIntervalRemaining(start, clock), -5s) << "an overrun cycle leaves a negative rest";
}

// Apply copies a default only into fields that are still zero. Chunks 7 and Top 30000 stay, and
// the explicitly zero DBStats takes 2 like the other unset fields.
TEST(Intervals, ApplyFillsOnlyZeroFields) {
  Intervals own{.DBStats = 0, .Top = 30000};
  own.Chunks = 7;
  const Intervals defaults{1, 2, 3, 4, 5, 6, 7, 8};
  own.Apply(defaults);
  // Positional order is Chunks, DBStats, ListDatabases, Munin, Metrics, Profiler, HostLogs, Top,
  // as OptionsString prints them.
  EXPECT_EQ(own, (Intervals{7, 2, 3, 4, 5, 6, 7, 30000}));
}

// A realistic document as the central server sends it: a primary agent, a replica-set member with its own
// intervals, an arbiter without, a router listed in chunks and a host with credentials.
std::string RealisticConf() {
  DocumentBuilder b;
  b.OpenDocument("registry");
  // Numeric fields switch between int32 and int64 across hosts, and an unknown field is included,
  // so decoding must accept both widths and skip unknown keys.
  b.OpenDocument("db1.example.net:24500")
      .AppendString("id", "5e1f0c2a9d3e4b0001a1b2c3")
      .OpenArray("types").AppendInt64(1).AppendInt64(5).Close()
      .AppendObjectId("pcid", *vexo::bson::ObjectId::FromHex("5e1f0c2a9d3e4b0001a1b2c4"))
      .AppendString("hostname", "db1.example.net")
      .AppendInt32("port", 24500)
      .AppendString("username", "reader-svc")
      .AppendString("password", "s3cr3t-pw")
      .AppendString("authMechanism", "SCRAM-SHA-1")
      .AppendBool("ssl", true)
      .AppendString("status", "ACTIVE")
      .AppendBool("logs", true)
      .AppendBool("profiler", true)
      .AppendBool("munin", false)
      .AppendBool("top", true)
      .AppendString("encoding", "utf-8")
      .OpenDocument("intervals").AppendInt64("dbstats", 0).AppendInt64("top", 30000).Close()
      .AppendInt64("muninPort", 0)
      .AppendString("someFutureField", "ignored")
      .Close();
  b.OpenDocument("db2.example.net:24501")
      .OpenArray("types").AppendInt32(9).Close()
      .AppendString("hostname", "db2.example.net")
      .AppendInt64("port", 24501)
      .AppendString("status", "DELETED")
      .AppendInt32("muninPort", 4950)
      .Close();
  b.OpenDocument("router.example.net:24500")
      .OpenArray("types").AppendInt32(2).Close()
      .AppendString("hostname", "router.example.net")
      .AppendInt32("port", 24500)
      .Close();
  b.Close();
  b.OpenArray("assignments").AppendString("db1.example.net:24500").AppendString("db2.example.net:24501").Close();
  // The second chunk key has no registry entry; CompleteConf must skip it without adding a host.
  b.OpenArray("chunks").AppendString("router.example.net:24500").AppendString("gone.example.net:1").Close();
  b.OpenDocument("options")
      .AppendString("agentLogLevel", "DEBUG")
      .AppendBool("disableDbstats", false)
      .AppendInt32("collectionIntervalFactor", 2)
      .AppendInt64("collectionInterval", 0)
      .AppendBool("primary", true)
      .OpenDocument("intervals")
      .AppendInt64("chunks", 300000)
      .AppendInt64("dbstats", 600000)
      .AppendInt64("listDatabases", 86400000)
      .AppendInt64("munin", 60000)
      .AppendInt64("metrics", 10000)
      .AppendInt64("profiler", 60000)
      .AppendInt64("logs", 60000)
      .AppendInt64("top", 60000)
      .Close()
      .Close();
  return Bytes(b);
}

TEST(Conf, DecodesARealisticDocument) {
  auto [conf, err] = DecodeConf(RealisticConf());
  ASSERT_EQ(err, nullptr) << err->Error();
  ASSERT_EQ(conf.Registry.size(), 3u);
  EXPECT_EQ(conf.Assignments, (std::vector<std::string>{"db1.example.net:24500", "db2.example.net:24501"}));
  EXPECT_EQ(conf.Chunks, (std::vector<std::string>{"router.example.net:24500", "gone.example.net:1"}));

  const Host& db1 = *conf.Registry.at("db1.example.net:24500");
  // clusterQuarns is still false after decoding, because marking routers is left to CompleteConf.
  EXPECT_FALSE(db1.clusterQuarns);
  EXPECT_EQ(db1.ID, "5e1f0c2a9d3e4b0001a1b2c3");
  EXPECT_EQ(db1.Types.Codes, (std::vector<int64_t>{1, 5}));
  EXPECT_EQ(db1.ParentClusterId.Hex(), "5e1f0c2a9d3e4b0001a1b2c4");
  EXPECT_EQ(db1.Hostname, "db1.example.net");
  EXPECT_EQ(db1.Port, 24500);
  EXPECT_EQ(db1.Username, "reader-svc");
  EXPECT_EQ(db1.Password, "s3cr3t-pw");
  EXPECT_EQ(db1.AuthMechanism, "SCRAM-SHA-1");
  EXPECT_TRUE(db1.SSL);
  EXPECT_EQ(db1.Status, "ACTIVE");
  EXPECT_TRUE(db1.HostLogs);
  EXPECT_TRUE(db1.Profiler);
  EXPECT_FALSE(db1.MuninDisabled);
  EXPECT_TRUE(db1.Top);
  EXPECT_EQ(db1.Encoding, "utf-8");
  ASSERT_NE(db1.Intervals, nullptr);
  // Only Top is set, since the zero dbstats decodes as unset.
  EXPECT_EQ(*db1.Intervals, (Intervals{.Top = 30000}));
  EXPECT_EQ(db1.MuninPort, 0);

  const Host& db2 = *conf.Registry.at("db2.example.net:24501");
  EXPECT_TRUE(db2.Types.IsArbiter());
  EXPECT_EQ(db2.Port, 24501);
  EXPECT_FALSE(db2.IsActive());
  // A host without an intervals element decodes to a null pointer, not to an all-zero record.
  EXPECT_EQ(db2.Intervals, nullptr);
  EXPECT_EQ(db2.MuninPort, 4950);

  ASSERT_NE(conf.Options, nullptr);
  EXPECT_EQ(conf.Options->AgentLogLevel, "DEBUG");
  EXPECT_FALSE(conf.Options->DisableDbStats);
  EXPECT_EQ(conf.Options->CollectionIntervalFactor, 2);
  EXPECT_EQ(conf.Options->CollectionInterval, 0);
  EXPECT_TRUE(conf.Options->Primary);
  ASSERT_NE(conf.Options->Intervals, nullptr);
  EXPECT_EQ(*conf.Options->Intervals, (Intervals{300000, 600000, 86400000, 60000, 10000, 60000, 60000, 60000}));
}

// The same kind of document written without the agent's codec, so a fault shared by the builder and the
// decoder still shows.
TEST(Conf, DecodesIndependentlyBuiltBytes) {
  // BsonBuilder arrays take explicit "0", "1" keys, because BSON stores array indexes as element
  // names.
  const std::string host = BsonBuilder()
                               .Array("types", BsonBuilder().Int32("0", 1).Int64("1", 17).Finish())
                               .String("hostname", "cfg.example.net")
                               .Int32("port", 24502)
                               .Bool("ssl", true)
                               .Int64("muninPort", 4950)
                               .Document("intervals", BsonBuilder().Int32("munin", 120000).Finish())
                               .Finish();
  const std::string bytes =
      BsonBuilder()
          .Document("registry", BsonBuilder().Document("cfg.example.net:24502", host).Finish())
          .Array("assignments", BsonBuilder().String("0", "cfg.example.net:24502").Finish())
          .Document("options", BsonBuilder().Bool("primary", true).Int32("collectionInterval", 30000).Finish())
          .Finish();
  auto [conf, err] = DecodeConf(bytes);
  ASSERT_EQ(err, nullptr) << err->Error();
  const Host& cfg = *conf.Registry.at("cfg.example.net:24502");
  EXPECT_EQ(cfg.Types.Codes, (std::vector<int64_t>{1, 17}));
  EXPECT_TRUE(cfg.Types.IsAnyConfigSvr());
  EXPECT_EQ(cfg.HostnameAndPort(), "cfg.example.net:24502");
  EXPECT_EQ(cfg.HostnameAndMuninPort(), "cfg.example.net:4950");
  EXPECT_TRUE(cfg.SSL);
  EXPECT_EQ(cfg.Intervals->Munin, 120000);
  // A positive collectionInterval of 30000 ms is used directly, giving 30 s.
  EXPECT_EQ(conf.Options->DiscoveryInterval(), 30s);
  // No chunks element gives zero chunk monitors, and the primary flag adds the "Primary agent, "
  // prefix.
  EXPECT_EQ(conf.String(), "Primary agent, Assigned 1 out of 1 plus 0 chunk monitor(s)");

  // Our builder writes the host's first elements byte for byte as the independent writer does.
  DocumentBuilder ours;
  // The test expects AppendInt to write the port 24502 in the same int32 form as the independent
  // writer's Int32.
  ours.OpenArray("types").AppendInt32(1).AppendInt64(17).Close();
  ours.AppendString("hostname", "cfg.example.net").AppendInt("port", 24502).AppendBool("ssl", true);
  EXPECT_EQ(Bytes(ours), BsonBuilder()
                             .Array("types", BsonBuilder().Int32("0", 1).Int64("1", 17).Finish())
                             .String("hostname", "cfg.example.net")
                             .Int32("port", 24502)
                             .Bool("ssl", true)
                             .Finish());
}

// The options body is the only top-level element, so registry and assignments are absent.
std::string WithOptions(const std::string& options) {
  return BsonBuilder().Document("options", options).Finish();
}

// A null types element is treated as absent, while an empty array counts as present; IsDataBearing
// follows presence in each case.
TEST(Conf, TypesAbsentNullAndEmptyStayApart) {
  const struct {
    const char* name;
    std::string host;
    bool present;
  } cases[] = {
      {"absent", BsonBuilder().String("hostname", "h").Finish(), false},
      {"null", BsonBuilder().Null("types").Finish(), false},
      {"empty", BsonBuilder().Array("types", BsonBuilder().Finish()).Finish(), true},
  };
  for (const auto& c : cases) {
    const std::string bytes = BsonBuilder()
                                  .Document("registry", BsonBuilder().Document("h:1", c.host).Finish())
                                  .Document("options", BsonBuilder().Finish())
                                  .Finish();
    auto [conf, err] = DecodeConf(bytes);
    ASSERT_EQ(err, nullptr) << c.name << ": " << err->Error();
    const HostType& types = conf.Registry.at("h:1")->Types;
    EXPECT_EQ(types.Codes.has_value(), c.present) << c.name;
    EXPECT_EQ(types.IsDataBearing(), c.present) << c.name;
  }
}

// A document with one registry host "h:1" and valid options.
std::string WithHost(const std::string& host) {
  return BsonBuilder()
      .Document("registry", BsonBuilder().Document("h:1", host).Finish())
      .Document("options", BsonBuilder().Bool("primary", true).Finish())
      .Finish();
}

// Each expected text only has to be a substring of the error. The path joins element names with
// dots, taking host keys and array indexes as parts, for example registry.h:1.types.0. An empty
// expected text only requires that some error is returned.
TEST(Conf, BadDocumentsFailWithAnErrorNamingTheElement) {
  const struct {
    const char* name;
    std::string bytes;
    const char* expected;
  } cases[] = {
      {"no options", BsonBuilder().Array("assignments", BsonBuilder().Finish()).Finish(),
       "options: element is missing"},
      {"empty document", BsonBuilder().Finish(), "options: element is missing"},
      {"null options", BsonBuilder().Null("options").Finish(), "options: element is missing"},
      {"options not a document", BsonBuilder().String("options", "x").Finish(), "options: cannot decode string"},
      {"primary not a boolean", WithOptions(BsonBuilder().Int32("primary", 1).Finish()),
       "options.primary: cannot decode int32 into bool"},
      {"factor not a number", WithOptions(BsonBuilder().String("collectionIntervalFactor", "2").Finish()),
       "options.collectionIntervalFactor: cannot decode string"},
      {"ssl as a number", WithHost(BsonBuilder().Int32("ssl", 1).Finish()),
       "registry.h:1.ssl: cannot decode int32 into bool"},
      {"types of text", WithHost(BsonBuilder().Array("types", BsonBuilder().String("0", "router").Finish()).Finish()),
       "registry.h:1.types.0: cannot decode string"},
      {"types not a list", WithHost(BsonBuilder().Int32("types", 2).Finish()), "registry.h:1.types: cannot decode"},
      {"port not integral", WithHost(BsonBuilder().Double("port", 1.5).Finish()), "registry.h:1.port"},
      {"assignments not a list",
       BsonBuilder().String("assignments", "h:1").Document("options", BsonBuilder().Finish()).Finish(),
       "assignments: cannot decode string"},
      {"not BSON", "garbage", ""},
      {"truncated", RealisticConf().substr(0, 100), ""},
  };
  for (const auto& c : cases) {
    auto [conf, err] = DecodeConf(c.bytes);
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_NE(err->Error().find(c.expected), std::string::npos) << c.name << ": " << err->Error();
    // On failure the Conf holds neither options nor hosts, even when the registry came before the
    // faulty element.
    EXPECT_EQ(conf.Options, nullptr) << c.name << ": no half-read document";
    EXPECT_TRUE(conf.Registry.empty()) << c.name;
  }
}

// A null value under a registry key is dropped, so only h:1 remains and CompleteConf sees a single
// host.
TEST(Conf, NullRegistryEntryCountsAsAbsent) {
  const std::string bytes = BsonBuilder()
                                .Document("registry", BsonBuilder()
                                                          .Null("gone:1")
                                                          .Document("h:1", BsonBuilder().Int32("port", 1).Finish())
                                                          .Finish())
                                .Document("options", BsonBuilder().Finish())
                                .Finish();
  auto [conf, err] = DecodeConf(bytes);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(conf.Registry.size(), 1u);
  EXPECT_TRUE(conf.Registry.contains("h:1"));
  auto [completed, completeErr] = CompleteConf(conf);
  ASSERT_EQ(completeErr, nullptr);
  EXPECT_EQ(completed->Registry.size(), 1u);
}

TEST(CompleteConf, FillsIntervalsAndMarksRouters) {
  auto [decoded, err] = DecodeConf(RealisticConf());
  ASSERT_EQ(err, nullptr);
  auto [conf, completeErr] = CompleteConf(decoded);
  ASSERT_EQ(completeErr, nullptr);
  // Holds the options' intervals pointer so the identity checks below can compare against it.
  const std::shared_ptr<const Intervals>& defaults = conf->Options->Intervals;

  // The hosts without intervals share the very record of the options.
  EXPECT_EQ(conf->Registry.at("db2.example.net:24501")->Intervals, defaults);
  EXPECT_EQ(conf->Registry.at("router.example.net:24500")->Intervals, defaults);
  // A host with its own record keeps its non-zero fields and takes the defaults for the rest.
  const auto& own = conf->Registry.at("db1.example.net:24500")->Intervals;
  EXPECT_NE(own, defaults);
  // db1's record had only Top set. After merging, Top keeps 30000 and every other field takes the
  // value from the options.
  EXPECT_EQ(*own, (Intervals{300000, 600000, 86400000, 60000, 10000, 60000, 60000, 30000}));

  // Exactly the listed router is marked; the key without a host changes nothing.
  EXPECT_TRUE(conf->Registry.at("router.example.net:24500")->clusterQuarns);
  EXPECT_FALSE(conf->Registry.at("db1.example.net:24500")->clusterQuarns);
  EXPECT_FALSE(conf->Registry.at("db2.example.net:24501")->clusterQuarns);
  EXPECT_EQ(conf->Registry.size(), 3u);

  // The decoded document's own records are left as they were.
  EXPECT_EQ(decoded.Registry.at("db2.example.net:24501")->Intervals, nullptr);
  EXPECT_FALSE(decoded.Registry.at("router.example.net:24500")->clusterQuarns);
}

// When the options carry no intervals, each host without its own gets one shared all-zero record,
// and the options' pointer stays null.
TEST(CompleteConf, OptionsWithoutIntervalsGiveZeroDefaults) {
  Conf conf;
  conf.Options = std::make_shared<const Options>();
  auto bare = std::make_shared<Host>();
  auto withOwn = std::make_shared<Host>();
  withOwn->Intervals = std::make_shared<const Intervals>(Intervals{.Munin = 5});
  conf.Registry = {{"a:1", bare}, {"b:1", withOwn}, {"c:1", std::make_shared<Host>()}};
  auto [completed, err] = CompleteConf(std::move(conf));
  ASSERT_EQ(err, nullptr);
  const auto& a = completed->Registry.at("a:1")->Intervals;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a, Intervals{});
  EXPECT_EQ(a, completed->Registry.at("c:1")->Intervals) << "one shared defaults record";
  EXPECT_EQ(*completed->Registry.at("b:1")->Intervals, Intervals{.Munin = 5});
  EXPECT_EQ(completed->Options->Intervals, nullptr);
}

// CompleteConf refuses a Conf without options, returning a null result and the same error text as
// decoding does.
TEST(CompleteConf, DocumentWithoutOptionsIsAnError) {
  Conf conf;
  conf.Registry = {{"a:1", std::make_shared<Host>()}};
  auto [completed, err] = CompleteConf(std::move(conf));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "options: element is missing");
  EXPECT_EQ(completed, nullptr);
}

// Builds a Conf with the given counts and distinct keys; registry hosts are default-constructed.
Conf CountedConf(bool primary, int assignments, int registry, int chunks) {
  Conf conf;
  auto options = std::make_shared<Options>();
  options->Primary = primary;
  conf.Options = options;
  for (int i = 0; i < assignments; ++i) conf.Assignments.push_back("a" + std::to_string(i) + ":1");
  for (int i = 0; i < registry; ++i) conf.Registry["r" + std::to_string(i) + ":1"] = std::make_shared<Host>();
  for (int i = 0; i < chunks; ++i) conf.Chunks.push_back("c" + std::to_string(i) + ":1");
  return conf;
}

TEST(ConfTexts, String) {
  // "Assigned A out of R" counts assignments against the registry size. The "Primary agent, "
  // prefix appears only when Primary is set.
  EXPECT_EQ(CountedConf(true, 2, 5, 1).String(), "Primary agent, Assigned 2 out of 5 plus 1 chunk monitor(s)");
  EXPECT_EQ(CountedConf(false, 0, 3, 0).String(), "Assigned 0 out of 3 plus 0 chunk monitor(s)");
  EXPECT_EQ(ConfString(nullptr), "nil");
  // A log call renders the shared document through the same text.
  const auto shared = std::make_shared<const Conf>(CountedConf(true, 1, 1, 0));
  // Formatting a shared pointer to a Conf gives the same text as its String method.
  EXPECT_EQ(vantrel::Sprintf("Received new configuration: %s", shared),
            "Received new configuration: Primary agent, Assigned 1 out of 1 plus 0 chunk monitor(s)");
}

TEST(ConfTexts, OptionsString) {
  Options options;
  options.Primary = true;
  options.AgentLogLevel = "DEBUG";
  options.DisableDbStats = true;
  options.CollectionInterval = 30000;
  options.CollectionIntervalFactor = 2;
  // dbstatsEnabled prints the inverse of DisableDbStats, and null intervals print as
  // &Intervals{nil}.
  EXPECT_EQ(options.String(),
            "&Options{primary=true, loglevel=DEBUG, dbstatsEnabled=false, interval=30000, intervalFactor=2, "
            "intervals=&Intervals{nil}}");
  options.Intervals = std::make_shared<const Intervals>(Intervals{1, 2, 3, 4, 5, 6, 7, 8});
  options.DisableDbStats = false;
  EXPECT_EQ(options.String(),
            "&Options{primary=true, loglevel=DEBUG, dbstatsEnabled=true, interval=30000, intervalFactor=2, "
            "intervals=&Intervals{Chunks:1, DBStats:2, ListDatabases:3, Munin:4, Metrics:5, Profiler:6, HostLogs:7, "
            "Top:8}}");
  EXPECT_EQ(OptionsString(nullptr), "&Options{nil}");
}

TEST(ConfTexts, DebugString) {
  Conf conf = CountedConf(false, 1, 0, 1);
  conf.Assignments = {"db1:24500"};
  auto host = std::make_shared<Host>();
  host->Username = "monitor";
  host->Password = "s3cr3t-pw";
  conf.Registry["db1:24500"] = host;
  conf.Chunks = {"router:24500"};
  // Every list entry is followed by ", ", and a space separates the lists. The registry shows keys
  // only, so the host's username and password never appear.
  EXPECT_EQ(conf.DebugString(),
            "Conf{assigned 1 out of 1 plus 1 chunk monitor(s); ASSIGNMENTS=db1:24500,  REGISTRY=db1:24500,  "
            "CHUNKS=router:24500,  OPTIONS=&Options{primary=false, loglevel=, dbstatsEnabled=true, interval=0, "
            "intervalFactor=0, intervals=&Intervals{nil}}}");
  EXPECT_EQ(ConfDebugString(nullptr), "Conf{nil}");

  conf.Options = nullptr;
  conf.Assignments.clear();
  conf.Chunks.clear();
  // Empty lists leave just the label and a space, and null options print as &Options{nil}.
  EXPECT_EQ(conf.DebugString(),
            "Conf{assigned 0 out of 1 plus 0 chunk monitor(s); ASSIGNMENTS= REGISTRY=db1:24500,  CHUNKS= "
            "OPTIONS=&Options{nil}}");
}

// The credentials from the realistic document must appear in none of the three renderings.
TEST(ConfTexts, NoTextCarriesCredentials) {
  auto [decoded, err] = DecodeConf(RealisticConf());
  ASSERT_EQ(err, nullptr);
  auto [conf, completeErr] = CompleteConf(decoded);
  ASSERT_EQ(completeErr, nullptr);
  for (const std::string& text : {conf->String(), conf->DebugString(), conf->Options->String()}) {
    EXPECT_EQ(text.find("s3cr3t-pw"), std::string::npos) << text;
    EXPECT_EQ(text.find("reader-svc"), std::string::npos) << text;
  }
  // Every registry key appears once, whatever the order.
  const std::string debug = conf->DebugString();
  // Registry order is not fixed, so the check only searches for each key followed by ", ".
  for (const auto& [key, host] : conf->Registry) {
    EXPECT_NE(debug.find(" REGISTRY="), std::string::npos);
    EXPECT_NE(debug.find(key + ", "), std::string::npos) << key;
  }
}

// Writes optimeDate only when a value is given, and self only when true.
std::string Member(bool self, const char* stateStr, int32_t state, std::optional<int64_t> optimeMillis) {
  BsonBuilder member;
  member.Int32("_id", 0).String("name", "db1:24500").Int32("state", state).String("stateStr", stateStr);
  if (optimeMillis) member.DateMillis("optimeDate", *optimeMillis);
  if (self) member.Bool("self", true);
  return member.Finish();
}

// Members are stored under the index names "0", "1", and so on, next to a set name and an ok
// field.
vexo::bson::RawDocument Reply(const std::vector<std::string>& members) {
  BsonBuilder list;
  for (size_t i = 0; i < members.size(); ++i) list.Document(std::to_string(i), members[i]);
  return vexo::bson::RawDocument(
      BsonBuilder().String("set", "rs0").Array("members", list.Finish()).Double("ok", 1).Finish());
}

// The self member is in initial sync when its state is 5 or its stateStr is STARTUP2, and its
// optime is absent or below one second (999 ms gives true, 1000 ms gives false). Malformed or
// empty replies give false.
TEST(IsInitialSyncStartup2, Cases) {
  constexpr int64_t k2016 = 1457000000000;
  const struct {
    const char* name;
    vexo::bson::RawDocument reply;
    bool expected;
  } cases[] = {
      {"state 5, no optime", Reply({Member(false, "PRIMARY", 1, k2016), Member(true, "STARTUP", 5, std::nullopt)}),
       true},
      {"STARTUP2 text", Reply({Member(true, "STARTUP2", 0, std::nullopt)}), true},
      {"optime in 2016", Reply({Member(true, "STARTUP2", 5, k2016)}), false},
      {"optime under one second", Reply({Member(true, "STARTUP2", 5, 999)}), true},
      {"optime of one second", Reply({Member(true, "STARTUP2", 5, 1000)}), false},
      {"secondary without optime", Reply({Member(true, "SECONDARY", 2, std::nullopt)}), false},
      {"no member marked self", Reply({Member(false, "STARTUP2", 5, std::nullopt)}), false},
      {"no members", vexo::bson::RawDocument(BsonBuilder().Double("ok", 1).Finish()), false},
      {"members not a list", vexo::bson::RawDocument(BsonBuilder().String("members", "x").Finish()), false},
      {"not BSON", vexo::bson::RawDocument(std::string("junk")), false},
      {"empty", vexo::bson::RawDocument(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInitialSyncStartup2(c.reply), c.expected) << c.name;
}

// Only the first member marked self decides; any later self entry is ignored.
TEST(IsInitialSyncStartup2, FirstSelfMemberDecides) {
  EXPECT_TRUE(IsInitialSyncStartup2(
      Reply({Member(true, "STARTUP2", 5, std::nullopt), Member(true, "SECONDARY", 2, 1457000000000)})));
  EXPECT_FALSE(IsInitialSyncStartup2(
      Reply({Member(true, "SECONDARY", 2, 1457000000000), Member(true, "STARTUP2", 5, std::nullopt)})));
}

// True needs ismaster to be present, with either value, and none of setName, secondary,
// arbiterOnly, primary or configsvr; presence alone disqualifies, even with a false value. Only
// the msg value "isdbgrid" disqualifies.
TEST(IsStandaloneOrMasterSlave, Cases) {
  using vexo::bson::Document;
  const struct {
    const char* name;
    Document reply;
    bool expected;
  } cases[] = {
      {"standalone", Document{{"ismaster", true}}, true},
      {"not master yet still standalone", Document{{"ismaster", false}, {"maxBsonObjectSize", int32_t{16777216}}},
       true},
      {"no ismaster", Document{{"ok", 1.0}}, false},
      {"router", Document{{"ismaster", true}, {"msg", "isdbgrid"}}, false},
      {"other msg", Document{{"ismaster", true}, {"msg", "hello"}}, true},
      {"secondary false", Document{{"ismaster", true}, {"secondary", false}}, false},
      {"setName", Document{{"ismaster", true}, {"setName", "rs0"}}, false},
      {"arbiterOnly", Document{{"ismaster", true}, {"arbiterOnly", false}}, false},
      {"primary", Document{{"ismaster", true}, {"primary", "db1:24500"}}, false},
      {"configsvr", Document{{"ismaster", true}, {"configsvr", int32_t{2}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsStandaloneOrMasterSlave(c.reply), c.expected) << c.name;
}

}  // namespace
}  // namespace components
