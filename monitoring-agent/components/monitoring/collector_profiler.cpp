/*
 * Collects, for one host, the build information, each database's profiling status and its recent
 * system.profile entries, and packages them for the profiler consumer. Collect runs buildInfo,
 * lists the databases, reads the server's localTime, then for each database reads the status and,
 * when the level is above zero, the entries since lastTs. The size of every reply kept is charged
 * to one ReplyBudget for the whole collection. The text helpers render documents and times for log
 * lines and errors. The factories join the collectable to a RunnableCollector with a bimodal
 * back-off and to a dedicated ping consumer.
 */
#include "monitoring-agent/components/monitoring/collector_profiler.h"

#include <time.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "monitoring-agent/components/monitoring/collection_budget.h"

namespace components {

namespace bson = vexo::bson;
using vantrel::Level;

namespace {

// Allocated once and never deleted, so the returned reference stays valid for the whole process,
// even while other statics are being destroyed.
const bson::Document& isMasterCmd() {
  static const bson::Document* const command = new bson::Document{{"isMaster", int32_t{1}}};
  return *command;
}

// Declared ahead because values and documents render each other recursively.
void AppendDocumentText(std::string& out, const bson::Document& document);

// Kinds are tested in a fixed order and the first match wins; any kind not listed appears as its
// kind name in angle brackets.
void AppendValueText(std::string& out, const bson::Value& value) {
  if (const auto* text = value.Get<std::string>()) {
    out += vantrel::Sprintf("%q", *text);
  } else if (const auto* date = value.Get<bson::DateTime>()) {
    out += ProfilerTimeText(bson::Time::FromUnixMillis(date->millis));
  } else if (const auto* document = value.AsDocument()) {
    AppendDocumentText(out, *document);
  } else if (const auto* array = value.AsArray()) {
    out += '[';
    for (auto it = array->begin(); it != array->end(); ++it) {
      if (it != array->begin()) out += ", ";
      AppendValueText(out, *it);
    }
    out += ']';
  } else if (const auto* flag = value.Get<bool>()) {
    out += *flag ? "true" : "false";
  } else if (value.kind() == bson::Kind::kInt32 || value.kind() == bson::Kind::kInt64) {
    // Int32 is widened through AsInt64, so both integer kinds share one decimal format.
    out += vantrel::Sprintf("%d", *value.AsInt64());
  } else if (const auto* number = value.Get<double>()) {
    out += vantrel::Sprintf("%v", *number);
  } else if (value.IsNull()) {
    out += "null";
  } else {
    out += '<' + bson::KindName(value.kind()) + '>';
  }
}

// Keys are written unquoted and elements are joined by ", "; nested documents and arrays recurse
// through AppendValueText.
void AppendDocumentText(std::string& out, const bson::Document& document) {
  out += '{';
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (it != document.begin()) out += ", ";
    out += it->key;
    out += ": ";
    AppendValueText(out, it->value);
  }
  out += '}';
}

// What a decoded reply holds, as its encoded size.
size_t HeldBytes(const bson::Document& document) { return document.Encode().value.size(); }

// The prefix that ReplyBudget::Exceeded puts on every over-budget error of this collector.
constexpr const char* kBudgetFailure = "Failure on profiler";

// The query limit for at most |max| entries: -max, kept within the driver's 32-bit limit.
int32_t EntriesLimit(int64_t max) {
  constexpr int64_t kMost = std::numeric_limits<int32_t>::max();
  // The lower bound is -kMost and not INT32_MIN, so the negation always fits in int32. Worked
  // cases: max 20 gives -20; max 5,000,000,000 clamps to 2147483647 and gives -2147483647; max -7
  // gives the positive limit 7.
  return static_cast<int32_t>(-std::clamp(max, -kMost, kMost));
}

}  // namespace

