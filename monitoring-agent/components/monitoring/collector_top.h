// Top: each collection runs {top: 1} on "admin" of a data-bearing host whose top flag is set and hands the reply,
// byte for byte, to the kind's dedicated consumer, which packages and posts it on a worker of its own.
//
//   auto [collector, err] =
//       NewDefaultTopCollector(host, holder, settings.ConsumerSettings, server, marshaler, compressor);
//
// Two threads per collector: the RunnableCollector's worker and the consumer's worker. The consumer's queue holds
// one result, so a slow central server delays the host's next top collection; nothing is dropped for lack of room.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "monitoring-agent/components/link/compressor.h"
#include "monitoring-agent/components/link/conf.h"
#include "monitoring-agent/components/link/consumer.h"
#include "monitoring-agent/components/link/marshaler.h"
#include "monitoring-agent/components/link/packageable.h"
#include "monitoring-agent/components/link/server.h"
#include "monitoring-agent/components/monitoring/collector_scheduling.h"
#include "monitoring-agent/components/sessions/context.h"
#include "monitoring-agent/components/sessions/holder.h"
#include "monitoring-agent/components/settings/agent_params.h"
#include "vantrel/chan.h"
#include "vantrel/clock.h"
#include "vantrel/logger.h"
#include "vexo/bson/raw.h"

namespace components {

// One host's top reply.
class Top final : public Packageable {
 public:
  // True when there is no reply.
  bool Empty() const override { return Reply.IsEmpty(); }
  // The zlib stream of {hosts: {"host:port": {host, port, top: reply}}}.
  vantrel::Result<std::string> Package(Marshaler& marshaler, Compressor& compressor) override;
  std::string Url(const ConsumerSettings& settings) const override { return settings.TopUrl(); }
  std::string TypeName() const override { return "*components.Top"; }

  // The host's registry key ("host:port"), configured host name and port.
  std::string hostnameAndPort;
  std::string hostname;
  int64_t port = 0;
  // The reply as received (wire name top).
  vexo::bson::RawDocument Reply;
};

class TopCollectable final : public Collectable {
 public:
  TopCollectable(std::shared_ptr<const Host> host, vantrel::Logger logger)
      : host(std::move(host)), logger(std::move(logger)) {}

  // {top: 1} on "admin"; the error (with call sites) "Failure from top command: Err: %v".
  vantrel::Result<std::shared_ptr<Packageable>> Collect(SessionContextPtr context) override;
  // The host's top interval.
  int64_t Interval(const std::shared_ptr<const Host>& host) override;
  std::string Name() const override { return "top"; }

 private:
  const std::shared_ptr<const Host> host;
  const vantrel::Logger logger;
};

// The dedicated consumer: a queue of one result and one worker that packages and posts each, without retry.
class TopPingConsumer final : public PostingConsumer {
 public:
  using PostingConsumer::PostingConsumer;

  // Logs "Received top response of %d bytes" (debug), then queues the result, waiting without limit for room.
  void Consume(std::shared_ptr<Packageable> payload) override;
};

// Makes the consumer with its queue of one and starts its worker, which logs "Failure packaging top ping." and
// "Failure sending top ping to Server." (error, with the cause) and drops the result; the failure to start it.
vantrel::Result<std::shared_ptr<PackageableConsumer>> newTopPingConsumer(ConsumerSettings settings,
                                                                         std::shared_ptr<Server> server,
                                                                         std::shared_ptr<Marshaler> marshaler,
                                                                         std::shared_ptr<Compressor> compressor,
                                                                         vantrel::Logger logger);

// Starts the collector: the bimodal back-off (cliff 30, then 300 s) and a random stagger below 10 s before the
// first timed collection. A collector that cannot be started closes the consumer. The clock must outlive the
// worker.
vantrel::Result<std::shared_ptr<Collector>> newTopCollector(std::shared_ptr<const Host> host,
                                                            std::shared_ptr<SessionHolder> holder,
                                                            std::shared_ptr<PackageableConsumer> consumer,
                                                            vantrel::Logger logger,
                                                            vantrel::Clock& clock = vantrel::SystemClock());

// The host monitor's constructor: the loggers "metadata.top.consumer-HOST:PORT" and "metadata.top.collector-
// HOST:PORT" over the server link, the consumer, then the collector; when either cannot be started, nothing of
// the two is left running and the failure is returned.
vantrel::Result<std::shared_ptr<Collector>> NewDefaultTopCollector(
    std::shared_ptr<const Host> host, std::shared_ptr<SessionHolder> holder, const ConsumerSettings& consumerSettings,
    std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler, std::shared_ptr<Compressor> compressor,
    vantrel::Clock& clock = vantrel::SystemClock());

}  // namespace components
