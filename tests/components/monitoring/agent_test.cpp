/*
 * Tests the online agent's cycle against a fake server link whose configuration fetch answers what
 * each test set and advances a virtual clock. That clock lets the tests check the returned sleep
 * period exactly. SetUp builds the agent over a SlowFetchServer, Settings with fresh global stats,
 * and factories that hand out FakeMonitor objects recording into one shared journal. Each test
 * serves a document or a failure, runs Iterate or RunCycle, then reads the new log records through
 * NewMessages and the new monitor events through NewEvents. Both helpers keep a cursor, so each
 * call sees only what the last step added.
 */
#include "monitoring-agent/components/monitoring/agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "monitoring-agent/components/process/global_stats.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "tests/support/collector_fakes.h"
#include "tests/support/fake_server_link.h"
#include "tests/support/monitor_fakes.h"
#include "tests/support/payload_fakes.h"

namespace components {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeServer;
using vantrel::Level;

// The fake link, with a fetch that answers what the test set and takes virtual time.
class SlowFetchServer final : public Server {
 public:
  SlowFetchServer(std::shared_ptr<FakeServer> inner, vantrel::FakeClock& clock)
      : inner_(std::move(inner)), clock_(clock) {}
  vantrel::Result<std::shared_ptr<const Conf>> GetConf() override {
    // Advancing before answering makes fetch time count as time spent in the cycle, so RunCycle's
    // result shrinks by exactly fetchTime.
    clock_.Advance(fetchTime);
    return nextAnswer;
  }
  vantrel::Error Post(const std::string& url, const std::string& groupId, const std::string& key,
                      std::string_view body) override {
    // Everything except the fetch goes to the shared FakeServer, so the agent's log records land
    // where NewMessages reads them.
    return inner_->Post(url, groupId, key, body);
  }
  vantrel::Error Append(const vantrel::LogPtr& record) override { return inner_->Append(record); }
  vantrel::Error Flush() override { return inner_->Flush(); }
  std::string TypeName() const override { return "SlowFetchServer"; }
  bool WritesLogFile() const override { return true; }

  // Virtual time each fetch takes; the default of zero makes RunCycle return the full period.
  vantrel::Duration fetchTime{0};
  vantrel::Result<std::shared_ptr<const Conf>> nextAnswer;

