#include "monitoring-agent/components/link/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "monitoring-agent/components/certificates/client_certificate.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/fake_central_server.h"
#include "tests/support/files.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/socks_proxy.h"
#include "tests/support/test_certs.h"

namespace components {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::CapturingAppender;
using testsupport::FakeCentralServer;
using testsupport::FakeForwardProxy;
using testsupport::FakeServerOptions;
using testsupport::ReadFile;
using testsupport::RecordedRequest;
using testsupport::ScopedEnvironment;
using testsupport::ScriptedResponse;

constexpr std::chrono::seconds kWait(10);
const char* const kQuery = "ah=host.example&ahs=host&av=6.0.0.381&sk=0123456789abcdef0123456789abcdef";

// What the settings reader makes of a certificate file with an encrypted key: the chain and the decrypted key.
std::shared_ptr<const ClientCertificate> LoadClientCertificate(const std::string& path, const std::string& password) {
  auto [certificate, err] = getClientCertificate(ReadFile(path), password);
  EXPECT_EQ(err, nullptr) << err->Error();
  return std::make_shared<const ClientCertificate>(std::move(certificate));
}

std::string Message(const vantrel::Error& err) {
  if (!err) return "<no error>";
  if (const auto* stack = dynamic_cast<const vantrel::StackError*>(err.get())) return stack->Message;
  return err->Error();
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [server, err] = FakeCentralServer::Start();
    ASSERT_EQ(err, nullptr) << err->Error();
    server_ = std::move(server);
  }

  HttpClientConfig Config() {
    HttpClientConfig config;
    config.Timeout = std::chrono::seconds(10);
    config.Logger.Prefix = "http";
    config.Logger.Appenders = {log_};
    // No test depends on the machine's trust store or proxy variables unless it says so.
    config.TrustStores = {};
    return config;
  }

  std::shared_ptr<HttpClient> Client(HttpClientConfig config) {
    auto [client, err] = HttpClient::New(std::move(config));
    EXPECT_EQ(err, nullptr) << Message(err);
    return client;
  }
  std::shared_ptr<HttpClient> Client() {
    HttpClientConfig config = Config();
    config.RequireValidServerCertificates = "false";
    return Client(std::move(config));
  }

  std::string Url(const FakeCentralServer& server, const std::string& path) const {
    return server.BaseUrl() + path + "?" + kQuery;
  }

  std::unique_ptr<FakeCentralServer> server_;
  std::shared_ptr<CapturingAppender> log_ = std::make_shared<CapturingAppender>();
};

TEST_F(HttpClientTest, PostSendsTheExactRequest) {
  auto client = Client();
  std::string body(20000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);

  ASSERT_EQ(PostBody(*client, Url(*server_, "/ping/v2/group1/metrics/status"), "group1", "api-key", body), nullptr);

  const std::vector<RecordedRequest> requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.Method, "POST");
  EXPECT_EQ(request.Target, std::string("/ping/v2/group1/metrics/status?") + kQuery);
  EXPECT_EQ(request.Version, "HTTP/1.1");
  EXPECT_EQ(request.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(request.Header("Content-Length"), "20000");
  EXPECT_EQ(request.Header("Connection"), "close");
  EXPECT_FALSE(request.HasHeader("Expect"));
  EXPECT_FALSE(request.HasHeader("User-Agent"));
  ASSERT_TRUE(request.BasicCredentials());
  EXPECT_EQ(*request.BasicCredentials(), std::make_pair(std::string("group1"), std::string("api-key")));
  EXPECT_EQ(request.Body, body);
}

TEST_F(HttpClientTest, FetchSendsAGetWithCredentialsAndReturnsTheBody) {
  auto client = Client();
  const std::string document("\x05\x00\x00\x00\x00", 5);
  server_->QueueConf({document});

  auto [body, err] = FetchConfBody(*client, Url(*server_, "/conf/v5/group1"), "group1", "api-key");

  ASSERT_EQ(err, nullptr) << Message(err);
  EXPECT_EQ(body, document);
  const RecordedRequest request = server_->Requests().at(0);
  EXPECT_EQ(request.Method, "GET");
  EXPECT_EQ(request.Target, std::string("/conf/v5/group1?") + kQuery);
  EXPECT_EQ(request.Body, "");
  EXPECT_EQ(*request.BasicCredentials(), std::make_pair(std::string("group1"), std::string("api-key")));
}

TEST_F(HttpClientTest, DeleteCarriesNoCredentialsWhenNoneAreGiven) {
  auto client = Client();
  HttpRequest request;
  request.Method = "DELETE";
  request.Url = Url(*server_, "/conf/v5/group1/logout");

  const HttpExchange exchange = client->Do(request);

  ASSERT_EQ(exchange.Err, nullptr) << Message(exchange.Err);
  ASSERT_NE(exchange.Response, nullptr);
  EXPECT_EQ(exchange.Response->Status, "200 OK");
  const RecordedRequest recorded = server_->Requests().at(0);
  EXPECT_EQ(recorded.Method, "DELETE");
  EXPECT_FALSE(recorded.HasHeader("Authorization"));
}

