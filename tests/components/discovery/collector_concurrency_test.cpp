// The per-host discovery collector with scripted steps and a scripted session holder, on a virtual clock: kicks,
// contexts, cancellation, the runners' lists, document updates, the back-off and the end of the worker.
#include "monitoring-agent/components/discovery/collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/capturing_appender.h"
#include "tests/support/collector_fakes.h"
#include "tests/support/started.h"

namespace components {
namespace {

namespace bson = vexo::bson;
using namespace std::chrono_literals;
using testsupport::FakeSessionContext;
using testsupport::Gate;
using testsupport::Journal;

// Time-out given to every Kick; none of these tests lets virtual time reach it.
constexpr vantrel::Duration kRoundTimeout = 50s;
// Upper bound in real time for each wait on a reply, the journal or the clock.
constexpr vantrel::Duration kLimit = 30s;

// Contexts numbered from 1 in the order asked for; either kind can be made to fail, and every request can be held.
class ScriptedHolder final : public SessionHolder {
 public:
  // Context ids come from made_, so the journal shows which context each step ran on.
  explicit ScriptedHolder(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  void Close() override { journal_->Add("holder closed"); }
  // The journal entry comes before the gate, so a test can await it while the request is held.
  vantrel::Result<SessionContextPtr> GetContext(bool authed) override {
    journal_->Add(authed ? "get authed" : "get plain");
    gate.Pass();
    std::lock_guard<std::mutex> lock(mu_);
    // Records every request, true for authenticated, so tests compare the exact sequence of kinds
    // asked for.
    requests_.push_back(authed);
    // A failed request takes no number: made_ only grows on success, so the next context made
    // still gets the next id.
    if (authed ? failAuthed : failPlain) return {nullptr, vantrel::NewStackError("no session for you")};
    return {std::make_shared<FakeSessionContext>(++made_, journal_), nullptr};
  }
  // Only journaled; a test finds it and checks the context closes that follow it.
  void Refresh(std::shared_ptr<const Dialable>) override { journal_->Add("holder refreshed"); }

  // Returns a copy taken under the lock, since the collector may still be asking for contexts.
  std::vector<bool> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  // Shut by a test to hold GetContext callers until opened.
  Gate gate;
  std::atomic<bool> failPlain{false};
  std::atomic<bool> failAuthed{false};

 private:
  const std::shared_ptr<Journal> journal_;
  mutable std::mutex mu_;
  std::vector<bool> requests_;
  int made_ = 0;
};

// Notes "name@context" in the journal (after "name entered", when held at its gate), then does what its script says.
class ScriptedStep final : public DiscoveryStep {
 public:
  using Script = std::function<vantrel::Error(DiscoveryStatus&)>;
  ScriptedStep(std::string name, std::shared_ptr<Journal> journal, Script script)
      : name_(std::move(name)), journal_(std::move(journal)), script_(std::move(script)) {}

  // "entered" is journaled before the gate and "name@id" after it, so StepsRun lists only steps
  // that got past their gate; a step with an empty script succeeds and fills nothing.
  vantrel::Error Apply(const SessionContextPtr& context, const Host&, DiscoveryStatus& status) const override {
    journal_->Add(name_ + " entered");
    gate.Pass();
    // A context of another type is journaled as "none".
    auto* fake = dynamic_cast<FakeSessionContext*>(context.get());
    journal_->Add(name_ + "@" + (fake ? std::to_string(fake->id) : "none"));
    return script_ ? script_(status) : nullptr;
  }

  // Mutable because Apply is const.
  mutable Gate gate;

 private:
  const std::string name_;
  const std::shared_ptr<Journal> journal_;
  const Script script_;
};

class DiscoveryCollectorTest : public ::testing::Test {
 protected:
  // nb-plain fills the IP address and an ismaster reply, b-plain only the ismaster reply, and the
  // two authenticated steps succeed without filling anything; nbPlain2_ stays null unless a test
  // sets it.
  DiscoveryCollectorTest() {
    logger_.Prefix = "discovery.collector-db1.local:24500";
    logger_.Appenders = {appender_};
    host_->Hostname = "db1.local";
    host_->Port = 24500;
    auto isMaster = [](DiscoveryStatus& status) {
      status.IsMaster = bson::Document{{"ismaster", true}};
      return nullptr;
    };
    nbPlain_ = Step("nb-plain", [](DiscoveryStatus& status) {
      status.HostIpAddr = "192.0.2.1";
      status.IsMaster = bson::Document{{"ismaster", true}};
      return nullptr;
    });
    nbAuth_ = Step("nb-auth", {});
    bPlain_ = Step("b-plain", isMaster);
    bAuth_ = Step("b-auth", {});
  }

