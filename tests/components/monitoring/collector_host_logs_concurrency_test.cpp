// The host-log collector with its dedicated consumer at work: collections in virtual time against the fake
// database server, posts through a recording server link; the consumer's hand-off of one, its failures and its
// end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/monitoring/collector_host_logs.h"
#include "tests/support/body_decoder.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/collector_fakes.h"
#include "tests/support/collector_kind_fixture.h"
#include "tests/support/fake_db_server.h"
#include "tests/support/fake_server_link.h"
#include "tests/support/payload_fakes.h"
#include "tests/support/started.h"
#include "vantrel/worker.h"

namespace components {
namespace {

using namespace std::chrono_literals;
namespace bson = vexo::bson;
using vantrel::Level;

// Each string becomes a raw BSON string value inside a HostLogs for db1.example:24500.
std::shared_ptr<HostLogs> LogsOf(std::vector<std::string> texts) {
  std::vector<bson::RawValue> lines;
  for (const std::string& text : texts) lines.push_back(bson::Value(text).ToRaw().value);
  return std::make_shared<HostLogs>("db1.example:24500", "db1.example", 24500, std::move(lines));
}

// The lines of a posted body.
std::vector<std::string> PostedLines(const testsupport::FakeServer::PostCall& post) {
  // The lines are read at hosts[0].logs.0.entries. A body without hosts or entries gives no lines,
  // and every entry must be a string.
  auto [decoded, err] = testsupport::DecodeBody(post.Body);
  EXPECT_EQ(err, nullptr) << err->Error();
  std::vector<std::string> lines;
  const testsupport::BsonElement* hosts = decoded.Document.Find("hosts");
  if (hosts == nullptr || hosts->Children.Elements.empty()) return lines;
  const testsupport::BsonElement* entries = hosts->Children.Elements[0].Children.Path("logs.0.entries");
  if (entries == nullptr) return lines;
  for (const testsupport::BsonElement& line : entries->Children.Elements) {
    EXPECT_EQ(line.Type, testsupport::bsontype::kString);
    lines.push_back(line.Data);
  }
  return lines;
}

std::vector<std::string> Tail(const std::vector<std::string>& all, size_t n) {
  // n is clamped to the size, so asking for more lines than exist returns them all.
  return std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
}

class HostLogsConsumerTest : public ::testing::Test {
 protected:
  std::shared_ptr<PackageableConsumer> Consumer(std::shared_ptr<Compressor> compressor) {
    // The consumer is started at once and posts through the recording server, logging to
    // appender_.
    return testsupport::Started(newHostLogsPingConsumer(testsupport::PostingSettings(), server_,
                                                        std::make_shared<BasicMarsher>(), std::move(compressor),
                                                        testsupport::CapturingLogger(appender_)));
  }

