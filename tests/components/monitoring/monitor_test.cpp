// The monitors' machinery with fake collectors and a fake holder: which slots a document opens and closes, the
// three orders (close and open, hand-over, shut-down), the holder's refresh before anything else sees a
// document, and the slot conditions on real records.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "monitoring-agent/components/monitoring/monitor_cluster.h"
#include "monitoring-agent/components/monitoring/monitor_host.h"
#include "tests/support/collector_fakes.h"
#include "tests/support/fake_server_link.h"
#include "tests/support/monitor_fakes.h"
#include "tests/support/started.h"
#include "vantrel/random.h"
#include "vantrel/worker.h"

namespace components {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeCollector;
using testsupport::Journal;

// Serves as the record's ID, the registry key and the only assignment; the error log's prefix is
// "monitor-" plus this key.
const std::string kKey = "db1.example:24500";
// The error the refusing opener returns; the monitor's logged message must end with this text.
const std::string kRefusal = "Failure starting worker `top post`: Resource temporarily unavailable";

// A host record as the fetch hands it out: data-bearing unless types say otherwise.
struct RecordSpec {
  // The default is an empty list, which the conditions treat as data-bearing; std::nullopt stands
  // for absent types, which are not.
  std::optional<std::vector<int64_t>> types = std::vector<int64_t>{};
  bool logs = false, profiler = false, munin = false, top = false;
  std::string password = "pw";
  // The database statistics interval in milliseconds: the stagger test expects 2000 to give less
  // than 2s.
  int64_t dbstats = 600000;
};

std::shared_ptr<const Host> Record(const RecordSpec& spec) {
  auto host = std::make_shared<Host>();
  host->ID = kKey;
  host->Hostname = "db1.example";
  host->Port = 24500;
  host->Username = "agent";
  host->Password = spec.password;
  host->Types.Codes = spec.types;
  host->HostLogs = spec.logs;
  host->Profiler = spec.profiler;
  host->MuninDisabled = spec.munin;
  host->Top = spec.top;
  auto intervals = std::make_shared<Intervals>();
  intervals->DBStats = spec.dbstats;
  host->Intervals = intervals;
  return host;
}

// With a null record the document has no registry entry and no assignment, so it carries nothing
// about the host. disableDbstats sets the options flag that DbStatsWanted reads.
std::shared_ptr<const Conf> Document(std::shared_ptr<const Host> record, bool disableDbstats = false) {
  Conf conf;
  auto options = std::make_shared<Options>();
  options->DisableDbStats = disableDbstats;
  conf.Options = options;
  if (record) {
    conf.Registry[kKey] = record;
    conf.Assignments = {kKey};
  }
  return std::make_shared<const Conf>(std::move(conf));
}

// The six optional kinds with the real conditions and fake collectors, in slot order.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With enableMunin set to "true", the munin slot is wanted in every fixture test unless the
    // record disables munin. The resources share settings_, and the opener checks this.
    settings_->rawSettings["enableMunin"] = "true";
    resources_.settings = settings_;
  }

  // Builds the real conditions in a fixed table order followed by a closing slot. Each opener logs
  // what it does to journal_ and records its collectors, so tests can check the order of events
  // and how many documents each collector received.
  std::vector<CollectorSlot> Slots() {
    const std::vector<std::pair<std::string, CollectorSlot::WantedFn>> kinds = {
        {"munin", MuninWanted},       {"listdatabases", ListDatabasesWanted}, {"profiler", ProfilerWanted},
        {"hostlogs", HostLogsWanted}, {"dbstats", DbStatsWanted},             {"top", TopWanted}};
    std::vector<CollectorSlot> slots;
    for (const auto& [kind, wanted] : kinds) {
      slots.push_back(
          {kind, wanted,
           [this, kind = kind](const std::shared_ptr<const Host>& record, const std::shared_ptr<SessionHolder>& holder,
                               const MonitorResources& resources) -> vantrel::Result<std::shared_ptr<Collector>> {
             // Each opener must receive the fixture's holder and settings, not copies.
             EXPECT_EQ(holder, holder_);
             EXPECT_EQ(resources.settings, settings_);
             if (refused_.contains(kind)) {
               journal_->Add("refused " + kind);
               return {nullptr, vantrel::NewError(kRefusal)};
             }
             // The count is kept per kind, so a slot that closes and opens again gives
             // "profiler#2". This tells a fresh collector apart from one that was kept.
             const int n = ++opened_[kind];
             const std::string name = kind + "#" + std::to_string(n);
             // The password is part of the event, so a test can see which record an opener was
             // given, e.g. "pw=new" after a change.
             journal_->Add("open " + name + " pw=" + record->Password);
             auto collector = std::make_shared<FakeCollector>(name, journal_);
             collectors_[name] = collector;
             return {collector, nullptr};
           }});
    }
    // Always open and last in order: its update ends the handling of a document.
    slots.push_back({"last", [](const Host&, const Conf&, const Settings&) { return true; },
                     [this](const std::shared_ptr<const Host>&, const std::shared_ptr<SessionHolder>&,
                            const MonitorResources&) -> vantrel::Result<std::shared_ptr<Collector>> {
                       // The same last_ is returned each time, and its events go to lastJournal_
                       // instead of journal_.
                       return {last_, nullptr};
                     }});
    return slots;
  }

  std::shared_ptr<Monitor> StartHostMonitor(std::shared_ptr<const Host> record) {
    // The monitor gets the fixture's holder, the status collector, this slot table and the shared
    // resources.
    return testsupport::Started(NewHostMonitorOf(std::move(record), holder_, statusMetrics_, Slots(), resources_));
  }

  // Hands the document over and waits until every collector has it.
  void Hand(Monitor& monitor, std::shared_ptr<const Conf> conf) {
    monitor.Update(std::move(conf));
    // Waits for the nth "last update", where n is the number of documents handed so far. Since the
    // last slot comes after all others, every earlier update for this document has been logged by
    // then.
    ASSERT_TRUE(lastJournal_->Await("last update", ++handed_));
  }

  // The events since the last call.
  std::vector<std::string> NewEvents() {
    std::vector<std::string> all = journal_->Events();
    // Drops the seen_ events already returned, so each call yields only what happened since the
    // previous one.
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<testsupport::FakeSessionHolder> holder_ = std::make_shared<testsupport::FakeSessionHolder>(journal_);
  std::shared_ptr<FakeCollector> statusMetrics_ = std::make_shared<FakeCollector>("status", journal_);
  std::shared_ptr<Settings> settings_ = std::make_shared<Settings>();
  // The closing slot's collector notes apart, so the expected events leave it out.
  std::shared_ptr<Journal> lastJournal_ = std::make_shared<Journal>();
  std::shared_ptr<FakeCollector> last_ = std::make_shared<FakeCollector>("last", lastJournal_);
  MonitorResources resources_;
  std::map<std::string, int> opened_;
  // The kinds whose collector cannot be started: the opener notes "refused <kind>" and fails.
  std::set<std::string> refused_;
  std::map<std::string, std::shared_ptr<FakeCollector>> collectors_;
  size_t handed_ = 0;
  size_t seen_ = 0;
};

