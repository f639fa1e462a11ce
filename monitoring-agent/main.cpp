// The monitoring agent's entry point: command line, settings, log file, server link, compression service, the
// agent, the signal workers, then the main loop on this thread for the rest of the process's life.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "monitoring-agent/components/link/compressor.h"
#include "monitoring-agent/components/link/http_client.h"
#include "monitoring-agent/components/link/marshaler.h"
#include "monitoring-agent/components/monitoring/agent.h"
#include "monitoring-agent/components/process/command_line.h"
#include "monitoring-agent/components/process/kerberos.h"
#include "monitoring-agent/components/process/process_tuning.h"
#include "monitoring-agent/components/process/profiling_endpoint.h"
#include "monitoring-agent/components/process/settings_reader.h"
#include "monitoring-agent/components/process/signals.h"
#include "monitoring-agent/components/settings/agent_params.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "vantrel/format.h"
#include "vantrel/logger.h"
#include "vantrel/random.h"
#include "vantrel/worker.h"

namespace {

using vantrel::Level;
namespace keys = components::settings_keys;

// The C allocator gives threads arenas of their own, up to eight per core, and each arena keeps what its threads
// freed. A fixed few bound that memory however many threads the monitored hosts bring; with 200 threads
// allocating at once, eight were faster than the default and held less (bench/allocator_bench.cpp). A count
// set in the environment is left alone.
constexpr int kAllocatorArenas = 8;

void LimitAllocatorArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::string_view(tunables).find("glibc.malloc.arena_max") != std::string_view::npos) {
    return;
  }
  mallopt(M_ARENA_MAX, kAllocatorArenas);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: arenas are chosen at a thread's first allocation, every worker inherits the signal
  // mask, and libcurl's set-up is not thread-safe.
  LimitAllocatorArenas();
  components::UseSystemFutexHash();
  const rlim_t descriptorLimit = components::RaiseDescriptorLimit();
  components::BlockAgentSignals();
  components::InitHttpLibrary();

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const components::CommandLineParse parse =
      components::ParseCommandLine(argc > 0 ? argv[0] : "monitoring-agent", arguments);
  if (!parse.ErrorOutput.empty()) {
    vantrel::StandardErrorWriter()->WriteString(parse.ErrorOutput);
    _exit(parse.ExitStatus);
  }
  const components::ParsedCommandLine& options = parse.Options;
  components::RecordCommandLine(options);
  if (options.Version) {
    vantrel::FdWriter(STDOUT_FILENO)
        .WriteString(vantrel::Sprintf("monitoring agent version %s %s\n", components::kAgentVersion,
                                      components::SourceRevision()));
    return 0;
  }

  // Workers need no pool sized here (on threads each has its own, on fibers a few carriers run them all); the
  // concurrency option sizes the consumer pool and the compression service below.
  vantrel::SeedRandom(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  components::SetLogLevel(components::ParseLogLevel(options.LogLevel, static_cast<int32_t>(Level::Info)));
  const vantrel::Logger console = components::DefaultLogger("agent.console", {});

  auto [bundle, settingsErr] = components::GetSettings(options.Conf);
  if (settingsErr) {
    console.Stackf(Level::Error, settingsErr, "Fatal: failure parsing settings file: `%v`. Agent shutting down.",
                   options.Conf);
    _exit(0);
  }
  const components::Settings& settings = *bundle.settings;
  if (settings.KrbSettings) components::InitGssapi(settings, {bundle.server});
  console.Logf(Level::Info, "Starting monitoring agent version %s %s", components::kAgentVersion,
               components::SourceRevision());
  if (settings.Bool(keys::kVexoLogging)) components::EnableVexoLogging({bundle.server});
  const vantrel::Logger agentLogger = components::DefaultLogger("agent", {bundle.server});
  agentLogger.Logf(Level::Info, "Open file descriptor limit: %d", descriptorLimit);
  // On fibers: a worker that keeps its carrier thread from the other workers makes a call that blocks outside
  // the kit, and every worker on that carrier waits meanwhile.
  vantrel::SetStallReport([agentLogger](const std::string& worker, vantrel::Duration held) {
    agentLogger.Logf(Level::Warn, "Worker %v has kept its carrier thread from the other workers for %v", worker,
                     held);
  });
  if (settings.Bool(keys::kHttpPprofEnabled)) {
    components::StartProfilingEndpoint(settings.Text(keys::kHttpPprofHostAddress), agentLogger, settings.GlobalStats);
  }

  auto [compressor, compressorErr] = components::NewPoolingZlibCompressor(
      settings.NumCompressors(options.Concurrency), settings.Int(keys::kZlibCompressionLevel), {bundle.server});
  if (compressorErr) {
    agentLogger.Stackf(Level::Error, compressorErr, "Fatal: failure creating compressor service");
    _exit(0);
  }
  const std::shared_ptr<components::Agent> agent = components::NewOnlineAgent(
      bundle.server, std::make_shared<components::BasicMarsher>(), compressor, bundle.settings);
  components::ListenForSigUsr1(bundle.rollingAppender, bundle.server);
  components::ListenForShutdown(settings);
  agent->Run();
}
