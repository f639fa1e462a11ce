// A stand-in for kinit: a shell script in a temporary directory whose path holds a blank. Each run appends to a
// record what it was given (its arguments, KRB5CCNAME and KRB5_CONFIG, where descriptors 0 to 2 lead, how many
// bytes standard input held), writes a line to standard output and one to standard error, runs the tail it was
// made with, and exits with the scripted code.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testsupport {

class FakeKinit {
 public:
  // Tails.
  static constexpr const char* kExit = "";
  static constexpr const char* kHangForever = "sleep 100000";
  static constexpr const char* kKillItself = "kill -9 $$";
  // Waits for one Release before exiting.
  static constexpr const char* kWaitForRelease = "read line < \"$dir/release\"";

  struct Run {
    pid_t pid = 0;
    std::vector<std::string> args;
    // KRB5CCNAME and KRB5_CONFIG as the run saw them; absent when unset.
    std::map<std::string, std::string> environment;
    // The targets of descriptors 0, 1 and 2.
    std::vector<std::string> descriptors;
    std::string stdinBytes;
  };

  explicit FakeKinit(std::string tail = kExit);
  ~FakeKinit();
  FakeKinit(const FakeKinit&) = delete;
  FakeKinit& operator=(const FakeKinit&) = delete;

  const std::string& Program() const { return program_; }
  const std::string& Dir() const { return dir_; }
  // The exit code of the following runs (0 at first).
  void SetExitCode(int code) const;
  // Lets one run waiting in kWaitForRelease go on; may come before the run waits.
  void Release() const;
  std::vector<Run> Runs() const;

 private:
  std::string dir_;
  std::string program_;
  int releaseFd_ = -1;
};

}  // namespace testsupport