 private:
  std::shared_ptr<FakeServer> inner_;
  vantrel::FakeClock& clock_;
};

struct DocumentOptions {
  int64_t factor;
  int64_t intervalMillis;
  std::string logLevel;
};

// Builds options with no log level, so the agent's level is left as it is; an intervalMillis of 0
// leaves the period to the factor.
DocumentOptions Factor(int64_t factor, int64_t intervalMillis = 0) { return {factor, intervalMillis, ""}; }

// Each assignment gets a default Host in the registry under the same key, so nothing is skipped as
// missing from the registry.
std::shared_ptr<const Conf> Document(const DocumentOptions& given,
                                     std::vector<std::string> assignments = {"h1:24500"}) {
  Conf conf;
  auto options = std::make_shared<Options>();
  options->AgentLogLevel = given.logLevel;
  options->CollectionIntervalFactor = given.factor;
  options->CollectionInterval = given.intervalMillis;
  conf.Options = options;
  conf.Assignments = std::move(assignments);
  for (const std::string& key : conf.Assignments) conf.Registry[key] = std::make_shared<const Host>();
  return std::make_shared<const Conf>(std::move(conf));
}

// The messages of the monitor steps, in order (the fetch and sleep lines left out).
std::vector<std::string> MonitorMessages(const std::vector<std::string>& messages) {
  std::vector<std::string> kept;
  for (const std::string& message : messages) {
    // Drops the fetch summary and the closing sleep line, which every cycle logs, so each cycle's
    // expectation lists only the per-host decisions.
    if (!message.starts_with("Received new configuration") && !message.starts_with("Done.")) kept.push_back(message);
  }
  return kept;
}

// Why a monitor could not be started.
constexpr const char* kRefusal = "Failure starting worker `host-monitor`: Resource temporarily unavailable";

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log level is global state shared across tests; SetUp and TearDown both reset it to Info
    // so one test's level change cannot leak into the next.
    SetLogLevel(static_cast<int32_t>(Level::Info));
    auto settings = std::make_shared<Settings>();
    settings->GlobalStats = NewGlobalStats(false, clock_);
    // MaxProcs of 3 is what the pool limit of 12 expected in StartsWithTheDefaultOptionsAndThePool
    // is checked against.
    settings->AgentParams.MaxProcs = 3;
    settings_ = settings;
    server_ = std::make_shared<SlowFetchServer>(fake_, clock_);
    const MonitorFactory monitors{
        [this](std::shared_ptr<const Host> record) { return NewFakeMonitor("host", *record); },
        [this](std::shared_ptr<const Host> record) { return NewFakeMonitor("cluster", *record); }};
    // The agent is built in SetUp, so its construction-time log lines are already in fake_ before
    // any test body runs; tests that ignore them call NewMessages once first.
    agent_ = NewOnlineAgent(server_, std::make_shared<BasicMarsher>(), std::make_shared<testsupport::FakeCompressor>(),
                            settings_, clock_, monitors);
  }

  // "<kind> <host:port>#<n>" for the n-th monitor of that kind and key; none, with the event "refused <kind>
  // <host:port>", while that is in refused_.
  vantrel::Result<std::shared_ptr<Monitor>> NewFakeMonitor(const std::string& kind, const Host& record) {
    const std::string key = kind + " " + record.HostnameAndPort();
    // A key listed in refused_ makes the factory fail with kRefusal and no monitor, and logs a
    // journal event so the tests can see the attempt was made.
    if (refused_.contains(key)) {
      journal_->Add("refused " + key);
      return {nullptr, vantrel::NewError(kRefusal)};
    }
    // The per-key counter numbers restarts: a host stopped and started again gets #2, as in the
    // fourth cycle of HostMonitorsFollowTheAssignedActiveHosts.
    const std::string name = key + "#" + std::to_string(++monitorsMade_[key]);
    journal_->Add("new " + name);
    auto monitor = std::make_shared<testsupport::FakeMonitor>(name, journal_);
    monitors_[name] = monitor;
    return {monitor, nullptr};
  }

  // One cycle of a monitor test: the document served, the monitor steps' messages and the fake monitors' events.
  struct MonitorCycle {
    std::string name;
    std::shared_ptr<const Conf> conf;
    std::vector<std::string> messages;
    std::vector<std::string> events;
  };
  // Runs a cycle for each, in order; a cycle does work when the document assigns a host.
  void RunCycles(const std::vector<MonitorCycle>& cycles) {
    for (const MonitorCycle& cycle : cycles) {
      Serve(cycle.conf);
      // Iterate returns true only when the document assigns at least one host, even when cluster
      // monitors were updated, as the second cycle of the cluster test shows.
      EXPECT_EQ(agent_->Iterate(), !cycle.conf->Assignments.empty()) << cycle.name;
      EXPECT_EQ(MonitorMessages(NewMessages()), cycle.messages) << cycle.name;
      EXPECT_EQ(NewEvents(), cycle.events) << cycle.name;
    }
  }

  // The journal's events since the last call.
  std::vector<std::string> NewEvents() {
    std::vector<std::string> all = journal_->Events();
    // eventsSeen_ is a cursor into the journal; slicing from it returns only events added since
    // the previous call.
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(eventsSeen_), all.end());
    eventsSeen_ = all.size();
    return fresh;
  }
  void TearDown() override { SetLogLevel(static_cast<int32_t>(Level::Info)); }

  void Serve(std::shared_ptr<const Conf> conf) { server_->nextAnswer = {std::move(conf), nullptr}; }
  void FailFetch() {
    // A stack error, so the logged failure carries an "at" trace after the message, which the
    // failed-fetch test checks for.
    server_->nextAnswer = {nullptr, vantrel::NewStackError("Failure getting conf. Op: Get Err: down")};
  }

  // The messages logged since the last call, at warn level or above.
  std::vector<std::string> NewMessages(Level atLeast = Level::Off) {
    std::vector<std::string> found;
    const std::vector<vantrel::LogPtr> all = fake_->Appended();
    for (size_t i = seen_; i < all.size(); ++i) {
      if (all[i]->Level >= atLeast) found.push_back(all[i]->Message());
    }
    // Advances the cursor over all records, including filtered-out ones, so a later call never
    // returns them.
    seen_ = all.size();
    return found;
  }

  // Every agent starts a statistics collector that runs for the life of the process on the agent's clock.
  vantrel::FakeClock& clock_ = testsupport::OutlivingFakeClock();
  std::shared_ptr<FakeServer> fake_ = std::make_shared<FakeServer>();
  std::shared_ptr<SlowFetchServer> server_;
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<OnlineAgent> agent_;
  size_t seen_ = 0;
  std::shared_ptr<testsupport::Journal> journal_ = std::make_shared<testsupport::Journal>();
  std::map<std::string, int> monitorsMade_;
  std::map<std::string, std::shared_ptr<testsupport::FakeMonitor>> monitors_;
  std::set<std::string> refused_;
  size_t eventsSeen_ = 0;
};

