// The wire-record pattern: explicit encode and decode functions per record over the codec's field helpers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/vexo/bson_test_util.h"
#include "vexo/bson/bson.h"

namespace vexo::bson {
namespace {

using testing::FromHex;
using testing::ToHex;

// ---- An outgoing record shaped like a payload section ----

struct LogsEntries {
  // Each entry is a kind plus its encoded bytes; the payload test shows such a string value
  // decoding back to its text.
  std::vector<RawValue> entries;
};

// The list is left out when it has no entries, so a LogsEntries with none encodes as {}.
void EncodeFields(DocumentBuilder& b, const LogsEntries& r) { Put(b, "entries", r.entries, kOmitEmpty); }

// The order of the Put calls in EncodeFields sets the key order in the output, as the payload test
// checks.
struct HostSection {
  std::string host;
  // Held as int64 so values past the int32 range still fit; PutInt below picks the width from the
  // value.
  int64_t port = 0;
  // A RawDocument with no bytes is omitted, but one holding {} is written.
  RawDocument build_info;
  // Under kOmitEmpty the list is judged as a whole, so an empty Binary inside a non-empty list is
  // still written.
  std::vector<Binary> statuses;
  std::map<std::string, Document> profiling;
  std::map<std::string, std::vector<RawDocument>> profile_data;
  std::vector<LogsEntries> logs;
  // An unordered map, so its key order in the output is unspecified; the tests use at most one
  // key.
  std::unordered_map<std::string, RawDocument> dbstats;
  // Omitted while it equals a default Binary; a non-zero subtype or any data makes it written.
  Binary section;
};

void EncodeFields(DocumentBuilder& b, const HostSection& r) {
  // host and port carry no kOmitEmpty, so they appear even when empty or zero. IsEmptyRecord still
  // judges a default HostSection empty, and a nested one under kOmitEmpty is dropped.
  Put(b, "host", r.host);
  // The width follows the value: 2147483648, one past the int32 maximum, comes out as int64.
  PutInt(b, "port", r.port);
  Put(b, "buildInfo", r.build_info, kOmitEmpty);
  Put(b, "statuses", r.statuses, kOmitEmpty);
  Put(b, "dbProfiling", r.profiling, kOmitEmpty);
  Put(b, "dbProfileData", r.profile_data, kOmitEmpty);
  Put(b, "logs", r.logs, kOmitEmpty);
  Put(b, "dbstats", r.dbstats, kOmitEmpty);
  Put(b, "section", r.section, kOmitEmpty);
}

// Map keys become document keys, so a key that holds a zero byte makes EncodeRecord fail.
struct HostPing {
  std::map<std::string, HostSection> hosts;
  std::map<std::string, HostSection> munin;
};

void EncodeFields(DocumentBuilder& b, const HostPing& r) {
  Put(b, "hosts", r.hosts, kOmitEmpty);
  // An empty map is dropped, so munin is absent unless it has entries.
  Put(b, "munin", r.munin, kOmitEmpty);
}

// ---- An incoming record shaped like a configuration entry ----

struct Intervals {
  int64_t status = 0;
  int64_t logs = 0;
};

// DecodeField is called once per element. An unknown key returns nullptr, so unknown fields are
// skipped rather than rejected. Read converts the element and returns an error on a kind mismatch.
vantrel::Error DecodeField(Intervals& r, const ElementView& e) {
  if (e.key() == "status") return Read(e, r.status);
  if (e.key() == "logs") return Read(e, r.logs);
  return nullptr;
}

// With both fields zero nothing is written and the record counts as empty, so Put with kOmitEmpty
// drops it; without the flag it is written as {}.
void EncodeFields(DocumentBuilder& b, const Intervals& r) {
  PutInt64(b, "status", r.status, kOmitEmpty);
  PutInt64(b, "logs", r.logs, kOmitEmpty);
}

struct HostEntry {
  std::string host;
  int32_t port = 0;
  bool ssl = false;
  // The optional keeps the cases apart: an absent or null element gives nullopt, and an empty
  // array gives an empty vector.
  std::optional<std::vector<int64_t>> types;
  // An all-zero id counts as empty and is omitted under kOmitEmpty.
  ObjectId pcid;
  Intervals intervals;
  // A default Time is the zero time, which is not the Unix epoch. Only the zero time is omitted;
  // written without the flag it encodes as kZeroTimeUnixMillis.
  Time optime;
  // Integer elements are accepted here as well: an int64 2 decodes as 2.0.
  double ratio = 0;
  std::map<std::string, int64_t> counts;
  // A null pointer is omitted on encode; decoding a document here leaves a non-null pointer to the
  // decoded values.
  std::shared_ptr<const Intervals> override_intervals;
};

// Keys are compared in turn and the first match returns Read's result, so one bad field fails the
// whole record. The error names the field path, for example hosts.0.port.
vantrel::Error DecodeField(HostEntry& r, const ElementView& e) {
  if (e.key() == "host") return Read(e, r.host);
  // port is int32: int64 and integral double elements are accepted when they fit, while fractions
  // and out-of-range values fail.
  if (e.key() == "port") return Read(e, r.port);
  if (e.key() == "ssl") return Read(e, r.ssl);
  // Elements may be int32, int64 or integral double; each is checked on its own, and a bad one is
  // reported with its index in the path.
  if (e.key() == "types") return Read(e, r.types);
  if (e.key() == "pcid") return Read(e, r.pcid);
  if (e.key() == "intervals") return Read(e, r.intervals);
  if (e.key() == "optime") return Read(e, r.optime);
  if (e.key() == "ratio") return Read(e, r.ratio);
  // Values of differing integer widths all go into the same int64 map.
  if (e.key() == "counts") return Read(e, r.counts);
  if (e.key() == "override") return Read(e, r.override_intervals);
  return nullptr;
}

void EncodeFields(DocumentBuilder& b, const HostEntry& r) {
  Put(b, "host", r.host);
  // No kOmitEmpty here, unlike the fields that follow, so port is written even when it is zero.
  Put(b, "port", r.port);
  Put(b, "ssl", r.ssl, kOmitEmpty);
  if (r.types) {  // integers in a list: the record says which width rule applies
    b.OpenArray("types");
    for (int64_t type : *r.types) b.AppendInt(type);
    b.Close();
  }
  Put(b, "pcid", r.pcid, kOmitEmpty);
  Put(b, "intervals", r.intervals, kOmitEmpty);
  Put(b, "optime", r.optime, kOmitEmpty);
  Put(b, "ratio", r.ratio, kOmitEmpty);
  // Only a non-null pointer is written, as the document its target encodes to.
  Put(b, "override", r.override_intervals, kOmitEmpty);
}

struct Registry {
  std::vector<HostEntry> hosts;
};

vantrel::Error DecodeField(Registry& r, const ElementView& e) {
  // Each array element is decoded as a HostEntry through its DecodeField, and the array index
  // becomes part of an error's path.
  if (e.key() == "hosts") return Read(e, r.hosts);
  return nullptr;
}

std::string MustEncode(const auto& record) {
  auto [bytes, err] = EncodeRecord(record);
  // The streamed err->Error() is evaluated only when the expectation fails, that is when err is
  // non-null, so a null err is never dereferenced.
  EXPECT_EQ(err, nullptr) << err->Error();
  return bytes;
}

// Lets a test write a document by hand, for shapes that no record type produces.
std::string MustBuild(const std::function<void(DocumentBuilder&)>& fill) {
  DocumentBuilder b;
  fill(b);
  auto [bytes, err] = b.Finish();
  EXPECT_EQ(err, nullptr) << err->Error();
  return bytes;
}

// ---- Encoding ----

TEST(BsonRecordTest, EmptySectionIsExactlyHostAndPort) {
  HostSection section;
  section.host = "db1";
  section.port = 24500;
  EXPECT_EQ(ToHex(MustEncode(section)), "1d00000002686f737400040000006462310010706f727400b45f000000");
  // host and port are set, so the record is not empty; emptiness is judged by the field values,
  // not by whether a field is written.
  EXPECT_FALSE(IsEmptyRecord(section));
  EXPECT_TRUE(IsEmptyRecord(HostSection{}));
}

TEST(BsonRecordTest, PortJustAboveInt32IsInt64) {
  HostSection section;
  // 2^31, the smallest positive value outside the int32 range.
  section.port = 2147483648;
  auto [doc, err] = Document::Decode(MustEncode(section));
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(doc.Find("port")->kind(), Kind::kInt64);
  EXPECT_EQ(doc.Find("host")->kind(), Kind::kString);  // always present, even empty
}

TEST(BsonRecordTest, PayloadFrameShapes) {
  HostSection section;
  section.host = "h";
  section.port = 1;
  section.build_info = RawDocument(MustBuild([](DocumentBuilder& b) { b.AppendString("version", "2.6.0"); }));
  section.statuses = {Binary{0, "zz"}, Binary{}};  // lists are not filtered element by element
  section.profiling["db"] = Document{{"was", Value(int32_t{0})}};
  section.profile_data["db"] = {RawDocument(FromHex("0500000000"))};
  // A raw string value already in encoded form; the checks below read it back as "x".
  section.logs = {LogsEntries{{RawValue{Kind::kString, FromHex("020000007800")}}}};
  section.dbstats["db"] = RawDocument(FromHex("0500000000"));
  HostPing ping;
  // Only hosts is filled, so munin stays empty and must be missing from the output.
  ping.hosts["h:1"] = section;

  auto [doc, err] = Document::Decode(MustEncode(ping));
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_FALSE(doc.Contains("munin"));
  const Document* out = doc.GetDocument("hosts")->GetDocument("h:1");
  ASSERT_NE(out, nullptr);
  std::vector<std::string> keys;
  for (const Element& element : *out) keys.push_back(element.key);
  // The order follows EncodeFields; section is missing because it still holds a default Binary.
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "buildInfo", "statuses", "dbProfiling", "dbProfileData",
                                            "logs", "dbstats"}));
  EXPECT_EQ(out->GetDocument("buildInfo")->GetString("version"), "2.6.0");
  const Array& statuses = *out->GetArray("statuses");
  ASSERT_EQ(statuses.size(), 2u);
  // The empty Binary at index 1 is kept, because list contents are not filtered.
  EXPECT_EQ(statuses[1].Get<Binary>()->data, "");
  EXPECT_EQ(out->GetDocument("dbProfiling")->GetDocument("db")->Find("was")->kind(), Kind::kInt32);
  EXPECT_EQ(out->GetDocument("dbProfileData")->GetArray("db")->size(), 1u);
  const Value& entry = (*(*out->GetArray("logs"))[0].AsDocument()->GetArray("entries"))[0];
  EXPECT_EQ(entry.AsString(), "x");
  // The raw {} is written even under kOmitEmpty because it has bytes.
  EXPECT_TRUE(out->GetDocument("dbstats")->GetDocument("db")->empty());
}

