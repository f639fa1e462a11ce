// The dedicated consumer of the collector kinds that post through a worker of their own (host logs, profiler,
// top, shard chunks): a hand-off of 1 and one worker that packages each result, takes its URL and posts it,
// logging and dropping a result that fails either step. Nothing is retried.
//
//   const PingConsumerKind& kind = ...;   // the kind's texts, fixed for the life of the process
//   auto [consumer, err] = newDedicatedPingConsumer(kind, settings, server, marshaler, compressor, logger);
//
// Consume runs on the kind's collector worker and waits without limit while a result is queued and the worker is
// still busy with the one before, so a slow central server delays that host's next collection of the kind; no
// result is dropped for lack of room. Close (from the same collector worker) lets the worker post what is queued
// and end. One thread per consumer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "monitoring-agent/components/link/compressor.h"
#include "monitoring-agent/components/link/consumer.h"
#include "monitoring-agent/components/link/marshaler.h"
#include "monitoring-agent/components/link/packageable.h"
#include "monitoring-agent/components/link/server.h"
#include "monitoring-agent/components/settings/agent_params.h"
#include "vantrel/chan.h"
#include "vantrel/logger.h"

namespace components {

// What one kind's consumer says. The formats are fixed texts.
struct PingConsumerKind {
  // The worker's name.
  const char* workerName;
  // The prefixes of the consumer's and the collector's loggers made by the kind's default constructor; each takes
  // the host's registry key.
  const char* consumerLoggerFormat;
  const char* collectorLoggerFormat;
  // Debug line on receipt, with the count that receivedCount gives for the result.
  const char* receivedFormat;
  int64_t (*receivedCount)(const Packageable& payload);
  // A packaging failure is logged at error level with the error's call sites after the message (Stackf), or,
  // when packagingFailureWithStack is false, with the error's text as the format's one argument (Logf).
  const char* packagingFailureFormat;
  bool packagingFailureWithStack;
  // A post failure is logged at error level with the error's call sites after the message.
  const char* postFailureFormat;
};

class dedicatedPingConsumer final : public PackageableConsumer {
 public:
  using Handoff = vantrel::Chan<std::shared_ptr<Packageable>>;

  dedicatedPingConsumer(const PingConsumerKind& kind, std::shared_ptr<Handoff> handoff, vantrel::Logger logger)
      : kind(kind), handoff(std::move(handoff)), logger(std::move(logger)) {}

  // The worker handles what is still queued (one result at most), then ends.
  void Close() override { handoff->Close(); }
  // Logs the kind's received line (debug), then queues the result, waiting without limit for room.
  void Consume(std::shared_ptr<Packageable> payload) override;

 private:
  const PingConsumerKind& kind;
  const std::shared_ptr<Handoff> handoff;
  const vantrel::Logger logger;
};

// Makes the hand-off of 1 and the consumer and starts its worker; the failure to start it. kind must outlive the
// worker (a static).
vantrel::Result<std::shared_ptr<PackageableConsumer>> newDedicatedPingConsumer(
    const PingConsumerKind& kind, ConsumerSettings settings, std::shared_ptr<Server> server,
    std::shared_ptr<Marshaler> marshaler, std::shared_ptr<Compressor> compressor, vantrel::Logger logger);

// What a kind's default constructor makes before its collector: the consumer, logging under the kind's consumer
// prefix, and the collector's logger; both loggers also write to the server link.
// The consumer is absent, and err says why, when its worker cannot be started.
struct DefaultDedicatedConsumer {
  std::shared_ptr<PackageableConsumer> consumer;
  vantrel::Logger collectorLogger;
  vantrel::Error err;
};
DefaultDedicatedConsumer newDefaultDedicatedConsumer(const PingConsumerKind& kind, const std::string& hostKey,
                                                     ConsumerSettings settings, std::shared_ptr<Server> server,
                                                     std::shared_ptr<Marshaler> marshaler,
                                                     std::shared_ptr<Compressor> compressor);

}  // namespace components