  std::shared_ptr<testsupport::FakeServer> server_ = std::make_shared<testsupport::FakeServer>();
  std::shared_ptr<testsupport::CapturingAppender> appender_ = std::make_shared<testsupport::CapturingAppender>();
};

TEST_F(HostLogsConsumerTest, OneWaitsWhileTheWorkerPostsAndTheNextHandOffWaitsForIt) {
  auto consumer = Consumer(std::make_shared<testsupport::FakeCompressor>());
  auto journal = std::make_shared<testsupport::Journal>();
  // Held posts block inside the server until they are released.
  server_->HoldPosts();
  consumer->Consume(LogsOf({"1"}));
  // This waits until the worker is inside the first post, so the next result has to wait in the
  // hand-off.
  ASSERT_TRUE(server_->AwaitHeldPosts(1));
  // The second result takes the one waiting place, and Consume returns.
  consumer->Consume(LogsOf({"2"}));
  // The third Consume runs on its own worker because it blocks until the waiting place is free
  // again.
  vantrel::StartWorker("third consume", [consumer, journal] {
    consumer->Consume(LogsOf({"3"}));
    journal->Add("third handed over");
  });
  // "posts released" is logged before the release, so the order in the journal shows the third
  // hand-off could not finish earlier.
  journal->Add("posts released");
  server_->ReleasePosts();
  ASSERT_TRUE(journal->Await("third handed over"));
  EXPECT_EQ(journal->Events(), (std::vector<std::string>{"posts released", "third handed over"}));
  ASSERT_TRUE(server_->AwaitPosts(3));

  const std::vector<testsupport::FakeServer::PostCall> posts = server_->Posts();
  // The posts arrive in order, each with one line and the URL, group id and key from
  // PostingSettings.
  for (size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(PostedLines(posts[i]), (std::vector<std::string>{std::to_string(i + 1)}));
    EXPECT_EQ(posts[i].Url, testsupport::PostingSettings().HostLogsUrl());
    EXPECT_EQ(posts[i].GroupId, "group1");
    EXPECT_EQ(posts[i].Key, "api-key");
  }
  // One debug message is logged for each successful post.
  EXPECT_EQ(testsupport::LeveledMessages(*appender_),
            (std::vector<std::string>{"debug Received host logs response with 1 log entries",
                                      "debug Received host logs response with 1 log entries",
                                      "debug Received host logs response with 1 log entries"}));
}

TEST_F(HostLogsConsumerTest, CloseLetsTheWorkerPostWhatIsQueuedAndEnd) {
  // The worker count is noted first so the consumer's own worker can be seen to end.
  const int64_t workersBefore = vantrel::LiveWorkers();
  auto consumer = Consumer(std::make_shared<testsupport::FakeCompressor>());
  server_->HoldPosts();
  consumer->Consume(LogsOf({"1"}));
  ASSERT_TRUE(server_->AwaitHeldPosts(1));
  consumer->Consume(LogsOf({"2", "3"}));
  // Close comes while "2","3" is still queued, and the worker still posts it.
  consumer->Close();
  server_->ReleasePosts();
  ASSERT_TRUE(server_->AwaitPosts(2));
  EXPECT_EQ(PostedLines(server_->Posts()[1]), (std::vector<std::string>{"2", "3"}));
  // The worker ends asynchronously, so the count is polled for up to 30s of real time.
  const vantrel::SteadyTime limit = vantrel::SystemClock().Now() + 30s;
  while (vantrel::LiveWorkers() > workersBefore && vantrel::SystemClock().Now() < limit) {
    vantrel::SystemClock().Sleep(1ms);
  }
  EXPECT_EQ(vantrel::LiveWorkers(), workersBefore);
}

TEST_F(HostLogsConsumerTest, PackagingAndPostingFailuresAreLoggedAndTheResultDropped) {
  // The expectations show this compressor failing on the first result, which is never posted.
  auto failing = std::make_shared<testsupport::FakeCompressor>(1);
  auto consumer = Consumer(failing);
  // The next post fails but is still recorded, which is why two posts are awaited.
  server_->FailNextPosts(1, vantrel::NewError("connection refused"));
  consumer->Consume(LogsOf({"never packaged"}));
  consumer->Consume(LogsOf({"lost in the post"}));
  consumer->Consume(LogsOf({"delivered"}));
  ASSERT_TRUE(server_->AwaitPosts(2));
  consumer->Close();
  const std::vector<testsupport::FakeServer::PostCall> posts = server_->Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(PostedLines(posts[0]), (std::vector<std::string>{"lost in the post"}));
  EXPECT_EQ(PostedLines(posts[1]), (std::vector<std::string>{"delivered"}));

  // Errors are logged on the worker, so the test waits for both before reading them.
  ASSERT_TRUE(appender_->AwaitCount([](const vantrel::Log& r) { return r.Level == Level::Error; }, 2));
  std::vector<vantrel::LogPtr> errors;
  for (const vantrel::LogPtr& record : appender_->records()) {
    if (record->Level == Level::Error) errors.push_back(record);
  }
  ASSERT_EQ(errors.size(), 2u);
  // The packaging failure carries the error inside its message; the post failure the error after it.
  EXPECT_EQ(errors[0]->Message(), "Failure packaging host logs ping to Server. Err: `fake compressor failure`");
  EXPECT_EQ(errors[1]->Message(), "Failure sending host logs ping to Server.\nconnection refused");
}

class HostLogsCollectorTest : public testsupport::KindCollectorTest {
 protected:
  void SetUp() override {
    KindCollectorTest::SetUp();
    Intervals intervals;
    // The host-logs interval is 60000 ms, the 60s that the collections advance by.
    intervals.HostLogs = 60000;
    OpenHolder(preset_, intervals);
  }

  // Each collection advances the clock and waits for one more getLog command.
  void NextCollection(vantrel::Duration by = 60s) { KindCollectorTest::NextCollection("getLog", 1, by); }

