/*
 * Tests the vantrel queues (buffered, rendezvous and replacing), their timed and non-blocking
 * sends and receives, Select over several queues, and Close, along with worker start-up,
 * RunBlocking and virtual-time clocks. Finished runs a body on a worker and signals its end
 * through its own queue, so a test can wait for each worker it started. Tests on a FakeClock first
 * call AwaitWaiters until the worker is blocked, and only then advance time, send or close, so
 * that each step lands while the worker is waiting. The stress tests record, per value, whether
 * its send was reported sent and how often it was received, and compare the two only after every
 * worker has ended.
 */
#include "vantrel/chan.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vantrel/random.h"
#include "vantrel/worker.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Runs body on a worker and lets the test wait for its end.
class Finished {
 public:
  // The worker captures this, so the Finished object must stay alive until Wait has returned for
  // each Run; the completion is sent only after body returns.
  void Run(std::function<void()> body) {
    StartWorker("test", [this, body = std::move(body)] {
      body();
      done_.Send(true);
    });
  }
  // done_ is never closed, so Receive blocks until a body has ended; a failed ASSERT_TRUE here
  // returns only from Wait, not from the test.
  void Wait() { ASSERT_TRUE(done_.Receive().has_value()); }

 private:
  // Sixteen slots let each worker's completion Send finish without waiting for the test to call
  // Wait.
  Chan<bool> done_{16};
};

// With three slots, Send, Send and TrySend fill the queue, and the fourth TrySend reports TimedOut
// instead of blocking; after Close, sends are refused while the three buffered values still drain
// in order, then receives report closed.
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

// On a full one-slot queue SendReplacing drops the older value, so 1 is gone and only 2 remains.
TEST(ChanTest, SendReplacingKeepsNewest) {
  Chan<int> chan(1);
  chan.SendReplacing(1);
  chan.SendReplacing(2);
  EXPECT_EQ(chan.Len(), 1u);
  EXPECT_EQ(chan.Receive(), 2);
}

// With capacity 0 nothing is buffered: Send reports Sent only once a receiver has taken the value,
// which is why sent must already be true after the receive.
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
  // The receiver has left, so a rendezvous TrySend finds nobody waiting and reports TimedOut.
  EXPECT_EQ(chan.TrySend(8), SendStatus::TimedOut);
}

TEST(ChanTest, TimedSendOnFullQueueTimesOutInVirtualTime) {
  FakeClock clock;
  Chan<int> chan(1);
  chan.Send(1);
  Chan<SendStatus> result(1);
  Finished sender;
  sender.Run([&] { result.Send(chan.SendFor(2, 5s, clock)); });
  // The clock is advanced only after the sender is blocked on it, so all the advanced time counts
  // against its 5s limit.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(4s);
  // At 4s of 5s the sender is still waiting, so no result has been sent yet.
  EXPECT_EQ(result.TryReceive().status, ReceiveStatus::TimedOut);
  // This second reaches the deadline: 4s + 1s = 5s.
  clock.Advance(1s);
  sender.Wait();
  EXPECT_EQ(result.Receive(), SendStatus::TimedOut);
  // The timed-out value 2 never entered the queue; only the first value is there.
  EXPECT_EQ(chan.Len(), 1u);
}

TEST(ChanTest, CloseRefusesWaitingSender) {
  Chan<int> chan(0);
  Chan<SendStatus> result(1);
  FakeClock clock;
  Finished sender;
  sender.Run([&] { result.Send(chan.SendUntil(1, kNoDeadline, clock)); });
  // The sender has no deadline, so only Close can end its wait.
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
  // Both queues hold a value, and Select returns the index of the earliest ready case, 0; once
  // first is empty, the second case, 1, is chosen.
  EXPECT_EQ(Select(Recv(&first, &a), Recv(&second, &b)), 0);
  EXPECT_EQ(a.value, 1);
  EXPECT_EQ(Select(Recv(&first, &a), Recv(&second, &b)), 1);
  EXPECT_EQ(b.value, "two");

  FakeClock clock;
  Chan<int> none(0);
  Received<int> c;
  // A deadline equal to Now with no sender on a rendezvous queue times out without waiting.
  EXPECT_EQ(SelectUntil(clock.Now(), clock, Recv(&none, &c)), kSelectTimedOut);
  Chan<int>* disabled = nullptr;
  none.Close();
  // A null queue pointer disables its case, and a closed queue counts as ready: case 1 is chosen
  // with status Closed.
  EXPECT_EQ(SelectUntil(kNoDeadline, clock, Recv(disabled, &a), Recv(&none, &c)), 1);
  EXPECT_EQ(c.status, ReceiveStatus::Closed);
}

