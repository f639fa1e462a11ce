/*
 * Holds the out-of-line field helpers for wire records. Each Put gives detail::PutField its own
 * emptiness test and a lambda that writes through the builder, so kOmitEmpty can skip the field,
 * and an empty value that is written anyway leaves the document's content flag as it was. Each
 * Read resets its output to the zero value first, returns at once on BSON null, accepts only the
 * kinds listed for its target and otherwise returns a Mismatch error. The two integer reads share
 * ReadInteger, which range-checks int64 and double input against the target width. WithPath puts
 * the element's key in front of a failure's path, so an error from deep inside names the full
 * path.
 */
#include "vexo/bson/record.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace vexo::bson {

namespace {

// Serves the int32 and int64 reads. The bounds are held as int64_t, which can hold either target's
// limits.
template <class Int>
vantrel::Error ReadInteger(const ElementView& element, Int& out, std::string_view target) {
  out = 0;
  constexpr int64_t kMin = std::numeric_limits<Int>::min();
  constexpr int64_t kMax = std::numeric_limits<Int>::max();
  switch (element.kind()) {
    case Kind::kNull:
      return nullptr;
    // An int32 fits both targets, so it needs no range check.
    case Kind::kInt32:
      out = element.Int32();
      return nullptr;
    case Kind::kInt64: {
      const int64_t value = element.Int64();
      // For an int32 target, 3000000000 is above kMax 2147483647 and fails; for an int64 target
      // every value passes.
      if (value < kMin || value > kMax) return vantrel::Errorf("int64 value %d does not fit %s", value, target);
      out = static_cast<Int>(value);
      return nullptr;
    }
    case Kind::kDouble: {
      const double value = element.Double();
      // Both bounds are exact doubles: -2^(n-1) and 2^(n-1).
      const double lower = static_cast<double>(kMin);
      const double upper = -lower;
      // Rejects NaN, infinities, fractions such as 2.5 and values outside [lower, upper). For
      // int32, 2147483647.0 passes and 2147483648.0 fails; the half-open upper bound keeps the
      // cast below within range.
      if (!std::isfinite(value) || std::trunc(value) != value || value < lower || value >= upper) {
        return vantrel::Errorf("double value %v is not an integer that fits %s", value, target);
      }
      out = static_cast<Int>(value);
      return nullptr;
    }
    // Every other kind, bool and string included, is a mismatch that names the source kind and the
    // target.
    default:
      return Mismatch(element, target);
  }
}

}  // namespace

// A null error passes through. A DecodeError from a deeper level gets key and a dot in front of
// its path, so "ssl" becomes "2.ssl" and then "hosts.2.ssl" as it climbs. Any other error becomes
// a DecodeError whose path is key alone and whose reason is that error's text.
vantrel::Error WithPath(std::string_view key, const vantrel::Error& err) {
  if (!err) return nullptr;
  if (const auto* decode_err = dynamic_cast<const DecodeError*>(err.get())) {
    return std::make_shared<const DecodeError>(std::string(key) + "." + decode_err->Path, decode_err->Reason);
  }
  return std::make_shared<const DecodeError>(std::string(key), err->Error());
}

vantrel::Error Mismatch(const ElementView& element, std::string_view target) {
  return vantrel::Errorf("cannot decode %s into %s", KindName(element.kind()), target);
}

namespace detail {

IndexKey::IndexKey(size_t index) {
  // Writes no terminator, so size_ records the length. A 64-bit size_t needs at most 20 digits,
  // which fit the 24-byte buffer.
  const auto result = std::to_chars(text_, text_ + sizeof text_, index);
  size_ = static_cast<size_t>(result.ptr - text_);
}

}  // namespace detail

void Put(DocumentBuilder& b, std::string_view key, std::string_view value, Presence presence) {
  // Empty text is the empty value, so under kOmitEmpty the key is not written at all.
  detail::PutField(b, value.empty(), presence, [&] { b.AppendString(key, value); });
}

