/*
 * Tests how a host record and the agent settings turn into a driver dial. GetAuthParameters picks
 * the mechanism, source database, user, password and service. IsDialInfoEquals compares only the
 * connection fields. The dialer returns a TLS dial function or an empty one, and toDialInfo
 * combines all of these into the driver's dial info. The TLS dial tests run that dial function
 * against openssl s_server processes and against a listener that never answers, checking
 * verification, client certificates and deadlines. The driver tests dial a fake database server
 * end to end through vexo::Dial and read back the logins the server recorded.
 */
#include "monitoring-agent/components/sessions/host_dial.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "monitoring-agent/components/certificates/certificate_pool.h"
#include "monitoring-agent/components/certificates/client_certificate.h"
#include "tests/support/fake_db_server.h"
#include "tests/support/files.h"
#include "tests/support/openssl_server.h"
#include "tests/support/test_certs.h"
#include "vexo/errors.h"
#include "vexo/session.h"

namespace components {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadExistingFile;

// Shorthand for the test certificate paths and the expected subjects used throughout these tests.
const testsupport::TestCerts& Certs() { return testsupport::GetTestCerts(); }

// Reads the PEM file at path, which must exist, and parses it into an immutable pool that settings
// can share; the CA file without certificates still yields a pool, and the dial then fails on
// verification.
std::shared_ptr<const CertificatePool> PoolFrom(const std::string& path) {
  return std::make_shared<const CertificatePool>(ParseCertificatePool(ReadExistingFile(path)));
}

// The client certificate whose RSA key is encrypted the old PEM way.
std::shared_ptr<const ClientCertificate> LegacyEncryptedClientCertificate() {
  // Decrypts the legacy-encrypted key with the test password; a failure is recorded as a test
  // failure, but a certificate object is still returned so the caller carries on.
  auto [certificate, err] = getClientCertificate(ReadExistingFile(Certs().ClientAes256Pem), Certs().KeyPassword);
  EXPECT_EQ(err, nullptr) << err->Error();
  return std::make_shared<const ClientCertificate>(std::move(certificate));
}

// A fixed name and port let the dial info test expect the single address "db.example:24500"; the
// user and password defaults are what the auth cases expect unless a global login replaces them.
Host HostWith(const std::string& mechanism, const std::string& user = "hostUser",
              const std::string& password = "hostPassword") {
  Host host;
  host.Hostname = "db.example";
  host.Port = 24500;
  host.Username = user;
  host.Password = password;
  host.AuthMechanism = mechanism;
  return host;
}

Settings KerberosSettingsWith(const std::string& service) {
  Settings settings;
  settings.KrbSettings = KerberosSettings{"/etc/agent.keytab", "agent@TEST.LOCAL", "/usr/bin/kinit", service, ""};
  return settings;
}

// Prefix of the X.509 error; the text of the underlying cause follows "Err: ".
const std::string kX509Failure =
    "Distinguished Name (DN) of Subject from SSL client certificate could not be determined.\n"
    "Consider setting the `sslClientCertificateSubject` property as the subject line from the following command:\n"
    "\topenssl x509 -in </path/to/cert> -subject -nameopt rfc2253\n"
    "Err: ";
const std::string kKerberosFailure =
    "Kerberos Authentication required, but the `krb5Principal` and `krb5Keytab` settings are not defined";
const std::string kValidationFailure =
    "SSL server certificate validation required but `sslTrustedServerCertificates` not defined.";

// The cases show the rules: "QUARNDB-CR" and an empty mechanism both become an empty mechanism on
// "admin", and any other name passes unchanged, case included. PLAIN, GSSAPI and X.509 log in on
// "$external". The global login replaces the host login field by field, except for GSSAPI and
// X.509, which take the principal or the certificate subject and no password.
TEST(GetAuthParametersTest, EachMechanismGetsItsSourceUserAndService) {
  struct Case {
    std::string name;
    Host host;
    std::function<void(Settings&)> configure;
    AuthParameters want;
  };
  // Sets both global login keys; callers apply it after any whole-settings assignment so the keys
  // survive.
  auto global = [](Settings& s) {
    s.rawSettings["globalAuthUsername"] = "globalUser";
    s.rawSettings["globalAuthPassword"] = "globalPassword";
  };
  // The "only the global user" case shows each global key replaces only its own field: the user
  // becomes "g" while the host password stays.
  const Case cases[] = {
      {"challenge-response is the driver's default", HostWith("QUARNDB-CR"), [](Settings&) {},
       {"", "admin", "hostUser", "hostPassword", ""}},
      {"an empty mechanism stays empty", HostWith(""), [](Settings&) {},
       {"", "admin", "hostUser", "hostPassword", ""}},
      {"SCRAM-SHA-1 passes unchanged", HostWith("SCRAM-SHA-1"), [](Settings&) {},
       {"SCRAM-SHA-1", "admin", "hostUser", "hostPassword", ""}},
      {"an unknown mechanism passes unchanged", HostWith("scram-sha-1"), [](Settings&) {},
       {"scram-sha-1", "admin", "hostUser", "hostPassword", ""}},
      {"the global login replaces the host's", HostWith("SCRAM-SHA-1"), global,
       {"SCRAM-SHA-1", "admin", "globalUser", "globalPassword", ""}},
      {"only the global user is set", HostWith(""), [](Settings& s) { s.rawSettings["globalAuthUsername"] = "g"; },
       {"", "admin", "g", "hostPassword", ""}},
      {"PLAIN on $external", HostWith("PLAIN"), [](Settings&) {},
       {"PLAIN", "$external", "hostUser", "hostPassword", ""}},
      {"PLAIN with the global login", HostWith("PLAIN"), global,
       {"PLAIN", "$external", "globalUser", "globalPassword", ""}},
      {"GSSAPI as the principal, never the global login", HostWith("GSSAPI"),
       [&](Settings& s) {
         // Assigning replaces the whole Settings, so this must come before global(s) or the global
         // login would be wiped; the case then proves that GSSAPI ignores that login.
         s = KerberosSettingsWith("quarndb-test");
         global(s);
       },
       {"GSSAPI", "$external", "agent@TEST.LOCAL", "", "quarndb-test"}},
      {"X.509 with the configured subject", HostWith("QUARNDB-X509"),
       [&](Settings& s) {
         // The configured subject wins over the certificate's own subject, and the global login is
         // ignored.
         global(s);
         s.ClientCertificateSubject = "CN=configured";
         s.ClientCertificate = LegacyEncryptedClientCertificate();
       },
       {"QUARNDB-X509", "$external", "CN=configured", "", ""}},
      {"X.509 with the subject derived from the certificate", HostWith("QUARNDB-X509"),
       [](Settings& s) { s.ClientCertificate = LegacyEncryptedClientCertificate(); },
       {"QUARNDB-X509", "$external", Certs().ClientSubject, "", ""}},
  };
  // A fresh Settings per case keeps one case's configuration from leaking into the next.
  for (const Case& c : cases) {
    Settings settings;
    c.configure(settings);
    auto [got, err] = GetAuthParameters(c.host, settings);
    // ASSERT stops the whole test at the first case that errors, so later cases are not reported.
    ASSERT_EQ(err, nullptr) << c.name << ": " << err->Error();
    EXPECT_EQ(got, c.want) << c.name << ": got " << got.Mechanism << "|" << got.Source << "|" << got.User << "|"
                           << got.Password << "|" << got.Service;
  }
}

// Without KrbSettings, GSSAPI fails with an error that has exactly the plain text and no call
// sites, and the parameters come back empty.
TEST(GetAuthParametersTest, GssapiWithoutKerberosSettingsFailsWithAPlainError) {
  auto [got, err] = GetAuthParameters(HostWith("GSSAPI"), Settings{});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), kKerberosFailure);
  EXPECT_EQ(err->CallSites(), nullptr);
  EXPECT_EQ(got, AuthParameters{});
}

