#include "monitoring-agent/components/process/kerberos.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitoring-agent/components/process/child_process.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/fake_kinit.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_kdc.h"

namespace components {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturingAppender;
using testsupport::FakeKinit;

// The renewal worker waits on its clock for the rest of the process, so the clock is never freed.
vantrel::FakeClock& ClockForWorker() { return *new vantrel::FakeClock(); }

Settings KerberosSettingsFor(const std::string& kinitBin, const std::string& keytab,
                             const std::string& configLocation = "") {
  Settings settings;
  settings.KrbSettings = KerberosSettings{keytab, "agent@TEST.LOCAL", kinitBin, "", configLocation};
  return settings;
}

std::string CallingMessage(const std::string& kinitBin, const std::string& cache) {
  return "Calling `" + kinitBin + "` to ensure active kerberos ticket. Using `" + cache + "` as credential cache.";
}

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class KerberosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kerberos-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs InitGssapi on a virtual clock and returns once the renewal worker has logged its start.
  void Init(const Settings& settings, vantrel::Duration timeLimit = 10s) {
    InitGssapi(settings, {appender_}, KinitTiming{&ClockForWorker(), timeLimit});
    ASSERT_TRUE(appender_->AwaitCount(
        [](const vantrel::Log& record) { return record.Message().starts_with("Starting background kinit"); }, 1));
  }

  std::string dir_;
  testsupport::ScopedEnvironment env_;
  std::shared_ptr<CapturingAppender> appender_ = std::make_shared<CapturingAppender>();
};

TEST_F(KerberosTest, RenewTicketPassesFourArgumentsWithoutAShell) {
  FakeKinit kinit;
  const std::string keytab = dir_ + "/agent keytab;$(touch " + dir_ + "/shell-ran)";
  env_.Set("KRB5CCNAME", "FILE:" + dir_ + "/a cache");
  const Settings settings = KerberosSettingsFor(kinit.Program(), keytab);

  ASSERT_EQ(renewTicket(settings), nullptr);

  const std::vector<FakeKinit::Run> runs = kinit.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-k", "-t", keytab, "agent@TEST.LOCAL"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/shell-ran"));
  EXPECT_EQ(runs[0].environment.at("KRB5CCNAME"), "FILE:" + dir_ + "/a cache");
  // Empty input; output and error shown nowhere.
  EXPECT_EQ(runs[0].descriptors, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
  EXPECT_EQ(runs[0].stdinBytes, "0");
}

TEST_F(KerberosTest, RenewTicketErrorTellsHowKinitEnded) {
  const struct {
    const char* tail;
    int exitCode;
    const char* expected;  // empty: no error
  } cases[] = {
      {FakeKinit::kExit, 0, ""},
      {FakeKinit::kExit, 1, "kinit ended with exit status 1"},
      {FakeKinit::kExit, 77, "kinit ended with exit status 77"},
      {FakeKinit::kKillItself, 0, "kinit ended by signal 9"},
  };
  for (const auto& c : cases) {
    FakeKinit kinit(c.tail);
    kinit.SetExitCode(c.exitCode);
    const vantrel::Error err = renewTicket(KerberosSettingsFor(kinit.Program(), dir_ + "/keytab"));
    EXPECT_EQ(err ? err->Error() : "", c.expected) << c.tail << " " << c.exitCode;
    EXPECT_EQ(kinit.Runs().size(), 1u);
  }
}

TEST_F(KerberosTest, KinitThatCannotStartIsAnError) {
  const std::string notExecutable = dir_ + "/kinit";
  std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
  chmod(notExecutable.c_str(), 0644);
  const struct {
    std::string program;
    std::string expected;
  } cases[] = {
      {dir_ + "/absent", "Failure starting " + dir_ + "/absent: No such file or directory"},
      {notExecutable, "Failure starting " + notExecutable + ": Permission denied"},
  };
  for (const auto& c : cases) {
    const vantrel::Error err = renewTicket(KerberosSettingsFor(c.program, dir_ + "/keytab"));
    ASSERT_NE(err, nullptr) << c.program;
    EXPECT_EQ(err->Error(), c.expected);
  }
}

