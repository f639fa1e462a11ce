/*
 * Collects the agent's own statistics on a worker and posts them to the server through a second
 * worker. newAgentStatsCollector starts a loop that collects one AgentStats right away and again
 * every kAgentStatsInterval, then hands each one to AgentStatsPingConsumer. That consumer passes
 * the payload over a one-slot handoff to the posting worker. Update only replaces the waiting
 * document in a one-slot queue. Close closes that queue, which ends the loop, and the loop then
 * closes the consumer. The rest renders statistics for log text: JSON when every value fits in
 * JSON, otherwise a bracketed plain form, with the two keys redacted.
 */
#include "monitoring-agent/components/monitoring/collector_agent_stats.h"

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "monitoring-agent/components/process/metric.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "vantrel/on_exit.h"
#include "vantrel/worker.h"

namespace components {

namespace bson = vexo::bson;
using vantrel::Level;

namespace {

// "2017-03-07T14:02:09.041+01:00" ("Z" for UTC), in the local time zone.
std::string Rfc3339Millis(bson::DateTime at) {
  // Floor division, so times before the epoch round down. For -1500 ms this gives seconds -2 and
  // millis 500.
  const int64_t seconds = at.millis / 1000 - (at.millis % 1000 < 0 ? 1 : 0);
  const int64_t millis = at.millis - seconds * 1000;
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  // If the local conversion fails, the raw millisecond count is returned.
  if (localtime_r(&t, &local) == nullptr) return vantrel::Sprintf("%d", at.millis);
  char stamp[64];
  const size_t n = strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &local);
  std::string text(stamp, n);
  text += vantrel::Sprintf(".%03d", millis);
  // tm_gmtoff is seconds east of UTC. +3600 gives 60 minutes, written "+01:00"; -16200 gives -270,
  // written "-04:30".
  const long offsetMinutes = local.tm_gmtoff / 60;
  if (offsetMinutes == 0) return text + "Z";
  return text + vantrel::Sprintf("%s%02d:%02d", offsetMinutes < 0 ? "-" : "+", std::labs(offsetMinutes) / 60,
                                 std::labs(offsetMinutes) % 60);
}

std::optional<nlohmann::json> DocumentJson(const bson::Document& document);

// None for a value JSON cannot hold.
std::optional<nlohmann::json> ValueJson(const bson::Value& value) {
  switch (value.kind()) {
    case bson::Kind::kNull:
      return nlohmann::json(nullptr);
    case bson::Kind::kBool:
      return nlohmann::json(*value.Get<bool>());
    case bson::Kind::kInt32:
      return nlohmann::json(*value.Get<int32_t>());
    case bson::Kind::kInt64:
      return nlohmann::json(*value.Get<int64_t>());
    case bson::Kind::kDouble: {
      const double d = *value.Get<double>();
      // JSON has no NaN or infinity. A single such value makes the whole document fall back to the
      // plain form.
      if (!std::isfinite(d)) return std::nullopt;
      return nlohmann::json(d);
    }
    case bson::Kind::kString:
      return nlohmann::json(*value.Get<std::string>());
    case bson::Kind::kDateTime:
      return nlohmann::json(Rfc3339Millis(*value.Get<bson::DateTime>()));
    case bson::Kind::kDocument:
      return DocumentJson(*value.AsDocument());
    case bson::Kind::kArray: {
      nlohmann::json array = nlohmann::json::array();
      for (const bson::Value& item : *value.AsArray()) {
        std::optional<nlohmann::json> json = ValueJson(item);
        // One item JSON cannot hold fails the whole array, and so the whole document.
        if (!json) return std::nullopt;
        array.push_back(std::move(*json));
      }
      return array;
    }
    default:
      return std::nullopt;
  }
}

std::optional<nlohmann::json> DocumentJson(const bson::Document& document) {
  // Written as an array of Name/Value objects, which keeps the element order and any repeated
  // keys.
  nlohmann::json elements = nlohmann::json::array();
  for (const bson::Element& element : document) {
    std::optional<nlohmann::json> value = ValueJson(element.value);
    if (!value) return std::nullopt;
    elements.push_back({{"Name", element.key}, {"Value", std::move(*value)}});
  }
  return elements;
}

void AppendPlainDocument(std::string& out, const bson::Document& document);

// The plain form of a document with a:1 and b:[true,"x"] is "[{a 1} {b [true x]}]". Strings are
// written without quotes.
void AppendPlainValue(std::string& out, const bson::Value& value) {
  switch (value.kind()) {
    case bson::Kind::kNull:
      out += "<nil>";
      return;
    case bson::Kind::kBool:
      out += *value.Get<bool>() ? "true" : "false";
      return;
    case bson::Kind::kInt32:
      out += vantrel::Sprintf("%d", *value.Get<int32_t>());
      return;
    case bson::Kind::kInt64:
      out += vantrel::Sprintf("%d", *value.Get<int64_t>());
      return;
    case bson::Kind::kDouble:
      out += vantrel::Sprintf("%v", *value.Get<double>());
      return;
    case bson::Kind::kString:
      out += *value.Get<std::string>();
      return;
    case bson::Kind::kDateTime:
      out += Rfc3339Millis(*value.Get<bson::DateTime>());
      return;
    case bson::Kind::kDocument:
      AppendPlainDocument(out, *value.AsDocument());
      return;
    case bson::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const bson::Value& item : *value.AsArray()) {
        if (!first) out += ' ';
        first = false;
        AppendPlainValue(out, item);
      }
      out += ']';
      return;
    }
    default:
      // Kinds with no rendering here appear as their kind name in angle brackets.
      out += '<' + bson::KindName(value.kind()) + '>';
      return;
  }
}