// With neither a certificate nor a configured subject, X.509 fails with a StackError whose message
// is the advice followed by the cause.
TEST(GetAuthParametersTest, X509WithoutADerivableSubjectFailsWithTheAdvice) {
  auto [got, err] = GetAuthParameters(HostWith("QUARNDB-X509"), Settings{});
  ASSERT_NE(err, nullptr);
  // dynamic_cast yields null if the error has another type, and the next ASSERT turns that into a
  // failure.
  auto* stack = dynamic_cast<const vantrel::StackError*>(err.get());
  ASSERT_NE(stack, nullptr) << err->Error();
  // The cause is written with its own text, call sites included.
  EXPECT_TRUE(stack->Message.starts_with(kX509Failure + "No X.509 certificate found")) << stack->Message;
  EXPECT_EQ(got, AuthParameters{});
}

// Each case changes one group of fields on a copy of base and checks the comparison both ways, so
// it must be symmetric. Host name, port, user, password, TLS and mechanism count, and the
// mechanism is compared case-sensitively ("scram-sha-1" differs from "SCRAM-SHA-1").
TEST(IsDialInfoEqualsTest, OnlyTheConnectionFieldsCount) {
  Host base = HostWith("SCRAM-SHA-1");
  // Starting with SSL on lets the TLS case show that switching it off counts.
  base.SSL = true;
  struct Case {
    std::string name;
    std::function<void(Host&)> change;
    bool equal;
  };
  const Case cases[] = {
      {"status", [](Host& h) { h.Status = "DELETED"; }, true},
      {"types", [](Host& h) { h.Types.Codes = std::vector<int64_t>{2}; }, true},
      {"intervals", [](Host& h) { h.Intervals = std::make_shared<const Intervals>(Intervals{.Top = 30000}); }, true},
      {"collection switches",
       [](Host& h) {
         // The chained assignment sets all four collection flags to true.
         h.HostLogs = h.Profiler = h.Top = h.MuninDisabled = true;
         h.MuninPort = 4950;
       },
       true},
      {"id, cluster and encoding",
       [](Host& h) {
         h.ID = "other";
         h.clusterQuarns = true;
         h.Encoding = "x";
       },
       true},
      {"host name", [](Host& h) { h.Hostname = "db2.example"; }, false},
      {"port", [](Host& h) { h.Port = 24501; }, false},
      {"user", [](Host& h) { h.Username = "other"; }, false},
      {"password", [](Host& h) { h.Password = "changed"; }, false},
      {"TLS", [](Host& h) { h.SSL = false; }, false},
      {"mechanism", [](Host& h) { h.AuthMechanism = "PLAIN"; }, false},
      {"mechanism case", [](Host& h) { h.AuthMechanism = "scram-sha-1"; }, false},
  };
  for (const Case& c : cases) {
    Host changed = base;
    c.change(changed);
    EXPECT_EQ(base.IsDialInfoEquals(changed), c.equal) << c.name;
    EXPECT_EQ(changed.IsDialInfoEquals(base), c.equal) << c.name;
  }
}

