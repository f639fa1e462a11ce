// Failing munin-nodes against the built agent: a node that stalls, closes before its banner or early, or sends
// lines without end. Each fault costs only the munin collections it meets: a stalled one ends at its 10-second
// deadline and the next one runs at once, the host's status metrics go on meanwhile, and the agent's descriptors do
// not grow with the rounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/monitoring-agent/agent_fixture.h"
#include "tests/support/body_decoder.h"
#include "tests/support/fake_db_presets.h"
#include "tests/support/fake_db_server.h"
#include "tests/support/fake_munin_node.h"

namespace agente2e {
namespace {

using After = testsupport::FakeMuninNode::After;

const std::string kMuninPath = "/ping/v2/group1/metrics/munin";
const std::string kStatusPath = "/ping/v2/group1/metrics/status";

class MuninNodeFaults : public AgentEndToEnd {
 protected:
  MuninNodeFaults() { host_.ActAs(testsupport::PresetFor(testsupport::FakeServerKind::kStandalone)); }

  void SetUp() override {
    AgentEndToEnd::SetUp();
    ASSERT_TRUE(node_.Error().empty()) << node_.Error();
    for (const std::string plugin : {"cpu", "iostat", "iostat_ios"}) {
      node_.SetReply("fetch " + plugin, {plugin + ".value 1\n.\n"});
      node_.SetReply("config " + plugin, {"graph_title " + plugin + "\n" + plugin + ".label " + plugin + "\n.\n"});
    }
    // Debug, for the munin collector's failure lines; no types, so the status metrics are the host's only
    // collection besides munin.
    ServeConf({vantrel::Sprintf(
        R"({"registry": {"%s": {"id": "%s", "hostname": "127.0.0.1", "port": %d, "status": "ACTIVE",
                                "muninPort": %d}},
            "assignments": ["%s"], "chunks": [],
            "options": {"agentLogLevel": "debug", "collectionIntervalFactor": 1, "collectionInterval": 1000,
              "primary": false, "intervals": {"metrics": 1000, "munin": 1000}}})",
        Key(), Key(), host_.Port(), node_.Port(), Key())});
  }

  std::string Key() const { return host_.Address(); }
  std::string MuninAddress() const { return "127.0.0.1:" + std::to_string(node_.Port()); }

  // The munin collector's failure lines (the first collection's has no retry text).
  size_t MuninFailures(const testsupport::ChildUnderTest& agent) const {
    return agent.StderrLinesContaining("Failure during munin collection to `" + MuninAddress() + "`").size();
  }

  // The section of a munin post: {fetch: {plugin: [lines]}, config: ...}.
  testsupport::BsonDocument PostedStatus(const testsupport::RecordedRequest& post) const {
    auto [decoded, err] = testsupport::DecodeBody(post.Body);
    EXPECT_EQ(err, nullptr) << (err ? err->Error() : "");
    const testsupport::BsonElement* group = decoded.Document.Find("munin");
    const testsupport::BsonElement* host = group ? group->Children.Find(Key()) : nullptr;
    const testsupport::BsonElement* section = host ? host->Children.Path("munins.0") : nullptr;
    EXPECT_TRUE(section && section->Inflated) << decoded.Document.Describe();
    return section && section->Inflated ? section->InflatedDocument : testsupport::BsonDocument{};
  }

  static std::vector<std::string> Lines(const testsupport::BsonDocument& status, std::string_view path) {
    std::vector<std::string> lines;
    if (const testsupport::BsonElement* list = status.Path(path)) {
      for (const testsupport::BsonElement& line : list->Children.Elements) lines.push_back(line.Data);
    }
    return lines;
  }

  testsupport::FakeDbServer db_;
  testsupport::FakeDbHost& host_ = db_.AddHost();
  testsupport::FakeMuninNode node_;
};

