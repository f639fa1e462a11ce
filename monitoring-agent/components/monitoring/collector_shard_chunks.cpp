/*
 * Counts, for one router host, how many chunks in the cluster's config.chunks belong to each
 * (namespace, shard) pair, and hands the counts to a consumer that posts them. The collectable
 * keeps the newest host record that Interval gives it. Collect checks that record's cluster id,
 * confirms the host still replies as a router, then walks a cursor over the projected chunks. It
 * looks up each pair in a hash map by views and appends new pairs to the result's Counts in
 * first-seen order. A stop flag shared with the collector wrapper ends a walk early, and the
 * consumer's single worker reads a hand-off of one, packages each result and posts it to a URL
 * built from the cluster id.
 */
#include "monitoring-agent/components/monitoring/collector_shard_chunks.h"

#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "monitoring-agent/components/monitoring/collector_status_metrics.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "vantrel/worker.h"

namespace components {

namespace bson = vexo::bson;
using vantrel::Level;

namespace {

// Room reserved in Counts before the walk; a cluster with more pairs only makes the vector grow.
constexpr size_t kExpectedPairs = 100;
// Room reserved in the lookup map, above kExpectedPairs, so that the usual number of pairs fits
// without a rehash.
constexpr size_t kPairLookupRoom = 128;

// A pair is its two texts, never a joined string: ("db.ab", "c") and ("db.a", "bc") differ. The lookup is by
// views into the chunk document, so that a pair already held costs no copy of its texts.
struct ChunkPairView {
  std::string_view ns;
  std::string_view shard;
};

// The map's owned key holds copies of the texts, not views into Counts, so Counts growing past its
// reserve and moving its strings cannot leave a key pointing at freed text.
struct ChunkPair {
  std::string ns;
  std::string shard;
};

// Transparent hashing lets find take a ChunkPairView straight from the chunk document. Both
// overloads must give equal texts the same hash, so the owned overload hashes a view of its own
// strings.
struct ChunkPairHash {
  using is_transparent = void;
  size_t operator()(const ChunkPairView& pair) const {
    const size_t ns = std::hash<std::string_view>{}(pair.ns);
    // Mixes the shard hash with shifted copies of the namespace hash, so the two texts are not
    // interchangeable: ("a", "b") and ("b", "a") usually hash differently.
    return ns ^ (std::hash<std::string_view>{}(pair.shard) + 0x9e3779b97f4a7c15ULL + (ns << 6) + (ns >> 2));
  }
  size_t operator()(const ChunkPair& pair) const { return (*this)(ChunkPairView{pair.ns, pair.shard}); }
};

struct ChunkPairEqual {
  using is_transparent = void;
  // Compares any mix of ChunkPair and ChunkPairView field by field, as the transparent find
  // requires.
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a.ns == b.ns && a.shard == b.shard;
  }
};

// An element's text, a view into the document; empty when the element is absent or holds no text.
std::string_view TextOf(const bson::RawDocument& document, std::string_view key) {
  std::optional<bson::ElementView> element = document.Find(key);
  // A chunk lacking ns or shard, or holding a non-string there, is counted under an empty text:
  // two chunks with ns "db.c" and no shard both count into ("db.c", "").
  if (!element || element->kind() != bson::Kind::kString) return {};
  return element->String();
}

}  // namespace

const bson::RawDocument& shardChunksProjection() {
  // Built on the first call and shared afterwards; a function-local static is initialised once
  // even when the first calls are concurrent.
  static const bson::RawDocument projection = [] {
    bson::DocumentBuilder builder;
    builder.AppendInt32("ns", 1).AppendInt32("shard", 1);
    return builder.FinishRaw().value;
  }();
  return projection;
}

// The encoded document's field order follows these calls: count, ns, shard.
void EncodeFields(bson::DocumentBuilder& b, const ShardChunkCount& count) {
  bson::PutInt64(b, "count", count.Count);
  bson::Put(b, "ns", count.NS);
  bson::Put(b, "shard", count.Shard);
}

