// The host-log collector: each interval it reads the server's in-memory log of recent lines with
// {getLog: "global"} and passes on only the lines written since its previous read; the first read sends nothing
// and only marks the place. The place is the newest line of the previous read, found again by its bytes, so the
// server's line counter (which restarts with the server) plays no part. The lines go to the kind's dedicated
// consumer, which packages and posts them.
//
//   auto [collector, err] =
//       NewDefaultHostLogsCollector(host, holder, consumerSettings, server, marshaler, compressor);
//
// Two threads per host: the collector's worker and its consumer's. Lines of a payload that fails to package or
// post are lost: the place has already moved past them, so they are never sent again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/link/compressor.h"
#include "monitoring-agent/components/link/conf.h"
#include "monitoring-agent/components/link/consumer.h"
#include "monitoring-agent/components/link/marshaler.h"
#include "monitoring-agent/components/link/packageable.h"
#include "monitoring-agent/components/link/server.h"
#include "monitoring-agent/components/monitoring/collector_dedicated_consumer.h"
#include "monitoring-agent/components/monitoring/collector_scheduling.h"
#include "monitoring-agent/components/sessions/context.h"
#include "monitoring-agent/components/sessions/holder.h"
#include "vantrel/clock.h"
#include "vantrel/errors.h"
#include "vantrel/logger.h"
#include "vexo/bson/bson.h"

namespace components {

// The reply of {getLog: "global"}.
struct GetLogsGlobal {
  // The server's count of lines written (32- or 64-bit on the wire); only shown in a debug line.
  int64_t TotalLinesWritten = 0;
  // The recent lines, oldest first, each kept byte for byte with its own type.
  std::vector<vexo::bson::RawValue> Log;
};
vantrel::Error DecodeField(GetLogsGlobal& reply, const vexo::bson::ElementView& element);

// {getLog: "global"}, sent to "admin".
const vexo::bson::Document& getLogGlobalCmd();

// The lines of one collection of one host.
class HostLogs final : public Packageable {
 public:
  HostLogs(std::string hostnameAndPort, std::string hostname, int64_t port,
           std::vector<vexo::bson::RawValue> lines)
      : hostnameAndPort(std::move(hostnameAndPort)),
        hostname(std::move(hostname)),
        port(port),
        Lines(std::move(lines)) {}

  bool Empty() const override { return Lines.empty(); }
  // The zlib stream of {hosts: {hostnameAndPort: {host, port, logs: [{entries: lines}]}}}.
  vantrel::Result<std::string> Package(Marshaler& marshaler, Compressor& compressor) override;
  std::string Url(const ConsumerSettings& settings) const override { return settings.HostLogsUrl(); }
  std::string TypeName() const override { return "*components.HostLogs"; }

  const std::string hostnameAndPort;
  const std::string hostname;
  const int64_t port;
  // The new lines, oldest first.
  const std::vector<vexo::bson::RawValue> Lines;
};

// Chooses the lines of a reply to send.
class HostLogsFilter {
 public:
  virtual ~HostLogsFilter() = default;
  virtual std::vector<vexo::bson::RawValue> Filter(const GetLogsGlobal& reply) = 0;
};

// Sends the lines after the newest line of the previous non-empty reply. The first non-empty reply only marks the
// place; an empty reply keeps it; a reply that no longer holds the marked line (the server's buffer moved past
// it, or the server restarted) is sent whole. Used by one collector worker only.
class lastStatementHostLogsFilter final : public HostLogsFilter {
 public:
  explicit lastStatementHostLogsFilter(vantrel::Logger logger) : logger(std::move(logger)) {}

  // Logs "Filtering %d host logs with %d total lines written from %d:%d" (debug) for a reply with lines after
  // the first.
  std::vector<vexo::bson::RawValue> Filter(const GetLogsGlobal& reply) override;

 private:
  // No bytes until the first non-empty reply.
  vexo::bson::RawValue lastStatement;
  const vantrel::Logger logger;
};

class HostLogsCollectable final : public Collectable {
 public:
  // Without a filter every line of each reply is sent.
  HostLogsCollectable(std::shared_ptr<const Host> host, std::unique_ptr<HostLogsFilter> filter,
                      vantrel::Logger logger)
      : host(std::move(host)), filter(std::move(filter)), logger(std::move(logger)) {}

  // getLog on "admin" ("Failure during log sampling on getLog:global. Err: `%v`"), "Received %d entries"
  // (debug), then the filtered lines named by the host record given at construction.
  vantrel::Result<std::shared_ptr<Packageable>> Collect(SessionContextPtr context) override;
  // The host's logs interval.
  int64_t Interval(const std::shared_ptr<const Host>& host) override;
  std::string Name() const override { return "host log sampling"; }

 private:
  const std::shared_ptr<const Host> host;
  const std::unique_ptr<HostLogsFilter> filter;
  const vantrel::Logger logger;
};

// Failures from this many in a row on are retried every 300 seconds.
inline constexpr int64_t kHostLogsErrorsCliff = 225;

// The kind's consumer texts: "Received host logs response with %d log entries", the packaging failure with the
// error inside its message, "Failure sending host logs ping to Server.".
const PingConsumerKind& hostLogsPingConsumerKind();

// The dedicated consumer of host logs, its worker started; the failure to start it.
vantrel::Result<std::shared_ptr<PackageableConsumer>> newHostLogsPingConsumer(ConsumerSettings settings,
                                                                              std::shared_ptr<Server> server,
                                                                              std::shared_ptr<Marshaler> marshaler,
                                                                              std::shared_ptr<Compressor> compressor,
                                                                              vantrel::Logger logger);

// A filter with no place yet, the collectable, the bimodal back-off with cliff 225, and a RunnableCollector with a
// random stagger below 10 seconds. A collector that cannot be started closes the consumer. The clock times the
// collector; it must outlive it.
vantrel::Result<std::shared_ptr<Collector>> newHostLogsCollector(std::shared_ptr<const Host> host,
                                                                 std::shared_ptr<SessionHolder> holder,
                                                                 std::shared_ptr<PackageableConsumer> consumer,
                                                                 vantrel::Logger logger,
                                                                 vantrel::Clock& clock = vantrel::SystemClock());

// What the host monitor opens while the host's logs flag is set: the consumer with the logger
// "metadata.hostlogs.consumer-<host:port>" and the collector with "metadata.hostlogs.collector-<host:port>", both
// also writing to the server link. When either cannot be started, nothing of the two is left running and the
// failure is returned.
vantrel::Result<std::shared_ptr<Collector>> NewDefaultHostLogsCollector(
    std::shared_ptr<const Host> host, std::shared_ptr<SessionHolder> holder, ConsumerSettings consumerSettings,
    std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler, std::shared_ptr<Compressor> compressor,
    vantrel::Clock& clock = vantrel::SystemClock());

}  // namespace components
