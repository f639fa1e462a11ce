#include "monitoring-agent/components/link/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "monitoring-agent/components/certificates/certificate_pool.h"
#include "monitoring-agent/components/certificates/client_certificate.h"
#include "tests/support/body_decoder.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/fake_central_server.h"
#include "tests/support/fake_server_link.h"
#include "tests/support/files.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_certs.h"

namespace components {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::BsonBuilder;
using testsupport::CapturingAppender;
using testsupport::FakeCentralServer;
using testsupport::FakeForwardProxy;
using testsupport::FakeServerOptions;
using testsupport::ReadFile;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

constexpr char kSessionKey[] = "0123456789abcdef0123456789abcdef";
constexpr char kSourceRevision[] = "89abcdef0123456789abcdef0123456789abcdef";
// What the identity below gives: the agent query of the posts, and the configuration fetch's own query.
constexpr char kAgentQuery[] = "ah=host.example&ahs=host&av=6.0.0.381&sk=0123456789abcdef0123456789abcdef";
constexpr char kConfQuery[] =
    "am=true&ah=host.example&ahs=host&av=6.0.0.381&sk=0123456789abcdef0123456789abcdef&"
    "sv=89abcdef0123456789abcdef0123456789abcdef";

std::string Message(const vantrel::Error& err) {
  if (!err) return "<no error>";
  if (const auto* stack = dynamic_cast<const vantrel::StackError*>(err.get())) return stack->Message;
  return err->Error();
}

AgentParams Identity() {
  AgentParams params;
  params.GroupId = "group1";
  params.Key = "api-key";
  params.Hostname = "host";
  params.FullHostname = "host.example";
  params.Version = std::string(kAgentVersion);
  params.SessionKey = kSessionKey;
  params.SrcVersion = kSourceRevision;
  return params;
}

Settings SettingsFor(const std::string& baseUrl) {
  Settings settings;
  settings.AgentParams = Identity();
  settings.ConsumerSettings = NewConsumerSettings(settings.AgentParams, baseUrl);
  return settings;
}

// No test depends on the machine's trust store.
TrustStoreLocations NoTrustStores() { return {}; }

// A log-file stand-in that sees whether the record was queued for shipping before it was written.
class OrderProbe final : public vantrel::Appender {
 public:
  OrderProbe(std::shared_ptr<LogHandoff> handoff, vantrel::Error result)
      : handoff_(std::move(handoff)), result_(std::move(result)) {}
  vantrel::Error Append(const vantrel::LogPtr&) override {
    queuedBeforeWrite.push_back(handoff_->Receive().Len());
    return result_;
  }
  vantrel::Error Flush() override { return result_; }
  std::string TypeName() const override { return "OrderProbe"; }
  bool WritesLogFile() const override { return true; }

  std::vector<size_t> queuedBeforeWrite;

 private:
  std::shared_ptr<LogHandoff> handoff_;
  vantrel::Error result_;
};

class ServerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "MANAGED_AGENT"}) {
      environment_.Unset(name);
    }
    auto [server, err] = FakeCentralServer::Start();
    ASSERT_EQ(err, nullptr) << err->Error();
    central_ = std::move(server);
  }

  void TearDown() override { SetLogLevel(static_cast<int32_t>(vantrel::Level::Info)); }

  Settings PlainSettings() const {
    Settings settings = SettingsFor(central_->BaseUrl());
    settings.rawSettings["sslRequireValidKZMServerCertificates"] = "false";
    return settings;
  }

  std::shared_ptr<httpServer> Link(const Settings& settings, vantrel::AppenderPtr logFile = nullptr) {
    auto [client, err] = newHttpClient(settings, std::chrono::seconds(10), {}, NoTrustStores());
    EXPECT_EQ(err, nullptr) << Message(err);
    auto confer = std::make_shared<HttpConfer>(client, settings.ConsumerSettings, std::make_shared<BasicMarsher>());
    return std::make_shared<httpServer>(client, handoff_, confer, std::move(logFile));
  }

  testsupport::ScopedEnvironment environment_;
  std::unique_ptr<FakeCentralServer> central_;
  std::shared_ptr<AsyncLogHandoff> handoff_ = std::make_shared<AsyncLogHandoff>();
};

