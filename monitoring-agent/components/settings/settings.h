// The process-wide settings record: the raw key/value map of the settings file with its typed accessors, the
// command-line options, the agent identity and URLs, the global statistics, the TLS material and the Kerberos
// settings. Built once at start-up and read-only afterwards, so every thread reads it without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "monitoring-agent/components/certificates/certificate_pool.h"
#include "monitoring-agent/components/certificates/certificate_subject.h"
#include "monitoring-agent/components/settings/agent_params.h"
#include "vantrel/errors.h"
#include "vantrel/format.h"

namespace components {

class GlobalStats;

// A command-line option's value after parsing, typed as the option is declared.
using CmdLineValue = std::variant<bool, std::string, int64_t>;
// Every declared option by name.
using CmdLineSettings = std::map<std::string, CmdLineValue>;

inline constexpr std::string_view kKinitBin = "/usr/bin/kinit";

// Present only when both krb5Principal and krb5Keytab are set.
struct KerberosSettings {
  std::string Keytab;
  std::string Principal;
  std::string KinitBin;
  std::string ServiceName;
  std::string ConfigLocation;
};

// A text key: an empty value counts as not set.
struct TextKey {
  std::string_view Name;
  std::string_view Default;
};

// A boolean key.
struct BoolKey {
  std::string_view Name;
  bool Default;
};

// An integer key: a value below Min or above Max takes the default, as a malformed one does.
struct IntKey {
  std::string_view Name;
  int64_t Default;
  int64_t Min;
  int64_t Max;
};

// A duration key. Where a positive period is needed, zero or less takes the default: a worker must never spin
// on a setting.
struct DurationKey {
  std::string_view Name;
  vantrel::Duration Default;
  bool MustBePositive;
};

// Every key the agent reads, with its rule and default.
namespace settings_keys {

using std::chrono::hours;
using std::chrono::seconds;
inline constexpr int64_t kNoLimit = INT64_MAX;

inline constexpr TextKey kKzmBaseUrl{"kzmBaseUrl", ""};
inline constexpr TextKey kKzmGroupId{"kzmGroupId", ""};
inline constexpr TextKey kKzmApiKey{"kzmApiKey", ""};
// Without it the standard proxy environment variables apply; the command-line option comes first.
inline constexpr TextKey kHttpProxy{"httpProxy", ""};
inline constexpr TextKey kSslTrustedKZMServerCertificate{"sslTrustedKZMServerCertificate", ""};
inline constexpr BoolKey kSslRequireValidKZMServerCertificates{"sslRequireValidKZMServerCertificates", true};
inline constexpr TextKey kSslServerClientCertificate{"sslServerClientCertificate", ""};
inline constexpr TextKey kSslServerClientCertificatePassword{"sslServerClientCertificatePassword", ""};
inline constexpr TextKey kGlobalAuthUsername{"globalAuthUsername", ""};
inline constexpr TextKey kGlobalAuthPassword{"globalAuthPassword", ""};
inline constexpr BoolKey kUseSslForAllConnections{"useSslForAllConnections", false};
inline constexpr BoolKey kSslRequireValidServerCertificates{"sslRequireValidServerCertificates", true};
inline constexpr TextKey kSslTrustedServerCertificates{"sslTrustedServerCertificates", ""};
inline constexpr TextKey kSslClientCertificate{"sslClientCertificate", ""};
inline constexpr TextKey kSslClientCertificatePassword{"sslClientCertificatePassword", ""};
// Without it the subject of the client certificate.
inline constexpr TextKey kSslClientCertificateSubject{"sslClientCertificateSubject", ""};
inline constexpr DurationKey kDialTimeout{"dialTimeout", seconds(40), true};
inline constexpr DurationKey kDialWaitTimeout{"dialWaitTimeout", seconds(20), true};
inline constexpr TextKey kKrb5Principal{"krb5Principal", ""};
inline constexpr TextKey kKrb5Keytab{"krb5Keytab", ""};
inline constexpr TextKey kKrb5ConfigLocation{"krb5ConfigLocation", ""};
inline constexpr TextKey kGssapiServiceName{"gssapiServiceName", ""};
// Zero or less is a defined period: renewal stops.
inline constexpr DurationKey kKrb5RenewInterval{"krb5RenewInterval", hours(4), false};
inline constexpr TextKey kLogFile{"logFile", ""};
// Strict keys, parsed by ParseLogFileSizeBytes and ParseLogFileDurationHrs.
inline constexpr std::string_view kMaxLogFileSizeBytes = "maxLogFileSizeBytes";
inline constexpr std::string_view kMaxLogFileDurationHrs = "maxLogFileDurationHrs";
inline constexpr DurationKey kLogNetworkInterval{"logNetworkInterval", seconds(5), true};
// 0 posts every record on its own; the shipping worker counts a value below zero as 0.
inline constexpr IntKey kLogBatchSize{"logBatchSize", 10, INT64_MIN, kNoLimit};
inline constexpr BoolKey kEnableMunin{"enableMunin", true};
inline constexpr IntKey kMaxProfilingEntries{"maxProfilingEntries", 20, 0, kNoLimit};
inline constexpr DurationKey kDbStatsLatencyWarning{"dbStatsLatencyWarning", seconds(6), false};
// The default depends on the concurrency option: Settings::NumCompressors.
inline constexpr std::string_view kNumCompressors = "numCompressors";
// -1 is zlib's default level; the compression service refuses a level zlib does not have, which ends start-up.
inline constexpr IntKey kZlibCompressionLevel{"zlibCompressionLevel", -1, INT64_MIN, kNoLimit};
inline constexpr BoolKey kVexoLogging{"vexoLogging", false};
// On only for exactly "true": Settings::VexoStats.
inline constexpr std::string_view kVexoStats = "vexoStats";
inline constexpr BoolKey kHttpPprofEnabled{"httpPprofEnabled", false};
inline constexpr TextKey kHttpPprofHostAddress{"httpPprofHostAddress", "localhost:6060"};

}  // namespace settings_keys

struct Settings {
  std::map<std::string, std::string> rawSettings;
  CmdLineSettings CommandLineSettings;
  std::shared_ptr<components::GlobalStats> GlobalStats;
  components::ConsumerSettings ConsumerSettings;
  components::AgentParams AgentParams;
  std::shared_ptr<const CertificatePool> TrustedServerCertificates;
  std::shared_ptr<const CertificatePool> TrustedIngestionCertificates;
  std::shared_ptr<const components::ClientCertificate> ClientCertificate;
  std::string ClientCertificateSubject;
  std::shared_ptr<const components::ClientCertificate> ServerClientCertificate;
  std::optional<KerberosSettings> KrbSettings;

