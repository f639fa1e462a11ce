/*
 * Resolves a host:port to dotted IPv4 text. ResolveAddr makes up to two attempts, first with 4 s
 * and then with 2 s. Each attempt sleeps a random jitter, looks up IPv4 addresses, and takes the
 * peer address of the first UDP socket that connects. The winning text is then reduced to dotted
 * form, or an error is returned.
 */
#include "monitoring-agent/components/discovery/resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "vantrel/random.h"
#include "vexo/resolver.h"
#include "vexo/stream.h"

namespace components {
namespace {

using vantrel::Result;

// The peer of a UDP socket connected to address: what the kernel took, not what was asked.
Result<std::string> ConnectedPeer(const vexo::IpAddress& address) {
  const int fd = socket(address.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {"", vantrel::Errorf("socket: %s", vexo::ErrnoText(errno))};
  vexo::IpAddress peer;
  // getpeername reads this length as the buffer size and overwrites it with the real size.
  peer.length = sizeof peer.storage;
  if (connect(fd, address.Sockaddr(), address.length) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer.storage), &peer.length) != 0) {
    // errno is saved because close may overwrite it.
    const int errnum = errno;
    close(fd);
    return {"", vantrel::Errorf("connecting a UDP socket to %s: %s", address.Text(), vexo::ErrnoText(errnum))};
  }
  close(fd);
  return {peer.Text(), nullptr};
}

// The dotted form of an IPv4 address, also of one mapped into IPv6; empty for any other text.
std::string DottedIPv4(const std::string& ip) {
  in_addr v4{};
  // Plain IPv4 text is returned unchanged.
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return ip;
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) return "";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
  return text;
}

}  // namespace

Result<std::string> ResolveAddrTimeout(const std::string& addressText, vantrel::Duration timeout,
                                       vantrel::Clock& clock) {
  // The lookup deadline starts after this sleep, so a 4 s attempt can take up to 8 s, and both
  // attempts together up to 12 s.
  clock.Sleep(vantrel::RandomDuration(timeout));
  auto [host_port, split_err] = vexo::SplitHostPort(addressText);
  if (split_err) return {"", split_err};
  auto [addresses, resolve_err] =
      vexo::ResolveHost(host_port.host, static_cast<uint16_t>(std::stoi(host_port.port)), vexo::AddressFamily::kIPv4,
                        clock.DeadlineAfter(timeout), clock);
  if (resolve_err) return {"", resolve_err};
  // Returned when the lookup yields no addresses at all.
  vantrel::Error last = vantrel::Errorf("no IPv4 address for %s", host_port.host);
  for (const vexo::IpAddress& address : addresses) {
    auto [ip, err] = ConnectedPeer(address);
    // The first address that connects wins. Otherwise the error of the last address tried is
    // returned.
    if (!err) return {ip, nullptr};
    last = err;
  }
  return {"", last};
}

Result<std::string> ResolveAddr(const std::string& addressText, const std::string& hostName, vantrel::Clock& clock) {
  Result<std::string> attempt = ResolveAddrTimeout(addressText, kFirstResolveTimeout, clock);
  if (attempt.err) {
    attempt = ResolveAddrTimeout(addressText, kSecondResolveTimeout, clock);
    if (attempt.err) {
      return {"", vantrel::NewStackError("Failure determining IPv4 address for `%v`. Err: `%v`", hostName, attempt.err)};
    }
  }
  std::string dotted = DottedIPv4(attempt.value);
  if (dotted.empty()) return {"", vantrel::Errorf("Unable to find IPv4 address for `%v`", hostName)};
  return {dotted, nullptr};
}

}  // namespace components
