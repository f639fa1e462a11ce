// Golden bytes of the ordered builder and of the encoding rules, written out by hand from bsonspec 1.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "tests/vexo/bson_test_util.h"
#include "vexo/bson/bson.h"

namespace vexo::bson {
namespace {

using testing::FromHex;
using testing::ToHex;

// Runs fill on a fresh builder and expects Finish to succeed.
std::string Build(const std::function<void(DocumentBuilder&)>& fill) {
  DocumentBuilder builder;
  fill(builder);
  auto [bytes, err] = builder.Finish();
  EXPECT_EQ(err, nullptr) << err->Error();
  return bytes;
}

// A wall time offset from the Unix epoch by d; d may be negative.
vantrel::WallTime EpochPlus(std::chrono::nanoseconds d) { return vantrel::WallTime(d); }

struct GoldenCase {
  const char* name;
  std::function<void(DocumentBuilder&)> fill;
  const char* hex;
};

// Each case's bytes are compared as hex, so a mismatch prints readable bytes.
TEST(BsonBuilderTest, GoldenBytes) {
  const GoldenCase cases[] = {
      {"host and port", [](DocumentBuilder& b) { b.AppendString("host", "db1").AppendInt("port", 24500); },
       "1d000000 02 686f737400 04000000 64623100 10 706f727400 b45f0000 00"},
      {"plain integer at int32 max", [](DocumentBuilder& b) { b.AppendInt("n", 2147483647); },
       "0c000000 10 6e00 ffffff7f 00"},
      {"plain integer just above int32", [](DocumentBuilder& b) { b.AppendInt("n", 2147483648); },
       "10000000 12 6e00 0000008000000000 00"},
      {"plain integer at int32 min", [](DocumentBuilder& b) { b.AppendInt("n", -2147483648LL); },
       "0c000000 10 6e00 00000080 00"},
      {"plain integer just below int32", [](DocumentBuilder& b) { b.AppendInt("n", -2147483649LL); },
       "10000000 12 6e00 ffffff7fffffffff 00"},
      {"raw value of kind 0 is an embedded document",
       [](DocumentBuilder& b) {
         // A raw value of kind 0 is written as an embedded document, the same as the empty-bytes
         // cases that follow.
         b.AppendRawValue("r", RawValue{kNoKind, FromHex("0500000000")});
       },
       "0d000000 03 7200 0500000000 00"},
      {"raw value of kind 0 without bytes is {}", [](DocumentBuilder& b) { b.AppendRawValue("r", RawValue{}); },
       "0d000000 03 7200 0500000000 00"},
      {"raw document without bytes is {}", [](DocumentBuilder& b) { b.AppendDocument("r", RawDocument()); },
       "0d000000 03 7200 0500000000 00"},
      {"date truncated to the millisecond",
       [](DocumentBuilder& b) {
         // 1,999,999 ns is 1.999999 ms, which truncates to 1 ms.
         b.AppendDateTime("t", DateTime::FromWallTime(EpochPlus(std::chrono::nanoseconds(1999999))));
       },
       "10000000 09 7400 0100000000000000 00"},
      {"date before 1970 truncated downwards",
       [](DocumentBuilder& b) {
         // -1 ns truncates downwards to -1 ms, not towards zero to 0.
         b.AppendDateTime("t", DateTime::FromWallTime(EpochPlus(std::chrono::nanoseconds(-1))));
       },
       "10000000 09 7400 ffffffffffffffff 00"},
      {"zero time", [](DocumentBuilder& b) { b.AppendDateTime("t", DateTime{Time().UnixMillis()}); },
       "10000000 09 7400 0028d3ed7cc7ffff 00"},
      {"nested document and array built in place",
       [](DocumentBuilder& b) { b.OpenDocument("a").OpenArray("b").AppendInt32(1).AppendString("x").Close().Close(); },
       "25000000 03 6100 1d000000 04 6200 15000000 10 3000 01000000 02 3100 02000000 7800 00 00 00"},
  };
  for (const GoldenCase& c : cases) {
    EXPECT_EQ(ToHex(Build(c.fill)), ToHex(FromHex(c.hex))) << c.name;
  }
}

TEST(BsonBuilderTest, TimeKeepsTheZeroTimeAndTruncatesToMilliseconds) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().UnixMillis(), -62135596800000);
  EXPECT_EQ(Time::FromUnixMillis(-62135596800000), Time());
  // -1 ns splits into -1 s plus 999,999,999 ns; seconds are floored, so the nanoseconds stay
  // non-negative.
  const Time t = Time::FromWallTime(EpochPlus(std::chrono::nanoseconds(-1)));
  EXPECT_EQ(t.UnixSeconds(), -1);
  EXPECT_EQ(t.Nanos(), 999999999);
  EXPECT_EQ(t.UnixMillis(), -1);
  EXPECT_EQ(Time::FromUnixMillis(1500000000123).ToWallTime(), EpochPlus(std::chrono::milliseconds(1500000000123)));
  // The zero Time maps to the earliest WallTime rather than to an arithmetic offset.
  EXPECT_EQ(Time().ToWallTime(), vantrel::WallTime::min());
  // Any date a server sends, the extremes included.
  for (int64_t millis : {std::numeric_limits<int64_t>::min(), int64_t{-1}, std::numeric_limits<int64_t>::max()}) {
    EXPECT_EQ(Time::FromUnixMillis(millis).UnixMillis(), millis) << millis;
  }
}

