// Payload consumers: collectors hand their payloads to a consumer, which packages them on its own thread and
// posts them through the server link. The generic consumer is shared by the database-statistics, database-list
// and munin collectors: one queue of 8 served by a growing set of handler workers, and a hand-off that gives
// up after 5 seconds, so a slow central server never stalls those collectors for long.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "monitoring-agent/components/link/compressor.h"
#include "monitoring-agent/components/link/marshaler.h"
#include "monitoring-agent/components/link/packageable.h"
#include "monitoring-agent/components/link/server.h"
#include "monitoring-agent/components/settings/agent_params.h"
#include "monitoring-agent/components/settings/settings.h"
#include "vantrel/chan.h"
#include "vantrel/clock.h"
#include "vantrel/errors.h"
#include "vantrel/logger.h"

namespace components {

class PackageableConsumer {
 public:
  virtual ~PackageableConsumer() = default;
  // The collector that used the consumer has stopped.
  virtual void Close() = 0;
  // Takes one payload for packaging and posting.
  virtual void Consume(std::shared_ptr<Packageable> payload) = 0;
};

class PackageableConsumerPool {
 public:
  virtual ~PackageableConsumerPool() = default;
  // A consumer for one more collector, or the failure to start a worker for it.
  virtual vantrel::Result<std::shared_ptr<PackageableConsumer>> New() = 0;
};

using PackageableQueue = vantrel::Chan<std::shared_ptr<Packageable>>;

inline constexpr size_t kGenericConsumerQueueCapacity = 8;
inline constexpr vantrel::Duration kGenericConsumerHandoffLimit = std::chrono::seconds(5);

class genericConsumer final : public PackageableConsumer {
 public:
  // clock and handoffLimit: tests run the hand-off's time limit in virtual time. The clock must outlive the
  // consumer's callers.
  genericConsumer(std::shared_ptr<PackageableQueue> handoff, vantrel::Logger logger,
                  vantrel::Duration handoffLimit = kGenericConsumerHandoffLimit,
                  vantrel::Clock& clock = vantrel::SystemClock())
      : handoff(std::move(handoff)), logger(std::move(logger)), handoffLimit(handoffLimit), clock(&clock) {}

  // Does nothing: the queue and the handlers serve every collector.
  void Close() override {}
  // Queues the payload, waiting at most the hand-off limit; else drops it with the warning "All package
  // consumers busy for more than 5 seconds. Dropping %T entry.".
  void Consume(std::shared_ptr<Packageable> payload) override;

 private:
  std::shared_ptr<PackageableQueue> handoff;
  vantrel::Logger logger;
  vantrel::Duration handoffLimit;
  vantrel::Clock* clock;
};

// One handler worker: takes payloads from the shared queue one at a time, packages each and posts it; a
// failure is logged ("Failure during packaging." or "Failure sending ping to Server.") and the payload dropped.
class genericConsumerHandler {
 public:
  genericConsumerHandler(std::shared_ptr<PackageableQueue> handoff, ConsumerSettings settings,
                         std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler,
                         std::shared_ptr<Compressor> compressor, vantrel::Logger logger)
      : handoff(std::move(handoff)),
        settings(std::move(settings)),
        server(std::move(server)),
        marshaler(std::move(marshaler)),
        compressor(std::move(compressor)),
        logger(std::move(logger)) {}

  // Serves the queue until it is closed (the agent never closes it).
  void looper();
  void handle(const std::shared_ptr<Packageable>& payload);

 private:
  std::shared_ptr<PackageableQueue> handoff;
  ConsumerSettings settings;
  std::shared_ptr<Server> server;
  std::shared_ptr<Marshaler> marshaler;
  std::shared_ptr<Compressor> compressor;
  vantrel::Logger logger;
};

// Builds a handler from the given values and starts its worker; the failure to start it.
vantrel::Result<std::shared_ptr<genericConsumerHandler>> newGenericConsumerHandler(
    std::shared_ptr<PackageableQueue> handoff, ConsumerSettings settings, std::shared_ptr<Server> server,
    std::shared_ptr<Marshaler> marshaler, std::shared_ptr<Compressor> compressor, vantrel::Logger logger);

class genericConsumerPool final : public PackageableConsumerPool {
 public:
  genericConsumerPool(std::shared_ptr<genericConsumer> consumer, std::shared_ptr<PackageableQueue> handoff,
                      int64_t poolLimit, ConsumerSettings settings, std::shared_ptr<Server> server,
                      std::shared_ptr<Marshaler> marshaler, std::shared_ptr<Compressor> compressor,
                      vantrel::Logger logger);

  // Starts one more handler while fewer than the limit run (logging "Added new consumer handler to pool, %d/%d
  // handlers active." at debug), then returns the one shared consumer. A handler that cannot be started is
  // logged and the consumer returned all the same while others serve the queue; with none running the failure
  // is returned, and the next New tries again.
  vantrel::Result<std::shared_ptr<PackageableConsumer>> New() override;

  int64_t PoolLimit() const { return poolLimit; }
  size_t Handlers() const;

 private:
  mutable std::mutex m;
  std::shared_ptr<genericConsumer> consumer;
  std::shared_ptr<PackageableQueue> handoff;
  const int64_t poolLimit;
  std::vector<std::shared_ptr<genericConsumerHandler>> handlers;
  ConsumerSettings settings;
  std::shared_ptr<Server> server;
  std::shared_ptr<Marshaler> marshaler;
  std::shared_ptr<Compressor> compressor;
  vantrel::Logger logger;
};

// max(4, 4 × maxProcs), computed in floating point and truncated; capped at 2^62 (never reached).
int64_t GenericConsumerPoolLimit(int64_t maxProcs);

// The agent's one pool: logs "Creating generic consumer pool with a limit of %d consumers" (info) on agentLogger,
// builds the logger "agent.consumers" over the server link and the queue of 8. No handler runs before the
// first New. handoffLimit and clock: as for genericConsumer.
std::shared_ptr<genericConsumerPool> NewGenericConsumerPool(
    const vantrel::Logger& agentLogger, const Settings& settings, std::shared_ptr<Server> server,
    std::shared_ptr<Marshaler> marshaler, std::shared_ptr<Compressor> compressor,
    vantrel::Duration handoffLimit = kGenericConsumerHandoffLimit, vantrel::Clock& clock = vantrel::SystemClock());

// A consumer of its own: Consume hands each payload over handoff to one posting worker (StartPostingWorker), and
// Close lets that worker end once it has posted what it holds.
class PostingConsumer : public PackageableConsumer {
 public:
  using Handoff = PackageableQueue;

  PostingConsumer(std::shared_ptr<Handoff> handoff, vantrel::Logger logger)
      : handoff(std::move(handoff)), logger(std::move(logger)) {}

  void Close() override { handoff->Close(); }

 protected:
  const std::shared_ptr<Handoff> handoff;
  const vantrel::Logger logger;
};

// The work of a consumer of its own: packages each payload taken from handoff and posts it once to the
// payload's URL; a failure is logged (error, with the error) as packagingFailure or sendingFailure and the payload
// dropped. Ends once handoff is closed and drained.
std::function<void()> PostingWork(std::shared_ptr<PackageableQueue> handoff, ConsumerSettings settings,
                                  std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler,
                                  std::shared_ptr<Compressor> compressor, vantrel::Logger logger,
                                  std::string packagingFailure, std::string sendingFailure);

// Starts PostingWork as a worker named name; the failure to start it.
[[nodiscard]] vantrel::Error StartPostingWorker(std::string name, std::shared_ptr<PackageableQueue> handoff,
                                                ConsumerSettings settings, std::shared_ptr<Server> server,
                                                std::shared_ptr<Marshaler> marshaler,
                                                std::shared_ptr<Compressor> compressor, vantrel::Logger logger,
                                                std::string packagingFailure, std::string sendingFailure);

}  // namespace components
