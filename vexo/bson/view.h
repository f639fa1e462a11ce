// Read-only views over encoded BSON: a document, its elements, and a reader that walks them. Nothing here
// trusts a length: every step is bounds-checked, and a malformed document ends the walk with an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vantrel/errors.h"
#include "vexo/bson/types.h"

namespace vexo::bson {

// Deepest nesting accepted on decode; the top-level document is level 1.
inline constexpr int kMaxDepth = 100;

// The largest document accepted or produced (the int32 length prefix).
inline constexpr size_t kMaxDocumentBytes = 0x7FFFFFFF;

class ElementView;

// The bytes of one document, from its length prefix to its terminating zero. Making one checks only the
// outer frame; the elements are checked as they are read.
class DocumentView {
 public:
  DocumentView() = default;
  // The bytes must be exactly one document: prefix equal to the size, at least 5 bytes, last byte zero.
  static vantrel::Result<DocumentView> Make(std::string_view bytes);

  std::string_view bytes() const { return bytes_; }
  // The first element named key; none when absent or when the document is malformed before it.
  std::optional<ElementView> Find(std::string_view key) const;

 private:
  friend class ElementView;
  explicit DocumentView(std::string_view bytes) : bytes_(bytes) {}
  std::string_view bytes_;
};

struct BinaryView {
  uint8_t subtype = 0;
  std::string_view data;
};

struct RegexView {
  std::string_view pattern;
  std::string_view options;
};

struct DBPointerView {
  std::string_view ns;
  ObjectId id;
};

struct CodeWithScopeView {
  std::string_view code;
  DocumentView scope;
};

// One element of a document. Its value bytes were checked against its kind when it was read, so the typed
// accessors below never read outside them. An accessor called for another kind returns a zero value.
class ElementView {
 public:
  // An element made from a value's bytes; fails unless value is exactly one value of the kind (CheckValue).
  static vantrel::Result<ElementView> Make(Kind kind, std::string_view key, std::string_view value);

  Kind kind() const { return kind_; }
  std::string_view key() const { return key_; }
  // The value as on the wire (after the key's terminator).
  std::string_view value_bytes() const { return value_; }

  double Double() const;
  int32_t Int32() const;
  int64_t Int64() const;
  bool Bool() const;
  // The text of a string, JavaScript code or symbol, without its terminator.
  std::string_view String() const;
  // An embedded document or array; its frame was checked.
  DocumentView Document() const;
  BinaryView Binary() const;
  bson::ObjectId ObjectId() const;
  bson::DateTime DateTime() const;
  bson::Timestamp Timestamp() const;
  bson::Decimal128 Decimal128() const;
  RegexView Regex() const;
  DBPointerView DBPointer() const;
  CodeWithScopeView CodeWithScope() const;

 private:
  friend class ElementReader;
  Kind kind_ = Kind::kNull;
  std::string_view key_;
  std::string_view value_;
};

// Walks the elements of a document in order:
//   ElementReader reader(doc);
//   ElementView e;
//   while (reader.Next(e)) { ... }
//   if (reader.err()) ...
class ElementReader {
 public:
  explicit ElementReader(DocumentView doc);
  // False at the end of the document or at the first malformed element (then err() is set).
  bool Next(ElementView& element);
  const vantrel::Error& err() const { return err_; }

 private:
  std::string_view doc_;
  size_t pos_;
  vantrel::Error err_;
};

// Checks that value is exactly one value of the given kind, as far as its outer frame goes (lengths,
// terminators, boolean byte); embedded documents are not looked into.
vantrel::Error CheckValue(Kind kind, std::string_view value);

// How many levels doc spans, itself being the first: each embedded document, array and code-with-scope scope in
// it adds one. The walk stops as soon as it finds more than limit levels, and then gives limit + 1. A malformed
// element on the way is an error.
vantrel::Result<int> NestingDepth(DocumentView doc, int limit);

// Checks a whole document down to its deepest level: every length, terminator, element kind, boolean byte,
// array key order ("0", "1", ...), code-with-scope layout and the nesting depth. Accepts exactly the input that
// the free-form decoder accepts.
vantrel::Error Validate(std::string_view bytes, int max_depth = kMaxDepth);

}  // namespace vexo::bson
