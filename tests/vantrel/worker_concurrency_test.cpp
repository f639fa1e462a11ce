// What runs the workers, on whichever substrate the build chose: descriptor waits, blocking calls and the
// watchdog. On fibers a few carriers run every worker, so each test here would hang if one worker's wait held
// up the others.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/chan.h"
#include "vantrel/worker.h"
#include "vantrel/worker_substrate.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Only tells "ended" from "hung".
constexpr auto kHang = 60s;

// A connected pair of stream sockets, closed at the end.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

int ThreadsOfProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(WorkerWaitReadyTest, ReportsReadinessTimeOutsAndBadDescriptors) {
  SocketPair pair;
  struct Outcome {
    int ready;
    short revents;
  };
  auto results = MakeChan<Outcome>(4);
  auto written = MakeChan<bool>(1);
  StartWorker("wait ready", [results, written, fd = pair.fds[0], other = pair.fds[1]] {
    pollfd quiet{fd, POLLIN, 0};
    results->Send(Outcome{WaitReady(&quiet, 1, 20ms), quiet.revents});
    written->Receive();
    pollfd readable{fd, POLLIN, 0};
    results->Send(Outcome{WaitReady(&readable, 1, Duration::max()), readable.revents});
    pollfd closed{1'000'000, POLLIN, 0};
    results->Send(Outcome{WaitReady(&closed, 1, Duration::max()), closed.revents});
    // Two descriptors, only the second ready.
    pollfd two[2] = {{fd, POLLPRI, 0}, {other, POLLOUT, 0}};
    results->Send(Outcome{WaitReady(two, 2, Duration::max()), static_cast<short>(two[0].revents | two[1].revents)});
  });
  Received<Outcome> got = results->ReceiveFor(kHang);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->ready, 0);
  EXPECT_EQ(got.value->revents, 0);
  ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
  written->Send(true);
  got = results->ReceiveFor(kHang);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->ready, 1);
  EXPECT_EQ(got.value->revents, POLLIN);
  got = results->ReceiveFor(kHang);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->ready, 1);
  EXPECT_EQ(got.value->revents, POLLNVAL);
  got = results->ReceiveFor(kHang);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->ready, 1);
  EXPECT_EQ(got.value->revents, POLLOUT);
}

// Many more workers than carriers wait on sockets at once; each wakes for its own byte.
TEST(WorkerWaitReadyTest, ManyWorkersWaitOnDescriptorsAtOnce) {
  constexpr int kWaiters = 64;
  std::vector<std::unique_ptr<SocketPair>> pairs;
  auto woke = MakeChan<int>(kWaiters);
  auto waiting = MakeChan<int>(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    pairs.push_back(std::make_unique<SocketPair>());
    StartWorker("waiter", [woke, waiting, i, fd = pairs.back()->fds[0]] {
      waiting->Send(i);
      pollfd readable{fd, POLLIN, 0};
      char byte = 0;
      if (WaitReady(&readable, 1, Duration::max()) == 1 && ::read(fd, &byte, 1) == 1 && byte == 'a' + i % 26) {
        woke->Send(i);
      } else {
        woke->Send(-1);
      }
    });
  }
  for (int i = 0; i < kWaiters; ++i) ASSERT_TRUE(waiting->ReceiveFor(kHang).ok());
  // In reverse order of start: no waiter may depend on another being woken first.
  for (int i = kWaiters - 1; i >= 0; --i) {
    const char byte = static_cast<char>('a' + i % 26);
    ASSERT_EQ(::write(pairs[i]->fds[1], &byte, 1), 1);
  }
  std::vector<bool> seen(kWaiters, false);
  for (int i = 0; i < kWaiters; ++i) {
    Received<int> got = woke->ReceiveFor(kHang);
    ASSERT_TRUE(got.ok());
    ASSERT_GE(*got.value, 0);
    seen[*got.value] = true;
  }
  for (int i = 0; i < kWaiters; ++i) EXPECT_TRUE(seen[i]) << i;
}

