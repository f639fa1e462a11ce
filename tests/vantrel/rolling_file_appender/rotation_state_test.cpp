/*
 * Checks the civil-time helpers, the RFC 3339 text used for times, and the state file that records
 * when the current log started. Encoding and decoding run under fixed zones. The file tests use
 * RollingFixture's directory in UTC and FaultyFileSystem, so each failing call can be matched to
 * the error type it yields. Open descriptors are counted after both success and failure.
 */
#include "vantrel/rolling_file_appender/rotation_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/vantrel/rolling_file_appender/rolling_test_support.h"
#include "vantrel/rolling_file_appender/appender_errors.h"

namespace vantrel::rolling_test {
namespace {

using ::testing::StartsWith;

TEST(CivilTimeTest, ZeroTimeAndLeapYears) {
  // Year 1 is kZeroTime, and 2017-03-07T14:02:09 is 1488895329, the fixture's kStart.
  EXPECT_EQ(UtcSeconds(1, 1, 1, 0, 0, 0), kZeroTime.Seconds);
  EXPECT_EQ(UtcSeconds(1970, 1, 1, 0, 0, 0), 0);
  EXPECT_EQ(UtcSeconds(2017, 3, 7, 14, 2, 9), 1488895329);
  // Gregorian leap rules apply: 2000 is a leap year as a multiple of 400, while 1900, a multiple
  // of 100 only, is not.
  EXPECT_TRUE(ValidDate(2016, 2, 29));
  EXPECT_TRUE(ValidDate(2000, 2, 29));
  EXPECT_FALSE(ValidDate(1900, 2, 29));
  EXPECT_FALSE(ValidDate(2017, 2, 29));
  EXPECT_FALSE(ValidDate(2017, 4, 31));
  EXPECT_FALSE(ValidDate(2017, 13, 1));
  EXPECT_FALSE(ValidDate(2017, 1, 0));
}

// Trailing zeros of the fraction are trimmed, and the fraction is left out when it is zero:
// 500000000 ns prints .5. POSIX zones give the offset west of UTC, so "UTC-1" prints +01:00 and
// "ABC+3:30" prints -03:30, with 13:02:09 minus 3:30 giving 09:32:09.
TEST(Rfc3339Test, FormatsInTheLocalZoneWithATrimmedFraction) {
  const Timestamp start = UtcTimestamp(2017, 3, 7, 13, 2, 9);
  const struct {
    const char* zone;
    int32_t nanos;
    const char* expected;
  } cases[] = {
      {"UTC", 0, "2017-03-07T13:02:09Z"},           {"UTC", 41503000, "2017-03-07T13:02:09.041503Z"},
      {"UTC", 1, "2017-03-07T13:02:09.000000001Z"}, {"UTC", 999999999, "2017-03-07T13:02:09.999999999Z"},
      {"UTC", 500000000, "2017-03-07T13:02:09.5Z"}, {"UTC-1", 41503000, "2017-03-07T14:02:09.041503+01:00"},
      {"ABC+3:30", 0, "2017-03-07T09:32:09-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedZone zone(c.zone);
    const Timestamp time{start.Seconds, c.nanos};
    EXPECT_EQ(FormatRfc3339(time), c.expected);
    // Each formatted text parses back to the same seconds and nanoseconds, whatever the zone.
    auto [parsed, err] = ParseRfc3339(c.expected);
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(parsed.Seconds, time.Seconds);
    EXPECT_EQ(parsed.Nanos, time.Nanos);
  }
}

// The offset is subtracted to reach UTC: 14:02:09+01:00 is 13:02:09Z, and midnight at -23:59 is
// 23:59Z on the same day. A tenth fraction digit is cut, not rounded: .1234567899 gives 123456789
// ns.
TEST(Rfc3339Test, ParsesOffsetsAndDropsDigitsPastNanoseconds) {
  const struct {
    const char* text;
    Timestamp expected;
  } cases[] = {
      {"0001-01-01T00:00:00Z", kZeroTime},
      {"2017-03-07T14:02:09.041503+01:00", UtcTimestamp(2017, 3, 7, 13, 2, 9, 41503000)},
      {"2017-03-07T00:00:00-23:59", UtcTimestamp(2017, 3, 7, 23, 59, 0)},
      {"2016-02-29T23:59:59.1234567899Z", UtcTimestamp(2016, 2, 29, 23, 59, 59, 123456789)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [parsed, err] = ParseRfc3339(c.text);
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(parsed.Seconds, c.expected.Seconds);
    EXPECT_EQ(parsed.Nanos, c.expected.Nanos);
  }
}

// Every part is strict. The text needs a four-digit year, two-digit fields, a T and an upper-case
// Z, and a colon in the offset with hours below 24. A dot needs at least one fraction digit after
// it, second 60 is refused, and nothing may come before or after the time.
TEST(Rfc3339Test, RejectsMalformedTimes) {
  for (const char* text :
       {"", "2017-03-07", "2017-03-07T14:02:09", "2017-03-07 14:02:09Z", "17-03-07T14:02:09Z", "2017-3-07T14:02:09Z",
        "2017-02-29T00:00:00Z", "2017-13-01T00:00:00Z", "2017-03-07T24:00:00Z", "2017-03-07T14:60:00Z",
        "2017-03-07T14:02:60Z", "2017-03-07T14:02:09.Z", "2017-03-07T14:02:09+0100", "2017-03-07T14:02:09+24:00",
        "2017-03-07T14:02:09Zjunk", "2017-03-07T14:02:09z", "+2017-03-07T14:02:09Z"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(ParseRfc3339(text).err, nullptr);
  }
}

// The state file sits in the log's own directory, with a dot and vantrel-state- put before the
// log's name. A log in / gives /.vantrel-state-agent.log.
TEST(StateFileTest, PathIsHiddenBesideTheLogFile) {
  EXPECT_EQ(StatePath("/var/log/agent.log"), "/var/log/.vantrel-state-agent.log");
  EXPECT_EQ(StatePath("/agent.log"), "/.vantrel-state-agent.log");
}

TEST(StateFileTest, EncodesOneCompactObjectAndALineFeed) {
  // Under UTC-1 the time is written in local time, so 13:02:09Z becomes 14:02:09+01:00. It is
  // written as compact JSON ended by one line feed.
  ScopedZone zone("UTC-1");
  auto [text, err] = EncodeState(UtcTimestamp(2017, 3, 7, 13, 2, 9, 41503000));
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(text, "{\"logStartTime\":\"2017-03-07T14:02:09.041503+01:00\"}\n");
}

// A bare null, with any whitespace around it, means no state and no error. An object means state,
// and a missing or null logStartTime gives kZeroTime. The key matches whatever its case. Only the
// first JSON value is read, so a second object or trailing text is ignored.
TEST(StateFileTest, DecodesTheFirstValueByTheReadingRules) {
  const Timestamp time = UtcTimestamp(2017, 3, 7, 14, 2, 9);
  const struct {
    const char* content;
    bool has_state;
    Timestamp expected;
  } cases[] = {
      {"null", false, {}},
      {" null\n", false, {}},
      {"{}", true, kZeroTime},
      {"{\"other\":\"2017-03-07T14:02:09Z\"}", true, kZeroTime},
      {"{\"logStartTime\":null}", true, kZeroTime},
      {"{\"logStartTime\":\"2017-03-07T14:02:09Z\"}", true, time},
      {"{\"LOGSTARTTIME\":\"2017-03-07T14:02:09Z\"}", true, time},
      {"{\"logStartTime\":\"2017-03-07T14:02:09Z\"}\n{\"logStartTime\":3}", true, time},
      {"{\"logStartTime\":\"2017-03-07T14:02:09Z\"} not json", true, time},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto [state, err] = DecodeState(c.content);
    ASSERT_EQ(err, nullptr) << err->Error();
    ASSERT_EQ(state.has_value(), c.has_state);
    if (c.has_state) {
      EXPECT_EQ(state->Seconds, c.expected.Seconds);
      EXPECT_EQ(state->Nanos, c.expected.Nanos);
    }
  }
}

// Errors cover empty or whitespace-only input, truncated JSON, any top-level value other than null
// or an object, and a logStartTime that is neither null nor an RFC 3339 string.
TEST(StateFileTest, RejectsWhatIsNotAStateObject) {
  for (const char* content : {"", "  \n", "{\"logStartTime\":", "nul", "[]", "42", "\"2017-03-07T14:02:09Z\"", "true",
                              "{\"logStartTime\":42}", "{\"logStartTime\":true}", "{\"logStartTime\":{}}",
                              "{\"logStartTime\":\"yesterday\"}", "{\"logStartTime\":\"\"}"}) {
    SCOPED_TRACE(content);
    EXPECT_NE(DecodeState(content).err, nullptr);
  }
}

class StateFileIoTest : public RollingFixture {};

TEST_F(StateFileIoTest, WrittenStateReadsBack) {
  const Timestamp time = UtcTimestamp(2017, 3, 7, 14, 2, 9, 120);
  // In the fixture's UTC zone, 120 ns trims to .00000012 and the time ends in Z.
  ASSERT_EQ(writeState(fs_, StateFilePath(), time), nullptr);
  EXPECT_EQ(ReadFile(StateFilePath()), "{\"logStartTime\":\"2017-03-07T14:02:09.00000012Z\"}\n");
  auto [state, err] = readState(fs_, StateFilePath());
  ASSERT_EQ(err, nullptr);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->Seconds, time.Seconds);
  EXPECT_EQ(state->Nanos, time.Nanos);

  // Rewriting truncates what was there.
  WriteFile(StateFilePath(), std::string(200, ' ') + "null");
  // The state file held 204 bytes before this write, so a write that did not truncate would leave
  // text behind.
  ASSERT_EQ(writeState(fs_, StateFilePath(), time), nullptr);
  EXPECT_EQ(ReadFile(StateFilePath()), "{\"logStartTime\":\"2017-03-07T14:02:09.00000012Z\"}\n");
  // Both writes and the read closed every descriptor they opened.
  EXPECT_EQ(fs_.OpenDescriptors(), 0u);
}

TEST_F(StateFileIoTest, ExistenceAndItsErrors) {
  // A missing file gives false with no error.
  auto [missing, missing_err] = stateExists(fs_, StateFilePath());
  EXPECT_EQ(missing_err, nullptr);
  EXPECT_FALSE(missing);

  WriteFile(StateFilePath(), "null");
  auto [present, present_err] = stateExists(fs_, StateFilePath());
  EXPECT_EQ(present_err, nullptr);
  EXPECT_TRUE(present);

  // A stat failure other than absence also gives false, but alongside a StatError, so false on its
  // own does not mean the file is missing.
  fs_.Fail(FsOp::Stat, StateFilePath(), EACCES);
  auto [unknown, unknown_err] = stateExists(fs_, StateFilePath());
  EXPECT_FALSE(unknown);
  ASSERT_NE(std::dynamic_pointer_cast<const StatError>(unknown_err), nullptr);
  EXPECT_EQ(unknown_err->Error(), "rolling_file_appender: Failed to stat " + StateFilePath() + ": stat " +
                                      StateFilePath() + ": Permission denied");
}

TEST_F(StateFileIoTest, ReadAndWriteErrorsNameTheStateFile) {
  // Nothing has been written yet, so the read fails at open.
  auto [none, open_err] = readState(fs_, StateFilePath());
  ASSERT_NE(std::dynamic_pointer_cast<const OpenError>(open_err), nullptr);
  EXPECT_THAT(open_err->Error(), StartsWith("rolling_file_appender: Failed to open " + StateFilePath() + ": "));

  // A numeric logStartTime is valid JSON but fails to decode.
  WriteFile(StateFilePath(), "{\"logStartTime\":1}");
  auto [bad, decode_err] = readState(fs_, StateFilePath());
  ASSERT_NE(std::dynamic_pointer_cast<const DecodeError>(decode_err), nullptr);
  EXPECT_THAT(decode_err->Error(), StartsWith("rolling_file_appender: Failed to decode state from " + StateFilePath()));

  fs_.Fail(FsOp::Write, StateFilePath(), ENOSPC);
  Error encode_err = writeState(fs_, StateFilePath(), kZeroTime);
  ASSERT_NE(std::dynamic_pointer_cast<const EncodeError>(encode_err), nullptr);
  EXPECT_EQ(encode_err->Error(),
            "rolling_file_appender: Failed to encode state to " + StateFilePath() + ": write: No space left on device");
  // The file is empty although the write failed, so opening truncates before writing. A failed
  // write therefore leaves an empty file rather than the previous content, and DecodeState rejects
  // an empty file.
  EXPECT_EQ(ReadFile(StateFilePath()), "");
  // The descriptor is closed on the failure path as well.
  EXPECT_EQ(fs_.OpenDescriptors(), 0u);
}

}  // namespace
}  // namespace vantrel::rolling_test
