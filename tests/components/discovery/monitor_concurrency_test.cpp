// The discovery monitor with scripted collectors on a virtual clock: rounds, their time-outs, gathering in kick
// order, cancellation, registry churn, the metric, the hand-offs and the end of the worker; and the ping consumer.
#include "monitoring-agent/components/discovery/monitor.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "monitoring-agent/components/discovery/ping.h"
#include "monitoring-agent/components/process/global_stats.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/collector_fakes.h"
#include "tests/support/fake_server_link.h"
#include "tests/support/payload_fakes.h"
#include "tests/support/started.h"

namespace components {
namespace {

namespace bson = vexo::bson;
using namespace std::chrono_literals;
using testsupport::Journal;

// Upper bound in real time for each wait on the journal, the clock or a post.
constexpr vantrel::Duration kLimit = 30s;

// An empty status has no ismaster reply; the monitor leaves such statuses out of the ping.
std::shared_ptr<DiscoveryStatus> Status(bool blocking, const std::string& key, bool empty = false) {
  auto status = std::make_shared<DiscoveryStatus>();
  status->blocking = blocking;
  status->hostnameAndPort = key;
  if (!empty) status->IsMaster = bson::Document{{"ismaster", true}};
  return status;
}

// Answers each kick as told: at once with both statuses, with what the test hands it later, or as a busy collector.
class FakeDiscoveryCollector final : public DiscoveryCollector {
 public:
  enum class Mode { kAnswer, kLater, kBusy };

  FakeDiscoveryCollector(std::string key, std::shared_ptr<Journal> journal, vantrel::Clock& clock)
      : key(std::move(key)), journal_(std::move(journal)), clock_(clock) {}

  void Update(std::shared_ptr<const Conf>) override { journal_->Add("update " + key); }
  vantrel::Error Close() override {
    journal_->Add("close " + key);
    return nullptr;
  }
  // kAnswer sends both statuses at once, kBusy sends StillWorkingError with no statuses, and
  // kLater leaves the reply for the test to send through Last().
  std::shared_ptr<dRequest> Kick(vantrel::Duration timeout) override {
    journal_->Add("kick " + key);
    auto request = std::make_shared<dRequest>(key, timeout, clock_);
    std::lock_guard<std::mutex> lock(mu_);
    timeouts.push_back(timeout);
    requests.push_back(request);
    if (mode == Mode::kAnswer) request->receive.TrySend(dResponse{Status(true, key), Status(false, key), nullptr});
    if (mode == Mode::kBusy) request->receive.TrySend(dResponse{nullptr, nullptr, StillWorkingError()});
    return request;
  }

  // Needs at least one Kick first; tests await the "kick" journal entry before calling it.
  std::shared_ptr<dRequest> Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests.back();
  }

  const std::string key;
  Mode mode = Mode::kAnswer;
  std::vector<vantrel::Duration> timeouts;
  std::vector<std::shared_ptr<dRequest>> requests;

 private:
  const std::shared_ptr<Journal> journal_;
  vantrel::Clock& clock_;
  std::mutex mu_;
};

// Notes the metric's sample count when the round's summary line is appended.
class MetricAtSummary final : public vantrel::Appender {
 public:
  // samples stays -1 until the round's summary line is appended.
  explicit MetricAtSummary(std::shared_ptr<GlobalStats> stats) : stats_(std::move(stats)) {}
  vantrel::Error Append(const vantrel::LogPtr& record) override {
    // Reads the metric at the moment the summary is logged, showing whether the round was already
    // counted then.
    if (record->MessageFmt.starts_with("Received discovery responses")) samples = stats_->Discovery.Samples();
    return nullptr;
  }
  vantrel::Error Flush() override { return nullptr; }
  std::string TypeName() const override { return "MetricAtSummary"; }
  std::atomic<int64_t> samples{-1};

