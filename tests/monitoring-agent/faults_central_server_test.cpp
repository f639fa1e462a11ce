// The running agent against a failing central server: refused connections, answers that never come, error
// statuses, garbage and truncated answers, connections closed mid-answer, a server slow to accept. The cycle goes
// on at its period, the monitor keeps collecting, a failed fetch costs only its cycle, a failed post drops its
// payload without retrying it, nothing logged names a URL or the key, and everything resumes with the server.
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/monitoring-agent/faults_fixture.h"

namespace agente2e {
namespace {

using testsupport::ScriptedResponse;
using Action = testsupport::ScriptedResponse::Action;

// Past the agent's 40-second request time limit, with room for a loaded machine.
constexpr vantrel::Duration kPastRequestLimit = std::chrono::seconds(90);

std::string AValidDocument() { return testsupport::ConfDocument(ConfJson(1000)); }

// A document the agent cannot decode: the first half of a valid one, sent as a whole answer.
std::string HalfADocument() {
  const std::string whole = AValidDocument();
  return whole.substr(0, whole.size() / 2);
}

// The cause logged after a "Failed to fetch Conf" line (the line after it), one per failed fetch.
std::vector<std::string> FetchFailureCauses(const testsupport::ChildUnderTest& agent) {
  const std::vector<std::string> lines = agent.StderrLines();
  std::vector<std::string> causes;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].ends_with("] Failed to fetch Conf")) causes.push_back(lines[i + 1]);
  }
  return causes;
}

using CentralServerFaults = AgentWithHostEndToEnd;

TEST_F(CentralServerFaults, ARefusingServerCostsItsCyclesAndEverythingResumesWithIt) {
  auto agent = StartWithHost();
  ASSERT_TRUE(AwaitRunning()) << agent->Stderr();

  server_->Refuse(true);
  const size_t collected = Collections();
  // The fetches fail a cycle apart; the database list, the status batch (every 10 seconds) and the agent-log
  // batches fail to post and are dropped.
  ASSERT_TRUE(agent->AwaitStderr("] Failed to fetch Conf", kLimit, 3)) << agent->Stderr();
  ASSERT_TRUE(agent->AwaitStderr("] Failure sending ping to Server.", kLimit)) << agent->Stderr();
  ASSERT_TRUE(agent->AwaitStderr("] Failure sending metrics status ping to Server.", kLimit)) << agent->Stderr();
  ASSERT_TRUE(agent->AwaitStderr("] Error sending batch of agent log messages", kLimit)) << agent->Stderr();
  EXPECT_TRUE(host_->WaitForCommands("serverStatus", collected + 3, kLimit));

  server_->ClearRequests();
  server_->Refuse(false);
  EXPECT_TRUE(AwaitFetches(2));
  EXPECT_TRUE(AwaitRequestsTo(kListDatabasesPath, 1));
  EXPECT_TRUE(AwaitRequestsTo(kStatusPath, 1));
  EXPECT_TRUE(AwaitShipped("Received new configuration"));
  ASSERT_EQ(Stop(*agent), 0);

  for (const std::string& cause : FetchFailureCauses(*agent)) {
    EXPECT_TRUE(cause.starts_with("Failure getting conf. Op: Get Err: ")) << cause;
  }
  // A failed fetch does not stretch the one-second period of the document in force.
  for (const std::string& line : agent->StderrLinesContaining("] Done. ")) {
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(\] Done\. (Sleeping for \d{1,4}ms\.\.\.|Not sleeping\.)$)")))
        << line;
  }
  EXPECT_EQ(agent->StderrLinesContaining("Starting monitoring of").size(), 1u);
  EXPECT_EQ(agent->StderrLinesContaining("Stopping monitoring of").size(), 0u);
  EXPECT_EQ(LinesLeakingRequests(*agent), std::vector<std::string>{});
}