// A descriptor that becomes ready is noticed even while other workers are ready all the time: pairs of workers
// hand values back and forth without pause on every carrier.
TEST(WorkerWaitReadyTest, AReadyDescriptorIsNoticedAmongBusyWorkers) {
  constexpr int kPairs = 16;
  std::atomic<bool> stop{false};
  auto ended = MakeChan<bool>(2 * kPairs);
  for (int p = 0; p < kPairs; ++p) {
    auto ping = MakeChan<int>(0);
    auto pong = MakeChan<int>(0);
    StartWorker("ping", [ping, pong, ended, &stop] {
      while (!stop && ping->Send(1) == SendStatus::Sent && pong->Receive()) {
      }
      ping->Close();
      ended->Send(true);
    });
    StartWorker("pong", [ping, pong, ended] {
      while (auto value = ping->Receive()) {
        if (pong->Send(*value) != SendStatus::Sent) break;
      }
      pong->Close();
      ended->Send(true);
    });
  }
  SocketPair pair;
  auto woke = MakeChan<int>(1);
  StartWorker("descriptor", [woke, fd = pair.fds[0]] {
    pollfd readable{fd, POLLIN, 0};
    woke->Send(WaitReady(&readable, 1, Duration::max()));
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
  Received<int> got = woke->ReceiveFor(kHang);
  stop = true;
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, 1);
  for (int i = 0; i < 2 * kPairs; ++i) ASSERT_TRUE(ended->ReceiveFor(kHang).ok());
}

// Workers blocked in calls outside the kit, more of them than there are carriers, hold up no other worker;
// each call's per-thread state is read inside it.
TEST(WorkerRunBlockingTest, BlockedCallsHoldUpNoOtherWorker) {
  constexpr int kBlocked = 12;
  std::vector<std::unique_ptr<SocketPair>> pairs;
  auto results = MakeChan<int>(kBlocked);
  auto started = MakeChan<bool>(kBlocked);
  for (int i = 0; i < kBlocked; ++i) {
    pairs.push_back(std::make_unique<SocketPair>());
    StartWorker("blocked", [results, started, fd = pairs.back()->fds[0]] {
      started->Send(true);
      // A plain blocking read: on fibers it must not run on the carrier.
      const int got = RunBlocking([fd] {
        char byte = 0;
        return ::read(fd, &byte, 1) == 1 ? static_cast<int>(byte) : -1;
      });
      results->Send(got);
    });
  }
  for (int i = 0; i < kBlocked; ++i) ASSERT_TRUE(started->ReceiveFor(kHang).ok());
  auto echoed = MakeChan<int>(1);
  StartWorker("unblocked", [echoed] {
    const int error = RunBlocking([] {
      errno = 0;
      ::close(-1);
      return errno;
    });
    echoed->Send(error);
  });
  Received<int> got = echoed->ReceiveFor(kHang);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, EBADF);
  for (auto& pair : pairs) ASSERT_EQ(::write(pair->fds[1], "\x07", 1), 1);
  for (int i = 0; i < kBlocked; ++i) {
    Received<int> result = results->ReceiveFor(kHang);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result.value, 7);
  }
}

TEST(WorkerFibersTest, ThousandsOfWaitingWorkersTakeAFewThreads) {
  if (!kWorkersAreFibers) GTEST_SKIP() << "each worker is a thread";
  constexpr int kWorkers = 2000;
  auto release = MakeChan<int>(0);
  auto waiting = MakeChan<bool>(kWorkers);
  auto ended = MakeChan<bool>(kWorkers);
  const int64_t before = LiveWorkers();
  for (int i = 0; i < kWorkers; ++i) {
    StartWorker("idle", [release, waiting, ended] {
      waiting->Send(true);
      release->Receive();
      ended->Send(true);
    });
  }
  for (int i = 0; i < kWorkers; ++i) ASSERT_TRUE(waiting->ReceiveFor(kHang).ok());
  EXPECT_EQ(LiveWorkers(), before + kWorkers);
  // Carriers, their watchdog, the blocking-call pool and whatever the test process itself has.
  EXPECT_LT(ThreadsOfProcess(), 100);
  release->Close();
  for (int i = 0; i < kWorkers; ++i) ASSERT_TRUE(ended->ReceiveFor(kHang).ok());
}

// A worker that blocks outside the kit keeps its carrier from the other workers: the watchdog says which one.
TEST(WorkerFibersTest, TheWatchdogReportsAWorkerThatHoldsItsCarrier) {
  if (!kWorkersAreFibers) GTEST_SKIP() << "no carriers on threads";
  auto reports = MakeChan<std::pair<std::string, Duration>>(16);
  SetStallReport([reports](const std::string& worker, Duration held) { reports->TrySend({worker, held}); });
  std::atomic<bool> reported{false};
  auto ended = MakeChan<bool>(1);
  StartWorker("holds carrier", [&reported, ended] {
    const auto limit = std::chrono::steady_clock::now() + kHang;
    while (!reported && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    ended->Send(true);
  });
  Received<std::pair<std::string, Duration>> got;
  do {
    got = reports->ReceiveFor(kHang);
  } while (got.ok() && got.value->first != "holds carrier");
  reported = true;
  SetStallReport(nullptr);
  ASSERT_TRUE(got.ok());
  EXPECT_GE(got.value->second, 1s);
  ASSERT_TRUE(ended->ReceiveFor(kHang).ok());
}


TEST(WorkerStartTest, AWorkerThatWouldLeaveTooFewMemoryMapsIsRefusedAndLaterStarts) {
  // Room for two more workers' stacks above what the allocator is left.
  constexpr int64_t kKeptMaps = 4096;
  detail::SetMapCountLimit((LiveWorkers() + 2) * 2 + kKeptMaps);
  auto release = MakeChan<bool>(0);
  auto ended = MakeChan<bool>(3);
  auto body = [release, ended] {
    release->Receive();
    ended->Send(true);
  };
  ASSERT_EQ(TryStartWorker("first", body), nullptr);
  ASSERT_EQ(TryStartWorker("second", body), nullptr);
  const Error refused = TryStartWorker("third", body);
  ASSERT_NE(refused, nullptr);
  EXPECT_TRUE(refused->Error().starts_with("Failure starting worker `third`: Cannot allocate memory\n"))
      << refused->Error();

  // A worker that ends gives its room back.
  ASSERT_EQ(release->SendFor(true, kHang), SendStatus::Sent);
  ASSERT_TRUE(ended->ReceiveFor(kHang).ok());
  Error started;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    started = TryStartWorker("third", body);
    if (started == nullptr) break;
    ASSERT_FALSE(ended->ReceiveFor(std::chrono::milliseconds(10)).ok());
  }
  EXPECT_EQ(started, nullptr);
  detail::SetMapCountLimit(0);
  release->Close();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ended->ReceiveFor(kHang).ok());
}

}  // namespace
}  // namespace vantrel
