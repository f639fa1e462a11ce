// The free-form model: exact types and byte-for-byte round trips for every element kind, the typed getters,
// and agreement with an independent encoder and decoder (nlohmann-json's BSON).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/vexo/bson_test_util.h"
#include "vexo/bson/bson.h"

namespace vexo::bson {
namespace {

using testing::FromHex;
using testing::ToHex;

// Parses a fixed id and dereferences the optional without checking it; the ObjectId and DBPointer
// cases share this id.
ObjectId SampleId() { return *ObjectId::FromHex("5f1e0c9a8b7d6e5f4a3b2c1d"); }

// Each fill appends exactly one top-level element keyed "v". The round-trip test relies on this
// when it checks size() == 1 and calls Find("v").
struct KindCase {
  Kind kind;
  std::function<void(DocumentBuilder&)> fill;
};

// One element of every kind, with awkward values where a lossy model would show.
std::vector<KindCase> EveryKind() {
  // The bits go in through memcpy. A NaN with payload bits set shows whether decoding and
  // re-encoding keep the exact bit pattern.
  double nan_with_payload;
  const uint64_t nan_bits = 0x7ff8000000000123ULL;
  std::memcpy(&nan_with_payload, &nan_bits, sizeof nan_bits);
  // Built here and captured by copy ([=]), so the code-with-scope lambda owns it after EveryKind
  // returns.
  Document scope{{"x", Value(int32_t{1})}, {"y", Value("z")}};
  return {
      {Kind::kDouble, [](DocumentBuilder& b) { b.AppendDouble("v", -0.0); }},
      {Kind::kDouble, [=](DocumentBuilder& b) { b.AppendDouble("v", nan_with_payload); }},
      {Kind::kString, [](DocumentBuilder& b) { b.AppendString("v", std::string("a\0\xff", 3)); }},
      {Kind::kDocument,
       [](DocumentBuilder& b) { b.OpenDocument("v").AppendInt32("a", 1).AppendInt32("a", 2).Close(); }},
      {Kind::kDocument, [](DocumentBuilder& b) { b.OpenDocument("v").Close(); }},
      {Kind::kArray,
       [](DocumentBuilder& b) { b.OpenArray("v").AppendInt64(1).OpenArray().Close().AppendNull().Close(); }},
      {Kind::kBinary,
       [](DocumentBuilder& b) {
         // The explicit length 2 keeps the leading zero byte in the payload.
         b.AppendBinary("v", Binary{0x00, std::string("\x00\x01", 2)});
       }},
      {Kind::kBinary,
       [](DocumentBuilder& b) {
         // Subtype 0x02 with a payload given in hex (FromHex skips the space); only its encoded
         // bytes are compared.
         b.AppendBinary("v", Binary{0x02, FromHex("0200000061 62")});
       }},
      {Kind::kBinary,
       [](DocumentBuilder& b) {
         // Subtype 0x80 with an empty payload covers the zero-length case.
         b.AppendBinary("v", Binary{0x80, ""});
       }},
      {Kind::kUndefined, [](DocumentBuilder& b) { b.AppendUndefined("v"); }},
      {Kind::kObjectId, [](DocumentBuilder& b) { b.AppendObjectId("v", SampleId()); }},
      {Kind::kBool, [](DocumentBuilder& b) { b.AppendBool("v", true); }},
      {Kind::kBool, [](DocumentBuilder& b) { b.AppendBool("v", false); }},
      {Kind::kDateTime, [](DocumentBuilder& b) { b.AppendDateTime("v", DateTime{kZeroTimeUnixMillis}); }},
      {Kind::kNull, [](DocumentBuilder& b) { b.AppendNull("v"); }},
      {Kind::kRegex,
       [](DocumentBuilder& b) {
         b.AppendRegex("v", Regex{"^a.*b$", "imx"});
       }},
      {Kind::kDBPointer,
       [](DocumentBuilder& b) {
         b.AppendDBPointer("v", DBPointer{"db.coll", SampleId()});
       }},
      {Kind::kJavaScript, [](DocumentBuilder& b) { b.AppendJavaScript("v", "function() {}"); }},
      {Kind::kSymbol, [](DocumentBuilder& b) { b.AppendSymbol("v", "sym"); }},
      {Kind::kCodeWithScope, [=](DocumentBuilder& b) { b.AppendCodeWithScope("v", "x + y", scope); }},
      {Kind::kInt32, [](DocumentBuilder& b) { b.AppendInt32("v", 0); }},
      {Kind::kInt32, [](DocumentBuilder& b) { b.AppendInt32("v", std::numeric_limits<int32_t>::min()); }},
      {Kind::kTimestamp,
       [](DocumentBuilder& b) {
         // One field sits at its 32-bit maximum, so a sign or width slip in either field would
         // change the bytes.
         b.AppendTimestamp("v", Timestamp{1, 0xFFFFFFFF});
       }},
      {Kind::kInt64, [](DocumentBuilder& b) { b.AppendInt64("v", 5); }},
      {Kind::kInt64, [](DocumentBuilder& b) { b.AppendInt64("v", std::numeric_limits<int64_t>::min()); }},
      {Kind::kDecimal128,
       [](DocumentBuilder& b) {
         // The two 64-bit words are checked only through the encoded bytes.
         b.AppendDecimal128("v", Decimal128{0x1234, 0x3040000000000000});
       }},
      {Kind::kMinKey, [](DocumentBuilder& b) { b.AppendMinKey("v"); }},
      {Kind::kMaxKey, [](DocumentBuilder& b) { b.AppendMaxKey("v"); }},
  };
}

TEST(BsonValueTest, EveryKindRoundTripsByteForByte) {
  // For each case the test builds, validates, decodes and re-encodes, then goes through ToRaw and
  // FromRaw into a fresh document. Every path must reproduce the builder's bytes.
  for (const KindCase& c : EveryKind()) {
    DocumentBuilder builder;
    c.fill(builder);
    auto [bytes, build_err] = builder.Finish();
    // An ASSERT inside the loop ends the whole test, not just this case; the streamed kind name
    // tells which case failed.
    ASSERT_EQ(build_err, nullptr) << KindName(c.kind);
    EXPECT_EQ(Validate(bytes), nullptr) << KindName(c.kind);

    auto [doc, err] = Document::Decode(bytes);
    // err->Error() is evaluated only when the assertion fails, that is, only when err is non-null.
    ASSERT_EQ(err, nullptr) << KindName(c.kind) << ": " << err->Error();
    ASSERT_EQ(doc.size(), 1u);
    // The kind must survive exactly: an Int32 0 read back as Int64 or Double fails here even
    // though the value matches.
    EXPECT_EQ(doc.Find("v")->kind(), c.kind);
    auto [again, encode_err] = doc.Encode();
    ASSERT_EQ(encode_err, nullptr);
    // Comparing hex text rather than values catches -0.0 (which equals 0.0) and NaN (which is
    // unequal to itself), and it prints readable diffs.
    EXPECT_EQ(ToHex(again), ToHex(bytes)) << KindName(c.kind);

    // The same value through a raw value and back, and a copy of the model.
    auto [raw, raw_err] = doc.Find("v")->ToRaw();
    ASSERT_EQ(raw_err, nullptr) << KindName(c.kind);
    EXPECT_EQ(raw.kind, c.kind);
    auto [from_raw, from_raw_err] = Value::FromRaw(raw);
    ASSERT_EQ(from_raw_err, nullptr) << KindName(c.kind);
    Document copy;
    copy.Append("v", from_raw);
    // copy is a fresh Document, so this checks that the value alone carries everything needed to
    // reproduce the element.
    EXPECT_EQ(ToHex(copy.Encode().value), ToHex(bytes)) << KindName(c.kind);
  }
}

// All 28 cases share the key "v", and one more "v" follows. The decoded document must therefore
// hold 29 elements in order, with the duplicates kept.
TEST(BsonValueTest, AllKindsTogetherKeepOrderAndDuplicates) {
  DocumentBuilder builder;
  for (const KindCase& c : EveryKind()) c.fill(builder);
  builder.AppendInt32("v", 7);
  auto [bytes, err] = builder.Finish();
  ASSERT_EQ(err, nullptr);
  auto [doc, decode_err] = Document::Decode(bytes);
  ASSERT_EQ(decode_err, nullptr);
  // EveryKind() is rebuilt only to count the cases.
  EXPECT_EQ(doc.size(), EveryKind().size() + 1);
  EXPECT_EQ(ToHex(doc.Encode().value), ToHex(bytes));
  // A copy of the model is as good as the original.
  const Document copy = doc;
  EXPECT_EQ(ToHex(copy.Encode().value), ToHex(bytes));
}

TEST(BsonValueTest, TypedGetters) {
  Document doc{
      {"i32", Value(int32_t{-5})},
      {"i64", Value(int64_t{1} << 40)},
      {"whole", Value(3.0)},
      {"half", Value(2.5)},
      {"huge", Value(1e300)},
      {"text", Value("abc")},
      {"flag", Value(true)},
      {"sub", Value(Document{{"a", Value(int32_t{1})}})},
      {"list", Value(Array{Value(int32_t{1}), Value("two")})},
      {"sym", Value(Symbol{"s"})},
  };
  EXPECT_EQ(doc.GetInt64("i32"), -5);
  EXPECT_EQ(doc.GetInt64("i64"), int64_t{1} << 40);
  // Doubles convert only when whole and in range: 3.0 gives 3, while 2.5 and 1e300 give nullopt.
  EXPECT_EQ(doc.GetInt64("whole"), 3);
  EXPECT_EQ(doc.GetInt64("half"), std::nullopt);
  EXPECT_EQ(doc.GetInt64("huge"), std::nullopt);
  EXPECT_EQ(doc.GetInt64("text"), std::nullopt);
  EXPECT_EQ(doc.GetInt64("absent"), std::nullopt);
  // GetDouble widens the int32 -5 to -5.0.
  EXPECT_EQ(doc.GetDouble("i32"), -5.0);
  EXPECT_EQ(doc.GetDouble("half"), 2.5);
  EXPECT_EQ(doc.GetString("text"), "abc");
  // A Symbol is not returned as a string, even though it holds text.
  EXPECT_EQ(doc.GetString("sym"), std::nullopt);
  EXPECT_EQ(doc.GetBool("flag"), true);
  // There is no numeric-to-bool conversion, so the int32 yields nullopt.
  EXPECT_EQ(doc.GetBool("i32"), std::nullopt);
  ASSERT_NE(doc.GetDocument("sub"), nullptr);
  EXPECT_EQ(doc.GetDocument("sub")->GetInt64("a"), 1);
  // The document and array getters return pointers, with nullptr for the wrong kind; an array is
  // not a document.
  EXPECT_EQ(doc.GetDocument("list"), nullptr);
  ASSERT_NE(doc.GetArray("list"), nullptr);
  EXPECT_EQ((*doc.GetArray("list"))[1].AsString(), "two");
  // Get<T> gives exact-kind access for kinds that have no getter of their own.
  EXPECT_EQ(doc.Find("sym")->Get<Symbol>()->name, "s");
}

TEST(BsonValueTest, EditingKeepsPositions) {
  Document doc{{"a", Value(int32_t{1})}, {"b", Value(int32_t{2})}, {"c", Value(int32_t{3})}};
  // Set on an existing key replaces the value in its slot, even when the kind changes from int32
  // to document.
  doc.Set("b", Value(Document{{"accessesNotInMemory", Value()}}));
  // Set on an absent key appends at the end.
  doc.Set("d", Value(int64_t{4}));
  EXPECT_TRUE(doc.Remove("a"));
  // Remove reports whether a key was removed, so the second call returns false.
  EXPECT_FALSE(doc.Remove("a"));
  std::vector<std::string> keys;
  for (const Element& element : doc) keys.push_back(element.key);
  // b keeps its first slot after the replacement, and d sits last.
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "c", "d"}));
  // Value() with no argument is null.
  EXPECT_TRUE(doc.GetDocument("b")->Find("accessesNotInMemory")->IsNull());
  EXPECT_EQ(doc.Find("d")->kind(), Kind::kInt64);
}

