/*
 * Expands printf-style formats into text. FormatAppend scans the format, parses each directive's
 * flags, width and precision into a Spec, and hands the next Arg to Render. Render chooses a text
 * builder from the verb and the value the Arg holds, then pads the result with Pad. A verb that
 * does not suit its value, a missing argument, or leftover arguments produce "%!" markers in the
 * output instead of failing. The second half renders durations as "1h2m3.5s" and wall times as
 * local date, time and zone.
 */
#include "vantrel/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "vantrel/errors.h"

namespace vantrel {

// A null error becomes Nil, so it prints as "<nil>". Otherwise the error's text serves as both the
// plain and the # form, and the error's own TypeName is the type.
Arg::Arg(const std::shared_ptr<const ErrorBase>& error) {
  if (!error) {
    value_ = Nil{};
    return;
  }
  std::string text = error->Error();
  value_ = Rendered{text, error->TypeName(), text, true};
}

namespace {

// Options parsed from one directive. A width or precision of -1 means it was not given.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
};

// Merges several lambdas into one visitor for std::visit, so each alternative of Arg::Value gets
// its own branch.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Caps parsed widths and precisions at 65536, so a huge number in a format cannot ask for
// unbounded padding or digits.
constexpr int kMaxWidth = 1 << 16;

// An unset width (-1) or one no larger than the body appends the body unchanged. Zero fill after
// the sign applies only to numeric bodies: "-42" at width 6 gives "-00042".
void Pad(std::string& out, const std::string& body, const Spec& spec, bool numeric_zero_fill) {
  const int length = static_cast<int>(body.size());
  if (spec.width <= length) {
    out += body;
    return;
  }
  const size_t fill = static_cast<size_t>(spec.width - length);
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric_zero_fill) {
    // A leading '-', '+' or ' ' from IntegerText or a float builder is kept ahead of the zeros.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body, 0, sign);
    out.append(fill, '0');
    out.append(body, sign);
  } else if (spec.zero) {
    out.append(fill, '0');
    out += body;
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// An explicit precision of 0 with a zero value yields no digits, so "%.0d" of 0 prints "".
// Precision pads with leading zeros: 42 at precision 5 becomes "00042". The hex prefix and then
// the sign go in front.
std::string IntegerText(bool negative, uint64_t magnitude, int base, bool upper, const Spec& spec) {
  std::string digits;
  if (!(spec.precision == 0 && magnitude == 0)) {
    char buffer[72];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude, base);
    (void)ec;
    digits.assign(buffer, end);
    if (upper) {
      for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  if (spec.precision > 0 && static_cast<int>(digits.size()) < spec.precision) {
    digits.insert(0, std::min(spec.precision, kMaxWidth) - digits.size(), '0');
  }
  // The prefix sits inside the sign: -255 with "%#x" gives "-0xff".
  if (spec.sharp && base == 16) digits.insert(0, upper ? "0X" : "0x");
  if (negative) {
    digits.insert(0, 1, '-');
  } else if (spec.plus) {
    digits.insert(0, 1, '+');
  } else if (spec.space) {
    digits.insert(0, 1, ' ');
  }
  return digits;
}

std::string SignedText(int64_t value, int base, bool upper, const Spec& spec) {
  const bool negative = value < 0;
  // Negating in unsigned arithmetic gives INT64_MIN its magnitude 9223372036854775808 without
  // signed overflow.
  const uint64_t magnitude = negative ? (~static_cast<uint64_t>(value) + 1) : static_cast<uint64_t>(value);
  return IntegerText(negative, magnitude, base, upper, spec);
}

// NaN never carries a sign. Positive infinity is "+Inf" unless only the space flag is set, which
// gives " Inf".
std::string SpecialFloat(double value, const Spec& spec) {
  if (std::isnan(value)) return "NaN";
  if (value < 0) return "-Inf";
  return spec.plus ? "+Inf" : (spec.space ? " Inf" : "+Inf");
}

// Shortest text that reads back as the same double, in exponent form outside 1e-4 <= |v| < 1e6.
std::string ShortestFloatText(double value, const Spec& spec) {
  if (!std::isfinite(value)) return SpecialFloat(value, spec);
  char buffer[64];
  // Scientific to_chars with no precision gives the shortest round-tripping digits: 1234.5 gives
  // "1.2345e+03", so digits is "12345" and exponent is 3.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  std::string scientific(buffer, end);
  const size_t e = scientific.find('e');
  std::string mantissa = scientific.substr(0, e);
  int exponent = std::atoi(scientific.c_str() + e + 1);
  bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string text;
  // For example 1e6 has digits "1" and exponent 6, and becomes "1e+06".
  if (exponent < -4 || exponent >= 6) {
    text = digits.substr(0, 1);
    if (digits.size() > 1) text += "." + digits.substr(1);
    char exp_buffer[16];
    std::snprintf(exp_buffer, sizeof exp_buffer, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    text += exp_buffer;
  } else if (exponent < 0) {
    // For example 0.00012 has exponent -4 and digits "12", giving "0." + "000" + "12".
    text = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else if (static_cast<int>(digits.size()) <= exponent + 1) {
    text = digits + std::string(static_cast<size_t>(exponent + 1) - digits.size(), '0');
  } else {
    text = digits.substr(0, static_cast<size_t>(exponent) + 1) + "." + digits.substr(static_cast<size_t>(exponent) + 1);
  }
  if (negative) {
    text.insert(0, 1, '-');
  } else if (spec.plus) {
    text.insert(0, 1, '+');
  } else if (spec.space) {
    text.insert(0, 1, ' ');
  }
  return text;
}

std::string FloatText(double value, char verb, const Spec& spec) {
  if (!std::isfinite(value)) return SpecialFloat(value, spec);
  // Width and the zero flag are not passed to snprintf; Pad applies them afterwards.
  const int precision = spec.precision < 0 ? 6 : std::min(spec.precision, 1000);
  // The conversion is assembled from parsed flags, never taken from run-time text.
  std::string conversion = "%";
  if (spec.plus) conversion += '+';
  if (spec.space) conversion += ' ';
  if (spec.sharp) conversion += '#';
  conversion += ".*";
  conversion += verb;
  // The first call only measures. The second writes into the sized string, and the extra byte it
  // is given holds the terminator at the string's end.
  int needed = std::snprintf(nullptr, 0, conversion.c_str(), precision, value);
  std::string text(static_cast<size_t>(needed > 0 ? needed : 0), '\0');
  std::snprintf(text.data(), text.size() + 1, conversion.c_str(), precision, value);
  return text;
}

// Escapes quotes, backslashes, \n, \r and \t by name, and other control bytes and DEL as \xNN.
// Bytes of 0x80 and up pass through, so UTF-8 text stays readable.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Each byte becomes two digits, high nibble first: "hi" gives "6869". The # flag adds one prefix
// for the whole string, not one per byte.
std::string HexOfBytes(std::string_view text, bool upper, const Spec& spec) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* table = upper ? kUpper : kLower;
  std::string out;
  if (spec.sharp) out += upper ? "0X" : "0x";
  for (unsigned char c : text) {
    out += table[c >> 4];
    out += table[c & 15];
  }
  return out;
}

// Cuts text to at most n code points.
std::string TruncateRunes(const std::string& text, int n) {
  // A negative n means no precision was given, so nothing is cut.
  if (n < 0) return text;
  size_t index = 0;
  int runes = 0;
  while (index < text.size() && runes < n) {
    unsigned char c = static_cast<unsigned char>(text[index]);
    // Counts a code point's bytes from its lead byte; a byte that cannot lead counts as one. The
    // min below stops a sequence cut short at the end. For example "héllo" with n = 2 keeps "hé",
    // three bytes.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    index = std::min(text.size(), index + length);
    ++runes;
  }
  return text.substr(0, index);
}

// The default text of each value. With sharp, strings are quoted and rendered or lazy values use
// their # form.
std::string PlainText(const Arg& arg, bool sharp) {
  return std::visit(
      Overloaded{
          [](const Arg::Nil&) -> std::string { return "<nil>"; },
          [](bool v) -> std::string { return v ? "true" : "false"; },
          [](const Arg::Signed& v) { return SignedText(v.value, 10, false, Spec{}); },
          [](const Arg::Unsigned& v) { return IntegerText(false, v.value, 10, false, Spec{}); },
          [](const Arg::Float& v) { return ShortestFloatText(v.value, Spec{}); },
          [sharp](const Arg::Text& v) { return sharp ? Quote(v.value) : v.value; },
          [](const Arg::DurationValue& v) { return StandardDurationText(v.value); },
          [](const Arg::TimeValue& v) { return WallTimeText(v.value); },
          [sharp](const Arg::Rendered& v) { return sharp ? v.go_text : v.text; },
          [sharp](const Arg::Lazy& v) { return sharp ? v.object->GoString() : v.object->String(); },
      },
      arg.value());
}

// Writes a mismatch marker: "%d" on the string "hi" gives "%!d(string=hi)".
void BadVerb(std::string& out, std::string_view verb, const Arg& arg) {
  out += "%!";
  out += verb;
  out += '(';
  if (std::holds_alternative<Arg::Nil>(arg.value())) {
    out += "<nil>";
  } else {
    out += arg.TypeName();
    out += '=';
    out += PlainText(arg, false);
  }
  out += ')';
}

void Render(std::string& out, std::string_view verb_text, const Spec& spec, const Arg& arg) {
  // A verb longer than one byte becomes '\0', matches no case, and reaches BadVerb with its full
  // text. Each case returns when the value's alternative suits the verb; a break falls through to
  // BadVerb.
  const char verb = verb_text.size() == 1 ? verb_text[0] : '\0';
  const Arg::Value& value = arg.value();
  switch (verb) {
    case 'T':
      // Precision cuts the type name to that many code points.
      Pad(out, TruncateRunes(arg.TypeName(), spec.precision), spec, false);
      return;
    case 'v':
      if (const auto* v = std::get_if<Arg::Float>(&value)) {
        // With a precision a float takes the %g form; without one it takes the shortest round-trip
        // form.
        Pad(out, spec.precision >= 0 ? FloatText(v->value, 'g', spec) : ShortestFloatText(v->value, spec), spec, true);
        return;
      }
      if (const auto* v = std::get_if<Arg::Signed>(&value)) {
        // Zero fill applies only without a precision, as in printf. With a precision, the zeros
        // come from IntegerText and the width is padded with spaces.
        Pad(out, SignedText(v->value, 10, false, spec), spec, spec.precision < 0);
        return;
      }
      if (const auto* v = std::get_if<Arg::Unsigned>(&value)) {
        Pad(out, IntegerText(false, v->value, 10, false, spec), spec, spec.precision < 0);
        return;
      }
      // The # form is never cut by precision.
      Pad(out, TruncateRunes(PlainText(arg, spec.sharp), spec.sharp ? -1 : spec.precision), spec, false);
      return;
    case 's':
      // Only text-like values take "%s"; numbers, bools and nil go to BadVerb.
      if (std::holds_alternative<Arg::Text>(value) || std::holds_alternative<Arg::Rendered>(value) ||
          std::holds_alternative<Arg::Lazy>(value) || std::holds_alternative<Arg::DurationValue>(value) ||
          std::holds_alternative<Arg::TimeValue>(value)) {
        Pad(out, TruncateRunes(PlainText(arg, false), spec.precision), spec, false);
        return;
      }
      break;
    case 'q':
      if (const auto* v = std::get_if<Arg::Text>(&value)) {
        Pad(out, Quote(v->value), spec, false);
        return;
      }
      if (const auto* v = std::get_if<Arg::Rendered>(&value)) {
        Pad(out, Quote(v->text), spec, false);
        return;
      }
      break;
    case 't':
      if (const auto* v = std::get_if<bool>(&value)) {
        Pad(out, *v ? "true" : "false", spec, false);
        return;
      }
      break;
    case 'd':
      if (const auto* v = std::get_if<Arg::Signed>(&value)) {
        Pad(out, SignedText(v->value, 10, false, spec), spec, spec.precision < 0);
        return;
      }
      if (const auto* v = std::get_if<Arg::Unsigned>(&value)) {
        Pad(out, IntegerText(false, v->value, 10, false, spec), spec, spec.precision < 0);
        return;
      }
      if (const auto* v = std::get_if<Arg::DurationValue>(&value)) {
        // A duration under "%d" prints its raw count, which StandardDurationText treats as
        // nanoseconds.
        Pad(out, SignedText(v->value.count(), 10, false, spec), spec, spec.precision < 0);
        return;
      }
      break;
    case 'x':
    case 'X': {
      const bool upper = verb == 'X';
      if (const auto* v = std::get_if<Arg::Signed>(&value)) {
        Pad(out, SignedText(v->value, 16, upper, spec), spec, spec.precision < 0);
        return;
      }
      if (const auto* v = std::get_if<Arg::Unsigned>(&value)) {
        Pad(out, IntegerText(false, v->value, 16, upper, spec), spec, spec.precision < 0);
        return;
      }
      if (const auto* v = std::get_if<Arg::Text>(&value)) {
        Pad(out, HexOfBytes(v->value, upper, spec), spec, false);
        return;
      }
      if (const auto* v = std::get_if<Arg::Rendered>(&value)) {
        Pad(out, HexOfBytes(v->text, upper, spec), spec, false);
        return;
      }
      break;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (const auto* v = std::get_if<Arg::Float>(&value)) {
        // Non-finite values never reach snprintf here, so "%F" is printed as "%f".
        Pad(out, FloatText(v->value, verb == 'F' ? 'f' : verb, spec), spec, true);
        return;
      }
      break;
    default:
      break;
  }
  BadVerb(out, verb_text, arg);
}

// Uses the same lead-byte rule as TruncateRunes, so a multi-byte verb is taken whole.
size_t Utf8Length(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 6) return 2;
  if ((c >> 4) == 14) return 3;
  if ((c >> 3) == 30) return 4;
  return 1;
}

}  // namespace

// Bool, string, duration and time have fixed names; numeric, rendered and lazy values supply their
// own.
std::string Arg::TypeName() const {
  return std::visit(Overloaded{
                        [](const Nil&) -> std::string { return "<nil>"; },
                        [](bool) -> std::string { return "bool"; },
                        [](const Signed& v) -> std::string { return v.type; },
                        [](const Unsigned& v) -> std::string { return v.type; },
                        [](const Float& v) -> std::string { return v.type; },
                        [](const Text&) -> std::string { return "string"; },
                        [](const DurationValue&) -> std::string { return "time.Duration"; },
                        [](const TimeValue&) -> std::string { return "time.Time"; },
                        [](const Rendered& v) { return v.type; },
                        [](const Lazy& v) { return v.object->TypeName(); },
                    },
                    value_);
}

void FormatAppend(std::string& out, std::string_view format, std::span<const Arg> args) {
  // next_arg advances only when a verb consumes an argument; "%%" consumes none.
  size_t next_arg = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    const size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;
    Spec spec;
    // Flags may repeat in any order. A '0' after '-' is ignored, and a '-' after '0' clears zero
    // fill.
    for (; i < n; ++i) {
      const char c = format[i];
      if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '#') {
        spec.sharp = true;
      } else if (c == ' ') {
        spec.space = true;
      } else if (c == '0') {
        spec.zero = !spec.minus;
      } else {
        break;
      }
    }
    // The width must start with 1-9 because a leading '0' was taken as a flag. It saturates at
    // kMaxWidth.
    if (i < n && format[i] >= '1' && format[i] <= '9') {
      int width = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        width = std::min(width * 10 + (format[i] - '0'), kMaxWidth);
        ++i;
      }
      spec.width = width;
    }
    // A '.' with no digits after it means precision 0, so "%.f" prints no fraction.
    if (i < n && format[i] == '.') {
      ++i;
      int precision = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        precision = std::min(precision * 10 + (format[i] - '0'), kMaxWidth);
        ++i;
      }
      spec.precision = precision;
    }
    // A format ending inside a directive, such as "%5", ends with this marker.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // The min keeps a UTF-8 sequence cut short at the end of the format within bounds.
    const size_t verb_length = std::min(Utf8Length(static_cast<unsigned char>(format[i])), n - i);
    const std::string_view verb = format.substr(i, verb_length);
    i += verb_length;
    if (verb == "%") {
      out += '%';
      continue;
    }
    if (next_arg >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    Render(out, verb, spec, args[next_arg++]);
  }
  // Leftover arguments are listed once at the end: Format("x", {an int 1, "a"}) appends "%!(EXTRA
  // int=1, string=a)", taking the int's name from the Arg.
  if (next_arg < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next_arg; k < args.size(); ++k) {
      if (k > next_arg) out += ", ";
      if (std::holds_alternative<Arg::Nil>(args[k].value())) {
        out += "<nil>";
      } else {
        out += args[k].TypeName();
        out += '=';
        out += PlainText(args[k], false);
      }
    }
    out += ')';
  }
}