// dialer gives an empty callable, false when tested, when no TLS is wanted. The CA pool lets TLS
// dialers build without error, and useSslForAllConnections set to "true" forces a dialer even for
// a host whose SSL is off.
TEST(HostDialerTest, TlsIsWantedByTheHostOrForAllConnections) {
  Host plain = HostWith("");
  Host tls = plain;
  tls.SSL = true;

  Settings verifying;
  verifying.TrustedServerCertificates = PoolFrom(Certs().CaCert);
  auto [none, none_err] = plain.dialer(verifying);
  EXPECT_EQ(none_err, nullptr);
  EXPECT_FALSE(none);
  auto [dial, dial_err] = tls.dialer(verifying);
  EXPECT_EQ(dial_err, nullptr);
  EXPECT_TRUE(dial);

  // The copy keeps the CA pool, so only the new key makes the difference.
  Settings all = verifying;
  all.rawSettings["useSslForAllConnections"] = "true";
  auto [forced, forced_err] = plain.dialer(all);
  EXPECT_EQ(forced_err, nullptr);
  EXPECT_TRUE(forced);
}

// With TLS on and no CA pool, the empty, "true", "yes" and "TRUE" values still require
// verification and fail with the exact validation text. Only the false-like values "false", "0"
// and "F" build a dialer.
TEST(HostDialerTest, VerificationNeedsTheCaPoolUnlessSwitchedOff) {
  Host tls = HostWith("");
  tls.SSL = true;
  struct Case {
    std::string verify;  // empty: not set
    bool fails;
  };
  const Case cases[] = {{"", true}, {"true", true}, {"yes", true}, {"TRUE", true},
                        {"false", false}, {"0", false}, {"F", false}};
  for (const Case& c : cases) {
    Settings settings;
    // An empty verify leaves the key out altogether rather than setting it to "".
    if (!c.verify.empty()) settings.rawSettings["sslRequireValidServerCertificates"] = c.verify;
    auto [dial, err] = tls.dialer(settings);
    if (c.fails) {
      ASSERT_NE(err, nullptr) << c.verify;
      auto* stack = dynamic_cast<const vantrel::StackError*>(err.get());
      ASSERT_NE(stack, nullptr) << c.verify;
      EXPECT_EQ(stack->Message, kValidationFailure);
      EXPECT_FALSE(dial);
    } else {
      EXPECT_EQ(err, nullptr) << c.verify << ": " << err->Error();
      EXPECT_TRUE(dial) << c.verify;
    }
  }
  // A host without TLS needs no CA pool.
  auto [none, err] = HostWith("").dialer(Settings{});
  // Without TLS the dialer is never built, so a missing CA pool causes no error.
  EXPECT_EQ(err, nullptr);
  EXPECT_FALSE(none);
}

