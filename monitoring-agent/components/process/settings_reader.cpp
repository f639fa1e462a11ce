/*
 * Builds the agent's settings from a settings file and wires up what depends on them. readSettings
 * reads the file, checks the required keys, then loads the certificate files and Kerberos settings
 * and derives the agent's parameters. Any failure along the way is returned at once. GetSettings
 * then opens the optional log file and builds the HTTP client from the settings. It also creates
 * the server and the log processor, which share one log handoff, and starts the processor before
 * handing back the bundle.
 */
#include "monitoring-agent/components/process/settings_reader.h"

#include <fcntl.h>

#include <chrono>
#include <utility>
#include <variant>
#include <vector>

#include "monitoring-agent/components/certificates/client_certificate.h"
#include "monitoring-agent/components/link/agent_log.h"
#include "monitoring-agent/components/link/marshaler.h"
#include "monitoring-agent/components/link/server.h"
#include "monitoring-agent/components/process/command_line.h"
#include "monitoring-agent/components/process/global_stats.h"
#include "monitoring-agent/components/process/log_header.h"
#include "monitoring-agent/components/process/process_stats.h"
#include "monitoring-agent/components/settings/agent_params.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "monitoring-agent/components/settings/settings_file.h"
#include "vantrel/rolling_file_appender/file_system.h"

