/*
 * Implements the discovery steps and the shared step lists. Each step's Apply takes a session from
 * the context through SessionOf, runs one command or query, and writes the reply through a
 * DiscoveryStepTarget, which maps a status to a pointer to one of its fields; StoreOne and
 * StoreAll then place the reply according to that pointer's kind. The conditions and several
 * blocking steps read the isMaster reply through IsMasterOf, so they depend on what earlier steps
 * wrote into the same status. The three shared lists are built once in function-local statics.
 * GetBlockingAuthedDiscoverySteps builds a new list on each call because its steps hold the
 * caller's settings, logger and clock.
 */
#include "monitoring-agent/components/discovery/steps.h"

#include <utility>

#include "monitoring-agent/components/discovery/resolver.h"
#include "monitoring-agent/components/sessions/oplog_stats.h"
#include "vexo/errors.h"
#include "vexo/session.h"

namespace components {
namespace {

namespace bson = vexo::bson;
using vantrel::Error;
using vantrel::Level;

// The oplog stats steps read the first and last oplog entries only when VersionAtLeast is false
// for the server's version array against this one.
const std::vector<int32_t>& kOplogBoundsBefore() {
  static const std::vector<int32_t>* version = new std::vector<int32_t>{2, 5, 5};
  return *version;
}

// An absent isMaster reply is handed out as a document with no fields, so conditions and steps can
// read it without checking. The fallback is allocated once and never freed.
const bson::Document& IsMasterOf(const DiscoveryStatus& status) {
  static const bson::Document* none = new bson::Document();
  return status.IsMaster ? *status.IsMaster : *none;
}

// Stand-alone or master/slave, and not master: a slave, or a stand-alone server that is not master.
bool IsNonMasterStandaloneOrSlave(const bson::Document& isMaster) {
  return IsStandaloneOrMasterSlave(isMaster) && !IsMasterTrue(isMaster);
}

// The session of a context; contexts made by GetSessionContext always have one.
vantrel::Result<vexo::SessionPtr> SessionOf(const SessionContextPtr& context) {
  // A null context gives the same error as a context without a session, rather than being
  // dereferenced.
  vexo::SessionPtr session = context ? context->GetSession() : nullptr;
  if (!session) return {nullptr, vantrel::NewError("no session")};
  return {std::move(session), nullptr};
}

// Runs a command on the context's session into a raw field, which a failure leaves untouched.
Error RunInto(const SessionContextPtr& context, const std::string& database, const vexo::Command& command,
              bson::RawDocument& field) {
  // The field is assigned only after the command succeeded, so on either failure it keeps whatever
  // it held before.
  auto [session, session_err] = SessionOf(context);
  if (session_err) return session_err;
  auto [reply, err] = session->RunRaw(database, command);
  if (err) return err;
  field = std::move(reply);
  return nullptr;
}

// Puts a reply into its field. A free-form field is decoded; its failure is the caller's to report.
Error StoreOne(const DiscoveryStepField& field, bson::RawDocument document) {
  // Dispatches on the kind of target. A raw field is replaced.
  if (auto* raw = std::get_if<bson::RawDocument*>(&field)) {
    **raw = std::move(document);
    return nullptr;
  }
  // A list target ends up holding exactly this one reply, whatever it held before.
  if (auto* list = std::get_if<std::vector<bson::RawDocument>*>(&field)) {
    (*list)->assign(1, std::move(document));
    return nullptr;
  }
  // The free-form target is the only alternative left, so the get_if below cannot be null. If
  // decoding fails, the optional keeps its earlier value.
  auto [decoded, err] = bson::Document::Decode(document);
  if (err) return err;
  **std::get_if<std::optional<bson::Document>*>(&field) = std::move(decoded);
  return nullptr;
}

// A list target receives every document. A single-document target keeps only the first: for
// example, three documents stored into a RawDocument field leave documents two and three unused.
Error StoreAll(const DiscoveryStepField& field, std::vector<bson::RawDocument> documents) {
  if (auto* list = std::get_if<std::vector<bson::RawDocument>*>(&field)) {
    **list = std::move(documents);
    return nullptr;
  }
  // No documents leaves a single-document target untouched and counts as success.
  if (documents.empty()) return nullptr;
  return StoreOne(field, std::move(documents.front()));
}

// Field<&DiscoveryStatus::BuildInfo>() yields a target that returns a pointer to that member of
// whichever status it is given. The member's type must match one of the three variant
// alternatives, or the conversion does not compile.
template <auto Member>
DiscoveryStepTarget Field() {
  return [](DiscoveryStatus& status) -> DiscoveryStepField { return &(status.*Member); };
}

// Wraps a shared step. Because the conditions are judged inside Apply, each one sees the status as
// the earlier steps of the same list left it.
class conditionalDiscoveryStep final : public DiscoveryStep {
 public:
  conditionalDiscoveryStep(DiscoveryStepPtr step, std::vector<DiscoveryStepCondition> conditions)
      : step(std::move(step)), conditions(std::move(conditions)) {}