TEST(BsonRecordTest, OmitEmptyRules) {
  struct Case {
    const char* name;
    std::function<void(DocumentBuilder&)> put;
    bool written;
  };
  // Each case writes a single field f with kOmitEmpty, and written says whether f must appear
  // after decoding.
  const Case cases[] = {
      {"empty text", [](DocumentBuilder& b) { Put(b, "f", "", kOmitEmpty); }, false},
      {"zero int32", [](DocumentBuilder& b) { Put(b, "f", 0, kOmitEmpty); }, false},
      {"zero plain int", [](DocumentBuilder& b) { PutInt(b, "f", 0, kOmitEmpty); }, false},
      {"zero double", [](DocumentBuilder& b) { Put(b, "f", 0.0, kOmitEmpty); }, false},
      {"false", [](DocumentBuilder& b) { Put(b, "f", false, kOmitEmpty); }, false},
      {"zero time", [](DocumentBuilder& b) { Put(b, "f", Time(), kOmitEmpty); }, false},
      {"1970 is not the zero time", [](DocumentBuilder& b) { Put(b, "f", Time::FromUnix(0, 0), kOmitEmpty); }, true},
      {"zero object id", [](DocumentBuilder& b) { Put(b, "f", ObjectId{}, kOmitEmpty); }, false},
      {"empty binary", [](DocumentBuilder& b) { Put(b, "f", Binary{}, kOmitEmpty); }, false},
      {"binary of another subtype",
       [](DocumentBuilder& b) {
         // Subtype 4 with no bytes differs from the default Binary, so it is not treated as empty.
         Put(b, "f", Binary{4, ""}, kOmitEmpty);
       },
       true},
      {"raw document without bytes", [](DocumentBuilder& b) { Put(b, "f", RawDocument(), kOmitEmpty); }, false},
      {"raw {}", [](DocumentBuilder& b) { Put(b, "f", RawDocument(FromHex("0500000000")), kOmitEmpty); }, true},
      {"empty list", [](DocumentBuilder& b) { Put(b, "f", std::vector<std::string>{}, kOmitEmpty); }, false},
      {"empty map", [](DocumentBuilder& b) { Put(b, "f", std::map<std::string, RawDocument>{}, kOmitEmpty); }, false},
      {"empty free-form document", [](DocumentBuilder& b) { Put(b, "f", Document(), kOmitEmpty); }, false},
      {"null value", [](DocumentBuilder& b) { Put(b, "f", Value(), kOmitEmpty); }, false},
      {"absent optional", [](DocumentBuilder& b) { Put(b, "f", std::optional<std::string>(), kOmitEmpty); }, false},
      {"present empty optional list",
       [](DocumentBuilder& b) {
         // A present optional is written even when the list inside it is empty; only absence
         // counts as empty.
         Put(b, "f", std::optional<std::vector<std::string>>(std::vector<std::string>{}), kOmitEmpty);
       },
       true},
      {"absent reference", [](DocumentBuilder& b) { Put(b, "f", std::shared_ptr<const Intervals>(), kOmitEmpty); },
       false},
      {"nested record all empty", [](DocumentBuilder& b) { Put(b, "f", Intervals{}, kOmitEmpty); }, false},
      {"nested record with one field",
       [](DocumentBuilder& b) {
         // Intervals{0, 5}: status 0 is dropped and logs 5 is kept, so the nested record is not
         // empty.
         Put(b, "f", Intervals{0, 5}, kOmitEmpty);
       },
       true},
      {"nested record whose always-written fields are empty",
       [](DocumentBuilder& b) { Put(b, "f", HostSection{}, kOmitEmpty); }, false},
      {"nested record holding only a binary with bytes",
       [](DocumentBuilder& b) {
         HostSection section;
         // A binary with bytes makes the whole section non-empty, even though host and port keep
         // their defaults.
         section.section = Binary{0, "x"};
         Put(b, "f", section, kOmitEmpty);
       },
       true},
      {"map holding an empty record (maps are not filtered)",
       [](DocumentBuilder& b) {
         // The map has one entry, so it is written, and its empty Intervals value is written as {}
         // instead of being dropped.
         Put(b, "f", std::map<std::string, Intervals>{{"k", Intervals{}}}, kOmitEmpty);
       },
       true},
  };
  for (const Case& c : cases) {
    // Decoding the finished bytes checks what actually reached the output, not what the builder
    // was told.
    auto [doc, err] = Document::Decode(MustBuild(c.put));
    ASSERT_EQ(err, nullptr) << c.name;
    EXPECT_EQ(doc.Contains("f"), c.written) << c.name;
  }
}

