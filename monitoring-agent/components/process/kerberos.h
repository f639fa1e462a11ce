// Kerberos tickets for GSSAPI authentication of database hosts. The agent never handles tickets itself: it keeps
// a valid ticket in a credential cache by running kinit with the configured keytab, once at start-up and then
// periodically, and points kinit and the Kerberos libraries inside the agent at the same cache and
// configuration file through the process environment.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "monitoring-agent/components/settings/settings.h"
#include "vantrel/clock.h"
#include "vantrel/errors.h"
#include "vantrel/logger.h"

namespace components {

// The credential cache when the environment names none.
inline constexpr std::string_view kDefaultCredentialCache = "/tmp/krb5cc_kzm_monitoring";

// How long one kinit run may take. kinit tries each address of each KDC with its own waits, so an unreachable KDC
// alone keeps it busy for several seconds; a run past this limit is killed and counts as a failed renewal.
inline constexpr vantrel::Duration kKinitTimeLimit = std::chrono::seconds(30);

// The clock of the renewal ticks and the limit of each kinit run; tests pass a FakeClock and a short limit.
// The clock must outlive the renewal worker, that is, the process.
struct KinitTiming {
  vantrel::Clock* clock = &vantrel::SystemClock();
  vantrel::Duration timeLimit = kKinitTimeLimit;
};

// Prepares the environment, obtains a ticket once and starts the renewal worker; does nothing without Kerberos
// settings. Runs on the start-up thread before any other thread reads the environment: it is the only place
// that writes it. The logger "kinit" writes to the appenders (and to standard error unless one writes the log
// file). No failure stops start-up.
void InitGssapi(const Settings& settings, std::vector<vantrel::AppenderPtr> appenders);
void InitGssapi(const Settings& settings, std::vector<vantrel::AppenderPtr> appenders, KinitTiming timing);

// Runs KinitBin "-k" "-t" Keytab Principal, without a shell, in the agent's environment, with standard input,
// output and error on the null device. An error when kinit cannot be started, ends with a non-zero exit status
// or a signal, or runs past the time limit (it is then killed).
vantrel::Error renewTicket(const Settings& settings, vantrel::Duration timeLimit = kKinitTimeLimit);

// The renewal worker's body: logs the interval of krb5RenewInterval, then renews the ticket on each tick of that
// period counted from its start; never returns. A tick that falls due while a renewal runs waits, later ones
// are dropped. A zero or negative interval renews nothing. Only reads the environment.
void kinitLoop(const vantrel::Logger& logger, const Settings& settings, KinitTiming timing = {});

}  // namespace components
