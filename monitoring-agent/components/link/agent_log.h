// Agent-log shipping: the records of every logger over the server link reach one worker through the log
// hand-off, which collects them in batches and posts each batch to the central server as one agent-log
// document. The worker and its processor log only to standard error, never over the link.
//
// The agent-log document is plain BSON, {records: [record, ...]}, one record per log record in arrival order
// with these elements: levelname, msg (the message rendered when the batch is packaged), trace "", filename,
// threadName (the logger's prefix), funcName "", process "", runtimeVersion (the agent's runtime version
// text), lineno (int32, int64 when it does not fit), hostname (the agent's full host name) and created (UTC
// date-time in milliseconds).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "monitoring-agent/components/link/marshaler.h"
#include "monitoring-agent/components/link/server.h"
#include "monitoring-agent/components/settings/agent_params.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "monitoring-agent/components/settings/settings.h"
#include "vantrel/clock.h"
#include "vantrel/errors.h"
#include "vantrel/logger.h"

namespace components {

// The key of each record's runtime version element.
inline constexpr std::string_view kAgentLogRuntimeVersionKey = "runtimeVersion";

// The records collected for one post, in arrival order.
struct AgentLogBatch {
  std::vector<vantrel::LogPtr> logs;

  // The agent-log document; the marshaler's error, with no body, when it cannot be encoded.
  vantrel::Result<std::string> Package(std::string_view runtimeVersion, std::string_view fullHostname,
                                       Marshaler& marshaler) const;
  std::string Url(const ConsumerSettings& settings) const { return settings.AgentLogUrl(); }
};

// Sends the batches of the shipping worker.
class logProcessor {
 public:
  virtual ~logProcessor() = default;
  // The processor's own logger; it writes to standard error only.
  virtual const vantrel::Logger& Console() const = 0;
  virtual LogHandoff& GetHandoff() = 0;
  // Sends one batch; an empty one is not sent.
  virtual vantrel::Error Handle(const AgentLogBatch& batch) = 0;
};

class netLogProcessor final : public logProcessor {
 public:
  netLogProcessor(std::shared_ptr<LogHandoff> logHandoff, AgentParams agentParams, ConsumerSettings settings,
                  std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler, vantrel::Logger console)
      : logHandoff(std::move(logHandoff)),
        agentParams(std::move(agentParams)),
        settings(std::move(settings)),
        server(std::move(server)),
        marshaler(std::move(marshaler)),
        console(std::move(console)) {}

  const vantrel::Logger& Console() const override { return console; }
  LogHandoff& GetHandoff() override { return *logHandoff; }
  // Packages the batch and posts it to the agent-log URL with the group id and API key of the settings; the
  // packaging or post error unchanged. Logs "Sent %d agent log messages to Server" (debug) on success.
  vantrel::Error Handle(const AgentLogBatch& batch) override;

 private:
  std::shared_ptr<LogHandoff> logHandoff;
  AgentParams agentParams;
  ConsumerSettings settings;
  std::shared_ptr<Server> server;
  std::shared_ptr<Marshaler> marshaler;
  vantrel::Logger console;
};

// The processor with its console logger "netappender" on standard error (tests pass their own appender). server
// is what the worker posts through: for the agent's link, ShippingWorkerLink(link), never the link itself.
std::shared_ptr<logProcessor> NewNetLogProcessor(AgentParams agentParams, ConsumerSettings settings,
                                                 std::shared_ptr<LogHandoff> logHandoff, std::shared_ptr<Server> server,
                                                 std::shared_ptr<Marshaler> marshaler,
                                                 vantrel::AppenderPtr consoleAppender = nullptr);

// The shipping worker's body: posts the batch when it holds logBatchSize records, on a flush request, and when
// logInterval has passed since the previous flush (an empty batch is not posted); the timer restarts after every
// flush. A failed post is logged on the console and its batch dropped. A negative logBatchSize counts as 0
// (every record posted alone) and a logInterval of zero or less as 5 seconds, so the worker never spins.
// Returns only once the record queue is closed, which nothing in the agent does.
void runLogProcessor(const std::shared_ptr<logProcessor>& processor, vantrel::Duration logInterval,
                     int64_t logBatchSize, vantrel::Clock& clock = vantrel::SystemClock());

// Starts the shipping worker; clock: virtual time for tests, none for the real clock.
void StartLogProcessor(std::shared_ptr<logProcessor> processor, vantrel::Duration logInterval, int64_t logBatchSize,
                       std::shared_ptr<vantrel::Clock> clock = nullptr);
// The same with the settings' logNetworkInterval and logBatchSize.
void StartLogProcessor(std::shared_ptr<logProcessor> processor, const Settings& settings,
                       std::shared_ptr<vantrel::Clock> clock = nullptr);

}  // namespace components
