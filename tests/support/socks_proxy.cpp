/*
 * Start checks that microsocks exists, makes a temporary file for its output, and calls Launch up
 * to three times on fresh loopback ports. Launch spawns the proxy and probes it with a SOCKS5
 * greeting until it answers or the child exits. An early exit is taken as a lost port and leaves
 * Error empty, so Start retries. A spawn failure or 10 s without an answer sets Error and stops
 * the retries. The destructor kills and reaps the child and deletes the output file.
 */
#include "tests/support/socks_proxy.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/fake_central_server.h"
#include "tests/support/files.h"
#include "tests/support/spawn_attributes.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProgram = "/usr/bin/microsocks";

// True when a SOCKS5 server answers a greeting on the port.
bool AnswersGreeting(uint16_t port) {
  const int fd = ConnectToLoopback(port, std::chrono::seconds(2));
  if (fd < 0) return false;
  // Version 5, two methods offered: none and user/password.
  const unsigned char greeting[] = {5, 2, 0, 2};
  unsigned char reply[2] = {0, 0};
  // Only the version byte is checked. The method in reply[1] is ignored, so a proxy that asks for
  // a password also counts as answering.
  const bool answered = send(fd, greeting, sizeof greeting, MSG_NOSIGNAL) == sizeof greeting &&
                        recv(fd, reply, sizeof reply, MSG_WAITALL) == sizeof reply && reply[0] == 5;
  close(fd);
  return answered;
}

}  // namespace

std::unique_ptr<SocksProxy> SocksProxy::Start(const std::string& user, const std::string& password) {
  std::unique_ptr<SocksProxy> proxy(new SocksProxy());
  if (access(kProgram, X_OK) != 0) {
    proxy->SkipReason = "microsocks is not installed (package microsocks)";
    return proxy;
  }
  proxy->Installed = true;
  std::string pattern = (std::filesystem::temp_directory_path() / "agent-socks-proxy-XXXXXX").string();
  // mkstemp creates the file and fills in the XXXXXX in pattern. Only the name is kept, for the
  // child's output.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) {
    proxy->Error = std::string("mkstemp: ") + std::strerror(errno);
    return proxy;
  }
  close(fd);
  proxy->output_path_ = pattern;
  // A port picked here may be taken by another process before the proxy binds it: then try another.
  for (int attempt = 0; attempt < 3 && proxy->Port == 0; ++attempt) {
    // A false return with Error set is a failure another port would not mend; with Error empty the
    // loop tries the next port.
    if (!proxy->Launch(FreeLoopbackPort(), user, password) && !proxy->Error.empty()) return proxy;
  }
  // After three early exits, the proxy's own output tells why.
  if (proxy->Port == 0) proxy->Error = "microsocks did not start: " + proxy->Output();
  return proxy;
}

bool SocksProxy::Launch(uint16_t port, const std::string& user, const std::string& password) {
  std::vector<std::string> args = {kProgram, "-i", "127.0.0.1", "-p", std::to_string(port)};
  // With no user, neither -u nor -P is passed. The password is passed only together with a user,
  // even when empty.
  if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
  const int rc = SpawnWithOutput(&pid_, std::move(args), output_path_);
  if (rc != 0) {
    pid_ = -1;
    Error = std::string("cannot start microsocks: ") + std::strerror(rc);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // With WNOHANG, waitpid returns pid_ only once the child has exited, and that call also reaps
    // it.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // Most likely another process took the port.
      pid_ = -1;
      return false;
    }
    if (AnswersGreeting(port)) {
      Port = port;
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  Error = "microsocks did not answer within 10 s: " + Output();
  return false;
}

SocksProxy::~SocksProxy() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait returns once the child is gone.
    waitpid(pid_, nullptr, 0);
  }
  if (!output_path_.empty()) unlink(output_path_.c_str());
}

// The file is read afresh on each call, so the result includes everything the proxy has written
// since the last call.
std::string SocksProxy::Output() const { return ReadFile(output_path_); }

}  // namespace testsupport
