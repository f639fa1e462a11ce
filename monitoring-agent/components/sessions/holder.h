// A host's source of sessions: one worker per holder dials a plain and an authenticated root session on demand
// and hands out a fresh context on a copy of one of them per request. Requests are offered to the worker in one
// timed rendezvous bounded by dialWaitTimeout: a request the worker took is always answered, one it did not take
// is never served. A failed dial is not kept: the next request dials again.
#pragma once

#include <memory>
#include <string>

#include "monitoring-agent/components/link/conf.h"
#include "monitoring-agent/components/link/session_dialable.h"
#include "monitoring-agent/components/sessions/context.h"
#include "monitoring-agent/components/settings/settings.h"
#include "vantrel/clock.h"
#include "vantrel/errors.h"
#include "vexo/session.h"

namespace components {

class SessionHolder {
 public:
  virtual ~SessionHolder() = default;
  // Ends the holder; its worker closes both root sessions. Neither Refresh nor Close may follow.
  virtual void Close() = 0;
  // A fresh context on a copy of the authenticated (authed) or plain root session, or an error; "Timed out
  // waiting to offer Session request." when the worker does not take the request within dialWaitTimeout.
  virtual vantrel::Result<SessionContextPtr> GetContext(bool authed) = 0;
  // New connection parameters: waits until the worker takes them (between requests), which closes both roots.
  virtual void Refresh(std::shared_ptr<const Dialable> dialable) = 0;
};

// Starts the holder's worker; the failure to start it. The clock times dialWaitTimeout; it must outlive the holder.
vantrel::Result<std::shared_ptr<SessionHolder>> NewCopyingSessionHolder(std::shared_ptr<const Dialable> dialable,
                                                                        std::shared_ptr<const Settings> settings,
                                                                        vantrel::Clock& clock = vantrel::SystemClock());

}  // namespace components