  Error Apply(const SessionContextPtr& context, const Host& host, DiscoveryStatus& status) const override {
    // With no conditions, the step always runs. A false condition skips the step and counts as
    // success, and the conditions after it are not evaluated.
    for (const DiscoveryStepCondition& condition : conditions) {
      if (!condition(host, status)) return nullptr;
    }
    return step->Apply(context, host, status);
  }

 private:
  const DiscoveryStepPtr step;
  const std::vector<DiscoveryStepCondition> conditions;
};

// Runs one command on the given database. The same instance serves every runner, so Apply writes
// only into the status it is given.
class commandStep final : public DiscoveryStep {
 public:
  // A command given by name is known under that name; a document under commandName.
  commandStep(DiscoveryStepTarget target, std::string commandName, std::string database,
              std::variant<std::string, bson::Document> command)
      : target(std::move(target)),
        commandName(std::move(commandName)),
        Database(std::move(database)),
        Command(std::move(command)),
        wire(std::holds_alternative<std::string>(Command) ? vexo::Command(std::get<std::string>(Command))
                                                          : vexo::Command(std::get<bson::Document>(Command))) {}

  // The name checked against the server's command list is the command string itself, or
  // commandName when the command is a document: for example, "getLog" for the startup-warnings
  // document.
  Error Apply(const SessionContextPtr& context, const Host&, DiscoveryStatus& status) const override {
    const std::string& name =
        std::holds_alternative<std::string>(Command) ? std::get<std::string>(Command) : commandName;
    // A command the server does not list is skipped with no error, leaving its field untouched.
    if (!context->IsAvailableCommand(name)) return nullptr;
    auto [session, session_err] = SessionOf(context);
    if (session_err) return vantrel::Errorf("Failure on %v command for discovery: Err: %v", name, session_err);
    auto [reply, err] = session->RunRaw(Database, wire);
    // The reply is stored only if the command succeeded. A failed run and a failed decode both get
    // the same message, prefixed with the command name.
    if (!err) err = StoreOne(target(status), std::move(reply));
    if (err) return vantrel::Errorf("Failure on %v command for discovery: Err: %v", name, err);
    return nullptr;
  }

