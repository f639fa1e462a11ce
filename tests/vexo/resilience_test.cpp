// A misbehaving server must never stall or crash the driver: every wait ends by its deadline, a broken
// connection is replaced by the next operation, and bad replies are errors.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/fake_db_server.h"
#include "tests/vexo/driver_test_util.h"
#include "vantrel/clock.h"
#include "vexo/errors.h"
#include "vexo/session.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using bson::Document;
using testing::InfoFor;
using testsupport::FakeReply;

// Copies the value's four bytes in host order; the messages below match the little-endian wire
// order only on a little-endian host.
std::string Int32Bytes(int32_t v) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &v, 4);
  return out;
}

// A reply message with a body of {ok: 1}, spoiled by the callers below.
std::string OkReply(int32_t response_to, int32_t length_delta = 0, int32_t number_returned = 1) {
  std::string document = Document{{"ok", 1.0}}.Encode().value;
  // The body is four zero bytes, eight zero bytes, four zero bytes, the document count and then
  // the document. The document therefore starts at 16 + 20 = 36.
  std::string body = Int32Bytes(0) + std::string(8, '\0') + Int32Bytes(0) + Int32Bytes(number_returned) + document;
  // The header is the total length shifted by length_delta, an id, response_to and the opcode 1.
  return Int32Bytes(static_cast<int32_t>(16 + body.size()) + length_delta) + Int32Bytes(1) +
         Int32Bytes(response_to) + Int32Bytes(1) + body;
}

class ResilienceTest : public ::testing::Test {
 protected:
  testsupport::FakeDbServer server_;
  // Each test dials its own session with the timeout it needs.
  testsupport::FakeDbHost& host_ = server_.AddHost();
};

// The bounds below are loose on purpose: they tell "ended by its deadline" from "stalled", nothing finer.
TEST_F(ResilienceTest, AServerThatNeverAnswersTheHandshakeTimesOutWithinTheDialTimeout) {
  host_.StallHandshake(true);
  vantrel::SteadyTime start = vantrel::SystemClock().Now();
  // The stalled handshake must end as a timeout no earlier than 300 ms and well before 5 s.
  auto [session, err] = Dial(InfoFor(host_, 300ms));
  vantrel::Duration elapsed = vantrel::SystemClock().Now() - start;
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(IsTimeout(err)) << err->Error();
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 5s);
  // The driver closed its side, so the fake sees no open connection.
  EXPECT_TRUE(host_.WaitForOpenConnections(0));
}

TEST_F(ResilienceTest, AHungCommandTimesOutAndTheNextOneUsesANewConnection) {
  auto [session, err] = Dial(InfoFor(host_, 1s));
  ASSERT_EQ(err, nullptr);
  // The first serverStatus hangs, and later ones get the set reply.
  host_.QueueReply("serverStatus", FakeReply::Hang());
  host_.SetReply("serverStatus", FakeReply::Doc(Document{{"ok", 1.0}}));
  Document reply;
  vantrel::Error hung = session->Run("admin", "serverStatus", &reply);
  EXPECT_TRUE(IsTimeout(hung)) << (hung ? hung->Error() : "no error");
  EXPECT_EQ(session->Run("admin", "serverStatus", &reply), nullptr);
  // Two connections are accepted: the dial's, which is dropped after the timeout, and a new one
  // for the retry.
  EXPECT_EQ(host_.AcceptedConnections(), 2u);
  // The timed-out connection was closed by the driver, so the hung server side ends too.
  EXPECT_TRUE(host_.WaitForOpenConnections(1));
}

TEST_F(ResilienceTest, ADroppedConnectionIsHealedByTheNextCommandWithANewLogin) {
  host_.AddUser("admin", "agent", "secret");
  host_.RequireAuth(true);
  DialInfo info = InfoFor(host_);
  info.Username = "agent";
  info.Password = "secret";
  auto [session, err] = Dial(info);
  ASSERT_EQ(err, nullptr) << err->Error();
  SessionPtr copy = session->Copy();
  Document reply;
  ASSERT_EQ(copy->Run("admin", "ping", &reply), nullptr);
  host_.DropConnections();
  // Waiting until the fake has closed them means the next ping cannot reuse a live connection.
  ASSERT_TRUE(host_.WaitForOpenConnections(0));
  EXPECT_EQ(copy->Run("admin", "ping", &reply), nullptr);
  EXPECT_EQ(host_.AcceptedConnections(), 2u);
  // The new connection logs in again, hence a second auth event.
  EXPECT_EQ(host_.AuthEvents().size(), 2u);
}

TEST_F(ResilienceTest, ConnectionsClosedOrResetMidCommandFailThatCommandOnly) {
  auto [session, err] = Dial(InfoFor(host_));
  ASSERT_EQ(err, nullptr);
  host_.SetReply("top", FakeReply::Doc(Document{{"ok", 1.0}}));
  // An orderly close and a reset each fail only that command, as a network error, and the next
  // command succeeds.
  for (FakeReply spoiled : {FakeReply::Close(), FakeReply::Reset()}) {
    host_.QueueReply("top", spoiled);
    Document reply;
    vantrel::Error failed = session->Run("admin", "top", &reply);
    EXPECT_TRUE(IsKind(failed, ErrorKind::kNetwork)) << (failed ? failed->Error() : "no error");
    EXPECT_EQ(session->Run("admin", "top", &reply), nullptr);
  }
}

