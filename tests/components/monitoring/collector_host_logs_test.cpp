// The host-log kind: which lines of each getLog reply are sent, what is asked of the server and what its failures
// give, and the body as an independent decoder reads it.
#include "monitoring-agent/components/monitoring/collector_host_logs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/body_decoder.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/collector_kind_fixture.h"
#include "tests/support/fake_db_server.h"
#include "tests/support/payload_fakes.h"

namespace components {
namespace {

namespace bson = vexo::bson;
using testsupport::FakeReply;

// Wraps one text as a raw BSON string value; the filter compares lines by these raw bytes, so a
// text and a non-string with the same look never match.
bson::RawValue Line(const std::string& text) { return bson::Value(text).ToRaw().value; }

// Keeps the order of the texts, since the filter's place and the sent lines both depend on
// position.
std::vector<bson::RawValue> Lines(const std::vector<std::string>& texts) {
  std::vector<bson::RawValue> lines;
  for (const std::string& text : texts) lines.push_back(Line(text));
  return lines;
}

// The total only reaches the filter's debug message; nothing in these steps depends on it, so it
// defaults to 0.
GetLogsGlobal Reply(const std::vector<std::string>& texts, int64_t total = 0) {
  GetLogsGlobal reply;
  reply.Log = Lines(texts);
  reply.TotalLinesWritten = total;
  return reply;
}

// Each reply is searched from its end for the newest line of the last non-empty reply, and only
// what follows the match is sent; in the last step the search meets G, then E, then F at index 1,
// so E and G go out.
TEST(LastStatementHostLogsFilter, SendsOnlyTheLinesAfterThePreviousNewestLine) {
  const struct {
    std::vector<std::string> reply;
    std::vector<std::string> sent;
  } steps[] = {
      {{"A", "B", "C"}, {}},                   // the first reply only marks the place
      {{"A", "B", "C", "D", "E"}, {"D", "E"}},  // what came after C
      {{"A", "B", "C", "D", "E"}, {}},          // nothing new
      {{}, {}},                                 // an empty reply keeps the place (E)
      {{"D", "E", "F"}, {"F"}},                 // so this is filtered against E
      {{"E", "F", "E", "G"}, {"E", "G"}},       // after F, whatever the lines
  };
  auto appender = std::make_shared<testsupport::CapturingAppender>();
  lastStatementHostLogsFilter filter(testsupport::CapturingLogger(appender));
  for (size_t i = 0; i < std::size(steps); ++i) {
    // The step index names which row failed, since the filter's place carries over from row to
    // row.
    EXPECT_EQ(filter.Filter(Reply(steps[i].reply)), Lines(steps[i].sent)) << "step " << i;
  }

  // The newest line occurs twice: the search from the newest line down stops at the newer one.
  lastStatementHostLogsFilter twice(testsupport::CapturingLogger(appender));
  // Marks E as the place and sends nothing, as any first reply does.
  EXPECT_TRUE(twice.Filter(Reply({"C", "D", "E"})).empty());
  // Searching back from G meets the E at index 2 before the one at index 0, so only G follows.
  EXPECT_EQ(twice.Filter(Reply({"E", "F", "E", "G"})), Lines({"G"}));
  // A reply that no longer holds the place (the buffer moved past it, or the server restarted) is sent whole.
  EXPECT_EQ(twice.Filter(Reply({"restart 1", "restart 2"})), Lines({"restart 1", "restart 2"}));
  // The whole reply sent before made "restart 2" the place; it is found at index 1, so only
  // "restart 3" is new.
  EXPECT_EQ(twice.Filter(Reply({"restart 1", "restart 2", "restart 3"})), Lines({"restart 3"}));
}

// The first reply ends with the integer 1, so that integer, not the text "1" before it, becomes
// the place.
TEST(LastStatementHostLogsFilter, MatchesLinesByTheirBytesTypeIncludedAndSaysWhatItKept) {
  auto appender = std::make_shared<testsupport::CapturingAppender>();
  lastStatementHostLogsFilter filter(testsupport::CapturingLogger(appender));
  GetLogsGlobal first;
  first.Log = {Line("1"), bson::Value(int32_t{1}).ToRaw().value};
  EXPECT_TRUE(filter.Filter(first).empty());
  // The text "1" is not the integer 1: only the line after the integer is new.
  GetLogsGlobal second;
  // A total above 32 bits shows in the debug message unchanged.
  second.TotalLinesWritten = int64_t{5'000'000'000};
  second.Log = {Line("1"), bson::Value(int32_t{1}).ToRaw().value, Line("1"), Line("x")};
  EXPECT_EQ(filter.Filter(second), (std::vector<bson::RawValue>{Line("1"), Line("x")}));
  // The first reply logs nothing: there was no place to filter against.
  EXPECT_EQ(testsupport::LeveledMessages(*appender),
            (std::vector<std::string>{"debug Filtering 4 host logs with 5000000000 total lines written from 2:4"}));
}

// One fake host acting as a standalone server whose log holds three start-up lines; each
// collection reads that log through a session context.
class HostLogsCollectableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The preset must be applied before the context is opened so the session sees a standalone
    // server with its log.
    host_.ActAs(preset_);
    context_ = testsupport::ContextOn(host_);
    ASSERT_NE(context_, nullptr);
  }