vantrel::Result<std::string> ShardChunks::Package(Marshaler& marshaler, Compressor& compressor) {
  HostSection section;
  section.Host = hostname;
  section.Port = port;
  section.ShardChunkCounts.reserve(Counts.size());
  for (const ShardChunkCount& count : Counts) {
    // Each count becomes its own compressed section; the first failure returns with no body and
    // drops the sections already built.
    auto [compressed, err] = toCompressedBinary(count, marshaler, compressor);
    if (err) return {"", err};
    section.ShardChunkCounts.push_back(std::move(compressed));
  }
  return sectionedHostBody(hostnameAndPort, std::move(section), HostPingGroup::Hosts, marshaler);
}

int64_t ShardChunksCollectable::Interval(const std::shared_ptr<const Host>& newest) {
  // A null record keeps the previous one in force, so Collect still has a host to read; the
  // interval returned is then 0, as it is for a record without intervals.
  if (newest) inForce = newest;
  return newest && newest->Intervals ? newest->Intervals->Chunks : 0;
}

bool ShardChunksCollectable::HasClusterId(const Host& record) {
  const bool has = !record.ParentClusterId.IsZero();
  // hadClusterId starts true, so a first record with an id logs nothing while a first record
  // without one warns at once; after that only a change logs, not every collection.
  if (has == hadClusterId) return has;
  hadClusterId = has;
  if (has) {
    logger.Logf(Level::Info, "Collecting shard chunks of `%v` for the parent cluster id %v.", record.HostnameAndPort(),
                record.ParentClusterId.Hex());
  } else {
    logger.Logf(Level::Warn, "Not collecting shard chunks of `%v`: the host has no parent cluster id.",
                record.HostnameAndPort());
  }
  return has;
}

vantrel::Result<std::shared_ptr<Packageable>> ShardChunksCollectable::Collect(SessionContextPtr context) {
  const std::shared_ptr<const Host> host = inForce;
  auto result = std::make_shared<ShardChunks>();
  // The host names are filled in before the cluster-id check, so that even the empty result names
  // its host.
  result->hostnameAndPort = host->HostnameAndPort();
  result->hostname = host->Hostname;
  result->port = host->Port;
  if (!HasClusterId(*host)) return {result, nullptr};
  result->clusterId = host->ParentClusterId.Hex();

  // A missing context or session fails the collection under the isMaster error text, before any
  // command runs.
  const vexo::SessionPtr session = context ? context->GetSession() : nullptr;
  if (!session) {
    return {nullptr, vantrel::NewStackError("Failure on isMaster command: Err: %v", "no database session")};
  }
  result->Counts.reserve(kExpectedPairs);

  if (vantrel::Error err = session->Run("admin", vexo::Command(isMasterCommand()), &result->IsMaster)) {
    return {nullptr, vantrel::NewStackError("Failure on isMaster command: Err: %v", err)};
  }
  if (!IsRouterReply(result->IsMaster)) {
    logger.Logf(Level::Warn, "Cannot collect shard chunks from `%v`. Is no longer a quarns.", result->hostnameAndPort);
    return {result, nullptr};
  }

  // Maps each pair to its index in result->Counts, so that later chunks of a known pair only
  // increment an existing count.
  std::unordered_map<ChunkPair, size_t, ChunkPairHash, ChunkPairEqual> positions;
  positions.reserve(kPairLookupRoom);
  // The sum of the text lengths of distinct pairs; repeats of a pair add nothing.
  size_t pairTextBytes = 0;
  vantrel::Error overBound;
  vexo::Iter chunks = session->Find("config", "chunks").Select(shardChunksProjection()).Iter();
  bson::RawDocument chunk;
  // The stop flag is read before each Next, so a Stop is seen only between documents.
  while (!stopped.load(std::memory_order_relaxed) && chunks.Next(&chunk)) {
    const ChunkPairView pair{TextOf(chunk, "ns"), TextOf(chunk, "shard")};
    auto position = positions.find(pair);
    if (position == positions.end()) {
      // The bytes are added before either check, so the pair that crosses the byte bound counts
      // toward it: with 10 bytes of room left, a new pair of 12 text bytes fails the walk.
      pairTextBytes += pair.ns.size() + pair.shard.size();
      // The check runs only for a new pair and before it is added, so exactly kMaxShardChunkPairs
      // pairs can be held; the next new pair fails the walk, while more chunks of held pairs still
      // count.
      if (positions.size() == kMaxShardChunkPairs) {
        overBound = vantrel::Errorf("more than %d distinct namespace/shard pairs", kMaxShardChunkPairs);
        break;
      }
      if (pairTextBytes > kMaxShardChunkPairTextBytes) {
        overBound = vantrel::Errorf("more than %d bytes of namespace/shard pair text", kMaxShardChunkPairTextBytes);
        break;
      }
      // Counts takes the pair first, then the map gets a key copied from that entry together with
      // its index, Counts.size() - 1: the third distinct pair gets index 2.
      result->Counts.push_back(ShardChunkCount{0, std::string(pair.ns), std::string(pair.shard)});
      position = positions.emplace(ChunkPair{result->Counts.back().NS, result->Counts.back().Shard},
                                   result->Counts.size() - 1)
                     .first;
    }
    ++result->Counts[position->second].Count;
  }
  // Kills the cursor when the walk ended early.
  vantrel::Error err = chunks.Close();
  // A closed collector's connection may be going away under the walk: that is no failure to report.
  if (stopped.load(std::memory_order_relaxed)) {
    logger.Logf(Level::Info, "Stopped counting shard chunks of `%v`: the collector was closed.",
                result->hostnameAndPort);
    result->Counts.clear();
    return {result, nullptr};
  }
  // A bound error replaces any cursor error from Close, so the reported cause is the bound.
  if (overBound) err = overBound;
  if (err) return {nullptr, vantrel::NewStackError("Failure while querying chunks. Err: `%v`", err)};
  return {result, nullptr};
}