TEST_F(HttpClientTest, EveryRequestOpensItsOwnConnectionAndLogsIt) {
  auto client = Client();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(PostBody(*client, Url(*server_, "/ping/v2/g"), "g", "k", "body"), nullptr);
    ASSERT_EQ(FetchConfBody(*client, Url(*server_, "/conf/v5/g"), "g", "k").err, nullptr);
  }

  std::set<uint64_t> connections;
  for (const RecordedRequest& request : server_->Requests()) connections.insert(request.ConnectionId);
  EXPECT_EQ(connections.size(), 6u);
  const std::vector<std::string> lines = log_->messages();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[0], StartsWith(vantrel::Sprintf("Making HTTP client connection to: tcp:127.0.0.1:%d with "
                                                    "deadline at `",
                                                    server_->Port())));
}

TEST_F(HttpClientTest, AnyPostStatusCountsAsDeliveredAndNothingIsRetried) {
  auto client = Client();
  for (const int status : {200, 202, 302, 400, 404, 500, 503}) {
    SCOPED_TRACE(status);
    server_->ClearRequests();
    server_->SetResponse("/ping/v2/g", ScriptedResponse::WithStatus(status, "refused"));
    EXPECT_EQ(PostBody(*client, Url(*server_, "/ping/v2/g"), "g", "k", "body"), nullptr);
    EXPECT_EQ(server_->Requests().size(), 1u);
  }
}

