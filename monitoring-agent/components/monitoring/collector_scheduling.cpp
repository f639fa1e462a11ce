/*
 * Runs a Collectable on a worker thread of its own. The worker collects once at start, then waits
 * on either a deadline timer or the configuration queue, and collects each time the timer fires.
 * The back-off turns the host's interval into each pause, and OnFailure and OnSuccess move it
 * between the interval and the cliff duration. RunnableCollector is the owner's side: it shares
 * only the capacity-one queue with the worker, filling it with Update and closing it with Close.
 * The worker takes a closed queue as the signal to stop its timer, close the consumer and drop its
 * lazily opened, cached context.
 */
#include "monitoring-agent/components/monitoring/collector_scheduling.h"

#include <utility>

#include "monitoring-agent/components/process/metric.h"
#include "vantrel/random.h"
#include "vantrel/worker.h"

namespace components {

using vantrel::Duration;
using vantrel::Level;

vantrel::Duration bimodalCollectorBackoff::NextPause(int64_t intervalMillis) {
  // With a cliff of 30, errors 0 to 29 give the interval, and from 30 on every pause is 300
  // seconds until a success resets the count.
  if (errors >= ErrorsCliff) return CliffDuration;
  return MillisToDuration(intervalMillis);
}

void bimodalCollectorBackoff::OnFailure() {
  // The cap keeps errors at ErrorsCliff, so a long outage cannot overflow the count.
  if (errors < ErrorsCliff) ++errors;
}

bool bimodalCollectorBackoff::OnSuccess() {
  // A success after no failures is not a heal and changes nothing.
  if (errors <= 0) return false;
  errors = 0;
  return true;
}

vantrel::Duration noopCollectorBackoff::NextPause(int64_t intervalMillis) { return MillisToDuration(intervalMillis); }

std::unique_ptr<CollectorBackoff> NewBimodalCollectorBackoff(int64_t errorsCliff) {
  return std::make_unique<bimodalCollectorBackoff>(errorsCliff, kCollectorCliffDuration);
}

std::unique_ptr<CollectorBackoff> NewNoopCollectorBackoff() { return std::make_unique<noopCollectorBackoff>(); }

bool ReplaceWaitingConf(ConfQueue& queue, std::shared_ptr<const Conf> conf) {
  // The take must come before Send: with capacity one, a document still waiting would make Send
  // block.
  const bool replaced = queue.TryReceive().ok();
  queue.Send(std::move(conf));
  return replaced;
}

namespace {

Duration SaturatingAdd(Duration a, Duration b) {
  int64_t sum = 0;
  // Overflow is only possible when both operands have the same sign, so b's sign decides the side:
  // Duration::max() plus 5 seconds stays Duration::max().
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) return b.count() > 0 ? Duration::max() : Duration::min();
  return Duration(sum);
}

// Everything only the worker touches.
class collectorWorker {
 public:
  collectorWorker(Duration stagger, std::shared_ptr<ConfQueue> confUpdate, std::shared_ptr<Collectable> collectable,
                  std::shared_ptr<const Host> host, std::shared_ptr<SessionHolder> holder,
                  std::shared_ptr<PackageableConsumer> consumer, std::unique_ptr<CollectorBackoff> backoff,
                  vantrel::Logger logger, vantrel::Clock& clock)
      : stagger(stagger),
        confUpdate(std::move(confUpdate)),
        collectable(std::move(collectable)),
        host(std::move(host)),
        holder(std::move(holder)),
        consumer(std::move(consumer)),
        backoff(std::move(backoff)),
        logger(std::move(logger)),
        clock(clock),
        timer(clock) {}

  void Run();

 private:
  // NextPause of the interval of the host record in force.
  Duration takePause();
  // One collection: a context when none is cached, Collect, the hand-off of a non-empty result.
  vantrel::Error collect();
  // Makes the document's record of this host the record in force; true when its connection parameters changed,
  // which drops the cached context. A document without the record keeps the record in force.
  bool adopt(const Conf& conf);
  void dropContext();
  void cleanUp();

