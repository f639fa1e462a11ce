// The ordered document builder: elements are written straight into one buffer in the order given; nested
// documents and arrays are built in place and their lengths patched when they close, so building is linear at
// any depth.
//
//   DocumentBuilder b;
//   b.AppendString("host", "db1").AppendInt("port", 24500);
//   b.OpenArray("tags").AppendString("a").AppendString("b").Close();
//   auto [bytes, err] = b.Finish();
//
// The first failure (a key holding a zero byte, a malformed raw document, an over-long string, a nesting
// deeper than kMaxDepth) is kept, later calls do nothing, and Finish returns it. The depth limit holds for the
// whole output: a raw document, raw value or copied element counts with every level it holds, at the level it
// is placed.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/errors.h"
#include "vexo/bson/raw.h"
#include "vexo/bson/types.h"
#include "vexo/bson/view.h"

namespace vexo::bson {

class Value;
class Document;
class Array;

class DocumentBuilder {
 public:
  DocumentBuilder();
  // Builds into buffer, keeping its capacity (its content is dropped).
  explicit DocumentBuilder(std::string buffer);

  // Appends under key. Inside an open array, the forms without a key use the next index as key.
  DocumentBuilder& AppendDouble(std::string_view key, double value);
  DocumentBuilder& AppendString(std::string_view key, std::string_view value);
  // A raw document is written unchanged; one with no bytes is written as {}.
  DocumentBuilder& AppendDocument(std::string_view key, const RawDocument& document);
  DocumentBuilder& AppendDocument(std::string_view key, const Document& document);
  DocumentBuilder& AppendArray(std::string_view key, const Array& array);
  DocumentBuilder& AppendBinary(std::string_view key, const Binary& binary);
  DocumentBuilder& AppendUndefined(std::string_view key);
  DocumentBuilder& AppendObjectId(std::string_view key, const ObjectId& id);
  DocumentBuilder& AppendBool(std::string_view key, bool value);
  DocumentBuilder& AppendDateTime(std::string_view key, DateTime value);
  DocumentBuilder& AppendNull(std::string_view key);
  DocumentBuilder& AppendRegex(std::string_view key, const Regex& regex);
  DocumentBuilder& AppendDBPointer(std::string_view key, const DBPointer& pointer);
  DocumentBuilder& AppendJavaScript(std::string_view key, std::string_view code);
  DocumentBuilder& AppendSymbol(std::string_view key, std::string_view name);
  DocumentBuilder& AppendCodeWithScope(std::string_view key, std::string_view code, const Document& scope);
  DocumentBuilder& AppendInt32(std::string_view key, int32_t value);
  DocumentBuilder& AppendTimestamp(std::string_view key, Timestamp value);
  DocumentBuilder& AppendInt64(std::string_view key, int64_t value);
  DocumentBuilder& AppendDecimal128(std::string_view key, Decimal128 value);
  DocumentBuilder& AppendMinKey(std::string_view key);
  DocumentBuilder& AppendMaxKey(std::string_view key);
  // A plain integer: int32 when it fits, else int64.
  DocumentBuilder& AppendInt(std::string_view key, int64_t value);
  // Written with its own kind byte; kind kNoKind is written as an embedded document ({} when it has no bytes).
  DocumentBuilder& AppendRawValue(std::string_view key, const RawValue& value);
  DocumentBuilder& AppendValue(std::string_view key, const Value& value);
  // Copies an element of another document unchanged, key included.
  DocumentBuilder& AppendElement(const ElementView& element);

