/*
 * Builds posix_spawn attributes for test children and starts a program with its output sent to a
 * file. SpawnAttributes owns the attribute object from construction to destruction, and
 * SpawnWithOutput makes one for each spawn.
 */
#include "tests/support/spawn_attributes.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

extern char** environ;

namespace testsupport {

SpawnAttributes::SpawnAttributes(bool ownProcessGroup) {
  posix_spawnattr_init(&attributes_);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGPIPE}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes_, &none);
  posix_spawnattr_setsigdefault(&attributes_, &defaults);
  // Without these flags the mask and default set above are not applied.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownProcessGroup) {
    // Group 0 makes the child's own PID the group id.
    posix_spawnattr_setpgroup(&attributes_, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes_, flags);
}

SpawnAttributes::~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

int SpawnWithOutput(pid_t* pid, std::vector<std::string> args, const std::string& outputPath, bool ownProcessGroup) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order, so standard error is duplicated from the output file opened just
  // before.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const SpawnAttributes attributes(ownProcessGroup);
  // posix_spawn does not search PATH, so args[0] must be a path.
  const int rc = posix_spawn(pid, argv[0], &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace testsupport
