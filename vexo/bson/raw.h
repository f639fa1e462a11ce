// Encoded BSON kept as bytes: a whole document exactly as received, or one value with its kind byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vantrel/errors.h"
#include "vexo/bson/types.h"
#include "vexo/bson/view.h"

namespace vexo::bson {

// A document's bytes, kept and written back unchanged. Only a document with no bytes at all is empty: the
// 5-byte {} is a document.
class RawDocument {
 public:
  RawDocument() = default;
  // Takes the bytes as they are; Validate() tells whether they form a document.
  explicit RawDocument(std::string bytes) : bytes_(std::move(bytes)) {}
  // Takes the bytes only if they pass Validate.
  static vantrel::Result<RawDocument> FromBytes(std::string bytes);

  bool IsEmpty() const { return bytes_.empty(); }
  const std::string& bytes() const { return bytes_; }
  std::string TakeBytes() && { return std::move(bytes_); }
  vantrel::Error Validate() const { return bson::Validate(bytes_); }
  // A view over the document; a view without elements when the outer frame is malformed.
  DocumentView View() const;
  // The first element named key (see DocumentView::Find).
  std::optional<ElementView> Find(std::string_view key) const { return View().Find(key); }

  friend bool operator==(const RawDocument&, const RawDocument&) = default;

 private:
  std::string bytes_;
};

// One value as on the wire, with its kind. A value of kind kNoKind is written as an embedded document.
struct RawValue {
  Kind kind = kNoKind;
  std::string data;

  static RawValue FromElement(const ElementView& element) {
    return RawValue{element.kind(), std::string(element.value_bytes())};
  }
  bool IsEmpty() const { return kind == kNoKind && data.empty(); }
  friend bool operator==(const RawValue&, const RawValue&) = default;
};

}  // namespace vexo::bson