  // With filtered false no filter is passed, so each reply goes out whole; the filter and the
  // collectable share one logger so their messages land in one appender.
  HostLogsCollectable Collectable(bool filtered = true) {
    vantrel::Logger logger = testsupport::CapturingLogger(appender_);
    std::unique_ptr<HostLogsFilter> filter;
    if (filtered) filter = std::make_unique<lastStatementHostLogsFilter>(logger);
    return HostLogsCollectable(testsupport::HostRecordOf(host_), std::move(filter), logger);
  }

  // The lines of a collection that succeeded.
  std::vector<bson::RawValue> Collect(HostLogsCollectable& collectable) {
    auto [payload, err] = collectable.Collect(context_);
    // gtest builds the streamed message only on failure, so Error() is called only when err is not
    // null.
    EXPECT_EQ(err, nullptr) << err->Error();
    auto logs = std::dynamic_pointer_cast<HostLogs>(payload);
    // A payload of another kind yields no lines, so the caller's comparison fails instead of
    // dereferencing null.
    if (!logs) return {};
    EXPECT_EQ(logs->hostnameAndPort, "127.0.0.1:" + std::to_string(host_.Port()));
    EXPECT_EQ(logs->hostname, "127.0.0.1");
    EXPECT_EQ(logs->port, host_.Port());
    return logs->Lines;
  }

  // The fake log's lines from index `from` on, as the collector should send them; `from` must not
  // exceed the log's length.
  std::vector<bson::RawValue> LogLines(size_t from) {
    std::vector<std::string> all = log_->Lines();
    return Lines(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()));
  }

  // Members initialize in declaration order: host_ needs server_, and log_ needs preset_, so these
  // declarations must stay in this order.
  testsupport::FakeDbServer server_;
  testsupport::FakeDbHost& host_ = server_.AddHost();
  const testsupport::FakeServerPreset preset_ = testsupport::PresetFor(testsupport::FakeServerKind::kStandalone);
  // Three start-up lines at first.
  const std::shared_ptr<testsupport::FakeServerLog> log_ = preset_.log;
  SessionContextPtr context_;
  std::shared_ptr<testsupport::CapturingAppender> appender_ = std::make_shared<testsupport::CapturingAppender>();
};