  const Duration stagger;
  const std::shared_ptr<ConfQueue> confUpdate;
  const std::shared_ptr<Collectable> collectable;
  std::shared_ptr<const Host> host;
  const std::shared_ptr<SessionHolder> holder;
  SessionContextPtr context;
  const std::shared_ptr<PackageableConsumer> consumer;
  const std::unique_ptr<CollectorBackoff> backoff;
  const vantrel::Logger logger;
  vantrel::Clock& clock;
  vantrel::DeadlineTimer timer;
};

Duration collectorWorker::takePause() {
  const Duration pause = backoff->NextPause(collectable->Interval(host));
  // An interval of 0 gives NextPause 0, which becomes 1 second here.
  return pause <= Duration::zero() ? kMinCollectorPause : pause;
}

vantrel::Error collectorWorker::collect() {
  if (!context) {
    // A failed GetContext leaves context empty, so the next collection asks the holder again.
    auto [fresh, err] = holder->GetContext(true);
    if (err) return err;
    context = std::move(fresh);
  }
  auto [payload, err] = collectable->Collect(context);
  // A failed Collect keeps the cached context; only adopt, on a change of connection parameters,
  // drops it.
  if (err) return err;
  // Null or empty payloads never reach the consumer.
  if (payload && !payload->Empty()) consumer->Consume(std::move(payload));
  return nullptr;
}

bool collectorWorker::adopt(const Conf& conf) {
  const auto found = conf.Registry.find(host->HostnameAndPort());
  // A record present but null is treated as absent.
  if (found == conf.Registry.end() || !found->second) return false;
  const bool changed = !found->second->IsDialInfoEquals(*host);
  if (changed) dropContext();
  // The record is replaced even when unchanged, so later intervals come from the newest document.
  host = found->second;
  return changed;
}

void collectorWorker::dropContext() {
  if (!context) return;
  context->Close();
  context.reset();
}

void collectorWorker::cleanUp() {
  // The timer stops first, then the consumer closes, then the context closes.
  timer.Stop();
  consumer->Close();
  dropContext();
}

void collectorWorker::Run() {
  const std::string name = collectable->Name();
  Duration pause = takePause();
  // The first timed collection comes one full pause plus the stagger after start.
  timer.Reset(SaturatingAdd(pause, stagger));

  // The guard runs cleanUp on every return from Run.
  struct CleanUp {
    collectorWorker* worker;
    ~CleanUp() { worker->cleanUp(); }
  } cleanUpOnExit{this};

  // NewRunnableCollector draws staggers below this bound, so its collectors announce their start
  // at debug level.
  if (stagger >= kMaxCollectorStagger) {
    logger.Logf(Level::Info,
                "Starting `%s` collection with %v interval, following an initial %v pause to stagger collection "
                "across hosts.",
                name, ToFixedDurationStr(pause), ToFixedDurationStr(stagger));
  } else {
    logger.Logf(Level::Debug, "Starting `%s` collection with %v interval.", name, ToFixedDurationStr(pause));
  }

  // The back-off hears nothing of the first collection.
  if (vantrel::Error err = collect()) {
    logger.Stackf(Level::Error, err, "Failure during %s collection.", name);
    // Restarts the full pause plus stagger from the moment the failure ended, since the failed
    // collection may have used up part of it.
    timer.Reset(SaturatingAdd(pause, stagger));
  }

  for (;;) {
    vantrel::Received<std::shared_ptr<const Conf>> update;
    // The queue comes first: a closed queue wins over a timer that is due as well.
    if (vantrel::SelectUntil(timer.Deadline(), clock, vantrel::Recv(confUpdate, &update)) == 0) {
      // A closed queue ends Run, and the guard then cleans up.
      if (!update.ok()) return;
      // A null document is ignored. After a change of connection parameters, the timer is
      // shortened to the stagger so that the new parameters are used soon.
      if (*update.value && adopt(**update.value)) {
        logger.Logf(Level::Info, "Connection parameters were updated. Will retry %v after %v.", name,
                    ToFixedDurationStr(stagger));
        timer.Reset(stagger);
      }
      continue;
    }

    const vantrel::SteadyTime started = clock.Now();
    pause = takePause();
    // The timer is reset before collecting, so periods run from one collection's start to the
    // next; an overrun finds the timer already due.
    timer.Reset(pause);
    if (vantrel::Error err = collect()) {
      logger.Stackf(Level::Error, err, "Failure during %s collection. Will retry after %v.", name,
                    ToFixedDurationStr(pause));
      backoff->OnFailure();
    } else if (backoff->OnSuccess()) {
      // After failures the back-off may have given the cliff duration, so the pause is worked out
      // again and the timer restarts from now.
      pause = takePause();
      timer.Reset(pause);
      logger.Logf(Level::Info, "Connection has healed. Resuming normal %v interval for %s.", ToFixedDurationStr(pause),
                  name);
    } else if (const Duration took = clock.Now() - started; took > pause) {
      logger.Logf(Level::Warn, "Metric collection for %s took %v which exceeds time window available %v.", name,
                  ToFixedDurationStr(took), ToFixedDurationStr(pause));
    }
  }
}

}  // namespace