TEST(BsonRecordTest, AlwaysWrittenEmptyValues) {
  const std::string bytes = MustBuild([](DocumentBuilder& b) {
    // Without kOmitEmpty an absent optional writes null, an empty record writes {}, an empty list
    // writes [] and the zero time writes its fixed millisecond value.
    Put(b, "absent", std::optional<std::string>());
    Put(b, "nested", Intervals{});
    Put(b, "list", std::vector<int32_t>{});
    Put(b, "time", Time());
  });
  auto [doc, err] = Document::Decode(bytes);
  ASSERT_EQ(err, nullptr);
  EXPECT_TRUE(doc.Find("absent")->IsNull());
  EXPECT_TRUE(doc.GetDocument("nested")->empty());
  EXPECT_TRUE(doc.GetArray("list")->empty());
  EXPECT_EQ(doc.Find("time")->Get<DateTime>()->millis, kZeroTimeUnixMillis);
}

TEST(BsonRecordTest, MapKeyWithZeroByteFailsTheEncoding) {
  HostPing ping;
  // Building the string with an explicit length keeps the zero byte, where a plain literal would
  // end at it.
  ping.hosts[std::string("a\0b", 3)] = HostSection{};
  auto [bytes, err] = EncodeRecord(ping);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Error().find("zero byte"), std::string::npos) << err->Error();
}