// With auth on, the info holds one "host:port" address, Direct and FailFast set, the default 40 s
// timeout, and the login from GetAuthParameters. Database, service host, pool limit and the server
// dialer stay at their zero values.
TEST(HostToDialInfoTest, OneDirectFailFastAddressWithTheDialTimeout) {
  Host host = HostWith("SCRAM-SHA-1");
  Settings settings;
  auto [info, err] = host.toDialInfo(settings, true);
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(info.Addrs, std::vector<std::string>{"db.example:24500"});
  EXPECT_TRUE(info.Direct);
  EXPECT_TRUE(info.FailFast);
  EXPECT_EQ(info.Timeout, 40s);
  EXPECT_EQ(info.Mechanism, "SCRAM-SHA-1");
  EXPECT_EQ(info.Source, "admin");
  EXPECT_EQ(info.Username, "hostUser");
  EXPECT_EQ(info.Password, "hostPassword");
  EXPECT_TRUE(info.Database.empty());
  EXPECT_TRUE(info.ServiceHost.empty());
  EXPECT_EQ(info.PoolLimit, 0);
  EXPECT_FALSE(info.DialServer);

  // Duration text is parsed: 1m30s is 60 + 30 = 90 s.
  settings.rawSettings["dialTimeout"] = "1m30s";
  EXPECT_EQ(host.toDialInfo(settings, true).value.Timeout, 90s);
  // A bare number is read as seconds, so "90" also gives 90 s.
  settings.rawSettings["dialTimeout"] = "90";
  EXPECT_EQ(host.toDialInfo(settings, true).value.Timeout, 90s);
}

// With auth off, no login field is filled for any mechanism, even when Kerberos settings and a
// global login are present.
TEST(HostToDialInfoTest, AnUnauthenticatedDialCarriesNoLogin) {
  Settings settings = KerberosSettingsWith("svc");
  settings.rawSettings["globalAuthUsername"] = "globalUser";
  settings.rawSettings["globalAuthPassword"] = "globalPassword";
  // QUARNDB-X509 without a certificate fails in GetAuthParameters (see above), so getting no error
  // here shows that the lookup is skipped when auth is off.
  for (const std::string mechanism : {"", "PLAIN", "GSSAPI", "QUARNDB-X509"}) {
    auto [info, err] = HostWith(mechanism).toDialInfo(settings, false);
    ASSERT_EQ(err, nullptr) << mechanism << ": " << err->Error();
    EXPECT_TRUE(info.Mechanism.empty() && info.Source.empty() && info.Username.empty() && info.Password.empty() &&
                info.Service.empty())
        << mechanism;
  }
}