vantrel::Result<std::string> ProfilerDatabases::Package(Marshaler& marshaler, Compressor& compressor) {
  HostSection section;
  section.Host = hostname;
  section.Port = port;
  // Packaged once, on the consumer's thread: the replies can move.
  section.BuildInfo = std::move(BuildInfo);
  section.ProfilerStatuses = std::move(ProfilerStatuses);
  section.ProfilerData = std::move(ProfilerData);
  return wholeCompressedHostBody(hostnameAndPort, std::move(section), marshaler, compressor);
}

// With -1 the server reports the current level without changing it; like isMasterCmd, the command
// is never freed.
const bson::Document& profileStatusCmd() {
  static const bson::Document* const command = new bson::Document{{"profile", int32_t{-1}}};
  return *command;
}

// Seconds go through gmtime_r and the milliseconds come from the nanosecond part: Nanos
// 123,456,789 shows as ".123".
std::string ProfilerTimeText(const bson::Time& at) {
  const time_t seconds = static_cast<time_t>(at.UnixSeconds());
  struct tm utc {};
  // A time that gmtime_r cannot convert falls back to the bare millisecond count.
  if (gmtime_r(&seconds, &utc) == nullptr) return vantrel::Sprintf("%d", at.UnixMillis());
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets; the year is widened to int64
  // before adding, so it cannot overflow int.
  return vantrel::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", int64_t{utc.tm_year} + 1900, utc.tm_mon + 1,
                          utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, at.Nanos() / 1'000'000);
}

std::string ProfilerDocumentText(const bson::Document& document) {
  std::string text;
  AppendDocumentText(text, document);
  return text;
}

vantrel::Result<bson::Time> LocalTimeOf(const bson::Document& isMasterReply) {
  const bson::Value* localTime = isMasterReply.Find("localTime");
  if (localTime != nullptr) {
    // Only a DateTime value counts; a localTime of any other type gives the same error as a
    // missing one.
    if (const auto* date = localTime->Get<bson::DateTime>()) return {bson::Time::FromUnixMillis(date->millis), nullptr};
  }
  return {bson::Time(), vantrel::Errorf("No localTime found in isMaster: %v", ProfilerDocumentText(isMasterCmd()))};
}

vantrel::Result<bson::Time> GetLocalTime(const SessionContextPtr& context) {
  bson::Document reply;
  if (vantrel::Error err = context->GetSession()->Run("admin", isMasterCmd(), &reply)) return {bson::Time(), err};
  return LocalTimeOf(reply);
}

vantrel::Result<ProfilingStatus> ProfilingStatusOf(bson::Document reply) {
  if (!reply.Contains("ok")) {
    return {ProfilingStatus{}, vantrel::Errorf("profiler status not ok: %v", ProfilerDocumentText(reply))};
  }
  ProfilingStatus status;
  // When was is missing or is not int32, Level stays 0, which Collect treats as profiling off.
  if (const bson::Value* was = reply.Find("was")) {
    if (const auto* level = was->Get<int32_t>()) status.Level = *level;
  }
  // The reply moves into the status only after was has been read from it.
  status.Status = std::move(reply);
  return {std::move(status), nullptr};
}

vantrel::Result<ProfilingStatus> GetProfilingStatus(const vexo::Database& database) {
  bson::Document reply;
  if (vantrel::Error err = database.Run(profileStatusCmd(), &reply)) return {ProfilingStatus{}, err};
  return ProfilingStatusOf(std::move(reply));
}

vantrel::Result<std::vector<bson::RawDocument>> GetProfilerData(const vexo::Database& database, int64_t max,
                                                                  const bson::Time& since) {
  // On the first collection since is the zero time, so the filter matches every entry and only the
  // limit bounds the result.
  const bson::Document filter{{"ts", bson::Document{{"$gte", bson::DateTime{since.UnixMillis()}}}}};
  std::vector<bson::RawDocument> entries;
  vantrel::Error err =
      database.C("system.profile").Find(filter).Sort({"-$natural"}).Limit(EntriesLimit(max)).All(&entries);
  if (err) return {{}, err};
  return {std::move(entries), nullptr};
}

