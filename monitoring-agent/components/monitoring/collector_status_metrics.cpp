/*
 * Gathers per-host status documents (isMaster, replSetGetStatus, serverStatus and oplog
 * statistics) and posts them in batches. The collectable uses the isMaster reply and the build
 * version to choose which commands to run, and fills a MetricsStatus with the replies. The
 * consumer only queues statuses. A single worker pre-packages each status into a compressed
 * section, trimming serverStatus's recordStats for some server versions. It gathers the sections
 * into a MetricsStatusBatch and posts it when batchSize sections are held or the post interval
 * runs out, whichever comes first.
 */
#include "monitoring-agent/components/monitoring/collector_status_metrics.h"

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "monitoring-agent/components/settings/log_level.h"
#include "vantrel/worker.h"

namespace components {

namespace bson = vexo::bson;
using vantrel::Level;

namespace {

// The builders below write fixed, valid documents: they cannot fail.
bson::RawDocument Built(bson::DocumentBuilder& builder) { return builder.FinishRaw().value; }

// Builds {name: 1, switch: 1, ...} with the command name first, as a server command requires:
// ("serverStatus", {"oplog", "tcmalloc"}) gives {serverStatus: 1, oplog: 1, tcmalloc: 1}.
bson::RawDocument CommandOf(std::string_view name, std::initializer_list<std::string_view> switches) {
  bson::DocumentBuilder builder;
  builder.AppendInt32(name, 1);
  for (std::string_view key : switches) builder.AppendInt32(key, 1);
  return Built(builder);
}

// The first element named key of a raw document, as a raw value; empty when absent.
bson::RawValue RawValueOf(const bson::RawDocument& document, std::string_view key) {
  std::optional<bson::ElementView> element = document.Find(key);
  return element ? bson::RawValue::FromElement(*element) : bson::RawValue{};
}

// serverStatus with recordStats cut down to the two figures the central server reads of it; every other element
// is copied as received, so each value keeps its exact type.
vantrel::Result<bson::RawDocument> WithReducedRecordStats(const bson::RawDocument& reply) {
  // Validating first means the element walk below reads well-formed bytes; an invalid reply fails
  // the packaging.
  if (vantrel::Error err = reply.Validate()) {
    return {{}, vantrel::NewStackError("Failure packaging serverStatus entry: Err: %v", err)};
  }
  std::string buffer;
  // The rebuilt document is mostly a copy of the reply, so the reply's size is a fitting first
  // reservation.
  buffer.reserve(reply.bytes().size());
  bson::DocumentBuilder builder(std::move(buffer));
  bson::ElementReader reader(reply.View());
  bson::ElementView element;
  while (reader.Next(element)) {
    // Only a recordStats that is a document is reduced; every other element, including a
    // recordStats of another kind, is copied unchanged.
    if (element.key() != "recordStats" || element.kind() != bson::Kind::kDocument) {
      builder.AppendElement(element);
      continue;
    }
    const bson::DocumentView stats = element.Document();
    builder.OpenDocument("recordStats");
    // Each figure is copied with its own type; a missing one is written as null, so the reduced
    // recordStats always has both keys.
    for (std::string_view key : {"accessesNotInMemory", "pageFaultExceptionsThrown"}) {
      if (std::optional<bson::ElementView> figure = stats.Find(key)) {
        builder.AppendElement(*figure);
      } else {
        builder.AppendNull(key);
      }
    }
    builder.Close();
  }
  // A walk that stopped on a reader error rather than at the end fails, and the partly built
  // document is discarded.
  if (reader.err()) return {{}, vantrel::NewStackError("Failure packaging serverStatus entry: Err: %v", reader.err())};
  auto [document, err] = builder.FinishRaw();
  if (err) return {{}, vantrel::NewStackError("Failure repackaging serverStatus entry: Err: %v", err)};
  return {std::move(document), nullptr};
}

// Runs a command whose reply is kept as received.
vantrel::Error RunRaw(vexo::Session& session, const std::string& database, const bson::RawDocument& command,
                      bson::RawDocument* reply) {
  return session.Run(database, vexo::Command(command), reply);
}

}  // namespace

const bson::RawDocument& isMasterCommand() {
  // Built on first use and then shared; the static is initialised once even when the first calls
  // are concurrent.
  static const bson::RawDocument command = CommandOf("isMaster", {});
  return command;
}

const bson::RawDocument& replSetGetStatusCommand() {
  static const bson::RawDocument command = CommandOf("replSetGetStatus", {});
  return command;
}

const bson::RawDocument& regularServerStatusCommand() {
  // The regular form leaves out the oplog switch; Collect uses it for hosts that have no oplog to
  // report.
  static const bson::RawDocument command = CommandOf("serverStatus", {"tcmalloc"});
  return command;
}

const bson::RawDocument& fullServerStatusCommand() {
  static const bson::RawDocument command = CommandOf("serverStatus", {"oplog", "tcmalloc"});
  return command;
}

// kOmitEmpty leaves an empty part out of the encoded status, such as replStatus for a host outside
// a replica set.
void EncodeFields(bson::DocumentBuilder& b, const MetricsStatus& status) {
  bson::Put(b, "isMaster", status.IsMaster, bson::kOmitEmpty);
  bson::Put(b, "serverStatus", status.ServerStatus, bson::kOmitEmpty);
  bson::Put(b, "replStatus", status.ReplStatus, bson::kOmitEmpty);
  bson::Put(b, "oplog", status.OplogStats, bson::kOmitEmpty);
}

bool MetricsStatus::Empty() const {
  // IsMaster plays no part here: a status holding only an isMaster reply counts as empty.
  return ServerStatus.IsEmpty() && ReplStatus.IsEmpty() && OplogStats.RsStats.IsEmpty();
}

bool MetricsStatus::HasLockPercent() const {
  if (!buildInfo) return false;
  // True from 2.1.2 up to, but not including, 2.7.0: 2.4.0 passes and 2.7.0 does not. Without
  // build info the answer is false.
  return VersionAtLeast(buildInfo->VersionArray, {2, 1, 2}) && !VersionAtLeast(buildInfo->VersionArray, {2, 7, 0});
}

vantrel::Error MetricsStatus::prepare() {
  // sources is cleared once it is keyed, so a second prepare leaves SourcesByHost as it is.
  if (!sources.empty()) {
    OplogStats.SourcesByHost = KeySourcesByHost(sources);
    sources.clear();
  }
  // Only servers in the HasLockPercent range get the reduced recordStats; when the reduction
  // fails, ServerStatus keeps the reply unchanged.
  if (HasLockPercent() && !ServerStatus.IsEmpty()) {
    auto [reduced, err] = WithReducedRecordStats(ServerStatus);
    if (err) return err;
    ServerStatus = std::move(reduced);
  }
  return nullptr;
}

vantrel::Result<bson::Binary> MetricsStatus::PrePackage(Marshaler& marshaler, Compressor& compressor) {
  if (vantrel::Error err = prepare()) return {emptyBinary(), err};
  // The whole prepared status becomes one compressed section.
  return toCompressedBinary(*this, marshaler, compressor);
}

vantrel::Result<std::string> MetricsStatus::Package(Marshaler& marshaler, Compressor& compressor) {
  auto [section, err] = PrePackage(marshaler, compressor);
  if (err) return {"", err};
  // A single status is packaged as a batch of one section.
  MetricsStatusBatch batch{hostnameAndPort, hostname, port, {std::move(section)}};
  return batch.Package(marshaler, compressor);
}

// The compressor goes unused here, because each section was already compressed when it was
// pre-packaged.
vantrel::Result<std::string> MetricsStatusBatch::Package(Marshaler& marshaler, Compressor&) {
  // The sections are lent to the ping for the encoding and taken back, so the list keeps its room.
  HostPing ping;
  HostSection& section = ping.Hosts[hostnameAndPort];
  section.Host = hostname;
  section.Port = port;
  // The swap back runs before the error check, so a failed encoding still leaves PrePackaged
  // holding every section.
  section.Statuses.swap(PrePackaged);
  auto [body, err] = marshaler.Encode(ping);
  PrePackaged.swap(section.Statuses);
  if (err) return {"", err};
  return {std::move(body), nullptr};
}

int64_t SerialMetricsStatusCollectable::Interval(const std::shared_ptr<const Host>& newest) {
  // Unlike the shard-chunk collectable, a null record also replaces the host; the interval is 0
  // without a record or without its intervals.
  host = newest;
  return host && host->Intervals ? host->Intervals->Metrics : 0;
}

vantrel::Result<std::shared_ptr<Packageable>> SerialMetricsStatusCollectable::Collect(SessionContextPtr context) {
  // A missing context or session fails under the isMaster error text, before any command runs.
  const vexo::SessionPtr session = context ? context->GetSession() : nullptr;
  if (!session) {
    return {nullptr, vantrel::NewStackError("Failure on isMaster command: Err: %v", "no database session")};
  }

  auto status = std::make_shared<MetricsStatus>();
  status->hostnameAndPort = host->HostnameAndPort();
  status->hostname = host->Hostname;
  status->port = host->Port;
  // The build info is copied into the status, so prepare can read the version when the worker
  // packages it later.
  status->buildInfo = std::make_shared<const vexo::BuildInfo>(context->BuildInfo());

  if (vantrel::Error err = session->Run("admin", vexo::Command(isMasterCommand()), &status->IsMaster)) {
    return {nullptr, vantrel::NewStackError("Failure on isMaster command: Err: %v", err)};
  }
  // These flags come from the isMaster reply alone and decide every later step.
  const bool replicaSetMember = status->IsMaster.Contains("setName");
  const bool arbiter = IsMasterFlag(status->IsMaster, "arbiterOnly");
  const bool standaloneOrMasterSlave = IsStandaloneOrMasterSlave(status->IsMaster);
  const bool master = IsMasterFlag(status->IsMaster, "ismaster");

  if (replicaSetMember) {
    // Only replica-set members are asked for replSetGetStatus; for any other host ReplStatus stays
    // empty.
    if (vantrel::Error err = RunRaw(*session, "admin", replSetGetStatusCommand(), &status->ReplStatus)) {
      return {nullptr, vantrel::NewStackError("Failure on replSetGetStatus command: Err: %v", err)};
    }
  }

  // Arbiters, non-master stand-alone or slave servers and members in their initial sync have no oplog to report.
  const bool regular = arbiter || (standaloneOrMasterSlave && !master) || IsInitialSyncStartup2(status->ReplStatus);
  // An arbiter, a stand-alone non-master, or a member in initial sync (read from ReplStatus, which
  // is empty for non-members) runs {serverStatus: 1, tcmalloc: 1}; a primary runs the form that
  // also has oplog.
  const bson::RawDocument& serverStatus = regular ? regularServerStatusCommand() : fullServerStatusCommand();
  if (vantrel::Error err = RunRaw(*session, "admin", serverStatus, &status->ServerStatus)) {
    return {nullptr, vantrel::NewStackError("Failure on serverStatus command: Err: %v", err)};
  }

  if (replicaSetMember && !arbiter) {
    // Replica-set oplog statistics are read from local for every member that is not an arbiter; a
    // failure fails the collection.
    if (vantrel::Error err = RunRaw(*session, "local", oplogRsCollStatsCommand(), &status->OplogStats.RsStats)) {
      return {nullptr, vantrel::NewStackError("Failure collecting oplog collection stats: Err: %v", err)};
    }
  }

  // A host that is neither stand-alone nor master/slave is done here.
  if (!standaloneOrMasterSlave) return {status, nullptr};

  if (!master) {
    // A non-master reads local.sources. An error containing "not authorized" only warns and keeps
    // the status, with its partial sources cleared; any other error fails the collection.
    if (vantrel::Error err = session->Find("local", "sources").All(&status->sources)) {
      status->sources.clear();
      if (err->Error().find("not authorized") == std::string::npos) {
        return {nullptr, vantrel::NewStackError("Failure reading master/slave sources: Err: %v", err)};
      }
      logger.Logf(Level::Warn, "Could not read local.sources for slave but will continue on. Err: %v", err);
    }
    return {status, nullptr};
  }

  // A master continues only when the host record says master/slave; any other master is done here.
  if (!host->Types.IsMasterSlave()) return {status, nullptr};

  // The main oplog's statistics go into RsStats, the same field that holds replica-set oplog
  // statistics.
  if (vantrel::Error err = RunRaw(*session, "local", oplogMainCollStatsCommand(), &status->OplogStats.RsStats)) {
    return {nullptr, vantrel::NewStackError("Failure collecting oplog.$main collection stats: Err: %v", err)};
  }
  // Servers before 2.5.5 report no oplog window of their own: the first and last entries give it. Either read may
  // fail without failing the collection.
  if (!VersionAtLeast(status->buildInfo->VersionArray, {2, 5, 5})) {
    bson::RawDocument entry;
    // Natural order gives the oldest entry and reverse natural order the newest; only ts is read,
    // and a failed read leaves that bound unset.
    if (session->Find("local", "oplog.$main").Select(projectionTsOnly()).Sort({"$natural"}).One(&entry) == nullptr) {
      status->OplogStats.Start = RawValueOf(entry, "ts");
    }
    if (session->Find("local", "oplog.$main").Select(projectionTsOnly()).Sort({"-$natural"}).One(&entry) == nullptr) {
      status->OplogStats.End = RawValueOf(entry, "ts");
    }
  }
  return {status, nullptr};
}

void MetricsBatchPingConsumer::Consume(std::shared_ptr<Packageable> payload) {
  // Only MetricsStatus payloads are queued; any other payload is dropped with a warning.
  auto status = std::dynamic_pointer_cast<MetricsStatus>(payload);
  if (!status) {
    logger.Logf(Level::Warn, "Dropping %T entry: only metrics statuses are batched here.", payload);
    return;
  }
  logger.Logf(Level::Debug, "Received metrics response with %d server status bytes",
              status->ServerStatus.bytes().size());
  // The logged size is serverStatus before any recordStats trimming, which happens later on the
  // worker.
  queue->Send(std::move(status));
}

namespace {

// The consumer's worker: owns the batch and the timer.
class metricsBatchWorker {
 public:
  metricsBatchWorker(std::shared_ptr<MetricsStatusQueue> queue, ConsumerSettings settings,
                     std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler,
                     std::shared_ptr<Compressor> compressor, vantrel::Logger logger, vantrel::Clock& clock,
                     vantrel::Duration postInterval, size_t batchSize)
      : queue(std::move(queue)),
        settings(std::move(settings)),
        server(std::move(server)),
        marshaler(std::move(marshaler)),
        compressor(std::move(compressor)),
        logger(std::move(logger)),
        clock(clock),
        postInterval(postInterval),
        batchSize(batchSize) {}

