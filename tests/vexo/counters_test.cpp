// The global connection counters follow dials, operations and closes while they are on, and stand still while
// they are off. Each test runs in a process of its own, so the global counters start clean.
#include <gtest/gtest.h>

#include "tests/support/fake_db_server.h"
#include "tests/vexo/driver_test_util.h"
#include "vexo/diagnostics.h"
#include "vexo/session.h"

namespace vexo {
namespace {

using bson::Document;
using testing::InfoFor;

TEST(CountersTest, FollowSessionsConnectionsAndOperations) {
  testsupport::FakeDbServer server;
  testsupport::FakeDbHost& host = server.AddHost();
  host.SetCollection("config", "chunks", testing::Numbered(3));
  // Switched on before dialing so the handshake is counted; switching on also starts every count
  // from zero.
  SetStats(true);

  auto [session, err] = Dial(InfoFor(host));
  ASSERT_EQ(err, nullptr);
  Stats dialed = GetStats();
  EXPECT_EQ(dialed.Clusters, 1);
  EXPECT_EQ(dialed.SocketsAlive, 1);
  EXPECT_EQ(dialed.MasterConns, 1);
  EXPECT_EQ(dialed.SlaveConns, 0);
  EXPECT_EQ(dialed.SentOps, 1);  // the handshake
  EXPECT_EQ(dialed.ReceivedOps, 1);
  EXPECT_EQ(dialed.ReceivedDocs, 1);
  EXPECT_EQ(dialed.SocketsInUse, 0);
  EXPECT_EQ(dialed.SocketRefs, 1);  // the pool's idle connection

  // The copy shares the original's cluster, so Clusters stays at 1.
  SessionPtr copy = session->Copy();
  Document reply;
  ASSERT_EQ(copy->Run("admin", "ping", &reply), nullptr);
  std::vector<Document> chunks;
  ASSERT_EQ(copy->Find("config", "chunks").All(&chunks), nullptr);
  Stats used = GetStats();
  EXPECT_EQ(used.Clusters, 1);
  EXPECT_EQ(used.SocketsAlive, 1);
  // Three ops: the handshake, the ping and one query. Five received documents: one handshake
  // reply, one ping reply and the three chunks.
  EXPECT_EQ(used.SentOps, 3);
  EXPECT_EQ(used.ReceivedOps, 3);
  EXPECT_EQ(used.ReceivedDocs, 5);
  EXPECT_EQ(used.SocketsInUse, 0);

  session->Close();
  // The cluster outlives the closed original while the copy is open; only closing the copy brings
  // the counts to zero.
  EXPECT_EQ(GetStats().Clusters, 1);
  copy->Close();
  Stats closed = GetStats();
  EXPECT_EQ(closed.Clusters, 0);
  EXPECT_EQ(closed.SocketsAlive, 0);
  EXPECT_EQ(closed.MasterConns, 0);
  EXPECT_EQ(closed.SocketRefs, 0);
}

TEST(CountersTest, StandStillWhileOffAndRestartFromZero) {
  testsupport::FakeDbServer server;
  testsupport::FakeDbHost& host = server.AddHost();
  SetStats(true);
  auto [session, err] = Dial(InfoFor(host));
  ASSERT_EQ(err, nullptr);
  SetStats(false);
  Stats before = GetStats();
  Document reply;
  ASSERT_EQ(session->Run("admin", "ping", &reply), nullptr);
  Stats after = GetStats();
  // While stats are off, the ping leaves both counters unchanged.
  EXPECT_EQ(after.SentOps, before.SentOps);
  EXPECT_EQ(after.ReceivedOps, before.ReceivedOps);
  SetStats(true);
  // Switching back on zeroes the counts and drops the handshake counted earlier, so the next ping
  // makes SentOps 1.
  EXPECT_EQ(GetStats().SentOps, 0);
  ASSERT_EQ(session->Run("admin", "ping", &reply), nullptr);
  EXPECT_EQ(GetStats().SentOps, 1);
}

}  // namespace
}  // namespace vexo
