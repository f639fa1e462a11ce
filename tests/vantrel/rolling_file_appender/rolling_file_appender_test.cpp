/*
 * Tests RollingFileAppender with a controllable clock (clock_) and a file system (fs_) whose
 * operations can be made to fail. When it creates a file, the appender writes header lines and a
 * JSON state file holding the log's start time. It then appends formatted records. Once the size
 * or age limit is passed, it renames the log to a name stamped with the current second and starts
 * a new one. Tests build appenders through Make with options and fail chosen operations. They
 * check contents, rotated names, error types and texts, and that no descriptor leaks. Writer
 * callbacks wrap each line's write to simulate full disks and short writes.
 */
#include "vantrel/rolling_file_appender/rolling_file_appender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/vantrel/rolling_file_appender/rolling_test_support.h"

namespace vantrel::rolling_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Start of every header line: the fixture's fixed time, prefix header, level info and no caller.
const std::string kHeaderStamp = "[2017/03/07 14:02:09.041] [header.info] [::0] ";

// Exact text the appender writes for a record made from message; LineSize gives its byte count, so
// size limits can be set to the byte.
std::string Line(const std::string& message) { return FormatLog(*MakeRecord(message)); }

int64_t LineSize(const std::string& message) { return static_cast<int64_t>(Line(message).size()); }

// A writer over the log file that counts its calls and can fail, reporting a byte count with its error.
class ScriptedWriter final : public StringWriter {
 public:
  // Passes every write and sync straight to the file's writer, unchanged.
  explicit ScriptedWriter(std::shared_ptr<StringWriter> file) : file_(std::move(file)) {}
  Error Sync() override { return file_->Sync(); }
  Result<int64_t> WriteString(std::string_view text) override { return file_->WriteString(text); }

 private:
  std::shared_ptr<StringWriter> file_;
};

struct WriterScript {
  // Number of times the callback was asked for a writer.
  int calls = 0;
  // When set, writes fail with "disk full" after reporting this many bytes.
  std::optional<int64_t> fail_reporting = std::nullopt;
  // When set, writes put this many bytes of their text into the file, then fail with "disk full".
  std::optional<size_t> tear_at = std::nullopt;
};

// Writes nothing, yet reports reported_ bytes together with a disk-full error.
class FailingWriter final : public StringWriter {
 public:
  explicit FailingWriter(int64_t reported) : reported_(reported) {}
  Error Sync() override { return nullptr; }
  Result<int64_t> WriteString(std::string_view) override { return {reported_, NewError("disk full")}; }

 private:
  int64_t reported_;
};

// A full disk: the first bytes of the text reach the file, the rest fails.
class TearingWriter final : public StringWriter {
 public:
  TearingWriter(std::shared_ptr<StringWriter> file, size_t kept) : file_(std::move(file)), kept_(kept) {}
  Error Sync() override { return nullptr; }
  Result<int64_t> WriteString(std::string_view text) override {
    // substr caps kept_ at the text's length. An error from the file itself is returned in place
    // of the disk-full one, with the byte count the file took.
    auto [written, err] = file_->WriteString(text.substr(0, kept_));
    if (err) return {written, err};
    return {written, NewError("disk full")};
  }

 private:
  std::shared_ptr<StringWriter> file_;
  size_t kept_;
};

// The callback reads script on every call, so tests can change fail_reporting or tear_at between
// appends; fail_reporting is checked first. The script is captured by reference, so it must
// outlive the appender's writes.
StringWriterCallback ScriptedCallback(WriterScript& script) {
  return [&script](const std::shared_ptr<StringWriter>& file) -> std::shared_ptr<StringWriter> {
    ++script.calls;
    if (script.fail_reporting) return std::make_shared<FailingWriter>(*script.fail_reporting);
    if (script.tear_at) return std::make_shared<TearingWriter>(file, *script.tear_at);
    return std::make_shared<ScriptedWriter>(file);
  };
}

// Header generator returning the same lines for every new file.
HeaderGenerator Lines(std::vector<std::string> lines) {
  return [lines] { return lines; };
}

using RollingFileAppenderTest = RollingFixture;

