// The posting side of a kind's dedicated consumer: one worker that takes each result from a hand-off, packages it
// and posts it to the result's URL, once and without retry. The consumer's Consume puts results into the hand-off
// and its Close closes it; the worker posts what is still queued, then ends.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "monitoring-agent/components/compressor.h"
#include "monitoring-agent/components/consumer.h"
#include "monitoring-agent/components/marshaler.h"
#include "monitoring-agent/components/packageable.h"
#include "monitoring-agent/components/server.h"
#include "vantrel/chan.h"
#include "vantrel/logger.h"

namespace components {

using PingHandoff = vantrel::Chan<std::shared_ptr<Packageable>>;

// The consumer side: Consume (each kind's own, which logs the result) queues into the hand-off, waiting without
// limit for room; Close lets the poster post what is still queued and end.
class PingConsumer : public PackageableConsumer {
 public:
  using Handoff = PingHandoff;

  PingConsumer(std::shared_ptr<Handoff> handoff, vantrel::Logger logger)
      : handoff(std::move(handoff)), logger(std::move(logger)) {}

  void Close() override { handoff->Close(); }

 protected:
  const std::shared_ptr<Handoff> handoff;
  const vantrel::Logger logger;
};

// Starts the worker. Failures are logged at error level with the cause, "Failure packaging KIND ping." and
// "Failure sending KIND ping to Server.", and drop that result.
void StartPingPoster(const std::string& kind, std::shared_ptr<PingHandoff> handoff, ConsumerSettings settings,
                     std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler,
                     std::shared_ptr<Compressor> compressor, vantrel::Logger logger);

}  // namespace components