TEST_F(CentralServerFaults, AServerSlowToAcceptDelaysTheRequestsWithoutFailingThem) {
  auto agent = StartWithHost();
  ASSERT_TRUE(AwaitRunning()) << agent->Stderr();

  server_->SetAcceptDelay(std::chrono::seconds(3));
  const size_t fetches = server_->RequestsTo(kConfPath).size();
  const size_t posts = server_->RequestsTo(kListDatabasesPath).size();
  const size_t shipped = server_->RequestsTo(kAgentLogPath).size();
  ASSERT_TRUE(AwaitFetches(fetches + 2));
  ASSERT_TRUE(AwaitRequestsTo(kListDatabasesPath, posts + 2));
  ASSERT_TRUE(AwaitRequestsTo(kAgentLogPath, shipped + 2));
  server_->SetAcceptDelay(vantrel::Duration::zero());
  ASSERT_TRUE(AwaitFetches(server_->RequestsTo(kConfPath).size() + 1));
  ASSERT_EQ(Stop(*agent), 0);

  EXPECT_EQ(agent->StderrLinesContaining("[agent.error]").size(), 0u) << agent->Stderr();
  EXPECT_EQ(agent->StderrLinesContaining("] Failure sending").size(), 0u) << agent->Stderr();
  EXPECT_EQ(agent->StderrLinesContaining("] Error sending batch").size(), 0u) << agent->Stderr();
}

// A fetch that gets no answer ends at the request time limit; meanwhile the monitor collects and posts.
TEST_F(CentralServerFaults, AFetchWithoutAnAnswerEndsAtTheTimeLimitWhileTheMonitorGoesOn) {
  auto agent = StartWithHost();
  ASSERT_TRUE(AwaitRunning()) << agent->Stderr();

  server_->QueueResponses(kConfPath, {ScriptedResponse::Hanging()});
  const size_t fetches = server_->RequestsTo(kConfPath).size();
  ASSERT_TRUE(AwaitFetches(fetches + 1));
  const size_t posts = server_->RequestsTo(kListDatabasesPath).size();
  const size_t statusPosts = server_->RequestsTo(kStatusPath).size();
  const size_t collected = Collections();
  ASSERT_TRUE(agent->AwaitStderr("] Failed to fetch Conf", kPastRequestLimit)) << agent->Stderr();
  EXPECT_GE(server_->RequestsTo(kListDatabasesPath).size(), posts + 10);
  EXPECT_GE(server_->RequestsTo(kStatusPath).size(), statusPosts + 2);
  EXPECT_GE(Collections(), collected + 10);

  ASSERT_TRUE(AwaitFetches(fetches + 3));
  ASSERT_EQ(Stop(*agent), 0);
  // The hung fetch held the cycle until its time limit (the cycle's period is a second); then the cycles went on.
  const std::vector<testsupport::RecordedRequest> fetched = server_->RequestsTo(kConfPath);
  EXPECT_GE(fetched[fetches + 1].ReceivedAt - fetched[fetches].ReceivedAt, std::chrono::seconds(30));
  const std::vector<std::string> causes = FetchFailureCauses(*agent);
  ASSERT_EQ(causes.size(), 1u) << agent->Stderr();
  EXPECT_TRUE(causes[0].starts_with("Failure getting conf. Op: Get Err: ")) << causes[0];
  EXPECT_NE(causes[0].find("imed out"), std::string::npos) << causes[0];
  EXPECT_EQ(LinesLeakingRequests(*agent), std::vector<std::string>{});
}

// Posts that get no answer end at the request time limit, their payloads dropped; then posting resumes.
TEST_F(CentralServerFaults, PostsWithoutAnAnswerEndAtTheTimeLimitAndPostingResumes) {
  auto agent = StartWithHost();
  ASSERT_TRUE(AwaitRunning()) << agent->Stderr();

  for (const std::string& path : {kListDatabasesPath, kStatusPath, kAgentLogPath}) {
    server_->QueueResponses(path, {ScriptedResponse::Hanging()});
  }
  const size_t posts = server_->RequestsTo(kListDatabasesPath).size();
  const size_t statusPosts = server_->RequestsTo(kStatusPath).size();
  const size_t shipped = server_->RequestsTo(kAgentLogPath).size();
  ASSERT_TRUE(agent->AwaitStderr("] Error sending batch of agent log messages", kPastRequestLimit))
      << agent->Stderr();
  ASSERT_TRUE(agent->AwaitStderr("] Failure sending metrics status ping to Server.", kPastRequestLimit))
      << agent->Stderr();
  ASSERT_TRUE(agent->AwaitStderr("] Failure sending ping to Server.", kPastRequestLimit)) << agent->Stderr();

  ASSERT_TRUE(AwaitRequestsTo(kAgentLogPath, shipped + 3));
  ASSERT_TRUE(AwaitRequestsTo(kListDatabasesPath, posts + 3));
  ASSERT_TRUE(AwaitRequestsTo(kStatusPath, statusPosts + 2));
  const size_t fetches = server_->RequestsTo(kConfPath).size();
  ASSERT_TRUE(AwaitFetches(fetches + 2));
  ASSERT_EQ(Stop(*agent), 0);

  for (const char* failure : {"] Error sending batch of agent log messages",
                              "] Failure sending metrics status ping to Server.", "] Failure sending ping to Server."}) {
    const std::vector<std::string> lines = agent->StderrLinesContaining(failure);
    EXPECT_EQ(lines.size(), 1u) << failure;
  }
  EXPECT_EQ(RepeatedAgentLogPosts(), 0u);
  EXPECT_EQ(LinesLeakingRequests(*agent), std::vector<std::string>{});
}

