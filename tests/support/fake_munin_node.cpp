/*
 * Runs a scripted munin node: a nonblocking loopback listener served by one background thread, one
 * connection at a time. Serve applies any requested down or up state and polls the listener
 * together with the thread's wake descriptor. On accept it picks the banner, appends a
 * per-connection slot to the record vectors and hands the socket to ServeConnection, which answers
 * lines until the connection ends. The scripted answers, record vectors and down flags are shared
 * with test threads under mu_, and changed_ is notified on each change so the Await methods and
 * SetDown can wait. SendAll and ReadSome also poll the wake descriptor, so stopping interrupts a
 * connection blocked in either.
 */
#include "tests/support/fake_munin_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace testsupport {
namespace {

// A socket on 127.0.0.1:port that shares the port with the node's other sockets, listening or not. A port given
// by number is taken despite the closed connections of an earlier node on it, so a restarted program gets it back.
int BoundSocket(uint16_t port, bool listening) {
  // Nonblocking, so accept, send and recv return at once; all waiting is done in poll alongside
  // the wake descriptor.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int one = 1;
  // SO_REUSEPORT lets the placeholder and the listening socket be bound to the same port at once,
  // which ApplyDown relies on while swapping them.
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (port != 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // A placeholder never listens, so connections to the port are refused while it still holds the
  // port.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || (listening && listen(fd, 16) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// Whole units are appended until at least bytes is reached, so the result may overshoot by under
// one unit; a 1024-byte line repeated to 64 KiB gives exactly 64 lines.
std::string Repeated(const std::string& unit, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

}  // namespace

FakeMuninNode::FakeMuninNode(uint16_t port) {
  listen_fd_ = BoundSocket(port, true);
  // port_ is read only once listen_fd_ is valid; on any failure the thread is not started and
  // Error() is non-empty.
  if (!thread_.Ready() || listen_fd_ < 0 || (port_ = LocalPort(listen_fd_)) == 0) {
    error_ = std::string("fake munin node: ") + std::strerror(errno);
    return;
  }
  thread_.Start([this] { Serve(); });
}

FakeMuninNode::~FakeMuninNode() {
  // The thread is stopped before the descriptors it polls are closed.
  thread_.Stop();
  for (int fd : {listen_fd_, placeholder_fd_}) {
    if (fd >= 0) close(fd);
  }
}

std::string FakeMuninNode::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeMuninNode::SetBanner(Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  banner_ = std::move(answer);
}

size_t FakeMuninNode::QueueBanner(Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  queued_banners_.push_back(std::move(answer));
  // The index counts connections accepted so far plus the banners queued ahead: with two
  // connections received and this the first queued banner, it returns 2 + 1 - 1 = 2.
  return received_.size() + queued_banners_.size() - 1;
}

void FakeMuninNode::SetReply(const std::string& command, Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[command] = std::move(answer);
}

void FakeMuninNode::OnCommand(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

void FakeMuninNode::SetDown(bool down) {
  std::unique_lock<std::mutex> lock(mu_);
  want_down_ = down;
  // Serve applies the change on its own thread in ApplyDown, and the wake pulls it out of poll;
  // while a connection is being served the change waits for that connection to end, up to the 20 s
  // limit.
  thread_.Wake();
  changed_.wait_for(lock, std::chrono::seconds(20), [&] { return down_ == want_down_; });
}

std::vector<std::string> FakeMuninNode::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

bool FakeMuninNode::AwaitReceived(size_t index, const std::string& text, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    return index < received_.size() && received_[index].find(text) != std::string::npos;
  });
}

bool FakeMuninNode::AwaitClosed(size_t index, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return index < closed_.size() && closed_[index]; });
}

std::optional<std::chrono::steady_clock::duration> FakeMuninNode::Lasted(size_t index) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Only a connection that has ended has a closing time; an open one gives none.
  if (index >= closed_.size() || !closed_[index]) return std::nullopt;
  return closed_at_[index] - accepted_at_[index];
}

std::optional<std::chrono::steady_clock::time_point> FakeMuninNode::Accepted(size_t index) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (index >= accepted_at_.size()) return std::nullopt;
  return accepted_at_[index];
}

void FakeMuninNode::ApplyDown() {
  std::lock_guard<std::mutex> lock(mu_);
  // Called only at the top of each Serve loop, so the listener is replaced between polls and never
  // during a connection.
  if (want_down_ == down_) return;
  if (want_down_) {
    // The port stays bound while nothing listens, so no other test's server can take it meanwhile.
    placeholder_fd_ = BoundSocket(port_, false);
    close(listen_fd_);
    listen_fd_ = -1;
  } else {
    // The new listener is bound before the placeholder closes, so the port is not left free in
    // between.
    listen_fd_ = BoundSocket(port_, true);
    close(placeholder_fd_);
    placeholder_fd_ = -1;
  }
  down_ = want_down_;
  changed_.notify_all();
}

