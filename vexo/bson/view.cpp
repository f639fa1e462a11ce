/*
 * Checks and reads encoded BSON in place, without copying. ElementReader::Next walks a document's
 * elements one at a time and sizes each value with ValueSize against the bytes left before the
 * document's terminator, so an ElementView only ever holds key and value slices already known to
 * fit. The typed accessors decode those slices and rely on the sizes checked at read time.
 * Validate and NestingDepth recurse through embedded documents, arrays and code-with-scope scopes
 * with the same reader, and CheckValue applies the same sizing to a lone value. Problem codes keep
 * the good path cheap; error text is built only by the cold helpers.
 */
#include "vexo/bson/view.h"

#include <cstring>

#include "vexo/bson/detail.h"

namespace vexo::bson {

namespace {

// Why a value's bytes do not fit its kind; checked without building any text on the good path.
enum class Problem { kNone, kTruncated, kBadLength, kUnterminated, kBadBool, kBadCodeWithScope };

// Maps each Problem to the text shown after the element's key, kind and offset; the trailing
// return covers a value outside the enumerators.
const char* ProblemText(Problem problem) {
  switch (problem) {
    case Problem::kNone:
      return "no problem";
    case Problem::kTruncated:
      return "value runs past the end of its document";
    case Problem::kBadLength:
      return "negative or too small length";
    case Problem::kUnterminated:
      return "text not terminated by a zero byte";
    case Problem::kBadBool:
      return "boolean byte other than 0 or 1";
    case Problem::kBadCodeWithScope:
      return "code-with-scope lengths disagree";
  }
  return "unknown problem";
}

// A length-prefixed string (int32 length counting the terminator, bytes, zero) at p with avail bytes.
Problem StringSize(const char* p, size_t avail, size_t& size) {
  if (avail < 4) return Problem::kTruncated;
  // The int32 counts the bytes after the prefix, terminator included, so "hi" is stored as length
  // 3 and takes 4 + 3 = 7 bytes; a length below 1 cannot hold even the terminator.
  const int64_t length = detail::LoadInt32(p);
  if (length < 1) return Problem::kBadLength;
  // Compared against avail - 4, which cannot underflow after the check above, so no sum can
  // overflow.
  if (static_cast<uint64_t>(length) > avail - 4) return Problem::kTruncated;
  // Only the last counted byte must be zero; zero bytes inside the text are not looked at.
  if (p[4 + length - 1] != '\0') return Problem::kUnterminated;
  size = 4 + static_cast<size_t>(length);
  return Problem::kNone;
}

// An embedded document's outer frame.
Problem DocumentSize(const char* p, size_t avail, size_t& size) {
  if (avail < 4) return Problem::kTruncated;
  const int64_t length = detail::LoadInt32(p);
  // Unlike a string's, this length includes its own prefix; 5 is the prefix plus the terminator of
  // an empty document.
  if (length < 5) return Problem::kBadLength;
  // avail ends before the enclosing document's terminator, so an embedded document can never reach
  // into it.
  if (static_cast<uint64_t>(length) > avail) return Problem::kTruncated;
  if (p[length - 1] != '\0') return Problem::kUnterminated;
  size = static_cast<size_t>(length);
  return Problem::kNone;
}

Problem CStringSize(const char* p, size_t avail, size_t& size) {
  if (avail == 0) return Problem::kUnterminated;
  const void* nul = std::memchr(p, 0, avail);
  if (nul == nullptr) return Problem::kUnterminated;
  // The size counts the zero byte, so "ab" followed by a zero gives 3.
  size = static_cast<size_t>(static_cast<const char*>(nul) - p) + 1;
  return Problem::kNone;
}

Problem Fixed(size_t width, size_t avail, size_t& size) {
  if (avail < width) return Problem::kTruncated;
  size = width;
  return Problem::kNone;
}

// The size of a value of the given kind at p, with avail bytes before the enclosing document's terminator.
[[gnu::always_inline]] inline Problem ValueSize(Kind kind, const char* p, size_t avail, size_t& size) {
  // Each case checks only that the value's frame fits within avail; the contents of embedded
  // documents are left to a reader that walks them later.
  switch (kind) {
    case Kind::kDouble:
    case Kind::kDateTime:
    case Kind::kTimestamp:
    case Kind::kInt64:
      return Fixed(8, avail, size);
    case Kind::kInt32:
      return Fixed(4, avail, size);
    case Kind::kDecimal128:
      return Fixed(16, avail, size);
    case Kind::kObjectId:
      return Fixed(12, avail, size);
    case Kind::kBool:
      if (avail < 1) return Problem::kTruncated;
      // Only 0 and 1 pass, which lets Bool() test for 1 alone.
      if (p[0] != 0 && p[0] != 1) return Problem::kBadBool;
      size = 1;
      return Problem::kNone;
    case Kind::kNull:
    case Kind::kUndefined:
    case Kind::kMinKey:
    case Kind::kMaxKey:
      // These kinds carry no value bytes, so such an element ends right after its key.
      size = 0;
      return Problem::kNone;
    case Kind::kString:
    case Kind::kJavaScript:
    case Kind::kSymbol:
      return StringSize(p, avail, size);
    case Kind::kDocument:
    case Kind::kArray:
      return DocumentSize(p, avail, size);
    case Kind::kBinary: {
      // An int32 data length, one subtype byte, then the data; the length excludes the subtype, so
      // length 3 takes 5 + 3 = 8 bytes.
      if (avail < 5) return Problem::kTruncated;
      const int64_t length = detail::LoadInt32(p);
      if (length < 0) return Problem::kBadLength;
      if (static_cast<uint64_t>(length) > avail - 5) return Problem::kTruncated;
      size = 5 + static_cast<size_t>(length);
      return Problem::kNone;
    }
    case Kind::kRegex: {
      size_t pattern = 0;
      size_t options = 0;
      if (Problem problem = CStringSize(p, avail, pattern); problem != Problem::kNone) return problem;
      // The options string starts right after the pattern's zero and must end within what is left.
      if (Problem problem = CStringSize(p + pattern, avail - pattern, options); problem != Problem::kNone) {
        return problem;
      }
      size = pattern + options;
      return Problem::kNone;
    }
    case Kind::kDBPointer: {
      size_t ns = 0;
      if (Problem problem = StringSize(p, avail, ns); problem != Problem::kNone) return problem;
      // The namespace string is followed by a 12-byte id.
      if (avail - ns < 12) return Problem::kTruncated;
      size = ns + 12;
      return Problem::kNone;
    }
    case Kind::kCodeWithScope: {
      if (avail < 4) return Problem::kTruncated;
      const int64_t total = detail::LoadInt32(p);
      // The outer int32 counts everything including itself; the smallest is 4 + 5 for an empty
      // code string (length 1 plus its zero) + 5 for an empty scope = 14.
      if (total < 14) return Problem::kBadLength;
      if (static_cast<uint64_t>(total) > avail) return Problem::kTruncated;
      // The code string and scope must exactly fill the bytes after the outer prefix. A gap, an
      // overlap or any inner frame problem all become kBadCodeWithScope, so the inner cause is not
      // reported.
      const size_t inner = static_cast<size_t>(total) - 4;
      size_t code = 0;
      size_t scope = 0;
      if (StringSize(p + 4, inner, code) != Problem::kNone) return Problem::kBadCodeWithScope;
      if (DocumentSize(p + 4 + code, inner - code, scope) != Problem::kNone) return Problem::kBadCodeWithScope;
      if (code + scope != inner) return Problem::kBadCodeWithScope;
      size = static_cast<size_t>(total);
      return Problem::kNone;
    }
  }
  // A kind outside the switch is reported as truncated.
  return Problem::kTruncated;
}

// Error texts are built out of line, so that the walking code stays small.
[[gnu::cold, gnu::noinline]] vantrel::Error UnknownKindError(uint8_t kind, size_t offset) {
  return vantrel::Errorf("unknown element type 0x%02x at offset %d", static_cast<unsigned>(kind), offset);
}

[[gnu::cold, gnu::noinline]] vantrel::Error UnterminatedKeyError(size_t offset) {
  return vantrel::Errorf("key of the element at offset %d not terminated", offset);
}

[[gnu::cold, gnu::noinline]] vantrel::Error BadValueError(std::string_view key, Kind kind, size_t offset,
                                                          Problem problem) {
  return vantrel::Errorf("element \"%s\" (%s) at offset %d: %s", key, KindName(kind), offset, ProblemText(problem));
}

// Recurses depth-first with depth as doc's own level, checked before any element is read, so with
// max_depth 100 a 101st level fails even when it is empty.
vantrel::Error ValidateDocument(DocumentView doc, bool is_array, int depth, int max_depth) {
  if (depth > max_depth) return detail::DepthError(max_depth);
  ElementReader reader(doc);
  ElementView element;
  uint32_t index = 0;
  while (reader.Next(element)) {
    // Array keys must be the decimal indexes in order; index advances for every element, so index
    // - 1 is the value just tested.
    if (is_array && !detail::IsIndexKey(element.key(), index++)) return detail::ArrayKeyError(element.key(), index - 1);
    vantrel::Error err;
    switch (element.kind()) {
      case Kind::kDocument:
      case Kind::kArray:
        // An array is walked with is_array set so its own keys get the index check.
        err = ValidateDocument(element.Document(), element.kind() == Kind::kArray, depth + 1, max_depth);
        break;
      case Kind::kCodeWithScope:
        err = ValidateDocument(element.CodeWithScope().scope, false, depth + 1, max_depth);
        break;
      default:
        break;
    }
    // Each level wraps the inner error with its own key, so a failure deep down reads as a chain
    // of "in element" prefixes from the top.
    if (err) return detail::InElement(element.key(), err);
  }
  // Null after a normal end; a malformed element stops Next and its error is returned here.
  return reader.err();
}

// The deepest level found within doc, which is at `level`, into deepest; stops once it passes limit.
vantrel::Error MeasureDepth(DocumentView doc, int level, int limit, int& deepest) {
  // deepest is shared by the whole recursion, so once any branch passes limit the loops above stop
  // too. Example: limit 2 and {a: {b: {}}} record levels 1, 2 and 3; level 3 returns at once, and
  // the loop at level 2 sees 3 > 2 and ends, giving limit + 1.
  if (level > deepest) deepest = level;
  // The level is recorded before this check, so the first level past limit is still counted.
  if (level > limit) return nullptr;
  ElementReader reader(doc);
  ElementView element;
  while (reader.Next(element) && deepest <= limit) {
    vantrel::Error err;
    if (element.kind() == Kind::kDocument || element.kind() == Kind::kArray) {
      err = MeasureDepth(element.Document(), level + 1, limit, deepest);
    } else if (element.kind() == Kind::kCodeWithScope) {
      err = MeasureDepth(element.CodeWithScope().scope, level + 1, limit, deepest);
    }
    if (err) return detail::InElement(element.key(), err);
  }
  return reader.err();
}

}  // namespace

namespace detail {

vantrel::Error ArrayKeyError(std::string_view key, uint32_t expected) {
  return vantrel::Errorf("array key \"%s\" where \"%d\" was expected", key, expected);
}

vantrel::Error DepthError(int max_depth) { return vantrel::Errorf("nesting deeper than %d levels", max_depth); }

vantrel::Error InElement(std::string_view key, const vantrel::Error& inner) {
  return vantrel::Errorf("in element \"%s\": %v", key, inner);
}

}  // namespace detail

vantrel::Result<DocumentView> DocumentView::Make(std::string_view bytes) {
  if (bytes.size() < 5) return {{}, vantrel::Errorf("document of %d bytes is shorter than 5", bytes.size())};
  if (bytes.size() > kMaxDocumentBytes) return {{}, vantrel::Errorf("document of %d bytes is too large", bytes.size())};
  // Read into int64 so a negative prefix can never equal a size; the smallest passing input is the
  // empty document, 5 bytes with prefix 5 and a zero last byte.
  const int64_t length = detail::LoadInt32(bytes.data());
  if (length != static_cast<int64_t>(bytes.size())) {
    return {{}, vantrel::Errorf("document length prefix %d does not match the %d bytes given", length, bytes.size())};
  }
  if (bytes.back() != '\0') return {{}, vantrel::NewError("document not terminated by a zero byte")};
  return {DocumentView(bytes), nullptr};
}

// A linear scan from the first element on every call; with repeated keys the first one wins.
std::optional<ElementView> DocumentView::Find(std::string_view key) const {
  ElementReader reader(*this);
  ElementView element;
  while (reader.Next(element)) {
    if (element.key() == key) return element;
  }
  return std::nullopt;
}

// The key is stored as given and not checked; only the value must be exactly one value of kind.
vantrel::Result<ElementView> ElementView::Make(Kind kind, std::string_view key, std::string_view value) {
  if (vantrel::Error err = CheckValue(kind, value)) return {{}, err};
  ElementView element;
  element.kind_ = kind;
  element.key_ = key;
  element.value_ = value;
  return {element, nullptr};
}

// In bounds because a kDouble value was sized to exactly 8 bytes, whether by the reader or by
// CheckValue in Make.
double ElementView::Double() const { return kind_ == Kind::kDouble ? detail::LoadDouble(value_.data()) : 0; }

int32_t ElementView::Int32() const { return kind_ == Kind::kInt32 ? detail::LoadInt32(value_.data()) : 0; }

int64_t ElementView::Int64() const { return kind_ == Kind::kInt64 ? detail::LoadInt64(value_.data()) : 0; }

// Relies on the byte having been checked to be 0 or 1.
bool ElementView::Bool() const { return kind_ == Kind::kBool && value_[0] == 1; }

std::string_view ElementView::String() const {
  if (kind_ != Kind::kString && kind_ != Kind::kJavaScript && kind_ != Kind::kSymbol) return {};
  // Drops the 4-byte prefix and the terminator: "hi" is 7 value bytes and substr(4, 2) gives the
  // text.
  return value_.substr(4, value_.size() - 5);
}

DocumentView ElementView::Document() const {
  if (kind_ != Kind::kDocument && kind_ != Kind::kArray) return {};
  return DocumentView(value_);
}

BinaryView ElementView::Binary() const {
  if (kind_ != Kind::kBinary) return {};
  // Byte 4 is the subtype after the int32 length; the data runs to the end of the value, whose
  // size was checked to match that length.
  return BinaryView{static_cast<uint8_t>(value_[4]), value_.substr(5)};
}

ObjectId ElementView::ObjectId() const {
  bson::ObjectId id;
  // Any other kind gives the default-constructed id.
  if (kind_ == Kind::kObjectId) std::memcpy(id.bytes.data(), value_.data(), 12);
  return id;
}

DateTime ElementView::DateTime() const {
  return bson::DateTime{kind_ == Kind::kDateTime ? detail::LoadInt64(value_.data()) : 0};
}

Timestamp ElementView::Timestamp() const {
  if (kind_ != Kind::kTimestamp) return {};
  // The first four bytes go to the first field and the next four to the second, each read as int32
  // and taken as unsigned.
  return bson::Timestamp{static_cast<uint32_t>(detail::LoadInt32(value_.data())),
                         static_cast<uint32_t>(detail::LoadInt32(value_.data() + 4))};
}

Decimal128 ElementView::Decimal128() const {
  if (kind_ != Kind::kDecimal128) return {};
  return bson::Decimal128{static_cast<uint64_t>(detail::LoadInt64(value_.data())),
                          static_cast<uint64_t>(detail::LoadInt64(value_.data() + 8))};
}

RegexView ElementView::Regex() const {
  if (kind_ != Kind::kRegex) return {};
  const size_t pattern_end = value_.find('\0');
  // The first zero ends the pattern; options run from after it up to, not including, the final
  // zero. For "ab\0i\0" (5 bytes) pattern_end is 2, so the pattern is "ab" and the options are
  // substr(3, 1), "i".
  return RegexView{value_.substr(0, pattern_end), value_.substr(pattern_end + 1, value_.size() - pattern_end - 2)};
}

DBPointerView ElementView::DBPointer() const {
  if (kind_ != Kind::kDBPointer) return {};
  DBPointerView pointer;
  // The namespace is the string minus its 4-byte prefix, its zero and the trailing 12-byte id: for
  // "db.c" the value is 4 + 5 + 12 = 21 bytes, and substr(4, 21 - 17) gives its 4 characters.
  pointer.ns = value_.substr(4, value_.size() - 12 - 5);
  std::memcpy(pointer.id.bytes.data(), value_.data() + value_.size() - 12, 12);
  return pointer;
}

CodeWithScopeView ElementView::CodeWithScope() const {
  if (kind_ != Kind::kCodeWithScope) return {};
  // The outer int32 total comes first, then the code string's own int32 at offset 4, its text from
  // offset 8, then the scope. With code "x" the code length is 2, the text is substr(8, 1) and the
  // scope starts at 10.
  const size_t code_size = static_cast<size_t>(detail::LoadInt32(value_.data() + 4));
  return CodeWithScopeView{value_.substr(8, code_size - 1), DocumentView(value_.substr(8 + code_size))};
}

// Starts past the 4-byte length prefix, at the first element's kind byte.
ElementReader::ElementReader(DocumentView doc) : doc_(doc.bytes()), pos_(4) {}

bool ElementReader::Next(ElementView& element) {
  // A set error is sticky, so every later call returns false; the size check also covers a default
  // DocumentView, whose bytes are empty.
  if (err_ || doc_.size() < 5) return false;
  const size_t end = doc_.size() - 1;  // the terminator
  // pos_ never passes end, because each value is bounded by the bytes before the terminator;
  // reaching end is the normal finish.
  if (pos_ >= end) return false;
  const size_t start = pos_;
  const uint8_t kind_byte = static_cast<uint8_t>(doc_[pos_]);
  if (!IsKnownKind(kind_byte)) {
    err_ = UnknownKindError(kind_byte, start);
    return false;
  }
  // Keys are short: a plain scan beats a call to memchr.
  const char* key = doc_.data() + pos_ + 1;
  size_t key_size = 0;
  // The key's zero must come before the document's terminator, which cannot end a key, so a scan
  // that reaches key_room fails.
  const size_t key_room = end - pos_ - 1;
  while (key_size < key_room && key[key_size] != '\0') ++key_size;
  if (key_size == key_room) {
    err_ = UnterminatedKeyError(start);
    return false;
  }
  const size_t value_start = pos_ + 1 + key_size + 1;
  const Kind kind = static_cast<Kind>(kind_byte);
  size_t value_size = 0;
  // avail stops at the terminator, so no value can take it in; this keeps pos_ at or before end
  // for the next call.
  if (Problem problem = ValueSize(kind, doc_.data() + value_start, end - value_start, value_size);
      problem != Problem::kNone) {
    err_ = BadValueError(std::string_view(key, key_size), kind, start, problem);
    return false;
  }
  // The element is written only on success; on failure the caller's element is left as it was.
  element.kind_ = kind;
  element.key_ = std::string_view(key, key_size);
  element.value_ = doc_.substr(value_start, value_size);
  pos_ = value_start + value_size;
  return true;
}

vantrel::Error CheckValue(Kind kind, std::string_view value) {
  if (!IsKnownKind(static_cast<uint8_t>(kind))) {
    return vantrel::Errorf("unknown element type 0x%02x", static_cast<unsigned>(kind));
  }
  size_t size = 0;
  // The whole value is the room allowed, so bytes beyond the value's frame are caught by the size
  // comparison below, not here.
  if (Problem problem = ValueSize(kind, value.data(), value.size(), size); problem != Problem::kNone) {
    return vantrel::Errorf("%s value: %s", KindName(kind), ProblemText(problem));
  }
  // Example: an int32 value given 6 bytes sizes to 4 and fails with 2 more.
  if (size != value.size()) {
    return vantrel::Errorf("%s value of %d bytes followed by %d more", KindName(kind), size, value.size() - size);
  }
  return nullptr;
}

vantrel::Error Validate(std::string_view bytes, int max_depth) {
  auto [doc, err] = DocumentView::Make(bytes);
  if (err) return err;
  // The top level is depth 1 and is never an array.
  return ValidateDocument(doc, false, 1, max_depth);
}

vantrel::Result<int> NestingDepth(DocumentView doc, int limit) {
  int deepest = 0;
  // On error the depth is given as 0 alongside the error.
  if (vantrel::Error err = MeasureDepth(doc, 1, limit, deepest)) return {0, err};
  return {deepest, nullptr};
}

}  // namespace vexo::bson