void AppendPlainDocument(std::string& out, const bson::Document& document) {
  out += '[';
  bool first = true;
  for (const bson::Element& element : document) {
    if (!first) out += ' ';
    first = false;
    out += '{' + element.key + ' ';
    AppendPlainValue(out, element.value);
    out += '}';
  }
  out += ']';
}

// The text shows only whether a secret is empty, never its value.
std::string RedactedText(const std::string& secret) { return secret.empty() ? "\"\"" : "\"<redacted>\""; }

void collectAgentStats(Collectable& collectable, PackageableConsumer& consumer, const vantrel::Logger& logger) {
  // Agent statistics need no database session, so Collect gets a null context.
  auto [payload, err] = collectable.Collect(nullptr);
  if (err) {
    // Logged at debug only; the next tick tries again.
    logger.Logf(Level::Debug, "Failure collecting agent stats data. Err: %v", err);
    return;
  }
  consumer.Consume(std::move(payload));
}

void runAgentStatsCollector(const std::shared_ptr<ConfQueue>& confUpdate, Collectable& collectable,
                            PackageableConsumer& consumer, const vantrel::Logger& logger, vantrel::Clock& clock) {
  vantrel::DeadlineTimer timer(clock);
  timer.Reset(kAgentStatsInterval);
  // Runs on any return, so the timer is stopped and the consumer closed once the queue is closed.
  const vantrel::OnExit cleanUp([&] {
    timer.Stop();
    consumer.Close();
  });
  logger.Logf(Level::Debug, "Starting `%s` collection with %v interval.", collectable.Name(),
              ToFixedDurationStr(kAgentStatsInterval));
  // The first collection happens at start-up, before any wait.
  collectAgentStats(collectable, consumer, logger);
  for (;;) {
    vantrel::Received<std::shared_ptr<const Conf>> update;
    // Case 0 is the configuration queue. A closed queue ends the loop, and a document is only
    // drained. Any other return means the deadline passed.
    if (vantrel::SelectUntil(timer.Deadline(), clock, vantrel::Recv(confUpdate, &update)) == 0) {
      if (!update.ok()) return;
      continue;
    }
    // Re-armed first: collections start a whole interval apart however long the hand-off waits.
    timer.Reset(kAgentStatsInterval);
    collectAgentStats(collectable, consumer, logger);
  }
}

}  // namespace

void EncodeFields(bson::DocumentBuilder& b, const AgentStatsPing& ping) {
  bson::Put(b, "hostname", ping.Hostname, bson::kOmitEmpty);
  bson::Put(b, "key", ping.Key, bson::kOmitEmpty);
  bson::Put(b, "version", ping.Version, bson::kOmitEmpty);
  bson::Put(b, "agentStats", ping.AgentStats, bson::kOmitEmpty);
}

std::string AgentParamsRedactedText(const AgentParams& params) {
  return vantrel::Sprintf(
      "AgentParams{RuntimeVersion:%q, Key:%s, GroupId:%q, Hostname:%q, FullHostname:%q, Version:%q, SessionKey:%s, "
      "SrcVersion:%q, NumCPUs:%d, MaxProcs:%d}",
      params.RuntimeVersion, RedactedText(params.Key), params.GroupId, params.Hostname, params.FullHostname,
      params.Version, RedactedText(params.SessionKey), params.SrcVersion, params.NumCPUs, params.MaxProcs);
}

