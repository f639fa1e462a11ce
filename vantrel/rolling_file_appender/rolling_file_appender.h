// The appender of the agent's log file. Each record becomes one line; the file is replaced by a fresh one
// (rotation) when it grows past a size limit, when it is older than an age limit, or when asked. Rotation renames
// the file to "<file>.<local date and time>[-<serial>]", creates it anew with header lines, records the new start
// time in a hidden state file beside it and, when a limit on rotated files is set, deletes the oldest of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/clock.h"
#include "vantrel/errors.h"
#include "vantrel/logger.h"
#include "vantrel/rolling_file_appender/appender_errors.h"
#include "vantrel/rolling_file_appender/file_system.h"

namespace vantrel {

// The header lines of a new file; called at every new file, so the lines may differ each time.
using HeaderGenerator = std::function<std::vector<std::string>()>;

// Takes the open log file and gives the writer of one line; called for every line written.
using StringWriterCallback = std::function<std::shared_ptr<StringWriter>(const std::shared_ptr<StringWriter>& file)>;

// What the appender reads time from and does its file work with; tests put in virtual time and failing calls.
struct RollingFileAppenderSeams {
  Clock* clock = &SystemClock();
  FileSystem* fileSystem = &RealFileSystem();
};

class LogFile;
class RollingFileAppender;

// Opens (or, with rotateIfExists, rotates first) the log file at filename and writes the header lines.
// maxFileSize in bytes and maxDuration: 0 or less means no limit; maxRotatedLogs: how many rotated files pruning
// leaves, 0 or less keeps them all. Absent functions: no header lines; lines written straight to the file.
// With rotateIfExists and an existing file the appender is returned even when the rotation failed.
Result<std::shared_ptr<RollingFileAppender>> NewWithStringWriter(const std::string& filename, int64_t maxFileSize,
                                                                 Duration maxDuration, int64_t maxRotatedLogs,
                                                                 bool rotateIfExists, HeaderGenerator headerGenerator,
                                                                 StringWriterCallback stringWriterCallback,
                                                                 RollingFileAppenderSeams seams = {});

class RollingFileAppender final : public Appender {
 public:
  // Writes one line (ending first a line that a failed write left torn), then rotates when the size (first) or
  // the age limit is passed.
  Error Append(const LogPtr& record) override;
  // Syncs the open file to storage.
  Error Flush() override;
  std::string TypeName() const override { return "RollingFileAppender"; }
  bool WritesLogFile() const override { return true; }

  // Rotates now.
  Error Rotate();
  // Syncs, then closes the file for good: later appends fail with a WriteError.
  Error Close();

  const std::string& absPath() const { return absPath_; }
  std::string statePath() const;

 private:
  friend Result<std::shared_ptr<RollingFileAppender>> NewWithStringWriter(const std::string&, int64_t, Duration,
                                                                          int64_t, bool, HeaderGenerator,
                                                                          StringWriterCallback,
                                                                          RollingFileAppenderSeams);

  RollingFileAppender(int64_t maxFileSize, Duration maxDuration, int64_t maxRotatedLogs, std::string absPath,
                      HeaderGenerator headerGenerator, StringWriterCallback stringWriterCallback,
                      RollingFileAppenderSeams seams);

  // The members below that touch file_, curFileSize_ or state_ need lock_ held (or the appender still being
  // built).
  // Writes one formatted line.
  Result<int64_t> appendSansSizeTracking(const std::string& line);
  bool olderThanMaxDuration() const;
  Error rotate();
  Error renameLogFile(const std::string& oldFilename);
  Error logHeader();
  Error loadState();
  Error stampStartTime();

  const int64_t maxFileSize_;
  const Duration maxDuration_;
  const int64_t maxRotatedLogs_;
  const std::string absPath_;
  const HeaderGenerator headerGenerator_;
  const StringWriterCallback stringWriterCallback_;
  Clock& clock_;
  FileSystem& fs_;

  std::mutex lock_;
  // Null when no file exists; a closed file stays here after Close or a failed rename.
  std::shared_ptr<LogFile> file_;
  int64_t curFileSize_ = 0;
  // The file ends in part of a line, left by a write that failed midway; the next write ends that line first.
  bool tornLine_ = false;
  // The current file's start time; none when its age cannot be told.
  std::optional<Timestamp> state_;
};

}  // namespace vantrel
