/*
 * Starts the worker that drains a kind's ping hand-off. Each result is packaged with the marshaler
 * and compressor, then posted once to the result's own URL with the agent's group id and key. The
 * loop ends when Receive yields nothing, which the header ties to Close after the queued results
 * have been taken.
 */
#include "monitoring-agent/components/collector_ping_consumer.h"

#include <optional>
#include <utility>

#include "monitoring-agent/components/agent_params.h"
#include "vantrel/worker.h"

namespace components {

void StartPingPoster(const std::string& kind, std::shared_ptr<PingHandoff> handoff, ConsumerSettings settings,
                     std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler,
                     std::shared_ptr<Compressor> compressor, vantrel::Logger logger) {
  vantrel::StartWorker(kind + " post", [kind, handoff = std::move(handoff), settings = std::move(settings),
                                        server = std::move(server), marshaler = std::move(marshaler),
                                        compressor = std::move(compressor), logger = std::move(logger)] {
    // The identity is read once, before the loop, and reused for every post.
    const AgentParams identity = settings.AgentParams();
    while (std::optional<std::shared_ptr<Packageable>> payload = handoff->Receive()) {
      // A null result is skipped rather than dereferenced.
      if (!*payload) continue;
      auto [body, err] = (*payload)->Package(*marshaler, *compressor);
      // A packaging or posting failure is logged and that result dropped; the loop goes on with
      // the next one.
      if (err) {
        logger.Stackf(vantrel::Level::Error, err, "Failure packaging %s ping.", kind);
        continue;
      }
      if (vantrel::Error post_err = server->Post((*payload)->Url(settings), identity.GroupId, identity.Key, body)) {
        logger.Stackf(vantrel::Level::Error, post_err, "Failure sending %s ping to Server.", kind);
      }
    }
  });
}

}  // namespace components
