#include "vantrel/errors.h"

#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "vantrel/chan.h"
#include "vantrel/debug_info.h"
#include "vantrel/worker.h"

namespace vantrel {

Error NewError(std::string text) { return std::make_shared<const PlainError>(std::move(text)); }

std::string StackError::Error() const {
  std::string text = Message;
  if (Stacktrace.empty()) {
    text += "\n\t";
    return text;
  }
  for (const std::string& line : Stacktrace) {
    text += "\n\t";
    text += line;
  }
  return text;
}

namespace {

std::atomic<bool> resolverBuilt{false};
std::atomic<int64_t> resolutionTimeLimitNanos{std::chrono::nanoseconds(std::chrono::seconds(10)).count()};
std::atomic<size_t> resolutionsStarted{0};
std::atomic<void (*)()> answerHookForTests{nullptr};

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Frames of the error machinery itself, which a stack never shows.
bool IsMachineryFrame(std::string_view file) {
  return EndsWith(file, "vantrel/errors.cpp") || EndsWith(file, "vantrel/errors.h");
}

// Each frame's program counter as the unwinder gives it, moved back into the call instruction when it is a
// return address, the same as the resolver's own stack walk does.
_Unwind_Reason_Code RecordFrame(_Unwind_Context* context, void* data) {
  int beforeInstruction = 0;
  uintptr_t pc = _Unwind_GetIPInfo(context, &beforeInstruction);
  if (beforeInstruction == 0) --pc;
  static_cast<std::vector<uintptr_t>*>(data)->push_back(pc);
  return _URC_NO_REASON;
}

// One source position of a program counter, inlined ones first, as its call-site line.
struct SourceFrame {
  std::string line;
  bool machinery = false;
};
using PcFrames = std::vector<SourceFrame>;

// What the resolving child writes for each source position; a record with kEndOfFrames as its index ends the
// answer.
struct FrameRecord {
  uint32_t pcIndex;
  uint32_t fileLength;
  uint64_t line;
};
constexpr uint32_t kEndOfFrames = UINT32_MAX;
constexpr size_t kLongestFileName = 4096;
// What the agent reads of one answer at most: a few hundred frames take some tens of kilobytes.
constexpr size_t kLongestAnswer = 4 << 20;

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Runs in the forked child, so it allocates nothing and takes no lock: only system calls into a buffer on the
// stack.
void WriteFrameInChild(void* data, size_t pcIndex, SourceFile file, uint64_t line) {
  const int fd = *static_cast<const int*>(data);
  char buffer[sizeof(FrameRecord) + kLongestFileName];
  char* path = buffer + sizeof(FrameRecord);
  size_t length = 0;
  auto append = [&](std::string_view part) {
    const size_t taken = std::min(part.size(), kLongestFileName - length);
    std::memcpy(path + length, part.data(), taken);
    length += taken;
  };
  if (!file.directory.empty()) {
    append(file.directory);
    append("/");
  }
  append(file.name);
  const FrameRecord record{static_cast<uint32_t>(pcIndex), static_cast<uint32_t>(length), line};
  std::memcpy(buffer, &record, sizeof record);
  WriteAll(fd, buffer, sizeof record + length);
}

// The child's whole life: read the source positions of the program counters from the program's own file,
// which it maps, answer and end. Only the units that hold them are read.
[[noreturn]] void ResolveInChild(const uint64_t* fileAddresses, size_t count, int fd) {
  const int program = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (program >= 0) {
    ProgramDebugInfo debugInfo;
    if (debugInfo.Open(program)) debugInfo.Resolve(fileAddresses, count, WriteFrameInChild, &fd);
  }
  const FrameRecord end{kEndOfFrames, 0, 0};
  WriteAll(fd, reinterpret_cast<const char*>(&end), sizeof end);
  ::_exit(0);
}

// Where the program's file is loaded: a program counter less this is an address of the file.
uintptr_t ProgramLoadBias() {
  static const uintptr_t bias = [] {
    uintptr_t found = 0;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          *static_cast<uintptr_t*>(data) = info->dlpi_addr;
          return 1;  // the program itself comes first
        },
        &found);
    return found;
  }();
  return bias;
}

// How asking a child for source positions ended: with its whole answer; without one by the child's doing (past
// the time limit, ended early, or more than an answer can be), which is remembered for its program counters; or
// without one by this process's (no pipe, no fork, no wait or read on the pipe), which passes.
enum class Asked { Answered, ChildFailed, Transient };

