#include "tests/support/test_resolver.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace testsupport {
namespace {

// The resolver reads the hosts file that CARES_HOSTS names. The variable is set once, before main and so before
// any thread runs; tests change only the file's content.
class HostsFile {
 public:
  HostsFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "agent-hosts-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    path_ = dir_ + "/hosts";
    setenv("CARES_HOSTS", path_.c_str(), 1);
  }
  ~HostsFile() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

const HostsFile kHostsFile;

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out.flush());
}

}  // namespace

TestResolver::TestResolver(const std::string& hostsLines) {
  if (!dns_.Error().empty()) {
    error_ = dns_.Error();
    return;
  }
  if (kHostsFile.path().empty()) {
    error_ = "no temporary directory for the hosts file";
    return;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "agent-resolver-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  dir_ = pattern;
  // One try per look-up with a long time-out, so that the caller's deadline alone ends a look-up; hosts file
  // first, then DNS.
  const std::string resolv_conf = dir_ + "/resolv.conf";
  if (!WriteFile(resolv_conf, "nameserver 127.0.0.1\noptions timeout:60 attempts:1 ndots:1\nlookup file bind\n")) {
    error_ = "cannot write " + resolv_conf;
    return;
  }
  SetHosts(hostsLines);
  vexo::ResolverConfig config;
  config.ResolvConfPath = resolv_conf;
  config.HostsFileFromEnvironment = true;
  config.DnsPort = dns_.Port();
  previous_ = vexo::SetResolverConfig(config);
  installed_ = true;
}

TestResolver::~TestResolver() {
  if (installed_) vexo::SetResolverConfig(previous_);
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

void TestResolver::SetHosts(const std::string& lines) {
  if (!WriteFile(kHostsFile.path(), "127.0.0.1 localhost\n" + lines)) error_ = "cannot write " + kHostsFile.path();
}

}  // namespace testsupport
