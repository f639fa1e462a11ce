// The host-log and profiler collectors through the built agent: a host whose record turns on logs and the
// profiler gets its new log lines and its profiler entries posted, against a fake database server on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/monitoring-agent/agent_fixture.h"
#include "tests/support/body_decoder.h"
#include "tests/support/fake_db_presets.h"
#include "tests/support/fake_db_server.h"

namespace agente2e {
namespace {

const std::string kHostLogsPath = "/ping/v2/group1/hostlogs";
const std::string kProfilerPath = "/ping/v2/group1/profiler";

// The host section of a posted whole-compressed body.
testsupport::BsonDocument PostedSection(const testsupport::RecordedRequest& post) {
  auto [decoded, err] = testsupport::DecodeBody(post.Body);
  EXPECT_EQ(err, nullptr) << err->Error();
  const testsupport::BsonElement* hosts = decoded.Document.Find("hosts");
  if (hosts == nullptr || hosts->Children.Elements.size() != 1) return {};
  return hosts->Children.Elements[0].Children;
}

TEST_F(AgentEndToEnd, AHostWithLogsAndProfilerOnGetsItsNewLinesAndProfilerEntriesPosted) {
  testsupport::FakeDbServer db;
  testsupport::FakeDbHost& host = db.AddHost();
  testsupport::FakeServerPreset preset = testsupport::PresetFor(testsupport::FakeServerKind::kStandalone);
  preset.profiled = {testsupport::FakeProfiledDatabase{
      "app", 1, testsupport::fakedb::ProfileEntries("app.users", 3, preset.local_time), {}}};
  host.ActAs(preset);
  const std::string key = host.Address();
  ServeConf({vantrel::Sprintf(
      R"({"registry": {"%s": {"id": "%s", "hostname": "127.0.0.1", "port": %d, "types": [], "status": "ACTIVE",
                              "logs": true, "profiler": true}},
          "assignments": ["%s"], "chunks": [],
          "options": {"agentLogLevel": "info", "collectionIntervalFactor": 1, "collectionInterval": 1000,
            "primary": false,
            "intervals": {"metrics": 600000, "dbstats": 600000, "logs": 1000, "profiler": 1000}}})",
      key, key, host.Port(), key)});
  auto agent = StartAgent();

  // The first read only marks the place in the log: lines written after it are posted.
  ASSERT_TRUE(host.WaitForCommands("getLog", 1, kLimit)) << agent->Stderr();
  ASSERT_TRUE(AwaitRequestsTo(kProfilerPath, 1)) << agent->Stderr();
  ASSERT_TRUE(host.WaitForCommands("getLog", 2, kLimit)) << agent->Stderr();
  preset.log->WriteLines(2);
  ASSERT_TRUE(AwaitRequestsTo(kHostLogsPath, 1)) << agent->Stderr();
  ASSERT_EQ(Stop(*agent), 0);

  const testsupport::BsonDocument logs = PostedSection(server_->RequestsTo(kHostLogsPath)[0]);
  const testsupport::BsonElement* entries = logs.Path("logs.0.entries");
  ASSERT_NE(entries, nullptr) << logs.Describe();
  std::vector<std::string> lines;
  for (const testsupport::BsonElement& line : entries->Children.Elements) lines.push_back(line.Data);
  const std::vector<std::string> written = preset.log->Lines();
  EXPECT_EQ(lines, std::vector<std::string>(written.end() - 2, written.end()));

  const testsupport::BsonDocument profiler = PostedSection(server_->RequestsTo(kProfilerPath)[0]);
  EXPECT_EQ(profiler.Find("port")->Int32(), host.Port());
  const testsupport::BsonElement* data = profiler.Path("dbProfileData.app");
  ASSERT_NE(data, nullptr) << profiler.Describe();
  ASSERT_EQ(data->Children.Elements.size(), 3u);
  EXPECT_EQ(data->Children.Path("0.query._id")->Int32(), 2);
  EXPECT_NE(profiler.Path("dbProfiling.app.was"), nullptr);
}

}  // namespace
}  // namespace agente2e
