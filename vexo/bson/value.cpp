/*
 * Decodes BSON bytes into owned Document, Array and Value trees, and implements Document's ordered
 * element list and Value's conversions. Document::Decode checks the bytes through
 * DocumentView::Make, then DecodeDocument walks them with an ElementReader. For each element it
 * appends the key with a null Value and fills that value in place through DecodeValue, which
 * recurses into DecodeDocument or DecodeArray for documents, arrays and code-with-scope scopes,
 * one depth level deeper. Encoding runs the other way through DocumentBuilder. Look-ups scan the
 * elements linearly, and the first matching key wins.
 */
#include "vexo/bson/value.h"

#include <cmath>

#include "vexo/bson/detail.h"

namespace vexo::bson {

namespace {

// Declared ahead because DecodeValue and these two call each other recursively.
vantrel::Error DecodeDocument(DocumentView view, int depth, Document& out);
vantrel::Error DecodeArray(DocumentView view, int depth, Array& out);

[[gnu::cold, gnu::noinline]] vantrel::Error UnknownKindError(const ElementView& element) {
  return vantrel::Errorf("element \"%s\" of unknown type %s", element.key(), KindName(element.kind()));
}

// The number of elements, so that a document's vector is allocated once.
size_t CountElements(DocumentView view) {
  // A first pass over the same view; the element loop in DecodeDocument or DecodeArray reads it
  // again and reports any reader error.
  ElementReader reader(view);
  ElementView element;
  size_t count = 0;
  while (reader.Next(element)) ++count;
  return count;
}

// Decodes the value of an element of a document at the given nesting level, in place.
vantrel::Error DecodeValue(const ElementView& element, int depth, Value& out) {
  // Every case replaces out's content through Emplace; a kind byte that no case names falls out of
  // the switch to UnknownKindError.
  switch (element.kind()) {
    case Kind::kDouble:
      out.Emplace<double>(element.Double());
      return nullptr;
    case Kind::kString:
      out.Emplace<std::string>(element.String());
      return nullptr;
    case Kind::kDocument:
      // Decoding goes straight into the Document emplaced in out, so no copy is made. A nested
      // error is returned through detail::InElement together with this element's key.
      if (vantrel::Error err = DecodeDocument(element.Document(), depth + 1, out.Emplace<Document>())) {
        return detail::InElement(element.key(), err);
      }
      return nullptr;
    case Kind::kArray:
      if (vantrel::Error err = DecodeArray(element.Document(), depth + 1, out.Emplace<Array>())) {
        return detail::InElement(element.key(), err);
      }
      return nullptr;
    case Kind::kBinary: {
      const BinaryView binary = element.Binary();
      // The bytes are copied into an owned string, so the Value does not depend on the input
      // buffer.
      out.Emplace<Binary>(Binary{binary.subtype, std::string(binary.data)});
      return nullptr;
    }
    case Kind::kUndefined:
      out.Emplace<Undefined>();
      return nullptr;
    case Kind::kObjectId:
      out.Emplace<ObjectId>(element.ObjectId());
      return nullptr;
    case Kind::kBool:
      out.Emplace<bool>(element.Bool());
      return nullptr;
    case Kind::kDateTime:
      out.Emplace<DateTime>(element.DateTime());
      return nullptr;
    case Kind::kNull:
      out.Emplace<Null>();
      return nullptr;
    case Kind::kRegex: {
      const RegexView regex = element.Regex();
      out.Emplace<Regex>(std::string(regex.pattern), std::string(regex.options));
      return nullptr;
    }
    case Kind::kDBPointer: {
      const DBPointerView pointer = element.DBPointer();
      out.Emplace<DBPointer>(std::string(pointer.ns), pointer.id);
      return nullptr;
    }
    case Kind::kJavaScript:
      // JavaScript and Symbol are read through the same String() accessor as a string value. Only
      // the stored type differs, which keeps kind() distinct when the value is encoded again.
      out.Emplace<JavaScript>(std::string(element.String()));
      return nullptr;
    case Kind::kSymbol:
      out.Emplace<Symbol>(std::string(element.String()));
      return nullptr;
    case Kind::kCodeWithScope: {
      const CodeWithScopeView code = element.CodeWithScope();
      // Emplace returns a reference into the box, so the scope is decoded in place after the code
      // string is stored with an empty Document.
      CodeWithScope& value = out.Emplace<CodeWithScope>(std::string(code.code), Document());
      if (vantrel::Error err = DecodeDocument(code.scope, depth + 1, value.scope)) {
        return detail::InElement(element.key(), err);
      }
      return nullptr;
    }
    case Kind::kInt32:
      out.Emplace<int32_t>(element.Int32());
      return nullptr;
    case Kind::kTimestamp:
      out.Emplace<Timestamp>(element.Timestamp());
      return nullptr;
    case Kind::kInt64:
      out.Emplace<int64_t>(element.Int64());
      return nullptr;
    case Kind::kDecimal128:
      out.Emplace<Decimal128>(element.Decimal128());
      return nullptr;
    case Kind::kMinKey:
      out.Emplace<MinKey>();
      return nullptr;
    case Kind::kMaxKey:
      out.Emplace<MaxKey>();
      return nullptr;
  }
  return UnknownKindError(element);
}

vantrel::Error DecodeDocument(DocumentView view, int depth, Document& out) {
  // The top level enters at depth 1, so a document at depth kMaxDepth + 1 fails before anything is
  // reserved or read.
  if (depth > kMaxDepth) return detail::DepthError(kMaxDepth);
  out.Reserve(CountElements(view));
  ElementReader reader(view);
  ElementView element;
  while (reader.Next(element)) {
    // The key is appended with a null value first and then filled in place. Duplicate keys become
    // separate elements, in received order.
    Value& value = out.Append(std::string(element.key()), Value());
    // On error, out keeps the elements decoded so far; Document::Decode discards them.
    if (vantrel::Error err = DecodeValue(element, depth, value)) return err;
  }
  // The loop ends both at the end of the document and at a malformed element; reader.err() tells
  // the two apart.
  return reader.err();
}

vantrel::Error DecodeArray(DocumentView view, int depth, Array& out) {
  if (depth > kMaxDepth) return detail::DepthError(kMaxDepth);
  out.Reserve(CountElements(view));
  ElementReader reader(view);
  ElementView element;
  uint32_t index = 0;
  while (reader.Next(element)) {
    // Keys must be the indexes "0", "1", ... in order, checked by detail::IsIndexKey. index was
    // already incremented, so index - 1 is the expected index: keys "0", "2" fail at the second
    // element with 1.
    if (!detail::IsIndexKey(element.key(), index++)) return detail::ArrayKeyError(element.key(), index - 1);
    Value& value = out.Append(Value());
    if (vantrel::Error err = DecodeValue(element, depth, value)) return err;
  }
  return reader.err();
}

}  // namespace

vantrel::Result<Document> Document::Decode(std::string_view bytes) {
  auto [view, err] = DocumentView::Make(bytes);
  if (err) return {{}, err};
  Document doc;
  // Decoding starts at depth 1, the top level.
  if (vantrel::Error decode_err = DecodeDocument(view, 1, doc)) return {{}, decode_err};
  return {std::move(doc), nullptr};
}

vantrel::Result<std::string> Document::Encode() const {
  DocumentBuilder builder;
  // Elements are written in stored order, duplicates included; builder errors surface from Finish.
  for (const Element& element : elements_) builder.AppendValue(element.key, element.value);
  return builder.Finish();
}

Value& Document::Append(std::string key, Value value) {
  // The returned reference is invalidated by a later Append to the same document if the vector
  // reallocates.
  return elements_.emplace_back(std::move(key), std::move(value)).value;
}

Value& Document::Set(std::string_view key, Value value) {
  // Only the first element with the key is replaced; later duplicates keep their old values.
  if (Value* existing = Find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return Append(std::string(key), std::move(value));
}

bool Document::Remove(std::string_view key) {
  for (auto it = elements_.begin(); it != elements_.end(); ++it) {
    // Only the first match is erased, and the remaining elements keep their order.
    if (it->key == key) {
      elements_.erase(it);
      return true;
    }
  }
  return false;
}

const Value* Document::Find(std::string_view key) const {
  for (const Element& element : elements_) {
    if (element.key == key) return &element.value;
  }
  return nullptr;
}

// The const_cast is sound because this overload is reached only through a non-const Document.
Value* Document::Find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).Find(key)); }