// toDialInfo passes each error through unchanged. GSSAPI without Kerberos settings gives the
// Kerberos text, but once SSL is on without a CA pool, the TLS error comes back instead, so TLS is
// checked before auth.
TEST(HostToDialInfoTest, ErrorsComeBackUnchangedTlsFirst) {
  Host host = HostWith("GSSAPI");
  auto [info, auth_err] = host.toDialInfo(Settings{}, true);
  ASSERT_NE(auth_err, nullptr);
  EXPECT_EQ(auth_err->Error(), kKerberosFailure);

  host.SSL = true;
  auto [tls_info, tls_err] = host.toDialInfo(Settings{}, true);
  ASSERT_NE(tls_err, nullptr);
  // The cast to a reference throws std::bad_cast if the error is another type, which gtest reports
  // as a failure.
  EXPECT_EQ(dynamic_cast<const vantrel::StackError&>(*tls_err).Message, kValidationFailure);
}

// TLS connections of the dial function against openssl s_server.
class HostTlsDialTest : public ::testing::Test {
 protected:
  // A host with no mechanism and TLS on.
  static Host TlsHost() {
    Host host = HostWith("");
    host.SSL = true;
    return host;
  }

  // Verifies the server against the given CA file; the 10 s dial timeout leaves room for slow
  // handshakes.
  static Settings Verifying(const std::string& ca_file) {
    Settings settings;
    settings.TrustedServerCertificates = PoolFrom(ca_file);
    settings.rawSettings["dialTimeout"] = "10s";
    return settings;
  }

  // Setting verification to "false" lets the dialer build without any CA pool.
  static Settings NotVerifying() {
    Settings settings;
    settings.rawSettings["sslRequireValidServerCertificates"] = "false";
    settings.rawSettings["dialTimeout"] = "10s";
    return settings;
  }

  // Builds the dialer and calls it once; if the dialer cannot be built, its error is returned with
  // a null stream and nothing is dialed. The deadline stands for the driver's own, and kNoDeadline
  // leaves only the dial timeout.
  static vantrel::Result<vexo::StreamPtr> DialWith(const Settings& settings, const std::string& address,
                                                   vantrel::SteadyTime deadline = vantrel::kNoDeadline) {
    auto [dial, err] = TlsHost().dialer(settings);
    if (err) return {nullptr, err};
    return dial(address, deadline);
  }
};

// Dials both the localhost name and the numeric address, so the server certificate must match
// each. Writing a line and seeing it in the server output proves the handshake completed.
TEST_F(HostTlsDialTest, AServerCertificateFromTheCaPoolIsAcceptedByNameAndAddress) {
  testsupport::OpenSslServer server({"-cert", Certs().ServerCert, "-key", Certs().ServerKey});
  ASSERT_TRUE(server.Error().empty()) << server.Error();
  for (const std::string& address : {server.LocalhostAddress(), server.Address()}) {
    auto [stream, err] = DialWith(Verifying(Certs().CaCert), address);
    ASSERT_EQ(err, nullptr) << address << ": " << err->Error();
    const std::string line = "hello over " + address + "\n";
    // Write takes an absolute deadline 10 s ahead.
    ASSERT_EQ(stream->Write(line, vantrel::SystemClock().Now() + 10s), nullptr);
    EXPECT_TRUE(server.WaitForOutput(line)) << server.Output();
  }
}

// A wrong host name, a self-signed certificate and a CA file without certificates must each fail
// with OpenSSL's "certificate verify failed" text.
TEST_F(HostTlsDialTest, CertificatesThatDoNotVerifyFailTheConnection) {
  struct Case {
    std::string name;
    std::string cert;
    std::string key;
    std::string ca;
  };
  const Case cases[] = {
      {"another name", Certs().OtherNameServerCert, Certs().OtherNameServerKey, Certs().CaCert},
      {"self-signed", Certs().SelfSignedServerCert, Certs().SelfSignedServerKey, Certs().CaCert},
      {"a CA file without certificates", Certs().ServerCert, Certs().ServerKey, Certs().EmptyCaFile},
  };
  for (const Case& c : cases) {
    testsupport::OpenSslServer server({"-cert", c.cert, "-key", c.key});
    ASSERT_TRUE(server.Error().empty()) << c.name << ": " << server.Error();
    auto [stream, err] = DialWith(Verifying(c.ca), server.LocalhostAddress());
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_NE(err->Error().find("certificate verify failed"), std::string::npos) << c.name << ": " << err->Error();
  }
}

