// A DNS server for the resolver tests on 127.0.0.1 UDP (ephemeral port): it answers A and AAAA questions from a
// table of its own (NXDOMAIN for a name it does not know, an empty answer for a known name without addresses of
// the type asked), and can stay silent, hold every question until released, or drop the next few questions.
// Every question is recorded.
//
//   testsupport::TestResolver resolver;                 // points the resolver at this server (test_resolver.h)
//   resolver.Dns().Add("db.test", {"127.0.0.1"});
//   resolver.Dns().SetMode(testsupport::FakeDnsServer::Mode::kSilent);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/stoppable_thread.h"

namespace testsupport {

class FakeDnsServer {
 public:
  enum class Mode {
    kAnswer,  // answers at once
    kSilent,  // never answers
    kHold,  // keeps the questions until Release
  };

  struct Question {
    std::string name;
    uint16_t type = 0;  // 1 A, 28 AAAA
  };

  FakeDnsServer();
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  // Empty when the server runs; otherwise why it does not.
  const std::string& Error() const { return error_; }
  uint16_t Port() const { return port_; }

  // The name's addresses (IPv4 and IPv6 texts); a name added with none exists without addresses.
  void Add(const std::string& name, const std::vector<std::string>& addresses);
  void SetMode(Mode mode);
  // Drops the next n questions, then goes on as the mode says.
  void DropNext(int n);
  // Answers every held question now.
  void Release();

  std::vector<Question> Questions() const;
  // Waits (in real time, up to limit) until at least n questions arrived.
  bool AwaitQuestions(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct Pending {
    std::string query;
    std::vector<unsigned char> peer;
  };
  void Serve();
  void Answer(const Pending& pending);

  int fd_ = -1;
  uint16_t port_ = 0;
  std::string error_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::vector<std::string>> names_;
  Mode mode_ = Mode::kAnswer;
  int drop_ = 0;
  std::vector<Pending> held_;
  std::vector<Question> questions_;
  StoppableThread thread_;
};

}  // namespace testsupport
