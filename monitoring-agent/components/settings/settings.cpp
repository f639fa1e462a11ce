/*
 * Parses raw setting text into integers, durations and booleans, and provides two stricter parsers
 * for the log-file limits that return an error instead of a default. Each Settings accessor
 * fetches the text with Get and runs one parse rule. On empty, malformed or overflowing text it
 * falls back to the caller's default. The key-typed overloads then apply the key's bounds or
 * positivity rule on top. Duration text is summed in unsigned 64-bit nanoseconds, checked against
 * 2^63 at each step, and made signed only at the end.
 */
#include "monitoring-agent/components/settings/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace components {
namespace {

// Negative results may reach this magnitude, but positive ones must stay below it.
constexpr uint64_t kNegativeLimit = uint64_t{1} << 63;  // the magnitude of INT64_MIN
constexpr int64_t kNanosPerSecond = 1000000000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), IsDigit); }

// The nanoseconds of one duration unit, 0 for an unknown one.
uint64_t UnitNanos(std::string_view unit) {
  struct Unit {
    std::string_view name;
    uint64_t nanos;
  };
  // Units are compared byte for byte, so "MS" or "H" give 0 and fail the whole text.
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // micro sign
      {"\xCE\xBCs", 1000},  // Greek small letter mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ULL * 1000000000},
      {"h", 3600ULL * 1000000000},
  };
  for (const Unit& candidate : kUnits) {
    if (candidate.name == unit) return candidate.nanos;
  }
  return 0;
}

// Digits into value; false on overflow of the magnitude limit. Consumes the digits either way.
bool LeadingInt(std::string_view& text, uint64_t& value) {
  value = 0;
  size_t i = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // This keeps value*10+digit at or below 2^63. For digit 8, value may be at most (2^63-8)/10,
    // which is exactly the largest value whose next step still fits.
    if (value > (kNegativeLimit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  text.remove_prefix(i);
  return true;
}

// "1h30m", ".5s", "-1.5us": numbers with an optional fraction, each followed by a unit, optionally signed.
std::optional<vantrel::Duration> ParseDurationText(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A bare "0", signed or not, needs no unit; any other number must carry one.
  if (text == "0") return vantrel::Duration(0);
  if (text.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!text.empty()) {
    if (text.front() != '.' && !IsDigit(text.front())) return std::nullopt;
    const size_t before = text.size();
    uint64_t whole = 0;
    if (!LeadingInt(text, whole)) return std::nullopt;
    // An empty digit run leaves text unchanged, so ".5s" has no whole part but does have a
    // fraction.
    const bool hasWhole = text.size() != before;
    uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      size_t i = 0;
      bool precise = true;
      for (; i < text.size() && IsDigit(text[i]); ++i) {
        // Digits beyond what 63 bits hold cannot change the result.
        if (!precise || fraction > (kNegativeLimit - 1) / 10) {
          precise = false;
          continue;
        }
        fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
        scale *= 10;
      }
      hasFraction = i > 0;
      text.remove_prefix(i);
    }
    // Rejects a lone "." or "." followed directly by a unit.
    if (!hasWhole && !hasFraction) return std::nullopt;
    size_t unitLength = 0;
    while (unitLength < text.size() && text[unitLength] != '.' && !IsDigit(text[unitLength])) ++unitLength;
    // The unit is the run of bytes up to the next digit or '.'. In "1h30m" the first pass takes
    // "h" and the second "m", while the trailing "10" of "1h10" has no unit and fails.
    const uint64_t unit = UnitNanos(text.substr(0, unitLength));
    if (unit == 0) return std::nullopt;
    text.remove_prefix(unitLength);
    if (whole > kNegativeLimit / unit) return std::nullopt;
    uint64_t value = whole * unit;
    if (fraction > 0) {
      // The fraction's share is computed in double and truncated. For "1.5s", whole is 1, fraction
      // is 5 and scale is 10, so value = 1e9 + 5*(1e9/10) = 1.5e9.
      value += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
      if (value > kNegativeLimit) return std::nullopt;
    }
    // Both are at most 2^63 here, so their sum could wrap around 2^64.
    if (value > kNegativeLimit - total) return std::nullopt;
    total += value;
  }
  // ~total+1 negates in unsigned arithmetic, so a total of 2^63 becomes INT64_MIN. For example,
  // "-1.5us" gives -1500.
  if (negative) return vantrel::Duration(static_cast<int64_t>(~total + 1));
  // A positive total must stay below 2^63, so "9223372036854775808ns" fails while its negative
  // form succeeds.
  if (total > kNegativeLimit - 1) return std::nullopt;
  return vantrel::Duration(static_cast<int64_t>(total));
}

// "12", "-3", "1.5", "2e3", ".5": a decimal number without "inf", "nan" or hexadecimal forms.
bool IsDecimalNumber(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  // Digits are counted on both sides of the point, so "5." and ".5" pass while "." or a lone sign
  // fail.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent needs at least one digit, so "2e" and "2e+" fail.
    if (i == text.size() || !IsDigit(text[i])) return false;
    while (i < text.size() && IsDigit(text[i])) ++i;
  }
  return i == text.size();
}

}  // namespace