TEST(BsonBuilderTest, KeyWithZeroByteFailsTheDocument) {
  DocumentBuilder builder;
  // The bad key is recorded, and the later append does not clear the error. Finish reports it and
  // returns no bytes.
  builder.AppendInt32(std::string_view("a\0b", 3), 1).AppendInt32("later", 2);
  auto [bytes, err] = builder.Finish();
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("zero byte"), std::string::npos) << err->Error();
  EXPECT_TRUE(bytes.empty());
}

// Unlike keys, string values are length-prefixed, so zero bytes inside them survive a decode.
TEST(BsonBuilderTest, StringsMayHoldZeroBytes) {
  const std::string text("a\0b", 3);
  const std::string bytes = Build([&](DocumentBuilder& b) { b.AppendString("s", text); });
  auto [doc, err] = Document::Decode(bytes);
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(doc.GetString("s"), std::optional<std::string_view>(text));
}

TEST(BsonBuilderTest, MisuseIsReportedByFinish) {
  struct Case {
    const char* name;
    std::function<void(DocumentBuilder&)> fill;
    const char* error;
  };
  const Case cases[] = {
      {"unclosed", [](DocumentBuilder& b) { b.OpenArray("a"); }, "left open"},
      {"close without open", [](DocumentBuilder& b) { b.Close(); }, "Close without"},
      {"malformed raw document", [](DocumentBuilder& b) { b.AppendDocument("d", RawDocument(FromHex("0600000000"))); },
       "raw document under \"d\""},
      {"raw value of the wrong size",
       [](DocumentBuilder& b) {
         // An int32 value takes four bytes, and six are given.
         b.AppendRawValue("v", RawValue{Kind::kInt32, FromHex("010000000000")});
       },
       "raw value under \"v\""},
      {"regex with zero byte",
       [](DocumentBuilder& b) {
         b.AppendRegex("r", Regex{std::string("a\0", 2), ""});
       },
       "zero byte"},
  };
  for (const Case& c : cases) {
    DocumentBuilder builder;
    c.fill(builder);
    auto [bytes, err] = builder.Finish();
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_NE(err->Error().find(c.error), std::string::npos) << c.name << ": " << err->Error();
  }
}

