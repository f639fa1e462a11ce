// The status-metrics batching consumer on its worker, in virtual time: 50 statuses go out at once and re-arm the
// 10-second timer before the post, a tick posts only a non-empty batch, a closed queue is drained and the pending
// batch dropped, Consume waits while the queue of 10 is full, and failures drop what they must and nothing more.
// Then the whole collector against a fake database host, posting through the real link to the fake central server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/link/http_client.h"
#include "monitoring-agent/components/monitoring/collector_status_metrics.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "tests/support/agent_log_identity.h"
#include "tests/support/body_decoder.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/collector_fakes.h"
#include "tests/support/fake_central_server.h"
#include "tests/support/fake_db_server.h"
#include "tests/support/fake_server_link.h"
#include "tests/support/payload_fakes.h"
#include "tests/support/started.h"
#include "vantrel/worker.h"

namespace components {
namespace {

using namespace std::chrono_literals;
namespace bson = vexo::bson;
using testsupport::CapturingAppender;
using testsupport::FakeServer;
using vantrel::Level;

constexpr std::chrono::seconds kLimit = 30s;

std::shared_ptr<MetricsStatus> NumberedStatus(int32_t number) {
  auto status = std::make_shared<MetricsStatus>();
  status->hostnameAndPort = "db1:24500";
  status->hostname = "db1";
  status->port = 24500;
  status->ServerStatus = bson::RawDocument(bson::Document{{"n", number}}.Encode().value);
  return status;
}

// The numbers of the statuses a post carried, in order.
std::vector<int32_t> Numbers(const FakeServer::PostCall& post) {
  auto [body, err] = testsupport::DecodeBody(post.Body);
  EXPECT_EQ(err, nullptr) << err->Error();
  std::vector<int32_t> numbers;
  const testsupport::BsonElement* statuses = body.Document.Path("hosts.db1:24500.statuses");
  if (statuses == nullptr) return numbers;
  for (const testsupport::BsonElement& section : statuses->Children.Elements) {
    const testsupport::BsonElement* n = section.InflatedDocument.Path("serverStatus.n");
    numbers.push_back(n ? n->Int32() : -1);
  }
  return numbers;
}

std::vector<int32_t> Range(int32_t first, int32_t last) {
  std::vector<int32_t> numbers;
  for (int32_t n = first; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

class MetricsBatchConsumerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (consumer_) consumer_->Close();
    server_->ReleasePosts();
  }

  void Start(size_t batchSize = kMetricsStatusBatchSize,
             std::shared_ptr<Marshaler> marshaler = std::make_shared<BasicMarsher>(),
             std::shared_ptr<Compressor> compressor = std::make_shared<testsupport::FakeCompressor>()) {
    consumer_ =
        testsupport::Started(newMetricsPingConsumer(settings_, server_, std::move(marshaler), std::move(compressor),
                                                    logger_, clock_, kMetricsStatusPostInterval, batchSize));
    Idle();
  }

  void Consume(int32_t first, int32_t last) {
    for (int32_t n = first; n <= last; ++n) consumer_->Consume(NumberedStatus(n));
  }
  // Waits until the worker waits for its queue or its timer with nothing to do.
  void Idle() { ASSERT_TRUE(clock_.AwaitBlocked(1, kLimit)); }
  void Advance(vantrel::Duration d) {
    clock_.Advance(d);
    Idle();
  }
  // Waits (in real time) until the worker has ended: nothing waits on the clock any more.
  bool Ended() const {
    for (int i = 0; i < 3000 && clock_.Waiters() != 0; ++i) vantrel::SystemClock().Sleep(5ms);
    return clock_.Waiters() == 0;
  }
  std::vector<std::string> Errors() const {
    std::vector<std::string> errors;
    for (const vantrel::LogPtr& record : appender_->records()) {
      if (record->Level == Level::Error) errors.push_back(record->Message());
    }
    return errors;
  }

  vantrel::FakeClock& clock_ = testsupport::OutlivingFakeClock();
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  std::shared_ptr<CapturingAppender> appender_ = std::make_shared<CapturingAppender>();
  vantrel::Logger logger_ = DefaultLogger("metrics.status.consumer-db1:24500", {appender_});
  ConsumerSettings settings_ = NewConsumerSettings(testsupport::AgentLogIdentity(), "https://central.example");
  std::shared_ptr<PackageableConsumer> consumer_;
};

TEST_F(MetricsBatchConsumerTest, FiftyStatusesGoOutAtOnceAndRestartTheTimer) {
  Start();
  Advance(6s);
  Consume(1, 50);
  ASSERT_TRUE(server_->AwaitPosts(1, kLimit));
  Consume(51, 51);
  Idle();
  std::vector<FakeServer::PostCall> posts = server_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Numbers(posts[0]), Range(1, 50));
  EXPECT_EQ(posts[0].Url, settings_.StatusMetricsUrl());
  EXPECT_EQ(posts[0].GroupId, "group1");
  EXPECT_EQ(posts[0].Key, "api-key");

