/*
 * Writes the subject of a client certificate, or of a given DER-encoded name, as an RFC 2253 text.
 * GetCertificateSubject has OpenSSL parse the first certificate of the chain, rejecting trailing
 * bytes, and takes the subject's raw DER from it. DistinguishedNameText decodes those bytes with
 * DerReader into relative names and attribute pairs, then encodeState writes them in reverse order
 * with their short names and escaped values. Any error at any step returns an empty text and the
 * error.
 */
#include "monitoring-agent/components/certificates/certificate_subject.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "vantrel/format.h"
#include "vexo/tls.h"

namespace components {
namespace {

// The subject is read from its DER bytes by our own walker rather than from OpenSSL's entry list or printers,
// which may reorder multi-valued names, convert string types or escape differently.

using ObjectIdentifier = std::vector<uint64_t>;

// Encoded is kept in addition to Content so that a value that is not text can be shown in hex in
// the error message.
struct AttributeValue {
  uint8_t Tag;  // the first identifier byte
  std::string Content;
  std::string Encoded;  // the whole element: tag, length and content
};

struct AttributeTypeAndValue {
  ObjectIdentifier Type;
  AttributeValue Value;
};

// Attribute pairs in their encoded order.
using RelativeDistinguishedName = std::vector<AttributeTypeAndValue>;
// Relative names in certificate order.
using DistinguishedName = std::vector<RelativeDistinguishedName>;

constexpr uint8_t kTagObjectIdentifier = 0x06;
constexpr uint8_t kTagUtf8String = 0x0C;
constexpr uint8_t kTagPrintableString = 0x13;
constexpr uint8_t kTagT61String = 0x14;
constexpr uint8_t kTagIa5String = 0x16;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagSet = 0x31;

// Upper-case digits, used both for "#" hex values and for "\XX" escapes.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Only these twelve attribute types can be written; any other type makes the whole subject fail.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> shortNamesByOID = {{
    {"2.5.4.3", "CN"},
    {"2.5.4.5", "serialNumber"},
    {"2.5.4.6", "C"},
    {"2.5.4.7", "L"},
    {"2.5.4.8", "ST"},
    {"2.5.4.9", "street"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"2.5.4.17", "postalCode"},
    {"0.9.2342.19200300.100.1.1", "UID"},
    {"0.9.2342.19200300.100.1.25", "DC"},
    {"1.2.840.113549.1.9.1", "emailAddress"},
}};

// Content and Encoded are views into the bytes the reader was given, valid only while those bytes
// live.
struct DerElement {
  uint8_t Tag;
  std::string_view Content;
  std::string_view Encoded;
};

// Reads consecutive DER elements of a byte range. Only definite lengths are accepted.
class DerReader {
 public:
  explicit DerReader(std::string_view bytes) : rest_(bytes) {}

  bool Empty() const { return rest_.empty(); }

  // Reads one tag, one length and that many content bytes. For example, the bytes 0x30 0x82 0x01
  // 0x2C are a SEQUENCE whose long-form length has two bytes, 0x012C, so 300 content bytes must
  // follow.
  vantrel::Result<DerElement> Next() {
    const std::string_view start = rest_;
    size_t offset = 0;
    auto byte_at = [&](size_t i) { return static_cast<uint8_t>(start[i]); };
    if (start.empty()) {
      return {{}, vantrel::NewError("truncated element")};
    }
    const uint8_t tag = byte_at(offset++);
    // Only the first tag byte is kept in Tag; the continuation bytes are read past without being
    // decoded.
    if ((tag & 0x1F) == 0x1F) {  // high tag number: base-128 continuation bytes
      while (true) {
        if (offset >= start.size()) {
          return {{}, vantrel::NewError("truncated tag")};
        }
        if ((byte_at(offset++) & 0x80) == 0) {
          break;
        }
      }
    }
    if (offset >= start.size()) {
      return {{}, vantrel::NewError("truncated length")};
    }
    const uint8_t first_length_byte = byte_at(offset++);
    size_t length = first_length_byte;
    // 0x80 as a length byte is the indefinite form, which DER does not allow.
    if (first_length_byte == 0x80) {
      return {{}, vantrel::NewError("indefinite length")};
    }
    if (first_length_byte > 0x80) {
      const size_t count = first_length_byte & 0x7F;
      // At most four length bytes are read, so the shifts below build a value of at most 32 bits
      // before it is compared with the bytes left.
      if (count > 4) {
        return {{}, vantrel::NewError("length too large")};
      }
      // offset is never beyond start.size() here, so the subtraction cannot wrap.
      if (start.size() - offset < count) {
        return {{}, vantrel::NewError("truncated length")};
      }
      length = 0;
      for (size_t i = 0; i < count; ++i) {
        length = (length << 8) | byte_at(offset++);
      }
    }
    if (start.size() - offset < length) {
      return {{}, vantrel::NewError("truncated element")};
    }
    // rest_ moves on only after a whole element has been checked, so a failed call leaves the
    // reader where it was.
    rest_ = start.substr(offset + length);
    return {{tag, start.substr(offset, length), start.substr(0, offset + length)}, nullptr};
  }

