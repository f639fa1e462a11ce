// The free-form model: a Document keeps its elements in received order (duplicates included) and every value
// keeps its exact kind, so decoding and encoding again gives back the input byte for byte.
//
//   auto [doc, err] = Document::Decode(bytes);
//   std::optional<int64_t> uptime = doc.GetInt64("uptime");   // int32, int64 or an integral double
//   doc.Set("recordStats", Document{{"accessesNotInMemory", Value()}});
//   auto [again, encode_err] = doc.Encode();
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/errors.h"
#include "vexo/bson/builder.h"
#include "vexo/bson/raw.h"
#include "vexo/bson/types.h"
#include "vexo/bson/view.h"

namespace vexo::bson {

class Value;
struct Element;

// An array: values in order; keys are the indexes.
class Array {
 public:
  Array() = default;
  Array(std::initializer_list<Value> values);

  using iterator = std::vector<Value>::iterator;
  using const_iterator = std::vector<Value>::const_iterator;

  size_t size() const;
  bool empty() const;
  const Value& operator[](size_t i) const;
  Value& operator[](size_t i);
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  Value& Append(Value value);
  void Reserve(size_t n);
  void Clear();

  bool operator==(const Array& other) const;

 private:
  std::vector<Value> values_;
};

// A document: elements in order. Look-ups return the first element with the key.
class Document {
 public:
  Document() = default;
  Document(std::initializer_list<Element> elements);

  // Decodes one whole document (nothing may follow it), checking it as Validate does.
  static vantrel::Result<Document> Decode(std::string_view bytes);
  static vantrel::Result<Document> Decode(const RawDocument& raw);
  static vantrel::Result<Document> Decode(DocumentView view);
  vantrel::Result<std::string> Encode() const;

  using iterator = std::vector<Element>::iterator;
  using const_iterator = std::vector<Element>::const_iterator;

  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  // Adds at the end, also when the key is already present; returns the new value.
  Value& Append(std::string key, Value value);
  // Replaces the value of the first element with the key in place, or appends one.
  Value& Set(std::string_view key, Value value);
  // Removes the first element with the key; false when there is none.
  bool Remove(std::string_view key);
  void Reserve(size_t n);
  void Clear();

  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }

  // Typed look-ups: none when the key is absent or the value has another kind (see Value's As* rules).
  std::optional<int64_t> GetInt64(std::string_view key) const;
  std::optional<double> GetDouble(std::string_view key) const;
  std::optional<std::string_view> GetString(std::string_view key) const;
  std::optional<bool> GetBool(std::string_view key) const;
  const Document* GetDocument(std::string_view key) const;
  const Array* GetArray(std::string_view key) const;

  bool operator==(const Document& other) const;

 private:
  std::vector<Element> elements_;
};

struct CodeWithScope {
  std::string code;
  Document scope;
  friend bool operator==(const CodeWithScope&, const CodeWithScope&) = default;
};

// A rarely seen value kept out of line so that every Value stays small.
template <class T>
class Boxed {
 public:
  explicit Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  // Null only in a moved-from box.
  const T* get() const { return value_.get(); }
  T* get() { return value_.get(); }
  friend bool operator==(const Boxed& a, const Boxed& b) {
    return a.value_ && b.value_ ? *a.value_ == *b.value_ : a.value_ == b.value_;
  }

 private:
  std::unique_ptr<T> value_;
};

// One value of any kind. A default Value is null.
class Value {
 public:
  Value();
  Value(Null);
  template <class B>
    requires std::same_as<B, bool>
  Value(B value) : storage_(value) {}
  Value(int32_t value);
  Value(int64_t value);
  Value(double value);
  Value(std::string value);
  Value(std::string_view value);
  Value(const char* value);
  Value(Document value);
  Value(Array value);
  Value(Binary value);
  Value(ObjectId value);
  Value(DateTime value);
  Value(Timestamp value);
  Value(Decimal128 value);
  Value(Undefined value);
  Value(MinKey value);
  Value(MaxKey value);
  Value(Symbol value);
  Value(JavaScript value);
  Value(Regex value);
  Value(DBPointer value);
  Value(CodeWithScope value);

  // Decodes one element's value as if its document were a top-level one (the nesting cap counts from there).
  static vantrel::Result<Value> FromElement(const ElementView& element);
  static vantrel::Result<Value> FromRaw(const RawValue& raw);
  vantrel::Result<RawValue> ToRaw() const;

  Kind kind() const;
  bool IsNull() const { return std::holds_alternative<Null>(storage_); }

  // The value when it holds a T (std::string for a string value), else null.
  template <class T>
  const T* Get() const {
    if constexpr (IsBoxed<T>()) {
      const auto* box = std::get_if<Boxed<T>>(&storage_);
      return box ? box->get() : nullptr;
    } else {
      return std::get_if<T>(&storage_);
    }
  }
  template <class T>
  T* Get() {
    return const_cast<T*>(std::as_const(*this).Get<T>());
  }

  // Replaces the value by a T made in place from args.
  template <class T, class... A>
  T& Emplace(A&&... args) {
    if constexpr (IsBoxed<T>()) {
      return *storage_.template emplace<Boxed<T>>(T{std::forward<A>(args)...}).get();
    } else {
      return storage_.template emplace<T>(std::forward<A>(args)...);
    }
  }