 private:
  std::shared_ptr<GlobalStats> stats_;
};

class DiscoveryMonitorTest : public ::testing::Test {
 protected:
  // What the factory makes of a host in this mode: no collector, the workers could not be started.
  static constexpr auto kRefused = static_cast<FakeDiscoveryCollector::Mode>(-1);
  static constexpr const char* kRefusal = "Failure starting worker `discovery`: Resource temporarily unavailable";

  DiscoveryMonitorTest() {
    auto settings = std::make_shared<Settings>();
    settings->GlobalStats = stats_;
    settings_ = settings;
    logger_.Prefix = "discovery.monitor";
    // Records go both to the capturing appender and to the metric probe.
    logger_.Appenders = {appender_, metricAtSummary_};
  }

  std::shared_ptr<DiscoveryMonitor> Start() {
    // Every call records the logger prefix it was given, refused ones too; a key with no mode set
    // reads as kAnswer, the enumerator with value zero, through map's operator[].
    DiscoveryCollectorFactory factory =
        [this](std::shared_ptr<const Host> host,
               vantrel::Logger logger) -> vantrel::Result<std::shared_ptr<DiscoveryCollector>> {
      auto collector = std::make_shared<FakeDiscoveryCollector>(host->HostnameAndPort(), journal_, clock_);
      std::lock_guard<std::mutex> lock(mu_);
      collectorLoggers_.push_back(logger.Prefix);
      if (modes_[collector->key] == kRefused) {
        journal_->Add("refused " + collector->key);
        return {nullptr, vantrel::NewError(kRefusal)};
      }
      collector->mode = modes_[collector->key];
      collectors_[collector->key] = collector;
      return {collector, nullptr};
    };
    return testsupport::Started(newDiscoveryMonitor(consumer_, server_, settings_, factory, logger_, clock_));
  }

  void SetMode(const std::string& key, FakeDiscoveryCollector::Mode mode) {
    std::lock_guard<std::mutex> lock(mu_);
    modes_[key] = mode;
  }

  std::shared_ptr<FakeDiscoveryCollector> Collector(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    return collectors_[key];
  }

  // Every host gets port 1, so the keys are "name:1"; an interval of 0 gives the 50 s round
  // time-out.
  static std::shared_ptr<const Conf> ConfOf(const std::vector<std::string>& hosts, int64_t collectionInterval = 0) {
    auto conf = std::make_shared<Conf>();
    for (const std::string& name : hosts) {
      auto host = std::make_shared<Host>();
      host->Hostname = name;
      host->Port = 1;
      conf->Registry[host->HostnameAndPort()] = host;
    }
    auto options = std::make_shared<Options>();
    options->CollectionInterval = collectionInterval;
    conf->Options = options;
    return conf;
  }

  // Waits for the nth "consumed" entry, then returns the nth payload as a ping, or null when fewer
  // payloads arrived.
  std::shared_ptr<DiscoveryStatusPing> AwaitPing(size_t n) {
    EXPECT_TRUE(journal_->Await("consumed", n));
    const auto payloads = consumer_->Payloads();
    if (payloads.size() < n) return nullptr;
    return std::dynamic_pointer_cast<DiscoveryStatusPing>(payloads[n - 1]);
  }

  std::vector<std::string> Messages(vantrel::Level level) const {
    std::vector<std::string> found;
    for (const vantrel::LogPtr& record : appender_->records()) {
      if (record->Level == level) found.push_back(record->Message());
    }
    return found;
  }

