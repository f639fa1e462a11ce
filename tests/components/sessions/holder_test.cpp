// The session holder against the fake database server: one dial per root, a copy and two round trips per
// context, the timed offer in virtual time, failed dials retried, refreshes, and every way of logging in.
#include "monitoring-agent/components/sessions/holder.h"

#include <gtest/gtest.h>

#include <atomic>

#include "monitoring-agent/components/certificates/certificate_pool.h"
#include "monitoring-agent/components/certificates/client_certificate.h"
#include "tests/support/fake_db_server.h"
#include "tests/support/files.h"
#include "tests/support/started.h"
#include "tests/support/test_certs.h"
#include "tests/support/test_kdc.h"
#include "vantrel/chan.h"
#include "vantrel/worker.h"

namespace components {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeAuthEvent;
using vantrel::Result;

// Compared word for word with the message a request gets when no worker takes its offer in time.
const char kOfferTimedOut[] = "Timed out waiting to offer Session request.";
// The query flag that lets a secondary serve a request.
constexpr int32_t kSecondaryReadsAllowed = 4;

std::string MessageOf(const vantrel::Error& err) {
  if (auto stack = std::dynamic_pointer_cast<const vantrel::StackError>(err)) return stack->Message;
  return err ? err->Error() : "no error";
}

// Only address and port are set; the credential-free record is what the tests that must not log in
// rely on.
std::shared_ptr<Host> HostOf(const testsupport::FakeDbHost& fake, const std::string& hostname = "127.0.0.1") {
  auto host = std::make_shared<Host>();
  host->Hostname = hostname;
  host->Port = fake.Port();
  return host;
}

std::shared_ptr<Settings> SettingsWith(std::map<std::string, std::string> raw = {}) {
  auto settings = std::make_shared<Settings>();
  settings->rawSettings = std::move(raw);
  // A 60s default keeps ordinary dials from timing out; a test that sets its own dialTimeout, such
  // as the hung-dial one at 1s, keeps it.
  if (settings->rawSettings.count("dialTimeout") == 0) settings->rawSettings["dialTimeout"] = "60s";
  return settings;
}

// Commands a host received other than the handshake and logins, as "database.command".
std::vector<std::string> WorkCommands(const testsupport::FakeDbHost& host) {
  // Login commands are dropped so the expected work list is the same whichever mechanism, if any,
  // the root used.
  static const std::set<std::string> kIgnored = {"isMaster", "getnonce", "authenticate", "saslStart", "saslContinue"};
  std::vector<std::string> names;
  for (const testsupport::FakeRequest& request : host.Requests()) {
    if (request.IsCommand() && kIgnored.count(request.command) == 0) {
      names.push_back(request.database + "." + request.command);
    }
  }
  return names;
}

// A host that counts its dials.
class CountingDialable final : public Dialable {
 public:
  explicit CountingDialable(std::shared_ptr<const Host> host) : host_(std::move(host)) {}
  Result<vexo::SessionPtr> Dial(const Settings& settings, bool authed) const override {
    ++dials_;
    return host_->Dial(settings, authed);
  }
  std::string Name() const override { return host_->Name(); }
  int Dials() const { return dials_; }