TEST_F(MuninNodeFaults, AStalledNodeCostsOneDeadlineAndTheNextCollectionRunsAtOnce) {
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitRequestsTo(kMuninPath, 1)) << agent->Stderr();
  // The status metrics are past their first staggered pause and collect every second.
  ASSERT_TRUE(host_.WaitForCommands("serverStatus", 3, kLimit)) << agent->Stderr();
  // One connection accepts and never answers.
  const size_t stalled = node_.QueueBanner({"", After::kStall});
  ASSERT_TRUE(node_.AwaitClosed(stalled, std::chrono::seconds(60))) << agent->Stderr();
  const vantrel::SteadyTime stallBegan = *node_.Accepted(stalled);
  const vantrel::Duration stall = *node_.Lasted(stalled);
  // The deadline covers the whole exchange from the dial; the node accepted a moment after the dial.
  EXPECT_GE(stall, std::chrono::seconds(9));
  EXPECT_LT(stall, std::chrono::seconds(30));
  // The timer fired during the stall, so the next collection follows at once, and it is posted.
  const size_t posted = server_->RequestsTo(kMuninPath).size();
  ASSERT_TRUE(AwaitRequestsTo(kMuninPath, posted + 1)) << agent->Stderr();
  const auto next = node_.Accepted(stalled + 1);
  ASSERT_TRUE(next.has_value());
  EXPECT_LT(*next - (stallBegan + stall), std::chrono::seconds(5));
  EXPECT_EQ(Lines(PostedStatus(server_->RequestsTo(kMuninPath)[posted]), "fetch.cpu"),
            std::vector<std::string>{"cpu.value 1"});
  ASSERT_EQ(Stop(*agent), 0) << agent->Stderr();

  // The host's status metrics went on during the stall.
  size_t collected = 0;
  for (const testsupport::FakeRequest& request : host_.Commands("serverStatus")) {
    collected += request.received > stallBegan && request.received < stallBegan + stall;
  }
  EXPECT_GE(collected, 3u);
  EXPECT_EQ(agent->StderrLinesContaining("Failure during munin collection to `" + MuninAddress() +
                                         "`. Will retry after 1s.")
                .size(),
            1u)
      << agent->Stderr();
  EXPECT_EQ(agent->StderrLinesContaining("Failure reading munin banner from " + MuninAddress()).size(), 1u);
}

// A node that closes before its banner, as one does that refuses the agent's address, fails its collection with
// that cause: nothing is posted for it, and the next collection runs and posts as usual.
TEST_F(MuninNodeFaults, ANodeThatClosesBeforeItsBannerFailsItsCollection) {
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitRequestsTo(kMuninPath, 1)) << agent->Stderr();
  const size_t refused = node_.QueueBanner({"", After::kClose});
  const std::string cause = "Failure reading munin banner from " + MuninAddress() +
                            ". Err: munin node closed the connection before its banner";
  ASSERT_TRUE(agent->AwaitStderr(cause, kLimit, 1)) << agent->Stderr();
  ASSERT_TRUE(node_.AwaitClosed(refused));
  const size_t posted = server_->RequestsTo(kMuninPath).size();
  ASSERT_TRUE(AwaitRequestsTo(kMuninPath, posted + 1)) << agent->Stderr();
  EXPECT_EQ(Lines(PostedStatus(server_->RequestsTo(kMuninPath)[posted]), "fetch.cpu"),
            std::vector<std::string>{"cpu.value 1"});
  ASSERT_EQ(Stop(*agent), 0) << agent->Stderr();
  EXPECT_EQ(agent->StderrLinesContaining(cause).size(), 1u) << agent->Stderr();
  EXPECT_EQ(MuninFailures(*agent), 1u) << agent->Stderr();
}