 private:
  const DiscoveryStepTarget target;
  const std::string commandName;
  const std::string Database;
  // Must stay declared before wire, whose initializer reads it: members are initialized in
  // declaration order.
  const std::variant<std::string, bson::Document> Command;
  // Encoded once: the lists share their steps between every runner.
  const vexo::Command wire;
};

// A query as the steps run it: sort and projection when given, one document for a limit of 1 or -1 (none found
// is no error), else every document.
Error RunQuery(const vexo::SessionPtr& session, const std::string& database, const std::string& collection,
               const vexo::DocumentArg& filter, int32_t limit, const std::string& sort,
               const std::optional<bson::Document>& projection, const DiscoveryStepField& field) {
  // The sort is a single key, such as "-$natural" for newest first. An empty sort adds no
  // ordering, and a missing projection returns whole documents.
  vexo::Query query = session->Find(database, collection, filter);
  if (!sort.empty()) query.Sort({sort});
  if (projection) query.Select(*projection);
  // A limit of 0 sets no limit, so every document matching the filter is read.
  if (limit != 0) query.Limit(limit);
  // Example: limit 1 reads through One, so an empty collection gives no error and leaves the field
  // untouched. Limit 200 takes the path below and reads up to 200 documents.
  if (limit == 1 || limit == -1) {
    bson::RawDocument document;
    Error err = query.One(&document);
    if (vexo::IsNotFound(err)) return nullptr;
    if (err) return err;
    return StoreOne(field, std::move(document));
  }
  std::vector<bson::RawDocument> documents;
  if (Error err = query.All(&documents)) return err;
  return StoreAll(field, std::move(documents));
}

// Queries a collection with an empty filter. The factory always passes no projection.
class queryStep final : public DiscoveryStep {
 public:
  queryStep(DiscoveryStepTarget target, std::string database, std::string collection, int32_t limit, std::string sort,
            std::optional<bson::Document> projection)
      : target(std::move(target)),
        Database(std::move(database)),
        Collection(std::move(collection)),
        limit(limit),
        sort(std::move(sort)),
        projection(std::move(projection)) {}

  Error Apply(const SessionContextPtr& context, const Host&, DiscoveryStatus& status) const override {
    auto [session, err] = SessionOf(context);
    if (!err) err = RunQuery(session, Database, Collection, vexo::DocumentArg(), limit, sort, projection, target(status));
    // Both a missing session and a failed query are reported under "database.collection", for
    // example "config.settings".
    if (err) return vantrel::Errorf("Failure on %v discovery query: Err: %v", Database + "." + Collection, err);
    return nullptr;
  }

 private:
  const DiscoveryStepTarget target;
  const std::string Database;
  const std::string Collection;
  const int32_t limit;
  const std::string sort;
  const std::optional<bson::Document> projection;
};

// Holds the clock by reference, so the clock must outlive every list that holds this step.
class resolverStep final : public DiscoveryStep {
 public:
  explicit resolverStep(vantrel::Clock& clock) : clock(clock) {}

  Error Apply(const SessionContextPtr&, const Host& host, DiscoveryStatus& status) const override {
    auto [address, err] = ResolveAddr(host.HostnameAndPort(), host.Hostname, clock);
    // On failure HostIpAddr is cleared and the error is passed on unwrapped. A status that also
    // lacks an isMaster reply then counts as Empty.
    status.HostIpAddr = err ? std::string() : std::move(address);
    return err;
  }

 private:
  vantrel::Clock& clock;
};

// Runs serverStatus with one of two documents chosen from what is already in the status. The only
// difference between them is that the lighter one asks for oplog 1 and the lightest for oplog 0.
class blockingServerStatusStep final : public DiscoveryStep {
 public:
  Error Apply(const SessionContextPtr& context, const Host&, DiscoveryStatus& status) const override {
    const bson::Document& isMaster = IsMasterOf(status);
    // Arbiters and servers that do not list serverStatus are skipped without error.
    if (IsArbiterOnly(isMaster) || !context->IsAvailableCommand("serverStatus")) return nullptr;
    const bson::Document* command = &lightServerStatus();
    if (IsNonMasterStandaloneOrSlave(isMaster)) command = &lightestServerStatus();
    // ReplStatus is filled only if replSetGetStatus ran earlier in the same list. That is why it
    // comes first in the blocking authenticated list.
    if (IsInitialSyncStartup2(status.ReplStatus)) command = &lightestServerStatus();
    Error err = RunInto(context, "admin", *command, status.ServerStatus);
    if (err) {
      // Cleared so that a failed run leaves the field empty rather than holding a reply written
      // earlier into this status.
      status.ServerStatus = bson::RawDocument();
      return vantrel::Errorf("Failure on serverStatus command for discovery: Err: %v", err);
    }
    return nullptr;
  }
};

// Reads recently pinged entries from config.quarns, judging its own condition inside Apply rather
// than through a When wrapper.
class blockingQuarnsesStep final : public DiscoveryStep {
 public:
  explicit blockingQuarnsesStep(vantrel::Clock& clock) : clock(clock) {}

