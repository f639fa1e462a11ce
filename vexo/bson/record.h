// Wire records: plain structs with one hand-written encode and one decode function each, found by
// argument-dependent lookup in the record's namespace:
//
//   struct HostSection { std::string host; int64_t port = 0; bson::RawDocument build_info; };
//
//   void EncodeFields(bson::DocumentBuilder& b, const HostSection& s) {      // fields in declaration order
//     bson::Put(b, "host", s.host);
//     bson::PutInt(b, "port", s.port);
//     bson::Put(b, "buildInfo", s.build_info, bson::kOmitEmpty);
//   }
//   vantrel::Error DecodeField(HostSection& s, const bson::ElementView& e) {  // one element; unknown ones pass
//     if (e.key() == "host") return bson::Read(e, s.host);
//     if (e.key() == "port") return bson::Read(e, s.port);
//     if (e.key() == "buildInfo") return bson::Read(e, s.build_info);
//     return nullptr;
//   }
//
//   auto [bytes, err] = bson::EncodeRecord(section);
//   vantrel::Error err = bson::DecodeRecord(bytes, section);
//
// Encoding rules:
// - Empty: empty text, numeric 0, false, the zero time, an all-zero object id, the empty binary (generic
//   subtype, no bytes), a raw document without bytes, an empty list, map or free-form document, a null Value,
//   an absent optional or shared_ptr, and a nested record all of whose fields are empty. kOmitEmpty leaves an
//   empty field out; kAlways writes it (an absent optional or shared_ptr as null). A present optional or
//   shared_ptr is never empty. Elements of lists and maps are written whatever their value.
// - Integers: PutInt is the plain-integer rule (int32 when the value fits, else int64); PutInt64 always writes
//   int64; Put with an int writes int32. Put with an int64_t does not compile: say which rule applies (a list
//   of 64-bit integers is written with the builder, one AppendInt or AppendInt64 per element).
// - Points in time are UTC date-times in milliseconds, truncated.
// - A key holding a zero byte (a map key included) fails the encoding.
//
// Decoding rules:
// - DecodeRecord resets the record, checks the whole input (Validate), then hands each element to DecodeField
//   in order; elements that no field claims are ignored; absent fields stay at their zero value.
// - Integer fields accept int32, int64 and a double that holds an integer, when the value fits the field.
//   Double fields accept double, int32 and int64. Text fields accept string and symbol.
// - BSON null reads as absent: the field is reset (an optional becomes empty).
// - Any other type mismatch (such as `ssl: 1` for a bool field) fails the whole decode with a DecodeError that
//   names the element's path ("hosts.2.ssl: cannot decode int32 into bool"): a half-read configuration must not
//   pass for a good one.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel/errors.h"
#include "vexo/bson/builder.h"
#include "vexo/bson/raw.h"
#include "vexo/bson/types.h"
#include "vexo/bson/value.h"
#include "vexo/bson/view.h"

namespace vexo::bson {

enum class Presence { kAlways, kOmitEmpty };
inline constexpr Presence kAlways = Presence::kAlways;
inline constexpr Presence kOmitEmpty = Presence::kOmitEmpty;

template <class R>
concept EncodableRecord = requires(DocumentBuilder& builder, const R& record) {
  EncodeFields(builder, record);
};

template <class R>
concept DecodableRecord = std::default_initializable<R> && requires(R& record, const ElementView& element) {
  { DecodeField(record, element) } -> std::same_as<vantrel::Error>;
};

template <class M>
concept MapOfText = requires(const M& map) {
  typename M::mapped_type;
  requires std::same_as<typename M::key_type, std::string>;
  map.begin()->second;
};

// A decode failure and the path of the element where it happened.
class DecodeError final : public vantrel::ErrorBase {
 public:
  DecodeError(std::string path, std::string reason) : Path(std::move(path)), Reason(std::move(reason)) {}
  std::string Error() const override { return Path + ": " + Reason; }
  std::string TypeName() const override { return "DecodeError"; }

