// What callers hand the driver: documents (filters, projections, command documents), commands given by name or
// as a document, and the targets a reply is decoded into.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "vantrel/errors.h"
#include "vexo/bson/builder.h"
#include "vexo/bson/raw.h"
#include "vexo/bson/record.h"
#include "vexo/bson/value.h"

namespace vexo {

// A document given as encoded bytes or as a free-form document (encoded once, here).
class DocumentArg {
 public:
  // The empty document {}.
  DocumentArg();
  DocumentArg(const bson::RawDocument& document);
  DocumentArg(const bson::Document& document);

  const std::string& bytes() const { return bytes_; }
  // Why the document could not be encoded; nothing is sent then.
  const vantrel::Error& err() const { return err_; }

 private:
  std::string bytes_;
  vantrel::Error err_;
};

// A command: a name alone is sent as {name: 1} with an int32 1; a document is sent as given, its first element
// naming the command.
class Command {
 public:
  Command(const char* name);
  Command(std::string name);
  Command(const bson::RawDocument& document);
  Command(const bson::Document& document);

  const std::string& bytes() const { return bytes_; }
  const vantrel::Error& err() const { return err_; }
  // The first element's key, for log lines and errors.
  const std::string& Name() const { return name_; }

 private:
  void Take(const DocumentArg& document);

  std::string bytes_;
  vantrel::Error err_;
  std::string name_;
};

// Decodes a reply document into a target: a raw document keeps the bytes exactly, a free-form document keeps
// the kinds and order, and a record goes through its DecodeField.
template <class T>
vantrel::Error DecodeInto(const bson::RawDocument& document, T* out) {
  if constexpr (std::is_same_v<T, bson::RawDocument>) {
    *out = document;
    return nullptr;
  } else if constexpr (std::is_same_v<T, bson::Document>) {
    auto [decoded, err] = bson::Document::Decode(document);
    if (err) return err;
    *out = std::move(decoded);
    return nullptr;
  } else {
    static_assert(bson::DecodableRecord<T>, "decode targets are RawDocument, Document or a wire record");
    return bson::DecodeRecord(document.bytes(), *out);
  }
}

}  // namespace vexo
