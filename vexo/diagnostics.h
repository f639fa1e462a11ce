// The driver's diagnostics: a log sink with a debug switch, and the global connection counters.
// Nothing of an authentication conversation (password, digest, nonce, proof, payload) is ever logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "vantrel/errors.h"
#include "vantrel/format.h"

namespace vexo {

// Receives every line the driver logs.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual vantrel::Error Output(int calldepth, const std::string& text) = 0;
};

// Installs the sink (null removes it).
void SetLogger(std::shared_ptr<LogSink> sink);
void SetDebug(bool enabled);
bool DebugEnabled();

// Writes a line to the sink, when there is one.
void LogLine(const std::string& text);

// Writes a debug line when debug output is on and a sink is installed; the arguments are not even formatted
// otherwise.
template <class... A>
void Debugf(std::string_view format, A&&... args) {
  if (!DebugEnabled()) return;
  LogLine(vantrel::Sprintf(format, std::forward<A>(args)...));
}

// The nine global counters, in the order the agent reports them.
struct Stats {
  int64_t Clusters = 0;
  int64_t MasterConns = 0;
  int64_t SlaveConns = 0;
  int64_t SentOps = 0;
  int64_t ReceivedOps = 0;
  int64_t ReceivedDocs = 0;
  int64_t SocketsAlive = 0;
  int64_t SocketsInUse = 0;
  int64_t SocketRefs = 0;
};

enum class Counter { Clusters, MasterConns, SlaveConns, SentOps, ReceivedOps, ReceivedDocs, SocketsAlive,
                     SocketsInUse, SocketRefs };

// On: counting starts from zero. Off: the counters stay where they are and stop moving.
void SetStats(bool enabled);
bool StatsEnabled();
// All nine counters in one call.
Stats GetStats();
// Used by the driver; does nothing while the counters are off.
void CountAdd(Counter counter, int64_t delta);

}  // namespace vexo
