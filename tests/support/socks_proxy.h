// A real SOCKS5 proxy (Debian's microsocks) on 127.0.0.1 as a child process of a test, optionally asking for a user
// and password. It is stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace testsupport {

class SocksProxy {
 public:
  // Waits (up to 10 s) until the proxy answers a SOCKS greeting. Check Installed and Error before use.
  static std::unique_ptr<SocksProxy> Start(const std::string& user = "", const std::string& password = "");
  ~SocksProxy();
  SocksProxy(const SocksProxy&) = delete;
  SocksProxy& operator=(const SocksProxy&) = delete;

  // False only when microsocks is not installed; tests then skip with SkipReason.
  bool Installed = false;
  std::string SkipReason;
  // Set when it is installed but did not start: tests must fail with it.
  std::string Error;
  uint16_t Port = 0;

  // What the proxy has written so far: a line per connection it made, such as
  // "client[4] 127.0.0.1: connected to 127.0.0.1:8080".
  std::string Output() const;

 private:
  SocksProxy() = default;
  // Starts the proxy on the port; false when it ended before answering.
  bool Launch(uint16_t port, const std::string& user, const std::string& password);

  pid_t pid_ = -1;
  std::string output_path_;
};

}  // namespace testsupport
