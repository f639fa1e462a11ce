/*
 * Reads getLog global replies and turns the new lines into host-log payloads. DecodeField fills
 * GetLogsGlobal, keeping each line's raw bytes and type. Collect runs the command on "admin" and
 * passes the reply through the filter, which remembers the newest line it has seen; it wraps the
 * chosen lines in a HostLogs that Package turns into a hosts body. The kind's static texts drive
 * the shared dedicated consumer, and NewDefaultHostLogsCollector builds that consumer first, then
 * the collector with the bimodal back-off.
 */
#include "monitoring-agent/components/monitoring/collector_host_logs.h"

#include <utility>

namespace components {

namespace bson = vexo::bson;
using vantrel::Level;

vantrel::Error DecodeField(GetLogsGlobal& reply, const bson::ElementView& element) {
  // Every field other than totalLinesWritten and log is ignored without error.
  if (element.key() == "totalLinesWritten") return bson::Read(element, reply.TotalLinesWritten);
  if (element.key() != "log") return nullptr;
  // A log that is not an array goes through the ordinary record rule.
  if (element.kind() != bson::Kind::kArray) return bson::Read(element, reply.Log);
  // Element by element rather than by the record rule, which reads a null as absent: a null line keeps its
  // type, so it is compared and posted as the server sent it.
  reply.Log.clear();
  bson::ElementReader reader(element.Document());
  bson::ElementView line;
  while (reader.Next(line)) reply.Log.push_back(bson::RawValue::FromElement(line));
  // A malformed array ends with the reader's error, and the lines read before it stay in
  // reply.Log.
  return reader.err();
}

const bson::Document& getLogGlobalCmd() {
  // Allocated once and never destroyed, so the reference stays valid even for calls made during
  // process exit.
  static const bson::Document* const command = new bson::Document{{"getLog", "global"}};
  return *command;
}

vantrel::Result<std::string> HostLogs::Package(Marshaler& marshaler, Compressor& compressor) {
  HostSection section;
  section.Host = hostname;
  section.Port = port;
  // All the lines go into a single entries group.
  section.HostLogs.push_back(HostLogsEntries{Lines});
  return wholeCompressedHostBody(hostnameAndPort, std::move(section), marshaler, compressor);
}

std::vector<bson::RawValue> lastStatementHostLogsFilter::Filter(const GetLogsGlobal& reply) {
  const size_t n = reply.Log.size();
  // An empty reply sends nothing and leaves the mark where it was.
  if (n == 0) return reply.Log;
  // The mark moves to this reply's newest line before anything else is decided, so lines lost
  // later in packaging or posting are never sent again.
  bson::RawValue previous = std::exchange(lastStatement, reply.Log[n - 1]);
  // The first non-empty reply finds no earlier mark, so it only sets one.
  if (previous.IsEmpty()) return {};
  // From the newest line down: a line repeated in the reply matches at its newer place.
  size_t first = 0;
  for (size_t i = n; i-- > 0;) {
    if (reply.Log[i] == previous) {
      first = i + 1;
      break;
    }
  }
  // Logged whenever an earlier mark exists, including when the slice turns out to be empty.
  logger.Logf(Level::Debug, "Filtering %d host logs with %d total lines written from %d:%d", n,
              reply.TotalLinesWritten, first, n);
  return std::vector<bson::RawValue>(reply.Log.begin() + static_cast<std::ptrdiff_t>(first), reply.Log.end());
}

vantrel::Result<std::shared_ptr<Packageable>> HostLogsCollectable::Collect(SessionContextPtr context) {
  vexo::SessionPtr session = context->GetSession();
  GetLogsGlobal reply;
  if (vantrel::Error err = session->Run("admin", getLogGlobalCmd(), &reply)) {
    return {nullptr, vantrel::NewStackError("Failure during log sampling on getLog:global. Err: `%v`", err)};
  }
  logger.Logf(Level::Debug, "Received %d entries", reply.Log.size());
  // The filter copies the lines it keeps out of the const reply; with no filter the lines are
  // moved as they are.
  std::vector<bson::RawValue> lines = filter ? filter->Filter(reply) : std::move(reply.Log);
  // The payload is named by the host record held since construction, not by the record passed to
  // Interval.
  return {std::make_shared<HostLogs>(host->HostnameAndPort(), host->Hostname, host->Port, std::move(lines)),
          nullptr};
}

int64_t HostLogsCollectable::Interval(const std::shared_ptr<const Host>& current) {
  // A null host or one without an intervals record gives 0.
  return current && current->Intervals ? current->Intervals->HostLogs : 0;
}

const PingConsumerKind& hostLogsPingConsumerKind() {
  // A function-local static that lasts for the whole process, which meets the consumer's rule that
  // the kind outlive its worker.
  static const PingConsumerKind kind{
      "host logs post",
      "metadata.hostlogs.consumer-%v",
      "metadata.hostlogs.collector-%v",
      "Received host logs response with %d log entries",
      [](const Packageable& payload) -> int64_t {
        // A payload of another kind counts as 0.
        const auto* logs = dynamic_cast<const HostLogs*>(&payload);
        return logs ? static_cast<int64_t>(logs->Lines.size()) : 0;
      },
      "Failure packaging host logs ping to Server. Err: `%v`",
      false,
      "Failure sending host logs ping to Server.",
  };
  return kind;
}

vantrel::Result<std::shared_ptr<PackageableConsumer>> newHostLogsPingConsumer(ConsumerSettings settings,
                                                                              std::shared_ptr<Server> server,
                                                                              std::shared_ptr<Marshaler> marshaler,
                                                                              std::shared_ptr<Compressor> compressor,
                                                                              vantrel::Logger logger) {
  return newDedicatedPingConsumer(hostLogsPingConsumerKind(), std::move(settings), std::move(server),
                                  std::move(marshaler), std::move(compressor), std::move(logger));
}

vantrel::Result<std::shared_ptr<Collector>> newHostLogsCollector(std::shared_ptr<const Host> host,
                                                                 std::shared_ptr<SessionHolder> holder,
                                                                 std::shared_ptr<PackageableConsumer> consumer,
                                                                 vantrel::Logger logger, vantrel::Clock& clock) {
  // The filter starts with no mark, so the first collection sends no lines.
  auto collectable = std::make_shared<HostLogsCollectable>(
      host, std::make_unique<lastStatementHostLogsFilter>(logger), logger);
  return ResultAs<Collector>(NewRunnableCollector(std::move(collectable), std::move(host), std::move(holder),
                                                  std::move(consumer), NewBimodalCollectorBackoff(kHostLogsErrorsCliff),
                                                  std::move(logger), clock));
}

vantrel::Result<std::shared_ptr<Collector>> NewDefaultHostLogsCollector(
    std::shared_ptr<const Host> host, std::shared_ptr<SessionHolder> holder, ConsumerSettings consumerSettings,
    std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler, std::shared_ptr<Compressor> compressor,
    vantrel::Clock& clock) {
  auto [consumer, logger, err] =
      newDefaultDedicatedConsumer(hostLogsPingConsumerKind(), host->HostnameAndPort(), std::move(consumerSettings),
                                  std::move(server), std::move(marshaler), std::move(compressor));
  // When the consumer cannot be started, no collector is built and the start error is returned.
  if (err) return {nullptr, err};
  return newHostLogsCollector(std::move(host), std::move(holder), std::move(consumer), std::move(logger), clock);
}

}  // namespace components
