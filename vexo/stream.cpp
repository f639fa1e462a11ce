/*
 * Opens plain TCP connections and wraps them as streams bound by deadlines. ConnectTcp splits the
 * address with SplitHostPort, resolves it and hands each address to ConnectOne until one connects;
 * DialTcp wraps the descriptor in a TcpStream. Every wait, whether for the connect, a read or a
 * write, goes through PollUntil, which loops over PollOnce until the descriptor is ready or the
 * deadline on the given clock passes.
 */
#include "vexo/stream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vantrel/worker.h"
#include "vexo/errors.h"
#include "vexo/resolver.h"

namespace vexo {
namespace {

using vantrel::Error;
using vantrel::Result;
using vantrel::SteadyTime;

// How often a wait samples a clock other than the system's.
constexpr vantrel::Duration kVirtualClockSlice = std::chrono::milliseconds(2);

// Starts a non-blocking connect. EINPROGRESS means the connect is under way, so the socket is
// polled for writability, and SO_ERROR then tells whether it succeeded. Each failure path closes
// the descriptor; on success the caller owns it.
Result<int> ConnectOne(const IpAddress& address, SteadyTime deadline, vantrel::Clock& clock) {
  int fd = socket(address.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, NewDriverError(ErrorKind::kNetwork, ErrnoText(errno))};
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, address.Sockaddr(), address.length) != 0) {
    if (errno != EINPROGRESS) {
      Error err = NewDriverError(ErrorKind::kNetwork, ErrnoText(errno));
      close(fd);
      return {-1, err};
    }
    int ready = PollUntil(fd, POLLOUT, deadline, clock);
    if (ready <= 0) {
      // PollUntil returns 0 only once the deadline has passed, so that case becomes a kTimeout,
      // which makes ConnectTcp stop trying further addresses.
      Error err = ready == 0 ? NewDriverError(ErrorKind::kTimeout, "timed out")
                             : NewDriverError(ErrorKind::kNetwork, ErrnoText(errno));
      close(fd);
      return {-1, err};
    }
    int so_error = 0;
    socklen_t so_length = sizeof so_error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_length);
    if (so_error != 0) {
      close(fd);
      return {-1, NewDriverError(ErrorKind::kNetwork, ErrnoText(so_error))};
    }
  }
  return {fd, nullptr};
}

// Owns the descriptor from construction and closes it on Close or destruction. An fd_ of -1 marks
// it closed, and later reads and writes then fail at once.
class TcpStream final : public Stream {
 public:
  TcpStream(int fd, vantrel::Clock& clock) : fd_(fd), clock_(clock) {}
  ~TcpStream() override { Close(); }

  Result<size_t> Read(char* data, size_t size, SteadyTime deadline) override {
    if (fd_ < 0) return {0, NewDriverError(ErrorKind::kNetwork, "read on a closed connection")};
    for (;;) {
      // Tries the socket before polling, so data already buffered comes back without a wait; a
      // zero-byte recv is the peer's orderly close.
      ssize_t n = recv(fd_, data, size, MSG_DONTWAIT);
      if (n > 0) return {static_cast<size_t>(n), nullptr};
      if (n == 0) return {0, ErrClosedByPeer()};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return {0, NewDriverError(ErrorKind::kNetwork, vantrel::Sprintf("read: %s", ErrnoText(errno)))};
      }
      int ready = PollUntil(fd_, POLLIN, deadline, clock_);
      if (ready == 0) return {0, NewDriverError(ErrorKind::kTimeout, "read timed out")};
      if (ready < 0) return {0, NewDriverError(ErrorKind::kNetwork, vantrel::Sprintf("read: %s", ErrnoText(errno)))};
    }
  }

  Error Write(std::string_view data, SteadyTime deadline) override {
    if (fd_ < 0) return NewDriverError(ErrorKind::kNetwork, "write on a closed connection");
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a vanished peer into an error instead of SIGPIPE. A partial
      // send advances the view and loops, so Write returns only after every byte has gone out, or
      // on an error.
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return NewDriverError(ErrorKind::kNetwork, vantrel::Sprintf("write: %s", ErrnoText(errno)));
      }
      int ready = PollUntil(fd_, POLLOUT, deadline, clock_);
      if (ready == 0) return NewDriverError(ErrorKind::kTimeout, "write timed out");
      if (ready < 0) return NewDriverError(ErrorKind::kNetwork, vantrel::Sprintf("write: %s", ErrnoText(errno)));
    }
    return nullptr;
  }

  // Polls with a zero time-out. No event means nothing arrived and there was no hang-up, so the
  // connection can be reused; readable data, a hang-up or a poll failure all count as not idle.
  bool Idle() override {
    if (fd_ < 0) return false;
    pollfd p{fd_, static_cast<short>(POLLIN | POLLRDHUP), 0};
    int rc = poll(&p, 1, 0);
    return rc == 0;
  }

  void Close() override {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
  vantrel::Clock& clock_;
};

}  // namespace

