// Signals to the agent under load: a burst of SIGUSR1 while it collects, posts and ships (every rotation sound, no
// record lost or written twice across the files, the process alive), and SIGTERM while a configuration fetch, posts
// and a database dial hang (the agent logs out and ends with status 0 all the same).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/monitoring-agent/faults_fixture.h"
#include "tests/support/files.h"

namespace agente2e {
namespace {

using testsupport::ScriptedResponse;

// Signals sent in rounds, each as soon as the previous round's first rotation is on disk: signals that arrive
// while one waits are merged into it, so a single round of fifty would mostly rotate once.
constexpr int kRounds = 10;
constexpr int kSignalsPerRound = 5;
constexpr int kBurst = kRounds * kSignalsPerRound;
const std::string kRotating = "] Received SIGUSR1. Rotating log file.";

// "[2006/01/02 15:04:05.000]" for milliseconds since 1970, in UTC.
std::string Stamp(int64_t millis) {
  const time_t seconds = static_cast<time_t>(millis / 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  return vantrel::Sprintf("[%04d/%02d/%02d %02d:%02d:%02d.%03d]", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                          utc.tm_hour, utc.tm_min, utc.tm_sec, millis % 1000);
}

// A shipped record's line in the log file, told by its time stamp, logger and level, and the first line of its
// message.
struct RecordKey {
  std::string head;
  std::string tail;
  bool operator<(const RecordKey& other) const {
    return std::tie(head, tail) < std::tie(other.head, other.tail);
  }
  bool Matches(const std::string& line) const { return line.starts_with(head) && line.ends_with(tail); }
};

RecordKey KeyOf(const testsupport::BsonDocument& record) {
  const std::string msg = record.Find("msg")->Data;
  return {Stamp(record.Find("created")->DateMillis()) + " [" + record.Find("threadName")->Data + "." +
              record.Find("levelname")->Data + "] ",
          "] " + msg.substr(0, msg.find('\n'))};
}

// Waits for names to appear in a directory, woken by the directory's own events.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(std::string dir) : dir_(std::move(dir)), fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) inotify_add_watch(fd_, dir_.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  ~DirectoryWatch() {
    if (fd_ >= 0) close(fd_);
  }
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Waits until done() holds, up to limit.
  bool AwaitUntil(const std::function<bool()>& done, vantrel::Duration limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (fd_ < 0 || left.count() <= 0) return false;
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) > 0) {
        char events[4096];
        while (read(fd_, events, sizeof events) > 0) {
        }
      }
    }
  }

 private:
  std::string dir_;
  int fd_;
};

using SignalFaults = AgentWithHostEndToEnd;

