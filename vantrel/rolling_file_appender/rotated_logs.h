// Names of rotated log files ("agent.log.2017-03-07T14-02-09", then "-1", "-2" within the same second) and the
// pruning that deletes the oldest of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vantrel/errors.h"
#include "vantrel/logger.h"
#include "vantrel/rolling_file_appender/file_system.h"

namespace vantrel {

// "%s.%d-%02d-%02dT%02d-%02d-%02d" in local time, and "-%d" for a serial above 0.
std::string rotatedFilename(const std::string& baseFilename, Timestamp time, int64_t serial);

struct RotationTime {
  // The date and time written in the name, read as UTC: only the order of such times means anything.
  Timestamp Time;
  int64_t Serial = 0;
  std::string Filename;
};

using RotationTimeSlice = std::vector<RotationTime>;

// Oldest first: by time, then by serial within the same second.
bool RotatedEarlier(const RotationTime& a, const RotationTime& b);

// The time and serial that end filename; an error when it does not end like a rotated name or does not parse.
Result<RotationTime> extractRotationTimeFromFilename(const std::string& filename);

// The rotated files of absPath (absPath + ".*" as a file-name pattern), in listing order; names that do not
// parse are left out.
Result<RotationTimeSlice> rotationTimeSlice(FileSystem& fs, const std::string& absPath);

// Deletes the oldest rotated files until maxRotatedLogs remain; nothing when maxRotatedLogs is 0 or less.
// Failures come back as a MinorRotationError.
Error removeMaxRotatedLogs(FileSystem& fs, const std::string& absPath, int64_t maxRotatedLogs);

}  // namespace vantrel