TEST_F(MonitorTest, SlotsOpenAndCloseInTableOrderAndEveryCollectorGetsTheDocument) {
  auto monitor = StartHostMonitor(Record({}));
  // Types are left empty, so the host is data-bearing; with every flag on and munin enabled, all
  // six kinds are wanted.
  const RecordSpec all{.logs = true, .profiler = true, .top = true};
  Hand(*monitor, Document(Record(all)));
  // The events show each opening in table order, then the status collector's update, then each
  // slot's update in the same order.
  EXPECT_EQ(NewEvents(), (std::vector<std::string>{
                             "open munin#1 pw=pw", "open listdatabases#1 pw=pw", "open profiler#1 pw=pw",
                             "open hostlogs#1 pw=pw", "open dbstats#1 pw=pw", "open top#1 pw=pw", "status update",
                             "munin#1 update", "listdatabases#1 update", "profiler#1 update", "hostlogs#1 update",
                             "dbstats#1 update", "top#1 update"}));

  // Profiler off, database statistics disabled: those two close, nothing else is reopened.
  RecordSpec fewer = all;
  fewer.profiler = false;
  // The second argument disables database statistics in the document's options.
  Hand(*monitor, Document(Record(fewer), true));
  EXPECT_EQ(NewEvents(), (std::vector<std::string>{"profiler#1 closed", "dbstats#1 closed", "status update",
                                                   "munin#1 update", "listdatabases#1 update", "hostlogs#1 update",
                                                   "top#1 update"}));

  // Back on: fresh collectors, each opened once.
  Hand(*monitor, Document(Record(all)));
  EXPECT_EQ(NewEvents(), (std::vector<std::string>{"open profiler#2 pw=pw", "open dbstats#2 pw=pw", "status update",
                                                   "munin#1 update", "listdatabases#1 update", "profiler#2 update",
                                                   "hostlogs#1 update", "dbstats#2 update", "top#1 update"}));

  // Kill closes the status collector, then the slots in table order, and the holder last, which is
  // why the test waits for "holder closed".
  monitor->Kill();
  ASSERT_TRUE(journal_->Await("holder closed"));
  EXPECT_EQ(NewEvents(), (std::vector<std::string>{"status closed", "munin#1 closed", "listdatabases#1 closed",
                                                   "profiler#2 closed", "hostlogs#1 closed", "dbstats#2 closed",
                                                   "top#1 closed", "holder closed"}));
  // Collectors kept throughout saw all three documents. profiler#1 and dbstats#1 saw only the
  // first before closing; their replacements saw only the third.
  const std::map<std::string, size_t> documents = {{"munin#1", 3},    {"listdatabases#1", 3}, {"profiler#1", 1},
                                                   {"profiler#2", 1}, {"hostlogs#1", 3},      {"dbstats#1", 1},
                                                   {"dbstats#2", 1},  {"top#1", 3}};
  // Equal sizes mean no collector beyond these eight was ever opened.
  ASSERT_EQ(collectors_.size(), documents.size());
  for (const auto& [name, collector] : collectors_) {
    EXPECT_EQ(collector->closes, 1) << name;
    EXPECT_EQ(collector->Documents().size(), documents.at(name)) << name;
  }
}

