// Sessions are used from several threads at once: two discovery runners share one copy, collectors share a
// root's pool, and a monitor closes its roots while copies are busy.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/fake_db_server.h"
#include "tests/support/test_workers.h"
#include "tests/vexo/driver_test_util.h"
#include "vantrel/chan.h"
#include "vantrel/worker.h"
#include "vexo/errors.h"
#include "vexo/session.h"

namespace vexo {
namespace {

using bson::Document;
using testing::InfoFor;

using Workers = testsupport::TestWorkers;

// Two workers hammer the same copy at once. Each mixes a command with a ten-document find read in
// batches of three, one query plus three get-mores, and the host requires a login.
TEST(SessionConcurrencyTest, TwoThreadsShareOneCopy) {
  testsupport::FakeDbServer server;
  testsupport::FakeDbHost& host = server.AddHost();
  host.SetBatchSize(3);
  host.SetCollection("config", "chunks", testing::Numbered(10));
  host.AddUser("admin", "agent", "secret");
  host.RequireAuth(true);
  DialInfo info = InfoFor(host);
  info.Username = "agent";
  info.Password = "secret";
  auto [root, err] = Dial(info);
  ASSERT_EQ(err, nullptr);
  SessionPtr shared = root->Copy();
  Workers workers;
  for (int w = 0; w < 2; ++w) {
    workers.Run([shared, w]() -> std::string {
      for (int i = 0; i < 50; ++i) {
        Document reply;
        if (vantrel::Error e = shared->Run("admin", w == 0 ? "ping" : "buildInfo", &reply)) return e->Error();
        std::vector<Document> chunks;
        if (vantrel::Error e = shared->Find("config", "chunks").All(&chunks)) return e->Error();
        if (chunks.size() != 10) return "wrong chunk count";
      }
      return "";
    });
  }
  EXPECT_EQ(workers.Wait(), std::vector<std::string>{});
  // Both threads logged in at most once per connection, and never more connections than threads.
  EXPECT_LE(host.AcceptedConnections(), 2u);
  // Each accepted connection was authenticated exactly once.
  EXPECT_EQ(host.AuthEvents().size(), host.AcceptedConnections());
  // Every find was read to the end, so no cursor is left open on the host.
  EXPECT_EQ(host.OpenCursors(), 0);
}

TEST(SessionConcurrencyTest, ClosingTheRootWhileCopiesWorkBreaksNoCopy) {
  testsupport::FakeDbServer server;
  testsupport::FakeDbHost& host = server.AddHost();
  auto [root, err] = Dial(InfoFor(host));
  ASSERT_EQ(err, nullptr);
  Workers workers;
  // The channel's capacity of 4 lets every worker send without blocking. Receiving four values
  // makes sure all workers started before the root is closed.
  vantrel::Chan<bool> started(4);
  for (int w = 0; w < 4; ++w) {
    SessionPtr copy = root->Copy();
    workers.Run([copy, &started]() -> std::string {
      Document reply;
      started.Send(true);
      for (int i = 0; i < 100; ++i) {
        if (vantrel::Error e = copy->Run("admin", "ping", &reply)) return e->Error();
      }
      copy->Close();
      return "";
    });
  }
  for (int w = 0; w < 4; ++w) started.Receive();
  // Closing the root mid-work must not fail any of the copies' 100 pings each.
  root->Close();
  EXPECT_EQ(workers.Wait(), std::vector<std::string>{});
}

TEST(SessionConcurrencyTest, ThePoolLimitBoundsConnections) {
  testsupport::FakeDbServer server;
  testsupport::FakeDbHost& host = server.AddHost();
  // The 5ms delay makes the six workers' requests overlap, so the limit of 2 is actually tested.
  host.SetReply("slow", testsupport::FakeReply::Doc(Document{{"ok", 1.0}}).After(std::chrono::milliseconds(5)));
  DialInfo info = InfoFor(host);
  info.PoolLimit = 2;
  auto [root, err] = Dial(info);
  ASSERT_EQ(err, nullptr);
  Workers workers;
  for (int w = 0; w < 6; ++w) {
    SessionPtr copy = root->Copy();
    workers.Run([copy]() -> std::string {
      Document reply;
      for (int i = 0; i < 10; ++i) {
        if (vantrel::Error e = copy->Run("admin", "slow", &reply)) return e->Error();
      }
      return "";
    });
  }
  EXPECT_EQ(workers.Wait(), std::vector<std::string>{});
  EXPECT_LE(host.AcceptedConnections(), 2u);
}

TEST(SessionConcurrencyTest, DialsLogInOnSeveralThreadsAtOnce) {
  testsupport::FakeDbServer server;
  testsupport::FakeDbHost& host = server.AddHost();
  host.AddUser("admin", "agent", "secret");
  host.AddUser("$external", "agent", "secret");
  host.RequireAuth(true);
  Workers workers;
  for (int w = 0; w < 6; ++w) {
    DialInfo info = InfoFor(host);
    // w % 3 rotates over three mechanisms, so each is used by two workers. The user exists in both
    // admin and $external.
    info.Mechanism = w % 3 == 0 ? "SCRAM-SHA-1" : w % 3 == 1 ? "PLAIN" : "QUARNDB-CR";
    info.Username = "agent";
    info.Password = "secret";
    workers.Run([info]() -> std::string {
      for (int i = 0; i < 5; ++i) {
        auto [session, err] = Dial(info);
        if (err) return err->Error();
        Document reply;
        if (vantrel::Error e = session->Run("admin", "ping", &reply)) return e->Error();
      }
      return "";
    });
  }
  EXPECT_EQ(workers.Wait(), std::vector<std::string>{});
  // 6 workers × 5 dials gives 30 logins, one per dial.
  EXPECT_EQ(host.AuthEvents().size(), 30u);
}

}  // namespace
}  // namespace vexo