  DocumentBuilder& AppendDouble(double value) { return AppendDouble(NextIndex(), value); }
  DocumentBuilder& AppendString(std::string_view value) { return AppendString(NextIndex(), value); }
  DocumentBuilder& AppendDocument(const RawDocument& document) { return AppendDocument(NextIndex(), document); }
  DocumentBuilder& AppendDocument(const Document& document) { return AppendDocument(NextIndex(), document); }
  DocumentBuilder& AppendArray(const Array& array) { return AppendArray(NextIndex(), array); }
  DocumentBuilder& AppendBinary(const Binary& binary) { return AppendBinary(NextIndex(), binary); }
  DocumentBuilder& AppendUndefined() { return AppendUndefined(NextIndex()); }
  DocumentBuilder& AppendObjectId(const ObjectId& id) { return AppendObjectId(NextIndex(), id); }
  DocumentBuilder& AppendBool(bool value) { return AppendBool(NextIndex(), value); }
  DocumentBuilder& AppendDateTime(DateTime value) { return AppendDateTime(NextIndex(), value); }
  DocumentBuilder& AppendNull() { return AppendNull(NextIndex()); }
  DocumentBuilder& AppendRegex(const Regex& regex) { return AppendRegex(NextIndex(), regex); }
  DocumentBuilder& AppendDBPointer(const DBPointer& pointer) { return AppendDBPointer(NextIndex(), pointer); }
  DocumentBuilder& AppendJavaScript(std::string_view code) { return AppendJavaScript(NextIndex(), code); }
  DocumentBuilder& AppendSymbol(std::string_view name) { return AppendSymbol(NextIndex(), name); }
  DocumentBuilder& AppendCodeWithScope(std::string_view code, const Document& scope) {
    return AppendCodeWithScope(NextIndex(), code, scope);
  }
  DocumentBuilder& AppendInt32(int32_t value) { return AppendInt32(NextIndex(), value); }
  DocumentBuilder& AppendTimestamp(Timestamp value) { return AppendTimestamp(NextIndex(), value); }
  DocumentBuilder& AppendInt64(int64_t value) { return AppendInt64(NextIndex(), value); }
  DocumentBuilder& AppendDecimal128(Decimal128 value) { return AppendDecimal128(NextIndex(), value); }
  DocumentBuilder& AppendMinKey() { return AppendMinKey(NextIndex()); }
  DocumentBuilder& AppendMaxKey() { return AppendMaxKey(NextIndex()); }
  DocumentBuilder& AppendInt(int64_t value) { return AppendInt(NextIndex(), value); }
  DocumentBuilder& AppendRawValue(const RawValue& value) { return AppendRawValue(NextIndex(), value); }
  DocumentBuilder& AppendValue(const Value& value) { return AppendValue(NextIndex(), value); }

  // Opens an embedded document or array; elements go into it until Close.
  DocumentBuilder& OpenDocument(std::string_view key);
  DocumentBuilder& OpenArray(std::string_view key);
  DocumentBuilder& OpenDocument() { return OpenDocument(NextIndex()); }
  DocumentBuilder& OpenArray() { return OpenArray(NextIndex()); }
  // Closes the innermost open document or array.
  DocumentBuilder& Close();

  // Closes the top-level document and hands over its bytes, or the first failure. The builder is spent.
  vantrel::Result<std::string> Finish();
  vantrel::Result<RawDocument> FinishRaw();
  const vantrel::Error& err() const { return err_; }
  // Records a failure of the caller's own (the first failure is kept).
  void Fail(vantrel::Error err);

  // For the record helpers (record.h): whether the innermost open document holds a value that is not empty,
  // and a way to take back what was written since a mark, within the same open document.
  struct Mark {
    size_t offset = 0;
    size_t depth = 0;
    uint32_t next_index = 0;
    bool has_content = false;
  };
  Mark GetMark() const;
  void Rollback(const Mark& mark);
  bool HasContent() const { return !frames_.empty() && frames_.back().has_content; }
  void SetHasContent(bool has_content) {
    if (!frames_.empty()) frames_.back().has_content = has_content;
  }

 private:
  struct Frame {
    size_t start = 0;
    uint32_t next_index = 0;
    bool has_content = false;
  };

  // Writes the kind byte and the key; false when the builder has failed or fails now.
  bool Header(Kind kind, std::string_view key);
  bool CheckLength(size_t size, std::string_view what);
  // Whether the levels of an encoded value of the kind, placed in the innermost open document, stay within
  // kMaxDepth; records the failure when not, or when the value (what it is, for the error) is malformed inside.
  bool CheckNesting(Kind kind, std::string_view value, std::string_view key, std::string_view what);
  void AppendStringBody(std::string_view text);
  DocumentBuilder& Open(Kind kind, std::string_view key);
  void OpenFrame();
  // The next array index as text, valid until the next call.
  std::string_view NextIndex();

  // Room for n more bytes at the end of the output.
  char* Extend(size_t n) {
    if (buffer_.size() - size_ < n) Grow(n);
    char* at = buffer_.data() + size_;
    size_ += n;
    return at;
  }
  void Grow(size_t n);
  void Write(const void* data, size_t n) {
    if (n > 0) std::memcpy(Extend(n), data, n);
  }
  template <class T>
  void WriteNumber(T value) {
    std::memcpy(Extend(sizeof value), &value, sizeof value);
  }
  void PatchInt32(size_t at, int32_t value);

  // Bytes [0, size_) are the output so far; the rest of buffer_ is spare room.
  std::string buffer_;
  size_t size_ = 0;
  std::vector<Frame> frames_;
  vantrel::Error err_;
  char index_text_[12];
};

}  // namespace vexo::bson