  Error Apply(const SessionContextPtr& context, const Host& host, DiscoveryStatus& status) const override {
    if (!IsQuarnsOrAnyConfigSvrCondition(host, status)) return nullptr;
    // Example: with a wall time of 12:00 and the 20-minute window, the filter keeps entries whose
    // ping is 11:40 or later.
    const bson::DateTime since = bson::DateTime::FromWallTime(clock.WallNow() - kQuarnsPingWindow);
    const bson::Document filter{{"ping", bson::Document{{"$gte", since}}}};
    auto [session, err] = SessionOf(context);
    if (!err) {
      // A limit of 1000 takes RunQuery's read-all path, so at most 1000 entries replace
      // ClusterQuarns.
      err = RunQuery(session, "config", "quarns", filter, kQuarnsQueryLimit, "", std::nullopt, &status.ClusterQuarns);
    }
    if (err) return vantrel::Errorf("Failure on config.quarns discovery query: Err: %v", err);
    return nullptr;
  }

 private:
  vantrel::Clock& clock;
};

// Reads all of local.sources into status.sources, which the field encoder does not write; the
// header says packaging moves them into OplogStats.
class blockingSlaveSourcesStep final : public DiscoveryStep {
 public:
  blockingSlaveSourcesStep(std::shared_ptr<const Settings> settings, vantrel::Logger logger)
      : settings(std::move(settings)), logger(std::move(logger)) {}

  Error Apply(const SessionContextPtr& context, const Host& host, DiscoveryStatus& status) const override {
    // Only a slave, or a stand-alone that is not master, is queried.
    if (!IsNonMasterStandaloneOrSlave(IsMasterOf(status))) return nullptr;
    auto [session, err] = SessionOf(context);
    if (!err) err = session->Find("local", "sources").All(&status.sources);
    if (!err) return nullptr;
    // When host.AuthPresent(*settings) holds, a failed read is logged as a warning and discovery
    // goes on. Otherwise the failure ends the step with an error.
    if (host.AuthPresent(*settings)) {
      logger.Logf(Level::Warn, "Could not read local.sources for slave but will continue on. Err: %v", err);
      return nullptr;
    }
    return vantrel::Errorf("Failure on local.sources query: Err: %v", err);
  }

