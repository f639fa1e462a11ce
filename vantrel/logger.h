// Leveled loggers named by a prefix. A logging call runs the logger's filters, captures the caller's position,
// stamps the local time, builds one immutable record and hands it to every appender in order, on the calling
// thread. The library has no threads, queues or locks of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/errors.h"
#include "vantrel/format.h"

namespace vantrel {

// Levels are 8-bit values; 6 and above have no name of their own and print as "off?".
enum class Level : uint8_t { Off = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Fatal = 5 };

// The level's name: "off", "debug", "info", "warn", "error", "fatal", else "off?".
const std::string& LevelName(Level level);

// Free-form fields that travel with a record; nothing renders or ships them.
class Context {
 public:
  void Add(std::string key, Arg value) { fields_[std::move(key)] = std::move(value); }
  std::pair<Arg, bool> Get(const std::string& key) const;
  std::vector<std::string> Keys() const;
  size_t Len() const { return fields_.size(); }
  void Remove(const std::string& key) { fields_.erase(key); }

 private:
  std::map<std::string, Arg> fields_;
};

// A wall-clock instant as seconds and nanoseconds since 1970, so that any calendar year can be held.
struct Timestamp {
  int64_t Seconds = 0;
  int32_t Nanos = 0;

  static Timestamp From(WallTime t);
  static Timestamp Now();
  // Milliseconds since 1970, truncated toward the past.
  int64_t UnixMillis() const { return Seconds * 1000 + Nanos / 1000000; }
};

// One record, never changed after it is built; appenders may keep it and hand it to other threads.
struct Log {
  std::string Prefix;
  vantrel::Level Level = Level::Off;
  vantrel::ErrorCode ErrorCode = 0;
  std::string Filename;
  std::string FuncName;
  int64_t Line = 0;
  vantrel::Timestamp Timestamp;
  std::string MessageFmt;
  std::vector<Arg> Args;
  std::shared_ptr<const vantrel::Context> Context;

  // MessageFmt applied to Args.
  std::string Message() const { return Format(MessageFmt, Args); }
};

using LogPtr = std::shared_ptr<const Log>;

// "[2017/03/07 14:02:09.041] [agent.info] [components/agent.cpp:Run:212] message" and a line break.
std::string FormatLog(const Log& record);

class Appender {
 public:
  virtual ~Appender() = default;
  virtual Error Append(const LogPtr& record) = 0;
  virtual Error Flush() = 0;
  // The name "%T" prints for this appender.
  virtual std::string TypeName() const = 0;
  // True for an appender that writes (or holds one that writes) the agent's log file.
  virtual bool WritesLogFile() const { return false; }
};

using AppenderPtr = std::shared_ptr<Appender>;

class StringWriter {
 public:
  virtual ~StringWriter() = default;
  virtual Error Sync() = 0;
  virtual Result<int64_t> WriteString(std::string_view text) = 0;
};

// A writer over a file descriptor: each WriteString reaches the kernel at once, in one write when it can, so
// lines from several threads never interleave and nothing waits in a buffer when the process exits.
class FdWriter final : public StringWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Sync() override;
  Result<int64_t> WriteString(std::string_view text) override;

 private:
  int fd_;
};

std::shared_ptr<StringWriter> StandardErrorWriter();

class FileAppender final : public Appender {
 public:
  explicit FileAppender(std::shared_ptr<StringWriter> writer) : writer_(std::move(writer)) {}
  Error Append(const LogPtr& record) override;
  Error Flush() override { return writer_->Sync(); }
  std::string TypeName() const override { return "FileAppender"; }

 private:
  std::shared_ptr<StringWriter> writer_;
};

// Returns false to drop a record. Sees the level, the format and the arguments before they are captured.
using TurboFilter = std::function<bool(Level level, std::string_view format, const ArgsView& args)>;

