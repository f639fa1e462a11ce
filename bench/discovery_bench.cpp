// One discovery round over 200 healthy fake hosts, and the same with 10 more hosts that accept and never answer.
// The healthy hosts run in a fake_db_server process of their own, so the process CPU time reported is the agent's
// side (monitor, collectors, runners, session holders, driver) plus the hung hosts' idle listeners. Each iteration
// hands the monitor one document and waits for the round's ping; the label is the last round's own summary line and
// round_ms the rounds' own mean duration. Rounds last about as long as the resolver's random wait (below 4 s) with
// healthy hosts, and end at the 5 s time-out with hung ones; the hung hosts' collectors stay busy until their dial
// fails (dialTimeout 8 s here), which the next document's hand-over waits for: the iteration time.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "monitoring-agent/components/discovery/monitor.h"
#include "monitoring-agent/components/discovery/ping.h"
#include "monitoring-agent/components/process/global_stats.h"
#include "tests/support/agent_process.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/fake_db_server.h"
#include "tests/support/fake_server_link.h"
#include "vantrel/chan.h"

namespace {

using namespace std::chrono_literals;
using components::DiscoveryStatusPing;

constexpr int kHealthyHosts = 200;
constexpr int kHungHosts = 10;

// Hands every ping to the benchmark.
class PingCatcher final : public components::PackageableConsumer {
 public:
  void Close() override {}
  void Consume(std::shared_ptr<components::Packageable> payload) override {
    pings.Send(std::dynamic_pointer_cast<DiscoveryStatusPing>(payload));
  }
  vantrel::Chan<std::shared_ptr<DiscoveryStatusPing>> pings{1};
};

class Fixture {
 public:
  explicit Fixture(int hungHosts) {
    auto [child, err] = testsupport::ChildUnderTest::Start(
        std::string(AGENT_BINARY_DIR) + "/tests/fake_db_server",
        {"--kind", "standalone:" + std::to_string(kHealthyHosts), "--quiet"});
    if (err || !child->AwaitStdout([](std::string_view) { return true; }, 60s, kHealthyHosts)) std::abort();
    fakes_ = std::move(child);
    auto conf = std::make_shared<components::Conf>();
    std::istringstream lines(fakes_->Stdout());
    for (std::string line; std::getline(lines, line);) {
      const std::string address = line.substr(0, line.find(' '));
      AddHost(*conf, address.substr(0, address.rfind(':')), std::stoi(address.substr(address.rfind(':') + 1)));
    }
    for (int i = 0; i < hungHosts; ++i) {
      testsupport::FakeDbHost& hung = hung_.AddHost();
      hung.StallHandshake(true);
      hung.KeepRequests(false);
      AddHost(*conf, "127.0.0.1", hung.Port());
    }
    auto options = std::make_shared<components::Options>();
    options->CollectionInterval = 1000;
    conf->Options = options;
    conf_ = conf;

    auto settings = std::make_shared<components::Settings>();
    settings->GlobalStats = components::NewGlobalStats(false);
    settings->rawSettings["dialTimeout"] = "8";
    settings_ = settings;
    vantrel::Logger logger;
    logger.Prefix = "discovery.monitor";
    logger.Appenders = {appender_};
    auto [monitor, monitorErr] = components::newDiscoveryMonitor(
        catcher_, server_, settings_,
        [settings = settings_](std::shared_ptr<const components::Host> host, vantrel::Logger collectorLogger) {
          collectorLogger.Appenders.clear();
          return components::NewDiscoveryCollector(std::move(host), settings, std::move(collectorLogger));
        },
        logger, vantrel::SystemClock());
    if (monitorErr) std::abort();
    monitor_ = std::move(monitor);
  }

  ~Fixture() {
    monitor_->Kill();
    fakes_->Signal(SIGTERM);
    fakes_->Wait(30s);
  }

  // One round: the document in, the ping out.
  std::shared_ptr<DiscoveryStatusPing> Round() {
    monitor_->Update(conf_);
    return *catcher_->pings.Receive();
  }

  const components::Metric& RoundMetric() const { return settings_->GlobalStats->Discovery; }

  std::string LastSummary() const {
    const std::vector<std::string> messages = appender_->messages();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->starts_with("Received discovery responses")) return *it;
    }
    return "";
  }

 private:
  static void AddHost(components::Conf& conf, const std::string& name, int port) {
    auto host = std::make_shared<components::Host>();
    host->Hostname = name;
    host->Port = port;
    conf.Registry[host->HostnameAndPort()] = host;
  }

  std::unique_ptr<testsupport::ChildUnderTest> fakes_;
  testsupport::FakeDbServer hung_;
  std::shared_ptr<const components::Conf> conf_;
  std::shared_ptr<const components::Settings> settings_;
  std::shared_ptr<PingCatcher> catcher_ = std::make_shared<PingCatcher>();
  std::shared_ptr<testsupport::FakeServer> server_ = std::make_shared<testsupport::FakeServer>();
  std::shared_ptr<testsupport::CapturingAppender> appender_ = std::make_shared<testsupport::CapturingAppender>();
  std::shared_ptr<components::DiscoveryMonitor> monitor_;
};

void RunRounds(benchmark::State& state, int hungHosts) {
  Fixture fixture(hungHosts);
  // The first round dials every host; the rounds measured reuse the connections.
  fixture.Round();
  size_t statuses = 0;
  const auto [elapsedBefore, sampledBefore] = fixture.RoundMetric().Elapsed();
  const uint64_t samplesBefore = fixture.RoundMetric().Samples();
  for (auto _ : state) statuses += fixture.Round()->statuses.size();
  const auto [elapsedAfter, sampledAfter] = fixture.RoundMetric().Elapsed();
  const uint64_t rounds = fixture.RoundMetric().Samples() - samplesBefore;
  state.counters["statuses"] = benchmark::Counter(static_cast<double>(statuses), benchmark::Counter::kAvgIterations);
  state.counters["round_ms"] =
      std::chrono::duration<double, std::milli>(elapsedAfter - elapsedBefore).count() / static_cast<double>(rounds);
  state.counters["hosts"] = kHealthyHosts + hungHosts;
  state.SetLabel(fixture.LastSummary());
}

void BM_DiscoveryRound(benchmark::State& state) { RunRounds(state, 0); }
BENCHMARK(BM_DiscoveryRound)->Iterations(5)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_DiscoveryRoundWithHungHosts(benchmark::State& state) { RunRounds(state, kHungHosts); }
BENCHMARK(BM_DiscoveryRoundWithHungHosts)
    ->Iterations(3)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
