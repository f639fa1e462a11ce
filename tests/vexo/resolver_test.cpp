/*
 * Tests ResolveHost, and the dial calls that go through it, against a TestResolver that supplies a
 * hosts file and a FakeDnsServer. The fixture seeds both sources in SetUp. Each test then calls
 * ResolveHost with a port, a family and a deadline, and checks the returned addresses and ports,
 * the error text and kind, and the questions the fake server received. The silent and hold modes
 * of the fake server, paired with a real or a FakeClock deadline, cover the time-out paths.
 * ThreadCount checks that a look-up leaves no extra threads running.
 */
#include "vexo/resolver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "tests/support/fake_db_server.h"
#include "tests/support/test_resolver.h"
#include "vexo/bson/raw.h"
#include "vexo/errors.h"
#include "vexo/session.h"
#include "vexo/stream.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeDnsServer;

// DNS record type codes: 1 asks for an A (IPv4) record and 28 for an AAAA (IPv6) record.
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;

// Keeps the resolver's order, so tests can compare against a literal vector. A caller sorts first
// where the order is not fixed.
std::vector<std::string> Texts(const std::vector<IpAddress>& addresses) {
  std::vector<std::string> texts;
  for (const IpAddress& address : addresses) texts.push_back(address.Text());
  return texts;
}

