// The IPv4 address of a monitored host as discovery reports it. Each attempt first waits a random part of its
// time-out, so that the hosts of a large deployment do not all ask the DNS servers at once, then resolves within
// the time-out on the calling thread (vexo/resolver.h): a stalled DNS server holds no thread.
#pragma once

#include <chrono>
#include <string>

#include "vantrel/clock.h"
#include "vantrel/errors.h"

namespace components {

inline constexpr vantrel::Duration kFirstResolveTimeout = std::chrono::seconds(4);
inline constexpr vantrel::Duration kSecondResolveTimeout = std::chrono::seconds(2);

// addressText is "host:port". ResolveAddrTimeout with kFirstResolveTimeout and, when that fails, once more with
// kSecondResolveTimeout. Both failing: the internal error "Failure determining IPv4 address for `HOSTNAME`. Err:
// `CAUSE`". An address without an IPv4 form: the plain error "Unable to find IPv4 address for `HOSTNAME`".
// Otherwise the address in dotted form. At most twice each time-out in all.
vantrel::Result<std::string> ResolveAddr(const std::string& addressText, const std::string& hostName,
                                         vantrel::Clock& clock = vantrel::SystemClock());

// Waits a uniformly random time in [0, timeout) on the clock, resolves addressText's host to IPv4 addresses
// within timeout, and opens a UDP socket connected to the first one that takes it (no datagram is sent); returns
// the IP address of the socket's peer. The errors are those of the address text, the look-up and the socket.
vantrel::Result<std::string> ResolveAddrTimeout(const std::string& addressText, vantrel::Duration timeout,
                                                vantrel::Clock& clock = vantrel::SystemClock());

}  // namespace components