// With verification off, a self-signed certificate and a certificate with the wrong name are both
// accepted.
TEST_F(HostTlsDialTest, WithoutVerificationAnyCertificateIsAccepted) {
  for (const std::string& cert : {Certs().SelfSignedServerCert, Certs().OtherNameServerCert}) {
    // Picks the key that belongs to the certificate under test, so the server can start.
    const std::string key = cert == Certs().SelfSignedServerCert ? Certs().SelfSignedServerKey
                                                                  : Certs().OtherNameServerKey;
    testsupport::OpenSslServer server({"-cert", cert, "-key", key});
    ASSERT_TRUE(server.Error().empty()) << server.Error();
    auto [stream, err] = DialWith(NotVerifying(), server.LocalhostAddress());
    EXPECT_EQ(err, nullptr) << cert << ": " << err->Error();
  }
}

TEST_F(HostTlsDialTest, TheClientCertificateIsPresentedToTheServer) {
  // Settings are taken by value, so each loop copy can receive the client certificate; the
  // certificate is presented whether or not the server is verified.
  for (Settings settings : {Verifying(Certs().CaCert), NotVerifying()}) {
    // -Verify 1 makes the server demand a client certificate and check it against the test CA.
    testsupport::OpenSslServer server(
        {"-cert", Certs().ServerCert, "-key", Certs().ServerKey, "-Verify", "1", "-CAfile", Certs().CaCert});
    ASSERT_TRUE(server.Error().empty()) << server.Error();
    settings.ClientCertificate = LegacyEncryptedClientCertificate();
    auto [stream, err] = DialWith(settings, server.Address());
    ASSERT_EQ(err, nullptr) << err->Error();
    ASSERT_EQ(stream->Write("after the handshake\n", vantrel::SystemClock().Now() + 10s), nullptr);
    EXPECT_TRUE(server.WaitForOutput("after the handshake")) << server.Output();
    // The subject as openssl prints it proves that the client certificate reached the server.
    EXPECT_NE(server.Output().find("subject=C = NZ, O = operations, OU = monitoring, CN = agent"), std::string::npos)
        << server.Output();
  }
}

// A listening socket that nobody accepts on: the kernel completes the TCP connect and nothing ever answers.
class SilentListener {
 public:
  // sin_port stays zero from value-initialisation, so bind picks a free loopback port and
  // getsockname reads it back. The backlog of 8 lets the kernel complete connects that are never
  // accepted.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // ntohs turns the port from network byte order before it is formatted.
    address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~SilentListener() { close(fd_); }
  const std::string& Address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

// The 200 ms dial timeout must end a TLS handshake that never gets a reply. The error must be a
// timeout that arrives well before the 60 s driver deadline.
TEST_F(HostTlsDialTest, AHandshakeThatIsNeverAnsweredEndsAtTheDialTimeout) {
  SilentListener listener;
  Settings settings = Verifying(Certs().CaCert);
  settings.rawSettings["dialTimeout"] = "200ms";
  // The driver's far deadline only bounds the test should the dial time-out be ignored.
  const vantrel::SteadyTime driver_deadline = vantrel::SystemClock().Now() + 60s;
  auto [stream, err] = DialWith(settings, listener.Address(), driver_deadline);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(vexo::IsTimeout(err)) << err->Error();
  // Now earlier than deadline minus 30 s means less than 30 s passed, which the 60 s deadline
  // alone would not explain.
  EXPECT_LT(vantrel::SystemClock().Now(), driver_deadline - 30s);
}

// A dial timeout of 1 h and a driver deadline of 200 ms: the earlier limit must end the handshake
// with a timeout.
TEST_F(HostTlsDialTest, AnEarlierDeadlineOfTheDriverHolds) {
  SilentListener listener;
  Settings settings = Verifying(Certs().CaCert);
  settings.rawSettings["dialTimeout"] = "1h";
  auto [stream, err] = DialWith(settings, listener.Address(), vantrel::SystemClock().Now() + 200ms);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(vexo::IsTimeout(err)) << err->Error();
}

// Whole dials through the driver against the fake database server over TLS.
class HostDriverDialTest : public ::testing::Test {
 protected:
  // The host serves TLS with the test server certificate and demands a client certificate signed
  // by the test CA; the reference stays owned by server_.
  testsupport::FakeDbHost& TlsHostRequiringClientCertificates() {
    testsupport::FakeHostOptions options;
    options.tls_cert_file = Certs().ServerCert;
    options.tls_key_file = Certs().ServerKey;
    options.tls_client_ca_file = Certs().CaCert;
    options.require_client_cert = true;
    return server_.AddHost(options);
  }

