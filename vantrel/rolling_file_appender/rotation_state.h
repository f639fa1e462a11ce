// The start time of the current log file, kept in a hidden JSON file beside it so that the age limit counts
// from the file's real start across restarts: {"logStartTime":"2017-03-07T14:02:09.041503+01:00"} and a LF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/errors.h"
#include "vantrel/logger.h"
#include "vantrel/rolling_file_appender/file_system.h"

namespace vantrel {

// 1 January of year 1, 00:00:00 UTC: what a state without a start time holds. Too early for int64 nanoseconds.
inline constexpr Timestamp kZeroTime{-62135596800, 0};

// Seconds since 1970 of a date and time of the proleptic Gregorian calendar read as UTC.
int64_t UtcSeconds(int64_t year, int month, int day, int hour, int minute, int second);

// True when the day exists in that month of that year.
bool ValidDate(int64_t year, int month, int day);

// The instant in the local zone: "2017-03-07T14:02:09.041503+01:00"; fraction without trailing zeros (none when
// zero), "Z" for a zero offset.
std::string FormatRfc3339(Timestamp time);

// Reads what FormatRfc3339 writes, with any offset; fraction digits past the ninth are dropped.
Result<Timestamp> ParseRfc3339(std::string_view text);

// dirname/.vantrel-state-basename.
std::string StatePath(const std::string& absPath);

// The file's content for a start time.
Result<std::string> EncodeState(Timestamp logStartTime);

// The first JSON value of content: null gives no start time; an object gives its "logStartTime" member (any
// case; absent or null leaves the zero time); anything else, or a time that does not parse, is an error.
Result<std::optional<Timestamp>> DecodeState(std::string_view content);

// False without error when path does not exist; a StatError when the look-up fails otherwise.
Result<bool> stateExists(FileSystem& fs, const std::string& path);

// No start time when the file holds null. OpenError or DecodeError on failure.
Result<std::optional<Timestamp>> readState(FileSystem& fs, const std::string& path);

// Creates or truncates path (never through a symbolic link) and writes the start time. OpenError or EncodeError.
Error writeState(FileSystem& fs, const std::string& path, Timestamp logStartTime);

}  // namespace vantrel