TEST(BsonBuilderTest, NestingIsCappedSoThatOutputAlwaysDecodes) {
  DocumentBuilder deepest;
  // The top-level document counts as level 1, so this loop opens kMaxDepth - 1 more and reaches
  // exactly kMaxDepth.
  for (int level = 2; level <= kMaxDepth; ++level) deepest.OpenDocument("d");
  for (int level = 2; level <= kMaxDepth; ++level) deepest.Close();
  auto [bytes, err] = deepest.Finish();
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(Validate(bytes), nullptr);

  DocumentBuilder too_deep;
  // One level past kMaxDepth.
  for (int level = 2; level <= kMaxDepth + 1; ++level) too_deep.OpenDocument("d");
  EXPECT_NE(too_deep.Finish().err, nullptr);
}

// A document with one element holding value, written by hand: it may be deeper than the builder allows.
std::string Wrapping(Kind kind, const std::string& key, const std::string& value) {
  // Size placeholder, kind byte, key, NUL, value and the closing NUL. The size, which includes its
  // own four bytes, is patched in afterwards.
  std::string bytes = std::string(4, '\0') + static_cast<char>(kind) + key + '\0' + value + '\0';
  const int32_t size = static_cast<int32_t>(bytes.size());
  std::memcpy(bytes.data(), &size, 4);
  return bytes;
}

// A document spanning `levels` levels: {d: {d: ... {}}}, or arrays of arrays.
std::string Nested(int levels, bool arrays = false) {
  // Nested(1) is {}; each pass of the loop wraps one more level around it.
  std::string bytes = FromHex("0500000000");
  for (int level = 2; level <= levels; ++level) {
    bytes = arrays ? Wrapping(Kind::kArray, "0", bytes) : Wrapping(Kind::kDocument, "d", bytes);
  }
  return bytes;
}

// Encoded code with scope whose scope is the given document.
std::string CodeWithScopeOf(const std::string& scope) {
  const std::string code = "f()";
  std::string value(4, '\0');
  // The string length counts the code's trailing NUL: "f()" gives 4.
  const int32_t code_length = static_cast<int32_t>(code.size() + 1);
  value.append(reinterpret_cast<const char*>(&code_length), 4).append(code).push_back('\0');
  value += scope;
  // The total covers its own four bytes, the string part and the scope.
  const int32_t total = static_cast<int32_t>(value.size());
  std::memcpy(value.data(), &total, 4);
  return value;
}

