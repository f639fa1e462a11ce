// The database list against the fake database server: the command sent, the reply kept byte for byte (empty
// databases included), the failure text and the body.
#include "monitoring-agent/components/monitoring/collector_list_databases.h"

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

// Fixture holding one fake database host: fake_ is a reference into server_, and record_ is built
// from fake_, so these fields must keep this order, because members are initialised in declaration
// order.
class ListDatabasesTest : public ::testing::Test {
 protected:
  // Builds a new collectable on each call and runs one collection through a context over the fake
  // host, returning either the payload or the error.
  vantrel::Result<std::shared_ptr<Packageable>> Collect() {
    ListDatabasesCollectable collectable(record_, vantrel::Logger());
    return collectable.Collect(testsupport::FakeDbContext(fake_));
  }

  testsupport::FakeDbServer server_;
  testsupport::FakeDbHost& fake_ = server_.AddHost();
  testsupport::FakeServerPreset preset_ = testsupport::PresetFor(testsupport::FakeServerKind::kPrimary);
  std::shared_ptr<Host> record_ = testsupport::FakeDbHostRecord(fake_);
};

TEST_F(ListDatabasesTest, SendsListDatabasesToAdminAndKeepsTheWholeReply) {
  // Three databases, with the third flagged as the empty one; the last expectation shows that it
  // is still kept in the stored reply.
  preset_.databases = {{"admin"}, {"local"}, {"test", true}};
  fake_.ActAs(preset_);
  auto [payload, err] = Collect();
  ASSERT_EQ(err, nullptr) << err->Error();
  const std::vector<testsupport::FakeRequest> commands = fake_.Commands("listDatabases");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].database, "admin");
  // The command is checked twice against the same bytes: once against a hand-built document whose
  // value is an int32 of 1, and once against listDatabasesCmd(). Both must agree with what reached
  // the wire, down to the integer's type.
  EXPECT_EQ(commands[0].document.bytes(), Encoded(bson::Document{{"listDatabases", int32_t{1}}}));
  EXPECT_EQ(Encoded(listDatabasesCmd()), commands[0].document.bytes());

  auto list = std::dynamic_pointer_cast<ListDatabases>(payload);
  ASSERT_NE(list, nullptr);
  EXPECT_FALSE(list->Empty());
  EXPECT_EQ(list->hostnameAndPort, "127.0.0.1:" + std::to_string(fake_.Port()));
  EXPECT_EQ(list->hostname, "127.0.0.1");
  EXPECT_EQ(list->port, fake_.Port());
  // The empty database stays in: the reply is not read, only passed on.
  EXPECT_EQ(list->Reply.bytes(), Encoded(testsupport::fakedb::ListDatabasesReply(preset_.databases)));
}

TEST_F(ListDatabasesTest, AFailedCommandIsAnErrorWithTheServersMessage) {
  fake_.ActAs(preset_);
  // Replaces the command's reply with a failure carrying code 13; the collection must then yield
  // no payload and a StackError.
  fake_.SetReply("listDatabases", FakeReply::Failure("not authorized on admin to execute command", 13));
  auto [payload, err] = Collect();
  EXPECT_EQ(payload, nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<const vantrel::StackError>(err), nullptr);
  EXPECT_TRUE(MessageOf(err).starts_with("Failure on listDatabases command: Err: "));
  EXPECT_NE(MessageOf(err).find("not authorized on admin to execute command"), std::string::npos) << MessageOf(err);
}

TEST_F(ListDatabasesTest, TheBodyHoldsTheReplyUnderHostsAndTheRegistryKey) {
  fake_.ActAs(preset_);
  auto [payload, err] = Collect();
  ASSERT_EQ(err, nullptr);
  const testsupport::BsonDocument section =
      testsupport::WholeCompressedHostSection(*payload, "127.0.0.1:" + std::to_string(fake_.Port()));
  // The host section is looked up by its host:port key and holds exactly these three fields, in
  // this order.
  EXPECT_EQ(section.Names(), (std::vector<std::string>{"host", "port", "listDatabases"}));
  EXPECT_EQ(section.Find("host")->Data, "127.0.0.1");
  EXPECT_EQ(section.Find("port")->Int32(), fake_.Port());
  // Raw holds the reply bytes exactly as the fake encoded them, unparsed.
  EXPECT_EQ(section.Find("listDatabases")->Raw, Encoded(testsupport::fakedb::ListDatabasesReply(preset_.databases)));

  ConsumerSettings settings = NewConsumerSettings(AgentParams{}, "https://central.example");
  // The payload picks its own upload address from the consumer settings.
  EXPECT_EQ(payload->Url(settings), settings.ListDatabasesUrl());
  EXPECT_EQ(payload->TypeName(), "*components.ListDatabases");

  BasicMarsher marshaler;
  testsupport::FakeCompressor failing(1);
  ListDatabases again;
  again.Reply = bson::RawDocument(Encoded(bson::Document{{"ok", 1.0}}));
  // Packaging through a compressor made to fail returns that compressor's own failure object and
  // no bytes.
  auto [nothing, failure] = again.Package(marshaler, failing);
  EXPECT_EQ(failure, failing.failure());
  EXPECT_TRUE(nothing.empty());
}

// Interval reads the record passed to it, not the one given at construction. An empty Host at
// construction still yields 86400000 ms (one day) from a record that sets ListDatabases, and 0
// from an empty record.
TEST(ListDatabasesCollectableTest, ReadsTheIntervalOfTheRecordItIsGiven) {
  ListDatabasesCollectable collectable(std::make_shared<Host>(), vantrel::Logger());
  EXPECT_EQ(collectable.Name(), "list databases");
  EXPECT_EQ(collectable.Interval(testsupport::RecordWithIntervals({.DBStats = 1, .ListDatabases = 86400000})),
            86400000);
  EXPECT_EQ(collectable.Interval(std::make_shared<Host>()), 0);
  // A default-constructed payload is Empty, unlike the collected one in the first test.
  EXPECT_TRUE(ListDatabases().Empty());
}

}  // namespace
}  // namespace components
