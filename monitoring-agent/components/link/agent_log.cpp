/*
 * Gathers agent log records from a handoff channel into batches and posts each batch to the
 * server. runLogProcessor waits on the record channel, the flush channel and a deadline timer. It
 * sends the batch when the batch reaches the batch size, when a flush is requested or when the
 * interval expires, and every send restarts the timer. netLogProcessor::Handle encodes the batch
 * through agentLogDocument and the marshaler, then posts it with the agent's group id and key.
 * StartLogProcessor runs the loop on its own worker.
 */
#include "monitoring-agent/components/link/agent_log.h"

#include <algorithm>
#include <utility>

#include "vantrel/chan.h"
#include "vantrel/worker.h"
#include "vexo/bson/bson.h"

namespace components {
namespace {

namespace bson = vexo::bson;

// A huge logBatchSize must not reserve memory it will never fill.
constexpr size_t kMaxReservedRecords = 1024;

// The document as the marshaler encodes it; refers to the batch, so it lives only during Package.
struct agentLogDocument {
  // Not owned: it points at the batch being packaged, which must outlive the encode.
  const AgentLogBatch* batch;
  std::string_view runtimeVersion;
  std::string_view fullHostname;
};

// Writes one subdocument per record under "records". trace, funcName and process are always empty
// strings, and created is the record's time in Unix milliseconds.
void EncodeFields(bson::DocumentBuilder& b, const agentLogDocument& document) {
  b.OpenArray("records");
  for (const vantrel::LogPtr& record : document.batch->logs) {
    b.OpenDocument();
    b.AppendString("levelname", vantrel::LevelName(record->Level));
    b.AppendString("msg", record->Message());
    b.AppendString("trace", "");
    b.AppendString("filename", record->Filename);
    b.AppendString("threadName", record->Prefix);
    b.AppendString("funcName", "");
    b.AppendString("process", "");
    b.AppendString(kAgentLogRuntimeVersionKey, document.runtimeVersion);
    b.AppendInt("lineno", record->Line);
    b.AppendString("hostname", document.fullHostname);
    b.AppendDateTime("created", bson::DateTime{record->Timestamp.UnixMillis()});
    // Closes the record's subdocument; the Close after the loop closes the array.
    b.Close();
  }
  b.Close();
}

}  // namespace

vantrel::Result<std::string> AgentLogBatch::Package(std::string_view runtimeVersion, std::string_view fullHostname,
                                                    Marshaler& marshaler) const {
  // The views refer to the caller's strings, which stay alive for the whole Encode call.
  const agentLogDocument document{this, runtimeVersion, fullHostname};
  return marshaler.Encode(document);
}

vantrel::Error netLogProcessor::Handle(const AgentLogBatch& batch) {
  // An empty batch posts nothing and counts as success, so a timer expiry with no records sends no
  // request.
  if (batch.logs.empty()) return nullptr;
  auto [body, err] = batch.Package(agentParams.RuntimeVersion, agentParams.FullHostname, *marshaler);
  if (err) return err;
  // Group id and key are read from settings on every send, while the runtime version and hostname
  // come from the parameters fixed at construction.
  const AgentParams identity = settings.AgentParams();
  if (vantrel::Error post_err = server->Post(batch.Url(settings), identity.GroupId, identity.Key, body)) {
    return post_err;
  }
  console.Logf(vantrel::Level::Debug, "Sent %d agent log messages to Server", batch.logs.size());
  return nullptr;
}

std::shared_ptr<logProcessor> NewNetLogProcessor(AgentParams agentParams, ConsumerSettings settings,
                                                 std::shared_ptr<LogHandoff> logHandoff, std::shared_ptr<Server> server,
                                                 std::shared_ptr<Marshaler> marshaler,
                                                 vantrel::AppenderPtr consoleAppender) {
  // This logger reports the processor's own send results. With no appender given, it writes to
  // standard error.
  vantrel::Logger console;
  console.Prefix = "netappender";
  console.Appenders = {consoleAppender ? std::move(consoleAppender)
                                       : std::make_shared<vantrel::FileAppender>(vantrel::StandardErrorWriter())};
  console.StripDirs = 1;
  console.TurboFilters = {AgentLevelFilter()};
  return std::make_shared<netLogProcessor>(std::move(logHandoff), std::move(agentParams), std::move(settings),
                                           std::move(server), std::move(marshaler), std::move(console));
}

void runLogProcessor(const std::shared_ptr<logProcessor>& processor, vantrel::Duration logInterval,
                     int64_t logBatchSize, vantrel::Clock& clock) {
  // A negative batch size is clamped to 0. With 0, every record received fills the batch, so each
  // record is sent on its own.
  const size_t batchSize = static_cast<size_t>(std::max<int64_t>(logBatchSize, 0));
  // A zero or negative interval falls back to the setting's default.
  if (logInterval <= vantrel::Duration::zero()) logInterval = settings_keys::kLogNetworkInterval.Default;

  LogHandoff& handoff = processor->GetHandoff();
  vantrel::Chan<vantrel::LogPtr>* records = &handoff.Receive();
  vantrel::Chan<bool>* flushRequests = &handoff.IsFlush();
  AgentLogBatch batch;
  // Example: a logBatchSize of 1000000 reserves 1024 slots; a size of 10 reserves 10.
  batch.logs.reserve(std::min(batchSize, kMaxReservedRecords));
  vantrel::DeadlineTimer timer(clock);
  timer.Reset(logInterval);

  // The batch is cleared even when sending fails, so a failed batch is logged and dropped, not
  // retried.
  auto flush = [&] {
    if (vantrel::Error err = processor->Handle(batch)) {
      processor->Console().Stackf(vantrel::Level::Error, err, "Error sending batch of agent log messages");
    }
    batch.logs.clear();
    timer.Reset(logInterval);
  };

  for (;;) {
    vantrel::Received<vantrel::LogPtr> record;
    vantrel::Received<bool> flushRequest;
    switch (vantrel::SelectUntil(timer.Deadline(), clock, vantrel::Recv(records, &record),
                                 vantrel::Recv(flushRequests, &flushRequest))) {
      case 0:
        // A closed record channel ends the loop, and records still in the batch are not sent.
        if (!record.ok()) return;
        // Null records are not added, but the size check below still runs.
        if (*record.value) batch.logs.push_back(std::move(*record.value));
        if (batch.logs.size() >= batchSize) flush();
        break;
      case 1:
        if (!flushRequest.ok()) {
          // A closed flush queue would be ready for ever.
          flushRequests = nullptr;
          break;
        }
        flush();
        break;
      default:
        // Any other result means the deadline passed, so whatever the batch holds is sent and the
        // timer restarts.
        flush();
        break;
    }
  }
}

void StartLogProcessor(std::shared_ptr<logProcessor> processor, vantrel::Duration logInterval, int64_t logBatchSize,
                       std::shared_ptr<vantrel::Clock> clock) {
  // The worker owns its copies of the processor and the clock. A null clock means the system
  // clock.
  vantrel::StartWorker("agent log",
                       [processor = std::move(processor), logInterval, logBatchSize, clock = std::move(clock)] {
                         runLogProcessor(processor, logInterval, logBatchSize, clock ? *clock : vantrel::SystemClock());
                       });
}

void StartLogProcessor(std::shared_ptr<logProcessor> processor, const Settings& settings,
                       std::shared_ptr<vantrel::Clock> clock) {
  // The interval and batch size are read from settings once, at start.
  StartLogProcessor(std::move(processor), settings.Duration(settings_keys::kLogNetworkInterval),
                    settings.Int(settings_keys::kLogBatchSize), std::move(clock));
}

}  // namespace components
