// Call sites resolved by the short-lived child against llvm-symbolizer's reading of the program's debug
// information, on errors made on the agent's real paths.
#include <gtest/gtest.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "monitoring-agent/components/link/marshaler.h"
#include "monitoring-agent/components/link/server.h"
#include "monitoring-agent/components/monitoring/collector_munin_client.h"
#include "monitoring-agent/components/process/settings_reader.h"
#include "monitoring-agent/components/sessions/context.h"
#include "tests/support/fake_central_server.h"
#include "tests/support/fake_db_server.h"
#include "tests/support/fake_munin_node.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/source_positions.h"
#include "vantrel/chan.h"
#include "vantrel/clock.h"
#include "vantrel/errors.h"
#include "vantrel/worker.h"
#include "vexo/session.h"

namespace vantrel {
namespace {

std::shared_ptr<const StackError> AsStackError(const Error& err) {
  return std::dynamic_pointer_cast<const StackError>(err);
}

// Whether the program counter is in this program's own code: frames in shared libraries have no call-site
// lines, even where the machine holds separate debug information for them.
bool InThisProgram(uintptr_t pc) {
  struct Search {
    uintptr_t pc;
    bool found = false;
  } search{pc};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
          if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0 && begin <= s->pc &&
              s->pc - begin < segment.p_memsz) {
            s->found = true;
          }
        }
        return 1;  // the program itself comes first
      },
      &search);
  return search.found;
}

// Where the program's file is loaded: a program counter less this is an address of the file.
uintptr_t ProgramLoadBias() {
  uintptr_t bias = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        *static_cast<uintptr_t*>(data) = info->dlpi_addr;
        return 1;  // the program itself comes first
      },
      &bias);
  return bias;
}

// The lines that llvm-symbolizer gives for the program counters of this program, by the rule of the error
// machinery: its own leading frames left out, the caller standing in when nothing resolves.
struct ReferenceResolution {
  std::vector<std::string> lines;
  size_t programCountersWithInlinedFrames = 0;
};

ReferenceResolution ResolveWithReference(const std::vector<uintptr_t>& programCounters) {
  std::vector<uint64_t> fileAddresses;
  for (const uintptr_t pc : programCounters) {
    if (InThisProgram(pc)) fileAddresses.push_back(pc - ProgramLoadBias());
  }
  ReferenceResolution resolution;
  bool pastMachinery = false;
  for (const testsupport::Positions& positions :
       testsupport::LlvmReferencePositions(std::filesystem::read_symlink("/proc/self/exe"), fileAddresses)) {
    if (positions.size() > 1) ++resolution.programCountersWithInlinedFrames;
    for (const std::string& position : positions) {
      const size_t colon = position.rfind(':');
      const std::string file = position.substr(0, colon);
      const bool machinery = file.ends_with("vantrel/errors.cpp") || file.ends_with("vantrel/errors.h");
      if (!pastMachinery && machinery) continue;
      pastMachinery = true;
      resolution.lines.push_back("at " + stripDirectories(file, 2) + position.substr(colon));
    }
  }
  return resolution;
}

Error SettingsError() {
  auto [settings, err] = components::readSettings("/nonexistent/monitoring-agent.config");
  return err;
}

Error LinkError() {
  testsupport::ScopedEnvironment environment;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    environment.Unset(name);
  }
  auto [central, startErr] = testsupport::FakeCentralServer::Start();
  if (startErr) return startErr;
  central->QueueConf({"<html>"});
  components::Settings settings;
  settings.AgentParams.GroupId = "group1";
  settings.AgentParams.Key = "api-key";
  settings.ConsumerSettings = components::NewConsumerSettings(settings.AgentParams, central->BaseUrl());
  settings.rawSettings["sslRequireValidKZMServerCertificates"] = "false";
  auto [client, clientErr] = components::newHttpClient(settings, std::chrono::seconds(10), {}, {});
  if (clientErr) return clientErr;
  auto confer = std::make_shared<components::HttpConfer>(client, settings.ConsumerSettings,
                                                         std::make_shared<components::BasicMarsher>());
  auto link = std::make_shared<components::httpServer>(client, std::make_shared<components::AsyncLogHandoff>(),
                                                       confer, nullptr);
  return link->GetConf().err;
}

