/*
 * Builds a throwaway kinit shell script in a fresh temporary directory and parses what its runs
 * write back. The constructor writes the script from a fixed head with the directory substituted,
 * the caller's tail and a fixed exit line. It makes the script executable and opens a FIFO that
 * the kWaitForRelease tail reads from; Release writes one line into it. SetExitCode writes a file
 * the script reads at exit, and Runs turns the record file into one Run per "run" line. The
 * destructor closes the FIFO and removes the directory.
 */
#include "tests/support/fake_kinit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {
namespace {

// The descriptors are read before the record's redirection changes them.
constexpr char kScriptHead[] = R"SH(#!/bin/sh
dir='@DIR@'
descriptors="$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)"
input=$(wc -c)
{
  echo "run $$"
  for arg in "$@"; do printf 'arg %s\n' "$arg"; done
  [ -n "${KRB5CCNAME+set}" ] && printf 'env KRB5CCNAME=%s\n' "$KRB5CCNAME"
  [ -n "${KRB5_CONFIG+set}" ] && printf 'env KRB5_CONFIG=%s\n' "$KRB5_CONFIG"
  printf 'fds %s\n' "$descriptors"
  printf 'stdin %s\n' "$input"
} >> "$dir/record"
echo "kinit output"
echo "kinit error" >&2
)SH";

// The exit code is read on each run, so SetExitCode affects runs that reach this line after it;
// with no file the script exits 0.
constexpr char kScriptTail[] = R"SH(
exit "$(cat "$dir/exit-code" 2>/dev/null || echo 0)"
)SH";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains the pattern
  // is not replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

FakeKinit::FakeKinit(std::string tail) {
  // The blank in the template puts a space into the directory, the program path and every file the
  // script writes.
  std::string pattern = "/tmp/fake kinit-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  dir_ = pattern;
  program_ = dir_ + "/kinit";
  std::ofstream(program_) << Replace(kScriptHead, "@DIR@", dir_) << tail << kScriptTail;
  chmod(program_.c_str(), 0755);
  const std::string release = dir_ + "/release";
  mkfifo(release.c_str(), 0600);
  // Held open for reading and writing, so neither side ever waits for the other to open it.
  releaseFd_ = open(release.c_str(), O_RDWR | O_CLOEXEC);
  if (releaseFd_ < 0) ADD_FAILURE() << "fifo " << release << ": " << std::strerror(errno);
}

FakeKinit::~FakeKinit() {
  if (releaseFd_ >= 0) close(releaseFd_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void FakeKinit::SetExitCode(int code) const { std::ofstream(dir_ + "/exit-code") << code << "\n"; }

void FakeKinit::Release() const {
  const char line[] = "go\n";
  // The FIFO held open read-write keeps the line buffered with no reader present, so Release may
  // precede the wait; each "go" line lets one read in the script return.
  if (write(releaseFd_, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) {
    ADD_FAILURE() << "release: " << std::strerror(errno);
  }
}

std::vector<FakeKinit::Run> FakeKinit::Runs() const {
  std::vector<Run> runs;
  std::ifstream record(dir_ + "/record");
  std::string line;
  while (std::getline(record, line)) {
    // A record line is a kind word, then the rest after its first blank: "arg a b" gives kind
    // "arg" and rest "a b".
    const size_t blank = line.find(' ');
    const std::string kind = line.substr(0, blank);
    const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    if (kind == "run") {
      runs.emplace_back();
      runs.back().pid = static_cast<pid_t>(std::stol(rest));
      continue;
    }
    // Lines before the first "run" line belong to no run and are dropped.
    if (runs.empty()) continue;
    Run& run = runs.back();
    if (kind == "arg") {
      run.args.push_back(rest);
    } else if (kind == "env") {
      // The name is split at the first '=', so a value holding '=' stays whole:
      // "KRB5CCNAME=FILE:/x=y" gives name KRB5CCNAME and value "FILE:/x=y".
      const size_t equals = rest.find('=');
      run.environment[rest.substr(0, equals)] = rest.substr(equals + 1);
    } else if (kind == "fds") {
      std::istringstream targets(rest);
      // The targets come in the order the script read them: descriptor 0, then 1, then 2.
      for (std::string target; targets >> target;) run.descriptors.push_back(target);
    } else if (kind == "stdin") {
      run.stdinBytes = rest;
    }
  }
  return runs;
}

}  // namespace testsupport
