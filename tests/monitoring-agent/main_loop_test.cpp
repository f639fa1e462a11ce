// The main loop through the built agent: the fetch's URL and query, requests through a SOCKS proxy, the period after
// a failed fetch, the cycle spacing of collectionInterval, log-level changes, the line format on standard error, and
// the profiling endpoint.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "monitoring-agent/components/link/http_client.h"
#include "monitoring-agent/components/process/process_stats.h"
#include "monitoring-agent/components/settings/agent_params.h"
#include "tests/monitoring-agent/agent_fixture.h"
#include "tests/support/socks_proxy.h"

namespace agente2e {
namespace {

// Splits the recorded request's raw query into name/value pairs in the order they arrived, so the
// tests can check names and values by position.
std::vector<std::pair<std::string, std::string>> QueryOf(const testsupport::RecordedRequest& request) {
  return testsupport::SplitQuery(request.RawQuery);
}

TEST_F(AgentEndToEnd, FetchesTheDocumentWithTheAgentQuery) {
  auto agent = StartAgent();
  // Two fetches give a second request to compare with the first: within one process the whole
  // query stays the same, session key included.
  ASSERT_TRUE(AwaitFetches(2));
  ASSERT_EQ(Stop(*agent), 0);

  const std::vector<testsupport::RecordedRequest> fetches = server_->RequestsTo(kConfPath);
  const testsupport::RecordedRequest& fetch = fetches[0];
  EXPECT_EQ(fetch.Method, "GET");
  EXPECT_EQ(fetch.BasicCredentials(), std::make_optional(std::make_pair(std::string("group1"), std::string("key1"))));
  const auto query = QueryOf(fetch);
  // Six parameters in a fixed order: am, ah, ahs, av, sk, sv. When the count differs, the raw
  // query is printed.
  ASSERT_EQ(query.size(), 6u) << fetch.RawQuery;
  EXPECT_EQ(query[0], std::make_pair(std::string("am"), std::string("true")));
  // Only the name of the second parameter is checked; its value is not pinned here.
  EXPECT_EQ(query[1].first, "ah");
  EXPECT_EQ(query[2], std::make_pair(std::string("ahs"), components::QueryEscape(components::getHostname())));
  EXPECT_EQ(query[3], std::make_pair(std::string("av"), std::string("6.0.0.381")));
  EXPECT_EQ(query[4].first, "sk");
  // The session key must be exactly 32 lowercase hexadecimal characters.
  EXPECT_TRUE(std::regex_match(query[4].second, std::regex("[0-9a-f]{32}"))) << query[4].second;
  EXPECT_EQ(query[5], std::make_pair(std::string("sv"), components::SourceRevision()));
  // The second fetch repeats the first query, so the session key is drawn once per process, not
  // once per cycle.
  EXPECT_EQ(fetches[1].RawQuery, fetch.RawQuery);

  // A new process draws a new session key.
  auto second = StartAgent();
  // The fetch count was taken after the first agent stopped, so this waits for the first fetch of
  // the new process.
  ASSERT_TRUE(AwaitFetches(fetches.size() + 1));
  ASSERT_EQ(Stop(*second), 0);
  // The newest recorded fetch belongs to the second process. Its index 4 is the sk value.
  EXPECT_NE(QueryOf(server_->RequestsTo(kConfPath).back())[4].second, query[4].second);
}

TEST_F(AgentEndToEnd, EveryRequestGoesThroughASocksProxyGivenOnTheCommandLine) {
  auto socks = testsupport::SocksProxy::Start();
  // The test is skipped, not failed, when the proxy helper cannot run here. A start-up error after
  // that is a failure.
  if (!socks->Installed) GTEST_SKIP() << socks->SkipReason;
  ASSERT_EQ(socks->Error, "");
  // The proxy goes in as a command-line flag, not as a settings line. That is why it is the second
  // argument.
  auto agent = StartAgent({}, {"-httpProxy", vantrel::Sprintf("socks5h://127.0.0.1:%d", socks->Port)});
  ASSERT_TRUE(AwaitFetches(2));
  ASSERT_EQ(Stop(*agent), 0);

  // The proxy logs each connection it makes before the request can arrive.
  const uint64_t connections = server_->Connections();
  const std::string output = socks->Output();
  const std::string line = vantrel::Sprintf("connected to 127.0.0.1:%d\n", server_->Port());
  size_t through_proxy = 0;
  // Counts each occurrence of the proxy's connect line for the fake server's port. Searching again
  // from at + 1 moves past the match just found.
  for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) ++through_proxy;
  EXPECT_GE(connections, 2u);
  // Equal counts mean every connection the server accepted came through the proxy and none came
  // directly.
  EXPECT_EQ(through_proxy, connections) << output;
}

TEST_F(AgentEndToEnd, AManagedAgentSaysSoInTheQuery) {
  // The environment variable adds an mf parameter, which makes seven. It lands at index 4, ahead
  // of sk and sv.
  auto agent = StartAgent({}, {}, {{"MANAGED_AGENT", "kube"}});
  ASSERT_TRUE(AwaitFetches(1));
  ASSERT_EQ(Stop(*agent), 0);
  const auto query = QueryOf(server_->RequestsTo(kConfPath)[0]);
  ASSERT_EQ(query.size(), 7u);
  EXPECT_EQ(query[4], std::make_pair(std::string("mf"), std::string("kube")));
  // The logout query lacks the leading am pair, so the same mf pair sits one place earlier, at
  // index 3.
  EXPECT_EQ(QueryOf(server_->RequestsTo(kLogoutPath)[0])[3], query[4]);
}

TEST_F(AgentEndToEnd, AFailedFetchBringsTheNextCycleSooner) {
  // Every conf fetch is answered with 500, so every cycle fails.
  server_->SetResponse(kConfPath, testsupport::ScriptedResponse::WithStatus(500));
  auto agent = StartAgent();
  // Waits for the end of the first cycle, which logs how long it will sleep.
  ASSERT_TRUE(agent->AwaitStderr("Done. Sleeping for", kLimit)) << agent->Stderr();
  ASSERT_EQ(Stop(*agent), 0);

  const std::vector<std::string> lines = agent->StderrLines();
  const auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    // The failure record is matched by its logger, source file and function, and by its ending.
    return line.find("] [agent.error] [monitoring/agent.cpp:Iterate:") != std::string::npos &&
           line.ends_with("] Failed to fetch Conf");
  });
  ASSERT_NE(failed, lines.end()) << agent->Stderr();
  ASSERT_NE(failed + 1, lines.end());
  // The line after the record is the first line of the error, followed by a stack-style line that
  // starts with a tab and "at".
  EXPECT_EQ(*(failed + 1), "Unexpected conf response from server: `Response Status: 500 Internal Server Error Err: `");
  EXPECT_TRUE((failed + 2)->starts_with("\tat ")) << *(failed + 2);
  // 27.5 seconds less what the cycle took: a few milliseconds, a few seconds on a loaded machine, and still far
  // below a full interval.
  const std::vector<std::string> done = agent->StderrLinesContaining("] Done. Sleeping for ");
  ASSERT_EQ(done.size(), 1u) << agent->Stderr();
  std::smatch seconds;
  ASSERT_TRUE(std::regex_search(done[0], seconds, std::regex(R"(Sleeping for (\d+)s\.\.\.$)"))) << done[0];
  // The sleep is printed in whole seconds, so 27.5 shows as at most 27. The lower bound of 17
  // allows up to about ten seconds of cycle time.
  EXPECT_GE(std::stoi(seconds[1]), 17) << done[0];
  EXPECT_LE(std::stoi(seconds[1]), 27) << done[0];
  // Only one fetch took place: the shortened sleep still outlasts the time until Stop.
  EXPECT_EQ(server_->RequestsTo(kConfPath).size(), 1u);
}