TEST_F(HttpClientTest, ConfStatusOf400OrMoreIsAnErrorNamingTheStatusLine) {
  auto client = Client();
  struct Case {
    ScriptedResponse response;
    std::string status_line;
  };
  ScriptedResponse custom = ScriptedResponse::WithStatus(404, "<html>");
  custom.Reason = "Gone Fishing";
  const std::vector<Case> cases = {
      {ScriptedResponse::WithStatus(503, "busy"), "503 Service Unavailable"},
      {ScriptedResponse::WithStatus(400), "400 Bad Request"},
      {custom, "404 Gone Fishing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_line);
    server_->SetResponse("/conf/v5/g", c.response);
    auto [body, err] = FetchConfBody(*client, Url(*server_, "/conf/v5/g"), "g", "k");
    EXPECT_EQ(Message(err), "Unexpected conf response from server: `Response Status: " + c.status_line + " Err: `");
  }
  server_->SetResponse("/conf/v5/g", ScriptedResponse::WithStatus(399, "fine"));
  EXPECT_EQ(FetchConfBody(*client, Url(*server_, "/conf/v5/g"), "g", "k").value, "fine");
}

TEST_F(HttpClientTest, StatusIsJudgedBeforeABrokenBody) {
  auto client = Client();
  ScriptedResponse broken = ScriptedResponse::WithStatus(500, std::string(1000, 'x'));
  broken.What = ScriptedResponse::Action::CloseMidBody;
  server_->SetResponse("/conf/v5/g", broken);

  auto [body, err] = FetchConfBody(*client, Url(*server_, "/conf/v5/g"), "g", "k");

  EXPECT_EQ(Message(err), "Unexpected conf response from server: `Response Status: 500 Internal Server Error Err: `");
}

TEST_F(HttpClientTest, BodyFailuresAfterTheStatusLineAreReadErrors) {
  auto client = Client();
  for (const auto action : {ScriptedResponse::Action::CloseMidBody, ScriptedResponse::Action::ResetMidBody}) {
    ScriptedResponse broken = ScriptedResponse::WithStatus(200, std::string(1000, 'x'));
    broken.What = action;
    server_->SetResponse("/ping/v2/g", broken);
    server_->SetResponse("/conf/v5/g", broken);

    const std::string post = Message(PostBody(*client, Url(*server_, "/ping/v2/g"), "g", "k", "body"));
    EXPECT_THAT(post, StartsWith("Error reading response body. Err: Response Status: 200 OK Err: "));
    const std::string fetch = Message(FetchConfBody(*client, Url(*server_, "/conf/v5/g"), "g", "k").err);
    EXPECT_THAT(fetch, StartsWith("Failure reading conf response body. Err: `"));
    EXPECT_THAT(post + fetch, Not(HasSubstr("sk=")));
  }
}

TEST_F(HttpClientTest, TransportFailuresNameTheOperationButNeverTheUrl) {
  auto client = Client();
  const std::string closed = vantrel::Sprintf("http://127.0.0.1:%d", testsupport::ClosedLoopbackPort());
  ScriptedResponse dropped;
  dropped.What = ScriptedResponse::Action::Close;
  server_->SetResponse("/dropped", dropped);
  ScriptedResponse reset;
  reset.What = ScriptedResponse::Action::Reset;
  server_->SetResponse("/reset", reset);

  for (const std::string& base :
       {closed + "/ping/v2/g", server_->BaseUrl() + "/dropped", server_->BaseUrl() + "/reset"}) {
    SCOPED_TRACE(base);
    const std::string url = base + "?" + kQuery;
    const std::string post = Message(PostBody(*client, url, "g", "k", "body"));
    EXPECT_THAT(post, StartsWith("Failure sending ping to Server. Op: Post Err: "));
    const std::string fetch = Message(FetchConfBody(*client, url, "g", "k").err);
    EXPECT_THAT(fetch, StartsWith("Failure getting conf. Op: Get Err: "));
    for (const std::string& text : {post, fetch}) {
      EXPECT_THAT(text, Not(HasSubstr("sk=")));
      EXPECT_THAT(text, Not(HasSubstr("/ping/v2")));
      EXPECT_THAT(text, Not(HasSubstr("0123456789abcdef")));
    }
  }
}

TEST_F(HttpClientTest, AServerThatNeverAnswersHitsTheTimeLimit) {
  HttpClientConfig config = Config();
  config.RequireValidServerCertificates = "false";
  config.Timeout = std::chrono::milliseconds(300);
  auto client = Client(std::move(config));
  server_->SetDefaultResponse(ScriptedResponse::Hanging());

  const std::string post = Message(PostBody(*client, Url(*server_, "/ping/v2/g"), "g", "k", "body"));
  const std::string fetch = Message(FetchConfBody(*client, Url(*server_, "/conf/v5/g"), "g", "k").err);

  EXPECT_THAT(post, StartsWith("Failure sending ping to Server. Op: Post Err: "));
  EXPECT_THAT(post, HasSubstr("timed out"));
  EXPECT_THAT(fetch, StartsWith("Failure getting conf. Op: Get Err: "));
  EXPECT_THAT(fetch, HasSubstr("timed out"));
  EXPECT_EQ(server_->Requests().size(), 2u);
}

TEST_F(HttpClientTest, AUrlThatDoesNotParseFailsBeforeAnyConnection) {
  auto client = Client();
  const std::string port = std::to_string(server_->Port());
  for (const std::string& url :
       {"http://127.0.0.1:" + port + "/ping/v2/g%zz?sk=1", std::string("://nohost/path"),
        "http://bad host:" + port + "/", std::string("http://127.0.0.1:99999/"), std::string("http://ho^st/ping")}) {
    SCOPED_TRACE(url);
    EXPECT_THAT(Message(PostBody(*client, url, "g", "k", "body")),
                StartsWith("Error creating http request to " + url + ". "));
    EXPECT_THAT(Message(FetchConfBody(*client, url, "g", "k").err),
                StartsWith("Error creating http request to " + url + ". "));
  }
  EXPECT_EQ(server_->Connections(), 0u);
}

TEST_F(HttpClientTest, FetchFollowsRedirectsWithoutTakingCredentialsElsewhere) {
  auto client = Client();
  auto [other, err] = FakeCentralServer::Start();
  ASSERT_EQ(err, nullptr);
  server_->SetResponse("/conf/v5/g", ScriptedResponse::Redirect(302, "/conf/v5/moved"));
  server_->SetResponse("/conf/v5/moved", ScriptedResponse::Redirect(307, other->BaseUrl() + "/conf/v5/final"));
  other->SetResponse("/conf/v5/final", ScriptedResponse::WithStatus(200, "document"));

  auto [body, fetch_err] = FetchConfBody(*client, Url(*server_, "/conf/v5/g"), "g", "k");

  ASSERT_EQ(fetch_err, nullptr) << Message(fetch_err);
  EXPECT_EQ(body, "document");
  ASSERT_EQ(server_->Requests().size(), 2u);
  EXPECT_TRUE(server_->Requests()[1].BasicCredentials());
  ASSERT_EQ(other->Requests().size(), 1u);
  EXPECT_FALSE(other->Requests()[0].HasHeader("Authorization"));
}

TEST_F(HttpClientTest, EndlessRedirectsAreATransportFailure) {
  auto client = Client();
  server_->SetResponse("/conf/v5/g", ScriptedResponse::Redirect(302, "/conf/v5/g"));

  auto [body, err] = FetchConfBody(*client, Url(*server_, "/conf/v5/g"), "g", "k");

  EXPECT_THAT(Message(err), StartsWith("Failure getting conf. Op: Get Err: "));
  EXPECT_EQ(server_->Requests().size(), 11u);
}

TEST_F(HttpClientTest, PostDoesNotFollowRedirects) {
  auto client = Client();
  server_->SetResponse("/ping/v2/g", ScriptedResponse::Redirect(302, "/elsewhere"));

  EXPECT_EQ(PostBody(*client, Url(*server_, "/ping/v2/g"), "g", "k", "body"), nullptr);
  EXPECT_EQ(server_->Requests().size(), 1u);
}

// Proxies.

class HttpClientProxyTest : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    for (auto* proxy : {&first_, &second_, &third_}) {
      auto [started, err] = FakeForwardProxy::Start();
      ASSERT_EQ(err, nullptr);
      *proxy = std::move(started);
    }
  }

  HttpClientConfig ProxyConfig() {
    HttpClientConfig config = Config();
    config.RequireValidServerCertificates = "false";
    return config;
  }

  // Which of the proxies got the connection, "direct" when the server did.
  std::string RouteOf(HttpClientConfig config, const std::string& url) {
    auto client = Client(std::move(config));
    const uint64_t before[] = {first_->Server().Connections(), second_->Server().Connections(),
                               third_->Server().Connections(), server_->Connections()};
    PostBody(*client, url, "g", "k", "body");
    if (first_->Server().Connections() > before[0]) return "first";
    if (second_->Server().Connections() > before[1]) return "second";
    if (third_->Server().Connections() > before[2]) return "third";
    if (server_->Connections() > before[3]) return "direct";
    return "nowhere";
  }

  void Clear() {
    for (auto* proxy : {&first_, &second_, &third_}) (*proxy)->Server().ClearRequests();
    server_->ClearRequests();
  }

  std::unique_ptr<FakeForwardProxy> first_, second_, third_;
};

