// Each mechanism against the fake server's own server side, with the right and a wrong password.
#include "vexo/auth.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tests/support/fake_db_server.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_kdc.h"
#include "tests/vexo/driver_test_util.h"
#include "vexo/diagnostics.h"
#include "vexo/digest.h"
#include "vexo/errors.h"
#include "vexo/session.h"
#include "vexo/tls.h"

namespace vexo {
namespace {

using bson::Document;
using testing::InfoFor;
using testsupport::FakeAuthEvent;

// Fixture holding one fake server with one default host. Tests that need other host options add
// their own host or build their own server.
class AuthTest : public ::testing::Test {
 protected:
  // Starts from InfoFor(host_), so the dial targets the fixture's host, and then overrides only
  // the credentials.
  DialInfo Info(const std::string& mechanism, const std::string& user, const std::string& password) {
    DialInfo info = InfoFor(host_);
    info.Mechanism = mechanism;
    info.Username = user;
    info.Password = password;
    return info;
  }

  testsupport::FakeDbServer server_;
  // Declared after server_ so that server_ is constructed before AddHost is called on it.
  testsupport::FakeDbHost& host_ = server_.AddHost();
};

// One dial under test. An empty mechanism leaves the choice to the driver: by the cases below,
// wire version 2 gives QUARNDB-CR and wire 3 gives SCRAM-SHA-1.
struct PasswordCase {
  const char* mechanism;  // as dialed
  int32_t max_wire_version;
  const char* source;  // where the user lives
  const char* used;  // the mechanism the server saw
};

class PasswordMechanismTest : public AuthTest, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(PasswordMechanismTest, RightPasswordLogsInAndWrongOneFailsTheDial) {
  const PasswordCase& c = GetParam();
  // A server of its own, because the host must be created with this case's wire version.
  testsupport::FakeDbServer server;
  testsupport::FakeHostOptions options;
  options.max_wire_version = c.max_wire_version;
  testsupport::FakeDbHost& host = server.AddHost(options);
  // The ':' and "%d" in the password must reach the mechanism unaltered, or the right-password
  // dial fails.
  host.AddUser(c.source, "agent", "s3cret:%d");
  host.RequireAuth(true);
  DialInfo info = InfoFor(host);
  info.Mechanism = c.mechanism;
  info.Username = "agent";
  info.Password = "s3cret:%d";

  auto [session, err] = Dial(info);
  ASSERT_EQ(err, nullptr) << err->Error();
  Document reply;
  EXPECT_EQ(session->Run("admin", "ping", &reply), nullptr);
  // Exactly one event: the dial authenticates once, and the ping does not authenticate again.
  std::vector<FakeAuthEvent> events = host.AuthEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].mechanism, c.used);
  EXPECT_EQ(events[0].database, c.source);
  EXPECT_EQ(events[0].user, "agent");
  EXPECT_TRUE(events[0].ok);

