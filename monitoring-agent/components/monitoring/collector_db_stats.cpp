/*
 * Builds the database-statistics payload and the collector that gathers it. Collect lists the
 * database names through the session, runs "dbstats" on each in turn, stores each reply only while
 * the ReplyBudget allows it, and times each step against the warning threshold. Package later
 * moves the stored replies into a host section on the consumer's thread. newDBStatsCollector wraps
 * the collectable in a staggered RunnableCollector with the no-op back-off.
 */
#include "monitoring-agent/components/monitoring/collector_db_stats.h"

#include <chrono>
#include <utility>
#include <vector>

#include "monitoring-agent/components/monitoring/collection_budget.h"

namespace components {

using vantrel::Level;

vantrel::Result<std::string> DBStats::Package(Marshaler& marshaler, Compressor& compressor) {
  HostSection section;
  section.Host = hostname;
  section.Port = port;
  // Packaged once, on the consumer's thread: the replies can move.
  section.DBStats = std::move(Replies);
  return wholeCompressedBareHostBody(hostnameAndPort, std::move(section), marshaler, compressor);
}

vantrel::Result<std::shared_ptr<Packageable>> DBStatsCollectable::Collect(SessionContextPtr context) {
  const vexo::SessionPtr session = context->GetSession();
  auto [names, list_err] = session->DatabaseNames();
  if (list_err) {
    // A listing failure returns no payload, and no database has been asked yet.
    return {nullptr, vantrel::NewStackError("Failure on listing database names for DB stats. Err: `%v`", list_err)};
  }
  logger.Logf(Level::Info, "Collecting DB stats for %d database(s)", names.size());

  auto stats = std::make_shared<DBStats>();
  stats->hostnameAndPort = host->HostnameAndPort();
  stats->hostname = host->Hostname;
  stats->port = host->Port;
  ReplyBudget budget;
  // The loop stops at the first failure: with three databases where the second fails, the first
  // reply is discarded along with stats and the third is never asked.
  for (const std::string& name : names) {
    const vantrel::SteadyTime started = clock.Now();
    auto [reply, err] = session->RunRaw(name, "dbstats");
    if (err) return {nullptr, vantrel::NewStackError("Failure on DB stats command for DB `%v`: Err: %v", name, err)};
    // A false from Keep ends the collection with the budget's error naming this database; the
    // reply that tipped it and every reply already stored are dropped with stats.
    if (!budget.Keep(reply.bytes().size())) return {nullptr, budget.Exceeded("Failure on DB stats", name)};
    stats->Replies.emplace(name, std::move(reply));
    // The measured time spans the command, the budget check and the store, not only the round
    // trip.
    const vantrel::Duration took = clock.Now() - started;
    // With a 2 s threshold and a 2.5 s step the warning reads "took 2.5s"; a zero threshold never
    // warns.
    if (warningThreshold > vantrel::Duration::zero() && took > warningThreshold) {
      logger.Logf(Level::Warn, "DB stats against `%v` took %0.1fs which exceeds warning threshold of %v", name,
                  std::chrono::duration<double>(took).count(), warningThreshold);
    }
  }
  logger.Logf(Level::Debug, "Finished collecting DB stats for %d databases", names.size());
  // A host with no database names yields an empty DBStats (Empty is true) and no error.
  return {std::move(stats), nullptr};
}

int64_t DBStatsCollectable::Interval(const std::shared_ptr<const Host>& host) {
  // A host without an intervals record gives 0.
  return host->Intervals ? host->Intervals->DBStats : 0;
}

vantrel::Result<std::shared_ptr<Collector>> newDBStatsCollector(std::shared_ptr<const Host> host,
                                                                vantrel::Duration stagger,
                                                                vantrel::Duration warningThreshold,
                                                                std::shared_ptr<SessionHolder> holder,
                                                                std::shared_ptr<PackageableConsumer> consumer,
                                                                vantrel::Logger logger, vantrel::Clock& clock) {
  auto collectable = std::make_shared<DBStatsCollectable>(host, warningThreshold, logger, clock);
  return ResultAs<Collector>(NewStaggeredStartRunnableCollector(stagger, std::move(collectable), std::move(host),
                                                                std::move(holder), std::move(consumer),
                                                                NewNoopCollectorBackoff(), std::move(logger), clock));
}

}  // namespace components
