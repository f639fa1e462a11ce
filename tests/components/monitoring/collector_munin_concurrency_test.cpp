// The munin collector on its worker: against a real munin-node and the fake node's fault cases, the 10-second
// deadline, the cliff at 6 failures with its 300-second pauses and the heal, failures at debug only, documents
// and closing. Virtual time drives the collector's timer and each exchange's deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/monitoring/collector_munin.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "tests/support/body_decoder.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/collector_fakes.h"
#include "tests/support/fake_munin_node.h"
#include "tests/support/fake_server_link.h"
#include "tests/support/munin_node.h"
#include "tests/support/payload_fakes.h"
#include "tests/support/started.h"

namespace components {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeMuninNode;
using vantrel::Duration;
using vantrel::Level;
using After = FakeMuninNode::After;
using Lines = std::vector<std::string>;

// Bounds each wait on the worker in real time, not virtual time.
constexpr std::chrono::seconds kLimit = 30s;
constexpr const char* kPlugins[] = {"cpu", "iostat", "iostat_ios"};

std::shared_ptr<Host> Record(uint16_t muninPort, int64_t intervalMillis = 60000) {
  auto host = std::make_shared<Host>();
  host->Hostname = "127.0.0.1";
  host->Port = 24500;
  host->MuninPort = muninPort;
  Intervals intervals;
  intervals.Munin = intervalMillis;
  host->Intervals = std::make_shared<const Intervals>(intervals);
  return host;
}

// A configuration document whose registry holds host under its host:port key; a null host gives an
// empty registry, i.e. a document that lacks the host.
std::shared_ptr<const Conf> ConfWith(std::shared_ptr<const Host> host) {
  auto conf = std::make_shared<Conf>();
  if (host) conf->Registry[host->HostnameAndPort()] = std::move(host);
  return conf;
}

class MuninWorkerTest : public ::testing::Test {
 protected:
  // Failures are logged at debug only, so the level is raised to see them, and TearDown sets it
  // back to Info. Every plugin gets a fetch reply with a CR before LF, which the stored lines must
  // not keep.
  void SetUp() override {
    ASSERT_TRUE(node_.Error().empty()) << node_.Error();
    SetLogLevel(static_cast<int32_t>(Level::Debug));
    for (const std::string plugin : kPlugins) {
      node_.SetReply("fetch " + plugin, {plugin + "_a.value 1\r\n" + plugin + "_b.value 2\n.\n"});
      node_.SetReply("config " + plugin,
                     {"graph_title " + plugin + "\n" + plugin + "_a.label A\n" + plugin + "_a.type DERIVE\n.\n"});
    }
  }
  void TearDown() override {
    // Closes the worker before the log level changes back.
    if (collector_) collector_->Close();
    SetLogLevel(static_cast<int32_t>(Level::Info));
  }

