// The built agent when no thread can be started once it runs (a thread or memory limit): the monitors and the
// discovery that need new workers are logged and left out, the process and the monitors already running go on,
// and the next document starts what was left out. Thread starts are refused by the library failing_thread_start,
// preloaded into the agent, while the test's flag file exists; with workers on fibers no thread is started per
// worker, so this applies to threads only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/monitoring-agent/agent_fixture.h"
#include "tests/support/body_decoder.h"
#include "tests/support/failing_thread_start/failing_thread_start.h"
#include "tests/support/fake_db_presets.h"
#include "tests/support/fake_db_server.h"
#include "vantrel/worker.h"

namespace agente2e {
namespace {

const std::string kStatusPath = "/ping/v2/group1/metrics/status";
const std::string kDiscoveryPath = "/ping/v2/group1";

std::string Entry(const testsupport::FakeDbHost& host) {
  return vantrel::Sprintf(R"("%s": {"id": "%s", "hostname": "127.0.0.1", "port": %d, "types": [],
                                    "status": "ACTIVE"})",
                          host.Address(), host.Address(), host.Port());
}

// One-second cycles over the three hosts, the assigned ones monitored, discovery on when primary.
std::string Document(const std::vector<testsupport::FakeDbHost*>& hosts, size_t assigned, bool primary) {
  std::string registry, assignments;
  for (size_t i = 0; i < hosts.size(); ++i) {
    registry += (i == 0 ? "" : ", ") + Entry(*hosts[i]);
    if (i < assigned) assignments += (i == 0 ? "\"" : ", \"") + hosts[i]->Address() + "\"";
  }
  return vantrel::Sprintf(
      R"({"registry": {%s}, "assignments": [%s], "chunks": [],
          "options": {"agentLogLevel": "info", "collectionIntervalFactor": 1, "collectionInterval": 1000,
            "primary": %s, "intervals": {"metrics": 1000, "dbstats": 600000}}})",
      registry, assignments, primary ? "true" : "false");
}

class WorkerStartEndToEnd : public AgentEndToEnd {
 protected:
  // Whether some status-metrics post carries the host.
  bool StatusPostedFor(const testsupport::FakeDbHost& host) const {
    for (const testsupport::RecordedRequest& post : server_->RequestsTo(kStatusPath)) {
      auto [body, err] = testsupport::DecodeBody(post.Body);
      if (!err && body.Document.HostPath(host.Address()) != nullptr) return true;
    }
    return false;
  }

  testsupport::FakeDbServer db_;
};

TEST_F(WorkerStartEndToEnd, WhatCannotBeStartedIsLoggedLeftOutAndStartedWithALaterDocument) {
  if (vantrel::kWorkersAreFibers) GTEST_SKIP() << "Workers on fibers start no thread of their own.";
  std::vector<testsupport::FakeDbHost*> hosts;
  for (int i = 0; i < 3; ++i) {
    hosts.push_back(&db_.AddHost());
    hosts.back()->ActAs(testsupport::PresetFor(testsupport::FakeServerKind::kStandalone));
  }
  testsupport::FakeDbHost& first = *hosts[0];
  const std::string flag = sandbox_.Dir() + "/refuse-thread-starts";
  // Under AddressSanitizer the library comes before the sanitizer's runtime, which then must not insist on
  // coming first.
  const char* asanOptions = std::getenv("ASAN_OPTIONS");
  testsupport::EnvironmentChanges environment = {
      {"LD_PRELOAD", FAILING_THREAD_START_LIBRARY},
      {testsupport::kThreadStartFlagVariable, flag},
      {"ASAN_OPTIONS", std::string(asanOptions == nullptr ? "" : asanOptions) + ":verify_asan_link_order=0"}};

  ServeConf({Document(hosts, 1, false)});
  auto agent = StartAgent({}, {}, environment);
  ASSERT_TRUE(first.WaitForCommands("serverStatus", 1, kLimit)) << agent->Stderr();

  // From now on no thread can be started, and the document asks for two more monitors and for discovery.
  std::ofstream(flag).put('\n');
  server_->QueueConf({testsupport::ConfDocument(Document(hosts, 3, true))});
  for (size_t i = 1; i < hosts.size(); ++i) {
    ASSERT_TRUE(agent->AwaitStderr("Failure starting monitoring of `" + hosts[i]->Address() +
                                       "`. Will retry with the next configuration.",
                                   kLimit))
        << agent->Stderr();
  }
  ASSERT_TRUE(agent->AwaitStderr("Failure starting discovery. Will retry with the next configuration.", kLimit));
  EXPECT_FALSE(agent->StderrLinesContaining("Failure starting worker `session-holder`").empty());
  // The host monitored already goes on being collected, and more cycles fail the same way.
  const size_t collected = first.Commands("serverStatus").size();
  ASSERT_TRUE(first.WaitForCommands("serverStatus", collected + 2, kLimit));
  ASSERT_TRUE(agent->AwaitStderr("Failure starting discovery.", kLimit, 2));
  EXPECT_FALSE(agent->Ended());

  // Threads can be had again: the next document starts both monitors and discovery.
  ASSERT_EQ(std::remove(flag.c_str()), 0);
  for (size_t i = 1; i < hosts.size(); ++i) {
    ASSERT_TRUE(hosts[i]->WaitForCommands("serverStatus", 1, kLimit)) << agent->Stderr();
  }
  ASSERT_TRUE(AwaitRequestsTo(kDiscoveryPath, 1, kLimit));
  // Each monitor posts its status metrics every 10 seconds.
  const auto bothPosted = [&] { return StatusPostedFor(*hosts[1]) && StatusPostedFor(*hosts[2]); };
  for (size_t posts = server_->RequestsTo(kStatusPath).size(); !bothPosted();) {
    ASSERT_TRUE(AwaitRequestsTo(kStatusPath, ++posts, 3 * kLimit));
  }
  EXPECT_FALSE(agent->Ended());
  ASSERT_EQ(Stop(*agent), 0) << agent->Stderr();
  EXPECT_TRUE(agent->StderrLinesContaining("Fatal").empty()) << agent->Stderr();
}

}  // namespace
}  // namespace agente2e