TEST_F(ResilienceTest, BadRepliesAreProtocolErrorsAndDiscardTheConnection) {
  auto [session, err] = Dial(InfoFor(host_, 1s));
  ASSERT_EQ(err, nullptr);
  host_.SetReply("top", FakeReply::Doc(Document{{"ok", 1.0}}));
  struct Case {
    const char* name;
    std::function<std::string(int32_t)> make;
  };
  // Each case spoils one part of an otherwise valid {ok: 1} reply.
  const Case cases[] = {
      {"wrong responseTo", [](int32_t id) { return OkReply(id + 1); }},
      {"length above the cap",
       [](int32_t id) { return OkReply(id).replace(0, 4, Int32Bytes(48'000'001)); }},
      {"length below a header", [](int32_t id) { return OkReply(id).replace(0, 4, Int32Bytes(3)); }},
      {"lying document count", [](int32_t id) { return OkReply(id, 0, 2); }},
      {"truncated document",
       [](int32_t id) {
         std::string m = OkReply(id);
         m.replace(36, 4, Int32Bytes(100));  // the document claims more than the message holds
         return m;
       }},
      {"not a document at all",
       [](int32_t id) {
         std::string m = OkReply(id);
         // The last byte is the document's closing zero byte; overwriting it leaves no valid
         // document.
         m[m.size() - 1] = 'x';
         return m;
       }},
  };
  for (const Case& c : cases) {
    host_.QueueReply("top", FakeReply::Message(c.make));
    // Taken before the call: one more accepted connection afterwards shows that the bad reply's
    // connection was discarded.
    uint64_t accepted = host_.AcceptedConnections();
    Document reply;
    vantrel::Error failed = session->Run("admin", "top", &reply);
    // ASSERT first, because the next line dereferences failed.
    ASSERT_NE(failed, nullptr) << c.name;
    EXPECT_TRUE(IsKind(failed, ErrorKind::kProtocol)) << c.name << ": " << failed->Error();
    EXPECT_EQ(session->Run("admin", "top", &reply), nullptr) << c.name;
    EXPECT_EQ(host_.AcceptedConnections(), accepted + 1) << c.name;
  }
}

TEST_F(ResilienceTest, AReplyThatStopsHalfwayTimesOut) {
  auto [session, err] = Dial(InfoFor(host_, 1s));
  ASSERT_EQ(err, nullptr);
  // The header promises 100 more bytes than ever come.
  host_.QueueReply("top", FakeReply::Message([](int32_t id) { return OkReply(id, 100); }));
  Document reply;
  vantrel::Error failed = session->Run("admin", "top", &reply);
  EXPECT_TRUE(IsTimeout(failed)) << (failed ? failed->Error() : "no error");
}

TEST_F(ResilienceTest, DelayedRepliesWithinTheTimeoutSucceed) {
  auto [session, err] = Dial(InfoFor(host_, 2s));
  ASSERT_EQ(err, nullptr);
  // A 50 ms delay is well inside the 2 s timeout.
  host_.SetReply("top", FakeReply::Doc(Document{{"ok", 1.0}}).After(50ms));
  Document reply;
  EXPECT_EQ(session->Run("admin", "top", &reply), nullptr);
}

TEST_F(ResilienceTest, ARefusingServerFailsTheOperationUntilItListensAgain) {
  auto [session, err] = Dial(InfoFor(host_));
  ASSERT_EQ(err, nullptr);
  // Refusing new connections and dropping current ones leaves no way to reach the host.
  host_.Refuse(true);
  host_.DropConnections();
  ASSERT_TRUE(host_.WaitForOpenConnections(0));
  Document reply;
  vantrel::Error refused = session->Run("admin", "ping", &reply);
  EXPECT_TRUE(IsKind(refused, ErrorKind::kNetwork)) << (refused ? refused->Error() : "no error");
  host_.Refuse(false);
  // Once the host listens again, the same session recovers.
  EXPECT_EQ(session->Run("admin", "ping", &reply), nullptr);
}

TEST_F(ResilienceTest, ACursorThatNeverDeliversEndsTheWalk) {
  // A batch size of 2 with five documents forces further fetches, and EmptyGetMore answers those
  // with nothing.
  host_.SetBatchSize(2);
  host_.SetCollection("config", "chunks", testing::Numbered(5));
  host_.EmptyGetMore("config", "chunks");
  auto [session, err] = Dial(InfoFor(host_));
  ASSERT_EQ(err, nullptr);
  std::vector<Document> chunks;
  vantrel::Error failed = session->Find("config", "chunks").All(&chunks);
  EXPECT_TRUE(IsKind(failed, ErrorKind::kProtocol)) << (failed ? failed->Error() : "no error");
  // The failed walk must not leave the cursor open on the fake.
  EXPECT_TRUE(host_.WaitForOpenCursors(0));
}

}  // namespace
}  // namespace vexo