  // Carries both the CA pool, to verify the server, and the client certificate the fake host
  // demands.
  static Settings AgentSettings() {
    Settings settings;
    settings.TrustedServerCertificates = PoolFrom(Certs().CaCert);
    settings.ClientCertificate = LegacyEncryptedClientCertificate();
    settings.rawSettings["dialTimeout"] = "10s";
    return settings;
  }

  // Lives as long as the fixture, so hosts added through it last for the whole test.
  testsupport::FakeDbServer server_;
};

// The host record has no user or password; the X.509 login must take the subject from the
// settings' client certificate. The fake records exactly one successful login on "$external" with
// that subject.
TEST_F(HostDriverDialTest, X509LogsInWithTheSubjectOfTheSettingsClientCertificate) {
  testsupport::FakeDbHost& fake = TlsHostRequiringClientCertificates();
  fake.RequireAuth(true);
  Host host = HostWith("QUARNDB-X509", "", "");
  host.Hostname = "localhost";
  host.Port = fake.Port();
  host.SSL = true;

  auto [info, info_err] = host.toDialInfo(AgentSettings(), true);
  ASSERT_EQ(info_err, nullptr) << info_err->Error();
  auto [session, dial_err] = vexo::Dial(info);
  ASSERT_EQ(dial_err, nullptr) << dial_err->Error();
  vexo::bson::Document reply;
  EXPECT_EQ(session->Run("admin", "ping", &reply), nullptr);
  session->Close();

  const std::vector<testsupport::FakeAuthEvent> events = fake.AuthEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].mechanism, "QUARNDB-X509");
  EXPECT_EQ(events[0].database, "$external");
  EXPECT_EQ(events[0].user, Certs().ClientSubject);
  EXPECT_TRUE(events[0].ok);
}

// The host record leaves SSL off. A plain dial to the TLS-only fake fails, and with
// useSslForAllConnections the same record dials over TLS. Auth is off, so the fake records no
// login.
TEST_F(HostDriverDialTest, UseSslForAllConnectionsReachesATlsHostWhoseRecordAsksForNone) {
  testsupport::FakeDbHost& fake = TlsHostRequiringClientCertificates();
  Host host = HostWith("", "", "");
  host.Hostname = "127.0.0.1";
  host.Port = fake.Port();

  Settings settings = AgentSettings();
  // The short limit makes the plain dial's failure come quickly.
  settings.rawSettings["dialTimeout"] = "500ms";
  auto [plain_info, plain_info_err] = host.toDialInfo(settings, false);
  ASSERT_EQ(plain_info_err, nullptr);
  auto [plain_session, plain_err] = vexo::Dial(plain_info);
  EXPECT_NE(plain_err, nullptr);

  settings.rawSettings["useSslForAllConnections"] = "true";
  // The short limit only hurried the plain dial's failure; a TLS handshake on a loaded machine needs more.
  settings.rawSettings["dialTimeout"] = "10s";
  auto [info, info_err] = host.toDialInfo(settings, false);
  ASSERT_EQ(info_err, nullptr) << info_err->Error();
  auto [session, dial_err] = vexo::Dial(info);
  ASSERT_EQ(dial_err, nullptr) << dial_err->Error();
  vexo::bson::Document reply;
  EXPECT_EQ(session->Run("admin", "ping", &reply), nullptr);
  EXPECT_TRUE(fake.AuthEvents().empty());
}

}  // namespace
}  // namespace components
