/*
 * Builds and drives the appender for the log file. NewWithStringWriter resolves an absolute path.
 * It then either rotates an existing file or opens it for appending, takes the start time from the
 * state file or stamps a new one, and writes the header lines. Append formats each record outside
 * the lock and writes it under lock_. It adds the bytes to curFileSize_ and calls rotate when the
 * size or age limit is passed. rotate closes the LogFile, renames the file to the first free
 * timestamped name and opens a fresh file. It then writes headers, stamps a new start time and
 * prunes old rotated files.
 */
#include "vantrel/rolling_file_appender/rolling_file_appender.h"

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>

#include "vantrel/rolling_file_appender/rotated_logs.h"
#include "vantrel/rolling_file_appender/rotation_state.h"

namespace vantrel {

namespace {

// renameLogFile tries serials 0 through this value inclusive before it gives up.
constexpr int64_t kMaxRenameSerial = 1000000000;

// EBADF, so callers that test Errno see the same value as for a closed descriptor.
Error FileAlreadyClosed(std::string_view operation) {
  return std::make_shared<const SystemError>(EBADF, Sprintf("%s: file already closed", operation));
}

// Returned by Flush and Close when the appender holds no file.
Error InvalidArgument() { return std::make_shared<const SystemError>(EINVAL, "invalid argument"); }

// One NoFileError, allocated once and never freed, so every call returns the same Error.
const Error& TheNoFileError() {
  static const Error* error = new Error(std::make_shared<const NoFileError>());
  return *error;
}

// The absolute, cleaned form of filename, relative names taken from the working directory.
Result<std::string> AbsoluteCleanPath(const std::string& filename) {
  // std::filesystem::absolute can throw as well as report through ec, so both paths produce the
  // same kind of error.
  try {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(filename, ec);
    if (ec) return {"", Errorf("absolute path of %q: %s", filename, ec.message())};
    // Example: with working directory /home/u, "logs/../agent.log/" becomes "/home/u/agent.log/",
    // and the loop below strips the trailing slash; "/" alone is kept.
    std::string cleaned = absolute.lexically_normal().string();
    while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
    return {std::move(cleaned), nullptr};
  } catch (const std::exception& e) {
    return {"", Errorf("absolute path of %q: %s", filename, e.what())};
  }
}

}  // namespace

// The open log file. Once closed its descriptor is never used again, not even by writers that still hold it:
// the kernel may already have given the number to another file or a socket.
class LogFile final : public StringWriter {
 public:
  // Takes ownership of fd: Close or the destructor releases it, and nothing else does.
  LogFile(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  // A close error in the destructor is dropped, since nothing can receive it.
  ~LogFile() override {
    if (!closed_) fs_.Close(fd_);
  }

  Error Sync() override {
    if (closed_) return FileAlreadyClosed("sync");
    return fs_.Sync(fd_);
  }

  Result<int64_t> WriteString(std::string_view text) override {
    if (closed_) return {0, FileAlreadyClosed("write")};
    return fs_.Write(fd_, text);
  }

  // The descriptor is gone afterwards even when the close reports an error.
  Error Close() {
    if (closed_) return FileAlreadyClosed("close");
    // Set before the call, so a failed close still sends every later Sync, WriteString or Close to
    // FileAlreadyClosed.
    closed_ = true;
    return fs_.Close(fd_);
  }

 private:
  FileSystem& fs_;
  const int fd_;
  bool closed_ = false;
};

Result<std::shared_ptr<RollingFileAppender>> NewWithStringWriter(const std::string& filename, int64_t maxFileSize,
                                                                 Duration maxDuration, int64_t maxRotatedLogs,
                                                                 bool rotateIfExists, HeaderGenerator headerGenerator,
                                                                 StringWriterCallback stringWriterCallback,
                                                                 RollingFileAppenderSeams seams) {
  // Without a generator, new files get no header lines.
  if (!headerGenerator) headerGenerator = [] { return std::vector<std::string>(); };
  // Without a callback, each line goes straight to the log file.
  if (!stringWriterCallback) stringWriterCallback = [](const std::shared_ptr<StringWriter>& file) { return file; };
  auto [absPath, abs_err] = AbsoluteCleanPath(filename);
  if (abs_err) return {nullptr, abs_err};

  std::shared_ptr<RollingFileAppender> appender(new RollingFileAppender(maxFileSize, maxDuration, maxRotatedLogs,
                                                                        absPath, std::move(headerGenerator),
                                                                        std::move(stringWriterCallback), seams));
  FileSystem& fs = appender->fs_;

  // Any Stat error counts as "no file" here, not only ENOENT.
  auto [existing_size, stat_err] = fs.Stat(absPath);
  const bool exists = !stat_err;
  // This path opens no file itself: rotate opens the new one, writes headers and stamps the start
  // time. Its error comes back together with the appender.
  if (exists && rotateIfExists) return {appender, appender->rotate()};

  // A look-up that failed for another reason than absence does not stop the open from being tried.
  auto [fd, open_err] = fs.Open(absPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (open_err) return {nullptr, open_err};
  appender->file_ = std::make_shared<LogFile>(fs, fd);
  // The existing size counts toward maxFileSize: with 900 bytes already present, a limit of 1000
  // and a 150-byte line, the total reaches 1050 and a rotation follows.
  appender->curFileSize_ = exists ? existing_size : 0;

  // The state file sits beside the log: /var/log/agent.log has /var/log/.vantrel-state-agent.log.
  auto [state_exists, state_err] = stateExists(fs, appender->statePath());
  if (state_err) {
    // The appender is dropped on this path, so its descriptor is closed first.
    appender->file_->Close();
    return {nullptr, state_err};
  }
  // An existing state file supplies the age of the reopened log; without one, now becomes the
  // start time and a state file is written.
  if (Error err = state_exists ? appender->loadState() : appender->stampStartTime()) {
    appender->file_->Close();
    return {nullptr, err};
  }
  // Header lines go into the reopened file as well; a header failure comes back with a usable
  // appender.
  return {appender, appender->logHeader()};
}

RollingFileAppender::RollingFileAppender(int64_t maxFileSize, Duration maxDuration, int64_t maxRotatedLogs,
                                         std::string absPath, HeaderGenerator headerGenerator,
                                         StringWriterCallback stringWriterCallback, RollingFileAppenderSeams seams)
    : maxFileSize_(maxFileSize),
      maxDuration_(maxDuration),
      maxRotatedLogs_(maxRotatedLogs),
      absPath_(std::move(absPath)),
      headerGenerator_(std::move(headerGenerator)),
      stringWriterCallback_(std::move(stringWriterCallback)),
      clock_(*seams.clock),
      fs_(*seams.fileSystem) {}

std::string RollingFileAppender::statePath() const { return StatePath(absPath_); }

Error RollingFileAppender::Append(const LogPtr& record) {
  // Formatted before the lock: the text of an error in the record may wait for its call sites to be resolved.
  const std::string line = FormatLog(*record);
  std::lock_guard<std::mutex> hold(lock_);
  // Bytes from a write that failed partway are still added, so curFileSize_ keeps matching what
  // the file holds.
  auto [written, err] = appendSansSizeTracking(line);
  curFileSize_ += written;
  if (err) return err;
  // Size first: the line that passes a limit is the last line of the old file.
  if (maxFileSize_ > 0 && curFileSize_ > maxFileSize_) return rotate();
  // With state_ empty the file's age is unknown, and only the size limit or an explicit Rotate
  // replaces it.
  if (maxDuration_ > Duration::zero() && state_ && olderThanMaxDuration()) return rotate();
  return nullptr;
}

Error RollingFileAppender::Flush() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!file_) return InvalidArgument();
  return file_->Sync();
}

Error RollingFileAppender::Rotate() {
  std::lock_guard<std::mutex> hold(lock_);
  return rotate();
}

Error RollingFileAppender::Close() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!file_) return InvalidArgument();
  // A failed sync returns before the close, so the file stays open.
  if (Error err = file_->Sync()) return err;
  if (Error err = file_->Close()) return std::make_shared<const CloseError>(absPath_, err);
  return nullptr;
}