TEST_F(MonitorTest, AHostThatStopsBeingDataBearingKeepsOnlyMuninAndHostLogs) {
  auto monitor = StartHostMonitor(Record({}));
  const RecordSpec all{.logs = true, .profiler = true, .top = true};
  Hand(*monitor, Document(Record(all)));
  NewEvents();
  RecordSpec router = all;
  // With router as the only type the host is no longer data-bearing. Per the condition table, only
  // munin and host logs stay wanted.
  router.types = std::vector<int64_t>{kHostTypeRouter};
  Hand(*monitor, Document(Record(router)));
  EXPECT_EQ(NewEvents(), (std::vector<std::string>{"listdatabases#1 closed", "profiler#1 closed", "dbstats#1 closed",
                                                   "top#1 closed", "status update", "munin#1 update",
                                                   "hostlogs#1 update"}));
  monitor->Kill();
  ASSERT_TRUE(journal_->Await("holder closed"));
}

TEST_F(MonitorTest, NewConnectionParametersRefreshTheHolderBeforeAnyCollectorSeesTheDocument) {
  auto monitor = StartHostMonitor(Record({}));
  Hand(*monitor, Document(Record({})));
  NewEvents();

  // Only an interval changes: no refresh.
  RecordSpec slower;
  // Only the database statistics interval changes here; the connection parameters stay the same.
  slower.dbstats = 1200000;
  Hand(*monitor, Document(Record(slower)));
  std::vector<std::string> events = NewEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), "holder refreshed"), 0);

  // A new password, and a slot that opens with the same document.
  RecordSpec changed = slower;
  changed.password = "new";
  changed.top = true;
  Hand(*monitor, Document(Record(changed)));
  events = NewEvents();
  ASSERT_FALSE(events.empty());
  // The holder is refreshed first, and the slot opening on the same document already sees the new
  // password.
  EXPECT_EQ(events[0], "holder refreshed");
  EXPECT_EQ(events[1], "open top#1 pw=new");
  EXPECT_EQ(std::count(events.begin(), events.end(), "holder refreshed"), 1);

  // A document without the host's record keeps the one in force: the same password later refreshes nothing.
  Hand(*monitor, Document(nullptr));
  Hand(*monitor, Document(Record(changed)));
  events = NewEvents();
  // The record in force already has password "new", so the same record causes no refresh.
  EXPECT_EQ(std::count(events.begin(), events.end(), "holder refreshed"), 0);
  EXPECT_EQ(collectors_["top#1"]->Documents().size(), 3u);
  monitor->Kill();
  ASSERT_TRUE(journal_->Await("holder closed"));
}