vantrel::Error RunnableCollector::Close() {
  // Only the queue is closed here; the worker does the rest of the shutdown.
  confUpdate->Close();
  return nullptr;
}

void RunnableCollector::Update(std::shared_ptr<const Conf> conf) {
  if (ReplaceWaitingConf(*confUpdate, std::move(conf))) {
    logger.Logf(Level::Debug, "Collector `%v` did not finish since last configuration update.", collectable->Name());
  }
}

vantrel::Result<std::shared_ptr<RunnableCollector>> NewRunnableCollector(
    std::shared_ptr<Collectable> collectable, std::shared_ptr<const Host> host, std::shared_ptr<SessionHolder> holder,
    std::shared_ptr<PackageableConsumer> consumer, std::unique_ptr<CollectorBackoff> backoff, vantrel::Logger logger,
    vantrel::Clock& clock) {
  return NewStaggeredStartRunnableCollector(vantrel::RandomDuration(kMaxCollectorStagger), std::move(collectable),
                                            std::move(host), std::move(holder), std::move(consumer),
                                            std::move(backoff), std::move(logger), clock);
}

vantrel::Result<std::shared_ptr<RunnableCollector>> NewStaggeredStartRunnableCollector(
    vantrel::Duration stagger, std::shared_ptr<Collectable> collectable, std::shared_ptr<const Host> host,
    std::shared_ptr<SessionHolder> holder, std::shared_ptr<PackageableConsumer> consumer,
    std::unique_ptr<CollectorBackoff> backoff, vantrel::Logger logger, vantrel::Clock& clock) {
  auto confUpdate = std::make_shared<ConfQueue>(1);
  // The constructor is private, which make_shared cannot reach, so new is used directly.
  std::shared_ptr<RunnableCollector> collector(new RunnableCollector(confUpdate, collectable, logger));
  auto worker =
      std::make_shared<collectorWorker>(stagger, std::move(confUpdate), std::move(collectable), std::move(host),
                                        std::move(holder), consumer, std::move(backoff), std::move(logger), clock);
  // The thread's lambda holds the only lasting reference to the worker, which therefore lives
  // exactly as long as the thread.
  if (vantrel::Error err = vantrel::TryStartWorker(collector->collectable->Name(), [worker] { worker->Run(); })) {
    consumer->Close();
    return {nullptr, err};
  }
  return {collector, nullptr};
}

}  // namespace components
