/*
 * Starts openssl s_server with its standard input and its merged standard output and error on
 * pipes, then reads that output into output_ until the ACCEPT line gives the port. ReadSome is the
 * one reader: the constructor and WaitForOutput both loop on it against a deadline, so output_
 * only grows and each search sees all that was read before. The destructor kills and reaps the
 * child and closes the parent's two pipe ends.
 */
#include "tests/support/openssl_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "tests/support/spawn_attributes.h"

extern char** environ;

namespace testsupport {
namespace {

// Milliseconds left until deadline, for poll. Rounding up makes 0.4 ms left poll for 1 ms rather
// than return at once. A passed deadline gives 0.
int RemainingMillis(vantrel::SteadyTime deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - vantrel::SystemClock().Now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

OpenSslServer::OpenSslServer(std::vector<std::string> args) {
  int input[2];
  int output[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 actions below still give it
  // copies on 0, 1 and 2, and those copies lack the flag.
  if (pipe2(input, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (pipe2(output, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    close(input[0]);
    close(input[1]);
    return;
  }
  std::vector<std::string> command = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into command's strings, so command must outlive the spawn below.
  for (std::string& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
  const SpawnAttributes attributes;
  const int rc = posix_spawnp(&pid_, "openssl", &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here. input[1] stays open for the object's life, so the server
  // never sees its input end.
  close(input[0]);
  close(output[1]);
  input_fd_ = input[1];
  output_fd_ = output[0];
  if (rc != 0) {
    pid_ = -1;
    error_ = std::string("cannot start openssl: ") + std::strerror(rc);
    return;
  }

  // It prints "ACCEPT 127.0.0.1:PORT" once it listens.
  static const std::regex kAccept(R"(ACCEPT 127\.0\.0\.1:(\d+)\n)");
  const vantrel::SteadyTime deadline = vantrel::SystemClock().Now() + std::chrono::seconds(10);
  std::smatch match;
  // Standard error shares the pipe, so the ACCEPT line may arrive among other text or split across
  // reads. The search is repeated after every read.
  while (!std::regex_search(output_, match, kAccept)) {
    // The deadline is checked after each read too, because ReadSome returns true after a timeout
    // that read nothing.
    if (!ReadSome(deadline) || vantrel::SystemClock().Now() >= deadline) {
      error_ = "openssl s_server did not start listening: " + output_;
      return;
    }
  }
  port_ = std::stoi(match[1].str());
}

OpenSslServer::~OpenSslServer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // A signal can interrupt waitpid; retrying makes sure the killed child is reaped.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (input_fd_ >= 0) close(input_fd_);
  if (output_fd_ >= 0) close(output_fd_);
}

std::string OpenSslServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string OpenSslServer::LocalhostAddress() const { return "localhost:" + std::to_string(port_); }

bool OpenSslServer::WaitForOutput(std::string_view text, vantrel::Duration limit) {
  const vantrel::SteadyTime deadline = vantrel::SystemClock().Now() + limit;
  while (output_.find(text) == std::string::npos) {
    // On end of output or timeout the text is searched once more, since the last read may have
    // brought it.
    if (!ReadSome(deadline) || vantrel::SystemClock().Now() >= deadline) return output_.find(text) != std::string::npos;
  }
  return true;
}

bool OpenSslServer::ReadSome(vantrel::SteadyTime deadline) {
  if (output_fd_ < 0) return false;
  pollfd p{output_fd_, POLLIN, 0};
  const int ready = poll(&p, 1, RemainingMillis(deadline));
  // An interrupted poll counts as no data yet; any other poll failure ends the reading.
  if (ready < 0) return errno == EINTR;
  // A timeout reads nothing and leaves the output open; the callers check the deadline themselves.
  if (ready == 0) return true;
  char buffer[4096];
  const ssize_t n = read(output_fd_, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  // Zero bytes means every writer closed the pipe, as when the child exits.
  if (n == 0) return false;
  output_.append(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace testsupport