std::string ErrnoText(int errnum) {
  char buffer[256];
  return strerror_r(errnum, buffer, sizeof buffer);
}

const Error& ErrClosedByPeer() {
  // Allocated once and never deleted, so every call returns the same object, which comparison by
  // identity depends on, and it stays valid during static destruction.
  static const Error* closed = new Error(NewDriverError(ErrorKind::kNetwork, "connection closed by the server"));
  return *closed;
}

// The wait is the smallest of longest, the time left before the deadline and, for a clock other
// than the system's, kVirtualClockSlice, floored at zero. Example: with 300 ms left and longest at
// max, the system clock waits 300 ms; a test clock waits 2 ms, and PollUntil then samples it
// again.
int PollOnce(pollfd* fds, size_t count, SteadyTime deadline, vantrel::Clock& clock, vantrel::Duration longest) {
  vantrel::Duration wait = longest;
  if (deadline != vantrel::kNoDeadline) wait = std::min(wait, deadline - clock.Now());
  if (&clock != &vantrel::SystemClock()) wait = std::min(wait, kVirtualClockSlice);
  int rc = vantrel::WaitReady(fds, count, std::max(wait, vantrel::Duration::zero()));
  if (rc < 0 && errno == EINTR) return 0;
  return rc;
}

int PollUntil(int fd, short events, SteadyTime deadline, vantrel::Clock& clock) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = PollOnce(&p, 1, deadline, clock, vantrel::Duration::max());
    // Errors and hang-ups count as ready: the following call reports them.
    if (rc != 0) return rc < 0 ? -1 : 1;
    // A zero from PollOnce may come from EINTR or from a virtual-clock slice ending early, so only
    // the clock decides whether time is up; otherwise the loop waits again.
    if (clock.Now() >= deadline) return 0;
  }
}

Error ReadFull(Stream& stream, char* data, size_t size, SteadyTime deadline) {
  size_t done = 0;
  while (done < size) {
    auto [n, err] = stream.Read(data + done, size - done, deadline);
    if (err) return err;
    done += n;
  }
  return nullptr;
}

Result<HostPort> SplitHostPort(const std::string& address) {
  auto malformed = [&] {
    return Result<HostPort>{{}, NewDriverError(ErrorKind::kUsage,
                                               vantrel::Sprintf("address `%s` is not host:port", address))};
  };
  HostPort hp;
  size_t colon;
  // A bracketed host takes everything up to ']' and needs ':' right after it, so "[::1]:27017"
  // gives host "::1" and port "27017". Without brackets the last colon splits the address, and a
  // host that still holds a colon, such as a bare IPv6 literal, is rejected.
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return malformed();
    hp.host = address.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = address.rfind(':');
    if (colon == std::string::npos) return malformed();
    hp.host = address.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) return malformed();
  }
  hp.port = address.substr(colon + 1);
  // The length check comes before std::stoi, so a long run of digits cannot overflow it; "65536"
  // passes the length and digit checks but fails the range test.
  if (hp.host.empty() || hp.port.empty() || hp.port.size() > 5 ||
      hp.port.find_first_not_of("0123456789") != std::string::npos || std::stoi(hp.port) > 65535) {
    return malformed();
  }
  return {hp, nullptr};
}

Result<int> ConnectTcp(const std::string& address, SteadyTime deadline, vantrel::Clock& clock) {
  auto [hp, split_err] = SplitHostPort(address);
  if (split_err) return {-1, split_err};
  auto [addresses, resolve_err] =
      ResolveHost(hp.host, static_cast<uint16_t>(std::stoi(hp.port)), AddressFamily::kAny, deadline, clock);
  if (resolve_err) return {-1, resolve_err};
  Error last = NewDriverError(ErrorKind::kNetwork, vantrel::Sprintf("no address for %s", hp.host));
  // All addresses share one deadline, so a timeout on one ends the loop; other failures move on to
  // the next address, and the last error is reported. With no addresses, the prepared "no address"
  // error is returned.
  for (const IpAddress& one : addresses) {
    auto [fd, err] = ConnectOne(one, deadline, clock);
    if (!err) return {fd, nullptr};
    last = err;
    if (IsTimeout(err)) break;
  }
  return {-1, last};
}

StreamPtr NewTcpStream(int fd, vantrel::Clock& clock) { return std::make_unique<TcpStream>(fd, clock); }

Result<StreamPtr> DialTcp(const std::string& address, SteadyTime deadline, vantrel::Clock& clock) {
  auto [fd, err] = ConnectTcp(address, deadline, clock);
  if (err) return {nullptr, err};
  return {NewTcpStream(fd, clock), nullptr};
}

}  // namespace vexo
