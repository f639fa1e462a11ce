// The collector worker in virtual time: its arm points (read exactly from the clock while it waits), the back-off
// cliff and heal, the time-window warning, the start line and the stagger, documents that change the connection
// or only the interval, the replacement of a waiting document, and the clean-up however the worker ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/monitoring/collector_scheduling.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/collector_fakes.h"
#include "tests/support/started.h"
#include "vantrel/random.h"

namespace components {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturingAppender;
using testsupport::FakeCollectable;
using testsupport::FakeConsumer;
using testsupport::FakeSessionHolder;
using testsupport::Journal;
using testsupport::NumberedPayload;
using vantrel::Duration;
using vantrel::Level;

constexpr char kKind[] = "test kind";
constexpr Duration kLimit = 30s;

std::shared_ptr<const Host> HostRecord(int64_t metricsMillis, std::string password = "secret",
                                       std::string hostname = "db1.local") {
  auto host = std::make_shared<Host>();
  host->Hostname = std::move(hostname);
  host->Port = 24500;
  host->Username = "monitor";
  host->Password = std::move(password);
  auto intervals = std::make_shared<Intervals>();
  intervals->Metrics = metricsMillis;
  host->Intervals = intervals;
  return host;
}

std::shared_ptr<const Conf> Document(const std::vector<std::shared_ptr<const Host>>& hosts) {
  Conf conf;
  conf.Options = std::make_shared<Options>();
  for (const auto& host : hosts) {
    conf.Registry[host->HostnameAndPort()] = host;
    conf.Assignments.push_back(host->HostnameAndPort());
  }
  return std::make_shared<const Conf>(std::move(conf));
}

FakeCollectable::Outcome Failure(std::string text) { return {nullptr, vantrel::NewError(std::move(text))}; }
FakeCollectable::Outcome Success(int number) { return {std::make_shared<NumberedPayload>(number, false), nullptr}; }

// One collector with its doubles, on a clock of its own that outlives the worker.
struct Rig {
  explicit Rig(std::shared_ptr<const Host> startHost = HostRecord(10000)) : host(std::move(startHost)) {}
  ~Rig() {
    consumer->gate.Open();
    if (collector) {
      collector->Close();
      EXPECT_TRUE(journal->Await("consumer closed"));
    }
  }

  void Start(Duration stagger, std::unique_ptr<CollectorBackoff> backoff) {
    start = clock.Now();
    collector = testsupport::Started(
        NewStaggeredStartRunnableCollector(stagger, collectable, host, holder, consumer, std::move(backoff),
                                           DefaultLogger("collector.test", {appender}), clock));
  }

  // Waits until the worker is blocked at its wait; its deadline then, counted from the start.
  Duration Deadline() {
    EXPECT_TRUE(clock.AwaitBlocked(1, kLimit));
    return clock.EarliestDeadline() - start;
  }
  // Advances virtual time to the worker's deadline, waits until it waits again and returns its new deadline.
  Duration Step() {
    Deadline();
    clock.Advance(clock.EarliestDeadline() - clock.Now());
    return Deadline();
  }
  Duration Elapsed() const { return clock.Now() - start; }

  // When each collection began, counted from the start.
  std::vector<Duration> Times() const {
    std::vector<Duration> times;
    for (vantrel::SteadyTime t : collectable->Times()) times.push_back(t - start);
    return times;
  }
  std::vector<std::string> Messages(Level level) const {
    std::vector<std::string> found;
    for (const vantrel::LogPtr& record : appender->records()) {
      if (record->Level == level) found.push_back(record->Message());
    }
    return found;
  }
  std::vector<Duration> LoggedAt(Level level) const {
    std::vector<Duration> times;
    for (const CapturingAppender::Entry& entry : appender->entries()) {
      if (entry.record->Level == level) times.push_back(entry.at - start);
    }
    return times;
  }

