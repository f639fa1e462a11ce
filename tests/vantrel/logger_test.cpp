/*
 * Tests FormatLog's exact line layout and Logger. Logger runs its filters, builds a Log record
 * holding the caller's file, function and line plus the arguments, and passes it to each appender
 * in turn. A Logger is built from a prefix, a list of appenders, a path depth and a list of
 * filters. With depth 1 the file name keeps one directory; with 0 it keeps only the base name.
 * Logf returns the record and any appender errors. Stackf, Errorf and LogfWithContext add error
 * text, a returned error and a context. FileAppender writes formatted lines through a
 * StringWriter.
 */
#include "vantrel/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/support/capturing_appender.h"

namespace vantrel {
namespace {

using testsupport::CapturingAppender;

// Pins TZ to UTC for each test and restores the host's value afterwards, or unsets it if there was
// none, so the expected timestamps do not depend on the machine's zone. tzset makes the C library
// reread TZ after each change.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    saved_ = zone ? std::optional<std::string>(zone) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Turns UTC calendar fields into a Timestamp with timegm, which reads the tm as UTC. tm counts
// years from 1900 and months from 0, so 2017-03-07 becomes tm_year 117, tm_mon 2. Nanoseconds pass
// through unchanged.
Timestamp Utc(int year, int month, int day, int hour, int minute, int second, int32_t nanos) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  const time_t secs = timegm(&t);
  return Timestamp{secs, nanos};
}

// A record with fixed caller fields and a message without directives, so only the time, level and
// code vary between cases.
Log Record(Timestamp when, Level level = Level::Info, ErrorCode code = 0) {
  Log record;
  record.Prefix = "agent";
  record.Level = level;
  record.ErrorCode = code;
  record.Filename = "components/agent";
  record.FuncName = "Run";
  record.Line = 212;
  record.Timestamp = when;
  record.MessageFmt = "Done. Not sleeping.";
  return record;
}

// Every Append and Flush fails, so tests can check that the logger reports failures and keeps
// going.
class FailingAppender final : public Appender {
 public:
  Error Append(const LogPtr&) override { return NewError("disk full"); }
  Error Flush() override { return NewError("cannot flush"); }
  std::string TypeName() const override { return "FailingAppender"; }
};

using FormatLogTest = UtcZone;

TEST_F(FormatLogTest, ExampleLineByteForByte) {
  const Timestamp when = Utc(2017, 3, 7, 14, 2, 9, 41503000);
  // 41503000 ns is 41.503 ms and prints as .041: milliseconds, truncated. A zero error code prints
  // no bracket, while code 7 adds "[7] " before the message.
  EXPECT_EQ(FormatLog(Record(when)),
            "[2017/03/07 14:02:09.041] [agent.info] [components/agent:Run:212] Done. Not sleeping.\n");
  EXPECT_EQ(FormatLog(Record(when, Level::Info, 7)),
            "[2017/03/07 14:02:09.041] [agent.info] [components/agent:Run:212] [7] Done. Not sleeping.\n");
}

TEST_F(FormatLogTest, FieldsAtTheirLimits) {
  struct Case {
    Timestamp when;
    Level level;
    ErrorCode code;
    const char* want;
  };
  // 999999999 ns prints .999, truncated rather than carried into the next second. Level values
  // past Off (6, 255) print as off?, and year 987 is padded to four digits.
  const Case cases[] = {
      {Utc(2017, 3, 7, 14, 2, 9, 999999999), Level::Info, 0,
       "[2017/03/07 14:02:09.999] [agent.info] [components/agent:Run:212] Done. Not sleeping.\n"},
      {Utc(2017, 3, 7, 14, 2, 9, 1000000), Level::Off, 12,
       "[2017/03/07 14:02:09.001] [agent.off] [components/agent:Run:212] [12] Done. Not sleeping.\n"},
      {Utc(987, 1, 2, 3, 4, 5, 0), static_cast<Level>(6), 0,
       "[0987/01/02 03:04:05.000] [agent.off?] [components/agent:Run:212] Done. Not sleeping.\n"},
      {Utc(2017, 12, 31, 23, 59, 59, 0), static_cast<Level>(255), 0,
       "[2017/12/31 23:59:59.000] [agent.off?] [components/agent:Run:212] Done. Not sleeping.\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLog(Record(c.when, c.level, c.code)), c.want);
}

TEST(LoggerTest, RecordCarriesCallerPositionAndArguments) {
  auto capture = std::make_shared<CapturingAppender>();
  Logger logger{"agent.consumers", {capture}, 1, {}};
  // Logf is called on the next line, so the expected line is one more than this one.
  const int line = __LINE__ + 1;
  LogResult result = logger.Logf(Level::Warn, "Dropping %T entry after %d seconds", std::string("x"), 5);
  ASSERT_TRUE(result.record);
  EXPECT_TRUE(result.errors.empty());
  ASSERT_EQ(capture->records().size(), 1u);
  const LogPtr record_ptr = capture->records()[0];
  const Log& record = *record_ptr;
  EXPECT_EQ(record.Prefix, "agent.consumers");
  EXPECT_EQ(record.Level, Level::Warn);
  // With depth 1 the file name keeps one directory. The function name is TestBody, the method
  // googletest's TEST macro defines.
  EXPECT_EQ(record.Filename, "vantrel/logger_test.cpp");
  EXPECT_EQ(record.FuncName, "TestBody");
  EXPECT_EQ(record.Line, line);
  // %T of a std::string renders as string.
  EXPECT_EQ(record.Message(), "Dropping string entry after 5 seconds");
}

TEST(LoggerTest, FilterDropsBeforeAnythingElse) {
  auto capture = std::make_shared<CapturingAppender>();
  int later_filter_calls = 0;
  // Filters run in list order and see the arguments. The first one that returns false ends the
  // call, so the second filter is never reached and no record is built or appended.
  Logger logger{"p",
                {capture},
                1,
                {[](Level level, std::string_view, const ArgsView& args) {
                   EXPECT_EQ(args.size(), 2u);
                   return level >= Level::Warn;
                 },
                 [&](Level, std::string_view, const ArgsView&) {
                   ++later_filter_calls;
                   return true;
                 }}};
  LogResult dropped = logger.Logf(Level::Info, "%v %v", 1, "two");
  EXPECT_FALSE(dropped.record);
  EXPECT_TRUE(dropped.errors.empty());
  EXPECT_EQ(later_filter_calls, 0);
  EXPECT_TRUE(capture->records().empty());
  // Error passes the first filter (Warn or above), so the second filter runs exactly once.
  EXPECT_TRUE(logger.Logf(Level::Error, "%v %v", 1, "two").record);
  EXPECT_EQ(later_filter_calls, 1);
}

// A filter may read the arguments, string literals included (AddressSanitizer catches a dangling view).
TEST(LoggerTest, FiltersReadEveryArgument) {
  std::string seen;
  Logger logger{"p", {}, 1, {[&](Level, std::string_view, const ArgsView& args) {
                  // Copies each argument out of the view and formats them, reading the string
                  // literal and the local string while Logf is still running.
                  std::vector<Arg> copied;
                  for (size_t i = 0; i < args.size(); ++i) copied.push_back(args.at(i));
                  seen = Format("%v %v %v", copied);
                  // Returning false drops the record; this logger has no appenders anyway.
                  return false;
                }}};
  const std::string text = "three";
  logger.Logf(Level::Info, "%v %v %v", 1, "two", text);
  EXPECT_EQ(seen, "1 two three");
}

TEST(LoggerTest, FailingAppenderDoesNotStopTheNext) {
  auto capture = std::make_shared<CapturingAppender>();
  Logger logger{"p", {std::make_shared<FailingAppender>(), capture}, 1, {}};
  LogResult result = logger.Logf(Level::Info, "hello");
  // The first appender's failure comes back wrapped with its TypeName, and the record still
  // reaches the second appender.
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0]->Error(), "Error appending. Appender: FailingAppender Error: disk full");
  EXPECT_EQ(capture->records().size(), 1u);
}

TEST(LoggerTest, StackfAppendsErrorTextAndReadsItAsFormat) {
  auto capture = std::make_shared<CapturingAppender>();
  Logger logger{"p", {capture}, 1, {}};
  // Stackf puts the StackError's message on its own line after the formatted text, and each
  // call-site line after that, indented with a tab.
  auto stack_error = std::make_shared<StackError>("x", std::vector<std::string>{"at y:3"});
  logger.Stackf(Level::Error, stack_error, "Failure");
  ASSERT_EQ(capture->records().size(), 1u);
  EXPECT_EQ(capture->records()[0]->Message(), "Failure\nx\n\tat y:3");

  // A "%" inside the error text is a directive, and an argument applies to the whole format.
  logger.Stackf(Level::Error, NewError("server said 100%d"), "Failure on %v", "dbstats");
  // The single argument fills %v, so the %d from the error text finds nothing left and prints the
  // MISSING marker.
  EXPECT_EQ(capture->records()[1]->Message(), "Failure on dbstats\nserver said 100%!d(MISSING)");
  // Plain errors have no call sites and print none.
  logger.Stackf(Level::Error, NewError("plain"), "Step failed");
  EXPECT_EQ(capture->records()[2]->Message(), "Step failed\nplain");
}

TEST(LoggerTest, ErrorfReturnsMessageWithCode) {
  auto capture = std::make_shared<CapturingAppender>();
  Logger logger{"p", {capture}, 1, {}};
  // The nullptr argument is the context. The returned error carries the formatted message and code
  // 9, and the logged record gets the same code.
  Error err = logger.ErrorfWithErrorCodeAndContext(Level::Error, 9, "bad %s", nullptr, "thing");
  EXPECT_EQ(err->Error(), "bad thing");
  EXPECT_EQ(std::dynamic_pointer_cast<const ErrorWithCode>(err)->ErrCode, 9);
  EXPECT_EQ(capture->records().at(0)->ErrorCode, 9);

  Logger silent{"p", {capture}, 1, {[](Level, std::string_view, const ArgsView&) { return false; }}};
  Error dropped = silent.Errorf(Level::Error, "never %s", "logged");
  // Even when a filter drops the record, Errorf returns a non-null error, with empty text.
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->Error(), "");
}

