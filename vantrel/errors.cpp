#include "vantrel/errors.h"

#include <backtrace.h>
#include <unwind.h>

#include <atomic>
#include <mutex>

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

// The one resolver of the process, shared by every thread. Its tables (the line tables of the program and of
// every library with debug information) are built here, under the guard of the static's initialisation, so that
// two threads printing their first errors at once do not build them twice.
backtrace_state* Resolver() {
  static backtrace_state* const state = [] {
    resolverBuilt.store(true);
    backtrace_state* created = backtrace_create_state(nullptr, 1, [](void*, const char*, int) {}, nullptr);
    if (created != nullptr) {
      backtrace_pcinfo(
          created, reinterpret_cast<uintptr_t>(&Resolver),
          [](void*, uintptr_t, const char*, int, const char*) { return 0; }, [](void*, const char*, int) {},
          nullptr);
    }
    return created;
  }();
  return state;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Frames of the error machinery itself, which a stack never shows.
bool IsMachineryFrame(std::string_view file) {
  return EndsWith(file, "vantrel/errors.cpp") || EndsWith(file, "vantrel/errors.h");
}

struct Frames {
  std::vector<std::string> lines;
  bool past_machinery = false;
};

// Each frame's program counter as the unwinder gives it, moved back into the call instruction when it is a
// return address, the same as the resolver's own stack walk does.
_Unwind_Reason_Code RecordFrame(_Unwind_Context* context, void* data) {
  int beforeInstruction = 0;
  uintptr_t pc = _Unwind_GetIPInfo(context, &beforeInstruction);
  if (beforeInstruction == 0) --pc;
  static_cast<std::vector<uintptr_t>*>(data)->push_back(pc);
  return _URC_NO_REASON;
}

std::vector<std::string> ResolveCallSites(const std::vector<uintptr_t>& programCounters,
                                          const std::source_location& caller) {
  Frames frames;
  if (backtrace_state* state = Resolver()) {
    // libbacktrace reads each unit's line table on first use and publishes it with atomics of its own, which
    // the thread sanitizer cannot see; resolving one error at a time costs nothing that matters.
    static std::mutex resolving;
    std::lock_guard<std::mutex> lock(resolving);
    for (const uintptr_t pc : programCounters) {
      // Called once for each frame at pc, inlined ones first.
      backtrace_pcinfo(
          state, pc,
          [](void* data, uintptr_t, const char* filename, int lineno, const char*) -> int {
            auto* collected = static_cast<Frames*>(data);
            if (filename == nullptr) return 0;
            if (!collected->past_machinery && IsMachineryFrame(filename)) return 0;
            collected->past_machinery = true;
            collected->lines.push_back(Sprintf("at %s:%d", stripDirectories(filename, 2), lineno));
            return 0;
          },
          [](void*, const char*, int) {}, &frames);
    }
  }
  if (frames.lines.empty()) {
    frames.lines.push_back(
        Sprintf("at %s:%d", stripDirectories(caller.file_name(), 2), static_cast<int64_t>(caller.line())));
  }
  return std::move(frames.lines);
}

}  // namespace

CallSiteLines::CallSiteLines(std::vector<std::string> lines) : recorded_(false), lines_(std::move(lines)) {}

CallSiteLines::CallSiteLines(std::vector<uintptr_t> programCounters, const std::source_location& caller)
    : recorded_(true), programCounters_(std::move(programCounters)), caller_(caller) {}

const std::vector<std::string>& CallSiteLines::Lines() const {
  std::call_once(resolved_, [this] {
    if (recorded_) lines_ = ResolveCallSites(programCounters_, caller_);
  });
  return lines_;
}

bool CallSiteResolverBuilt() { return resolverBuilt.load(); }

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
    if (previous == std::string_view::npos) break;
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