// A node that ends the stream early gives what it sent, and that is posted; one that resets fails the collection.
TEST_F(MuninNodeFaults, ANodeThatClosesEarlyGivesShorterListsThatArePosted) {
  const struct {
    const char* name;
    testsupport::FakeMuninNode::Answer answer;
    std::vector<std::string> cpu;
  } cases[] = {
      {"closed after a line", {"cpu.value 7\n", After::kClose}, {"cpu.value 7"}},
      {"closed within a line", {"cpu.value 8", After::kClose}, {"cpu.value 8"}},
      {"closed at once", {"", After::kClose}, {}},
  };
  auto agent = StartAgent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node_.SetReply("fetch cpu", c.answer);
    // Posts of collections that began before the change do not count.
    const size_t posted = server_->RequestsTo(kMuninPath).size() + 2;
    ASSERT_TRUE(AwaitRequestsTo(kMuninPath, posted + 1)) << agent->Stderr();
    const testsupport::BsonDocument status = PostedStatus(server_->RequestsTo(kMuninPath)[posted]);
    EXPECT_EQ(Lines(status, "fetch.cpu"), c.cpu) << status.Describe();
    // Nothing more came: no labels, no other plugin's values.
    EXPECT_TRUE(Lines(status, "config.cpu").empty()) << status.Describe();
    EXPECT_TRUE(Lines(status, "fetch.iostat").empty()) << status.Describe();
  }
  node_.SetReply("fetch cpu", {"cpu.value 9\n", After::kReset});
  const size_t failures = MuninFailures(*agent);
  ASSERT_TRUE(agent->AwaitStderr("Failure during munin collection to `" + MuninAddress() + "`. Will retry after 1s.",
                                 kLimit, failures + 1))
      << agent->Stderr();
  ASSERT_EQ(Stop(*agent), 0) << agent->Stderr();
}

// Lines past the line limit, and a reply of valid lines that never ends, fail the collection they meet and only
// it: the next collection runs, and once the node answers well again it is collected as usual. Three failures
// in a row per fault stay below the six from which the collector waits five minutes.
TEST_F(MuninNodeFaults, EndlessLinesFailTheirCollectionAndTheNextOneRuns) {
  const struct {
    const char* name;
    testsupport::FakeMuninNode::Answer answer;
    std::string cause;
  } cases[] = {
      {"one line past the limit", {"cpu.value " + std::string(70'000, '1') + "\n.\n"},
       "munin line longer than 65536 bytes"},
      {"bytes without a line feed", {"", After::kEndlessBytes}, "munin line longer than 65536 bytes"},
      {"valid lines without end", {"", After::kEndlessLines}, "munin reply longer than 16777216 bytes"},
      {"empty lines without end", {"", After::kEndlessBlankLines}, "munin reply longer than 16777216 bytes"},
  };
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitRequestsTo(kMuninPath, 1)) << agent->Stderr();
  const std::string healed = "Munin connection to `" + MuninAddress() + "` has healed. Resuming normal 1s interval.";
  // Sampled after each fault, once the node answers well again.
  Footprint early;
  Footprint late;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node_.SetReply("fetch cpu", c.answer);
    const size_t seen = agent->StderrLinesContaining(c.cause).size();
    ASSERT_TRUE(agent->AwaitStderr(c.cause, kLimit, seen + 3)) << agent->Stderr();
    node_.SetReply("fetch cpu", {"cpu.value 5\n.\n"});
    const size_t heals = agent->StderrLinesContaining(healed).size();
    ASSERT_TRUE(agent->AwaitStderr(healed, kLimit, heals + 1)) << agent->Stderr();
    const size_t posted = server_->RequestsTo(kMuninPath).size();
    ASSERT_TRUE(AwaitRequestsTo(kMuninPath, posted + 1)) << agent->Stderr();
    EXPECT_EQ(Lines(PostedStatus(server_->RequestsTo(kMuninPath)[posted]), "fetch.cpu"),
              std::vector<std::string>{"cpu.value 5"});
    (&c < &cases[2] ? early : late).Sample(*agent, node_.Port());
  }
  ExpectNoGrowth(early, late);
  ASSERT_FALSE(agent->Ended());
  ASSERT_EQ(Stop(*agent), 0) << agent->Stderr();
}

}  // namespace
}  // namespace agente2e