TEST(LoggerTest, FlushReturnsFailuresInAppenderOrder) {
  Logger healthy{"p", {std::make_shared<CapturingAppender>()}, 1, {}};
  // A logger whose appenders all succeed returns an empty list; only the failing appender adds an
  // entry.
  EXPECT_TRUE(healthy.Flush().empty());
  Logger failing{"p", {std::make_shared<CapturingAppender>(), std::make_shared<FailingAppender>()}, 1, {}};
  auto errors = failing.Flush();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->Error(), "cannot flush");
}

TEST(LoggerTest, ContextTravelsWithTheRecord) {
  auto capture = std::make_shared<CapturingAppender>();
  Logger logger{"p", {capture}, 1, {}};
  auto context = std::make_shared<Context>();
  context->Add("host", "db1:24500");
  context->Add("attempt", 3);
  // Adding an existing key replaces its value and removing an absent key does nothing, so two keys
  // remain and attempt reads 4.
  context->Add("attempt", 4);
  context->Remove("absent");
  EXPECT_EQ(context->Len(), 2u);
  logger.LogfWithContext(Level::Info, "m", context);
  // Get returns the value together with whether the key was present.
  auto [value, present] = capture->records().at(0)->Context->Get("attempt");
  EXPECT_TRUE(present);
  EXPECT_EQ(Sprintf("%v", value), "4");
  EXPECT_FALSE(capture->records().at(0)->Context->Get("missing").second);
}

