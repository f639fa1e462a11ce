/*
 * Starts the test KDC once per process through scripts/test-kdc, reads the settings the script
 * prints, and stops it at exit. GetTestKdc runs Start under std::call_once, keeps the result in a
 * heap TestKdc that is never freed, and registers StopAtExit, which runs the script's stop command
 * on the same directory.
 */
#include "tests/support/test_kdc.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <vector>

extern char** environ;

namespace testsupport {
namespace {

std::string Script() { return std::string(AGENT_SOURCE_DIR) + "/scripts/test-kdc"; }

// Runs the script with the arguments; its standard output, or an error text.
bool RunScript(const std::vector<std::string>& args, std::string* output, int* status) {
  // dup2 gives the child's standard output a copy without close-on-exec; the parent closes its own
  // write end after spawning so that the read loop can reach end of file.
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<std::string> argv_text = {"/bin/bash", Script()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return false;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    // A read error other than EINTR ends the output early; the script's status is still collected.
    if (n < 0) break;
    output->append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  while (waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // True means the script ran and was waited for; success is in *status, for the caller to check.
  return true;
}

bool ProgramInstalled(const char* name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    // Only these four directories are searched; PATH is not consulted.
    if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

TestKdc* started = nullptr;

void StopAtExit() {
  if (started == nullptr || started->Dir.empty()) return;
  std::string ignored;
  int status = 0;
  RunScript({"stop", started->Dir}, &ignored, &status);
}

TestKdc Start() {
  TestKdc kdc;
  for (const char* program : {"krb5kdc", "kdb5_util", "kadmin.local", "kinit"}) {
    if (!ProgramInstalled(program)) {
      // The first missing program decides SkipReason; Installed stays false and nothing more is
      // tried.
      kdc.SkipReason = std::string(program) + " is not installed (packages krb5-kdc, krb5-admin-server, krb5-user)";
      return kdc;
    }
  }
  kdc.Installed = true;
  std::string pattern = (std::filesystem::temp_directory_path() / "agent-test-kdc-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    kdc.Error = std::string("mkdtemp: ") + std::strerror(errno);
    return kdc;
  }
  kdc.Dir = pattern;
  std::string output;
  int status = 0;
  if (!RunScript({"start", kdc.Dir}, &output, &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    kdc.Error = "scripts/test-kdc start failed (status " + std::to_string(status) + ")";
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    return kdc;
  }
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string name = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    // Each "NAME=value" line sets a field or, for names beginning with KRB5, this process's
    // environment, overwriting an earlier value; other lines are ignored.
    if (name == "TEST_KDC_REALM") kdc.Realm = value;
    else if (name == "TEST_KDC_CLIENT") kdc.ClientPrincipal = value;
    else if (name == "TEST_KDC_CLIENT_KEYTAB") kdc.ClientKeytab = value;
    else if (name.rfind("KRB5", 0) == 0) setenv(name.c_str(), value.c_str(), 1);
  }
  return kdc;
}

}  // namespace

const TestKdc& GetTestKdc() {
  static std::once_flag once;
  std::call_once(once, [] {
    started = new TestKdc(Start());
    // Registered whenever Start got as far as making a directory.
    if (!started->Dir.empty()) std::atexit(StopAtExit);
  });
  return *started;
}

}  // namespace testsupport
