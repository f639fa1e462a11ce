#include "monitoring-agent/components/process/kerberos.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "monitoring-agent/components/process/child_process.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "vantrel/worker.h"

namespace components {
namespace {

using vantrel::Level;

void LogRenewalFailure(const vantrel::Logger& logger, const std::string& kinitBin, const vantrel::Error& err) {
  logger.Logf(Level::Error, "Failure calling `%v` to renew ticket. Err: `%v`", kinitBin, err);
}

// The file behind a credential cache name: "FILE:path" or a bare path; empty for the other cache types.
std::string CacheFile(std::string_view name) {
  constexpr std::string_view kFilePrefix = "FILE:";
  if (name.substr(0, kFilePrefix.size()) == kFilePrefix) return std::string(name.substr(kFilePrefix.size()));
  const size_t colon = name.find(':');
  if (colon != std::string_view::npos && colon < name.find('/')) return std::string();
  return std::string(name);
}

// The default cache lies in a directory every local user may write to: someone else can create it first, so
// kinit fails, or plant a cache that the Kerberos libraries then read.
void WarnOnForeignCache(const vantrel::Logger& logger, const std::string& cacheName) {
  const std::string path = CacheFile(cacheName);
  struct stat status {};
  if (path.empty() || ::lstat(path.c_str(), &status) != 0) return;
  if (S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0) return;
  logger.Logf(Level::Warn,
              "Credential cache `%v` is not a regular file of this user with mode 0600: another local user may "
              "control the tickets the agent uses",
              path);
}

// The first tick after `after` on the grid start + k × interval, k ≥ 1; no deadline past the clock's range.
vantrel::SteadyTime NextTick(vantrel::SteadyTime start, vantrel::Duration interval, vantrel::SteadyTime after) {
  const int64_t elapsed = after > start ? (after - start).count() : 0;
  const int64_t ticks = elapsed / interval.count() + 1;
  if (ticks > (vantrel::kNoDeadline - start).count() / interval.count()) return vantrel::kNoDeadline;
  return start + vantrel::Duration(ticks * interval.count());
}

}  // namespace

void InitGssapi(const Settings& settings, std::vector<vantrel::AppenderPtr> appenders) {
  InitGssapi(settings, std::move(appenders), KinitTiming{});
}

void InitGssapi(const Settings& settings, std::vector<vantrel::AppenderPtr> appenders, KinitTiming timing) {
  if (!settings.KrbSettings) return;
  const KerberosSettings& kerberos = *settings.KrbSettings;
  const char* cache = std::getenv("KRB5CCNAME");
  if (cache == nullptr || *cache == '\0') ::setenv("KRB5CCNAME", std::string(kDefaultCredentialCache).c_str(), 1);
  if (!kerberos.ConfigLocation.empty()) ::setenv("KRB5_CONFIG", kerberos.ConfigLocation.c_str(), 1);
  const vantrel::Logger logger = DefaultLogger("kinit", std::move(appenders));
  const char* current = std::getenv("KRB5CCNAME");
  const std::string cacheName = current == nullptr ? std::string() : current;
  WarnOnForeignCache(logger, cacheName);
  logger.Logf(Level::Info, "Calling `%v` to ensure active kerberos ticket. Using `%v` as credential cache.",
              kerberos.KinitBin, cacheName);
  if (vantrel::Error err = renewTicket(settings, timing.timeLimit)) LogRenewalFailure(logger, kerberos.KinitBin, err);
  vantrel::StartWorker("kinit renewal", [logger, settings, timing] { kinitLoop(logger, settings, timing); });
}

vantrel::Error renewTicket(const Settings& settings, vantrel::Duration timeLimit) {
  if (!settings.KrbSettings) return vantrel::NewError("Kerberos is not configured");
  const KerberosSettings& kerberos = *settings.KrbSettings;
  auto [run, err] = RunChildProcess({.Program = kerberos.KinitBin,
                                     .Args = {"-k", "-t", kerberos.Keytab, kerberos.Principal},
                                     .SearchPath = false,
                                     .CaptureOutput = false,
                                     .TimeLimit = timeLimit});
  if (err) return err;
  return run.Failure("kinit");
}

void kinitLoop(const vantrel::Logger& logger, const Settings& settings, KinitTiming timing) {
  vantrel::Clock& clock = *timing.clock;
  const vantrel::Duration interval = settings.Duration(settings_keys::kKrb5RenewInterval);
  logger.Logf(Level::Info, "Starting background kinit ticket renewal with interval of %v", interval);
  if (interval <= vantrel::Duration::zero()) {
    for (;;) clock.SleepUntil(vantrel::kNoDeadline);
  }
  const std::string kinitBin = settings.KrbSettings ? settings.KrbSettings->KinitBin : std::string();
  const vantrel::SteadyTime start = clock.Now();
  vantrel::SteadyTime nextTick = NextTick(start, interval, start);
  for (;;) {
    clock.SleepUntil(nextTick);
    // Taken now: the next tick is the first one after this moment, so one that falls due during the renewal
    // waits, and any further ones are dropped.
    nextTick = NextTick(start, interval, clock.Now());
    logger.Logf(Level::Info, "Calling `%v` to ensure active kerberos ticket", kinitBin);
    if (vantrel::Error err = renewTicket(settings, timing.timeLimit)) LogRenewalFailure(logger, kinitBin, err);
  }
}

}  // namespace components
