/*
 * Tests that BasicMarsher turns a record type, a free-form bson::Document and a bson::RawDocument
 * into BSON bytes, and reads bytes back into a record or a document. Sample's wire form is set by
 * EncodeFields and DecodeField, which map wire keys to its fields. Expected bytes are built
 * separately with BsonBuilder and compared byte for byte. The failure tests check that errors are
 * StackErrors with a fixed message prefix and call sites, and that a failed encode returns empty
 * bytes.
 */
#include "monitoring-agent/components/link/marshaler.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "tests/support/body_decoder.h"

namespace components {
namespace {

namespace bson = vexo::bson;
using testsupport::BsonBuilder;

// Covers string, 64-bit integer, binary and map fields, so each codec rule in the tests has a
// field to act on.
struct Sample {
  std::string Name;
  int64_t Count = 0;
  int64_t Total = 0;
  bson::Binary Section;
  std::map<std::string, int32_t> Tags;
  std::string Internal;  // no wire name: never encoded
};

void EncodeFields(bson::DocumentBuilder& b, const Sample& s) {
  bson::Put(b, "name", s.Name);
  // PutInt picks the width from the value: 24500 and -2147483648 are written as int32, while
  // 2147483648 is written as int64.
  bson::PutInt(b, "count", s.Count);
  // PutInt64 writes int64 even for small values, as total 0 and 5 show.
  bson::PutInt64(b, "total", s.Total);
  // With kOmitEmpty, an empty Binary or empty map leaves no element at all, so the first case
  // expects no section or tags key.
  bson::Put(b, "section", s.Section, bson::kOmitEmpty);
  bson::Put(b, "tags", s.Tags, bson::kOmitEmpty);
}

vantrel::Error DecodeField(Sample& s, const bson::ElementView& e) {
  if (e.key() == "name") return bson::Read(e, s.Name);
  if (e.key() == "count") return bson::Read(e, s.Count);
  if (e.key() == "total") return bson::Read(e, s.Total);
  if (e.key() == "section") return bson::Read(e, s.Section);
  if (e.key() == "tags") return bson::Read(e, s.Tags);
  // Unknown keys return no error and are skipped, which lets decoding pass over the extra
  // "unknown" element.
  return nullptr;
}

// Gives readable text when the error is not a StackError, so a failed assertion shows what came
// back.
std::string StackMessage(const vantrel::Error& err) {
  auto stack = std::dynamic_pointer_cast<const vantrel::StackError>(err);
  return stack ? stack->Message : "not a StackError: " + (err ? err->Error() : std::string("<nil>"));
}

TEST(MarshalerTest, EncodesRecordsByTheCodecsRules) {
  struct Case {
    const char* name;
    Sample sample;
    std::string expected;
  };
  // The counts sit on both sides of the int32 boundary to pin where PutInt switches width.
  const Case cases[] = {
      {"empty binary omitted, int32 count", Sample{"a", 24500, 5, {}, {}, "secret"},
       BsonBuilder().String("name", "a").Int32("count", 24500).Int64("total", 5).Finish()},
      {"count just above the 32-bit range", Sample{"b", 2147483648LL, 0, {}, {}, ""},
       BsonBuilder().String("name", "b").Int64("count", 2147483648LL).Int64("total", 0).Finish()},
      {"lowest int32 count, binary with bytes", Sample{"c", -2147483648LL, 1, {0, "zz"}, {{"k", 7}}, ""},
       BsonBuilder()
           .String("name", "c")
           .Int32("count", -2147483648)
           .Int64("total", 1)
           .Binary("section", 0, "zz")
           .Document("tags", BsonBuilder().Int32("k", 7).Finish())
           .Finish()},
  };
  BasicMarsher marshaler;
  for (const Case& c : cases) {
    auto [bytes, err] = marshaler.Encode(c.sample);
    ASSERT_EQ(err, nullptr) << c.name;
    EXPECT_EQ(bytes, c.expected) << c.name;
  }
}

TEST(MarshalerTest, EncodesFreeFormAndRawDocuments) {
  BasicMarsher marshaler;
  const std::string expected = BsonBuilder().Int64("uptime", 9).String("host", "h").Finish();

  const bson::Document document{{"uptime", int64_t{9}}, {"host", "h"}};
  auto [from_document, document_err] = marshaler.Encode(document);
  ASSERT_EQ(document_err, nullptr);
  EXPECT_EQ(from_document, expected);

  auto [from_raw, raw_err] = marshaler.Encode(bson::RawDocument(expected));
  ASSERT_EQ(raw_err, nullptr);
  EXPECT_EQ(from_raw, expected);
}

TEST(MarshalerTest, EncodeFailuresAreStackErrorsWithoutBytes) {
  BasicMarsher marshaler;
  // BSON keys are NUL-terminated, so a map key with an embedded NUL cannot be written and the
  // encode must fail.
  Sample nul_key{"x", 1, 1, {}, {{std::string("a\0b", 3), 1}}, ""};
  // Keeping only 7 bytes leaves the document's length prefix larger than the bytes present.
  const bson::RawDocument truncated(BsonBuilder().String("a", "b").Finish().substr(0, 7));

  for (auto [bytes, err] : {marshaler.Encode(nul_key), marshaler.Encode(truncated)}) {
    EXPECT_EQ(bytes, "");
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(StackMessage(err).starts_with("Failure marshalling to BSON: Err: ")) << StackMessage(err);
    EXPECT_GT(StackMessage(err).size(), std::string("Failure marshalling to BSON: Err: ").size());
    ASSERT_NE(err->CallSites(), nullptr);
    EXPECT_FALSE(err->CallSites()->empty());
  }
}

TEST(MarshalerTest, DecodesRecordsAndFreeFormDocuments) {
  BasicMarsher marshaler;
  const std::string bytes = BsonBuilder()
                                .String("name", "n")
                                .Int32("count", 3)
                                .Int64("total", 4)
                                .Bool("unknown", true)
                                .Document("tags", BsonBuilder().Int32("t", 1).Finish())
                                .Finish();
  // These stale values check that decoding does not merge: Section is absent from the bytes yet
  // ends empty, and the old tag is gone.
  Sample sample{"stale", 99, 99, {0, "old"}, {{"old", 1}}, ""};
  ASSERT_EQ(marshaler.Decode(bytes, sample), nullptr);
  EXPECT_EQ(sample.Name, "n");
  EXPECT_EQ(sample.Count, 3);
  EXPECT_EQ(sample.Total, 4);
  EXPECT_TRUE(sample.Section.IsEmpty());
  EXPECT_EQ(sample.Tags, (std::map<std::string, int32_t>{{"t", 1}}));

  bson::Document document;
  ASSERT_EQ(marshaler.Decode(bytes, document), nullptr);
  ASSERT_NE(document.Find("total"), nullptr);
  // Free-form decoding keeps int64 as int64, and re-encoding gives back the exact input, including
  // the unknown boolean.
  EXPECT_EQ(document.Find("total")->kind(), bson::Kind::kInt64);
  auto [again, err] = document.Encode();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(again, bytes);
}

TEST(MarshalerTest, DecodeFailuresAreStackErrors) {
  BasicMarsher marshaler;
  const std::string good = BsonBuilder().String("name", "n").Finish();
  // The inputs are empty, plain text, and a valid document missing its final terminator byte.
  const std::string malformed[] = {"", "not bson", good.substr(0, good.size() - 1)};
  for (const std::string& input : malformed) {
    Sample sample;
    bson::Document document;
    for (vantrel::Error err : {marshaler.Decode(input, sample), marshaler.Decode(input, document)}) {
      ASSERT_NE(err, nullptr) << testing::PrintToString(input);
      EXPECT_TRUE(StackMessage(err).starts_with("Failure unmarshalling BSON: Err: ")) << StackMessage(err);
    }
  }
  Sample sample;
  // A boolean where a string is expected fails, and the message names the key after the prefix.
  vantrel::Error mismatch = marshaler.Decode(BsonBuilder().Bool("name", true).Finish(), sample);
  EXPECT_TRUE(StackMessage(mismatch).starts_with("Failure unmarshalling BSON: Err: name: ")) << StackMessage(mismatch);
}

}  // namespace
}  // namespace components