// An absent key and a value of another kind both give nullopt; Find tells them apart.
std::optional<int64_t> Document::GetInt64(std::string_view key) const {
  const Value* value = Find(key);
  return value ? value->AsInt64() : std::nullopt;
}

std::optional<double> Document::GetDouble(std::string_view key) const {
  const Value* value = Find(key);
  return value ? value->AsDouble() : std::nullopt;
}

std::optional<std::string_view> Document::GetString(std::string_view key) const {
  const Value* value = Find(key);
  return value ? value->AsString() : std::nullopt;
}

std::optional<bool> Document::GetBool(std::string_view key) const {
  const Value* value = Find(key);
  return value ? value->AsBool() : std::nullopt;
}

const Document* Document::GetDocument(std::string_view key) const {
  const Value* value = Find(key);
  return value ? value->AsDocument() : nullptr;
}

const Array* Document::GetArray(std::string_view key) const {
  const Value* value = Find(key);
  return value ? value->AsArray() : nullptr;
}

vantrel::Result<Value> Value::FromElement(const ElementView& element) {
  Value value;
  // Depth restarts at 1, so nesting above this element does not count toward kMaxDepth.
  if (vantrel::Error err = DecodeValue(element, 1, value)) return {{}, err};
  return {std::move(value), nullptr};
}