// What a logging call made: the record (none when a filter dropped it) and the errors met.
struct LogResult {
  LogPtr record;
  std::vector<Error> errors;
};

class Logger {
 public:
  std::string Prefix;
  std::vector<AppenderPtr> Appenders;
  int StripDirs = 0;
  std::vector<TurboFilter> TurboFilters;

  template <class... A>
  LogResult Logf(Level level, FormatAt format, A&&... args) const {
    return Dispatch(level, 0, format, nullptr, std::forward<A>(args)...);
  }
  template <class... A>
  LogResult LogfWithContext(Level level, FormatAt format, std::shared_ptr<const Context> context,
                            A&&... args) const {
    return Dispatch(level, 0, format, std::move(context), std::forward<A>(args)...);
  }
  template <class... A>
  LogResult LogfWithErrorCodeAndContext(Level level, ErrorCode code, FormatAt format,
                                        std::shared_ptr<const Context> context, A&&... args) const {
    return Dispatch(level, code, format, std::move(context), std::forward<A>(args)...);
  }

  // The format becomes format, a line break and the error's text; the arguments apply to the whole.
  template <class... A>
  LogResult Stackf(Level level, const Error& err, FormatAt format, A&&... args) const {
    return StackfWithErrorCodeAndContext(level, 0, err, format, nullptr, std::forward<A>(args)...);
  }
  template <class... A>
  LogResult StackfWithContext(Level level, const Error& err, FormatAt format, std::shared_ptr<const Context> context,
                              A&&... args) const {
    return StackfWithErrorCodeAndContext(level, 0, err, format, std::move(context), std::forward<A>(args)...);
  }
  template <class... A>
  LogResult StackfWithErrorCodeAndContext(Level level, ErrorCode code, const Error& err, FormatAt format,
                                          std::shared_ptr<const Context> context, A&&... args) const {
    const std::string joined = Sprintf("%v\n%v", format.format, err ? err->Error() : std::string("<nil>"));
    FormatAt replaced(joined, format.location);
    return Dispatch(level, code, replaced, std::move(context), std::forward<A>(args)...);
  }

  // Log as Logf does and return the message as an error carrying the code.
  template <class... A>
  Error Errorf(Level level, FormatAt format, A&&... args) const {
    return ErrorfWithErrorCodeAndContext(level, 0, format, nullptr, std::forward<A>(args)...);
  }
  template <class... A>
  Error ErrorfWithContext(Level level, FormatAt format, std::shared_ptr<const Context> context, A&&... args) const {
    return ErrorfWithErrorCodeAndContext(level, 0, format, std::move(context), std::forward<A>(args)...);
  }
  template <class... A>
  Error ErrorfWithErrorCodeAndContext(Level level, ErrorCode code, FormatAt format,
                                      std::shared_ptr<const Context> context, A&&... args) const {
    LogResult result = Dispatch(level, code, format, std::move(context), std::forward<A>(args)...);
    return std::make_shared<const ErrorWithCode>(code, NewError(result.record ? result.record->Message() : ""));
  }

  // Flushes every appender in order; the errors of those that failed.
  std::vector<Error> Flush() const;

 private:
  template <class... A>
  LogResult Dispatch(Level level, ErrorCode code, const FormatAt& format, std::shared_ptr<const Context> context,
                     A&&... args) const {
    if (!TurboFilters.empty()) {
      // Not decayed: a string literal decayed here would be a pointer temporary that dies before the filters run.
      const TupleArgsView<std::remove_cvref_t<A>...> view(args...);
      if (!PassesFilters(level, format.format, view)) return {};
    }
    return logf(level, code, format, std::move(context), CaptureArgs(std::forward<A>(args)...));
  }

  bool PassesFilters(Level level, std::string_view format, const ArgsView& args) const;
  LogResult logf(Level level, ErrorCode code, const FormatAt& format, std::shared_ptr<const Context> context,
                 std::vector<Arg> args) const;
};

}  // namespace vantrel
