/*
 * Unit tests for AgentLogBatch::Package, which turns records into a BSON body holding a "records"
 * array, and for the processor NewNetLogProcessor builds, which packages a batch, posts it through
 * a FakeServer and logs a Debug line on its console. Record builds records with fixed content so
 * every element can be checked, and Decode parses bodies with the test BSON parser. The fixture's
 * TearDown resets the global log level to Info, because some tests raise it to Debug.
 */
#include "monitoring-agent/components/link/agent_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/agent_log_identity.h"
#include "tests/support/body_decoder.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/fake_server_link.h"
#include "tests/support/payload_fakes.h"

namespace components {
namespace {

namespace bsontype = testsupport::bsontype;
using ::testing::ElementsAre;
using testsupport::AgentLogIdentity;
using testsupport::BsonDocument;
using testsupport::BsonElement;
using testsupport::CapturingAppender;
using testsupport::FakeMarshaler;
using testsupport::FakeServer;

// Timestamp is seconds and nanoseconds: {1500000000, 123456789} becomes created = 1500000000 *
// 1000 + 123456789 / 1000000 = 1500000000123 ms.
vantrel::LogPtr Record(vantrel::Level level, std::string prefix, std::string format, std::vector<vantrel::Arg> args,
                       int64_t line = 10) {
  auto record = std::make_shared<vantrel::Log>();
  record->Prefix = std::move(prefix);
  record->Level = level;
  record->Filename = "monitoring/agent.cpp";
  record->FuncName = "Run";
  record->ErrorCode = 7;
  record->Line = line;
  record->Timestamp = {1500000000, 123456789};
  record->MessageFmt = std::move(format);
  record->Args = std::move(args);
  return record;
}

// Sorting lets tests compare element names without depending on their order in the body.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

BsonDocument Decode(const std::string& body) {
  auto [document, err] = testsupport::ParseBson(body);
  EXPECT_EQ(err, nullptr) << err->Error();
  return document;
}

TEST(AgentLogBatchTest, EachRecordHasItsElevenElements) {
  AgentLogBatch batch;
  batch.logs = {
      Record(vantrel::Level::Warn, "agent", "Assigned %d out of %s", {3, std::string("5")}, 212),
      Record(static_cast<vantrel::Level>(7), "agent.consumers", "100%% done %d", {}, int64_t{1} << 33),
  };
  BasicMarsher marshaler;

  // Package takes the runtime version string, the host name and the marshaler; every record gets
  // the same version and host.
  auto [body, err] = batch.Package("gcc 12.2.0, C++ 202002", "host.example.net", marshaler);

  ASSERT_EQ(err, nullptr) << err->Error();
  const BsonDocument document = Decode(body);
  ASSERT_EQ(document.Names(), std::vector<std::string>{"records"});
  const BsonElement& records = *document.Find("records");
  ASSERT_EQ(records.Type, bsontype::kArray);
  ASSERT_EQ(records.Children.Elements.size(), 2u);

  // The eleven names every record must carry, no more and no fewer.
  const std::vector<std::string> elements = {"levelname",  "msg",      "trace",   "filename",
                                             "threadName", "funcName", "process", "runtimeVersion",
                                             "lineno",     "hostname", "created"};
  for (const BsonElement& record : records.Children.Elements) {
    EXPECT_EQ(Sorted(record.Children.Names()), Sorted(elements));
    for (const std::string& name : elements) {
      const uint8_t type = record.Children.Find(name)->Type;
      if (name == "lineno") {
        // lineno may be stored in either width; later checks pin which width each value gets.
        EXPECT_TRUE(type == bsontype::kInt32 || type == bsontype::kInt64);
      } else if (name == "created") {
        EXPECT_EQ(type, bsontype::kDateTime);
      } else {
        EXPECT_EQ(type, bsontype::kString) << name;
      }
    }
    // These three are always empty strings, even though the record's FuncName is "Run".
    for (const char* empty : {"trace", "funcName", "process"}) EXPECT_EQ(record.Children.Find(empty)->Data, "");
    EXPECT_EQ(record.Children.Find("filename")->Data, "monitoring/agent.cpp");
    EXPECT_EQ(record.Children.Find("runtimeVersion")->Data, "gcc 12.2.0, C++ 202002");
    EXPECT_EQ(record.Children.Find("hostname")->Data, "host.example.net");
    EXPECT_EQ(record.Children.Find("created")->DateMillis(), 1500000000123);
  }
  const BsonDocument& first = records.Children.Elements[0].Children;
  EXPECT_EQ(first.Find("levelname")->Data, "warn");
  EXPECT_EQ(first.Find("msg")->Data, "Assigned 3 out of 5");
  EXPECT_EQ(first.Find("threadName")->Data, "agent");
  EXPECT_EQ(first.Find("lineno")->Type, bsontype::kInt32);
  // 212 fits in 32 bits, so it is stored as Int32.
  EXPECT_EQ(first.Find("lineno")->Int32(), 212);
  const BsonDocument& second = records.Children.Elements[1].Children;
  // An unnamed level is written as "off?".
  EXPECT_EQ(second.Find("levelname")->Data, "off?");
  // "%%" becomes "%", and the %d with no argument renders as "%!d(MISSING)".
  EXPECT_EQ(second.Find("msg")->Data, "100% done %!d(MISSING)");
  EXPECT_EQ(second.Find("threadName")->Data, "agent.consumers");
  EXPECT_EQ(second.Find("lineno")->Type, bsontype::kInt64);
  // 2^33 exceeds the 32-bit range, so it is stored as Int64.
  EXPECT_EQ(second.Find("lineno")->Int64(), int64_t{1} << 33);
}

TEST(AgentLogBatchTest, TheMarshalersErrorComesBackUnchanged) {
  AgentLogBatch batch;
  batch.logs = {Record(vantrel::Level::Info, "agent", "x", {})};
  FakeMarshaler marshaler(1);

  auto [body, err] = batch.Package("v", "h", marshaler);

  // The marshaler's failure comes back as the same error object, with an empty body.
  EXPECT_EQ(err, marshaler.failure());
  EXPECT_EQ(body, "");
}

class NetLogProcessorTest : public ::testing::Test {
 protected:
  void TearDown() override { SetLogLevel(static_cast<int32_t>(vantrel::Level::Info)); }