  const testsupport::FakeServerPreset preset_ = testsupport::PresetFor(testsupport::FakeServerKind::kPrimary);
  const std::shared_ptr<testsupport::FakeServerLog> log_ = preset_.log;
};

TEST_F(HostLogsCollectorTest, NoLineIsPostedTwiceAcrossCollectionsARestartAndALostPost) {
  collector_ = testsupport::Started(NewDefaultHostLogsCollector(
      record_, holder_, testsupport::PostingSettings(), server_, std::make_shared<BasicMarsher>(),
      std::make_shared<testsupport::FakeCompressor>(), clock_));
  // The first collection runs at once and only marks the place.
  ASSERT_TRUE(host_.WaitForCommands("getLog", 1));
  // The collector is now waiting on the fake clock, so nothing further runs until the clock
  // advances.
  ASSERT_TRUE(clock_.AwaitBlocked(1));
  EXPECT_TRUE(server_->Posts().empty());

  log_->WriteLines(2);
  NextCollection(70s);  // the interval plus at most the stagger
  ASSERT_TRUE(server_->AwaitPosts(1));
  // Only the two lines written after the first read are posted.
  EXPECT_EQ(PostedLines(server_->Posts()[0]), Tail(log_->Lines(), 2));
  EXPECT_EQ(server_->Posts()[0].Url, testsupport::PostingSettings().HostLogsUrl());

  // Nothing new: nothing posted.
  NextCollection();
  EXPECT_EQ(server_->Posts().size(), 1u);

  // A lost post loses its lines for good.
  server_->FailNextPosts(1, vantrel::NewError("central server unreachable"));
  log_->WriteLines(1);
  NextCollection();
  ASSERT_TRUE(server_->AwaitPosts(2));
  log_->WriteLines(1);
  NextCollection();
  ASSERT_TRUE(server_->AwaitPosts(3));
  // The third post holds only the newest line.
  EXPECT_EQ(PostedLines(server_->Posts()[2]), Tail(log_->Lines(), 1));

  // The server restarts: its counter starts again and its buffer holds only new lines, all of them sent once.
  ASSERT_TRUE(host_.Restart());
  log_->Restart();
  log_->WriteLines(3);
  NextCollection();
  ASSERT_TRUE(server_->AwaitPosts(4));
  EXPECT_EQ(PostedLines(server_->Posts()[3]), log_->Lines());
  log_->WriteLines(1);
  NextCollection();
  ASSERT_TRUE(server_->AwaitPosts(5));
  EXPECT_EQ(PostedLines(server_->Posts()[4]), Tail(log_->Lines(), 1));

  // Logger names end in the record's host and port, as the expected prefixes show.
  const std::string key = record_->HostnameAndPort();
  // This waits until the failure message has been appended before the messages are read.
  ASSERT_TRUE(server_->AwaitAppended(
      [](const vantrel::Log& r) { return r.Message().starts_with("Failure sending host logs ping to Server."); }, 1));
  const std::vector<std::string> messages = PrefixedMessages();
  for (const std::string& line : {"metadata.hostlogs.consumer-" + key + " Received host logs response with 2 log entries",
                                  "metadata.hostlogs.consumer-" + key +
                                      " Failure sending host logs ping to Server.\ncentral server unreachable",
                                  "metadata.hostlogs.collector-" + key + " Received 3 entries"}) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end())
        << line << "\n" << ::testing::PrintToString(messages);
  }
}

TEST_F(HostLogsCollectorTest, AFailingServerIsRetriedAtTheIntervalAndItsLinesComeLater) {
  collector_ = testsupport::Started(NewDefaultHostLogsCollector(
      record_, holder_, testsupport::PostingSettings(), server_, std::make_shared<BasicMarsher>(),
      std::make_shared<testsupport::FakeCompressor>(), clock_));
  // The first read has marked the place before the server starts failing.
  ASSERT_TRUE(host_.WaitForCommands("getLog", 1));
  ASSERT_TRUE(clock_.AwaitBlocked(1));
  // From here on, getLog fails with "not master", code 10107.
  host_.SetReply("getLog", testsupport::FakeReply::Failure("not master", 10107));
  log_->WriteLines(2);
  NextCollection(70s);
  NextCollection();
  EXPECT_TRUE(server_->Posts().empty());
  // Each failed collection logs an error naming the 60s retry and the getLog failure; two are
  // expected.
  ASSERT_TRUE(server_->AwaitAppended(
      [](const vantrel::Log& r) {
        return r.Level == Level::Error &&
               r.Message().starts_with("Failure during host log sampling collection. Will retry after 60s.\n"
                                       "Failure during log sampling on getLog:global. Err: `not master`");
      },
      2));
  // With replies cleared, the place marked by the first read still holds, so the two lines written
  // during the failures are posted.
  host_.ClearReplies();
  NextCollection();
  ASSERT_TRUE(server_->AwaitPosts(1));
  EXPECT_EQ(PostedLines(server_->Posts()[0]), Tail(log_->Lines(), 2));
}

}  // namespace
}  // namespace components