 private:
  const std::shared_ptr<const Settings> settings;
  const vantrel::Logger logger;
};

// The ts of the first and the last entry of an oplog collection of "local"; a failed read leaves its field unset.
void ReadOplogBounds(const vexo::SessionPtr& session, const std::string& collection, OplogStats& stats) {
  // Ascending natural order gives the oldest entry, which goes into Start; descending gives the
  // newest, which goes into End. Both queries return only ts.
  const std::pair<const char*, bson::RawValue*> bounds[] = {{"$natural", &stats.Start}, {"-$natural", &stats.End}};
  for (const auto& [sort, field] : bounds) {
    bson::RawDocument entry;
    vexo::Query query = session->Find("local", collection);
    query.Sort({sort}).Select(projectionTsOnly());
    // Any failure of One, including an empty collection, skips that bound and leaves its field as
    // it was.
    if (query.One(&entry) != nullptr) continue;
    // An entry without ts also leaves the field unset.
    if (std::optional<bson::ElementView> ts = entry.Find("ts")) *field = bson::RawValue::FromElement(*ts);
  }
}

// Collects oplog.rs statistics for replica set members that are not arbiters.
class blockingOplogStats final : public DiscoveryStep {
 public:
  Error Apply(const SessionContextPtr& context, const Host&, DiscoveryStatus& status) const override {
    const bson::Document& isMaster = IsMasterOf(status);
    if (!isMaster.Contains("setName") || IsArbiterOnly(isMaster)) return nullptr;
    // A failed collStats ends the step with an error, and the bounds are then not read.
    if (Error err = RunInto(context, "local", oplogRsCollStatsCommand(), status.OplogStats.RsStats)) {
      return vantrel::Errorf("Failure collecting oplog.rs collection stats: Err: %v", err);
    }
    // Example: on a server whose version array is below 2.5.5, VersionAtLeast is false, so the
    // first and last entries are read as well.
    if (VersionAtLeast(context->BuildInfo().VersionArray, kOplogBoundsBefore())) return nullptr;
    ReadOplogBounds(context->GetSession(), "oplog.rs", status.OplogStats);
    return nullptr;
  }
};

// The master-slave counterpart of blockingOplogStats, for a master only. It writes the same
// RsStats field and runs just before that step in the blocking list.
class blockingMasterOplogMainStats final : public DiscoveryStep {
 public:
  Error Apply(const SessionContextPtr& context, const Host& host, DiscoveryStatus& status) const override {
    const bson::Document& isMaster = IsMasterOf(status);
    // All three must hold: the reply looks stand-alone or master/slave, the host record's types
    // say master/slave, and the reply says master.
    if (!IsStandaloneOrMasterSlave(isMaster) || !host.Types.IsMasterSlave() || !IsMasterTrue(isMaster)) {
      return nullptr;
    }
    if (Error err = RunInto(context, "local", oplogMainCollStatsCommand(), status.OplogStats.RsStats)) {
      return vantrel::Errorf("Failure collecting oplog.$main collection stats: Err: %v", err);
    }
    if (VersionAtLeast(context->BuildInfo().VersionArray, kOplogBoundsBefore())) return nullptr;
    ReadOplogBounds(context->GetSession(), "oplog.$main", status.OplogStats);
    return nullptr;
  }
};

// Shorthand for a conditional step with a single condition.
DiscoveryStepPtr When(DiscoveryStepPtr step, DiscoveryStepCondition condition) {
  return NewConditionalDiscoveryStep(std::move(step), {std::move(condition)});
}

DiscoveryStepPtr AdminCommand(const char* name, DiscoveryStepTarget target) {
  return NewDiscoveryStepDatabaseCommand("admin", name, std::move(target));
}

DiscoveryStepPtr AdminNamedCommand(const char* name, const bson::Document& command, DiscoveryStepTarget target) {
  return NewDiscoveryStepNamedDatabaseCommand("admin", name, command, std::move(target));
}

// Stores the list in a heap shared pointer that is never freed and returns a reference to it. The
// callers' static references therefore stay valid for the whole run, and every runner shares one
// list.
const std::shared_ptr<const DiscoverySteps>& Keep(DiscoverySteps steps) {
  return *new std::shared_ptr<const DiscoverySteps>(std::make_shared<const DiscoverySteps>(std::move(steps)));
}

}  // namespace

DiscoveryStepPtr NewConditionalDiscoveryStep(DiscoveryStepPtr step, std::vector<DiscoveryStepCondition> conditions) {
  return std::make_shared<conditionalDiscoveryStep>(std::move(step), std::move(conditions));
}

DiscoveryStepPtr NewDiscoveryStepDatabaseCommand(std::string database, std::string commandName,
                                                 DiscoveryStepTarget target) {
  // The command name becomes the string alternative of the command, so commandStep checks that
  // name and sends {name: 1}; the separate commandName stays empty.
  return std::make_shared<commandStep>(std::move(target), "", std::move(database), std::move(commandName));
}

DiscoveryStepPtr NewDiscoveryStepNamedDatabaseCommand(std::string database, std::string commandName,
                                                      bson::Document command, DiscoveryStepTarget target) {
  return std::make_shared<commandStep>(std::move(target), std::move(commandName), std::move(database),
                                       std::move(command));
}

DiscoveryStepPtr NewDiscoveryStepQuery(std::string database, std::string collection, int32_t limit, std::string sort,
                                       DiscoveryStepTarget target) {
  // Query steps made here never carry a projection.
  return std::make_shared<queryStep>(std::move(target), std::move(database), std::move(collection), limit,
                                     std::move(sort), std::nullopt);
}

DiscoveryStepPtr NewDiscoveryStepResolver(vantrel::Clock& clock) { return std::make_shared<resolverStep>(clock); }

bool IsQuarnsCondition(const Host&, const DiscoveryStatus& status) { return IsRouterReply(IsMasterOf(status)); }

bool IsReplicaSetCondition(const Host&, const DiscoveryStatus& status) {
  return IsMasterOf(status).Contains("setName");
}

bool IsAnyConfigSvrCondition(const Host& host, const DiscoveryStatus& status) {
  // True if the isMaster reply has a configsvr field, or if the host record's types say config
  // server, even when no reply has arrived.
  return IsMasterOf(status).Contains("configsvr") || host.Types.IsAnyConfigSvr();
}

bool IsAnyConfigSvrOrClusterQuarnsCondition(const Host& host, const DiscoveryStatus& status) {
  // Also true for a host whose clusterQuarns flag is set, so the config lists are read from it
  // too.
  return IsAnyConfigSvrCondition(host, status) || host.clusterQuarns;
}

bool IsAnyMasterConfigSvrCondition(const Host& host, const DiscoveryStatus& status) {
  // A config server that also reports master.
  return IsAnyConfigSvrCondition(host, status) && IsMasterTrue(IsMasterOf(status));
}

bool IsQuarnsOrAnyConfigSvrCondition(const Host& host, const DiscoveryStatus& status) {
  return IsQuarnsCondition(host, status) || IsAnyConfigSvrCondition(host, status);
}

// Each command document is built on first use and never freed, so the references returned stay
// valid for the whole run.
const bson::Document& getParameterAllCmd() {
  static const bson::Document* command = new bson::Document{{"getParameter", "*"}};
  return *command;
}

const bson::Document& getStartupWarningsCmd() {
  static const bson::Document* command = new bson::Document{{"getLog", "startupWarnings"}};
  return *command;
}

const bson::Document& getShardVersionCmd() {
  static const bson::Document* command = new bson::Document{{"getShardVersion", "database.collection"}};
  return *command;
}

const bson::Document& lightServerStatus() {
  static const bson::Document* command = new bson::Document{{"serverStatus", int32_t{1}},
                                                            {"advisoryHostFQDNs", int32_t{1}},
                                                            {"locks", int32_t{0}},
                                                            {"recordStats", int32_t{0}},
                                                            {"oplog", int32_t{1}}};
  return *command;
}

const bson::Document& lightestServerStatus() {
  static const bson::Document* command = new bson::Document{{"serverStatus", int32_t{1}},
                                                            {"advisoryHostFQDNs", int32_t{1}},
                                                            {"locks", int32_t{0}},
                                                            {"recordStats", int32_t{0}},
                                                            {"oplog", int32_t{0}}};
  return *command;
}

// The resolver runs first and writes HostIpAddr before isMaster is asked. Neither depends on the
// other, and each failure is reported on its own.
const std::shared_ptr<const DiscoverySteps>& nonBlockingPlainDiscoverySteps() {
  static const std::shared_ptr<const DiscoverySteps>& steps = Keep({
      NewDiscoveryStepResolver(),
      AdminCommand("isMaster", Field<&DiscoveryStatus::IsMaster>()),
      AdminCommand("buildInfo", Field<&DiscoveryStatus::BuildInfo>()),
      AdminCommand("_isSelf", Field<&DiscoveryStatus::IsSelf>()),
  });
  return steps;
}

const std::shared_ptr<const DiscoverySteps>& nonBlockingAuthedDiscoverySteps() {
  // The When conditions read the isMaster reply in the status; without one they see a document
  // with no fields.
  static const std::shared_ptr<const DiscoverySteps>& steps = Keep({
      AdminNamedCommand("serverStatus", lightestServerStatus(), Field<&DiscoveryStatus::ServerStatus>()),
      AdminCommand("getCmdLineOpts", Field<&DiscoveryStatus::CmdLineOpts>()),
      When(AdminCommand("netstat", Field<&DiscoveryStatus::Netstat>()), IsQuarnsCondition),
      AdminNamedCommand("getLog", getStartupWarningsCmd(), Field<&DiscoveryStatus::StartupWarnings>()),
      AdminCommand("hostInfo", Field<&DiscoveryStatus::HostInfo>()),
      AdminNamedCommand("getParameter", getParameterAllCmd(), Field<&DiscoveryStatus::GetParameters>()),
      When(AdminCommand("replSetGetStatus", Field<&DiscoveryStatus::ReplStatus>()), IsReplicaSetCondition),
      AdminCommand("connPoolStats", Field<&DiscoveryStatus::ConnPoolStats>()),
      When(AdminNamedCommand("getShardVersion", getShardVersionCmd(), Field<&DiscoveryStatus::ShardVersion>()),
           IsAnyMasterConfigSvrCondition),
  });
  return steps;
}

// The blocking plain list only refreshes the isMaster reply.
const std::shared_ptr<const DiscoverySteps>& blockingPlainDiscoverySteps() {
  static const std::shared_ptr<const DiscoverySteps>& steps = Keep({
      AdminCommand("isMaster", Field<&DiscoveryStatus::IsMaster>()),
  });
  return steps;
}

// Settings and logger go into the slave-sources step, and the clock, held by reference, into the
// quarns step, so the clock must outlive the list.
std::shared_ptr<const DiscoverySteps> GetBlockingAuthedDiscoverySteps(std::shared_ptr<const Settings> settings,
                                                                      vantrel::Logger logger, vantrel::Clock& clock) {
  // Each config list is read newest first, up to 200 documents, through the read-all path because
  // 200 is neither 1 nor -1.
  auto configList = [](const char* collection, DiscoveryStepTarget target) {
    return When(NewDiscoveryStepQuery("config", collection, kConfigListQueryLimit, "-$natural", std::move(target)),
                IsAnyConfigSvrOrClusterQuarnsCondition);
  };
  // The order matters: replSetGetStatus comes first so that the serverStatus step can see an
  // initial sync in ReplStatus. Each shards query (limit 0) reads every document, while
  // system.replset and settings (limit 1) read one.
  return std::make_shared<const DiscoverySteps>(DiscoverySteps{
      When(AdminCommand("replSetGetStatus", Field<&DiscoveryStatus::ReplStatus>()), IsReplicaSetCondition),
      std::make_shared<blockingServerStatusStep>(),
      std::make_shared<blockingQuarnsesStep>(clock),
      When(NewDiscoveryStepQuery("config", "shards", 0, "", Field<&DiscoveryStatus::ClusterConfigShards>()),
           IsAnyConfigSvrCondition),
      When(NewDiscoveryStepQuery("config", "shards", 0, "", Field<&DiscoveryStatus::ClusterShards>()),
           IsQuarnsCondition),
      When(NewDiscoveryStepQuery("local", "system.replset", 1, "", Field<&DiscoveryStatus::SystemReplSet>()),
           IsReplicaSetCondition),
      std::make_shared<blockingSlaveSourcesStep>(std::move(settings), std::move(logger)),
      std::make_shared<blockingMasterOplogMainStats>(),
      std::make_shared<blockingOplogStats>(),
      When(NewDiscoveryStepQuery("config", "settings", 1, "", Field<&DiscoveryStatus::ClusterSettings>()),
           IsQuarnsOrAnyConfigSvrCondition),
      configList("lockpings", Field<&DiscoveryStatus::ClusterLockPings>()),
      configList("locks", Field<&DiscoveryStatus::ClusterLocks>()),
      configList("collections", Field<&DiscoveryStatus::ClusterCollections>()),
      configList("databases", Field<&DiscoveryStatus::ClusterDatabases>()),
  });
}

}  // namespace components