// A configuration document: db1 without intervals, db2 with some of its own, a router listed in chunks, and a
// chunks key that names no host.
std::string ConfDocument() {
  const std::string defaults =
      BsonBuilder().Int64("dbstats", 60000).Int64("top", 10000).Int32("metrics", 10000).Finish();
  const std::string own = BsonBuilder().Int32("dbstats", 0).Int32("top", 30000).Finish();
  const std::string registry =
      BsonBuilder()
          .Document("db1:24500", BsonBuilder().String("hostname", "db1").Int32("port", 24500).Finish())
          .Document("db2:24500",
                    BsonBuilder().String("hostname", "db2").Int32("port", 24500).Document("intervals", own).Finish())
          .Document("router:24500", BsonBuilder().String("hostname", "router").Int32("port", 24500).Finish())
          .Finish();
  return BsonBuilder()
      .Document("registry", registry)
      .Array("assignments", BsonBuilder().String("0", "db1:24500").String("1", "router:24500").Finish())
      .Array("chunks", BsonBuilder().String("0", "router:24500").String("1", "gone:1").Finish())
      .Document("options", BsonBuilder().String("agentLogLevel", "info").Document("intervals", defaults).Finish())
      .Finish();
}

TEST_F(ServerLinkTest, GetConfFetchesWithCredentialsAndCompletesTheDocument) {
  central_->QueueConf({ConfDocument()});
  auto link = Link(PlainSettings());

  auto [conf, err] = link->GetConf();

  ASSERT_EQ(err, nullptr) << Message(err);
  const RecordedRequest request = central_->Requests().at(0);
  EXPECT_EQ(request.Method, "GET");
  EXPECT_EQ(request.Target, std::string("/conf/v5/group1?") + kConfQuery);
  EXPECT_EQ(*request.BasicCredentials(), std::make_pair(std::string("group1"), std::string("api-key")));
  EXPECT_EQ(request.Header("Connection"), "close");

  ASSERT_EQ(conf->Registry.size(), 3u);
  const Host& db1 = *conf->Registry.at("db1:24500");
  const Host& db2 = *conf->Registry.at("db2:24500");
  const Host& router = *conf->Registry.at("router:24500");
  // A host without intervals shares the very record of the options.
  EXPECT_EQ(db1.Intervals.get(), conf->Options->Intervals.get());
  EXPECT_EQ(db2.Intervals->DBStats, 60000);
  EXPECT_EQ(db2.Intervals->Top, 30000);
  EXPECT_EQ(db2.Intervals->Metrics, 10000);
  EXPECT_TRUE(router.clusterQuarns);
  EXPECT_FALSE(db1.clusterQuarns);
  EXPECT_FALSE(db2.clusterQuarns);
  EXPECT_EQ(conf->Assignments, (std::vector<std::string>{"db1:24500", "router:24500"}));
}

TEST_F(ServerLinkTest, TheManagedAgentVariableJoinsTheConfQueryInOrder) {
  environment_.Set("MANAGED_AGENT", "true");
  central_->QueueConf({ConfDocument()});
  auto link = Link(PlainSettings());

  ASSERT_EQ(link->GetConf().err, nullptr);

  EXPECT_EQ(central_->Requests().at(0).RawQuery,
            "am=true&ah=host.example&ahs=host&av=6.0.0.381&mf=true&sk=0123456789abcdef0123456789abcdef&"
            "sv=89abcdef0123456789abcdef0123456789abcdef");
}