TEST_F(AgentTest, StartsWithTheDefaultOptionsAndThePool) {
  const Options inForce = agent_->OptionsInForce();
  EXPECT_EQ(inForce.AgentLogLevel, "info");
  EXPECT_EQ(inForce.CollectionIntervalFactor, 1);
  EXPECT_EQ(inForce.CollectionInterval, 0);
  EXPECT_FALSE(inForce.Primary);
  EXPECT_EQ(NewMessages(), std::vector<std::string>{"Creating generic consumer pool with a limit of 12 consumers"});
  EXPECT_EQ(agent_->GetLogger().Prefix, "agent");
  EXPECT_EQ(&agent_->GetSettings(), settings_.get());
}

TEST_F(AgentTest, AFailedFetchShortensTheNextPeriodWithoutTouchingTheDocument) {
  const std::shared_ptr<const Conf> first = Document(Factor(1));
  Serve(first);
  server_->fetchTime = 10ms;
  // With factor 1 and no interval the period is 55s; the 10ms fetch is subtracted from it.
  EXPECT_EQ(agent_->RunCycle(), 55s - 10ms);
  NewMessages();

  FailFetch();
  // After a failed fetch the factor in force becomes 2, so the period halves to 27500ms, again
  // less the 10ms fetch.
  EXPECT_EQ(agent_->RunCycle(), 27500ms - 10ms);
  const std::vector<vantrel::LogPtr> records = fake_->Appended();
  const auto failure = std::find_if(records.begin(), records.end(), [](const vantrel::LogPtr& record) {
    return record->Message().starts_with("Failed to fetch Conf\n");
  });
  ASSERT_NE(failure, records.end());
  EXPECT_EQ((*failure)->Level, Level::Error);
  EXPECT_NE((*failure)->Message().find("Failure getting conf. Op: Get Err: down\n\tat "), std::string::npos);
  // The sleep line shows whole seconds: 27500ms less 10ms is logged as 27s.
  EXPECT_EQ(NewMessages(Level::Info).back(), "Done. Sleeping for 27s...");
  // The served document is not modified; the doubled factor lives only in the agent's options in
  // force.
  EXPECT_EQ(first->Options->CollectionIntervalFactor, 1);
  EXPECT_EQ(agent_->OptionsInForce().CollectionIntervalFactor, 2);
  // The failed cycle adds no round sample, so the count stays at the one from the first cycle.
  EXPECT_EQ(settings_->GlobalStats->Rounds.Samples(), 1u);
}

TEST_F(AgentTest, RefreshFactorChangesAreLoggedAgainstTheFactorInForce) {
  const struct {
    bool fail;
    int64_t factor;
    std::vector<std::string> warnings;
  } cycles[] = {
      {false, 0, {"Updating configuration refresh interval to 0x speed."}},  // the defaults carry 1
      {false, 0, {}},
      {true, 0, {}},
      {false, 1, {"Updating configuration refresh interval to 1x speed."}},  // 2 was in force
      {true, 0, {}},
      {false, 2, {}},
      {false, 3, {"Updating configuration refresh interval to 3x speed."}},
  };
  for (const auto& cycle : cycles) {
    if (cycle.fail) {
      FailFetch();
    } else {
      Serve(Document(Factor(cycle.factor)));
    }
    agent_->RunCycle();
    std::vector<std::string> warnings;
    for (const std::string& message : NewMessages(Level::Warn)) {
      if (!message.starts_with("Failed to fetch Conf")) warnings.push_back(message);
    }
    EXPECT_EQ(warnings, cycle.warnings) << "factor " << cycle.factor << (cycle.fail ? " after failure" : "");
  }
}

