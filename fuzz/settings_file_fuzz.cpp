// libFuzzer target for the settings file and everything start-up derives from it without touching files or the
// network: the key=value syntax, the required keys, the Kerberos key rules, the strict log-file limits, every
// typed accessor, the central-server URLs and the log-file header. Any file must be read or refused without a
// crash or a sanitizer report, and:
// - complaints are whole lines of the one known form;
// - keys and values come out trimmed, and the map written back as a file reads back the same;
// - neither the URLs nor the header depend on any secret setting, and the header never shows the password of
//   the httpProxy URL.
#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "monitoring-agent/components/process/log_header.h"
#include "monitoring-agent/components/process/settings_reader.h"
#include "monitoring-agent/components/settings/agent_params.h"
#include "monitoring-agent/components/settings/settings.h"
#include "monitoring-agent/components/settings/settings_file.h"
#include "vantrel/format.h"

namespace {

using namespace components;
namespace keys = settings_keys;

// Standard error as the reader sees it: every write must be one whole complaint line of the known form.
class ComplaintChecker final : public vantrel::StringWriter {
 public:
  vantrel::Error Sync() override { return nullptr; }
  vantrel::Result<int64_t> WriteString(std::string_view text) override {
    fuzz::Check(text.starts_with("Did not find delimiter `=` in line: `") && text.ends_with("`\n"),
                "a complaint that is not one whole line of the known form", text);
    ++complaints;
    return {static_cast<int64_t>(text.size()), nullptr};
  }
  size_t complaints = 0;
};

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool Trimmed(std::string_view text) {
  return text.empty() || (!IsAsciiSpace(text.front()) && !IsAsciiSpace(text.back()));
}

// The map as a settings file: one line per pair behind a blank, so a key that starts with "#" stays a key.
std::string AsFile(const std::map<std::string, std::string>& settings) {
  std::string file;
  for (const auto& [key, value] : settings) file += " " + key + "=" + value + "\n";
  return file;
}

// The password curl finds in a proxy URL, empty when none.
std::string ProxyPassword(const std::string& proxy) {
  std::string password;
  CURLU* url = curl_url();
  char* part = nullptr;
  if (url != nullptr && curl_url_set(url, CURLUPART_URL, proxy.c_str(), CURLU_DEFAULT_SCHEME) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_PASSWORD, &part, 0) == CURLUE_OK) {
    password = part;
    curl_free(part);
  }
  curl_url_cleanup(url);
  return password;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Every setting that holds a secret, changed to another text.
std::map<std::string, std::string> WithOtherSecrets(std::map<std::string, std::string> settings) {
  for (std::string_view key : {keys::kKzmApiKey.Name, keys::kGlobalAuthPassword.Name,
                               keys::kSslClientCertificatePassword.Name,
                               keys::kSslServerClientCertificatePassword.Name}) {
    std::string& value = settings[std::string(key)];
    value = value == "other secret" ? "yet another secret" : "other secret";
  }
  return settings;
}

std::vector<std::string> Urls(const ConsumerSettings& urls) {
  return {urls.ConfUrl(),         urls.LogoutUrl(),        urls.ShardChunksUrl("c1"), urls.DiscoveryUrl(),
          urls.AgentLogUrl(),     urls.DBStatsUrl(),       urls.HostLogsUrl(),        urls.ProfilerUrl(),
          urls.TopUrl(),          urls.StatusMetricsUrl(), urls.MuninMetricsUrl(),    urls.AgentMetricsUrl(),
          urls.ListDatabasesUrl()};
}

void ReadLikeStartUp(const Settings& settings) {
  auto [required, requiredErr] = CheckRequiredSettings(settings, "/etc/agent.config");
  if (!requiredErr) {
    fuzz::Check(!required.ApiKey.empty() && !required.GroupId.empty() && !required.BaseUrl.empty() &&
                    required.BaseUrl != "@KZM_SERVER@",
                "required settings accepted empty");
    AgentParams params{.Key = required.ApiKey, .GroupId = required.GroupId, .Hostname = "h", .FullHostname = "h.d"};
    const std::vector<std::string> urls = Urls(NewConsumerSettings(params, required.BaseUrl));
    params.Key = params.Key == "other key" ? "yet another key" : "other key";
    fuzz::Check(Urls(NewConsumerSettings(params, required.BaseUrl)) == urls, "a URL depends on the API key");
  }
  (void)CheckKerberosSettingNames(settings);
  (void)ReadLogFileLimits(settings);

  for (const auto* key : {&keys::kLogBatchSize, &keys::kMaxProfilingEntries, &keys::kZlibCompressionLevel}) {
    const int64_t value = settings.Int(*key);
    fuzz::Check(value == key->Default || (value >= key->Min && value <= key->Max), "integer setting out of bounds");
  }
  for (const auto* key : {&keys::kDialTimeout, &keys::kDialWaitTimeout, &keys::kKrb5RenewInterval,
                          &keys::kLogNetworkInterval, &keys::kDbStatsLatencyWarning}) {
    const vantrel::Duration value = settings.Duration(*key);
    fuzz::Check(!key->MustBePositive || value > vantrel::Duration(0), "period setting not positive");
  }
  for (const auto* key : {&keys::kSslRequireValidKZMServerCertificates, &keys::kUseSslForAllConnections,
                          &keys::kSslRequireValidServerCertificates, &keys::kEnableMunin, &keys::kVexoLogging,
                          &keys::kHttpPprofEnabled}) {
    (void)settings.Bool(*key);
  }
  for (int64_t concurrency : {INT64_MIN, int64_t{-1}, int64_t{0}, int64_t{8}, INT64_MAX}) {
    (void)settings.NumCompressors(concurrency);
  }
  (void)settings.VexoStats();
}

void CheckHeader(const Settings& settings) {
  const std::vector<std::string> lines = makeLogHeaderFn(settings.rawSettings)();
  // The log file writes each line as a format without arguments.
  for (const std::string& line : lines) (void)vantrel::Format(line, {});
  const std::string header = Joined(lines);
  fuzz::Check(header == Joined(makeLogHeaderFn(WithOtherSecrets(settings.rawSettings))()),
              "the log-file header depends on a secret setting");
  const auto proxy = settings.rawSettings.find(std::string(keys::kHttpProxy.Name));
  if (proxy == settings.rawSettings.end()) return;
  // The password where curl reads it: between the user's ":" and the "@" that ends the user information.
  const std::string password = ProxyPassword(proxy->second);
  const std::string userinfoEnd = ":" + password + "@";
  const size_t at = proxy->second.find(userinfoEnd);
  if (password.empty() || at == std::string::npos || proxy->second.find(userinfoEnd, at + 1) != std::string::npos) {
    return;
  }
  std::map<std::string, std::string> other = settings.rawSettings;
  other[proxy->first].replace(at + 1, password.size(), password.size(), password.front() == 'Q' ? 'R' : 'Q');
  fuzz::Check(Joined(makeLogHeaderFn(other)()) == header, "the log-file header shows the proxy password",
              proxy->second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ComplaintChecker standardError;
  Settings settings;
  settings.rawSettings = readConfig(bytes, standardError);
  for (const auto& [key, value] : settings.rawSettings) {
    fuzz::Check(Trimmed(key) && Trimmed(value), "a key or value not trimmed");
    fuzz::Check(key.find('=') == std::string::npos, "a key holding the delimiter");
  }
  ComplaintChecker again;
  fuzz::Check(readConfig(AsFile(settings.rawSettings), again) == settings.rawSettings && again.complaints == 0,
              "the map written back as a file reads back differently");

  ReadLikeStartUp(settings);
  CheckHeader(settings);
  return 0;
}