vantrel::Result<std::shared_ptr<Packageable>> ProfilerDatabasesCollectable::Collect(SessionContextPtr context) {
  vexo::SessionPtr session = context->GetSession();
  auto result = std::make_shared<ProfilerDatabases>(host->HostnameAndPort(), host->Hostname, host->Port);
  // A negative setting passes through unchanged, and EntriesLimit turns it into a positive limit.
  const int64_t max = maxEntriesPerDatabase == 0 ? kDefaultProfilingEntries : maxEntriesPerDatabase;
  logger.Logf(Level::Debug, "Retrieving at most %d profiling entries since %v", max, ProfilerTimeText(lastTs));

  auto [buildInfo, buildInfoErr] = session->RunRaw("admin", "buildInfo");
  // Returning here leaves lastTs untouched, so the next collection reads from the same window
  // start.
  if (buildInfoErr) {
    return {nullptr, vantrel::NewStackError("Failure getting buildInfo for profiler: Err: %v", buildInfoErr)};
  }
  // Charged in order: buildInfo, then each database's status, then its entries.
  ReplyBudget budget;
  if (!budget.Keep(buildInfo.bytes().size())) return {nullptr, budget.Exceeded(kBudgetFailure, "admin")};
  result->BuildInfo = std::move(buildInfo);
  auto [names, namesErr] = session->DatabaseNames();
  if (namesErr) return {nullptr, vantrel::NewStackError("Failure listing databases for profiler: Err: %v", namesErr)};

  // The time is read before any database is queried, so the next window starts no later than these
  // queries; an entry written in between can appear in two collections.
  auto [next, timeErr] = GetLocalTime(context);
  if (timeErr) {
    // The agent's wall clock can differ from the server's, so this fallback can skip entries or
    // read some again.
    next = bson::Time::FromWallTime(clock.WallNow());
    logger.Logf(Level::Warn, "Failure obtaining localTime from server. Using wall clock time instead. Err: `%v`",
                timeErr);
  }

  // Past the budget the collection fails, but the window still moves as after any collection that got this far.
  auto overBudget = [&](const std::string& name) -> vantrel::Result<std::shared_ptr<Packageable>> {
    advanceWindow(next);
    return {nullptr, budget.Exceeded(kBudgetFailure, name)};
  };
  // Databases are visited in the order DatabaseNames returns them.
  for (const std::string& name : names) {
    const vexo::Database database = session->DB(name);
    auto [status, statusErr] = GetProfilingStatus(database);
    if (statusErr) {
      logger.Logf(Level::Error, "Failure obtaining profiling level for database `%v`. Err: `%v`", name, statusErr);
      continue;
    }
    // The loop runs until Remove reports that nothing was removed, so a repeated ok key is dropped
    // too.
    while (status.Status.Remove("ok")) {
    }
    // The status is charged at its encoded size, after ok has been removed.
    if (!budget.Keep(HeldBytes(status.Status))) return overBudget(name);
    // The status is recorded even when profiling is off; only the entries depend on the level.
    result->ProfilerStatuses[name] = std::move(status.Status);
    // Level 0 or below, including an unreadable was, skips the system.profile query.
    if (status.Level <= 0) continue;
    auto [entries, entriesErr] = GetProfilerData(database, max, lastTs);
    if (entriesErr) {
      logger.Logf(Level::Warn, "Failure querying system.profile for database `%v`. Continuing on. Err: %v", name,
                  entriesErr);
      continue;
    }
    // A database with no new entries gets no ProfilerData key, so the consumer's count covers only
    // databases that have entries.
    if (entries.empty()) continue;
    size_t entryBytes = 0;
    // All of a database's entries are charged at once, so they are kept together or the whole
    // collection fails.
    for (const bson::RawDocument& entry : entries) entryBytes += entry.bytes().size();
    if (!budget.Keep(entryBytes)) return overBudget(name);
    logger.Logf(Level::Debug, "Returning %d profiler entries since %v for database `%v`", entries.size(),
                ProfilerTimeText(lastTs), name);
    result->ProfilerData[name] = std::move(entries);
  }

  // Reached only when every database was visited or skipped without passing the budget.
  advanceWindow(next);
  return {std::move(result), nullptr};
}