TEST_F(AgentTest, CyclePeriod) {
  const struct {
    DocumentOptions options;
    bool thenFail;
    vantrel::Duration period;
  } cases[] = {
      {Factor(3), false, 18333333333ns}, {Factor(1), false, 55s},        {Factor(0), false, 55s},
      {Factor(-4), false, 55s},          {Factor(5, 30000), false, 30s}, {Factor(1, 30000), true, 30s},
      {Factor(1, -5), true, 27500ms},
  };
  for (const auto& c : cases) {
    Serve(Document(c.options));
    vantrel::Duration left = agent_->RunCycle();
    if (c.thenFail) {
      FailFetch();
      left = agent_->RunCycle();
    }
    EXPECT_EQ(left, c.period) << c.options.factor << " " << c.options.intervalMillis;
  }
}

TEST_F(AgentTest, AnOverrunCycleDoesNotSleep) {
  Serve(Document(Factor(0, 1000)));
  server_->fetchTime = 1500ms;
  // A 1500ms fetch against a 1000ms interval leaves no time to sleep, so the result is zero or
  // negative and the cycle ends without sleeping.
  EXPECT_LE(agent_->RunCycle(), 0s);
  EXPECT_EQ(NewMessages(Level::Info).back(), "Done. Not sleeping.");
}

TEST_F(AgentTest, OnlyCyclesWithAssignedHostsCountAsRounds) {
  server_->fetchTime = 40ms;
  Serve(Document(Factor(1), {}));
  EXPECT_EQ(agent_->RunCycle(), 55s - 40ms);
  // A document with no assignments still takes a full cycle but adds no round.
  EXPECT_EQ(settings_->GlobalStats->Rounds.Samples(), 0u);
  const std::vector<std::string> messages = NewMessages(Level::Info);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2],
            "Nothing to do. Either the server detected the possibility of another monitoring agent running, or no "
            "Hosts are configured on the Group.");
  EXPECT_EQ(messages.back(), "Done. Sleeping for 55s...");

  Serve(Document(Factor(1), {"h1:24500", "h2:24500"}));
  EXPECT_TRUE(agent_->Iterate());
  agent_->RunCycle();
  EXPECT_EQ(settings_->GlobalStats->Rounds.Samples(), 1u);
  // The round records the cycle's time spent, here only the 40ms fetch, with the flag true.
  EXPECT_EQ(settings_->GlobalStats->Rounds.Last(), std::make_pair(vantrel::Duration(40ms), true));
  EXPECT_EQ(NewMessages(Level::Info).front(),
            "Received new configuration: Assigned 2 out of 2 plus 0 chunk monitor(s)");
}

TEST_F(AgentTest, LogLevelFollowsTheDocument) {
  SetLogLevel(static_cast<int32_t>(Level::Debug));
  const struct {
    std::string agentLogLevel;
    Level expected;
    std::vector<std::string> warnings;
  } cycles[] = {
      {"info", Level::Info, {"Updating log level to `info`"}},
      {"", Level::Info, {}},
      {"verbose", Level::Info, {}},
      {"TRACE", Level::Debug, {"Updating log level to `debug`"}},
      {"debug", Level::Debug, {}},
      // Filtered by the level in force before the change.
      {"error", Level::Error, {"Updating log level to `error`"}},
      {"warn", Level::Warn, {}},
  };
  for (const auto& cycle : cycles) {
    Serve(Document({1, 0, cycle.agentLogLevel}));
    EXPECT_TRUE(agent_->Iterate());
    EXPECT_EQ(LogLevel(), static_cast<int32_t>(cycle.expected)) << cycle.agentLogLevel;
    std::vector<std::string> warnings = NewMessages(Level::Warn);
    EXPECT_EQ(warnings, cycle.warnings) << cycle.agentLogLevel;
  }
}

