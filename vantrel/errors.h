// Errors are values: a null Error means success. Sentinel errors are shared objects compared by identity.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/format.h"

namespace vantrel {

using Error = std::shared_ptr<const ErrorBase>;

// An operation's result beside its error, for structured bindings: auto [value, err] = Operation();
template <class T>
struct Result {
  T value{};
  Error err;
};

// A format together with the position of the call that passed it.
struct FormatAt {
  std::string_view format;
  std::source_location location;

  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  FormatAt(const S& text, std::source_location where = std::source_location::current())
      : format(text), location(where) {}
};

class PlainError final : public ErrorBase {
 public:
  explicit PlainError(std::string text, std::string type_name = "PlainError")
      : text_(std::move(text)), type_name_(std::move(type_name)) {}
  std::string Error() const override { return text_; }
  std::string TypeName() const override { return type_name_; }

 private:
  std::string text_;
  std::string type_name_;
};

// A plain error with a fixed text.
Error NewError(std::string text);

// A plain error whose text is format applied to args.
template <class... A>
Error Errorf(std::string_view format, A&&... args) {
  return NewError(Sprintf(format, std::forward<A>(args)...));
}

// The call sites of a stack error, "at dir/dir/file.cpp:LINE" from its creator outward. Only the program
// counters are recorded when the error is made; they become text when the lines are first read, on any thread.
// The debug information is never read into the agent: a short-lived child process, forked with the same address
// space, reads from the program's file only the units that hold the error's program counters not already in a
// bounded cache, answers and ends. Reading the lines of a new error therefore waits for that child (some
// milliseconds, in the kit's wait for a descriptor, so on fibers only the reading worker waits): read them
// holding no lock. The cache also remembers the program counters a child gave no whole answer for (it ran past
// the time limit, died or wrote too much): an error whose program counters are all known starts no child, and
// names only the call of NewStackError if one of them failed. A child started for new program counters is asked
// for those that failed too, which become resolved when it answers. When no child can be started, or this process
// fails while resolving (memory running out), the error names only the call of NewStackError and nothing is
// remembered; reading the lines never throws for it.
class CallSiteLines {
 public:
  // Lines already known.
  explicit CallSiteLines(std::vector<std::string> lines);
  // Program counters from the error machinery outward; `caller` stands in when none of them resolves.
  CallSiteLines(std::vector<uintptr_t> programCounters, const std::source_location& caller);
  CallSiteLines(const CallSiteLines&) = delete;
  CallSiteLines& operator=(const CallSiteLines&) = delete;

  const std::vector<std::string>& Lines() const;
  bool empty() const { return Lines().empty(); }
  size_t size() const { return Lines().size(); }
  const std::string& operator[](size_t index) const { return Lines()[index]; }
  std::vector<std::string>::const_iterator begin() const { return Lines().begin(); }
  std::vector<std::string>::const_iterator end() const { return Lines().end(); }
  // As recorded when the error was made; empty for lines given as text.
  const std::vector<uintptr_t>& ProgramCounters() const { return programCounters_; }

 private:
  mutable std::atomic<bool> resolved_;
  const std::vector<uintptr_t> programCounters_;
  const std::source_location caller_;
  mutable std::mutex publishing_;
  mutable std::vector<std::string> lines_;
};

// The usual internal error: a formatted message and the call sites from its creator outward.
class StackError final : public ErrorBase {
 public:
  StackError(std::string message, std::vector<std::string> stacktrace)
      : Message(std::move(message)), Stacktrace(std::move(stacktrace)) {}
  StackError(std::string message, std::vector<uintptr_t> programCounters, const std::source_location& caller)
      : Message(std::move(message)), Stacktrace(std::move(programCounters), caller) {}
  std::string Error() const override;
  std::string TypeName() const override { return "StackError"; }
  const std::vector<std::string>* CallSites() const override { return &Stacktrace.Lines(); }

  const std::string Message;
  const CallSiteLines Stacktrace;
};

// Records the calling thread's program counters; `caller` is where NewStackError was called.
std::shared_ptr<const StackError> MakeStackError(std::string message, const std::source_location& caller);

template <class... A>
std::shared_ptr<const StackError> NewStackError(FormatAt format, A&&... args) {
  return MakeStackError(Sprintf(format.format, std::forward<A>(args)...), format.location);
}

// Whether call sites have been resolved at least once: never when an error is made, only when its text is
// first read.
bool CallSiteResolverBuilt();

// How long reading a new error's lines waits for the resolving child (10 seconds unless set); past it the child
// is killed, the error names only the call of NewStackError, and so do later errors made there until a child
// started for new program counters resolves them.
void SetCallSiteResolutionTimeLimit(Duration limit);

// Program counters whose source positions, or whose failure to resolve, are kept for the next error made there;
// at most 4096, the oldest going first.
size_t CachedCallSiteCount();

// Resolving children started so far in this process.
size_t CallSiteResolutionsStarted();

// For tests only: called on the reading thread each time a piece of a resolving child's answer has been read, so
// that a test can make reading an answer throw, as growing it may. None unless set; null unsets it.
void SetCallSiteAnswerHookForTests(void (*hook)());

using ErrorCode = uint8_t;

class ErrorWithCode final : public ErrorBase {
 public:
  ErrorWithCode(ErrorCode code, vantrel::Error err) : ErrCode(code), Err(std::move(err)) {}
  std::string Error() const override { return Err ? Err->Error() : std::string(); }
  std::string TypeName() const override { return "ErrorWithCode"; }
  const std::vector<std::string>* CallSites() const override { return Err ? Err->CallSites() : nullptr; }

  const ErrorCode ErrCode;
  const vantrel::Error Err;
};

// Keeps the file name and up to toKeep parent directories: ("/a/b/c/d.x", 1) gives "c/d.x".
std::string stripDirectories(std::string_view filepath, int toKeep);

// The bare name of the function a std::source_location names: "void ns::Type::Run(int)" gives "Run";
// a lambda gives the name of the function around it.
std::string BareFunctionName(std::string_view signature);

}  // namespace vantrel