TEST_F(HttpClientProxyTest, CommandLineThenSettingThenEnvironment) {
  const std::string url = Url(*server_, "/ping/v2/g");
  struct Case {
    bool command_line, setting, environment;
    std::string route;
  };
  const std::vector<Case> cases = {
      {true, true, true, "first"},     {false, true, true, "second"}, {false, false, true, "third"},
      {false, false, false, "direct"}, {true, false, false, "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    Clear();
    HttpClientConfig config = ProxyConfig();
    if (c.command_line) config.CommandLineProxy = first_->Url();
    if (c.setting) config.SettingProxy = second_->Url();
    if (c.environment) config.Environment.HttpProxy = third_->Url();
    EXPECT_EQ(RouteOf(std::move(config), url), c.route);
  }
  // The proxy sees the whole URL in absolute form.
  EXPECT_EQ(third_->Requests().size(), 0u);
  Clear();
  HttpClientConfig config = ProxyConfig();
  config.SettingProxy = second_->Url();
  RouteOf(std::move(config), url);
  ASSERT_EQ(second_->Requests().size(), 1u);
  EXPECT_EQ(second_->Requests()[0].Target, url);
  EXPECT_EQ(second_->Requests()[0].Header("Content-Type"), "application/octet-stream");
}

TEST_F(HttpClientProxyTest, NoProxyBypassesOnlyTheEnvironmentProxy) {
  const std::string url = Url(*server_, "/ping/v2/g");
  HttpClientConfig config = ProxyConfig();
  config.Environment = {"", third_->Url(), "example.com, 127.0.0.1"};
  EXPECT_EQ(RouteOf(config, url), "direct");

  Clear();
  config.Environment.NoProxy = "example.com";
  EXPECT_EQ(RouteOf(config, url), "third");

  Clear();
  config.Environment.NoProxy = "*";
  config.SettingProxy = second_->Url();
  EXPECT_EQ(RouteOf(config, url), "second");
}

// libcurl connects to a port written with leading zeros as to the plain number: the proxy choice (NO_PROXY with
// its ports) sees that number too.
// The proxy choice must see the name libcurl connects to, escapes decoded.
TEST(SplitRequestUrlTest, HostNameWithItsEscapesDecoded) {
  auto [split, err] = SplitRequestUrl("http://intern%61l.Example:8080/ping?a=%20");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(split.Host, "internal.Example");
  EXPECT_TRUE(NoProxyMatches("internal.example", split.Host, split.Port));
}

TEST(SplitRequestUrlTest, PortWithoutLeadingZerosOrTheDefault) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://central.example:0782/conf", "782"}, {"http://central.example/conf", "80"},
      {"https://central.example?a=b", "443"},     {"https://[::1]:00443/", "443"},
  };
  for (const auto& [url, port] : cases) {
    auto [split, err] = SplitRequestUrl(url);
    ASSERT_EQ(err, nullptr) << url;
    EXPECT_EQ(split.Port, port) << url;
  }
}

TEST_F(HttpClientProxyTest, HttpsUrlsUseTheHttpsProxyVariable) {
  HttpClientConfig config = ProxyConfig();
  config.RequireValidServerCertificates = "false";
  config.Environment = {first_->Url(), third_->Url(), ""};
  auto client = Client(config);

  const std::string https_url = vantrel::Sprintf("https://127.0.0.1:%d/ping/v2/g?%s", server_->Port(), kQuery);
  const std::string error = Message(PostBody(*client, https_url, "g", "k", "body"));
  EXPECT_THAT(error, StartsWith("Failure sending ping to Server. Op: Post Err: "));
  ASSERT_EQ(first_->Requests().size(), 1u);
  EXPECT_EQ(first_->Requests()[0].Method, "CONNECT");
  EXPECT_EQ(first_->Requests()[0].Target, vantrel::Sprintf("127.0.0.1:%d", server_->Port()));

  EXPECT_EQ(PostBody(*client, Url(*server_, "/ping/v2/g"), "g", "k", "body"), nullptr);
  EXPECT_EQ(third_->Requests().size(), 1u);

  // Without an https proxy, https goes direct even when an http proxy is set.
  config.Environment = {"", third_->Url(), ""};
  Clear();
  EXPECT_EQ(RouteOf(config, https_url), "direct");
}