  void Start(std::shared_ptr<const Host> host) {
    // Starts the worker with the fixture's consumer, logger and virtual clock; any earlier
    // collector_ is replaced, so tests close it first.
    collector_ = testsupport::Started(newMuninCollector(std::move(host), consumer_, logger_, clock_));
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(node_.Port()); }
  // Waits until the worker waits for its timer (after count failure lines, when given); the deadline from start.
  Duration Deadline() {
    // AwaitBlocked(1, …) waits until one thread sleeps on the fake clock, meaning the worker has
    // armed its timer. EarliestDeadline minus start_ then gives that deadline measured from Start,
    // e.g. 60s after a first collection at time zero.
    EXPECT_TRUE(clock_.AwaitBlocked(1, kLimit));
    return clock_.EarliestDeadline() - start_;
  }
  size_t FailureLines() const {
    size_t n = 0;
    // Counts debug lines by the shorter prefix; AwaitFailureLines below matches only the
    // collection-level wording.
    for (const std::string& message : Messages(Level::Debug)) n += message.starts_with("Failure during munin") ? 1 : 0;
    return n;
  }
  bool AwaitFailureLines(size_t n) {
    return appender_->AwaitCount(
        [](const vantrel::Log& r) { return r.Message().starts_with("Failure during munin collection"); }, n, kLimit);
  }
  // Runs the timer's next `ticks` ticks after a failed first collection, each failing; the pause armed after each.
  std::vector<Duration> FailingTicks(size_t ticks) {
    std::vector<Duration> gaps;
    // Tick n expects failure line n + 1, since the first collection already logged one.
    for (size_t tick = 1; tick <= ticks; ++tick) {
      // Jumps exactly to the earliest deadline, so the timer fires without the clock running on
      // into the following pause.
      clock_.Advance(clock_.EarliestDeadline() - clock_.Now());
      if (!AwaitFailureLines(tick + 1) || !clock_.AwaitBlocked(1, kLimit)) {
        ADD_FAILURE() << "no failure at tick " << tick;
        break;
      }
      // Read once the worker sleeps again, so this is the pause armed after this tick.
      gaps.push_back(clock_.EarliestDeadline() - clock_.Now());
    }
    return gaps;
  }
  std::vector<std::string> Messages(Level level) const {
    std::vector<std::string> found;
    for (const vantrel::LogPtr& record : appender_->records()) {
      if (record->Level == level) found.push_back(record->Message());
    }
    return found;
  }
  std::shared_ptr<MuninStatus> Status(size_t i) const {
    // The i-th payload the fake consumer received; at() throws if there are fewer.
    return std::dynamic_pointer_cast<MuninStatus>(consumer_->Payloads().at(i));
  }

