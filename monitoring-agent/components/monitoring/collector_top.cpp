/*
 * Implements the top kind. Collect runs the top command on "admin" and fills a Top with the host's
 * key, name and port. The consumer passes each Top through a hand-off of capacity one to a posting
 * worker started by StartPostingWorker. NewDefaultTopCollector builds that consumer first and then
 * the collector that feeds it, whose failure back-off uses kTopErrorsCliff.
 */
#include "monitoring-agent/components/monitoring/collector_top.h"

#include <utility>

#include "monitoring-agent/components/settings/log_level.h"

namespace components {

using vantrel::Level;

namespace {

// The top collector's failure cliff: after this many failures in a row, attempts are 300 s apart.
constexpr int64_t kTopErrorsCliff = 30;

}  // namespace

vantrel::Result<std::string> Top::Package(Marshaler& marshaler, Compressor& compressor) {
  HostSection section;
  section.Host = hostname;
  section.Port = port;
  // Reply is moved, not copied, into the section, so after Package this Top no longer holds its
  // reply and should not be packaged a second time.
  section.Top = std::move(Reply);
  return wholeCompressedHostBody(hostnameAndPort, std::move(section), marshaler, compressor);
}

vantrel::Result<std::shared_ptr<Packageable>> TopCollectable::Collect(SessionContextPtr context) {
  auto result = std::make_shared<Top>();
  result->hostnameAndPort = host->HostnameAndPort();
  result->hostname = host->Hostname;
  result->port = host->Port;
  // The reply is kept raw so its bytes reach the server exactly as received; on error no partial
  // Top is returned, only the stack error.
  auto [reply, err] = context->GetSession()->RunRaw("admin", "top");
  if (err) return {nullptr, vantrel::NewStackError("Failure from top command: Err: %v", err)};
  result->Reply = std::move(reply);
  return {std::move(result), nullptr};
}

int64_t TopCollectable::Interval(const std::shared_ptr<const Host>& host) {
  // A host without Intervals gives 0 instead of dereferencing a null pointer.
  return host->Intervals ? host->Intervals->Top : 0;
}

void TopPingConsumer::Consume(std::shared_ptr<Packageable> payload) {
  const auto top = std::dynamic_pointer_cast<const Top>(payload);
  // A payload that is not a Top is logged as 0 bytes but is still handed off; the hand-off holds
  // one result, so Send waits while the worker is still posting the previous one.
  logger.Logf(Level::Debug, "Received top response of %d bytes", top ? top->Reply.bytes().size() : 0);
  handoff->Send(std::move(payload));
}

vantrel::Result<std::shared_ptr<PackageableConsumer>> newTopPingConsumer(ConsumerSettings settings,
                                                                         std::shared_ptr<Server> server,
                                                                         std::shared_ptr<Marshaler> marshaler,
                                                                         std::shared_ptr<Compressor> compressor,
                                                                         vantrel::Logger logger) {
  // Capacity one, so a slow post holds back this host's next collection instead of piling results
  // up.
  auto handoff = std::make_shared<TopPingConsumer::Handoff>(1);
  auto consumer = std::make_shared<TopPingConsumer>(handoff, logger);
  // If the posting worker cannot start, the consumer built above is discarded and only the error
  // is returned.
  if (vantrel::Error err = StartPostingWorker("top post", handoff, std::move(settings), std::move(server),
                                              std::move(marshaler), std::move(compressor), std::move(logger),
                                              "Failure packaging top ping.", "Failure sending top ping to Server.")) {
    return {nullptr, err};
  }
  return {consumer, nullptr};
}

vantrel::Result<std::shared_ptr<Collector>> newTopCollector(std::shared_ptr<const Host> host,
                                                            std::shared_ptr<SessionHolder> holder,
                                                            std::shared_ptr<PackageableConsumer> consumer,
                                                            vantrel::Logger logger, vantrel::Clock& clock) {
  auto collectable = std::make_shared<TopCollectable>(host, logger);
  return ResultAs<Collector>(NewRunnableCollector(std::move(collectable), std::move(host), std::move(holder),
                                                  std::move(consumer), NewBimodalCollectorBackoff(kTopErrorsCliff),
                                                  std::move(logger), clock));
}

vantrel::Result<std::shared_ptr<Collector>> NewDefaultTopCollector(
    std::shared_ptr<const Host> host, std::shared_ptr<SessionHolder> holder, const ConsumerSettings& consumerSettings,
    std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler, std::shared_ptr<Compressor> compressor,
    vantrel::Clock& clock) {
  // The key is taken before host is moved into newTopCollector below.
  const std::string key = host->HostnameAndPort();
  // The consumer comes first because the collector needs it; if the collector then fails,
  // NewRunnableCollector closes this consumer, so neither is left running.
  auto [consumer, err] = newTopPingConsumer(consumerSettings, server, std::move(marshaler), std::move(compressor),
                                            DefaultLogger("metadata.top.consumer-" + key, {server}));
  if (err) return {nullptr, err};
  return newTopCollector(std::move(host), std::move(holder), std::move(consumer),
                         DefaultLogger("metadata.top.collector-" + key, {server}), clock);
}

}  // namespace components
