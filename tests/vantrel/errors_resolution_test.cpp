// Call sites resolved by the short-lived child against a resolution with the whole program's debug information
// held in this process, on errors made on the agent's real paths.
#include <backtrace.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <fstream>
#include <memory>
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

// The lines that the full debug information of this process gives for the program counters of this program,
// by the rule of the error machinery: its own leading frames left out, the caller standing in when nothing
// resolves.
struct FullDebugResolution {
  std::vector<std::string> lines;
  size_t programCountersWithInlinedFrames = 0;
};

FullDebugResolution ResolveWithFullDebugInformation(const std::vector<uintptr_t>& programCounters) {
  static backtrace_state* const state = backtrace_create_state(nullptr, 1, [](void*, const char*, int) {}, nullptr);
  struct Collected {
    FullDebugResolution resolution;
    bool pastMachinery = false;
    int framesOfThisPc = 0;
  } collected;
  for (const uintptr_t pc : programCounters) {
    if (!InThisProgram(pc)) continue;
    collected.framesOfThisPc = 0;
    backtrace_pcinfo(
        state, pc,
        [](void* data, uintptr_t, const char* filename, int lineno, const char*) -> int {
          auto* c = static_cast<Collected*>(data);
          if (filename == nullptr) return 0;
          ++c->framesOfThisPc;
          const std::string file(filename);
          const bool machinery = file.ends_with("vantrel/errors.cpp") || file.ends_with("vantrel/errors.h");
          if (!c->pastMachinery && machinery) return 0;
          c->pastMachinery = true;
          c->resolution.lines.push_back(Sprintf("at %s:%d", stripDirectories(file, 2), lineno));
          return 0;
        },
        [](void*, const char*, int) {}, &collected);
    if (collected.framesOfThisPc > 1) ++collected.resolution.programCountersWithInlinedFrames;
  }
  return collected.resolution;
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

TEST(ErrorsResolutionTest, LinesOfErrorsOnRealPathsAreThoseOfTheFullDebugInformation) {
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
    const FullDebugResolution want = ResolveWithFullDebugInformation(err->Stacktrace.ProgramCounters());
    ASSERT_FALSE(want.lines.empty()) << path;
    EXPECT_EQ(err->Stacktrace.Lines(), want.lines) << path;
    withInlinedFrames += want.programCountersWithInlinedFrames;
  }
  // The comparison covers inlined frames, which only the full debug information gives.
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

}  // namespace
}  // namespace vantrel
