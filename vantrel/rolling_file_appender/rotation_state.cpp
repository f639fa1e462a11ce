/*
 * Holds the calendar arithmetic, RFC 3339 formatting and parsing, and state-file handling used for
 * the log's age. writeState encodes the start time as {"logStartTime": "<local RFC 3339 time with
 * offset>"} and writes it through FileSystem. readState reads that file back, decodes it and
 * parses the time into UTC seconds. StatePath places the state file beside the log, and
 * stateExists tells absence apart from other Stat failures.
 */
#include "vantrel/rolling_file_appender/rotation_state.h"

#include <fcntl.h>

#include <cctype>
#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vantrel/rolling_file_appender/appender_errors.h"

namespace vantrel {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Counts years from March, so a leap day falls at the end of the year. Example 1970-01-01: year
  // 1969, era 4, year_of_era 369, day_of_year 306, day_of_era 135080, 584388 + 135080 − 719468 =
  // 0.
  year -= month <= 2 ? 1 : 0;
  // Rounds negative years down, so era stays correct before year 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// Reads exactly width decimal digits at text[pos]; false when any is missing.
bool ReadDigits(std::string_view text, size_t pos, size_t width, int64_t& value) {
  // Bounds are checked before any digit is read, so short text fails instead of being read past
  // its end.
  if (pos + width > text.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

bool HasCharAt(std::string_view text, size_t pos, char c) { return pos < text.size() && text[pos] == c; }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

int64_t UtcSeconds(int64_t year, int month, int day, int hour, int minute, int second) {
  // Example: 1970-01-02 00:00:01 gives 1 × 86400 + 1 = 86401.
  return DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

bool ValidDate(int64_t year, int month, int day) {
  static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  // Gregorian rule: 2000 and 2024 are leap years, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::string FormatRfc3339(Timestamp time) {
  const time_t seconds = static_cast<time_t>(time.Seconds);
  struct tm local {};
  localtime_r(&seconds, &local);
  std::string text = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int64_t>(local.tm_year) + 1900,
                             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (time.Nanos != 0) {
    // Example: Nanos 500000000 prints as "500000000", which trims to "5" and gives ".5".
    std::string fraction = Sprintf("%09d", time.Nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  // tm_gmtoff is in seconds east of UTC: −18000 gives −300 minutes, which prints as "-05:00".
  const long offset_minutes = local.tm_gmtoff / 60;
  if (offset_minutes == 0) return text + "Z";
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return text + Sprintf("%s%02d:%02d", offset_minutes < 0 ? "-" : "+", magnitude / 60, magnitude % 60);
}

Result<Timestamp> ParseRfc3339(std::string_view text) {
  const auto fail = [&] { return Result<Timestamp>{{}, Errorf("cannot parse %q as an RFC 3339 time", text)}; };
  int64_t year, month, day, hour, minute, second;
  // Only the fixed layout YYYY-MM-DDTHH:MM:SS is accepted, with upper-case T.
  if (!ReadDigits(text, 0, 4, year) || !HasCharAt(text, 4, '-') || !ReadDigits(text, 5, 2, month) ||
      !HasCharAt(text, 7, '-') || !ReadDigits(text, 8, 2, day) || !HasCharAt(text, 10, 'T') ||
      !ReadDigits(text, 11, 2, hour) || !HasCharAt(text, 13, ':') || !ReadDigits(text, 14, 2, minute) ||
      !HasCharAt(text, 16, ':') || !ReadDigits(text, 17, 2, second)) {
    return fail();
  }
  // A second of 60 fails, so leap seconds are not accepted.
  if (!ValidDate(year, static_cast<int>(month), static_cast<int>(day)) || hour > 23 || minute > 59 || second > 59) {
    return fail();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (HasCharAt(text, pos, '.')) {
    ++pos;
    const size_t first_digit = pos;
    int32_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Example: ".25" gives 2 × 100000000 + 5 × 10000000 = 250000000. Digits past the ninth meet
      // a scale of 0 and add nothing.
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot with no digit after it fails.
    if (pos == first_digit) return fail();
  }
  int64_t offset_seconds = 0;
  if (HasCharAt(text, pos, 'Z')) {
    ++pos;
  } else if (HasCharAt(text, pos, '+') || HasCharAt(text, pos, '-')) {
    const int64_t sign = text[pos] == '-' ? -1 : 1;
    int64_t offset_hours, offset_minutes;
    if (!ReadDigits(text, pos + 1, 2, offset_hours) || !HasCharAt(text, pos + 3, ':') ||
        !ReadDigits(text, pos + 4, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return fail();
    }
    // Subtracted below to reach UTC: 12:00:00+02:00 becomes 10:00:00 UTC.
    offset_seconds = sign * (offset_hours * 3600 + offset_minutes * 60);
    // Skips the sign, the two hour digits, the colon and the two minute digits.
    pos += 6;
  } else {
    return fail();
  }
  // Any text after the offset fails the whole parse.
  if (pos != text.size()) return fail();
  const int64_t seconds = UtcSeconds(year, static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
                                     static_cast<int>(minute), static_cast<int>(second)) -
                          offset_seconds;
  return {Timestamp{seconds, nanos}, nullptr};
}

std::string StatePath(const std::string& absPath) {
  const std::string kPrefix = ".vantrel-state-";
  const size_t slash = absPath.rfind('/');
  // Without a slash the prefix goes before the whole name: "agent.log" becomes
  // ".vantrel-state-agent.log".
  if (slash == std::string::npos) return kPrefix + absPath;
  return absPath.substr(0, slash + 1) + kPrefix + absPath.substr(slash + 1);
}

Result<std::string> EncodeState(Timestamp logStartTime) {
  try {
    const nlohmann::ordered_json object = {{"logStartTime", FormatRfc3339(logStartTime)}};
    // The output is one JSON line followed by a newline.
    return {object.dump() + "\n", nullptr};
  } catch (const std::exception& e) {
    return {"", NewError(e.what())};
  }
}

Result<std::optional<Timestamp>> DecodeState(std::string_view content) {
  try {
    std::istringstream in{std::string(content)};
    nlohmann::ordered_json value;
    // Reads the first value only; what follows it is left unread.
    in >> value;
    // A top-level JSON null gives no start time and no error.
    if (value.is_null()) return {std::nullopt, nullptr};
    if (!value.is_object()) return {std::nullopt, Errorf("cannot decode a JSON %s into the state", value.type_name())};
    // Stays kZeroTime when no usable logStartTime member is found.
    Timestamp start = kZeroTime;
    for (const auto& [key, member] : value.items()) {
      // Keys match ignoring ASCII case, and null members are skipped; when several keys match, the
      // last one read wins.
      if (!EqualFoldAscii(key, "logStartTime") || member.is_null()) continue;
      if (!member.is_string()) {
        return {std::nullopt, Errorf("logStartTime is a JSON %s, not a string", member.type_name())};
      }
      auto [parsed, err] = ParseRfc3339(member.get_ref<const std::string&>());
      if (err) return {std::nullopt, err};
      start = parsed;
    }
    return {start, nullptr};
  } catch (const std::exception& e) {
    return {std::nullopt, NewError(e.what())};
  }
}

Result<bool> stateExists(FileSystem& fs, const std::string& path) {
  auto [size, err] = fs.Stat(path);
  if (!err) return {true, nullptr};
  // Only ENOENT means "no state file"; any other Stat failure becomes a StatError.
  if (IsNotExist(err)) return {false, nullptr};
  return {false, std::make_shared<const StatError>(path, err)};
}

Result<std::optional<Timestamp>> readState(FileSystem& fs, const std::string& path) {
  // O_NOFOLLOW makes a symbolic link at the state path fail to open instead of being read.
  auto [fd, open_err] = fs.Open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (open_err) return {std::nullopt, std::make_shared<const OpenError>(path, open_err)};
  auto [content, read_err] = fs.ReadAll(fd);
  // Closed before the read result is checked, so the descriptor is released on both paths.
  fs.Close(fd);
  if (read_err) return {std::nullopt, std::make_shared<const DecodeError>(path, read_err)};
  auto [state, decode_err] = DecodeState(content);
  if (decode_err) return {std::nullopt, std::make_shared<const DecodeError>(path, decode_err)};
  return {state, nullptr};
}

Error writeState(FileSystem& fs, const std::string& path, Timestamp logStartTime) {
  // Never through a link: another user could otherwise point the state file at any file we may write.
  auto [fd, open_err] = fs.Open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (open_err) return std::make_shared<const OpenError>(path, open_err);
  auto [content, encode_err] = EncodeState(logStartTime);
  // Stays null when encoding and writing both succeed.
  Error err;
  if (encode_err) {
    err = std::make_shared<const EncodeError>(path, encode_err);
  } else if (Error write_err = fs.Write(fd, content).err) {
    err = std::make_shared<const EncodeError>(path, write_err);
  }
  // Runs on every path after a successful open, so the descriptor is released whatever the
  // encoding or the write gave.
  fs.Close(fd);
  return err;
}

}  // namespace vantrel