  vantrel::FakeClock& clock_ = testsupport::OutlivingFakeClock();
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<testsupport::FakeConsumer> consumer_ = std::make_shared<testsupport::FakeConsumer>(journal_);
  std::shared_ptr<testsupport::FakeServer> server_ = std::make_shared<testsupport::FakeServer>();
  std::shared_ptr<GlobalStats> stats_ = NewGlobalStats(false, clock_);
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<testsupport::CapturingAppender> appender_ = std::make_shared<testsupport::CapturingAppender>();
  std::shared_ptr<MetricAtSummary> metricAtSummary_ = std::make_shared<MetricAtSummary>(stats_);
  vantrel::Logger logger_;
  std::mutex mu_;
  std::map<std::string, FakeDiscoveryCollector::Mode> modes_;
  std::map<std::string, std::shared_ptr<FakeDiscoveryCollector>> collectors_;
  std::vector<std::string> collectorLoggers_;
};

// With no interval the period is 55 s divided by the factor, 0 treated as 1: factor 3 gives
// 18.333333333 s less 5 s; with an interval set the period is the interval in milliseconds and the
// factor is not used: 60000 with factor 4 gives 60 s less 5 s = 55 s, and 3000 gives 5 s, not -2
// s.
TEST(DiscoveryRoundTimeoutTest, IsThePeriodLessFiveSecondsButNeverBelowFive) {
  struct Case {
    int64_t collectionInterval;
    int64_t factor;
    vantrel::Duration timeout;
  };
  const std::vector<Case> cases = {
      {0, 0, 50s},   {0, 1, 50s},   {0, 2, 22500ms}, {0, 3, 18'333'333'333ns - 5s},
      {10000, 0, 5s}, {3000, 0, 5s}, {12000, 2, 7s},  {60000, 4, 55s},
      {1, 0, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.collectionInterval) + " " + std::to_string(c.factor));
    Options options;
    options.CollectionInterval = c.collectionInterval;
    options.CollectionIntervalFactor = c.factor;
    EXPECT_EQ(DiscoveryRoundTimeout(options), c.timeout);
  }
}

// Even with no hosts a ping is consumed, and the metric already holds one sample when the summary
// line is logged.
TEST_F(DiscoveryMonitorTest, AnEmptyRegistryStillPostsARound) {
  auto monitor = Start();
  monitor->Update(ConfOf({}));
  std::shared_ptr<DiscoveryStatusPing> ping = AwaitPing(1);
  ASSERT_NE(ping, nullptr);
  EXPECT_TRUE(ping->statuses.empty());
  EXPECT_EQ(Messages(vantrel::Level::Info),
            (std::vector<std::string>{"Performing discovery with 0 hosts",
                                      "Received discovery responses from 0/0 requests after 0s"}));
  EXPECT_EQ(metricAtSummary_->samples, 1);
  monitor->Kill();
}

// b answers after all kicks with an empty blocking status and an error: its blocking status is
// left out, leaving five of six statuses in kick order, and the 10 s interval gives each kick a 5
// s time-out.
TEST_F(DiscoveryMonitorTest, RepliesAreGatheredInKickOrderLeavingOutEmptyStatuses) {
  SetMode("b:1", FakeDiscoveryCollector::Mode::kLater);
  auto monitor = Start();
  monitor->Update(ConfOf({"a", "b", "c"}, 10000));
  ASSERT_TRUE(journal_->Await("kick c:1"));
  Collector("b:1")->Last()->receive.TrySend(dResponse{Status(true, "b:1", true), Status(false, "b:1"),
                                                      vantrel::NewError("step failed")});
  std::shared_ptr<DiscoveryStatusPing> ping = AwaitPing(1);
  ASSERT_NE(ping, nullptr);
  std::vector<std::string> gathered;
  for (const auto& status : ping->statuses) {
    gathered.push_back(status->hostnameAndPort + (status->blocking ? " blocking" : " non-blocking"));
  }
  EXPECT_EQ(gathered, (std::vector<std::string>{"a:1 blocking", "a:1 non-blocking", "b:1 non-blocking",
                                                "c:1 blocking", "c:1 non-blocking"}));
  EXPECT_EQ(Messages(vantrel::Level::Info).back(), "Received discovery responses from 5/6 requests after 0s");
  // Each kick got this document's own round time-out.
  EXPECT_EQ(Collector("a:1")->timeouts, std::vector<vantrel::Duration>{5s});
  // The reply's error is the collector's to log.
  EXPECT_TRUE(Messages(vantrel::Level::Error).empty());
  monitor->Kill();
}

// No interval, so the round times out at 50 s: later answers at 50 s less 1 ns and is kept, while
// slow is cancelled, logged and left out, giving 3 of 6.
TEST_F(DiscoveryMonitorTest, ASlowHostIsTimedOutCancelledAndItsLateReplyDropped) {
  SetMode("slow:1", FakeDiscoveryCollector::Mode::kLater);
  SetMode("later:1", FakeDiscoveryCollector::Mode::kLater);
  auto monitor = Start();
  const vantrel::SteadyTime start = clock_.Now();
  monitor->Update(ConfOf({"fast", "later", "slow"}));
  ASSERT_TRUE(journal_->Await("kick slow:1"));
  ASSERT_TRUE(clock_.AwaitBlocked(1));
  clock_.Advance(50s - 1ns);
  // Answered in time, while the monitor already waits for it.
  Collector("later:1")->Last()->receive.TrySend(dResponse{Status(true, "later:1"), nullptr, nullptr});
  ASSERT_TRUE(clock_.AwaitBlocked(1));
  clock_.Advance(1ns);
  std::shared_ptr<DiscoveryStatusPing> ping = AwaitPing(1);
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping->statuses.size(), 3u);
  EXPECT_EQ(Messages(vantrel::Level::Error),
            std::vector<std::string>{"Discovery response from `slow:1` timed out and will be skipped."});
  std::shared_ptr<dRequest> slow = Collector("slow:1")->Last();
  EXPECT_TRUE(slow->cancel.TryReceive().ok());
  EXPECT_EQ(Messages(vantrel::Level::Info).back(), "Received discovery responses from 3/6 requests after 50s");
  EXPECT_EQ(stats_->Discovery.Last(), std::make_pair(vantrel::Duration(50s), true));
  EXPECT_EQ(clock_.Now() - start, 50s);
  // A late reply never blocks its collector and is never read.
  EXPECT_EQ(slow->receive.TrySend(dResponse{Status(true, "slow:1"), nullptr, nullptr}), vantrel::SendStatus::Sent);
  monitor->Kill();
}