Error DriverError() {
  testsupport::FakeDbServer server;
  testsupport::FakeDbHost& host = server.AddHost();
  host.QueueReply("buildInfo", testsupport::FakeReply::Failure("no build info here", 59));
  vexo::DialInfo info;
  info.Addrs = {host.Address()};
  info.Timeout = std::chrono::seconds(60);
  auto [session, dialErr] = vexo::Dial(info);
  if (dialErr) return dialErr;
  auto [context, err] = components::GetSessionContext(session);
  session->Close();
  return err;
}

Error CollectorError() {
  testsupport::FakeMuninNode node;
  node.SetDown(true);
  FakeClock clock;
  auto [client, err] = components::NewMuninClient(node.Address(), components::kMuninTimeout, Logger(), clock);
  return err;
}

// The same paths, made on a worker: its start-up frames are in the stack too.
Error OnWorker(Error (*make)()) {
  Chan<Error> made(1);
  StartWorker("error maker", [&made, make] { made.Send(make()); });
  return *made.Receive();
}

TEST(ErrorsResolutionTest, LinesOfErrorsOnRealPathsAreThoseTheReferenceReads) {
  struct Case {
    const char* path;
    Error (*make)();
  };
  const Case cases[] = {
      {"settings", SettingsError}, {"link", LinkError}, {"driver", DriverError}, {"collector", CollectorError}};
  std::vector<std::pair<std::string, std::shared_ptr<const StackError>>> corpus;
  for (const Case& c : cases) {
    corpus.emplace_back(c.path, AsStackError(c.make()));
    corpus.emplace_back(std::string(c.path) + " on a worker", AsStackError(OnWorker(c.make)));
  }
  size_t withInlinedFrames = 0;
  for (const auto& [path, err] : corpus) {
    ASSERT_NE(err, nullptr) << path << " made no stack error";
    const ReferenceResolution want = ResolveWithReference(err->Stacktrace.ProgramCounters());
    ASSERT_FALSE(want.lines.empty()) << path;
    EXPECT_EQ(err->Stacktrace.Lines(), want.lines) << path;
    withInlinedFrames += want.programCountersWithInlinedFrames;
  }
  // The comparison covers inlined frames.
  EXPECT_GT(withInlinedFrames, 0u);
}

size_t MappingsOfThisProgram() {
  char exe[4096];
  const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return 0;
  const std::string path(exe, static_cast<size_t>(length));
  std::ifstream maps("/proc/self/maps");
  size_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.ends_with(" " + path)) ++count;
  }
  return count;
}

__attribute__((noinline)) Error MadeForTheMapsTest() { return NewStackError("mapped?"); }

