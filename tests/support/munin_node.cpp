#include "tests/support/munin_node.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/fake_central_server.h"
#include "tests/support/spawn_attributes.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPluginSource = "/usr/share/munin/plugins";
constexpr const char* kPlugins[] = {"cpu", "iostat", "iostat_ios"};

std::string Wrapper() { return std::string(AGENT_SOURCE_DIR) + "/tests/support/munin-node-foreground"; }

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string UserName() {
  const passwd* entry = getpwuid(geteuid());
  return entry ? entry->pw_name : std::to_string(geteuid());
}

std::string GroupName() {
  const group* entry = getgrgid(getegid());
  return entry ? entry->gr_name : std::to_string(getegid());
}

// The node's banner line, or empty when it does not answer yet.
std::string ReadBanner(uint16_t port) {
  const int fd = ConnectToLoopback(port, std::chrono::seconds(10));
  if (fd < 0) return "";
  std::string banner;
  char c;
  while (recv(fd, &c, 1, 0) == 1 && c != '\n') banner += c;
  send(fd, "quit\n", 5, MSG_NOSIGNAL);
  close(fd);
  return banner;
}

class RunningNode {
 public:
  MuninNode node;

  void Start() {
    if (access("/usr/sbin/munin-node", X_OK) != 0) {
      node.SkipReason = "munin-node is not installed (package munin-node)";
      return;
    }
    for (const char* plugin : kPlugins) {
      if (access((std::string(kPluginSource) + "/" + plugin).c_str(), X_OK) != 0) {
        node.SkipReason = std::string("munin plugin ") + plugin +
                          " is not installed (packages munin-plugins-core, munin-plugins-extra)";
        return;
      }
    }
    node.Installed = true;
    std::string pattern = (std::filesystem::temp_directory_path() / "agent-munin-node-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      node.Error = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    node.Dir = pattern;
    // Run as root, munin-node serves connections and runs plugins as the user named below: that is the current
    // user, who must be able to reach the directory.
    chmod(node.Dir.c_str(), 0755);
    std::error_code error;
    for (const char* sub : {"plugins", "plugin-conf.d", "state"}) std::filesystem::create_directory(node.Dir + "/" + sub, error);
    for (const char* plugin : kPlugins) {
      std::filesystem::create_symlink(std::string(kPluginSource) + "/" + plugin, node.Dir + "/plugins/" + plugin, error);
    }
    // A port picked here may be taken by another process before the node binds it: then try another.
    for (int attempt = 0; attempt < 3 && node.Port == 0; ++attempt) {
      if (!Launch(FreeLoopbackPort())) return;
    }
    if (node.Port == 0) node.Error = "munin-node did not start: " + ReadWholeFile(node.Dir + "/output.log");
  }

  void Stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, WNOHANG);
      pid_ = -1;
    }
    std::error_code ignored;
    if (!node.Dir.empty()) std::filesystem::remove_all(node.Dir, ignored);
  }

 private:
  // Starts the node on the port and waits for its banner; false with node.Error set on a failure that another
  // port does not mend.
  bool Launch(uint16_t port) {
    const std::string conf = node.Dir + "/munin-node.conf";
    {
      std::ofstream out(conf, std::ios::trunc);
      out << "log_level 4\n"
          << "log_file " << node.Dir << "/munin-node.log\n"
          << "pid_file " << node.Dir << "/munin-node.pid\n"
          << "background 0\nsetsid 0\n"
          << "user " << UserName() << "\ngroup " << GroupName() << "\n"
          << "default_plugin_user " << UserName() << "\ndefault_plugin_group " << GroupName() << "\n"
          << "host_name munin-test\n"
          << "allow ^127\\.0\\.0\\.1$\n"
          << "host 127.0.0.1\nport " << port << "\n";
    }
    std::vector<std::string> args = {"/usr/bin/perl",          Wrapper(),          conf, node.Dir + "/plugins",
                                     node.Dir + "/plugin-conf.d", node.Dir + "/state"};
    const std::string output = node.Dir + "/output.log";
    // The node forks a process per connection and per plugin run: all of them stay in its process group.
    const int rc = SpawnWithOutput(&pid_, std::move(args), output, true);
    if (rc != 0) {
      pid_ = -1;
      node.Error = std::string("cannot start perl: ") + std::strerror(rc);
      return false;
    }
    // It runs every plugin's config once before it listens.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // Another process took the port: the caller tries another one.
        if (ReadWholeFile(output).find("Address already in use") != std::string::npos) return true;
        node.Error = "munin-node ended (status " + std::to_string(status) + "): " + ReadWholeFile(output) +
                     ReadWholeFile(node.Dir + "/munin-node.log");
        return false;
      }
      const std::string banner = ReadBanner(port);
      if (banner.rfind("# munin node at ", 0) == 0) {
        node.Port = port;
        node.Address = "127.0.0.1:" + std::to_string(port);
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    node.Error = "munin-node sent no banner within 60 s: " + ReadWholeFile(output);
    return false;
  }

  pid_t pid_ = -1;
};

RunningNode* running = nullptr;

void StopAtExit() { running->Stop(); }

}  // namespace

const MuninNode& GetMuninNode() {
  static std::once_flag once;
  std::call_once(once, [] {
    running = new RunningNode();
    running->Start();
    std::atexit(StopAtExit);
  });
  return running->node;
}

}  // namespace testsupport