  FakeMuninNode node_;
  // start_ must stay declared after clock_, since it reads clock_.Now() while the fixture is
  // built.
  vantrel::FakeClock& clock_ = testsupport::OutlivingFakeClock();
  vantrel::SteadyTime start_ = clock_.Now();
  std::shared_ptr<testsupport::Journal> journal_ = std::make_shared<testsupport::Journal>();
  std::shared_ptr<testsupport::FakeConsumer> consumer_ = std::make_shared<testsupport::FakeConsumer>(journal_);
  std::shared_ptr<testsupport::CapturingAppender> appender_ = std::make_shared<testsupport::CapturingAppender>();
  vantrel::Logger logger_ = DefaultLogger("metrics.munin.collector-127.0.0.1:24500", {appender_});
  std::shared_ptr<Collector> collector_;
};

// Trace: the first collection runs at Start, time zero, and arms 60s. At 59s the deadline is still
// 60s; at 60s the second collection runs and arms 120s.
TEST_F(MuninWorkerTest, CollectsAtOnceWithoutStaggerThenEachInterval) {
  Start(Record(node_.Port()));
  ASSERT_TRUE(journal_->Await("consumed"));
  EXPECT_EQ(Deadline(), 60s);
  // Waiting for quit means the connection's bytes are complete.
  ASSERT_TRUE(node_.AwaitReceived(0, "quit\n"));
  EXPECT_EQ(node_.Received()[0],
            "fetch cpu\nconfig cpu\nfetch iostat\nconfig iostat\nfetch iostat_ios\nconfig iostat_ios\nquit\n");

  std::shared_ptr<MuninStatus> status = Status(0);
  ASSERT_NE(status, nullptr);
  for (const std::string plugin : kPlugins) {
    EXPECT_EQ(status->Fetch[plugin], (Lines{plugin + "_a.value 1", plugin + "_b.value 2"}));
    EXPECT_EQ(status->Config[plugin], (Lines{plugin + "_a.label A"}));
  }
  EXPECT_EQ(status->Hostname, "127.0.0.1");
  EXPECT_EQ(status->host->Port, 24500);
  // Timing is the virtual wall time of the collection, which has not moved since then.
  EXPECT_EQ(status->Timing, vexo::bson::DateTime::FromWallTime(clock_.WallNow()));

  clock_.Advance(59s);
  EXPECT_EQ(Deadline(), 60s);
  clock_.Advance(1s);
  ASSERT_TRUE(journal_->Await("consumed", 2));
  EXPECT_EQ(Deadline(), 120s);
  // A healthy run logs nothing at info.
  EXPECT_EQ(Messages(Level::Info), Lines{});
}

TEST_F(MuninWorkerTest, FaultsOfTheNodeFailTheCollectionOrShortenItsLists) {
  const std::string longest(65535, 'v');
  // Cases: 65535 v plus LF is exactly 65536 and passes; one more byte fails the fetch of iostat; a
  // stalled config fails at 10s; an early close after one fetch line still hands on a status with
  // shorter lists.
  const struct {
    std::string name;
    std::string command;
    FakeMuninNode::Answer answer;
    // Virtual time to let pass while the node stalls.
    Duration stall;
    // Empty: the status is handed on.
    std::string failure;
  } cases[] = {
      {"line of 65,536 bytes", "fetch cpu", {longest + "\n.\n"}, 0s, ""},
      {"line of 65,537 bytes", "fetch iostat", {longest + "v\n.\n"}, 0s,
       "Failure during munin fetch at `ADDR` for `iostat`. Err: munin line longer than 65536 bytes"},
      {"stalled config", "config iostat_ios", {"", After::kStall}, 10s,
       "Failure during munin config at `ADDR` for `iostat_ios`. Err: "},
      {"early close", "fetch iostat", {"x.value 1\n", After::kClose}, 0s, ""},
  };
  // Each case gets its own node, consumer, appender and logger; start_ is reset because the shared
  // clock keeps the time reached by earlier cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMuninNode node;
    // Only fetch replies are set on this node; the case then overrides one command's answer.
    for (const std::string plugin : kPlugins) node.SetReply("fetch " + plugin, {plugin + ".value 1\n.\n"});
    node.SetReply(c.command, c.answer);
    journal_ = std::make_shared<testsupport::Journal>();
    consumer_ = std::make_shared<testsupport::FakeConsumer>(journal_);
    appender_ = std::make_shared<testsupport::CapturingAppender>();
    logger_ = DefaultLogger("metrics.munin.collector-127.0.0.1:24500", {appender_});
    start_ = clock_.Now();
    Start(Record(node.Port()));
    if (c.stall > 0s) {
      // The exchange waits until 10 s after the dial began, not a moment less.
      // A read on the socket is no wait on the clock: the deadline, noted before the dial, is all that counts.
      ASSERT_TRUE(node.AwaitReceived(0, c.command + "\n"));
      // One millisecond short of 10s, no failure is logged yet; the last millisecond fails the
      // exchange.
      clock_.Advance(c.stall - 1ms);
      EXPECT_EQ(FailureLines(), 0u);
      clock_.Advance(1ms);
    }
    if (c.failure.empty()) {
      ASSERT_TRUE(journal_->Await("consumed"));
      EXPECT_EQ(Deadline(), 60s);
      EXPECT_EQ(FailureLines(), 0u);
    } else {
      // The pause is armed from the moment of failure: the stalled case fails at 10s, so its
      // deadline is 70s from start.
      ASSERT_TRUE(AwaitFailureLines(1));
      // Re-armed after the failed first collection.
      EXPECT_EQ(Deadline(), 60s + c.stall);
      EXPECT_TRUE(consumer_->Payloads().empty());
      std::string want = c.failure;
      // Fills the ADDR placeholder with this node's address.
      want.replace(want.find("ADDR"), 4, "127.0.0.1:" + std::to_string(node.Port()));
      const std::string line = Messages(Level::Debug).back();
      // The line opens with the collection-level text and the address, followed on the next line
      // by the command-level failure.
      EXPECT_TRUE(line.starts_with("Failure during munin collection to `127.0.0.1:" + std::to_string(node.Port()) +
                                   "`\n" + want))
          << line;
    }
    ASSERT_TRUE(node.AwaitClosed(0));
    // Waiting for the consumer's close means the worker has stopped before the payloads are read.
    collector_->Close();
    ASSERT_TRUE(journal_->Await("consumer closed"));
    collector_ = nullptr;
    if (c.name == "line of 65,536 bytes") {
      // The 65,535-byte line survives whole.
      EXPECT_EQ(Status(0)->Fetch["cpu"], Lines{longest});
    }
    if (c.name == "early close") {
      // The node closed during fetch iostat, so that fetch keeps its one line and every later list
      // is empty.
      EXPECT_EQ(Status(0)->Fetch["iostat"], Lines{"x.value 1"});
      EXPECT_EQ(Status(0)->Config["iostat"], Lines{});
      EXPECT_EQ(Status(0)->Fetch["iostat_ios"], Lines{});
    }
    // None of these node faults logs at error level.
    EXPECT_TRUE(Messages(Level::Error).empty());
  }
}

