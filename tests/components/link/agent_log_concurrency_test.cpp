/*
 * Tests the worker that StartLogProcessor runs to ship agent-log records. Records sent over an
 * AsyncLogHandoff are gathered into batches and handed to a processor, which posts them to a
 * FakeServer. ObservedProcessor wraps the real processor from NewNetLogProcessor and notes each
 * Handle call with its virtual time and record count, so tests can drive a FakeClock and check
 * exactly when batches went out. Each fixture test calls Start, which waits until the worker is
 * blocked on the clock, then advances the clock or sends records and waits for calls or posts
 * before checking them. The last test runs the whole path through a real HTTP client against a
 * FakeCentralServer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "monitoring-agent/components/link/agent_log.h"
#include "tests/support/agent_log_identity.h"
#include "tests/support/body_decoder.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/fake_central_server.h"
#include "tests/support/fake_server_link.h"
#include "vantrel/worker.h"

namespace components {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testsupport::AgentLogIdentity;
using testsupport::CapturingAppender;
using testsupport::FakeServer;

// Each await returns as soon as its condition holds, so this bound only matters when a test is
// already failing.
constexpr vantrel::Duration kWait = 30s;

// The message becomes the format string, with no arguments; tests compare posted "msg" values
// against these same strings.
vantrel::LogPtr Record(std::string message) {
  auto record = std::make_shared<vantrel::Log>();
  record->Prefix = "agent";
  record->Level = vantrel::Level::Info;
  record->MessageFmt = std::move(message);
  return record;
}

// The messages of an agent-log body, in order.
std::vector<std::string> Messages(const std::string& body) {
  // A parse failure fails the test but still returns whatever messages were found.
  auto [document, err] = testsupport::ParseBson(body);
  EXPECT_EQ(err, nullptr) << err->Error();
  std::vector<std::string> messages;
  // A body without a "records" element yields an empty list.
  if (const auto* records = document.Find("records")) {
    for (const auto& record : records->Children.Elements) messages.push_back(record.Children.Find("msg")->Data);
  }
  return messages;
}

// The real processor, with every Handle call noted (empty batches too) at the virtual time it happened.
class ObservedProcessor final : public logProcessor {
 public:
  // at counts from the processor's construction, so an expectation such as Call{3s, 10} reads as
  // three seconds after Start.
  struct Call {
    vantrel::Duration at;
    size_t records;
    // Defaulted equality lets ElementsAre compare calls, and the printer shows a mismatch in
    // milliseconds, e.g. {8000ms, 2}.
    friend bool operator==(const Call&, const Call&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Call& call) {
      return out << "{" << std::chrono::duration_cast<std::chrono::milliseconds>(call.at).count() << "ms, "
                 << call.records << "}";
    }
  };

  // start_ is read when MakeProcessor builds this, just before StartLogProcessor, so recorded
  // times are measured from the worker's start.
  ObservedProcessor(std::shared_ptr<logProcessor> inner, std::shared_ptr<vantrel::FakeClock> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)), start_(clock_->Now()) {}

  const vantrel::Logger& Console() const override { return inner_->Console(); }
  LogHandoff& GetHandoff() override { return inner_->GetHandoff(); }
  // The inner call runs first, so a call is only noted once its post has finished; a test that
  // waits on AwaitCalls can then read that batch's post, and mu_ is never held during the post.
  vantrel::Error Handle(const AgentLogBatch& batch) override {
    vantrel::Error err = inner_->Handle(batch);
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({clock_->Now() - start_, batch.logs.size()});
    // Wakes any AwaitCalls waiting for the count to reach its target.
    changed_.notify_all();
    return err;
  }

  // Counts are cumulative, so tests pass the running total (1, 2, 3, 4); returns false if fewer
  // than n calls arrive within kWait.
  bool AwaitCalls(size_t n) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, kWait, [&] { return calls_.size() >= n; });
  }
  // Returns a copy taken under the lock, so callers can read it while the worker keeps appending.
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::shared_ptr<logProcessor> inner_;
  std::shared_ptr<vantrel::FakeClock> clock_;
  const vantrel::SteadyTime start_;
  // Mutable so the const AwaitCalls and Calls can lock and wait.
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
};

// A log file that counts its flushes.
class CountingLogFile final : public vantrel::Appender {
 public:
  // Appended records go to a capturing appender, so tests can read back what the log file
  // received.
  vantrel::Error Append(const vantrel::LogPtr& record) override { return records.Append(record); }
  vantrel::Error Flush() override {
    ++flushes;
    return nullptr;
  }
  std::string TypeName() const override { return "CountingLogFile"; }
  // Reports itself as writing a log file; the link-flush test expects exactly one Flush to reach
  // it.
  bool WritesLogFile() const override { return true; }

  CapturingAppender records;
  std::atomic<int> flushes{0};
};

class ShippingWorkerTest : public ::testing::Test {
 protected:
  // Releasing held posts first frees a worker stuck inside a post, so it can return to the
  // hand-off and see it closed.
  void TearDown() override {
    server_->ReleasePosts();
    // Ends the worker.
    handoff_->Receive().Close();
  }

  // Starts the worker on the virtual clock and waits until it has armed its timer.
  void Start(vantrel::Duration interval, int64_t batchSize) {
    MakeProcessor();
    StartLogProcessor(processor_, interval, batchSize, clock_);
    // Until the worker has armed its timer, an Advance could pass before the timer exists and be
    // missed, so every test waits for one waiter first.
    ASSERT_TRUE(clock_->AwaitWaiters(1));
  }
  // The same as the agent starts it, from its settings.
  void Start(const Settings& settings) {
    MakeProcessor();
    StartLogProcessor(processor_, settings, clock_);
    ASSERT_TRUE(clock_->AwaitWaiters(1));
  }
  // Console output of the real processor goes to console_, and its posts to server_.
  void MakeProcessor() {
    processor_ =
        std::make_shared<ObservedProcessor>(NewNetLogProcessor(AgentLogIdentity(), settings_, handoff_, server_,
                                                               std::make_shared<BasicMarsher>(), console_),
                                            clock_);
  }

  // The link the agent's loggers write through, over the same hand-off; its client is never used here.
  std::shared_ptr<httpServer> Link() { return std::make_shared<httpServer>(nullptr, handoff_, nullptr, logFile_); }

  // Goes straight onto the hand-off, bypassing any logger and link, so the log file sees none of
  // these records.
  void Send(const std::string& message) { handoff_->Send(Record(message)); }

  // One message list per post, in the order the server received them.
  std::vector<std::vector<std::string>> PostedMessages() const {
    std::vector<std::vector<std::string>> batches;
    for (const FakeServer::PostCall& post : server_->Posts()) batches.push_back(Messages(post.Body));
    return batches;
  }

  ConsumerSettings settings_ = NewConsumerSettings(AgentLogIdentity(), "https://central.example");
  std::shared_ptr<vantrel::FakeClock> clock_ = std::make_shared<vantrel::FakeClock>();
  std::shared_ptr<AsyncLogHandoff> handoff_ = std::make_shared<AsyncLogHandoff>();
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  std::shared_ptr<CapturingAppender> console_ = std::make_shared<CapturingAppender>();
  std::shared_ptr<CountingLogFile> logFile_ = std::make_shared<CountingLogFile>();
  std::shared_ptr<ObservedProcessor> processor_;
};

TEST_F(ShippingWorkerTest, ABatchGoesOutAtItsSizeOrWhenTheIntervalHasPassedSinceTheLastFlush) {
  // Interval 5 s, batch size 10.
  Start(5s, 10);
  using Call = ObservedProcessor::Call;

  // The tenth record posts at once, 3 s in.
  clock_->Advance(3s);
  // Ten records reach the batch size, so the worker hands them over at 3 s without waiting for the
  // timer.
  for (int i = 0; i < 10; ++i) Send("size " + std::to_string(i));
  ASSERT_TRUE(processor_->AwaitCalls(1));
  // The worker re-arms its timer after that flush, so the next deadline is 3 s + 5 s = 8 s.
  ASSERT_TRUE(clock_->AwaitWaiters(1));

  // The timer restarted then: nothing at 5 s, the two records at 8 s.
  Send("timer 0");
  Send("timer 1");
  // Reaching 5 s first shows the original deadline no longer fires; the next 3 s reach 8 s, when
  // the two records go.
  clock_->Advance(2s);
  clock_->Advance(3s);
  ASSERT_TRUE(processor_->AwaitCalls(2));
  ASSERT_TRUE(clock_->AwaitWaiters(1));

  // An empty batch at 13 s posts nothing and restarts the timer too.
  clock_->Advance(5s);
  ASSERT_TRUE(processor_->AwaitCalls(3));
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  Send("late");
  // At 17.999 s nothing fires; the last millisecond reaches 18 s.
  clock_->Advance(4999ms);
  clock_->Advance(1ms);
  ASSERT_TRUE(processor_->AwaitCalls(4));

  EXPECT_THAT(processor_->Calls(), ElementsAre(Call{3s, 10}, Call{8s, 2}, Call{13s, 0}, Call{18s, 1}));
  const auto posted = PostedMessages();
  // Only three posts, because the empty batch at 13 s posts nothing.
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].size(), 10u);
  EXPECT_EQ(posted[0][9], "size 9");
  EXPECT_EQ(posted[1], (std::vector<std::string>{"timer 0", "timer 1"}));
  EXPECT_EQ(posted[2], (std::vector<std::string>{"late"}));
}

class ShippingWorkerBatchSizeTest : public ShippingWorkerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ShippingWorkerBatchSizeTest, ABatchSizeOfZeroOrLessInTheSettingsPostsEveryRecordAlone) {
  Settings settings;
  // Each parameter is a raw settings string, "0" or "-3"; the interval setting is left unset.
  settings.rawSettings["logBatchSize"] = GetParam();
  Start(settings);

  for (const char* message : {"a", "b", "c"}) Send(message);

  // Three posts with no clock advance: each record is posted on its own as soon as it arrives.
  ASSERT_TRUE(server_->AwaitPosts(3));
  EXPECT_EQ(PostedMessages(), (std::vector<std::vector<std::string>>{{"a"}, {"b"}, {"c"}}));
}

INSTANTIATE_TEST_SUITE_P(ZeroAndNegative, ShippingWorkerBatchSizeTest, ::testing::Values("0", "-3"));

class ShippingWorkerIntervalTest : public ShippingWorkerTest,
                                   public ::testing::WithParamInterface<vantrel::Duration> {};

TEST_P(ShippingWorkerIntervalTest, AnIntervalOfZeroOrLessIsTheDefaultSoTheWorkerNeverSpins) {
  // A spinning worker never waits on the clock, so Start would fail here.
  Start(GetParam(), 10);

  // A 5 s interval is in force: the record sent at 4.999 s is not shipped until the last
  // millisecond reaches 5 s.
  clock_->Advance(4999ms);
  Send("record");
  clock_->Advance(1ms);
  ASSERT_TRUE(processor_->AwaitCalls(1));

  // Call{5s, 1} shows the default interval was used in place of zero or the negative value.
  EXPECT_EQ(processor_->Calls().front(), (ObservedProcessor::Call{5s, 1}));
}

INSTANTIATE_TEST_SUITE_P(ZeroAndNegative, ShippingWorkerIntervalTest,
                         ::testing::Values(vantrel::Duration(0), vantrel::Duration(-1s)));

TEST_F(ShippingWorkerTest, AFlushThroughTheLinkPostsTheBatchAtOnceThenFlushesTheLogFile) {
  Start(5s, 10);
  auto link = Link();
  // The logger writes through the link, which writes each record to logFile_ and queues it on the
  // hand-off.
  vantrel::Logger logger = DefaultLogger("agent", {link});

  logger.Logf(vantrel::Level::Warn, "first");
  logger.Logf(vantrel::Level::Warn, "second");
  // Neither the batch size of 10 nor the 5 s interval is reached, so only the flush makes the
  // worker post.
  EXPECT_EQ(link->Flush(), nullptr);

  ASSERT_TRUE(server_->AwaitPosts(1));
  EXPECT_EQ(PostedMessages(), (std::vector<std::vector<std::string>>{{"first", "second"}}));
  // The log file is flushed once, after the batch was posted.
  EXPECT_EQ(logFile_->flushes, 1);
  EXPECT_EQ(logFile_->records.messages(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ShippingWorkerTest, AFailedPostIsLoggedOnTheConsoleAndItsBatchDropped) {
  // Batch size 2, so each pair of records forms one batch.
  Start(5s, 2);
  // Only the first post fails, with a stack error whose text the console message must carry.
  server_->FailNextPosts(1, vantrel::NewStackError("Failure sending ping to Server. %v", "Op: Post Err: refused"));

  Send("lost 0");
  Send("lost 1");
  // Waiting until the failed batch is handled keeps the next two records in a batch of their own.
  ASSERT_TRUE(processor_->AwaitCalls(1));
  Send("kept 0");
  Send("kept 1");
  // The fake server counts the failed post too, so the kept batch is the second post.
  ASSERT_TRUE(server_->AwaitPosts(2));

  EXPECT_EQ(PostedMessages()[1], (std::vector<std::string>{"kept 0", "kept 1"}));
  ASSERT_TRUE(
      console_->AwaitCount([](const vantrel::Log& record) { return record.Level == vantrel::Level::Error; }, 1));
  const vantrel::LogPtr error = console_->entries().at(0).record;
  EXPECT_EQ(error->Prefix, "netappender");
  // The console message is a fixed prefix, then the error text, then a stack trace that starts
  // with "\n\tat ".
  EXPECT_THAT(error->Message(),
              StartsWith("Error sending batch of agent log messages\nFailure sending ping to Server. Op: Post Err: "
                         "refused\n\tat "));
}

TEST_F(ShippingWorkerTest, ARecordLoggedWhileTheQueueIsFullWaitsInsteadOfBeingLost) {
  // Batch size 1: each record is its own post.
  Start(5s, 1);
  server_->HoldPosts();
  vantrel::Logger logger = DefaultLogger("agent", {Link()});

  logger.Logf(vantrel::Level::Info, "record %d", 0);
  // Record 0 is taken by the worker, whose post is held, so nothing more leaves the queue.
  ASSERT_TRUE(server_->AwaitHeldPosts(1));
  for (int i = 1; i <= 8; ++i) logger.Logf(vantrel::Level::Info, "record %d", i);
  // Records 1 to 8 fill the hand-off's queue; the next record blocks, as the following checks
  // show.
  EXPECT_EQ(handoff_->Receive().Len(), 8u);

  auto returned = vantrel::MakeChan<bool>(1);
  // Record 9 is logged on another worker because that call blocks until the queue has room.
  vantrel::StartWorker("blocked logger", [logger, returned] {
    logger.Logf(vantrel::Level::Info, "record %d", 9);
    returned->Send(true);
  });
  // No reply within 100 ms shows the call is still waiting rather than having dropped the record.
  EXPECT_FALSE(returned->ReceiveFor(100ms).ok()) << "the tenth record was not held back";
  // Only records 0 to 8 are in the log file; the held record is not written yet either.
  EXPECT_EQ(logFile_->records.messages().size(), 9u);

  // Releasing posts lets the worker drain the queue, which frees room for record 9.
  server_->ReleasePosts();
  ASSERT_TRUE(returned->ReceiveFor(kWait).ok());
  ASSERT_TRUE(server_->AwaitPosts(10));
  std::vector<std::string> shipped;
  for (const auto& batch : PostedMessages()) shipped.insert(shipped.end(), batch.begin(), batch.end());
  std::vector<std::string> expected;
  for (int i = 0; i <= 9; ++i) expected.push_back("record " + std::to_string(i));
  // All ten records arrive, one per post, in the order they were logged.
  EXPECT_EQ(shipped, expected);
  EXPECT_EQ(logFile_->records.messages(), expected);
}

// Whatever the worker logs through its own handle of the link, while it posts, is written but never queued.
TEST_F(ShippingWorkerTest, RecordsLoggedThroughTheShippingWorkersLinkAreWrittenButNeverQueued) {
  Start(5s, 1);
  const std::shared_ptr<httpServer> link = Link();
  vantrel::Logger logger = DefaultLogger("agent", {link});
  // Same link, but through ShippingWorkerLink, the handle the worker itself would log through.
  vantrel::Logger workerLogger = DefaultLogger("agent", {ShippingWorkerLink(link)});
  auto innerErrors = vantrel::MakeChan<std::vector<vantrel::Error>>(1);
  // Only the first post logs from inside, so the later posts show whether that record was ever
  // queued.
  auto first = std::make_shared<std::atomic<bool>>(true);
  server_->SetPostObserver([workerLogger, innerErrors, first](const FakeServer::PostCall&) {
    if (!first->exchange(false)) return;
    // The record is logged while the worker is inside its post; the errors Logf returns are handed
    // back to the test.
    innerErrors->Send(workerLogger.Logf(vantrel::Level::Info, "inside post").errors);
  });

  logger.Logf(vantrel::Level::Info, "first");
  ASSERT_TRUE(server_->AwaitPosts(1));
  logger.Logf(vantrel::Level::Info, "second");
  ASSERT_TRUE(server_->AwaitPosts(2));
  logger.Logf(vantrel::Level::Info, "third");
  ASSERT_TRUE(server_->AwaitPosts(3));

  // "inside post" never appears in any post.
  EXPECT_EQ(PostedMessages(), (std::vector<std::vector<std::string>>{{"first"}, {"second"}, {"third"}}));
  const auto errors = innerErrors->ReceiveFor(kWait);
  ASSERT_TRUE(errors.ok());
  ASSERT_EQ(errors.value->size(), 1u);
  // Logging through the worker's handle reports one error that names the shipping worker.
  EXPECT_THAT((*errors.value)[0]->Error(), HasSubstr("shipping worker"));
  // The worker may write its record before the test thread writes "first".
  EXPECT_THAT(logFile_->records.messages(), UnorderedElementsAre("first", "inside post", "second", "third"));
}

TEST(AgentLogShippingTest, RecordsReachTheFakeCentralServerThroughTheLink) {
  auto [central, err] = testsupport::FakeCentralServer::Start();
  ASSERT_EQ(err, nullptr) << err->Error();
  Settings settings;
  settings.AgentParams = AgentLogIdentity();
  settings.ConsumerSettings = NewConsumerSettings(settings.AgentParams, central->BaseUrl());
  // Certificate checks are turned off so the client accepts the fake central server.
  settings.rawSettings["sslRequireValidKZMServerCertificates"] = "false";
  auto [client, client_err] = newHttpClient(settings, 10s, {}, TrustStoreLocations{});
  ASSERT_EQ(client_err, nullptr) << client_err->Error();
  auto handoff = std::make_shared<AsyncLogHandoff>();
  auto logFile = std::make_shared<CapturingAppender>();
  auto link = std::make_shared<httpServer>(
      client, handoff,
      std::make_shared<HttpConfer>(client, settings.ConsumerSettings, std::make_shared<BasicMarsher>()), logFile);
  auto clock = std::make_shared<vantrel::FakeClock>();
  // The processor posts through ShippingWorkerLink(link), over the real HTTP client, instead of a
  // fake server.
  StartLogProcessor(NewNetLogProcessor(settings.AgentParams, settings.ConsumerSettings, handoff,
                                       ShippingWorkerLink(link), std::make_shared<BasicMarsher>()),
                    5s, 10, clock);
  vantrel::Logger logger = DefaultLogger("agent.consumers", {link});

  // Ten records reach the batch size of 10, so they are posted at once with no clock advance.
  for (int i = 0; i < 10; ++i) logger.Logf(vantrel::Level::Warn, "record %02d of %s", i, "ten");

  // One request carrying all ten records.
  ASSERT_TRUE(central->WaitForRequests(1, kWait));
  const std::vector<testsupport::BsonDocument> records = central->AgentLogRecords();
  ASSERT_EQ(records.size(), 10u);
  EXPECT_EQ(records[3].Find("msg")->Data, "record 03 of ten");
  EXPECT_EQ(records[3].Find("threadName")->Data, "agent.consumers");
  EXPECT_EQ(records[3].Find("levelname")->Data, "warn");
  EXPECT_EQ(records[3].Find("hostname")->Data, "host.example.net");
  EXPECT_EQ(records[3].Find(kAgentLogRuntimeVersionKey)->Data, "gcc 12.2.0, C++ 202002");
  const testsupport::RecordedRequest request = central->Requests().at(0);
  // The path and query are built from the agent identity in the settings.
  EXPECT_EQ(request.Target,
            "/agentlog/v3/catch/group1?ah=host.example.net&ahs=host&av=6.0.0.381&sk=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(*request.BasicCredentials(), std::make_pair(std::string("group1"), std::string("api-key")));
  EXPECT_EQ(request.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(logFile->entries().size(), 10u);
  // Closing the receive side ends the worker before the local objects go away.
  handoff->Receive().Close();
}

}  // namespace
}  // namespace components
