/*
 * Implements the dedicated consumer. Consume logs a line and sends the payload into a one-slot
 * hand-off. The worker started by newDedicatedPingConsumer receives from that hand-off until it is
 * closed and drained; for each non-null payload it packages, takes the URL and posts with the
 * settings' group id and key. A failure at either step is logged according to the kind and the
 * payload is dropped. newDefaultDedicatedConsumer adds the two host-named loggers.
 */
#include "monitoring-agent/components/monitoring/collector_dedicated_consumer.h"

#include <optional>
#include <utility>

#include "monitoring-agent/components/settings/log_level.h"
#include "vantrel/worker.h"

namespace components {

using vantrel::Level;

namespace {

// Returns nothing: every failure ends here as a log line, so the worker keeps going with the next
// payload.
void post(const PingConsumerKind& kind, Packageable& payload, const ConsumerSettings& settings, Server& server,
          Marshaler& marshaler, Compressor& compressor, const vantrel::Logger& logger) {
  auto [body, err] = payload.Package(marshaler, compressor);
  if (err) {
    // The kind picks the form: Stackf appends the error's call sites, while Logf passes the error
    // as the format's one argument.
    if (kind.packagingFailureWithStack) {
      logger.Stackf(Level::Error, err, kind.packagingFailureFormat);
    } else {
      logger.Logf(Level::Error, kind.packagingFailureFormat, err);
    }
    return;
  }
  // Taken after packaging: a kind may fill its URL from what packaging found.
  const std::string url = payload.Url(settings);
  // The identity is read from the settings on each post, and its group id and key go with the
  // body.
  const AgentParams& identity = settings.AgentParams();
  if (vantrel::Error postErr = server.Post(url, identity.GroupId, identity.Key, body)) {
    logger.Stackf(Level::Error, postErr, kind.postFailureFormat);
  }
}

}  // namespace

void dedicatedPingConsumer::Consume(std::shared_ptr<Packageable> payload) {
  // A null payload logs a count of 0 and is still queued; the worker skips it.
  logger.Logf(Level::Debug, kind.receivedFormat, payload ? kind.receivedCount(*payload) : int64_t{0});
  handoff->Send(std::move(payload));
}

vantrel::Result<std::shared_ptr<PackageableConsumer>> newDedicatedPingConsumer(
    const PingConsumerKind& kind, ConsumerSettings settings, std::shared_ptr<Server> server,
    std::shared_ptr<Marshaler> marshaler, std::shared_ptr<Compressor> compressor, vantrel::Logger logger) {
  auto handoff = std::make_shared<dedicatedPingConsumer::Handoff>(1);
  auto consumer = std::make_shared<dedicatedPingConsumer>(kind, handoff, logger);
  // kind is captured by reference, which is why it must outlive the worker; every other resource
  // moves into the lambda, so the worker owns it.
  auto postEach = [&kind, handoff, settings = std::move(settings), server = std::move(server),
                   marshaler = std::move(marshaler), compressor = std::move(compressor), logger = std::move(logger)] {
    while (std::optional<std::shared_ptr<Packageable>> payload = handoff->Receive()) {
      if (*payload) post(kind, **payload, settings, *server, *marshaler, *compressor, logger);
    }
  };
  // On a start failure only the error is returned; the consumer made above is not handed out.
  if (vantrel::Error err = vantrel::TryStartWorker(kind.workerName, std::move(postEach))) return {nullptr, err};
  return {consumer, nullptr};
}

DefaultDedicatedConsumer newDefaultDedicatedConsumer(const PingConsumerKind& kind, const std::string& hostKey,
                                                     ConsumerSettings settings, std::shared_ptr<Server> server,
                                                     std::shared_ptr<Marshaler> marshaler,
                                                     std::shared_ptr<Compressor> compressor) {
  vantrel::Logger consumerLogger = DefaultLogger(vantrel::Sprintf(kind.consumerLoggerFormat, hostKey), {server});
  vantrel::Logger collectorLogger = DefaultLogger(vantrel::Sprintf(kind.collectorLoggerFormat, hostKey), {server});
  auto [consumer, err] = newDedicatedPingConsumer(kind, std::move(settings), std::move(server), std::move(marshaler),
                                                  std::move(compressor), std::move(consumerLogger));
  // Both loggers are made before the consumer, so collectorLogger is returned even alongside an
  // error.
  return {std::move(consumer), std::move(collectorLogger), std::move(err)};
}

}  // namespace components