  vantrel::FakeClock& clock = testsupport::OutlivingFakeClock();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<CapturingAppender> appender = std::make_shared<CapturingAppender>(true, &clock);
  std::shared_ptr<const Host> host;
  std::shared_ptr<FakeCollectable> collectable = std::make_shared<FakeCollectable>(kKind, clock, journal);
  std::shared_ptr<FakeSessionHolder> holder = std::make_shared<FakeSessionHolder>(journal);
  std::shared_ptr<FakeConsumer> consumer = std::make_shared<FakeConsumer>(journal);
  std::shared_ptr<RunnableCollector> collector;
  vantrel::SteadyTime start;
};

class CollectorWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogLevel(static_cast<int32_t>(Level::Debug)); }
  void TearDown() override { SetLogLevel(static_cast<int32_t>(Level::Info)); }
};

TEST_F(CollectorWorkerTest, CollectsAtOnceThenEachIntervalAfterTheStagger) {
  Rig rig;
  rig.Start(2s, NewNoopCollectorBackoff());
  EXPECT_EQ(rig.Deadline(), 12s);
  EXPECT_EQ(rig.Step(), 22s);
  EXPECT_EQ(rig.Step(), 32s);

  EXPECT_EQ(rig.Times(), (std::vector<Duration>{0s, 12s, 22s}));
  // One authenticated context, kept for every collection.
  EXPECT_EQ(rig.holder->Requests(), std::vector<bool>{true});
  for (const SessionContextPtr& context : rig.collectable->Contexts()) EXPECT_EQ(context, rig.holder->Contexts()[0]);
  std::vector<int> handed;
  for (const auto& payload : rig.consumer->Payloads()) {
    handed.push_back(std::dynamic_pointer_cast<NumberedPayload>(payload)->number);
  }
  EXPECT_EQ(handed, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(rig.Messages(Level::Debug), std::vector<std::string>{"Starting `test kind` collection with 10s interval."});
  EXPECT_TRUE(rig.Messages(Level::Info).empty());
  EXPECT_TRUE(rig.Messages(Level::Error).empty());
}

TEST_F(CollectorWorkerTest, TheFirstCollectionKeepsItsArmPointOnSuccessAndReArmsAfterAFailure) {
  const struct {
    bool fails;
    Duration nextDeadline;
  } cases[] = {
      {false, 12s},  // armed before the 3-second collection
      {true, 15s},   // armed anew when it has failed
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.collectable->Script([&](int number, const SessionContextPtr&) {
      if (number > 1) return Success(number);
      rig.clock.Advance(3s);
      return c.fails ? Failure("first failed") : Success(number);
    });
    // A cliff of 1: had the first failure counted, the next pause would be 300 seconds.
    rig.Start(2s, NewBimodalCollectorBackoff(1));
    EXPECT_EQ(rig.Deadline(), c.nextDeadline) << c.fails;
    EXPECT_EQ(rig.Step(), c.nextDeadline + 10s) << c.fails;
    const std::vector<std::string> errors = rig.Messages(Level::Error);
    if (c.fails) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], "Failure during test kind collection.\nfirst failed");
    } else {
      EXPECT_TRUE(errors.empty());
    }
    // No heal: the back-off never heard of the first failure.
    EXPECT_TRUE(rig.Messages(Level::Info).empty());
  }
}

TEST_F(CollectorWorkerTest, ThirtyFailuresReachTheCliffThenFailuresAreFiveMinutesApartUntilOneHeals) {
  Rig rig;
  std::atomic<bool> healthy{false};
  rig.collectable->Script([&](int number, const SessionContextPtr&) {
    return healthy ? Success(number) : Failure("host down");
  });
  rig.Start(2s, NewBimodalCollectorBackoff(30));

  // The first failure does not count: timed collections at 12 s, 22 s, ... The 30th counted failure (at 302 s)
  // still leaves the normal pause for the 31st attempt, chosen before that failure was known.
  std::vector<Duration> expected{0s};
  EXPECT_EQ(rig.Deadline(), 12s);
  for (int timed = 1; timed <= 30; ++timed) {
    expected.push_back(2s + timed * 10s);
    ASSERT_EQ(rig.Step(), 12s + timed * 10s) << timed;
  }
  // The 31st attempt arms the cliff before it runs; from then on 300 s apart.
  expected.push_back(312s);
  EXPECT_EQ(rig.Step(), 612s);
  expected.push_back(612s);
  EXPECT_EQ(rig.Step(), 912s);

  // A success heals and re-arms the normal interval at once.
  healthy = true;
  expected.push_back(912s);
  EXPECT_EQ(rig.Step(), 922s);
  EXPECT_EQ(rig.Times(), expected);

  const std::vector<std::string> errors = rig.Messages(Level::Error);
  ASSERT_EQ(errors.size(), 33u);
  EXPECT_EQ(errors[0], "Failure during test kind collection.\nhost down");
  for (size_t i = 1; i <= 30; ++i) {
    EXPECT_EQ(errors[i], "Failure during test kind collection. Will retry after 10s.\nhost down") << i;
  }
  EXPECT_EQ(errors[31], "Failure during test kind collection. Will retry after 5 minute(s).\nhost down");
  EXPECT_EQ(errors[32], errors[31]);
  EXPECT_EQ(rig.Messages(Level::Info),
            std::vector<std::string>{"Connection has healed. Resuming normal 10s interval for test kind."});
}

