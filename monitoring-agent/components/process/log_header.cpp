/*
 * Builds the lines written at the top of each log file: three fixed lines, then one per key of a
 * fixed list, taken from the settings map the generator captures. Only httpProxy is rewritten,
 * through MaskProxyPassword, which finds the user information with IsScheme and the last "@".
 */
#include "monitoring-agent/components/process/log_header.h"

#include <cstdlib>
#include <utility>

#include "monitoring-agent/components/settings/agent_params.h"
#include "vantrel/format.h"

namespace components {
namespace {

constexpr std::string_view kUnset = "<unset>";
constexpr std::string_view kMaskedPassword = "xxxxx";

std::string HeaderLine(std::string_view name, std::string_view value) {
  return vantrel::Sprintf("%18v = %v", name, value);
}

// A URL scheme: a letter, then letters, digits, "+", "-" or ".".
bool IsScheme(std::string_view text) {
  // Only ASCII letters count, whatever the locale.
  const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // "http" and "socks5" pass; "1http", "" and "my proxy" fail.
  if (text.empty() || !isLetter(text.front())) return false;
  for (const char c : text) {
    if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

// Views of string literals, which live for the whole program, in a vector allocated once and never
// deleted.
const std::vector<std::string_view>& LogHeaderKeys() {
  static const std::vector<std::string_view>* keys = new std::vector<std::string_view>{
      "agentMuninAddress",
      "agentMuninTimeout",
      "configCollectionsEnabled",
      "configDatabasesEnabled",
      "dbStatsLatencyWarning",
      "dbStatsInterval",
      "disableLocksAndRecordStatsDataCollection",
      "enableMunin",
      "hostRequestTimeout",
      "httpPprofEnabled",
      "httpPprofHostAddress",
      "httpProxy",
      "globalAuthUsername",
      "krb5ConfigLocation",
      "krb5Keytab",
      "krb5Principal",
      "krb5RenewInterval",
      "logBatchSize",
      "logCollectInterval",
      "logMaxEntriesSize",
      "logNetworkInterval",
      "logPollInterval",
      "pollInterval",
      "dialTimeout",
      "dialWaitTimeout",
      "muninRequestTimeout",
      "numMarshalHandlers",
      "sslRequireValidServerCertificates",
      "sslRequireValidKZMServerCertificates",
      "sslTrustedServerCertificates",
      "sslTrustedKZMServerCertificate",
      "sslClientCertificate",
      "sslClientCertificateSubject",
      "sslServerClientCertificate",
      "systemStatsTimeout",
      "useSslForAllConnections",
      "workingSetEnabled",
      "gssapiServiceName",
      "useWindowsEventLog",
      "maxProfilingEntries",
      "logFile",
      "maxLogFileSizeBytes",
      "maxLogFileDurationHrs",
  };
  return *keys;
}

std::string MaskProxyPassword(std::string_view proxyUrl) {
  const size_t scheme = proxyUrl.find("://");
  const size_t userStart = scheme != std::string_view::npos && IsScheme(proxyUrl.substr(0, scheme)) ? scheme + 3 : 0;
  // The last "@" anywhere after the scheme ends the user information, so a password holding "/", "?" or "#"
  // is masked whole (a URL with "@" in its path loses a little more than its password).
  const size_t at = proxyUrl.rfind('@');
  if (at == std::string_view::npos || at < userStart) return std::string(proxyUrl);
  // The search stops before the "@", so a port after the host is never taken; the first ":" of the
  // user information counts, so a password holding ":" is masked whole.
  const size_t colon = proxyUrl.substr(0, at).find(':', userStart);
  if (colon == std::string_view::npos) return std::string(proxyUrl);
  return std::string(proxyUrl.substr(0, colon + 1)) + std::string(kMaskedPassword) + std::string(proxyUrl.substr(at));
}

vantrel::HeaderGenerator makeLogHeaderFn(std::map<std::string, std::string> rawSettings) {
  return [rawSettings = std::move(rawSettings)] {
    // Read on every call, so a change to MANAGED_AGENT shows in the next header.
    const char* managedEnv = std::getenv("MANAGED_AGENT");
    const bool managed = managedEnv != nullptr && std::string_view(managedEnv) == "true";
    std::vector<std::string> lines;
    // Exactly three fixed lines plus one per key are pushed, so the vector never regrows.
    lines.reserve(3 + LogHeaderKeys().size());
    lines.push_back(HeaderLine("AgentVersion", kAgentVersion));
    lines.push_back(HeaderLine("GitCommitHash", SourceRevision()));
    lines.push_back(HeaderLine("ManagedAgent", managed ? "true" : "false"));
    for (std::string_view key : LogHeaderKeys()) {
      const auto it = rawSettings.find(std::string(key));
      if (it == rawSettings.end()) {
        lines.push_back(HeaderLine(key, kUnset));
      } else if (key == "httpProxy") {
        lines.push_back(HeaderLine(key, MaskProxyPassword(it->second)));
      } else {
        lines.push_back(HeaderLine(key, it->second));
      }
    }
    return lines;
  };
}

}  // namespace components
