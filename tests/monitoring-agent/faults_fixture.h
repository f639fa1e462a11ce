// The fixture of the fault tests: the built agent against the fake central server with one assigned fake
// stand-alone database host, one-second cycles, the host's status metrics and database list collected every
// second, and the agent's log shipped every second. So within a few seconds there is a fetch, a database list
// post (through the shared consumer pool), a status batch (every 10 seconds) and an agent-log post to watch.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/monitoring-agent/agent_fixture.h"
#include "tests/support/fake_db_presets.h"
#include "tests/support/fake_db_server.h"

namespace agente2e {

inline const std::string kStatusPath = "/ping/v2/group1/metrics/status";
inline const std::string kListDatabasesPath = "/ping/v2/group1/listdatabases";
inline const std::string kAgentLogPath = "/agentlog/v3/catch/group1";

// A log file's lines other than its header records.
inline std::vector<std::string> WithoutHeader(const std::vector<std::string>& lines) {
  std::vector<std::string> body;
  for (const std::string& line : lines) {
    if (line.find("] [header.info] [::0] ") == std::string::npos) body.push_back(line);
  }
  return body;
}

class AgentWithHostEndToEnd : public AgentEndToEnd {
 protected:
  void SetUp() override {
    AgentEndToEnd::SetUp();
    host_ = &db_.AddHost();
    host_->ActAs(testsupport::PresetFor(testsupport::FakeServerKind::kStandalone));
    ServeConf({Document()});
  }

  // One-second cycles assigning the fake host, with its status metrics and database list every second.
  std::string Document(std::string_view agentLogLevel = "info") const {
    const std::string key = host_->Address();
    return vantrel::Sprintf(
        R"({"registry": {"%s": {"id": "%s", "hostname": "127.0.0.1", "port": %d, "types": [], "status": "ACTIVE"}},
            "assignments": ["%s"], "chunks": [],
            "options": {"agentLogLevel": "%s", "collectionIntervalFactor": 1, "collectionInterval": 1000,
              "primary": false, "intervals": {"metrics": 1000, "listDatabases": 1000, "dbstats": 600000}}})",
        key, key, host_->Port(), key, agentLogLevel);
  }

  // The agent with the given settings added, shipping its log every second.
  std::unique_ptr<testsupport::ChildUnderTest> StartWithHost(std::vector<std::string> settings = {},
                                                             testsupport::EnvironmentChanges environment = {}) {
    settings.push_back("logNetworkInterval=1");
    return StartAgent(settings, {}, std::move(environment));
  }

  // Waits until the agent runs its cycle and its monitor: a fetch and a database list post.
  bool AwaitRunning() const { return AwaitFetches(1) && AwaitRequestsTo(kListDatabasesPath, 1); }

  size_t Collections() const { return host_->Commands("serverStatus").size(); }

  // Agent-log posts whose body equals an earlier one's: a batch sent twice.
  size_t RepeatedAgentLogPosts() const {
    std::set<std::string> bodies;
    size_t repeated = 0;
    for (const testsupport::RecordedRequest& request : server_->RequestsTo(kAgentLogPath)) {
      repeated += bodies.insert(request.Body).second ? 0 : 1;
    }
    return repeated;
  }

  // Lines of standard error that name a path of the central server or the API key.
  std::vector<std::string> LinesLeakingRequests(const testsupport::ChildUnderTest& agent) const {
    std::vector<std::string> leaking;
    for (const std::string& line : agent.StderrLines()) {
      for (const char* text : {"/conf/v5", "/ping/v2", "/agentlog/", "key1"}) {
        if (line.find(text) != std::string::npos) {
          leaking.push_back(line);
          break;
        }
      }
    }
    return leaking;
  }

  testsupport::FakeDbServer db_;
  testsupport::FakeDbHost* host_ = nullptr;
};

}  // namespace agente2e