  std::shared_ptr<ScriptedStep> Step(std::string name, ScriptedStep::Script script) {
    return std::make_shared<ScriptedStep>(std::move(name), journal_, std::move(script));
  }

  // Null entries are skipped, so an unset nbPlain2_ adds no step to the non-blocking plain list.
  static std::shared_ptr<const DiscoverySteps> List(std::vector<std::shared_ptr<ScriptedStep>> steps) {
    DiscoverySteps list;
    for (auto& step : steps) {
      if (step) list.push_back(step);
    }
    return std::make_shared<const DiscoverySteps>(std::move(list));
  }

  // The step lists are built from the fixture's pointers here, so a test must replace a step or
  // shut its gate before calling Start; each collectable gets a plain list and an authenticated
  // list.
  std::shared_ptr<DiscoveryCollector> Start() {
    auto nonBlocking = testsupport::Started(newHostDiscoveryCollectable("non-blocking discovery", false, settings_,
                                                                        List({nbPlain_, nbPlain2_}), List({nbAuth_})));
    auto blocking = testsupport::Started(
        newHostDiscoveryCollectable("blocking discovery", true, settings_, List({bPlain_}), List({bAuth_})));
    return testsupport::Started(newDiscoveryCollector(host_, settings_, logger_, holder_, nonBlocking, blocking,
                                                      std::make_unique<bimodalDiscoveryCollectorBackoff>(logger_),
                                                      clock_));
  }

  // The reply of a kick taken at once.
  dResponse Round(DiscoveryCollector& collector) {
    // The reply is awaited in real time; when none arrives an empty dResponse is returned, so
    // later checks fail instead of dereferencing.
    std::shared_ptr<dRequest> request = collector.Kick(kRoundTimeout);
    vantrel::Received<dResponse> reply = request->receive.ReceiveFor(kLimit);
    EXPECT_TRUE(reply.ok());
    return reply.ok() ? std::move(*reply.value) : dResponse{};
  }

  // Journal entries that name a step's context.
  std::vector<std::string> StepsRun() const {
    std::vector<std::string> run;
    for (const std::string& event : journal_->Events()) {
      if (event.find('@') != std::string::npos) run.push_back(event);
    }
    return run;
  }

  std::vector<std::string> Messages(vantrel::Level level) const {
    std::vector<std::string> found;
    for (const vantrel::LogPtr& record : appender_->records()) {
      if (record->Level == level) found.push_back(record->Message());
    }
    return found;
  }

  // The registry is keyed by HostnameAndPort, the key the collector looks its host up by.
  std::shared_ptr<const Conf> ConfWith(std::shared_ptr<const Host> host) const {
    auto conf = std::make_shared<Conf>();
    conf->Registry[host->HostnameAndPort()] = std::move(host);
    conf->Options = std::make_shared<Options>();
    return conf;
  }