TEST_F(AgentTest, DebugRenderingOnlyAtDebugOrOff) {
  // The document's DebugString is expected in the log at Debug and Off but not at Info.
  for (Level level : {Level::Debug, Level::Off, Level::Info}) {
    SetLogLevel(static_cast<int32_t>(level));
    const std::shared_ptr<const Conf> conf = Document({1, 0, vantrel::LevelName(level)});
    Serve(conf);
    agent_->Iterate();
    const std::vector<std::string> messages = NewMessages();
    const bool rendered = std::find(messages.begin(), messages.end(), conf->DebugString()) != messages.end();
    EXPECT_EQ(rendered, level != Level::Info) << vantrel::LevelName(level);
  }
}

// A registry entry: "name:1" with a status and types.
struct Entry {
  std::string name;
  std::string status = "ACTIVE";
  // An empty vector by default, so the host is not an arbiter; kArbiter is passed to make it one.
  std::optional<std::vector<int64_t>> types = std::vector<int64_t>{};
};

std::string KeyOf(const std::string& name) { return name + ":1"; }

// A document whose registry holds the entries; assignments and chunks name hosts by name (":1" added).
std::shared_ptr<const Conf> Monitored(const std::vector<Entry>& registry, const std::vector<std::string>& assigned,
                                      const std::vector<std::string>& chunks = {}) {
  Conf conf;
  auto options = std::make_shared<Options>();
  options->CollectionIntervalFactor = 1;
  conf.Options = options;
  for (const Entry& entry : registry) {
    auto host = std::make_shared<Host>();
    host->Hostname = entry.name;
    host->Port = 1;
    host->Status = entry.status;
    host->Types.Codes = entry.types;
    conf.Registry[KeyOf(entry.name)] = host;
  }
  for (const std::string& name : assigned) conf.Assignments.push_back(KeyOf(name));
  for (const std::string& name : chunks) conf.Chunks.push_back(KeyOf(name));
  return std::make_shared<const Conf>(std::move(conf));
}

const std::vector<int64_t> kArbiter = {kHostTypeArbiter};

// The message expected for the count of assigned hosts that will not be monitored because they are
// inactive.
std::string Inactive(int count) {
  return vantrel::Sprintf(
      "Assigned %d inactive quarns Host(s) which will not be monitored. Restore agent connectivity to Host(s) to "
      "automatically re-enable monitoring.",
      count);
}

TEST_F(AgentTest, HostMonitorsFollowTheAssignedActiveHosts) {
  NewMessages();
  const std::vector<MonitorCycle> cycles = {
      {"first document",
       Monitored({{"h1"}, {"h2", "ACTIVE", kArbiter}, {"h3", "NO_AGENT_CONNECTIVITY"}, {"h5", ""}},
                 {"h1", "h2", "h3", "h4", "h5"}),
       {"Skipping assigned host `h4:1` which has no entry in the configuration's registry.", Inactive(1),
        "Starting monitoring of `h1:1`", "Starting monitoring of `h5:1`"},
       {"new host h1:1#1", "new host h5:1#1", "host h1:1#1 update", "host h5:1#1 update"}},
      {"the same again",
       Monitored({{"h1"}, {"h2", "ACTIVE", kArbiter}, {"h3", "NO_AGENT_CONNECTIVITY"}, {"h5", ""}},
                 {"h1", "h2", "h3", "h4", "h5"}),
       {"Skipping assigned host `h4:1` which has no entry in the configuration's registry.", Inactive(1)},
       {"host h1:1#1 update", "host h5:1#1 update"}},
      {"one goes inactive, one comes back, an arbiter is counted when inactive",
       Monitored({{"h1", "inactive"}, {"h2", "GONE", kArbiter}, {"h3"}, {"h5"}}, {"h1", "h2", "h3", "h5"}),
       {Inactive(2), "Stopping monitoring of `h1:1` which is no longer assigned.", "Starting monitoring of `h3:1`"},
       {"host h1:1#1 killed", "new host h3:1#1", "host h3:1#1 update", "host h5:1#1 update"}},
      {"one becomes an arbiter, one is no longer assigned",
       Monitored({{"h1"}, {"h3", "ACTIVE", kArbiter}, {"h5"}}, {"h1", "h3"}),
       {"Stopping monitoring of `h3:1` which is no longer assigned.",
        "Stopping monitoring of `h5:1` which is no longer assigned.", "Starting monitoring of `h1:1`"},
       {"host h3:1#1 killed", "host h5:1#1 killed", "new host h1:1#2", "host h1:1#2 update"}},
      {"nothing assigned",
       Monitored({{"h1"}}, {}),
       {"Stopping monitoring of `h1:1` which is no longer assigned.",
        "Nothing to do. Either the server detected the possibility of another monitoring agent running, or no Hosts "
        "are configured on the Group."},
       {"host h1:1#2 killed"}},
  };
  // RunCycles checks each cycle in turn, so a failure message names the cycle that diverged.
  RunCycles(cycles);
  // Every monitor got the documents of its cycles, the very objects the fetch gave.
  EXPECT_EQ(monitors_.at("host h5:1#1")->Documents(),
            (std::vector<std::shared_ptr<const Conf>>{cycles[0].conf, cycles[1].conf, cycles[2].conf}));
}

