// Kerberos at start-up through the built agent: a ticket from the test KDC, and a kinit that hangs.
#include "monitoring-agent/components/process/kerberos.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/monitoring-agent/agent_fixture.h"
#include "tests/support/test_kdc.h"

namespace agente2e {
namespace {

TEST_F(AgentEndToEnd, KinitGetsATicketFromTheKdcBeforeTheAgentAnnouncesItself) {
  const testsupport::TestKdc& kdc = testsupport::GetTestKdc();
  if (!kdc.Installed) GTEST_SKIP() << kdc.SkipReason;
  ASSERT_EQ(kdc.Error, "");
  const std::string cache = "FILE:" + sandbox_.Dir() + "/agent cache";
  const std::string krb5Conf = kdc.Dir + "/krb5.conf";

  auto agent = StartAgent({"krb5Principal=" + kdc.ClientPrincipal, "krb5Keytab=" + kdc.ClientKeytab,
                           "krb5ConfigLocation=" + krb5Conf, "logNetworkInterval=1"},
                          {}, {{"KRB5CCNAME", cache}, {"KRB5_CONFIG", std::nullopt}});
  ASSERT_TRUE(AwaitFetches(1)) << agent->Stderr();
  // The start-up messages also go to the central server.
  EXPECT_TRUE(AwaitShipped("Calling `/usr/bin/kinit` to ensure active kerberos ticket."));
  ASSERT_EQ(Stop(*agent), 0);

  const std::vector<std::string> lines = agent->StderrLines();
  const auto calling = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find("] [kinit.info] ") != std::string::npos &&
           line.ends_with("] Calling `/usr/bin/kinit` to ensure active kerberos ticket. Using `" + cache +
                          "` as credential cache.");
  });
  const auto starting = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("] Starting monitoring agent version") != std::string::npos;
  });
  ASSERT_NE(calling, lines.end()) << agent->Stderr();
  EXPECT_LT(calling, starting);
  EXPECT_TRUE(agent->StderrLinesContaining("Failure calling").empty()) << agent->Stderr();
  EXPECT_EQ(agent->StderrLinesContaining("] Starting background kinit ticket renewal with interval of 4h0m0s").size(),
            1u);

  const testsupport::FinishedRun klist =
      testsupport::RunToEnd("/usr/bin/klist", {"-c", cache}, {{"KRB5_CONFIG", krb5Conf}});
  EXPECT_EQ(klist.Status, 0) << klist.Err;
  EXPECT_NE(klist.Out.find(kdc.ClientPrincipal), std::string::npos) << klist.Out;
}

// kinit blocks for good on a configuration file that is a pipe nobody writes to. The agent gives up after its
// time limit, logs the failure and starts all the same. This test takes that limit, 30 seconds.
TEST_F(AgentEndToEnd, AHangingKinitIsKilledAfterItsTimeLimitAndStartUpGoesOn) {
  const std::string fifo = sandbox_.Dir() + "/krb5.conf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string keytab = sandbox_.WriteFile("agent.keytab", "not a keytab");

  auto agent = StartAgent({"krb5Principal=agent@TEST.LOCAL", "krb5Keytab=" + keytab}, {},
                          {{"KRB5CCNAME", "FILE:" + sandbox_.Dir() + "/cache"}, {"KRB5_CONFIG", fifo}});
  ASSERT_TRUE(agent->AwaitStderr("Calling `/usr/bin/kinit` to ensure active kerberos ticket.", kLimit));
  ASSERT_TRUE(AwaitFetches(1, components::kKinitTimeLimit + kLimit)) << agent->Stderr();
  ASSERT_EQ(Stop(*agent), 0);

  const std::vector<std::string> failures = agent->StderrLinesContaining("] Failure calling `/usr/bin/kinit`");
  ASSERT_EQ(failures.size(), 1u) << agent->Stderr();
  EXPECT_NE(failures[0].find("] [kinit.error] "), std::string::npos) << failures[0];
  EXPECT_TRUE(failures[0].ends_with("to renew ticket. Err: `kinit gave no answer within 30s and was killed`"))
      << failures[0];
  EXPECT_EQ(agent->StderrLinesContaining("] Starting monitoring agent version").size(), 1u);
}

}  // namespace
}  // namespace agente2e