 private:
  std::shared_ptr<const Host> host_;
  // Atomic and mutable because Dial is const and can run on the holder's worker while the test
  // thread reads Dials().
  mutable std::atomic<int> dials_{0};
};

using ContextResult = Result<SessionContextPtr>;

// GetContext on a worker of its own; the answer arrives on the returned queue.
std::shared_ptr<vantrel::Chan<ContextResult>> GetContextAsync(std::shared_ptr<SessionHolder> holder, bool authed) {
  auto answer = std::make_shared<vantrel::Chan<ContextResult>>(1);
  vantrel::StartWorker("test-get-context", [holder, authed, answer] { answer->Send(holder->GetContext(authed)); });
  return answer;
}

// The 30s real-time bound turns a GetContext that never returns into a test failure rather than a
// hung run.
ContextResult Await(vantrel::Chan<ContextResult>& answer) {
  vantrel::Received<ContextResult> received = answer.ReceiveFor(30s);
  if (!received.ok()) return {nullptr, vantrel::NewError("GetContext never returned")};
  return std::move(*received.value);
}

// Waits in real time until nothing waits on the virtual clock any more.
bool AwaitNoWaiters(const vantrel::FakeClock& clock) {
  // Polls every 5ms for at most 2000 rounds, about 10s of real time, then reports whether the
  // waiters are gone.
  for (int i = 0; i < 2000 && clock.Waiters() != 0; ++i) vantrel::SystemClock().Sleep(5ms);
  return clock.Waiters() == 0;
}

bool Pings(const SessionContextPtr& context) {
  vexo::bson::Document reply;
  return context->GetSession()->Run("admin", "ping", &reply) == nullptr;
}

// TearDown closes every holder made through Holder(), including when an ASSERT left a test early.
class SessionHolderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& holder : holders_) holder->Close();
  }

  // The fake host with a user "agent" that the record logs in as.
  std::shared_ptr<Host> HostWithUser() {
    fake_.AddUser("admin", "agent", "secret");
    auto host = HostOf(fake_);
    host->Username = "agent";
    host->Password = "secret";
    return host;
  }

  std::shared_ptr<SessionHolder> Holder(std::shared_ptr<const Dialable> dialable,
                                        std::shared_ptr<const Settings> settings,
                                        vantrel::Clock& clock = vantrel::SystemClock()) {
    holders_.push_back(testsupport::Started(NewCopyingSessionHolder(std::move(dialable), std::move(settings), clock)));
    return holders_.back();
  }

  testsupport::FakeDbServer server_;
  testsupport::FakeDbHost& fake_ = server_.AddHost();
  std::vector<std::shared_ptr<SessionHolder>> holders_;
};

TEST_F(SessionHolderTest, EachContextCostsACopyAndTwoRoundTripsOnOneRootPerKind) {
  auto dialable = std::make_shared<CountingDialable>(HostWithUser());
  auto holder = Holder(dialable, SettingsWith());
  std::vector<SessionContextPtr> contexts;
  for (bool authed : {false, true, false, true}) {
    // Requests alternate kinds, yet Dials() ends at 2 below: each kind dials one root and every
    // later context of that kind is a copy of it.
    auto [context, err] = holder->GetContext(authed);
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_TRUE(context->IsAvailableCommand("SERVERSTATUS"));
    contexts.push_back(context);
  }
  EXPECT_EQ(dialable->Dials(), 2);
  std::vector<std::string> expected;
  // Four contexts, each sending buildInfo then listCommands, give eight work commands in that
  // order.
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), {"admin.buildInfo", "admin.listCommands"});
  EXPECT_EQ(WorkCommands(fake_), expected);
  // Eventual consistency: every request may be served by a secondary.
  for (const testsupport::FakeRequest& request : fake_.Requests()) {
    // The bit is checked on every request recorded, handshake and login included, not only on the
    // work commands.
    EXPECT_NE(request.flags & kSecondaryReadsAllowed, 0) << request.command;
  }
  // One login for the authenticated root's one connection; the copies log in nowhere.
  ASSERT_EQ(fake_.AuthEvents().size(), 1u);
  EXPECT_TRUE(fake_.AuthEvents()[0].ok);
  for (const SessionContextPtr& context : contexts) context->Close();
}

TEST_F(SessionHolderTest, AGetContextAfterCloseTimesOutAfterTheDialWaitTimeout) {
  vantrel::FakeClock clock;
  auto holder = Holder(HostOf(fake_), SettingsWith({{"dialWaitTimeout", "7s"}}), clock);
  holder->Close();
  auto answer = GetContextAsync(holder, false);
  // The offer timer must be running before the clock moves, or the advance would happen before
  // GetContext starts waiting and it would never time out.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // One millisecond short of the 7s dialWaitTimeout there is still no answer; the last millisecond
  // makes it arrive, and no connection was ever made because nobody took the offer.
  clock.Advance(7s - 1ms);
  EXPECT_FALSE(answer->ReceiveFor(100ms).ok());
  clock.Advance(1ms);
  auto [context, err] = Await(*answer);
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(MessageOf(err), kOfferTimedOut);
  EXPECT_EQ(fake_.AcceptedConnections(), 0u);
}