// Reads the child's answer until its end record.
Asked ReadAnswer(int fd, std::chrono::steady_clock::time_point deadline, std::string& answer) {
  char buffer[16384];
  size_t nextRecord = 0;
  for (;;) {
    while (answer.size() - nextRecord >= sizeof(FrameRecord)) {
      FrameRecord record;
      std::memcpy(&record, answer.data() + nextRecord, sizeof record);
      if (record.pcIndex == kEndOfFrames) return Asked::Answered;
      nextRecord += sizeof record + record.fileLength;
      if (nextRecord > answer.size()) break;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero() || answer.size() > kLongestAnswer) return Asked::ChildFailed;
    pollfd readable{fd, POLLIN, 0};
    const int ready = WaitReady(&readable, 1, std::chrono::duration_cast<Duration>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Asked::Transient;
    if (ready == 0) return Asked::ChildFailed;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Asked::Transient;
    if (n == 0) return Asked::ChildFailed;
    answer.append(buffer, static_cast<size_t>(n));
    if (void (*const hook)() = answerHookForTests.load(std::memory_order_relaxed)) hook();
  }
}

// Ends the child and reaps it, waiting for its end through the kit where the system gives process descriptors.
// Runs while an exception unwinds too, so it throws nothing: with no memory for the kit's wait, waitpid alone
// waits for the killed child, which ends at once.
void KillAndReap(pid_t pid) noexcept {
  ::kill(pid, SIGKILL);
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (exited >= 0) {
    pollfd readable{exited, POLLIN, 0};
    try {
      WaitReady(&readable, 1, Duration::max());
    } catch (const std::exception&) {
    }
    ::close(exited);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A descriptor closed when it goes out of scope, whatever the way out.
class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(int fd) : fd_(fd) {}
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  ~OwnedDescriptor() { Close(); }

  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The resolving child, killed and reaped when it goes out of scope, whatever the way out: no zombie is left.
class ResolvingChild {
 public:
  explicit ResolvingChild(pid_t pid) : pid_(pid) {}
  ResolvingChild(const ResolvingChild&) = delete;
  ResolvingChild& operator=(const ResolvingChild&) = delete;
  ~ResolvingChild() { KillAndReap(pid_); }

 private:
  const pid_t pid_;
};

struct ChildAnswer {
  Asked asked = Asked::Transient;
  // With Answered, the source positions of each program counter asked about.
  std::vector<PcFrames> frames;
};

// The source positions of each program counter, resolved in a child process. The fork takes about two
// milliseconds per hundred megabytes resident on the calling thread; the waits are the kit's, so on fibers the
// carrier runs other workers meanwhile. Not through RunBlocking: its pool may be full of calls that hang, and the
// error of such a call must still print.
ChildAnswer ResolveInChildProcess(const std::vector<uintptr_t>& programCounters) {
  resolverBuilt.store(true);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::nanoseconds(resolutionTimeLimitNanos.load(std::memory_order_relaxed));
  std::vector<uint64_t> fileAddresses;
  fileAddresses.reserve(programCounters.size());
  for (const uintptr_t pc : programCounters) fileAddresses.push_back(pc - ProgramLoadBias());
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  OwnedDescriptor readEnd(ends[0]);
  OwnedDescriptor writeEnd(ends[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    ResolveInChild(fileAddresses.data(), fileAddresses.size(), ends[1]);
  }
  writeEnd.Close();
  if (pid < 0) return {};
  resolutionsStarted.fetch_add(1, std::memory_order_relaxed);
  std::string answer;
  {
    const ResolvingChild child(pid);
    const Asked asked = ReadAnswer(readEnd.get(), deadline, answer);
    if (asked != Asked::Answered) return {asked, {}};
  }
  std::vector<PcFrames> frames(programCounters.size());
  size_t at = 0;
  for (;;) {
    FrameRecord record;
    std::memcpy(&record, answer.data() + at, sizeof record);
    at += sizeof record;
    if (record.pcIndex == kEndOfFrames) break;
    const std::string_view file(answer.data() + at, record.fileLength);
    at += record.fileLength;
    if (record.pcIndex >= frames.size()) continue;
    frames[record.pcIndex].push_back(
        {Sprintf("at %s:%d", stripDirectories(file, 2), record.line), IsMachineryFrame(file)});
  }
  return {Asked::Answered, std::move(frames)};
}

// What is known of a program counter: its source positions, or that the last child asked for them gave no whole
// answer.
struct KnownPc {
  bool failed = false;
  PcFrames frames;
};

// Program counters resolved, or failed, before, so that an error made again where one was made before costs no
// child: not even the wait for one that failed, which may be the whole time limit. Bounded, failed entries
// included: the oldest entries go first.
class CallSiteCache {
 public:
  static constexpr size_t kMostEntries = 4096;

  std::optional<KnownPc> Find(uintptr_t pc) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto found = entries_.find(pc);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }

  // An entry known already changes in its place, keeping its age.
  void Put(uintptr_t pc, KnownPc known) {
    std::lock_guard<std::mutex> lock(mu_);
    if (const auto found = entries_.find(pc); found != entries_.end()) {
      found->second = std::move(known);
      return;
    }
    // Queued before it is entered, so that every entry stays queued for eviction even when entering it throws.
    order_.push_back(pc);
    entries_.emplace(pc, std::move(known));
    while (order_.size() > kMostEntries) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<uintptr_t, KnownPc> entries_;
  std::deque<uintptr_t> order_;
};

CallSiteCache& Cache() {
  static CallSiteCache* const cache = new CallSiteCache;
  return *cache;
}

// One resolving child at a time: the errors printed together mostly share their call sites, which the next one
// then finds resolved.
Chan<bool>& ResolvingTurn() {
  static Chan<bool>* const turn = [] {
    auto* created = new Chan<bool>(1);
    created->Send(true);
    return created;
  }();
  return *turn;
}

// Holds the resolving turn until it goes out of scope, whatever the way out: a turn kept by an exception would
// leave every later error with new call sites waiting for ever.
class HeldResolvingTurn {
 public:
  HeldResolvingTurn() { ResolvingTurn().Receive(); }
  HeldResolvingTurn(const HeldResolvingTurn&) = delete;
  HeldResolvingTurn& operator=(const HeldResolvingTurn&) = delete;
  ~HeldResolvingTurn() { ResolvingTurn().Send(true); }
};

// The source positions of every program counter, from the cache or from one child for all that are not resolved
// in it; nullopt when some could not be resolved.
std::optional<std::vector<PcFrames>> ResolveProgramCounters(const std::vector<uintptr_t>& programCounters) {
  std::vector<PcFrames> frames(programCounters.size());
  std::vector<size_t> unknown;
  std::vector<size_t> failed;
  auto lookUp = [&](const std::vector<size_t>& indices) {
    std::vector<size_t> stillUnknown;
    std::vector<size_t> stillFailed;
    for (const size_t i : indices) {
      std::optional<KnownPc> known = Cache().Find(programCounters[i]);
      if (!known) {
        stillUnknown.push_back(i);
      } else if (known->failed) {
        stillFailed.push_back(i);
      } else {
        frames[i] = std::move(known->frames);
      }
    }
    unknown = std::move(stillUnknown);
    failed = std::move(stillFailed);
  };
  std::vector<size_t> all(programCounters.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  lookUp(all);
  if (unknown.empty()) return failed.empty() ? std::optional(std::move(frames)) : std::nullopt;
  const HeldResolvingTurn turn;
  std::vector<size_t> asked = std::move(unknown);
  asked.insert(asked.end(), failed.begin(), failed.end());
  lookUp(asked);
  if (unknown.empty()) return failed.empty() ? std::optional(std::move(frames)) : std::nullopt;
  // New program counters cost a child anyway: those that failed before go to it too, so that a passing failure
  // (a time-out under load) does not stay with the outer frames, which all errors share.
  asked = std::move(unknown);
  asked.insert(asked.end(), failed.begin(), failed.end());
  std::vector<uintptr_t> askedPcs;
  askedPcs.reserve(asked.size());
  for (const size_t i : asked) askedPcs.push_back(programCounters[i]);
  ChildAnswer answer = ResolveInChildProcess(askedPcs);
  if (answer.asked == Asked::ChildFailed) {
    for (const uintptr_t pc : askedPcs) Cache().Put(pc, KnownPc{true, {}});
  }
  if (answer.asked != Asked::Answered) return std::nullopt;
  for (size_t k = 0; k < asked.size(); ++k) {
    Cache().Put(askedPcs[k], KnownPc{false, answer.frames[k]});
    frames[asked[k]] = std::move(answer.frames[k]);
  }
  return frames;
}

std::vector<std::string> ResolveCallSites(const std::vector<uintptr_t>& programCounters,
                                          const std::source_location& caller) {
  std::vector<std::string> lines;
  // The lines are read on logging paths: a fault of this process while resolving them (memory running out) must
  // not end the worker that logs, and is not the program counters' own, so it is not remembered.
  try {
    if (const std::optional<std::vector<PcFrames>> frames = ResolveProgramCounters(programCounters)) {
      bool pastMachinery = false;
      for (const PcFrames& pcFrames : *frames) {
        for (const SourceFrame& frame : pcFrames) {
          if (!pastMachinery && frame.machinery) continue;
          pastMachinery = true;
          lines.push_back(frame.line);
        }
      }
    }
  } catch (const std::exception&) {
    lines.clear();
  }
  if (lines.empty()) {
    lines.push_back(
        Sprintf("at %s:%d", stripDirectories(caller.file_name(), 2), static_cast<int64_t>(caller.line())));
  }
  return lines;
}

}  // namespace

CallSiteLines::CallSiteLines(std::vector<std::string> lines) : resolved_(true), lines_(std::move(lines)) {}

CallSiteLines::CallSiteLines(std::vector<uintptr_t> programCounters, const std::source_location& caller)
    : resolved_(false), programCounters_(std::move(programCounters)), caller_(caller) {}

const std::vector<std::string>& CallSiteLines::Lines() const {
  if (!resolved_.load(std::memory_order_acquire)) {
    // Resolved outside the lock, since it may wait for the child: two threads reading a new error at once may
    // both resolve it, and the first to finish publishes the lines.
    std::vector<std::string> lines = ResolveCallSites(programCounters_, caller_);
    std::lock_guard<std::mutex> lock(publishing_);
    if (!resolved_.load(std::memory_order_relaxed)) {
      lines_ = std::move(lines);
      resolved_.store(true, std::memory_order_release);
    }
  }
  return lines_;
}

bool CallSiteResolverBuilt() { return resolverBuilt.load(); }

void SetCallSiteResolutionTimeLimit(Duration limit) {
  resolutionTimeLimitNanos.store(limit.count(), std::memory_order_relaxed);
}

size_t CachedCallSiteCount() { return Cache().size(); }

size_t CallSiteResolutionsStarted() { return resolutionsStarted.load(std::memory_order_relaxed); }

void SetCallSiteAnswerHookForTests(void (*hook)()) { answerHookForTests.store(hook, std::memory_order_relaxed); }

std::shared_ptr<const StackError> MakeStackError(std::string message, const std::source_location& caller) {
  std::vector<uintptr_t> programCounters;
  programCounters.reserve(32);
  _Unwind_Backtrace(RecordFrame, &programCounters);
  return std::make_shared<const StackError>(std::move(message), std::move(programCounters), caller);
}

std::string stripDirectories(std::string_view filepath, int toKeep) {
  size_t idx = filepath.rfind('/');
  if (idx == std::string_view::npos) return std::string(filepath);
  for (int i = 0; i < toKeep; ++i) {
    if (idx == 0) break;
    const size_t previous = filepath.rfind('/', idx - 1);
    // A relative path with no more parents than asked for is kept whole.
    if (previous == std::string_view::npos) return std::string(filepath);
    idx = previous;
  }
  return std::string(filepath.substr(idx + 1));
}

namespace {

// Position of the bracket that opens the group closed at `close`, or npos.
size_t MatchingOpen(std::string_view s, size_t close, char open_char, char close_char) {
  int depth = 0;
  for (size_t i = close + 1; i-- > 0;) {
    if (s[i] == close_char) {
      ++depth;
    } else if (s[i] == open_char) {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// Last position of `needle` outside <...> and (...) groups.
size_t LastAtTopLevel(std::string_view s, std::string_view needle) {
  int depth = 0;
  for (size_t i = s.size(); i-- > 0;) {
    const char c = s[i];
    if (c == '>' || c == ')') {
      ++depth;
    } else if ((c == '<' || c == '(') && depth > 0) {
      --depth;
    } else if (depth == 0 && s.substr(i, needle.size()) == needle) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string BareFunctionName(std::string_view signature) {
  std::string_view s = signature;
  if (const size_t with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
  // A lambda names itself after the function around it.
  for (;;) {
    const size_t lambda = s.rfind("::<lambda(");
    if (lambda == std::string_view::npos || s.empty() || s.back() != '>') break;
    s = s.substr(0, lambda);
  }
  const size_t close = s.rfind(')');
  if (close != std::string_view::npos) {
    const size_t open = MatchingOpen(s, close, '(', ')');
    if (open != std::string_view::npos) s = s.substr(0, open);
  }
  if (!s.empty() && s.back() == '>' && s.find("operator") == std::string_view::npos) {
    const size_t open = MatchingOpen(s, s.size() - 1, '<', '>');
    if (open != std::string_view::npos) s = s.substr(0, open);
  }
  if (const size_t scope = LastAtTopLevel(s, "::"); scope != std::string_view::npos) s = s.substr(scope + 2);
  if (const size_t space = LastAtTopLevel(s, " "); space != std::string_view::npos) s = s.substr(space + 1);
  while (!s.empty() && (s.front() == '*' || s.front() == '&')) s.remove_prefix(1);
  return std::string(s);
}

}  // namespace vantrel
