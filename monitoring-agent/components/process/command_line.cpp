/*
 * Parses the agent's command-line options against one table of definitions, renders that table as
 * the usage listing, and keeps the last parse for later readers. ParseCommandLine looks each name
 * up with FindOption, converts the value by the option's kind and stores it with Assign. Any
 * complaint ends parsing at once, with the usage text and exit status 2 in the result.
 * RecordCommandLine saves a parse under a mutex, and the no-argument parseCommandLineSettings
 * reads it back, or the struct defaults before any record.
 */
#include "monitoring-agent/components/process/command_line.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <variant>

#include "monitoring-agent/components/process/process_stats.h"
#include "vantrel/format.h"

namespace components {
namespace {

constexpr int kUsageExitStatus = 2;

// Linear search by exact, case-sensitive name; nullptr when nothing matches, which the parser
// turns into a help request or an undefined-option complaint.
const CommandLineOption* FindOption(std::string_view name) {
  for (const CommandLineOption& option : CommandLineOptionTable()) {
    if (option.Name == name) return &option;
  }
  return nullptr;
}

// Carries its own leading space, so a boolean lists as just "-version" and an integer as
// "-concurrency int".
std::string KindName(OptionKind kind) {
  switch (kind) {
    case OptionKind::Boolean:
      return "";
    case OptionKind::Text:
      return " string";
    case OptionKind::Integer:
      return " int";
  }
  return "";
}

std::string DefaultText(const CmdLineValue& value) {
  if (const bool* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  if (const int64_t* number = std::get_if<int64_t>(&value)) return vantrel::Sprintf("%d", *number);
  return vantrel::Sprintf("%q", std::get<std::string>(value));
}

// Stores a value already checked against the option's kind.
void Assign(ParsedCommandLine& options, std::string_view name, const CmdLineValue& value) {
  // std::get throws std::bad_variant_access when the value holds another type, so callers pass
  // bool for version, int64_t for concurrency and std::string otherwise; an unknown name stores
  // nothing.
  if (name == "version") {
    options.Version = std::get<bool>(value);
  } else if (name == "conf") {
    options.Conf = std::get<std::string>(value);
  } else if (name == "loglevel") {
    options.LogLevel = std::get<std::string>(value);
  } else if (name == "concurrency") {
    options.Concurrency = std::get<int64_t>(value);
  } else if (name == "httpProxy") {
    options.HttpProxy = std::get<std::string>(value);
  }
}

struct RecordedCommandLine {
  std::mutex mutex;
  std::optional<ParsedCommandLine> options;
};

RecordedCommandLine& Recorded() {
  // Allocated on first use and never deleted, so the record stays usable during static
  // destruction.
  static RecordedCommandLine* recorded = new RecordedCommandLine();
  return *recorded;
}

}  // namespace

const std::vector<CommandLineOption>& CommandLineOptionTable() {
  // Built on the first call, so DefaultConcurrency() runs once; this order is the order of the
  // usage listing.
  static const std::vector<CommandLineOption>* options = new std::vector<CommandLineOption>{
      {"version", OptionKind::Boolean, false, "display agent version information"},
      {"conf", OptionKind::Text, std::string("monitoring-agent.config"), "path to config file"},
      {"loglevel", OptionKind::Text, std::string("info"), "log level for both console and network appenders."},
      {"concurrency", OptionKind::Integer, DefaultConcurrency(), "concurrency 'level' of monitoring agent"},
      {"httpProxy", OptionKind::Text, std::string(), "URL to proxy all HTTP requests through"},
  };
  return *options;
}

// 2 processors give 4, 16 give 16.
int64_t DefaultConcurrency() { return std::max<int64_t>(NumProcessors(), 4); }

std::string CommandLineUsage(std::string_view program) {
  std::string usage = vantrel::Sprintf("Usage of %s:\n", program);
  for (const CommandLineOption& option : CommandLineOptionTable()) {
    usage += vantrel::Sprintf("  -%s%s\n      %s (default %s)\n", option.Name, KindName(option.Kind), option.Usage,
                              DefaultText(option.Default));
  }
  return usage;
}

CommandLineParse ParseCommandLine(std::string_view program, std::span<const std::string> arguments) {
  CommandLineParse parse;
  // Writes the error output and status into parse and returns a copy; an empty complaint, the help
  // request, yields the listing alone.
  const auto fail = [&](const std::string& complaint) {
    parse.ErrorOutput = complaint.empty() ? CommandLineUsage(program) : complaint + "\n" + CommandLineUsage(program);
    parse.ExitStatus = kUsageExitStatus;
    return parse;
  };

  for (size_t next = 0; next < arguments.size();) {
    const std::string& argument = arguments[next++];
    // A lone "-" or any argument not starting with "-" ends the options; it and everything after
    // it are ignored.
    if (argument.size() < 2 || argument[0] != '-') break;
    const size_t dashes = argument[1] == '-' ? 2 : 1;
    if (dashes == 2 && argument.size() == 2) break;  // "--"
    std::string_view name = std::string_view(argument).substr(dashes);
    // Rejects forms such as "---x", "-=v" and "--=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(vantrel::Sprintf("bad option syntax: %s", argument));
    }
    std::optional<std::string_view> joined;
    // "-conf=a.cfg" splits into name "conf" and value "a.cfg"; only the first "=" splits, so the
    // value may hold more.
    if (const size_t equals = name.find('='); equals != std::string_view::npos) {
      joined = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const CommandLineOption* option = FindOption(name);
    if (option == nullptr) {
      // Checked after the table lookup, so -h and -help mean help only while no option has those
      // names; "-h=1" counts too.
      if (name == "h" || name == "help") return fail("");
      return fail(vantrel::Sprintf("option provided but not defined: -%s", name));
    }

    if (option->Kind == OptionKind::Boolean) {
      // A boolean never takes the next argument: only a joined value can make it false.
      if (!joined) {
        Assign(parse.Options, name, true);
        continue;
      }
      const std::optional<bool> value = ParseSettingBool(*joined);
      if (!value) return fail(vantrel::Sprintf("invalid boolean value %q for -%s", *joined, name));
      Assign(parse.Options, name, *value);
      continue;
    }

    std::string_view text;
    if (joined) {
      text = *joined;
    } else if (next < arguments.size()) {
      // Taken even when it starts with "-": "-conf -version" sets conf to "-version".
      text = arguments[next++];
    } else {
      return fail(vantrel::Sprintf("option needs an argument: -%s", name));
    }
    if (option->Kind == OptionKind::Text) {
      Assign(parse.Options, name, std::string(text));
      continue;
    }
    const std::optional<int64_t> value = ParseSettingInt(text);
    if (!value) {
      return fail(vantrel::Sprintf("invalid value %q for -%s: not a decimal 64-bit integer", text, name));
    }
    Assign(parse.Options, name, *value);
  }
  return parse;
}

void RecordCommandLine(const ParsedCommandLine& options) {
  RecordedCommandLine& recorded = Recorded();
  std::lock_guard lock(recorded.mutex);
  recorded.options = options;
}

CmdLineSettings parseCommandLineSettings(const ParsedCommandLine& options) {
  return CmdLineSettings{
      {"concurrency", options.Concurrency}, {"conf", options.Conf},        {"httpProxy", options.HttpProxy},
      {"loglevel", options.LogLevel},       {"version", options.Version},
  };
}

CmdLineSettings parseCommandLineSettings() {
  RecordedCommandLine& recorded = Recorded();
  std::lock_guard lock(recorded.mutex);
  // The copy is made while the lock is held, so a concurrent RecordCommandLine cannot tear it;
  // without a record it holds the ParsedCommandLine member defaults.
  return parseCommandLineSettings(recorded.options.value_or(ParsedCommandLine{}));
}

}  // namespace components
