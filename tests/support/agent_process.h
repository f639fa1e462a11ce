// Runs a program under test as a child process (the built agent above all): argv and environment of the test's
// choosing, standard output and standard error captured through pipes, signals, and a wait with a time-out.
// A worker reads both pipes until the child has closed them, then reaps it; nothing polls.
//
//   AgentSandbox sandbox;
//   sandbox.WriteSettings({"kzmBaseUrl=" + server->BaseUrl(), "kzmGroupId=group1", "kzmApiKey=key1"});
//   auto agent = ChildUnderTest::Start(AgentBinary(), {"-conf", sandbox.SettingsPath()});
//   ASSERT_TRUE(agent->AwaitStderr("Done. Sleeping for", 20s));
//   agent->Signal(SIGTERM);
//   EXPECT_EQ(agent->Wait(10s), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/errors.h"
#include "vantrel/format.h"

namespace testsupport {

// The agent binary of this build tree.
std::string AgentBinary();

// Environment changes for a child: a value sets the variable, none removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

class ChildUnderTest {
 public:
  // Starts program with the arguments after its name and this process's environment with the changes applied.
  // Standard input is the null device; the child starts with no signal blocked and default dispositions.
  static vantrel::Result<std::unique_ptr<ChildUnderTest>> Start(const std::string& program,
                                                                std::vector<std::string> args,
                                                                const EnvironmentChanges& environment = {});
  // Kills a child still running (SIGKILL) and reaps it.
  ~ChildUnderTest();
  ChildUnderTest(const ChildUnderTest&) = delete;
  ChildUnderTest& operator=(const ChildUnderTest&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signal) const;

  // Waits up to limit for the child to end; its exit status (128 + n for a child ended by signal n), none on
  // time-out.
  std::optional<int> Wait(vantrel::Duration limit);
  bool Ended() const;

  // What the child holds now, from /proc/PID: its threads, its open descriptors that are no socket, and its TCP
  // sockets (IPv4 or IPv6, in any state) whose peer is at a port. Each is 0 once the child has ended.
  size_t Threads() const;
  size_t OpenDescriptorsOtherThanSockets() const;
  size_t SocketsToPort(int port) const;

  std::string Stdout() const;
  std::string Stderr() const;
  // Standard error split at line feeds (an unfinished last line included).
  std::vector<std::string> StderrLines() const;

  // Waits up to limit until count lines of standard error satisfy match; false on time-out or once the child
  // has ended without them.
  bool AwaitStderr(const std::function<bool(std::string_view line)>& match, vantrel::Duration limit, size_t count = 1);
  // The same for lines that contain text.
  bool AwaitStderr(std::string_view text, vantrel::Duration limit, size_t count = 1);
  // The lines of standard error that contain text.
  std::vector<std::string> StderrLinesContaining(std::string_view text) const;
  // The same wait on standard output.
  bool AwaitStdout(const std::function<bool(std::string_view line)>& match, vantrel::Duration limit, size_t count = 1);

  struct State;

 private:
  bool AwaitLines(std::string State::*stream, const std::function<bool(std::string_view line)>& match,
                  vantrel::Duration limit, size_t count);
  ChildUnderTest(pid_t pid, std::shared_ptr<State> state) : pid_(pid), state_(std::move(state)) {}
  pid_t pid_;
  std::shared_ptr<State> state_;
};

// A child run to its end.
struct FinishedRun {
  // -1 when the child could not be started or did not end within the limit (it is then killed).
  int Status = -1;
  std::string Out;
  std::string Err;
};
FinishedRun RunToEnd(const std::string& program, std::vector<std::string> args,
                     const EnvironmentChanges& environment = {}, vantrel::Duration limit = std::chrono::seconds(60));

// Whether a line has the shape of a log line: "[2006/01/02 15:04:05.000] [prefix.level] [dir/file.cpp:Func:12] ...".
bool IsLogLine(std::string_view line);

// The lines of a log that belong to no record: a record is a log line and, when it was logged with an error's call
// sites, the error's text and one "\tat file:line" line per frame after it.
std::vector<std::string> LinesOutsideLogRecords(const std::vector<std::string>& lines);

// A temporary directory for one run of the agent, removed at the end.
class AgentSandbox {
 public:
  AgentSandbox();
  ~AgentSandbox();
  AgentSandbox(const AgentSandbox&) = delete;
  AgentSandbox& operator=(const AgentSandbox&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string SettingsPath() const { return dir_ + "/agent.config"; }
  // Writes the settings file, one line each, each ended by a line feed.
  void WriteSettings(const std::vector<std::string>& lines) const;
  // The three required settings for a central server at baseUrl, group "group1", API key "key1".
  static std::vector<std::string> RequiredSettings(const std::string& baseUrl);
  // Writes a file in the directory; its path.
  std::string WriteFile(const std::string& name, std::string_view contents) const;
  // The names in the directory that start with prefix, sorted.
  std::vector<std::string> Files(std::string_view prefix = "") const;

 private:
  std::string dir_;
};

// A configuration document in BSON from its JSON text (JsonToBson: {"$oid": "..."} gives an ObjectId); empty when
// the text is not a JSON object.
std::string ConfDocument(std::string_view json);

}  // namespace testsupport
