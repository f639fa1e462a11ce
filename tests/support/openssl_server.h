// `openssl s_server` on 127.0.0.1 as a child process of a test: a real TLS peer for client code. It listens on
// an ephemeral port, and what it prints (handshake details, the client certificate's subject, data received) is
// collected from its standard output and error.
//
//   testsupport::OpenSslServer server({"-cert", certs.ServerCert, "-key", certs.ServerKey});
//   ASSERT_TRUE(server.Error().empty()) << server.Error();
//   ... connect to server.LocalhostAddress() ...
//   EXPECT_TRUE(server.WaitForOutput("CN = agent"));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/clock.h"

namespace testsupport {

class OpenSslServer {
 public:
  // Runs "openssl s_server -accept 127.0.0.1:0" with args and waits (up to 10 s) until it listens. Its standard
  // input stays open, so it serves until destroyed.
  explicit OpenSslServer(std::vector<std::string> args);
  // Kills and reaps the server.
  ~OpenSslServer();
  OpenSslServer(const OpenSslServer&) = delete;
  OpenSslServer& operator=(const OpenSslServer&) = delete;

  // Empty when the server listens; otherwise why it does not.
  const std::string& Error() const { return error_; }
  int Port() const { return port_; }
  // "127.0.0.1:port" and "localhost:port".
  std::string Address() const;
  std::string LocalhostAddress() const;

  // Waits until the server's output holds text, up to limit (in real time).
  bool WaitForOutput(std::string_view text, vantrel::Duration limit = std::chrono::seconds(10));
  // The output collected so far.
  const std::string& Output() const { return output_; }

 private:
  // Reads what is there, waiting at most until deadline; false when the output has ended.
  bool ReadSome(vantrel::SteadyTime deadline);

  pid_t pid_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  int port_ = 0;
  std::string output_;
  std::string error_;
};

}  // namespace testsupport
