// The profiler collector with its dedicated consumer at work: collections in virtual time against the fake
// database server, posts through a recording server link; the consumer's texts and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/monitoring/collector_profiler.h"
#include "tests/support/body_decoder.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/collector_fakes.h"
#include "tests/support/collector_kind_fixture.h"
#include "tests/support/fake_db_server.h"
#include "tests/support/fake_server_link.h"
#include "tests/support/payload_fakes.h"
#include "tests/support/started.h"

namespace components {
namespace {

using namespace std::chrono_literals;
namespace bson = vexo::bson;
using vantrel::Level;

// The fake server's local time at first, in milliseconds; the second collection's window starts
// here, as its logged "since" line shows.
constexpr int64_t kServerMillis = 1445412480000;

// The entries' numbers of a posted body, by database.
std::map<std::string, std::vector<int32_t>> PostedEntries(const testsupport::FakeServer::PostCall& post) {
  // Decodes the body and maps each database under the first host's dbProfileData to the query._id
  // of its entries, in posted order.
  auto [decoded, err] = testsupport::DecodeBody(post.Body);
  EXPECT_EQ(err, nullptr) << err->Error();
  std::map<std::string, std::vector<int32_t>> numbers;
  const testsupport::BsonElement* hosts = decoded.Document.Find("hosts");
  // A body without hosts or without dbProfileData gives an empty map, so a post that carries
  // statuses alone reads as no entries.
  if (hosts == nullptr || hosts->Children.Elements.empty()) return numbers;
  const testsupport::BsonElement* data = hosts->Children.Elements[0].Children.Find("dbProfileData");
  if (data == nullptr) return numbers;
  for (const testsupport::BsonElement& database : data->Children.Elements) {
    for (const testsupport::BsonElement& entry : database.Children.Elements) {
      numbers[database.Name].push_back(entry.Children.Path("query._id")->Int32());
    }
  }
  return numbers;
}

// Returns the database names under the first host's dbProfiling, or none when that element is
// absent; it requires a hosts element with at least one host.
std::vector<std::string> PostedStatuses(const testsupport::FakeServer::PostCall& post) {
  auto [decoded, err] = testsupport::DecodeBody(post.Body);
  EXPECT_EQ(err, nullptr) << err->Error();
  const testsupport::BsonElement* statuses =
      decoded.Document.Find("hosts")->Children.Elements.at(0).Children.Find("dbProfiling");
  return statuses == nullptr ? std::vector<std::string>{} : statuses->Children.Names();
}

// Three results go through one consumer. The compressor fails the first packaging, and the server
// fails the next post, so the second result is posted and refused. Only the third succeeds.
TEST(ProfilerConsumer, PostsToTheProfilerUrlAndLogsItsFailures) {
  auto server = std::make_shared<testsupport::FakeServer>();
  auto appender = std::make_shared<testsupport::CapturingAppender>();
  auto compressor = std::make_shared<testsupport::FakeCompressor>(1);
  std::shared_ptr<PackageableConsumer> consumer = testsupport::Started(
      newProfilerDatabasesPingConsumer(testsupport::PostingSettings(), server, std::make_shared<BasicMarsher>(),
                                       compressor, testsupport::CapturingLogger(appender)));
  // Builds a result with one status (was 2) and one raw entry per named database, so the logged
  // count equals the number of names.
  auto result = [](std::vector<std::string> databases) {
    auto made = std::make_shared<ProfilerDatabases>("db1.example:24500", "db1.example", 24500);
    for (const std::string& name : databases) {
      made->ProfilerStatuses[name] = bson::Document{{"was", int32_t{2}}};
      made->ProfilerData[name] = {bson::RawDocument(bson::Document{{"op", "query"}}.Encode().value)};
    }
    return made;
  };
  // The failed attempt is still recorded by the fake server, which is why two posts are awaited
  // although only one succeeds.
  server->FailNextPosts(1, vantrel::NewError("connection refused"));
  consumer->Consume(result({"never packaged"}));
  consumer->Consume(result({"lost", "in the post"}));
  consumer->Consume(result({"a", "b", "c"}));
  // Waiting for both posts before Close ensures the worker has handled every queued result.
  ASSERT_TRUE(server->AwaitPosts(2));
  consumer->Close();
  const std::vector<testsupport::FakeServer::PostCall> posts = server->Posts();
  // posts[0] is the refused post of the second result; posts[1] carries the third.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].Url, testsupport::PostingSettings().ProfilerUrl());
  EXPECT_EQ(PostedStatuses(posts[1]), (std::vector<std::string>{"a", "b", "c"}));

  // Failures are logged on the worker thread, so the test waits until both error lines have
  // arrived before reading the log.
  ASSERT_TRUE(appender->AwaitCount([](const vantrel::Log& r) { return r.Level == Level::Error; }, 2));
  // The received lines come from the caller's thread, the failures from the worker's: each in its own order.
  std::vector<std::string> received;
  std::vector<std::string> failures;
  for (const std::string& line : testsupport::LeveledMessages(*appender)) {
    (line.starts_with("debug ") ? received : failures).push_back(line);
  }
  // One line per Consume call, counting the result's databases: 1, 2, 3.
  EXPECT_EQ(received, (std::vector<std::string>{"debug Received profiler response of 1 databases",
                                                "debug Received profiler response of 2 databases",
                                                "debug Received profiler response of 3 databases"}));
  EXPECT_EQ(failures, (std::vector<std::string>{"error Failure packaging profiler ping.\nfake compressor failure",
                                                "error Failure sending profiler ping to Server.\nconnection refused"}));
}

// Fixture on a primary preset with no plain databases and two profiled ones: app at level 2 with
// 50 entries a minute before server time, and quiet at level 0. The profiler interval is 60000 ms.
class ProfilerCollectorTest : public testsupport::KindCollectorTest {
 protected:
  void SetUp() override {
    KindCollectorTest::SetUp();
    preset_.databases.clear();
    preset_.local_time = bson::DateTime{kServerMillis};
    preset_.profiled = {
        testsupport::FakeProfiledDatabase{
            "app", 2, testsupport::fakedb::ProfileEntries("app.users", 50, bson::DateTime{kServerMillis - 60'000}),
            {}},
        testsupport::FakeProfiledDatabase{"quiet", 0, {}, {}}};
    Intervals intervals;
    intervals.Profiler = 60000;
    OpenHolder(preset_, intervals);
  }

  // Three databases are asked their level in each collection.
  void NextCollection(vantrel::Duration by = 60s) { KindCollectorTest::NextCollection("profile", 3, by); }

  // Kept as a member so tests can edit it and reapply it with host_.ActAs between collections.
  testsupport::FakeServerPreset preset_ = testsupport::PresetFor(testsupport::FakeServerKind::kPrimary);
};

TEST_F(ProfilerCollectorTest, EachCollectionPostsTheNewestEntriesOfItsWindowAndEveryStatus) {
  // A maximum of 5 entries per database per collection.
  collector_ = testsupport::Started(NewDefaultProfilerDatabasesCollector(
      record_, 5, holder_, testsupport::PostingSettings(), server_, std::make_shared<BasicMarsher>(),
      std::make_shared<testsupport::FakeCompressor>(), clock_));
  // The first collection runs at once and reads the newest five, whatever their age.
  ASSERT_TRUE(server_->AwaitPosts(1));
  EXPECT_EQ(server_->Posts()[0].Url, testsupport::PostingSettings().ProfilerUrl());
  // Newest first: the five highest of app's 50 _id numbers.
  EXPECT_EQ(PostedEntries(server_->Posts()[0]),
            (std::map<std::string, std::vector<int32_t>>{{"app", {49, 48, 47, 46, 45}}}));
  // The third status, local, is not one of the profiled databases; it comes from the primary
  // preset, and names come back in sorted order.
  EXPECT_EQ(PostedStatuses(server_->Posts()[0]), (std::vector<std::string>{"app", "local", "quiet"}));

  // Two entries written since the server time of the first collection, and the server's clock moved on.
  std::vector<bson::Document> later =
      testsupport::fakedb::ProfileEntries("app.orders", 2, bson::DateTime{kServerMillis + 1000});
  for (size_t i = 0; i < later.size(); ++i) {
    // Renumbers the new entries 100 and 101 so they cannot be confused with the first fifty.
    later[i].Set("query", bson::Document{{"_id", int32_t{100 + static_cast<int32_t>(i)}}});
    preset_.profiled[0].entries.push_back(later[i]);
  }
  // Moves the server clock a minute on, so the third collection's window starts after these
  // entries.
  preset_.local_time = bson::DateTime{kServerMillis + 60'000};
  host_.ActAs(preset_);
  NextCollection(70s);  // the interval plus at most the stagger
  ASSERT_TRUE(server_->AwaitPosts(2));
  // Only the two entries at or after the window start, newest first; the older app.users entries
  // fall before it.
  EXPECT_EQ(PostedEntries(server_->Posts()[1]), (std::map<std::string, std::vector<int32_t>>{{"app", {101, 100}}}));

  // Nothing new: the statuses alone are posted.
  NextCollection();
  ASSERT_TRUE(server_->AwaitPosts(3));
  // No entries in the window leaves dbProfileData absent or empty, which PostedEntries reads as an
  // empty map.
  EXPECT_TRUE(PostedEntries(server_->Posts()[2]).empty());
  EXPECT_EQ(PostedStatuses(server_->Posts()[2]), (std::vector<std::string>{"app", "local", "quiet"}));

  // Logger names carry the host key, so each expected line is built from it.
  const std::string key = record_->HostnameAndPort();
  const std::vector<std::string> expected = {
      "metadata.profiler.consumer-" + key + " Received profiler response of 1 databases",
      "metadata.profiler.collector-" + key + " Retrieving at most 5 profiling entries since 2015-10-21T07:28:00.000Z",
  };
  const std::vector<std::string> messages = PrefixedMessages();
  for (const std::string& line : expected) {
    // Each line is searched for anywhere, since the consumer and collector log from different
    // threads.
    EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end())
        << line << "\n" << ::testing::PrintToString(messages);
  }
}

TEST_F(ProfilerCollectorTest, AFailedDatabaseListIsRetriedAndTheWindowStaysWhereItWas) {
  // listDatabases fails, so the first collection ends before any database is read and nothing is
  // posted.
  host_.SetReply("listDatabases", testsupport::FakeReply::Failure("not authorized on admin", 13));
  collector_ = testsupport::Started(NewDefaultProfilerDatabasesCollector(
      record_, 0, holder_, testsupport::PostingSettings(), server_, std::make_shared<BasicMarsher>(),
      std::make_shared<testsupport::FakeCompressor>(), clock_));
  ASSERT_TRUE(server_->AwaitAppended(
      [](const vantrel::Log& r) {
        return r.Level == Level::Error &&
               r.Message().find("Failure listing databases for profiler: Err: not authorized on admin") !=
                   std::string::npos;
      },
      1));
  EXPECT_TRUE(server_->Posts().empty());
  host_.ClearReplies();
  // Waits until the collector is blocked on the fake clock, so the advance lands on its pending
  // wait.
  ASSERT_TRUE(clock_.AwaitBlocked(1));
  // 70 s covers the 60 s interval plus the stagger.
  clock_.Advance(70s);
  ASSERT_TRUE(server_->AwaitPosts(1));
  // Still the first window: the twenty newest entries.
  EXPECT_EQ(PostedEntries(server_->Posts()[0]).at("app").size(), 20u);
}

}  // namespace
}  // namespace components
