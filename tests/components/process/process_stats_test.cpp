/*
 * These tests check the process-stats helpers: the full and short host names, CPU time conversion,
 * the resource limits and usage, and the task and processor counts. The full-name tests write a
 * shell script into a new temporary directory for each test and run it as the host-name program.
 * FAKE_HOSTNAME_* environment variables, set through env_, control what the script prints, how it
 * exits, whether it sleeps and whether it reads stdin. The script writes its own PID to a file, so
 * a test can check afterwards whether that process still exists. getFullHostnameFrom takes a
 * program path and a time limit, while getFullHostname looks the program up through PATH.
 */
#include "monitoring-agent/components/process/process_stats.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/scoped_environment.h"

namespace components {
namespace {

using namespace std::chrono_literals;

// A stand-in for the host-name program, steered by environment variables.
constexpr char kFakeHostname[] = R"(#!/bin/sh
echo "$$" > "$FAKE_HOSTNAME_PID_FILE"
if [ "$#" -ne 1 ] || [ "$1" != "-f" ]; then echo "unexpected arguments: $*"; exit 64; fi
if [ -n "$FAKE_HOSTNAME_SHOW_SIGNALS" ]; then grep -E '^(SigBlk|SigIgn)' /proc/self/status; fi
if [ -n "$FAKE_HOSTNAME_READ_INPUT" ]; then cat; fi
printf '%s' "$FAKE_HOSTNAME_STDOUT"
printf '%s' "$FAKE_HOSTNAME_STDERR" >&2
if [ -n "$FAKE_HOSTNAME_SLEEP" ]; then sleep "$FAKE_HOSTNAME_SLEEP"; fi
exit "${FAKE_HOSTNAME_EXIT:-0}"
)";

class FullHostnameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable, and the
    // created name is read back from it.
    char dir[] = "/tmp/fake-hostname-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    program_ = dir_ + "/hostname";
    // The temporary ofstream is flushed and closed at the end of this statement, so the script is
    // complete on disk before chmod runs.
    std::ofstream(program_) << kFakeHostname;
    // 0755 sets the execute bits, so the script can be run directly by its path.
    chmod(program_.c_str(), 0755);
    // Every run of the script in every test writes its PID to this one file, and FakePid reads it
    // back.
    env_.Set("FAKE_HOSTNAME_PID_FILE", dir_ + "/pid");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns 0 when the file is missing or unreadable; callers reject 0 with ASSERT_GT.
  pid_t FakePid() const {
    std::ifstream in(dir_ + "/pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  std::string dir_;
  std::string program_;
  testsupport::ScopedEnvironment env_;
};

// Leading and trailing spaces, tabs, \r and \n are all stripped. Output that is empty or only
// whitespace gives an empty name, not an error. In the last case stderr is joined after stdout, so
// "name" and " and more\n" become "name and more" with the inner space kept.
TEST_F(FullHostnameTest, OutputIsTrimmed) {
  const struct {
    const char* stdoutText;
    const char* stderrText;
    const char* expected;
  } cases[] = {
      {"db1.example.test\n", "", "db1.example.test"},
      {"  db1.example.test \r\n", "", "db1.example.test"},
      {"   \n\t", "", ""},
      {"", "", ""},
      {"name", " and more\n", "name and more"},
  };
  for (const auto& c : cases) {
    env_.Set("FAKE_HOSTNAME_STDOUT", c.stdoutText);
    env_.Set("FAKE_HOSTNAME_STDERR", c.stderrText);
    auto [name, err] = getFullHostnameFrom(program_, 10s);
    // err->Error() in the failure message is only evaluated when the assertion fails, which means
    // err is non-null.
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(name, c.expected);
  }
}

// A non-zero exit discards what was printed: the script prints a name, yet the result is empty and
// the error carries the exit status.
TEST_F(FullHostnameTest, FailingProgramIsAnError) {
  env_.Set("FAKE_HOSTNAME_STDOUT", "partial.example.test");
  env_.Set("FAKE_HOSTNAME_EXIT", "1");
  auto [name, err] = getFullHostnameFrom(program_, 10s);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(name, "");
  EXPECT_NE(err->Error().find("exit status 1"), std::string::npos) << err->Error();
}

TEST_F(FullHostnameTest, MissingProgramIsAnError) {
  auto [name, err] = getFullHostnameFrom(dir_ + "/absent", 10s);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(name, "");
}

// The script sleeps 60 s against a 200 ms limit. The 30 s bound is loose so that slow machines
// still pass, while still proving the call did not wait out the sleep.
TEST_F(FullHostnameTest, HungProgramIsKilledAtTheTimeLimit) {
  env_.Set("FAKE_HOSTNAME_STDOUT", "late.example.test");
  env_.Set("FAKE_HOSTNAME_SLEEP", "60");
  const auto start = std::chrono::steady_clock::now();
  auto [name, err] = getFullHostnameFrom(program_, 200ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(name, "");
  EXPECT_NE(err->Error().find("gave no answer within 200ms"), std::string::npos) << err->Error();
  EXPECT_LT(took, 30s);
  // The program was killed and reaped.
  const pid_t pid = FakePid();
  ASSERT_GT(pid, 0);
  // Signal 0 only tests whether the process exists. ESRCH means it is gone entirely, so it was
  // neither left running nor left as an unreaped zombie.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Blocked masks and ignored dispositions both survive fork and exec, so the child would inherit
// them unless the launcher resets them. With READ_INPUT the script runs cat, which ends only when
// stdin is at end of file, so a prompt answer shows the child got a null input.
TEST_F(FullHostnameTest, ProgramStartsWithNullInputAndCleanSignalState) {
  env_.Set("FAKE_HOSTNAME_READ_INPUT", "1");
  env_.Set("FAKE_HOSTNAME_SHOW_SIGNALS", "1");
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  struct sigaction ignore = {};
  struct sigaction previousUsr2 = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &previousUsr2);

  auto [text, err] = getFullHostnameFrom(program_, 10s);

  // Both are restored before any assertion, so a failing ASSERT cannot leave the test process with
  // these signals blocked or ignored.
  sigaction(SIGUSR2, &previousUsr2, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
  // No standard signal is ignored (the C library keeps its own real-time signals for itself).
  const size_t ignored = text.find("SigIgn:\t");
  ASSERT_NE(ignored, std::string::npos) << text;
  // ignored + 8 skips the eight characters of "SigIgn:\t". The field that follows is 16 hex
  // digits, parsed in base 16.
  const uint64_t ignoredMask = std::stoull(text.substr(ignored + 8, 16), nullptr, 16);
  // Bit n-1 stands for signal n, so 0x7FFFFFFF covers signals 1 to 31 and leaves the higher bits
  // unchecked.
  EXPECT_EQ(ignoredMask & 0x7FFFFFFFu, 0u) << text;
}

// PATH holds only the temporary directory, so the script named hostname is the one found. Pointing
// PATH at a directory that does not exist must then give an error.
TEST_F(FullHostnameTest, ProgramIsFoundThroughTheSearchPath) {
  env_.Set("PATH", dir_);
  env_.Set("FAKE_HOSTNAME_STDOUT", "searched.example.test\n");
  auto [name, err] = getFullHostname();
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(name, "searched.example.test");

  env_.Set("PATH", dir_ + "/nothing-here");
  EXPECT_NE(getFullHostname().err, nullptr);
}

TEST(ProcessStats, HostnameIsTheSystemOne) {
  char expected[256] = {};
  // sizeof - 1 keeps a final zero byte in the zero-filled buffer even if the name is truncated.
  ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
  EXPECT_EQ(getHostname(), expected);
}

TEST(ProcessStats, CpuTimeInNanoseconds) {
  // One second plus 500 microseconds is 1 × 1,000,000,000 + 500 × 1,000 = 1,000,500,000 ns.
  EXPECT_EQ(CpuTimeNanos(timeval{1, 500}), 1000500000);
  EXPECT_EQ(CpuTimeNanos(timeval{0, 0}), 0);
}

TEST(ProcessStats, SyscallStatsReadTheProcess) {
  struct rlimit limits {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limits), 0);
  const SyscallStats stats = GetSyscallStats();
  ASSERT_TRUE(stats.limits.has_value());
  EXPECT_EQ(stats.limits->nofilesoft, static_cast<int64_t>(limits.rlim_cur));
  EXPECT_EQ(stats.limits->nofilehard, static_cast<int64_t>(limits.rlim_max));
  ASSERT_TRUE(stats.usage.has_value());
  EXPECT_GE(stats.usage->utimens + stats.usage->stimens, 0);
  EXPECT_GT(stats.usage->minflt, 0);
  // User time comes from a microsecond timeval, so its nanosecond value is always a multiple of
  // 1000.
  EXPECT_EQ(stats.usage->utimens % 1000, 0);
}

TEST(ProcessStats, TasksAndProcessors) {
  EXPECT_GE(RunningTasks(), 1);
  const int64_t processors = NumProcessors();
  EXPECT_GE(processors, 1);
  // The processor count may be below the configured count, but never above it.
  EXPECT_LE(processors, sysconf(_SC_NPROCESSORS_CONF));
}

}  // namespace
}  // namespace components