TEST_F(SessionHolderTest, ARequestBehindAHungDialTimesOutAndIsNeverServed) {
  fake_.StallHandshake(true);
  vantrel::FakeClock clock;
  auto dialable = std::make_shared<CountingDialable>(HostOf(fake_));
  // The dial ends by the driver's own time-out, in real time; the offer is timed on the virtual clock.
  auto holder = Holder(dialable, SettingsWith({{"dialTimeout", "1s"}}), clock);
  auto first = GetContextAsync(holder, false);
  ASSERT_TRUE(fake_.WaitForRequests(1));
  // No waiters on the virtual clock means the first request's offer was taken, so the worker is
  // now stuck in the stalled dial, not waiting on a timer.
  ASSERT_TRUE(AwaitNoWaiters(clock));
  auto second = GetContextAsync(holder, false);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // Only the second request waits on the virtual clock, so 20s expires its offer while the first
  // is still dialing.
  clock.Advance(20s);
  auto [second_context, second_err] = Await(*second);
  EXPECT_EQ(second_context, nullptr);
  EXPECT_EQ(MessageOf(second_err), kOfferTimedOut);

  auto [first_context, first_err] = Await(*first);
  EXPECT_EQ(first_context, nullptr);
  EXPECT_EQ(MessageOf(first_err).rfind("Failure dialing host without auth. Err: `", 0), 0u) << MessageOf(first_err);
  // The first request fails by the driver's real 1s dial timeout, and the count of one shows the
  // abandoned second request never caused a dial of its own.
  EXPECT_EQ(dialable->Dials(), 1);

  fake_.StallHandshake(false);
  auto [context, err] = holder->GetContext(false);
  ASSERT_EQ(err, nullptr) << err->Error();
  // With the stall lifted the next request dials again, so the failed dial left no root behind.
  EXPECT_EQ(dialable->Dials(), 2);
  context->Close();
}

TEST_F(SessionHolderTest, FailedDialsAreNotKeptAndSayWhetherTheyLoggedIn) {
  auto dialable = std::make_shared<CountingDialable>(HostWithUser());
  auto holder = Holder(dialable, SettingsWith());
  fake_.Refuse(true);
  for (bool authed : {false, false, true, true}) {
    auto [context, err] = holder->GetContext(authed);
    EXPECT_EQ(context, nullptr);
    const std::string prefix = authed ? "Failure dialing host with auth. Err: `connecting to "
                                      : "Failure dialing host without auth. Err: `connecting to ";
    // The prefix says which kind of root was being dialed, and the driver's error sits between
    // backticks, as the check on the last character confirms.
    EXPECT_EQ(MessageOf(err).rfind(prefix, 0), 0u) << MessageOf(err);
    EXPECT_EQ(MessageOf(err).back(), '`');
  }
  // Four refused requests make four dials: a failed dial is not kept, so each request tries again.
  EXPECT_EQ(dialable->Dials(), 4);
  fake_.Refuse(false);
  for (bool authed : {false, true, false, true}) {
    auto [context, err] = holder->GetContext(authed);
    ASSERT_EQ(err, nullptr) << err->Error();
    context->Close();
  }
  // After refusal ends, the first request of each kind dials (4 + 2 = 6) and the next two reuse
  // those roots.
  EXPECT_EQ(dialable->Dials(), 6);
}

TEST_F(SessionHolderTest, DialInformationErrorsComeBackUnchanged) {
  auto host = HostOf(fake_);
  host->AuthMechanism = "GSSAPI";
  auto holder = Holder(host, SettingsWith());
  auto [context, err] = holder->GetContext(true);
  EXPECT_EQ(context, nullptr);
  // The mechanism error comes back as it was made, without the "Failure dialing host" wrapper a
  // connection failure gets.
  EXPECT_EQ(MessageOf(err),
            "Kerberos Authentication required, but the `krb5Principal` and `krb5Keytab` settings are not defined");
  // The plain root does not use the host's mechanism, so it still dials and works after the
  // authenticated one failed.
  auto [plain, plain_err] = holder->GetContext(false);
  ASSERT_EQ(plain_err, nullptr) << plain_err->Error();
  plain->Close();
}

TEST_F(SessionHolderTest, AFailedContextKeepsTheRoot) {
  auto dialable = std::make_shared<CountingDialable>(HostOf(fake_));
  auto holder = Holder(dialable, SettingsWith());
  // Only the first listCommands fails, so the first context fails with the server's text while the
  // root it was copied from stays usable.
  fake_.QueueReply("listCommands", testsupport::FakeReply::Failure("try again", 1));
  auto [failed, failed_err] = holder->GetContext(false);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(MessageOf(failed_err), "Failure getting listCommands. Err: try again");
  auto [context, err] = holder->GetContext(false);
  ASSERT_EQ(err, nullptr) << err->Error();
  // One dial for both requests shows the failed context did not drop the root.
  EXPECT_EQ(dialable->Dials(), 1);
  context->Close();
}

