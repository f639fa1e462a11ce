/*
 * Collects one host's listDatabases reply and packages it. newListDatabasesCollector wraps a
 * ListDatabasesCollectable in a RunnableCollector, which calls Collect with a session context.
 * Collect copies the host's key, name and port into a fresh ListDatabases, runs the command on
 * "admin" and stores the raw reply. Package later puts that reply into a HostSection and passes
 * it, keyed by hostnameAndPort, to wholeCompressedHostBody.
 */
#include "monitoring-agent/components/monitoring/collector_list_databases.h"

#include <utility>

namespace components {

vantrel::Result<std::string> ListDatabases::Package(Marshaler& marshaler, Compressor& compressor) {
  HostSection section;
  section.Host = hostname;
  section.Port = port;
  section.ListDatabases = std::move(Reply);
  return wholeCompressedHostBody(hostnameAndPort, std::move(section), marshaler, compressor);
}

const vexo::bson::Document& listDatabasesCmd() {
  // A function-local static is initialized once, on the first call, even when several collector
  // threads call at once; every call returns that same object.
  static const vexo::bson::Document command{{"listDatabases", int32_t{1}}};
  return command;
}

vantrel::Result<std::shared_ptr<Packageable>> ListDatabasesCollectable::Collect(SessionContextPtr context) {
  auto result = std::make_shared<ListDatabases>();
  result->hostnameAndPort = host->HostnameAndPort();
  result->hostname = host->Hostname;
  result->port = host->Port;
  auto [reply, err] = context->GetSession()->RunRaw("admin", listDatabasesCmd());
  // A failed command yields no result object at all, only the wrapped cause.
  if (err) return {nullptr, vantrel::NewStackError("Failure on listDatabases command: Err: %v", err)};
  result->Reply = std::move(reply);
  return {std::move(result), nullptr};
}

int64_t ListDatabasesCollectable::Interval(const std::shared_ptr<const Host>& host) {
  // A host without an Intervals record gets 0.
  return host->Intervals ? host->Intervals->ListDatabases : 0;
}

vantrel::Result<std::shared_ptr<Collector>> newListDatabasesCollector(std::shared_ptr<const Host> host,
                                                                      std::shared_ptr<SessionHolder> holder,
                                                                      std::shared_ptr<PackageableConsumer> consumer,
                                                                      vantrel::Logger logger, vantrel::Clock& clock) {
  // The collectable takes its own copy of host here, before the next line moves host into the
  // runnable collector.
  auto collectable = std::make_shared<ListDatabasesCollectable>(host, logger);
  return ResultAs<Collector>(NewRunnableCollector(std::move(collectable), std::move(host), std::move(holder),
                                                  std::move(consumer), NewNoopCollectorBackoff(), std::move(logger),
                                                  clock));
}

}  // namespace components
