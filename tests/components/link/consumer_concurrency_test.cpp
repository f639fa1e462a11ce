#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "monitoring-agent/components/link/consumer.h"
#include "tests/support/fake_payload.h"
#include "tests/support/fake_server_link.h"
#include "tests/support/payload_fakes.h"
#include "tests/support/started.h"
#include "vantrel/worker.h"

namespace components {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testsupport::FakeCompressor;
using testsupport::FakePayload;
using testsupport::FakeServer;

constexpr vantrel::Duration kWait = 30s;

Settings SettingsWith(int64_t maxProcs) {
  Settings settings;
  settings.AgentParams.GroupId = "group1";
  settings.AgentParams.Key = "api-key";
  settings.AgentParams.MaxProcs = maxProcs;
  settings.ConsumerSettings = NewConsumerSettings(settings.AgentParams, "https://central.example");
  return settings;
}

bool IsHandlerAdded(const vantrel::Log& record) {
  return record.MessageFmt == "Added new consumer handler to pool, %d/%d handlers active.";
}

class ConsumerPoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    server_->ReleasePosts();
    SetLogLevel(static_cast<int32_t>(vantrel::Level::Info));
  }

  std::shared_ptr<genericConsumerPool> Pool(int64_t maxProcs) {
    return NewGenericConsumerPool(DefaultLogger("agent", {server_}), SettingsWith(maxProcs), server_,
                                  std::make_shared<BasicMarsher>(), std::make_shared<FakeCompressor>(),
                                  kGenericConsumerHandoffLimit, *clock_);
  }

  std::vector<std::string> PostedBodies() const {
    std::vector<std::string> bodies;
    for (const FakeServer::PostCall& post : server_->Posts()) bodies.push_back(post.Body);
    return bodies;
  }

  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  // Shared with workers that may outlive the test body.
  std::shared_ptr<vantrel::FakeClock> clock_ = std::make_shared<vantrel::FakeClock>();
};

TEST_F(ConsumerPoolTest, EachNewAddsOneHandlerUpToTheLimitAndReturnsTheOneConsumer) {
  SetLogLevel(static_cast<int32_t>(vantrel::Level::Debug));
  auto pool = Pool(1);

  std::set<PackageableConsumer*> consumers;
  for (int i = 0; i < 5; ++i) consumers.insert(testsupport::Started(pool->New()).get());

  EXPECT_EQ(consumers.size(), 1u);
  EXPECT_EQ(pool->Handlers(), 4u);
  std::vector<std::string> added;
  for (const vantrel::LogPtr& record : server_->Appended()) {
    if (IsHandlerAdded(*record)) added.push_back(record->Message());
  }
  EXPECT_THAT(added, ElementsAre("Added new consumer handler to pool, 1/4 handlers active.",
                                 "Added new consumer handler to pool, 2/4 handlers active.",
                                 "Added new consumer handler to pool, 3/4 handlers active.",
                                 "Added new consumer handler to pool, 4/4 handlers active."));

  // Handlers serve the queue; a closed consumer goes on serving.
  auto consumer = testsupport::Started(pool->New());
  consumer->Close();
  for (const char* body : {"a", "b", "c"}) consumer->Consume(std::make_shared<FakePayload>(body));
  ASSERT_TRUE(server_->AwaitPosts(3));
  std::vector<std::string> bodies = PostedBodies();
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ConsumerPoolTest, ConcurrentNewsNeverPassTheLimit) {
  SetLogLevel(static_cast<int32_t>(vantrel::Level::Debug));
  auto pool = Pool(2);
  auto done = vantrel::MakeChan<bool>(16);

  for (int i = 0; i < 16; ++i) {
    vantrel::StartWorker("new", [pool, done] {
      testsupport::Started(pool->New());
      done->Send(true);
    });
  }
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(done->ReceiveFor(kWait).ok());

  EXPECT_EQ(pool->Handlers(), 8u);
  size_t added = 0;
  for (const vantrel::LogPtr& record : server_->Appended()) added += IsHandlerAdded(*record) ? 1 : 0;
  EXPECT_EQ(added, 8u);
}