namespace components {
namespace {

namespace keys = settings_keys;

// The time limit of every request to the central server.
constexpr vantrel::Duration kServerRequestTimeLimit = std::chrono::seconds(40);

// The descriptor is closed before the read error is checked, so it is released whether or not the
// read succeeded.
vantrel::Result<std::string> ReadWholeFile(const std::string& path) {
  vantrel::FileSystem& fs = vantrel::RealFileSystem();
  auto [fd, err] = fs.Open(path, O_RDONLY | O_CLOEXEC, 0);
  if (err) return {"", err};
  auto [bytes, readErr] = fs.ReadAll(fd);
  fs.Close(fd);
  if (readErr) return {"", readErr};
  return {std::move(bytes), nullptr};
}

// A CA pool from a PEM file; the two messages name the pool's use.
vantrel::Result<std::shared_ptr<const CertificatePool>> ReadCertificatePool(const std::string& path,
                                                                            std::string_view use) {
  // The use text fills the messages: "server" gives "SSL trusted server certificates file ...".
  auto [pem, err] = ReadWholeFile(path);
  if (err) {
    return {nullptr,
            vantrel::NewStackError("SSL trusted %s certificates file `%v` can not be read. Err: %v", use, path, err)};
  }
  auto pool = std::make_shared<const CertificatePool>(ParseCertificatePool(pem));
  // A readable file that yields no certificate, for example one with only a key or malformed PEM,
  // fails here rather than producing an empty trust pool.
  if (pool->DerCertificates.empty()) {
    return {nullptr, vantrel::NewStackError(
                         "SSL trusted %s certificates file `%v` does not contain any valid certificates.", use, path)};
  }
  return {std::move(pool), nullptr};
}

// A client certificate from a PEM file; the messages name the peers it is presented to.
vantrel::Result<std::shared_ptr<const ClientCertificate>> ReadClientCertificate(const std::string& path,
                                                                                const std::string& password,
                                                                                std::string_view peers) {
  // Two messages keep apart a file that cannot be read and one that is read but cannot be turned
  // into a certificate with the password given.
  auto [pem, err] = ReadWholeFile(path);
  if (err) {
    return {nullptr, vantrel::NewStackError("SSL client certificate file `%v` for connections to %s can not be "
                                            "loaded. Err: %v",
                                            path, peers, err)};
  }
  auto [certificate, loadErr] = getClientCertificate(pem, password);
  if (loadErr) {
    return {nullptr, vantrel::NewStackError("Error loading SSL client certificate file `%v` for connections to %s. "
                                            "Err: %v",
                                            path, peers, loadErr)};
  }
  return {std::make_shared<const ClientCertificate>(std::move(certificate)), nullptr};
}

// Kerberos settings when both the principal and the keytab are set; the files only need to be readable.
vantrel::Result<std::optional<KerberosSettings>> ReadKerberosSettings(const Settings& settings,
                                                                      const SettingsReaderSeams& seams) {
  // After this check the principal and keytab are either both set or both empty, and a config
  // location is set only together with both.
  if (vantrel::Error err = CheckKerberosSettingNames(settings)) return {std::nullopt, err};
  const std::string principal = settings.Text(keys::kKrb5Principal);
  const std::string keytab = settings.Text(keys::kKrb5Keytab);
  const std::string serviceName = settings.Text(keys::kGssapiServiceName);
  const std::string configLocation = settings.Text(keys::kKrb5ConfigLocation);
  // Only readability is tested; the bytes read are discarded.
  if (!configLocation.empty()) {
    if (auto [bytes, err] = ReadWholeFile(configLocation); err) {
      return {std::nullopt, vantrel::NewStackError("Failure detecting kerberos config file exists at `%v`. Err: `%v`",
                                                   configLocation, err)};
    }
  }
  // Given the check above, this is the case where nothing of Kerberos is configured, which is not
  // an error.
  if (principal.empty() || keytab.empty()) return {std::nullopt, nullptr};
  if (auto [bytes, err] = ReadWholeFile(keytab); err) {
    return {std::nullopt, vantrel::NewStackError("Failure detecting keytab exists at `%v`. Err: `%v`", keytab, err)};
  }
  // The kinit program is looked for at the path the seams name, so a test can point this check
  // elsewhere; any failure gives the one shared NoKinitErr.
  if (auto [bytes, err] = ReadWholeFile(seams.KinitBin); err) return {std::nullopt, NoKinitErr()};
  return {KerberosSettings{keytab, principal, std::string(kKinitBin), serviceName, configLocation}, nullptr};
}

}  // namespace

std::string_view SettingsDocumentationUrl(std::string_view baseUrl) {
  // The hosted documentation is chosen when the domain appears anywhere in the base URL; every
  // other URL gets the on-premises page.
  return baseUrl.find(kHostedServiceDomain) != std::string_view::npos ? kHostedSettingsDocumentationUrl
                                                                      : kOnPremisesSettingsDocumentationUrl;
}

// The keys are checked in order (API key, base URL, group ID), and only the first missing one is
// reported.
vantrel::Result<RequiredSettings> CheckRequiredSettings(const Settings& settings, const std::string& path) {
  const std::string apiKey = settings.Text(keys::kKzmApiKey);
  if (apiKey.empty()) {
    return {{},
            vantrel::NewStackError("Required configuration property missing from `%v`: `kzmApiKey`=`%v`. Agent "
                                   "API keys can be found in the UI under Deployment -> Agents -> Agent API Keys.",
                                   path, apiKey)};
  }
  const std::string baseUrl = settings.Text(keys::kKzmBaseUrl);
  // The literal "@KZM_SERVER@" counts as unset, like an empty value.
  if (baseUrl.empty() || baseUrl == "@KZM_SERVER@") {
    return {
        {},
        vantrel::NewStackError("Required configuration property missing from `%v`: `kzmBaseUrl`=`%v`", path, baseUrl)};
  }
  const std::string groupId = settings.Text(keys::kKzmGroupId);
  if (groupId.empty()) {
    return {{},
            vantrel::NewStackError("Required configuration property missing from `%v`: `kzmGroupId`=`%v`. This "
                                   "new property became a requirement in monitoring agent version 6.0.0. The "
                                   "appropriate value can be found in the UI under Settings. See %s for details.",
                                   path, groupId, SettingsDocumentationUrl(baseUrl))};
  }
  return {{apiKey, baseUrl, groupId}, nullptr};
}

vantrel::Error CheckKerberosSettingNames(const Settings& settings) {
  const std::string principal = settings.Text(keys::kKrb5Principal);
  const std::string keytab = settings.Text(keys::kKrb5Keytab);
  const std::string configLocation = settings.Text(keys::kKrb5ConfigLocation);
  constexpr std::string_view kNoneOrBoth =
      "Kerberos config setting `%s` is set but `%s` is not. Either none or both should be configured.";
  if (!keytab.empty() && principal.empty()) {
    return vantrel::NewStackError(kNoneOrBoth, keys::kKrb5Keytab.Name, keys::kKrb5Principal.Name);
  }
  if (!principal.empty() && keytab.empty()) {
    return vantrel::NewStackError(kNoneOrBoth, keys::kKrb5Principal.Name, keys::kKrb5Keytab.Name);
  }
  // The pairing checks above come first, so this message appears only when the config location is
  // set alone.
  if (!configLocation.empty() && principal.empty() && keytab.empty()) {
    return vantrel::NewStackError(
        "Kerberos config setting `%s` is set but `%s` and `%s` are not. Either none or all should be configured.",
        keys::kKrb5ConfigLocation.Name, keys::kKrb5Principal.Name, keys::kKrb5Keytab.Name);
  }
  return nullptr;
}

vantrel::Result<LogFileLimits> ReadLogFileLimits(const Settings& settings) {
  LogFileLimits limits;
  // A key that is present is parsed even when its value is empty; an absent key keeps the
  // LogFileLimits default.
  if (auto it = settings.rawSettings.find(std::string(keys::kMaxLogFileSizeBytes)); it != settings.rawSettings.end()) {
    auto [size, err] = ParseLogFileSizeBytes(it->second);
    if (err) {
      return {{}, vantrel::NewStackError("Failed to parse config setting `%s`. Err: `%v`", keys::kMaxLogFileSizeBytes,
                                         err)};
    }
    limits.MaxSizeBytes = size;
  }
  if (auto it = settings.rawSettings.find(std::string(keys::kMaxLogFileDurationHrs));
      it != settings.rawSettings.end()) {
    auto [age, err] = ParseLogFileDurationHrs(it->second);
    if (err) {
      return {{}, vantrel::NewStackError("Failed to parse config setting `%s`. Err: `%v`",
                                         keys::kMaxLogFileDurationHrs, err)};
    }
    limits.MaxAge = age;
  }
  return {limits, nullptr};
}

const vantrel::Error& NoKinitErr() {
  // The Error is created once, on first use, and held through a pointer that is never deleted.
  // Every call returns the same object, and the reference stays valid during program exit.
  static const vantrel::Error* err =
      new vantrel::Error(vantrel::Errorf("Failure detecting kinit exists at `%v`.", kKinitBin));
  return *err;
}

vantrel::Result<Settings> readSettings(const std::string& path, const SettingsReaderSeams& seams) {
  auto [bytes, readErr] = ReadWholeFile(path);
  if (readErr) return {{}, vantrel::NewStackError("Error reading config file: `%v`. Err: %v", path, readErr)};

  Settings settings;
  // Required keys are checked on the raw map before anything costly, such as key generation or
  // running the host-name program, is done.
  settings.rawSettings = readConfig(bytes);

  auto [required, requiredErr] = CheckRequiredSettings(settings, path);
  if (requiredErr) return {{}, requiredErr};

  auto [sessionKey, keyErr] = newSessionKey();
  if (keyErr) return {{}, vantrel::NewStackError("Failure on session key generation. Err: %v", keyErr)};

  const std::string hostname = getHostname();
  auto [fullHostname, hostErr] = getFullHostname();
  // When "hostname -f" fails or runs past its time limit, the full host name falls back to the
  // short one, so start-up goes on.
  if (hostErr) fullHostname = hostname;

  // Each certificate file is optional, but once named it must load; a failure stops reading the
  // settings.
  if (const std::string file = settings.Text(keys::kSslTrustedServerCertificates); !file.empty()) {
    auto [pool, err] = ReadCertificatePool(file, "server");
    if (err) return {{}, err};
    settings.TrustedServerCertificates = std::move(pool);
  }
  if (const std::string file = settings.Text(keys::kSslClientCertificate); !file.empty()) {
    auto [certificate, err] =
        ReadClientCertificate(file, settings.Text(keys::kSslClientCertificatePassword), "quarndb instances");
    if (err) return {{}, err};
    settings.ClientCertificate = std::move(certificate);
  }
  settings.ClientCertificateSubject = settings.Text(keys::kSslClientCertificateSubject);
  // A subject given in the settings wins. Otherwise it is taken from the client certificate loaded
  // above, and on error it stays empty.
  if (settings.ClientCertificateSubject.empty()) {
    auto [subject, err] = GetCertificateSubject(settings.ClientCertificate.get());
    if (!err) settings.ClientCertificateSubject = std::move(subject);
  }
  if (const std::string file = settings.Text(keys::kSslServerClientCertificate); !file.empty()) {
    auto [certificate, err] =
        ReadClientCertificate(file, settings.Text(keys::kSslServerClientCertificatePassword), "the server");
    if (err) return {{}, err};
    settings.ServerClientCertificate = std::move(certificate);
  }
  if (const std::string file = settings.Text(keys::kSslTrustedKZMServerCertificate); !file.empty()) {
    auto [pool, err] = ReadCertificatePool(file, "ingestion");
    if (err) return {{}, err};
    settings.TrustedIngestionCertificates = std::move(pool);
  }

  auto [kerberos, kerberosErr] = ReadKerberosSettings(settings, seams);
  if (kerberosErr) return {{}, kerberosErr};
  settings.KrbSettings = std::move(kerberos);

  settings.CommandLineSettings = parseCommandLineSettings();
  const int64_t numCpus = NumProcessors();
  int64_t maxProcs = numCpus;
  if (auto it = settings.CommandLineSettings.find("concurrency"); it != settings.CommandLineSettings.end()) {
    // Only a non-zero integer overrides the processor count: with 8 processors and concurrency 4,
    // MaxProcs is 4, while concurrency 0 or a non-integer value keeps 8.
    if (const int64_t* concurrency = std::get_if<int64_t>(&it->second); concurrency && *concurrency != 0) {
      maxProcs = *concurrency;
    }
  }

  settings.AgentParams = AgentParams{
      .RuntimeVersion = RuntimeVersionText(),
      .Key = required.ApiKey,
      .GroupId = required.GroupId,
      .Hostname = hostname,
      .FullHostname = fullHostname,
      .Version = std::string(kAgentVersion),
      .SessionKey = sessionKey,
      .SrcVersion = SourceRevision(),
      .NumCPUs = numCpus,
      .MaxProcs = maxProcs,
  };
  settings.ConsumerSettings = NewConsumerSettings(settings.AgentParams, required.BaseUrl);

  const bool vexoStats = settings.VexoStats();
  // The statistics switch is set before the global statistics are created from the same value.
  SetVexoStats(vexoStats);
  settings.GlobalStats = NewGlobalStats(vexoStats);
  return {std::move(settings), nullptr};
}

vantrel::Result<std::shared_ptr<vantrel::RollingFileAppender>> openLogFile(const Settings& settings) {
  const std::string logFile = settings.Text(keys::kLogFile);
  // Without a log file both the appender and the error are null, so callers must test the appender
  // before using it.
  if (logFile.empty()) return {nullptr, nullptr};
  auto [limits, limitsErr] = ReadLogFileLimits(settings);
  if (limitsErr) return {nullptr, limitsErr};
  auto [appender, err] =
      vantrel::NewWithStringWriter(logFile, limits.MaxSizeBytes, limits.MaxAge, 0, true, makeLogHeaderFn(settings.rawSettings), nullptr);
  if (err) return {nullptr, vantrel::NewStackError("Error initializing log file `%v`.  Err: %v", logFile, err)};
  return {std::move(appender), nullptr};
}

vantrel::Result<SettingsBundle> GetSettings(const std::string& path) {
  auto [read, err] = readSettings(path);
  if (err) return {{}, err};
  // From here the settings are shared read-only by the client, the server and the processor.
  auto settings = std::make_shared<const Settings>(std::move(read));

  auto [logFile, logErr] = openLogFile(*settings);
  if (logErr) return {{}, logErr};
  std::vector<vantrel::AppenderPtr> clientAppenders;
  // The HTTP client writes to the log file only when one is configured.
  if (logFile) clientAppenders.push_back(logFile);
  auto [client, clientErr] = newHttpClient(*settings, kServerRequestTimeLimit, std::move(clientAppenders));
  if (clientErr) return {{}, clientErr};

  // The handoff connects the server and the log processor, which both receive this one instance.
  auto handoff = std::make_shared<AsyncLogHandoff>();
  auto confer = std::make_shared<HttpConfer>(client, settings->ConsumerSettings, std::make_shared<BasicMarsher>());
  auto server = std::make_shared<httpServer>(client, handoff, confer, logFile);
  std::shared_ptr<logProcessor> processor =
      NewNetLogProcessor(settings->AgentParams, settings->ConsumerSettings, handoff, ShippingWorkerLink(server),
                         std::make_shared<BasicMarsher>());
  // The processor is started before the bundle is returned, so shipping logs begins as soon as
  // settings load.
  StartLogProcessor(processor, *settings);
  return {{settings, server, logFile}, nullptr};
}

}  // namespace components
