// Something a session holder can dial. Kept apart from the holder so that the host record (conf.h) can be one
// without pulling in the holder.
#pragma once

#include <string>

#include "vantrel/errors.h"
#include "vexo/session.h"

namespace components {

struct Settings;

class Dialable {
 public:
  virtual ~Dialable() = default;
  // A root session, authenticated or plain; "Failure dialing host with%s auth. Err: `%v`" when the dial fails.
  virtual vantrel::Result<vexo::SessionPtr> Dial(const Settings& settings, bool authed) const = 0;
  // "host:port".
  virtual std::string Name() const = 0;
};

}  // namespace components