// ---- Decoding ----

std::string SampleEntry() {
  // Mixes kinds on purpose: types holds int32, int64 and a double, ratio is an int64, counts mixes
  // widths, and intervals and the top level carry keys that DecodeField ignores.
  return MustBuild([](DocumentBuilder& b) {
    b.AppendString("host", "db1").AppendInt32("port", 24500).AppendBool("ssl", true);
    b.OpenArray("types").AppendInt32(3).AppendInt64(9).AppendDouble(16.0).Close();
    b.AppendObjectId("pcid", *ObjectId::FromHex("0123456789abcdef01234567"));
    b.OpenDocument("intervals").AppendInt32("status", 10000).AppendString("unknown", "x").Close();
    b.AppendDateTime("optime", DateTime{1500000000123});
    b.AppendInt64("ratio", 2);
    b.OpenDocument("counts").AppendInt32("a", 1).AppendInt64("b", 2).Close();
    b.OpenDocument("override").AppendInt64("logs", 5).Close();
    b.AppendRegex("ignored", Regex{"x", ""});
  });
}

TEST(BsonRecordTest, DecodesEveryFieldKind) {
  HostEntry entry;
  ASSERT_EQ(DecodeRecord(SampleEntry(), entry), nullptr);
  EXPECT_EQ(entry.host, "db1");
  EXPECT_EQ(entry.port, 24500);
  EXPECT_TRUE(entry.ssl);
  ASSERT_TRUE(entry.types.has_value());
  EXPECT_EQ(*entry.types, (std::vector<int64_t>{3, 9, 16}));
  EXPECT_EQ(entry.pcid.Hex(), "0123456789abcdef01234567");
  EXPECT_EQ(entry.intervals.status, 10000);
  EXPECT_EQ(entry.optime.UnixMillis(), 1500000000123);
  // The int64 element 2 was converted to double.
  EXPECT_EQ(entry.ratio, 2.0);
  EXPECT_EQ(entry.counts, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));
  ASSERT_NE(entry.override_intervals, nullptr);
  EXPECT_EQ(entry.override_intervals->logs, 5);
}