TEST_F(SignalFaults, ABurstOfSigUsr1RotatesSoundlyAndLosesNoRecord) {
  const std::string logFile = sandbox_.Dir() + "/agent.log";
  // In UTC the shipped records' times read like the file's.
  auto agent = StartWithHost({"logFile=" + logFile}, {{"TZ", "UTC"}});
  ASSERT_TRUE(AwaitRunning()) << agent->Stderr();

  const DirectoryWatch watch(sandbox_.Dir());
  for (int round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < kSignalsPerRound; ++i) agent->Signal(SIGUSR1);
    ASSERT_TRUE(watch.AwaitUntil([&] { return sandbox_.Files("agent.log.").size() >= static_cast<size_t>(round); },
                                 kLimit))
        << round;
  }
  // The rotations follow each other at once; a few cycles later they are all done and shipped, and the agent
  // goes on.
  const size_t posts = server_->RequestsTo(kListDatabasesPath).size();
  ASSERT_TRUE(AwaitFetches(server_->RequestsTo(kConfPath).size() + 3));
  ASSERT_TRUE(AwaitRequestsTo(kListDatabasesPath, posts + 2));
  ASSERT_TRUE(AwaitRequestsTo(kAgentLogPath, server_->RequestsTo(kAgentLogPath).size() + 2));
  // A record is shipped a moment before it is written to the file: those shipped by now are written a cycle later.
  const std::vector<testsupport::BsonDocument> records = server_->AgentLogRecords();
  ASSERT_TRUE(AwaitFetches(server_->RequestsTo(kConfPath).size() + 1));
  ASSERT_EQ(Stop(*agent), 0) << agent->Stderr();

  const std::vector<std::string> rotated = sandbox_.Files("agent.log.");
  const size_t rotations = ShippedMessagesContaining("Received SIGUSR1. Rotating log file.").size();
  EXPECT_GE(rotations, static_cast<size_t>(kRounds));
  EXPECT_LE(rotations, static_cast<size_t>(kBurst));
  ASSERT_EQ(rotated.size(), rotations);
  EXPECT_EQ(ShippedMessagesContaining("Failed to rotate").size(), 0u);

  // Each rotated file is a whole file life: the header, then records, the rotation's own line among the last.
  std::vector<std::vector<std::string>> files;
  for (const std::string& name : rotated) {
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(agent\.log\.\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d(-\d+)?)"))) << name;
    files.push_back(testsupport::ReadLines(sandbox_.Dir() + "/" + name));
    const std::vector<std::string>& lines = files.back();
    ASSERT_FALSE(lines.empty()) << name;
    EXPECT_NE(lines.front().find("] [header.info] [::0] "), std::string::npos) << name;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.ends_with(kRotating); }),
              1)
        << name;
  }
  files.push_back(testsupport::ReadLines(logFile));
  EXPECT_EQ(std::count_if(files.back().begin(), files.back().end(),
                          [](const std::string& line) { return line.ends_with(kRotating); }),
            0);
  for (const std::vector<std::string>& lines : files) {
    EXPECT_EQ(testsupport::LinesOutsideLogRecords(WithoutHeader(lines)), std::vector<std::string>{});
  }

  // Every shipped record is in exactly one file, as often as it was shipped.
  std::map<RecordKey, size_t> shipped;
  for (const testsupport::BsonDocument& record : records) ++shipped[KeyOf(record)];
  ASSERT_FALSE(shipped.empty());
  for (const auto& [key, times] : shipped) {
    size_t written = 0;
    for (const std::vector<std::string>& lines : files) {
      written += std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return key.Matches(line); });
    }
    EXPECT_EQ(written, times) << key.head << "..." << key.tail;
  }
}

// SIGTERM while every request to the central server but the log-out hangs (the configuration fetch, the agent-log
// and statistics posts) and the assigned host accepts its connection but never answers: the agent still logs out
// at once and ends with status 0.
TEST_F(SignalFaults, SigtermEndsTheAgentWhileRequestsAndADialHang) {
  host_->StallHandshake(true);
  server_->SetDefaultResponse(ScriptedResponse::Hanging());
  server_->SetResponse(kLogoutPath, ScriptedResponse::WithStatus(200));
  auto agent = StartWithHost();
  ASSERT_TRUE(AwaitFetches(2)) << agent->Stderr();
  server_->QueueResponses(kConfPath, {ScriptedResponse::Hanging()});
  ASSERT_TRUE(AwaitFetches(3)) << agent->Stderr();
  ASSERT_TRUE(AwaitRequestsTo(kAgentLogPath, 1)) << agent->Stderr();
  ASSERT_TRUE(AwaitRequestsTo("/ping/v2/group1/metrics/agent", 1)) << agent->Stderr();
  ASSERT_TRUE(host_->WaitForRequests(1, kLimit));

  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(kLimit), 0) << agent->Stderr();
  EXPECT_EQ(server_->RequestsTo(kLogoutPath).size(), 1u);
  EXPECT_EQ(agent->StderrLinesContaining("] Logout complete. Shutting down..").size(), 1u) << agent->Stderr();
  // The hung fetch had not ended by itself: the agent ended with it in flight.
  EXPECT_EQ(agent->StderrLinesContaining("Failed to fetch Conf").size(), 0u);
}

}  // namespace
}  // namespace agente2e
