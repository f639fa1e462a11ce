/*
 * Converts BSON's small value types to and from their text and time forms: ObjectId to and from 24
 * hex digits, Kind to its name, and DateTime and Time to and from vantrel::WallTime and Unix
 * seconds or milliseconds. The time conversions share floor-based division helpers, so points
 * before 1970 round toward the past and sub-second parts stay non-negative. They also share
 * saturating arithmetic, so results beyond int64 clamp to the ends of its range instead of
 * wrapping.
 */
#include "vexo/bson/types.h"

#include <chrono>
#include <limits>

namespace vexo::bson {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Rounds toward negative infinity rather than toward zero: FloorDiv(-1500, 1000) gives q = -1, the
// remainder -500 is non-zero and the signs differ, so it returns -2.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// From the remainder, not from FloorDiv: a - FloorDiv(a, b) * b overflows for the lowest a.
int64_t FloorMod(int64_t a, int64_t b) {
  // FloorMod(-1500, 1000): r = -500 has the opposite sign to b, so 500 is returned, matching
  // FloorDiv's -2 since -2 * 1000 + 500 = -1500.
  const int64_t r = a % b;
  return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  // Overflow on addition needs both operands to have the same sign, so a's sign tells which end
  // was passed.
  if (__builtin_add_overflow(a, b, &sum)) return a < 0 ? kInt64Min : kInt64Max;
  return sum;
}

// seconds * scale + fraction, saturated.
int64_t SaturatingScale(int64_t seconds, int64_t scale, int64_t fraction) {
  int64_t scaled;
  // The scales passed here are positive, so the sign of seconds decides which end the product
  // overflowed past.
  if (__builtin_mul_overflow(seconds, scale, &scaled)) return seconds < 0 ? kInt64Min : kInt64Max;
  return SaturatingAdd(scaled, fraction);
}

vantrel::WallTime WallTimeFromNanos(int64_t nanos) {
  // std::chrono::duration_cast truncates toward zero if WallTime's tick is coarser than a
  // nanosecond.
  return vantrel::WallTime(std::chrono::duration_cast<vantrel::WallTime::duration>(std::chrono::nanoseconds(nanos)));
}

int64_t NanosSinceEpoch(vantrel::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kDouble:
      return "double";
    case Kind::kString:
      return "string";
    case Kind::kDocument:
      return "document";
    case Kind::kArray:
      return "array";
    case Kind::kBinary:
      return "binary";
    case Kind::kUndefined:
      return "undefined";
    case Kind::kObjectId:
      return "objectId";
    case Kind::kBool:
      return "bool";
    case Kind::kDateTime:
      return "date";
    case Kind::kNull:
      return "null";
    case Kind::kRegex:
      return "regex";
    case Kind::kDBPointer:
      return "dbPointer";
    case Kind::kJavaScript:
      return "javascript";
    case Kind::kSymbol:
      return "symbol";
    case Kind::kCodeWithScope:
      return "javascriptWithScope";
    case Kind::kInt32:
      return "int32";
    case Kind::kTimestamp:
      return "timestamp";
    case Kind::kInt64:
      return "int64";
    case Kind::kDecimal128:
      return "decimal128";
    case Kind::kMinKey:
      return "minKey";
    case Kind::kMaxKey:
      return "maxKey";
  }
  // The switch has a case for every enumerator, so only a Kind value outside them reaches this
  // line.
  return vantrel::Sprintf("0x%02x", static_cast<unsigned>(kind));
}

std::optional<ObjectId> ObjectId::FromHex(std::string_view hex) {
  // The length check comes first so the reads at 2 * i + 1, at most index 23, stay in range.
  if (hex.size() != 24) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  ObjectId id;
  for (size_t i = 0; i < 12; ++i) {
    const int high = digit(hex[2 * i]);
    const int low = digit(hex[2 * i + 1]);
    // The first non-hex character rejects the whole string, and the partly filled id is dropped.
    if (high < 0 || low < 0) return std::nullopt;
    // The high digit comes first: "7f" gives 7 * 16 + 15 = 127.
    id.bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return id;
}

std::string ObjectId::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(24, '0');
  for (size_t i = 0; i < 12; ++i) {
    // Output is always lowercase, so FromHex(Hex()) returns the same bytes, but Hex(FromHex(s))
    // lowercases s.
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

bool ObjectId::IsZero() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// Floor division keeps pre-1970 times on the earlier millisecond: -1 ns becomes -1 ms, not 0.
DateTime DateTime::FromWallTime(vantrel::WallTime t) { return DateTime{FloorDiv(NanosSinceEpoch(t), 1000000)}; }

// Millisecond counts beyond about 9.2e12, roughly 292 years either side of 1970, overflow int64
// nanoseconds and clamp.
vantrel::WallTime DateTime::ToWallTime() const { return WallTimeFromNanos(SaturatingScale(millis, 1000000, 0)); }

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  Time t;
  // nanos may lie outside [0, 1e9) and whole seconds are carried into seconds: seconds 10 with
  // nanos -1 gives unix_seconds 9 and, below, nanos_ 999999999.
  const int64_t unix_seconds = SaturatingAdd(seconds, FloorDiv(nanos, 1000000000));
  int64_t since_year_one;
  // kYearOneToUnixSeconds is negative, so this subtraction can overflow only upward, near the
  // int64 maximum.
  if (__builtin_sub_overflow(unix_seconds, kYearOneToUnixSeconds, &since_year_one)) since_year_one = kInt64Max;
  t.seconds_since_year_one_ = since_year_one;
  // FloorMod keeps the result in [0, 1e9), so it fits int32_t.
  t.nanos_ = static_cast<int32_t>(FloorMod(nanos, 1000000000));
  return t;
}

Time Time::FromWallTime(vantrel::WallTime t) {
  const int64_t nanos = NanosSinceEpoch(t);
  // -1 ns splits into seconds -1 and nanos 999999999.
  return FromUnix(FloorDiv(nanos, 1000000000), FloorMod(nanos, 1000000000));
}

// kZeroTimeUnixMillis gives seconds -62135596800 and nanos 0, which FromUnix stores as the zero
// Time, so IsZero holds.
Time Time::FromUnixMillis(int64_t millis) { return FromUnix(FloorDiv(millis, 1000), FloorMod(millis, 1000) * 1000000); }

// nanos_ is non-negative, so integer division floors it to whole milliseconds.
int64_t Time::UnixMillis() const { return SaturatingScale(UnixSeconds(), 1000, nanos_ / 1000000); }

vantrel::WallTime Time::ToWallTime() const {
  // For the zero time, -62135596800 seconds times 1e9 overflows, so the nanosecond count clamps to
  // the int64 minimum.
  return WallTimeFromNanos(SaturatingScale(UnixSeconds(), 1000000000, nanos_));
}

}  // namespace vexo::bson
