// The profiler collector: each interval it reads the host's build information and its databases, asks every
// database for its profiling level ({profile: -1}) and, where profiling is on, reads the newest entries of the
// database's system.profile written since the previous collection, newest first. The server's own clock (isMaster's
// localTime, read before the databases are asked) marks where the next collection's window starts; without it the
// agent's wall clock does. The result goes to the kind's dedicated consumer, which packages and posts it.
//
//   auto [collector, err] = NewDefaultProfilerDatabasesCollector(
//       host, maxEntriesPerDatabase, holder, consumerSettings, server, marshaler, compressor);
//
// Two threads per host: the collector's worker and its consumer's. At most max entries per database travel per
// collection, in one reply per database (a server that sends more has the rest dropped); older entries of a busier
// interval are never read. A collection holds at most kCollectionBudgetBytes of replies (collection_budget.h).
#pragma once

#include <cstdint>
#include <map>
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
#include "vexo/session.h"

namespace components {

// One collection of one host.
class ProfilerDatabases final : public Packageable {
 public:
  ProfilerDatabases(std::string hostnameAndPort, std::string hostname, int64_t port)
      : hostnameAndPort(std::move(hostnameAndPort)), hostname(std::move(hostname)), port(port) {}

  // True when neither map holds anything; the build information does not count.
  bool Empty() const override { return ProfilerStatuses.empty() && ProfilerData.empty(); }
  // The zlib stream of {hosts: {hostnameAndPort: {host, port, buildInfo, dbProfiling, dbProfileData}}}.
  vantrel::Result<std::string> Package(Marshaler& marshaler, Compressor& compressor) override;
  std::string Url(const ConsumerSettings& settings) const override { return settings.ProfilerUrl(); }
  std::string TypeName() const override { return "*components.ProfilerDatabases"; }

  const std::string hostnameAndPort;
  const std::string hostname;
  const int64_t port;
  // Each database's reply to {profile: -1} without ok.
  std::map<std::string, vexo::bson::Document> ProfilerStatuses;
  // The new system.profile entries of each database that has some, newest first.
  std::map<std::string, std::vector<vexo::bson::RawDocument>> ProfilerData;
  // The server's reply to buildInfo.
  vexo::bson::RawDocument BuildInfo;
};

// {profile: -1}, sent to each database.
const vexo::bson::Document& profileStatusCmd();

// A point in time as the profiler's log lines and errors show it: "2015-10-21T07:28:00.123Z" (UTC, milliseconds),
// the zero time as "0001-01-01T00:00:00.000Z".
std::string ProfilerTimeText(const vexo::bson::Time& at);

// A document as the profiler's errors show it: "{isMaster: 1}", strings quoted, dates as ProfilerTimeText.
std::string ProfilerDocumentText(const vexo::bson::Document& document);

// isMaster's localTime when it holds a date; else the zero time and the plain error "No localTime found in
// isMaster: {isMaster: 1}" (the command, not the reply).
vantrel::Result<vexo::bson::Time> LocalTimeOf(const vexo::bson::Document& isMasterReply);

// Runs isMaster on "admin": the server's current time, the driver's error unchanged, or LocalTimeOf's error.
vantrel::Result<vexo::bson::Time> GetLocalTime(const SessionContextPtr& context);

// A database's profile status and its level.
struct ProfilingStatus {
  // The reply, ok still in it.
  vexo::bson::Document Status;
  // was when it is a 32-bit integer; any other type, or none, reads as 0.
  int32_t Level = 0;
};

// Judges a reply to {profile: -1}: without an ok element (whatever its value) the plain error "profiler status
// not ok: %v" with the reply's text.
vantrel::Result<ProfilingStatus> ProfilingStatusOf(vexo::bson::Document reply);

// Runs {profile: -1} on the database: the driver's error unchanged, or ProfilingStatusOf's result.
vantrel::Result<ProfilingStatus> GetProfilingStatus(const vexo::Database& database);

// The newest entries of the database's system.profile whose ts is at or after since, newest first: one reply of at
// most max entries (limit -max). A negative max gives the positive limit |max|: at most that many in all.
vantrel::Result<std::vector<vexo::bson::RawDocument>> GetProfilerData(const vexo::Database& database, int64_t max,
                                                                        const vexo::bson::Time& since);

inline constexpr int64_t kDefaultProfilingEntries = 20;

class ProfilerDatabasesCollectable final : public Collectable {
 public:
  // maxEntriesPerDatabase 0 stands for 20. The wall clock stands in for a server time that cannot be read.
  ProfilerDatabasesCollectable(std::shared_ptr<const Host> host, int64_t maxEntriesPerDatabase, vantrel::Logger logger,
                               const vantrel::Clock& clock = vantrel::SystemClock())
      : host(std::move(host)),
        maxEntriesPerDatabase(maxEntriesPerDatabase),
        logger(std::move(logger)),
        clock(clock) {}