TEST_F(CollectorWorkerTest, AHealReArmsTheNormalIntervalFromTheEndOfTheHealingCollection) {
  Rig rig;
  rig.collectable->Script([&](int number, const SessionContextPtr&) {
    if (number == 2) return Failure("timed out");
    if (number == 3) rig.clock.Advance(3s);
    return Success(number);
  });
  rig.Start(2s, NewBimodalCollectorBackoff(30));
  EXPECT_EQ(rig.Step(), 22s);
  // The heal line is logged when the collection has ended, at 25 s, and the next one comes 10 s after it.
  EXPECT_EQ(rig.Step(), 35s);
  EXPECT_EQ(rig.Messages(Level::Info),
            std::vector<std::string>{"Connection has healed. Resuming normal 10s interval for test kind."});
  EXPECT_EQ(rig.LoggedAt(Level::Info), std::vector<Duration>{25s});
  EXPECT_EQ(rig.Step(), 45s);
  EXPECT_EQ(rig.Messages(Level::Info).size(), 1u);
}

TEST_F(CollectorWorkerTest, TheNoopBackoffNeverLengthensThePauseNorHeals) {
  Rig rig;
  rig.collectable->Script([](int number, const SessionContextPtr&) {
    return number <= 40 ? Failure("refused") : Success(number);
  });
  rig.Start(0s, NewNoopCollectorBackoff());
  for (int timed = 1; timed <= 42; ++timed) ASSERT_EQ(rig.Step(), (timed + 1) * 10s) << timed;
  EXPECT_TRUE(rig.Messages(Level::Info).empty());
  EXPECT_EQ(rig.Messages(Level::Error).size(), 40u);
}

TEST_F(CollectorWorkerTest, ACollectionSlowerThanItsPauseWarnsAndTheNextStartsAsSoonAsItEnds) {
  Rig rig;
  rig.collectable->Script([&](int number, const SessionContextPtr&) {
    const Duration took[] = {15s, 0s, 10s, 0s, 12s, 0s, 15s};  // by collection number, from 1
    if (number <= 7) rig.clock.Advance(took[number - 1]);
    return number == 5 ? Failure("slow and failed") : Success(number);
  });
  rig.Start(0s, NewNoopCollectorBackoff());
  // The first collection is not timed: no warning however long it took; the overdue timer brings the second at
  // once, at 15 s.
  EXPECT_EQ(rig.Deadline(), 25s);
  // Collection 3 takes exactly its 10 s pause: no warning; its timer is due as it ends, so collection 4 follows.
  EXPECT_EQ(rig.Step(), 45s);
  // Collection 5 takes 12 s and fails: an error, no warning; collection 6 follows at once, at 57 s.
  EXPECT_EQ(rig.Step(), 67s);
  EXPECT_TRUE(rig.Messages(Level::Warn).empty());
  EXPECT_EQ(rig.Times(), (std::vector<Duration>{0s, 15s, 25s, 35s, 45s, 57s}));

  // A successful timed collection slower than its pause warns, and the next one starts as soon as it has ended.
  EXPECT_EQ(rig.Step(), 92s);
  EXPECT_EQ(rig.Messages(Level::Warn),
            std::vector<std::string>{"Metric collection for test kind took 15s which exceeds time window available 10s."});
  EXPECT_EQ(rig.LoggedAt(Level::Warn), std::vector<Duration>{82s});
  EXPECT_EQ(rig.Times().back(), 82s);
}