// Trace: the down node fails the first collection, which is not counted, and then eight ticks
// fail. The pauses armed after ticks 1 to 6 are 60s, and those after ticks 7 and 8 are 300s.
TEST_F(MuninWorkerTest, SixFailuresReachTheCliffThenTriesAreFiveMinutesApartUntilTheNodeHeals) {
  node_.SetDown(true);
  Start(Record(node_.Port()));
  ASSERT_TRUE(AwaitFailureLines(1));
  // The failed first collection is not counted and re-arms the plain interval.
  EXPECT_EQ(Deadline(), 60s);
  EXPECT_EQ(FailingTicks(8), (std::vector<Duration>{60s, 60s, 60s, 60s, 60s, 60s, 300s, 300s}));

  // Once the node is back, the next tick after 300s succeeds, logs one info line and re-arms the
  // plain 60s.
  node_.SetDown(false);
  clock_.Advance(300s);
  ASSERT_TRUE(journal_->Await("consumed"));
  ASSERT_TRUE(appender_->AwaitCount([](const vantrel::Log& r) { return r.Level == Level::Info; }, 1, kLimit));
  ASSERT_TRUE(clock_.AwaitBlocked(1, kLimit));
  EXPECT_EQ(clock_.EarliestDeadline() - clock_.Now(), 60s);

  const std::string address = Address();
  const std::vector<std::string> debugs = Messages(Level::Debug);
  std::vector<std::string> failures;
  std::copy_if(debugs.begin(), debugs.end(), std::back_inserter(failures),
               [](const std::string& line) { return line.starts_with("Failure during munin collection"); });
  // Nine lines: the first collection's, plus one for each of the eight ticks.
  ASSERT_EQ(failures.size(), 9u);
  // Only the first line has no retry clause; it shows the connect failure.
  EXPECT_TRUE(failures[0].starts_with("Failure during munin collection to `" + address +
                                      "`\nFailure connecting to munin command: Err: "))
      << failures[0];
  for (size_t i = 1; i <= 6; ++i) {
    EXPECT_TRUE(failures[i].starts_with("Failure during munin collection to `" + address +
                                        "`. Will retry after 60s.\nFailure connecting to munin command: Err: "))
        << failures[i];
  }
  for (size_t i = 7; i <= 8; ++i) {
    EXPECT_TRUE(failures[i].starts_with("Failure during munin collection to `" + address +
                                        "`. Will retry after 5 minute(s).\n"))
        << failures[i];
  }
  EXPECT_EQ(Messages(Level::Info),
            Lines{"Munin connection to `" + address + "` has healed. Resuming normal 60s interval."});
  // Apart from the heal message, nothing is logged above debug.
  EXPECT_TRUE(Messages(Level::Warn).empty());
  EXPECT_TRUE(Messages(Level::Error).empty());
}

