/*
 * Checks that RunChildProcess runs a program with only the standard descriptors, reports how the
 * run ended through Failure, and kills runs past TimeLimit. It also checks that it caps captured
 * output and sends discarded output to /dev/null. Every case except the bare-name one goes through
 * Shell, so the scripts can use $$ to inspect or signal the shell process itself.
 */
#include "monitoring-agent/components/process/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace components {
namespace {

using namespace std::chrono_literals;

// The program is an absolute path, so SearchPath stays off; the 10s limit makes a hung script fail
// the test instead of blocking it.
ChildProcess Shell(const std::string& script, bool capture = true) {
  return {
      .Program = "/bin/sh", .Args = {"-c", script}, .SearchPath = false, .CaptureOutput = capture, .TimeLimit = 10s};
}

// $$ is the shell's own process ID, so each kill line ends the shell with that signal; a clean
// exit must give a null Failure.
TEST(ChildProcess, FailureNamesHowTheRunEnded) {
  const struct {
    const char* script;
    const char* expected;  // empty: no failure
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "probe ended with exit status 3"},
      {"kill -9 $$", "probe ended by signal 9"},
      {"kill -TERM $$", "probe ended by signal 15"},
  };
  for (const auto& c : cases) {
    auto [run, err] = RunChildProcess(Shell(c.script));
    // gtest evaluates the streamed message only when the assertion fails, so err is dereferenced
    // only when it is non-null.
    ASSERT_EQ(err, nullptr) << err->Error();
    const vantrel::Error failure = run.Failure("probe");
    // A null Failure is mapped to "" so it can be compared with the table's empty expectation.
    EXPECT_EQ(failure ? failure->Error() : "", c.expected) << c.script;
  }
}

TEST(ChildProcess, RunPastTheTimeLimitIsKilled) {
  ChildProcess child = Shell("sleep 100", false);
  child.TimeLimit = 100ms;
  auto [run, err] = RunChildProcess(child);
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_TRUE(run.TimedOut);
  // The message shows the limit as it was set, here 100ms.
  EXPECT_EQ(run.Failure("probe")->Error(), "probe gave no answer within 100ms and was killed");
}

TEST(ChildProcess, OnlyTheStandardDescriptorsAreInherited) {
  // A descriptor the agent opened without close-on-exec, at a number the shell does not use itself.
  const int opened = open("/dev/null", O_RDONLY);
  // F_DUPFD gives the lowest free descriptor at or above 50 and does not set close-on-exec, so
  // only an explicit close in the child keeps it out.
  const int inherited = fcntl(opened, F_DUPFD, 50);
  close(opened);
  ASSERT_GE(inherited, 50);
  // ls reports a missing /proc entry on stderr, and 2>&1 moves that into the captured output; exit
  // 0 keeps ls's own status from producing a Failure.
  auto [run, err] = RunChildProcess(Shell("ls /proc/$$/fd/" + std::to_string(inherited) + " 2>&1; exit 0"));
  // Closed before the assertions so a failing assertion cannot leave the descriptor open.
  close(inherited);
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_NE(run.Output.find("No such file"), std::string::npos) << run.Output;
}

TEST(ChildProcess, DiscardedOutputGoesToTheNullDevice) {
  char dir[] = "/tmp/child-process-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string record = std::string(dir) + "/fds";
  auto [run, err] = RunChildProcess(
      Shell("echo $(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2) > '" + record + "'; echo noise", false));
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(run.Output, "");
  char buffer[256] = {};
  const int fd = open(record.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // One byte is kept back so the buffer stays zero-terminated.
  const ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  unlink(record.c_str());
  rmdir(dir);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "/dev/null /dev/null /dev/null\n");
}

TEST(ChildProcess, CapturedOutputIsCappedAndTheRunStillEnds) {
  // 200000 bytes is more than the cap; the run must still finish well inside its 10s limit without
  // a Failure.
  auto [run, err] = RunChildProcess(Shell("head -c 200000 /dev/zero"));
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_FALSE(run.TimedOut);
  EXPECT_EQ(run.Failure("probe"), nullptr);
  EXPECT_EQ(run.Output.size(), kChildOutputLimit);
}

TEST(ChildProcess, BareNameIsNotSearchedUnlessAsked) {
  ChildProcess child{.Program = "true", .Args = {}, .SearchPath = false, .CaptureOutput = true, .TimeLimit = 10s};
  auto [run, err] = RunChildProcess(child);
  ASSERT_NE(err, nullptr);
  // Without a path search the bare name is taken as a file in the working directory, and the start
  // error carries the errno text.
  EXPECT_EQ(err->Error(), "Failure starting true: No such file or directory");

  child.SearchPath = true;
  auto [searched, searchErr] = RunChildProcess(child);
  ASSERT_EQ(searchErr, nullptr) << searchErr->Error();
  EXPECT_EQ(searched.Failure("true"), nullptr);
}

}  // namespace
}  // namespace components