TEST(ChanTest, SelectWakesForLateSender) {
  FakeClock clock;
  Chan<int> quiet(0);
  Chan<int> busy(0);
  Finished sender;
  sender.Run([&] {
    // The sender waits until the select is blocked, so the value arrives only after the select has
    // begun waiting.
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
  // Per value: 0 until decided, 1 if reported sent, 2 if timed out.
  std::vector<std::atomic<int>> sent_status(kSenders * kPerSender);
  std::vector<std::atomic<int>> received_count(kSenders * kPerSender);
  Finished senders[kSenders];
  for (int s = 0; s < kSenders; ++s) {
    senders[s].Run([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        const int value = s * kPerSender + i;
        // Timeouts of 0 to 49 microseconds make many sends expire just as the receiver reaches
        // them, the race under test.
        const SendStatus status = chan.SendFor(value, std::chrono::microseconds(RandomInt63n(50)));
        sent_status[value] = status == SendStatus::Sent ? 1 : 2;
      }
    });
  }
  // The receiver runs until every sender has ended, so no timed send is left without a chance to
  // be taken.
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
  // At least one value must have been taken, or the checks above would prove nothing.
  EXPECT_GT(taken, 0);
}

TEST(ChanTest, TrySendHandsARendezvousValueToAReceiverAlreadyWaiting) {
  FakeClock clock;
  Chan<int> chan(0);
  // No receiver is waiting yet, so a rendezvous TrySend fails.
  EXPECT_EQ(chan.TrySend(1), SendStatus::TimedOut);
  Chan<Received<int>> got(1);
  Finished receiver;
  receiver.Run([&] { got.Send(chan.ReceiveUntil(kNoDeadline, clock)); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  const SendStatus status = chan.TrySend(2);
  EXPECT_EQ(status, SendStatus::Sent);
  // If TrySend missed the receiver, the Close ends its unbounded wait so the test does not hang.
  if (status != SendStatus::Sent) chan.Close();
  receiver.Wait();
  EXPECT_EQ(got.Receive()->value, 2);
  EXPECT_EQ(chan.TrySend(3), SendStatus::TimedOut);
}

TEST(ChanTest, TrySendHandsARendezvousValueToASelectWaitingOnIt) {
  FakeClock clock;
  Chan<int> quiet(0);
  Chan<int> rendezvous(0);
  Chan<int> chosen(1);
  Received<int> q, r;
  Finished selecting;
  selecting.Run([&] {
    chosen.Send(SelectUntil(clock.DeadlineAfter(10s), clock, Recv(&quiet, &q), Recv(&rendezvous, &r)));
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  const SendStatus status = rendezvous.TrySend(5);
  EXPECT_EQ(status, SendStatus::Sent);
  // If TrySend missed, moving past the select's 10s deadline still lets the worker end.
  if (status != SendStatus::Sent) clock.Advance(10s);
  selecting.Wait();
  EXPECT_EQ(chosen.Receive(), 1);
  EXPECT_EQ(r.value, 5);
  EXPECT_FALSE(q.value.has_value());
  // Once it has a value, the select waits on none of its queues.
  EXPECT_EQ(quiet.TrySend(6), SendStatus::TimedOut);
  // The select took its value and left, so this TrySend also finds nobody.
  EXPECT_EQ(rendezvous.TrySend(7), SendStatus::TimedOut);
}

TEST(ChanTest, TrySendFindsNobodyOnceTheReceiversDeadlineHasPassed) {
  FakeClock clock;
  Chan<int> chan(0);
  Chan<ReceiveStatus> status(1);
  Finished receiver;
  receiver.Run([&] { status.Send(chan.ReceiveFor(5s, clock).status); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // Advancing exactly to the 5s limit ends the receive with TimedOut.
  clock.Advance(5s);
  receiver.Wait();
  EXPECT_EQ(status.Receive(), ReceiveStatus::TimedOut);
  // A receiver whose deadline has passed is no longer waiting, so a later TrySend must not hand it
  // the value.
  EXPECT_EQ(chan.TrySend(1), SendStatus::TimedOut);
}

// Selects over two rendezvous queues with short deadlines race TrySend on both: a select that has taken one
// case, or whose deadline has passed, must never also get a value from the other queue. A value TrySend
// reports not sent is offered again a few times, so that both outcomes occur often.
TEST(ChanTest, TrySendToWaitingSelectsNeverLosesNorDuplicatesAValue) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 3000;
  constexpr int kReceivers = 4;
  constexpr int kOffers = 20;
  Chan<int> even(0);
  Chan<int> odd(0);
  std::vector<std::atomic<int>> sent(kSenders * kPerSender);
  std::vector<std::atomic<int>> received(kSenders * kPerSender);
  std::atomic<bool> stop{false};
  // The senders start only once every receiver is running, so TrySend has waiting selects to find.
  std::atomic<int> receiving{0};
  Finished receivers[kReceivers];
  for (auto& receiver : receivers) {
    receiver.Run([&] {
      ++receiving;
      while (!stop) {
        Received<int> e, o;
        // Each select gets a fresh real-time deadline of 0 to 99 microseconds.
        const SteadyTime deadline = SystemClock().DeadlineAfter(std::chrono::microseconds(RandomInt63n(100)));
        switch (SelectUntil(deadline, SystemClock(), Recv(&even, &e), Recv(&odd, &o))) {
          case 0:
            received[*e.value]++;
            break;
          case 1:
            received[*o.value]++;
            break;
          // On a timeout neither case may hold a value, or it would be lost.
          default:
            EXPECT_FALSE(e.value.has_value() || o.value.has_value());
        }
      }
    });
  }
  while (receiving < kReceivers) std::this_thread::yield();
  Finished senders[kSenders];
  for (int s = 0; s < kSenders; ++s) {
    senders[s].Run([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        const int value = s * kPerSender + i;
        Chan<int>& queue = value % 2 == 0 ? even : odd;
        SendStatus status = SendStatus::TimedOut;
        // Up to kOffers TrySend calls, yielding between them, end at the first one that reports
        // Sent.
        for (int offer = 0; offer < kOffers && status != SendStatus::Sent; ++offer) {
          if (offer > 0) std::this_thread::yield();
          status = queue.TrySend(value);
        }
        sent[value] = status == SendStatus::Sent ? 1 : 2;
      }
    });
  }
  for (auto& s : senders) s.Wait();
  stop = true;
  for (auto& r : receivers) r.Wait();
  int taken = 0;
  for (int v = 0; v < kSenders * kPerSender; ++v) {
    // A value is received once if reported sent and never otherwise, catching both lost and
    // duplicated values.
    EXPECT_EQ(received[v], sent[v] == 1 ? 1 : 0) << v;
    taken += sent[v] == 1;
  }
  EXPECT_GT(taken, 0);
}

// Virtual time that counts how often waiting threads woke up.
class WakeCountingClock final : public Clock {
 public:
  SteadyTime Now() const override { return fake.Now(); }
  WallTime WallNow() const override { return fake.WallNow(); }
  bool WaitUntil(Waiter& waiter, SteadyTime deadline) override {
    const bool signalled = fake.WaitUntil(waiter, deadline);
    // Every return from WaitUntil counts, whether signalled or timed out.
    ++wakeups;
    return signalled;
  }

  FakeClock fake;
  std::atomic<int> wakeups{0};
};

// A value goes to the receiver (or select) that has waited longest and wakes that one only: three values, three
// wake-ups, taken in the order the receivers began to wait.
TEST(ChanTest, EachValueWakesOnlyTheLongestWaitingReceiver) {
  WakeCountingClock clock;
  Chan<int> chan(4);
  Chan<int> quiet(0);
  Chan<std::pair<int, int>> got(3);
  Finished receivers[3];
  for (int r = 0; r < 3; ++r) {
    receivers[r].Run([&, r] {
      Received<int> value, nothing;
      if (r == 1) {
        // Receiver 1 waits through a select, so the order also holds between selects and plain
        // receives.
        SelectUntil(kNoDeadline, clock, Recv(&quiet, &nothing), Recv(&chan, &value));
      } else {
        value = chan.ReceiveUntil(kNoDeadline, clock);
      }
      got.Send({r, value.value.value_or(-1)});
    });
    // Each receiver starts only once the previous ones are waiting, fixing the order in which they
    // began to wait.
    ASSERT_TRUE(clock.fake.AwaitWaiters(static_cast<size_t>(r) + 1));
  }
  for (int r = 0; r < 3; ++r) {
    // Although the queue has four slots, each value goes straight to the longest-waiting receiver:
    // Len stays 0 and receiver r gets 10 * r.
    EXPECT_EQ(chan.Send(10 * r), SendStatus::Sent);
    EXPECT_EQ(got.ReceiveFor(60s).value, std::make_pair(r, 10 * r));
    EXPECT_EQ(chan.Len(), 0u);
  }
  // Every receiver has already got its value, so this Close wakes nobody and adds no wake-ups.
  chan.Close();
  for (auto& r : receivers) r.Wait();
  // Three values, three wake-ups: no receiver was woken for a value that went to another.
  EXPECT_EQ(clock.wakeups, 3);
}

TEST(ChanTest, CloseWakesEveryWaitingReceiverAndSelect) {
  FakeClock clock;
  Chan<int> chan(2);
  Chan<int> other(0);
  Chan<std::string> ended(4);
  Finished waiting[4];
  for (int i = 0; i < 2; ++i) {
    waiting[i].Run([&] {
      ended.Send(chan.ReceiveUntil(kNoDeadline, clock).status == ReceiveStatus::Closed ? "receive closed" : "?");
    });
    waiting[2 + i].Run([&] {
      Received<int> a, b;
      const int chosen = SelectUntil(kNoDeadline, clock, Recv(&other, &a), Recv(&chan, &b));
      ended.Send(chosen == 1 && b.status == ReceiveStatus::Closed ? "select closed" : "?");
    });
  }
  // All four, two receives and two selects, must be blocked before the Close, so each is woken by
  // it.
  ASSERT_TRUE(clock.AwaitWaiters(4));
  chan.Close();
  for (auto& w : waiting) w.Wait();
  std::multiset<std::string> outcomes;
  for (int i = 0; i < 4; ++i) outcomes.insert(*ended.Receive());
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"receive closed", "receive closed", "select closed", "select closed"}));
}

// Producers use every kind of send on three queues (rendezvous, one slot, eight slots); receivers use every kind
// of receive, and selects over all three, with and without deadlines. Every value reported sent is received
// exactly once. Once the timed receivers have stopped, only receivers without deadlines remain: a value left
// in a queue beside one of them asleep would never be received, and the wait for the last values would fail.
TEST(ChanStressTest, EveryValueSentIsReceivedOnceAndNoneIsLeftBesideASleepingReceiver) {
  constexpr int kProducers = 6;
  constexpr int kPerProducer = 2500;
  constexpr int kValues = kProducers * kPerProducer;
  Chan<int> rendezvous(0), single(1), eight(8);
  Chan<int>* queues[] = {&rendezvous, &single, &eight};
  std::vector<std::atomic<int>> sent(kValues);
  std::vector<std::atomic<int>> received(kValues);
  std::atomic<int> sent_count{0};
  std::atomic<int> received_count{0};
  auto take = [&](const Received<int>& got) {
    if (!got.ok()) return;
    received[*got.value]++;
    received_count++;
  };

  Finished producers[kProducers];
  for (int p = 0; p < kProducers; ++p) {
    producers[p].Run([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const int value = p * kPerProducer + i;
        // Each value goes to a random queue by a random kind of send.
        Chan<int>& queue = *queues[RandomInt63n(3)];
        SendStatus status;
        switch (RandomInt63n(3)) {
          case 0:
            status = queue.Send(value);
            break;
          case 1:
            status = queue.SendFor(value, std::chrono::microseconds(RandomInt63n(200)));
            break;
          default:
            status = queue.TrySend(value);
        }
        sent[value] = status == SendStatus::Sent ? 1 : 2;
        if (status == SendStatus::Sent) sent_count++;
      }
    });
  }

  // Until every queue is closed: plain receivers on each queue, and selects over all three.
  Finished untimed[5];
  for (int q = 0; q < 3; ++q) {
    untimed[q].Run([&, q] {
      for (;;) {
        std::optional<int> value = queues[q]->Receive();
        if (!value) break;
        // A plain Receive gives no status, so a value is wrapped as a received one for take.
        take(Received<int>{ReceiveStatus::Received, value});
      }
    });
  }
  for (int s = 3; s < 5; ++s) {
    untimed[s].Run([&] {
      Chan<int>* open[] = {&rendezvous, &single, &eight};
      while (open[0] != nullptr || open[1] != nullptr || open[2] != nullptr) {
        Received<int> got[3];
        const int chosen = Select(Recv(open[0], &got[0]), Recv(open[1], &got[1]), Recv(open[2], &got[2]));
        // A queue reported closed gets a null pointer, disabling its case in later selects; the
        // loop ends once all three are null.
        if (got[chosen].status == ReceiveStatus::Closed) open[chosen] = nullptr;
        take(got[chosen]);
      }
    });
  }
  // Until told to stop: receives and selects with short deadlines.
  std::atomic<bool> stop_timed{false};
  Finished timed[4];
  for (int t = 0; t < 4; ++t) {
    timed[t].Run([&, t] {
      while (!stop_timed) {
        const auto wait = std::chrono::microseconds(RandomInt63n(100));
        if (t < 2) {
          take(queues[RandomInt63n(3)]->ReceiveFor(wait));
          continue;
        }
        Received<int> got[3];
        const int chosen = SelectUntil(SystemClock().DeadlineAfter(wait), SystemClock(), Recv(queues[0], &got[0]),
                                       Recv(queues[1], &got[1]), Recv(queues[2], &got[2]));
        // A timed-out select fills no case, so there is nothing to take.
        if (chosen != kSelectTimedOut) take(got[chosen]);
      }
    });
  }

  for (auto& p : producers) p.Wait();
  // The timed receivers stop only after every producer has ended, leaving just the untimed
  // receivers to take what remains.
  stop_timed = true;
  for (auto& t : timed) t.Wait();
  // Only a bound for a hang: every value sent must reach a receiver without anybody's deadline helping.
  const SteadyTime limit = SystemClock().DeadlineAfter(120s);
  while (received_count < sent_count && SystemClock().Now() < limit) SystemClock().Sleep(1ms);
  EXPECT_EQ(received_count.load(), sent_count.load());
  // Closing ends the untimed receivers; it comes only after the counts have been compared, so the
  // close cannot deliver any stray value.
  for (Chan<int>* queue : queues) queue->Close();
  for (auto& u : untimed) u.Wait();

  int taken = 0;
  for (int v = 0; v < kValues; ++v) {
    EXPECT_EQ(received[v], sent[v] == 1 ? 1 : 0) << v;
    taken += sent[v] == 1;
  }
  EXPECT_EQ(taken, sent_count.load());
  // More than half the values must have been sent, so most sends actually went through.
  EXPECT_GT(taken, kValues / 2);
}

// A close races producers and receivers of every kind: a value reported sent is received exactly once (the
// receivers drain the queue after the close), a value refused as closed never, and every receiver ends.
TEST(ChanStressTest, CloseRacingSendsAndReceivesLosesNothingAndEndsEveryone) {
  constexpr int kRounds = 40;
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 400;
  constexpr int kValues = kProducers * kPerProducer;
  for (int round = 0; round < kRounds; ++round) {
    // Rounds cycle through capacities 0, 1 and 4.
    Chan<int> chan(static_cast<size_t>(round % 3 == 0 ? 0 : round % 3 == 1 ? 1 : 4));
    Chan<int> never(0);
    std::vector<std::atomic<int>> sent(kValues);
    std::vector<std::atomic<int>> received(kValues);
    std::atomic<int> received_count{0};
    // Counts sends that have finished either way; the close wait below gives up once all are
    // decided.
    std::atomic<int> decided{0};
    Finished producers[kProducers];
    for (int p = 0; p < kProducers; ++p) {
      producers[p].Run([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          const int value = p * kPerProducer + i;
          // Even-numbered values use a blocking Send, odd ones a 1ms SendFor.
          const SendStatus status = i % 2 == 0 ? chan.Send(value) : chan.SendFor(value, 1ms);
          sent[value] = status == SendStatus::Sent ? 1 : 2;
          decided++;
        }
      });
    }
    Finished receivers[4];
    for (int r = 0; r < 4; ++r) {
      receivers[r].Run([&, r] {
        for (;;) {
          Received<int> got, unused;
          // Receiver 0 uses plain Receive, 1 a timed receive, 2 a select without deadline, 3 a
          // select with a 50 microsecond deadline.
          if (r == 0) {
            got.value = chan.Receive();
            got.status = got.value ? ReceiveStatus::Received : ReceiveStatus::Closed;
          } else if (r == 1) {
            got = chan.ReceiveFor(std::chrono::microseconds(RandomInt63n(50)));
          } else {
            SelectUntil(r == 2 ? kNoDeadline : SystemClock().DeadlineAfter(std::chrono::microseconds(50)),
                        SystemClock(), Recv(&never, &unused), Recv(&chan, &got));
          }
          // Every receiver stops at the first closed status; a timed-out attempt just loops.
          if (got.status == ReceiveStatus::Closed) return;
          if (got.ok()) {
            received[*got.value]++;
            received_count++;
          }
        }
      });
    }
    // Closes somewhere between the first value and the last.
    const int close_after = static_cast<int>(RandomInt63n(kValues));
    while (received_count < close_after && decided < kValues) std::this_thread::yield();
    // The close may come before, during or after the sends, depending on close_after and the
    // producers' progress.
    chan.Close();
    for (auto& p : producers) p.Wait();
    for (auto& r : receivers) r.Wait();
    // ASSERT_EQ stops the test at the first mismatch instead of reporting every value of every
    // round.
    for (int v = 0; v < kValues; ++v) ASSERT_EQ(received[v], sent[v] == 1 ? 1 : 0) << "round " << round << " value " << v;
  }
}