  // The next element, which must carry the given tag.
  vantrel::Result<DerElement> Next(uint8_t expected_tag, std::string_view what) {
    auto [element, err] = Next();
    if (err) {
      return {{}, err};
    }
    if (element.Tag != expected_tag) {
      return {{}, vantrel::Errorf("expected %s, found tag 0x%x", what, element.Tag)};
    }
    return {element, nullptr};
  }

 private:
  std::string_view rest_;
};

// Each subidentifier is a run of base-128 groups, high bit set on all but the last. For example,
// the content 0x55 0x04 0x03 gives the subidentifiers 85, 4 and 3, and 85 unpacks to the arcs 2
// and 5, giving 2.5.4.3.
vantrel::Result<ObjectIdentifier> decodeObjectIdentifier(std::string_view content) {
  if (content.empty()) {
    return {{}, vantrel::NewError("empty object identifier")};
  }
  std::vector<uint64_t> subidentifiers;
  uint64_t value = 0;
  bool at_start = true;  // of a subidentifier
  for (const char c : content) {
    const auto byte = static_cast<uint8_t>(c);
    // A subidentifier may not start with an empty group, which would make two encodings of one
    // number.
    if (at_start && byte == 0x80) {
      return {{}, vantrel::NewError("object identifier component not minimally encoded")};
    }
    // Checked before the shift so that the seven new bits cannot push set bits out of 64.
    if (value > (UINT64_MAX >> 7)) {
      return {{}, vantrel::NewError("object identifier component too large")};
    }
    value = (value << 7) | (byte & 0x7F);
    at_start = (byte & 0x80) == 0;
    if (at_start) {
      subidentifiers.push_back(value);
      value = 0;
    }
  }
  // Content whose last byte still has the high bit set ends in the middle of a subidentifier.
  if (!at_start) {
    return {{}, vantrel::NewError("truncated object identifier")};
  }
  // The first subidentifier packs the first two arcs.
  const uint64_t head = subidentifiers.front();
  ObjectIdentifier arcs;
  arcs.reserve(subidentifiers.size() + 1);
  // Below 80 the first arc is 0 or 1 and the second is below 40, so 42 gives 1.2; from 80 on the
  // first arc is 2 and the rest is the second.
  if (head < 80) {
    arcs.push_back(head / 40);
    arcs.push_back(head % 40);
  } else {
    arcs.push_back(2);
    arcs.push_back(head - 80);
  }
  arcs.insert(arcs.end(), subidentifiers.begin() + 1, subidentifiers.end());
  return {std::move(arcs), nullptr};
}