struct FetchFault {
  std::string name;
  ScriptedResponse response;
  // The start of the cause logged under "Failed to fetch Conf".
  std::string cause;
};

// gtest names the cases by their name, never by their bytes.
void PrintTo(const FetchFault& fault, std::ostream* out) { *out << fault.name; }

class FetchFaults : public AgentWithHostEndToEnd, public ::testing::WithParamInterface<FetchFault> {};

// Two fetches fail; each costs its cycle only, and the next document is adopted as usual.
TEST_P(FetchFaults, CostOneCycleEach) {
  auto agent = StartWithHost();
  ASSERT_TRUE(AwaitRunning()) << agent->Stderr();

  server_->QueueResponses(kConfPath, {GetParam().response, GetParam().response});
  const size_t collected = Collections();
  ASSERT_TRUE(agent->AwaitStderr("] Failed to fetch Conf", kLimit, 2)) << agent->Stderr();
  const size_t received = agent->StderrLinesContaining("] Received new configuration").size();
  ASSERT_TRUE(agent->AwaitStderr("] Received new configuration", kLimit, received + 2)) << agent->Stderr();
  EXPECT_TRUE(host_->WaitForCommands("serverStatus", collected + 2, kLimit));
  ASSERT_EQ(Stop(*agent), 0);

  const std::vector<std::string> causes = FetchFailureCauses(*agent);
  ASSERT_EQ(causes.size(), 2u) << agent->Stderr();
  for (const std::string& cause : causes) EXPECT_TRUE(cause.starts_with(GetParam().cause)) << cause;
  EXPECT_EQ(agent->StderrLinesContaining("Starting monitoring of").size(), 1u);
  EXPECT_EQ(agent->StderrLinesContaining("Stopping monitoring of").size(), 0u);
  EXPECT_EQ(LinesLeakingRequests(*agent), std::vector<std::string>{});
}

ScriptedResponse Document200(std::string body) {
  ScriptedResponse response = ScriptedResponse::WithStatus(200, std::move(body));
  response.ExtraHeaders.emplace_back("Content-Type", "application/octet-stream");
  return response;
}

INSTANTIATE_TEST_SUITE_P(
    CentralServer, FetchFaults,
    ::testing::Values(
        FetchFault{"ServiceUnavailable", ScriptedResponse::WithStatus(503, "try later"),
                   "Unexpected conf response from server: `Response Status: 503 Service Unavailable Err: `"},
        FetchFault{"InternalError", ScriptedResponse::WithStatus(500),
                   "Unexpected conf response from server: `Response Status: 500 Internal Server Error Err: `"},
        FetchFault{"GarbageBody", Document200("<html>not a document</html>"), "Failure parsing Conf BSON. Err: `"},
        FetchFault{"HalfADocument", Document200(HalfADocument()), "Failure parsing Conf BSON. Err: `"},
        FetchFault{"ClosedMidBody", ScriptedResponse::Failing(Action::CloseMidBody, AValidDocument()),
                   "Failure reading conf response body. Err: `"},
        FetchFault{"ResetMidBody", ScriptedResponse::Failing(Action::ResetMidBody, AValidDocument()),
                   "Failure reading conf response body. Err: `"},
        FetchFault{"ClosedWithoutAnswer", ScriptedResponse::Failing(Action::Close),
                   "Failure getting conf. Op: Get Err: "},
        FetchFault{"ResetWithoutAnswer", ScriptedResponse::Failing(Action::Reset),
                   "Failure getting conf. Op: Get Err: "},
        FetchFault{"NotHttp", ScriptedResponse::RawBytes("garbage that is no answer\r\n\r\n"),
                   "Failure getting conf. Op: Get Err: "}),
    [](const ::testing::TestParamInfo<FetchFault>& info) { return info.param.name; });