std::optional<int64_t> ParseSettingInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Once the digits are checked, the only error from_chars can still return is range overflow,
  // such as "9223372036854775808".
  if (!AllDigits(digits)) return std::nullopt;
  // from_chars takes a leading "-" but no "+".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<vantrel::Duration> ParseSettingDuration(std::string_view text) {
  if (const std::optional<int64_t> seconds = ParseSettingInt(text)) {
    // Bare integers are seconds, so "30" gives 30e9 ns. Beyond about ±9223372036 seconds the
    // product would overflow.
    if (*seconds > INT64_MAX / kNanosPerSecond || *seconds < INT64_MIN / kNanosPerSecond) return std::nullopt;
    return vantrel::Duration(*seconds * kNanosPerSecond);
  }
  // Only text that is not a whole number reaches here, so "1.5" without a unit fails.
  return ParseDurationText(text);
}

std::optional<bool> ParseSettingBool(std::string_view text) {
  // Matching is exact and case-sensitive, so "tRUE" or "yes" give nullopt.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return std::nullopt;
}

vantrel::Result<int64_t> ParseLogFileSizeBytes(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Checked before ParseSettingInt so that malformed text and overflowing digits get different
  // messages.
  if (!AllDigits(digits)) return {0, vantrel::Errorf("invalid integer %q", text)};
  if (const std::optional<int64_t> value = ParseSettingInt(text)) return {*value, nullptr};
  return {0, vantrel::Errorf("integer %q out of range", text)};
}

vantrel::Result<vantrel::Duration> ParseLogFileDurationHrs(std::string_view text) {
  if (!IsDecimalNumber(text)) return {vantrel::Duration(0), vantrel::Errorf("invalid number %q", text)};
  // from_chars takes a leading "-" but no "+".
  const std::string_view unsigned_text = text.front() == '+' ? text.substr(1) : text;
  double hours = 0;
  const auto [end, ec] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), hours);
  // For example, "1.5" gives 1.5*3600*1e9 = 5.4e12 nanoseconds.
  const double nanos = hours * 3600.0 * 1e9;
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (ec != std::errc() || end != unsigned_text.data() + unsigned_text.size() || !std::isfinite(nanos) ||
      nanos >= kLimit || nanos < -kLimit) {
    return {vantrel::Duration(0), vantrel::Errorf("number of hours %q out of range", text)};
  }
  // The cast truncates toward zero, dropping any fraction of a nanosecond.
  return {vantrel::Duration(static_cast<int64_t>(nanos)), nullptr};
}

std::string Settings::Get(std::string_view key) const {
  // The map's default comparator takes only std::string, so the key is copied.
  const auto it = rawSettings.find(std::string(key));
  return it == rawSettings.end() ? std::string() : it->second;
}

int64_t Settings::Int(std::string_view key, int64_t def) const { return ParseSettingInt(Get(key)).value_or(def); }

vantrel::Duration Settings::Duration(std::string_view key, vantrel::Duration def) const {
  return ParseSettingDuration(Get(key)).value_or(def);
}

bool Settings::Bool(std::string_view key, bool def) const { return ParseSettingBool(Get(key)).value_or(def); }

std::string Settings::Text(const TextKey& key) const {
  std::string value = Get(key.Name);
  // An empty value, whether set or absent, falls back to the key's default.
  return value.empty() ? std::string(key.Default) : value;
}

int64_t Settings::Int(const IntKey& key) const {
  const int64_t value = Int(key.Name, key.Default);
  // Out-of-bounds values take the default, not the nearest bound. With maxProfilingEntries
  // (minimum 0, default 20), "-3" reads as 20.
  return value < key.Min || value > key.Max ? key.Default : value;
}

vantrel::Duration Settings::Duration(const DurationKey& key) const {
  const vantrel::Duration value = Duration(key.Name, key.Default);
  // With dialTimeout (default 40s, must be positive), "0" and "-5s" both read as 40s, while
  // krb5RenewInterval keeps them.
  return key.MustBePositive && value <= vantrel::Duration(0) ? key.Default : value;
}

bool Settings::Bool(const BoolKey& key) const { return Bool(key.Name, key.Default); }

int64_t Settings::NumCompressors(int64_t concurrency) const {
  // Concurrency 10 gives 5, and concurrency 3 gives 2 because 3/2 is 1, which is raised to 2.
  const int64_t def = std::max<int64_t>(2, concurrency / 2);
  const int64_t value = Int(settings_keys::kNumCompressors, def);
  return value < 0 ? def : value;
}

// Compared as text without parsing, so "True" or "1" leave the counters off.
bool Settings::VexoStats() const { return Get(settings_keys::kVexoStats) == "true"; }

}  // namespace components