  // The raw value; an absent key reads as empty text.
  std::string Get(std::string_view key) const;

  // Empty gives def; a whole decimal number (optional sign, 64-bit range) gives that number; else def.
  int64_t Int(std::string_view key, int64_t def) const;
  // Empty gives def; a whole decimal number gives that many seconds; else a duration text ("1m30s", ".5h",
  // units ns, us, µs, μs, ms, s, m, h, optionally signed); anything else, an overflow included, gives def.
  vantrel::Duration Duration(std::string_view key, vantrel::Duration def) const;
  // Empty gives def; 1 t T TRUE true True give true; 0 f F FALSE false False give false; else def.
  bool Bool(std::string_view key, bool def) const;

  // The same rules with the key's default and its bounds.
  std::string Text(const TextKey& key) const;
  int64_t Int(const IntKey& key) const;
  vantrel::Duration Duration(const DurationKey& key) const;
  bool Bool(const BoolKey& key) const;

  // numCompressors: half the concurrency option (rounded down) and at least 2 when not set, malformed or negative.
  // Zero stays zero: the compression service refuses it and start-up ends, rather than hanging every consumer.
  int64_t NumCompressors(int64_t concurrency) const;
  // Whether the driver's connection counters are on: only for the value "true" exactly.
  bool VexoStats() const;
};

// The parse rules, over a text.
std::optional<int64_t> ParseSettingInt(std::string_view text);
std::optional<vantrel::Duration> ParseSettingDuration(std::string_view text);
std::optional<bool> ParseSettingBool(std::string_view text);

// The strict log-file limits: a decimal 64-bit integer of bytes, and a decimal number of hours cut to whole
// nanoseconds. Anything else (empty, NaN, infinite, out of range) is an error.
vantrel::Result<int64_t> ParseLogFileSizeBytes(std::string_view text);
vantrel::Result<vantrel::Duration> ParseLogFileDurationHrs(std::string_view text);

}  // namespace components