TEST_F(HttpClientProxyTest, ProxyThatDoesNotParseStopsTheBuildWithoutEchoingIt) {
  for (const std::string& proxy :
       {std::string("http://user:se%zzret@proxy.example:3128"), std::string("http://user:secret@proxy.example:99999"),
        std::string("http://user:secret@proxy example:3128")}) {
    SCOPED_TRACE(proxy);
    for (const bool on_command_line : {true, false}) {
      HttpClientConfig config = ProxyConfig();
      (on_command_line ? config.CommandLineProxy : config.SettingProxy) = proxy;
      auto [client, err] = HttpClient::New(std::move(config));
      EXPECT_EQ(client, nullptr);
      const std::string message = Message(err);
      EXPECT_THAT(message, StartsWith("Invalid URL for httpProxy. Err: "));
      EXPECT_GT(message.size(), std::string("Invalid URL for httpProxy. Err: ").size());
      EXPECT_THAT(message, Not(HasSubstr("secret")));
      EXPECT_THAT(message, Not(HasSubstr("se%zz")));
    }
  }
}

TEST_F(HttpClientProxyTest, AnEnvironmentProxyThatDoesNotParseFailsItsRequests) {
  HttpClientConfig config = ProxyConfig();
  config.Environment = {"", "http://agent:pass%zzword@proxy.example:3128", "elsewhere.example"};
  auto client = Client(std::move(config));

  const std::string error = Message(PostBody(*client, Url(*server_, "/ping/v2/g"), "g", "k", "body"));

  EXPECT_THAT(error, StartsWith("Failure sending ping to Server. Op: Post Err: invalid proxy URL in the environment"));
  EXPECT_THAT(error, Not(HasSubstr("pass")));
  EXPECT_EQ(server_->Connections(), 0u);
}

TEST_F(HttpClientProxyTest, TransportErrorsNeverShowTheProxyPassword) {
  HttpClientConfig config = ProxyConfig();
  config.SettingProxy = vantrel::Sprintf("http://agent:hunter2secret@127.0.0.1:%d", testsupport::ClosedLoopbackPort());
  auto client = Client(std::move(config));

  const std::string error = Message(PostBody(*client, Url(*server_, "/ping/v2/g"), "g", "k", "body"));

  EXPECT_THAT(error, StartsWith("Failure sending ping to Server. Op: Post Err: "));
  EXPECT_THAT(error, Not(HasSubstr("hunter2secret")));
}

// The usual "host:port" form names a plain HTTP proxy, from the settings as from the environment.
TEST_F(HttpClientProxyTest, AProxyWithoutSchemeIsAnHttpProxy) {
  HttpClientConfig config = ProxyConfig();
  config.SettingProxy = "127.0.0.1:" + std::to_string(second_->Port());
  EXPECT_EQ(RouteOf(config, Url(*server_, "/ping/v2/g")), "second");
  ASSERT_EQ(second_->Requests().size(), 1u);
  EXPECT_EQ(second_->Requests()[0].Method, "POST");

  Clear();
  config = ProxyConfig();
  config.Environment = {"", "agent:pw@127.0.0.1:" + std::to_string(third_->Port()), ""};
  EXPECT_EQ(RouteOf(config, Url(*server_, "/ping/v2/g")), "third");

  auto [parsed, err] = ParseProxyUrl("proxy.example:3128");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(parsed.Scheme, "http");
  EXPECT_EQ(parsed.Port, "3128");
}

// The client hands Full to libcurl, which must read it as the same proxy; a proxy libcurl cannot connect to is
// refused while the client is built.
TEST(ParseProxyUrlTest, Table) {
  struct Case {
    std::string text;
    // For a proxy that is taken: the URL and host libcurl is handed; else the error.
    std::string full, host, error;
  };
  const std::string control = "invalid control character or blank in URL";
  const std::vector<Case> cases = {
      {"proxy.example:3128", "http://proxy.example:3128/", "proxy.example", ""},
      {"https://proxy.example", "https://proxy.example:443/", "proxy.example", ""},
      {"http://intern%61l.example:3128", "http://internal.example:3128/", "internal.example", ""},
      {"http://u%40x:p%3Aw@127.0.0.1", "http://u%40x:p%3Aw@127.0.0.1:80/", "127.0.0.1", ""},
      {"[::1]:8080", "http://[::1]:8080/", "[::1]", ""},
      // An escaped DEL in the host: libcurl decodes it, then refuses the URL written with it.
      {"http://proxy%7F.example:3128", "", "", control},
      {"ps:\xd1\xd7[f@%7f%818", "", "", control},
      {"http://proxy%09.example:3128", "", "", "Bad hostname"},
      {"http://proxy.example:99999", "", "", "Port number was not a decimal number between 0 and 65535"},
      // SOCKS proxies: libcurl connects through them, though its URL parser fetches from none of them.
      {"socks5://127.0.0.1", "socks5://127.0.0.1:1080/", "127.0.0.1", ""},
      {"socks5h://u:p%40w@proxy.example:9050", "socks5h://u:p%40w@proxy.example:9050/", "proxy.example", ""},
      {"SOCKS4a://proxy.example:1081", "socks4a://proxy.example:1081/", "proxy.example", ""},
      {"socks4://[::1]", "socks4://[::1]:1080/", "[::1]", ""},
      {"socks5://proxy%7F.example", "", "", control},
      {"socks6://proxy.example", "", "", "Unsupported URL scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [parsed, err] = ParseProxyUrl(c.text);
    if (!c.error.empty()) {
      EXPECT_EQ(Message(err), c.error) << parsed.Full;
      continue;
    }
    ASSERT_EQ(err, nullptr) << Message(err);
    EXPECT_EQ(parsed.Full, c.full);
    EXPECT_EQ(parsed.Host, c.host);
    auto [again, againErr] = ParseProxyUrl(parsed.Full);
    ASSERT_EQ(againErr, nullptr) << Message(againErr);
    EXPECT_EQ(again.Full, parsed.Full);
  }
}

TEST_F(HttpClientProxyTest, ProxyCredentialsGoToTheProxy) {
  HttpClientConfig config = ProxyConfig();
  config.SettingProxy = "http://agent:pw@127.0.0.1:" + std::to_string(first_->Port());
  auto client = Client(std::move(config));

  ASSERT_EQ(PostBody(*client, Url(*server_, "/ping/v2/g"), "g", "k", "body"), nullptr);

  ASSERT_EQ(first_->Requests().size(), 1u);
  EXPECT_THAT(first_->Requests()[0].Header("Proxy-Authorization"), StartsWith("Basic "));
  EXPECT_TRUE(first_->Requests()[0].BasicCredentials());
  const std::vector<std::string> lines = log_->messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(vantrel::Sprintf("tcp:127.0.0.1:%d with", first_->Port())));
}

