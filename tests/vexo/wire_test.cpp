/*
 * Checks the wire codec byte for byte. Outgoing query, get-more and kill-cursors messages are
 * compared with layouts built by hand from small helpers, and ParseReply is fed replies that
 * ReplyParts assembles field by field. One table damages a good reply in a single way per case and
 * expects a protocol error every time. A seeded random loop piles up edits and requires either a
 * parsed reply with valid documents or a protocol error. The last test pins the password digest
 * and challenge-response key to known answers.
 */
#include "vexo/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>

#include "vexo/bson/builder.h"
#include "vexo/digest.h"
#include "vexo/errors.h"

namespace vexo {
namespace {

// Raw host-order bytes of v, so the expected layouts match the little-endian wire format only on
// little-endian hosts.
std::string Int32Bytes(int32_t v) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &v, 4);
  return out;
}

std::string Int64Bytes(int64_t v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}

// Encoded bytes of a one-field BSON document holding a 32-bit integer; Doc("a", 1) is 12 bytes.
std::string Doc(const char* key, int32_t value) {
  bson::DocumentBuilder builder;
  builder.AppendInt32(key, value);
  return builder.Finish().value;
}

// A reply message assembled by hand, so that tests can make it lie.
struct ReplyParts {
  // Matches the expected id 7 that every test passes to ParseReply; the table changes it to make
  // the parse fail.
  int32_t response_to = 7;
  int32_t op_code = wire::kOpReply;
  int32_t flags = 0;
  int64_t cursor_id = 0;
  std::optional<int32_t> number_returned;  // none: the real count
  std::vector<std::string> documents;
  // Extra bytes after the last document, counted inside the message length.
  std::string trailing;
  // Added to the true total length, so the header can claim more or fewer bytes than are present.
  int32_t length_delta = 0;

  // Body is flags, cursor id, a zero field, the count and the documents, then the header goes in
  // front. Example: two 12-byte documents give a body of 4+8+4+4+24 = 44 bytes, and the header
  // length is 16+44 = 60.
  std::string Build() const {
    std::string body = Int32Bytes(flags) + Int64Bytes(cursor_id) + Int32Bytes(0) +
                       Int32Bytes(number_returned.value_or(static_cast<int32_t>(documents.size())));
    for (const std::string& d : documents) body += d;
    body += trailing;
    int32_t length = static_cast<int32_t>(16 + body.size()) + length_delta;
    // The header's own request id is 99; good replies still parse with it, so only responseTo is
    // matched against the expected id.
    return Int32Bytes(length) + Int32Bytes(99) + Int32Bytes(response_to) + Int32Bytes(op_code) + body;
  }
};

TEST(WireTest, QueryMessageLayout) {
  std::string query = Doc("isMaster", 1);
  std::string projection = Doc("a", 1);
  // Expected bytes: length, request id 42, responseTo 0, op code 2004, the flag value 4, the
  // namespace with its NUL, then 3 and -1 in argument order, then both documents.
  std::string message = wire::QueryMessage(42, wire::kQuerySecondaryOk, "admin.$cmd", 3, -1, query, projection);
  std::string expected = Int32Bytes(static_cast<int32_t>(message.size())) + Int32Bytes(42) + Int32Bytes(0) +
                         Int32Bytes(2004) + Int32Bytes(4) + std::string("admin.$cmd\0", 11) + Int32Bytes(3) +
                         Int32Bytes(-1) + query + projection;
  EXPECT_EQ(message, expected);
}

TEST(WireTest, GetMoreAndKillCursorsLayout) {
  // Length by hand: 16 header + 4 zero field + 18 for the namespace with its NUL + 4 + 8 cursor id
  // = 50.
  EXPECT_EQ(wire::GetMoreMessage(5, "local.oplog.$main", 10, 0x0102030405060708),
            Int32Bytes(16 + 4 + 18 + 4 + 8) + Int32Bytes(5) + Int32Bytes(0) + Int32Bytes(2005) + Int32Bytes(0) +
                std::string("local.oplog.$main\0", 18) + Int32Bytes(10) + Int64Bytes(0x0102030405060708));
  // 16 header + 4 zero field + 4 count + 2 × 8 cursor ids = 40.
  EXPECT_EQ(wire::KillCursorsMessage(6, {11, 12}),
            Int32Bytes(16 + 8 + 16) + Int32Bytes(6) + Int32Bytes(0) + Int32Bytes(2007) + Int32Bytes(0) +
                Int32Bytes(2) + Int64Bytes(11) + Int64Bytes(12));
}

TEST(WireTest, ParsesAGoodReply) {
  ReplyParts parts;
  // The query-failure flag must come back in reply.flags instead of making the parse fail.
  parts.flags = wire::kReplyQueryFailure;
  parts.cursor_id = 77;
  parts.documents = {Doc("a", 1), Doc("b", 2)};
  auto [reply, err] = wire::ParseReply(parts.Build(), 7);
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(reply.flags, wire::kReplyQueryFailure);
  EXPECT_EQ(reply.cursor_id, 77);
  ASSERT_EQ(reply.documents.size(), 2u);
  // Documents keep their raw bytes, so the second equals its own encoding exactly.
  EXPECT_EQ(reply.documents[1].bytes(), Doc("b", 2));
}