TEST(WorkerTest, LiveCountFollowsWorkersAndThreads) {
  // The same checks run for workers and for plain threads.
  for (auto start : {&StartWorker, &StartThread}) {
    const int64_t before = LiveWorkers();
    Chan<int> release(0);
    Chan<std::string> started(1);
    start("a-very-long-worker-name", [&] {
      // The name buffer is 16 bytes, as thread names on Linux hold 15 characters and a terminating
      // NUL, hence "a-very-long-wor".
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      started.Send(name);
      release.Receive();
    });
    // A fiber runs on a carrier thread, which keeps its own name.
    const std::optional<std::string> name = started.Receive();
    ASSERT_TRUE(name.has_value());
    if (start == &StartThread || !kWorkersAreFibers) {
      EXPECT_EQ(*name, "a-very-long-wor");
    }
    // The worker is counted while it is blocked on release.
    EXPECT_EQ(LiveWorkers(), before + 1);
    release.Send(1);
    release.Close();
    // The count may drop only after the body returns, so it is polled for up to about a second.
    for (int i = 0; i < 1000 && LiveWorkers() != before; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(LiveWorkers(), before);
  }
}

// On threads a blocking call runs on the caller's own thread, so per-thread state it sets is read inside it.
TEST(WorkerTest, RunBlockingRunsTheCallAndHandsBackItsResult) {
  // On threads the call runs on the calling thread, so its thread id matches.
  EXPECT_EQ(RunBlocking([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
  // A move-only result is handed back intact.
  const std::unique_ptr<int> moved = RunBlocking([] { return std::make_unique<int>(7); });
  EXPECT_EQ(*moved, 7);
  int calls = 0;
  RunBlocking([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  // errno is read inside the call, where the failing close set it, so the errno seen there comes
  // back as the result.
  const auto closeInvalid = [] {
    errno = 0;
    ::close(-1);
    return errno;
  };
  EXPECT_EQ(RunBlocking(closeInvalid), EBADF);
}

TEST(ClockTest, SleepAndTimerInVirtualTime) {
  FakeClock clock;
  DeadlineTimer timer(clock);
  // The timer expires 10s after the clock's current time.
  timer.Reset(10s);
  EXPECT_FALSE(timer.Expired());
  clock.Advance(10s);
  // It counts as expired at exactly its deadline.
  EXPECT_TRUE(timer.Expired());
  Finished sleeper;
  const SteadyTime start = clock.Now();
  sleeper.Run([&] { clock.Sleep(30s); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // After 29s the sleeper is still waiting; the next second completes its 30s.
  clock.Advance(29s);
  clock.Advance(1s);
  sleeper.Wait();
  EXPECT_EQ(clock.Now() - start, 30s);
}

}  // namespace
}  // namespace vantrel