TEST(BsonRecordTest, DecodingResetsTheRecordFirst) {
  HostEntry entry;
  ASSERT_EQ(DecodeRecord(SampleEntry(), entry), nullptr);
  // The second input holds only host, so every other field must be back at its default rather than
  // left over from the first decode.
  ASSERT_EQ(DecodeRecord(MustBuild([](DocumentBuilder& b) { b.AppendString("host", "db2"); }), entry), nullptr);
  EXPECT_EQ(entry.host, "db2");
  EXPECT_EQ(entry.port, 0);
  EXPECT_FALSE(entry.ssl);
  EXPECT_FALSE(entry.types.has_value());
  EXPECT_TRUE(entry.pcid.IsZero());
  EXPECT_EQ(entry.intervals.status, 0);
  EXPECT_TRUE(entry.optime.IsZero());
  EXPECT_TRUE(entry.counts.empty());
  EXPECT_EQ(entry.override_intervals, nullptr);
}

TEST(BsonRecordTest, AbsentEmptyAndNullListsStayApart) {
  HostEntry entry;
  // An empty array gives a present but empty list.
  ASSERT_EQ(DecodeRecord(MustBuild([](DocumentBuilder& b) { b.OpenArray("types").Close(); }), entry), nullptr);
  ASSERT_TRUE(entry.types.has_value());
  EXPECT_TRUE(entry.types->empty());
  // Null gives nullopt even though the previous decode left an empty list.
  ASSERT_EQ(DecodeRecord(MustBuild([](DocumentBuilder& b) { b.AppendNull("types"); }), entry), nullptr);
  EXPECT_FALSE(entry.types.has_value());
  // With types absent the result is also nullopt, because the record is reset before decoding.
  ASSERT_EQ(DecodeRecord(MustBuild([](DocumentBuilder& b) { b.AppendInt32("port", 1); }), entry), nullptr);
  EXPECT_FALSE(entry.types.has_value());
}

TEST(BsonRecordTest, NullReadsAsAbsent) {
  HostEntry entry;
  const std::string bytes = MustBuild([](DocumentBuilder& b) {
    // Null for a string, an int, a bool, a nested record and a time each leaves the default value
    // and raises no error.
    b.AppendNull("host").AppendNull("port").AppendNull("ssl").AppendNull("intervals").AppendNull("optime");
  });
  ASSERT_EQ(DecodeRecord(bytes, entry), nullptr);
  EXPECT_EQ(entry.host, "");
  EXPECT_EQ(entry.port, 0);
  EXPECT_TRUE(entry.optime.IsZero());
}

TEST(BsonRecordTest, IntegerFieldsAcceptEveryIntegerEncoding) {
  struct Case {
    std::function<void(DocumentBuilder&)> port;
    int32_t expected;
  };
  const Case cases[] = {
      {[](DocumentBuilder& b) { b.AppendInt32("port", 24500); }, 24500},
      {[](DocumentBuilder& b) { b.AppendInt64("port", 24500); }, 24500},
      {[](DocumentBuilder& b) { b.AppendDouble("port", 24500.0); }, 24500},
      {[](DocumentBuilder& b) { b.AppendDouble("port", -0.0); }, 0},
  };
  for (const Case& c : cases) {
    HostEntry entry;
    ASSERT_EQ(DecodeRecord(MustBuild(c.port), entry), nullptr);
    EXPECT_EQ(entry.port, c.expected);
  }
}