void ProfilerDatabasesCollectable::advanceWindow(const bson::Time& next) {
  logger.Logf(Level::Debug, "Updating next profiler entry timestamp from %v to %v", ProfilerTimeText(lastTs),
              ProfilerTimeText(next));
  lastTs = next;
}

int64_t ProfilerDatabasesCollectable::Interval(const std::shared_ptr<const Host>& current) {
  // Returns 0 when the record or its intervals are absent; the worker then uses
  // kMinCollectorPause.
  return current && current->Intervals ? current->Intervals->Profiler : 0;
}

const PingConsumerKind& profilerDatabasesPingConsumerKind() {
  // Built on the first call and shared by the consumer factories below.
  static const PingConsumerKind kind{
      "profiler post",
      "metadata.profiler.consumer-%v",
      "metadata.profiler.collector-%v",
      "Received profiler response of %d databases",
      [](const Packageable& payload) -> int64_t {
        // A payload of any other type counts as 0 databases in the "Received profiler response"
        // line.
        const auto* profiler = dynamic_cast<const ProfilerDatabases*>(&payload);
        return profiler ? static_cast<int64_t>(profiler->ProfilerData.size()) : 0;
      },
      "Failure packaging profiler ping.",
      true,
      "Failure sending profiler ping to Server.",
  };
  return kind;
}

vantrel::Result<std::shared_ptr<PackageableConsumer>> newProfilerDatabasesPingConsumer(
    ConsumerSettings settings, std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler,
    std::shared_ptr<Compressor> compressor, vantrel::Logger logger) {
  return newDedicatedPingConsumer(profilerDatabasesPingConsumerKind(), std::move(settings), std::move(server),
                                  std::move(marshaler), std::move(compressor), std::move(logger));
}

vantrel::Result<std::shared_ptr<Collector>> newProfilerDatabasesCollector(
    std::shared_ptr<const Host> host, int64_t maxEntriesPerDatabase, std::shared_ptr<SessionHolder> holder,
    std::shared_ptr<PackageableConsumer> consumer, vantrel::Logger logger, vantrel::Clock& clock) {
  auto collectable = std::make_shared<ProfilerDatabasesCollectable>(host, maxEntriesPerDatabase, logger, clock);
  // NewRunnableCollector draws the start stagger; ResultAs passes the RunnableCollector on as a
  // Collector.
  return ResultAs<Collector>(NewRunnableCollector(std::move(collectable), std::move(host), std::move(holder),
                                                  std::move(consumer), NewBimodalCollectorBackoff(kProfilerErrorsCliff),
                                                  std::move(logger), clock));
}

vantrel::Result<std::shared_ptr<Collector>> NewDefaultProfilerDatabasesCollector(
    std::shared_ptr<const Host> host, int64_t maxEntriesPerDatabase, std::shared_ptr<SessionHolder> holder,
    ConsumerSettings consumerSettings, std::shared_ptr<Server> server, std::shared_ptr<Marshaler> marshaler,
    std::shared_ptr<Compressor> compressor, vantrel::Clock& clock) {
  // Besides the consumer, this gives the logger that the collector then uses.
  auto [consumer, logger, err] = newDefaultDedicatedConsumer(
      profilerDatabasesPingConsumerKind(), host->HostnameAndPort(), std::move(consumerSettings), std::move(server),
      std::move(marshaler), std::move(compressor));
  // A consumer that cannot be started returns here, before any collector or worker exists.
  if (err) return {nullptr, err};
  return newProfilerDatabasesCollector(std::move(host), maxEntriesPerDatabase, std::move(holder), std::move(consumer),
                                       std::move(logger), clock);
}

}  // namespace components