  // The full batch went out at 6 s and re-armed the timer: nothing at 10 s, the 51st at 16 s.
  Advance(4s);
  EXPECT_EQ(server_->Posts().size(), 1u);
  Advance(6s);
  ASSERT_TRUE(server_->AwaitPosts(2, kLimit));
  EXPECT_EQ(Numbers(server_->Posts()[1]), std::vector<int32_t>{51});
  EXPECT_TRUE(Errors().empty());
}

TEST_F(MetricsBatchConsumerTest, ATickPostsOnlyANonEmptyBatchAndKeepsItsRhythm) {
  Start();
  Advance(10s);
  EXPECT_TRUE(server_->Posts().empty());
  Advance(3s);
  Consume(1, 3);
  Idle();
  EXPECT_TRUE(server_->Posts().empty());
  Advance(7s);
  ASSERT_TRUE(server_->AwaitPosts(1, kLimit));
  Idle();
  EXPECT_EQ(Numbers(server_->Posts()[0]), Range(1, 3));
  Advance(10s);
  EXPECT_EQ(server_->Posts().size(), 1u);
}

TEST_F(MetricsBatchConsumerTest, AClosedConsumerPostsNothingOfItsPendingBatch) {
  Start();
  Consume(1, 7);
  Idle();
  consumer_->Close();
  ASSERT_TRUE(Ended());
  clock_.Advance(20s);
  EXPECT_TRUE(server_->Posts().empty());
}

TEST_F(MetricsBatchConsumerTest, AClosedQueueIsDrainedBeforeTheWorkerEnds) {
  Start(4);
  server_->HoldPosts();
  Consume(1, 4);
  ASSERT_TRUE(server_->AwaitHeldPosts(1, kLimit));
  // Queued while the worker posts: on closing, 5 to 8 still fill a batch and go out; 9 to 11 are dropped.
  Consume(5, 11);
  consumer_->Close();
  server_->ReleasePosts();
  // While a post is under way nothing waits on the clock either: the second post tells the worker went on.
  ASSERT_TRUE(server_->AwaitPosts(2, kLimit));
  ASSERT_TRUE(Ended());
  const std::vector<FakeServer::PostCall> posts = server_->Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(Numbers(posts[0]), Range(1, 4));
  EXPECT_EQ(Numbers(posts[1]), Range(5, 8));
}

TEST_F(MetricsBatchConsumerTest, ConsumeWaitsWhileTheQueueOfTenIsFull) {
  Start(1);
  server_->HoldPosts();
  Consume(1, 1);
  ASSERT_TRUE(server_->AwaitHeldPosts(1, kLimit));
  Consume(2, 11);
  auto returned = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<vantrel::Chan<bool>>(1);
  vantrel::StartWorker("test-consume", [consumer = consumer_, returned, done] {
    consumer->Consume(NumberedStatus(12));
    *returned = true;
    done->Send(true);
  });
  EXPECT_FALSE(done->ReceiveFor(200ms).ok());
  EXPECT_FALSE(*returned);
  server_->ReleasePosts();
  EXPECT_TRUE(done->ReceiveFor(kLimit).ok());
  ASSERT_TRUE(server_->AwaitPosts(12, kLimit));
  for (int32_t n = 1; n <= 12; ++n) EXPECT_EQ(Numbers(server_->Posts()[n - 1]), std::vector<int32_t>{n});
}

TEST_F(MetricsBatchConsumerTest, AStatusThatCannotBeCompressedIsDroppedAlone) {
  Start(kMetricsStatusBatchSize, std::make_shared<BasicMarsher>(), std::make_shared<testsupport::FakeCompressor>(2));
  Consume(1, 3);
  Advance(10s);
  ASSERT_TRUE(server_->AwaitPosts(1, kLimit));
  EXPECT_EQ(Numbers(server_->Posts()[0]), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(Errors(), std::vector<std::string>{"Failure pre-packaging metrics status. Err: `fake compressor failure`"});
}

TEST_F(MetricsBatchConsumerTest, AFailedPostEmptiesTheBatchWithoutRetry) {
  Start();
  server_->FailNextPosts(1, vantrel::NewError("central server away"));
  Consume(1, 2);
  Advance(10s);
  ASSERT_TRUE(server_->AwaitPosts(1, kLimit));
  Consume(3, 3);
  Advance(10s);
  ASSERT_TRUE(server_->AwaitPosts(2, kLimit));
  EXPECT_EQ(Numbers(server_->Posts()[1]), std::vector<int32_t>{3});
  const std::vector<std::string> errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Failure sending metrics status ping to Server.\n")) << errors[0];
  EXPECT_NE(errors[0].find("central server away"), std::string::npos) << errors[0];
}

TEST_F(MetricsBatchConsumerTest, ABatchThatCannotBePackagedIsDroppedAndTheNextStartsEmpty) {
  // Encodings alternate: the status's section, then the batch around it; the first batch fails.
  Start(1, std::make_shared<testsupport::FakeMarshaler>(2));
  Consume(1, 2);
  ASSERT_TRUE(server_->AwaitPosts(1, kLimit));
  Idle();
  ASSERT_EQ(server_->Posts().size(), 1u);
  EXPECT_EQ(Numbers(server_->Posts()[0]), std::vector<int32_t>{2});
  const std::vector<std::string> errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Failure packaging metrics status ping.\nfake marshaler failure")) << errors[0];
}

TEST_F(MetricsBatchConsumerTest, TheReceivedLineCountsTheServerStatusBytes) {
  SetLogLevel(static_cast<int32_t>(Level::Debug));
  Start();
  auto status = NumberedStatus(1);
  const size_t bytes = status->ServerStatus.bytes().size();
  consumer_->Consume(status);
  consumer_->Consume(std::make_shared<testsupport::NumberedPayload>(2, false));
  SetLogLevel(static_cast<int32_t>(Level::Info));
  const std::vector<std::string> messages = appender_->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Received metrics response with " + std::to_string(bytes) + " server status bytes");
  EXPECT_EQ(messages[1], "Dropping NumberedPayload entry: only metrics statuses are batched here.");
}

// A server link for the whole collector: posts go through the real link to the fake central server, log records
// stay here (no shipping worker drains the link's queue in a test).
class PostingLink final : public Server {
 public:
  PostingLink(std::shared_ptr<httpServer> link, std::shared_ptr<CapturingAppender> log)
      : link_(std::move(link)), log_(std::move(log)) {}
  vantrel::Result<std::shared_ptr<const Conf>> GetConf() override { return link_->GetConf(); }
  vantrel::Error Post(const std::string& url, const std::string& groupId, const std::string& key,
                      std::string_view body) override {
    return link_->Post(url, groupId, key, body);
  }
  vantrel::Error Append(const vantrel::LogPtr& record) override { return log_->Append(record); }
  vantrel::Error Flush() override { return nullptr; }
  std::string TypeName() const override { return "PostingLink"; }
  bool WritesLogFile() const override { return true; }

 private:
  std::shared_ptr<httpServer> link_;
  std::shared_ptr<CapturingAppender> log_;
};

TEST(MetricsStatusCollectorTest, CollectsAtOnceAndPostsEveryTenSecondsToTheCentralServer) {
  SetLogLevel(static_cast<int32_t>(Level::Debug));
  testsupport::FakeDbServer databases;
  testsupport::FakeDbHost& fake = databases.AddHost();
  // A 3.0 slave: its serverStatus travels byte for byte (older servers get recordStats cut down).
  testsupport::FakeServerPreset preset = testsupport::PresetFor(testsupport::FakeServerKind::kSlave);
  preset.version = "3.0.7";
  preset.version_array = {3, 0, 7, 0};
  fake.ActAs(preset);
  fake.FailQueries("local", "sources", "not authorized on local to execute command", 13);
  auto [central, startErr] = testsupport::FakeCentralServer::Start();
  ASSERT_EQ(startErr, nullptr) << startErr->Error();

  auto settings = std::make_shared<Settings>();
  settings->AgentParams = testsupport::AgentLogIdentity();
  settings->ConsumerSettings = NewConsumerSettings(settings->AgentParams, central->BaseUrl());
  settings->rawSettings["dialTimeout"] = "60s";
  settings->rawSettings["sslRequireValidKZMServerCertificates"] = "false";
  auto [client, clientErr] = newHttpClient(*settings, 10s, {}, TrustStoreLocations{});
  ASSERT_EQ(clientErr, nullptr) << clientErr->Error();
  auto log = std::make_shared<CapturingAppender>();
  auto link = std::make_shared<PostingLink>(
      std::make_shared<httpServer>(client, std::make_shared<AsyncLogHandoff>(), nullptr, nullptr), log);

  auto record = std::make_shared<Host>();
  record->Hostname = "127.0.0.1";
  record->Port = fake.Port();
  record->Types.Codes = std::vector<int64_t>{kHostTypeSlave};
  auto intervals = std::make_shared<Intervals>();
  intervals->Metrics = 60000;
  record->Intervals = intervals;
  const std::string key = record->HostnameAndPort();

  vantrel::FakeClock& clock = testsupport::OutlivingFakeClock();
  std::shared_ptr<SessionHolder> holder = testsupport::Started(NewCopyingSessionHolder(record, settings));
  std::shared_ptr<Collector> collector = testsupport::Started(NewDefaultMetricsStatusCollector(
      record, holder, settings->ConsumerSettings, link, std::make_shared<BasicMarsher>(),
      std::make_shared<testsupport::FakeCompressor>(), clock));
  // The first collection runs at once; then the collector waits for its timer and the consumer for its tick.
  ASSERT_TRUE(fake.WaitForCommands("serverStatus", 1, kLimit));
  ASSERT_TRUE(log->AwaitCount([](const vantrel::Log& r) { return r.MessageFmt.starts_with("Received metrics"); }, 1));
  ASSERT_TRUE(clock.AwaitBlocked(2, kLimit));
  EXPECT_TRUE(central->Requests().empty());
  clock.Advance(10s);
  ASSERT_TRUE(central->WaitForRequests(1, kLimit));
  collector->Close();
  holder->Close();
  SetLogLevel(static_cast<int32_t>(Level::Info));

  const testsupport::RecordedRequest request = central->Requests()[0];
  EXPECT_EQ(request.Method, "POST");
  EXPECT_EQ(central->BaseUrl() + request.Target, settings->ConsumerSettings.StatusMetricsUrl());
  EXPECT_EQ(request.BasicCredentials(), (std::pair<std::string, std::string>{"group1", "api-key"}));
  auto [body, bodyErr] = testsupport::DecodeBody(request.Body);
  ASSERT_EQ(bodyErr, nullptr) << bodyErr->Error();
  const testsupport::BsonElement* statuses = body.Document.HostPath(key, "statuses");
  ASSERT_NE(statuses, nullptr) << body.Document.Describe();
  ASSERT_EQ(statuses->Children.Elements.size(), 1u);
  const testsupport::BsonDocument& status = statuses->Children.Elements[0].InflatedDocument;
  EXPECT_EQ(status.Names(), (std::vector<std::string>{"isMaster", "serverStatus"}));
  EXPECT_EQ(status.Find("serverStatus")->Raw,
            testsupport::fakedb::ServerStatusReply(preset, fake.Address(),
                                                   bson::Document{{"serverStatus", int32_t{1}},
                                                                  {"tcmalloc", int32_t{1}}})
                .Encode()
                .value);

  // Each logger under its own name: the collector's warning, its start line (a stagger below 10 s is not
  // announced at info level) and the consumer's received line.
  std::vector<std::string> lines;
  for (const vantrel::LogPtr& r : log->records()) lines.push_back(r->Prefix + " " + r->Message());
  const auto logged = [&](const std::string& line) {
    for (const std::string& l : lines) {
      if (l.starts_with(line)) return true;
    }
    return false;
  };
  EXPECT_TRUE(logged("metrics.status.collector-" + key + " Starting `status metrics` collection with 60s interval."))
      << testing::PrintToString(lines);
  EXPECT_TRUE(logged("metrics.status.collector-" + key +
                     " Could not read local.sources for slave but will continue on. Err: "))
      << testing::PrintToString(lines);
  EXPECT_TRUE(logged("metrics.status.consumer-" + key + " Received metrics response with "))
      << testing::PrintToString(lines);
}

}  // namespace
}  // namespace components
