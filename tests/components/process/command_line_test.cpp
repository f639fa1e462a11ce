/*
 * Tests ParseCommandLine against tables of accepted and rejected argument lists. Each accepted
 * case is written as the default options with a few fields changed through the Expected builder.
 * Each rejected case must give exit status 2 and an error output of the complaint followed by the
 * full CommandLineUsage text. Further tests check the usage text, the default concurrency drawn
 * from the process's CPU affinity mask, and parseCommandLineSettings, both from given options and
 * from the options stored by RecordCommandLine. The last test puts the stored options back to the
 * defaults.
 */
#include "monitoring-agent/components/process/command_line.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace components {
namespace {

// The default options with some changed.
struct Expected {
  // Default-constructed, so every field the chain leaves alone keeps the default that the parse is
  // compared against.
  ParsedCommandLine options;
  // The comma operator assigns first and then yields *this, so calls chain, as in
  // Expected().Version(true).Conf("x").
  Expected& Version(bool value) { return options.Version = value, *this; }
  Expected& Conf(std::string value) { return options.Conf = std::move(value), *this; }
  Expected& LogLevel(std::string value) { return options.LogLevel = std::move(value), *this; }
  Expected& Concurrency(int64_t value) { return options.Concurrency = value, *this; }
  Expected& HttpProxy(std::string value) { return options.HttpProxy = std::move(value), *this; }
};

struct GoodCase {
  std::vector<std::string> args;
  Expected expected;
};

class GoodCommandLine : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodCommandLine, GivesTheOptions) {
  const GoodCase& c = GetParam();
  // The program name only feeds the usage text; accepted cases must leave ErrorOutput empty and
  // the status 0.
  const CommandLineParse parse = ParseCommandLine("monitoring-agent", c.args);
  EXPECT_EQ(parse.ExitStatus, 0);
  EXPECT_EQ(parse.ErrorOutput, "");
  const ParsedCommandLine& expected = c.expected.options;
  EXPECT_EQ(parse.Options.Version, expected.Version);
  EXPECT_EQ(parse.Options.Conf, expected.Conf);
  EXPECT_EQ(parse.Options.LogLevel, expected.LogLevel);
  EXPECT_EQ(parse.Options.Concurrency, expected.Concurrency);
  EXPECT_EQ(parse.Options.HttpProxy, expected.HttpProxy);
}

// Parsing stops at "--" or at the first argument that is not an option, including "run", "-" and
// "". Any -conf after it is ignored. A repeated option keeps its last value, "T" and "0" are valid
// booleans, a leading + is allowed, and INT64_MAX is the largest accepted concurrency.
INSTANTIATE_TEST_SUITE_P(
    Table, GoodCommandLine,
    testing::Values(
        GoodCase{{}, Expected()},
        GoodCase{{"-version"}, Expected().Version(true)},
        GoodCase{{"--version"}, Expected().Version(true)},
        // A boolean never takes the next argument, which then ends the options.
        GoodCase{{"-version", "false"}, Expected().Version(true)},
        GoodCase{{"-version", "false", "-conf", "x"}, Expected().Version(true)},
        GoodCase{{"-version=false"}, Expected().Version(false)},
        GoodCase{{"--version=0"}, Expected().Version(false)},
        GoodCase{{"-version=T"}, Expected().Version(true)},
        GoodCase{{"-version", "-conf=x"}, Expected().Version(true).Conf("x")},
        GoodCase{{"-conf", "/etc/agent.config"}, Expected().Conf("/etc/agent.config")},
        GoodCase{{"--conf=/etc/agent.config"}, Expected().Conf("/etc/agent.config")},
        GoodCase{{"-conf="}, Expected().Conf("")},
        GoodCase{{"-conf=a=b"}, Expected().Conf("a=b")},
        // The next argument is the value even when it looks like an option.
        GoodCase{{"-conf", "-loglevel"}, Expected().Conf("-loglevel")},
        GoodCase{{"-loglevel", "DEBUG", "--concurrency", "9"}, Expected().LogLevel("DEBUG").Concurrency(9)},
        GoodCase{{"-concurrency=0"}, Expected().Concurrency(0)},
        GoodCase{{"-concurrency", "-3"}, Expected().Concurrency(-3)},
        GoodCase{{"-concurrency=+7"}, Expected().Concurrency(7)},
        GoodCase{{"-concurrency=9223372036854775807"}, Expected().Concurrency(INT64_MAX)},
        GoodCase{{"-httpProxy", "http://user:pw@proxy:3128"}, Expected().HttpProxy("http://user:pw@proxy:3128")},
        GoodCase{{"-conf", "a", "--conf", "b"}, Expected().Conf("b")},
        GoodCase{{"--", "-conf", "x"}, Expected()},
        GoodCase{{"run", "-conf", "x"}, Expected()},
        GoodCase{{"-", "-conf", "x"}, Expected()},
        GoodCase{{"", "-conf", "x"}, Expected()}));