TEST_F(MonitorTest, AMonitorKilledBeforeItsFirstDocumentClosesOnlyTheStatusCollectorAndTheHolder) {
  auto monitor = StartHostMonitor(Record({.logs = true}));
  monitor->Kill();
  ASSERT_TRUE(journal_->Await("holder closed"));
  // No document arrived, so no slot collector was opened and only these two are closed.
  EXPECT_EQ(NewEvents(), (std::vector<std::string>{"status closed", "holder closed"}));
}

TEST_F(MonitorTest, TheHandOffWaitsOnlyWhileAnEarlierDocumentIsStillQueued) {
  auto monitor = StartHostMonitor(Record({}));
  // Shutting the gate blocks the status collector's update, which holds the first document inside
  // the monitor's worker.
  statusMetrics_->gate.Shut();
  monitor->Update(Document(Record({})));
  // The worker holds the first document (waiting in the collector), the second one waits in the queue.
  ASSERT_TRUE(journal_->Await("open dbstats#1 pw=pw"));
  monitor->Update(Document(Record({})));

  // The capacity of 1 lets the helper worker send without a receiver waiting.
  auto third = std::make_shared<vantrel::Chan<bool>>(1);
  vantrel::StartWorker("test-update", [monitor, third, conf = Document(Record({}))] {
    monitor->Update(conf);
    third->Send(true);
  });
  // While the second document is still queued, the third Update blocks, so nothing arrives within
  // 200ms.
  EXPECT_FALSE(third->ReceiveFor(200ms).ok());
  statusMetrics_->gate.Open();
  // Opening the gate lets the queue drain, and the blocked Update returns.
  EXPECT_TRUE(third->ReceiveFor(30s).ok());
  ASSERT_TRUE(journal_->Await("status update", 3));
  monitor->Kill();
  ASSERT_TRUE(journal_->Await("holder closed"));
  // Every document reached the collector, none was dropped.
  EXPECT_EQ(statusMetrics_->Documents().size(), 3u);
}

TEST_F(MonitorTest, ASlotWhoseCollectorCannotBeStartedIsLoggedStaysEmptyAndIsTriedWithTheNextDocument) {
  auto server = std::make_shared<testsupport::FakeServer>();
  resources_.server = server;
  // Only the top opener fails; the other kinds open as usual.
  refused_ = {"top"};
  auto monitor = StartHostMonitor(Record({}));
  const RecordSpec withTop{.top = true};
  Hand(*monitor, Document(Record(withTop)));
  // The refused top slot stays empty: its kind gets no update, while status and the other slots
  // get theirs.
  EXPECT_EQ(NewEvents(), (std::vector<std::string>{"open munin#1 pw=pw", "open listdatabases#1 pw=pw",
                                                   "open dbstats#1 pw=pw", "refused top", "status update",
                                                   "munin#1 update", "listdatabases#1 update", "dbstats#1 update"}));
  // The fake server receives the monitor's log records through resources_.server.
  const std::vector<vantrel::LogPtr> logged = server->Appended();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]->Level, vantrel::Level::Error);
  EXPECT_EQ(logged[0]->Prefix, "monitor-" + kKey);
  EXPECT_EQ(logged[0]->Message(),
            "Failure starting top collection. Will retry with the next configuration.\n" + kRefusal);

  // Still wanted: the next document opens it, and nothing else is opened twice.
  refused_.clear();
  Hand(*monitor, Document(Record(withTop)));
  // Only top is opened; the slots already open keep their #1 collectors.
  EXPECT_EQ(NewEvents(), (std::vector<std::string>{"open top#1 pw=pw", "status update", "munin#1 update",
                                                   "listdatabases#1 update", "dbstats#1 update", "top#1 update"}));
  monitor->Kill();
  ASSERT_TRUE(journal_->Await("holder closed"));
  EXPECT_EQ(NewEvents(), (std::vector<std::string>{"status closed", "munin#1 closed", "listdatabases#1 closed",
                                                   "dbstats#1 closed", "top#1 closed", "holder closed"}));
}

