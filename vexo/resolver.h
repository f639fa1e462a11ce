// Name resolution that ends by a deadline, on the calling thread. Look-ups go through c-ares, which reads the
// hosts file and the system's resolver configuration as the C library does; its sockets are polled here until
// the answer or the deadline, so a stalled DNS server holds no thread and no caller beyond its deadline.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vantrel/clock.h"
#include "vantrel/errors.h"

namespace vexo {

enum class AddressFamily {
  kAny,  // IPv4 and IPv6
  kIPv4,
};

// One address of a host, with the port given to the look-up.
struct IpAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int Family() const { return storage.ss_family; }
  const sockaddr* Sockaddr() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // "192.0.2.7" or "2001:db8::7", without the port.
  std::string Text() const;
};

// The host's addresses in the order to try them. A literal IPv4 or IPv6 address is taken as it stands, without
// a look-up. Errors (driver errors: kTimeout for the deadline, kNetwork otherwise) read
// "lookup HOST: no such host", "lookup HOST: no IPv4 address" (the name has only IPv6 addresses, asked for
// IPv4), "lookup HOST: no address", "lookup HOST: timed out" or "lookup HOST: " and the resolver's reason.
// The deadline is on the clock; a clock other than the system's is sampled every few milliseconds.
vantrel::Result<std::vector<IpAddress>> ResolveHost(const std::string& host, uint16_t port, AddressFamily family,
                                                    vantrel::SteadyTime deadline,
                                                    vantrel::Clock& clock = vantrel::SystemClock());

// Where look-ups read their configuration. The defaults are the system's: /etc/resolv.conf (and
// /etc/nsswitch.conf for the order of sources), /etc/hosts and DNS servers on port 53.
struct ResolverConfig {
  // A resolver configuration file in place of /etc/resolv.conf; empty: the system's.
  std::string ResolvConfPath;
  // Read the hosts file named by the environment variable CARES_HOSTS in place of /etc/hosts.
  bool HostsFileFromEnvironment = false;
  // The port of the DNS servers; 0: 53.
  uint16_t DnsPort = 0;
};

// Replaces the configuration of every later look-up and returns the one it replaced. Tests point the resolver at
// files and a DNS server of their own with it.
ResolverConfig SetResolverConfig(ResolverConfig config);

}  // namespace vexo