// Encoded values that the builder writes unchanged count with every level they hold, wherever they are placed: the
// output at the limit decodes, one level more fails with the depth error the builder gives for its own levels.
TEST(BsonBuilderTest, RawValuesCountWithTheirLevelsTowardsTheNestingLimit) {
  struct Case {
    const char* name;
    // Appends a value whose nested documents span `levels` levels.
    std::function<void(DocumentBuilder&, int levels)> append;
  };
  const Case cases[] = {
      {"raw document", [](DocumentBuilder& b, int levels) { b.AppendDocument("r", RawDocument(Nested(levels))); }},
      {"raw value, document",
       [](DocumentBuilder& b, int levels) { b.AppendRawValue("r", RawValue{Kind::kDocument, Nested(levels)}); }},
      {"raw value of kind 0",
       [](DocumentBuilder& b, int levels) { b.AppendRawValue("r", RawValue{kNoKind, Nested(levels)}); }},
      {"raw value, array",
       [](DocumentBuilder& b, int levels) { b.AppendRawValue("r", RawValue{Kind::kArray, Nested(levels, true)}); }},
      {"raw value, code with scope",
       [](DocumentBuilder& b, int levels) {
         b.AppendRawValue("r", RawValue{Kind::kCodeWithScope, CodeWithScopeOf(Nested(levels))});
       }},
      {"copied element",
       [](DocumentBuilder& b, int levels) {
         const std::string source = Wrapping(Kind::kDocument, "r", Nested(levels));
         b.AppendElement(*DocumentView::Make(source).value.Find("r"));
       }},
  };
  for (const Case& c : cases) {
    for (int open = 0; open <= 2; ++open) {
      SCOPED_TRACE(std::string(c.name) + ", open documents: " + std::to_string(open));
      // Levels left below the top-level document and the open ones.
      const int room = kMaxDepth - 1 - open;
      DocumentBuilder fits;
      for (int i = 0; i < open; ++i) fits.OpenDocument("o");
      c.append(fits, room);
      for (int i = 0; i < open; ++i) fits.Close();
      auto [bytes, err] = fits.Finish();
      ASSERT_EQ(err, nullptr) << err->Error();
      EXPECT_EQ(Validate(bytes), nullptr);
      // A limit one lower rejects the output, which proves the output really reaches kMaxDepth.
      EXPECT_NE(Validate(bytes, kMaxDepth - 1), nullptr);

      DocumentBuilder too_deep;
      for (int i = 0; i < open; ++i) too_deep.OpenDocument("o");
      c.append(too_deep, room + 1);
      for (int i = 0; i < open; ++i) too_deep.Close();
      auto [none, depth_err] = too_deep.Finish();
      ASSERT_NE(depth_err, nullptr);
      EXPECT_EQ(depth_err->Error(), "nesting deeper than 100 levels");
      // A depth failure yields no bytes at all, not a partial document.
      EXPECT_TRUE(none.empty());
    }
  }
  // A raw document without bytes is written as {}, which is a level too.
  DocumentBuilder empty_below_the_limit;
  for (int level = 2; level <= kMaxDepth; ++level) empty_below_the_limit.OpenDocument("d");
  // The error is visible through err() right away, before Finish.
  empty_below_the_limit.AppendDocument("e", RawDocument());
  ASSERT_NE(empty_below_the_limit.err(), nullptr);
  EXPECT_EQ(empty_below_the_limit.err()->Error(), "nesting deeper than 100 levels");
}

TEST(BsonBuilderTest, RawDocumentMalformedInsideIsRefused) {
  // {d: {x: int32 with its last byte cut}} with both lengths consistent.
  const std::string inner = FromHex("0b000000" "107800" "010000" "00");
  const std::string outer = FromHex("13000000" "036400") + inner + FromHex("00");
  // The outer lengths hold together, so the refusal can only come from checking inside the raw
  // document.
  ASSERT_EQ(DocumentView::Make(outer).err, nullptr);
  DocumentBuilder builder;
  builder.AppendDocument("r", RawDocument(outer));
  auto [bytes, err] = builder.Finish();
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("raw document under \"r\""), std::string::npos) << err->Error();
}

TEST(BsonBuilderTest, ElementsCopiedFromAViewKeepTheirBytes) {
  const std::string source = Build([](DocumentBuilder& b) {
    // Element kinds with fixed-size payloads that a copy must carry unchanged.
    b.AppendDecimal128("d", Decimal128{1, 2}).AppendTimestamp("ts", Timestamp{7, 9}).AppendMinKey("min");
  });
  DocumentBuilder copy;
  ElementReader reader(DocumentView::Make(source).value);
  ElementView element;
  while (reader.Next(element)) copy.AppendElement(element);
  // Checked after the loop, to tell the end of the elements from a read failure.
  ASSERT_EQ(reader.err(), nullptr);
  EXPECT_EQ(ToHex(copy.Finish().value), ToHex(source));
}

TEST(BsonBuilderTest, BuildsIntoAReusedBuffer) {
  std::string buffer;
  buffer.reserve(4096);
  const char* storage = buffer.data();
  // The builder takes the buffer by move. Because the capacity suffices, Finish returns the same
  // storage, as the data() comparison shows.
  DocumentBuilder builder(std::move(buffer));
  builder.AppendString("k", "v");
  auto [bytes, err] = builder.Finish();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(bytes.data(), storage);
  EXPECT_EQ(ToHex(bytes), "0e000000026b0002000000760000");
}

}  // namespace
}  // namespace vexo::bson
