// The fake database server's query engine and default replies, which the collector tests rely on.
#include "tests/support/fake_db_server.h"

#include <gtest/gtest.h>

#include "tests/vexo/driver_test_util.h"
#include "vexo/session.h"

namespace vexo {
namespace {

using bson::Array;
using bson::DateTime;
using bson::Document;

class FakeDbServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [session, err] = Dial(testing::InfoFor(host_));
    ASSERT_EQ(err, nullptr);
    session_ = session;
  }

  std::vector<int64_t> Ids(Query query) {
    std::vector<Document> documents;
    EXPECT_EQ(query.All(&documents), nullptr);
    std::vector<int64_t> ids;
    for (const Document& d : documents) ids.push_back(d.GetInt64("_id").value_or(-1));
    return ids;
  }

  testsupport::FakeDbServer server_;
  testsupport::FakeDbHost& host_ = server_.AddHost();
  SessionPtr session_;
};

TEST_F(FakeDbServerTest, FiltersSortsAndProjects) {
  host_.SetCollection(
      "test", "system.profile",
      {Document{{"_id", int32_t{1}}, {"ts", DateTime{1000}}, {"op", "query"}, {"info", Document{{"ms", 5}}}},
       Document{{"_id", int32_t{2}}, {"ts", DateTime{3000}}, {"op", "insert"}, {"info", Document{{"ms", 9}}}},
       Document{{"_id", int32_t{3}}, {"ts", DateTime{2000}}, {"op", "query"}, {"info", Document{{"ms", 9}}}},
       Document{{"_id", int64_t{4}}, {"ts", DateTime{bson::kZeroTimeUnixMillis}}, {"op", "update"}}});
  struct Case {
    Document filter;
    std::vector<std::string> sort;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {Document{}, {}, {1, 2, 3, 4}},
      {Document{{"op", "query"}}, {}, {1, 3}},
      {Document{{"_id", 4.0}}, {}, {4}},  // numbers compare across kinds
      {Document{{"ts", Document{{"$gte", DateTime{2000}}}}}, {"-$natural"}, {3, 2}},
      {Document{{"ts", Document{{"$gte", DateTime{bson::kZeroTimeUnixMillis}}}}}, {"ts"}, {4, 1, 3, 2}},
      {Document{{"op", Document{{"$in", Array{"insert", "update"}}}}}, {}, {2, 4}},
      {Document{{"info.ms", 9}}, {"-_id"}, {3, 2}},
      {Document{{"info", Document{{"$exists", false}}}}, {}, {4}},
      {Document{}, {"-info.ms", "_id"}, {2, 3, 1, 4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ids(session_->Find("test", "system.profile", c.filter).Sort(c.sort)), c.ids);
  }
  Document excluded;
  ASSERT_EQ(session_->Find("test", "system.profile", Document{{"_id", 1}}).Select(Document{{"info", 0}, {"ts", 0}})
                .One(&excluded),
            nullptr);
  EXPECT_EQ(excluded, (Document{{"_id", int32_t{1}}, {"op", "query"}}));
  Document without_id;
  ASSERT_EQ(session_->Find("test", "system.profile", Document{{"_id", 2}}).Select(Document{{"op", 1}, {"_id", 0}})
                .One(&without_id),
            nullptr);
  EXPECT_EQ(without_id, (Document{{"op", "insert"}}));
}

TEST_F(FakeDbServerTest, DefaultRepliesAreConfigurable) {
  host_.SetCommands({"isMaster", "replSetGetStatus"});
  Document commands;
  ASSERT_EQ(session_->Run("admin", "listCommands", &commands), nullptr);
  const Document* names = commands.GetDocument("commands");
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names->size(), 2u);
  EXPECT_TRUE(names->Contains("replSetGetStatus"));

  Document unknown;
  vantrel::Error err = session_->Run("admin", "noSuchThing", &unknown);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "no such cmd: noSuchThing");

  host_.QueueReply("getLog", testsupport::FakeReply::Doc(Document{{"totalLinesWritten", 1}, {"ok", 1.0}}));
  host_.QueueReply("getLog", testsupport::FakeReply::Doc(Document{{"totalLinesWritten", 2}, {"ok", 1.0}}));
  host_.SetReply("getLog", testsupport::FakeReply::Doc(Document{{"totalLinesWritten", 9}, {"ok", 1.0}}));
  std::vector<int64_t> totals;
  for (int i = 0; i < 4; ++i) {
    Document log;
    ASSERT_EQ(session_->Run("admin", "getLog", &log), nullptr);
    totals.push_back(log.GetInt64("totalLinesWritten").value_or(0));
  }
  EXPECT_EQ(totals, (std::vector<int64_t>{1, 2, 9, 9}));
}

TEST_F(FakeDbServerTest, ManyHostsListenOnTheirOwnPorts) {
  testsupport::FakeDbHost& second = server_.AddHost();
  EXPECT_NE(second.Port(), host_.Port());
  auto [session, err] = Dial(testing::InfoFor(second));
  ASSERT_EQ(err, nullptr);
  Document reply;
  ASSERT_EQ(session->Run("admin", "ping", &reply), nullptr);
  EXPECT_EQ(second.Commands("ping").size(), 1u);
  EXPECT_TRUE(host_.Commands("ping").empty());
}

}  // namespace
}  // namespace vexo
