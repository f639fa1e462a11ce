/*
 * Names rotated log files from local time plus an optional serial, parses those names back into
 * comparable times, and prunes the oldest. rotationTimeSlice globs the siblings of the log path
 * and keeps only names that parse. removeMaxRotatedLogs sorts them oldest first and deletes the
 * excess. Parsed times read the local digits as if they were UTC, which keeps their order but not
 * their true instant.
 */
#include "vantrel/rolling_file_appender/rotated_logs.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <exception>
#include <regex>

#include "vantrel/rolling_file_appender/appender_errors.h"
#include "vantrel/rolling_file_appender/rotation_state.h"

namespace vantrel {

namespace {

const std::regex& RotatedTimeRegExp() {
  // Anchored at the end of the name: "agent.log.2017-03-07T14-02-09-2" gives group 1
  // "2017-03-07T14-02-09" and group 3 "2".
  static const std::regex* pattern = new std::regex(R"(\.(\d+-\d\d-\d\dT\d\d-\d\d-\d\d)(-(\d+))?$)");
  return *pattern;
}

// "2017-03-07T14-02-09" read as UTC: four-digit year, two digits for the rest, every field in its range.
Result<Timestamp> ParseRotationTime(const std::string& text) {
  const auto field = [&](size_t pos, size_t width) {
    int value = 0;
    // Trusts that every position read is a digit, as the regex ensures for matched names.
    for (size_t i = pos; i < pos + width; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  // The pattern guarantees digits everywhere but at the separators; only the widths and ranges remain to check.
  if (text.size() != 19 || text[4] != '-') return {{}, Errorf("year of %q is not 4 digits", text)};
  const int year = field(0, 4), month = field(5, 2), day = field(8, 2);
  const int hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  if (month < 1 || month > 12) return {{}, Errorf("month out of range in %q", text)};
  // ValidDate rejects days past the month's end, such as February 30, or February 29 outside leap
  // years.
  if (!ValidDate(year, month, day)) return {{}, Errorf("day out of range in %q", text)};
  if (hour > 23 || minute > 59 || second > 59) return {{}, Errorf("time of day out of range in %q", text)};
  return {Timestamp{UtcSeconds(year, month, day, hour, minute, second), 0}, nullptr};
}

}  // namespace

std::string rotatedFilename(const std::string& baseFilename, Timestamp time, int64_t serial) {
  const time_t seconds = static_cast<time_t>(time.Seconds);
  struct tm local {};
  // Local time, so a rotated name shows the wall clock of the machine at rotation.
  localtime_r(&seconds, &local);
  std::string name = Sprintf("%s.%d-%02d-%02dT%02d-%02d-%02d", baseFilename, static_cast<int64_t>(local.tm_year) + 1900,
                             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // Serial 0, the first try in renameLogFile, adds no suffix.
  if (serial > 0) name = Sprintf("%s-%d", name, serial);
  return name;
}

bool RotatedEarlier(const RotationTime& a, const RotationTime& b) {
  // Nanos are ignored; parsed names always carry 0 there.
  if (a.Time.Seconds == b.Time.Seconds) return a.Serial < b.Serial;
  return a.Time.Seconds < b.Time.Seconds;
}

Result<RotationTime> extractRotationTimeFromFilename(const std::string& filename) {
  std::smatch match;
  try {
    // A regex failure that throws is treated like a name that does not match.
    if (!std::regex_search(filename, match, RotatedTimeRegExp())) {
      return {{}, Errorf("Filename does not match rotation time format: %s", filename)};
    }
  } catch (const std::exception&) {
    return {{}, Errorf("Filename does not match rotation time format: %s", filename)};
  }
  const std::string time_text = match[1].str();
  auto [time, time_err] = ParseRotationTime(time_text);
  if (time_err) return {{}, Errorf("Time %s in filename %s did not parse: %v", time_text, filename, time_err)};
  int64_t serial = 0;
  // The serial group is optional; a name without it keeps serial 0.
  if (match[3].matched && match[3].length() > 0) {
    const std::string serial_text = match[3].str();
    // from_chars rejects values beyond int64_t, so a 20-digit serial gives an error instead of
    // wrapping around.
    const auto [end, ec] = std::from_chars(serial_text.data(), serial_text.data() + serial_text.size(), serial);
    if (ec != std::errc() || end != serial_text.data() + serial_text.size()) {
      return {{},
              Errorf("Could not parse serial number in filename %s: %v", filename,
                     Errorf("parsing %q: value out of range", serial_text))};
    }
  }
  return {RotationTime{time, serial, filename}, nullptr};
}

Result<RotationTimeSlice> rotationTimeSlice(FileSystem& fs, const std::string& absPath) {
  // Example: "/var/log/agent.log.*". Names such as "agent.log.bak" also match and are dropped when
  // they fail to parse.
  auto [paths, err] = fs.Glob(absPath + ".*");
  if (err) return {{}, err};
  RotationTimeSlice rotated;
  for (const std::string& path : paths) {
    auto [rotation, parse_err] = extractRotationTimeFromFilename(path);
    // Names that fail to parse never reach pruning, so they are never deleted.
    if (!parse_err) rotated.push_back(std::move(rotation));
  }
  return {std::move(rotated), nullptr};
}

Error removeMaxRotatedLogs(FileSystem& fs, const std::string& absPath, int64_t maxRotatedLogs) {
  if (maxRotatedLogs <= 0) return nullptr;
  auto [rotated, err] = rotationTimeSlice(fs, absPath);
  if (err) return std::make_shared<const MinorRotationError>(err);
  // With 7 rotated files and a limit of 5, count is 2 and the two oldest are removed.
  const int64_t count = static_cast<int64_t>(rotated.size()) - maxRotatedLogs;
  if (count <= 0) return nullptr;
  // stable_sort keeps glob order between entries with equal time and serial.
  std::stable_sort(rotated.begin(), rotated.end(), RotatedEarlier);
  for (int64_t i = 0; i < count; ++i) {
    // Stops at the first failed removal; files already removed stay removed.
    if (Error remove_err = fs.Remove(rotated[static_cast<size_t>(i)].Filename)) {
      return std::make_shared<const MinorRotationError>(remove_err);
    }
  }
  return nullptr;
}

}  // namespace vantrel
