#include "vexo/stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "vantrel/chan.h"
#include "vantrel/worker.h"
#include "vexo/errors.h"

namespace vexo {
namespace {

using vantrel::Error;
using vantrel::Result;
using vantrel::SteadyTime;

int RemainingMillis(SteadyTime deadline) {
  if (deadline == vantrel::kNoDeadline) return -1;
  auto left = deadline - vantrel::SystemClock().Now();
  if (left <= vantrel::Duration::zero()) return 0;
  auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return millis > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(millis);
}

struct Resolved {
  std::vector<sockaddr_storage> addresses;
  std::vector<socklen_t> lengths;
  Error err;
};

Resolved CollectAddresses(const HostPort& hp, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  Resolved resolved;
  int rc = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &list);
  if (rc != 0) {
    resolved.err = NewDriverError(ErrorKind::kNetwork, vantrel::Sprintf("resolving %s: %s", hp.host,
                                                                        rc == EAI_SYSTEM ? ErrnoText(errno)
                                                                                         : gai_strerror(rc)));
    return resolved;
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage storage{};
    std::memcpy(&storage, ai->ai_addr, ai->ai_addrlen);
    resolved.addresses.push_back(storage);
    resolved.lengths.push_back(ai->ai_addrlen);
  }
  freeaddrinfo(list);
  return resolved;
}

// Literal addresses need no look-up; names are looked up on a worker whose late answer is simply dropped.
Resolved Resolve(const HostPort& hp, SteadyTime deadline) {
  Resolved literal = CollectAddresses(hp, AI_NUMERICHOST);
  if (!literal.err) return literal;
  auto answer = std::make_shared<vantrel::Chan<Resolved>>(1);
  vantrel::StartWorker("vexo-resolve", [answer, hp] {
    answer->TrySend(vantrel::RunBlocking([&] { return CollectAddresses(hp, 0); }));
  });
  auto received = answer->ReceiveUntil(deadline);
  if (!received.ok()) {
    Resolved timed_out;
    timed_out.err = NewDriverError(ErrorKind::kTimeout, vantrel::Sprintf("resolving %s: timed out", hp.host));
    return timed_out;
  }
  return std::move(*received.value);
}

Result<int> ConnectOne(const sockaddr_storage& address, socklen_t length, SteadyTime deadline) {
  int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, NewDriverError(ErrorKind::kNetwork, ErrnoText(errno))};
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno != EINPROGRESS) {
      Error err = NewDriverError(ErrorKind::kNetwork, ErrnoText(errno));
      close(fd);
      return {-1, err};
    }
    int ready = PollUntil(fd, POLLOUT, deadline);
    if (ready <= 0) {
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

class TcpStream final : public Stream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream() override { Close(); }

  Result<size_t> Read(char* data, size_t size, SteadyTime deadline) override {
    if (fd_ < 0) return {0, NewDriverError(ErrorKind::kNetwork, "read on a closed connection")};
    for (;;) {
      ssize_t n = recv(fd_, data, size, MSG_DONTWAIT);
      if (n > 0) return {static_cast<size_t>(n), nullptr};
      if (n == 0) return {0, NewDriverError(ErrorKind::kNetwork, "connection closed by the server")};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return {0, NewDriverError(ErrorKind::kNetwork, vantrel::Sprintf("read: %s", ErrnoText(errno)))};
      }
      int ready = PollUntil(fd_, POLLIN, deadline);
      if (ready == 0) return {0, NewDriverError(ErrorKind::kTimeout, "read timed out")};
      if (ready < 0) return {0, NewDriverError(ErrorKind::kNetwork, vantrel::Sprintf("read: %s", ErrnoText(errno)))};
    }
  }

  Error Write(std::string_view data, SteadyTime deadline) override {
    if (fd_ < 0) return NewDriverError(ErrorKind::kNetwork, "write on a closed connection");
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return NewDriverError(ErrorKind::kNetwork, vantrel::Sprintf("write: %s", ErrnoText(errno)));
      }
      int ready = PollUntil(fd_, POLLOUT, deadline);
      if (ready == 0) return NewDriverError(ErrorKind::kTimeout, "write timed out");
      if (ready < 0) return NewDriverError(ErrorKind::kNetwork, vantrel::Sprintf("write: %s", ErrnoText(errno)));
    }
    return nullptr;
  }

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
};

}  // namespace

std::string ErrnoText(int errnum) {
  char buffer[256];
  return strerror_r(errnum, buffer, sizeof buffer);
}

int PollUntil(int fd, short events, SteadyTime deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, RemainingMillis(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return rc;
    // Errors and hang-ups count as ready: the following call reports them.
    return 1;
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
  if (hp.host.empty() || hp.port.empty() || hp.port.size() > 5 ||
      hp.port.find_first_not_of("0123456789") != std::string::npos || std::stoi(hp.port) > 65535) {
    return malformed();
  }
  return {hp, nullptr};
}

Result<int> ConnectTcp(const std::string& address, SteadyTime deadline) {
  auto [hp, split_err] = SplitHostPort(address);
  if (split_err) return {-1, split_err};
  Resolved resolved = Resolve(hp, deadline);
  if (resolved.err) return {-1, resolved.err};
  Error last = NewDriverError(ErrorKind::kNetwork, vantrel::Sprintf("no address for %s", hp.host));
  for (size_t i = 0; i < resolved.addresses.size(); ++i) {
    auto [fd, err] = ConnectOne(resolved.addresses[i], resolved.lengths[i], deadline);
    if (!err) return {fd, nullptr};
    last = err;
    if (IsTimeout(err)) break;
  }
  return {-1, last};
}

StreamPtr NewTcpStream(int fd) { return std::make_unique<TcpStream>(fd); }

Result<StreamPtr> DialTcp(const std::string& address, SteadyTime deadline) {
  auto [fd, err] = ConnectTcp(address, deadline);
  if (err) return {nullptr, err};
  return {NewTcpStream(fd), nullptr};
}

}  // namespace vexo