// An attribute pair must hold exactly an object identifier followed by one value of any tag;
// anything after the value is an error.
vantrel::Result<AttributeTypeAndValue> decodeAttributeTypeAndValue(std::string_view content) {
  DerReader reader(content);
  auto [type, type_err] = reader.Next(kTagObjectIdentifier, "an attribute type");
  if (type_err) {
    return {{}, type_err};
  }
  auto [arcs, oid_err] = decodeObjectIdentifier(type.Content);
  if (oid_err) {
    return {{}, oid_err};
  }
  auto [value, value_err] = reader.Next();
  if (value_err) {
    return {{}, value_err};
  }
  if (!reader.Empty()) {
    return {{}, vantrel::NewError("trailing data after an attribute value")};
  }
  return {{std::move(arcs), {value.Tag, std::string(value.Content), std::string(value.Encoded)}}, nullptr};
}

// Name ::= SEQUENCE OF SET OF SEQUENCE { type OBJECT IDENTIFIER, value ANY }
vantrel::Result<DistinguishedName> decodeDistinguishedName(std::string_view der) {
  DerReader outer(der);
  auto [name, name_err] = outer.Next(kTagSequence, "a SEQUENCE");
  if (name_err) {
    return {{}, name_err};
  }
  if (!outer.Empty()) {
    return {{}, vantrel::NewError("trailing data after the name")};
  }
  DistinguishedName subject;
  DerReader sets(name.Content);
  while (!sets.Empty()) {
    auto [set, set_err] = sets.Next(kTagSet, "a SET");
    if (set_err) {
      return {{}, set_err};
    }
    RelativeDistinguishedName relative_name;
    DerReader pairs(set.Content);
    while (!pairs.Empty()) {
      auto [pair, pair_err] = pairs.Next(kTagSequence, "a SEQUENCE");
      if (pair_err) {
        return {{}, pair_err};
      }
      auto [attribute, attribute_err] = decodeAttributeTypeAndValue(pair.Content);
      if (attribute_err) {
        return {{}, attribute_err};
      }
      relative_name.push_back(std::move(attribute));
    }
    subject.push_back(std::move(relative_name));
  }
  return {std::move(subject), nullptr};
}

std::string dottedText(const ObjectIdentifier& oid) {
  std::string text;
  for (const uint64_t arc : oid) {
    if (!text.empty()) {
      text += '.';
    }
    text += std::to_string(arc);
  }
  return text;
}

// Only these four string tags are written as text; any other tag fails in
// writeAttributeTypeAndValue.
bool isTextTag(uint8_t tag) {
  return tag == kTagPrintableString || tag == kTagIa5String || tag == kTagT61String || tag == kTagUtf8String;
}

// A value without a text form, as RFC 2253 writes one: "#" and the hexadecimal DER encoding.
std::string hexEncodedValue(std::string_view encoded) {
  std::string text = "#";
  for (const char c : encoded) {
    const auto byte = static_cast<uint8_t>(c);
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0x0F];
  }
  return text;
}

// Collects the text in buffer_ as the write methods go; on an error buffer_ may hold a partial
// text, but DistinguishedNameText then returns only the error.
class encodeState {
 public:
  vantrel::Error writeDistinguishedName(const DistinguishedName& subject) {
    // Relative names are written last first, so a subject encoded as C=US, O=Example, CN=agent
    // becomes "CN=agent,O=Example,C=US".
    for (auto it = subject.rbegin(); it != subject.rend(); ++it) {
      if (it != subject.rbegin()) {
        buffer_ += ',';
      }
      if (vantrel::Error err = writeRelativeDistinguishedName(*it)) {
        return err;
      }
    }
    return nullptr;
  }

  vantrel::Error writeRelativeDistinguishedName(const RelativeDistinguishedName& relative_name) {
    if (relative_name.empty()) {
      return vantrel::NewStackError("Expected RelativeDistinguishedNameSET to contain at least 1 attribute");
    }
    for (size_t i = 0; i < relative_name.size(); ++i) {
      if (i > 0) {
        buffer_ += '+';
      }
      if (vantrel::Error err = writeAttributeTypeAndValue(relative_name[i])) {
        return err;
      }
    }
    return nullptr;
  }