Result<int64_t> RollingFileAppender::appendSansSizeTracking(const std::string& line) {
  if (!file_) return {0, TheNoFileError()};
  // Called for every line, so the callback may wrap the file differently each time; a null result
  // fails only this line.
  const std::shared_ptr<StringWriter> writer = stringWriterCallback_(file_);
  if (!writer) return {0, std::make_shared<const WriteError>(absPath_, NewError("the writer callback gave no writer"))};
  int64_t ended = 0;
  if (tornLine_) {
    // A full disk may have taken part of the previous line: end it, so that this record starts a line of its own.
    auto [written, err] = writer->WriteString("\n");
    if (err) return {written, std::make_shared<const WriteError>(absPath_, err)};
    tornLine_ = false;
    // The newline's byte counts in the returned total, and through it in curFileSize_.
    ended = written;
  }
  auto [written, err] = writer->WriteString(line);
  if (err) {
    // Set only when some bytes but not all reached the file: a 40-byte line cut at 25 bytes is
    // torn, while a write of 0 bytes leaves the file at a line boundary.
    tornLine_ = written > 0 && static_cast<size_t>(written) < line.size();
    return {ended + written, std::make_shared<const WriteError>(absPath_, err)};
  }
  return {ended + written, nullptr};
}

bool RollingFileAppender::olderThanMaxDuration() const {
  // 128 bits: the start time may be the zero time, far beyond what 64-bit nanoseconds hold.
  const Timestamp now = Timestamp::From(clock_.WallNow());
  // Example: start 100 s + 500000000 ns and now 101 s + 250000000 ns give 1000000000 − 250000000 =
  // 750000000. A negative nanosecond difference is absorbed by the seconds term.
  const __int128 elapsed =
      static_cast<__int128>(now.Seconds - state_->Seconds) * 1000000000 + (now.Nanos - state_->Nanos);
  return elapsed > maxDuration_.count();
}

