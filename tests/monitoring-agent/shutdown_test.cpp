// SIGINT and SIGTERM end the agent after one unauthenticated log-out request, with exit status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/monitoring-agent/agent_fixture.h"

namespace agente2e {
namespace {

class ShutdownTest : public AgentEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(ShutdownTest, LogsOutWithoutCredentialsAndExitsWithZero) {
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitFetches(1));

  // Signalled only after the first fetch, so a session exists to log out.
  agent->Signal(GetParam());
  ASSERT_EQ(agent->Wait(kLimit), 0) << agent->Stderr();

  const std::vector<testsupport::RecordedRequest> logouts = server_->RequestsTo(kLogoutPath);
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].Method, "DELETE");
  // The log-out is sent without credentials.
  EXPECT_FALSE(logouts[0].HasHeader("Authorization"));
  EXPECT_EQ(logouts[0].Body, "");
  // The log-out query is the first fetch's query without its leading "am=true&". For example,
  // "am=true&ah=x&..." becomes "ah=x&...".
  EXPECT_EQ(logouts[0].RawQuery, server_->RequestsTo(kConfPath)[0].RawQuery.substr(std::string("am=true&").size()));
  // The log-out asks the server to close the connection.
  EXPECT_TRUE(logouts[0].Header("Connection") == "close") << logouts[0].Header("Connection");

  const std::vector<std::string> caught = agent->StderrLinesContaining("Caught shutdown. Logging out session.");
  ASSERT_EQ(caught.size(), 1u);
  EXPECT_NE(caught[0].find("] [agent.shutdown.info] [process/signals.cpp:logOutSession:"), std::string::npos)
      << caught[0];
  // The cycle goes on while the log-out runs, so its lines may still follow; the log-out's own come in order.
  const std::vector<std::string> lines = agent->StderrLines();
  const auto caughtAt = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.ends_with("] Caught shutdown. Logging out session.");
  });
  const auto completeAt = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.ends_with("] Logout complete. Shutting down..");
  });
  ASSERT_NE(completeAt, lines.end()) << agent->Stderr();
  // The log-out's own lines keep their order even when cycle lines are interleaved.
  EXPECT_LT(caughtAt, completeAt);
  EXPECT_EQ(agent->StderrLinesContaining("Logout complete").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownTest, ::testing::Values(SIGTERM, SIGINT));

TEST_F(AgentEndToEnd, AnErrorAnswerStillCompletesTheLogout) {
  // A 503 answer still counts as a completed log-out.
  server_->SetResponse(kLogoutPath, testsupport::ScriptedResponse::WithStatus(503));
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitFetches(1));
  EXPECT_EQ(Stop(*agent), 0);
  EXPECT_EQ(agent->StderrLinesContaining("Logout complete. Shutting down..").size(), 1u) << agent->Stderr();
}

TEST_F(AgentEndToEnd, AHangingLogoutEndsAtItsTimeLimitAndFurtherSignalsChangeNothing) {
  // The server never answers, so the log-out runs until its own time limit.
  server_->SetResponse(kLogoutPath, testsupport::ScriptedResponse::Hanging());
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitFetches(1));

  agent->Signal(SIGTERM);
  ASSERT_TRUE(agent->AwaitStderr("Caught shutdown. Logging out session.", kLimit));
  // Signals after the first, SIGUSR1 included, start no second log-out and do not end the process
  // early, as the single request and single "Caught shutdown" line below show.
  agent->Signal(SIGINT);
  agent->Signal(SIGTERM);
  agent->Signal(SIGUSR1);
  ASSERT_EQ(agent->Wait(kLimit), 0) << agent->Stderr();

  EXPECT_EQ(server_->RequestsTo(kLogoutPath).size(), 1u);
  EXPECT_EQ(agent->StderrLinesContaining("Caught shutdown").size(), 1u);
  const std::vector<std::string> warnings = agent->StderrLinesContaining("Failed to logout agent. Err: `");
  ASSERT_EQ(warnings.size(), 1u) << agent->Stderr();
  EXPECT_NE(warnings[0].find("] [agent.shutdown.warn] "), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("Failed to logout agent. Err: `Op: Delete Err: "), std::string::npos) << warnings[0];
  // The warning does not repeat the log-out path.
  EXPECT_EQ(warnings[0].find("/logout"), std::string::npos) << warnings[0];
  EXPECT_EQ(agent->StderrLinesContaining("Logout complete").size(), 0u);
}

TEST_F(AgentEndToEnd, AnUnreachableServerStillEndsWithZero) {
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitFetches(1));
  // With the server gone, the log-out cannot connect. The agent still logs one warning and exits
  // with status 0.
  server_.reset();

  EXPECT_EQ(Stop(*agent), 0);
  EXPECT_EQ(agent->StderrLinesContaining("Failed to logout agent. Err: `Op: Delete Err: ").size(), 1u)
      << agent->Stderr();
}

}  // namespace
}  // namespace agente2e