TEST_F(ConsumerPoolTest, AFullQueueDropsThePayloadAfterFiveSecondsWithAWarning) {
  auto pool = Pool(1);
  auto consumer = testsupport::Started(pool->New());
  server_->HoldPosts();

  // One payload held by the only handler, eight waiting in the queue.
  consumer->Consume(std::make_shared<FakePayload>("0"));
  ASSERT_TRUE(server_->AwaitHeldPosts(1));
  for (int i = 1; i <= 8; ++i) consumer->Consume(std::make_shared<FakePayload>(std::to_string(i)));

  const vantrel::SteadyTime start = clock_->Now();
  auto returnedAt = vantrel::MakeChan<vantrel::SteadyTime>(1);
  vantrel::StartWorker("consume", [consumer, returnedAt, clock = clock_] {
    consumer->Consume(std::make_shared<FakePayload>("dropped"));
    returnedAt->Send(clock->Now());
  });
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  clock_->Advance(4999ms);
  clock_->Advance(1ms);

  const auto returned = returnedAt->ReceiveFor(kWait);
  ASSERT_TRUE(returned.ok());
  EXPECT_EQ(*returned.value - start, 5s);
  std::vector<vantrel::LogPtr> warnings;
  for (const vantrel::LogPtr& record : server_->Appended()) {
    if (record->Level == vantrel::Level::Warn) warnings.push_back(record);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]->Message(), "All package consumers busy for more than 5 seconds. Dropping FakePayload entry.");
  EXPECT_EQ(warnings[0]->Prefix, "agent.consumers");

  // The dropped payload never reaches the server: the one queued after it is the last posted.
  server_->ReleasePosts();
  consumer->Consume(std::make_shared<FakePayload>("after"));
  ASSERT_TRUE(server_->AwaitPosts(10));
  EXPECT_EQ(PostedBodies(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "after"}));
}

TEST_F(ConsumerPoolTest, AFailingPayloadDoesNotStopItsHandler) {
  auto consumer = testsupport::Started(Pool(1)->New());

  consumer->Consume(std::make_shared<FakePayload>("", vantrel::NewError("cannot package")));
  consumer->Consume(std::make_shared<FakePayload>("next"));

  ASSERT_TRUE(server_->AwaitPosts(1));
  EXPECT_EQ(PostedBodies(), std::vector<std::string>{"next"});
  ASSERT_TRUE(
      server_->AwaitAppended([](const vantrel::Log& record) { return record.Level == vantrel::Level::Error; }, 1));
}

// A log that holds each record until released, as the server link does while the shipping queue is full.
class HeldLog final : public vantrel::Appender {
 public:
  vantrel::Error Append(const vantrel::LogPtr&) override {
    entered->Send(true);
    release->Receive();
    return nullptr;
  }
  vantrel::Error Flush() override { return nullptr; }
  std::string TypeName() const override { return "HeldLog"; }
  bool WritesLogFile() const override { return true; }

  const vantrel::ChanPtr<bool> entered = vantrel::MakeChan<bool>(16);
  // Closed to release every record.
  const vantrel::ChanPtr<bool> release = vantrel::MakeChan<bool>(0);
};

TEST_F(ConsumerPoolTest, TheHandlerAddedLineWaitsForTheLogWithoutHoldingThePool) {
  auto held = std::make_shared<HeldLog>();
  vantrel::Logger logger;
  logger.Prefix = "agent.consumers";
  logger.Appenders = {held};
  auto handoff = std::make_shared<PackageableQueue>(kGenericConsumerQueueCapacity);
  auto pool = std::make_shared<genericConsumerPool>(std::make_shared<genericConsumer>(handoff, logger), handoff, 4,
                                                    SettingsWith(1).ConsumerSettings, server_,
                                                    std::make_shared<BasicMarsher>(),
                                                    std::make_shared<FakeCompressor>(), logger);
  auto added = vantrel::MakeChan<bool>(1);
  vantrel::StartWorker("new", [pool, added] {
    testsupport::Started(pool->New());
    added->Send(true);
  });
  ASSERT_TRUE(held->entered->ReceiveFor(kWait).ok());

  auto handlers = vantrel::MakeChan<size_t>(1);
  vantrel::StartWorker("count", [pool, handlers] { handlers->Send(pool->Handlers()); });
  const auto counted = handlers->ReceiveFor(kWait);
  held->release->Close();
  EXPECT_EQ(counted.value, 1u);
  EXPECT_TRUE(added->ReceiveFor(kWait).ok());
  // Ends the handler.
  handoff->Close();
}

}  // namespace
}  // namespace components