TEST_F(KerberosTest, HungKinitIsKilledAtTheTimeLimit) {
  FakeKinit kinit(FakeKinit::kHangForever);
  const vantrel::Error err = renewTicket(KerberosSettingsFor(kinit.Program(), dir_ + "/keytab"), 200ms);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "kinit gave no answer within 200ms and was killed");
  const std::vector<FakeKinit::Run> runs = kinit.Runs();
  ASSERT_EQ(runs.size(), 1u);
  // Killed and reaped.
  EXPECT_EQ(kill(runs[0].pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(KerberosTest, InitGssapiPreparesTheEnvironmentForKinitAndTheLibraries) {
  const std::string defaultCache(kDefaultCredentialCache);
  const std::string cache = "FILE:" + dir_ + "/agent cache";
  const struct {
    std::optional<std::string> cacheBefore;
    std::optional<std::string> configBefore;
    std::string configLocation;
    std::string cacheAfter;
    std::optional<std::string> configAfter;
  } cases[] = {
      {std::nullopt, std::nullopt, "", defaultCache, std::nullopt},
      {"", "/etc/previous.conf", "", defaultCache, "/etc/previous.conf"},
      {cache, "/etc/previous.conf", "/etc/agent krb5.conf", cache, "/etc/agent krb5.conf"},
      {"KEYRING:persistent:0", std::nullopt, "/etc/agent krb5.conf", "KEYRING:persistent:0", "/etc/agent krb5.conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cacheAfter + " " + c.configLocation);
    c.cacheBefore ? env_.Set("KRB5CCNAME", *c.cacheBefore) : env_.Unset("KRB5CCNAME");
    c.configBefore ? env_.Set("KRB5_CONFIG", *c.configBefore) : env_.Unset("KRB5_CONFIG");
    FakeKinit kinit;
    appender_ = std::make_shared<CapturingAppender>();

    Init(KerberosSettingsFor(kinit.Program(), dir_ + "/keytab", c.configLocation));

    const char* cacheNow = getenv("KRB5CCNAME");
    const char* configNow = getenv("KRB5_CONFIG");
    EXPECT_EQ(cacheNow ? std::optional<std::string>(cacheNow) : std::nullopt, c.cacheAfter);
    EXPECT_EQ(configNow ? std::optional<std::string>(configNow) : std::nullopt, c.configAfter);
    const std::vector<FakeKinit::Run> runs = kinit.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].environment.at("KRB5CCNAME"), c.cacheAfter);
    EXPECT_EQ(runs[0].environment.count("KRB5_CONFIG") ? std::optional(runs[0].environment.at("KRB5_CONFIG"))
                                                        : std::nullopt,
              c.configAfter);
    EXPECT_TRUE(Contains(appender_->messages(), CallingMessage(kinit.Program(), c.cacheAfter)));
  }
}

TEST_F(KerberosTest, FailedStartUpRenewalIsLoggedAndStartUpGoesOn) {
  const struct {
    const char* tail;
    int exitCode;
    vantrel::Duration timeLimit;
    const char* error;
  } cases[] = {
      // A generous limit where the program must answer in time, even on a loaded machine.
      {FakeKinit::kExit, 1, 10s, "kinit ended with exit status 1"},
      {FakeKinit::kHangForever, 0, 200ms, "kinit gave no answer within 200ms and was killed"},
  };
  const std::string cache = "FILE:" + dir_ + "/cache";
  env_.Set("KRB5CCNAME", cache);
  for (const auto& c : cases) {
    FakeKinit kinit(c.tail);
    kinit.SetExitCode(c.exitCode);
    appender_ = std::make_shared<CapturingAppender>();

    Init(KerberosSettingsFor(kinit.Program(), dir_ + "/keytab"), c.timeLimit);

    EXPECT_EQ(appender_->messages(),
              (std::vector<std::string>{
                  CallingMessage(kinit.Program(), cache),
                  "Failure calling `" + kinit.Program() + "` to renew ticket. Err: `" + c.error + "`",
                  "Starting background kinit ticket renewal with interval of 4h0m0s",
              }));
    const std::vector<CapturingAppender::Entry> entries = appender_->entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].record->Level, vantrel::Level::Error);
    EXPECT_EQ(entries[1].record->Prefix, "kinit");
  }
}

