/*
 * Turns a host name into socket addresses. Numeric literals are parsed directly. Other names are
 * looked up with c-ares on a channel built for that one call, driven by poll until the answer
 * arrives or the deadline passes. The resolver configuration is one process-wide object behind a
 * mutex; each look-up copies it, so SetResolverConfig affects only look-ups that start afterwards.
 * c-ares statuses and poll failures become network or timeout driver errors whose texts begin
 * "lookup <host>:".
 */
#include "vexo/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <cstring>
#include <mutex>

#include "vexo/errors.h"
#include "vexo/stream.h"

namespace vexo {
namespace {

using vantrel::Error;
using vantrel::Result;
using vantrel::SteadyTime;

std::mutex& ConfigMutex() {
  // Heap-allocated and never destroyed, like the configuration, so look-ups on other threads still
  // work during static destruction.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

ResolverConfig& CurrentConfig() {
  static ResolverConfig* config = new ResolverConfig();
  return *config;
}

// Returns a copy: the lock is held only while copying, and a look-up never sees a half-updated
// configuration.
ResolverConfig ConfigInForce() {
  std::lock_guard<std::mutex> lock(ConfigMutex());
  return CurrentConfig();
}

// c-ares keeps process-wide state that must be set up once before the first channel.
int InitLibrary() {
  // A function-local static is initialised once even with concurrent callers; a failed status is
  // kept and returned to every later caller, never retried.
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

Error LookupError(const std::string& host, const std::string& reason, ErrorKind kind = ErrorKind::kNetwork) {
  return NewDriverError(kind, vantrel::Sprintf("lookup %s: %s", host, reason));
}

std::vector<IpAddress> Literal(const std::string& host, uint16_t port) {
  IpAddress address;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&address.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr = v4;
    address.length = sizeof(sockaddr_in);
    return {address};
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_addr = v6;
    address.length = sizeof(sockaddr_in6);
    return {address};
  }
  return {};
}

// The sockets c-ares opens are not handed to child processes.
int MarkCloseOnExec(ares_socket_t fd, int, void*) {
  int flags = fcntl(fd, F_GETFD);
  return flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0 ? -1 : 0;
}

// One look-up on a channel of its own: no state is shared between callers, and each look-up sees the
// configuration files as they are now.
class Lookup {
 public:
  // Only options flagged in mask are used; an empty path, DnsPort 0 or null lookups leave c-ares's
  // defaults in place.
  Lookup(const ResolverConfig& config, const char* lookups) {
    ares_options options{};
    int mask = 0;
    std::string resolv_conf = config.ResolvConfPath;
    if (!resolv_conf.empty()) {
      options.resolvconf_path = resolv_conf.data();
      mask |= ARES_OPT_RESOLVCONF;
    }
    if (config.DnsPort != 0) {
      options.udp_port = config.DnsPort;
      options.tcp_port = config.DnsPort;
      mask |= ARES_OPT_UDP_PORT | ARES_OPT_TCP_PORT;
    }
    std::string lookup_order = lookups ? lookups : "";
    if (!lookup_order.empty()) {
      options.lookups = lookup_order.data();
      mask |= ARES_OPT_LOOKUPS;
    }
    hosts_from_environment_ = config.HostsFileFromEnvironment;
    // If library setup or the channel fails, the status is kept: Run returns it without starting a
    // query, and the destructor leaves channel_ alone.
    init_status_ = InitLibrary();
    if (init_status_ == ARES_SUCCESS) init_status_ = ares_init_options(&channel_, &options, mask);
    if (init_status_ == ARES_SUCCESS) ares_set_socket_configure_callback(channel_, MarkCloseOnExec, nullptr);
  }
  ~Lookup() {
    if (init_status_ == ARES_SUCCESS) ares_destroy(channel_);
    // The answer is owned by this object once Answered has stored it.
    if (answer_) ares_freeaddrinfo(answer_);
  }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // ARES_SUCCESS with Nodes() filled, a c-ares failure status, ARES_ETIMEOUT at the deadline, or kPollFailed
  // with PollErrno().
  int Run(const std::string& host, int family, SteadyTime deadline, vantrel::Clock& clock) {
    if (init_status_ != ARES_SUCCESS) return init_status_;
    ares_addrinfo_hints hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    if (hosts_from_environment_) hints.ai_flags |= ARES_AI_ENVHOSTS;
    // done_ is checked before each wait, so an answer delivered during this call needs no polling.
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Lookup::Answered, this);
    while (!done_) {
      if (clock.Now() >= deadline) {
        // Cancelling calls back with ARES_ECANCELLED; the deadline is what the caller learns.
        ares_cancel(channel_);
        return ARES_ETIMEOUT;
      }
      // errno is read straight after the failed wait, before ares_cancel can change it.
      if (!Wait(deadline, clock)) {
        poll_errno_ = errno;
        ares_cancel(channel_);
        return kPollFailed;
      }
    }
    return status_;
  }

  const ares_addrinfo_node* Nodes() const { return answer_ ? answer_->nodes : nullptr; }
  int PollErrno() const { return poll_errno_; }

  static constexpr int kPollFailed = -1;

 private:
  static void Answered(void* arg, int status, int, ares_addrinfo* answer) {
    auto* self = static_cast<Lookup*>(arg);
    // Freeing an earlier answer keeps a second callback from leaking the first.
    if (self->answer_) ares_freeaddrinfo(self->answer_);
    self->answer_ = answer;
    self->status_ = status;
    self->done_ = true;
  }

  // One wait for c-ares's sockets, its next retry or the deadline, then hands c-ares what happened. False when
  // polling itself failed.
  bool Wait(SteadyTime deadline, vantrel::Clock& clock) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    // Only the sockets c-ares reports as wanting to read or write are polled.
    const int bits = ares_getsock(channel_, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    size_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[count++] = pollfd{sockets[i], events, 0};
    }
    timeval retry{};
    vantrel::Duration longest = vantrel::Duration::max();
    // The wait is capped by c-ares's next retry time so retries run on schedule; a null return
    // means no timer is pending and only the deadline bounds the wait.
    if (ares_timeout(channel_, nullptr, &retry) != nullptr) {
      longest = std::chrono::seconds(retry.tv_sec) + std::chrono::microseconds(retry.tv_usec);
    }
    int ready = PollOnce(fds, count, deadline, clock, longest);
    if (ready < 0) return false;
    if (ready == 0) {
      // Nothing was ready: passing no sockets lets c-ares run its expired timers and retries.
      ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      return true;
    }
    // Stops once the answer has arrived. POLLERR and POLLHUP are handed over as both readable and
    // writable, so c-ares meets the failure on whichever side it tries.
    for (size_t i = 0; i < count && !done_; ++i) {
      const short seen = fds[i].revents;
      if (seen == 0) continue;
      const bool readable = (seen & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (seen & (POLLOUT | POLLERR | POLLHUP)) != 0;
      ares_process_fd(channel_, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    return true;
  }

  ares_channel channel_ = nullptr;
  int init_status_ = ARES_ENOTINITIALIZED;
  bool hosts_from_environment_ = false;
  bool done_ = false;
  int status_ = ARES_ENOTINITIALIZED;
  ares_addrinfo* answer_ = nullptr;
  int poll_errno_ = 0;
};

std::vector<IpAddress> Collect(const ares_addrinfo_node* nodes, uint16_t port, AddressFamily family) {
  std::vector<IpAddress> addresses;
  for (const ares_addrinfo_node* node = nodes; node != nullptr; node = node->ai_next) {
    // IPv4 entries are always kept and IPv6 entries only when the caller allows them; every other
    // family is skipped.
    if (node->ai_family != AF_INET && (node->ai_family != AF_INET6 || family == AddressFamily::kIPv4)) continue;
    // An entry too large for sockaddr_storage would overflow the copy, so it is skipped.
    if (node->ai_addrlen > sizeof(sockaddr_storage)) continue;
    IpAddress address;
    std::memcpy(&address.storage, node->ai_addr, node->ai_addrlen);
    address.length = node->ai_addrlen;
    if (node->ai_family == AF_INET) {
      // The look-up asks for no service, so the port is written into each address here.
      reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
    }
    addresses.push_back(address);
  }
  return addresses;
}

// Only the hosts file, asked for IPv6: whether a name that has no IPv4 address exists at all.
bool HostsFileHasIPv6(const std::string& host, const ResolverConfig& config, SteadyTime deadline,
                      vantrel::Clock& clock) {
  // "f" limits c-ares to the hosts file, so this check sends no DNS query.
  Lookup lookup(config, "f");
  // Success with at least one node means the name exists with IPv6 addresses only.
  return lookup.Run(host, AF_INET6, deadline, clock) == ARES_SUCCESS && lookup.Nodes() != nullptr;
}

}  // namespace

// The numeric address without its port; an unknown family gives an empty string.
std::string IpAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (Family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
  } else if (Family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
  }
  return text;
}

Result<std::vector<IpAddress>> ResolveHost(const std::string& host, uint16_t port, AddressFamily family,
                                           SteadyTime deadline, vantrel::Clock& clock) {
  std::vector<IpAddress> literal = Literal(host, port);
  if (!literal.empty()) {
    // An IPv6 literal is refused when only IPv4 is allowed, rather than being returned.
    if (family == AddressFamily::kIPv4 && literal.front().Family() != AF_INET) {
      return {{}, LookupError(host, "no IPv4 address")};
    }
    return {literal, nullptr};
  }
  const ResolverConfig config = ConfigInForce();
  Lookup lookup(config, nullptr);
  // AF_UNSPEC asks for both families, and Collect applies the caller's family to the answer.
  const int status = lookup.Run(host, family == AddressFamily::kIPv4 ? AF_INET : AF_UNSPEC, deadline, clock);
  switch (status) {
    case ARES_SUCCESS: {
      std::vector<IpAddress> addresses = Collect(lookup.Nodes(), port, family);
      if (addresses.empty()) {
        return {{}, LookupError(host, family == AddressFamily::kIPv4 ? "no IPv4 address" : "no address")};
      }
      return {addresses, nullptr};
    }
    case ARES_ETIMEOUT:
      return {{}, LookupError(host, "timed out", ErrorKind::kTimeout)};
    // The name exists but has no address of the family asked for.
    case ARES_ENODATA:
      return {{}, LookupError(host, family == AddressFamily::kIPv4 ? "no IPv4 address" : "no address")};
    case ARES_ENOTFOUND:
      // A hosts file may hold the name with IPv6 addresses only, which an IPv4 look-up does not report.
      if (family == AddressFamily::kIPv4 && HostsFileHasIPv6(host, config, deadline, clock)) {
        return {{}, LookupError(host, "no IPv4 address")};
      }
      return {{}, LookupError(host, "no such host")};
    case Lookup::kPollFailed:
      return {{}, LookupError(host, "poll: " + ErrnoText(lookup.PollErrno()))};
    default:
      // Any other status carries c-ares's own description.
      return {{}, LookupError(host, ares_strerror(status))};
  }
}

// Swaps in the new configuration and returns the old one, so a caller can restore it; look-ups
// already running keep their copy.
ResolverConfig SetResolverConfig(ResolverConfig config) {
  std::lock_guard<std::mutex> lock(ConfigMutex());
  std::swap(CurrentConfig(), config);
  return config;
}

}  // namespace vexo