void Put(DocumentBuilder& b, std::string_view key, int32_t value, Presence presence) {
  detail::PutField(b, value == 0, presence, [&] { b.AppendInt32(key, value); });
}

void Put(DocumentBuilder& b, std::string_view key, double value, Presence presence) {
  // The value == 0 test holds for both 0.0 and -0.0, so kOmitEmpty drops negative zero as well;
  // NaN never compares equal, so it is always written.
  detail::PutField(b, value == 0, presence, [&] { b.AppendDouble(key, value); });
}

void Put(DocumentBuilder& b, std::string_view key, Time value, Presence presence) {
  // Only the zero Time is empty; any other Time is written as a date-time of its Unix
  // milliseconds.
  detail::PutField(b, value.IsZero(), presence, [&] { b.AppendDateTime(key, DateTime{value.UnixMillis()}); });
}

void Put(DocumentBuilder& b, std::string_view key, DateTime value, Presence presence) {
  // Emptiness here is millis equal to kZeroTimeUnixMillis, not millis equal to 0.
  detail::PutField(b, value.millis == kZeroTimeUnixMillis, presence, [&] { b.AppendDateTime(key, value); });
}

void Put(DocumentBuilder& b, std::string_view key, const ObjectId& value, Presence presence) {
  detail::PutField(b, value.IsZero(), presence, [&] { b.AppendObjectId(key, value); });
}

void Put(DocumentBuilder& b, std::string_view key, const Binary& value, Presence presence) {
  detail::PutField(b, value.IsEmpty(), presence, [&] { b.AppendBinary(key, value); });
}

void Put(DocumentBuilder& b, std::string_view key, Timestamp value, Presence presence) {
  detail::PutField(b, value == Timestamp{}, presence, [&] { b.AppendTimestamp(key, value); });
}

void Put(DocumentBuilder& b, std::string_view key, const RawDocument& value, Presence presence) {
  // Only a RawDocument without bytes is empty; a 5-byte {} is written even under kOmitEmpty.
  detail::PutField(b, value.IsEmpty(), presence, [&] { b.AppendDocument(key, value); });
}

void Put(DocumentBuilder& b, std::string_view key, const RawValue& value, Presence presence) {
  detail::PutField(b, value.IsEmpty(), presence, [&] { b.AppendRawValue(key, value); });
}

void Put(DocumentBuilder& b, std::string_view key, const Document& value, Presence presence) {
  detail::PutField(b, value.empty(), presence, [&] { b.AppendDocument(key, value); });
}

void Put(DocumentBuilder& b, std::string_view key, const Array& value, Presence presence) {
  detail::PutField(b, value.empty(), presence, [&] { b.AppendArray(key, value); });
}

void PutInt(DocumentBuilder& b, std::string_view key, int64_t value, Presence presence) {
  // The emptiness test is the same as in PutInt64; the two differ only in the width that AppendInt
  // picks.
  detail::PutField(b, value == 0, presence, [&] { b.AppendInt(key, value); });
}

void PutInt64(DocumentBuilder& b, std::string_view key, int64_t value, Presence presence) {
  detail::PutField(b, value == 0, presence, [&] { b.AppendInt64(key, value); });
}

vantrel::Error Read(const ElementView& element, std::string& out) {
  // Clearing out before the kind check means that a null or a mismatch leaves the field empty, not
  // holding an earlier value.
  out.clear();
  if (element.kind() == Kind::kNull) return nullptr;
  // A symbol is read as text, just like a string.
  if (element.kind() != Kind::kString && element.kind() != Kind::kSymbol) return Mismatch(element, "text");
  out.assign(element.String());
  return nullptr;
}

vantrel::Error Read(const ElementView& element, int32_t& out) { return ReadInteger(element, out, "int32"); }

vantrel::Error Read(const ElementView& element, int64_t& out) { return ReadInteger(element, out, "int64"); }

