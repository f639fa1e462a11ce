// The optional collection kinds of a host monitor through the built agent: a data-bearing host whose top flag is
// set, with munin-node on its munin port, gets its database statistics, database list, top output and munin
// values posted, each to its own URL in its own body form.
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

class CollectionKindsEndToEnd : public AgentEndToEnd {
 protected:
  // The body's top-level names, the inflated ones for a whole-compressed body.
  std::vector<std::string> TopLevelNames(const testsupport::RecordedRequest& request) {
    auto [decoded, err] = testsupport::DecodeBody(request.Body);
    EXPECT_EQ(err, nullptr) << request.Path << ": " << err->Error();
    return decoded.Document.Names();
  }

  testsupport::FakeDbServer db_;
  testsupport::FakeMuninNode munin_;
};

TEST_F(CollectionKindsEndToEnd, EachOpenKindPostsToItsOwnUrl) {
  ASSERT_TRUE(munin_.Error().empty()) << munin_.Error();
  for (const std::string plugin : {"cpu", "iostat", "iostat_ios"}) {
    munin_.SetReply("fetch " + plugin, {plugin + ".value 1\n.\n"});
    munin_.SetReply("config " + plugin, {plugin + ".label " + plugin + "\n.\n"});
  }
  testsupport::FakeDbHost& host = db_.AddHost();
  host.ActAs(testsupport::PresetFor(testsupport::FakeServerKind::kStandalone));
  const std::string key = host.Address();
  ServeConf({vantrel::Sprintf(
      R"({"registry": {"%s": {"id": "%s", "hostname": "127.0.0.1", "port": %d, "types": [], "status": "ACTIVE",
                              "top": true, "muninPort": %d}},
          "assignments": ["%s"], "chunks": [],
          "options": {"agentLogLevel": "info", "collectionIntervalFactor": 1, "collectionInterval": 1000,
            "primary": false, "intervals": {"metrics": 60000, "dbstats": 1000, "listDatabases": 1000,
                                            "top": 1000, "munin": 1000}}})",
      key, key, host.Port(), munin_.Port(), key)});
  auto agent = StartAgent();
  const struct {
    std::string path;
    std::vector<std::string> names;
  } kinds[] = {
      {"/ping/v2/group1/dbstats", {key}},
      {"/ping/v2/group1/listdatabases", {"hosts"}},
      {"/ping/v2/group1/top", {"hosts"}},
      {"/ping/v2/group1/metrics/munin", {"munin"}},
  };
  for (const auto& kind : kinds) ASSERT_TRUE(AwaitRequestsTo(kind.path, 1)) << kind.path << "\n" << agent->Stderr();
  ASSERT_EQ(Stop(*agent), 0);

  for (const auto& kind : kinds) {
    EXPECT_EQ(TopLevelNames(server_->RequestsTo(kind.path).front()), kind.names) << kind.path;
  }
  EXPECT_FALSE(host.Commands("dbstats").empty());
  EXPECT_FALSE(host.Commands("top").empty());
  EXPECT_EQ(agent->StderrLinesContaining("[agent.error]").size(), 0u) << agent->Stderr();
}

}  // namespace
}  // namespace agente2e
