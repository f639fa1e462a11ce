// The agent's log file failing under the running agent: a full disk (a small file system of the agent's own, in a
// user and mount namespace where the system allows one), the process's file-size limit, and the file's directory
// removed. The agent keeps collecting, posting and shipping its log throughout; a full file takes no lines until
// space returns and then goes on in the same file, with every line whole; a file whose rotation failed is given up
// for the rest of the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/monitoring-agent/faults_fixture.h"
#include "tests/support/files.h"

namespace agente2e {
namespace {

const std::string kReceived = "] Received new configuration: ";

int64_t FileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

size_t LinesContaining(const std::string& path, std::string_view text) {
  size_t count = 0;
  for (const std::string& line : testsupport::ReadLines(path)) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// Lines that hold a second log-line time stamp after their start: a record written behind a torn one.
std::vector<std::string> LinesWithTwoRecords(const std::vector<std::string>& lines) {
  static const std::regex stamp(R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\] \[)");
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.size() > 1 && std::regex_search(line.begin() + 1, line.end(), stamp)) found.push_back(line);
  }
  return found;
}

class LogFileFaults : public AgentWithHostEndToEnd {
 protected:
  std::string LogDir() const { return sandbox_.Dir() + "/logs"; }
  // The path the agent is given.
  std::string LogPath() const { return LogDir() + "/agent.log"; }

  std::unique_ptr<testsupport::ChildUnderTest> StartLogging() {
    std::filesystem::create_directory(LogDir());
    return StartWithHost({"logFile=" + LogPath()});
  }

  // Waits a cycle at a time until done() holds.
  bool AwaitCycles(const std::function<bool()>& done, vantrel::Duration limit = kLimit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done()) return true;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= vantrel::Duration::zero()) return false;
      AwaitFetches(server_->RequestsTo(kConfPath).size() + 1, std::chrono::duration_cast<vantrel::Duration>(left));
    }
  }

  // Checks that the agent goes on while its log file, seen at path, takes no more lines: fetches, collections,
  // posts and shipped records go on.
  void ExpectTheAgentGoesOnWhileTheFileTakesNothing(const std::string& path) {
    const int64_t fullSize = FileSize(path);
    const size_t logged = LinesContaining(path, kReceived);
    const size_t collected = Collections();
    server_->ClearRequests();
    EXPECT_TRUE(AwaitFetches(3));
    EXPECT_TRUE(AwaitRequestsTo(kListDatabasesPath, 2));
    EXPECT_TRUE(AwaitShipped("Received new configuration"));
    EXPECT_TRUE(host_->WaitForCommands("serverStatus", collected + 2, kLimit));
    EXPECT_EQ(FileSize(path), fullSize);
    EXPECT_EQ(LinesContaining(path, kReceived), logged);
  }

  // Checks that every line of the file at path is whole: a header record, a log record, or the error text and
  // call sites of one; a line torn by the full disk stands alone, never in front of the next record.
  static void ExpectWholeLines(const std::string& path) {
    const std::vector<std::string> body = WithoutHeader(testsupport::ReadLines(path));
    EXPECT_EQ(LinesWithTwoRecords(body), std::vector<std::string>{});
    const std::vector<std::string> outside = testsupport::LinesOutsideLogRecords(body);
    EXPECT_LE(outside.size(), 1u) << testsupport::ReadFile(path);
  }
};

// The file-size limit of the process stands in for a full disk: the agent is not ended by it, its writes fail
// while the file is at the limit, and go on in the same file once the limit is raised.
TEST_F(LogFileFaults, TheFileSizeLimitFailsTheWritesUntilItIsRaised) {
  auto agent = StartLogging();
  ASSERT_TRUE(AwaitRunning()) << agent->Stderr();
  ASSERT_TRUE(AwaitCycles([&] { return LinesContaining(LogPath(), kReceived) >= 1; }));

  // A few bytes past the current end: the next line is torn there, the ones after it fail whole.
  rlimit before{};
  ASSERT_EQ(::prlimit(agent->Pid(), RLIMIT_FSIZE, nullptr, &before), 0) << std::strerror(errno);
  const rlimit full{static_cast<rlim_t>(FileSize(LogPath()) + 10), before.rlim_max};
  ASSERT_EQ(::prlimit(agent->Pid(), RLIMIT_FSIZE, &full, nullptr), 0) << std::strerror(errno);
  ASSERT_TRUE(AwaitFetches(server_->RequestsTo(kConfPath).size() + 2))
      << "exit status " << agent->Wait(vantrel::Duration::zero()).value_or(-1);
  ExpectTheAgentGoesOnWhileTheFileTakesNothing(LogPath());
  EXPECT_LE(FileSize(LogPath()), static_cast<int64_t>(full.rlim_cur));

  const size_t logged = LinesContaining(LogPath(), kReceived);
  ASSERT_EQ(::prlimit(agent->Pid(), RLIMIT_FSIZE, &before, nullptr), 0) << std::strerror(errno);
  ASSERT_TRUE(AwaitCycles([&] { return LinesContaining(LogPath(), kReceived) >= logged + 2; }))
      << testsupport::ReadFile(LogPath());
  ASSERT_EQ(Stop(*agent), 0) << agent->Stderr();

  ExpectWholeLines(LogPath());
  EXPECT_EQ(LinesContaining(LogPath(), " AgentVersion = "), 1u);
}

