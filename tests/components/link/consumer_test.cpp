#include "monitoring-agent/components/link/consumer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/capturing_appender.h"
#include "tests/support/fake_payload.h"
#include "tests/support/fake_server_link.h"
#include "tests/support/payload_fakes.h"

namespace components {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testsupport::CapturingAppender;
using testsupport::FakeCompressor;
using testsupport::FakePayload;
using testsupport::FakeServer;

AgentParams Identity(int64_t maxProcs = 1) {
  AgentParams params;
  params.GroupId = "group1";
  params.Key = "api-key";
  params.Hostname = "host";
  params.FullHostname = "host.example";
  params.Version = std::string(kAgentVersion);
  params.SessionKey = "0123456789abcdef0123456789abcdef";
  params.MaxProcs = maxProcs;
  return params;
}

Settings SettingsWith(int64_t maxProcs) {
  Settings settings;
  settings.AgentParams = Identity(maxProcs);
  settings.ConsumerSettings = NewConsumerSettings(settings.AgentParams, "https://central.example");
  return settings;
}

class ConsumerTest : public ::testing::Test {
 protected:
  void TearDown() override { SetLogLevel(static_cast<int32_t>(vantrel::Level::Info)); }

  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  std::shared_ptr<BasicMarsher> marshaler_ = std::make_shared<BasicMarsher>();
  std::shared_ptr<FakeCompressor> compressor_ = std::make_shared<FakeCompressor>();
};

TEST_F(ConsumerTest, ThePoolLimitIsFourTimesTheParallelismAndAtLeastFour) {
  const struct {
    int64_t maxProcs;
    int64_t limit;
  } cases[] = {{-3, 4}, {0, 4}, {1, 4}, {2, 8}, {6, 24}, {INT64_MAX, int64_t{1} << 62}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxProcs);
    auto agentLog = std::make_shared<CapturingAppender>();
    vantrel::Logger agent = DefaultLogger("agent", {agentLog});

    auto pool = NewGenericConsumerPool(agent, SettingsWith(c.maxProcs), server_, marshaler_, compressor_);

    EXPECT_EQ(pool->PoolLimit(), c.limit);
    EXPECT_EQ(pool->Handlers(), 0u);
    EXPECT_THAT(agentLog->messages(), ElementsAre("Creating generic consumer pool with a limit of " +
                                                  std::to_string(c.limit) + " consumers"));
    EXPECT_EQ(agentLog->entries()[0].record->Level, vantrel::Level::Info);
  }
}

TEST_F(ConsumerTest, AHandOffWithRoomIsImmediateAndCloseChangesNothing) {
  SetLogLevel(static_cast<int32_t>(vantrel::Level::Debug));
  auto queue = std::make_shared<PackageableQueue>(kGenericConsumerQueueCapacity);
  vantrel::FakeClock clock;
  genericConsumer consumer(queue, DefaultLogger("agent.consumers", {server_}), kGenericConsumerHandoffLimit, clock);
  auto payload = std::make_shared<FakePayload>("body");

  consumer.Close();
  consumer.Consume(payload);

  EXPECT_FALSE(queue->Closed());
  EXPECT_EQ(queue->TryReceive().value, payload);
  EXPECT_EQ(payload->packagings, 0);
  EXPECT_THAT(server_->AppendedMessages(), ElementsAre("Received FakePayload packageable"));
}

class HandlerTest : public ConsumerTest {
 protected:
  genericConsumerHandler Handler(std::shared_ptr<Compressor> compressor) {
    return genericConsumerHandler(std::make_shared<PackageableQueue>(kGenericConsumerQueueCapacity),
                                  SettingsWith(1).ConsumerSettings, server_, marshaler_, std::move(compressor),
                                  DefaultLogger("agent.consumers", {server_}));
  }
};

TEST_F(HandlerTest, PackagesOncePostsToThePayloadsUrlAndLogsNothingOnSuccess) {
  auto payload = std::make_shared<FakePayload>(
      "packaged", nullptr, [](const ConsumerSettings& settings) { return settings.ListDatabasesUrl(); });

  Handler(compressor_).handle(payload);

  EXPECT_EQ(payload->packagings, 1);
  const std::vector<FakeServer::PostCall> posts = server_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Url, SettingsWith(1).ConsumerSettings.ListDatabasesUrl());
  EXPECT_EQ(posts[0].GroupId, "group1");
  EXPECT_EQ(posts[0].Key, "api-key");
  EXPECT_EQ(posts[0].Body, "packaged");
  EXPECT_TRUE(server_->Appended().empty());
}

TEST_F(HandlerTest, APackagingFailureIsLoggedAndThePayloadDropped) {
  auto payload = std::make_shared<FakePayload>("", vantrel::NewStackError("Failure during compression"));

  Handler(compressor_).handle(payload);

  EXPECT_TRUE(server_->Posts().empty());
  const std::vector<vantrel::LogPtr> logged = server_->Appended();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]->Level, vantrel::Level::Error);
  EXPECT_EQ(logged[0]->Prefix, "agent.consumers");
  EXPECT_THAT(logged[0]->Message(), StartsWith("Failure during packaging.\nFailure during compression\n\tat "));
}

TEST_F(HandlerTest, APostFailureIsLoggedOnceAndNotRetried) {
  server_->FailPosts(vantrel::NewStackError("Failure sending ping to Server. %v", "Op: Post Err: refused"));

  Handler(compressor_).handle(std::make_shared<FakePayload>("body"));

  EXPECT_EQ(server_->Posts().size(), 1u);
  const std::vector<vantrel::LogPtr> logged = server_->Appended();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]->Level, vantrel::Level::Error);
  EXPECT_THAT(
      logged[0]->Message(),
      StartsWith("Failure sending ping to Server.\nFailure sending ping to Server. Op: Post Err: refused\n\tat "));
}

}  // namespace
}  // namespace components