  void Run() {
    vantrel::DeadlineTimer timer(clock);
    timer.Reset(postInterval);
    batch.PrePackaged.reserve(batchSize);
    for (;;) {
      vantrel::Received<std::shared_ptr<MetricsStatus>> received;
      // SelectUntil returns 0 when the queue case fired; any other return is taken as the deadline
      // having passed.
      if (vantrel::SelectUntil(timer.Deadline(), clock, vantrel::Recv(queue, &received)) == 0) {
        // Closed and drained: the batch in hand is dropped.
        if (!received.ok()) return;
        append(**received.value);
        // A full batch posts at once and restarts the interval: with batchSize 10, the tenth
        // section posts without waiting for the deadline.
        if (batch.PrePackaged.size() >= batchSize) {
          timer.Reset(postInterval);
          post();
        }
        continue;
      }
      // The deadline restarts even when nothing is held, so an empty interval sends no request.
      timer.Reset(postInterval);
      if (!batch.PrePackaged.empty()) post();
    }
  }

 private:
  void append(MetricsStatus& status) {
    // Each appended status overwrites the batch's host fields, so the batch carries the names of
    // the last status appended.
    batch.hostnameAndPort = status.hostnameAndPort;
    batch.hostname = status.hostname;
    batch.port = status.port;
    auto [section, err] = status.PrePackage(*marshaler, *compressor);
    // A status that fails pre-packaging is logged and left out, and the batch carries on without
    // it.
    if (err) {
      logger.Logf(Level::Error, "Failure pre-packaging metrics status. Err: `%v`", err);
      return;
    }
    batch.PrePackaged.push_back(std::move(section));
  }