// SOCKS proxies from the setting and from the environment, with the name resolved by the agent (socks5) and by the
// proxy (socks5h): the request reaches the server through a real SOCKS5 proxy.
TEST_F(HttpClientProxyTest, SocksProxiesCarryTheRequest) {
  auto socks = testsupport::SocksProxy::Start();
  if (!socks->Installed) GTEST_SKIP() << socks->SkipReason;
  ASSERT_EQ(socks->Error, "");
  struct Case {
    std::string scheme;
    bool from_environment;
  };
  for (const Case& c : std::vector<Case>{{"socks5", false}, {"socks5h", false}, {"socks5h", true}}) {
    SCOPED_TRACE(c.scheme + (c.from_environment ? " from the environment" : " from the setting"));
    Clear();
    auto log = std::make_shared<CapturingAppender>();
    HttpClientConfig config = ProxyConfig();
    config.Logger.Appenders = {log};
    const std::string proxy = vantrel::Sprintf("%s://127.0.0.1:%d", c.scheme, socks->Port);
    (c.from_environment ? config.Environment.HttpProxy : config.SettingProxy) = proxy;
    auto client = Client(std::move(config));

    ASSERT_EQ(PostBody(*client, Url(*server_, "/ping/v2/g"), "g", "k", "body"), nullptr);

    // Through a tunnel, so the server sees the request as if made directly.
    ASSERT_EQ(server_->Requests().size(), 1u);
    EXPECT_EQ(server_->Requests()[0].Target, std::string("/ping/v2/g?") + kQuery);
    EXPECT_EQ(server_->Requests()[0].Body, "body");
    EXPECT_THAT(socks->Output(), HasSubstr(vantrel::Sprintf("connected to 127.0.0.1:%d", server_->Port())));
    const std::vector<std::string> lines = log->messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(vantrel::Sprintf("tcp:127.0.0.1:%d with", socks->Port)));
  }
}

TEST_F(HttpClientProxyTest, SocksProxyCredentialsAreUsedAndNeverShown) {
  auto socks = testsupport::SocksProxy::Start("agent", "hunter2secret");
  if (!socks->Installed) GTEST_SKIP() << socks->SkipReason;
  ASSERT_EQ(socks->Error, "");
  const std::string url = Url(*server_, "/ping/v2/g");

  HttpClientConfig config = ProxyConfig();
  config.SettingProxy = vantrel::Sprintf("socks5h://agent:hunter2secret@127.0.0.1:%d", socks->Port);
  EXPECT_EQ(PostBody(*Client(config), url, "g", "k", "body"), nullptr);
  EXPECT_EQ(server_->Requests().size(), 1u);

  Clear();
  config.SettingProxy = vantrel::Sprintf("socks5h://agent:hunter3secret@127.0.0.1:%d", socks->Port);
  const std::string error = Message(PostBody(*Client(config), url, "g", "k", "body"));
  EXPECT_THAT(error, StartsWith("Failure sending ping to Server. Op: Post Err: "));
  EXPECT_THAT(error, Not(HasSubstr("hunter3secret")));
  EXPECT_EQ(server_->Requests().size(), 0u);
}

TEST(ProxyEnvironmentTest, UpperCaseWinsAndLowerCaseIsAccepted) {
  ProxyEnvironment environment;
  {
    ScopedEnvironment scoped;
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      scoped.Unset(name);
    }
    scoped.Set("HTTPS_PROXY", "http://upper-secure:1");
    scoped.Set("https_proxy", "http://lower-secure:1");
    scoped.Set("HTTP_PROXY", "");
    scoped.Set("http_proxy", "http://lower-plain:1");
    scoped.Set("no_proxy", "internal.example");

    environment = ProxyEnvironment::FromProcess();
  }
  EXPECT_EQ(environment.HttpsProxy, "http://upper-secure:1");
  EXPECT_EQ(environment.HttpProxy, "http://lower-plain:1");
  EXPECT_EQ(environment.NoProxy, "internal.example");
}