TEST_F(AgentTest, ClusterMonitorsFollowChunksWhateverTheStatusAndBesideHostMonitors) {
  NewMessages();
  const std::vector<MonitorCycle> cycles = {
      {"a router both assigned and listed, an inactive router, a missing one",
       Monitored({{"r1"}, {"r2", "inactive"}}, {"r1"}, {"r1", "r2", "r3"}),
       {"Starting monitoring of `r1:1`",
        "Skipping cluster router `r3:1` which has no entry in the configuration's registry.",
        "Starting cluster monitoring of `r1:1`", "Starting cluster monitoring of `r2:1`"},
       {"new host r1:1#1", "host r1:1#1 update", "new cluster r1:1#1", "new cluster r2:1#1", "cluster r1:1#1 update",
        "cluster r2:1#1 update"}},
      {"nothing assigned: cluster monitors go on",
       Monitored({{"r1"}, {"r2"}}, {}, {"r2"}),
       {"Stopping monitoring of `r1:1` which is no longer assigned.",
        "Stopping cluster monitoring of `r1:1` which is no longer present",
        "Nothing to do. Either the server detected the possibility of another monitoring agent running, or no Hosts "
        "are configured on the Group."},
       {"host r1:1#1 killed", "cluster r1:1#1 killed", "cluster r2:1#1 update"}},
  };
  RunCycles(cycles);
}

TEST_F(AgentTest, AMonitorThatCannotBeStartedIsLoggedLeftOutAndTriedAgainWithTheNextDocument) {
  NewMessages();
  const auto refused = [](std::string_view kind, std::string_view key) {
    return vantrel::Sprintf("Failure starting %smonitoring of `%s`. Will retry with the next configuration.\n%s", kind,
                            key, kRefusal);
  };
  // Keys match the factory's "<kind> <host:port>" form, so these two starts fail while h2 starts
  // normally.
  refused_ = {"host h1:1", "cluster r1:1"};
  const std::shared_ptr<const Conf> conf = Monitored({{"h1"}, {"h2"}, {"r1"}}, {"h1", "h2"}, {"r1"});
  RunCycles({{"two cannot be started",
              conf,
              {"Starting monitoring of `h1:1`", refused("", "h1:1"), "Starting monitoring of `h2:1`",
               "Starting cluster monitoring of `r1:1`", refused("cluster ", "r1:1")},
              {"refused host h1:1", "new host h2:1#1", "host h2:1#1 update", "refused cluster r1:1"}}});
  // Serving the same document again after clearing refusals must start the two missing monitors
  // and only update h2's existing one.
  refused_.clear();
  RunCycles({{"the next document starts them",
              conf,
              {"Starting monitoring of `h1:1`", "Starting cluster monitoring of `r1:1`"},
              {"new host h1:1#1", "host h1:1#1 update", "host h2:1#1 update", "new cluster r1:1#1",
               "cluster r1:1#1 update"}}});
}

TEST_F(AgentTest, AFailedFetchLeavesEveryMonitorAlone) {
  Serve(Monitored({{"h1"}, {"r1"}}, {"h1"}, {"r1"}));
  agent_->Iterate();
  NewEvents();
  FailFetch();
  // A failed fetch makes Iterate return false and sends no update to or stop of any monitor.
  EXPECT_FALSE(agent_->Iterate());
  EXPECT_TRUE(NewEvents().empty());
}

}  // namespace
}  // namespace components