void ShardChunksPingConsumer::Consume(std::shared_ptr<Packageable> payload) {
  // Only ShardChunks results are accepted; any other Packageable is dropped with a warning.
  auto chunks = std::dynamic_pointer_cast<ShardChunks>(payload);
  if (!chunks) {
    logger.Logf(Level::Warn, "Dropping %T entry: only shard chunks are posted here.", payload);
    return;
  }
  logger.Logf(Level::Debug, "Received shard chunks response with %d namespace/shard pairs", chunks->Counts.size());
  // Send waits while the one-slot hand-off is full, so the collector can run at most one result
  // ahead of the poster.
  handoff->Send(std::move(chunks));
}

vantrel::Result<std::shared_ptr<PackageableConsumer>> newShardChunksPingConsumer(ConsumerSettings settings,
                                                                                 std::shared_ptr<Server> server,
                                                                                 std::shared_ptr<Marshaler> marshaler,
                                                                                 std::shared_ptr<Compressor> compressor,
                                                                                 vantrel::Logger logger) {
  // Capacity 1: at most one result waits while the worker packages and posts another.
  auto handoff = std::make_shared<ShardChunksPingConsumer::Handoff>(1);
  auto consumer = std::make_shared<ShardChunksPingConsumer>(handoff, logger);
  auto post = [handoff, settings = std::move(settings), server = std::move(server), marshaler = std::move(marshaler),
               compressor = std::move(compressor), logger = std::move(logger)] {
    // The agent identity is read once, when the worker starts, and is used for every post.
    const AgentParams identity = settings.AgentParams();
    // Receive yields nothing once the hand-off is closed and drained, which ends the worker;
    // results already queued are still posted first.
    while (std::optional<std::shared_ptr<ShardChunks>> chunks = handoff->Receive()) {
      if (!*chunks) continue;
      if ((*chunks)->clusterId.empty()) {
        logger.Logf(Level::Warn, "Not posting shard chunks of `%v`: the host has no parent cluster id.",
                    (*chunks)->hostnameAndPort);
        continue;
      }
      // Failures here and on the post are logged and the result is dropped; nothing is retried.
      auto [body, err] = (*chunks)->Package(*marshaler, *compressor);
      if (err) {
        logger.Stackf(Level::Error, err, "Failure packaging shard chunks ping.");
        continue;
      }
      if (vantrel::Error postErr = server->Post((*chunks)->Url(settings), identity.GroupId, identity.Key, body)) {
        logger.Stackf(Level::Error, postErr, "Failure sending shard chunks ping to Server.");
      }
    }
  };
  // If the worker cannot start, the caller gets only the error, and the consumer and its hand-off
  // are released.
  if (vantrel::Error err = vantrel::TryStartWorker("chunks post", std::move(post))) return {nullptr, err};
  return {consumer, nullptr};
}

