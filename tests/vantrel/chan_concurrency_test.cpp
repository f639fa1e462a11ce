#include "vantrel/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vantrel/random.h"
#include "vantrel/worker.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Runs body on a worker and lets the test wait for its end.
class Finished {
 public:
  void Run(std::function<void()> body) {
    StartWorker("test", [this, body = std::move(body)] {
      body();
      done_.Send(true);
    });
  }
  void Wait() { ASSERT_TRUE(done_.Receive().has_value()); }

 private:
  Chan<bool> done_{16};
};

TEST(ChanTest, BufferedKeepsOrderAndDrainsAfterClose) {
  Chan<int> chan(3);
  EXPECT_EQ(chan.Send(1), SendStatus::Sent);
  EXPECT_EQ(chan.Send(2), SendStatus::Sent);
  EXPECT_EQ(chan.TrySend(3), SendStatus::Sent);
  EXPECT_EQ(chan.TrySend(4), SendStatus::TimedOut);
  chan.Close();
  EXPECT_EQ(chan.Send(5), SendStatus::Closed);
  EXPECT_EQ(chan.Receive(), 1);
  EXPECT_EQ(chan.Receive(), 2);
  EXPECT_EQ(chan.Receive(), 3);
  EXPECT_EQ(chan.Receive(), std::nullopt);
  EXPECT_EQ(chan.TryReceive().status, ReceiveStatus::Closed);
}

TEST(ChanTest, SendReplacingKeepsNewest) {
  Chan<int> chan(1);
  chan.SendReplacing(1);
  chan.SendReplacing(2);
  EXPECT_EQ(chan.Len(), 1u);
  EXPECT_EQ(chan.Receive(), 2);
}

TEST(ChanTest, RendezvousSendReturnsOnlyAfterTaken) {
  Chan<int> chan(0);
  std::atomic<bool> sent{false};
  Finished sender;
  sender.Run([&] {
    EXPECT_EQ(chan.Send(7), SendStatus::Sent);
    sent = true;
  });
  FakeClock idle;
  EXPECT_EQ(chan.ReceiveUntil(kNoDeadline).value, 7);
  sender.Wait();
  EXPECT_TRUE(sent);
  EXPECT_EQ(chan.TrySend(8), SendStatus::TimedOut);
}

TEST(ChanTest, TimedSendOnFullQueueTimesOutInVirtualTime) {
  FakeClock clock;
  Chan<int> chan(1);
  chan.Send(1);
  Chan<SendStatus> result(1);
  Finished sender;
  sender.Run([&] { result.Send(chan.SendFor(2, 5s, clock)); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(4s);
  EXPECT_EQ(result.TryReceive().status, ReceiveStatus::TimedOut);
  clock.Advance(1s);
  sender.Wait();
  EXPECT_EQ(result.Receive(), SendStatus::TimedOut);
  EXPECT_EQ(chan.Len(), 1u);
}

TEST(ChanTest, CloseRefusesWaitingSender) {
  Chan<int> chan(0);
  Chan<SendStatus> result(1);
  FakeClock clock;
  Finished sender;
  sender.Run([&] { result.Send(chan.SendUntil(1, kNoDeadline, clock)); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  chan.Close();
  sender.Wait();
  EXPECT_EQ(result.Receive(), SendStatus::Closed);
}

TEST(ChanTest, SelectPrefersEarlierCaseAndTimesOut) {
  Chan<int> first(1);
  Chan<std::string> second(1);
  first.Send(1);
  second.Send("two");
  Received<int> a;
  Received<std::string> b;
  EXPECT_EQ(Select(Recv(&first, &a), Recv(&second, &b)), 0);
  EXPECT_EQ(a.value, 1);
  EXPECT_EQ(Select(Recv(&first, &a), Recv(&second, &b)), 1);
  EXPECT_EQ(b.value, "two");

  FakeClock clock;
  Chan<int> none(0);
  Received<int> c;
  EXPECT_EQ(SelectUntil(clock.Now(), clock, Recv(&none, &c)), kSelectTimedOut);
  Chan<int>* disabled = nullptr;
  none.Close();
  EXPECT_EQ(SelectUntil(kNoDeadline, clock, Recv(disabled, &a), Recv(&none, &c)), 1);
  EXPECT_EQ(c.status, ReceiveStatus::Closed);
}

TEST(ChanTest, SelectWakesForLateSender) {
  FakeClock clock;
  Chan<int> quiet(0);
  Chan<int> busy(0);
  Finished sender;
  sender.Run([&] {
    clock.AwaitWaiters(1);
    busy.Send(42);
  });
  Received<int> q, b;
  EXPECT_EQ(SelectUntil(kNoDeadline, clock, Recv(&quiet, &q), Recv(&busy, &b)), 1);
  EXPECT_EQ(b.value, 42);
  sender.Wait();
}

// A timed rendezvous is either taken or timed out, never both: every value a receiver got was reported as
// sent, and every value reported as sent was received exactly once.
TEST(ChanTest, TimedRendezvousIsNeverBothAbandonedAndTaken) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 2000;
  Chan<int> chan(0);
  std::vector<std::atomic<int>> sent_status(kSenders * kPerSender);
  std::vector<std::atomic<int>> received_count(kSenders * kPerSender);
  Finished senders[kSenders];
  for (int s = 0; s < kSenders; ++s) {
    senders[s].Run([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        const int value = s * kPerSender + i;
        const SendStatus status = chan.SendFor(value, std::chrono::microseconds(RandomInt63n(50)));
        sent_status[value] = status == SendStatus::Sent ? 1 : 2;
      }
    });
  }
  std::atomic<bool> stop{false};
  Finished receiver;
  receiver.Run([&] {
    while (!stop) {
      auto got = chan.ReceiveFor(std::chrono::microseconds(RandomInt63n(50)));
      if (got.ok()) received_count[*got.value]++;
    }
  });
  for (auto& s : senders) s.Wait();
  stop = true;
  receiver.Wait();
  int taken = 0;
  for (int v = 0; v < kSenders * kPerSender; ++v) {
    if (sent_status[v] == 1) {
      EXPECT_EQ(received_count[v], 1) << v;
      ++taken;
    } else {
      EXPECT_EQ(received_count[v], 0) << v;
    }
  }
  EXPECT_GT(taken, 0);
}

TEST(WorkerTest, LiveCountFollowsWorkers) {
  const int64_t before = LiveWorkers();
  Chan<int> release(0);
  Chan<int> started(1);
  StartWorker("a-very-long-worker-name", [&] {
    started.Send(1);
    release.Receive();
  });
  started.Receive();
  EXPECT_EQ(LiveWorkers(), before + 1);
  release.Send(1);
  release.Close();
  for (int i = 0; i < 1000 && LiveWorkers() != before; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(LiveWorkers(), before);
}

TEST(ClockTest, SleepAndTimerInVirtualTime) {
  FakeClock clock;
  DeadlineTimer timer(clock);
  timer.Reset(10s);
  EXPECT_FALSE(timer.Expired());
  clock.Advance(10s);
  EXPECT_TRUE(timer.Expired());
  Finished sleeper;
  const SteadyTime start = clock.Now();
  sleeper.Run([&] { clock.Sleep(30s); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(29s);
  clock.Advance(1s);
  sleeper.Wait();
  EXPECT_EQ(clock.Now() - start, 30s);
}

}  // namespace
}  // namespace vantrel
