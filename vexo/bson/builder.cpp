/*
 * Encodes BSON documents into one growing byte buffer. size_ counts the bytes written, while
 * buffer_'s size is the room available, grown by Grow. Each open document or array is a Frame that
 * records where its four-byte length placeholder sits, the next array index and whether anything
 * was appended. Appends write the kind byte, the key and the value in place. Close and Finish
 * write the terminating zero and patch the length. The first error is kept in err_ and turns every
 * later append into a no-op, so a chain of appends is checked once, at Finish. Finish clears all
 * frames, so a builder produces one document.
 */
#include "vexo/bson/builder.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "vexo/bson/detail.h"
#include "vexo/bson/value.h"

namespace vexo::bson {

namespace {

// Smallest valid document: a length of 5 (four length bytes plus the terminator) followed by the
// terminating zero.
constexpr char kEmptyDocument[] = {5, 0, 0, 0, 0};

// The two header failures: no frame left (after Finish), or a key holding a zero byte, which would
// end the key early on the wire.
[[gnu::cold, gnu::noinline]] vantrel::Error HeaderError(bool finished, std::string_view key) {
  if (finished) return vantrel::NewError("element appended after Finish");
  return vantrel::Errorf("key \"%s\" holds a zero byte", key);
}

}  // namespace

DocumentBuilder::DocumentBuilder() : DocumentBuilder(std::string()) {}

// A buffer handed in is reused for its capacity; the constructor then opens the root frame and
// writes its length placeholder.
DocumentBuilder::DocumentBuilder(std::string buffer) : buffer_(std::move(buffer)) {
  // The whole capacity becomes room to write into.
  buffer_.resize(buffer_.capacity());
  frames_.reserve(8);
  OpenFrame();
}

// Grow at least doubles, makes room for n more and never goes below 256: size 300, size_ 290, n 20
// gives max(600, 310, 256) = 600.
void DocumentBuilder::Grow(size_t n) { buffer_.resize(std::max({buffer_.size() * 2, size_ + n, size_t{256}})); }

void DocumentBuilder::PatchInt32(size_t at, int32_t value) { std::memcpy(buffer_.data() + at, &value, sizeof value); }

void DocumentBuilder::OpenFrame() {
  // start is the offset of the length placeholder written next, which Close or Finish patches.
  frames_.push_back(Frame{size_, 0, false});
  WriteNumber<int32_t>(0);
}

void DocumentBuilder::Fail(vantrel::Error err) {
  // Only the first error is kept; later ones are dropped so the reported cause is the earliest.
  if (!err_) err_ = std::move(err);
}

bool DocumentBuilder::Header(Kind kind, std::string_view key) {
  // After any error, nothing more is written, so the buffer stays as it was at the first failure.
  if (err_) return false;
  if (frames_.empty()) {
    Fail(HeaderError(true, key));
    return false;
  }
  // Keys are short: copy and look for a zero byte in one pass.
  char* at = Extend(key.size() + 2);
  at[0] = static_cast<char>(kind);
  bool has_zero = false;
  for (size_t i = 0; i < key.size(); ++i) {
    at[i + 1] = key[i];
    has_zero |= key[i] == '\0';
  }
  at[key.size() + 1] = '\0';
  if (has_zero) {
    // The header bytes already copied are taken back, so a bad key leaves no trace in the buffer.
    size_ -= key.size() + 2;
    Fail(HeaderError(false, key));
    return false;
  }
  Frame& frame = frames_.back();
  // next_index counts elements in every frame; NextIndex turns it into the keys "0", "1", … for
  // arrays.
  ++frame.next_index;
  frame.has_content = true;
  return true;
}

bool DocumentBuilder::CheckLength(size_t size, std::string_view what) {
  // The bound is strict: a value of exactly kMaxDocumentBytes bytes is refused.
  if (size < kMaxDocumentBytes) return true;
  Fail(vantrel::Errorf("%s of %d bytes is too long", what, size));
  return false;
}

bool DocumentBuilder::CheckNesting(Kind kind, std::string_view value, std::string_view key, std::string_view what) {
  if (err_) return false;
  DocumentView nested;
  if (kind == Kind::kDocument || kind == Kind::kArray) {
    nested = DocumentView::Make(value).value;
  } else if (kind == Kind::kCodeWithScope) {
    auto [element, err] = ElementView::Make(kind, key, value);
    if (!err) nested = element.CodeWithScope().scope;
  } else {
    return true;
  }
  // Levels left for the value, which sits one below the innermost open document.
  const int room = kMaxDepth - static_cast<int>(frames_.size());
  auto [depth, err] = NestingDepth(nested, room);
  if (err) {
    Fail(vantrel::Errorf("%s under \"%s\": %v", what, key, err));
    return false;
  }
  if (depth > room) {
    Fail(detail::DepthError(kMaxDepth));
    return false;
  }
  return true;
}

void DocumentBuilder::AppendStringBody(std::string_view text) {
  // The length counts the trailing zero: "ab" is written as 3, then a, b, 0.
  WriteNumber(static_cast<int32_t>(text.size() + 1));
  char* at = Extend(text.size() + 1);
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  at[text.size()] = '\0';
}

std::string_view DocumentBuilder::NextIndex() {
  const uint32_t index = frames_.empty() ? 0 : frames_.back().next_index;
  // The digits live in index_text_, so the view is valid only until the next call; index 12 gives
  // "12".
  const auto result = std::to_chars(index_text_, index_text_ + sizeof index_text_, index);
  return std::string_view(index_text_, static_cast<size_t>(result.ptr - index_text_));
}

DocumentBuilder& DocumentBuilder::AppendDouble(std::string_view key, double value) {
  if (Header(Kind::kDouble, key)) WriteNumber(value);
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendString(std::string_view key, std::string_view value) {
  if (CheckLength(value.size(), "string") && Header(Kind::kString, key)) AppendStringBody(value);
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendDocument(std::string_view key, const RawDocument& document) {
  // An empty RawDocument stands for the five-byte empty document rather than for zero bytes.
  if (document.IsEmpty()) {
    const std::string_view empty(kEmptyDocument, sizeof kEmptyDocument);
    if (CheckNesting(Kind::kDocument, empty, key, "raw document") && Header(Kind::kDocument, key)) {
      Write(empty.data(), empty.size());
    }
    return *this;
  }
  // Raw bytes are validated before their depth is measured and before they are copied.
  if (auto [view, err] = DocumentView::Make(document.bytes()); err) {
    Fail(vantrel::Errorf("raw document under \"%s\": %v", key, err));
    return *this;
  }
  if (CheckNesting(Kind::kDocument, document.bytes(), key, "raw document") && Header(Kind::kDocument, key)) {
    Write(document.bytes().data(), document.bytes().size());
  }
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendDocument(std::string_view key, const Document& document) {
  OpenDocument(key);
  // If Open failed, no frame was pushed, so Close must not run against the parent.
  if (err_) return *this;
  for (const Element& element : document) AppendValue(element.key, element.value);
  return Close();
}

DocumentBuilder& DocumentBuilder::AppendArray(std::string_view key, const Array& array) {
  OpenArray(key);
  if (err_) return *this;
  // NextIndex is read before AppendValue's Header bumps next_index, so the first element gets key
  // "0".
  for (const Value& value : array) AppendValue(NextIndex(), value);
  return Close();
}

DocumentBuilder& DocumentBuilder::AppendBinary(std::string_view key, const Binary& binary) {
  if (CheckLength(binary.data.size(), "binary") && Header(Kind::kBinary, key)) {
    // The length covers the data alone, not the subtype byte that follows it.
    WriteNumber(static_cast<int32_t>(binary.data.size()));
    WriteNumber(binary.subtype);
    Write(binary.data.data(), binary.data.size());
  }
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendUndefined(std::string_view key) {
  Header(Kind::kUndefined, key);
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendObjectId(std::string_view key, const ObjectId& id) {
  if (Header(Kind::kObjectId, key)) Write(id.bytes.data(), id.bytes.size());
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendBool(std::string_view key, bool value) {
  if (Header(Kind::kBool, key)) WriteNumber<uint8_t>(value ? 1 : 0);
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendDateTime(std::string_view key, DateTime value) {
  if (Header(Kind::kDateTime, key)) WriteNumber(value.millis);
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendNull(std::string_view key) {
  Header(Kind::kNull, key);
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendRegex(std::string_view key, const Regex& regex) {
  // A zero byte would end the pattern or options early, since both are written as zero-terminated
  // strings.
  if (regex.pattern.find('\0') != std::string::npos || regex.options.find('\0') != std::string::npos) {
    Fail(vantrel::Errorf("regular expression under \"%s\" holds a zero byte", key));
    return *this;
  }
  if (Header(Kind::kRegex, key)) {
    // Writing size() + 1 bytes from c_str() copies each string's terminator.
    Write(regex.pattern.c_str(), regex.pattern.size() + 1);
    Write(regex.options.c_str(), regex.options.size() + 1);
  }
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendDBPointer(std::string_view key, const DBPointer& pointer) {
  if (CheckLength(pointer.ns.size(), "namespace") && Header(Kind::kDBPointer, key)) {
    AppendStringBody(pointer.ns);
    Write(pointer.id.bytes.data(), pointer.id.bytes.size());
  }
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendJavaScript(std::string_view key, std::string_view code) {
  if (CheckLength(code.size(), "code") && Header(Kind::kJavaScript, key)) AppendStringBody(code);
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendSymbol(std::string_view key, std::string_view name) {
  if (CheckLength(name.size(), "symbol") && Header(Kind::kSymbol, key)) AppendStringBody(name);
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendCodeWithScope(std::string_view key, std::string_view code,
                                                      const Document& scope) {
  // This check is needed because OpenFrame below bypasses Open's depth check.
  if (frames_.size() >= static_cast<size_t>(kMaxDepth)) {
    Fail(vantrel::Errorf("nesting deeper than %d levels", kMaxDepth));
    return *this;
  }
  if (!CheckLength(code.size(), "code") || !Header(Kind::kCodeWithScope, key)) return *this;
  const size_t start = size_;
  WriteNumber<int32_t>(0);
  AppendStringBody(code);
  // The scope is built in place as an embedded document without a key of its own.
  OpenFrame();
  for (const Element& element : scope) AppendValue(element.key, element.value);
  Close();
  // The patched length covers itself, the code string and the scope: code "x" with an empty scope
  // is 4 + (4 + 2) + 5 = 15.
  if (!err_ && CheckLength(size_ - start, "code with scope")) PatchInt32(start, static_cast<int32_t>(size_ - start));
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendInt32(std::string_view key, int32_t value) {
  if (Header(Kind::kInt32, key)) WriteNumber(value);
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendTimestamp(std::string_view key, Timestamp value) {
  if (Header(Kind::kTimestamp, key)) {
    WriteNumber(value.increment);
    WriteNumber(value.seconds);
  }
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendInt64(std::string_view key, int64_t value) {
  if (Header(Kind::kInt64, key)) WriteNumber(value);
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendDecimal128(std::string_view key, Decimal128 value) {
  if (Header(Kind::kDecimal128, key)) {
    WriteNumber(value.low);
    WriteNumber(value.high);
  }
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendMinKey(std::string_view key) {
  Header(Kind::kMinKey, key);
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendMaxKey(std::string_view key) {
  Header(Kind::kMaxKey, key);
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendInt(std::string_view key, int64_t value) {
  // The narrowest fitting width is chosen: 5 becomes int32, 3000000000 becomes int64.
  if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()) {
    return AppendInt32(key, static_cast<int32_t>(value));
  }
  return AppendInt64(key, value);
}

DocumentBuilder& DocumentBuilder::AppendRawValue(std::string_view key, const RawValue& value) {
  // A raw value with no kind is taken as a whole document.
  if (value.kind == kNoKind) return AppendDocument(key, RawDocument(value.data));
  if (vantrel::Error err = CheckValue(value.kind, value.data)) {
    Fail(vantrel::Errorf("raw value under \"%s\": %v", key, err));
    return *this;
  }
  if (CheckNesting(value.kind, value.data, key, "raw value") && Header(value.kind, key)) {
    Write(value.data.data(), value.data.size());
  }
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendValue(std::string_view key, const Value& value) {
  switch (value.kind()) {
    case Kind::kDouble:
      return AppendDouble(key, *value.Get<double>());
    case Kind::kString:
      return AppendString(key, *value.Get<std::string>());
    case Kind::kDocument:
      return AppendDocument(key, *value.Get<Document>());
    case Kind::kArray:
      return AppendArray(key, *value.Get<Array>());
    case Kind::kBinary:
      return AppendBinary(key, *value.Get<Binary>());
    case Kind::kUndefined:
      return AppendUndefined(key);
    case Kind::kObjectId:
      return AppendObjectId(key, *value.Get<ObjectId>());
    case Kind::kBool:
      return AppendBool(key, *value.Get<bool>());
    case Kind::kDateTime:
      return AppendDateTime(key, *value.Get<DateTime>());
    case Kind::kNull:
      return AppendNull(key);
    case Kind::kJavaScript:
      return AppendJavaScript(key, value.Get<JavaScript>()->code);
    case Kind::kSymbol:
      return AppendSymbol(key, value.Get<Symbol>()->name);
    case Kind::kInt32:
      return AppendInt32(key, *value.Get<int32_t>());
    case Kind::kTimestamp:
      return AppendTimestamp(key, *value.Get<Timestamp>());
    case Kind::kInt64:
      return AppendInt64(key, *value.Get<int64_t>());
    case Kind::kDecimal128:
      return AppendDecimal128(key, *value.Get<Decimal128>());
    case Kind::kMinKey:
      return AppendMinKey(key);
    case Kind::kMaxKey:
      return AppendMaxKey(key);
    case Kind::kRegex:
    case Kind::kDBPointer:
    case Kind::kCodeWithScope:
      break;
  }
  // These three kinds are read by Get alone; when all three yield null, the value holds nothing to
  // write and the append fails.
  if (const Regex* regex = value.Get<Regex>()) return AppendRegex(key, *regex);
  if (const DBPointer* pointer = value.Get<DBPointer>()) return AppendDBPointer(key, *pointer);
  if (const CodeWithScope* code = value.Get<CodeWithScope>()) return AppendCodeWithScope(key, code->code, code->scope);
  Fail(vantrel::Errorf("value under \"%s\" was moved from", key));
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendElement(const ElementView& element) {
  // The element's bytes are copied verbatim once their nesting fits under the open frames.
  if (CheckNesting(element.kind(), element.value_bytes(), element.key(), "element") &&
      Header(element.kind(), element.key())) {
    Write(element.value_bytes().data(), element.value_bytes().size());
  }
  return *this;
}

DocumentBuilder& DocumentBuilder::Open(Kind kind, std::string_view key) {
  // The depth is checked before Header, so a refused open writes no key.
  if (frames_.size() >= static_cast<size_t>(kMaxDepth)) {
    Fail(vantrel::Errorf("nesting deeper than %d levels", kMaxDepth));
    return *this;
  }
  if (Header(kind, key)) OpenFrame();
  return *this;
}

DocumentBuilder& DocumentBuilder::OpenDocument(std::string_view key) { return Open(Kind::kDocument, key); }

DocumentBuilder& DocumentBuilder::OpenArray(std::string_view key) { return Open(Kind::kArray, key); }

DocumentBuilder& DocumentBuilder::Close() {
  if (err_) return *this;
  // The root frame is closed only by Finish, so Close needs at least one nested frame.
  if (frames_.size() < 2) {
    Fail(vantrel::NewError("Close without an open document or array"));
    return *this;
  }
  *Extend(1) = '\0';
  const size_t start = frames_.back().start;
  frames_.pop_back();
  // The length runs from the frame's placeholder to the terminator just written.
  if (CheckLength(size_ - start, "embedded document")) PatchInt32(start, static_cast<int32_t>(size_ - start));
  return *this;
}

vantrel::Result<std::string> DocumentBuilder::Finish() {
  // Exactly the root frame must remain; zero frames means Finish already ran.
  if (!err_ && frames_.size() != 1) {
    Fail(frames_.empty() ? vantrel::NewError("Finish called twice")
                         : vantrel::Errorf("%d documents or arrays left open", frames_.size() - 1));
  }
  if (err_) return {{}, err_};
  *Extend(1) = '\0';
  // With no frames left, any later append fails through Header's "after Finish" error.
  frames_.clear();
  if (!CheckLength(size_, "document")) return {{}, err_};
  PatchInt32(0, static_cast<int32_t>(size_));
  // Unused room is trimmed before the buffer is moved out to the caller.
  buffer_.resize(size_);
  return {std::move(buffer_), nullptr};
}

vantrel::Result<RawDocument> DocumentBuilder::FinishRaw() {
  auto [bytes, err] = Finish();
  if (err) return {{}, err};
  return {RawDocument(std::move(bytes)), nullptr};
}

DocumentBuilder::Mark DocumentBuilder::GetMark() const {
  // After Finish there are no frames, so the mark records depth 0 and empty counters.
  if (frames_.empty()) return Mark{size_, 0, 0, false};
  return Mark{size_, frames_.size(), frames_.back().next_index, frames_.back().has_content};
}

void DocumentBuilder::Rollback(const Mark& mark) {
  if (err_) return;
  // A rollback stays within one frame: a mark taken at depth 2 cannot undo elements once an
  // OpenDocument has raised the depth to 3.
  if (frames_.size() != mark.depth || mark.offset > size_) {
    Fail(vantrel::NewError("rollback across an open document"));
    return;
  }
  // Restoring size_ and the frame's counters drops every element appended since the mark, and
  // array numbering resumes from the mark's index.
  size_ = mark.offset;
  frames_.back().next_index = mark.next_index;
  frames_.back().has_content = mark.has_content;
}

}  // namespace vexo::bson
