// Top against the fake database server: the command sent to admin, the reply kept byte for byte, the failure
// text, and the body.
#include "monitoring-agent/components/monitoring/collector_top.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/body_decoder.h"
#include "tests/support/fake_db_context.h"
#include "tests/support/payload_fakes.h"

namespace components {
namespace {

using testsupport::Encoded;
using testsupport::FakeReply;
using testsupport::MessageOf;
namespace bson = vexo::bson;

// Each test in this fixture collects from a fake host that answers as a secondary. Unless a test
// overrides the reply with SetReply, the reply is the preset's, and TopReply(preset_) rebuilds it
// for comparison.
class TopTest : public ::testing::Test {
 protected:
  // Runs before every test, so Collect reaches a host that already answers as the preset.
  void SetUp() override { fake_.ActAs(preset_); }
  // Builds a new collectable on the fixture's record for each call and collects through a context
  // over the fake host. Tests unpack the result as a payload and error pair.
  vantrel::Result<std::shared_ptr<Packageable>> Collect() {
    TopCollectable collectable(record_, vantrel::Logger());
    return collectable.Collect(testsupport::FakeDbContext(fake_));
  }

  testsupport::FakeDbServer server_;
  // Declaration order matters: fake_ refers to server_, and preset_ and record_ are built from
  // fake_, so each must follow what it uses.
  testsupport::FakeDbHost& fake_ = server_.AddHost();
  testsupport::FakeServerPreset preset_ = testsupport::PresetFor(testsupport::FakeServerKind::kSecondary);
  std::shared_ptr<Host> record_ = testsupport::FakeDbHostRecord(fake_);
};

TEST_F(TopTest, SendsTopToAdminAndKeepsTheWholeReply) {
  auto [payload, err] = Collect();
  ASSERT_EQ(err, nullptr) << err->Error();
  const std::vector<testsupport::FakeRequest> commands = fake_.Commands("top");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].database, "admin");
  // Encoded bytes are compared, so the command must hold only the top field, and it must be an
  // int32.
  EXPECT_EQ(commands[0].document.bytes(), Encoded(bson::Document{{"top", int32_t{1}}}));

  auto top = std::dynamic_pointer_cast<Top>(payload);
  ASSERT_NE(top, nullptr);
  EXPECT_FALSE(top->Empty());
  EXPECT_EQ(top->hostnameAndPort, "127.0.0.1:" + std::to_string(fake_.Port()));
  EXPECT_EQ(top->hostname, "127.0.0.1");
  EXPECT_EQ(top->port, fake_.Port());
  // The reply is held as raw bytes, so it must equal the fake's reply byte for byte.
  EXPECT_EQ(top->Reply.bytes(), Encoded(testsupport::fakedb::TopReply(preset_)));
}

TEST_F(TopTest, ARefusedCommandIsAnErrorWithTheServersMessage) {
  // A failure reply with code 13; the test checks that this server text survives inside the
  // returned error.
  fake_.SetReply("top", FakeReply::Failure("not authorized on admin to execute command { top: 1 }", 13));
  auto [payload, err] = Collect();
  EXPECT_EQ(payload, nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<const vantrel::StackError>(err), nullptr);
  EXPECT_TRUE(MessageOf(err).starts_with("Failure from top command: Err: "));
  EXPECT_NE(MessageOf(err).find("not authorized on admin to execute command { top: 1 }"), std::string::npos)
      << MessageOf(err);
}

TEST_F(TopTest, TheBodyHoldsTheReplyUnderHostsAndTheRegistryKey) {
  auto [payload, err] = Collect();
  ASSERT_EQ(err, nullptr);
  const testsupport::BsonDocument section =
      testsupport::WholeCompressedHostSection(*payload, "127.0.0.1:" + std::to_string(fake_.Port()));
  // The section holds exactly these three names, in this order.
  EXPECT_EQ(section.Names(), (std::vector<std::string>{"host", "port", "top"}));
  EXPECT_EQ(section.Find("port")->Int32(), fake_.Port());
  EXPECT_EQ(section.Find("top")->Raw, Encoded(testsupport::fakedb::TopReply(preset_)));

  ConsumerSettings settings = NewConsumerSettings(AgentParams{}, "https://central.example");
  EXPECT_EQ(payload->Url(settings), settings.TopUrl());
  EXPECT_EQ(payload->TypeName(), "*components.Top");
}

TEST(TopCollectableTest, ReadsTheIntervalOfTheRecordItIsGiven) {
  TopCollectable collectable(std::make_shared<Host>(), vantrel::Logger());
  EXPECT_EQ(collectable.Name(), "top");
  // The interval is read from the record passed in, not the one given at construction: Top's 30000
  // is returned and Metrics is ignored. A record without intervals gives 0.
  EXPECT_EQ(collectable.Interval(testsupport::RecordWithIntervals({.Metrics = 1, .Top = 30000})), 30000);
  EXPECT_EQ(collectable.Interval(std::make_shared<Host>()), 0);
  // A default Top reports Empty, unlike the collected one above.
  EXPECT_TRUE(Top().Empty());
}

}  // namespace
}  // namespace components
