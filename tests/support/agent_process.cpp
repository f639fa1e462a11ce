/*
 * Starts a program as a child with posix_spawn, connects its standard output and error to pipes,
 * and hands both read ends to a reader thread. The reader appends what arrives to a State that it
 * shares with the ChildUnderTest through a shared_ptr. Every State field is guarded by its mutex,
 * and each change is announced on its condition variable, so Wait, AwaitLines and the destructor
 * block on that variable instead of polling. The reader sets ended only after reaping the child
 * under the same mutex. The /proc readers, the log-line checks and AgentSandbox are separate
 * helpers for the tests.
 */
#include "tests/support/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/json_bson.h"
#include "tests/support/spawn_attributes.h"
#include "vantrel/worker.h"

// The process's own environment, which MergedEnvironment copies for the child.
extern char** environ;

namespace testsupport {

// Shared with the reader thread, which keeps its own reference; the state therefore outlives a
// ChildUnderTest whose destructor stops waiting before the child is reaped.
struct ChildUnderTest::State {
  std::mutex mu;
  std::condition_variable changed;
  std::string out;
  std::string err;
  bool ended = false;
  int waitStatus = 0;
};

namespace {

using namespace std::chrono_literals;

// Any variable named in changes is dropped from the inherited list, whether the change sets or
// removes it, and set ones are appended after; so PATH=/bin, HOME=/h with {HOME: none, X: "1"}
// gives PATH=/bin, X=1.
std::vector<std::string> MergedEnvironment(const EnvironmentChanges& changes) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (changes.count(name) == 0) merged.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) merged.push_back(name + "=" + *value);
  }
  return merged;
}

// The pointers point into texts, which must stay alive and unmoved until posix_spawn has used
// them; the trailing null ends the array, as exec requires.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Reads both pipes until the child has closed them, then reaps it.
void ReadUntilEnd(pid_t pid, int outFd, int errFd, const std::shared_ptr<ChildUnderTest::State>& state) {
  // poll has no time-out, so the loop ends only once both pipes have reported end of file or an
  // error, or poll itself fails.
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      // Each pass reads once from each ready pipe; end of file (0) or an error other than EINTR
      // closes that pipe and lowers the count of open ones.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      // Output is appended under the lock and waiters are woken, so AwaitLines re-checks its
      // condition after every chunk.
      std::lock_guard<std::mutex> lock(state->mu);
      (i == 0 ? state->out : state->err).append(buffer, static_cast<size_t>(n));
      state->changed.notify_all();
    }
  }
  // Only pipes still open after a poll failure are closed here.
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  // Waits for the end without reaping, then reaps under the lock: Signal never reaches a reused process id.
  siginfo_t info{};
  // The blocking wait happens before mu is taken, so Stdout, Signal and the waits are not held up
  // while the child still runs.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(state->mu);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  state->ended = true;
  state->waitStatus = status;
  state->changed.notify_all();
}

// A trailing line feed adds no empty line, and an empty text gives no lines: "a\n\nb\n" gives
// {"a", "", "b"}.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string AgentBinary() { return std::string(AGENT_BINARY_DIR) + "/monitoring-agent/monitoring-agent"; }

vantrel::Result<std::unique_ptr<ChildUnderTest>> ChildUnderTest::Start(const std::string& program,
                                                                       std::vector<std::string> args,
                                                                       const EnvironmentChanges& environment) {
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps these pipe ends out of this child and out of any other program spawned
  // meanwhile; the child gets its ends only through the dup2 actions, whose copies lose the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return {nullptr, vantrel::Errorf("pipe: %s", std::strerror(errno))};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return {nullptr, vantrel::Errorf("pipe: %s", std::strerror(errno))};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from the null device, so a child reading it sees end of file instead of
  // waiting on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  const SpawnAttributes attributes;

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = MergedEnvironment(environment);
  std::vector<char*> argvPointers = Pointers(argv);
  std::vector<char*> envpPointers = Pointers(envp);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so program must be a path to the file.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, attributes.get(), argvPointers.data(), envpPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return {nullptr, vantrel::Errorf("posix_spawn %s: %s", program, std::strerror(rc))};
  }
  auto state = std::make_shared<State>();
  // The reader thread owns both read ends from here on and closes them itself.
  vantrel::StartThread(
      "child reader", [pid, outFd = outPipe[0], errFd = errPipe[0], state] { ReadUntilEnd(pid, outFd, errFd, state); });
  return {std::unique_ptr<ChildUnderTest>(new ChildUnderTest(pid, state)), nullptr};
}