  void post() {
    auto [body, err] = batch.Package(*marshaler, *compressor);
    if (err) {
      logger.Stackf(Level::Error, err, "Failure packaging metrics status ping.");
    } else if (vantrel::Error postErr = server->Post(batch.Url(settings), identity.GroupId, identity.Key, body)) {
      logger.Stackf(Level::Error, postErr, "Failure sending metrics status ping to Server.");
    }
    // The batch is emptied whether the post worked or not, so failed sections are never retried.
    batch.PrePackaged.clear();
  }

  const std::shared_ptr<MetricsStatusQueue> queue;
  const ConsumerSettings settings;
  // Initialised from settings, which is declared just above and so is constructed first; this
  // member must stay below settings.
  const AgentParams identity = settings.AgentParams();
  const std::shared_ptr<Server> server;
  const std::shared_ptr<Marshaler> marshaler;
  const std::shared_ptr<Compressor> compressor;
  const vantrel::Logger logger;
  // Held by reference, so the clock must outlive the worker.
  vantrel::Clock& clock;
  const vantrel::Duration postInterval;
  const size_t batchSize;
  MetricsStatusBatch batch;
};

}  // namespace

vantrel::Result<std::shared_ptr<PackageableConsumer>> newMetricsPingConsumer(
    ConsumerSettings settings, std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler,
    std::shared_ptr<Compressor> compressor, vantrel::Logger logger, vantrel::Clock& clock,
    vantrel::Duration postInterval, size_t batchSize) {
  // The queue is shared by the consumer, which sends to it, and the worker, which receives from
  // it.
  auto queue = std::make_shared<MetricsStatusQueue>(kMetricsStatusQueueCapacity);
  auto consumer = std::make_shared<MetricsBatchPingConsumer>(queue, logger);
  auto worker = std::make_shared<metricsBatchWorker>(std::move(queue), std::move(settings), std::move(server),
                                                     std::move(marshaler), std::move(compressor), std::move(logger),
                                                     clock, postInterval, batchSize);
  // The lambda holds the worker's shared_ptr, keeping it alive while Run loops; if the worker
  // cannot start, only the error is returned.
  if (vantrel::Error err = vantrel::TryStartWorker("metrics post", [worker] { worker->Run(); })) return {nullptr, err};
  return {consumer, nullptr};
}

vantrel::Result<std::shared_ptr<Collector>> newSerialMetricsStatusCollector(
    std::shared_ptr<const Host> host, std::shared_ptr<SessionHolder> holder,
    std::shared_ptr<PackageableConsumer> consumer, vantrel::Logger logger, vantrel::Clock& clock) {
  auto collectable = std::make_shared<SerialMetricsStatusCollectable>(host, logger);
  // Unlike the shard-chunk collector, this one uses the bimodal back-off with
  // kMetricsStatusErrorsCliff and returns the runnable without a wrapper.
  return ResultAs<Collector>(
      NewRunnableCollector(std::move(collectable), std::move(host), std::move(holder), std::move(consumer),
                           NewBimodalCollectorBackoff(kMetricsStatusErrorsCliff), std::move(logger), clock));
}

vantrel::Result<std::shared_ptr<Collector>> NewDefaultMetricsStatusCollector(
    std::shared_ptr<const Host> record, std::shared_ptr<SessionHolder> holder, const ConsumerSettings& consumerSettings,
    std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler, std::shared_ptr<Compressor> compressor,
    vantrel::Clock& clock) {
  // The consumer is made first, and a consumer failure returns before any collector exists; both
  // loggers are named after host:port.
  const std::string key = record->HostnameAndPort();
  vantrel::Logger consumerLogger = DefaultLogger(vantrel::Sprintf("metrics.status.consumer-%v", key), {server});
  auto [consumer, err] = newMetricsPingConsumer(consumerSettings, server, std::move(marshaler), std::move(compressor),
                                                std::move(consumerLogger), clock);
  if (err) return {nullptr, err};
  vantrel::Logger collectorLogger = DefaultLogger(vantrel::Sprintf("metrics.status.collector-%v", key), {server});
  return newSerialMetricsStatusCollector(std::move(record), std::move(holder), std::move(consumer),
                                         std::move(collectorLogger), clock);
}

}  // namespace components
