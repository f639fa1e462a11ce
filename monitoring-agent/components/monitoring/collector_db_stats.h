// Database statistics: each collection runs "dbstats" on every non-empty database of a data-bearing host, one
// database after the other, and hands the replies, kept byte for byte, to the shared generic consumer. A database
// that answers slower than the warning threshold is named in a warning; one that fails fails the whole collection,
// and so do replies that together pass the budget of bytes a collection holds (collection_budget.h).
//
//   auto [collector, err] = newDBStatsCollector(host, stagger, settings.Duration(kDbStatsLatencyWarning), holder,
//                                               consumer, DefaultLogger("metrics.dbstats.collector-" + key, {server}));
//
// One thread per collector: the RunnableCollector's worker, which also waits in the database commands and in the
// generic consumer's hand-off (at most 5 s).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "monitoring-agent/components/link/conf.h"
#include "monitoring-agent/components/link/consumer.h"
#include "monitoring-agent/components/link/packageable.h"
#include "monitoring-agent/components/monitoring/collector_scheduling.h"
#include "monitoring-agent/components/sessions/context.h"
#include "monitoring-agent/components/sessions/holder.h"
#include "vantrel/clock.h"
#include "vantrel/logger.h"
#include "vexo/bson/raw.h"

namespace components {

// The dbstats replies of one host's databases.
class DBStats final : public Packageable {
 public:
  // True when no database was asked.
  bool Empty() const override { return Replies.empty(); }
  // The zlib stream of {"host:port": {host, port, dbstats: {name: reply, ...}}}: no hosts level above the key,
  // unlike every other kind.
  vantrel::Result<std::string> Package(Marshaler& marshaler, Compressor& compressor) override;
  std::string Url(const ConsumerSettings& settings) const override { return settings.DBStatsUrl(); }
  std::string TypeName() const override { return "*components.DBStats"; }

  // The host's registry key ("host:port"), configured host name and port.
  std::string hostnameAndPort;
  std::string hostname;
  int64_t port = 0;
  // The reply of each database (wire name dbstats), by name in byte order.
  std::map<std::string, vexo::bson::RawDocument> Replies;
};

class DBStatsCollectable final : public Collectable {
 public:
  // A threshold of zero or less switches the latency warning off. The clock times each database's command.
  DBStatsCollectable(std::shared_ptr<const Host> host, vantrel::Duration warningThreshold, vantrel::Logger logger,
                     vantrel::Clock& clock = vantrel::SystemClock())
      : host(std::move(host)), warningThreshold(warningThreshold), logger(std::move(logger)), clock(clock) {}

  // The names of the non-empty databases, then {dbstats: 1} on each in byte order. Errors (with call sites):
  // "Failure on listing database names for DB stats. Err: `%v`", "Failure on DB stats command for DB `%v`: Err:
  // %v", and ReplyBudget's "Failure on DB stats: ..." at the first reply that takes the collection past
  // kCollectionBudgetBytes (in each case nothing gathered is kept and the later databases are not asked).
  vantrel::Result<std::shared_ptr<Packageable>> Collect(SessionContextPtr context) override;
  // The host's dbstats interval.
  int64_t Interval(const std::shared_ptr<const Host>& host) override;
  std::string Name() const override { return "DB stats"; }

 private:
  const std::shared_ptr<const Host> host;
  const vantrel::Duration warningThreshold;
  const vantrel::Logger logger;
  vantrel::Clock& clock;
};

// Starts the collector: the no-op back-off (every pause is the dbstats interval) and the given stagger before the
// first timed collection. A collector that cannot be started closes the consumer. The clock must outlive the
// worker.
vantrel::Result<std::shared_ptr<Collector>> newDBStatsCollector(
    std::shared_ptr<const Host> host, vantrel::Duration stagger, vantrel::Duration warningThreshold,
    std::shared_ptr<SessionHolder> holder, std::shared_ptr<PackageableConsumer> consumer, vantrel::Logger logger,
    vantrel::Clock& clock = vantrel::SystemClock());

}  // namespace components