ChildUnderTest::~ChildUnderTest() {
  std::unique_lock<std::mutex> lock(state_->mu);
  // The signal is sent under mu and only while ended is false, so it can reach only the unreaped
  // child; the wait gives up after 30 seconds, and the reader still holds the state.
  if (!state_->ended) ::kill(pid_, SIGKILL);
  state_->changed.wait_for(lock, 30s, [&] { return state_->ended; });
}

void ChildUnderTest::Signal(int signal) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->ended) ::kill(pid_, signal);
}

std::optional<int> ChildUnderTest::Wait(vantrel::Duration limit) {
  std::unique_lock<std::mutex> lock(state_->mu);
  if (!state_->changed.wait_for(lock, limit, [&] { return state_->ended; })) return std::nullopt;
  const int status = state_->waitStatus;
  // An exit(3) gives 3, and an end by SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool ChildUnderTest::Ended() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->ended;
}

namespace {

// Counting stops quietly at the first error, so a directory that is gone, such as that of an ended
// process, counts 0.
size_t EntriesOf(const std::string& directory) {
  std::error_code err;
  size_t n = 0;
  for (std::filesystem::directory_iterator it(directory, err), end; !err && it != end; it.increment(err)) ++n;
  return n;
}

// The inodes of a process's sockets, from the links of its descriptors ("socket:[123]"), and the number of its
// other descriptors.
std::pair<std::vector<std::string>, size_t> DescriptorsOf(const std::string& process) {
  std::vector<std::string> sockets;
  size_t others = 0;
  std::error_code err;
  for (std::filesystem::directory_iterator it(process + "/fd", err), end; !err && it != end; it.increment(err)) {
    std::error_code link_err;
    const std::string target = std::filesystem::read_symlink(it->path(), link_err).string();
    // A descriptor whose link can no longer be read, for example one closed in between, is counted
    // in neither result.
    if (link_err) continue;
    if (target.rfind("socket:[", 0) == 0 && target.back() == ']') {
      // Strips "socket:[" (8 characters) and the closing bracket: "socket:[123]" gives "123".
      sockets.push_back(target.substr(8, target.size() - 9));
    } else {
      ++others;
    }
  }
  return {std::move(sockets), others};
}

}  // namespace

size_t ChildUnderTest::Threads() const { return EntriesOf("/proc/" + std::to_string(pid_) + "/task"); }

size_t ChildUnderTest::OpenDescriptorsOtherThanSockets() const {
  return DescriptorsOf("/proc/" + std::to_string(pid_)).second;
}

// The net tables list every socket of the process's network namespace, not only its own, so each
// row must also carry one of the process's socket inodes.
size_t ChildUnderTest::SocketsToPort(int port) const {
  const std::string process = "/proc/" + std::to_string(pid_);
  const std::vector<std::string> inodes = DescriptorsOf(process).first;
  // These tables end each address with the port in four upper-case hex digits: port 80 gives
  // ":0050".
  const std::string peerPort = vantrel::Sprintf(":%04X", port);
  size_t n = 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream lines(process + table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
      std::istringstream fields(line);
      std::string field[10];
      for (std::string& f : field) fields >> f;
      // Following the column order in the heading, field 2 is the remote address and field 9 the
      // inode.
      const std::string& remote = field[2];
      // The size check requires an address before the port, so a malformed or short field cannot
      // match.
      if (remote.size() > peerPort.size() && remote.compare(remote.size() - peerPort.size(), peerPort.size(),
                                                            peerPort) == 0 &&
          std::find(inodes.begin(), inodes.end(), field[9]) != inodes.end()) {
        ++n;
      }
    }
  }
  return n;
}

std::string ChildUnderTest::Stdout() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->out;
}

std::string ChildUnderTest::Stderr() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::vector<std::string> ChildUnderTest::StderrLines() const { return SplitLines(Stderr()); }