void FakeMuninNode::Serve() {
  while (!thread_.Stopping()) {
    ApplyDown();
    // While down, listen_fd_ is -1, which poll ignores, so only the wake descriptor can end the
    // wait.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {thread_.WakeFd(), POLLIN, 0}};
    // An interrupted poll loops again; any other poll error ends the thread.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    thread_.ClearWake(fds[1]);
    if (thread_.Stopping()) return;
    if (listen_fd_ < 0 || (fds[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // A failed accept is skipped and the loop polls again.
    if (fd < 0) continue;
    size_t index;
    Answer banner;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Taken with the index, so that a queued banner goes to the connection QueueBanner named.
      if (queued_banners_.empty()) {
        banner = banner_;
      } else {
        banner = std::move(queued_banners_.front());
        queued_banners_.pop_front();
      }
      // The four per-connection vectors grow together, so one index addresses a connection in
      // each; they only grow, so indexes stay valid.
      index = received_.size();
      received_.emplace_back();
      closed_.push_back(false);
      accepted_at_.push_back(std::chrono::steady_clock::now());
      closed_at_.emplace_back();
      changed_.notify_all();
    }
    // Served outside the lock, so test threads can script and read meanwhile; the next accept
    // waits until this connection ends.
    ServeConnection(fd, index, banner);
    close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    // Marked closed only after close(fd), so once AwaitClosed returns the socket is already closed
    // on the node's side.
    closed_[index] = true;
    closed_at_[index] = std::chrono::steady_clock::now();
    changed_.notify_all();
  }
}

void FakeMuninNode::ServeConnection(int fd, size_t index, const Answer& banner) {
  // Sends the answer and does what it says next; false when the connection is over.
  auto act = [&](const Answer& answer) {
    if (!SendAll(fd, answer.bytes)) return false;
    switch (answer.after) {
      case After::kContinue:
        return true;
      case After::kClose:
        return false;
      case After::kReset: {
        // Linger on with a zero timeout makes the close in Serve send a reset rather than an
        // orderly shutdown.
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return false;
      }
      case After::kStall:
        // Reads until the client closes or the node stops, and the bytes still go into the record.
        while (ReadSome(fd, index, nullptr)) {
        }
        return false;
      case After::kEndlessLines: {
        const std::string lines = Repeated("x.value " + std::string(1015, '1') + "\n", 64 * 1024);
        // Sending stops only when SendAll fails, that is, once the client is gone or the node
        // stops.
        while (SendAll(fd, lines)) {
        }
        return false;
      }
      case After::kEndlessBlankLines: {
        const std::string lines(64 * 1024, '\n');
        while (SendAll(fd, lines)) {
        }
        return false;
      }
      case After::kEndlessBytes: {
        const std::string bytes(64 * 1024, 'x');
        while (SendAll(fd, bytes)) {
        }
        return false;
      }
    }
    return false;
  };

  if (!act(banner)) return;
  std::string input;
  for (;;) {
    const size_t line_feed = input.find('\n');
    if (line_feed == std::string::npos) {
      // More is read only when no full line is buffered, so several commands arriving in one read
      // are answered in order.
      if (!ReadSome(fd, index, &input)) return;
      continue;
    }
    const std::string command = input.substr(0, line_feed);
    input.erase(0, line_feed + 1);
    Answer answer{"# Unknown service\n.\n", After::kContinue};
    std::function<void(const std::string&)> observer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto found = replies_.find(command);
      if (found != replies_.end()) answer = found->second;
      // The observer is copied under the lock and called outside it, so it may call the node's
      // setters without deadlocking.
      observer = observer_;
    }
    if (observer) observer(command);
    // "quit" ends the connection without sending anything, even when a reply is scripted for it.
    if (command == "quit") return;
    if (!act(answer)) return;
  }
}

bool FakeMuninNode::SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // A zero return, EAGAIN or EINTR means waiting for writability; any other error ends the send.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {thread_.WakeFd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    thread_.ClearWake(fds[1]);
    if (thread_.Stopping()) return false;
    // An error or hangup on the socket means the client is gone.
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return false;
  }
  return true;
}

bool FakeMuninNode::ReadSome(int fd, size_t index, std::string* input) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {thread_.WakeFd(), POLLIN, 0}};
  if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
  thread_.ClearWake(fds[1]);
  if (thread_.Stopping()) return false;
  // Only the wake fired, so the connection is reported as still open and the caller polls again.
  if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) return true;
  char buffer[16 * 1024];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  // A zero-byte read is the client's orderly close.
  if (n == 0) return false;
  if (input) input->append(buffer, static_cast<size_t>(n));
  std::lock_guard<std::mutex> lock(mu_);
  // Bytes enter the record as they arrive rather than per line, so Received also shows partial
  // commands.
  received_[index].append(buffer, static_cast<size_t>(n));
  changed_.notify_all();
  return true;
}

}  // namespace testsupport
