/*
 * Implements level names, Context lookups, Timestamp conversion, the one-line text of a record, a
 * writer over a file descriptor, and the Logger's flushing, filtering and record building.
 * Logger::logf builds one shared immutable Log and hands it to each appender in turn. FileAppender
 * turns each record into a line with FormatLog and writes it through its StringWriter. Failures
 * come back as Error values collected into vectors or LogResult.
 */
#include "vantrel/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace vantrel {

const std::string& LevelName(Level level) {
  // The array is never freed, so returned references stay valid even during static destruction;
  // slot 6 serves every value from 6 to 255, so value 9 reads names[6], "off?".
  static const std::string* const names = new std::string[7]{"off", "debug", "info", "warn", "error", "fatal", "off?"};
  const auto value = static_cast<uint8_t>(level);
  return names[value < 6 ? value : 6];
}

// A missing key gives a Nil Arg and false, so a stored Nil can still be told apart by the flag.
std::pair<Arg, bool> Context::Get(const std::string& key) const {
  auto it = fields_.find(key);
  if (it == fields_.end()) return {Arg(), false};
  return {it->second, true};
}

// Keys come out in std::map order, sorted ascending.
std::vector<std::string> Context::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(fields_.size());
  for (const auto& [key, value] : fields_) keys.push_back(key);
  return keys;
}

Timestamp Timestamp::From(WallTime t) {
  const auto since_epoch = t.time_since_epoch();
  // Flooring rather than truncating keeps Nanos in [0, 1e9) before 1970: -1.5 s gives Seconds -2
  // and Nanos 500000000.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return Timestamp{seconds.count(),
                   static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count())};
}

Timestamp Timestamp::Now() { return From(std::chrono::system_clock::now()); }

std::string FormatLog(const Log& record) {
  const int64_t nanos = record.Timestamp.Nanos;
  const time_t secs = static_cast<time_t>(record.Timestamp.Seconds);
  struct tm local {};
  // The reentrant form is used so concurrent records do not share one static tm buffer.
  localtime_r(&secs, &local);
  // The code bracket appears only for a nonzero code; milliseconds are Nanos / 1000000, so
  // 41000000 nanoseconds prints as "041".
  const std::string code = record.ErrorCode != 0 ? Sprintf("[%v] ", record.ErrorCode) : std::string();
  return Sprintf("[%.4d/%.2d/%.2d %.2d:%.2d:%.2d.%.3d] [%v.%v] [%v:%v:%d] %v%v\n", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, nanos / 1000000,
                 record.Prefix, LevelName(record.Level), record.Filename, record.FuncName, record.Line, code,
                 record.Message());
}

Error FdWriter::Sync() {
  // EINVAL and EROFS mean the descriptor cannot be synced, such as a pipe or terminal, and count
  // as success.
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
    return Errorf("sync: %s", std::strerror(errno));
  }
  return nullptr;
}

Result<int64_t> FdWriter::WriteString(std::string_view text) {
  size_t written = 0;
  // Loops over partial writes; EINTR retries, and any other failure returns the bytes written so
  // far with the error.
  while (written < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {static_cast<int64_t>(written), Errorf("write: %s", std::strerror(errno))};
    }
    written += static_cast<size_t>(n);
  }
  return {static_cast<int64_t>(written), nullptr};
}

std::shared_ptr<StringWriter> StandardErrorWriter() {
  // Leaked on purpose so it outlives static destruction; every caller shares one FdWriter on
  // descriptor 2.
  static const std::shared_ptr<StringWriter>* writer = new std::shared_ptr<StringWriter>(std::make_shared<FdWriter>(2));
  return *writer;
}

// Only the write's error is returned; the byte count is dropped.
Error FileAppender::Append(const LogPtr& record) { return writer_->WriteString(FormatLog(*record)).err; }

std::vector<Error> Logger::Flush() const {
  std::vector<Error> errors;
  for (const AppenderPtr& appender : Appenders) {
    // A failure does not stop the loop, so every appender is still flushed.
    if (Error err = appender->Flush()) errors.push_back(std::move(err));
  }
  return errors;
}

bool Logger::PassesFilters(Level level, std::string_view format, const ArgsView& args) const {
  for (const TurboFilter& filter : TurboFilters) {
    // The first filter that refuses ends the check; an empty filter list passes everything.
    if (!filter(level, format, args)) return false;
  }
  return true;
}

LogResult Logger::logf(Level level, ErrorCode code, const FormatAt& format, std::shared_ptr<const Context> context,
                       std::vector<Arg> args) const {
  LogResult result;
  const char* file = format.location.file_name();
  // Without a caller file no record is built and no appender runs; the result has no record.
  if (file == nullptr || *file == '\0') {
    result.errors.push_back(NewError("Failed to find the calling method."));
    return result;
  }
  auto record = std::make_shared<Log>();
  record->Prefix = Prefix;
  record->Level = level;
  record->ErrorCode = code;
  record->Filename = stripDirectories(file, StripDirs);
  record->FuncName = BareFunctionName(format.location.function_name());
  record->Line = format.location.line();
  // The time is taken after the filters passed, so dropped calls never read the clock.
  record->Timestamp = Timestamp::Now();
  record->MessageFmt = std::string(format.format);
  record->Args = std::move(args);
  record->Context = std::move(context);
  result.record = std::move(record);
  for (const AppenderPtr& appender : Appenders) {
    // One appender's failure does not stop the rest; each error is wrapped with that appender's
    // TypeName.
    if (Error err = appender->Append(result.record)) {
      result.errors.push_back(vantrel::Errorf("Error appending. Appender: %s Error: %v", appender->TypeName(), err));
    }
  }
  return result;
}

}  // namespace vantrel