vantrel::Result<Value> Value::FromRaw(const RawValue& raw) {
  // A raw value with no kind is read as a whole document, and empty data stands for the empty
  // Document.
  if (raw.kind == kNoKind) {
    if (raw.data.empty()) return {Value(Document()), nullptr};
    auto [doc, err] = Document::Decode(raw.data);
    if (err) return {{}, err};
    return {Value(std::move(doc)), nullptr};
  }
  // The data is wrapped as an element with an empty key so DecodeValue can read it like any
  // element.
  auto [element, err] = ElementView::Make(raw.kind, "", raw.data);
  if (err) return {{}, err};
  return FromElement(element);
}

vantrel::Result<RawValue> Value::ToRaw() const {
  DocumentBuilder builder;
  builder.AppendValue("", *this);
  // For the int32 5 the builder produces 11 bytes: length 4, kind 1, empty key 1, value 4,
  // terminator 1, so substr(6, 4) yields the four value bytes.
  auto [bytes, err] = builder.Finish();
  if (err) return {{}, err};
  // Skip the length prefix, the kind byte and the empty key; drop the terminator.
  return {RawValue{kind(), bytes.substr(6, bytes.size() - 7)}, nullptr};
}

std::optional<int64_t> Value::AsInt64() const {
  // int32 and int64 values are returned exactly.
  if (const auto* v = std::get_if<int32_t>(&storage_)) return *v;
  if (const auto* v = std::get_if<int64_t>(&storage_)) return *v;
  // A double converts only if it is finite and integral and lies in [-2^63, 2^63): 3.0 gives 3,
  // while 3.5 and infinity give nullopt.
  if (const auto* v = std::get_if<double>(&storage_)) {
    // 2^63 itself is out of range; every double below it converts exactly.
    if (std::isfinite(*v) && std::trunc(*v) == *v && *v >= -9223372036854775808.0 && *v < 9223372036854775808.0) {
      return static_cast<int64_t>(*v);
    }
  }
  return std::nullopt;
}

std::optional<double> Value::AsDouble() const {
  if (const auto* v = std::get_if<double>(&storage_)) return *v;
  if (const auto* v = std::get_if<int32_t>(&storage_)) return static_cast<double>(*v);
  // Above 2^53 in magnitude the conversion can round: 2^53 + 1 becomes 2^53.
  if (const auto* v = std::get_if<int64_t>(&storage_)) return static_cast<double>(*v);
  return std::nullopt;
}

std::optional<std::string_view> Value::AsString() const {
  // The view points into this Value's string and stays valid only while the Value is unchanged.
  if (const auto* v = std::get_if<std::string>(&storage_)) return std::string_view(*v);
  return std::nullopt;
}

std::optional<bool> Value::AsBool() const {
  // Only a bool value converts; numbers do not.
  if (const auto* v = std::get_if<bool>(&storage_)) return *v;
  return std::nullopt;
}

}  // namespace vexo::bson