// Fills the file system holding dir with a file of its own, up to its last byte; the filler's path.
std::string FillFileSystem(const std::string& dir) {
  const std::string filler = dir + "/filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << filler << ": " << std::strerror(errno);
  if (fd < 0) return filler;
  const std::string chunk(4096, 'x');
  for (size_t size = chunk.size(); size > 0;) {
    const ssize_t n = ::write(fd, chunk.data(), size);
    if (n < 0 && errno == EINTR) continue;
    // A short count means the last page is full; smaller writes take what is left of it.
    if (n <= 0 || static_cast<size_t>(n) < size) size /= 2;
  }
  ::close(fd);
  return filler;
}

// A full disk, for real: the agent runs in a user and mount namespace of its own with a small file system at its
// log directory. The test fills it to the last byte, then frees the space.
TEST_F(LogFileFaults, AFullDiskFailsTheWritesUntilSpaceReturns) {
  if (testsupport::RunToEnd("/usr/bin/unshare", {"--user", "--map-root-user", "--mount", "true"}).Status != 0) {
    GTEST_SKIP() << "no user and mount namespaces here";
  }
  // Debug records fill the last page of the file within a cycle or two once the rest of the disk is full.
  ServeConf({Document("debug")});
  launcher_ = {"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c",
               "mount -t tmpfs -o size=1m tmpfs '" + LogDir() + "' && exec \"$@\"", "sh"};
  auto agent = StartLogging();
  ASSERT_TRUE(AwaitRunning()) << agent->Stderr();
  // The agent's own view of its file system.
  const std::string seenDir = vantrel::Sprintf("/proc/%d/root%s", agent->Pid(), LogDir());
  const std::string seenLog = seenDir + "/agent.log";
  ASSERT_TRUE(AwaitCycles([&] { return LinesContaining(seenLog, kReceived) >= 1; })) << agent->Stderr();

  const std::string filler = FillFileSystem(seenDir);
  // The file's last page still takes lines. Every cycle logs one: full once three fetches pass without one more.
  size_t logged = 0;
  size_t fetchesAtChange = 0;
  ASSERT_TRUE(AwaitCycles([&] {
    const size_t now = LinesContaining(seenLog, kReceived);
    const size_t fetches = server_->RequestsTo(kConfPath).size();
    if (now != logged) {
      logged = now;
      fetchesAtChange = fetches;
    }
    return fetches >= fetchesAtChange + 3;
  }));
  ExpectTheAgentGoesOnWhileTheFileTakesNothing(seenLog);

  logged = LinesContaining(seenLog, kReceived);
  ASSERT_EQ(::unlink(filler.c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(AwaitCycles([&] { return LinesContaining(seenLog, kReceived) >= logged + 2; }))
      << testsupport::ReadFile(seenLog);
  ExpectWholeLines(seenLog);
  ASSERT_EQ(Stop(*agent), 0) << agent->Stderr();
}

// With its directory gone the open file takes the lines unseen; the agent goes on. The rotation then cannot move
// the file away and fails, after which the file is given up for the rest of the process, even once the
// directory is back, while every record is still shipped.
TEST_F(LogFileFaults, ARemovedDirectoryCostsTheFileButNotTheAgent) {
  auto agent = StartLogging();
  ASSERT_TRUE(AwaitRunning()) << agent->Stderr();

  std::filesystem::remove_all(LogDir());
  server_->ClearRequests();
  const size_t collected = Collections();
  ASSERT_TRUE(AwaitFetches(2));
  EXPECT_TRUE(AwaitRequestsTo(kListDatabasesPath, 2));
  EXPECT_TRUE(AwaitShipped("Received new configuration"));
  EXPECT_TRUE(host_->WaitForCommands("serverStatus", collected + 2, kLimit));

  agent->Signal(SIGUSR1);
  ASSERT_TRUE(AwaitShipped("Failed to rotate log file.  Err=rolling_file_appender: Failed to rename " + LogPath()))
      << agent->Stderr();
  std::filesystem::create_directory(LogDir());
  server_->ClearRequests();
  ASSERT_TRUE(AwaitFetches(3));
  EXPECT_TRUE(AwaitRequestsTo(kListDatabasesPath, 2));
  EXPECT_TRUE(AwaitShipped("Received new configuration"));
  ASSERT_EQ(Stop(*agent), 0) << agent->Stderr();

  EXPECT_TRUE(std::filesystem::is_empty(LogDir()));
  // The failing file is not made up for on standard error: that keeps the console lines only.
  EXPECT_EQ(agent->StderrLinesContaining("Received new configuration").size(), 0u);
  EXPECT_EQ(agent->StderrLinesContaining("rotate").size(), 0u);
}

}  // namespace
}  // namespace agente2e