TEST_F(CollectorWorkerTest, TheStartLineIsInfoOnlyForAStaggerOfTenSecondsOrMore) {
  const struct {
    Duration stagger;
    Level level;
    std::string line;
  } cases[] = {
      {0s, Level::Debug, "Starting `test kind` collection with 10s interval."},
      {9999999999ns, Level::Debug, "Starting `test kind` collection with 10s interval."},
      {10s, Level::Info,
       "Starting `test kind` collection with 10s interval, following an initial 10s pause to stagger collection "
       "across hosts."},
      {25s, Level::Info,
       "Starting `test kind` collection with 10s interval, following an initial 25s pause to stagger collection "
       "across hosts."},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.Start(c.stagger, NewNoopCollectorBackoff());
    EXPECT_EQ(rig.Deadline(), 10s + c.stagger);
    const std::vector<vantrel::LogPtr> records = rig.appender->records();
    ASSERT_EQ(records.size(), 1u) << c.line;
    EXPECT_EQ(records[0]->Level, c.level) << c.line;
    EXPECT_EQ(records[0]->Message(), c.line);
  }
}

TEST_F(CollectorWorkerTest, NewRunnableCollectorStaggersFromTheSharedGeneratorAtNanosecondResolution) {
  // Staggers spread over the whole range below 10 s, at nanosecond resolution.
  Duration smallest = kMaxCollectorStagger;
  Duration largest = 0s;
  int wholeMicroseconds = 0;
  for (int i = 0; i < 20000; ++i) {
    const Duration stagger = vantrel::RandomDuration(kMaxCollectorStagger);
    ASSERT_GE(stagger, 0s);
    ASSERT_LT(stagger, kMaxCollectorStagger);
    smallest = std::min(smallest, stagger);
    largest = std::max(largest, stagger);
    if (stagger.count() % 1000 == 0) ++wholeMicroseconds;
  }
  EXPECT_LT(smallest, 10ms);
  EXPECT_GT(largest, 9990ms);
  EXPECT_LT(wholeMicroseconds, 100);

  // The collector draws its stagger there: the first timed collection comes exactly that much after the pause.
  for (int64_t seed : {1, 2, 3}) {
    vantrel::SeedRandom(seed);
    const Duration expected = vantrel::RandomDuration(kMaxCollectorStagger);
    vantrel::SeedRandom(seed);
    Rig rig;
    rig.start = rig.clock.Now();
    rig.collector = testsupport::Started(
        NewRunnableCollector(rig.collectable, rig.host, rig.holder, rig.consumer, NewNoopCollectorBackoff(),
                             DefaultLogger("collector.test", {rig.appender}), rig.clock));
    EXPECT_EQ(rig.Deadline(), 10s + expected) << seed;
  }
}

TEST_F(CollectorWorkerTest, NewConnectionParametersDropTheContextAndBringTheNextCollectionToTheStagger) {
  Rig rig;
  rig.Start(2s, NewBimodalCollectorBackoff(30));
  EXPECT_EQ(rig.Deadline(), 12s);
  rig.clock.Advance(5s);
  const std::shared_ptr<const Host> changed = HostRecord(10000, "rotated");
  rig.collector->Update(Document({changed}));
  ASSERT_TRUE(rig.journal->Await("context 1 closed"));
  EXPECT_EQ(rig.Deadline(), 7s);
  EXPECT_EQ(rig.Messages(Level::Info),
            std::vector<std::string>{"Connection parameters were updated. Will retry test kind after 2s."});

  // The next collection asks the holder for a new authenticated context.
  EXPECT_EQ(rig.Step(), 17s);
  EXPECT_EQ(rig.holder->Requests(), (std::vector<bool>{true, true}));
  EXPECT_EQ(rig.collectable->Contexts().back(), rig.holder->Contexts()[1]);
  EXPECT_EQ(rig.collectable->IntervalHosts().back(), changed);
  EXPECT_EQ(rig.holder->Contexts()[1]->closes, 0);
}