vantrel::Error Read(const ElementView& element, double& out) {
  out = 0;
  switch (element.kind()) {
    case Kind::kNull:
      return nullptr;
    case Kind::kDouble:
      out = element.Double();
      return nullptr;
    case Kind::kInt32:
      out = element.Int32();
      return nullptr;
    case Kind::kInt64:
      // Above 2^53 not every int64 has an exact double, so a large value may come back rounded.
      out = static_cast<double>(element.Int64());
      return nullptr;
    default:
      return Mismatch(element, "double");
  }
}

vantrel::Error Read(const ElementView& element, Time& out) {
  out = Time();
  if (element.kind() == Kind::kNull) return nullptr;
  if (element.kind() != Kind::kDateTime) return Mismatch(element, "time");
  out = Time::FromUnixMillis(element.DateTime().millis);
  return nullptr;
}

vantrel::Error Read(const ElementView& element, DateTime& out) {
  out = DateTime{};
  if (element.kind() == Kind::kNull) return nullptr;
  if (element.kind() != Kind::kDateTime) return Mismatch(element, "date");
  out = element.DateTime();
  return nullptr;
}

vantrel::Error Read(const ElementView& element, ObjectId& out) {
  out = ObjectId{};
  if (element.kind() == Kind::kNull) return nullptr;
  if (element.kind() != Kind::kObjectId) return Mismatch(element, "object id");
  out = element.ObjectId();
  return nullptr;
}

vantrel::Error Read(const ElementView& element, Binary& out) {
  out = Binary{};
  if (element.kind() == Kind::kNull) return nullptr;
  if (element.kind() != Kind::kBinary) return Mismatch(element, "binary");
  const BinaryView binary = element.Binary();
  out.subtype = binary.subtype;
  out.data.assign(binary.data);
  return nullptr;
}

vantrel::Error Read(const ElementView& element, Timestamp& out) {
  out = Timestamp{};
  if (element.kind() == Kind::kNull) return nullptr;
  if (element.kind() != Kind::kTimestamp) return Mismatch(element, "timestamp");
  out = element.Timestamp();
  return nullptr;
}

vantrel::Error Read(const ElementView& element, RawDocument& out) {
  out = RawDocument();
  if (element.kind() == Kind::kNull) return nullptr;
  if (element.kind() != Kind::kDocument) return Mismatch(element, "raw document");
  // Copies the embedded document's bytes unchanged. Only kDocument is accepted; an array is a
  // mismatch.
  out = RawDocument(std::string(element.value_bytes()));
  return nullptr;
}

vantrel::Error Read(const ElementView& element, RawValue& out) {
  out = RawValue{};
  if (element.kind() == Kind::kNull) return nullptr;
  // There is no kind check: any non-null element is kept with its kind and value bytes, so this
  // Read never reports a mismatch.
  out = RawValue::FromElement(element);
  return nullptr;
}

vantrel::Error Read(const ElementView& element, Document& out) {
  out.Clear();
  if (element.kind() == Kind::kNull) return nullptr;
  if (element.kind() != Kind::kDocument) return Mismatch(element, "document");
  // A failure from Document::Decode is returned as it is, and out stays cleared.
  auto [doc, err] = Document::Decode(element.Document());
  if (err) return err;
  out = std::move(doc);
  return nullptr;
}

vantrel::Error Read(const ElementView& element, Array& out) {
  out.Clear();
  if (element.kind() == Kind::kNull) return nullptr;
  if (element.kind() != Kind::kArray) return Mismatch(element, "array");
  // Decodes the whole array through Value::FromElement, then moves its array out into out.
  auto [value, err] = Value::FromElement(element);
  if (err) return err;
  out = std::move(*value.AsArray());
  return nullptr;
}

vantrel::Error Read(const ElementView& element, Value& out) {
  // There is no null or kind check here: every kind goes to Value::FromElement. On failure out is
  // reset to Value() instead of keeping an earlier value.
  auto [value, err] = Value::FromElement(element);
  if (err) {
    out = Value();
    return err;
  }
  out = std::move(value);
  return nullptr;
}

}  // namespace vexo::bson