TEST_F(ServerLinkTest, GetConfFailures) {
  const std::string withoutOptions = BsonBuilder().Document("registry", BsonBuilder().Finish()).Finish();
  const std::string wrongType =
      BsonBuilder().Document("options", BsonBuilder().String("collectionInterval", "soon").Finish()).Finish();
  struct Case {
    std::string name;
    ScriptedResponse response;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"503", ScriptedResponse::WithStatus(503, ConfDocument()),
       "Unexpected conf response from server: `Response Status: 503 Service Unavailable Err: `"},
      {"404", ScriptedResponse::WithStatus(404),
       "Unexpected conf response from server: `Response Status: 404 Not Found Err: `"},
      {"not BSON", ScriptedResponse::WithStatus(200, "<html>"),
       "Failure parsing Conf BSON. Err: `Failure unmarshalling BSON: Err: "},
      {"wrong type", ScriptedResponse::WithStatus(200, wrongType),
       "Failure parsing Conf BSON. Err: `Failure unmarshalling BSON: Err: options.collectionInterval"},
      {"no options", ScriptedResponse::WithStatus(200, withoutOptions),
       "Failure parsing Conf BSON. Err: `options: element is missing`"},
  };
  auto link = Link(PlainSettings());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    central_->SetResponse("/conf/v5/group1", c.response);
    auto [conf, err] = link->GetConf();
    EXPECT_EQ(conf, nullptr);
    EXPECT_THAT(Message(err), StartsWith(c.expected));
  }
}

TEST_F(ServerLinkTest, FetchTransportFailuresNeverShowTheUrl) {
  Settings settings = SettingsFor(vantrel::Sprintf("http://127.0.0.1:%d", testsupport::ClosedLoopbackPort()));
  settings.rawSettings["sslRequireValidKZMServerCertificates"] = "false";
  auto link = Link(settings);

  const std::string fetch = Message(link->GetConf().err);
  const std::string post = Message(link->Post(settings.ConsumerSettings.DBStatsUrl(), "group1", "api-key", "body"));

  EXPECT_THAT(fetch, StartsWith("Failure getting conf. Op: Get Err: "));
  EXPECT_THAT(post, StartsWith("Failure sending ping to Server. Op: Post Err: "));
  for (const std::string& text : {fetch, post}) {
    EXPECT_THAT(text, Not(HasSubstr(kSessionKey)));
    EXPECT_THAT(text, Not(HasSubstr("group1")));
  }
}

TEST_F(ServerLinkTest, ABaseUrlThatDoesNotParseFailsBeforeAnyConnectionNamingTheUrl) {
  Settings settings = SettingsFor(vantrel::Sprintf("http://bad host:%d", central_->Port()));
  settings.rawSettings["sslRequireValidKZMServerCertificates"] = "false";
  auto link = Link(settings);

  EXPECT_THAT(Message(link->GetConf().err),
              StartsWith("Error creating http request to " + settings.ConsumerSettings.ConfUrl() + ". "));
  EXPECT_THAT(Message(link->Post(settings.ConsumerSettings.TopUrl(), "group1", "api-key", "body")),
              StartsWith("Error creating http request to " + settings.ConsumerSettings.TopUrl() + ". "));
  EXPECT_EQ(central_->Connections(), 0u);
}

TEST_F(ServerLinkTest, PostSendsTheBodyOnAConnectionOfItsOwn) {
  Settings settings = PlainSettings();
  auto link = Link(settings);
  std::string body(20 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13);

  const AgentParams identity = settings.ConsumerSettings.AgentParams();
  ASSERT_EQ(link->Post(settings.ConsumerSettings.DBStatsUrl(), identity.GroupId, identity.Key, body), nullptr);
  ASSERT_EQ(link->Post(settings.ConsumerSettings.AgentLogUrl(), identity.GroupId, identity.Key, "x"), nullptr);

  const std::vector<RecordedRequest> requests = central_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Target, std::string("/ping/v2/group1/dbstats?") + kAgentQuery);
  EXPECT_EQ(requests[1].Target, std::string("/agentlog/v3/catch/group1?") + kAgentQuery);
  EXPECT_EQ(requests[0].Version, "HTTP/1.1");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(requests[0].Body, body);
  EXPECT_FALSE(requests[0].HasHeader("User-Agent"));
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(*request.BasicCredentials(), std::make_pair(std::string("group1"), std::string("api-key")));
  }
  EXPECT_NE(requests[0].ConnectionId, requests[1].ConnectionId);
  EXPECT_EQ(central_->Connections(), 2u);
}