  vantrel::FakeClock& clock_ = testsupport::OutlivingFakeClock();
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<ScriptedHolder> holder_ = std::make_shared<ScriptedHolder>(journal_);
  std::shared_ptr<const Settings> settings_ = std::make_shared<const Settings>();
  std::shared_ptr<testsupport::CapturingAppender> appender_ = std::make_shared<testsupport::CapturingAppender>();
  vantrel::Logger logger_;
  std::shared_ptr<Host> host_ = std::make_shared<Host>();
  std::shared_ptr<ScriptedStep> nbPlain_, nbPlain2_, nbAuth_, bPlain_, bAuth_;
};

// No username: one plain request, and all four steps, authenticated lists included, run on context
// 1; both statuses carry the host's name and port and their own blocking flag.
TEST_F(DiscoveryCollectorTest, ARoundFillsBothStatusesOnThePlainContextWhenNoAuthenticationIsConfigured) {
  auto collector = Start();
  dResponse reply = Round(*collector);
  ASSERT_EQ(reply.err, nullptr);
  ASSERT_NE(reply.nonBlocking, nullptr);
  ASSERT_NE(reply.blocking, nullptr);
  EXPECT_FALSE(reply.nonBlocking->blocking);
  EXPECT_TRUE(reply.blocking->blocking);
  for (const auto& status : {reply.nonBlocking, reply.blocking}) {
    EXPECT_EQ(status->hostnameAndPort, "db1.local:24500");
    EXPECT_EQ(status->Hostname, "db1.local");
    EXPECT_EQ(status->Port, 24500);
  }
  EXPECT_EQ(reply.nonBlocking->HostIpAddr, "192.0.2.1");
  std::vector<std::string> run = StepsRun();
  std::sort(run.begin(), run.end());
  EXPECT_EQ(run, (std::vector<std::string>{"b-auth@1", "b-plain@1", "nb-auth@1", "nb-plain@1"}));
  EXPECT_EQ(holder_->Requests(), std::vector<bool>{false});
  collector->Close();
}

// A username brings a second, authenticated request that makes context 2; over three rounds both
// authenticated steps run on it each time and no further context is asked for.
TEST_F(DiscoveryCollectorTest, CredentialsBringAnAuthenticatedContextThatStaysAcrossRounds) {
  host_->Username = "monitor";
  auto collector = Start();
  for (int round = 0; round < 3; ++round) ASSERT_EQ(Round(*collector).err, nullptr);
  std::vector<std::string> run = StepsRun();
  EXPECT_EQ(std::count(run.begin(), run.end(), "nb-auth@2"), 3);
  EXPECT_EQ(std::count(run.begin(), run.end(), "b-auth@2"), 3);
  EXPECT_EQ(std::count(run.begin(), run.end(), "nb-plain@1"), 3);
  EXPECT_EQ(holder_->Requests(), (std::vector<bool>{false, true}));
  collector->Close();
}

// A host typed as an arbiter with a username: only the plain lists run, and no authenticated
// context is asked for.
TEST_F(DiscoveryCollectorTest, AnArbiterByTypeRunsOnlyThePlainStepsWhenCredentialsAreConfigured) {
  host_->Types.Codes = std::vector<int64_t>{9};
  host_->Username = "monitor";
  auto collector = Start();
  ASSERT_EQ(Round(*collector).err, nullptr);
  std::vector<std::string> run = StepsRun();
  std::sort(run.begin(), run.end());
  EXPECT_EQ(run, (std::vector<std::string>{"b-plain@1", "nb-plain@1"}));
  EXPECT_EQ(holder_->Requests(), std::vector<bool>{false});
  collector->Close();
}

// Without credentials the authenticated lists still run, on the plain context.
TEST_F(DiscoveryCollectorTest, AnArbiterByTypeWithoutCredentialsRunsBothListsOnThePlainContext) {
  host_->Types.Codes = std::vector<int64_t>{9};
  auto collector = Start();
  ASSERT_EQ(Round(*collector).err, nullptr);
  std::vector<std::string> run = StepsRun();
  std::sort(run.begin(), run.end());
  EXPECT_EQ(run, (std::vector<std::string>{"b-auth@1", "b-plain@1", "nb-auth@1", "nb-plain@1"}));
  collector->Close();
}

// Each runner judges its own status: the blocking one sees arbiterOnly true and stops after
// b-plain, while the non-blocking one sees an integer, not a boolean, and goes on to nb-auth on
// context 2.
TEST_F(DiscoveryCollectorTest, AnArbiterOnlyReplyStopsARunnerAfterItsPlainStepsWhenCredentialsAreConfigured) {
  host_->Username = "monitor";
  bPlain_ = Step("b-plain", [](DiscoveryStatus& status) {
    status.IsMaster = bson::Document{{"ismaster", false}, {"arbiterOnly", true}};
    return nullptr;
  });
  nbPlain_ = Step("nb-plain", [](DiscoveryStatus& status) {
    // Not a boolean: not an arbiter.
    status.IsMaster = bson::Document{{"arbiterOnly", int32_t{1}}};
    return nullptr;
  });
  auto collector = Start();
  dResponse reply = Round(*collector);
  EXPECT_EQ(reply.err, nullptr);
  std::vector<std::string> run = StepsRun();
  std::sort(run.begin(), run.end());
  EXPECT_EQ(run, (std::vector<std::string>{"b-plain@1", "nb-auth@2", "nb-plain@1"}));
  collector->Close();
}

// A failed authenticated context is not a round failure: the reply has no error and the plain
// steps run, the request is repeated every round (requests false, true, true), and each round logs
// one error and no warning.
TEST_F(DiscoveryCollectorTest, AFailedAuthenticatedContextSkipsTheAuthenticatedStepsEveryRound) {
  host_->Username = "monitor";
  holder_->failAuthed = true;
  auto collector = Start();
  for (int round = 0; round < 2; ++round) {
    dResponse reply = Round(*collector);
    EXPECT_EQ(reply.err, nullptr);
    ASSERT_NE(reply.nonBlocking, nullptr);
    EXPECT_EQ(reply.nonBlocking->HostIpAddr, "192.0.2.1");
  }
  std::vector<std::string> run = StepsRun();
  std::sort(run.begin(), run.end());
  EXPECT_EQ(run, (std::vector<std::string>{"b-plain@1", "b-plain@1", "nb-plain@1", "nb-plain@1"}));
  // Nothing is cached: every round asks again, and says so.
  EXPECT_EQ(holder_->Requests(), (std::vector<bool>{false, true, true}));
  const std::vector<std::string> errors = Messages(vantrel::Level::Error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("Discovery commands requiring authentication will be skipped.\nno session for you"))
      << errors[0];
  EXPECT_TRUE(Messages(vantrel::Level::Warn).empty());
  collector->Close();
}

// Without a plain context no step runs and the reply carries only the holder's error; the logged
// message is awaited, since it may follow the reply, and includes the stack trace.
TEST_F(DiscoveryCollectorTest, WithoutAPlainContextTheReplyIsTheHoldersError) {
  holder_->failPlain = true;
  auto collector = Start();
  dResponse reply = Round(*collector);
  ASSERT_NE(reply.err, nullptr);
  EXPECT_EQ(reply.err->TypeName(), "StackError");
  EXPECT_EQ(reply.nonBlocking, nullptr);
  EXPECT_EQ(reply.blocking, nullptr);
  EXPECT_TRUE(StepsRun().empty());
  ASSERT_TRUE(appender_->AwaitCount([](const vantrel::Log& log) { return log.Level == vantrel::Level::Error; }, 1));
  const std::vector<std::string> errors = Messages(vantrel::Level::Error);
  EXPECT_TRUE(errors[0].starts_with("Failure during discovery.\nno session for you\n\tat ")) << errors[0];
  collector->Close();
}

// nb-auth runs after nb-plain, so the status keeps the IP address nb-plain filled even though the
// round's error is nb-auth's.
TEST_F(DiscoveryCollectorTest, AFailedStepKeepsWhatTheStepsBeforeItFilledIn) {
  nbAuth_ = Step("nb-auth", [](DiscoveryStatus&) { return vantrel::NewError("Failure on hostInfo command for discovery: Err: x"); });
  auto collector = Start();
  dResponse reply = Round(*collector);
  ASSERT_NE(reply.err, nullptr);
  EXPECT_EQ(reply.err->Error(), "Failure on hostInfo command for discovery: Err: x");
  ASSERT_NE(reply.nonBlocking, nullptr);
  EXPECT_EQ(reply.nonBlocking->HostIpAddr, "192.0.2.1");
  ASSERT_NE(reply.blocking, nullptr);
  ASSERT_TRUE(appender_->AwaitCount([](const vantrel::Log& log) { return log.Level == vantrel::Level::Error; }, 1));
  EXPECT_EQ(Messages(vantrel::Level::Error),
            std::vector<std::string>{"Failure during discovery.\nFailure on hostInfo command for discovery: Err: x"});
  collector->Close();
}

// Both plain steps are held inside their gates when the cancel comes; once released they finish,
// but nb-plain-2 and the authenticated steps never start, and the reply is the cancellation with
// the statuses filled so far.
TEST_F(DiscoveryCollectorTest, ACancelIsForwardedOnceAndTakesEffectBetweenSteps) {
  nbPlain_->gate.Shut();
  bPlain_->gate.Shut();
  nbPlain2_ = Step("nb-plain-2", {});
  auto collector = Start();
  std::shared_ptr<dRequest> request = collector->Kick(kRoundTimeout);
  ASSERT_TRUE(journal_->Await("nb-plain entered"));
  ASSERT_TRUE(journal_->Await("b-plain entered"));
  request->Cancel();
  // The worker, back in its wait after forwarding the cancel, is the only one waiting on the clock.
  ASSERT_TRUE(clock_.AwaitBlocked(1));
  nbPlain_->gate.Open();
  bPlain_->gate.Open();
  vantrel::Received<dResponse> reply = request->receive.ReceiveFor(kLimit);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value->err, DiscoveryCancelledError());
  // The running steps finished; nothing after them ran.
  std::vector<std::string> run = StepsRun();
  std::sort(run.begin(), run.end());
  EXPECT_EQ(run, (std::vector<std::string>{"b-plain@1", "nb-plain@1"}));
  ASSERT_NE(reply.value->nonBlocking, nullptr);
  EXPECT_EQ(reply.value->nonBlocking->HostIpAddr, "192.0.2.1");
  ASSERT_TRUE(appender_->AwaitCount([](const vantrel::Log& log) { return log.Level == vantrel::Level::Warn; }, 1));
  EXPECT_EQ(Messages(vantrel::Level::Warn), std::vector<std::string>{"Discovery was cancelled."});
  EXPECT_TRUE(Messages(vantrel::Level::Error).empty());
  collector->Close();
}

// b-plain has already failed when the cancel comes, so the reply carries its error; the
// cancellation is not logged as a warning.
TEST_F(DiscoveryCollectorTest, AFailureThatArrivesFirstWinsOverTheCancellation) {
  nbPlain_->gate.Shut();
  nbPlain2_ = Step("nb-plain-2", {});
  bPlain_ = Step("b-plain", [](DiscoveryStatus&) { return vantrel::NewError("blocking step failed"); });
  auto collector = Start();
  std::shared_ptr<dRequest> request = collector->Kick(kRoundTimeout);
  ASSERT_TRUE(journal_->Await("nb-plain entered"));
  ASSERT_TRUE(journal_->Await("b-plain@1"));
  request->Cancel();
  nbPlain_->gate.Open();
  vantrel::Received<dResponse> reply = request->receive.ReceiveFor(kLimit);
  ASSERT_TRUE(reply.ok());
  ASSERT_NE(reply.value->err, nullptr);
  EXPECT_EQ(reply.value->err->Error(), "blocking step failed");
  ASSERT_TRUE(appender_->AwaitCount([](const vantrel::Log& log) { return log.Level == vantrel::Level::Error; }, 1));
  EXPECT_TRUE(Messages(vantrel::Level::Warn).empty());
  collector->Close();
}

// The first kick holds the worker in b-plain; the second waits for exactly kDiscoveryKickOffer of
// virtual time, unanswered 1 ns before it and answered at it, and then finds its reply already
// set: StillWorkingError with no statuses.
TEST_F(DiscoveryCollectorTest, AKickThatFindsTheWorkerBusyAnswersAfterFiftyMilliseconds) {
  host_->Status = "DISABLED";
  bPlain_->gate.Shut();
  auto collector = Start();
  std::shared_ptr<dRequest> first = collector->Kick(kRoundTimeout);
  ASSERT_TRUE(journal_->Await("b-plain entered"));
  const vantrel::SteadyTime kicked = clock_.Now();
  auto second = std::async(std::launch::async, [&] { return collector->Kick(kRoundTimeout); });
  // The worker waits for its runners, the kick for its offer.
  ASSERT_TRUE(clock_.AwaitBlocked(2));
  clock_.Advance(kDiscoveryKickOffer - 1ns);
  // The real-time wait only shows that the kick has not returned before the clock reaches the
  // offer.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  clock_.Advance(1ns);
  ASSERT_EQ(second.wait_for(kLimit), std::future_status::ready);
  std::shared_ptr<dRequest> busy = second.get();
  EXPECT_EQ(clock_.Now() - kicked, kDiscoveryKickOffer);
  vantrel::Received<dResponse> reply = busy->receive.TryReceive();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value->err, StillWorkingError());
  EXPECT_EQ(reply.value->err->Error(),
            "Still working on previous round's request. This request will be skipped to avoid delaying this round.");
  EXPECT_EQ(reply.value->blocking, nullptr);
  EXPECT_EQ(reply.value->nonBlocking, nullptr);
  bPlain_->gate.Open();
  ASSERT_TRUE(first->receive.ReceiveFor(kLimit).ok());
  // The first request's success heals the inactive host; the busy kick adds nothing to the log.
  ASSERT_TRUE(appender_->AwaitCount([](const vantrel::Log& log) { return log.Level == vantrel::Level::Info; }, 1));
  std::vector<std::string> messages;
  for (const vantrel::LogPtr& record : appender_->records()) messages.push_back(record->Message());
  EXPECT_EQ(messages, std::vector<std::string>{"Discovery connection has healed. Resuming normal discovery interval."});
  collector->Close();
}

// Round 1 fails on the inactive host, so round 2 is skipped; a change to Profiler alone keeps the
// contexts and the skip, while a changed password refreshes the holder, closes contexts 1 and 2 in
// that order and ends the skip, so the next round runs on new contexts.
TEST_F(DiscoveryCollectorTest, ADialChangeClosesTheContextsRefreshesTheHolderAndResetsTheBackOff) {
  host_->Username = "monitor";
  host_->Status = "INACTIVE";
  bPlain_ = Step("b-plain", [](DiscoveryStatus&) { return vantrel::NewError("down"); });
  auto collector = Start();
  EXPECT_NE(Round(*collector).err, nullptr);
  // Skipped now.
  EXPECT_EQ(Round(*collector).nonBlocking, nullptr);

  // The same dial fields keep everything.
  auto same = std::make_shared<Host>(*host_);
  same->Profiler = true;
  collector->Update(ConfWith(same));
  EXPECT_EQ(Round(*collector).nonBlocking, nullptr);
  EXPECT_EQ(holder_->Requests(), (std::vector<bool>{false, true}));

  auto changed = std::make_shared<Host>(*host_);
  changed->Password = "new secret";
  collector->Update(ConfWith(changed));
  // Tried again at once, on new contexts.
  dResponse reply = Round(*collector);
  EXPECT_NE(reply.nonBlocking, nullptr);
  EXPECT_EQ(holder_->Requests(), (std::vector<bool>{false, true, false, true}));
  const std::vector<std::string> events = journal_->Events();
  const auto refreshed = std::find(events.begin(), events.end(), "holder refreshed");
  ASSERT_NE(refreshed, events.end());
  EXPECT_EQ(*(refreshed + 1), "context 1 closed");
  EXPECT_EQ(*(refreshed + 2), "context 2 closed");
  EXPECT_EQ(Messages(vantrel::Level::Info).front(), "Connection status has changed. Will retry next round.");
  collector->Close();
}

// The renamed record is never seen, so its new password brings no refresh and no new context; the
// warning comes once while the record stays missing and again after it came back in between.
TEST_F(DiscoveryCollectorTest, ADocumentWithoutTheHostsRecordKeepsTheOldOneAndWarnsOnceUntilItComesBack) {
  host_->Password = "old secret";
  auto collector = Start();
  ASSERT_EQ(Round(*collector).err, nullptr);
  // The registry names the host differently, with a changed password the collector cannot see.
  auto renamed = std::make_shared<Host>(*host_);
  renamed->Password = "new secret";
  auto elsewhere = std::make_shared<Conf>(*ConfWith(host_));
  elsewhere->Registry = {{"db1:24500", renamed}};
  const std::string warning =
      "The configuration holds no record under `db1.local:24500`; discovery keeps using the previous one.";

  for (int document = 0; document < 3; ++document) {
    collector->Update(elsewhere);
    ASSERT_EQ(Round(*collector).err, nullptr);
  }
  EXPECT_EQ(Messages(vantrel::Level::Warn), std::vector<std::string>{warning});
  EXPECT_EQ(holder_->Requests(), (std::vector<bool>{false, true}));

  collector->Update(ConfWith(host_));
  collector->Update(elsewhere);
  ASSERT_EQ(Round(*collector).err, nullptr);
  EXPECT_EQ(Messages(vantrel::Level::Warn), (std::vector<std::string>{warning, warning}));
  const std::vector<std::string> events = journal_->Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "holder refreshed"), 0);
  collector->Close();
}

