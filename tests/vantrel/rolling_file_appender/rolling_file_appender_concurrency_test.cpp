/*
 * Stress-tests RollingFileAppender: eight writer threads append numbered records while a rotator
 * thread rotates and flushes twenty times, and the 4096-byte size limit may add rotations. Once
 * all threads have reported through a channel, the rotated files are ordered by serial with the
 * live file last. Each file must start with the header and hold only whole record lines. Each
 * writer's numbers must then run from 0 to 399 across the files, with no gap, repeat or
 * reordering.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>

#include "tests/vantrel/rolling_file_appender/rolling_test_support.h"
#include "vantrel/chan.h"
#include "vantrel/rolling_file_appender/rolling_file_appender.h"
#include "vantrel/rolling_file_appender/rotated_logs.h"
#include "vantrel/worker.h"

namespace vantrel::rolling_test {
namespace {

using RollingFileAppenderConcurrencyTest = RollingFixture;

// Many threads log while another rotates and flushes: every line lands whole, exactly once, and each thread's
// lines follow one another across the rotated files in rotation order.
TEST_F(RollingFileAppenderConcurrencyTest, ConcurrentAppendsAndRotationsKeepLinesWholeAndOrdered) {
  constexpr int kWriters = 8;
  constexpr int kLinesPerWriter = 400;
  constexpr int kRotations = 20;
  auto [appender, err] = Make({.maxFileSize = 4096, .header = [] { return std::vector<std::string>{"header line"}; }});
  ASSERT_EQ(err, nullptr) << err->Error();

  std::atomic<int> failures{0};
  // Buffered for one message per thread, so no Send has to wait for the receiver.
  Chan<int> done(kWriters + 1);
  for (int writer = 0; writer < kWriters; ++writer) {
    StartWorker(Sprintf("writer-%d", writer), [&, writer] {
      for (int i = 0; i < kLinesPerWriter; ++i) {
        if (appender->Append(MakeRecord(Sprintf("w%d-%d", writer, i)))) ++failures;
      }
      done.Send(writer);
    });
  }
  StartWorker("rotator", [&] {
    for (int i = 0; i < kRotations; ++i) {
      // Any error from Rotate or Flush counts as a failure, and || skips Flush when Rotate has
      // already failed.
      if (appender->Rotate() || appender->Flush()) ++failures;
    }
    done.Send(kWriters);
  });
  // Receiving once per thread waits for all nine to finish before any file is read.
  for (int i = 0; i <= kWriters; ++i) ASSERT_TRUE(done.Receive().has_value());
  EXPECT_EQ(failures.load(), 0);

  // Oldest file first: rotated names by serial (all in the same virtual second), then the live file.
  std::vector<std::pair<int64_t, std::string>> files;
  // The clock never advances, so all rotated names share one second and differ only by serial;
  // sorting by serial gives rotation order.
  for (const std::string& name : RotatedNames()) {
    auto [rotation, parse_err] = extractRotationTimeFromFilename(Path(name));
    ASSERT_EQ(parse_err, nullptr) << name;
    files.emplace_back(rotation.Serial, rotation.Filename);
  }
  std::sort(files.begin(), files.end());
  // The live file is the newest, so it goes last, and INT64_MAX keeps its key above every serial.
  files.emplace_back(INT64_MAX, LogPath());
  // Twenty explicit rotations mean at least twenty-one files.
  ASSERT_GT(files.size(), static_cast<size_t>(kRotations));

  const std::string record_start = "[2017/03/07 14:02:09.041] [agent.info] [components/agent:Run:212] w";
  const std::string header_line = "[2017/03/07 14:02:09.041] [header.info] [::0] header line";
  std::vector<int> next(kWriters, 0);
  for (const auto& [serial, path] : files) {
    const std::string content = ReadFile(path);
    // Every file must end at a line feed, so no line was cut off.
    ASSERT_TRUE(content.empty() || content.back() == '\n') << path;
    const std::vector<std::string> lines = SplitLines(content);
    ASSERT_FALSE(lines.empty()) << path;
    EXPECT_EQ(lines.front(), header_line) << path;
    for (size_t i = 1; i < lines.size(); ++i) {
      // "<record start><writer>-<line number>" and nothing else.
      ASSERT_TRUE(lines[i].starts_with(record_start)) << path << ": " << lines[i];
      const char* cursor = lines[i].data() + record_start.size();
      const char* end = lines[i].data() + lines[i].size();
      int writer = 0;
      int number = 0;
      auto parsed = std::from_chars(cursor, end, writer);
      ASSERT_TRUE(parsed.ec == std::errc() && parsed.ptr < end && *parsed.ptr == '-') << lines[i];
      parsed = std::from_chars(parsed.ptr + 1, end, number);
      ASSERT_TRUE(parsed.ec == std::errc() && parsed.ptr == end) << lines[i];
      ASSERT_GE(writer, 0);
      ASSERT_LT(writer, kWriters);
      // Each writer's next number must follow its last one, across file boundaries too.
      EXPECT_EQ(number, next[writer]) << "writer " << writer << " in " << path;
      next[writer] = number + 1;
    }
  }
  // All 400 lines of every writer arrived.
  for (int writer = 0; writer < kWriters; ++writer) EXPECT_EQ(next[writer], kLinesPerWriter);
}

}  // namespace
}  // namespace vantrel::rolling_test