TEST(WireTest, BadRepliesAreProtocolErrors) {
  struct Case {
    const char* name;
    std::function<void(ReplyParts&)> spoil;
    std::function<std::string(std::string)> cut;
  };
  // Two bytes shorter than its own declared length.
  std::string truncated_document = Doc("a", 1);
  truncated_document.resize(truncated_document.size() - 2);
  // spoil edits a field before Build and cut rewrites the built bytes. The last two cuts stop
  // inside the 16-byte header or inside the 20 fixed reply fields; the second also rewrites the
  // length to 24, so the header length itself is not what fails.
  const Case cases[] = {
      {"wrong responseTo", [](ReplyParts& p) { p.response_to = 8; }, nullptr},
      {"not a reply", [](ReplyParts& p) { p.op_code = wire::kOpQuery; }, nullptr},
      {"more documents claimed", [](ReplyParts& p) { p.number_returned = 3; }, nullptr},
      {"huge count", [](ReplyParts& p) { p.number_returned = 0x7FFFFFFF; }, nullptr},
      {"negative count", [](ReplyParts& p) { p.number_returned = -5; }, nullptr},
      {"fewer documents claimed", [](ReplyParts& p) { p.number_returned = 1; }, nullptr},
      {"trailing bytes", [](ReplyParts& p) { p.trailing = "xyz"; }, nullptr},
      {"truncated document", [&](ReplyParts& p) { p.documents.back() = truncated_document; }, nullptr},
      {"document length lies",
       [](ReplyParts& p) { p.documents.back().replace(0, 4, Int32Bytes(1000)); }, nullptr},
      {"message length too long", [](ReplyParts& p) { p.length_delta = 10; }, nullptr},
      {"message length too short", [](ReplyParts& p) { p.length_delta = -3; }, nullptr},
      {"below the header", nullptr, [](std::string m) { return m.replace(0, 4, Int32Bytes(15)); }},
      {"above the cap", nullptr, [](std::string m) { return m.replace(0, 4, Int32Bytes(48'000'001)); }},
      {"cut in the header", nullptr, [](std::string m) { return m.substr(0, 10); }},
      {"cut in the fixed fields", nullptr, [](std::string m) { return m.substr(0, 24).replace(0, 4, Int32Bytes(24)); }},
  };
  for (const Case& c : cases) {
    ReplyParts parts;
    parts.documents = {Doc("a", 1), Doc("b", 2)};
    // Every case starts from the same good two-document reply, so each failure comes from that
    // case's single change.
    if (c.spoil) c.spoil(parts);
    std::string message = parts.Build();
    if (c.cut) message = c.cut(message);
    auto [reply, err] = wire::ParseReply(message, 7);
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_TRUE(IsKind(err, ErrorKind::kProtocol)) << c.name << ": " << err->Error();
  }
}

// Random damage to good replies must give a parsed reply or a protocol error, never a crash or a read past the
// buffer (the sanitizer builds watch for those).
TEST(WireTest, MutatedRepliesNeverCrash) {
  // A fixed seed makes any failing round reproducible.
  std::mt19937 random(20240611);
  bson::DocumentBuilder nested;
  // A nested document with a string, an array and a double gives the edits deeper structure to
  // corrupt.
  nested.OpenDocument("outer").AppendString("s", "text").OpenArray("list").AppendInt32(1).AppendDouble(2.5).Close()
      .Close();
  ReplyParts parts;
  parts.documents = {Doc("a", 1), nested.Finish().value, Doc("ok", 1)};
  const std::string good = parts.Build();
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string message = good;
    // One to four edits per round: overwrite a byte, truncate, insert a byte, or overwrite with a
    // random int32.
    int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (random() % 4) {
        case 0: message[random() % message.size()] = static_cast<char>(random()); break;
        case 1: message.resize(random() % message.size()); break;
        case 2: message.insert(random() % (message.size() + 1), 1, static_cast<char>(random())); break;
        case 3: {
          size_t at = random() % message.size();
          std::string value = Int32Bytes(static_cast<int32_t>(random()));
          // Near the end fewer than 4 bytes are replaced by all 4 new ones, so the message grows
          // there.
          message.replace(at, std::min<size_t>(4, message.size() - at), value);
          break;
        }
      }
      // Truncation can leave nothing, and the next modulo by message.size() would then divide by
      // zero.
      if (message.empty()) message = "x";
    }
    auto [reply, err] = wire::ParseReply(message, 7);
    if (err) {
      ASSERT_TRUE(IsKind(err, ErrorKind::kProtocol)) << err->Error();
    } else {
      ++parsed;
      // A reply that parses must hold only documents that pass full validation.
      for (const bson::RawDocument& document : reply.documents) ASSERT_EQ(document.Validate(), nullptr);
    }
  }
  // At least one damaged reply must still parse, or the loop would test only the rejection path.
  EXPECT_GT(parsed, 0);
}

// Known answers chain together: the key comes from a nonce, the user and the digest computed on
// the line before.
TEST(DigestTest, PasswordDigestAndChallengeResponseKey) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  const std::string digest = PasswordDigest("agent", "secret");
  EXPECT_EQ(digest, "e47eb4c2688d179ee28a9cc80b1a99da");
  EXPECT_EQ(ChallengeResponseKey("2375531c32080ae8", "agent", digest), "c96477d075134a70296b7275a703dc02");
}

}  // namespace
}  // namespace vexo
