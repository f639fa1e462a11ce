// The holder under many requesters at once: every request the worker took is answered exactly once, a request
// given up is never served, and contexts are shared by threads while one of them closes it.
#include <gtest/gtest.h>

#include <atomic>

#include "monitoring-agent/components/sessions/holder.h"
#include "tests/support/fake_db_server.h"
#include "tests/support/started.h"
#include "tests/support/test_workers.h"
#include "vantrel/chan.h"
#include "vantrel/worker.h"

namespace components {
namespace {

using namespace std::chrono_literals;

using Workers = testsupport::TestWorkers;

std::string MessageOf(const vantrel::Error& err) {
  if (auto stack = std::dynamic_pointer_cast<const vantrel::StackError>(err)) return stack->Message;
  return err ? err->Error() : "no error";
}

std::shared_ptr<Host> HostOf(const testsupport::FakeDbHost& fake) {
  auto host = std::make_shared<Host>();
  host->Hostname = "127.0.0.1";
  host->Port = fake.Port();
  host->Username = "agent";
  host->Password = "secret";
  return host;
}

// Logins by challenge-response: cheap enough for the many dials that the refreshes cause, under the sanitizers.
testsupport::FakeHostOptions OldHandshake() {
  testsupport::FakeHostOptions options;
  options.max_wire_version = 2;
  return options;
}

TEST(SessionHolderConcurrencyTest, EveryTakenRequestIsAnsweredAndNoAbandonedOneIsServed) {
  testsupport::FakeDbServer server;
  testsupport::FakeDbHost& fake = server.AddHost(OldHandshake());
  fake.AddUser("admin", "agent", "secret");
  // Slow enough that requesters queue up behind each other and many of them give up their offer.
  fake.SetReply(
      "listCommands",
      testsupport::FakeReply::Doc(
          vexo::bson::Document{{"commands", vexo::bson::Document{{"ping", vexo::bson::Document{}}}}, {"ok", 1.0}})
          .After(2ms));
  auto settings = std::make_shared<Settings>();
  settings->rawSettings = {{"dialTimeout", "60s"}, {"dialWaitTimeout", "5ms"}};
  auto host = HostOf(fake);
  auto holder = testsupport::Started(NewCopyingSessionHolder(host, settings));

  std::atomic<int> served{0};
  std::atomic<int> timed_out{0};
  Workers workers;
  for (int w = 0; w < 8; ++w) {
    workers.Run([&, w]() -> std::string {
      for (int i = 0; i < 40; ++i) {
        auto [context, err] = holder->GetContext((w + i) % 2 == 0);
        if (err) {
          if (MessageOf(err) != "Timed out waiting to offer Session request.") return MessageOf(err);
          ++timed_out;
          continue;
        }
        ++served;
        vexo::bson::Document reply;
        if (vantrel::Error e = context->GetSession()->Run("admin", "buildInfo", &reply)) return e->Error();
        context->Close();
      }
      return "";
    });
  }
  workers.Run([&]() -> std::string {
    for (int i = 0; i < 20; ++i) holder->Refresh(host);
    return "";
  });
  EXPECT_EQ(workers.Wait(), std::vector<std::string>{});
  holder->Close();
  EXPECT_EQ(served + timed_out, 8 * 40);
  EXPECT_GT(served, 0);
  // Each context made costs exactly one listCommands: a request given up after the worker took it would show
  // as one more.
  EXPECT_EQ(static_cast<int>(fake.Commands("listCommands").size()), served.load());
  EXPECT_TRUE(fake.WaitForOpenConnections(0));
}

TEST(SessionHolderConcurrencyTest, AContextSharedByThreadsMayBeClosedWhileTheyWork) {
  testsupport::FakeDbServer server;
  testsupport::FakeDbHost& fake = server.AddHost(OldHandshake());
  fake.AddUser("admin", "agent", "secret");
  auto settings = std::make_shared<Settings>();
  settings->rawSettings = {{"dialTimeout", "60s"}};
  auto holder = testsupport::Started(NewCopyingSessionHolder(HostOf(fake), settings));
  for (int round = 0; round < 10; ++round) {
    auto [context, err] = holder->GetContext(true);
    ASSERT_EQ(err, nullptr) << err->Error();
    Workers workers;
    vantrel::Chan<bool> started(4);
    for (int w = 0; w < 4; ++w) {
      workers.Run([context, &started]() -> std::string {
        started.Send(true);
        for (int i = 0; i < 50; ++i) {
          vexo::bson::Document reply;
          vantrel::Error e = context->GetSession()->Run("admin", "ping", &reply);
          if (e && e->Error() != "session closed") return e->Error();
          if (!context->IsAvailableCommand("PING")) return "the command set changed";
        }
        return "";
      });
    }
    for (int w = 0; w < 4; ++w) started.Receive();
    context->Close();
    EXPECT_EQ(workers.Wait(), std::vector<std::string>{});
  }
  holder->Close();
  EXPECT_TRUE(fake.WaitForOpenConnections(0));
}

}  // namespace
}  // namespace components