TEST(LoggerTest, LambdaCallerNamesEnclosingFunction) {
  auto capture = std::make_shared<CapturingAppender>();
  // Depth 0 keeps only the base file name.
  Logger logger{"p", {capture}, 0, {}};
  [&] { logger.Logf(Level::Info, "inside"); }();
  // A call made inside a lambda names the enclosing test body, not the lambda.
  EXPECT_EQ(capture->records().at(0)->FuncName, "TestBody");
  EXPECT_EQ(capture->records().at(0)->Filename, "logger_test.cpp");
}

// StringWriter that appends every write to a string, reports the full length as written and never
// fails to sync.
class StringSink final : public StringWriter {
 public:
  Error Sync() override { return nullptr; }
  Result<int64_t> WriteString(std::string_view text) override {
    written += text;
    return {static_cast<int64_t>(text.size()), nullptr};
  }
  std::string written;
};

TEST(FileAppenderTest, WritesFormattedLine) {
  auto sink = std::make_shared<StringSink>();
  Logger logger{"agent", {std::make_shared<FileAppender>(sink)}, 1, {}};
  logger.Logf(Level::Info, "Done. Sleeping for %v...", std::chrono::seconds(50));
  // The record's time comes from the real clock, so only the fixed parts of the line are checked.
  // A 50-second duration renders as 50s.
  EXPECT_NE(sink->written.find("] [agent.info] [vantrel/logger_test.cpp:TestBody:"), std::string::npos);
  EXPECT_TRUE(sink->written.ends_with("] Done. Sleeping for 50s...\n")) << sink->written;
}

}  // namespace
}  // namespace vantrel
