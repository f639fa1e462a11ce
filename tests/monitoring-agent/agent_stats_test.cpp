// The agent statistics through the built agent: posted right after start, before the next minute.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/monitoring-agent/agent_fixture.h"

namespace agente2e {
namespace {

// Path of the agent's statistics post; its "group1" segment is the same group the Basic
// credentials below name as user.
const std::string kAgentStatsPath = "/ping/v2/group1/metrics/agent";

TEST_F(AgentEndToEnd, PostsItsStatisticsRightAfterStart) {
  auto agent = StartAgent();
  // Waits for the first statistics post; if it never comes, the agent's standard error is printed
  // to show why.
  ASSERT_TRUE(AwaitRequestsTo(kAgentStatsPath, 1)) << agent->Stderr();
  // Keeps the agent running through three fetches after the first post, so a second post sent
  // early would be counted below.
  ASSERT_TRUE(AwaitFetches(3));
  ASSERT_EQ(Stop(*agent), 0);

  // The next one is due only a minute later.
  const std::vector<testsupport::RecordedRequest> posts = server_->RequestsTo(kAgentStatsPath);
  // Exactly one post: the first goes out at start and the agent is stopped before the next is due.
  ASSERT_EQ(posts.size(), 1u);
  const testsupport::RecordedRequest& post = posts[0];
  EXPECT_EQ(post.Method, "POST");
  EXPECT_EQ(post.BasicCredentials(), std::make_optional(std::make_pair(std::string("group1"), std::string("key1"))));
  EXPECT_EQ(post.Header("Content-Type"), "application/octet-stream");
  // DecodeBody gives the decoded body and an error; the error is null on success, which the next
  // line asserts.
  auto [body, err] = testsupport::DecodeBody(post.Body);
  ASSERT_EQ(err, nullptr) << err->Error();
  // The whole body is compressed, unlike discovery pings, which are plain at the top level.
  EXPECT_EQ(body.Kind, testsupport::BodyKind::WholeCompressed);
  // Compares the names in order, so a reordered or extra top-level field also fails.
  EXPECT_EQ(body.Document.Names(), (std::vector<std::string>{"hostname", "key", "version", "agentStats"}));
  EXPECT_EQ(body.Document.Find("key")->Data, "key1");
  EXPECT_EQ(body.Document.Find("version")->Data, "6.0.0.381");
  const testsupport::BsonElement* stats = body.Document.Find("agentStats");
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->Children.Names().front(), "uptime");
  EXPECT_NE(stats->Children.Find("memory"), nullptr);
}

}  // namespace
}  // namespace agente2e
