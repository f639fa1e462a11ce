/*
 * Tests log levels and the loggers built on them. ParseLogLevel maps names to levels, and
 * SetLogLevel sets one global level that the filter in every DefaultLogger reads at each call.
 * DefaultLogger puts standard error first unless an extra appender writes the log file. VexoLogger
 * and EnableVexoLogging route driver lines into the logger at the current level.
 * StandardErrorCapture points descriptor 2 at an unlinked temporary file so that console output
 * can be read back.
 */
#include "monitoring-agent/components/settings/log_level.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/capturing_appender.h"
#include "vantrel/rolling_file_appender/rolling_file_appender.h"

namespace components {
namespace {

using testsupport::CapturingAppender;
using vantrel::Level;

// Sends descriptor 2 into a temporary file while it lives.
class StandardErrorCapture {
 public:
  // mkstemp creates the file, and unlink drops its name so it vanishes once closed; dup keeps the
  // original descriptor 2 before dup2 redirects it.
  StandardErrorCapture() {
    char path[] = "/tmp/stderr-capture-XXXXXX";
    file_ = mkstemp(path);
    unlink(path);
    saved_ = dup(2);
    dup2(file_, 2);
  }
  // The saved descriptor is put back on 2 before both copies are closed.
  ~StandardErrorCapture() {
    dup2(saved_, 2);
    close(saved_);
    close(file_);
  }
  // pread reads from offset 0 whatever the file position is, and stops at end of file or on error.
  std::string Text() const {
    std::string text;
    char buffer[4096];
    for (off_t offset = 0;;) {
      const ssize_t n = pread(file_, buffer, sizeof buffer, offset);
      if (n <= 0) return text;
      text.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

// Every test starts at the initial level and leaves the level and the driver's sink as it found them.
class LogLevelTest : public ::testing::Test {
 protected:
  // Level 2 is info, as ParseLogLevel shows.
  void SetUp() override { SetLogLevel(2); }
  void TearDown() override {
    SetLogLevel(2);
    vexo::SetLogger(nullptr);
    vexo::SetDebug(false);
  }
};

// Names match in any case, and "trace" and "debug" both give 1. Anything else returns the fallback
// 7, including "", "warning", " info" and "3".
TEST_F(LogLevelTest, ParseLogLevelNamesInAnyCase) {
  const struct {
    const char* text;
    int32_t level;
  } cases[] = {
      {"off", 0},  {"OFF", 0},   {"trace", 1}, {"debug", 1}, {"DEBUG", 1}, {"info", 2},    {"Info", 2},  {"warn", 3},
      {"Warn", 3}, {"error", 4}, {"eRRor", 4}, {"fatal", 7}, {"", 7},      {"warning", 7}, {" info", 7}, {"3", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLogLevel(c.text, 7), c.level) << "\"" << c.text << "\"";
}

// A negative level is ignored and the level stays 3; 9 is capped at 5; 0 is accepted.
TEST_F(LogLevelTest, SetLogLevelIgnoresNegativeAndCapsAtFatal) {
  SetLogLevel(3);
  SetLogLevel(-1);
  EXPECT_EQ(LogLevel(), 3);
  SetLogLevel(9);
  EXPECT_EQ(LogLevel(), 5);
  SetLogLevel(0);
  EXPECT_EQ(LogLevel(), 0);
}

// A record passes when the global level is 0 or the record's level is at least the global level.
// At global 3, records 3 to 7 pass and 0 to 2 are dropped; at global 0, every record passes.
TEST_F(LogLevelTest, FilterPassesRecordsAtOrAboveTheGlobalLevel) {
  const vantrel::TurboFilter filter = AgentLevelFilter();
  const vantrel::VectorArgsView noArgs({});
  for (int32_t global = 0; global <= 5; ++global) {
    SetLogLevel(global);
    for (int record = 0; record <= 7; ++record) {
      const bool expected = global == 0 || record >= global;
      EXPECT_EQ(filter(static_cast<Level>(record), "x", noArgs), expected)
          << "global " << global << " record " << record;
    }
  }
}

// The filter reads the global level at each call, so a logger built earlier follows later changes;
// at level 0 even an Off record passes.
TEST_F(LogLevelTest, FilterFollowsLevelChangesOfLoggersAlreadyBuilt) {
  auto capture = std::make_shared<CapturingAppender>(true);
  const vantrel::Logger logger = DefaultLogger("agent", {capture});
  logger.Logf(Level::Debug, "dropped");
  SetLogLevel(ParseLogLevel("debug", 2));
  logger.Logf(Level::Debug, "kept");
  SetLogLevel(0);
  logger.Logf(Level::Off, "kept at off");
  ASSERT_EQ(capture->records().size(), 2u);
  EXPECT_EQ(capture->records()[0]->Message(), "kept");
  EXPECT_EQ(capture->records()[1]->Message(), "kept at off");
}

// With no extras, the logger has a single FileAppender writing to standard error and one filter.
// StripDirs 1 keeps one directory in the file name, as in "settings/log_level_test.cpp". At the
// default info level the debug line is dropped.
TEST_F(LogLevelTest, DefaultLoggerWithoutExtrasWritesStandardErrorOnly) {
  const vantrel::Logger logger = DefaultLogger("agent.console", {});
  ASSERT_EQ(logger.Appenders.size(), 1u);
  EXPECT_EQ(logger.Appenders[0]->TypeName(), "FileAppender");
  EXPECT_EQ(logger.StripDirs, 1);
  EXPECT_EQ(logger.TurboFilters.size(), 1u);
  StandardErrorCapture capture;
  logger.Logf(Level::Info, "Starting %s", "agent");
  logger.Logf(Level::Debug, "not at info");
  const std::string text = capture.Text();
  EXPECT_NE(text.find("] [agent.console.info] [settings/log_level_test.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("Starting agent\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not at info"), std::string::npos) << text;
}

// When no extra writes the log file, standard error comes first and the extras follow in the given
// order, each receiving the record.
TEST_F(LogLevelTest, DefaultLoggerPutsStandardErrorFirstWhenNoExtraWritesTheLogFile) {
  auto first = std::make_shared<CapturingAppender>(false);
  auto second = std::make_shared<CapturingAppender>(false);
  const vantrel::Logger logger = DefaultLogger("monitor", {first, second});
  ASSERT_EQ(logger.Appenders.size(), 3u);
  EXPECT_EQ(logger.Appenders[0]->TypeName(), "FileAppender");
  EXPECT_EQ(logger.Appenders[1], first);
  EXPECT_EQ(logger.Appenders[2], second);
  StandardErrorCapture capture;
  logger.Logf(Level::Warn, "both");
  EXPECT_NE(capture.Text().find("both"), std::string::npos);
  EXPECT_EQ(first->records().size(), 1u);
  EXPECT_EQ(second->records().size(), 1u);
}

// Once an extra writes the log file, standard error is left out and the extras keep their order.
TEST_F(LogLevelTest, DefaultLoggerLeavesStandardErrorOutWhenAnExtraWritesTheLogFile) {
  auto shipping = std::make_shared<CapturingAppender>(false);
  auto linkWithFile = std::make_shared<CapturingAppender>(true);
  const vantrel::Logger logger = DefaultLogger("monitor", {shipping, linkWithFile});
  ASSERT_EQ(logger.Appenders.size(), 2u);
  EXPECT_EQ(logger.Appenders[0], shipping);
  EXPECT_EQ(logger.Appenders[1], linkWithFile);
  StandardErrorCapture capture;
  logger.Logf(Level::Error, "to the file only");
  EXPECT_EQ(capture.Text(), "");
  EXPECT_EQ(linkWithFile->records().size(), 1u);
}

// The rolling file appender counts as writing the log file, so standard error gets nothing and the
// file holds "[http.info]" and the message.
TEST_F(LogLevelTest, DefaultLoggerRecognisesTheRollingFileAppender) {
  char dir[] = "/tmp/log-level-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/agent.log";
  auto [file, err] = vantrel::NewWithStringWriter(path, 0, vantrel::Duration(0), 0, false, nullptr, nullptr);
  ASSERT_EQ(err, nullptr) << err->Error();
  {
    const vantrel::Logger logger = DefaultLogger("http", {file});
    ASSERT_EQ(logger.Appenders.size(), 1u);
    StandardErrorCapture capture;
    logger.Logf(Level::Info, "into the file");
    EXPECT_EQ(capture.Text(), "");
  }
  // The logger's scope has already ended here, and Close comes before the file is read back.
  file->Close();
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_NE(content.str().find("[http.info]"), std::string::npos) << content.str();
  EXPECT_NE(content.str().find("into the file"), std::string::npos) << content.str();
  std::filesystem::remove_all(dir);
}

// EnableVexoLogging switches the driver's debug output on. Each line is logged at the global level
// in force when it arrives: 3 gives Warn and 0 gives Off. Prefix "vexo", the Output function and
// its file are recorded, and the line becomes the format with no arguments.
TEST_F(LogLevelTest, DriverLinesAreLoggedAtTheCurrentLevelFromOutput) {
  auto capture = std::make_shared<CapturingAppender>(true);
  EnableVexoLogging({capture});
  EXPECT_TRUE(vexo::DebugEnabled());
  SetLogLevel(3);
  vexo::LogLine("dial 10.0.0.1:24500 100% %d %s");
  SetLogLevel(0);
  vexo::LogLine("at off");
  const std::vector<vantrel::LogPtr> records = capture->records();
  ASSERT_EQ(records.size(), 2u);
  const vantrel::Log& first = *records[0];
  EXPECT_EQ(first.Prefix, "vexo");
  EXPECT_EQ(first.Level, Level::Warn);
  EXPECT_EQ(first.Filename, "settings/log_level.cpp");
  EXPECT_EQ(first.FuncName, "Output");
  EXPECT_TRUE(first.Args.empty());
  EXPECT_EQ(first.MessageFmt, "dial 10.0.0.1:24500 100% %d %s");
  // The driver's text is a format without arguments: directives show markers, nothing else is read.
  EXPECT_EQ(first.Message().rfind("dial 10.0.0.1:24500 100", 0), 0u) << first.Message();
  // The directives %d and %s have no arguments, so the formatted message shows "MISSING" markers
  // for them.
  EXPECT_NE(first.Message().find("MISSING"), std::string::npos) << first.Message();
  EXPECT_EQ(records[1]->Level, Level::Off);
  EXPECT_EQ(records[1]->Message(), "at off");
}

// An appender's failure comes back from Output, wrapped with text that names the appender type;
// when the appenders succeed, Output returns null.
TEST_F(LogLevelTest, VexoLoggerReturnsTheFirstAppenderError) {
  auto failing = std::make_shared<CapturingAppender>(true);
  failing->FailAppendsWith(vantrel::NewError("disk full"));
  VexoLogger logger(DefaultLogger("vexo", {failing}));
  const vantrel::Error err = logger.Output(2, "line");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "Error appending. Appender: CapturingAppender Error: disk full");
  auto working = std::make_shared<CapturingAppender>(true);
  EXPECT_EQ(VexoLogger(DefaultLogger("vexo", {working})).Output(2, "line"), nullptr);
}

}  // namespace
}  // namespace components