  // Every processor shares the fixture's hand-off, fake server and console; only the marshaler can
  // vary.
  std::shared_ptr<logProcessor> Processor(std::shared_ptr<Marshaler> marshaler = std::make_shared<BasicMarsher>()) {
    return NewNetLogProcessor(AgentLogIdentity(), settings_, handoff_, server_, std::move(marshaler), console_);
  }

  // With this trailing slash, and without one in the concurrency tests, the posted URL has a
  // single slash before "agentlog".
  ConsumerSettings settings_ = NewConsumerSettings(AgentLogIdentity(), "https://central.example/");
  std::shared_ptr<AsyncLogHandoff> handoff_ = std::make_shared<AsyncLogHandoff>();
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  std::shared_ptr<CapturingAppender> console_ = std::make_shared<CapturingAppender>();
};

TEST_F(NetLogProcessorTest, PostsTheBatchToTheAgentLogUrlWithTheCredentials) {
  // Debug level lets the processor's "Sent ..." message reach the console.
  SetLogLevel(static_cast<int32_t>(vantrel::Level::Debug));
  auto processor = Processor();
  AgentLogBatch batch;
  batch.logs = {Record(vantrel::Level::Info, "agent", "one", {}), Record(vantrel::Level::Error, "agent", "two", {})};

  ASSERT_EQ(processor->Handle(batch), nullptr);

  const std::vector<FakeServer::PostCall> posts = server_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Url, "https://central.example/agentlog/v3/catch/group1?ah=host.example.net&ahs=host&av=" +
                              std::string(kAgentVersion) + "&sk=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(posts[0].GroupId, "group1");
  EXPECT_EQ(posts[0].Key, "api-key");
  EXPECT_EQ(Decode(posts[0].Body).Find("records")->Children.Elements.size(), 2u);
  // One Debug line per successful post, naming the record count.
  EXPECT_THAT(console_->messages(), ElementsAre("Sent 2 agent log messages to Server"));
  EXPECT_EQ(console_->entries()[0].record->Prefix, "netappender");
  EXPECT_EQ(console_->entries()[0].record->Level, vantrel::Level::Debug);
}

TEST_F(NetLogProcessorTest, AnEmptyBatchSendsNothing) {
  // An empty batch returns no error, makes no post and logs nothing.
  EXPECT_EQ(Processor()->Handle(AgentLogBatch{}), nullptr);
  EXPECT_TRUE(server_->Posts().empty());
  EXPECT_TRUE(console_->entries().empty());
}

TEST_F(NetLogProcessorTest, PackagingAndPostErrorsComeBackUnchanged) {
  SetLogLevel(static_cast<int32_t>(vantrel::Level::Debug));
  AgentLogBatch batch;
  batch.logs = {Record(vantrel::Level::Info, "agent", "one", {})};

  auto marshaler = std::make_shared<FakeMarshaler>(1);
  EXPECT_EQ(Processor(marshaler)->Handle(batch), marshaler->failure());
  // A packaging failure stops before any post is made.
  EXPECT_TRUE(server_->Posts().empty());

  const vantrel::Error refused = vantrel::NewError("refused");
  server_->FailPosts(refused);
  EXPECT_EQ(Processor()->Handle(batch), refused);
  // A failed post is still recorded by the fake server, and its error is returned unchanged.
  EXPECT_EQ(server_->Posts().size(), 1u);
  // Even at Debug level no "Sent" line is logged when packaging or posting fails.
  EXPECT_TRUE(console_->entries().empty());
}

TEST_F(NetLogProcessorTest, TheConsoleWritesToStandardErrorOnly) {
  // Without a console argument the processor builds its own default console.
  auto processor =
      NewNetLogProcessor(AgentLogIdentity(), settings_, handoff_, server_, std::make_shared<BasicMarsher>());

  const vantrel::Logger& console = processor->Console();
  EXPECT_EQ(console.Prefix, "netappender");
  ASSERT_EQ(console.Appenders.size(), 1u);
  EXPECT_EQ(console.Appenders[0]->TypeName(), "FileAppender");
  EXPECT_EQ(console.StripDirs, 1);
  EXPECT_EQ(console.TurboFilters.size(), 1u);
  // GetHandoff returns the very hand-off object passed in, not a copy.
  EXPECT_EQ(&processor->GetHandoff(), handoff_.get());
}

}  // namespace
}  // namespace components
