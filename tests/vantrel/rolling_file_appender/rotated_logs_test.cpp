/*
 * Checks how rotated log names are built from a local time and a serial, how they are parsed back,
 * ordered and pruned. The pure functions run under fixed zones. Pruning runs in RollingFixture's
 * temporary directory through FaultyFileSystem, so removals and listings can be made to fail and
 * glob calls can be counted. The last test drives an appender's Rotate to show that pruning
 * follows each rotation.
 */
#include "vantrel/rolling_file_appender/rotated_logs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/vantrel/rolling_file_appender/rolling_test_support.h"
#include "vantrel/rolling_file_appender/appender_errors.h"

namespace vantrel::rolling_test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// The name is the path, a dot, the local time to the second and, only for a serial above zero, a
// hyphen and the serial. Nanoseconds are dropped, not rounded: 14:02:09.999999999 still gives
// 14-02-09. The year is not padded to four digits, as 987 shows.
TEST(RotatedFilenameTest, LocalDateAndTimeWithSerialsAboveZero) {
  const struct {
    const char* zone;
    Timestamp time;
    int64_t serial;
    const char* expected;
  } cases[] = {
      {"UTC", UtcTimestamp(2017, 3, 7, 14, 2, 9, 999999999), 0, "/var/log/agent.log.2017-03-07T14-02-09"},
      {"UTC", UtcTimestamp(2017, 3, 7, 14, 2, 9), 1, "/var/log/agent.log.2017-03-07T14-02-09-1"},
      {"UTC", UtcTimestamp(2017, 3, 7, 14, 2, 9), 12, "/var/log/agent.log.2017-03-07T14-02-09-12"},
      {"UTC", UtcTimestamp(987, 1, 2, 3, 4, 5), 0, "/var/log/agent.log.987-01-02T03-04-05"},
      {"UTC-1", UtcTimestamp(2017, 12, 31, 23, 30, 0), 0, "/var/log/agent.log.2018-01-01T00-30-00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // TZ "UTC-1" is POSIX notation for one hour east of UTC, so 23:30 on 31 December UTC is named
    // 00:30 on 1 January 2018, crossing into the next year.
    ScopedZone zone(c.zone);
    EXPECT_EQ(rotatedFilename("/var/log/agent.log", c.time, c.serial), c.expected);
  }
}

// Only the end of the name is read: the directory in the fourth case holds a time-like part that
// is ignored. A serial's leading zeros are dropped from its value ("007" is 7), serials reach
// INT64_MAX, and the year 0001 maps to kZeroTime.
TEST(ExtractRotationTimeTest, ReadsTimeAndSerialFromTheEndOfTheName) {
  const struct {
    const char* name;
    Timestamp time;
    int64_t serial;
  } cases[] = {
      {"/d/x.log.2017-03-07T14-02-09", UtcTimestamp(2017, 3, 7, 14, 2, 9), 0},
      {"/d/x.log.2017-03-07T14-02-09-2", UtcTimestamp(2017, 3, 7, 14, 2, 9), 2},
      {"/d/x.log.2016-02-29T23-59-59-007", UtcTimestamp(2016, 2, 29, 23, 59, 59), 7},
      {"/d.2017-03-07T14-02-09/x.log.0001-01-01T00-00-00", kZeroTime, 0},
      {"/d/x.log.2017-03-07T14-02-09-9223372036854775807", UtcTimestamp(2017, 3, 7, 14, 2, 9), INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [rotation, err] = extractRotationTimeFromFilename(c.name);
    ASSERT_EQ(err, nullptr) << err->Error();
    // Only whole seconds are compared, since the names carry no fraction.
    EXPECT_EQ(rotation.Time.Seconds, c.time.Seconds);
    EXPECT_EQ(rotation.Serial, c.serial);
    // Filename keeps the full input, directory included.
    EXPECT_EQ(rotation.Filename, c.name);
  }
}

// Errors come in three kinds, told apart by how the message starts. In the first, the suffix does
// not match the pattern (a trailing .gz, a hyphen without digits, a lower-case t). In the second,
// the matched time is not a valid calendar time (a five- or two-digit year, month 13, 29 February
// 2017, hour 24, minute 60). In the third, the serial is INT64_MAX plus one and overflows.
TEST(ExtractRotationTimeTest, RefusesNamesThatDoNotParse) {
  const struct {
    const char* name;
    const char* error_start;
  } cases[] = {
      {"/d/x.log", "Filename does not match rotation time format: /d/x.log"},
      {"/d/x.log.2017-03-07T14-02-09.gz", "Filename does not match rotation time format: "},
      {"/d/x.log.2017-03-07T14-02-09-", "Filename does not match rotation time format: "},
      {"/d/x.log.2017-03-07t14-02-09", "Filename does not match rotation time format: "},
      {"/d/x.log.12017-03-07T14-02-09",
       "Time 12017-03-07T14-02-09 in filename /d/x.log.12017-03-07T14-02-09 did not parse: "},
      {"/d/x.log.17-03-07T14-02-09", "Time 17-03-07T14-02-09 in filename "},
      {"/d/x.log.2017-13-07T14-02-09", "Time 2017-13-07T14-02-09 in filename "},
      {"/d/x.log.2017-02-29T14-02-09", "Time 2017-02-29T14-02-09 in filename "},
      {"/d/x.log.2017-03-07T24-00-00", "Time 2017-03-07T24-00-00 in filename "},
      {"/d/x.log.2017-03-07T14-60-00", "Time 2017-03-07T14-60-00 in filename "},
      {"/d/x.log.2017-03-07T14-02-09-9223372036854775808",
       "Could not parse serial number in filename /d/x.log.2017-03-07T14-02-09-9223372036854775808: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [rotation, err] = extractRotationTimeFromFilename(c.name);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err->Error(), StartsWith(c.error_start));
  }
}

// Serials compare as numbers, so -10 sorts after -2 where a string sort would put it first. A name
// without a serial comes before the names of the same second that have one.
TEST(RotationOrderTest, ByTimeThenBySerial) {
  RotationTimeSlice slice;
  for (const char* name : {"x.log.2017-03-07T14-02-09-2", "x.log.2017-03-07T14-02-09", "x.log.2017-03-06T23-59-59-5",
                           "x.log.2017-03-07T14-02-09-10", "x.log.2016-12-31T00-00-00"}) {
    slice.push_back(extractRotationTimeFromFilename(name).value);
  }
  std::stable_sort(slice.begin(), slice.end(), RotatedEarlier);
  std::vector<std::string> names;
  for (const RotationTime& rotation : slice) names.push_back(rotation.Filename);
  EXPECT_THAT(names,
              ElementsAre("x.log.2016-12-31T00-00-00", "x.log.2017-03-06T23-59-59-5", "x.log.2017-03-07T14-02-09",
                          "x.log.2017-03-07T14-02-09-2", "x.log.2017-03-07T14-02-09-10"));
}

// Seeds a directory with three parsable rotated names, four look-alikes that fail to parse, a name
// of another log and the live log, each file holding its own name as content.
class PruningTest : public RollingFixture {
 protected:
  void SetUp() override {
    RollingFixture::SetUp();
    for (const char* name :
         {"agent.log", ".vantrel-state-agent.log", "agent.log.2017-03-07T14-02-09-2", "agent.log.2017-03-07T14-02-09",
          "agent.log.2017-03-06T23-59-59", "agent.log.12017-03-07T14-02-09", "agent.log.2017-13-01T00-00-00",
          "agent.log.2017-03-07T14-02-09-99999999999999999999", "agent.log.notes", "other.log.2001-01-01T00-00-00"}) {
      WriteFile(Path(name), name);
    }
    // The state file is then overwritten with null, content that decodes to no saved state.
    WriteFile(StateFilePath(), "null");
  }
  // Lists every name, the log and state file included, so a test also sees that those survive.
  std::vector<std::string> Remaining() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Look-alike names that do not parse are neither counted nor deleted; nor is anything outside the pattern.
TEST_F(PruningTest, DeletesTheOldestParsedNamesFirst) {
  // With a limit of one, the two older parsed names go. Only agent.log.2017-03-07T14-02-09-2
  // stays: it shares its second with the plain name but has serial 2.
  ASSERT_EQ(removeMaxRotatedLogs(fs_, LogPath(), 1), nullptr);
  EXPECT_THAT(Remaining(),
              ElementsAre(".vantrel-state-agent.log", "agent.log", "agent.log.12017-03-07T14-02-09",
                          "agent.log.2017-03-07T14-02-09-2", "agent.log.2017-03-07T14-02-09-99999999999999999999",
                          "agent.log.2017-13-01T00-00-00", "agent.log.notes", "other.log.2001-01-01T00-00-00"));
}

TEST_F(PruningTest, NothingHappensWithinTheLimitOrWithoutOne) {
  const std::vector<std::string> before = Remaining();
  // The three parsed names exactly fit a limit of three, so nothing is removed even though the
  // directory is listed.
  for (int64_t limit : {3, 0, -1}) {
    ASSERT_EQ(removeMaxRotatedLogs(fs_, LogPath(), limit), nullptr);
  }
  EXPECT_EQ(Remaining(), before);
  EXPECT_EQ(fs_.Calls(FsOp::Glob, LogPath() + ".*"), 1) << "a limit of 0 or less lists nothing";
}

TEST_F(PruningTest, StopsAtTheFirstFailedDeletion) {
  // 2017-03-06 is the oldest name and so the first removal. Its failure stops the loop before the
  // next oldest, which is why 14-02-09 is still there.
  fs_.Fail(FsOp::Remove, Path("agent.log.2017-03-06T23-59-59"), EPERM);
  Error err = removeMaxRotatedLogs(fs_, LogPath(), 1);
  ASSERT_NE(std::dynamic_pointer_cast<const MinorRotationError>(err), nullptr);
  // The minor error carries the file system's message unchanged after its own prefix.
  EXPECT_EQ(err->Error(), "rolling_file_appender: minor error while rotating logs: remove " +
                              Path("agent.log.2017-03-06T23-59-59") + ": Operation not permitted");
  EXPECT_TRUE(Exists(Path("agent.log.2017-03-07T14-02-09")));
}

TEST_F(PruningTest, ListingFailureIsMinor) {
  // An empty path makes the fault match every glob pattern.
  fs_.Fail(FsOp::Glob, "", EIO);
  Error err = removeMaxRotatedLogs(fs_, LogPath(), 1);
  ASSERT_NE(std::dynamic_pointer_cast<const MinorRotationError>(err), nullptr);
  EXPECT_THAT(err->Error(), StartsWith("rolling_file_appender: minor error while rotating logs: glob "));
}

// Rotation prunes after every new file and ignores pruning failures.
TEST_F(PruningTest, RotationKeepsTheNewestRotatedFiles) {
  // The fixture seeds three rotated names, so with a limit of two each rotation ends by pruning
  // down to the newest two.
  auto [appender, err] = Make({.maxRotatedLogs = 2});
  ASSERT_EQ(err, nullptr) << err->Error();
  clock_.Advance(std::chrono::hours(24));
  ASSERT_EQ(appender->Rotate(), nullptr);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_EQ(appender->Rotate(), nullptr);
  // The new names are the clock's times at the two Rotate calls, 14:02:09 and 14:02:10 on 8 March.
  // Being the newest, they push every seeded name past the limit.
  EXPECT_FALSE(Exists(Path("agent.log.2017-03-07T14-02-09")));
  EXPECT_TRUE(Exists(Path("agent.log.2017-03-08T14-02-09")));
  EXPECT_TRUE(Exists(Path("agent.log.2017-03-08T14-02-10")));

  fs_.Fail(FsOp::Glob, "", EIO);
  // A failed listing during rotation is dropped, and Rotate still succeeds.
  EXPECT_EQ(appender->Rotate(), nullptr);
}

}  // namespace
}  // namespace vantrel::rolling_test
