// libFuzzer target for the command line. The input is the argument list, arguments separated by NUL bytes. Any
// arguments must be parsed or refused without a crash or a sanitizer report, and:
// - a refusal ends with status 2 and the option list, a good command line with neither;
// - the parsed options written back as "--name=value" arguments parse to the very same options;
// - the option map holds every option once, typed as declared.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "monitoring-agent/components/process/command_line.h"

namespace {

using namespace components;

constexpr std::string_view kProgram = "monitoring-agent";

bool SameOptions(const ParsedCommandLine& a, const ParsedCommandLine& b) {
  return a.Version == b.Version && a.Conf == b.Conf && a.LogLevel == b.LogLevel && a.Concurrency == b.Concurrency &&
         a.HttpProxy == b.HttpProxy;
}

std::vector<std::string> AsArguments(const ParsedCommandLine& options) {
  return {options.Version ? "--version=true" : "--version=false", "--conf=" + options.Conf,
          "--loglevel=" + options.LogLevel, "--concurrency=" + std::to_string(options.Concurrency),
          "--httpProxy=" + options.HttpProxy};
}

void CheckOptionMap(const ParsedCommandLine& options) {
  const CmdLineSettings map = parseCommandLineSettings(options);
  fuzz::Check(map.size() == CommandLineOptionTable().size(), "the option map misses an option");
  for (const CommandLineOption& option : CommandLineOptionTable()) {
    const auto it = map.find(option.Name);
    fuzz::Check(it != map.end() && it->second.index() == option.Default.index(), "an option typed otherwise");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> arguments;
  if (!input.empty()) {
    for (std::string_view argument : fuzz::SplitInput(input, '\0', input.size() + 1)) arguments.emplace_back(argument);
  }

  const CommandLineParse parse = ParseCommandLine(kProgram, arguments);
  if (!parse.ErrorOutput.empty()) {
    fuzz::Check(parse.ExitStatus == 2 && parse.ErrorOutput.ends_with(CommandLineUsage(kProgram)),
                "a refusal without status 2 or the option list");
    return 0;
  }
  fuzz::Check(parse.ExitStatus == 0, "a good command line with a failure status");
  const CommandLineParse again = ParseCommandLine(kProgram, AsArguments(parse.Options));
  fuzz::Check(again.ErrorOutput.empty() && SameOptions(again.Options, parse.Options),
              "the options written back parse differently");
  CheckOptionMap(parse.Options);
  return 0;
}
