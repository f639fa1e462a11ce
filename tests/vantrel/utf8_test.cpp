/*
 * Tests ValidUtf8Text in three ways. Well-formed input must come back byte for byte. Each maximal
 * ill-formed subpart and each zero byte must turn into a single U+FFFD. An exhaustive sweep of
 * short strings is checked against an independent decoder: every output must be well formed with
 * no zero byte and no more than three times the input length.
 */
#include "vantrel/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {
namespace {

// U+FFFD encoded in UTF-8; each replaced subpart adds these three bytes to the output.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(ValidUtf8TextTest, WellFormedTextIsKeptByteForByte) {
  // Lowest and highest code points of each encoded length, and the ones next to the surrogate gap,
  // where a wrong lead or continuation range would show first.
  const std::string cases[] = {
      "",
      "cpu.value 1234",
      "\x7F",
      "\xC2\x80 \xDF\xBF",  // U+0080, U+07FF
      "\xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF",  // U+0800, U+D7FF, U+E000, U+FFFF
      "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF",  // U+10000, U+10FFFF
      "r\xC3\xA9seau \xE2\x82\xAC \xF0\x9F\x92\xBE",
  };
  for (const std::string& text : cases) EXPECT_EQ(ValidUtf8Text(text), text) << text;
}

TEST(ValidUtf8TextTest, EachMaximalIllFormedSubpartBecomesOneReplacement) {
  // A lead whose allowed second byte is out of range is a subpart on its own: for "\xE0\x80\xAF"
  // the 0x80 is not allowed after 0xE0, so each of the three bytes is replaced. A valid prefix
  // that is merely cut short, such as "\xE1\x80", is replaced once as a whole.
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"zero byte", std::string("a\0b", 3), "a" + kFffd + "b"},
      {"byte 0xFF", "a\xFF", "a" + kFffd},
      {"bytes 0xFE and 0xF5", "\xFE\xF5", kFffd + kFffd},
      {"lone continuation", "\x80x", kFffd + "x"},
      {"overlong two bytes", "\xC0\xAF", kFffd + kFffd},
      {"overlong three bytes", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"sequence cut by ASCII", "\xE1\x80" "A", kFffd + "A"},
      {"sequence cut by the end", "ok\xF0\x9F\x92", "ok" + kFffd},
      {"two cut sequences", "\xE2\x82\xC3\xA9", kFffd + "\xC3\xA9"},
      {"replacement kept", kFffd + "\xFF", kFffd + kFffd},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8Text(c.text), c.expected) << c.name;
}

// Well-formed UTF-8 by decoding code points, a different way from the one under test: no overlong form, no
// surrogate, nothing past U+10FFFF; and no zero byte.
bool IsWellFormedWithoutZero(const std::string& text) {
  // at always indexes the lead byte of the next sequence, since the loop advances by the whole
  // decoded length.
  size_t at = 0;
  while (at < text.size()) {
    // The cast through uint8_t keeps bytes above 0x7F from sign-extending where char is signed.
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(text[i])); };
    const uint32_t lead = byte(at);
    size_t length = 0;
    uint32_t code = 0;
    if (lead < 0x80) {
      length = 1, code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07;
    } else {
      // Continuation bytes 0x80 to 0xBF and leads 0xF8 to 0xFF begin no sequence.
      return false;
    }
    // A sequence cut off by the end of the text.
    if (at + length > text.size()) return false;
    for (size_t i = 1; i < length; ++i) {
      if ((byte(at + i) & 0xC0) != 0x80) return false;
      code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Smallest code point that needs this many bytes. For example, "\xC0\xAF" decodes to 0x2F,
    // below 0x80, so it is overlong and rejected.
    const uint32_t shortest = length == 1 ? 0 : length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    // code == 0 also rejects the zero byte, matching the test above that expects a zero byte to be
    // replaced.
    if (code == 0 || code < shortest || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    at += length;
  }
  return true;
}

// Every string of one or two bytes, and strings of three and four bytes around the edges of the ranges: well-formed
// text comes back unchanged, anything else comes back well formed and different.
TEST(ValidUtf8TextTest, ResultIsAlwaysWellFormed) {
  std::vector<std::string> texts;
  // Every single byte and all 65,536 two-byte strings.
  for (int first = 0; first < 256; ++first) {
    texts.emplace_back(1, static_cast<char>(first));
    for (int second = 0; second < 256; ++second) texts.push_back({static_cast<char>(first), static_cast<char>(second)});
  }
  // ASCII, zero, 0xFF and the bytes at the edges of the continuation ranges that the different
  // leads accept.
  const int edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  // Only leads from 0xC0 up, those that can begin multibyte sequences. The extra trailing 0x80
  // completes a four-byte lead or overruns a three-byte one.
  for (int first = 0xC0; first < 256; ++first) {
    for (int second : edges) {
      for (int third : edges) {
        texts.push_back({static_cast<char>(first), static_cast<char>(second), static_cast<char>(third)});
        texts.push_back({static_cast<char>(first), static_cast<char>(second), static_cast<char>(third), '\x80'});
      }
    }
  }
  for (const std::string& text : texts) {
    const std::string valid = ValidUtf8Text(text);
    ASSERT_TRUE(IsWellFormedWithoutZero(valid)) << testing::PrintToString(text);
    // The output equals the input exactly when the input was already well formed and held no zero
    // byte.
    ASSERT_EQ(valid == text, IsWellFormedWithoutZero(text)) << testing::PrintToString(text);
    // Every input byte yields at most one three-byte replacement.
    ASSERT_LE(valid.size(), 3 * text.size());
  }
}

}  // namespace
}  // namespace vantrel
