// The renewal worker on a virtual clock, running a fake kinit.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitoring-agent/components/process/kerberos.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/fake_kinit.h"
#include "vantrel/worker.h"

namespace components {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturingAppender;
using testsupport::FakeKinit;
using vantrel::Duration;

// Sorts log records by message prefix: the single start message, and the message that begins each
// renewal.
bool IsStart(const vantrel::Log& record) { return record.Message().starts_with("Starting background kinit"); }
bool IsRenewal(const vantrel::Log& record) { return record.Message().starts_with("Calling `"); }

// One renewal worker, never stopped: its clock and appender live as long as the process.
class RenewalWorker {
 public:
  // The worker is never stopped, so the clock is allocated once and never freed, leaving it valid
  // for the worker. The start time is read before the worker begins, so renewal times count from
  // that instant. The constructor waits for the start message and for the worker to block on the
  // clock, so the first Advance always lands while the worker waits.
  RenewalWorker(const FakeKinit& kinit, std::optional<std::string> interval, Duration timeLimit = 10s)
      : clock_(*new vantrel::FakeClock()), appender_(std::make_shared<CapturingAppender>(true, &clock_)) {
    Settings settings;
    settings.KrbSettings = KerberosSettings{"/etc/agent.keytab", "agent@TEST.LOCAL", kinit.Program(), "", ""};
    // With no interval given, the loop uses its default, shown in the cases as 4h.
    if (interval) settings.rawSettings["krb5RenewInterval"] = *interval;
    start_ = clock_.Now();
    const vantrel::Logger logger = DefaultLogger("kinit", {appender_});
    const KinitTiming timing{&clock_, timeLimit};
    // The worker gets copies of the logger, settings and timing.
    vantrel::StartWorker("kinit test", [logger, settings, timing] { kinitLoop(logger, settings, timing); });
    EXPECT_TRUE(appender_->AwaitCount(IsStart, 1));
    AwaitIdle();
  }

  void Advance(Duration d) { clock_.Advance(d); }
  // Waits until the n-th renewal has begun.
  void AwaitRenewal(size_t n) { ASSERT_TRUE(appender_->AwaitCount(IsRenewal, n)) << n; }
  // Waits until the worker waits for its next tick.
  void AwaitIdle() { ASSERT_TRUE(clock_.AwaitWaiters(1)); }
  // Advances and, when a renewal falls due, waits until it has run.
  void Step(Duration d, bool renews) {
    Advance(d);
    // renewals_ counts the renewals expected so far, so each renewing step waits for the next one.
    if (renews) AwaitRenewal(++renewals_);
    AwaitIdle();
  }

  // When each renewal began, counted from the worker's start.
  std::vector<Duration> RenewalTimes() const {
    std::vector<Duration> times;
    for (const CapturingAppender::Entry& entry : appender_->entries()) {
      // entry.at is the fake clock time when the record was logged.
      if (IsRenewal(*entry.record)) times.push_back(entry.at - start_);
    }
    return times;
  }
  std::vector<std::string> Messages() const { return appender_->messages(); }