TEST_F(MonitorTest, TheClusterMonitorRefreshesHandsOverAndShutsDownItsOneCollector) {
  auto chunks = std::make_shared<FakeCollector>("chunks", journal_);
  // The cluster monitor has a single collector, and the holder is shared through the same journal.
  auto monitor = testsupport::Started(NewClusterMonitorOf(Record({}), holder_, chunks, resources_));
  monitor->Update(Document(Record({})));
  ASSERT_TRUE(journal_->Await("chunks update"));
  monitor->Update(Document(Record({.password = "new"})));
  ASSERT_TRUE(journal_->Await("chunks update", 2));
  monitor->Kill();
  ASSERT_TRUE(journal_->Await("holder closed"));
  // The first document brings no refresh. The new password refreshes the holder before the second
  // update. Kill closes the collector before the holder.
  EXPECT_EQ(NewEvents(), (std::vector<std::string>{"chunks update", "holder refreshed", "chunks update",
                                                   "chunks closed", "holder closed"}));
}

TEST(SlotConditionsTest, WhatEachKindNeeds) {
  const auto router = std::vector<int64_t>{kHostTypeRouter};
  const auto arbiter = std::vector<int64_t>{kHostTypeArbiter};
  // 7 is neither the router nor the arbiter code; the case named after it expects every kind with
  // every flag on.
  const auto member = std::vector<int64_t>{7};
  const struct {
    std::string name;
    RecordSpec record;
    std::string enableMunin;
    bool disableDbstats;
    // munin, list databases, profiler, host logs, database statistics, top
    std::vector<bool> want;
  } cases[] = {
      {"empty types are data-bearing", {.types = std::vector<int64_t>{}}, "", false, {1, 1, 0, 0, 1, 0}},
      {"absent types are not", {.types = std::nullopt, .logs = true, .profiler = true, .top = true}, "", false,
       {1, 0, 0, 1, 0, 0}},
      {"every flag on a member", {.types = member, .logs = true, .profiler = true, .top = true}, "", false,
       {1, 1, 1, 1, 1, 1}},
      {"router keeps host logs", {.types = router, .logs = true, .profiler = true, .top = true}, "", false,
       {1, 0, 0, 1, 0, 0}},
      {"arbiter", {.types = arbiter, .profiler = true, .top = true}, "", false, {1, 0, 0, 0, 0, 0}},
      {"munin flag set", {.munin = true}, "", false, {0, 1, 0, 0, 1, 0}},
      {"enableMunin false", {}, "false", false, {0, 1, 0, 0, 1, 0}},
      {"enableMunin not a boolean", {}, "sometimes", false, {1, 1, 0, 0, 1, 0}},
      {"database statistics disabled", {}, "", true, {1, 1, 0, 0, 0, 0}},
  };
  // Conditions follow the same order as the columns of want.
  const CollectorSlot::WantedFn conditions[] = {MuninWanted,    ListDatabasesWanted, ProfilerWanted,
                                                HostLogsWanted, DbStatsWanted,       TopWanted};
  for (const auto& c : cases) {
    Settings settings;
    // An empty string leaves enableMunin unset, which still allows munin.
    if (!c.enableMunin.empty()) settings.rawSettings["enableMunin"] = c.enableMunin;
    const std::shared_ptr<const Host> record = Record(c.record);
    const std::shared_ptr<const Conf> conf = Document(record, c.disableDbstats);
    std::vector<bool> got;
    // Each condition is called directly on the record, the document and the settings, without any
    // monitor.
    for (const auto& wanted : conditions) got.push_back(wanted(*record, *conf, settings));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SlotConditionsTest, TheDatabaseStatisticsStaggerStaysBelowTheInterval) {
  // A fixed seed makes the draws repeat from run to run.
  vantrel::SeedRandom(7);
  // An interval of zero or a negative one gives no stagger at all.
  EXPECT_EQ(DbStatsStagger(*Record({.dbstats = 0})), vantrel::Duration::zero());
  EXPECT_EQ(DbStatsStagger(*Record({.dbstats = -5000})), vantrel::Duration::zero());
  std::set<int64_t> drawn;
  for (int i = 0; i < 50; ++i) {
    // A 2000 ms interval must give a stagger in the range [0, 2s).
    const vantrel::Duration stagger = DbStatsStagger(*Record({.dbstats = 2000}));
    EXPECT_GE(stagger, vantrel::Duration::zero());
    EXPECT_LT(stagger, 2s);
    drawn.insert(stagger.count());
  }
  // More than 40 distinct values among 50 draws shows the stagger is spread out, not a constant.
  EXPECT_GT(drawn.size(), 40u);
}

}  // namespace
}  // namespace components