TEST_F(RollingFileAppenderTest, NewFileGetsHeaderStateAndCreationMode) {
  // Fixes the umask at 022 during creation, so the expected 0644 modes do not depend on the
  // runner's umask.
  const mode_t mask = ::umask(022);
  auto [appender, err] = Make({.header = Lines({"first", "second 100%"})});
  ::umask(mask);
  ASSERT_EQ(err, nullptr) << err->Error();
  ASSERT_NE(appender, nullptr);
  EXPECT_EQ(appender->absPath(), LogPath());
  EXPECT_EQ(appender->TypeName(), "RollingFileAppender");
  EXPECT_TRUE(appender->WritesLogFile());

  // A header line is a format without arguments.
  EXPECT_EQ(ReadFile(LogPath()), kHeaderStamp + "first\n" + kHeaderStamp + Sprintf("second 100%") + "\n");
  // The state holds the clock's start time, with trailing zeros of the fraction dropped; a later
  // test shows nine digits as 041503001.
  EXPECT_EQ(ReadFile(StateFilePath()), "{\"logStartTime\":\"2017-03-07T14:02:09.041503Z\"}\n");
  struct stat info {};
  ASSERT_EQ(::stat(LogPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(StateFilePath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(RollingFileAppenderTest, RelativeNameIsMadeAbsoluteAndClean) {
  const std::string previous = std::filesystem::current_path();
  std::filesystem::create_directory(Path("sub"));
  // Works from dir_/sub so the relative name resolves through . and .. back to dir_/agent.log.
  std::filesystem::current_path(Path("sub"));
  auto [appender, err] =
      NewWithStringWriter("./../sub/../agent.log", 0, Duration(0), 0, false, nullptr, nullptr, {&clock_, &fs_});
  // Restores the working directory before any assertion can return early.
  std::filesystem::current_path(previous);
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(appender->absPath(), LogPath());
  EXPECT_EQ(appender->statePath(), StateFilePath());
  EXPECT_TRUE(Exists(LogPath()));

  // An empty name gives no appender and an error.
  auto [none, empty_err] = NewWithStringWriter("", 0, Duration(0), 0, false, nullptr, nullptr, {&clock_, &fs_});
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(empty_err, nullptr);
}

// The old length counts toward the limit, header bytes never; a line that passes the limit ends the old file.
TEST_F(RollingFileAppenderTest, ExistingFileIsAppendedToAndRotatesStrictlyPastTheLimit) {
  WriteFile(LogPath(), "old content\n");
  // The limit is the 12 bytes of old content plus one line. Appending one reaches it exactly,
  // which is not past it. Appending two passes it, so that append rotates after writing, and two
  // goes along with the old file. The header line is not counted.
  auto [appender, err] = Make({.maxFileSize = 12 + LineSize("one"), .header = Lines({"h"})});
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(ReadFile(LogPath()), "old content\n" + kHeaderStamp + "h\n");

  ASSERT_EQ(appender->Append(MakeRecord("one")), nullptr);
  EXPECT_THAT(RotatedNames(), IsEmpty());

  ASSERT_EQ(appender->Append(MakeRecord("two")), nullptr);
  ASSERT_THAT(RotatedNames(), ElementsAre("agent.log.2017-03-07T14-02-09"));
  EXPECT_EQ(ReadFile(Path("agent.log.2017-03-07T14-02-09")),
            "old content\n" + kHeaderStamp + "h\n" + Line("one") + Line("two"));
  // The new live file gets a fresh header.
  EXPECT_EQ(ReadFile(LogPath()), kHeaderStamp + "h\n");

  // The new file counts from zero.
  ASSERT_EQ(appender->Append(MakeRecord("one")), nullptr);
  EXPECT_EQ(RotatedNames().size(), 1u);
}

TEST_F(RollingFileAppenderTest, ExistingLengthCountsTowardTheLimit) {
  WriteFile(LogPath(), "old content\n");
  // With a limit one byte lower, the first line passes it and the file rotates.
  auto [appender, err] = Make({.maxFileSize = 12 + LineSize("one") - 1});
  ASSERT_EQ(err, nullptr) << err->Error();
  ASSERT_EQ(appender->Append(MakeRecord("one")), nullptr);
  EXPECT_EQ(RotatedNames().size(), 1u);
}

TEST_F(RollingFileAppenderTest, ExistingFileRotatedAtConstructionStartsCountingAtZero) {
  WriteFile(LogPath(), "old\n");
  WriteFile(StateFilePath(), "{\"logStartTime\":\"2000-01-01T00:00:00Z\"}\n");
  // rotateIfExists moves the old file aside at construction, ignores the old state's time and
  // writes a new state.
  auto [appender, err] = Make({.maxFileSize = LineSize("one"), .rotateIfExists = true, .header = Lines({"h"})});
  ASSERT_EQ(err, nullptr) << err->Error();
  ASSERT_THAT(RotatedNames(), ElementsAre("agent.log.2017-03-07T14-02-09"));
  EXPECT_EQ(ReadFile(Path("agent.log.2017-03-07T14-02-09")), "old\n");
  EXPECT_EQ(ReadFile(LogPath()), kHeaderStamp + "h\n");
  EXPECT_EQ(ReadFile(StateFilePath()), "{\"logStartTime\":\"2017-03-07T14:02:09.041503Z\"}\n");

  // Counting restarts at zero: one reaches the limit exactly, two passes it.
  ASSERT_EQ(appender->Append(MakeRecord("one")), nullptr);
  EXPECT_EQ(RotatedNames().size(), 1u);
  ASSERT_EQ(appender->Append(MakeRecord("two")), nullptr);
  EXPECT_EQ(RotatedNames().size(), 2u);
}

TEST_F(RollingFileAppenderTest, FailedRotationAtConstructionStillReturnsTheAppender) {
  WriteFile(LogPath(), "old\n");
  // The log's rename fails, so rotating the existing file at construction fails.
  fs_.Fail(FsOp::Rename, LogPath(), EBUSY);
  auto [appender, err] = Make({.rotateIfExists = true});
  ASSERT_NE(appender, nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<const RenameError>(err), nullptr) << err->Error();
  // The appender is returned along with the rename error, but it has no open file.
  EXPECT_EQ(appender->Append(MakeRecord("x"))->Error(), "rolling_file_appender: No log file to write to");
  EXPECT_EQ(ReadFile(LogPath()), "old\n");
}

TEST_F(RollingFileAppenderTest, LimitsOfZeroOrLessNeverRotate) {
  // Both the size and the age limit are set to 0, then to -1.
  for (int64_t limit : {0, -1}) {
    SCOPED_TRACE(limit);
    auto [appender, err] = Make({.maxFileSize = limit, .maxDuration = Duration(limit)});
    ASSERT_EQ(err, nullptr) << err->Error();
    for (int i = 0; i < 20; ++i) {
      // 1000 hours per append would pass any positive age limit.
      clock_.Advance(std::chrono::hours(1000));
      ASSERT_EQ(appender->Append(MakeRecord("line")), nullptr);
    }
    EXPECT_THAT(RotatedNames(), IsEmpty());
  }
}

TEST_F(RollingFileAppenderTest, AgeRotatesStrictlyPastTheLimitOnTheNextAppend) {
  auto [appender, err] = Make({.maxDuration = std::chrono::hours(1)});
  ASSERT_EQ(err, nullptr) << err->Error();

  // A file exactly one hour old is not past the limit.
  clock_.Advance(std::chrono::hours(1));
  ASSERT_EQ(appender->Append(MakeRecord("at the limit")), nullptr);
  EXPECT_THAT(RotatedNames(), IsEmpty());

  clock_.Advance(std::chrono::nanoseconds(1));
  ASSERT_EQ(appender->Append(MakeRecord("past it")), nullptr);
  // The rotated name takes the current second, and the new state's start time keeps the extra
  // nanosecond.
  ASSERT_THAT(RotatedNames(), ElementsAre("agent.log.2017-03-07T15-02-09"));
  EXPECT_EQ(ReadFile(Path("agent.log.2017-03-07T15-02-09")), Line("at the limit") + Line("past it"));
  EXPECT_EQ(ReadFile(StateFilePath()), "{\"logStartTime\":\"2017-03-07T15:02:09.041503001Z\"}\n");

  clock_.Advance(std::chrono::minutes(59));
  // The new file is only 59 minutes old.
  ASSERT_EQ(appender->Append(MakeRecord("young file")), nullptr);
  EXPECT_EQ(RotatedNames().size(), 1u);
}

// null means the age cannot be told: no age rotation until a rotation writes a new state.
TEST_F(RollingFileAppenderTest, NullStateDisablesAgeRotation) {
  WriteFile(StateFilePath(), "null\n");
  auto [appender, err] = Make({.maxDuration = std::chrono::nanoseconds(1)});
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(ReadFile(StateFilePath()), "null\n");
  clock_.Advance(std::chrono::hours(24));
  ASSERT_EQ(appender->Append(MakeRecord("line")), nullptr);
  EXPECT_THAT(RotatedNames(), IsEmpty());

  // Rotate writes a real start time, so one second later the 1 ns limit is passed on the next
  // append: one rotation comes from Rotate and one from age.
  ASSERT_EQ(appender->Rotate(), nullptr);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_EQ(appender->Append(MakeRecord("line")), nullptr);
  EXPECT_EQ(RotatedNames().size(), 2u);
}

// A missing start time is the zero time, and a state left by an earlier run is adopted for a new log file.
TEST_F(RollingFileAppenderTest, RemainingStateDecidesTheFirstAgeTest) {
  // The clock reads 14:02:09.041503 and the limit is 1h0m0.1s. An empty object, an unknown key,
  // null and a differently cased key each lead to a rotation. 13:02:09 is 1h0m0.041503s old,
  // inside the limit, and text after the JSON value does not stop decoding.
  const struct {
    const char* content;
    bool rotates;
  } cases[] = {
      {"{}", true},
      {"{\"other\":1}", true},
      {"{\"logStartTime\":null}", true},
      {"{\"LogStartTime\":\"2017-03-07T12:02:09Z\"}", true},
      {"{\"logStartTime\":\"2017-03-07T13:02:09Z\"} trailing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Each case gets a fresh directory holding only the state file.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    WriteFile(StateFilePath(), c.content);
    auto [appender, err] = Make({.maxDuration = std::chrono::hours(1) + std::chrono::milliseconds(100)});
    ASSERT_EQ(err, nullptr) << err->Error();
    // Construction leaves an existing state file as it was.
    EXPECT_EQ(ReadFile(StateFilePath()), c.content);
    ASSERT_EQ(appender->Append(MakeRecord("line")), nullptr);
    EXPECT_EQ(RotatedNames().size(), c.rotates ? 1u : 0u);
  }
}

TEST_F(RollingFileAppenderTest, RotationsWithinOneSecondTakeSerials) {
  auto [appender, err] = Make({});
  ASSERT_EQ(err, nullptr) << err->Error();
  ASSERT_EQ(appender->Rotate(), nullptr);
  ASSERT_EQ(appender->Rotate(), nullptr);
  // A second rotation within the same second adds the suffix -1.
  EXPECT_THAT(RotatedNames(), ElementsAre("agent.log.2017-03-07T14-02-09", "agent.log.2017-03-07T14-02-09-1"));

  // A name taken on disk is skipped, whoever made it.
  WriteFile(Path("agent.log.2017-03-07T14-02-09-2"), "");
  ASSERT_EQ(appender->Rotate(), nullptr);
  // -2 already exists, so the next serial used is -3.
  EXPECT_TRUE(Exists(Path("agent.log.2017-03-07T14-02-09-3")));

  clock_.Advance(std::chrono::seconds(1));
  ASSERT_EQ(appender->Rotate(), nullptr);
  // A new second starts again without a serial.
  EXPECT_TRUE(Exists(Path("agent.log.2017-03-07T14-02-10")));
}

TEST_F(RollingFileAppenderTest, HeaderIsWrittenAtEveryNewFile) {
  int generated = 0;
  auto [appender, err] = Make({.header = [&] {
    ++generated;
    return std::vector<std::string>{Sprintf("file %d", generated)};
  }});
  ASSERT_EQ(err, nullptr) << err->Error();
  ASSERT_EQ(appender->Rotate(), nullptr);
  ASSERT_EQ(appender->Rotate(), nullptr);
  // Called once at construction and once at each of the two rotations.
  EXPECT_EQ(generated, 3);
  EXPECT_EQ(ReadFile(LogPath()), kHeaderStamp + "file 3\n");
  // The second rotation moved aside the file made at the first one, which holds file 2.
  EXPECT_EQ(ReadFile(Path("agent.log.2017-03-07T14-02-09-1")), kHeaderStamp + "file 2\n");
}

TEST_F(RollingFileAppenderTest, NoHeaderLinesLeaveTheNewFileEmpty) {
  auto [appender, err] = Make({});
  ASSERT_EQ(err, nullptr) << err->Error();
  ASSERT_EQ(appender->Append(MakeRecord("line")), nullptr);
  ASSERT_EQ(appender->Rotate(), nullptr);
  // Without a header generator the new file stays empty.
  EXPECT_EQ(ReadFile(LogPath()), "");
}

TEST_F(RollingFileAppenderTest, HeaderStopsAtTheFirstWriteErrorAndOnlyConstructionReportsIt) {
  // Every write fails, reporting 0 bytes.
  WriterScript script{.fail_reporting = 0};
  auto [appender, err] = Make({.header = Lines({"a", "b", "c"}), .writer = ScriptedCallback(script)});
  ASSERT_NE(appender, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "rolling_file_appender: Failed to write to " + LogPath() + ": disk full");
  // One call only: the header stops at a, so b and c are never written.
  EXPECT_EQ(script.calls, 1);

  // Header failures during rotation are not reported: Rotate succeeds although the callback ran
  // again and nothing reached the file.
  EXPECT_EQ(appender->Rotate(), nullptr);
  EXPECT_EQ(script.calls, 2);
  EXPECT_EQ(ReadFile(LogPath()), "");
}

TEST_F(RollingFileAppenderTest, WriterCallbackIsAskedForEveryLine) {
  WriterScript script;
  auto [appender, err] = Make({.header = Lines({"h1", "h2"}), .writer = ScriptedCallback(script)});
  ASSERT_EQ(err, nullptr) << err->Error();
  ASSERT_EQ(appender->Append(MakeRecord("one")), nullptr);
  ASSERT_EQ(appender->Append(MakeRecord("two")), nullptr);
  // Two header lines plus two records: one callback call per line.
  EXPECT_EQ(script.calls, 4);
  EXPECT_EQ(ReadFile(LogPath()), kHeaderStamp + "h1\n" + kHeaderStamp + "h2\n" + Line("one") + Line("two"));
}

// The bytes a failed write reports still count, yet the failed append itself never rotates.
TEST_F(RollingFileAppenderTest, FailedWriteCountsItsBytesWithoutRotating) {
  WriterScript script{.fail_reporting = 10};
  // The limit is one empty-message line plus 5 bytes. The failed write reports 10 bytes, still
  // under the limit. The next line brings the count to 10 + LineSize(""), 5 past the limit, so it
  // rotates; without the 10 it would sit 5 bytes under.
  auto [appender, err] = Make({.maxFileSize = LineSize("") + 5, .writer = ScriptedCallback(script)});
  ASSERT_EQ(err, nullptr) << err->Error();
  Error append_err = appender->Append(MakeRecord("lost"));
  ASSERT_NE(std::dynamic_pointer_cast<const WriteError>(append_err), nullptr);
  EXPECT_EQ(append_err->Error(), "rolling_file_appender: Failed to write to " + LogPath() + ": disk full");
  EXPECT_THAT(RotatedNames(), IsEmpty());

  script.fail_reporting.reset();
  ASSERT_EQ(appender->Append(MakeRecord("")), nullptr);
  EXPECT_EQ(RotatedNames().size(), 1u);
}

// A write that a full disk cut short leaves part of a line; the next record that gets through ends it first, so
// that no record is glued to the torn one, and the line feed counts like any byte written.
TEST_F(RollingFileAppenderTest, ALineTornByAFailedWriteIsEndedBeforeTheNextRecord) {
  WriterScript script;
  auto [appender, err] = Make({.writer = ScriptedCallback(script)});
  ASSERT_EQ(err, nullptr) << err->Error();
  ASSERT_EQ(appender->Append(MakeRecord("one")), nullptr);

  // 7 bytes of the torn line reach the file.
  script.tear_at = 7;
  EXPECT_NE(std::dynamic_pointer_cast<const WriteError>(appender->Append(MakeRecord("torn"))), nullptr);
  // Nothing reaches the file, so the torn line is still open.
  script.tear_at = 0;
  EXPECT_NE(std::dynamic_pointer_cast<const WriteError>(appender->Append(MakeRecord("lost"))), nullptr);
  script.tear_at.reset();
  // The line feed ending the torn line goes in first, just once, before two.
  ASSERT_EQ(appender->Append(MakeRecord("two")), nullptr);
  ASSERT_EQ(appender->Append(MakeRecord("three")), nullptr);
  EXPECT_EQ(ReadFile(LogPath()), Line("one") + Line("torn").substr(0, 7) + "\n" + Line("two") + Line("three"));

  // A whole line that failed leaves nothing to end; a new file starts clean.
  script.tear_at = 0;
  EXPECT_NE(appender->Append(MakeRecord("lost")), nullptr);
  script.tear_at = 5;
  EXPECT_NE(appender->Append(MakeRecord("torn")), nullptr);
  script.tear_at.reset();
  ASSERT_EQ(appender->Rotate(), nullptr);
  ASSERT_EQ(appender->Append(MakeRecord("four")), nullptr);
  // The rotated file kept the torn piece; the new file holds only four, with no line feed before
  // it.
  EXPECT_EQ(ReadFile(LogPath()), Line("four"));
}

// The line feed that ends a torn line counts toward the size limit like any byte in the file.
TEST_F(RollingFileAppenderTest, TheLineFeedEndingATornLineCounts) {
  WriterScript script{.tear_at = 3};
  // The limit is 3 plus one line of x. The torn write counts 3 bytes, and the next append adds the
  // line feed plus the line, 1 byte past the limit, so it rotates.
  auto [appender, err] = Make({.maxFileSize = 3 + LineSize("x"), .writer = ScriptedCallback(script)});
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_NE(appender->Append(MakeRecord("x")), nullptr);
  script.tear_at.reset();
  ASSERT_EQ(appender->Append(MakeRecord("x")), nullptr);
  EXPECT_EQ(RotatedNames().size(), 1u);
}

TEST_F(RollingFileAppenderTest, FailedCloseKeepsTheClosedFileAndNeverTouchesItAgain) {
  auto [appender, err] = Make({});
  ASSERT_EQ(err, nullptr) << err->Error();
  // Only the first close of the log fails.
  fs_.Fail(FsOp::Close, LogPath(), EIO, 1);

  Error rotate_err = appender->Rotate();
  ASSERT_NE(std::dynamic_pointer_cast<const CloseError>(rotate_err), nullptr);
  // No rename is tried after a failed close.
  EXPECT_EQ(rotate_err->Error(), "rolling_file_appender: Failed to close " + LogPath() + ": close: Input/output error");
  EXPECT_THAT(RotatedNames(), IsEmpty());

  // From here on the appender treats the file as closed. Writes, syncs and closes no longer reach
  // the file system, and Rotate keeps returning a close error.
  EXPECT_EQ(appender->Append(MakeRecord("x"))->Error(),
            "rolling_file_appender: Failed to write to " + LogPath() + ": write: file already closed");
  EXPECT_NE(std::dynamic_pointer_cast<const CloseError>(appender->Rotate()), nullptr);
  EXPECT_EQ(appender->Flush()->Error(), "sync: file already closed");
  EXPECT_EQ(appender->Close()->Error(), "sync: file already closed");
  EXPECT_EQ(fs_.Calls(FsOp::Close, LogPath()), 1);
  EXPECT_EQ(fs_.Calls(FsOp::Write, LogPath()), 0);
  EXPECT_EQ(fs_.Calls(FsOp::Sync, LogPath()), 0);
  EXPECT_THAT(RotatedNames(), IsEmpty());
}

TEST_F(RollingFileAppenderTest, FailedRenameKeepsTheClosedFile) {
  auto [appender, err] = Make({});
  ASSERT_EQ(err, nullptr) << err->Error();
  // Only the first rename of the log fails, after its close has succeeded.
  fs_.Fail(FsOp::Rename, LogPath(), EACCES, 1);

  Error rotate_err = appender->Rotate();
  const std::string candidate = LogPath() + ".2017-03-07T14-02-09";
  ASSERT_NE(std::dynamic_pointer_cast<const RenameError>(rotate_err), nullptr);
  EXPECT_EQ(rotate_err->Error(), "rolling_file_appender: Failed to rename " + LogPath() + " to " + candidate +
                                     ": rename " + LogPath() + " " + candidate + ": Permission denied");

  // The file was closed before the rename, so later calls fail without reaching it, and it keeps
  // its own name.
  EXPECT_NE(std::dynamic_pointer_cast<const WriteError>(appender->Append(MakeRecord("x"))), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<const CloseError>(appender->Rotate()), nullptr);
  EXPECT_NE(appender->Close(), nullptr);
  EXPECT_EQ(fs_.Calls(FsOp::Close, LogPath()), 1);
  EXPECT_EQ(fs_.Calls(FsOp::Write, LogPath()), 0);
  EXPECT_TRUE(Exists(LogPath()));
  EXPECT_THAT(RotatedNames(), IsEmpty());
}

TEST_F(RollingFileAppenderTest, FailedCreateLeavesNoFile) {
  auto [appender, err] = Make({});
  ASSERT_EQ(err, nullptr) << err->Error();
  // The first open of a new log file during Rotate fails.
  fs_.Fail(FsOp::Open, LogPath(), ENOSPC, 1);

  Error rotate_err = appender->Rotate();
  ASSERT_NE(std::dynamic_pointer_cast<const OpenError>(rotate_err), nullptr);
  EXPECT_EQ(rotate_err->Error(),
            "rolling_file_appender: Failed to open " + LogPath() + ": open: No space left on device");
  EXPECT_FALSE(Exists(LogPath()));

  const int opens = fs_.Calls(FsOp::Open, LogPath());
  Error append_err = appender->Append(MakeRecord("x"));
  ASSERT_NE(std::dynamic_pointer_cast<const NoFileError>(append_err), nullptr);
  EXPECT_EQ(append_err->Error(), "rolling_file_appender: No log file to write to");
  // With no file, Flush and Close fail with a plain invalid-argument error.
  EXPECT_EQ(appender->Flush()->Error(), "invalid argument");
  EXPECT_EQ(appender->Close()->Error(), "invalid argument");

  // Nothing under the log file's name: the next rotation fails at the rename and creates nothing.
  Error again = appender->Rotate();
  ASSERT_NE(std::dynamic_pointer_cast<const RenameError>(again), nullptr) << again->Error();
  EXPECT_THAT(again->Error(), HasSubstr("No such file or directory"));
  // No further open was attempted.
  EXPECT_EQ(fs_.Calls(FsOp::Open, LogPath()), opens);
  EXPECT_FALSE(Exists(LogPath()));
}

// The new file is in place but the old start time stays, so the next append may find it too old.
TEST_F(RollingFileAppenderTest, FailedStampDuringRotationKeepsTheOldStartTimeAndSkipsPruning) {
  auto [appender, err] = Make({.maxDuration = std::chrono::hours(1), .maxRotatedLogs = 1, .header = Lines({"h"})});
  ASSERT_EQ(err, nullptr) << err->Error();
  // The next open of the state file fails.
  fs_.Fail(FsOp::Open, StateFilePath(), EACCES, 1);
  clock_.Advance(std::chrono::minutes(30));

  Error rotate_err = appender->Rotate();
  ASSERT_NE(std::dynamic_pointer_cast<const OpenError>(rotate_err), nullptr);
  EXPECT_THAT(rotate_err->Error(), StartsWith("rolling_file_appender: Failed to open " + StateFilePath() + ": "));
  // The new log file is still created, with a header stamped 30 minutes later.
  EXPECT_EQ(ReadFile(LogPath()), "[2017/03/07 14:32:09.041] [header.info] [::0] h\n");
  // No glob of rotated names was made, so pruning did not run.
  EXPECT_EQ(fs_.Calls(FsOp::Glob, LogPath() + ".*"), 0);

  clock_.Advance(std::chrono::minutes(31));
  // The start time is still 14:02:09, so at 15:03:09 the file is past one hour and the append
  // rotates. Pruning to one rotated log leaves only this newest one.
  ASSERT_EQ(appender->Append(MakeRecord("line")), nullptr);
  EXPECT_EQ(RotatedNames().size(), 1u) << "pruned down to the newest";
  EXPECT_TRUE(Exists(Path("agent.log.2017-03-07T15-03-09")));
}

TEST_F(RollingFileAppenderTest, CloseSyncsFirstAndKeepsTheFileWhenTheSyncFails) {
  auto [appender, err] = Make({});
  ASSERT_EQ(err, nullptr) << err->Error();
  // The first two syncs fail.
  fs_.Fail(FsOp::Sync, LogPath(), EIO, 2);
  EXPECT_EQ(appender->Flush()->Error(), "sync: Input/output error");
  // Close syncs before closing, and a failed sync leaves the file open.
  EXPECT_EQ(appender->Close()->Error(), "sync: Input/output error");
  ASSERT_EQ(appender->Append(MakeRecord("still open")), nullptr);

  // The third sync succeeds and the file closes.
  ASSERT_EQ(appender->Close(), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<const WriteError>(appender->Append(MakeRecord("closed"))), nullptr);
  EXPECT_EQ(ReadFile(LogPath()), Line("still open"));
  // No descriptor is left open.
  EXPECT_EQ(fs_.OpenDescriptors(), 0u);
}

TEST_F(RollingFileAppenderTest, CloseErrorNamesTheLogFile) {
  auto [appender, err] = Make({});
  ASSERT_EQ(err, nullptr) << err->Error();
  fs_.Fail(FsOp::Close, LogPath(), EIO, 1);
  Error close_err = appender->Close();
  ASSERT_NE(std::dynamic_pointer_cast<const CloseError>(close_err), nullptr);
  EXPECT_EQ(close_err->Error(), "rolling_file_appender: Failed to close " + LogPath() + ": close: Input/output error");
}

// Each case makes one operation on the log or state file fail for good. Construction must then
// return no appender, an error starting with the expected text, and leave no open descriptor.
TEST_F(RollingFileAppenderTest, ConstructionFailuresReturnNoAppenderAndCloseTheFile) {
  const struct {
    const char* name;
    FsOp op;
    bool on_state_file;
    bool state_exists;
    std::string expected_prefix;
  } cases[] = {
      {"log open", FsOp::Open, false, false, "open: Permission denied"},
      {"state look-up", FsOp::Stat, true, false, "rolling_file_appender: Failed to stat "},
      {"state create", FsOp::Open, true, false, "rolling_file_appender: Failed to open "},
      {"state write", FsOp::Write, true, false, "rolling_file_appender: Failed to encode state to "},
      {"state open for reading", FsOp::Open, true, true, "rolling_file_appender: Failed to open "},
      {"state read", FsOp::ReadAll, true, true, "rolling_file_appender: Failed to decode state from "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    // Cases that read the state need a state file to exist.
    if (c.state_exists) WriteFile(StateFilePath(), "{}");
    // Clears the failure set by the previous case.
    fs_.Heal();
    fs_.Fail(c.op, c.on_state_file ? StateFilePath() : LogPath(), EACCES);
    auto [appender, err] = Make({.header = Lines({"h"})});
    EXPECT_EQ(appender, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err->Error(), StartsWith(c.expected_prefix));
    if (c.on_state_file) {
      EXPECT_THAT(err->Error(), HasSubstr(StateFilePath() + ": "));
    }
    EXPECT_EQ(fs_.OpenDescriptors(), 0u);
  }
}

TEST_F(RollingFileAppenderTest, UndecodableStateStopsConstruction) {
  // Empty text, a cut-off object, an array and an unparsable time are all rejected.
  for (const char* content : {"", "{\"logStartTime\":", "[]", "{\"logStartTime\":\"yesterday\"}"}) {
    SCOPED_TRACE(content);
    WriteFile(StateFilePath(), content);
    auto [appender, err] = Make({});
    EXPECT_EQ(appender, nullptr);
    ASSERT_NE(std::dynamic_pointer_cast<const DecodeError>(err), nullptr);
    EXPECT_THAT(err->Error(),
                StartsWith("rolling_file_appender: Failed to decode state from " + StateFilePath() + ": "));
    EXPECT_EQ(fs_.OpenDescriptors(), 0u);
  }
}

// Another user who can write to the log directory must not make the agent write through a planted link.
TEST_F(RollingFileAppenderTest, PlantedSymbolicLinksAreNeverWrittenThrough) {
  const std::string victim = Path("victim");
  WriteFile(victim, "precious\n");

  // With the state file's name linked to an existing file, construction refuses to open it.
  ASSERT_EQ(::symlink(victim.c_str(), StateFilePath().c_str()), 0);
  auto [refused, refused_err] = Make({});
  EXPECT_EQ(refused, nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<const OpenError>(refused_err), nullptr);
  ASSERT_EQ(::unlink(StateFilePath().c_str()), 0);

  const std::string missing_victim = Path("missing-victim");
  // With a dangling link, construction refuses and does not create the link's target.
  ASSERT_EQ(::symlink(missing_victim.c_str(), StateFilePath().c_str()), 0);
  auto [dangling, dangling_err] = Make({});
  EXPECT_EQ(dangling, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<const OpenError>(dangling_err), nullptr);
  EXPECT_FALSE(Exists(missing_victim));
  ASSERT_EQ(::unlink(StateFilePath().c_str()), 0);

  auto [appender, err] = Make({.header = Lines({"h"})});
  ASSERT_EQ(err, nullptr) << err->Error();
  // Replaces the state file written at construction with a link, so the state write in Rotate
  // refuses it.
  ASSERT_EQ(::unlink(StateFilePath().c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), StateFilePath().c_str()), 0);
  EXPECT_NE(std::dynamic_pointer_cast<const OpenError>(appender->Rotate()), nullptr);
  ASSERT_EQ(::unlink(StateFilePath().c_str()), 0);

  // A link planted under the log file's name between the rename and the creation.
  fs_.AfterRename(
      [&](const std::string& from, const std::string&) { ASSERT_EQ(::symlink(victim.c_str(), from.c_str()), 0); });
  // The hook plants the link right after the log is renamed, so recreating the log must refuse it
  // and leave the victim's content unchanged.
  Error recreate_err = appender->Rotate();
  ASSERT_NE(std::dynamic_pointer_cast<const OpenError>(recreate_err), nullptr);
  EXPECT_THAT(recreate_err->Error(), HasSubstr(LogPath()));
  EXPECT_EQ(ReadFile(victim), "precious\n");
}

}  // namespace
}  // namespace vantrel::rolling_test
