// Bad input: truncated, oversized and lying documents give an error with a clear text and never a read past
// the buffer (the ASan build of this suite checks the latter); the validator and the decoder agree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vexo/bson_test_util.h"
#include "vexo/bson/bson.h"

namespace vexo::bson {
namespace {

using testing::FromHex;
using testing::ToHex;

// A document with one element of every variable-length kind, for cutting up.
std::string SampleDocument() {
  DocumentBuilder b;
  b.AppendString("s", "text").AppendBinary("b", Binary{0, "xy"}).AppendRegex("r", Regex{"a", "i"});
  b.AppendDBPointer("p", DBPointer{"db.c", ObjectId{}}).AppendCodeWithScope("c", "f", Document{{"k", Value(1.5)}});
  b.OpenArray("a").AppendInt32(1).OpenDocument().AppendBool("t", true).Close().Close();
  b.AppendInt64("n", 9).AppendDecimal128("d", Decimal128{}).AppendTimestamp("ts", Timestamp{});
  return b.Finish().value;
}

// Exactly one owned buffer, so that ASan sees any read past it.
vantrel::Error DecodeOwned(const std::string& bytes) {
  // Copying into a vector means the view ends at the vector's data, with no trailing zero byte of
  // the kind a std::string keeps past size().
  const std::vector<char> owned(bytes.begin(), bytes.end());
  const std::string_view view(owned.data(), owned.size());
  // Validate and Decode run over the same view, so the agreement check below compares them on
  // identical bytes.
  vantrel::Error validate_err = Validate(view);
  auto [doc, decode_err] = Document::Decode(view);
  // Both must succeed or both must fail; on a mismatch the message prints the input in hex with
  // both error texts.
  EXPECT_EQ(validate_err == nullptr, decode_err == nullptr)
      << ToHex(bytes) << " validate: " << (validate_err ? validate_err->Error() : "ok")
      << " decode: " << (decode_err ? decode_err->Error() : "ok");
  // On success the decoded document must re-encode to exactly the input bytes, so decoding drops
  // nothing and reorders nothing.
  if (!decode_err) {
    EXPECT_EQ(ToHex(doc.Encode().value), ToHex(bytes));
  }
  // Only the decoder's error is returned; the validator's error is used just for the agreement
  // check.
  return decode_err;
}

// One malformed input: name labels a failure, hex is the raw bytes, and error is a substring the
// message must contain.
struct BadCase {
  const char* name;
  const char* hex;
  const char* error;
};

TEST(BsonDecodeTest, MalformedInputGivesAClearError) {
  const BadCase cases[] = {
      {"no bytes", "", "shorter than 5"},
      {"four bytes", "05000000", "shorter than 5"},
      {"prefix above the bytes given", "0600000000", "does not match the 5 bytes"},
      {"prefix below the bytes given", "050000000000", "does not match the 6 bytes"},
      {"negative prefix", "ffffffff00", "does not match"},
      {"no terminator", "0500000001", "not terminated by a zero byte"},
      {"unknown kind", "0800000014610000", "unknown element type 0x14"},
      {"kind zero inside", "0800000000610000", "unknown element type 0x00"},
      {"key runs into the end", "0800000010616200", "not terminated"},
      {"int32 cut short", "0b00000010610001000000", "runs past"},
      {"string length beyond the document", "0e00000002610009000000620000", "runs past"},
      {"string length zero", "0d000000026100000000000000", "too small length"},
      {"string length negative", "0d0000000261 00ffffffff0000", "too small length"},
      {"string not terminated", "0e000000026100020000006262 00", "not terminated"},
      {"embedded length beyond the document", "0d00000003610006000000 0000", "runs past"},
      {"embedded length too small", "0d00000003610004000000 0000", "too small length"},
      {"embedded not terminated", "0d00000003610005000000 0100", "not terminated"},
      {"binary negative length", "0d0000000561 00ffffffff0000", "too small length"},
      {"binary beyond the document", "0e00000005610005000000006100", "runs past"},
      {"bool byte 2", "09000000086100 02 00", "boolean byte"},
      {"regex options not terminated", "0b0000000b610061006200", "not terminated"},
      {"dbpointer id cut short", "160000000c6100020000006100010203040506070800", "runs past"},
      {"code with scope inner string too long", "170000000f61000f000000090000006600050000000000",
       "code-with-scope lengths disagree"},
      {"code with scope total too small", "140000000f61000a000000020000006600000000", "too small length"},
      {"code with scope total disagrees", "180000000f61001000000002000000660005000000000000",
       "code-with-scope lengths disagree"},
      {"array keys out of order", "140000000461000c000000103100010000000000", "array key \"1\" where \"0\""},
      {"nested error names the path", "140000000361000c000000027800090000000000", "in element \"a\""},
  };
  // Each case goes through DecodeOwned, so besides the error text it also checks that the
  // validator agrees.
  for (const BadCase& c : cases) {
    vantrel::Error err = DecodeOwned(FromHex(c.hex));
    ASSERT_NE(err, nullptr) << c.name;
    // Matching a substring lets the message carry extra context, such as offsets or the element
    // path, around the expected phrase.
    EXPECT_NE(err->Error().find(c.error), std::string::npos) << c.name << ": " << err->Error();
  }
}

TEST(BsonDecodeTest, EveryTruncationFails) {
  const std::string whole = SampleDocument();
  // The whole document must decode first, or the failing prefixes below would prove nothing.
  ASSERT_EQ(DecodeOwned(whole), nullptr);
  // Sizes run from 0 to one less than the full length, so every strict prefix is tried, including
  // the empty one.
  for (size_t size = 0; size < whole.size(); ++size) {
    EXPECT_NE(DecodeOwned(whole.substr(0, size)), nullptr) << size;
  }
}

TEST(BsonDecodeTest, TruncationsWithAPatchedPrefixNeverReadPastTheBuffer) {
  // The outer frame then agrees, so every inner length is the one that lies.
  const std::string whole = SampleDocument();
  // Starts at 5, the smallest size that can hold a length prefix and a terminator.
  for (size_t size = 5; size < whole.size(); ++size) {
    std::string cut = whole.substr(0, size);
    // Only the low byte of size is written and the other three are zeroed, so the patched prefix
    // equals size while the cut is below 256 bytes.
    cut[0] = static_cast<char>(size);
    cut[1] = cut[2] = cut[3] = 0;
    // Forcing the last byte to zero gives the outer frame its terminator, so the inconsistencies
    // left are in the inner lengths.
    cut.back() = 0;
    // The result is ignored because success is allowed; the checks are the agreement and round
    // trip inside DecodeOwned, plus no read past the buffer.
    DecodeOwned(cut);
  }
}

TEST(BsonDecodeTest, EverySingleByteCorruptionIsHandled) {
  const std::string whole = SampleDocument();
  for (size_t at = 0; at < whole.size(); ++at) {
    // Zero, one, the signed edges 0x7f and 0x80, and all ones push a hit length byte to zero,
    // small, large or negative values.
    for (int value : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
      std::string corrupt = whole;
      corrupt[at] = static_cast<char>(value);
      // No outcome is required; DecodeOwned still checks validator agreement and, on success, an
      // exact re-encode.
      DecodeOwned(corrupt);
    }
  }
}

std::string Nested(int levels) {
  // {d: {d: ... {}}} with `levels` documents in all, written by hand (the builder refuses to go this deep):
  // each level adds its length, the element header "\x03d\0" and, after the inner document, its terminator.
  std::string bytes;
  for (int level = 0; level < levels; ++level) {
    // Each level's length is 8 bytes more than the next one in: 4 for the length, 3 for the header
    // and 1 for the terminator. For levels = 3 the sizes are 21, 13 and 5.
    const uint32_t size = static_cast<uint32_t>(5 + 8 * (levels - 1 - level));
    bytes.append(reinterpret_cast<const char*>(&size), 4);
    // The innermost document has no element, so it gets no header.
    if (level + 1 < levels)
      bytes
          .append(
              "\x03"
              "d",
              2)
          .push_back('\0');
  }
  // All terminators come last, the innermost first. For levels = 2 the bytes are length 13, the
  // header, length 5, then two zero bytes, 13 bytes in all.
  bytes.append(static_cast<size_t>(levels), '\0');
  return bytes;
}

TEST(BsonDecodeTest, NestingIsCapped) {
  // Exactly kMaxDepth levels decode and one more fails, which pins the cap at that constant.
  EXPECT_EQ(DecodeOwned(Nested(kMaxDepth)), nullptr);
  vantrel::Error err = DecodeOwned(Nested(kMaxDepth + 1));
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("nesting deeper than 100 levels"), std::string::npos) << err->Error();
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_NE(DecodeOwned(Nested(100000)), nullptr);
}

TEST(BsonDecodeTest, ReaderStopsAtTheFirstBadElement) {
  // {a: 1, b: <int32 cut short>}
  const std::string bytes = FromHex("120000001061000100000010620001000000");
  // Make accepts these bytes, so it checks only the outer frame and leaves element errors to the
  // reader.
  auto [view, err] = DocumentView::Make(bytes);
  ASSERT_EQ(err, nullptr);
  ElementReader reader(view);
  ElementView element;
  // The first element is whole and is returned before the reader reaches the bad one.
  ASSERT_TRUE(reader.Next(element));
  EXPECT_EQ(element.key(), "a");
  EXPECT_EQ(element.Int32(), 1);
  EXPECT_FALSE(reader.Next(element));
  ASSERT_NE(reader.err(), nullptr);
  // The message names the bad element's key, its kind and its byte offset.
  EXPECT_NE(reader.err()->Error().find("element \"b\" (int32) at offset 11"), std::string::npos)
      << reader.err()->Error();
  // After a failure the reader keeps returning false and does not try to resume.
  EXPECT_FALSE(reader.Next(element));
}

TEST(BsonDecodeTest, RawDocumentEmptinessAndLookup) {
  // A default RawDocument has no bytes and counts as empty, but the five-byte {} below has bytes
  // and is not empty.
  EXPECT_TRUE(RawDocument().IsEmpty());
  const RawDocument empty_document(FromHex("0500000000"));
  EXPECT_FALSE(empty_document.IsEmpty());
  EXPECT_EQ(empty_document.Validate(), nullptr);

  auto [raw, err] = RawDocument::FromBytes(SampleDocument());
  ASSERT_EQ(err, nullptr);
  ASSERT_TRUE(raw.Find("n").has_value());
  EXPECT_EQ(raw.Find("n")->Int64(), 9);
  EXPECT_EQ(raw.Find("s")->String(), "text");
  // Lookup also reaches compound kinds; here the code part of a code-with-scope is read back.
  EXPECT_EQ(raw.Find("c")->CodeWithScope().code, "f");
  EXPECT_FALSE(raw.Find("missing").has_value());
  // A wrong accessor gives a zero value, not a misread.
  EXPECT_EQ(raw.Find("s")->Int64(), 0);
  // FromBytes checks the frame and returns an error when the prefix disagrees with the byte count.
  EXPECT_NE(RawDocument::FromBytes(FromHex("0600000000")).err, nullptr);
}

}  // namespace
}  // namespace vexo::bson