std::string Format(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  FormatAppend(out, format, args);
  return out;
}

namespace {

// Writes the fraction v/10^precision into buf ending at w, dropping trailing zeros; returns the new end and v/10^p.
size_t FormatFraction(char* buf, size_t w, uint64_t v, int precision, uint64_t* rest) {
  bool printed = false;
  for (int i = 0; i < precision; ++i) {
    const uint64_t digit = v % 10;
    printed = printed || digit != 0;
    if (printed) {
      --w;
      buf[w] = static_cast<char>(digit + '0');
    }
    v /= 10;
  }
  if (printed) {
    --w;
    buf[w] = '.';
  }
  *rest = v;
  return w;
}

// Writes v's digits backwards so they end just before w, and returns the new start; zero writes a
// single "0".
size_t FormatInteger(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    --w;
    buf[w] = '0';
    return w;
  }
  while (v > 0) {
    --w;
    buf[w] = static_cast<char>(v % 10 + '0');
    v /= 10;
  }
  return w;
}

}  // namespace

// Builds the text right to left from the end of buf. Under one second it uses one unit: 1500000
// takes 'm' with precision 6, FormatFraction leaves ".5" and rest 1, giving "1.5ms". Longer spans
// split into hours, minutes and seconds: 3723500000000 gives ".5", then 3723 % 60 = 3, then 62 %
// 60 = 2 minutes and 1 hour, so "1h2m3.5s".
std::string StandardDurationText(Duration d) {
  char buf[40];
  size_t w = sizeof buf;
  const int64_t ns = d.count();
  const bool negative = ns < 0;
  // Unsigned negation keeps INT64_MIN from overflowing.
  uint64_t u = negative ? (~static_cast<uint64_t>(ns) + 1) : static_cast<uint64_t>(ns);
  if (u < 1000000000ULL) {
    int precision = 0;
    --w;
    buf[w] = 's';
    --w;
    // Zero returns "0s" directly, with no unit prefix or digits.
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      // "µ" is two bytes in UTF-8.
      --w;
      // Both bytes fill the slots reserved by the two decrements before them.
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
      precision = 3;
    } else {
      buf[w] = 'm';
      precision = 6;
    }
    w = FormatFraction(buf, w, u, precision, &u);
    w = FormatInteger(buf, w, u);
  } else {
    --w;
    buf[w] = 's';
    w = FormatFraction(buf, w, u, 9, &u);
    w = FormatInteger(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      --w;
      buf[w] = 'm';
      w = FormatInteger(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        --w;
        buf[w] = 'h';
        w = FormatInteger(buf, w, u);
      }
    }
  }
  if (negative) {
    --w;
    buf[w] = '-';
  }
  return std::string(buf + w, sizeof buf - w);
}

// Formats the time in the local zone as "YYYY-MM-DD hh:mm:ss", with a trimmed fraction, then
// "+hhmm" and the zone abbreviation. Flooring to seconds keeps the nanoseconds non-negative before
// the epoch: -0.5 s gives second -1 and 500000000 ns.
std::string WallTimeText(WallTime t) {
  const auto since_epoch = t.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
  const time_t secs = static_cast<time_t>(seconds.count());
  struct tm local {};
  localtime_r(&secs, &local);
  char date[64];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string text = date;
  if (nanos != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
    std::string f = fraction;
    while (f.back() == '0') f.pop_back();
    text += f;
  }
  // Offsets come from localtime_r in seconds: -18000 gives "-0500".
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  char zone[48];
  std::snprintf(zone, sizeof zone, " %c%02ld%02ld %s", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude / 60) % 60,
                local.tm_zone != nullptr ? local.tm_zone : "");
  text += zone;
  return text;
}

}  // namespace vantrel
