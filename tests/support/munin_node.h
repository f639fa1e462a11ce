// A real munin-node (Debian's munin-node with munin-plugins-core and munin-plugins-extra) on 127.0.0.1 as a child
// process of a test, started once per test process. It runs in the foreground as the current user, with its
// configuration, log, PID file, plugin state and a plugin directory holding the cpu, iostat and iostat_ios plugins
// (linked in from /usr/share/munin/plugins) all in a temporary directory (tests/support/munin-node-foreground);
// nothing under /etc or /var is read for plugins or written. Only 127.0.0.1 may connect. It is stopped by its PID
// (with its process group) when the test process exits.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

struct MuninNode {
  // False only when munin-node or a plugin is not installed; tests then skip with SkipReason.
  bool Installed = false;
  std::string SkipReason;
  // Set when it is installed but did not start (with its log): tests must fail with it.
  std::string Error;

  uint16_t Port = 0;
  // "127.0.0.1:port".
  std::string Address;
  std::string Dir;
};

// Starts the node on the first call and waits (up to 60 s) until it sends its banner.
const MuninNode& GetMuninNode();

}  // namespace testsupport