TEST_F(HostLogsCollectableTest, AsksGetLogGlobalOnAdminAndSendsWhatCameSinceTheLastRead) {
  HostLogsCollectable collectable = Collectable();
  // Requests made while opening the context are excluded, so only the collection's own command is
  // counted.
  const size_t marker = host_.Requests().size();
  // The first collection only marks the place after the three start-up lines.
  EXPECT_TRUE(Collect(collectable).empty());
  EXPECT_EQ(testsupport::CommandsSince(host_, marker), (std::vector<std::string>{"admin.getLog"}));
  EXPECT_EQ(host_.Commands("getLog").back().document.bytes(),
            (bson::Document{{"getLog", "global"}}.Encode().value));

  log_->WriteLines(2);
  // Two new lines sit at indexes 3 and 4 of the log.
  EXPECT_EQ(Collect(collectable), LogLines(3));
  EXPECT_TRUE(Collect(collectable).empty());
  // A counter past 32 bits reads as well.
  log_->CountAs64Bit(true);
  log_->WriteLines(1);
  // The one new line is at index 5.
  EXPECT_EQ(Collect(collectable), LogLines(5));
  // After a restart the counter starts again and the old place is gone: every line since the restart is new.
  log_->Restart();
  log_->WriteLines(4);
  EXPECT_EQ(Collect(collectable), LogLines(0));
  log_->WriteLines(1);
  EXPECT_EQ(Collect(collectable), LogLines(4));

  EXPECT_EQ(collectable.Name(), "host log sampling");
  Intervals intervals;
  intervals.HostLogs = 30000;
  intervals.Profiler = 60000;
  // The HostLogs interval is read from the host's record; the Profiler value is there to show it
  // is not used.
  EXPECT_EQ(collectable.Interval(testsupport::HostRecordOf(host_, intervals)), 30000);
}

// Each collection logs how many entries it received, and the same three start-up lines are sent
// both times.
TEST_F(HostLogsCollectableTest, WithoutAFilterEveryLineOfEachReplyIsSent) {
  HostLogsCollectable collectable = Collectable(false);
  EXPECT_EQ(Collect(collectable).size(), 3u);
  EXPECT_EQ(Collect(collectable).size(), 3u);
  EXPECT_EQ(testsupport::LeveledMessages(*appender_),
            (std::vector<std::string>{"debug Received 3 entries", "debug Received 3 entries"}));
}

// Each failure goes through a queued reply that replaces one normal getLog answer, so the line
// written in that round is not seen until a good read.
TEST_F(HostLogsCollectableTest, AFailedReadIsAStackErrorAndKeepsThePlace) {
  HostLogsCollectable collectable = Collectable();
  EXPECT_TRUE(Collect(collectable).empty());

  const struct {
    FakeReply reply;
    std::string cause;
  } failures[] = {
      {FakeReply::Failure("no such cmd: getLog", 59), "no such cmd: getLog"},
      {FakeReply::Doc(bson::Document{{"log", "not a list"}, {"ok", 1.0}}), "log: cannot decode string into list"},
  };
  // A server error and an undecodable log field are both wrapped in the same StackError text
  // around the cause, with no payload.
  for (const auto& failure : failures) {
    host_.QueueReply("getLog", failure.reply);
    log_->WriteLines(1);
    auto [payload, err] = collectable.Collect(context_);
    EXPECT_EQ(payload, nullptr);
    // ASSERT inside the loop stops the test at once rather than checking the message of an error
    // of another kind.
    ASSERT_NE(std::dynamic_pointer_cast<const vantrel::StackError>(err), nullptr) << testsupport::MessageOf(err);
    EXPECT_EQ(testsupport::MessageOf(err), "Failure during log sampling on getLog:global. Err: `" + failure.cause + "`");
  }
  // The lines written while reads failed come with the next good read.
  EXPECT_EQ(Collect(collectable), LogLines(3));
}