TEST_F(SessionHolderTest, ARefreshWithTheSameHostClosesBothRootsAndTheNextRequestsDialAgain) {
  auto dialable = std::make_shared<CountingDialable>(HostWithUser());
  auto holder = Holder(dialable, SettingsWith());
  for (bool authed : {false, true}) {
    auto [context, err] = holder->GetContext(authed);
    ASSERT_EQ(err, nullptr) << err->Error();
    context->Close();
  }
  // The roots keep their pooled connections until the refresh closes them.
  EXPECT_FALSE(fake_.WaitForOpenConnections(0, 200ms));
  holder->Refresh(dialable);
  EXPECT_TRUE(fake_.WaitForOpenConnections(0));
  // The refresh itself dials nothing; the count moves from 2 to 4 only when the next request of
  // each kind dials afresh.
  EXPECT_EQ(dialable->Dials(), 2);
  for (bool authed : {false, true}) {
    auto [context, err] = holder->GetContext(authed);
    ASSERT_EQ(err, nullptr) << err->Error();
    context->Close();
  }
  EXPECT_EQ(dialable->Dials(), 4);
}

TEST_F(SessionHolderTest, ARefreshDialsTheNewHostNext) {
  testsupport::FakeDbHost& other = server_.AddHost();
  auto holder = Holder(HostOf(fake_), SettingsWith());
  auto [before, before_err] = holder->GetContext(false);
  ASSERT_EQ(before_err, nullptr) << before_err->Error();
  holder->Refresh(HostOf(other));
  auto [after, after_err] = holder->GetContext(false);
  ASSERT_EQ(after_err, nullptr) << after_err->Error();
  // The first context after the refresh is a copy of a root on the new host, and that host served
  // that context's listCommands.
  EXPECT_EQ(after->GetSession()->Address(), other.Address());
  EXPECT_EQ(other.Commands("listCommands").size(), 1u);
  before->Close();
  after->Close();
}

// Contexts are independent of the holder: they keep working through a refresh and the holder's
// Close, and closing one leaves the other alone.
TEST_F(SessionHolderTest, ContextsHandedOutSurviveARefreshAndTheHoldersClose) {
  auto holder = Holder(HostOf(fake_), SettingsWith());
  auto [plain, plain_err] = holder->GetContext(false);
  ASSERT_EQ(plain_err, nullptr);
  auto [authed, authed_err] = holder->GetContext(true);
  ASSERT_EQ(authed_err, nullptr);
  holder->Refresh(HostOf(fake_));
  EXPECT_TRUE(Pings(plain));
  EXPECT_TRUE(Pings(authed));
  holder->Close();
  EXPECT_TRUE(Pings(plain));
  EXPECT_TRUE(Pings(authed));
  plain->Close();
  EXPECT_FALSE(Pings(plain));
  EXPECT_TRUE(Pings(authed));
  authed->Close();
  // Zero open connections once both contexts are closed shows neither the holder nor its closed
  // roots kept one.
  EXPECT_TRUE(fake_.WaitForOpenConnections(0));
}

TEST_F(SessionHolderTest, AContextOutlivesAServerRestartWithoutNewBuildInfoOrListCommands) {
  auto host = HostWithUser();
  fake_.RequireAuth(true);
  auto holder = Holder(host, SettingsWith());
  auto [context, err] = holder->GetContext(true);
  ASSERT_EQ(err, nullptr) << err->Error();
  ASSERT_TRUE(Pings(context));
  fake_.ClearRequests();
  // The restart drops every connection, so the next ping must reconnect.
  fake_.Restart();
  EXPECT_TRUE(Pings(context));
  // Only the ping is sent: the context keeps the build info and command list it fetched, and
  // reconnecting does not fetch them again.
  EXPECT_EQ(WorkCommands(fake_), std::vector<std::string>{"admin.ping"});
  // The new connection logged in again by itself.
  ASSERT_EQ(fake_.AuthEvents().size(), 1u);
  EXPECT_TRUE(fake_.AuthEvents()[0].ok);
  EXPECT_EQ(fake_.AuthEvents()[0].user, "agent");
  context->Close();
}