TEST_F(CollectorWorkerTest, ADocumentThatChangesOnlyTheIntervalTakesEffectAtTheNextArm) {
  Rig rig;
  rig.Start(2s, NewNoopCollectorBackoff());
  EXPECT_EQ(rig.Deadline(), 12s);
  rig.clock.Advance(5s);
  const std::shared_ptr<const Host> slower = HostRecord(20000);
  rig.collector->Update(Document({slower, HostRecord(5000, "other", "db2.local")}));
  // The wait under way is not shortened.
  EXPECT_EQ(rig.Deadline(), 12s);
  EXPECT_EQ(rig.Step(), 32s);
  EXPECT_EQ(rig.collectable->IntervalHosts().back(), slower);
  EXPECT_EQ(rig.holder->Requests().size(), 1u);
  EXPECT_EQ(rig.holder->Contexts()[0]->closes, 0);
  EXPECT_TRUE(rig.Messages(Level::Info).empty());
}

TEST_F(CollectorWorkerTest, ADocumentWithoutTheHostKeepsTheRecordInForce) {
  Rig rig;
  rig.Start(0s, NewNoopCollectorBackoff());
  EXPECT_EQ(rig.Deadline(), 10s);
  rig.collector->Update(Document({HostRecord(1000, "secret", "db2.local")}));
  rig.collector->Update(std::make_shared<const Conf>());
  EXPECT_EQ(rig.Step(), 20s);
  EXPECT_EQ(rig.Step(), 30s);
  for (const auto& host : rig.collectable->IntervalHosts()) EXPECT_EQ(host, rig.host);
  EXPECT_EQ(rig.holder->Requests().size(), 1u);
  EXPECT_TRUE(rig.Messages(Level::Info).empty());
}

TEST_F(CollectorWorkerTest, TwoDocumentsDuringACollectionLeaveOnlyTheNewerToAdopt) {
  Rig rig;
  testsupport::Gate collecting(false);
  rig.collectable->Script([&](int number, const SessionContextPtr&) {
    if (number == 2) collecting.Pass();
    return Success(number);
  });
  rig.Start(2s, NewNoopCollectorBackoff());
  rig.Deadline();
  rig.clock.Advance(12s);
  ASSERT_TRUE(rig.journal->Await("collect 2"));

  // The first would change the connection, the second only the interval.
  rig.collector->Update(Document({HostRecord(10000, "rotated")}));
  const std::shared_ptr<const Host> newest = HostRecord(20000);
  rig.collector->Update(Document({newest}));
  EXPECT_EQ(rig.Messages(Level::Debug).back(), "Collector `test kind` did not finish since last configuration update.");
  collecting.Open();

  // Timed collection 2 armed 10 s before it ran; the next arm reads the newest document's 20 s.
  EXPECT_EQ(rig.Deadline(), 22s);
  EXPECT_EQ(rig.Step(), 42s);
  EXPECT_EQ(rig.collectable->IntervalHosts().back(), newest);
  EXPECT_TRUE(rig.Messages(Level::Info).empty());
  EXPECT_EQ(rig.holder->Contexts()[0]->closes, 0);
  const std::vector<std::string> debug = rig.Messages(Level::Debug);
  EXPECT_EQ(std::count(debug.begin(), debug.end(),
                       "Collector `test kind` did not finish since last configuration update."),
            1);
}

TEST_F(CollectorWorkerTest, CloseDuringTheHandOffLetsItFinishThenClosesTheConsumerBeforeTheContext) {
  Rig rig;
  rig.consumer->gate.Shut();
  rig.Start(0s, NewNoopCollectorBackoff());
  ASSERT_TRUE(rig.journal->Await("consume"));
  rig.collector->Close();
  // The timer is due as well when the hand-off completes: the closed queue wins.
  rig.clock.Advance(20s);
  rig.consumer->gate.Open();
  ASSERT_TRUE(rig.journal->Await("context 1 closed"));
  EXPECT_EQ(rig.journal->Events(), (std::vector<std::string>{"collect 1", "collected 1", "consume", "consumed",
                                                             "consumer closed", "context 1 closed"}));
  EXPECT_EQ(rig.consumer->Payloads().size(), 1u);
}