// A null line is matched by its raw bytes like any other line, so it can serve as the place.
TEST_F(HostLogsCollectableTest, ANullLineKeepsItsTypeSoItCanMarkThePlace) {
  HostLogsCollectable collectable = Collectable();
  const bson::RawValue null = bson::Value().ToRaw().value;
  // The place becomes the trailing null.
  host_.QueueReply("getLog", FakeReply::Doc(bson::Document{{"log", bson::Array{"a", bson::Value()}}, {"ok", 1.0}}));
  EXPECT_TRUE(Collect(collectable).empty());
  host_.QueueReply("getLog",
                   FakeReply::Doc(bson::Document{{"log", bson::Array{"a", bson::Value(), "b", bson::Value()}},
                                                 {"ok", 1.0}}));
  // The search back from the end meets the null at index 3 first, so nothing follows.
  EXPECT_EQ(Collect(collectable), (std::vector<bson::RawValue>{}));
  host_.QueueReply("getLog", FakeReply::Doc(bson::Document{{"log", bson::Array{bson::Value(), "c", bson::Value(), "d"}},
                                                           {"ok", 1.0}}));
  // Searching back passes d and stops at the null at index 2, so only d is new.
  EXPECT_EQ(Collect(collectable), (std::vector<bson::RawValue>{Line("d")}));
  host_.QueueReply("getLog", FakeReply::Doc(bson::Document{{"log", bson::Array{"d", bson::Value()}}, {"ok", 1.0}}));
  // d, at index 0, is the place, so only the trailing null is sent, keeping its null type.
  EXPECT_EQ(Collect(collectable), (std::vector<bson::RawValue>{null}));
}

// The body decodes as one compressed document keyed by host:port, holding host, an int32 port, and
// a one-element logs array whose entries keep line order and types.
TEST(HostLogs, TheBodyIsTheWholeCompressedHostDocumentWithTheLinesInOrder) {
  std::vector<bson::RawValue> lines = Lines({"first line", "second line"});
  lines.push_back(bson::Value().ToRaw().value);
  HostLogs logs("db1.example:24500", "db1.example", 24500, lines);
  EXPECT_FALSE(logs.Empty());
  // A HostLogs with no lines counts as empty.
  EXPECT_TRUE(HostLogs("db1.example:24500", "db1.example", 24500, {}).Empty());
  BasicMarsher marshaler;
  testsupport::FakeCompressor compressor;
  auto [body, err] = logs.Package(marshaler, compressor);
  ASSERT_EQ(err, nullptr) << err->Error();
  auto [decoded, decodeErr] = testsupport::DecodeBody(body);
  ASSERT_EQ(decodeErr, nullptr) << decodeErr->Error();
  EXPECT_EQ(decoded.Kind, testsupport::BodyKind::WholeCompressed);
  const testsupport::BsonDocument& ping = decoded.Document;
  EXPECT_EQ(ping.Names(), (std::vector<std::string>{"hosts"}));
  ASSERT_EQ(ping.Find("hosts")->Children.Names(), (std::vector<std::string>{"db1.example:24500"}));
  const testsupport::BsonElement* section = &ping.Find("hosts")->Children.Elements[0];
  EXPECT_EQ(section->Children.Names(), (std::vector<std::string>{"host", "port", "logs"})) << ping.Describe();
  EXPECT_EQ(section->Children.Find("host")->Data, "db1.example");
  EXPECT_EQ(section->Children.Find("port")->Type, testsupport::bsontype::kInt32);
  EXPECT_EQ(section->Children.Find("port")->Int32(), 24500);
  const testsupport::BsonElement* logsList = section->Children.Find("logs");
  ASSERT_EQ(logsList->Type, testsupport::bsontype::kArray);
  // The logs array always holds a single document here, with all lines under its entries field.
  ASSERT_EQ(logsList->Children.Elements.size(), 1u);
  const testsupport::BsonDocument& entries = logsList->Children.Elements[0].Children;
  EXPECT_EQ(entries.Names(), (std::vector<std::string>{"entries"}));
  const std::vector<testsupport::BsonElement>& posted = entries.Find("entries")->Children.Elements;
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].Type, testsupport::bsontype::kString);
  EXPECT_EQ(posted[0].Data, "first line");
  EXPECT_EQ(posted[1].Data, "second line");
  EXPECT_EQ(posted[2].Type, testsupport::bsontype::kNull);

  EXPECT_EQ(logs.Url(testsupport::PostingSettings()), testsupport::PostingSettings().HostLogsUrl());
  EXPECT_EQ(logs.TypeName(), "*components.HostLogs");

  // A compressor failure is returned as is, and the body is left empty.
  testsupport::FakeCompressor failing(1);
  auto [none, failure] = logs.Package(marshaler, failing);
  EXPECT_EQ(failure, failing.failure());
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace components
