// The agent's command line: five options, each written with one or two dashes and its value after "=" or, for
// text and integer options, as the next argument. Parsing never ends the process itself: it reports what the
// entry point must print and the exit status to end with.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "monitoring-agent/components/settings/settings.h"

namespace components {

enum class OptionKind { Boolean, Text, Integer };

struct CommandLineOption {
  std::string Name;
  OptionKind Kind;
  CmdLineValue Default;
  std::string Usage;
};

// The options in the order they are defined: version, conf, loglevel, concurrency, httpProxy.
const std::vector<CommandLineOption>& CommandLineOptionTable();

// The default of concurrency: the processors the process may run on, at least 4.
int64_t DefaultConcurrency();

struct ParsedCommandLine {
  bool Version = false;
  std::string Conf = "monitoring-agent.config";
  std::string LogLevel = "info";
  int64_t Concurrency = DefaultConcurrency();
  std::string HttpProxy;
};

struct CommandLineParse {
  ParsedCommandLine Options;
  // Empty for a good command line. Otherwise the complaint (none for a request for help) and the option list,
  // for standard error, after which the process ends with ExitStatus.
  std::string ErrorOutput;
  int ExitStatus = 0;
};

// Parses the arguments that follow the program name. "--" or the first argument that is not an option ends
// the options; the rest are ignored. A repeated option takes its last value. Integers are decimal with an
// optional sign, in the signed 64-bit range. An undefined option, a malformed value, a text or integer option
// without its value, or -h / -help (with one or two dashes) gives ExitStatus 2. program names the listing.
CommandLineParse ParseCommandLine(std::string_view program, std::span<const std::string> arguments);

// The option list with usage texts and defaults, as printed after a complaint.
std::string CommandLineUsage(std::string_view program);

// Keeps the parsed options for parseCommandLineSettings(); the entry point calls it once, right after parsing.
void RecordCommandLine(const ParsedCommandLine& options);

// Every option by name (in name order), typed as it is declared.
CmdLineSettings parseCommandLineSettings(const ParsedCommandLine& options);

// The same over the recorded options; the defaults when none were recorded.
CmdLineSettings parseCommandLineSettings();

}  // namespace components
