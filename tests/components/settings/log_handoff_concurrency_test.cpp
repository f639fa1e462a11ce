/*
 * Tests AsyncLogHandoff, which passes log records from senders to a worker. Send waits while eight
 * records are queued, and Flush waits until the worker takes the request from IsFlush. Receive
 * exposes the record channel the worker reads. Concurrent senders lose no records, and each
 * sender's order is kept.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "monitoring-agent/components/settings/log_level.h"
#include "vantrel/chan.h"
#include "vantrel/worker.h"

namespace components {
namespace {

using namespace std::chrono_literals;

// The number stored as MessageFmt lets the receiver check order.
vantrel::LogPtr Record(int n) {
  auto record = std::make_shared<vantrel::Log>();
  record->MessageFmt = std::to_string(n);
  return record;
}

// Eight sends fill the queue without waiting, and a direct TrySend of a ninth times out. A
// worker's ninth Send then waits until one record is taken, after which records 0 to 8 arrive in
// order.
TEST(AsyncLogHandoff, SenderWaitsWhileEightRecordsAreQueued) {
  auto handoff = std::make_shared<AsyncLogHandoff>();
  for (int n = 0; n < 8; ++n) handoff->Send(Record(n));
  EXPECT_EQ(handoff->Receive().Len(), 8u);
  EXPECT_EQ(handoff->Receive().TrySend(Record(99)), vantrel::SendStatus::TimedOut);

  auto sent = std::make_shared<vantrel::Chan<bool>>(1);
  vantrel::StartWorker("handoff-sender", [handoff, sent] {
    handoff->Send(Record(8));
    sent->Send(true);
  });
  // Still waiting: nothing has made room yet.
  EXPECT_FALSE(sent->ReceiveFor(50ms).ok());

  // Taking record 0 frees one slot, so the waiting Send returns and the worker signals.
  std::optional<vantrel::LogPtr> first = handoff->Receive().Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->MessageFmt, "0");
  EXPECT_TRUE(sent->Receive().has_value());
  for (int n = 1; n <= 8; ++n) {
    std::optional<vantrel::LogPtr> next = handoff->Receive().Receive();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ((*next)->MessageFmt, std::to_string(n));
  }
}

// Flush stays blocked until the receiver takes true from IsFlush, and only then does the worker
// send its signal.
TEST(AsyncLogHandoff, FlushWaitsUntilTheWorkerTakesIt) {
  auto handoff = std::make_shared<AsyncLogHandoff>();
  auto flushed = std::make_shared<vantrel::Chan<bool>>(1);
  vantrel::StartWorker("handoff-flush", [handoff, flushed] {
    handoff->Flush();
    flushed->Send(true);
  });
  EXPECT_FALSE(flushed->ReceiveFor(50ms).ok());
  std::optional<bool> request = handoff->IsFlush().Receive();
  ASSERT_TRUE(request.has_value());
  EXPECT_TRUE(*request);
  EXPECT_TRUE(flushed->Receive().has_value());
}

// Four senders send 200 records each. value / 200 gives the sender and value % 200 its position;
// for example, 437 is sender 2, position 37. next holds each sender's expected position, and it
// must end at 200 for all four.
TEST(AsyncLogHandoff, RecordsOfManySendersAllArriveInEachSendersOrder) {
  constexpr int kSenders = 4;
  constexpr int kRecords = 200;
  auto handoff = std::make_shared<AsyncLogHandoff>();
  for (int sender = 0; sender < kSenders; ++sender) {
    vantrel::StartWorker("handoff-many", [handoff, sender] {
      for (int n = 0; n < kRecords; ++n) handoff->Send(Record(sender * kRecords + n));
    });
  }
  int next[kSenders] = {};
  for (int received = 0; received < kSenders * kRecords; ++received) {
    std::optional<vantrel::LogPtr> record = handoff->Receive().Receive();
    ASSERT_TRUE(record.has_value());
    const int value = std::stoi((*record)->MessageFmt);
    const int sender = value / kRecords;
    EXPECT_EQ(value % kRecords, next[sender]);
    next[sender] = value % kRecords + 1;
  }
  for (int sender = 0; sender < kSenders; ++sender) EXPECT_EQ(next[sender], kRecords);
}

}  // namespace
}  // namespace components
