/*
 * Gathers facts about the host and the agent's own process: the short and the fully qualified host
 * name, the file-descriptor limits, CPU time and page faults, the thread count and the number of
 * usable processors. The full name comes from running an external program with "-f". Spawn starts
 * it writing into a pipe, ReadAll drains the pipe to end of file, and WaitForExit reaps it. Both
 * steps share one deadline taken at the start, so the whole query is bounded rather than each
 * step; on timeout, KillAndReap ends the program's process group. The other functions call the
 * system or read /proc directly and fall back to defaults on failure.
 */
#include "monitoring-agent/components/process_stats.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

extern char** environ;

namespace components {
namespace {

using Clock = std::chrono::steady_clock;

// More output than any host name; the rest is read and dropped so the program is never stuck on a full pipe.
constexpr size_t kOutputLimit = 64 * 1024;

// Strips ASCII whitespace from both ends, and empty or all-space input gives "". Example: "
// db1.example\n" becomes "db1.example".
std::string TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::string();
  const size_t last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

int RemainingMillis(Clock::time_point deadline) {
  // Rounding up keeps a deadline 0.3 ms away at 1 ms instead of 0, which would make poll return at
  // once and spin.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // poll takes an int timeout, so longer waits are clamped.
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Close(); }
  void Close() {
    // Resetting to -1 keeps the destructor from closing, after an explicit Close, a descriptor
    // number the system has reused since.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Starts program with the argument "-f": standard input from the null device, standard output and standard error
// into one pipe, an empty signal mask, default signal dispositions and a process group of its own.
vantrel::Result<pid_t> Spawn(const std::string& program, int outputFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
  posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  // The empty mask undoes the agent's blocked SIGINT, SIGTERM and SIGUSR1, which the child would
  // otherwise inherit.
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  // Resetting every signal to default undoes the agent's ignored SIGPIPE and SIGXFSZ, since
  // ignored dispositions survive exec.
  posix_spawnattr_setsigdefault(&attributes, &signals);
  // Group 0 gives the child a group whose id equals its pid, which is what lets KillAndReap reach
  // anything it starts with kill(-pid).
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string name = program;
  std::string option = "-f";
  char* argv[] = {name.data(), option.data(), nullptr};
  pid_t pid = -1;
  // posix_spawnp searches PATH and reports failure through its return value, not errno, so rc is
  // what gets described.
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {-1, vantrel::Errorf("Failure starting %v: %v", program, std::strerror(rc))};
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
    // A poll error other than EINTR, a read error, or end of file all end reading as a success,
    // and WaitForExit then judges the program by its exit.
    if (ready < 0) return true;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    // Once 64 KiB are kept, room is 0 and later reads append nothing, but they still drain the
    // pipe.
    const size_t room = kOutputLimit - std::min(output.size(), kOutputLimit);
    output.append(buffer, std::min(static_cast<size_t>(n), room));
  }
}

// Reaps the child when it ends before the deadline; false when it is still running then.
bool WaitForExit(pid_t pid, Clock::time_point deadline, int& status) {
  // A process descriptor becomes readable when the child exits, so poll sleeps exactly until exit
  // or the deadline; if it cannot be opened it is -1 and the loop sleeps 10 ms between checks
  // instead.
  Descriptor exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return true;
    // A waitpid failure other than EINTR means there is no child left to wait for, so it counts as
    // ended.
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

// Blocks until the child is reaped so that no zombie is left behind.
void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string getHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer leaves its last zero byte untouched, so the name stays
  // terminated even when it is truncated.
  if (::gethostname(name, sizeof name - 1) != 0) return "UNKNOWN";
  return name;
}

vantrel::Result<std::string> getFullHostname() { return getFullHostnameFrom("hostname", kFullHostnameTimeLimit); }

vantrel::Result<std::string> getFullHostnameFrom(const std::string& program, vantrel::Duration timeLimit) {
  const Clock::time_point deadline = Clock::now() + timeLimit;
  int ends[2];
  // With O_CLOEXEC, neither end leaks into the child except the write end duplicated onto its
  // descriptors 1 and 2, because a dup2 copy does not keep the flag.
  if (::pipe2(ends, O_CLOEXEC) != 0) return {"", vantrel::Errorf("Failure making a pipe: %v", std::strerror(errno))};
  Descriptor readEnd(ends[0]);
  Descriptor writeEnd(ends[1]);
  auto [pid, err] = Spawn(program, writeEnd.get());
  if (err) return {"", err};
  // The parent's own write end must be closed, or ReadAll would never see end of file.
  writeEnd.Close();
  std::string output;
  int status = 0;
  if (!ReadAll(readEnd.get(), deadline, output) || !WaitForExit(pid, deadline, status)) {
    KillAndReap(pid);
    return {"", vantrel::Errorf("%v -f gave no answer within %v", program, timeLimit)};
  }
  if (WIFSIGNALED(status)) return {"", vantrel::Errorf("%v -f ended by signal %d", program, WTERMSIG(status))};
  // Nonzero status, or an exit that was neither normal nor by signal, is an error; an empty but
  // successful answer is returned as "".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {"", vantrel::Errorf("%v -f ended with exit status %d", program, WEXITSTATUS(status))};
  }
  return {TrimSpace(output), nullptr};
}

int64_t CpuTimeNanos(const struct timeval& time) {
  // Example: 1 s and 250000 µs give 1250000000 ns.
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + static_cast<int64_t>(time.tv_usec) * 1000;
}

SyscallStats GetSyscallStats() {
  SyscallStats stats;
  struct rlimit limits {};
  // On failure, limits and usage keep whatever SyscallStats initializes them to.
  if (::getrlimit(RLIMIT_NOFILE, &limits) == 0) {
    stats.limits = FileLimits{static_cast<int64_t>(limits.rlim_cur), static_cast<int64_t>(limits.rlim_max)};
  }
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    stats.usage = ResourceUsage{CpuTimeNanos(usage.ru_utime), CpuTimeNanos(usage.ru_stime),
                                static_cast<int64_t>(usage.ru_minflt), static_cast<int64_t>(usage.ru_majflt)};
  }
  return stats;
}

int64_t RunningTasks() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // "Threads:" is 8 characters long, and strtoll skips the tab after it; the result is 0 when
    // the file cannot be read or has no such line.
    if (line.rfind("Threads:", 0) == 0) return std::strtoll(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

int64_t NumProcessors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Counts only the processors this process may run on, which can be fewer than those online; it
  // falls back to the online count, then to 1.
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return count;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

}  // namespace components
