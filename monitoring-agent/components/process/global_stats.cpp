/*
 * Renders the agent's own statistics as one BSON document from process readings, three timing
 * metrics and the driver counters. The constructor takes start times from both clocks. Status then
 * reads every source anew through the ProcessReadings functions on each call, and converts counts
 * with CountValue so that small ones stay int32. The optional sections come last.
 */
#include "monitoring-agent/components/process/global_stats.h"

#include <limits>
#include <utility>

namespace components {

using vexo::bson::Document;
using vexo::bson::Element;
using vexo::bson::Value;

// getVexoStats reads these counters only when the vexoStats flag given to GlobalStats is set.
void SetVexoStats(bool enabled) { vexo::SetStats(enabled); }

// StartTime comes from the wall clock, steadyStart_ from the steady clock, so Uptime is unaffected
// when the wall clock is set.
GlobalStats::GlobalStats(bool vexoStats, vantrel::Clock& clock, ProcessReadings readings)
    : vexoStats(vexoStats),
      StartTime(clock.WallNow()),
      Confs("confs", clock),
      Discovery("discovery", clock),
      Rounds("rounds", clock),
      clock_(&clock),
      steadyStart_(clock.Now()),
      readings_(std::move(readings)) {}

std::shared_ptr<GlobalStats> NewGlobalStats(bool vexoStats, vantrel::Clock& clock, ProcessReadings readings) {
  return std::make_shared<GlobalStats>(vexoStats, clock, std::move(readings));
}

int64_t GlobalStats::Uptime() const {
  // duration_cast truncates: 1999.6 ms of steady time reports 1999.
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - steadyStart_).count();
}

Value CountValue(int64_t count) {
  // Both bounds are inclusive: 5 and -2147483648 become int32, 3000000000 becomes int64.
  if (count >= std::numeric_limits<int32_t>::min() && count <= std::numeric_limits<int32_t>::max()) {
    return Value(static_cast<int32_t>(count));
  }
  return Value(count);
}

Document MemoryStatsBson(const MemoryStats& stats) {
  return Document{{"alloc", stats.alloc},
                  {"totalalloc", stats.totalalloc},
                  {"mallocs", stats.mallocs},
                  {"frees", stats.frees},
                  {"heapalloc", stats.heapalloc},
                  {"heapinuse", stats.heapinuse},
                  {"heapobjects", stats.heapobjects},
                  {"pausetotalns", stats.pausetotalns},
                  {"pauselastns", stats.pauselastns},
                  {"collections", stats.collections}};
}

std::vector<Element> SyscallStatsBson(const SyscallStats& stats) {
  std::vector<Element> elements;
  // A reading that is absent leaves its element out rather than writing zeros.
  if (stats.limits) {
    elements.push_back(
        {"limits", Document{{"nofilesoft", stats.limits->nofilesoft}, {"nofilehard", stats.limits->nofilehard}}});
  }
  if (stats.usage) {
    elements.push_back({"usage", Document{{"utimens", stats.usage->utimens},
                                          {"stimens", stats.usage->stimens},
                                          {"minflt", stats.usage->minflt},
                                          {"majflt", stats.usage->majflt}}});
  }
  return elements;
}

std::vector<Element> GlobalStats::getVexoStats() const {
  // Without the flag no reading is taken at all.
  if (!vexoStats) return {};
  // One call, so all nine counters come from the same reading.
  const vexo::Stats s = readings_.driverStats();
  return {{"vexo", Document{{"clusters", CountValue(s.Clusters)},
                            {"masterconns", CountValue(s.MasterConns)},
                            {"slaveconns", CountValue(s.SlaveConns)},
                            {"sentops", CountValue(s.SentOps)},
                            {"receivedops", CountValue(s.ReceivedOps)},
                            {"receiveddocs", CountValue(s.ReceivedDocs)},
                            {"socketsalive", CountValue(s.SocketsAlive)},
                            {"socketsinuse", CountValue(s.SocketsInUse)},
                            {"sockrefs", CountValue(s.SocketRefs)}}}};
}

Document GlobalStats::Status(const AgentParams& agentParams) const {
  Document metrics;
  // Metric::Bson yields nothing for a metric without samples, so a metric that never ran is absent
  // from "metrics" rather than written as zeros.
  for (const Metric* metric : {&Confs, &Discovery, &Rounds}) {
    for (const Element& element : metric->Bson()) metrics.Append(element.key, element.value);
  }

  // Nothing is cached between documents: every figure is read again on each call.
  const int64_t uptime = Uptime();
  const vexo::bson::DateTime sampleTime = vexo::bson::DateTime::FromWallTime(clock_->WallNow());
  const int64_t tasks = readings_.runningTasks();
  Document memory = MemoryStatsBson(readings_.memoryStats());

  Document status{{"uptime", uptime},
                  {"sampleTime", sampleTime},
                  {"tasks", CountValue(tasks)},
                  {"numcpus", CountValue(agentParams.NumCPUs)},
                  {"maxprocs", CountValue(agentParams.MaxProcs)},
                  {"memory", std::move(memory)},
                  {"global", Document{{"metrics", std::move(metrics)}}}};
  // Appended after the fixed fields, so vexo, then limits and usage, follow global in that order.
  for (Element& element : getVexoStats()) status.Append(std::move(element.key), std::move(element.value));
  for (Element& element : SyscallStatsBson(readings_.syscallStats())) {
    status.Append(std::move(element.key), std::move(element.value));
  }
  return status;
}

}  // namespace components
