// The deepest paths a worker takes, each run on a worker with the stack every worker gets: a TLS dial that logs
// in by SCRAM-SHA-1 with a client certificate, a GSSAPI dial against a real KDC, an HTTPS post with a client
// certificate, and name look-ups through the resolver. A path that outgrows the stack crashes the test here
// instead of the agent. Outside the sanitizer builds, whose stacks are larger, each path also shows how deep it
// went on its worker's stack; on fibers that is the worker's own part, without the calls it hands to the
// blocking-call threads (which have stacks of the same size, and crash here as well when those are too small).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "monitoring-agent/components/certificates/certificate_pool.h"
#include "monitoring-agent/components/certificates/client_certificate.h"
#include "monitoring-agent/components/link/conf.h"
#include "monitoring-agent/components/link/http_client.h"
#include "monitoring-agent/components/settings/settings.h"
#include "tests/support/fake_central_server.h"
#include "tests/support/fake_db_server.h"
#include "tests/support/files.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_kdc.h"
#include "tests/support/test_resolver.h"
#include "vantrel/chan.h"
#include "vantrel/worker.h"
#include "vexo/resolver.h"

namespace components {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kStacksMeasured = false;
#else
constexpr bool kStacksMeasured = true;
#endif

// The least a path leaves unused: with less, a little growth (a library update, a longer certificate chain)
// would end the agent.
constexpr size_t kLeastHeadroom = 32 * 1024;

constexpr uint64_t kPaint = 0x5ca1ab1e0ddba11fULL;
// Left unpainted below the painting frame, for that frame itself.
constexpr uintptr_t kPaintSpare = 4096;

const testsupport::TestCerts& Certs() { return testsupport::GetTestCerts(); }

// The lowest address of the mapping that holds address: for a worker's stack, the first byte above its guard page.
uintptr_t MappingFloor(uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long low = 0;
    unsigned long high = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &low, &high) == 2 && low <= address && address < high) return low;
  }
  return 0;
}

// Paints the free part of the calling worker's stack, so that the lowest word overwritten afterwards shows how
// deep the worker went.
class StackGauge {
 public:
  [[gnu::noinline]] void Paint() {
    const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    floor_ = MappingFloor(frame);
    if (floor_ == 0) return;
    for (auto* word = reinterpret_cast<volatile uint64_t*>(floor_);
         reinterpret_cast<uintptr_t>(word) < frame - kPaintSpare; ++word) {
      *word = kPaint;
    }
  }

  // The bytes above the guard page that nothing wrote since Paint; none when the stack was not painted.
  std::optional<size_t> Untouched() const {
    if (floor_ == 0) return std::nullopt;
    const auto* word = reinterpret_cast<const volatile uint64_t*>(floor_);
    while (*word == kPaint) ++word;
    return reinterpret_cast<uintptr_t>(word) - floor_;
  }

 private:
  uintptr_t floor_ = 0;
};

struct PathOutcome {
  // Empty when the path succeeded.
  std::string failure;
  std::optional<size_t> untouched_stack;
};

// Runs path on a worker of its own and waits for its outcome.
PathOutcome RunOnWorker(std::function<std::string()> path) {
  auto outcome = vantrel::MakeChan<PathOutcome>(1);
  vantrel::StartWorker("stack-budget", [outcome, path = std::move(path)] {
    StackGauge gauge;
    if (kStacksMeasured) gauge.Paint();
    std::string failure = path();
    outcome->Send(PathOutcome{std::move(failure), gauge.Untouched()});
  });
  vantrel::Received<PathOutcome> received = outcome->ReceiveFor(120s);
  if (!received.ok()) return {"the path never ended", std::nullopt};
  return std::move(*received.value);
}

// Runs path on a worker and expects it to succeed with room to spare on the stack.
void ExpectWithinBudget(const std::string& name, std::function<std::string()> path) {
  const PathOutcome outcome = RunOnWorker(std::move(path));
  EXPECT_EQ(outcome.failure, "") << name;
  if (!outcome.untouched_stack) return;
  const size_t stack = vantrel::WorkerStackBytes();
  std::printf("%s: %zu KiB of the %zu KiB worker stack used, %zu KiB untouched\n", name.c_str(),
              (stack - *outcome.untouched_stack) / 1024, stack / 1024, *outcome.untouched_stack / 1024);
  EXPECT_GE(*outcome.untouched_stack, kLeastHeadroom) << name;
}

std::string ErrorText(const vantrel::Error& err) {
  if (const auto* stack = dynamic_cast<const vantrel::StackError*>(err.get())) return stack->Message;
  return err->Error();
}

std::shared_ptr<const ClientCertificate> ClientCertificateOf(const std::string& path, const std::string& password) {
  auto [certificate, err] = getClientCertificate(testsupport::ReadExistingFile(path), password);
  EXPECT_EQ(err, nullptr) << ErrorText(err);
  return std::make_shared<const ClientCertificate>(std::move(certificate));
}

// Dials host with authentication and runs a command on the session.
std::string DialAndPing(const Host& host, const Settings& settings) {
  auto [session, err] = host.Dial(settings, true);
  if (err) return ErrorText(err);
  vexo::bson::Document reply;
  vantrel::Error ping_err = session->Run("admin", "ping", &reply);
  session->Close();
  return ping_err ? "ping: " + ErrorText(ping_err) : "";
}

// The dial of host on a worker, which must log in to fake by mechanism once.
void ExpectDialWithinBudget(const Host& host, const Settings& settings, const testsupport::FakeDbHost& fake) {
  const std::string name = (host.SSL ? "TLS " : "") + host.AuthMechanism + " dial";
  ExpectWithinBudget(name, [&] { return DialAndPing(host, settings); });
  const std::vector<testsupport::FakeAuthEvent> events = fake.AuthEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].mechanism, host.AuthMechanism);
  EXPECT_TRUE(events[0].ok);
}