TEST(BsonValueTest, EncodingAKeyWithZeroByteFails) {
  Document doc;
  // The explicit length keeps the zero byte in the key. Append accepts it, but Encode must fail,
  // because an encoded key ends at its first zero byte.
  doc.Append(std::string("a\0", 2), Value(int32_t{1}));
  EXPECT_NE(doc.Encode().err, nullptr);
}

// ---- Against an independent implementation ----

using nlohmann::json;

TEST(BsonValueTest, NlohmannDecodesWhatWeEncode) {
  Document doc{
      {"host", Value("db1")},
      {"port", Value(int32_t{24500})},
      {"big", Value(int64_t{1} << 40)},
      {"ratio", Value(0.25)},
      {"ok", Value(true)},
      {"none", Value()},
      {"list", Value(Array{Value(int32_t{1}), Value(Document{{"x", Value("y")}})})},
      {"bin", Value(Binary{0x00, "abc"})},
  };
  auto [bytes, err] = doc.Encode();
  ASSERT_EQ(err, nullptr);
  // nlohmann reads a byte vector, so the string's bytes are copied into one.
  const json decoded = json::from_bson(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_EQ(decoded["host"], "db1");
  EXPECT_EQ(decoded["port"], 24500);
  // 1 << 40 does not fit in 32 bits, so it must have been written as an int64 to read back whole.
  EXPECT_EQ(decoded["big"], int64_t{1} << 40);
  EXPECT_EQ(decoded["ratio"], 0.25);
  EXPECT_EQ(decoded["ok"], true);
  EXPECT_TRUE(decoded["none"].is_null());
  EXPECT_EQ(decoded["list"][0], 1);
  EXPECT_EQ(decoded["list"][1]["x"], "y");
  ASSERT_TRUE(decoded["bin"].is_binary());
  EXPECT_EQ(decoded["bin"].get_binary(), (std::vector<uint8_t>{'a', 'b', 'c'}));
  // The binary subtype must come through as well as the bytes.
  EXPECT_EQ(decoded["bin"].get_binary().subtype(), 0);
}

TEST(BsonValueTest, WeRoundTripWhatNlohmannEncodes) {
  json source = {
      {"text", "t\xc3\xa9xt"},
      {"small", 42},
      {"negative", -7},
      {"wide", int64_t{1} << 40},
      {"real", 3.5},
      {"flag", false},
      {"nothing", nullptr},
      {"nested", {{"list", {1, "two", 3.0, {{"deep", true}}}}, {"empty", json::object()}}},
      {"bytes", json::binary({1, 2, 3}, 0x80)},
  };
  // The kinds checked below are the ones nlohmann chose when encoding, and decoding must keep
  // them.
  const std::vector<uint8_t> encoded = json::to_bson(source);
  const std::string bytes(encoded.begin(), encoded.end());
  auto [doc, err] = Document::Decode(bytes);
  ASSERT_EQ(err, nullptr) << err->Error();
  // Re-encoding bytes from another encoder must give them back exactly.
  EXPECT_EQ(ToHex(doc.Encode().value), ToHex(bytes));
  EXPECT_EQ(doc.Find("small")->kind(), Kind::kInt32);
  EXPECT_EQ(doc.Find("wide")->kind(), Kind::kInt64);
  EXPECT_EQ(doc.GetString("text"), "t\xc3\xa9xt");
  EXPECT_EQ(doc.Find("bytes")->Get<Binary>()->subtype, 0x80);
  // Index 3 of nested.list is the {deep: true} document.
  EXPECT_EQ((*doc.GetDocument("nested")->GetArray("list"))[3].AsDocument()->GetBool("deep"), true);
}

}  // namespace
}  // namespace vexo::bson
