/*
 * Keeps one process-wide log level in an atomic integer. SetLogLevel writes it, and the filter on
 * every agent logger reads it for each record, so a later change also affects loggers already
 * built. Level names are mapped to that integer. DefaultLogger builds component loggers that carry
 * the filter. The driver's sink is one of those loggers, and its Output logs at whatever level is
 * current at the call.
 */
#include "monitoring-agent/components/settings/log_level.h"

#include <atomic>
#include <utility>

namespace components {
namespace {

// Read by every logging call without a lock; a reader sees the old or the new level.
std::atomic<int32_t> logLevel{static_cast<int32_t>(vantrel::Level::Info)};

// Folds ASCII letters only; every other byte, UTF-8 included, passes unchanged.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the first argument is folded, so the second must already be lower case: "INFO" matches
// "info" but not "Info".
bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (LowerAscii(text[i]) != lower[i]) return false;
  }
  return true;
}

}  // namespace

int32_t ParseLogLevel(std::string_view level, int32_t def) {
  struct Name {
    std::string_view text;
    vantrel::Level level;
  };
  static constexpr Name kNames[] = {
      {"off", vantrel::Level::Off},   {"trace", vantrel::Level::Debug}, {"debug", vantrel::Level::Debug},
      {"info", vantrel::Level::Info}, {"warn", vantrel::Level::Warn},   {"error", vantrel::Level::Error},
  };
  for (const Name& name : kNames) {
    if (EqualsIgnoringCase(level, name.text)) return static_cast<int32_t>(name.level);
  }
  return def;
}

void SetLogLevel(int32_t level) {
  // A negative value leaves the previous level in place rather than being clamped to 0.
  if (level < 0) return;
  const auto fatal = static_cast<int32_t>(vantrel::Level::Fatal);
  // Capping at Fatal's value means the casts in AgentLevelFilter and VexoLogger::Output never see
  // a larger number.
  logLevel.store(level > fatal ? fatal : level);
}

int32_t LogLevel() { return logLevel.load(); }

vantrel::TurboFilter AgentLevelFilter() {
  return [](vantrel::Level level, std::string_view, const vantrel::ArgsView&) {
    // Relaxed order is enough because no other data is published with the level. With the global
    // level at 3, records of 3 and 4 pass while 1 and 2 are dropped.
    return static_cast<uint8_t>(level) >= static_cast<uint8_t>(logLevel.load(std::memory_order_relaxed));
  };
}

vantrel::Logger DefaultLogger(std::string loggerPrefix, std::vector<vantrel::AppenderPtr> extraAppenders) {
  bool writesLogFile = false;
  for (const vantrel::AppenderPtr& appender : extraAppenders) {
    // The loop does not stop at the first match. Any one such appender drops the standard-error
    // appender, so records then go only to the extra appenders.
    if (appender->WritesLogFile()) writesLogFile = true;
  }
  vantrel::Logger logger;
  logger.Prefix = std::move(loggerPrefix);
  if (!writesLogFile) {
    logger.Appenders.push_back(std::make_shared<vantrel::FileAppender>(vantrel::StandardErrorWriter()));
  }
  for (vantrel::AppenderPtr& appender : extraAppenders) logger.Appenders.push_back(std::move(appender));
  logger.StripDirs = 1;
  logger.TurboFilters.push_back(AgentLevelFilter());
  return logger;
}

vantrel::Error VexoLogger::Output(int, const std::string& text) {
  const auto level = static_cast<vantrel::Level>(static_cast<uint8_t>(LogLevel()));
  vantrel::LogResult result = Logf(level, text);
  // Only the first appender error is returned; any further ones are dropped.
  return result.errors.empty() ? nullptr : result.errors.front();
}

void EnableVexoLogging(std::vector<vantrel::AppenderPtr> extraAppenders) {
  vexo::SetLogger(std::make_shared<VexoLogger>(DefaultLogger("vexo", std::move(extraAppenders))));
  // This runs after SetLogger, so the driver's debug output already has a sink when it is switched
  // on.
  vexo::SetDebug(true);
}

}  // namespace components
