// The one printf-style formatter of the agent. It reads only the arguments it was given: a run-time text
// used as a format (an error text, a server message, a driver line) can garble the output but never read
// memory it does not own. Missing or extra arguments and unknown verbs print visible markers.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vantrel {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

// A value that renders itself: "%v" and "%s" give String(), "%T" gives TypeName(), "%#v" gives GoString().
class Formattable {
 public:
  virtual ~Formattable() = default;
  virtual std::string String() const = 0;
  virtual std::string TypeName() const = 0;
  virtual std::string GoString() const { return String(); }
};

// Every error of the agent. Defined here so that errors can be formatting arguments.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Error() const = 0;
  // The name "%T" prints for this error.
  virtual std::string TypeName() const = 0;
  // Call sites, when the error recorded them.
  virtual const std::vector<std::string>* CallSites() const { return nullptr; }
};

// A captured argument. Owned: a record may be rendered later, on another thread.
class Arg {
 public:
  struct Nil {};
  struct Signed {
    int64_t value;
    const char* type;
  };
  struct Unsigned {
    uint64_t value;
    const char* type;
  };
  struct Float {
    double value;
    const char* type;
  };
  struct Text {
    std::string value;
  };
  struct DurationValue {
    Duration value;
  };
  struct TimeValue {
    WallTime value;
  };
  // An error or an eagerly rendered object: its texts captured at the call.
  struct Rendered {
    std::string text;
    std::string type;
    std::string go_text;
    bool is_error;
  };
  // A shared immutable object rendered only when the message is formatted.
  struct Lazy {
    std::shared_ptr<const Formattable> object;
  };

  using Value = std::variant<Nil, bool, Signed, Unsigned, Float, Text, DurationValue, TimeValue, Rendered, Lazy>;

  Arg() : value_(Nil{}) {}
  Arg(std::nullptr_t) : value_(Nil{}) {}
  Arg(bool v) : value_(v) {}
  Arg(char v) : value_(Text{std::string(1, v)}) {}
  Arg(signed char v) : value_(Signed{v, "int8"}) {}
  Arg(unsigned char v) : value_(Unsigned{v, "uint8"}) {}
  Arg(short v) : value_(Signed{v, "int16"}) {}
  Arg(unsigned short v) : value_(Unsigned{v, "uint16"}) {}
  Arg(int v) : value_(Signed{v, "int"}) {}
  Arg(unsigned v) : value_(Unsigned{v, "uint"}) {}
  Arg(long v) : value_(Signed{v, "int64"}) {}
  Arg(unsigned long v) : value_(Unsigned{v, "uint64"}) {}
  Arg(long long v) : value_(Signed{v, "int64"}) {}
  Arg(unsigned long long v) : value_(Unsigned{v, "uint64"}) {}
  Arg(float v) : value_(Float{v, "float32"}) {}
  Arg(double v) : value_(Float{v, "float64"}) {}
  Arg(const char* v) : value_(v == nullptr ? Value(Nil{}) : Value(Text{v})) {}
  Arg(std::string v) : value_(Text{std::move(v)}) {}
  Arg(std::string_view v) : value_(Text{std::string(v)}) {}
  template <class Rep, class Period>
  Arg(std::chrono::duration<Rep, Period> d) : value_(DurationValue{std::chrono::duration_cast<Duration>(d)}) {}
  Arg(WallTime t) : value_(TimeValue{t}) {}
  Arg(const std::shared_ptr<const ErrorBase>& error);
  Arg(const std::shared_ptr<ErrorBase>& error) : Arg(std::shared_ptr<const ErrorBase>(error)) {}
  template <class T>
    requires std::derived_from<T, ErrorBase> && (!std::same_as<T, ErrorBase>)
  Arg(const std::shared_ptr<T>& error) : Arg(std::shared_ptr<const ErrorBase>(error)) {}
  template <class T>
    requires std::derived_from<T, Formattable>
  Arg(const std::shared_ptr<const T>& object)
      : value_(object ? Value(Lazy{object}) : Value(Nil{})) {}
  // Objects that may change later are rendered now.
  Arg(const Formattable& object) : value_(Rendered{object.String(), object.TypeName(), object.GoString(), false}) {}
  template <class T>
    requires std::derived_from<T, Formattable> && (!std::is_const_v<T>)
  Arg(const std::shared_ptr<T>& object)
      : value_(object ? Value(Rendered{object->String(), object->TypeName(), object->GoString(), false})
                      : Value(Nil{})) {}

  const Value& value() const { return value_; }
  // The name "%T" prints.
  std::string TypeName() const;

 private:
  Value value_;
};

// The arguments of a call before they are captured: filters see them without a copy being made.
class ArgsView {
 public:
  virtual ~ArgsView() = default;
  virtual size_t size() const = 0;
  virtual Arg at(size_t index) const = 0;
};

template <class... A>
class TupleArgsView final : public ArgsView {
 public:
  explicit TupleArgsView(const A&... args) : refs_(args...) {}
  size_t size() const override { return sizeof...(A); }
  Arg at(size_t index) const override { return At(index, std::index_sequence_for<A...>{}); }

 private:
  template <size_t... I>
  Arg At(size_t index, std::index_sequence<I...>) const {
    Arg result;
    ((index == I ? (result = Arg(std::get<I>(refs_)), 0) : 0), ...);
    return result;
  }
  std::tuple<const A&...> refs_;
};

class VectorArgsView final : public ArgsView {
 public:
  explicit VectorArgsView(std::span<const Arg> args) : args_(args) {}
  size_t size() const override { return args_.size(); }
  Arg at(size_t index) const override { return args_[index]; }

 private:
  std::span<const Arg> args_;
};

template <class... A>
std::vector<Arg> CaptureArgs(A&&... args) {
  std::vector<Arg> captured;
  captured.reserve(sizeof...(A));
  (captured.emplace_back(std::forward<A>(args)), ...);
  return captured;
}

// Applies format to args. Never fails: problems show as markers such as "%!d(MISSING)".
std::string Format(std::string_view format, std::span<const Arg> args);
void FormatAppend(std::string& out, std::string_view format, std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, A&&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Format(format, {});
  } else {
    const Arg captured[] = {Arg(std::forward<A>(args))...};
    return Format(format, captured);
  }
}

// The standard duration text: "1h2m3.5s", "1.5µs", "0s".
std::string StandardDurationText(Duration d);

// A wall time as "2006-01-02 15:04:05.999999999 -0700 MST" in local time.
std::string WallTimeText(WallTime t);

}  // namespace vantrel