namespace {

// Closing stops the collectable's walk too: a RunnableCollector only sees its Close at its next wait, which a
// walk that never ends would never reach.
class shardChunksCollector final : public Collector {
 public:
  shardChunksCollector(std::shared_ptr<Collector> runnable, std::shared_ptr<ShardChunksCollectable> collectable)
      : runnable(std::move(runnable)), collectable(std::move(collectable)) {}

  // The order matters: the stop flag is set before the runnable's Close, so that a walk under way
  // ends at its next document instead of holding the runnable.
  vantrel::Error Close() override {
    collectable->Stop();
    return runnable->Close();
  }
  // Configuration updates go to the runnable unchanged.
  void Update(std::shared_ptr<const Conf> conf) override { runnable->Update(std::move(conf)); }

 private:
  const std::shared_ptr<Collector> runnable;
  const std::shared_ptr<ShardChunksCollectable> collectable;
};

}  // namespace

vantrel::Result<std::shared_ptr<Collector>> newShardChunksCollector(std::shared_ptr<const Host> host,
                                                                    std::shared_ptr<SessionHolder> holder,
                                                                    std::shared_ptr<PackageableConsumer> consumer,
                                                                    vantrel::Logger logger, vantrel::Clock& clock) {
  // The same collectable goes to the runnable and to the wrapper, so the wrapper's Close can set
  // the stop flag that the walk reads.
  auto collectable = std::make_shared<ShardChunksCollectable>(host, logger);
  auto [runnable, err] = NewRunnableCollector(collectable, std::move(host), std::move(holder), std::move(consumer),
                                              NewNoopCollectorBackoff(), std::move(logger), clock);
  if (err) return {nullptr, err};
  return {std::make_shared<shardChunksCollector>(std::move(runnable), std::move(collectable)), nullptr};
}

vantrel::Result<std::shared_ptr<Collector>> NewDefaultShardChunksCollector(
    std::shared_ptr<const Host> record, std::shared_ptr<SessionHolder> holder, const ConsumerSettings& consumerSettings,
    std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler, std::shared_ptr<Compressor> compressor,
    vantrel::Clock& clock) {
  // The consumer is made first because the collector needs it; if the consumer fails, the function
  // returns before any collector exists.
  const std::string key = record->HostnameAndPort();
  vantrel::Logger consumerLogger = DefaultLogger(vantrel::Sprintf("cluster.chunks.consumer-%v", key), {server});
  auto [consumer, err] = newShardChunksPingConsumer(consumerSettings, server, std::move(marshaler),
                                                    std::move(compressor), std::move(consumerLogger));
  if (err) return {nullptr, err};
  vantrel::Logger collectorLogger = DefaultLogger(vantrel::Sprintf("cluster.chunks.collector-%v", key), {server});
  return newShardChunksCollector(std::move(record), std::move(holder), std::move(consumer),
                                 std::move(collectorLogger), clock);
}

}  // namespace components