// Runs in a process of its own, so that no earlier test has read the debug information here (as the comparison
// above does on purpose).
TEST(ErrorsResolutionTest, PrintingAnErrorReadsNoDebugInformationIntoTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Error err = MadeForTheMapsTest();
        const size_t before = MappingsOfThisProgram();
        const std::string text = err->Error();
        const size_t after = MappingsOfThisProgram();
        if (text.find("tests/vantrel/errors_resolution_test.cpp:") == std::string::npos) {
          std::fprintf(stderr, "not resolved: %s\n", text.c_str());
          _exit(1);
        }
        if (after != before) {
          std::fprintf(stderr, "%zu mappings of the program before, %zu after\n", before, after);
          _exit(1);
        }
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// In a death test's own process: says what does not hold and ends it.
void Check(bool holds, const std::string& what) {
  if (holds) return;
  std::fprintf(stderr, "%s\n", what.c_str());
  _exit(1);
}

std::string Joined(const CallSiteLines& sites) {
  std::string text;
  for (const std::string& line : sites) text += "\n\t" + line;
  return text;
}

const int kNestedLine = __LINE__ + 3;
// At depth n the error has one program counter more than at depth n - 1, and all of that one's.
__attribute__((noinline)) Error Nested(int depth) {
  if (depth == 0) return NewStackError("nested");
  Error err = Nested(depth - 1);
  asm volatile("");
  return err;
}

// Errors made by one and the same call, so with the same program counters, but for the deeper ones' own.
__attribute__((noinline)) std::vector<std::shared_ptr<const StackError>> MadeTogether(const std::vector<int>& depths) {
  std::vector<std::shared_ptr<const StackError>> made;
  for (const int depth : depths) made.push_back(AsStackError(Nested(depth)));
  return made;
}

// This file as call-site lines name it.
std::string ThisFile() { return stripDirectories(std::source_location::current().file_name(), 2); }

// What an error made in Nested shows when its call sites are not resolved.
std::vector<std::string> CallerOnly() { return {Sprintf("at %s:%d", ThisFile(), kNestedLine)}; }

// Resolved: the line of the caller and those of the calls out to this test.
bool Resolved(const CallSiteLines& sites) {
  return sites.size() > 1 && sites[0] == CallerOnly()[0] && sites[1].starts_with("at " + ThisFile() + ":");
}

std::set<std::string> OpenDescriptors() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Memory running out while the answer grows: the error still names its caller, and the turn, the child and the
// pipe all come back. In a process of its own, whose only children are the resolving ones.
TEST(ErrorsResolutionTest, AResolutionThatThrowsGivesBackItsTurnChildAndPipe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto made = MadeTogether({0, 0});
        const std::set<std::string> descriptors = OpenDescriptors();
        SetCallSiteAnswerHookForTests([] { throw std::bad_alloc(); });
        Check(made[0]->Stacktrace.Lines() == CallerOnly(), "not the caller only:" + Joined(made[0]->Stacktrace));
        SetCallSiteAnswerHookForTests(nullptr);
        Check(CallSiteResolutionsStarted() == 1, "no child asked");
        int status = 0;
        Check(::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD, "the child is left unreaped");
        Check(OpenDescriptors() == descriptors, "a descriptor is left open");
        // It waits for the turn, and the failure, this process's own, was not remembered: a child resolves it.
        Check(Resolved(made[1]->Stacktrace), "not resolved:" + Joined(made[1]->Stacktrace));
        Check(CallSiteResolutionsStarted() == 2, "no second child");
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// A child past its time limit is remembered: the same call sites again start no child, until a child started for
// a new call site resolves them too.
TEST(ErrorsResolutionTest, CallSitesPastTheTimeLimitAreRememberedUntilANewCallSiteResolvesThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto made = MadeTogether({0, 0, 0, 1});
        SetCallSiteResolutionTimeLimit(Duration::zero());
        Check(made[0]->Stacktrace.Lines() == CallerOnly(), "in no time:" + Joined(made[0]->Stacktrace));
        Check(CallSiteResolutionsStarted() == 1, "no child asked");
        SetCallSiteResolutionTimeLimit(std::chrono::seconds(10));
        Check(made[1]->Stacktrace.Lines() == CallerOnly(), "failed before:" + Joined(made[1]->Stacktrace));
        Check(CallSiteResolutionsStarted() == 1, "a child asked again for call sites that failed");
        const CallSiteLines& deeper = made[3]->Stacktrace;
        Check(Resolved(deeper), "a new call site not resolved:" + Joined(deeper));
        Check(CallSiteResolutionsStarted() == 2, "no child for a new call site");
        const CallSiteLines& again = made[2]->Stacktrace;
        Check(Resolved(again), "not resolved along with a new call site:" + Joined(again));
        Check(CallSiteResolutionsStarted() == 2, "a child asked for call sites resolved already");
        std::vector<std::string> withoutTheDeeperCall(deeper.begin(), deeper.end());
        withoutTheDeeperCall.erase(withoutTheDeeperCall.begin() + 1);
        Check(again.Lines() == withoutTheDeeperCall, "other lines than the deeper error's:" + Joined(again));
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Failed call sites take their place in the cache as resolved ones do, and resolve again once evicted.
TEST(ErrorsResolutionTest, FailedCallSitesCountTowardTheCacheBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto code = reinterpret_cast<uintptr_t>(&MadeTogether);
        std::vector<uintptr_t> programCounters;
        for (uintptr_t offset = 0; offset < 6000; ++offset) programCounters.push_back(code + offset);
        SetCallSiteResolutionTimeLimit(Duration::zero());
        const CallSiteLines failed(programCounters, std::source_location::current());
        Check(failed.size() == 1, "resolved in no time:" + Joined(failed));
        Check(CachedCallSiteCount() == 4096, Sprintf("%d call sites cached", CachedCallSiteCount()));
        SetCallSiteResolutionTimeLimit(std::chrono::seconds(10));
        const CallSiteLines again(programCounters, std::source_location::current());
        Check(again.size() > 4096, Sprintf("%d lines", again.size()));
        Check(CachedCallSiteCount() == 4096, Sprintf("%d call sites cached", CachedCallSiteCount()));
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrel
