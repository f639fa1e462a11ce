// Collector scheduling: the interfaces every collector shares, the failure back-offs, and RunnableCollector, the
// one-worker scheduler that runs a Collectable against one host.
//
//   auto [collector, err] = NewRunnableCollector(collectable, host, holder, consumer,
//                                                NewBimodalCollectorBackoff(30), logger);
//   collector->Update(conf);   // from the owning monitor's worker, with every document
//   collector->Close();        // the worker finishes what it is doing, then closes the consumer and the context
//
// A RunnableCollector collects once at start, then each time its timer fires. The timer's period is the host's
// interval for the kind passed through the back-off; the first timed collection comes a stagger later so that the
// hosts of an agent do not collect in step. Every non-empty result goes to the consumer; the hand-off belongs to
// the collection. Its worker is the collector's only thread; the consumer's threads are the consumer's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "monitoring-agent/components/link/conf.h"
#include "monitoring-agent/components/link/consumer.h"
#include "monitoring-agent/components/link/packageable.h"
#include "monitoring-agent/components/sessions/context.h"
#include "monitoring-agent/components/sessions/holder.h"
#include "vantrel/chan.h"
#include "vantrel/clock.h"
#include "vantrel/errors.h"
#include "vantrel/logger.h"

namespace components {

// A periodic collector as its owner (a monitor, the agent) sees it. Update and Close are called from one thread,
// the owner's, and never wait in practice.
class Collector {
 public:
  virtual ~Collector() = default;
  // Asks the worker to stop; it ends at its next wait. No error for the collectors of this file.
  virtual vantrel::Error Close() = 0;
  // A newer configuration document. Never called after Close.
  virtual void Update(std::shared_ptr<const Conf> conf) = 0;
};

// One kind of measurement. A RunnableCollector calls Collect and Interval on its worker only, Interval before each
// collection with the host record in force, so a kind may keep that record (shared, never changed) and use it in
// the Collect that follows. Name is also called from the owner's thread: it must be fixed.
class Collectable {
 public:
  virtual ~Collectable() = default;
  // One measurement on the given context (none for the agent statistics). On success always a payload.
  virtual vantrel::Result<std::shared_ptr<Packageable>> Collect(SessionContextPtr context) = 0;
  // The collection interval for this host, in milliseconds.
  virtual int64_t Interval(const std::shared_ptr<const Host>& host) = 0;
  // The kind's name in log lines ("status metrics", "DB stats", ...).
  virtual std::string Name() const = 0;
};

// Turns the host's interval into the pause before the next timed collection, according to recent failures.
class CollectorBackoff {
 public:
  virtual ~CollectorBackoff() = default;
  virtual vantrel::Duration NextPause(int64_t intervalMillis) = 0;
  virtual void OnFailure() = 0;
  // True when the connection has healed: there had been failures.
  virtual bool OnSuccess() = 0;
};

inline constexpr vantrel::Duration kCollectorCliffDuration = std::chrono::seconds(300);

// The interval while failures stay below the cliff; the cliff duration from ErrorsCliff consecutive failures on.
class bimodalCollectorBackoff final : public CollectorBackoff {
 public:
  bimodalCollectorBackoff(int64_t errorsCliff, vantrel::Duration cliffDuration)
      : ErrorsCliff(errorsCliff), CliffDuration(cliffDuration) {}

  vantrel::Duration NextPause(int64_t intervalMillis) override;
  // Counts up to the cliff and no further.
  void OnFailure() override;
  bool OnSuccess() override;

  // Consecutive failures counted so far.
  int64_t Errors() const { return errors; }

  const int64_t ErrorsCliff;
  const vantrel::Duration CliffDuration;

 private:
  int64_t errors = 0;
};

// Always the interval; never reports a heal.
class noopCollectorBackoff final : public CollectorBackoff {
 public:
  vantrel::Duration NextPause(int64_t intervalMillis) override;
  void OnFailure() override {}
  bool OnSuccess() override { return false; }
};

// The bimodal back-off with the given cliff and 300 seconds.
std::unique_ptr<CollectorBackoff> NewBimodalCollectorBackoff(int64_t errorsCliff);
std::unique_ptr<CollectorBackoff> NewNoopCollectorBackoff();

// Staggers of NewRunnableCollector are drawn below this; a stagger of this or more is announced at info level.
inline constexpr vantrel::Duration kMaxCollectorStagger = std::chrono::seconds(10);
// A pause of zero or less (an interval of 0 or below) is taken as this: never a tight loop against a database
// and the central server.
inline constexpr vantrel::Duration kMinCollectorPause = std::chrono::seconds(1);

using ConfQueue = vantrel::Chan<std::shared_ptr<const Conf>>;

// Hands conf to a worker over a queue of capacity 1 that only the caller fills: a document still waiting there is
// taken out first, so only the newest one ever waits and the caller never waits. True when one was replaced.
bool ReplaceWaitingConf(ConfQueue& queue, std::shared_ptr<const Conf> conf);

class RunnableCollector final : public Collector {
 public:
  // Closes the document queue; the worker notices at its next wait (a collection under way, its hand-off to the
  // consumer included, finishes first), then stops its timer, closes the consumer and closes its context.
  vantrel::Error Close() override;
  // A document still waiting is replaced by this one, with the debug line "Collector `%v` did not finish since
  // last configuration update.".
  void Update(std::shared_ptr<const Conf> conf) override;

 private:
  friend vantrel::Result<std::shared_ptr<RunnableCollector>> NewStaggeredStartRunnableCollector(
      vantrel::Duration, std::shared_ptr<Collectable>, std::shared_ptr<const Host>, std::shared_ptr<SessionHolder>,
      std::shared_ptr<PackageableConsumer>, std::unique_ptr<CollectorBackoff>, vantrel::Logger, vantrel::Clock&);
  RunnableCollector(std::shared_ptr<ConfQueue> confUpdate, std::shared_ptr<Collectable> collectable,
                    vantrel::Logger logger)
      : confUpdate(std::move(confUpdate)), collectable(std::move(collectable)), logger(std::move(logger)) {}

  // Shared with the worker, which also owns the host record in force, the cached context, the timer, the back-off
  // and the consumer.
  std::shared_ptr<ConfQueue> confUpdate;
  std::shared_ptr<Collectable> collectable;
  vantrel::Logger logger;
};

// A factory's result seen as a result of one of its bases: a RunnableCollector as a Collector, a monitor as a
// Monitor.
template <class Base, class Made>
vantrel::Result<std::shared_ptr<Base>> ResultAs(vantrel::Result<std::shared_ptr<Made>> made) {
  return {std::move(made.value), std::move(made.err)};
}

// Draws a stagger uniformly below 10 seconds (nanosecond resolution) from the process-wide generator, then
// NewStaggeredStartRunnableCollector.
vantrel::Result<std::shared_ptr<RunnableCollector>> NewRunnableCollector(
    std::shared_ptr<Collectable> collectable, std::shared_ptr<const Host> host, std::shared_ptr<SessionHolder> holder,
    std::shared_ptr<PackageableConsumer> consumer, std::unique_ptr<CollectorBackoff> backoff, vantrel::Logger logger,
    vantrel::Clock& clock = vantrel::SystemClock());

// Starts the worker, which collects at once without waiting for a document. The clock times the worker; it must
// outlive it. When the worker cannot be started the consumer is closed, as the worker would have closed it, and
// the failure returned. The holder stays its owner's.
vantrel::Result<std::shared_ptr<RunnableCollector>> NewStaggeredStartRunnableCollector(
    vantrel::Duration stagger, std::shared_ptr<Collectable> collectable, std::shared_ptr<const Host> host,
    std::shared_ptr<SessionHolder> holder, std::shared_ptr<PackageableConsumer> consumer,
    std::unique_ptr<CollectorBackoff> backoff, vantrel::Logger logger, vantrel::Clock& clock = vantrel::SystemClock());

}  // namespace components