// Picks the sockaddr layout by family and treats anything that is not AF_INET as IPv6. ntohs turns
// the network-order port back into the number the test passed, so 4949 compares as 4949.
uint16_t PortOf(const IpAddress& address) {
  return ntohs(address.Family() == AF_INET ? reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port
                                           : reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
}

// On Linux, /proc/self/task has one entry per thread of this process. The time-out tests compare
// counts taken before and after a look-up to show no helper thread is left running.
size_t ThreadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

class ResolverTest : public ::testing::Test {
 protected:
  // The hosts file gives hosts.test only an IPv4 address and v6only.test only an IPv6 one. The DNS
  // server answers a dual-stack name, an IPv4-only name and an IPv6-only name.
  void SetUp() override {
    ASSERT_TRUE(resolver_.Error().empty()) << resolver_.Error();
    resolver_.SetHosts("192.0.2.10 hosts.test\n2001:db8::20 v6only.test\n");
    dns_.Add("both.test", {"192.0.2.1", "2001:db8::1"});
    dns_.Add("v4.test", {"192.0.2.2"});
    dns_.Add("aaaa-only.test", {"2001:db8::3"});
  }

  // The generous 20s limit means only the behaviour under test, never the deadline, ends these
  // look-ups early.
  vantrel::SteadyTime Soon() const { return vantrel::SystemClock().DeadlineAfter(20s); }

  testsupport::TestResolver resolver_;
  // Bound after resolver_ is built, because members initialise in declaration order.
  FakeDnsServer& dns_ = resolver_.Dns();
};

TEST_F(ResolverTest, LiteralAddressesNeedNoLookUp) {
  // A silent server never answers, so any question sent would hang. The empty Questions list shows
  // that literals skip DNS and only get the port attached.
  dns_.SetMode(FakeDnsServer::Mode::kSilent);
  auto [v4, v4_err] = ResolveHost("192.0.2.99", 4949, AddressFamily::kIPv4, Soon());
  ASSERT_EQ(v4_err, nullptr) << v4_err->Error();
  EXPECT_EQ(Texts(v4), std::vector<std::string>{"192.0.2.99"});
  EXPECT_EQ(PortOf(v4.front()), 4949);
  auto [v6, v6_err] = ResolveHost("2001:db8::99", 24500, AddressFamily::kAny, Soon());
  ASSERT_EQ(v6_err, nullptr) << v6_err->Error();
  EXPECT_EQ(Texts(v6), std::vector<std::string>{"2001:db8::99"});
  EXPECT_EQ(PortOf(v6.front()), 24500);
  EXPECT_TRUE(dns_.Questions().empty());
}

// hosts.test has no DNS record, and no question is sent, so the hosts file alone answers.
TEST_F(ResolverTest, HostsFileAnswersBeforeDns) {
  auto [addresses, err] = ResolveHost("hosts.test", 1, AddressFamily::kIPv4, Soon());
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(Texts(addresses), std::vector<std::string>{"192.0.2.10"});
  EXPECT_TRUE(dns_.Questions().empty());
}

TEST_F(ResolverTest, DnsAnswersGiveEveryAddressOrTheIPv4OnesWithThePort) {
  auto [any, any_err] = ResolveHost("both.test", 24500, AddressFamily::kAny, Soon());
  ASSERT_EQ(any_err, nullptr) << any_err->Error();
  std::vector<std::string> texts = Texts(any);
  // With kAny the order of the A and AAAA answers is not fixed, so the texts are sorted before
  // comparing.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  for (const IpAddress& address : any) EXPECT_EQ(PortOf(address), 24500);

  auto [v4, v4_err] = ResolveHost("both.test", 4949, AddressFamily::kIPv4, Soon());
  ASSERT_EQ(v4_err, nullptr) << v4_err->Error();
  EXPECT_EQ(Texts(v4), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(PortOf(v4.front()), 4949);
}

TEST_F(ResolverTest, FailuresSayWhatIsMissing) {
  struct Case {
    std::string host;
    AddressFamily family;
    std::string error;
  };
  // Every failure is a kNetwork error with empty addresses and "lookup <host>: ...". An unknown
  // name says "no such host". A name that exists only as IPv6 says "no IPv4 address", whether it
  // comes from DNS, the hosts file or a literal.
  const std::vector<Case> cases = {
      {"nowhere.test", AddressFamily::kIPv4, "lookup nowhere.test: no such host"},
      {"nowhere.test", AddressFamily::kAny, "lookup nowhere.test: no such host"},
      {"aaaa-only.test", AddressFamily::kIPv4, "lookup aaaa-only.test: no IPv4 address"},
      {"v6only.test", AddressFamily::kIPv4, "lookup v6only.test: no IPv4 address"},
      {"2001:db8::5", AddressFamily::kIPv4, "lookup 2001:db8::5: no IPv4 address"},
  };
  for (const Case& c : cases) {
    auto [addresses, err] = ResolveHost(c.host, 1, c.family, Soon());
    ASSERT_NE(err, nullptr) << c.host;
    EXPECT_EQ(err->Error(), c.error);
    EXPECT_TRUE(IsKind(err, ErrorKind::kNetwork)) << c.host;
    EXPECT_TRUE(addresses.empty());
  }
  // The same IPv6-only hosts entry succeeds once any family is allowed.
  auto [v6, err] = ResolveHost("v6only.test", 1, AddressFamily::kAny, Soon());
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(Texts(v6), std::vector<std::string>{"2001:db8::20"});
}

TEST_F(ResolverTest, IPv4LookUpsAskOnlyForIPv4Addresses) {
  ASSERT_EQ(ResolveHost("v4.test", 1, AddressFamily::kIPv4, Soon()).err, nullptr);
  std::vector<FakeDnsServer::Question> questions = dns_.Questions();
  // An IPv4 look-up sends exactly one question, of type A, and no AAAA question.
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].name, "v4.test");
  EXPECT_EQ(questions[0].type, kTypeA);
}

TEST_F(ResolverTest, SilentServerEndsAtTheDeadlineOnTheCallingThread) {
  dns_.SetMode(FakeDnsServer::Mode::kSilent);
  const size_t threads_before = ThreadCount();
  // The 200ms deadline runs on the real clock. The error must be a time-out, the thread count must
  // not grow, and the question must have been sent.
  auto [addresses, err] =
      ResolveHost("v4.test", 1, AddressFamily::kIPv4, vantrel::SystemClock().DeadlineAfter(200ms));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "lookup v4.test: timed out");
  EXPECT_TRUE(IsTimeout(err));
  EXPECT_LE(ThreadCount(), threads_before);
  EXPECT_FALSE(dns_.Questions().empty());
}