// A single 5 s advance times out all three hosts, so their deadlines run together from the kicks,
// not one after another.
TEST_F(DiscoveryMonitorTest, DeadlinesRunFromTheKicksSoSilentHostsShareOneTimeOut) {
  for (const char* key : {"a:1", "b:1", "c:1"}) SetMode(key, FakeDiscoveryCollector::Mode::kLater);
  auto monitor = Start();
  monitor->Update(ConfOf({"a", "b", "c"}, 1000));
  ASSERT_TRUE(journal_->Await("kick c:1"));
  ASSERT_TRUE(clock_.AwaitBlocked(1));
  clock_.Advance(5s);
  ASSERT_NE(AwaitPing(1), nullptr);
  EXPECT_EQ(Messages(vantrel::Level::Error).size(), 3u);
  EXPECT_EQ(Messages(vantrel::Level::Info).back(), "Received discovery responses from 0/6 requests after 5s");
  monitor->Kill();
}

// The busy reply adds no status and no log line; only idle's two statuses are posted.
TEST_F(DiscoveryMonitorTest, ABusyCollectorCostsNothingAndIsLoggedByNobody) {
  SetMode("busy:1", FakeDiscoveryCollector::Mode::kBusy);
  auto monitor = Start();
  monitor->Update(ConfOf({"busy", "idle"}));
  std::shared_ptr<DiscoveryStatusPing> ping = AwaitPing(1);
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping->statuses.size(), 2u);
  EXPECT_TRUE(Messages(vantrel::Level::Error).empty());
  EXPECT_TRUE(Messages(vantrel::Level::Warn).empty());
  monitor->Kill();
}