// Update does not return while a request runs: it is still pending after 100 ms of real time and
// returns once the held step is released.
TEST_F(DiscoveryCollectorTest, ADocumentIsTakenOnlyBetweenRequests) {
  bPlain_->gate.Shut();
  auto collector = Start();
  std::shared_ptr<dRequest> request = collector->Kick(kRoundTimeout);
  ASSERT_TRUE(journal_->Await("b-plain entered"));
  auto update = std::async(std::launch::async, [&] { collector->Update(ConfWith(host_)); });
  EXPECT_EQ(update.wait_for(100ms), std::future_status::timeout);
  bPlain_->gate.Open();
  EXPECT_EQ(update.wait_for(kLimit), std::future_status::ready);
  ASSERT_TRUE(request->receive.ReceiveFor(kLimit).ok());
  collector->Close();
}

// Contexts are closed in the order they were made, then the holder; the holder's closing is
// awaited in the journal before the order is checked.
TEST_F(DiscoveryCollectorTest, TheWorkerEndsByClosingItsContextsThenItsHolder) {
  host_->Username = "monitor";
  auto collector = Start();
  ASSERT_EQ(Round(*collector).err, nullptr);
  collector->Close();
  ASSERT_TRUE(journal_->Await("holder closed"));
  std::vector<std::string> events = journal_->Events();
  std::erase_if(events, [](const std::string& e) { return e.find("closed") == std::string::npos; });
  EXPECT_EQ(events, (std::vector<std::string>{"context 1 closed", "context 2 closed", "holder closed"}));
}

