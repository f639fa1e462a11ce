// A database session as the collectors and discovery use it: a copy of a host's root session together with the
// server's build information and the set of commands it knows. Contexts are shared: several threads may run
// commands on one context at once, and Close may race them (operations on a closed context fail cleanly).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/errors.h"
#include "vexo/session.h"

namespace components {

class SessionContext {
 public:
  virtual ~SessionContext() = default;
  // The server's build information, fetched once when the context was made.
  virtual const vexo::BuildInfo& BuildInfo() const = 0;
  // Closes the copied session; safe to call twice and from any thread.
  virtual void Close() = 0;
  // The copied driver session, for commands and queries.
  virtual vexo::SessionPtr GetSession() const = 0;
  // Whether the server knows the command, in any case ("isMaster", "ISMASTER" and "ismaster" are one command).
  virtual bool IsAvailableCommand(std::string_view name) const = 0;
};

using SessionContextPtr = std::shared_ptr<SessionContext>;

// Wraps a (copied) session: runs buildInfo, then listCommands on "admin". Fails with "Failure getting buildInfo.
// Err: %v" or "Failure getting listCommands. Err: %v"; never closes the session (its caller does on failure).
vantrel::Result<SessionContextPtr> GetSessionContext(vexo::SessionPtr session);

// Version-array comparison: walks atLeast; a shorter current that agrees as far as it goes is older, and extra
// elements of current do not matter.
bool VersionAtLeast(const std::vector<int32_t>& current, const std::vector<int32_t>& atLeast);

}  // namespace components
