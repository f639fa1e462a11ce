// The agent's log file: rotation of an existing file at start, the header lines, the state file, rotation on
// SIGUSR1, and SIGUSR1 without a log file.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "monitoring-agent/components/process/log_header.h"
#include "monitoring-agent/components/settings/agent_params.h"
#include "tests/monitoring-agent/agent_fixture.h"
#include "tests/support/files.h"

namespace agente2e {
namespace {

using testsupport::ReadFile;
using testsupport::ReadLines;

// Three fixed lines (version, source revision, managed flag) come first, then one line for each
// key that LogHeaderKeys returns.
const size_t kHeaderLines = 3 + components::LogHeaderKeys().size();

// Checks that the file starts with the header records; the lines after them.
std::vector<std::string> AfterHeader(const std::vector<std::string>& lines, const std::string& logFile) {
  EXPECT_GE(lines.size(), kHeaderLines);
  // Too short a file has already failed the check above; returning empty keeps the indexing below
  // inside the vector.
  if (lines.size() < kHeaderLines) return {};
  for (size_t i = 0; i < kHeaderLines; ++i) {
    // Every header line, fixed or keyed, is written by the header logger at info level.
    EXPECT_NE(lines[i].find("] [header.info] "), std::string::npos) << lines[i];
  }
  EXPECT_TRUE(lines[0].ends_with("]       AgentVersion = 6.0.0.381")) << lines[0];
  // The revision is read from SourceRevision rather than written out, so the check follows
  // whatever the build embeds.
  EXPECT_TRUE(lines[1].ends_with("]      GitCommitHash = " + components::SourceRevision())) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("]       ManagedAgent = false")) << lines[2];
  const std::string logFileLine = "           logFile = " + logFile;
  // The keyed lines are not checked in order, only counted: the logFile setting must show the path
  // exactly once among them.
  EXPECT_EQ(std::count_if(lines.begin(), lines.begin() + kHeaderLines,
                          [&](const std::string& line) { return line.ends_with(logFileLine); }),
            1);
  // A proxy that was never set is printed as <unset> rather than left out.
  EXPECT_EQ(std::count_if(lines.begin(), lines.begin() + kHeaderLines,
                          [&](const std::string& line) { return line.ends_with("         httpProxy = <unset>"); }),
            1);
  return std::vector<std::string>(lines.begin() + kHeaderLines, lines.end());
}

TEST_F(AgentEndToEnd, AnExistingLogFileIsRotatedAtStartAndTheNewOneStartsWithTheHeader) {
  const std::string logFile = sandbox_.WriteFile("agent.log", "an earlier run\n");
  auto agent = StartAgent({"logFile=" + logFile});
  ASSERT_TRUE(AwaitFetches(2));
  ASSERT_EQ(Stop(*agent), 0);

  const std::vector<std::string> rotated = sandbox_.Files("agent.log.");
  ASSERT_EQ(rotated.size(), 1u);
  // One rotation names the old file by its time to the second, with no numeric suffix after it.
  EXPECT_TRUE(std::regex_match(rotated[0], std::regex(R"(agent\.log\.\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d)"))) << rotated[0];
  // The earlier run's content is moved as it was, not truncated or prefixed with a header.
  EXPECT_EQ(ReadFile(sandbox_.Dir() + "/" + rotated[0]), "an earlier run\n");

  const std::vector<std::string> body = AfterHeader(ReadLines(logFile), logFile);
  const auto received = std::find_if(body.begin(), body.end(), [](const std::string& line) {
    // The agent logger's configuration line proves ordinary records reach the new file after its
    // header.
    return line.find("] [agent.info] [monitoring/agent.cpp:Iterate:") != std::string::npos &&
           line.ends_with("] Received new configuration: Assigned 1 out of 1 plus 0 chunk monitor(s)");
  });
  EXPECT_NE(received, body.end()) << ReadFile(logFile);
  // Every line past the header must sit inside a log record.
  EXPECT_EQ(testsupport::LinesOutsideLogRecords(body), std::vector<std::string>{});

  // A state file is kept next to the log, named after it, and records when this log started.
  const std::string state = ReadFile(sandbox_.Dir() + "/.vantrel-state-agent.log");
  EXPECT_NE(state.find("\"logStartTime\""), std::string::npos) << state;

  // The agent logger writes the file instead of standard error; the console lines stay there.
  EXPECT_TRUE(agent->StderrLinesContaining("Received new configuration").empty()) << agent->Stderr();
  EXPECT_EQ(agent->StderrLinesContaining("] Starting monitoring agent version 6.0.0.381").size(), 1u);
  EXPECT_EQ(agent->StderrLinesContaining("Logout complete. Shutting down..").size(), 1u);
}

// The rotation line is the old file's last line, so it is written before the file is moved aside.
TEST_F(AgentEndToEnd, SigUsr1RotatesTheLogFile) {
  const std::string logFile = sandbox_.Dir() + "/agent.log";
  auto agent = StartAgent({"logFile=" + logFile, "logNetworkInterval=1"});
  ASSERT_TRUE(AwaitFetches(1));
  EXPECT_TRUE(sandbox_.Files("agent.log.").empty());

  agent->Signal(SIGUSR1);
  // The shipped rotation message shows the signal was handled; the files are checked only after
  // the agent stops.
  ASSERT_TRUE(AwaitShipped("Received SIGUSR1. Rotating log file."));
  // The rotation follows the line at once; two more cycles leave it ample time.
  ASSERT_TRUE(AwaitFetches(server_->RequestsTo(kConfPath).size() + 2));
  ASSERT_EQ(Stop(*agent), 0);

  const std::vector<std::string> rotated = sandbox_.Files("agent.log.");
  ASSERT_EQ(rotated.size(), 1u);
  const std::vector<std::string> old = ReadLines(sandbox_.Dir() + "/" + rotated[0]);
  ASSERT_FALSE(old.empty());
  EXPECT_NE(old.back().find("] [logRotation.info] [process/signals.cpp:rotateLogFile:"), std::string::npos)
      << old.back();
  EXPECT_TRUE(old.back().ends_with("] Received SIGUSR1. Rotating log file.")) << old.back();

  // The fresh file after rotation begins again with the full header.
  const std::vector<std::string> body = AfterHeader(ReadLines(logFile), logFile);
  EXPECT_FALSE(body.empty());
  // No later line repeats the signal, so the rotation happened only once.
  for (const std::string& line : body) EXPECT_EQ(line.find("SIGUSR1"), std::string::npos) << line;
  EXPECT_EQ(ShippedMessagesContaining("Failed to rotate").size(), 0u);
  EXPECT_TRUE(agent->StderrLinesContaining("SIGUSR1").empty()) << agent->Stderr();
}

// Three signals with no log file: the agent logs nothing about them and keeps running through two
// more configuration fetches.
TEST_F(AgentEndToEnd, SigUsr1WithoutALogFileChangesNothing) {
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitFetches(1));
  for (int i = 0; i < 3; ++i) agent->Signal(SIGUSR1);
  ASSERT_TRUE(AwaitFetches(server_->RequestsTo(kConfPath).size() + 2));
  EXPECT_FALSE(agent->Ended());
  EXPECT_TRUE(agent->StderrLinesContaining("SIGUSR1").empty()) << agent->Stderr();
  EXPECT_EQ(Stop(*agent), 0);
}

// An empty size limit and a non-numeric duration are accepted when no log file is set, and the
// agent stops with status 0.
TEST_F(AgentEndToEnd, MalformedLogFileLimitsAreFatalOnlyWithALogFile) {
  auto agent = StartAgent({"maxLogFileSizeBytes=", "maxLogFileDurationHrs=soon"});
  ASSERT_TRUE(AwaitFetches(1)) << agent->Stderr();
  EXPECT_EQ(Stop(*agent), 0);
}

}  // namespace
}  // namespace agente2e
