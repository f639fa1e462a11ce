// Reads the bodies the agent sends to the central server, independently of the agent's own BSON codec, so that
// a fault that the codec's encoder and decoder share still shows. Every element keeps its BSON type byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/errors.h"

namespace testsupport {

// BSON type bytes the tests look at.
namespace bsontype {
inline constexpr uint8_t kDouble = 0x01;
inline constexpr uint8_t kString = 0x02;
inline constexpr uint8_t kDocument = 0x03;
inline constexpr uint8_t kArray = 0x04;
inline constexpr uint8_t kBinary = 0x05;
inline constexpr uint8_t kObjectId = 0x07;
inline constexpr uint8_t kBool = 0x08;
inline constexpr uint8_t kDateTime = 0x09;
inline constexpr uint8_t kNull = 0x0A;
inline constexpr uint8_t kRegex = 0x0B;
inline constexpr uint8_t kInt32 = 0x10;
inline constexpr uint8_t kTimestamp = 0x11;
inline constexpr uint8_t kInt64 = 0x12;
inline constexpr uint8_t kDecimal128 = 0x13;
inline constexpr uint8_t kMinKey = 0xFF;
inline constexpr uint8_t kMaxKey = 0x7F;
}  // namespace bsontype

struct BsonElement;

// A document or an array: its elements in encoded order.
struct BsonDocument {
  std::vector<BsonElement> Elements;

  // The first element with this name, or null.
  const BsonElement* Find(std::string_view name) const;
  // Follows a dotted path through documents, arrays ("hosts.0.port") and inflated binaries.
  const BsonElement* Path(std::string_view dotted) const;
  // The entry of hosts under a registry key ("127.0.0.1:24500" holds dots, so Path cannot reach it), followed
  // further by a dotted path when one is given.
  const BsonElement* HostPath(std::string_view hostnameAndPort, std::string_view dotted = "") const;
  std::vector<std::string> Names() const;
  // A readable rendering with every element's type: { "a": int32 1, "b": date 1500000000000 }.
  std::string Describe() const;
};

struct BsonElement {
  uint8_t Type = 0;
  std::string Name;
  // The value's encoded bytes.
  std::string Raw;
  // Embedded document or array.
  BsonDocument Children;
  // Binary values: subtype and data. Text values: the text without its terminator.
  uint8_t Subtype = 0;
  std::string Data;
  // A binary of subtype 0 whose data is one zlib stream of a BSON document: that document.
  bool Inflated = false;
  BsonDocument InflatedDocument;

  int32_t Int32() const;
  int64_t Int64() const;
  double Double() const;
  bool Bool() const;
  // UTC date-times: milliseconds since 1970.
  int64_t DateMillis() const;
  // Timestamps: (seconds, increment).
  std::pair<uint32_t, uint32_t> TimestampParts() const;
  std::string Describe() const;
};

// One document exactly filling bytes. Lengths are checked, nesting is capped; bad input is an error.
vantrel::Result<BsonDocument> ParseBson(std::string_view bytes);

// Inflates one whole zlib stream; trailing bytes or a truncated stream are errors.
vantrel::Result<std::string> Inflate(std::string_view compressed);

// The two body shapes of the agent's posts.
enum class BodyKind { Plain, WholeCompressed };

struct DecodedBody {
  BodyKind Kind = BodyKind::Plain;
  // The document; in a plain body every subtype-0 binary that holds compressed BSON is inflated in place.
  BsonDocument Document;
};

// A body that is a BSON document is plain (its compressed sections inflated); otherwise it must be one zlib
// stream of a BSON document.
vantrel::Result<DecodedBody> DecodeBody(std::string_view body);

// Builds BSON for test fixtures without the agent's codec. Append in order, then Finish.
class BsonBuilder {
 public:
  BsonBuilder& Double(std::string_view name, double value);
  BsonBuilder& String(std::string_view name, std::string_view value);
  BsonBuilder& Document(std::string_view name, const std::string& document);
  // array: a document built with the names "0", "1", ... in order.
  BsonBuilder& Array(std::string_view name, const std::string& array);
  BsonBuilder& Binary(std::string_view name, uint8_t subtype, std::string_view data);
  BsonBuilder& Bool(std::string_view name, bool value);
  BsonBuilder& DateMillis(std::string_view name, int64_t millis);
  BsonBuilder& Null(std::string_view name);
  BsonBuilder& Int32(std::string_view name, int32_t value);
  BsonBuilder& Int64(std::string_view name, int64_t value);
  // The document's bytes.
  std::string Finish() const;

 private:
  void Head(uint8_t type, std::string_view name);
  std::string elements_;
};

// One zlib stream of data at the default level.
std::string Deflate(std::string_view data);

}  // namespace testsupport