  const std::string Path;
  const std::string Reason;
};

// err as a DecodeError whose path starts with key.
vantrel::Error WithPath(std::string_view key, const vantrel::Error& err);
// "cannot decode <kind> into <target>".
vantrel::Error Mismatch(const ElementView& element, std::string_view target);

// ---- Encoding one field ----

void Put(DocumentBuilder& b, std::string_view key, std::string_view value, Presence presence = kAlways);
template <class B>
  requires std::same_as<B, bool>
void Put(DocumentBuilder& b, std::string_view key, B value, Presence presence = kAlways);
void Put(DocumentBuilder& b, std::string_view key, int32_t value, Presence presence = kAlways);
void Put(DocumentBuilder& b, std::string_view key, int64_t value, Presence presence = kAlways) = delete;
void Put(DocumentBuilder& b, std::string_view key, double value, Presence presence = kAlways);
void Put(DocumentBuilder& b, std::string_view key, Time value, Presence presence = kAlways);
void Put(DocumentBuilder& b, std::string_view key, DateTime value, Presence presence = kAlways);
void Put(DocumentBuilder& b, std::string_view key, const ObjectId& value, Presence presence = kAlways);
void Put(DocumentBuilder& b, std::string_view key, const Binary& value, Presence presence = kAlways);
void Put(DocumentBuilder& b, std::string_view key, Timestamp value, Presence presence = kAlways);
void Put(DocumentBuilder& b, std::string_view key, const RawDocument& value, Presence presence = kAlways);
void Put(DocumentBuilder& b, std::string_view key, const RawValue& value, Presence presence = kAlways);
void Put(DocumentBuilder& b, std::string_view key, const Document& value, Presence presence = kAlways);
void Put(DocumentBuilder& b, std::string_view key, const Array& value, Presence presence = kAlways);
// Exactly a Value: other types must not slip in through Value's converting constructors.
template <class V>
  requires std::same_as<V, Value>
void Put(DocumentBuilder& b, std::string_view key, const V& value, Presence presence = kAlways);
template <class T, class A>
void Put(DocumentBuilder& b, std::string_view key, const std::vector<T, A>& list, Presence presence = kAlways);
template <MapOfText M>
void Put(DocumentBuilder& b, std::string_view key, const M& map, Presence presence = kAlways);
template <class T>
void Put(DocumentBuilder& b, std::string_view key, const std::optional<T>& value, Presence presence = kAlways);
template <class T>
void Put(DocumentBuilder& b, std::string_view key, const std::shared_ptr<T>& value, Presence presence = kAlways);
template <EncodableRecord R>
void Put(DocumentBuilder& b, std::string_view key, const R& record, Presence presence = kAlways);

// A plain integer: int32 when it fits, else int64.
void PutInt(DocumentBuilder& b, std::string_view key, int64_t value, Presence presence = kAlways);
// A field declared 64-bit: always int64.
void PutInt64(DocumentBuilder& b, std::string_view key, int64_t value, Presence presence = kAlways);

// ---- Decoding one field ----

vantrel::Error Read(const ElementView& element, std::string& out);
template <class B>
  requires std::same_as<B, bool>
vantrel::Error Read(const ElementView& element, B& out);
vantrel::Error Read(const ElementView& element, int32_t& out);
vantrel::Error Read(const ElementView& element, int64_t& out);
vantrel::Error Read(const ElementView& element, double& out);
vantrel::Error Read(const ElementView& element, Time& out);
vantrel::Error Read(const ElementView& element, DateTime& out);
vantrel::Error Read(const ElementView& element, ObjectId& out);
vantrel::Error Read(const ElementView& element, Binary& out);
vantrel::Error Read(const ElementView& element, Timestamp& out);
vantrel::Error Read(const ElementView& element, RawDocument& out);
vantrel::Error Read(const ElementView& element, RawValue& out);
vantrel::Error Read(const ElementView& element, Document& out);
vantrel::Error Read(const ElementView& element, Array& out);
vantrel::Error Read(const ElementView& element, Value& out);
template <class T, class A>
vantrel::Error Read(const ElementView& element, std::vector<T, A>& out);
template <MapOfText M>
vantrel::Error Read(const ElementView& element, M& out);
template <class T>
vantrel::Error Read(const ElementView& element, std::optional<T>& out);
template <class T>
vantrel::Error Read(const ElementView& element, std::shared_ptr<T>& out);
template <DecodableRecord R>
vantrel::Error Read(const ElementView& element, R& out);

// ---- Whole records ----

template <EncodableRecord R>
vantrel::Result<std::string> EncodeRecord(const R& record);
template <DecodableRecord R>
vantrel::Error DecodeRecord(std::string_view bytes, R& out);
// True when every field of the record is empty (the rule kOmitEmpty applies to a nested record).
template <EncodableRecord R>
bool IsEmptyRecord(const R& record);

// ---- Definitions ----

namespace detail {

// Writes a field; an empty value, when written, does not make its document non-empty.
template <class Write>
void PutField(DocumentBuilder& b, bool empty, Presence presence, Write&& write) {
  if (empty && presence == kOmitEmpty) return;
  const bool had_content = b.HasContent();
  write();
  if (empty) b.SetHasContent(had_content);
}

// The decimal text of an array index.
class IndexKey {
 public:
  explicit IndexKey(size_t index);
  std::string_view text() const { return std::string_view(text_, size_); }

