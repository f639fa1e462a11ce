// The fixture of the end-to-end tests: a fake central server on loopback serving configuration documents, a
// sandbox directory with the settings file, and the built agent started against them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/fake_central_server.h"
#include "vantrel/worker.h"

namespace agente2e {

using namespace std::chrono_literals;

// Generous limits for what normally takes milliseconds: a loaded machine must not fail the tests.
inline constexpr vantrel::Duration kLimit = std::chrono::seconds(30);

inline const std::string kConfPath = "/conf/v5/group1";
inline const std::string kLogoutPath = "/conf/v5/group1/logout";

// A configuration document assigning one host, with the given cycle period and log level.
inline std::string ConfJson(int64_t collectionIntervalMillis, std::string_view agentLogLevel = "info",
                            int64_t factor = 1) {
  return vantrel::Sprintf(
      R"({"registry": {"db1.local:24500": {"id": "db1.local:24500", "hostname": "db1.local", "port": 24500,
            "types": [], "status": "ACTIVE"}},
          "assignments": ["db1.local:24500"], "chunks": [],
          "options": {"agentLogLevel": "%s", "collectionIntervalFactor": %d, "collectionInterval": %d,
            "primary": false, "intervals": {"metrics": 60000, "dbstats": 600000}}})",
      agentLogLevel, factor, collectionIntervalMillis);
}

// What the agent holds across the rounds of a fault: its threads and its descriptors other than sockets, the
// lowest of the samples taken (what a moment's work holds does not count, while a leak raises every later
// sample), and the most sockets to the failing peer seen in any sample.
struct Footprint {
  size_t threads = SIZE_MAX;
  size_t otherDescriptors = SIZE_MAX;
  size_t socketsToPeer = 0;

  void Sample(const testsupport::ChildUnderTest& agent, int peerPort) {
    threads = std::min(threads, agent.Threads());
    otherDescriptors = std::min(otherDescriptors, agent.OpenDescriptorsOtherThanSockets());
    socketsToPeer = std::max(socketsToPeer, agent.SocketsToPort(peerPort));
  }
};

// A host's sessions share a pool of at most eight connections; a collection that leaked its connection to the
// failing peer would pass that within the rounds the tests wait for.
inline constexpr size_t kMostSocketsToAPeer = 8;

inline void ExpectNoGrowth(const Footprint& before, const Footprint& after) {
  // On fibers a worker is no thread: only the pool for blocking calls comes and goes with demand.
  const size_t threadSlack = vantrel::kWorkersAreFibers ? vantrel::kMostBlockingCallThreads : 1;
  EXPECT_LE(after.threads, before.threads + threadSlack) << "threads grew with the rounds";
  EXPECT_LE(after.otherDescriptors, before.otherDescriptors + 1) << "descriptors grew with the rounds";
  EXPECT_LE(std::max(before.socketsToPeer, after.socketsToPeer), kMostSocketsToAPeer);
}

class AgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [server, err] = testsupport::FakeCentralServer::Start();
    ASSERT_EQ(err, nullptr) << err->Error();
    server_ = std::move(server);
  }

  // Configuration documents for the fetches, in order; the last one repeats. Without them StartAgent serves
  // ConfJson(1000).
  void ServeConf(const std::vector<std::string>& jsonDocuments) {
    confServed_ = true;
    std::vector<std::string> documents;
    for (const std::string& json : jsonDocuments) documents.push_back(testsupport::ConfDocument(json));
    server_->QueueConf(documents);
  }

  // Starts the agent on the required settings plus these, with the proxy and managed-agent variables removed.
  std::unique_ptr<testsupport::ChildUnderTest> StartAgent(const std::vector<std::string>& settings = {},
                                                          std::vector<std::string> args = {},
                                                          testsupport::EnvironmentChanges environment = {}) {
    if (!confServed_) ServeConf({ConfJson(1000)});
    std::vector<std::string> lines = testsupport::AgentSandbox::RequiredSettings(server_->BaseUrl());
    lines.insert(lines.end(), settings.begin(), settings.end());
    sandbox_.WriteSettings(lines);
    args.insert(args.begin(), {"-conf", sandbox_.SettingsPath()});
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                             "ALL_PROXY", "all_proxy", "MANAGED_AGENT"}) {
      environment.emplace(name, std::nullopt);
    }
    std::string program = testsupport::AgentBinary();
    if (!launcher_.empty()) {
      args.insert(args.begin(), program);
      args.insert(args.begin(), launcher_.begin() + 1, launcher_.end());
      program = launcher_.front();
    }
    auto [child, err] = testsupport::ChildUnderTest::Start(program, std::move(args), environment);
    EXPECT_EQ(err, nullptr);
    return std::move(child);
  }

  // Waits until at least n configuration fetches have arrived.
  bool AwaitFetches(size_t n, vantrel::Duration limit = kLimit) const {
    return AwaitRequests([&] { return server_->RequestsTo(kConfPath).size() >= n; }, limit);
  }

  // Waits until at least n requests to path have arrived.
  bool AwaitRequestsTo(std::string_view path, size_t n, vantrel::Duration limit = kLimit) const {
    return AwaitRequests([&] { return server_->RequestsTo(path).size() >= n; }, limit);
  }

  // Waits until a shipped agent-log record's message contains text.
  bool AwaitShipped(std::string_view text, vantrel::Duration limit = kLimit) const {
    return AwaitRequests([&] { return !ShippedMessagesContaining(text).empty(); }, limit);
  }

  std::vector<std::string> ShippedMessagesContaining(std::string_view text) const {
    std::vector<std::string> found;
    for (const testsupport::BsonDocument& record : server_->AgentLogRecords()) {
      const testsupport::BsonElement* msg = record.Find("msg");
      if (msg != nullptr && msg->Data.find(text) != std::string::npos) found.push_back(msg->Data);
    }
    return found;
  }

  // Ends the agent with SIGTERM; its exit status.
  int Stop(testsupport::ChildUnderTest& agent) const {
    agent.Signal(SIGTERM);
    return agent.Wait(kLimit).value_or(-1);
  }

  std::unique_ptr<testsupport::FakeCentralServer> server_;
  testsupport::AgentSandbox sandbox_;
  // A command that StartAgent runs instead of the agent, with the agent's path and arguments after its own words
  // (the agent must end up with the process, through exec). Empty: the agent itself.
  std::vector<std::string> launcher_;

 private:
  bool confServed_ = false;

  // Re-checks done after every request the server records, up to limit.
  template <class Done>
  bool AwaitRequests(Done done, vantrel::Duration limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Counted before the check, so a request that arrives in between ends the wait at once.
      const size_t seen = server_->Requests().size();
      if (done()) return true;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= vantrel::Duration::zero()) return false;
      server_->WaitForRequests(seen + 1, std::chrono::duration_cast<vantrel::Duration>(left));
    }
  }
};

}  // namespace agente2e