TEST_F(ResolverTest, DeadlineOnAVirtualClockEndsTheLookUp) {
  dns_.SetMode(FakeDnsServer::Mode::kSilent);
  vantrel::FakeClock clock;
  const vantrel::SteadyTime deadline = clock.DeadlineAfter(4s);
  auto pending = std::async(std::launch::async, [&] {
    return ResolveHost("v4.test", 1, AddressFamily::kIPv4, deadline, clock);
  });
  // Waiting for the question ensures the look-up is in flight before virtual time moves.
  ASSERT_TRUE(dns_.AwaitQuestions(1));
  // At 3.9s of a 4s deadline the look-up must still be pending, which the 100ms real wait
  // confirms.
  clock.Advance(3900ms);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  // Virtual time now reaches exactly 4s, and the look-up has to end with a time-out.
  clock.Advance(100ms);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  vantrel::Error err = pending.get().err;
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "lookup v4.test: timed out");
}

TEST_F(ResolverTest, SlowAnswerWithinTheDeadlineCounts) {
  // Hold mode keeps the answer until Release. Releasing at 9s of a 10s virtual deadline shows that
  // a late answer inside the limit is accepted.
  dns_.SetMode(FakeDnsServer::Mode::kHold);
  vantrel::FakeClock clock;
  auto pending = std::async(std::launch::async, [&] {
    return ResolveHost("v4.test", 1, AddressFamily::kIPv4, clock.DeadlineAfter(10s), clock);
  });
  ASSERT_TRUE(dns_.AwaitQuestions(1));
  clock.Advance(9s);
  dns_.Release();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto [addresses, err] = pending.get();
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(Texts(addresses), std::vector<std::string>{"192.0.2.2"});
}

// db.test exists only in the fake DNS server, so a successful ping and a recorded question show
// that Dial resolved the name through the resolver.
TEST_F(ResolverTest, DialByNameResolvesThroughTheResolver) {
  testsupport::FakeDbServer server;
  testsupport::FakeDbHost& host = server.AddHost();
  dns_.Add("db.test", {"127.0.0.1"});
  DialInfo info;
  info.Addrs = {"db.test:" + std::to_string(host.Port())};
  info.Direct = true;
  info.Timeout = 10s;
  auto [session, err] = Dial(info);
  ASSERT_EQ(err, nullptr) << err->Error();
  bson::RawDocument pong;
  EXPECT_EQ(session->Run("admin", "ping", &pong), nullptr);
  session->Close();
  EXPECT_FALSE(dns_.Questions().empty());
}

TEST_F(ResolverTest, DialTriesEachAddressInTurn) {
  testsupport::FakeDbServer server;
  testsupport::FakeDbHost& host = server.AddHost();
  // The fake host listens on 127.0.0.1 only: the first address refuses, and the dial goes on to the second.
  resolver_.SetHosts("127.0.0.2 twice.test\n127.0.0.1 twice.test\n");
  auto [addresses, resolve_err] = ResolveHost("twice.test", 1, AddressFamily::kAny, Soon());
  ASSERT_EQ(resolve_err, nullptr) << resolve_err->Error();
  ASSERT_EQ(Texts(addresses), (std::vector<std::string>{"127.0.0.2", "127.0.0.1"}));
  auto [fd, err] = ConnectTcp("twice.test:" + std::to_string(host.Port()), Soon());
  ASSERT_EQ(err, nullptr) << err->Error();
  // ConnectTcp hands back a raw descriptor that the caller has to close.
  close(fd);
}

TEST_F(ResolverTest, DialByNameEndsAtItsDeadlineWhileDnsIsSilent) {
  dns_.SetMode(FakeDnsServer::Mode::kSilent);
  const size_t threads_before = ThreadCount();
  // With DNS silent, the dial fails with the look-up's time-out text rather than a connect error.
  auto [stream, err] = DialTcp("stalled.test:24500", vantrel::SystemClock().DeadlineAfter(200ms));
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(IsTimeout(err)) << err->Error();
  EXPECT_EQ(err->Error(), "lookup stalled.test: timed out");
  EXPECT_LE(ThreadCount(), threads_before);
}

}  // namespace
}  // namespace vexo