TEST_F(ServerLinkTest, AnyPostAnswerCountsAsDeliveredAndNothingIsRetried) {
  Settings settings = PlainSettings();
  auto link = Link(settings);
  for (const int status : {400, 500, 503}) {
    SCOPED_TRACE(status);
    central_->ClearRequests();
    central_->SetResponse("/ping/v2/group1/top", ScriptedResponse::WithStatus(status, "no"));
    EXPECT_EQ(link->Post(settings.ConsumerSettings.TopUrl(), "group1", "api-key", "body"), nullptr);
    EXPECT_EQ(central_->Requests().size(), 1u);
  }
}

TEST_F(ServerLinkTest, AppendQueuesTheRecordBeforeWritingTheLogFile) {
  auto probe = std::make_shared<OrderProbe>(handoff_, vantrel::NewError("disk full"));
  auto link = Link(PlainSettings(), probe);
  auto record = std::make_shared<const vantrel::Log>();

  const vantrel::Error err = link->Append(record);

  EXPECT_EQ(Message(err), "disk full");
  EXPECT_EQ(probe->queuedBeforeWrite, (std::vector<size_t>{1}));
  EXPECT_EQ(handoff_->Receive().TryReceive().value, record);
}

// The shipping worker's handle posts through the link, but records and flushes reach only the log file: a
// flush the worker handed to itself would wait for ever.
TEST_F(ServerLinkTest, TheShippingWorkersHandlePostsButNeverQueuesARecordOrAFlush) {
  Settings settings = PlainSettings();
  auto logFile = std::make_shared<CapturingAppender>();
  const std::shared_ptr<Server> handle = ShippingWorkerLink(Link(settings, logFile));
  auto record = std::make_shared<vantrel::Log>();
  record->MessageFmt = "kept";

  EXPECT_THAT(Message(handle->Append(record)), HasSubstr("shipping worker"));
  EXPECT_THAT(Message(handle->Flush()), HasSubstr("shipping worker"));
  EXPECT_EQ(handoff_->Receive().Len(), 0u);
  EXPECT_EQ(logFile->messages(), std::vector<std::string>{"kept"});
  EXPECT_TRUE(handle->WritesLogFile());
  const AgentParams identity = settings.ConsumerSettings.AgentParams();
  ASSERT_EQ(handle->Post(settings.ConsumerSettings.AgentLogUrl(), identity.GroupId, identity.Key, "x"), nullptr);
  ASSERT_EQ(central_->Requests().size(), 1u);
  EXPECT_EQ(central_->Requests()[0].Body, "x");
}

TEST_F(ServerLinkTest, OnlyALinkWithALogFileKeepsItsLoggersOffStandardError) {
  auto withFile = Link(PlainSettings(), std::make_shared<CapturingAppender>());
  auto withoutFile = Link(PlainSettings());

  EXPECT_TRUE(withFile->WritesLogFile());
  EXPECT_FALSE(withoutFile->WritesLogFile());
  EXPECT_EQ(DefaultLogger("agent", {withFile}).Appenders.size(), 1u);
  EXPECT_EQ(DefaultLogger("agent", {withoutFile}).Appenders.size(), 2u);
  EXPECT_EQ(withoutFile->Append(std::make_shared<const vantrel::Log>()), nullptr);
}

// The client from the settings.