// Every way of logging in, set up through the host record and the settings as the agent has them.
struct LoginCase {
  std::string name;
  // Builds the fake host each case needs, with its own wire version, TLS options or users.
  std::function<testsupport::FakeDbHost&(testsupport::FakeDbServer&)> fake;
  // Applies the case to the host record and settings the same way the agent's configuration would.
  std::function<void(Host&, Settings&, const testsupport::FakeDbHost&)> configure;
  FakeAuthEvent want;  // connection left out
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

const testsupport::TestCerts& Certs() { return testsupport::GetTestCerts(); }

// The server always presents its certificate; the client CA and the demand for a client
// certificate are added only on request.
testsupport::FakeHostOptions TlsOptions(bool require_client_certificate) {
  testsupport::FakeHostOptions options;
  options.tls_cert_file = Certs().ServerCert;
  options.tls_key_file = Certs().ServerKey;
  if (require_client_certificate) {
    options.tls_client_ca_file = Certs().CaCert;
    options.require_client_cert = true;
  }
  return options;
}

void TrustTestCa(Settings& settings) {
  settings.TrustedServerCertificates =
      std::make_shared<const CertificatePool>(ParseCertificatePool(testsupport::ReadExistingFile(Certs().CaCert)));
}

std::vector<LoginCase> LoginCases() {
  // The wire version decides the default: with no mechanism set, wire 2 logs in by
  // challenge-response and wire 3 by SCRAM-SHA-1, as the two empty-mechanism cases expect.
  auto password_user = [](int32_t wire, const std::string& database, const std::string& user) {
    return [=](testsupport::FakeDbServer& server) -> testsupport::FakeDbHost& {
      testsupport::FakeHostOptions options;
      options.max_wire_version = wire;
      testsupport::FakeDbHost& fake = server.AddHost(options);
      fake.AddUser(database, user, "s3cret");
      return fake;
    };
  };
  auto with = [](const std::string& mechanism, const std::string& user) {
    return [=](Host& host, Settings&, const testsupport::FakeDbHost&) {
      host.AuthMechanism = mechanism;
      host.Username = user;
      host.Password = "s3cret";
    };
  };
  return {
      {"ChallengeResponse",
       password_user(2, "admin", "agent"),
       with("QUARNDB-CR", "agent"),
       {0, "QUARNDB-CR", "admin", "agent", true}},
      {"ChallengeResponseByTheOldHandshake",
       password_user(2, "admin", "agent"),
       with("", "agent"),
       {0, "QUARNDB-CR", "admin", "agent", true}},
      {"ScramSha1",
       password_user(6, "admin", "agent"),
       with("SCRAM-SHA-1", "agent"),
       {0, "SCRAM-SHA-1", "admin", "agent", true}},
      {"ScramSha1ByTheNewHandshake",
       password_user(3, "admin", "agent"),
       with("", "agent"),
       {0, "SCRAM-SHA-1", "admin", "agent", true}},
      {"GlobalUser",
       password_user(6, "admin", "global"),
       [](Host& host, Settings& settings, const testsupport::FakeDbHost&) {
         // The host has credentials of its own, yet the expected login is as "global", so the
         // global settings win over the host record.
         host.Username = "hostUser";
         host.Password = "hostPassword";
         settings.rawSettings["globalAuthUsername"] = "global";
         settings.rawSettings["globalAuthPassword"] = "s3cret";
       },
       {0, "SCRAM-SHA-1", "admin", "global", true}},
      {"PlainOverTls",
       [](testsupport::FakeDbServer& server) -> testsupport::FakeDbHost& {
         testsupport::FakeDbHost& fake = server.AddHost(TlsOptions(false));
         fake.AddUser("$external", "ldapUser", "s3cret");
         return fake;
       },
       [](Host& host, Settings& settings, const testsupport::FakeDbHost&) {
         host.Hostname = "localhost";
         host.SSL = true;
         host.AuthMechanism = "PLAIN";
         host.Username = "ldapUser";
         host.Password = "s3cret";
         TrustTestCa(settings);
       },
       {0, "PLAIN", "$external", "ldapUser", true}},
      {"X509",
       [](testsupport::FakeDbServer& server) -> testsupport::FakeDbHost& { return server.AddHost(TlsOptions(true)); },
       [](Host& host, Settings& settings, const testsupport::FakeDbHost&) {
         host.Hostname = "localhost";
         host.SSL = true;
         host.AuthMechanism = "QUARNDB-X509";
         TrustTestCa(settings);
         // The client logs in with no user name; the expected user is the certificate's subject,
         // which the server takes from the presented certificate.
         auto [certificate, err] = getClientCertificate(testsupport::ReadExistingFile(Certs().ClientPkcs8Pem), "");
         EXPECT_EQ(err, nullptr);
         settings.ClientCertificate = std::make_shared<const ClientCertificate>(std::move(certificate));
       },
       {0, "QUARNDB-X509", "$external", Certs().ClientSubject, true}},
  };
}

class SessionHolderLoginTest : public ::testing::TestWithParam<LoginCase> {};

TEST_P(SessionHolderLoginTest, TheAuthenticatedRootLogsInAndThePlainOneDoesNot) {
  const LoginCase& c = GetParam();
  testsupport::FakeDbServer server;
  testsupport::FakeDbHost& fake = c.fake(server);
  // With auth required on the server, only a logged-in connection can run ping, which is what
  // tells the two kinds of context apart.
  fake.RequireAuth(true);
  auto host = HostOf(fake);
  auto settings = SettingsWith();
  c.configure(*host, *settings, fake);
  auto holder = testsupport::Started(NewCopyingSessionHolder(host, settings));

  auto [authed, err] = holder->GetContext(true);
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_TRUE(Pings(authed));
  std::vector<FakeAuthEvent> events = fake.AuthEvents();
  // Exactly one login: the authenticated root's connection, with mechanism, database and user as
  // the case expects.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].mechanism, c.want.mechanism);
  EXPECT_EQ(events[0].database, c.want.database);
  EXPECT_EQ(events[0].user, c.want.user);
  EXPECT_TRUE(events[0].ok);

  // A plain context is made without logging in; only the work itself needs the login.
  auto [plain, plain_err] = holder->GetContext(false);
  ASSERT_EQ(plain_err, nullptr) << plain_err->Error();
  EXPECT_FALSE(Pings(plain));
  // The count staying at one shows the plain root never tried to log in, even though its ping was
  // refused.
  EXPECT_EQ(fake.AuthEvents().size(), 1u);
  authed->Close();
  plain->Close();
  holder->Close();
}

// Each case is named after its name field, so test names read like
// "Mechanisms/SessionHolderLoginTest.…/X509".
INSTANTIATE_TEST_SUITE_P(Mechanisms, SessionHolderLoginTest, ::testing::ValuesIn(LoginCases()),
                         [](const ::testing::TestParamInfo<LoginCase>& info) { return info.param.name; });

TEST(SessionHolderKerberosTest, GssapiLogsInAsTheSettingsPrincipal) {
  const testsupport::TestKdc& kdc = testsupport::GetTestKdc();
  // Without a test KDC on the machine the test is skipped rather than failed; a KDC that is
  // installed but failed to start is an error.
  if (!kdc.Installed) GTEST_SKIP() << kdc.SkipReason;
  ASSERT_TRUE(kdc.Error.empty()) << kdc.Error;
  testsupport::FakeDbServer server;
  testsupport::FakeDbHost& fake = server.AddHost();
  fake.AddUser("$external", kdc.ClientPrincipal, "");
  fake.RequireAuth(true);
  auto host = HostOf(fake, "localhost");
  host->AuthMechanism = "GSSAPI";
  auto settings = SettingsWith();
  // The principal and keytab come from settings, not the host record, which sets only the
  // mechanism.
  settings->KrbSettings = KerberosSettings{kdc.ClientKeytab, kdc.ClientPrincipal, "/usr/bin/kinit", "", ""};
  auto holder = testsupport::Started(NewCopyingSessionHolder(host, settings));
  auto [context, err] = holder->GetContext(true);
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_TRUE(Pings(context));
  ASSERT_EQ(fake.AuthEvents().size(), 1u);
  EXPECT_EQ(fake.AuthEvents()[0].mechanism, "GSSAPI");
  EXPECT_EQ(fake.AuthEvents()[0].database, "$external");
  // The login is by GSSAPI against $external, and it is the only one made for the authenticated
  // context.
  EXPECT_TRUE(fake.AuthEvents()[0].ok);
  context->Close();
  holder->Close();
}

}  // namespace
}  // namespace components
