/*
 * Runs ResolveAddr and ResolveAddrTimeout on a worker thread against a fake clock and a fake DNS
 * server, moving time by hand. Each attempt first sleeps a random time shorter than its time-out,
 * then asks for an A record. The helpers must follow the resolver's own order: the clock has a
 * waiter, then the wait ends, then the question arrives, then the time-out passes. Otherwise the
 * worker stays blocked. hosts.test and v6only.test come from the resolver's hosts text, and
 * db.test from the fake DNS.
 */
#include "monitoring-agent/components/discovery/resolver.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/support/test_resolver.h"

namespace components {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeDnsServer;

class DiscoveryResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails early, with the resolver's own error, if the test resolver could not be set up.
    ASSERT_TRUE(resolver_.Error().empty()) << resolver_.Error();
    // db.test answers with both an IPv4 and an IPv6 address; the resolver's result is 192.0.2.1.
    dns_.Add("db.test", {"192.0.2.1", "2001:db8::1"});
  }

  std::future<vantrel::Result<std::string>> Resolve(const std::string& address, const std::string& host) {
    // The worker captures address and host by value and this for clock_, so the test thread stays
    // free to move the clock.
    return std::async(std::launch::async, [=, this] { return ResolveAddr(address, host, clock_); });
  }

  // Lets the attempt's random wait end: it is shorter than the attempt's time-out.
  void EndRandomWait(vantrel::Duration timeout) {
    // Waiting for one sleeper makes sure the advance lands on the resolver's wait rather than
    // before the wait starts.
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(timeout - 1ns);
  }

  // Lets the first attempt wait, ask and time out with no answer.
  void TimeOutFirstAttempt() {
    EndRandomWait(kFirstResolveTimeout);
    ASSERT_TRUE(dns_.AwaitQuestions(1));
    clock_.Advance(kFirstResolveTimeout);
  }

  static vantrel::Result<std::string> Finish(std::future<vantrel::Result<std::string>>& pending) {
    // Waits in real time, not fake time, and reports a resolver that has not finished within 30 s.
    EXPECT_EQ(pending.wait_for(30s), std::future_status::ready);
    return pending.get();
  }

  static void ExpectStackError(const vantrel::Error& err, const std::string& message) {
    ASSERT_NE(err, nullptr);
    // The cast proves the error carries a stack trace as well as the message.
    auto* stack = dynamic_cast<const vantrel::StackError*>(err.get());
    ASSERT_NE(stack, nullptr) << err->Error();
    EXPECT_EQ(stack->Message, message);
    EXPECT_FALSE(stack->Stacktrace.empty());
  }

  // v6only.test maps only to an IPv6 address, so it has no IPv4 answer.
  testsupport::TestResolver resolver_{"192.0.2.10 hosts.test\n2001:db8::20 v6only.test\n"};
  FakeDnsServer& dns_ = resolver_.Dns();
  vantrel::FakeClock clock_;
};

TEST_F(DiscoveryResolverTest, AddressComesAfterARandomWaitShorterThanTheTimeOut) {
  // The cases cover the hosts text, DNS and a literal IP; ending the random wait alone is enough
  // for each of them.
  for (const auto& [address, ip] : std::vector<std::pair<std::string, std::string>>{
           {"hosts.test:24500", "192.0.2.10"}, {"db.test:24500", "192.0.2.1"}, {"192.0.2.77:24500", "192.0.2.77"}}) {
    SCOPED_TRACE(address);
    auto pending = Resolve(address, "h");
    EndRandomWait(kFirstResolveTimeout);
    auto [resolved, err] = Finish(pending);
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(resolved, ip);
  }
}

TEST_F(DiscoveryResolverTest, SecondAttemptAfterAFailedFirstGivesTheAddress) {
  // Dropping the first question makes attempt one time out. Elapsed time is at most (first − 1ns)
  // + first + (second − 1ns), which stays below the bound.
  dns_.DropNext(1);
  const vantrel::SteadyTime start = clock_.Now();
  auto pending = Resolve("db.test:24500", "db.test");
  TimeOutFirstAttempt();
  EndRandomWait(kSecondResolveTimeout);
  auto [resolved, err] = Finish(pending);
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(resolved, "192.0.2.1");
  EXPECT_EQ(dns_.Questions().size(), 2u);
  EXPECT_LT(clock_.Now() - start, 2 * kFirstResolveTimeout + kSecondResolveTimeout);
}

TEST_F(DiscoveryResolverTest, SilentDnsFailsBothAttemptsEachWithinItsTimeOut) {
  // With no answers at all, elapsed time is (first − 1ns) + first + (second − 1ns) + second. The
  // final error names the host and the time-out as its cause.
  dns_.SetMode(FakeDnsServer::Mode::kSilent);
  const vantrel::SteadyTime start = clock_.Now();
  auto pending = Resolve("db.test:24500", "db.test");
  TimeOutFirstAttempt();
  EndRandomWait(kSecondResolveTimeout);
  ASSERT_TRUE(dns_.AwaitQuestions(2));
  clock_.Advance(kSecondResolveTimeout);
  auto [resolved, err] = Finish(pending);
  EXPECT_EQ(resolved, "");
  ExpectStackError(err, "Failure determining IPv4 address for `db.test`. Err: `lookup db.test: timed out`");
  EXPECT_LE(clock_.Now() - start, 2 * (kFirstResolveTimeout + kSecondResolveTimeout));
}

TEST_F(DiscoveryResolverTest, FailuresOfBothAttemptsNameTheHostAndTheCause) {
  struct Case {
    std::string host;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"nowhere.test", "lookup nowhere.test: no such host"},
      {"v6only.test", "lookup v6only.test: no IPv4 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Counting from this case's starting count lets both cases share one fake server. Each cause
    // comes back at once, with no time-out to pass.
    const size_t questions = dns_.Questions().size();
    auto pending = Resolve(c.host + ":24500", c.host);
    EndRandomWait(kFirstResolveTimeout);
    // The first attempt has asked, so the next wait is the second attempt's.
    ASSERT_TRUE(dns_.AwaitQuestions(questions + 1));
    EndRandomWait(kSecondResolveTimeout);
    auto [resolved, err] = Finish(pending);
    EXPECT_EQ(resolved, "");
    ExpectStackError(err, "Failure determining IPv4 address for `" + c.host + "`. Err: `" + c.cause + "`");
  }
}

TEST_F(DiscoveryResolverTest, MalformedAddressFailsTheAttempt) {
  // A single attempt with a 2 s time-out. An address with no port fails after the wait, before any
  // DNS question.
  auto pending = std::async(std::launch::async, [&] { return ResolveAddrTimeout("db.test", 2s, clock_); });
  EndRandomWait(2s);
  auto [ip, err] = Finish(pending);
  EXPECT_EQ(ip, "");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "address `db.test` is not host:port");
  EXPECT_TRUE(dns_.Questions().empty());
}

TEST_F(DiscoveryResolverTest, SingleAttemptResolvesAfterItsWaitWithinItsTimeOut) {
  auto pending = std::async(std::launch::async, [&] { return ResolveAddrTimeout("db.test:24500", 2s, clock_); });
  EndRandomWait(2s);
  ASSERT_TRUE(dns_.AwaitQuestions(1));
  auto [ip, err] = Finish(pending);
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(ip, "192.0.2.1");
  std::vector<FakeDnsServer::Question> questions = dns_.Questions();
  ASSERT_EQ(questions.size(), 1u);
  // Type 1 is the A record, so no IPv6 question is asked.
  EXPECT_EQ(questions[0].type, 1);  // A only
}

}  // namespace
}  // namespace components