// Shared tail of every integer complaint; the full message puts "invalid value" and the quoted
// text before it.
const std::string kNotAnInteger = "-concurrency: not a decimal 64-bit integer";

struct BadCase {
  std::vector<std::string> args;
  std::string complaint;  // empty: a request for help, the listing alone
};

class BadCommandLine : public testing::TestWithParam<BadCase> {};

// A help request and a parse error both exit with status 2; only an error puts a complaint line
// before the usage.
TEST_P(BadCommandLine, ComplainsWithTheOptionListAndStatusTwo) {
  const BadCase& c = GetParam();
  const CommandLineParse parse = ParseCommandLine("monitoring-agent", c.args);
  EXPECT_EQ(parse.ExitStatus, 2);
  const std::string usage = CommandLineUsage("monitoring-agent");
  EXPECT_EQ(parse.ErrorOutput, c.complaint.empty() ? usage : c.complaint + "\n" + usage);
}

// -help wins even after valid options, names are case-sensitive, and a complaint names the option
// with one dash even when it was given with two. Hex and 9223372036854775808 (INT64_MAX plus one)
// are rejected, as are "yes" as a boolean, three dashes and an empty name.
INSTANTIATE_TEST_SUITE_P(
    Table, BadCommandLine,
    testing::Values(BadCase{{"-h"}, ""}, BadCase{{"-help"}, ""}, BadCase{{"--help"}, ""}, BadCase{{"--h"}, ""},
                    BadCase{{"-conf", "x", "-help"}, ""},
                    BadCase{{"-nope"}, "option provided but not defined: -nope"},
                    BadCase{{"--Conf=x"}, "option provided but not defined: -Conf"},
                    BadCase{{"-conf"}, "option needs an argument: -conf"},
                    BadCase{{"-loglevel", "debug", "-concurrency"}, "option needs an argument: -concurrency"},
                    BadCase{{"-concurrency=abc"}, "invalid value \"abc\" for " + kNotAnInteger},
                    BadCase{{"-concurrency", "1.5"}, "invalid value \"1.5\" for " + kNotAnInteger},
                    BadCase{{"-concurrency=0x10"}, "invalid value \"0x10\" for " + kNotAnInteger},
                    BadCase{{"-concurrency="}, "invalid value \"\" for " + kNotAnInteger},
                    BadCase{{"-concurrency=9223372036854775808"},
                            "invalid value \"9223372036854775808\" for " + kNotAnInteger},
                    BadCase{{"-version=yes"}, "invalid boolean value \"yes\" for -version"},
                    BadCase{{"---conf=x"}, "bad option syntax: ---conf=x"},
                    BadCase{{"-=x"}, "bad option syntax: -=x"}));

// Each option takes two lines: the name with a type word ("string" or "int"; none for a boolean)
// indented two spaces, then its usage indented six spaces with the default in parentheses, quoted
// for strings. The concurrency default is computed, so the test holds on any machine.
TEST(CommandLineUsage, ListsEveryOptionWithItsUsageAndDefault) {
  const std::string concurrency = std::to_string(DefaultConcurrency());
  EXPECT_EQ(CommandLineUsage("agent"),
            "Usage of agent:\n"
            "  -version\n"
            "      display agent version information (default false)\n"
            "  -conf string\n"
            "      path to config file (default \"monitoring-agent.config\")\n"
            "  -loglevel string\n"
            "      log level for both console and network appenders. (default \"info\")\n"
            "  -concurrency int\n"
            "      concurrency 'level' of monitoring agent (default " +
                concurrency +
                ")\n"
                "  -httpProxy string\n"
                "      URL to proxy all HTTP requests through (default \"\")\n");
}

