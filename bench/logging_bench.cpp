// Cost of logging: a record dropped by the level filter (must not allocate), and lines per second written to a
// file by FileAppender and by RollingFileAppender, on 1 and on 8 threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "monitoring-agent/components/process/metric.h"
#include "vantrel/logger.h"
#include "vantrel/rolling_file_appender/rolling_file_appender.h"

namespace {

// The agent's own count of C++ allocations (its allocation operators replace the standard ones).
int64_t Allocations() { return components::NewMemoryStats().mallocs; }

std::string& BenchDirectory() {
  static std::string* directory = new std::string();
  return *directory;
}

// Averaged over the run's threads, so it shows the machine's count and not a sum.
void SetCores(benchmark::State& state) {
  state.counters["cores"] = benchmark::Counter(std::thread::hardware_concurrency(), benchmark::Counter::kAvgThreads);
}

vantrel::Logger MakeLogger(vantrel::AppenderPtr appender) {
  vantrel::Logger logger;
  logger.Prefix = "bench";
  logger.StripDirs = 1;
  logger.Appenders = {std::move(appender)};
  logger.TurboFilters = {
      [](vantrel::Level level, std::string_view, const vantrel::ArgsView&) { return level >= vantrel::Level::Info; }};
  return logger;
}

class DiscardingAppender final : public vantrel::Appender {
 public:
  vantrel::Error Append(const vantrel::LogPtr&) override { return nullptr; }
  vantrel::Error Flush() override { return nullptr; }
  std::string TypeName() const override { return "DiscardingAppender"; }
};

void DroppedByLevelFilter(benchmark::State& state) {
  const vantrel::Logger logger = MakeLogger(std::make_shared<DiscardingAppender>());
  const int64_t allocations_before = Allocations();
  int64_t i = 0;
  for (auto _ : state) {
    vantrel::LogResult result = logger.Logf(vantrel::Level::Debug, "dropped line %d for %s", i++, "host:24500");
    benchmark::DoNotOptimize(result);
  }
  state.counters["allocations_per_call"] =
      static_cast<double>(Allocations() - allocations_before) / static_cast<double>(state.iterations());
  SetCores(state);
}
BENCHMARK(DroppedByLevelFilter);

// Made once in main, before any benchmark runs.
vantrel::Logger* g_file_logger = nullptr;
int g_file_fd = -1;
vantrel::Logger* g_rolling_logger = nullptr;

void LogLines(benchmark::State& state, const vantrel::Logger& logger) {
  int64_t i = 0;
  for (auto _ : state) {
    logger.Logf(vantrel::Level::Info, "benchmark line %d from thread %d for %s", i++, state.thread_index(),
                "host.example.net:24500");
  }
  state.SetItemsProcessed(state.iterations());
  SetCores(state);
}

void FileAppenderLines(benchmark::State& state) {
  // Every run starts an empty file, so repeated runs do not fill the disk.
  if (state.thread_index() == 0 && ::ftruncate(g_file_fd, 0) != 0) state.SkipWithError("cannot truncate");
  LogLines(state, *g_file_logger);
}
BENCHMARK(FileAppenderLines)->Threads(1)->Threads(8)->UseRealTime();

void RollingFileAppenderLines(benchmark::State& state) { LogLines(state, *g_rolling_logger); }
BENCHMARK(RollingFileAppenderLines)->Threads(1)->Threads(8)->UseRealTime();

bool MakeFileLoggers() {
  const std::string path = BenchDirectory() + "/file-appender.log";
  g_file_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (g_file_fd < 0) return false;
  g_file_logger = new vantrel::Logger(
      MakeLogger(std::make_shared<vantrel::FileAppender>(std::make_shared<vantrel::FdWriter>(g_file_fd))));
  // Rotates every 32 MiB and keeps two rotated files, so long runs stay bounded on disk.
  auto [appender, err] = vantrel::NewWithStringWriter(
      BenchDirectory() + "/rolling.log", 32 << 20, vantrel::Duration(0), 2, true,
      [] { return std::vector<std::string>{"benchmark header"}; }, nullptr);
  if (err) return false;
  g_rolling_logger = new vantrel::Logger(MakeLogger(appender));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/logging-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  BenchDirectory() = pattern;
  if (!MakeFileLoggers()) return 1;
  benchmark::AddCustomContext("cores", std::to_string(std::thread::hardware_concurrency()));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(pattern);
  return 0;
}
