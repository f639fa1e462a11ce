// Spawn attributes for a test's child processes: an empty signal mask and default dispositions for the signals a
// test process may block or ignore (SIGINT, SIGTERM, SIGUSR1, SIGPIPE), optionally in a process group of its own
// (whose id is the child's PID), so the child and everything it starts can be signalled together.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class SpawnAttributes {
 public:
  explicit SpawnAttributes(bool ownProcessGroup = false);
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Starts args[0] with args, standard input from /dev/null and standard output and error written to outputPath
// (made anew), with the attributes above. Returns posix_spawn's result; *pid is set on success.
int SpawnWithOutput(pid_t* pid, std::vector<std::string> args, const std::string& outputPath,
                    bool ownProcessGroup = false);

}  // namespace testsupport
