/*
 * Implements the payload consumers: a shared consumer that hands payloads to one bounded queue, a
 * pool that starts handler workers up to a limit derived from the processor count, and a
 * stand-alone posting loop for consumers of their own. A payload goes from Consume into the queue,
 * is taken by whichever handler receives it first, is packaged with the marshaler and compressor,
 * and is posted to the payload's own URL with the agent's group id and key. The pool's mutex
 * guards only its handler list, and logging is done outside it. Loops end only when their queue
 * yields no more values.
 */
#include "monitoring-agent/components/link/consumer.h"

#include <algorithm>
#include <utility>

#include "monitoring-agent/components/settings/log_level.h"
#include "vantrel/worker.h"

namespace components {
namespace {

// A limit that large is never reached; it must not reserve memory for itself.
constexpr size_t kMaxReservedHandlers = 256;
// 2^62: any limit from here on is as good as none, and converting a larger double would be undefined.
constexpr double kUnreachableLimit = 4611686018427387904.0;

}  // namespace

void genericConsumer::Consume(std::shared_ptr<Packageable> payload) {
  logger.Logf(vantrel::Level::Debug, "Received %T packageable", payload);
  // Any status other than Sent drops the payload for good: it is neither retried nor returned to
  // the caller.
  if (handoff->SendFor(payload, handoffLimit, *clock) != vantrel::SendStatus::Sent) {
    logger.Logf(vantrel::Level::Warn, "All package consumers busy for more than 5 seconds. Dropping %T entry.",
                payload);
  }
}

void genericConsumerHandler::looper() {
  // An empty optional from Receive ends the worker; a null payload is skipped rather than
  // dereferenced.
  while (std::optional<std::shared_ptr<Packageable>> payload = handoff->Receive()) {
    if (*payload) handle(*payload);
  }
}

void genericConsumerHandler::handle(const std::shared_ptr<Packageable>& payload) {
  auto [body, err] = payload->Package(*marshaler, *compressor);
  // A packaging failure drops the payload without posting anything.
  if (err) {
    logger.Stackf(vantrel::Level::Error, err, "Failure during packaging.");
    return;
  }
  const std::string url = payload->Url(settings);
  // Read again for every payload, whereas PostingWork reads it once before its loop.
  const AgentParams identity = settings.AgentParams();
  if (vantrel::Error post_err = server->Post(url, identity.GroupId, identity.Key, body)) {
    logger.Stackf(vantrel::Level::Error, post_err, "Failure sending ping to Server.");
  }
}

vantrel::Result<std::shared_ptr<genericConsumerHandler>> newGenericConsumerHandler(
    std::shared_ptr<PackageableQueue> handoff, ConsumerSettings settings, std::shared_ptr<Server> server,
    std::shared_ptr<Marshaler> marshaler, std::shared_ptr<Compressor> compressor, vantrel::Logger logger) {
  auto handler =
      std::make_shared<genericConsumerHandler>(std::move(handoff), std::move(settings), std::move(server),
                                               std::move(marshaler), std::move(compressor), std::move(logger));
  // The worker's lambda holds its own reference, so the running handler stays alive even if the
  // pool's list lets go of it. On a failed start, the handler is released when this returns.
  if (vantrel::Error err = vantrel::TryStartWorker("generic consumer", [handler] { handler->looper(); })) {
    return {nullptr, err};
  }
  return {handler, nullptr};
}

genericConsumerPool::genericConsumerPool(std::shared_ptr<genericConsumer> consumer,
                                         std::shared_ptr<PackageableQueue> handoff, int64_t poolLimit,
                                         ConsumerSettings settings, std::shared_ptr<Server> server,
                                         std::shared_ptr<Marshaler> marshaler, std::shared_ptr<Compressor> compressor,
                                         vantrel::Logger logger)
    : consumer(std::move(consumer)),
      handoff(std::move(handoff)),
      poolLimit(poolLimit),
      settings(std::move(settings)),
      server(std::move(server)),
      marshaler(std::move(marshaler)),
      compressor(std::move(compressor)),
      logger(std::move(logger)) {
  // Reserves for the real limit only when it is small: limit 8 reserves 8, limit 2^62 reserves
  // 256, and a negative limit reserves nothing.
  handlers.reserve(static_cast<size_t>(std::clamp<int64_t>(poolLimit, 0, kMaxReservedHandlers)));
}

vantrel::Result<std::shared_ptr<PackageableConsumer>> genericConsumerPool::New() {
  size_t active = 0;
  vantrel::Error err;
  {
    std::lock_guard<std::mutex> lock(m);
    // At the limit no handler is started and the shared consumer is returned without error; for
    // example, with limit 8 and 8 handlers running, a ninth New adds nothing.
    if (static_cast<int64_t>(handlers.size()) >= poolLimit) return {consumer, nullptr};
    // Started while the lock is held, so concurrent New calls cannot push the count past the
    // limit.
    auto [handler, startErr] = newGenericConsumerHandler(handoff, settings, server, marshaler, compressor, logger);
    if (startErr) {
      err = std::move(startErr);
    } else {
      handlers.push_back(std::move(handler));
    }
    // Captured under the lock so that the messages below report a consistent count.
    active = handlers.size();
  }
  // Logged after the lock is released: the record may wait for room in the log-shipping queue.
  if (err) {
    // Without a single handler the collector would only see its payloads dropped: it stays out instead.
    if (active == 0) return {nullptr, err};
    logger.Stackf(vantrel::Level::Error, err, "Failure adding consumer handler to pool, %d/%d handlers active.", active,
                  poolLimit);
    return {consumer, nullptr};
  }
  logger.Logf(vantrel::Level::Debug, "Added new consumer handler to pool, %d/%d handlers active.", active, poolLimit);
  return {consumer, nullptr};
}

size_t genericConsumerPool::Handlers() const {
  std::lock_guard<std::mutex> lock(m);
  return handlers.size();
}

int64_t GenericConsumerPoolLimit(int64_t maxProcs) {
  // Doubles keep 4 × maxProcs from overflowing int64: maxProcs 0 or negative gives 4, maxProcs 3
  // gives 12, and maxProcs 2^62 gives 2^64, which is capped below.
  const double limit = std::max(4.0, 4.0 * static_cast<double>(maxProcs));
  if (limit >= kUnreachableLimit) return static_cast<int64_t>(kUnreachableLimit);
  return static_cast<int64_t>(limit);
}

std::shared_ptr<genericConsumerPool> NewGenericConsumerPool(const vantrel::Logger& agentLogger,
                                                            const Settings& settings, std::shared_ptr<Server> server,
                                                            std::shared_ptr<Marshaler> marshaler,
                                                            std::shared_ptr<Compressor> compressor,
                                                            vantrel::Duration handoffLimit, vantrel::Clock& clock) {
  // Only the limit is fixed here; handlers are started one per New call, not up front.
  const int64_t poolLimit = GenericConsumerPoolLimit(settings.AgentParams.MaxProcs);
  agentLogger.Logf(vantrel::Level::Info, "Creating generic consumer pool with a limit of %d consumers", poolLimit);
  vantrel::Logger logger = DefaultLogger("agent.consumers", {server});
  // The one queue shared by the consumer and by every handler the pool will start.
  auto handoff = std::make_shared<PackageableQueue>(kGenericConsumerQueueCapacity);
  auto consumer = std::make_shared<genericConsumer>(handoff, logger, handoffLimit, clock);
  return std::make_shared<genericConsumerPool>(std::move(consumer), std::move(handoff), poolLimit,
                                               settings.ConsumerSettings, std::move(server), std::move(marshaler),
                                               std::move(compressor), std::move(logger));
}

std::function<void()> PostingWork(std::shared_ptr<PackageableQueue> handoff, ConsumerSettings settings,
                                  std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler,
                                  std::shared_ptr<Compressor> compressor, vantrel::Logger logger,
                                  std::string packagingFailure, std::string sendingFailure) {
  // The lambda owns its own copies of every value, so the worker does not depend on the caller's
  // arguments after it starts.
  return [handoff = std::move(handoff), settings = std::move(settings), server = std::move(server),
          marshaler = std::move(marshaler), compressor = std::move(compressor), logger = std::move(logger),
          packagingFailure = std::move(packagingFailure), sendingFailure = std::move(sendingFailure)] {
    const AgentParams identity = settings.AgentParams();
    while (std::optional<std::shared_ptr<Packageable>> payload = handoff->Receive()) {
      // A null payload is skipped, so it neither ends nor breaks the loop.
      if (!*payload) continue;
      auto [body, err] = (*payload)->Package(*marshaler, *compressor);
      // A failed payload is logged and dropped; it is never put back on the queue.
      if (err) {
        logger.Stackf(vantrel::Level::Error, err, vantrel::FormatAt(packagingFailure));
        continue;
      }
      if (vantrel::Error post_err = server->Post((*payload)->Url(settings), identity.GroupId, identity.Key, body)) {
        logger.Stackf(vantrel::Level::Error, post_err, vantrel::FormatAt(sendingFailure));
      }
    }
  };
}

vantrel::Error StartPostingWorker(std::string name, std::shared_ptr<PackageableQueue> handoff,
                                  ConsumerSettings settings, std::shared_ptr<Server> server,
                                  std::shared_ptr<Marshaler> marshaler, std::shared_ptr<Compressor> compressor,
                                  vantrel::Logger logger, std::string packagingFailure, std::string sendingFailure) {
  // Returns an error only when the worker cannot be started; failures that occur later are only
  // logged by the work itself.
  return vantrel::TryStartWorker(
      std::move(name),
      PostingWork(std::move(handoff), std::move(settings), std::move(server), std::move(marshaler),
                  std::move(compressor), std::move(logger), std::move(packagingFailure), std::move(sendingFailure)));
}

}  // namespace components