TEST_F(ServerLinkTest, TheHttpLoggerWritesTheConnectionLineToTheGivenLogFileOnlyAndNeverShipsIt) {
  SetLogLevel(static_cast<int32_t>(vantrel::Level::Debug));
  auto logFile = std::make_shared<CapturingAppender>();
  auto link = std::make_shared<testsupport::FakeServer>();
  Settings settings = PlainSettings();
  auto [client, err] = newHttpClient(settings, std::chrono::seconds(10), {logFile, link}, NoTrustStores());
  ASSERT_EQ(err, nullptr) << Message(err);

  ASSERT_EQ(PostBody(*client, settings.ConsumerSettings.TopUrl(), "group1", "api-key", "body"), nullptr);

  const std::vector<CapturingAppender::Entry> entries = logFile->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].record->Prefix, "http");
  EXPECT_THAT(entries[0].record->Message(),
              StartsWith(vantrel::Sprintf("Making HTTP client connection to: tcp:127.0.0.1:%d with deadline at `",
                                          central_->Port())));
  EXPECT_TRUE(link->Appended().empty());
}

TEST_F(ServerLinkTest, ProxyFromTheCommandLineThenTheSettingThenTheEnvironment) {
  std::unique_ptr<FakeForwardProxy> commandLine, setting, environment;
  for (auto* proxy : {&commandLine, &setting, &environment}) {
    auto [started, err] = FakeForwardProxy::Start();
    ASSERT_EQ(err, nullptr);
    *proxy = std::move(started);
  }
  environment_.Set("HTTP_PROXY", environment->Url());
  struct Case {
    std::optional<CmdLineValue> option;
    bool inSettings;
    FakeForwardProxy* expected;
  };
  const std::vector<Case> cases = {
      {commandLine->Url(), true, commandLine.get()},
      {std::string(), true, setting.get()},
      {std::nullopt, true, setting.get()},
      {std::nullopt, false, environment.get()},
  };
  for (const Case& c : cases) {
    Settings settings = PlainSettings();
    if (c.option) settings.CommandLineSettings["httpProxy"] = *c.option;
    if (c.inSettings) settings.rawSettings["httpProxy"] = setting->Url();
    auto link = Link(settings);

    EXPECT_EQ(link->Post(settings.ConsumerSettings.TopUrl(), "group1", "api-key", "body"), nullptr);

    ASSERT_EQ(c.expected->Requests().size(), 1u);
    EXPECT_EQ(c.expected->Requests()[0].Target, settings.ConsumerSettings.TopUrl());
    c.expected->Server().ClearRequests();
  }
  EXPECT_EQ(central_->Connections(), 0u);
}

TEST_F(ServerLinkTest, AProxySettingThatDoesNotParseStopsTheBuild) {
  Settings settings = PlainSettings();
  settings.rawSettings["httpProxy"] = "http://agent:se%zzret@proxy.example:3128";

  auto [client, err] = newHttpClient(settings, std::chrono::seconds(10), {}, NoTrustStores());

  EXPECT_EQ(client, nullptr);
  EXPECT_THAT(Message(err), StartsWith("Invalid URL for httpProxy. Err: "));
  EXPECT_THAT(Message(err), Not(HasSubstr("se%zz")));
}

class ServerLinkTlsTest : public ServerLinkTest {
 protected:
  std::unique_ptr<FakeCentralServer> StartTls(const std::string& cert, const std::string& key,
                                              const std::string& clientCa = "") {
    FakeServerOptions options;
    options.Tls = true;
    options.CertFile = cert;
    options.KeyFile = key;
    options.ClientCaFile = clientCa;
    auto [server, err] = FakeCentralServer::Start(options);
    EXPECT_EQ(err, nullptr) << Message(err);
    return std::move(server);
  }

  const testsupport::TestCerts& certs_ = testsupport::GetTestCerts();
};

