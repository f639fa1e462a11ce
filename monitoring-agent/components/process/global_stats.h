// The process-wide statistics of the agent itself and the agent statistics document they render.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "monitoring-agent/components/process/metric.h"
#include "monitoring-agent/components/process/process_stats.h"
#include "monitoring-agent/components/settings/agent_params.h"
#include "vantrel/clock.h"
#include "vexo/bson/value.h"
#include "vexo/diagnostics.h"

namespace components {

// Switches the driver's global connection counters on (counting from zero) or off.
void SetVexoStats(bool enabled);

// The readings of the process that the document is made of. Tests replace them to see every shape of the
// document (a failed limits query, driver counters of any size).
struct ProcessReadings {
  std::function<int64_t()> runningTasks = RunningTasks;
  std::function<MemoryStats()> memoryStats = NewMemoryStats;
  std::function<SyscallStats()> syscallStats = GetSyscallStats;
  std::function<vexo::Stats()> driverStats = vexo::GetStats;
};

// Made once at start-up and kept in the settings. Its fields are fixed from then on; the metrics change
// through their own locks, so any number of threads may render the document at once.
class GlobalStats {
 public:
  GlobalStats(bool vexoStats, vantrel::Clock& clock, ProcessReadings readings);
  GlobalStats(const GlobalStats&) = delete;
  GlobalStats& operator=(const GlobalStats&) = delete;

  // Whole milliseconds since start, on the steady clock.
  int64_t Uptime() const;

  // The agent statistics document: uptime, sampleTime, tasks, numcpus, maxprocs, memory, global, then vexo
  // (only when the driver counters are on), limits and usage (each only when its query succeeded).
  vexo::bson::Document Status(const AgentParams& agentParams) const;

  const bool vexoStats;
  const vantrel::WallTime StartTime;
  Metric Confs;
  Metric Discovery;
  Metric Rounds;

 private:
  // None, or the one element "vexo" with the driver's nine counters read in one call.
  std::vector<vexo::bson::Element> getVexoStats() const;

  vantrel::Clock* clock_;
  const vantrel::SteadyTime steadyStart_;
  const ProcessReadings readings_;
};

std::shared_ptr<GlobalStats> NewGlobalStats(bool vexoStats, vantrel::Clock& clock = vantrel::SystemClock(),
                                            ProcessReadings readings = {});

// A count as the documents of the agent write it: int32 when it fits, else int64.
vexo::bson::Value CountValue(int64_t count);

// The "memory" section: nine 64-bit figures and the 32-bit count of collections.
vexo::bson::Document MemoryStatsBson(const MemoryStats& stats);

// The "limits" and "usage" elements, each only when its reading is present; all figures 64-bit.
std::vector<vexo::bson::Element> SyscallStatsBson(const SyscallStats& stats);

}  // namespace components