bool ChildUnderTest::AwaitLines(std::string State::*stream, const std::function<bool(std::string_view line)>& match,
                                vantrel::Duration limit, size_t count) {
  std::unique_lock<std::mutex> lock(state_->mu);
  bool found = false;
  // The predicate splits the whole stream again on every wake-up, so count includes matching lines
  // that were already there before the call.
  state_->changed.wait_for(lock, limit, [&] {
    size_t matching = 0;
    for (const std::string& line : SplitLines((*state_).*stream)) matching += match(line) ? 1 : 0;
    found = matching >= count;
    // Waiting also stops once the child has ended, since no more output can come; found tells
    // whether the lines were there anyway.
    return found || state_->ended;
  });
  return found;
}

bool ChildUnderTest::AwaitStderr(const std::function<bool(std::string_view line)>& match, vantrel::Duration limit,
                                 size_t count) {
  return AwaitLines(&State::err, match, limit, count);
}

bool ChildUnderTest::AwaitStdout(const std::function<bool(std::string_view line)>& match, vantrel::Duration limit,
                                 size_t count) {
  return AwaitLines(&State::out, match, limit, count);
}

bool ChildUnderTest::AwaitStderr(std::string_view text, vantrel::Duration limit, size_t count) {
  return AwaitStderr([text](std::string_view line) { return line.find(text) != std::string_view::npos; }, limit, count);
}

std::vector<std::string> ChildUnderTest::StderrLinesContaining(std::string_view text) const {
  std::vector<std::string> found;
  for (const std::string& line : StderrLines()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

FinishedRun RunToEnd(const std::string& program, std::vector<std::string> args, const EnvironmentChanges& environment,
                     vantrel::Duration limit) {
  auto [child, err] = ChildUnderTest::Start(program, std::move(args), environment);
  // A start failure puts the error's text in Err, so callers that print Err on a bad status see
  // why.
  if (err) return {-1, "", err->Error()};
  const std::optional<int> status = child->Wait(limit);
  return {status.value_or(-1), child->Stdout(), child->Stderr()};
}

bool IsLogLine(std::string_view line) {
  // The regex is built once and never destroyed, so it stays usable even during static destruction
  // at exit.
  static const std::regex* shape = new std::regex(
      R"(^\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\] \[[^\] ]+\.(off|debug|info|warn|error|fatal|off\?)\] )"
      R"(\[[^\]/:]+/[^\]/:]+:[A-Za-z_][A-Za-z0-9_]*:\d+\] .*$)");
  return std::regex_match(line.begin(), line.end(), *shape);
}

std::vector<std::string> LinesOutsideLogRecords(const std::vector<std::string>& lines) {
  // Frame lines begin with a tab and "at ".
  const auto isFrame = [](const std::string& line) { return line.rfind("\tat ", 0) == 0; };
  std::vector<std::string> outside;
  bool inRecord = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Only the line just before a frame counts as an error's text, so multi-line error text keeps
    // only its last line inside the record.
    const bool errorText = i + 1 < lines.size() && isFrame(lines[i + 1]);
    if (IsLogLine(lines[i])) {
      inRecord = true;
    } else if (!inRecord || !(isFrame(lines[i]) || errorText)) {
      outside.push_back(lines[i]);
    }
  }
  return outside;
}

AgentSandbox::AgentSandbox() {
  char dir[] = "/tmp/agent-sandbox-XXXXXX";
  // mkdtemp replaces the Xs in place; on failure dir_ stays empty, which callers detect through
  // Dir().
  if (::mkdtemp(dir) != nullptr) dir_ = dir;
}

AgentSandbox::~AgentSandbox() {
  std::error_code ignored;
  // Removal failures are ignored, so a leftover directory does not throw from a destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

void AgentSandbox::WriteSettings(const std::vector<std::string>& lines) const {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  WriteFile("agent.config", text);
}

std::vector<std::string> AgentSandbox::RequiredSettings(const std::string& baseUrl) {
  return {"kzmBaseUrl=" + baseUrl, "kzmGroupId=group1", "kzmApiKey=key1"};
}

std::string AgentSandbox::WriteFile(const std::string& name, std::string_view contents) const {
  const std::string path = dir_ + "/" + name;
  // Overwrites any existing file, byte for byte; a failure to write is not reported.
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

std::vector<std::string> AgentSandbox::Files(std::string_view prefix) const {
  std::vector<std::string> names;
  std::error_code ec;
  // On an error, the iteration yields nothing, so an unreadable directory gives an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ConfDocument(std::string_view json) {
  auto [bson, err] = JsonToBson(json);
  // A conversion error gives an empty string, the documented sign of a text that is not a JSON
  // object.
  return err ? "" : bson;
}

}  // namespace testsupport