TEST_F(ServerLinkTlsTest, TrustedRootsAndAnEncryptedClientCertificateFromTheSettings) {
  auto tls = StartTls(certs_.ServerCert, certs_.ServerKey, certs_.CaCert);
  tls->QueueConf({ConfDocument()});
  Settings settings = SettingsFor(tls->BaseUrl());
  settings.TrustedIngestionCertificates =
      std::make_shared<const CertificatePool>(ParseCertificatePool(ReadFile(certs_.CaCert)));
  auto [certificate, cert_err] = getClientCertificate(ReadFile(certs_.ClientAes256Pem), certs_.KeyPassword);
  ASSERT_EQ(cert_err, nullptr) << Message(cert_err);
  settings.ServerClientCertificate = std::make_shared<const ClientCertificate>(std::move(certificate));
  auto link = Link(settings);

  auto [conf, err] = link->GetConf();
  ASSERT_EQ(err, nullptr) << Message(err);
  EXPECT_EQ(conf->Registry.size(), 3u);
  EXPECT_EQ(link->Post(settings.ConsumerSettings.TopUrl(), "group1", "api-key", "body"), nullptr);

  const std::vector<RecordedRequest> requests = tls->Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.ClientCertificateSubject, "/C=NZ/O=operations/OU=monitoring/CN=agent");
  }
  EXPECT_EQ(requests[1].Body, "body");
}

TEST_F(ServerLinkTlsTest, VerificationIsOffOnlyWhenTheSettingReadsFalse) {
  auto tls = StartTls(certs_.SelfSignedServerCert, certs_.SelfSignedServerKey);
  const struct {
    std::optional<std::string> value;
    bool delivered;
  } cases[] = {{std::nullopt, false}, {"", false}, {"yes", false}, {"TRUE", false},
               {"0", true},           {"f", true}, {"False", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    Settings settings = SettingsFor(tls->BaseUrl());
    settings.TrustedIngestionCertificates =
        std::make_shared<const CertificatePool>(ParseCertificatePool(ReadFile(certs_.CaCert)));
    if (c.value) settings.rawSettings["sslRequireValidKZMServerCertificates"] = *c.value;
    auto link = Link(settings);

    const vantrel::Error err = link->Post(settings.ConsumerSettings.TopUrl(), "group1", "api-key", "body");

    if (c.delivered) {
      EXPECT_EQ(err, nullptr) << Message(err);
    } else {
      EXPECT_THAT(Message(err), StartsWith("Failure sending ping to Server. Op: Post Err: "));
    }
  }
}

TEST_F(ServerLinkTlsTest, WithoutRootsTheSystemStoreThenTheFallbackFileElseNoClient) {
  auto tls = StartTls(certs_.ServerCert, certs_.ServerKey);
  Settings settings = SettingsFor(tls->BaseUrl());

  TrustStoreLocations system;
  system.SystemFiles = {certs_.CaCert};
  auto [fromSystem, system_err] = newHttpClient(settings, std::chrono::seconds(10), {}, system);
  ASSERT_EQ(system_err, nullptr) << Message(system_err);
  EXPECT_FALSE(fromSystem->UsesFallbackTrust());
  EXPECT_EQ(PostBody(*fromSystem, settings.ConsumerSettings.TopUrl(), "g", "k", "body"), nullptr);

  TrustStoreLocations fallback;
  fallback.SystemFiles = {"/nonexistent/bundle.crt"};
  fallback.FallbackFiles = {"/nonexistent/fallback.pem", certs_.CaCert};
  auto [fromFallback, fallback_err] = newHttpClient(settings, std::chrono::seconds(10), {}, fallback);
  ASSERT_EQ(fallback_err, nullptr) << Message(fallback_err);
  EXPECT_TRUE(fromFallback->UsesFallbackTrust());
  EXPECT_EQ(PostBody(*fromFallback, settings.ConsumerSettings.TopUrl(), "g", "k", "body"), nullptr);

  TrustStoreLocations nothing;
  nothing.FallbackFiles = {"/nonexistent/fallback.pem"};
  auto [none, none_err] = newHttpClient(settings, std::chrono::seconds(10), {}, nothing);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(Message(none_err),
            "System root certificates not found. The `sslTrustedKZMServerCertificate` setting must be used.");
}

}  // namespace
}  // namespace components