  vantrel::Error writeAttributeTypeAndValue(const AttributeTypeAndValue& attribute) {
    // The type is looked up before the value is checked, so an unsupported type fails even when
    // its value is text.
    auto [short_name, err] = getAttributeTypeShortName(attribute.Type);
    if (err) {
      return err;
    }
    if (!isTextTag(attribute.Value.Tag)) {
      return vantrel::NewStackError("Value for attribute type `%v` was not a string: %v", dottedText(attribute.Type),
                                    hexEncodedValue(attribute.Value.Encoded));
    }
    buffer_ += short_name;
    buffer_ += '=';
    writeEscapedAttributeValue(attribute.Value.Content);
    return nullptr;
  }

  // A linear scan comparing dotted text against the twelve entries of shortNamesByOID.
  static vantrel::Result<std::string_view> getAttributeTypeShortName(const ObjectIdentifier& oid) {
    const std::string dotted = dottedText(oid);
    for (const auto& [type, short_name] : shortNamesByOID) {
      if (type == dotted) {
        return {short_name, nullptr};
      }
    }
    return {{}, vantrel::NewStackError("Unsupported attribute type: %v ", dotted)};
  }

  void writeEscapedAttributeValue(std::string_view value) {
    static constexpr std::string_view kSpecials = "\"+,;<>\\";
    size_t run_start = 0;
    for (size_t i = 0; i < value.size(); ++i) {
      const auto byte = static_cast<uint8_t>(value[i]);
      // When a byte needs both, the hex form wins.
      const bool hex = byte < 0x20 || byte >= 0x7F;
      const bool backslashed = kSpecials.find(static_cast<char>(byte)) != std::string_view::npos ||
                               (i == 0 && (byte == ' ' || byte == '#')) || (i + 1 == value.size() && byte == ' ');
      if (!hex && !backslashed) {
        continue;
      }
      buffer_.append(value.substr(run_start, i - run_start));
      buffer_ += '\\';
      if (hex) {
        buffer_ += kHexDigits[byte >> 4];
        buffer_ += kHexDigits[byte & 0x0F];
      } else {
        buffer_ += static_cast<char>(byte);
      }
      run_start = i + 1;
    }
    buffer_.append(value.substr(run_start));
  }

  // Callable only on an rvalue, since it moves buffer_ out and leaves the state empty.
  std::string Text() && { return std::move(buffer_); }

 private:
  std::string buffer_;
};

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

}  // namespace

vantrel::Result<std::string> GetCertificateSubject(const ClientCertificate* certificate) {
  if (certificate == nullptr || certificate->Chain.empty()) {
    return {"", vantrel::NewStackError("No X.509 certificate found")};
  }
  const std::string& der = certificate->Chain.front();
  // The queue is emptied first so that the errors taken below come from this parse alone.
  ERR_clear_error();
  auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  const std::unique_ptr<X509, X509Deleter> parsed(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!parsed) {
    return {"", vantrel::NewStackError("Malformed X.509 certificate: %v", vexo::TakeOpenSslErrors())};
  }
  // d2i_X509 stops after one certificate; a cursor short of the end means bytes follow it, which
  // are refused.
  if (cursor != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    return {"", vantrel::NewStackError("Malformed X.509 certificate: trailing data")};
  }
  const unsigned char* subject_der = nullptr;
  size_t subject_length = 0;
  // The returned bytes belong to parsed, which stays alive until DistinguishedNameText below has
  // built its own string from them.
  if (X509_NAME_get0_der(X509_get_subject_name(parsed.get()), &subject_der, &subject_length) != 1) {
    return {"", vantrel::NewStackError("Malformed certificate subject: %v", vexo::TakeOpenSslErrors())};
  }
  return DistinguishedNameText({reinterpret_cast<const char*>(subject_der), subject_length});
}

vantrel::Result<std::string> DistinguishedNameText(std::string_view der) {
  auto [subject, decode_err] = decodeDistinguishedName(der);
  if (decode_err) {
    return {"", vantrel::NewStackError("Malformed certificate subject: %v", decode_err)};
  }
  encodeState state;
  if (vantrel::Error err = state.writeDistinguishedName(subject)) {
    return {"", err};
  }
  return {std::move(state).Text(), nullptr};
}

}  // namespace components
