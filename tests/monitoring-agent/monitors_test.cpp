// Host and cluster monitors through the built agent, against fake database servers on loopback: an assigned host
// gets its status metrics posted, a router listed in chunks gets its shard chunk counts posted, and monitors
// start and stop as the documents change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/monitoring-agent/agent_fixture.h"
#include "tests/support/fake_db_presets.h"
#include "tests/support/fake_db_server.h"

namespace agente2e {
namespace {

const std::string kStatusPath = "/ping/v2/group1/metrics/status";
const std::string kClusterId = "5f0c0ffee0ddba11cafe0001";
const std::string kChunksPath = "/ping/v2/group1/metrics/clusters/" + kClusterId + "/shardchunks";

// A registry entry for a fake host; a router carries the cluster id.
std::string Entry(const testsupport::FakeDbHost& host, std::string_view types) {
  const std::string key = host.Address();
  const std::string extra =
      types == "[2]" ? vantrel::Sprintf(R"(, "pcid": {"$oid": "%s"})", kClusterId) : std::string();
  return vantrel::Sprintf(R"("%s": {"id": "%s", "hostname": "127.0.0.1", "port": %d, "types": %s,
                                    "status": "ACTIVE"%s})",
                          key, key, host.Port(), types, extra);
}

// A document of one-second cycles with the entries, the assigned keys and the routers listed in chunks, and
// short collection intervals.
std::string Document(const std::vector<std::string>& entries, const std::vector<std::string>& assigned,
                     const std::vector<std::string>& chunks) {
  const auto join = [](const std::vector<std::string>& items, bool quote) {
    std::string joined;
    for (const std::string& item : items) {
      if (!joined.empty()) joined += ", ";
      joined += quote ? "\"" + item + "\"" : item;
    }
    return joined;
  };
  return vantrel::Sprintf(
      R"({"registry": {%s}, "assignments": [%s], "chunks": [%s],
          "options": {"agentLogLevel": "info", "collectionIntervalFactor": 1, "collectionInterval": 1000,
            "primary": false, "intervals": {"metrics": 1000, "chunks": 1000, "dbstats": 600000}}})",
      join(entries, false), join(assigned, true), join(chunks, true));
}

class MonitorsEndToEnd : public AgentEndToEnd {
 protected:
  testsupport::FakeDbHost& AddHost(testsupport::FakeServerKind kind) {
    testsupport::FakeDbHost& host = db_.AddHost();
    host.ActAs(testsupport::PresetFor(kind));
    return host;
  }

  testsupport::FakeDbServer db_;
};

TEST_F(MonitorsEndToEnd, AnAssignedHostGetsItsStatusMetricsPosted) {
  testsupport::FakeDbHost& host = AddHost(testsupport::FakeServerKind::kStandalone);
  ServeConf({Document({Entry(host, "[]")}, {host.Address()}, {})});
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitRequestsTo(kStatusPath, 1)) << agent->Stderr();
  ASSERT_EQ(Stop(*agent), 0);
  EXPECT_FALSE(host.Commands("serverStatus").empty());
  EXPECT_EQ(agent->StderrLinesContaining("Starting monitoring of `" + host.Address() + "`").size(), 1u);
}

TEST_F(MonitorsEndToEnd, ARouterListedInChunksGetsItsChunkCountsPosted) {
  testsupport::FakeDbHost& router = AddHost(testsupport::FakeServerKind::kRouter);
  // Listed in chunks only: no host monitor, and nothing to do for the main loop, yet the cluster monitor runs.
  ServeConf({Document({Entry(router, "[2]")}, {}, {router.Address()})});
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitRequestsTo(kChunksPath, 1)) << agent->Stderr();
  ASSERT_EQ(Stop(*agent), 0);
  EXPECT_TRUE(router.Commands("serverStatus").empty());
  EXPECT_TRUE(server_->RequestsTo(kStatusPath).empty());
  EXPECT_EQ(agent->StderrLinesContaining("Starting cluster monitoring of `" + router.Address() + "`").size(), 1u);
}

TEST_F(MonitorsEndToEnd, MonitorsStartAndStopAsTheDocumentsChange) {
  testsupport::FakeDbHost& first = AddHost(testsupport::FakeServerKind::kStandalone);
  testsupport::FakeDbHost& second = AddHost(testsupport::FakeServerKind::kStandalone);
  testsupport::FakeDbHost& router = AddHost(testsupport::FakeServerKind::kRouter);
  const std::vector<std::string> entries = {Entry(first, "[]"), Entry(second, "[]"), Entry(router, "[2]")};
  // Two cycles with the first host and the router, then the second host alone for good.
  ServeConf({Document(entries, {first.Address()}, {router.Address()}),
             Document(entries, {first.Address()}, {router.Address()}), Document(entries, {second.Address()}, {})});
  auto agent = StartAgent();
  ASSERT_TRUE(agent->AwaitStderr("Stopping monitoring of `" + first.Address() + "` which is no longer assigned.",
                                 kLimit))
      << agent->Stderr();
  ASSERT_TRUE(agent->AwaitStderr(
      "Stopping cluster monitoring of `" + router.Address() + "` which is no longer present", kLimit));
  // The stopped monitors closed their collectors and holders, and with them every connection to their hosts.
  EXPECT_TRUE(first.WaitForOpenConnections(0, kLimit));
  EXPECT_TRUE(router.WaitForOpenConnections(0, kLimit));
  ASSERT_TRUE(second.WaitForCommands("serverStatus", 1, kLimit));
  ASSERT_EQ(Stop(*agent), 0);

  EXPECT_EQ(agent->StderrLinesContaining("Starting monitoring of `" + first.Address() + "`").size(), 1u);
  EXPECT_EQ(agent->StderrLinesContaining("Starting cluster monitoring of `" + router.Address() + "`").size(), 1u);
  EXPECT_EQ(agent->StderrLinesContaining("Starting monitoring of `" + second.Address() + "`").size(), 1u);
  EXPECT_FALSE(first.Commands("serverStatus").empty());
}

}  // namespace
}  // namespace agente2e