// A node that closes before its banner (one that refuses the agent's address) fails each collection and nothing is
// handed on: the back-off counts the failures, and the first good collection heals.
TEST_F(MuninWorkerTest, ANodeThatClosesBeforeItsBannerFailsThroughTheBackOff) {
  // Every dial reaches the node but gets no banner, so each collection fails as it would against a
  // down node.
  node_.SetBanner({"", After::kClose});
  Start(Record(node_.Port()));
  ASSERT_TRUE(AwaitFailureLines(1));
  EXPECT_EQ(Deadline(), 60s);
  // Same back-off as for a refused connection: six 60s pauses, then 300s.
  EXPECT_EQ(FailingTicks(7), (std::vector<Duration>{60s, 60s, 60s, 60s, 60s, 60s, 300s}));
  // No status is handed on while the banner is missing.
  EXPECT_TRUE(consumer_->Payloads().empty());
  const std::string address = Address();
  const std::string line = Messages(Level::Debug).back();
  EXPECT_TRUE(line.starts_with("Failure during munin collection to `" + address +
                               "`. Will retry after 5 minute(s).\nFailure connecting to munin command: Err: Failure "
                               "reading munin banner from " + address +
                               ". Err: munin node closed the connection before its banner"))
      << line;

  // With a banner sent again, the next tick after 300s heals.
  node_.SetBanner({"# munin node at fake\n"});
  clock_.Advance(300s);
  ASSERT_TRUE(journal_->Await("consumed"));
  ASSERT_TRUE(appender_->AwaitCount([](const vantrel::Log& r) { return r.Level == Level::Info; }, 1, kLimit));
  EXPECT_EQ(Messages(Level::Info),
            Lines{"Munin connection to `" + address + "` has healed. Resuming normal 60s interval."});
}

TEST_F(MuninWorkerTest, WithoutAMuninPortTheNodeIsAskedOnPort4949) {
  // 0 and -1 both fall back to port 4949; a fresh appender and logger for each run keep each wait
  // to its own worker's lines.
  for (int64_t port : {0, -1}) {
    appender_ = std::make_shared<testsupport::CapturingAppender>();
    logger_ = DefaultLogger("metrics.munin.collector-127.0.0.1:24500", {appender_});
    // The record's munin port is then overwritten with the value under test.
    std::shared_ptr<Host> host = Record(0);
    host->MuninPort = port;
    Start(host);
    ASSERT_TRUE(appender_->AwaitCount(
        [](const vantrel::Log& r) { return r.Message().starts_with("Munin dialing tcp:127.0.0.1:4949 with timeout 10s"); },
        1, kLimit));
    // Closed and dropped before the next run's Start.
    collector_->Close();
    collector_ = nullptr;
  }
}

// Trace: the fetch stalls at start, and two documents arrive meanwhile. The stall fails at 10s,
// and the pause still comes from the starting record, 60s, giving 70s. At 70s a good collection
// arms the last document's 180s, giving 250s. A document lacking the host keeps 180s, giving 430s.
TEST_F(MuninWorkerTest, DocumentsReplaceTheRecordWithoutMovingTheRunningTimer) {
  node_.SetReply("fetch cpu", {"", After::kStall});
  Start(Record(node_.Port()));
  ASSERT_TRUE(node_.AwaitReceived(0, "fetch cpu\n"));
  // Two documents while the worker collects: the first is replaced.
  collector_->Update(ConfWith(Record(node_.Port(), 120000)));
  collector_->Update(ConfWith(Record(node_.Port(), 180000)));
  // After both documents, the latest debug line reports that the collection was still running.
  EXPECT_EQ(Messages(Level::Debug).back(), "Munin collector did not finish since last configuration update.");
  clock_.Advance(10s);
  ASSERT_TRUE(AwaitFailureLines(1));
  // The first pause was taken with the record of the start; the document's interval applies from the next tick.
  EXPECT_EQ(Deadline(), 70s);
  node_.SetReply("fetch cpu", {"cpu.value 1\n.\n"});
  // 60s more reaches the 70s deadline.
  clock_.Advance(60s);
  ASSERT_TRUE(journal_->Await("consumed"));
  EXPECT_EQ(Deadline(), 70s + 180s);

  // A document without this host keeps the record in force.
  collector_->Update(ConfWith(nullptr));
  // 180s on from 250s reaches the next tick at 430s.
  clock_.Advance(180s);
  ASSERT_TRUE(journal_->Await("consumed", 2));
  EXPECT_EQ(Deadline(), 70s + 360s);
}