 private:
  vantrel::FakeClock& clock_;
  std::shared_ptr<CapturingAppender> appender_;
  vantrel::SteadyTime start_;
  size_t renewals_ = 0;
};

TEST(KinitLoop, RenewsOnEachTickOfTheInterval) {
  struct Step {
    Duration advance;
    bool renews;
  };
  const struct {
    std::optional<std::string> interval;
    std::string shown;
    std::vector<Step> steps;
    std::vector<Duration> renewals;
  } cases[] = {
      {"3600", "1h0m0s", {{59min, false}, {1min, true}, {30min, false}, {30min, true}}, {1h, 2h}},
      {"90m", "1h30m0s", {{89min, false}, {1min, true}, {90min, true}}, {90min, 180min}},
      {std::nullopt, "4h0m0s", {{4h - 1s, false}, {1s, true}}, {4h}},
      {"soon", "4h0m0s", {{4h - 1s, false}, {1s, true}}, {4h}},
      // Ticks keep to the grid from the start; several passing at once give one renewal.
      {"10m", "10m0s", {{25min, true}, {5min, true}, {10min, true}}, {25min, 30min, 40min}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    FakeKinit kinit;
    RenewalWorker worker(kinit, c.interval);
    for (const Step& step : c.steps) worker.Step(step.advance, step.renews);

    EXPECT_EQ(worker.RenewalTimes(), c.renewals);
    const std::vector<std::string> messages = worker.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "Starting background kinit ticket renewal with interval of " + c.shown);
    // A successful renewal logs nothing after its call message.
    EXPECT_EQ(messages.back(), "Calling `" + kinit.Program() + "` to ensure active kerberos ticket");
    // Each renewal runs the fake kinit once, with the keytab and principal as arguments.
    const std::vector<FakeKinit::Run> runs = kinit.Runs();
    ASSERT_EQ(runs.size(), c.renewals.size());
    for (const FakeKinit::Run& run : runs) {
      EXPECT_EQ(run.args, (std::vector<std::string>{"-k", "-t", "/etc/agent.keytab", "agent@TEST.LOCAL"}));
    }
  }
}

TEST(KinitLoop, IntervalOfZeroOrLessRenewsNothing) {
  const struct {
    std::string interval;
    std::string shown;
  } cases[] = {
      {"0", "0s"},
      {"-5m", "-5m0s"},
      // Beyond the clock's range: no tick ever falls due.
      {"2562047h", "2562047h0m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    FakeKinit kinit;
    RenewalWorker worker(kinit, c.interval);
    // Ten years of fake time pass, and nothing but the start message may appear.
    worker.Step(24h * 365 * 10, false);

    EXPECT_EQ(worker.Messages(),
              (std::vector<std::string>{"Starting background kinit ticket renewal with interval of " + c.shown}));
    EXPECT_TRUE(kinit.Runs().empty());
  }
}

TEST(KinitLoop, TicksDuringALongRenewalGiveOneRenewalRightAfterIt) {
  // Each run of this fake kinit blocks until Release is called.
  FakeKinit kinit(FakeKinit::kWaitForRelease);
  RenewalWorker worker(kinit, "1h");
  worker.Advance(1h);
  worker.AwaitRenewal(1);
  // The ticks at 2h and 3h fall due while the renewal runs.
  worker.Advance(150min);
  kinit.Release();
  worker.AwaitRenewal(2);
  kinit.Release();
  worker.AwaitIdle();
  // 30min more reaches the 4h tick, so the third renewal stays on the grid.
  worker.Advance(30min);
  worker.AwaitRenewal(3);
  kinit.Release();
  worker.AwaitIdle();

  EXPECT_EQ(worker.RenewalTimes(), (std::vector<Duration>{1h, 210min, 4h}));
  EXPECT_EQ(kinit.Runs().size(), 3u);
}

TEST(KinitLoop, FailedRenewalIsLoggedAndTheNextOneRunsAsUsual) {
  FakeKinit kinit;
  // The failing run's exit status appears in the logged error, and the next renewal still runs.
  kinit.SetExitCode(1);
  RenewalWorker worker(kinit, "1h");
  worker.Step(1h, true);
  kinit.SetExitCode(0);
  worker.Step(1h, true);

  const std::string calling = "Calling `" + kinit.Program() + "` to ensure active kerberos ticket";
  EXPECT_EQ(worker.Messages(), (std::vector<std::string>{
                                   "Starting background kinit ticket renewal with interval of 1h0m0s",
                                   calling,
                                   "Failure calling `" + kinit.Program() +
                                       "` to renew ticket. Err: `kinit ended with exit status 1`",
                                   calling,
                               }));
}

TEST(KinitLoop, HungKinitIsKilledAndRenewalGoesOn) {
  FakeKinit kinit(FakeKinit::kHangForever);
  // A 100ms time limit lets each hung run be killed, and the renewals stay on the hourly grid.
  RenewalWorker worker(kinit, "1h", 100ms);
  worker.Step(1h, true);
  worker.Step(1h, true);

  const std::string calling = "Calling `" + kinit.Program() + "` to ensure active kerberos ticket";
  const std::string failure = "Failure calling `" + kinit.Program() +
                              "` to renew ticket. Err: `kinit gave no answer within 100ms and was killed`";
  EXPECT_EQ(worker.Messages(), (std::vector<std::string>{
                                   "Starting background kinit ticket renewal with interval of 1h0m0s",
                                   calling,
                                   failure,
                                   calling,
                                   failure,
                               }));
  EXPECT_EQ(worker.RenewalTimes(), (std::vector<Duration>{1h, 2h}));
}

}  // namespace
}  // namespace components