Settings DialSettings() {
  Settings settings;
  settings.rawSettings["dialTimeout"] = "60s";
  return settings;
}

// Writes a frame of 64 KiB.
[[gnu::noinline]] std::string FillLargeFrame() {
  volatile char frame[64 * 1024];
  for (size_t i = 0; i < sizeof frame; ++i) frame[i] = 0;
  return "";
}

// Without this, a gauge that misses what a path writes would let every path pass with room to spare.
TEST(WorkerStackBudgetTest, TheGaugeSeesHowDeepAPathWent) {
  if (!kStacksMeasured) GTEST_SKIP() << "stacks are measured outside the sanitizer builds";
  const PathOutcome outcome = RunOnWorker(FillLargeFrame);
  ASSERT_EQ(outcome.failure, "");
  ASSERT_TRUE(outcome.untouched_stack);
  EXPECT_LE(*outcome.untouched_stack, vantrel::WorkerStackBytes() - 64 * 1024);
  EXPECT_GT(*outcome.untouched_stack, 0u);
}

TEST(WorkerStackBudgetTest, TlsDialWithScramLoginAndClientCertificate) {
  testsupport::FakeDbServer server;
  testsupport::FakeHostOptions options;
  options.tls_cert_file = Certs().ServerCert;
  options.tls_key_file = Certs().ServerKey;
  options.tls_client_ca_file = Certs().CaCert;
  options.require_client_cert = true;
  testsupport::FakeDbHost& fake = server.AddHost(options);
  fake.AddUser("admin", "agent", "s3cret");
  fake.RequireAuth(true);
  Host host;
  host.Hostname = "localhost";
  host.Port = fake.Port();
  host.SSL = true;
  host.AuthMechanism = "SCRAM-SHA-1";
  host.Username = "agent";
  host.Password = "s3cret";
  Settings settings = DialSettings();
  settings.TrustedServerCertificates =
      std::make_shared<const CertificatePool>(ParseCertificatePool(testsupport::ReadExistingFile(Certs().CaCert)));
  settings.ClientCertificate = ClientCertificateOf(Certs().ClientAes256Pem, Certs().KeyPassword);

  ExpectDialWithinBudget(host, settings, fake);
}

TEST(WorkerStackBudgetTest, GssapiDialAgainstARealKdc) {
  const testsupport::TestKdc& kdc = testsupport::GetTestKdc();
  if (!kdc.Installed) GTEST_SKIP() << kdc.SkipReason;
  ASSERT_TRUE(kdc.Error.empty()) << kdc.Error;
  testsupport::FakeDbServer server;
  testsupport::FakeDbHost& fake = server.AddHost();
  fake.AddUser("$external", kdc.ClientPrincipal, "");
  fake.RequireAuth(true);
  Host host;
  host.Hostname = "localhost";
  host.Port = fake.Port();
  host.AuthMechanism = "GSSAPI";
  Settings settings = DialSettings();
  settings.KrbSettings = KerberosSettings{kdc.ClientKeytab, kdc.ClientPrincipal, "/usr/bin/kinit", "", ""};

  ExpectDialWithinBudget(host, settings, fake);
}

TEST(WorkerStackBudgetTest, HttpsPostWithClientCertificate) {
  testsupport::FakeServerOptions options;
  options.Tls = true;
  options.CertFile = Certs().ServerCert;
  options.KeyFile = Certs().ServerKey;
  options.ClientCaFile = Certs().CaCert;
  auto [server, server_err] = testsupport::FakeCentralServer::Start(options);
  ASSERT_EQ(server_err, nullptr) << ErrorText(server_err);
  HttpClientConfig config;
  config.Timeout = 60s;
  config.TrustStores = {};
  config.TrustedRootsPem = testsupport::ReadExistingFile(Certs().CaCert);
  config.ClientCert = ClientCertificateOf(Certs().ClientAes256Pem, Certs().KeyPassword);
  auto [client, client_err] = HttpClient::New(std::move(config));
  ASSERT_EQ(client_err, nullptr) << ErrorText(client_err);
  const std::string url = server->BaseUrl() + "/ping/v2/group1/metrics/status";
  const std::string body(64 * 1024, 'b');

  ExpectWithinBudget("HTTPS post", [&]() -> std::string {
    vantrel::Error err = PostBody(*client, url, "group1", "key", body);
    return err ? ErrorText(err) : "";
  });
  const std::vector<testsupport::RecordedRequest> requests = server->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Body, body);
  EXPECT_FALSE(requests[0].ClientCertificateSubject.empty());
}

TEST(WorkerStackBudgetTest, NameLookUpsThroughTheResolver) {
  testsupport::TestResolver resolver;
  ASSERT_TRUE(resolver.Error().empty()) << resolver.Error();
  resolver.Dns().Add("db.test", {"192.0.2.1", "2001:db8::1"});
  struct Case {
    std::string name;
    size_t addresses;
  };
  for (const Case& c : {Case{"localhost", 1}, Case{"db.test", 2}}) {
    ExpectWithinBudget("look-up of " + c.name, [&]() -> std::string {
      auto [addresses, err] = vexo::ResolveHost(c.name, 24500, vexo::AddressFamily::kAny,
                                                vantrel::SystemClock().DeadlineAfter(60s));
      if (err) return ErrorText(err);
      if (addresses.size() != c.addresses) return "got " + std::to_string(addresses.size()) + " addresses";
      return "";
    });
  }
}

}  // namespace
}  // namespace components