TEST_F(AgentEndToEnd, CollectionIntervalSpacesTheCycles) {
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitFetches(3));
  ASSERT_EQ(Stop(*agent), 0);

  const std::vector<testsupport::RecordedRequest> fetches = server_->RequestsTo(kConfPath);
  for (size_t i = 1; i < fetches.size(); ++i) {
    // A lower bound with slack, so timer and scheduling jitter between cycles cannot fail the
    // test.
    EXPECT_GE(fetches[i].ReceivedAt - fetches[i - 1].ReceivedAt, 800ms);
  }
  const std::vector<std::string> done = agent->StderrLinesContaining("] Done. Sleeping for ");
  ASSERT_GE(done.size(), 2u);
  for (const std::string& line : done) {
    // After a successful cycle the sleep is printed in milliseconds with three or four digits,
    // unlike the whole seconds printed after a failure.
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(\] Done\. Sleeping for \d{3,4}ms\.\.\.$)"))) << line;
  }
}

TEST_F(AgentEndToEnd, TheDocumentSetsTheLogLevel) {
  // The documents are served in turn: two at debug, then one at warn. Waiting for four fetches
  // ensures the warn document has been applied and a later cycle has started.
  ServeConf({ConfJson(1000, "debug"), ConfJson(1000, "debug"), ConfJson(1000, "warn")});
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitFetches(4));
  ASSERT_EQ(Stop(*agent), 0);

  const std::vector<std::string> lines = agent->StderrLines();
  // Returns the position of the first line that contains the text, or lines.size() when none does.
  // The ASSERT_LT checks that follow rely on that.
  const auto index = [&](std::string_view text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& line) { return line.find(text) != std::string::npos; }) -
           lines.begin();
  };
  // The switch to debug is logged at warn level by syncConfOptions, so it shows whatever level is
  // in force.
  const auto toDebug = index("] [agent.warn] [monitoring/agent.cpp:syncConfOptions:");
  ASSERT_LT(toDebug, static_cast<long>(lines.size())) << agent->Stderr();
  EXPECT_TRUE(lines[toDebug].ends_with("Updating log level to `debug`")) << lines[toDebug];
  // Before the change no debug records; after it the cycle's own and the document's debug rendering.
  EXPECT_GT(index("] [agent.debug] "), toDebug);
  // Exactly two of each: only the cycles running while debug is in force log these records.
  EXPECT_EQ(agent->StderrLinesContaining("] Beginning main loop.").size(), 2u) << agent->Stderr();
  EXPECT_EQ(agent->StderrLinesContaining("] Conf{assigned 1 out of 1 plus 0 chunk monitor(s); ASSIGNMENTS=").size(),
            2u);
  const auto toWarn = index("] Updating log level to `warn`");
  ASSERT_LT(toWarn, static_cast<long>(lines.size())) << agent->Stderr();
  // From the change to warn on, neither info nor debug records of the cycle, which made the change. Another thread
  // (the log shipping, its HTTP client) may have passed its level check while the change was being logged, so each
  // of its loggers can still show one such record.
  std::map<std::string, int> racingRecords;
  for (size_t i = toWarn + 1; i < lines.size(); ++i) {
    // Captures the logger name from the second bracketed field of any record at info or debug
    // level.
    static const std::regex belowWarn(R"(^\[[^\]]*\] \[([^\]]*)\.(info|debug)\] )");
    std::smatch match;
    if (!std::regex_search(lines[i], match, belowWarn)) continue;
    const std::string logger = match[1];
    // After the switch to warn, no logger whose name starts with "agent" may log below warn.
    EXPECT_FALSE(logger.starts_with("agent")) << lines[i];
    // Any other logger may show at most one such record, the one that raced the level change.
    EXPECT_EQ(++racingRecords[logger], 1) << agent->Stderr();
  }
}