TEST(NoProxyMatchesTest, Table) {
  struct Case {
    std::string list, host, port;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"", "example.com", "80", false},
      {"*", "anything.test", "443", true},
      {"example.com", "example.com", "80", true},
      {"example.com", "API.Example.COM", "80", true},
      {"example.com", "badexample.com", "80", false},
      {".example.com", "example.com", "80", true},
      {".example.com", "a.example.com", "80", true},
      {"other.test, example.com", "example.com", "80", true},
      {"example.com:8080", "example.com", "80", false},
      {"example.com:8080", "example.com", "8080", true},
      {"example.com:08080", "example.com", "8080", true},
      {"example.com:8080", "example.com", "08080", true},
      {"10.0.0.0/8", "10.1.2.3", "80", true},
      {"10.0.0.0/8", "11.1.2.3", "80", false},
      {"10.0.0.0/8", "ten.example", "80", false},
      {"127.0.0.1", "127.0.0.1", "80", true},
      {"127.0.0.1", "127.0.0.2", "80", false},
      {"::1", "[::1]", "80", true},
      {"[::1]:443", "[::1]", "443", true},
      {"fd00::/8", "[fd12::1]", "80", true},
      // Entries without a host name nothing, not even a host written with its final dot.
      {":8080", "central.example.", "8080", false},
      {"[]", "central.example.", "80", false},
      {"[]:443", "central.example.", "443", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.matches) << c.list << " / " << c.host << ":" << c.port;
  }
}

// TLS.

class HttpClientTlsTest : public HttpClientTest {
 protected:
  std::unique_ptr<FakeCentralServer> StartTls(const std::string& cert, const std::string& key,
                                              const std::string& client_ca = "") {
    FakeServerOptions options;
    options.Tls = true;
    options.CertFile = cert;
    options.KeyFile = key;
    options.ClientCaFile = client_ca;
    auto [server, err] = FakeCentralServer::Start(options);
    EXPECT_EQ(err, nullptr) << Message(err);
    return std::move(server);
  }

  vantrel::Error PostTo(const std::shared_ptr<HttpClient>& client, const FakeCentralServer& server) {
    return PostBody(*client, Url(server, "/ping/v2/g"), "g", "k", "body");
  }

  const testsupport::TestCerts& certs_ = testsupport::GetTestCerts();
};

TEST_F(HttpClientTlsTest, TrustedRootsFromTheSettingsVerifyTheServer) {
  auto tls = StartTls(certs_.ServerCert, certs_.ServerKey);
  HttpClientConfig config = Config();
  config.TrustedRootsPem = ReadFile(certs_.CaCert);
  auto client = Client(std::move(config));

  EXPECT_EQ(PostTo(client, *tls), nullptr);
  ASSERT_EQ(tls->Requests().size(), 1u);
  EXPECT_EQ(tls->Requests()[0].Body, "body");
  EXPECT_FALSE(client->UsesFallbackTrust());
}

TEST_F(HttpClientTlsTest, ServersThatTheRootsDoNotVouchForAreRefused) {
  HttpClientConfig config = Config();
  config.TrustedRootsPem = ReadFile(certs_.CaCert);
  auto client = Client(std::move(config));
  for (auto [cert, key] : {std::pair(certs_.SelfSignedServerCert, certs_.SelfSignedServerKey),
                           std::pair(certs_.OtherNameServerCert, certs_.OtherNameServerKey)}) {
    SCOPED_TRACE(cert);
    auto tls = StartTls(cert, key);
    EXPECT_THAT(Message(PostTo(client, *tls)), StartsWith("Failure sending ping to Server. Op: Post Err: "));
    EXPECT_TRUE(tls->Requests().empty());
  }
}

TEST_F(HttpClientTlsTest, VerificationIsOffOnlyForAFalseText) {
  auto tls = StartTls(certs_.SelfSignedServerCert, certs_.SelfSignedServerKey);
  struct Case {
    std::string text;
    bool verifies;
  };
  const std::vector<Case> cases = {{"", true},       {"yes", true},    {"TRUE", true},  {"1", true},
                                   {"no", true},     {"0", false},     {"f", false},    {"F", false},
                                   {"FALSE", false}, {"false", false}, {"False", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    HttpClientConfig config = Config();
    config.RequireValidServerCertificates = c.text;
    config.TrustedRootsPem = ReadFile(certs_.CaCert);
    auto client = Client(std::move(config));
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->VerifiesServerCertificate(), c.verifies);
    EXPECT_EQ(PostTo(client, *tls) == nullptr, !c.verifies);
  }
}

TEST_F(HttpClientTlsTest, ClientCertificateWithALegacyEncryptedKeyIsPresented) {
  auto tls = StartTls(certs_.ServerCert, certs_.ServerKey, certs_.CaCert);
  for (const std::string& file : {certs_.ClientAes256Pem, certs_.ClientDes3Pem}) {
    SCOPED_TRACE(file);
    tls->ClearRequests();
    HttpClientConfig config = Config();
    config.TrustedRootsPem = ReadFile(certs_.CaCert);
    config.ClientCert = LoadClientCertificate(file, certs_.KeyPassword);
    auto client = Client(std::move(config));

    EXPECT_EQ(PostTo(client, *tls), nullptr);
    ASSERT_EQ(tls->Requests().size(), 1u);
    EXPECT_EQ(tls->Requests()[0].ClientCertificateSubject, "/C=NZ/O=operations/OU=monitoring/CN=agent");
  }
}