TEST_F(KerberosTest, CredentialCacheOthersMayControlIsWarnedAbout) {
  const std::string path = dir_ + "/cache";
  const auto file = [&](mode_t mode, uid_t owner) {
    return [&path, mode, owner] {
      std::ofstream(path) << "cache";
      chmod(path.c_str(), mode);
      ASSERT_EQ(chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    };
  };
  const struct {
    std::string name;
    std::function<void()> prepare;
    bool warned;
  } cases[] = {
      {"FILE:" + path, [] {}, false},
      {"FILE:" + path, file(0600, geteuid()), false},
      {path, file(0600, geteuid()), false},
      {"FILE:" + path, file(0644, geteuid()), true},
      {path, file(0620, geteuid()), true},
      {"FILE:" + path, file(0600, geteuid() + 1), true},
      {"FILE:" + path,
       [&] {
         std::ofstream(dir_ + "/elsewhere") << "cache";
         chmod((dir_ + "/elsewhere").c_str(), 0600);
         symlink((dir_ + "/elsewhere").c_str(), path.c_str());
       },
       true},
      // Only file caches are looked at.
      {"DIR:" + dir_, [] {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    c.prepare();
    env_.Set("KRB5CCNAME", c.name);
    FakeKinit kinit;
    appender_ = std::make_shared<CapturingAppender>();

    Init(KerberosSettingsFor(kinit.Program(), dir_ + "/keytab"));

    const std::vector<CapturingAppender::Entry> entries = appender_->entries();
    ASSERT_EQ(entries.size(), c.warned ? 3u : 2u);
    if (c.warned) {
      EXPECT_EQ(entries[0].record->Level, vantrel::Level::Warn);
      EXPECT_EQ(entries[0].record->Message(),
                "Credential cache `" + path +
                    "` is not a regular file of this user with mode 0600: another local user may control the "
                    "tickets the agent uses");
    }
    EXPECT_EQ(entries[c.warned ? 1 : 0].record->Message(), CallingMessage(kinit.Program(), c.name));
  }
}

TEST_F(KerberosTest, RealKinitPutsATicketIntoTheCredentialCache) {
  const testsupport::TestKdc& kdc = testsupport::GetTestKdc();
  if (!kdc.Installed) GTEST_SKIP() << kdc.SkipReason;
  ASSERT_EQ(kdc.Error, "");
  const std::string cache = "FILE:" + dir_ + "/agent cache";
  env_.Set("KRB5CCNAME", cache);
  // Replaced by the configured location.
  env_.Set("KRB5_CONFIG", dir_ + "/missing.conf");
  Settings settings = KerberosSettingsFor(std::string(kKinitBin), kdc.ClientKeytab, kdc.Dir + "/krb5.conf");
  settings.KrbSettings->Principal = kdc.ClientPrincipal;

  Init(settings, kKinitTimeLimit);

  EXPECT_EQ(appender_->messages(), (std::vector<std::string>{
                                       CallingMessage(std::string(kKinitBin), cache),
                                       "Starting background kinit ticket renewal with interval of 4h0m0s",
                                   }));
  auto [listing, err] = RunChildProcess({.Program = "/usr/bin/klist",
                                         .Args = {"-c", cache},
                                         .SearchPath = false,
                                         .CaptureOutput = true,
                                         .TimeLimit = 10s});
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(listing.Failure("klist"), nullptr) << listing.Output;
  EXPECT_NE(listing.Output.find("Default principal: " + kdc.ClientPrincipal), std::string::npos) << listing.Output;
  EXPECT_NE(listing.Output.find("krbtgt/" + kdc.Realm + "@" + kdc.Realm), std::string::npos) << listing.Output;

  // A principal the keytab does not hold.
  settings.KrbSettings->Principal = "nobody@" + kdc.Realm;
  const vantrel::Error failure = renewTicket(settings);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->Error(), "kinit ended with exit status 1");
}

}  // namespace
}  // namespace components