Error RollingFileAppender::rotate() {
  // A failed close stops the rotation before the rename, so the old file keeps its name and stays
  // in file_ as a closed LogFile.
  if (file_) {
    if (Error err = file_->Close()) return std::make_shared<const CloseError>(absPath_, err);
  }
  // Reset before the rename: whatever follows, the old file's size and torn line no longer apply.
  curFileSize_ = 0;
  tornLine_ = false;
  if (Error err = renameLogFile(absPath_)) return err;
  // Never through a link planted under the log file's name since the rename.
  auto [fd, open_err] = fs_.Open(absPath_, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (open_err) {
    // With file_ reset, later appends fail with the NoFileError until a rotation succeeds.
    file_.reset();
    return std::make_shared<const OpenError>(absPath_, open_err);
  }
  file_ = std::make_shared<LogFile>(fs_, fd);
  logHeader();
  if (Error err = stampStartTime()) return err;
  // Pruning runs after the rename, so the file just renamed counts among the rotated ones.
  removeMaxRotatedLogs(fs_, absPath_, maxRotatedLogs_);
  return nullptr;
}

Error RollingFileAppender::renameLogFile(const std::string& oldFilename) {
  // One timestamp serves all candidates: if "agent.log.2017-03-07T14-02-09" is taken, "-1", then
  // "-2" and so on follow for the same second.
  const Timestamp now = Timestamp::From(clock_.WallNow());
  std::string candidate;
  for (int64_t serial = 0; serial <= kMaxRenameSerial; ++serial) {
    candidate = rotatedFilename(absPath_, now, serial);
    // Any Stat error, not only absence, marks the candidate name as free.
    if (fs_.Stat(candidate).err) {
      if (Error err = fs_.Rename(oldFilename, candidate)) {
        return std::make_shared<const RenameError>(oldFilename, candidate, err);
      }
      return nullptr;
    }
  }
  return std::make_shared<const RenameError>(oldFilename, candidate,
                                             Errorf("Reached max serial number: %d", kMaxRenameSerial));
}

// Each line becomes an Info record with prefix "header" and the current time. It is written
// without size tracking, so header bytes are not added to curFileSize_.
Error RollingFileAppender::logHeader() {
  for (const std::string& line : headerGenerator_()) {
    Log record;
    record.Prefix = "header";
    record.Level = Level::Info;
    record.Timestamp = Timestamp::From(clock_.WallNow());
    record.MessageFmt = line;
    // Stops at the first line that fails; lines already written stay in the file.
    if (Error err = appendSansSizeTracking(FormatLog(record)).err) return err;
  }
  return nullptr;
}

Error RollingFileAppender::loadState() {
  auto [state, err] = readState(fs_, statePath());
  if (err) return err;
  // A state holding JSON null yields no start time, which turns the age limit off.
  state_ = state;
  return nullptr;
}

Error RollingFileAppender::stampStartTime() {
  const Timestamp now = Timestamp::From(clock_.WallNow());
  // The state file is written first, so state_ keeps its previous value when the write fails.
  if (Error err = writeState(fs_, statePath(), now)) return err;
  state_ = now;
  return nullptr;
}

}  // namespace vantrel