// a:1 is closed before the second round's kicks and c:1 is made during it; the collector logger
// prefixes show one collector made for each distinct host.
TEST_F(DiscoveryMonitorTest, RegistryChurnStopsGoneHostsBeforeTheRoundAndStartsNewOnesInIt) {
  auto monitor = Start();
  monitor->Update(ConfOf({"a", "b"}));
  ASSERT_NE(AwaitPing(1), nullptr);
  monitor->Update(ConfOf({"b", "c"}));
  ASSERT_NE(AwaitPing(2), nullptr);

  std::vector<std::string> events = journal_->Events();
  std::erase_if(events, [](const std::string& e) { return e.starts_with("consume"); });
  EXPECT_EQ(events, (std::vector<std::string>{"update a:1", "update b:1", "kick a:1", "kick b:1", "close a:1",
                                              "update b:1", "update c:1", "kick b:1", "kick c:1"}));
  EXPECT_EQ(Messages(vantrel::Level::Warn),
            std::vector<std::string>{"Stopping discovery of `a:1` which is no longer present"});
  const std::vector<std::string> info = Messages(vantrel::Level::Info);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Starting discovery of `c:1`"), 1);
  EXPECT_EQ(collectorLoggers_,
            (std::vector<std::string>{"discovery.collector-a:1", "discovery.collector-b:1", "discovery.collector-c:1"}));
  monitor->Kill();
}

// A refused host is left out of the round with its two statuses, and the factory is called again
// for it with the next document; "Performing discovery with 1 hosts" shows the first round counted
// only the started collector.
TEST_F(DiscoveryMonitorTest, ACollectorThatCannotBeStartedIsLeftOutOfTheRoundAndTriedWithTheNextDocument) {
  SetMode("b:1", kRefused);
  auto monitor = Start();
  monitor->Update(ConfOf({"a", "b"}));
  std::shared_ptr<DiscoveryStatusPing> ping = AwaitPing(1);
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping->statuses.size(), 2u);
  EXPECT_EQ(Messages(vantrel::Level::Error),
            std::vector<std::string>{std::string("Failure starting discovery of `b:1`. Will retry with the next "
                                                 "configuration.\n") +
                                     kRefusal});
  SetMode("b:1", FakeDiscoveryCollector::Mode::kAnswer);
  monitor->Update(ConfOf({"a", "b"}));
  ping = AwaitPing(2);
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping->statuses.size(), 4u);
  monitor->Kill();
  ASSERT_TRUE(journal_->Await("close b:1"));

  std::vector<std::string> events = journal_->Events();
  std::erase_if(events, [](const std::string& e) { return e.starts_with("consume"); });
  EXPECT_EQ(events, (std::vector<std::string>{"refused b:1", "update a:1", "kick a:1", "update a:1", "update b:1",
                                              "kick a:1", "kick b:1", "close a:1", "close b:1"}));
  const std::vector<std::string> info = Messages(vantrel::Level::Info);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Starting discovery of `b:1`"), 2);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Performing discovery with 1 hosts"), 1);
}

// Update waits while the first round waits for slow; Kill during the second round lets it time out
// at 50 s and be consumed, after which the consumer and then the collector are closed.
TEST_F(DiscoveryMonitorTest, UpdateWaitsOutTheRoundAndKillLetsItFinish) {
  SetMode("slow:1", FakeDiscoveryCollector::Mode::kLater);
  auto monitor = Start();
  monitor->Update(ConfOf({"slow"}));
  ASSERT_TRUE(journal_->Await("kick slow:1"));
  auto next = std::async(std::launch::async, [&] { monitor->Update(ConfOf({"slow"})); });
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
  Collector("slow:1")->Last()->receive.TrySend(dResponse{Status(true, "slow:1"), nullptr, nullptr});
  ASSERT_EQ(next.wait_for(kLimit), std::future_status::ready);

  // Killed in the middle of the second round: the round ends and is posted, then everything closes.
  ASSERT_TRUE(journal_->Await("kick slow:1", 2));
  monitor->Kill();
  ASSERT_TRUE(clock_.AwaitBlocked(1));
  clock_.Advance(50s);
  ASSERT_TRUE(journal_->Await("close slow:1"));
  std::vector<std::string> events = journal_->Events();
  const auto consumed = std::find(events.rbegin(), events.rend(), "consumed");
  ASSERT_NE(consumed, events.rend());
  EXPECT_EQ(std::vector<std::string>(consumed.base(), events.end()),
            (std::vector<std::string>{"consumer closed", "close slow:1"}));
  EXPECT_EQ(consumer_->Payloads().size(), 2u);
}

