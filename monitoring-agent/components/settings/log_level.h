// The agent's use of the logging library: one global level for the whole process, the filter every agent
// logger carries, the factory of component loggers, the adapter that routes the driver's log lines into an
// agent logger, and the hand-off of records to the agent-log shipping worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/chan.h"
#include "vantrel/errors.h"
#include "vantrel/logger.h"
#include "vexo/diagnostics.h"

namespace components {

// The level named by the text in any case ("off" 0, "trace" and "debug" 1, "info" 2, "warn" 3, "error" 4),
// else def ("fatal" and the empty text included).
int32_t ParseLogLevel(std::string_view level, int32_t def);

// Sets the global level: a negative value is ignored, 5 and above store 5. Every logger sees it at once.
void SetLogLevel(int32_t level);

// The global level now.
int32_t LogLevel();

// Passes a record whose level is at or above the global level, both as unsigned 8-bit values: level 0 lets
// everything through, and records of 6 and above always pass.
vantrel::TurboFilter AgentLevelFilter();

// A component logger: standard error first unless an extra appender writes the log file, then the extra
// appenders in order; StripDirs 1 and the level filter.
vantrel::Logger DefaultLogger(std::string loggerPrefix, std::vector<vantrel::AppenderPtr> extraAppenders);

// The driver's log sink: a logger of its own type.
class VexoLogger final : public vantrel::Logger, public vexo::LogSink {
 public:
  explicit VexoLogger(vantrel::Logger logger) : vantrel::Logger(std::move(logger)) {}

  // Logs the driver's text as a format without arguments at the global level read now, so the record always
  // passes the filter. The first appender error, or none.
  vantrel::Error Output(int calldepth, const std::string& text) override;
};

// Routes the driver's log into the logger "vexo" over the given appenders and switches its debug output on.
void EnableVexoLogging(std::vector<vantrel::AppenderPtr> extraAppenders);

// Between the loggers over the server link and the agent-log shipping worker.
class LogHandoff {
 public:
  virtual ~LogHandoff() = default;
  // Hands one flush request to the worker, waiting until the worker takes it.
  virtual void Flush() = 0;
  virtual vantrel::Chan<bool>& IsFlush() = 0;
  virtual vantrel::Chan<vantrel::LogPtr>& Receive() = 0;
  // Queues one record, waiting while the queue is full.
  virtual void Send(vantrel::LogPtr record) = 0;
};

// A record queue with room for 8 and a flush queue without buffer.
class AsyncLogHandoff final : public LogHandoff {
 public:
  static constexpr size_t kRecordQueueCapacity = 8;

  void Flush() override { logFlush.Send(true); }
  vantrel::Chan<bool>& IsFlush() override { return logFlush; }
  vantrel::Chan<vantrel::LogPtr>& Receive() override { return logChan; }
  void Send(vantrel::LogPtr record) override { logChan.Send(std::move(record)); }

 private:
  vantrel::Chan<vantrel::LogPtr> logChan{kRecordQueueCapacity};
  vantrel::Chan<bool> logFlush{0};
};

}  // namespace components
