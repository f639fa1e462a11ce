// Running a helper program (the host-name program, kinit) as a child process. The agent blocks SIGINT, SIGTERM
// and SIGUSR1 in every thread, and a child would inherit that mask; so each child starts with an empty signal
// mask, default dispositions, no shell, only descriptors 0 to 2 open, and a process group of its own, so that
// a run past its time limit is killed together with everything it started.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vantrel/errors.h"
#include "vantrel/format.h"

namespace components {

// The most output kept from a captured run; the rest is read and dropped, so a child never stalls on a full pipe.
inline constexpr size_t kChildOutputLimit = 64 * 1024;

struct ChildProcess {
  // A path; with SearchPath a bare name is looked up through the executable search path.
  std::string Program;
  // The arguments after the program's name, each passed as it stands.
  std::vector<std::string> Args;
  bool SearchPath = false;
  // Standard output and standard error into one pipe, kept in ChildProcessResult::Output; otherwise both go to
  // the null device. Standard input is always the null device.
  bool CaptureOutput = false;
  // Past it the child and its process group are killed and reaped.
  vantrel::Duration TimeLimit{};
};

struct ChildProcessResult {
  bool TimedOut = false;
  // The limit the run was given.
  vantrel::Duration TimeLimit{};
  // As waitpid gives it; meaningless when TimedOut.
  int WaitStatus = 0;
  std::string Output;

  // None for a run that ended with exit status 0. Otherwise "<command> ended with exit status N", "<command>
  // ended by signal N" or "<command> gave no answer within D and was killed".
  vantrel::Error Failure(std::string_view command) const;
};

// Runs the child in the process's environment and waits for it to end or for the time limit. An error only when
// it could not be started: "Failure starting <program>: <reason>".
vantrel::Result<ChildProcessResult> RunChildProcess(const ChildProcess& child);

}  // namespace components
