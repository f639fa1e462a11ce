/*
 * Concurrency tests for PoolingZlibCompressor, whose workers take compressorRequests from
 * CompressQueue and send a compressorResult on each request's reply channel. HeldRequest fills its
 * one-slot reply channel ahead of time, so the worker that takes it blocks in its reply until the
 * test drains the channel; this keeps every worker busy on demand. The tests check that parallel
 * callers each get output that round-trips, that a request waits while every worker is held, and
 * that Close waits for a held worker.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/link/compressor.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "tests/support/body_decoder.h"
#include "vantrel/chan.h"
#include "vantrel/worker.h"

namespace components {
namespace {

using namespace std::chrono_literals;

// Long enough for a wrongly served request to show, short enough to keep the suite quick. It only ever
// observes that something has not happened; no test waits on it for something to happen.
constexpr auto kQuietWindow = 100ms;

// Discards everything, so the service under test writes its log nowhere.
class SilentAppender final : public vantrel::Appender {
 public:
  vantrel::Error Append(const vantrel::LogPtr&) override { return nullptr; }
  vantrel::Error Flush() override { return nullptr; }
  std::string TypeName() const override { return "SilentAppender"; }
  bool WritesLogFile() const override { return true; }
};

std::shared_ptr<PoolingZlibCompressor> Start(int64_t workers) {
  auto [service, err] = NewPoolingZlibCompressor(workers, -1, {std::make_shared<SilentAppender>()});
  EXPECT_EQ(err, nullptr);
  return service;
}

// Sizes differ per caller and round, e.g. caller 2, round 3 gives at least 1000 + 7554 + 393 =
// 8947 bytes, and the text names both, so output from a mixed-up stream would not match its input.
std::string Payload(int caller, int round) {
  std::string out;
  const size_t size = 1000 + static_cast<size_t>(caller) * 3777 + static_cast<size_t>(round) * 131;
  while (out.size() < size) out += vantrel::Sprintf("caller %d round %d offset %d;", caller, round, out.size());
  return out;
}

// Holds the worker that takes it: its reply queue is already full, so the worker waits in the reply until the
// test drains the queue.
struct HeldRequest {
  vantrel::ChanPtr<compressorResult> reply = vantrel::MakeChan<compressorResult>(1);
  std::string input;

  explicit HeldRequest(std::string in) : input(std::move(in)) {
    // The placeholder takes the single slot, so the worker's own reply must wait.
    EXPECT_EQ(reply->TrySend(compressorResult{"placeholder", nullptr}), vantrel::SendStatus::Sent);
  }
  void HandTo(PoolingZlibCompressor& service) {
    // Sent straight onto the queue, bypassing Compress, so the test controls the reply channel.
    ASSERT_EQ(service.CompressQueue()->Send(compressorRequest{reply, input}), vantrel::SendStatus::Sent);
  }
  // Lets the worker go and returns its reply.
  compressorResult Release() {
    // Taking the placeholder frees the slot; the second receive then waits for the worker's real
    // reply.
    EXPECT_EQ(reply->Receive()->Out, "placeholder");
    return *reply->Receive();
  }
};

TEST(CompressorConcurrencyTest, ManyCallersEachGetTheirOwnStream) {
  SetLogLevel(2);
  constexpr int kCallers = 16;
  constexpr int kRounds = 12;
  auto service = Start(4);
  // Room for every possible failure, so no caller ever blocks on reporting one.
  auto failures = vantrel::MakeChan<std::string>(kCallers * kRounds);
  auto done = vantrel::MakeChan<int>(kCallers);
  for (int caller = 0; caller < kCallers; ++caller) {
    vantrel::StartWorker("caller", [service, failures, done, caller] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string input = Payload(caller, round);
        auto [compressed, err] = service->Compress(input);
        auto [inflated, inflate_err] = testsupport::Inflate(compressed);
        auto [back, back_err] = service->Decompress(compressed);
        // Each round checks the output with an independent inflater as well as with the service's
        // own Decompress.
        if (err || inflate_err || inflated != input || back_err || back != input) {
          failures->Send(vantrel::Sprintf("caller %d round %d", caller, round));
        }
      }
      done->Send(caller);
    });
  }
  // Waits for every caller before reading failures, so none is still running.
  for (int i = 0; i < kCallers; ++i) ASSERT_TRUE(done->Receive().has_value());
  // Only the first failure is printed when any exist.
  EXPECT_EQ(failures->Len(), 0u) << *failures->Receive();
  service->Close();
}

// While every worker is busy a request waits in the hand-off and is taken only once a worker has replied.
TEST(CompressorConcurrencyTest, RequestIsTakenOnlyByAnIdleWorker) {
  SetLogLevel(2);
  for (int workers : {1, 3}) {
    auto service = Start(workers);
    std::vector<std::unique_ptr<HeldRequest>> held;
    // One held request per worker leaves no idle worker.
    for (int i = 0; i < workers; ++i) {
      held.push_back(std::make_unique<HeldRequest>(vantrel::Sprintf("held request %d", i)));
      held.back()->HandTo(*service);
    }

    auto second = vantrel::MakeChan<vantrel::Result<std::string>>(1);
    vantrel::StartWorker("second", [service, second] { second->Send(service->Compress("second caller")); });
    // The quiet window only shows that no reply came while every worker was held.
    EXPECT_FALSE(second->ReceiveFor(kQuietWindow).ok()) << workers << " workers, all busy, served a request";

    for (const auto& request : held) {
      // Releasing the held workers lets one of them take the waiting request.
      compressorResult first = request->Release();
      ASSERT_EQ(first.Err, nullptr);
      EXPECT_EQ(testsupport::Inflate(first.Out).value, request->input);
    }
    auto result = second->Receive();
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->err, nullptr);
    EXPECT_EQ(testsupport::Inflate(result->value).value, "second caller");
    service->Close();
  }
}

TEST(CompressorConcurrencyTest, CloseWaitsForTheBusyWorker) {
  SetLogLevel(2);
  auto service = Start(1);
  HeldRequest held("busy");
  held.HandTo(*service);

  auto closed = vantrel::MakeChan<bool>(1);
  vantrel::StartWorker("closer", [service, closed] { closed->Send(service->Close() == nullptr); });
  // Close must still be waiting while its only worker is held.
  EXPECT_FALSE(closed->ReceiveFor(kQuietWindow).ok()) << "Close returned while its worker was busy";

  EXPECT_EQ(testsupport::Inflate(held.Release().Out).value, "busy");
  // Once the worker is released, Close returns with no error.
  EXPECT_EQ(closed->Receive(), std::optional<bool>(true));
  // After Close, Compress returns an error instead of waiting for a worker.
  EXPECT_NE(service->Compress("late").err, nullptr);
}

}  // namespace
}  // namespace components
