// Byte streams to a server, where every operation ends by a deadline: one server that accepts and never answers
// must not stall a caller beyond its time-out. Plain TCP lives here; TLS (vexo/tls.h) plugs in through the same
// interface, and so does any dial function the caller supplies.
#pragma once

#include <poll.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vantrel/clock.h"
#include "vantrel/errors.h"

namespace vexo {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one and at most size bytes. Time-out: a kTimeout error; the peer closed: a kNetwork error.
  virtual vantrel::Result<size_t> Read(char* data, size_t size, vantrel::SteadyTime deadline) = 0;
  // Writes every byte or fails (kTimeout, kNetwork).
  virtual vantrel::Error Write(std::string_view data, vantrel::SteadyTime deadline) = 0;
  // True when, without waiting, the peer has neither closed the stream nor sent anything unasked: a stream that
  // sat in a pool can serve another request.
  virtual bool Idle() = 0;
  // Releases the connection; later calls fail. Safe to call twice.
  virtual void Close() = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

// Opens a connected stream to "host:port" before the deadline. The dial information's DialServer has this type.
using DialServerFunc =
    std::function<vantrel::Result<StreamPtr>(const std::string& address, vantrel::SteadyTime deadline)>;

// Reads exactly size bytes.
vantrel::Error ReadFull(Stream& stream, char* data, size_t size, vantrel::SteadyTime deadline);

// "host:port" or "[v6]:port" split; an error when malformed.
struct HostPort {
  std::string host;
  std::string port;
};
vantrel::Result<HostPort> SplitHostPort(const std::string& address);

// A connected, non-blocking TCP socket (close-on-exec, no Nagle delay), before the deadline on the clock. A name
// is resolved on the calling thread under the same deadline (vexo/resolver.h); its addresses are tried in turn
// until one connects or the deadline passes.
vantrel::Result<int> ConnectTcp(const std::string& address, vantrel::SteadyTime deadline,
                                vantrel::Clock& clock = vantrel::SystemClock());

// The plain TCP stream over a connected non-blocking socket, which it owns; its deadlines are on the clock. The
// peer's orderly close reads as ErrClosedByPeer.
StreamPtr NewTcpStream(int fd, vantrel::Clock& clock = vantrel::SystemClock());

// ConnectTcp then NewTcpStream: the driver's dial when no dial function is given.
vantrel::Result<StreamPtr> DialTcp(const std::string& address, vantrel::SteadyTime deadline,
                                   vantrel::Clock& clock = vantrel::SystemClock());

// The kNetwork error of a plain TCP stream whose peer closed the connection; compare by identity.
const vantrel::Error& ErrClosedByPeer();

// Waits until fd is ready for events (POLLIN or POLLOUT) or the deadline on the clock passes; retries on EINTR.
// Returns 1 ready, 0 timed out, -1 with errno on failure.
int PollUntil(int fd, short events, vantrel::SteadyTime deadline, vantrel::Clock& clock = vantrel::SystemClock());

// One wait for any of the descriptors: the number ready (their revents set), or 0 once the deadline on the clock
// has passed or `longest` of real time went by; -1 with errno on failure (EINTR counts as 0). A clock other than
// the system's is sampled every few milliseconds, so virtual time that a test advances ends the wait. A worker
// waits through vantrel::WaitReady: on fibers the others run meanwhile.
int PollOnce(pollfd* fds, size_t count, vantrel::SteadyTime deadline, vantrel::Clock& clock,
             vantrel::Duration longest);

// strerror text, thread-safe.
std::string ErrnoText(int errnum);

}  // namespace vexo