 private:
  char text_[24];
  size_t size_;
};

template <DecodableRecord R>
vantrel::Error DecodeFieldsOf(DocumentView doc, R& out) {
  ElementReader reader(doc);
  ElementView element;
  while (reader.Next(element)) {
    if (vantrel::Error err = DecodeField(out, element)) return WithPath(element.key(), err);
  }
  return reader.err();
}

}  // namespace detail

template <class B>
  requires std::same_as<B, bool>
void Put(DocumentBuilder& b, std::string_view key, B value, Presence presence) {
  detail::PutField(b, !value, presence, [&] { b.AppendBool(key, value); });
}

template <class V>
  requires std::same_as<V, Value>
void Put(DocumentBuilder& b, std::string_view key, const V& value, Presence presence) {
  detail::PutField(b, value.IsNull(), presence, [&] { b.AppendValue(key, value); });
}

template <class T, class A>
void Put(DocumentBuilder& b, std::string_view key, const std::vector<T, A>& list, Presence presence) {
  detail::PutField(b, list.empty(), presence, [&] {
    b.OpenArray(key);
    for (size_t i = 0; i < list.size(); ++i) Put(b, detail::IndexKey(i).text(), list[i], kAlways);
    b.Close();
  });
}

template <MapOfText M>
void Put(DocumentBuilder& b, std::string_view key, const M& map, Presence presence) {
  detail::PutField(b, map.empty(), presence, [&] {
    b.OpenDocument(key);
    for (const auto& [entry_key, entry_value] : map) Put(b, entry_key, entry_value, kAlways);
    b.Close();
  });
}

template <class T>
void Put(DocumentBuilder& b, std::string_view key, const std::optional<T>& value, Presence presence) {
  if (!value) {
    detail::PutField(b, true, presence, [&] { b.AppendNull(key); });
    return;
  }
  Put(b, key, *value, kAlways);
  b.SetHasContent(true);
}

template <class T>
void Put(DocumentBuilder& b, std::string_view key, const std::shared_ptr<T>& value, Presence presence) {
  if (!value) {
    detail::PutField(b, true, presence, [&] { b.AppendNull(key); });
    return;
  }
  Put(b, key, *value, kAlways);
  b.SetHasContent(true);
}

template <EncodableRecord R>
void Put(DocumentBuilder& b, std::string_view key, const R& record, Presence presence) {
  const DocumentBuilder::Mark mark = b.GetMark();
  b.OpenDocument(key);
  EncodeFields(b, record);
  const bool has_content = b.HasContent();
  b.Close();
  if (has_content) return;
  if (presence == kOmitEmpty) {
    b.Rollback(mark);
  } else {
    b.SetHasContent(mark.has_content);
  }
}

template <class B>
  requires std::same_as<B, bool>
vantrel::Error Read(const ElementView& element, B& out) {
  out = false;
  if (element.kind() == Kind::kNull) return nullptr;
  if (element.kind() != Kind::kBool) return Mismatch(element, "bool");
  out = element.Bool();
  return nullptr;
}

template <class T, class A>
vantrel::Error Read(const ElementView& element, std::vector<T, A>& out) {
  out.clear();
  if (element.kind() == Kind::kNull) return nullptr;
  if (element.kind() != Kind::kArray) return Mismatch(element, "list");
  ElementReader reader(element.Document());
  ElementView item;
  while (reader.Next(item)) {
    if (vantrel::Error err = Read(item, out.emplace_back())) return WithPath(item.key(), err);
  }
  return reader.err();
}

template <MapOfText M>
vantrel::Error Read(const ElementView& element, M& out) {
  out.clear();
  if (element.kind() == Kind::kNull) return nullptr;
  if (element.kind() != Kind::kDocument) return Mismatch(element, "map");
  ElementReader reader(element.Document());
  ElementView item;
  while (reader.Next(item)) {
    typename M::mapped_type value{};
    if (vantrel::Error err = Read(item, value)) return WithPath(item.key(), err);
    out.insert_or_assign(std::string(item.key()), std::move(value));
  }
  return reader.err();
}

template <class T>
vantrel::Error Read(const ElementView& element, std::optional<T>& out) {
  out.reset();
  if (element.kind() == Kind::kNull) return nullptr;
  return Read(element, out.emplace());
}

template <class T>
vantrel::Error Read(const ElementView& element, std::shared_ptr<T>& out) {
  out.reset();
  if (element.kind() == Kind::kNull) return nullptr;
  auto value = std::make_shared<std::remove_const_t<T>>();
  if (vantrel::Error err = Read(element, *value)) return err;
  out = std::move(value);
  return nullptr;
}

template <DecodableRecord R>
vantrel::Error Read(const ElementView& element, R& out) {
  out = R{};
  if (element.kind() == Kind::kNull) return nullptr;
  if (element.kind() != Kind::kDocument) return Mismatch(element, "document");
  return detail::DecodeFieldsOf(element.Document(), out);
}

template <EncodableRecord R>
vantrel::Result<std::string> EncodeRecord(const R& record) {
  DocumentBuilder builder;
  EncodeFields(builder, record);
  return builder.Finish();
}

template <DecodableRecord R>
vantrel::Error DecodeRecord(std::string_view bytes, R& out) {
  out = R{};
  if (vantrel::Error err = Validate(bytes)) return err;
  return detail::DecodeFieldsOf(DocumentView::Make(bytes).value, out);
}

template <EncodableRecord R>
bool IsEmptyRecord(const R& record) {
  DocumentBuilder builder;
  EncodeFields(builder, record);
  return !builder.HasContent();
}

}  // namespace vexo::bson
