/*
 * Parses BSON bytes into a tree of BsonDocument and BsonElement, checking every length against the
 * bytes actually present. It also decodes request bodies that are either plain BSON or one zlib
 * stream of BSON, and builds BSON for tests. Reader::Document walks one document's elements:
 * ValueSize finds each value's extent from its type alone, the element keeps exactly those bytes
 * as Raw, and Value then decodes strings, recurses into documents and arrays, and tries to inflate
 * binaries of subtype 0. The accessors read back from Raw, and Path and HostPath follow names
 * through children and inflated binaries. BsonBuilder appends elements to a buffer, and Finish
 * wraps that buffer with the total length and the closing zero byte.
 */
#include "tests/support/body_decoder.h"

#include <zlib.h>

#include <cstring>

namespace testsupport {
namespace {

// Bounds the recursion of Document through Value; the top document is depth 0.
constexpr int kMaxDepth = 100;

// memcpy takes the host's byte order to be BSON's little-endian one; the caller must supply at
// least sizeof(T) bytes.
template <class T>
T ReadLittleEndian(std::string_view bytes) {
  T value{};
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

template <class T>
void AppendLittleEndian(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

// Escapes quote and backslash with a backslash and control bytes as \xNN, so a tab becomes \x09;
// bytes from 0x80 up pass through unchanged.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += vantrel::Sprintf("\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

class Reader {
 public:
  vantrel::Error Document(std::string_view bytes, int depth, BsonDocument& out) {
    if (depth > kMaxDepth) return vantrel::NewError("documents nested too deeply");
    if (bytes.size() < 5) return vantrel::Errorf("document of %d bytes is too short", bytes.size());
    const int32_t length = ReadLittleEndian<int32_t>(bytes);
    // The length must be at least 5 (its own 4 bytes plus the terminator) and match the slice
    // exactly; a nested slice comes from ValueSize, which already read this same length.
    if (length < 5 || static_cast<size_t>(length) != bytes.size()) {
      return vantrel::Errorf("document length %d does not match its %d bytes", length, bytes.size());
    }
    if (bytes.back() != '\0') return vantrel::NewError("document does not end with a zero byte");
    // rest is the element list between the length and the final zero byte.
    std::string_view rest = bytes.substr(4, bytes.size() - 5);
    while (!rest.empty()) {
      BsonElement element;
      element.Type = static_cast<uint8_t>(rest[0]);
      rest.remove_prefix(1);
      // An element name is a zero-terminated text right after the type byte.
      const size_t name_end = rest.find('\0');
      if (name_end == std::string_view::npos) return vantrel::NewError("element name without terminator");
      element.Name = std::string(rest.substr(0, name_end));
      rest.remove_prefix(name_end + 1);
      // The size is found before any decoding, so Raw holds exactly the value's bytes, for example
      // 4 for an int32; an unknown type ends the parse because its extent cannot be known.
      auto [size, err] = ValueSize(element.Type, rest);
      if (err) return vantrel::Errorf("element %s: %v", Quote(element.Name), err);
      element.Raw = std::string(rest.substr(0, size));
      if (vantrel::Error value_err = Value(element, depth)) {
        return vantrel::Errorf("element %s: %v", Quote(element.Name), value_err);
      }
      rest.remove_prefix(size);
      // Elements keep their order of appearance, and duplicate names are kept.
      out.Elements.push_back(std::move(element));
    }
    return nullptr;
  }

 private:
  static vantrel::Result<size_t> Need(std::string_view rest, size_t size) {
    // Comparing size against what is left keeps every later substr and read within the document.
    if (size > rest.size()) return {0, vantrel::Errorf("value of %d bytes overruns the document", size)};
    return {size, nullptr};
  }

  // extra is what the stored count leaves out. A string's count excludes its 4 length bytes (extra
  // 4, minimum 1 for the terminator), so "ab" stores 3 and takes 7 bytes; a document's count
  // includes them (extra 0, minimum 5); a binary's count excludes length and subtype (extra 5).
  static vantrel::Result<size_t> LengthPrefixed(std::string_view rest, size_t extra, size_t minimum) {
    if (rest.size() < 4) return {0, vantrel::NewError("length overruns the document")};
    const int32_t length = ReadLittleEndian<int32_t>(rest);
    // A negative length is rejected before the cast, where it would turn into a huge size.
    if (length < 0 || static_cast<size_t>(length) < minimum) {
      return {0, vantrel::Errorf("bad length %d", length)};
    }
    return Need(rest, static_cast<size_t>(length) + extra);
  }

  // Returns the offset just past the terminator found from position from, which lets a regex read
  // its pattern and then its options.
  static vantrel::Result<size_t> CString(std::string_view rest, size_t from) {
    const size_t end = rest.find('\0', from);
    if (end == std::string_view::npos) return {0, vantrel::NewError("text without terminator")};
    return {end + 1, nullptr};
  }

  static vantrel::Result<size_t> ValueSize(uint8_t type, std::string_view rest) {
    switch (type) {
      case bsontype::kDouble:
      case bsontype::kDateTime:
      case bsontype::kTimestamp:
      case bsontype::kInt64:
        return Need(rest, 8);
      case bsontype::kString:
      case 0x0D:  // JavaScript code
      case 0x0E:  // symbol
        return LengthPrefixed(rest, 4, 1);
      case bsontype::kDocument:
      case bsontype::kArray:
      case 0x0F:  // code with scope
        return LengthPrefixed(rest, 0, 5);
      case bsontype::kBinary:
        return LengthPrefixed(rest, 5, 0);
      case 0x06:  // undefined
      case bsontype::kNull:
      case bsontype::kMinKey:
      case bsontype::kMaxKey:
        // These types carry no value bytes at all.
        return {0, nullptr};
      case bsontype::kObjectId:
        return Need(rest, 12);
      case bsontype::kBool:
        return Need(rest, 1);
      case bsontype::kRegex: {
        auto [pattern_end, err] = CString(rest, 0);
        if (err) return {0, err};
        return CString(rest, pattern_end);
      }
      case 0x0C: {  // DB pointer
        auto [text, err] = LengthPrefixed(rest, 4, 1);
        if (err) return {0, err};
        // A DB pointer is a length-prefixed text followed by a 12-byte id.
        return Need(rest, text + 12);
      }
      case bsontype::kInt32:
        return Need(rest, 4);
      case bsontype::kDecimal128:
        return Need(rest, 16);
      default:
        return {0, vantrel::Errorf("unknown type 0x%02x", static_cast<unsigned>(type))};
    }
  }

  vantrel::Error Value(BsonElement& element, int depth) {
    const std::string_view raw = element.Raw;
    switch (element.Type) {
      case bsontype::kString:
      case 0x0D:
      case 0x0E:
        // ValueSize guarantees at least 5 bytes here, so back() and substr(4, size - 5) stay in
        // range; Data drops the length prefix and the terminator.
        if (raw.back() != '\0') return vantrel::NewError("text without terminator");
        element.Data = std::string(raw.substr(4, raw.size() - 5));
        return nullptr;
      case bsontype::kDocument:
      case bsontype::kArray:
        // raw is exactly the nested document's declared length, so the recursive length check
        // passes unless the inner bytes disagree.
        return Document(raw, depth + 1, element.Children);
      case bsontype::kBinary:
        // A binary value has at least its 4 length bytes and a subtype byte, so raw[4] exists.
        element.Subtype = static_cast<uint8_t>(raw[4]);
        element.Data = std::string(raw.substr(5));
        if (element.Subtype == 0) {
          // Sections are zlib streams of BSON; anything else stays plain binary.
          auto [inflated, err] = Inflate(element.Data);
          // A failed inflate or parse is not an error: the element stays plain binary, and the
          // partly filled document is cleared.
          if (!err && Document(inflated, depth + 1, element.InflatedDocument) == nullptr) {
            element.Inflated = true;
          } else {
            element.InflatedDocument = {};
          }
        }
        return nullptr;
      case bsontype::kBool:
        // ValueSize guarantees one byte; any other value than 0 or 1 fails the whole parse.
        if (raw[0] != 0 && raw[0] != 1) return vantrel::NewError("boolean that is neither 0 nor 1");
        return nullptr;
      default:
        return nullptr;
    }
  }
};

}  // namespace

// Returns the first element with the name, so later duplicates cannot be reached.
const BsonElement* BsonDocument::Find(std::string_view name) const {
  for (const BsonElement& element : Elements) {
    if (element.Name == name) return &element;
  }
  return nullptr;
}

// Splits at dots: "a.b.c" finds a, then b among a's children or inside its inflated document, then
// c. A missing step gives null, and so does stepping into a scalar, whose Children are empty.
const BsonElement* BsonDocument::Path(std::string_view dotted) const {
  const BsonDocument* document = this;
  const BsonElement* element = nullptr;
  while (true) {
    const size_t dot = dotted.find('.');
    element = document->Find(dotted.substr(0, dot));
    if (element == nullptr || dot == std::string_view::npos) return element;
    dotted.remove_prefix(dot + 1);
    document = element->Inflated ? &element->InflatedDocument : &element->Children;
  }
}

const BsonElement* BsonDocument::HostPath(std::string_view hostnameAndPort, std::string_view dotted) const {
  const BsonElement* hosts = Find("hosts");
  const BsonElement* entry = hosts == nullptr ? nullptr : hosts->Children.Find(hostnameAndPort);
  if (entry == nullptr || dotted.empty()) return entry;
  return entry->Children.Path(dotted);
}

std::vector<std::string> BsonDocument::Names() const {
  std::vector<std::string> names;
  for (const BsonElement& element : Elements) names.push_back(element.Name);
  return names;
}

std::string BsonDocument::Describe() const {
  std::string out = "{";
  for (size_t i = 0; i < Elements.size(); ++i) {
    out += i == 0 ? " " : ", ";
    out += Quote(Elements[i].Name) + ": " + Elements[i].Describe();
  }
  // Gives "{}" for an empty document and "{ "a": int32 1 }" otherwise.
  return out + (Elements.empty() ? "}" : " }");
}

// Each accessor returns zero (false for Bool) when the element has another type, so a wrong type
// reads as zero rather than failing.
int32_t BsonElement::Int32() const { return Type == bsontype::kInt32 ? ReadLittleEndian<int32_t>(Raw) : 0; }

int64_t BsonElement::Int64() const { return Type == bsontype::kInt64 ? ReadLittleEndian<int64_t>(Raw) : 0; }

double BsonElement::Double() const { return Type == bsontype::kDouble ? ReadLittleEndian<double>(Raw) : 0; }

bool BsonElement::Bool() const { return Type == bsontype::kBool && Raw[0] == 1; }

int64_t BsonElement::DateMillis() const { return Type == bsontype::kDateTime ? ReadLittleEndian<int64_t>(Raw) : 0; }

std::pair<uint32_t, uint32_t> BsonElement::TimestampParts() const {
  if (Type != bsontype::kTimestamp) return {0, 0};
  // A BSON timestamp keeps the increment in its low 4 bytes and the seconds in its high 4; the
  // pair is returned as seconds, increment.
  return {ReadLittleEndian<uint32_t>(std::string_view(Raw).substr(4)), ReadLittleEndian<uint32_t>(Raw)};
}

std::string BsonElement::Describe() const {
  switch (Type) {
    case bsontype::kDouble:
      return vantrel::Sprintf("double %v", Double());
    case bsontype::kString:
      return "string " + Quote(Data);
    case bsontype::kDocument:
      return Children.Describe();
    case bsontype::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < Children.Elements.size(); ++i) {
        out += (i == 0 ? " " : ", ") + Children.Elements[i].Describe();
      }
      return out + (Children.Elements.empty() ? "]" : " ]");
    }
    case bsontype::kBinary:
      // An inflated binary shows the compressed size followed by the document it holds.
      if (Inflated) return vantrel::Sprintf("binary(0, zlib of %d bytes) ", Data.size()) + InflatedDocument.Describe();
      return vantrel::Sprintf("binary(%d) of %d bytes", static_cast<int>(Subtype), Data.size());
    case bsontype::kObjectId: {
      std::string hex;
      // Twelve bytes give 24 lower-case hex digits.
      for (const char c : Raw) hex += vantrel::Sprintf("%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      return "objectid " + hex;
    }
    case bsontype::kBool:
      return Bool() ? "bool true" : "bool false";
    case bsontype::kDateTime:
      return vantrel::Sprintf("date %d", DateMillis());
    case bsontype::kNull:
      return "null";
    case bsontype::kInt32:
      return vantrel::Sprintf("int32 %d", Int32());
    case bsontype::kTimestamp: {
      auto [seconds, increment] = TimestampParts();
      return vantrel::Sprintf("timestamp(%d, %d)", seconds, increment);
    }
    case bsontype::kInt64:
      return vantrel::Sprintf("int64 %d", Int64());
    case bsontype::kMinKey:
      return "minkey";
    case bsontype::kMaxKey:
      return "maxkey";
    default:
      return vantrel::Sprintf("type 0x%02x of %d bytes", static_cast<unsigned>(Type), Raw.size());
  }
}

vantrel::Result<BsonDocument> ParseBson(std::string_view bytes) {
  BsonDocument document;
  Reader reader;
  // On any error, the document returned is empty.
  if (vantrel::Error err = reader.Document(bytes, 0, document)) return {{}, err};
  return {std::move(document), nullptr};
}

vantrel::Result<std::string> Inflate(std::string_view compressed) {
  z_stream stream{};
  // Accepts exactly one complete zlib stream with nothing after it.
  if (inflateInit(&stream) != Z_OK) return {"", vantrel::NewError("inflateInit failed")};
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[16384];
  int status = Z_OK;
  // Output is drained 16 KiB at a time for as long as inflate returns Z_OK.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - stream.avail_out);
    // Z_BUF_ERROR with no input left means the stream was cut short; the status check below then
    // reports it.
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  // The leftover input count is read before inflateEnd, since the stream must not be used after
  // it.
  const size_t trailing = stream.avail_in;
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return {"", vantrel::Errorf("not one complete zlib stream (zlib status %d)", status)};
  if (trailing != 0) return {"", vantrel::Errorf("%d bytes after the zlib stream", trailing)};
  return {std::move(out), nullptr};
}

vantrel::Result<DecodedBody> DecodeBody(std::string_view body) {
  auto [plain, plain_err] = ParseBson(body);
  // A body that parses as BSON is taken as plain, even if it could also be inflated; only when
  // both readings fail does the error carry both reasons.
  if (!plain_err) return {{BodyKind::Plain, std::move(plain)}, nullptr};
  auto [inflated, inflate_err] = Inflate(body);
  if (inflate_err) {
    return {{}, vantrel::Errorf("body is neither BSON (%v) nor zlib (%v)", plain_err, inflate_err)};
  }
  auto [document, err] = ParseBson(inflated);
  if (err) return {{}, vantrel::Errorf("inflated body is not BSON: %v", err)};
  return {{BodyKind::WholeCompressed, std::move(document)}, nullptr};
}

// The name is written up to its first zero byte, since BSON names end at one; a name containing
// zero would shift the following bytes.
void BsonBuilder::Head(uint8_t type, std::string_view name) {
  elements_ += static_cast<char>(type);
  elements_.append(name);
  elements_ += '\0';
}

BsonBuilder& BsonBuilder::Double(std::string_view name, double value) {
  Head(bsontype::kDouble, name);
  AppendLittleEndian(elements_, value);
  return *this;
}

BsonBuilder& BsonBuilder::String(std::string_view name, std::string_view value) {
  Head(bsontype::kString, name);
  AppendLittleEndian(elements_, static_cast<int32_t>(value.size() + 1));
  elements_.append(value);
  elements_ += '\0';
  return *this;
}

// document must already be complete BSON, such as another builder's Finish; it is appended
// unchecked.
BsonBuilder& BsonBuilder::Document(std::string_view name, const std::string& document) {
  Head(bsontype::kDocument, name);
  elements_ += document;
  return *this;
}

BsonBuilder& BsonBuilder::Array(std::string_view name, const std::string& array) {
  Head(bsontype::kArray, name);
  elements_ += array;
  return *this;
}

BsonBuilder& BsonBuilder::Binary(std::string_view name, uint8_t subtype, std::string_view data) {
  Head(bsontype::kBinary, name);
  // The stored length excludes the subtype byte, which matches the extra of 5 that ValueSize uses.
  AppendLittleEndian(elements_, static_cast<int32_t>(data.size()));
  elements_ += static_cast<char>(subtype);
  elements_.append(data);
  return *this;
}

BsonBuilder& BsonBuilder::Bool(std::string_view name, bool value) {
  Head(bsontype::kBool, name);
  elements_ += static_cast<char>(value ? 1 : 0);
  return *this;
}

BsonBuilder& BsonBuilder::DateMillis(std::string_view name, int64_t millis) {
  Head(bsontype::kDateTime, name);
  AppendLittleEndian(elements_, millis);
  return *this;
}

BsonBuilder& BsonBuilder::Null(std::string_view name) {
  Head(bsontype::kNull, name);
  return *this;
}

BsonBuilder& BsonBuilder::Int32(std::string_view name, int32_t value) {
  Head(bsontype::kInt32, name);
  AppendLittleEndian(elements_, value);
  return *this;
}

BsonBuilder& BsonBuilder::Int64(std::string_view name, int64_t value) {
  Head(bsontype::kInt64, name);
  AppendLittleEndian(elements_, value);
  return *this;
}

std::string BsonBuilder::Finish() const {
  std::string out;
  // The length counts its own 4 bytes and the closing zero, so an empty builder gives 5 bytes; the
  // buffer is not cleared, so Finish can be called again.
  AppendLittleEndian(out, static_cast<int32_t>(elements_.size() + 5));
  out += elements_;
  out += '\0';
  return out;
}

std::string Deflate(std::string_view data) {
  // compressBound gives the worst-case size, and compress replaces size with the bytes actually
  // written, which resize then keeps.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
           static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}

}  // namespace testsupport
