// The oplog command documents, defined once for the status-metrics collector and discovery alike.
#include "monitoring-agent/components/sessions/oplog_stats.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/body_decoder.h"

namespace components {
namespace {

std::string Describe(const vexo::bson::RawDocument& document) {
  auto [parsed, err] = testsupport::ParseBson(document.bytes());
  return err ? "<" + err->Error() + ">" : parsed.Describe();
}

TEST(OplogCommandsTest, AreTheDocumentsTheServerExpects) {
  EXPECT_EQ(Describe(oplogRsCollStatsCommand()), R"({ "collstats": string "oplog.rs" })");
  EXPECT_EQ(Describe(oplogMainCollStatsCommand()), R"({ "collstats": string "oplog.$main" })");
  EXPECT_EQ(Describe(projectionTsOnly()), R"({ "ts": int32 1 })");
}

}  // namespace
}  // namespace components