TEST_F(AgentEndToEnd, TheCommandLineSetsTheStartingLevel) {
  // The document's empty level leaves the level from the command line in place.
  ServeConf({ConfJson(1000, "")});
  auto agent = StartAgent({}, {"-loglevel", "DEBUG"});
  ASSERT_TRUE(AwaitFetches(2));
  ASSERT_EQ(Stop(*agent), 0);
  EXPECT_GE(agent->StderrLinesContaining("] [agent.debug] [monitoring/agent.cpp:RunCycle:").size(), 1u);
  // With no level in the document, no change is ever logged.
  EXPECT_TRUE(agent->StderrLinesContaining("Updating log level").empty());
}

TEST_F(AgentEndToEnd, StandardErrorHoldsOnlyLogLines) {
  auto agent = StartAgent({}, {"-loglevel", "debug"});
  ASSERT_TRUE(AwaitFetches(2));
  ASSERT_EQ(Stop(*agent), 0);
  const std::vector<std::string> lines = agent->StderrLines();
  ASSERT_GE(lines.size(), 5u);
  // Every line on standard error must belong to a log record. The helper returns the lines that do
  // not.
  EXPECT_EQ(testsupport::LinesOutsideLogRecords(lines), std::vector<std::string>{});
  const std::vector<std::string> starting = agent->StderrLinesContaining("Starting monitoring agent version");
  ASSERT_EQ(starting.size(), 1u);
  // A bracketed timestamp with milliseconds, the logger, then source file, function and line, and
  // finally the version with a 40-digit hex revision.
  EXPECT_TRUE(
      std::regex_match(starting[0], std::regex(R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\] \[agent\.console\.info\] )"
                                               R"(\[monitoring-agent/main\.cpp:main:\d+\] Starting monitoring agent )"
                                               R"(version 6\.0\.0\.381 [0-9a-f]{40})")))
      << starting[0];
}

