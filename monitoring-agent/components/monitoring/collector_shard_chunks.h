// The shard-chunk collector: a cluster monitor runs one for each router listed in the configuration document's
// chunks. Each interval it checks that the host still answers as a router, reads the namespace and shard of every
// chunk in the cluster's config.chunks through it, and counts the chunks per (namespace, shard) pair, pairs in the
// order they first appear. The counts go to the collector's own consumer, which posts them to a URL that carries
// the cluster's id.
//
//   auto [collector, err] = NewDefaultShardChunksCollector(router, holder, consumerSettings, server, marshaler,
//                                                          compressor);
//
// Two workers per router: the collector's and its consumer's; a hand-off of 1 between them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
#include "vantrel/errors.h"
#include "vantrel/logger.h"
#include "vexo/bson/bson.h"

namespace components {

// A collection holds at most this many distinct (namespace, shard) pairs, and at most this many bytes of their
// texts; a walk that would hold more fails. A cluster has one pair per sharded collection and shard holding chunks
// of it, thousands in a large one: the bounds are far above that and keep what a router can make the agent hold
// to about a hundred megabytes.
inline constexpr size_t kMaxShardChunkPairs = 100'000;
inline constexpr size_t kMaxShardChunkPairTextBytes = size_t{16} << 20;

// The projection of the chunks query, {ns: 1, shard: 1}: only those (and the document id) travel.
const vexo::bson::RawDocument& shardChunksProjection();

// One (namespace, shard) pair and its number of chunks; every field is always written, count as a 64-bit integer.
struct ShardChunkCount {
  int64_t Count = 0;
  std::string NS;
  std::string Shard;
};
void EncodeFields(vexo::bson::DocumentBuilder& b, const ShardChunkCount& count);

// One collection's counts for one cluster, through one router.
class ShardChunks final : public Packageable {
 public:
  // The router's parent cluster id as 24 lower-case hexadecimal digits; empty when the router has none.
  std::string clusterId;
  std::string hostnameAndPort;
  std::string hostname;
  int64_t port = 0;
  vexo::bson::Document IsMaster;
  // One entry per distinct pair, in order of first appearance.
  std::vector<ShardChunkCount> Counts;

  bool Empty() const override { return Counts.empty(); }
  // The plain BSON of {hosts: {hostnameAndPort: {host, port, shardChunkCounts}}}, each count compressed into a
  // section of its own, in order; the first failure ends packaging with no body.
  vantrel::Result<std::string> Package(Marshaler& marshaler, Compressor& compressor) override;
  // The shard-chunk URL with the cluster id.
  std::string Url(const ConsumerSettings& settings) const override { return settings.ShardChunksUrl(clusterId); }
  std::string TypeName() const override { return "*components.ShardChunks"; }
};

class ShardChunksCollectable final : public Collectable {
 public:
  ShardChunksCollectable(std::shared_ptr<const Host> host, vantrel::Logger logger)
      : inForce(std::move(host)), logger(std::move(logger)) {}

  // The counts, counted anew each time, for the record in force. A record without a cluster id is not walked (its
  // counts could go to no cluster): an empty result, and the warning "Not collecting shard chunks of `%v`: the host
  // has no parent cluster id." once each time a record in force loses its id. A host that no longer answers as a
  // router only logs "Cannot collect shard chunks from `%v`. Is no longer a quarns." (warn) and gives an empty
  // result; so does a walk that Stop ended. Errors (StackErrors): "Failure on isMaster command: Err: %v",
  // "Failure while querying chunks. Err: `%v`" (the counts so far are dropped), also past the bounds above.
  vantrel::Result<std::shared_ptr<Packageable>> Collect(SessionContextPtr context) override;
  // The given host's chunks interval; the host becomes the record in force.
  int64_t Interval(const std::shared_ptr<const Host>& newest) override;
  std::string Name() const override { return "shard chunks"; }
  // Ends a walk under way before its next document, and every later one at once. Safe from any thread.
  void Stop() { stopped.store(true, std::memory_order_relaxed); }

 private:
  // Whether the record has a cluster id; logs when that changed since the last collection.
  bool HasClusterId(const Host& record);

  // The record the collector was made with, then the newest one Interval saw: its cluster id, name and port fill
  // the result.
  std::shared_ptr<const Host> inForce;
  bool hadClusterId = true;
  std::atomic<bool> stopped{false};
  const vantrel::Logger logger;
};

// The collector's own consumer: a hand-off of 1 and one worker that packages and posts each result, without retry.
class ShardChunksPingConsumer final : public PackageableConsumer {
 public:
  using Handoff = vantrel::Chan<std::shared_ptr<ShardChunks>>;

  ShardChunksPingConsumer(std::shared_ptr<Handoff> handoff, vantrel::Logger logger)
      : handoff(std::move(handoff)), logger(std::move(logger)) {}

  // The worker posts what is queued already, then ends.
  void Close() override { handoff->Close(); }
  // Logs "Received shard chunks response with %d namespace/shard pairs" (debug), then queues the result, waiting
  // without limit for room. Any other payload is dropped with a warning.
  void Consume(std::shared_ptr<Packageable> payload) override;

 private:
  const std::shared_ptr<Handoff> handoff;
  const vantrel::Logger logger;
};

// Makes the consumer and starts its worker; the failure to start it. Failures are logged and the result dropped:
// "Failure packaging shard chunks ping.", "Failure sending shard chunks ping to Server.". A result without a
// cluster id is not posted (its URL would name no cluster); a warning says so.
vantrel::Result<std::shared_ptr<PackageableConsumer>> newShardChunksPingConsumer(ConsumerSettings settings,
                                                                                 std::shared_ptr<Server> server,
                                                                                 std::shared_ptr<Marshaler> marshaler,
                                                                                 std::shared_ptr<Compressor> compressor,
                                                                                 vantrel::Logger logger);

// The collector over the collectable: no-op back-off (every pause is the chunks interval), a random stagger below
// 10 seconds. Its Close also ends a walk under way, so that a cursor that never ends cannot keep the worker and
// its connection. A collector that cannot be started closes the consumer. The clock must outlive the worker.
vantrel::Result<std::shared_ptr<Collector>> newShardChunksCollector(std::shared_ptr<const Host> host,
                                                                    std::shared_ptr<SessionHolder> holder,
                                                                    std::shared_ptr<PackageableConsumer> consumer,
                                                                    vantrel::Logger logger,
                                                                    vantrel::Clock& clock = vantrel::SystemClock());

// The cluster monitor's collector: the loggers "cluster.chunks.consumer-<host:port>" and
// "cluster.chunks.collector-<host:port>" (over the server link), the consumer and the collector. Both workers
// start now; the first collection runs at once. When either cannot be started, nothing of the two is left
// running and the failure is returned. The clock must outlive the collector's worker.
vantrel::Result<std::shared_ptr<Collector>> NewDefaultShardChunksCollector(
    std::shared_ptr<const Host> record, std::shared_ptr<SessionHolder> holder, const ConsumerSettings& consumerSettings,
    std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler, std::shared_ptr<Compressor> compressor,
    vantrel::Clock& clock = vantrel::SystemClock());

}  // namespace components