TEST_F(HttpClientTlsTest, AServerThatDemandsACertificateRefusesAClientWithout) {
  auto tls = StartTls(certs_.ServerCert, certs_.ServerKey, certs_.CaCert);
  HttpClientConfig config = Config();
  config.TrustedRootsPem = ReadFile(certs_.CaCert);
  auto client = Client(std::move(config));

  EXPECT_THAT(Message(PostTo(client, *tls)), StartsWith("Failure sending ping to Server. Op: Post Err: "));
  EXPECT_TRUE(tls->Requests().empty());
}

TEST_F(HttpClientTlsTest, TrustComesFromTheSystemStoreWhenNoRootsAreGiven) {
  auto tls = StartTls(certs_.ServerCert, certs_.ServerKey);
  HttpClientConfig config = Config();
  config.TrustStores.SystemFiles = {"/nonexistent/bundle.crt", certs_.EmptyCaFile, certs_.CaCert};
  auto client = Client(std::move(config));

  EXPECT_EQ(PostTo(client, *tls), nullptr);
  EXPECT_FALSE(client->UsesFallbackTrust());
}

TEST_F(HttpClientTlsTest, WithoutASystemStoreTheFallbackFileIsTrusted) {
  auto tls = StartTls(certs_.ServerCert, certs_.ServerKey);
  HttpClientConfig config = Config();
  config.TrustStores.SystemFiles = {certs_.EmptyCaFile};
  config.TrustStores.SystemDirs = {"/nonexistent"};
  config.TrustStores.FallbackFiles = {"/nonexistent/fallback.pem", certs_.CaCert};
  auto client = Client(std::move(config));

  ASSERT_TRUE(client->UsesFallbackTrust());
  EXPECT_EQ(PostTo(client, *tls), nullptr);
}

TEST_F(HttpClientTlsTest, AFallbackBlockThatDoesNotDecodeLeavesTheCertificatesAfterItTrusted) {
  // A block of bad base64, then one that is no certificate, then the CA: the CA still counts.
  char path[] = "/tmp/http-client-fallback-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path, std::ios::binary) << "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n"
                                        << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
                                        << ReadFile(certs_.CaCert);
  auto tls = StartTls(certs_.ServerCert, certs_.ServerKey);
  HttpClientConfig config = Config();
  config.TrustStores.FallbackFiles = {path};
  auto client = Client(std::move(config));

  ASSERT_TRUE(client->UsesFallbackTrust());
  EXPECT_EQ(PostTo(client, *tls), nullptr);
  std::remove(path);
}

TEST_F(HttpClientTlsTest, AFallbackFileWithoutCertificatesCountsAsLoadedAndTrustsNothing) {
  auto tls = StartTls(certs_.ServerCert, certs_.ServerKey);
  HttpClientConfig config = Config();
  config.TrustStores.FallbackFiles = {certs_.EmptyCaFile};
  auto client = Client(std::move(config));

  ASSERT_TRUE(client->UsesFallbackTrust());
  EXPECT_THAT(Message(PostTo(client, *tls)), StartsWith("Failure sending ping to Server. Op: Post Err: "));
}

TEST_F(HttpClientTlsTest, NoTrustAnywhereStopsTheBuildUnlessVerificationIsOff) {
  HttpClientConfig config = Config();
  config.TrustStores.FallbackFiles = {"/nonexistent/fallback.pem"};
  auto [client, err] = HttpClient::New(config);
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(Message(err),
            "System root certificates not found. The `sslTrustedKZMServerCertificate` setting must be used.");

  config.RequireValidServerCertificates = "False";
  auto [unverified, unverified_err] = HttpClient::New(config);
  EXPECT_EQ(unverified_err, nullptr);
  ASSERT_NE(unverified, nullptr);
  EXPECT_FALSE(unverified->UsesFallbackTrust());
}

TEST(SanitizedErrorTest, Texts) {
  auto response = std::make_shared<HttpResponse>();
  response->StatusCode = 503;
  response->Status = "503 Service Unavailable";
  const vantrel::Error transport = std::make_shared<HttpTransportError>("Get", vantrel::NewError("connection refused"));

  EXPECT_EQ(SanitizedError(nullptr, transport).Error(), "Op: Get Err: connection refused");
  EXPECT_EQ(SanitizedError(response, nullptr).Error(), "Response Status: 503 Service Unavailable Err: ");
  EXPECT_EQ(SanitizedError(response, vantrel::NewError("unexpected EOF")).Error(),
            "Response Status: 503 Service Unavailable Err: unexpected EOF");
  EXPECT_EQ(SanitizedError(nullptr, vantrel::NewError("plain %d")).Error(), "plain %d");
  EXPECT_EQ(SanitizedError(nullptr, nullptr).Error(), "");
}

}  // namespace
}  // namespace components
