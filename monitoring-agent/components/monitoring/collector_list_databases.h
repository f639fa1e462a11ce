// The database list: each collection runs {listDatabases: 1} on "admin" of a data-bearing host and hands the
// reply, byte for byte, to the shared generic consumer.
//
//   auto [collector, err] = newListDatabasesCollector(
//       host, holder, consumer, DefaultLogger("metadata.listdatabases.collector-" + key, {server}));
//
// One thread per collector: the RunnableCollector's worker, which also waits in the command and in the generic
// consumer's hand-off (at most 5 s).
#pragma once

#include <cstdint>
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
#include "vexo/bson/value.h"

namespace components {

// One host's listDatabases reply.
class ListDatabases final : public Packageable {
 public:
  // True when there is no reply.
  bool Empty() const override { return Reply.IsEmpty(); }
  // The zlib stream of {hosts: {"host:port": {host, port, listDatabases: reply}}}.
  vantrel::Result<std::string> Package(Marshaler& marshaler, Compressor& compressor) override;
  std::string Url(const ConsumerSettings& settings) const override { return settings.ListDatabasesUrl(); }
  std::string TypeName() const override { return "*components.ListDatabases"; }

  // The host's registry key ("host:port"), configured host name and port.
  std::string hostnameAndPort;
  std::string hostname;
  int64_t port = 0;
  // The reply as received (wire name listDatabases).
  vexo::bson::RawDocument Reply;
};

// {listDatabases: 1}, built once.
const vexo::bson::Document& listDatabasesCmd();

class ListDatabasesCollectable final : public Collectable {
 public:
  ListDatabasesCollectable(std::shared_ptr<const Host> host, vantrel::Logger logger)
      : host(std::move(host)), logger(std::move(logger)) {}

  // listDatabasesCmd on "admin"; the error (with call sites) "Failure on listDatabases command: Err: %v".
  vantrel::Result<std::shared_ptr<Packageable>> Collect(SessionContextPtr context) override;
  // The host's listDatabases interval.
  int64_t Interval(const std::shared_ptr<const Host>& host) override;
  std::string Name() const override { return "list databases"; }

 private:
  const std::shared_ptr<const Host> host;
  const vantrel::Logger logger;
};

// Starts the collector: the no-op back-off (every pause is the listDatabases interval) and a random stagger below
// 10 s before the first timed collection. A collector that cannot be started closes the consumer. The clock must
// outlive the worker.
vantrel::Result<std::shared_ptr<Collector>> newListDatabasesCollector(std::shared_ptr<const Host> host,
                                                                      std::shared_ptr<SessionHolder> holder,
                                                                      std::shared_ptr<PackageableConsumer> consumer,
                                                                      vantrel::Logger logger,
                                                                      vantrel::Clock& clock = vantrel::SystemClock());

}  // namespace components
