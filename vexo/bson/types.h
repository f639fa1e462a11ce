// BSON element kinds and the small value types of the codec (bsonspec 1.1).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/format.h"

namespace vexo::bson {

enum class Kind : uint8_t {
  kDouble = 0x01,
  kString = 0x02,
  kDocument = 0x03,
  kArray = 0x04,
  kBinary = 0x05,
  kUndefined = 0x06,
  kObjectId = 0x07,
  kBool = 0x08,
  kDateTime = 0x09,
  kNull = 0x0A,
  kRegex = 0x0B,
  kDBPointer = 0x0C,
  kJavaScript = 0x0D,
  kSymbol = 0x0E,
  kCodeWithScope = 0x0F,
  kInt32 = 0x10,
  kTimestamp = 0x11,
  kInt64 = 0x12,
  kDecimal128 = 0x13,
  kMinKey = 0xFF,
  kMaxKey = 0x7F,
};

// The kind byte of a raw value that was never set; such a value is written as an embedded document.
inline constexpr Kind kNoKind = static_cast<Kind>(0x00);

// "int32", "document", ...; "0x14" for a byte that names no kind.
std::string KindName(Kind kind);
constexpr bool IsKnownKind(uint8_t byte) { return (byte >= 0x01 && byte <= 0x13) || byte == 0xFF || byte == 0x7F; }

// The zero time (0001-01-01T00:00:00Z) in Unix milliseconds.
inline constexpr int64_t kZeroTimeUnixMillis = -62135596800000;

struct ObjectId {
  std::array<uint8_t, 12> bytes{};

  // 24 hexadecimal digits, either case.
  static std::optional<ObjectId> FromHex(std::string_view hex);
  std::string Hex() const;
  bool IsZero() const;
  friend bool operator==(const ObjectId&, const ObjectId&) = default;
  friend auto operator<=>(const ObjectId&, const ObjectId&) = default;
};

inline constexpr uint8_t kBinaryGeneric = 0x00;

struct Binary {
  uint8_t subtype = kBinaryGeneric;
  std::string data;

  // The empty binary: generic subtype and no bytes.
  bool IsEmpty() const { return subtype == kBinaryGeneric && data.empty(); }
  friend bool operator==(const Binary&, const Binary&) = default;
};

// A UTC date-time as BSON holds it: milliseconds since the Unix epoch.
struct DateTime {
  int64_t millis = 0;

  // Truncates to the millisecond at or before t.
  static DateTime FromWallTime(vantrel::WallTime t);
  // Saturates at the ends of WallTime's range.
  vantrel::WallTime ToWallTime() const;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// A point in wall time that may be the zero time (year 1), which 64-bit nanoseconds since 1970 cannot hold:
// seconds since 0001-01-01T00:00:00Z plus nanoseconds. A default Time is the zero time.
class Time {
 public:
  Time() = default;
  static Time FromUnix(int64_t seconds, int64_t nanos);
  static Time FromWallTime(vantrel::WallTime t);
  static Time FromUnixMillis(int64_t millis);

  bool IsZero() const { return seconds_since_year_one_ == 0 && nanos_ == 0; }
  int64_t UnixSeconds() const { return seconds_since_year_one_ + kYearOneToUnixSeconds; }
  // Always in [0, 1e9).
  int32_t Nanos() const { return nanos_; }
  // Truncated to the millisecond at or before the point; saturates at the int64 range.
  int64_t UnixMillis() const;
  // Saturates at the ends of WallTime's range (the zero time gives WallTime::min()).
  vantrel::WallTime ToWallTime() const;
  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;

 private:
  static constexpr int64_t kYearOneToUnixSeconds = kZeroTimeUnixMillis / 1000;
  int64_t seconds_since_year_one_ = 0;
  int32_t nanos_ = 0;
};

// Wire layout: the increment in the low 32 bits, the seconds in the high 32 bits.
struct Timestamp {
  uint32_t increment = 0;
  uint32_t seconds = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// IEEE 754-2008 decimal128, kept as its two little-endian halves; the agent never computes with it.
struct Decimal128 {
  uint64_t low = 0;
  uint64_t high = 0;
  friend bool operator==(const Decimal128&, const Decimal128&) = default;
};

struct Regex {
  std::string pattern;
  std::string options;
  friend bool operator==(const Regex&, const Regex&) = default;
};

struct DBPointer {
  std::string ns;
  ObjectId id;
  friend bool operator==(const DBPointer&, const DBPointer&) = default;
};

struct JavaScript {
  std::string code;
  friend bool operator==(const JavaScript&, const JavaScript&) = default;
};

struct Symbol {
  std::string name;
  friend bool operator==(const Symbol&, const Symbol&) = default;
};

struct Null {
  friend bool operator==(Null, Null) = default;
};
struct Undefined {
  friend bool operator==(Undefined, Undefined) = default;
};
struct MinKey {
  friend bool operator==(MinKey, MinKey) = default;
};
struct MaxKey {
  friend bool operator==(MaxKey, MaxKey) = default;
};

}  // namespace vexo::bson