class DiscoveryPingConsumerTest : public ::testing::Test {
 protected:
  DiscoveryPingConsumerTest() {
    auto settings = std::make_shared<Settings>();
    settings->AgentParams.Key = "api-key";
    settings->AgentParams.GroupId = "group1";
    // The URLs checked below come from these consumer settings, built with the same key and group
    // id.
    settings->ConsumerSettings = NewConsumerSettings(settings->AgentParams, "http://central.example");
    settings_ = settings;
    vantrel::Logger logger;
    logger.Prefix = "discovery.consumer";
    logger.Appenders = {appender_};
    consumer_ = testsupport::Started(
        newDiscoveryPingConsumer(settings_->ConsumerSettings, server_, marshaler_, compressor_, logger));
  }

  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<testsupport::FakeServer> server_ = std::make_shared<testsupport::FakeServer>();
  // Built with 1, so its first call fails, as the test's comment says.
  std::shared_ptr<testsupport::FakeMarshaler> marshaler_ = std::make_shared<testsupport::FakeMarshaler>(1);
  std::shared_ptr<testsupport::FakeCompressor> compressor_ = std::make_shared<testsupport::FakeCompressor>();
  std::shared_ptr<testsupport::CapturingAppender> appender_ = std::make_shared<testsupport::CapturingAppender>();
  std::shared_ptr<PackageableConsumer> consumer_;
};

// The first ping fails packaging and is never posted; once FailPosts is set, the third ping's post
// fails, though the fake still records it, so two posts are counted, and the debug count is the
// number of statuses, two for the one host.
TEST_F(DiscoveryPingConsumerTest, PostsEachPingOnceToTheDiscoveryUrlAndDropsFailures) {
  // The marshaler fails on its first call: the first ping's outer document.
  consumer_->Consume(std::make_shared<DiscoveryStatusPing>(settings_));
  auto ping = std::make_shared<DiscoveryStatusPing>(settings_);
  ping->statuses = {Status(true, "db1:24500"), Status(false, "db1:24500")};
  consumer_->Consume(ping);
  ASSERT_TRUE(server_->AwaitPosts(1));
  const testsupport::FakeServer::PostCall post = server_->Posts()[0];
  EXPECT_EQ(post.Url, settings_->ConsumerSettings.DiscoveryUrl());
  EXPECT_EQ(post.GroupId, "group1");
  EXPECT_EQ(post.Key, "api-key");

  server_->FailPosts(vantrel::NewError("central server away"));
  consumer_->Consume(std::make_shared<DiscoveryStatusPing>(settings_));
  ASSERT_TRUE(appender_->AwaitCount([](const vantrel::Log& l) { return l.Level == vantrel::Level::Error; }, 2));
  consumer_->Close();
  std::vector<std::string> debug;
  std::vector<std::string> errors;
  for (const vantrel::LogPtr& record : appender_->records()) {
    (record->Level == vantrel::Level::Debug ? debug : errors).push_back(record->Message());
  }
  EXPECT_EQ(debug, (std::vector<std::string>{"Received discovery ping for 0 hosts",
                                             "Received discovery ping for 2 hosts",
                                             "Received discovery ping for 0 hosts"}));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Failure packaging discovery ping.\nfake marshaler failure");
  EXPECT_EQ(errors[1], "Failure sending discovery ping to Server.\ncentral server away");
  // Nothing is retried.
  EXPECT_EQ(server_->Posts().size(), 2u);
}

}  // namespace
}  // namespace components