// Restricts the test process to some of its allowed processors and restores the mask afterwards.
class AffinityMask : public testing::Test {
 protected:
  // The mask is saved before each test, and TearDown puts it back even when the test failed.
  void SetUp() override { ASSERT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0); }
  void TearDown() override { sched_setaffinity(0, sizeof saved_, &saved_); }

  // Keeps the first count allowed processors (fewer when fewer are allowed); returns how many it kept.
  int RestrictTo(int count) {
    cpu_set_t kept;
    CPU_ZERO(&kept);
    int kept_count = 0;
    // Keeps the lowest-numbered allowed processors first and stops once count are kept or every
    // processor number has been checked.
    for (int cpu = 0; cpu < CPU_SETSIZE && kept_count < count; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &kept);
        ++kept_count;
      }
    }
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    EXPECT_EQ(sched_setaffinity(0, sizeof kept, &kept), 0);
    return kept_count;
  }

  cpu_set_t saved_;
};

// With one usable processor the default is raised to the floor of 4, and a parse with no arguments
// uses that same default.
TEST_F(AffinityMask, ConcurrencyDefaultIsAtLeastFour) {
  RestrictTo(1);
  EXPECT_EQ(DefaultConcurrency(), 4);
  EXPECT_EQ(ParseCommandLine("monitoring-agent", {}).Options.Concurrency, 4);
}

TEST_F(AffinityMask, ConcurrencyDefaultCountsTheProcessorsTheProcessMayUse) {
  const int kept = RestrictTo(5);
  // The default follows the affinity mask rather than the machine: 2 usable processors give 4, and
  // 5 give 5.
  EXPECT_EQ(DefaultConcurrency(), std::max(kept, 4));
}

// The settings come out sorted by name, whatever the table's declaration order. Concurrency 0 is
// kept as int64 0 rather than being replaced by the default.
TEST(ParseCommandLineSettings, HoldsEveryDeclaredOptionInNameOrderWithItsType) {
  ParsedCommandLine options;
  options.Version = true;
  options.Conf = "/etc/agent.config";
  options.LogLevel = "debug";
  options.Concurrency = 0;
  options.HttpProxy = "http://proxy:3128";
  const CmdLineSettings settings = parseCommandLineSettings(options);

  std::vector<std::string> names;
  for (const auto& [name, value] : settings) names.push_back(name);
  std::vector<std::string> declared;
  for (const CommandLineOption& option : CommandLineOptionTable()) declared.push_back(option.Name);
  std::sort(declared.begin(), declared.end());
  EXPECT_EQ(names, declared);
  EXPECT_EQ(names, (std::vector<std::string>{"concurrency", "conf", "httpProxy", "loglevel", "version"}));

  EXPECT_EQ(settings.at("version"), CmdLineValue(true));
  EXPECT_EQ(settings.at("conf"), CmdLineValue(std::string("/etc/agent.config")));
  EXPECT_EQ(settings.at("loglevel"), CmdLineValue(std::string("debug")));
  EXPECT_EQ(settings.at("concurrency"), CmdLineValue(int64_t{0}));
  EXPECT_EQ(settings.at("httpProxy"), CmdLineValue(std::string("http://proxy:3128")));
}

TEST(ParseCommandLineSettings, ReadsTheRecordedCommandLine) {
  const std::vector<std::string> args = {"-concurrency", "6", "-httpProxy=http://p:1"};
  const CommandLineParse parse = ParseCommandLine("monitoring-agent", args);
  ASSERT_EQ(parse.ExitStatus, 0);
  RecordCommandLine(parse.Options);
  // With no argument, parseCommandLineSettings reads the options RecordCommandLine stored; options
  // absent from args keep their defaults.
  const CmdLineSettings settings = parseCommandLineSettings();
  EXPECT_EQ(settings.at("concurrency"), CmdLineValue(int64_t{6}));
  EXPECT_EQ(settings.at("httpProxy"), CmdLineValue(std::string("http://p:1")));
  EXPECT_EQ(settings.at("conf"), CmdLineValue(std::string("monitoring-agent.config")));
  EXPECT_EQ(settings.at("version"), CmdLineValue(false));
  // Stores the defaults again so later tests in this process do not read these recorded values.
  RecordCommandLine(ParsedCommandLine{});
}

}  // namespace
}  // namespace components