  // Only the password changes, so the refusal can come only from authentication.
  info.Password = "wrong";
  auto [refused, refused_err] = Dial(info);
  ASSERT_NE(refused_err, nullptr);
  EXPECT_TRUE(IsKind(refused_err, ErrorKind::kAuth)) << refused_err->Error();
  EXPECT_NE(refused_err->Error().find("authentication of user `agent`"), std::string::npos) << refused_err->Error();
  // The error names the user but must not echo the password it was given.
  EXPECT_EQ(refused_err->Error().find("wrong"), std::string::npos);
  // The server recorded the refused attempt as its latest event.
  EXPECT_FALSE(host.AuthEvents().back().ok);
}

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, PasswordMechanismTest,
    ::testing::Values(PasswordCase{"QUARNDB-CR", 6, "admin", "QUARNDB-CR"},
                      PasswordCase{"", 2, "admin", "QUARNDB-CR"},
                      PasswordCase{"SCRAM-SHA-1", 2, "admin", "SCRAM-SHA-1"},
                      PasswordCase{"", 3, "admin", "SCRAM-SHA-1"},
                      PasswordCase{"PLAIN", 6, "$external", "PLAIN"}),
    [](const ::testing::TestParamInfo<PasswordCase>& info) {
      // An empty mechanism becomes "Default", and other characters become '_'. For example,
      // {"QUARNDB-CR", 6} gives "QUARNDB_CRWire6" and {"", 3} gives "DefaultWire3", both valid
      // test names.
      std::string name = std::string(*info.param.mechanism ? info.param.mechanism : "Default") + "Wire" +
                         std::to_string(info.param.max_wire_version);
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST_F(AuthTest, ScramWorksWhetherTheServerEndsWithOrAfterItsSignature) {
  host_.AddUser("admin", "agent", "secret");
  // When the server's message carrying its signature ends the exchange, one saslContinue suffices;
  // otherwise the client needs one more round.
  for (bool done_with_signature : {true, false}) {
    host_.ScramDoneWithSignature(done_with_signature);
    // Cleared on each pass so the count covers only this dial.
    host_.ClearRequests();
    EXPECT_EQ(Dial(Info("SCRAM-SHA-1", "agent", "secret")).err, nullptr);
    EXPECT_EQ(host_.Commands("saslContinue").size(), done_with_signature ? 1u : 2u);
  }
}

TEST_F(AuthTest, ATamperedScramServerSignatureFailsTheDial) {
  host_.AddUser("admin", "agent", "secret");
  // The fake server alters the signature it sends, so the client's check of it must fail.
  host_.TamperScramSignature(true);
  for (bool done_with_signature : {true, false}) {
    host_.ScramDoneWithSignature(done_with_signature);
    auto [session, err] = Dial(Info("SCRAM-SHA-1", "agent", "secret"));
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(IsKind(err, ErrorKind::kAuth)) << err->Error();
    // The server itself accepted the client's proof: only the client's check failed.
    EXPECT_TRUE(host_.AuthEvents().back().ok);
  }
}

// Source resolution traced step by step. PLAIN with nothing else set gives $external, and the
// default mechanism gives admin. A Database then takes precedence over admin, and an explicit
// Source over both. GSSAPI takes its service host from the host name passed in.
TEST_F(AuthTest, SourceDefaultsPerMechanism) {
  DialInfo info;
  info.Addrs = {"db.example:1"};
  info.Mechanism = "PLAIN";
  EXPECT_EQ(CredentialFor(info, "db.example").Source, "$external");
  info.Mechanism = "";
  EXPECT_EQ(CredentialFor(info, "db.example").Source, "admin");
  info.Database = "app";
  EXPECT_EQ(CredentialFor(info, "db.example").Source, "app");
  info.Source = "other";
  EXPECT_EQ(CredentialFor(info, "db.example").Source, "other");
  info.Mechanism = "GSSAPI";
  Credential gssapi = CredentialFor(info, "db.example");
  EXPECT_EQ(gssapi.Service, "quarndb");
  EXPECT_EQ(gssapi.ServiceHost, "db.example");
  // A default DialInfo asks for no authentication.
  EXPECT_FALSE(WantsAuth(DialInfo{}));
}

TEST_F(AuthTest, AnUnknownMechanismFailsTheDial) {
  auto [session, err] = Dial(Info("QUARNDB-OTHER", "agent", "secret"));
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(IsKind(err, ErrorKind::kAuth));
  EXPECT_NE(err->Error().find("unknown authentication mechanism `QUARNDB-OTHER`"), std::string::npos);
}

// The user is the client certificate's subject, and the source is $external.
TEST_F(AuthTest, X509LogsInWithTheClientCertificateSubject) {
  const testsupport::TestCerts& certs = testsupport::GetTestCerts();
  testsupport::FakeHostOptions options;
  options.tls_cert_file = certs.ServerCert;
  options.tls_key_file = certs.ServerKey;
  options.tls_client_ca_file = certs.CaCert;
  options.require_client_cert = true;
  testsupport::FakeDbHost& host = server_.AddHost(options);
  host.RequireAuth(true);
  DialInfo info = InfoFor(host);
  info.Mechanism = "QUARNDB-X509";
  info.Username = certs.ClientSubject;
  // The host requires a client certificate, so the dial must present one through a TLS dialer.
  info.DialServer =
      NewTlsDialer({testing::ClientTlsContext(certs.CaCert, true, certs.ClientCert, certs.ClientKey)});
  auto [session, err] = Dial(info);
  ASSERT_EQ(err, nullptr) << err->Error();
  Document reply;
  EXPECT_EQ(session->Run("admin", "ping", &reply), nullptr);
  ASSERT_EQ(host.AuthEvents().size(), 1u);
  EXPECT_EQ(host.AuthEvents()[0].database, "$external");
  EXPECT_EQ(host.AuthEvents()[0].user, "CN=agent,OU=monitoring,O=operations,C=NZ");

  // A username other than the certificate subject is refused.
  info.Username = "CN=someone-else";
  auto [refused, refused_err] = Dial(info);
  EXPECT_TRUE(IsKind(refused_err, ErrorKind::kAuth));
}

TEST_F(AuthTest, GssapiLogsInWithTheTicketCacheAgainstARealKdc) {
  const testsupport::TestKdc& kdc = testsupport::GetTestKdc();
  // Skips when no KDC is installed. A non-empty Error means one is installed but its setup failed.
  if (!kdc.Installed) GTEST_SKIP() << kdc.SkipReason;
  ASSERT_TRUE(kdc.Error.empty()) << kdc.Error;
  // No password: GSSAPI relies on the ticket cache.
  host_.AddUser("$external", kdc.ClientPrincipal, "");
  host_.RequireAuth(true);
  DialInfo info;
  info.Addrs = {host_.LocalhostAddress()};
  // A longer timeout than the default, since ticket requests go to a real KDC.
  info.Timeout = std::chrono::seconds(10);
  info.Mechanism = "GSSAPI";
  info.Username = kdc.ClientPrincipal;
  auto [session, err] = Dial(info);
  ASSERT_EQ(err, nullptr) << err->Error();
  Document reply;
  EXPECT_EQ(session->Run("admin", "ping", &reply), nullptr);
  ASSERT_EQ(host_.AuthEvents().size(), 1u);
  EXPECT_EQ(host_.AuthEvents()[0].mechanism, "GSSAPI");
  // The server's SASL library names the client without the realm it shares with the server.
  std::string user = host_.AuthEvents()[0].user;
  EXPECT_EQ(user.substr(0, user.find('@')), "agent");

  // A service the KDC does not know: the client cannot get a ticket for it.
  info.Service = "nosuchservice";
  auto [unknown, unknown_err] = Dial(info);
  // Guards against a null error so the failure message itself cannot crash.
  EXPECT_TRUE(IsKind(unknown_err, ErrorKind::kAuth)) << (unknown_err ? unknown_err->Error() : "no error");
}

// Keeps every logged line. The mutex lets Output and Lines run on different threads.
class RecordingSink final : public LogSink {
 public:
  vantrel::Error Output(int, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(text);
    return nullptr;
  }
  // Returns a copy, so the caller iterates without holding the lock.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(AuthTest, DebugLinesNeverCarrySecrets) {
  auto sink = std::make_shared<RecordingSink>();
  SetLogger(sink);
  SetDebug(true);
  host_.AddUser("admin", "agent", "pa55word");
  // The same user under $external, for PLAIN.
  host_.AddUser("$external", "agent", "pa55word");
  // For each mechanism, a successful and a refused dial, so both paths log.
  for (const char* mechanism : {"QUARNDB-CR", "SCRAM-SHA-1", "PLAIN"}) {
    EXPECT_EQ(Dial(Info(mechanism, "agent", "pa55word")).err, nullptr) << mechanism;
    EXPECT_NE(Dial(Info(mechanism, "agent", "wrong-pa55word")).err, nullptr) << mechanism;
  }
  // Logging is switched off and the sink removed before the checks, so a failing ASSERT below
  // leaves no global logger installed.
  SetDebug(false);
  SetLogger(nullptr);
  std::vector<std::string> lines = sink->Lines();
  ASSERT_FALSE(lines.empty());
  // The digest and its first 12 characters, so that even a shortened digest in a line is caught.
  const std::string digest = PasswordDigest("agent", "pa55word");
  std::vector<std::string> secrets = {"pa55word", digest, digest.substr(0, 12)};
  // Whatever the server sent as nonces and payloads must not show up either.
  for (const testsupport::FakeRequest& request : host_.Requests()) {
    // Every request document the fake host saw is scanned for nonce and key fields to add to the
    // secrets.
    Document document = Document::Decode(request.document).value;
    if (auto nonce = document.GetString("nonce")) secrets.push_back(std::string(*nonce));
    if (auto key = document.GetString("key")) secrets.push_back(std::string(*key));
  }
  bool saw_authenticated = false;
  for (const std::string& line : lines) {
    for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find("r="), std::string::npos) << line;  // SCRAM nonces
    EXPECT_EQ(line.find("p="), std::string::npos) << line;  // SCRAM proofs
    // Guards against the test passing vacuously: at least one line must show a successful login.
    saw_authenticated = saw_authenticated || line.find("Authenticated user `agent`") != std::string::npos;
  }
  EXPECT_TRUE(saw_authenticated);
}

}  // namespace
}  // namespace vexo