  // int32 and int64, and a double that holds an integer within the int64 range.
  std::optional<int64_t> AsInt64() const;
  // double, int32 and int64.
  std::optional<double> AsDouble() const;
  // A string (not a symbol or code).
  std::optional<std::string_view> AsString() const;
  std::optional<bool> AsBool() const;
  const Document* AsDocument() const { return Get<Document>(); }
  Document* AsDocument() { return Get<Document>(); }
  const Array* AsArray() const { return Get<Array>(); }
  Array* AsArray() { return Get<Array>(); }

  bool operator==(const Value& other) const { return storage_ == other.storage_; }

 private:
  template <class T>
  static constexpr bool IsBoxed() {
    return std::is_same_v<T, Regex> || std::is_same_v<T, DBPointer> || std::is_same_v<T, CodeWithScope>;
  }

  std::variant<Null, bool, int32_t, int64_t, double, std::string, Document, Array, Binary, ObjectId, DateTime,
               Timestamp, Decimal128, Undefined, MinKey, MaxKey, Symbol, JavaScript, Boxed<Regex>, Boxed<DBPointer>,
               Boxed<CodeWithScope>>
      storage_;
};

struct Element {
  std::string key;
  Value value;
  friend bool operator==(const Element&, const Element&) = default;
};

// Defined here, where Document (and so every alternative) is complete.
inline Value::Value() = default;
inline Value::Value(Null) {}
inline Value::Value(int32_t value) : storage_(value) {}
inline Value::Value(int64_t value) : storage_(value) {}
inline Value::Value(double value) : storage_(value) {}
inline Value::Value(std::string value) : storage_(std::move(value)) {}
inline Value::Value(std::string_view value) : storage_(std::string(value)) {}
inline Value::Value(const char* value) : storage_(std::string(value)) {}
inline Value::Value(Document value) : storage_(std::move(value)) {}
inline Value::Value(Array value) : storage_(std::move(value)) {}
inline Value::Value(Binary value) : storage_(std::move(value)) {}
inline Value::Value(ObjectId value) : storage_(value) {}
inline Value::Value(DateTime value) : storage_(value) {}
inline Value::Value(Timestamp value) : storage_(value) {}
inline Value::Value(Decimal128 value) : storage_(value) {}
inline Value::Value(Undefined value) : storage_(value) {}
inline Value::Value(MinKey value) : storage_(value) {}
inline Value::Value(MaxKey value) : storage_(value) {}
inline Value::Value(Symbol value) : storage_(std::move(value)) {}
inline Value::Value(JavaScript value) : storage_(std::move(value)) {}
inline Value::Value(Regex value) : storage_(Boxed<Regex>(std::move(value))) {}
inline Value::Value(DBPointer value) : storage_(Boxed<DBPointer>(std::move(value))) {}
inline Value::Value(CodeWithScope value) : storage_(Boxed<CodeWithScope>(std::move(value))) {}

inline Kind Value::kind() const {
  // In the order of the alternatives of storage_.
  static constexpr Kind kKinds[] = {
      Kind::kNull,       Kind::kBool,      Kind::kInt32,         Kind::kInt64,    Kind::kDouble,   Kind::kString,
      Kind::kDocument,   Kind::kArray,     Kind::kBinary,        Kind::kObjectId, Kind::kDateTime, Kind::kTimestamp,
      Kind::kDecimal128, Kind::kUndefined, Kind::kMinKey,        Kind::kMaxKey,   Kind::kSymbol,   Kind::kJavaScript,
      Kind::kRegex,      Kind::kDBPointer, Kind::kCodeWithScope,
  };
  static_assert(std::size(kKinds) == std::variant_size_v<decltype(storage_)>);
  return kKinds[storage_.index()];
}

// Defined here, where Value and Element are complete.
inline Array::Array(std::initializer_list<Value> values) : values_(values) {}
inline size_t Array::size() const { return values_.size(); }
inline bool Array::empty() const { return values_.empty(); }
inline const Value& Array::operator[](size_t i) const { return values_[i]; }
inline Value& Array::operator[](size_t i) { return values_[i]; }
inline Array::const_iterator Array::begin() const { return values_.begin(); }
inline Array::const_iterator Array::end() const { return values_.end(); }
inline Array::iterator Array::begin() { return values_.begin(); }
inline Array::iterator Array::end() { return values_.end(); }
inline Value& Array::Append(Value value) { return values_.emplace_back(std::move(value)); }
inline void Array::Reserve(size_t n) { values_.reserve(n); }
inline void Array::Clear() { values_.clear(); }
inline bool Array::operator==(const Array& other) const { return values_ == other.values_; }

inline Document::Document(std::initializer_list<Element> elements) : elements_(elements) {}
inline vantrel::Result<Document> Document::Decode(const RawDocument& raw) { return Decode(raw.bytes()); }
inline vantrel::Result<Document> Document::Decode(DocumentView view) { return Decode(view.bytes()); }
inline size_t Document::size() const { return elements_.size(); }
inline bool Document::empty() const { return elements_.empty(); }
inline Document::const_iterator Document::begin() const { return elements_.begin(); }
inline Document::const_iterator Document::end() const { return elements_.end(); }
inline Document::iterator Document::begin() { return elements_.begin(); }
inline Document::iterator Document::end() { return elements_.end(); }
inline void Document::Reserve(size_t n) { elements_.reserve(n); }
inline void Document::Clear() { elements_.clear(); }
inline bool Document::operator==(const Document& other) const { return elements_ == other.elements_; }

}  // namespace vexo::bson