TEST_F(CollectorWorkerTest, CleanUpClosesTheConsumerThenTheContextAndNeverTheHolder) {
  const struct {
    bool sessionFails;
    std::vector<std::string> closing;
  } cases[] = {
      {false, {"consumer closed", "context 1 closed"}},
      {true, {"consumer closed"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (c.sessionFails) rig.holder->FailNext({vantrel::NewError("no session")});
    rig.Start(0s, NewNoopCollectorBackoff());
    rig.Deadline();
    rig.collector->Close();
    ASSERT_TRUE(rig.journal->Await(c.closing.back()));
    std::vector<std::string> events = rig.journal->Events();
    events.erase(events.begin(), std::find(events.begin(), events.end(), "consumer closed"));
    EXPECT_EQ(events, c.closing) << c.sessionFails;
    EXPECT_EQ(rig.consumer->closes, 1);
  }
}

TEST_F(CollectorWorkerTest, APauseOfZeroOrLessIsOneSecond) {
  const struct {
    int64_t intervalMillis;
    std::string line;
  } cases[] = {
      {0, "Starting `test kind` collection with 1s interval."},
      {-5000, "Starting `test kind` collection with 1s interval."},
      {1, "Starting `test kind` collection with 1ms interval."},
  };
  for (const auto& c : cases) {
    Rig rig(HostRecord(c.intervalMillis));
    rig.Start(0s, NewBimodalCollectorBackoff(30));
    const Duration pause = c.intervalMillis > 0 ? Duration(1ms) : Duration(1s);
    EXPECT_EQ(rig.Deadline(), pause) << c.intervalMillis;
    EXPECT_EQ(rig.Step(), 2 * pause) << c.intervalMillis;
    EXPECT_EQ(rig.Messages(Level::Debug).front(), c.line);
  }
}

TEST_F(CollectorWorkerTest, AnIntervalBeyondTheDurationRangeNeverFires) {
  Rig rig(HostRecord(std::numeric_limits<int64_t>::max()));
  rig.Start(5s, NewNoopCollectorBackoff());
  rig.Deadline();
  EXPECT_EQ(rig.clock.EarliestDeadline(), vantrel::kNoDeadline);
  EXPECT_EQ(rig.collectable->Times().size(), 1u);
}

TEST_F(CollectorWorkerTest, SessionAndCollectFailuresAreCollectionFailuresAndAFailedCollectKeepsTheContext) {
  Rig rig;
  rig.holder->FailNext({vantrel::NewError("Timed out waiting to offer Session request.")});
  rig.collectable->Script([](int number, const SessionContextPtr&) {
    if (number == 2) return Failure("serverStatus failed");
    // An empty result is dropped without a word.
    return FakeCollectable::Outcome{std::make_shared<NumberedPayload>(number, number == 3), nullptr};
  });
  rig.Start(0s, NewNoopCollectorBackoff());
  for (int timed = 1; timed <= 4; ++timed) rig.Step();

  // The first collection never got a session; the holder was asked again at the next one, and only then.
  EXPECT_EQ(rig.holder->Requests().size(), 2u);
  EXPECT_EQ(rig.collectable->Contexts().size(), 4u);
  for (const SessionContextPtr& context : rig.collectable->Contexts()) EXPECT_EQ(context, rig.holder->Contexts()[0]);
  EXPECT_EQ(rig.Messages(Level::Error),
            (std::vector<std::string>{"Failure during test kind collection.\nTimed out waiting to offer Session request.",
                                      "Failure during test kind collection. Will retry after 10s.\nserverStatus failed"}));
  std::vector<int> handed;
  for (const auto& payload : rig.consumer->Payloads()) {
    handed.push_back(std::dynamic_pointer_cast<NumberedPayload>(payload)->number);
  }
  EXPECT_EQ(handed, (std::vector<int>{1, 4}));
  EXPECT_TRUE(rig.Messages(Level::Warn).empty());
}

}  // namespace
}  // namespace components