// One GET over the agent's own HTTP client.
std::shared_ptr<const components::HttpResponse> Get(const std::string& url) {
  components::HttpClientConfig config;
  config.Timeout = 10s;
  config.Logger.Prefix = "test";
  auto [client, err] = components::HttpClient::New(config);
  // A client that cannot be built yields null, just as a failed request yields no response. The
  // tests read null as "nothing answered".
  if (err) return nullptr;
  components::HttpRequest request;
  request.Url = url;
  return client->Do(request).Response;
}

TEST_F(AgentEndToEnd, TheProfilingEndpointServesTheAgentsMetrics) {
  // A loopback port with no listener at the moment, left free for the profiling endpoint to take.
  const std::string address = "127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort());
  // These are settings lines, not command-line flags. Here the switch is given as 1; compare
  // "true" and "yes" in the tests below.
  auto agent = StartAgent({"httpPprofEnabled=1", "httpPprofHostAddress=" + address});
  // Two fetches show the agent is running and has completed at least one cycle, so the metrics
  // include a rounds entry.
  ASSERT_TRUE(AwaitFetches(2));

  const auto metrics = Get("http://" + address + "/debug/metrics");
  ASSERT_NE(metrics, nullptr);
  EXPECT_EQ(metrics->StatusCode, 200);
  EXPECT_NE(metrics->Body.find("{Metric:rounds "), std::string::npos) << metrics->Body;
  const auto threads = Get("http://" + address + "/debug/threads");
  ASSERT_NE(threads, nullptr);
  // The thread listing must include a thread named profiling.
  EXPECT_NE(threads->Body.find(" profiling\n"), std::string::npos) << threads->Body;
  EXPECT_EQ(Stop(*agent), 0);
}

TEST_F(AgentEndToEnd, ATakenProfilingPortIsLoggedAndTheAgentRunsOn) {
  // The fake server already holds this port, so the profiler's bind must fail.
  const std::string address = "127.0.0.1:" + std::to_string(server_->Port());
  auto agent = StartAgent({"httpPprofEnabled=true", "httpPprofHostAddress=" + address});
  // The bind failure shows up on the profiler's start line, logged at info, with the address given
  // twice.
  ASSERT_TRUE(agent->AwaitStderr("Starting HTTP profiler on", kLimit));
  ASSERT_TRUE(AwaitFetches(2));
  EXPECT_EQ(Stop(*agent), 0);
  const std::vector<std::string> lines = agent->StderrLinesContaining("Starting HTTP profiler on");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] [agent.info] [process/profiling_endpoint.cpp:"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("] Starting HTTP profiler on " + address + ": listen tcp " + address +
                                 ": bind: Address already in use"))
      << lines[0];
}

TEST_F(AgentEndToEnd, AProfilingSwitchThatIsNotABooleanLeavesTheEndpointOff) {
  const std::string address = "127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort());
  // "yes" is not taken as a boolean, so the endpoint stays off and the request below gets no
  // response.
  auto agent = StartAgent({"httpPprofEnabled=yes", "httpPprofHostAddress=" + address});
  ASSERT_TRUE(AwaitFetches(2));
  EXPECT_EQ(Get("http://" + address + "/debug/"), nullptr);
  EXPECT_EQ(Stop(*agent), 0);
}

}  // namespace
}  // namespace agente2e
