/*
 * Runs a helper program through posix_spawn under one deadline taken from its time limit. When
 * output is captured, the write end of a close-on-exec pipe becomes the child's standard output
 * and error. The parent closes its copy, then inside RunBlocking drains the pipe to end of file
 * and polls for exit. If either step reaches the deadline, the child's process group is killed and
 * reaped and the result is marked TimedOut. Only a failure to make the pipe or start the program
 * is returned as an error.
 */
#include "monitoring-agent/components/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "vantrel/worker.h"

extern char** environ;

namespace components {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.2 ms left polls for 1 ms instead of 0. A passed deadline gives 0, and very
// distant ones clamp to INT_MAX.
int RemainingMillis(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Saturates at time_point::max rather than overflowing. A zero or negative limit gives a deadline
// already reached, so the child is killed at the first check unless it has already exited.
Clock::time_point DeadlineAfter(vantrel::Duration limit) {
  const Clock::time_point now = Clock::now();
  if (limit > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + limit;
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Close(); }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  void Close() { Reset(-1); }
  int get() const { return fd_; }

 private:
  int fd_;
};

// outputFd < 0 sends standard output and standard error to the null device.
vantrel::Result<pid_t> Spawn(const ChildProcess& child, int outputFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outputFd >= 0) {
    // The copy on descriptor 1 loses close-on-exec, so the pipe end survives the exec.
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // Runs after descriptor 1 is set up, so standard error follows it into the pipe or the null
  // device.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Sockets and files of the agent opened without close-on-exec stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  // Group 0 makes the child lead a new group whose id is its pid, which is the group KillAndReap
  // reaches with -pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> words;
  words.reserve(child.Args.size() + 1);
  words.push_back(child.Program);
  words.insert(words.end(), child.Args.begin(), child.Args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = child.SearchPath
                     ? posix_spawnp(&pid, child.Program.c_str(), &actions, &attributes, argv.data(), environ)
                     : posix_spawn(&pid, child.Program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {-1, vantrel::Errorf("Failure starting %v: %v", child.Program, std::strerror(rc))};
  return {pid, nullptr};
}

// Reads until end of file; false when the deadline came first.
bool ReadAll(int fd, Clock::time_point deadline, std::string& output) {
  char buffer[4096];
  for (;;) {
    // A program that never stops writing must not keep us past the deadline either.
    if (Clock::now() >= deadline) return false;
    struct pollfd readable = {fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, RemainingMillis(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    if (ready < 0) return true;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    // Past the limit, reads continue but keep nothing: with 65530 bytes kept, a 4096-byte read
    // adds 6.
    const size_t room = kChildOutputLimit - std::min(output.size(), kChildOutputLimit);
    output.append(buffer, std::min(static_cast<size_t>(n), room));
  }
}

// Reaps the child when it ends before the deadline; false when it is still running then.
bool WaitForExit(pid_t pid, Clock::time_point deadline, int& status) {
  // The process descriptor turns readable when the child exits, letting poll sleep until exit or
  // the deadline. Where the call fails it returns -1, and the loop sleeps 10 ms at a time instead.
  Descriptor exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return true;
    // A waitpid error other than EINTR also counts as ended, so the child is not killed.
    if (reaped < 0 && errno != EINTR) return true;
    if (Clock::now() >= deadline) return false;
    if (exited.get() >= 0) {
      struct pollfd readable = {exited.get(), POLLIN, 0};
      ::poll(&readable, 1, RemainingMillis(deadline));
    } else {
      // Without process descriptors: look again shortly.
      const struct timespec pause = {0, 10 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

// Kills the group first, so whatever the child started dies too, then the child itself; the
// blocking waitpid leaves no zombie.
void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

vantrel::Error ChildProcessResult::Failure(std::string_view command) const {
  if (TimedOut) return vantrel::Errorf("%v gave no answer within %v and was killed", command, TimeLimit);
  if (WIFSIGNALED(WaitStatus)) return vantrel::Errorf("%v ended by signal %d", command, WTERMSIG(WaitStatus));
  if (!WIFEXITED(WaitStatus) || WEXITSTATUS(WaitStatus) != 0) {
    return vantrel::Errorf("%v ended with exit status %d", command, WEXITSTATUS(WaitStatus));
  }
  return nullptr;
}

vantrel::Result<ChildProcessResult> RunChildProcess(const ChildProcess& child) {
  const Clock::time_point deadline = DeadlineAfter(child.TimeLimit);
  Descriptor readEnd;
  Descriptor writeEnd;
  if (child.CaptureOutput) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {{}, vantrel::Errorf("Failure making a pipe: %v", std::strerror(errno))};
    readEnd.Reset(ends[0]);
    writeEnd.Reset(ends[1]);
  }
  auto [pid, err] = Spawn(child, writeEnd.get());
  if (err) return {{}, err};
  // Without closing the parent's write end, ReadAll would never see end of file and would run to
  // the deadline.
  writeEnd.Close();
  ChildProcessResult result;
  result.TimeLimit = child.TimeLimit;
  // Reading the output and waiting for the end block outside the kit, up to the time limit.
  vantrel::RunBlocking([&] {
    // Waiting is skipped when reading ran out of time; without capture, only the wait runs.
    const bool ended = (!child.CaptureOutput || ReadAll(readEnd.get(), deadline, result.Output)) &&
                       WaitForExit(pid, deadline, result.WaitStatus);
    if (!ended) {
      KillAndReap(pid);
      result.TimedOut = true;
    }
  });
  return {std::move(result), nullptr};
}

}  // namespace components