// Each failed try is followed by 20 skipped rounds, so rounds 1, 22 and 43 are tried; each skip
// logs a debug line counting down from 19 to 0, 40 lines for two skip runs, and each failed try
// logs one warning.
TEST_F(DiscoveryCollectorTest, AFailingInactiveHostIsTriedOnceInEveryTwentyOneRounds) {
  host_->Status = "INACTIVE";
  bPlain_ = Step("b-plain", [](DiscoveryStatus&) { return vantrel::NewError("unreachable"); });
  auto collector = Start();
  std::vector<int> tried;
  for (int round = 1; round <= 43; ++round) {
    if (Round(*collector).blocking != nullptr) tried.push_back(round);
  }
  EXPECT_EQ(tried, (std::vector<int>{1, 22, 43}));
  // The last round's warning follows its reply.
  ASSERT_TRUE(appender_->AwaitCount([](const vantrel::Log& log) { return log.Level == vantrel::Level::Warn; }, 3));
  EXPECT_EQ(Messages(vantrel::Level::Warn).size(), 3u);
  EXPECT_EQ(Messages(vantrel::Level::Warn).front(),
            "Discovery will be skipped for next 20 round(s) due to consistent failures.");
  const std::vector<std::string> debug = Messages(vantrel::Level::Debug);
  ASSERT_EQ(debug.size(), 40u);
  EXPECT_EQ(debug[0], "Discovery round skipped. 19 more skip round(s) remaining before next attempt.");
  EXPECT_EQ(debug[19], "Discovery round skipped. 0 more skip round(s) remaining before next attempt.");
  collector->Close();
}

// The next round after the status turns ACTIVE runs at once, though the back-off would have
// skipped it.
TEST_F(DiscoveryCollectorTest, AnInactiveHostThatTurnsActiveIsTriedInTheNextRound) {
  host_->Status = "INACTIVE";
  bPlain_ = Step("b-plain", [](DiscoveryStatus&) { return vantrel::NewError("unreachable"); });
  auto collector = Start();
  EXPECT_NE(Round(*collector).err, nullptr);
  EXPECT_EQ(Round(*collector).blocking, nullptr);
  auto active = std::make_shared<Host>(*host_);
  active->Status = "ACTIVE";
  collector->Update(ConfWith(active));
  EXPECT_NE(Round(*collector).blocking, nullptr);
  EXPECT_EQ(Messages(vantrel::Level::Debug).back(), "Active status has changed. Retrying discovery this round.");
  collector->Close();
}

}  // namespace
}  // namespace components