  // buildInfo ("Failure getting buildInfo for profiler: Err: %v") and the database names ("Failure listing
  // databases for profiler: Err: %v") fail the collection and leave the window where it was; a database whose
  // status or entries cannot be read is logged and passed over. Every collection that gets past those two moves
  // the window's start to the server time read before the databases were asked. Replies that together pass
  // kCollectionBudgetBytes fail the collection with ReplyBudget's "Failure on profiler: ..." error (the window
  // still moves unless it was buildInfo's).
  vantrel::Result<std::shared_ptr<Packageable>> Collect(SessionContextPtr context) override;
  // The host's profiler interval.
  int64_t Interval(const std::shared_ptr<const Host>& host) override;
  std::string Name() const override { return "profiler"; }

 private:
  // Logs the move and starts the next collection's window at next.
  void advanceWindow(const vexo::bson::Time& next);

  const std::shared_ptr<const Host> host;
  const int64_t maxEntriesPerDatabase;
  // The start of the next collection's window; the zero time until a collection completes.
  vexo::bson::Time lastTs;
  const vantrel::Logger logger;
  const vantrel::Clock& clock;
};

// Failures from this many in a row on are retried every 300 seconds.
inline constexpr int64_t kProfilerErrorsCliff = 30;

// The kind's consumer texts: "Received profiler response of %d databases" (the databases with entries),
// "Failure packaging profiler ping.", "Failure sending profiler ping to Server.".
const PingConsumerKind& profilerDatabasesPingConsumerKind();

// The dedicated consumer of profiler results, its worker started; the failure to start it.
vantrel::Result<std::shared_ptr<PackageableConsumer>> newProfilerDatabasesPingConsumer(
    ConsumerSettings settings, std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler,
    std::shared_ptr<Compressor> compressor, vantrel::Logger logger);

// The collectable with its window at the zero time, the bimodal back-off with cliff 30, and a RunnableCollector
// with a random stagger below 10 seconds. A collector that cannot be started closes the consumer. The clock times
// the collector and gives the fallback wall time; it must outlive the collector.
vantrel::Result<std::shared_ptr<Collector>> newProfilerDatabasesCollector(
    std::shared_ptr<const Host> host, int64_t maxEntriesPerDatabase, std::shared_ptr<SessionHolder> holder,
    std::shared_ptr<PackageableConsumer> consumer, vantrel::Logger logger,
    vantrel::Clock& clock = vantrel::SystemClock());

// What the host monitor opens while Host::ProfilerEnabled: the consumer with the logger
// "metadata.profiler.consumer-<host:port>" and the collector with "metadata.profiler.collector-<host:port>", both
// also writing to the server link. When either cannot be started, nothing of the two is left running and the
// failure is returned.
vantrel::Result<std::shared_ptr<Collector>> NewDefaultProfilerDatabasesCollector(
    std::shared_ptr<const Host> host, int64_t maxEntriesPerDatabase, std::shared_ptr<SessionHolder> holder,
    ConsumerSettings consumerSettings, std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler,
    std::shared_ptr<Compressor> compressor, vantrel::Clock& clock = vantrel::SystemClock());

}  // namespace components
