// The settings reader: turns the settings file and the command line into the one process-wide Settings record,
// and builds around it what the agent needs before its main loop starts: the log file, the central-server link
// and the agent-log shipping worker.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "monitoring-agent/components/settings/settings.h"
#include "vantrel/errors.h"
#include "vantrel/rolling_file_appender/rolling_file_appender.h"

namespace components {

class Server;

// The hosted management service's domain and the documentation pages about the agent's settings, named in the
// message for a missing group id: the hosted service's page when the base URL contains its domain, the
// on-premises product's page otherwise.
inline constexpr std::string_view kHostedServiceDomain = "cloud.quarndb.example";
inline constexpr std::string_view kHostedSettingsDocumentationUrl =
    "https://docs.cloud.quarndb.example/monitoring-agent/settings";
inline constexpr std::string_view kOnPremisesSettingsDocumentationUrl =
    "https://docs.quarndb.example/on-premises/monitoring-agent/settings";

// The documentation page for a base URL.
std::string_view SettingsDocumentationUrl(std::string_view baseUrl);

// "Failure detecting kinit exists at `/usr/bin/kinit`.": one error value for the process, returned unchanged.
const vantrel::Error& NoKinitErr();

// The settings every start needs, in the order readSettings checks them.
struct RequiredSettings {
  std::string ApiKey;
  std::string BaseUrl;
  std::string GroupId;
};

// kzmApiKey, kzmBaseUrl (not "@KZM_SERVER@") and kzmGroupId, or the StackError for the first one missing; path
// names the settings file in the message.
vantrel::Result<RequiredSettings> CheckRequiredSettings(const Settings& settings, const std::string& path);

// The Kerberos settings' consistency before any of their files is looked at: the keytab and the principal
// come together, and the configuration file only with them. The StackError of the first rule broken.
vantrel::Error CheckKerberosSettingNames(const Settings& settings);

// The strict log-file limits of maxLogFileSizeBytes and maxLogFileDurationHrs, 0 when absent. Error: "Failed to
// parse config setting `%s`. Err: `%v`".
struct LogFileLimits {
  int64_t MaxSizeBytes = 0;
  vantrel::Duration MaxAge{0};
};
vantrel::Result<LogFileLimits> ReadLogFileLimits(const Settings& settings);

// What readSettings looks at besides the settings file; tests point the kinit probe elsewhere.
struct SettingsReaderSeams {
  std::string KinitBin = std::string(kKinitBin);
};

// Reads and validates the settings file and derives the identity, session key, host names, certificates,
// Kerberos settings, command-line map, URLs and global statistics. The first failure is returned as a
// StackError (NoKinitErr for a missing kinit) and nothing is built. Writes nothing but the standard-error line
// of a settings line without "=". Start-up thread only: it switches the driver's connection counters.
vantrel::Result<Settings> readSettings(const std::string& path, const SettingsReaderSeams& seams = {});

// Opens the log file when logFile is set (none otherwise): the strict size and age limits (ReadLogFileLimits),
// rotation of an existing file, no pruning, the header lines. Errors: those of ReadLogFileLimits and "Error
// initializing log file `%v`.  Err: %v".
vantrel::Result<std::shared_ptr<vantrel::RollingFileAppender>> openLogFile(const Settings& settings);

struct SettingsBundle {
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<components::Server> server;
  // None without logFile.
  std::shared_ptr<vantrel::RollingFileAppender> rollingAppender;
};

// readSettings, then the log file, the central server's HTTP client, the agent-log hand-off, the configuration
// fetcher, the server link and the log processor; the shipping worker starts last, so a failure leaves nothing
// running. On error nothing else is returned.
vantrel::Result<SettingsBundle> GetSettings(const std::string& path);

}  // namespace components
