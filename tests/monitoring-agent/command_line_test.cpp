// The agent's command line, end to end: version output, exit statuses and the option listing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "monitoring-agent/components/settings/agent_params.h"
#include "tests/support/agent_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AgentBinary;
using testsupport::AgentSandbox;

// Runs the built agent with these arguments until it exits, and returns its exit status and its
// captured standard output and error.
testsupport::FinishedRun RunAgent(std::vector<std::string> args) {
  return testsupport::RunToEnd(AgentBinary(), std::move(args));
}

TEST(CommandLine, VersionPrintsOneLineAndReadsNoSettings) {
  const std::string expected = "monitoring agent version 6.0.0.381 " + components::SourceRevision() + "\n";
  // Requires exactly forty lowercase hexadecimal digits, so an empty or malformed revision fails
  // here rather than only making the line comparison fail.
  ASSERT_TRUE(std::regex_match(components::SourceRevision(), std::regex("[0-9a-f]{40}")));
  // Single and double dash, a separate "false" (not taken as the flag's value), "=true", and a
  // -conf naming no file given before or after: each prints the version without opening settings.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-version"},
                                             {"--version"},
                                             {"-version", "false"},
                                             {"-version=true", "-conf", "/nonexistent"},
                                             {"-conf=/nonexistent", "--version"}}) {
    const testsupport::FinishedRun run = RunAgent(args);
    EXPECT_EQ(run.Status, 0) << args[0];
    EXPECT_EQ(run.Out, expected) << args[0];
    EXPECT_EQ(run.Err, "") << args[0];
  }
}

// Only the joined "=false" form turns the flag off; the agent then goes on to read the missing
// settings file, reports it as fatal on standard error, and still exits with 0.
TEST(CommandLine, VersionJoinedToFalseStartsTheAgent) {
  const testsupport::FinishedRun run = RunAgent({"-version=false", "-conf", "/nonexistent/agent.config"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Out, "");
  EXPECT_NE(run.Err.find("Fatal: failure parsing settings file: `/nonexistent/agent.config`"), std::string::npos)
      << run.Err;
}

// Each case must exit with status 2, print nothing on standard output, and start standard error
// with its complaint (empty for -h and --help) followed by the usage text.
TEST(CommandLine, ErrorsAndHelpEndWithStatusTwoAndTheOptionList) {
  const struct {
    std::vector<std::string> args;
    std::string complaint;
  } cases[] = {
      {{"-bogus"}, "option provided but not defined: -bogus\n"},
      {{"-concurrency", "x"}, "invalid value \"x\" for -concurrency: not a decimal 64-bit integer\n"},
      {{"--conf"}, "option needs an argument: -conf\n"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version\n"},
      {{"-h"}, ""},
      {{"--help"}, ""},
  };
  for (const auto& c : cases) {
    const testsupport::FinishedRun run = RunAgent(c.args);
    EXPECT_EQ(run.Status, 2) << c.args[0];
    EXPECT_EQ(run.Out, "") << c.args[0];
    EXPECT_TRUE(run.Err.starts_with(c.complaint + "Usage of ")) << run.Err;
    // Three option entries, each with its description and default, must appear in the usage text
    // of every case.
    for (const std::string& line :
         {std::string("  -version\n      display agent version information (default false)\n"),
          std::string("  -conf string\n      path to config file (default "
                      "\"monitoring-agent.config\")\n"),
          std::string("  -httpProxy string\n      URL to proxy all HTTP requests through "
                      "(default \"\")\n")}) {
      EXPECT_NE(run.Err.find(line), std::string::npos) << run.Err;
    }
  }
}

// Option parsing stops at "extra", so the "-bogus" after it is not rejected; the agent goes on and
// fails only on the missing settings file.
TEST(CommandLine, ArgumentsAfterTheOptionsAreIgnored) {
  AgentSandbox sandbox;
  const testsupport::FinishedRun run = RunAgent({"-conf", sandbox.Dir() + "/missing.config", "extra", "-bogus"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_NE(run.Err.find("Fatal: failure parsing settings file: `" + sandbox.Dir() + "/missing.config`"),
            std::string::npos)
      << run.Err;
}

}  // namespace
