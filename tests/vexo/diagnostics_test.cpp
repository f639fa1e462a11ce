/*
 * Checks two global switches. Debug lines reach a sink only while debugging is on and a sink is
 * set. Counters change only while stats are on, and each switch-on restarts them from zero.
 */
#include "vexo/diagnostics.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexo {
namespace {

class RecordingSink final : public LogSink {
 public:
  // Records each line and ignores the level argument.
  vantrel::Error Output(int, const std::string& text) override {
    lines.push_back(text);
    return nullptr;
  }
  std::vector<std::string> lines;
};

TEST(DiagnosticsTest, DebugLinesOnlyWithSwitchAndSink) {
  auto sink = std::make_shared<RecordingSink>();
  SetLogger(sink);
  SetDebug(false);
  Debugf("hidden %d", 1);
  SetDebug(true);
  Debugf("shown %d", 2);
  SetLogger(nullptr);
  Debugf("no sink %d", 3);
  SetDebug(false);
  EXPECT_EQ(sink->lines, std::vector<std::string>{"shown 2"});
}

TEST(DiagnosticsTest, CountersMoveOnlyWhileOnAndRestartFromZero) {
  // Zeroed first: tests that ran before in the same process may have left counts behind.
  SetStats(true);
  SetStats(false);
  CountAdd(Counter::SentOps, 5);
  EXPECT_EQ(GetStats().SentOps, 0);
  SetStats(true);
  CountAdd(Counter::SentOps, 2);
  CountAdd(Counter::SocketRefs, 1);
  // An add followed by a matching subtract leaves SocketRefs at 0.
  CountAdd(Counter::SocketRefs, -1);
  Stats stats = GetStats();
  EXPECT_EQ(stats.SentOps, 2);
  EXPECT_EQ(stats.SocketRefs, 0);
  SetStats(true);
  EXPECT_EQ(GetStats().SentOps, 0);
  SetStats(false);
}

}  // namespace
}  // namespace vexo