// Close returns nullptr, the consumer is closed exactly once, and only the first collection's
// payload is there.
TEST_F(MuninWorkerTest, CloseEndsTheWorkerAndClosesTheConsumer) {
  Start(Record(node_.Port()));
  ASSERT_TRUE(journal_->Await("consumed"));
  EXPECT_EQ(Deadline(), 60s);
  EXPECT_EQ(collector_->Close(), nullptr);
  ASSERT_TRUE(journal_->Await("consumer closed"));
  collector_ = nullptr;
  EXPECT_EQ(consumer_->closes.load(), 1);
  EXPECT_EQ(consumer_->Payloads().size(), 1u);
}

// Runs only where munin-node is installed; the worker posts through a consumer pool to a fake
// server, once at start and again after 60s.
TEST(MuninRealNodeWorkerTest, PostsTheValuesAndLabelsOfEveryPluginUnderTheDatabasesKey) {
  const testsupport::MuninNode& node = testsupport::GetMuninNode();
  if (!node.Installed) GTEST_SKIP() << node.SkipReason;
  ASSERT_TRUE(node.Error.empty()) << node.Error;
  Settings settings;
  settings.AgentParams.GroupId = "group1";
  settings.AgentParams.Key = "api-key-1";
  settings.ConsumerSettings = NewConsumerSettings(settings.AgentParams, "https://central.example");
  auto server = std::make_shared<testsupport::FakeServer>();
  auto pool = NewGenericConsumerPool(DefaultLogger("agent", {server}), settings, server,
                                     std::make_shared<BasicMarsher>(), std::make_shared<testsupport::FakeCompressor>());
  vantrel::FakeClock& clock = testsupport::OutlivingFakeClock();
  std::shared_ptr<Collector> collector =
      testsupport::Started(newMuninCollector(Record(node.Port), testsupport::Started(pool->New()),
                                             DefaultLogger("metrics.munin.collector-x", {server}), clock));
  ASSERT_TRUE(server->AwaitPosts(1, kLimit));
  ASSERT_TRUE(clock.AwaitBlocked(1, kLimit));
  clock.Advance(60s);
  ASSERT_TRUE(server->AwaitPosts(2, kLimit));
  collector->Close();

  // Every post goes to the munin metrics address with a plain body.
  for (const testsupport::FakeServer::PostCall& post : server->Posts()) {
    EXPECT_EQ(post.Url, settings.ConsumerSettings.MuninMetricsUrl());
    auto [decoded, err] = testsupport::DecodeBody(post.Body);
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(decoded.Kind, testsupport::BodyKind::Plain);
    const testsupport::BsonDocument& section = decoded.Document.Find("munin")->Children.Find("127.0.0.1:24500")->Children;
    EXPECT_EQ(section.Find("host")->Data, "127.0.0.1");
    EXPECT_EQ(section.Find("port")->Int32(), 24500);
    // The status is the first entry of munins, read in its inflated form.
    const testsupport::BsonDocument& status = section.Find("munins")->Children.Elements.at(0).InflatedDocument;
    // Fields come in the order fetch, config, host, timing, and both maps list the plugins in the
    // order they were collected.
    EXPECT_EQ(status.Names(), (std::vector<std::string>{"fetch", "config", "host", "timing"}));
    EXPECT_EQ(status.Find("fetch")->Children.Names(), (std::vector<std::string>{"cpu", "iostat", "iostat_ios"}));
    EXPECT_EQ(status.Find("config")->Children.Names(), (std::vector<std::string>{"cpu", "iostat", "iostat_ios"}));
    for (const testsupport::BsonElement& line : status.Find("fetch")->Children.Find("cpu")->Children.Elements) {
      EXPECT_NE(line.Data.find(".value "), std::string::npos) << line.Data;
    }
    // Every plugin's config holds at least one line, and each kept line contains .label.
    for (const testsupport::BsonElement& plugin : status.Find("config")->Children.Elements) {
      EXPECT_FALSE(plugin.Children.Elements.empty()) << plugin.Name;
      for (const testsupport::BsonElement& line : plugin.Children.Elements) {
        EXPECT_NE(line.Data.find(".label"), std::string::npos) << line.Data;
      }
    }
  }
}

}  // namespace
}  // namespace components