struct PostFault {
  std::string name;
  ScriptedResponse response;
  // Whether the post counts as delivered; otherwise the start of the cause logged with the failure.
  bool delivered = false;
  std::string cause;
};

void PrintTo(const PostFault& fault, std::ostream* out) { *out << fault.name; }

class PostFaults : public AgentWithHostEndToEnd, public ::testing::WithParamInterface<PostFault> {};

// Two database list posts and two agent-log posts meet the fault: an answer of any status counts as delivered,
// a broken one drops the payload; nothing is sent again, and the next posts go out as usual.
TEST_P(PostFaults, DropOrDeliverAndPostingGoesOn) {
  auto agent = StartWithHost();
  ASSERT_TRUE(AwaitRunning()) << agent->Stderr();

  const size_t posts = server_->RequestsTo(kListDatabasesPath).size();
  const size_t shipped = server_->RequestsTo(kAgentLogPath).size();
  for (const std::string& path : {kListDatabasesPath, kAgentLogPath}) {
    server_->QueueResponses(path, {GetParam().response, GetParam().response});
  }
  ASSERT_TRUE(AwaitRequestsTo(kListDatabasesPath, posts + 4)) << agent->Stderr();
  ASSERT_TRUE(AwaitRequestsTo(kAgentLogPath, shipped + 4)) << agent->Stderr();
  ASSERT_TRUE(AwaitShipped("Received new configuration"));
  ASSERT_EQ(Stop(*agent), 0);

  const std::vector<std::string> consumerFailures = agent->StderrLinesContaining("] Failure sending ping to Server.");
  const std::vector<std::string> shippingFailures =
      agent->StderrLinesContaining("] Error sending batch of agent log messages");
  if (GetParam().delivered) {
    EXPECT_EQ(consumerFailures, std::vector<std::string>{});
    EXPECT_EQ(shippingFailures, std::vector<std::string>{});
  } else {
    EXPECT_EQ(consumerFailures.size(), 2u) << agent->Stderr();
    EXPECT_EQ(shippingFailures.size(), 2u) << agent->Stderr();
    const std::vector<std::string> lines = agent->StderrLines();
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].ends_with("] Failure sending ping to Server.") ||
          lines[i].ends_with("] Error sending batch of agent log messages")) {
        EXPECT_TRUE(lines[i + 1].starts_with(GetParam().cause)) << lines[i + 1];
      }
    }
  }
  EXPECT_EQ(RepeatedAgentLogPosts(), 0u);
  EXPECT_EQ(agent->StderrLinesContaining("Failed to fetch Conf").size(), 0u);
  EXPECT_EQ(LinesLeakingRequests(*agent), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    CentralServer, PostFaults,
    ::testing::Values(
        PostFault{"InternalError", ScriptedResponse::WithStatus(500), true, ""},
        PostFault{"ServiceUnavailable", ScriptedResponse::WithStatus(503, "try later"), true, ""},
        PostFault{"GarbageBody", ScriptedResponse::WithStatus(200, std::string("\x00\xff garbage", 10)), true, ""},
        PostFault{"ClosedMidBody", ScriptedResponse::Failing(Action::CloseMidBody, "an answer cut short"), false,
                  "Error reading response body. Err: Response Status: 200 OK Err: "},
        PostFault{"ResetMidBody", ScriptedResponse::Failing(Action::ResetMidBody, "an answer cut short"), false,
                  "Error reading response body. Err: Response Status: 200 OK Err: "},
        PostFault{"ClosedWithoutAnswer", ScriptedResponse::Failing(Action::Close), false,
                  "Failure sending ping to Server. Op: Post Err: "},
        PostFault{"ResetWithoutAnswer", ScriptedResponse::Failing(Action::Reset), false,
                  "Failure sending ping to Server. Op: Post Err: "},
        PostFault{"NotHttp", ScriptedResponse::RawBytes("garbage that is no answer\r\n\r\n"), false,
                  "Failure sending ping to Server. Op: Post Err: "}),
    [](const ::testing::TestParamInfo<PostFault>& info) { return info.param.name; });

}  // namespace
}  // namespace agente2e