TEST(BsonRecordTest, MismatchFailsTheWholeDecodeWithThePath) {
  struct Case {
    const char* name;
    std::function<void(DocumentBuilder&)> fill;
    const char* error;
  };
  const Case cases[] = {
      {"ssl: 1", [](DocumentBuilder& b) { b.AppendInt32("ssl", 1); }, "hosts.0.ssl: cannot decode int32 into bool"},
      {"fractional port", [](DocumentBuilder& b) { b.AppendDouble("port", 1.5); },
       "hosts.0.port: double value 1.5 is not an integer that fits int32"},
      {"port beyond int32", [](DocumentBuilder& b) { b.AppendInt64("port", 1LL << 31); },
       "hosts.0.port: int64 value 2147483648 does not fit int32"},
      {"text port", [](DocumentBuilder& b) { b.AppendString("port", "24500"); },
       "hosts.0.port: cannot decode string into int32"},
      {"type list of text", [](DocumentBuilder& b) { b.OpenArray("types").AppendString("x").Close(); },
       "hosts.0.types.0: cannot decode string into int64"},
      {"intervals as a number", [](DocumentBuilder& b) { b.AppendInt32("intervals", 5); },
       "hosts.0.intervals: cannot decode int32 into document"},
      {"nested interval as text",
       [](DocumentBuilder& b) { b.OpenDocument("intervals").AppendString("logs", "x").Close(); },
       "hosts.0.intervals.logs: cannot decode string into int64"},
      {"date as a number", [](DocumentBuilder& b) { b.AppendInt64("optime", 5); },
       "hosts.0.optime: cannot decode int64 into time"},
      {"huge double for int64",
       [](DocumentBuilder& b) {
         // ratio 1e300 is a valid double, so the first failure is logs: 9.3e18 is above int64's
         // maximum of about 9.22e18.
         b.AppendDouble("ratio", 1e300).OpenDocument("intervals").AppendDouble("logs", 9.3e18).Close();
       },
       "hosts.0.intervals.logs: double value"},
  };
  for (const Case& c : cases) {
    const std::string bytes = MustBuild([&](DocumentBuilder& b) {
      // Each case is wrapped as the first element of a hosts array, so every error path starts
      // with hosts.0.
      b.OpenArray("hosts").OpenDocument();
      c.fill(b);
      b.Close().Close();
    });
    Registry registry;
    vantrel::Error err = DecodeRecord(bytes, registry);
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_NE(err->Error().find(c.error), std::string::npos) << c.name << ": " << err->Error();
    // Field mismatches come back typed as DecodeError, not only as message text.
    EXPECT_NE(std::dynamic_pointer_cast<const DecodeError>(err), nullptr) << c.name;
  }
}

TEST(BsonRecordTest, CorruptInputFailsBeforeAnyFieldIsRead) {
  std::string bytes = SampleEntry();
  bytes[bytes.size() - 2] = 0x7a;  // the last element's options string loses its terminator
  HostEntry entry;
  entry.host = "kept?";
  EXPECT_NE(DecodeRecord(bytes, entry), nullptr);
  // host held text before and is empty after the failed decode: the record is reset, the bad bytes
  // are rejected, and no field is filled.
  EXPECT_EQ(entry.host, "");
  // A 20-byte cut of the same input also fails, on its outer frame.
  EXPECT_NE(DecodeRecord(bytes.substr(0, 20), entry), nullptr);
}

TEST(BsonRecordTest, EncodedRecordDecodesBack) {
  HostEntry entry;
  ASSERT_EQ(DecodeRecord(SampleEntry(), entry), nullptr);
  HostEntry again;
  // The entry decoded from the sample is re-encoded and decoded again, and the checked fields must
  // come through unchanged.
  ASSERT_EQ(DecodeRecord(MustEncode(entry), again), nullptr);
  EXPECT_EQ(again.host, entry.host);
  EXPECT_EQ(again.port, entry.port);
  EXPECT_EQ(again.types, entry.types);
  EXPECT_EQ(again.pcid, entry.pcid);
  EXPECT_EQ(again.intervals.status, entry.intervals.status);
  EXPECT_EQ(again.optime, entry.optime);
  // The override survives the round trip as a non-null pointer that still holds logs 5.
  EXPECT_EQ(again.override_intervals->logs, 5);
}

}  // namespace
}  // namespace vexo::bson