std::string AgentStatsDocumentText(const bson::Document& document) {
  if (std::optional<nlohmann::json> json = DocumentJson(document)) {
    // Compact output. Invalid UTF-8 in strings is replaced instead of making dump throw.
    return json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string plain;
  AppendPlainDocument(plain, document);
  return plain;
}

vantrel::Result<std::string> AgentStats::Package(Marshaler& marshaler, Compressor& compressor) {
  if (!GlobalStats) return {"", vantrel::NewStackError("No agent statistics to package")};
  // Status is computed here, at packaging time, so the snapshot reflects the moment of posting,
  // not the moment of Collect.
  const AgentStatsPing ping{agentParams.Hostname, agentParams.Key, agentParams.Version,
                            GlobalStats->Status(agentParams)};
  auto [section, err] = toCompressedBinary(ping, marshaler, compressor);
  if (err) return {"", err};
  return {std::move(section.data), nullptr};
}

std::string AgentStats::String() const {
  return vantrel::Sprintf("AgentStats{params:%s, globalStats:%s}", AgentParamsRedactedText(agentParams),
                          GlobalStats ? AgentStatsDocumentText(GlobalStats->Status(agentParams)) : "<nil>");
}

vantrel::Result<std::shared_ptr<Packageable>> AgentStatsCollectable::Collect(SessionContextPtr) {
  // Only the parameters and the shared statistics pointer are stored; the values are read later,
  // when Package or String runs.
  return {std::make_shared<AgentStats>(agentParams, globalStats), nullptr};
}

vantrel::Error agentStatsCollector::Close() {
  // Only closes the queue; the loop returns on its next wait and closes the consumer itself.
  // Always returns a null error.
  confUpdate->Close();
  return nullptr;
}

void agentStatsCollector::Update(std::shared_ptr<const Conf> conf) {
  // True when a document was still waiting. The loop ignores the document's content, so only the
  // log line depends on it.
  if (ReplaceWaitingConf(*confUpdate, std::move(conf))) {
    logger.Logf(Level::Debug, "Agent stats collector did not finish since last configuration update.");
  }
}

void AgentStatsPingConsumer::Consume(std::shared_ptr<Packageable> payload) {
  // Anything that is not AgentStats is dropped, including a null payload.
  if (!std::dynamic_pointer_cast<const AgentStats>(payload)) {
    logger.Logf(Level::Warn, "Dropping %T entry: only agent stats are posted here.", payload);
    return;
  }
  // Rendered only when the record passes the level filter: the document is built anew for the text.
  logger.Logf(Level::Debug, "Received agent stats response: %s", std::shared_ptr<const Packageable>(payload));
  handoff->Send(std::move(payload));
}

std::shared_ptr<PackageableConsumer> newAgentStatsPingConsumer(ConsumerSettings settings,
                                                               std::shared_ptr<Server> server,
                                                               std::shared_ptr<Marshaler> marshaler,
                                                               std::shared_ptr<Compressor> compressor,
                                                               vantrel::Logger logger) {
  // One slot between this consumer and the posting worker.
  auto handoff = std::make_shared<AgentStatsPingConsumer::Handoff>(1);
  auto consumer = std::make_shared<AgentStatsPingConsumer>(handoff, logger);
  // Started with the agent, which cannot run without it: a failure to start it ends the process.
  vantrel::StartWorker("agent stats post",
                       PostingWork(handoff, std::move(settings), std::move(server), std::move(marshaler),
                                   std::move(compressor), std::move(logger), "Failure packaging agent stats ping.",
                                   "Failure sending agent stats ping to Server."));
  return consumer;
}

std::shared_ptr<Collector> newAgentStatsCollector(const AgentParams& agentParams,
                                                  std::shared_ptr<const GlobalStats> globalStats,
                                                  std::shared_ptr<PackageableConsumer> consumer,
                                                  vantrel::Logger logger, vantrel::Clock& clock) {
  auto collectable = std::make_shared<AgentStatsCollectable>(agentParams, std::move(globalStats));
  // One slot: Update replaces a waiting document instead of queuing another.
  auto confUpdate = std::make_shared<ConfQueue>(1);
  std::shared_ptr<agentStatsCollector> collector(new agentStatsCollector(confUpdate, logger));
  vantrel::StartWorker("agent stats", [confUpdate, collectable, consumer = std::move(consumer),
                                       logger = std::move(logger), &clock] {
    runAgentStatsCollector(confUpdate, *collectable, *consumer, logger, clock);
  });
  return collector;
}

std::shared_ptr<Collector> NewDefaultAgentStatsCollector(const Settings& settings, std::shared_ptr<Server> server,
                                                         std::shared_ptr<Marshaler> marshaler,
                                                         std::shared_ptr<Compressor> compressor,
                                                         vantrel::Clock& clock) {
  // One logger, "agent.stats", is shared by the consumer and the collecting loop.
  vantrel::Logger logger = DefaultLogger("agent.stats", {server});
  std::shared_ptr<PackageableConsumer> consumer = newAgentStatsPingConsumer(
      settings.ConsumerSettings, std::move(server), std::move(marshaler), std::move(compressor), logger);
  return newAgentStatsCollector(settings.AgentParams, settings.GlobalStats, std::move(consumer), std::move(logger),
                                clock);
}

}  // namespace components
