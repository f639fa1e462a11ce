// A scripted munin node on 127.0.0.1 (ephemeral port) for the byte-level and fault cases of the munin client. It
// serves one connection at a time on a thread of its own: it sends the banner, then answers each line it reads
// with the reply scripted for it, and records every byte it receives per connection. Unscripted commands get
// "# Unknown service\n.\n"; "quit" ends the connection.
//
//   testsupport::FakeMuninNode node;
//   node.SetReply("fetch cpu", {"user.value 1\n.\n"});
//   node.SetReply("config cpu", {"", testsupport::FakeMuninNode::After::kStall});
//   ... NewMuninClient(node.Address(), ...) ...
//   EXPECT_EQ(node.Received(0), "fetch cpu\nconfig cpu\n");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/stoppable_thread.h"

namespace testsupport {

class FakeMuninNode {
 public:
  // What the node does once it has sent an answer's bytes.
  enum class After {
    kContinue,  // reads the next command
    kClose,  // closes the connection
    kReset,  // resets the connection (RST)
    kStall,  // answers nothing more, reading until the client closes
    kEndlessLines,  // sends 1 KiB lines "x.value 111...\n" for ever, until the client closes
    kEndlessBlankLines,  // sends empty lines ("\n") for ever, until the client closes
    kEndlessBytes,  // sends "x" for ever without a line feed, until the client closes
  };
  struct Answer {
    std::string bytes;
    After after = After::kContinue;
  };

  // port 0: one of the system's choice; Error() tells when the port could not be had.
  explicit FakeMuninNode(uint16_t port = 0);
  ~FakeMuninNode();
  FakeMuninNode(const FakeMuninNode&) = delete;
  FakeMuninNode& operator=(const FakeMuninNode&) = delete;

  // Empty when the node listens; otherwise why it does not.
  const std::string& Error() const { return error_; }
  uint16_t Port() const { return port_; }
  // "127.0.0.1:port".
  std::string Address() const;

  // The banner: "# munin node at fake\n" and go on, unless set.
  void SetBanner(Answer answer);
  // The banner of one connection only, the next one accepted without a banner queued before it; the index that
  // connection will have.
  size_t QueueBanner(Answer answer);
  // The answer to a command line (without its line feed).
  void SetReply(const std::string& command, Answer answer);
  // Down: connections are refused, while the port stays bound to the node; up again: served as before.
  void SetDown(bool down);

  // Called on the node's thread with every command line (without its line feed) as it is read.
  void OnCommand(std::function<void(const std::string&)> observer);

  // The bytes received on each connection so far, in order of connection.
  std::vector<std::string> Received() const;
  // Waits (in real time, up to limit) until connection `index` has received text.
  bool AwaitReceived(size_t index, const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits (in real time, up to limit) until connection `index` has ended.
  bool AwaitClosed(size_t index, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // How long connection `index` was open, from its accept to its end; none while it is open or before it exists.
  std::optional<std::chrono::steady_clock::duration> Lasted(size_t index) const;
  // When connection `index` was accepted; none before it exists.
  std::optional<std::chrono::steady_clock::time_point> Accepted(size_t index) const;

 private:
  void Serve();
  void ServeConnection(int fd, size_t index, const Answer& banner);
  // Sends every byte, or false once the client is gone or the node stops.
  bool SendAll(int fd, const std::string& bytes);
  // Waits for what the client sends and adds it to the record (and to input, when given); false once the client is
  // gone or the node stops.
  bool ReadSome(int fd, size_t index, std::string* input);
  void ApplyDown();

  int listen_fd_ = -1;
  int placeholder_fd_ = -1;
  uint16_t port_ = 0;
  std::string error_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Answer banner_{"# munin node at fake\n", After::kContinue};
  std::deque<Answer> queued_banners_;
  std::map<std::string, Answer> replies_;
  std::function<void(const std::string&)> observer_;
  bool want_down_ = false;
  bool down_ = false;
  std::vector<std::string> received_;
  std::vector<bool> closed_;
  std::vector<std::chrono::steady_clock::time_point> accepted_at_;
  std::vector<std::chrono::steady_clock::time_point> closed_at_;
  StoppableThread thread_;
};

}  // namespace testsupport
