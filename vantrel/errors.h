// Errors are values: a null Error means success. Sentinel errors are shared objects compared by identity.
#pragma once

#include <cstdint>
#include <memory>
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

// The usual internal error: a formatted message and the call sites from its creator outward.
class StackError final : public ErrorBase {
 public:
  StackError(std::string message, std::vector<std::string> stacktrace)
      : Message(std::move(message)), Stacktrace(std::move(stacktrace)) {}
  std::string Error() const override;
  std::string TypeName() const override { return "StackError"; }
  const std::vector<std::string>* CallSites() const override { return &Stacktrace; }

  const std::string Message;
  const std::vector<std::string> Stacktrace;
};

// "at dir/dir/file.cpp:LINE" for each frame from `caller` outward.
std::vector<std::string> CallSitesFrom(const std::source_location& caller);

std::shared_ptr<const StackError> MakeStackError(std::string message, const std::source_location& caller);

template <class... A>
std::shared_ptr<const StackError> NewStackError(FormatAt format, A&&... args) {
  return MakeStackError(Sprintf(format.format, std::forward<A>(args)...), format.location);
}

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
