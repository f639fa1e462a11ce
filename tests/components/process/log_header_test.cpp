#include "monitoring-agent/components/process/log_header.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "monitoring-agent/components/settings/agent_params.h"
#include "tests/support/scoped_environment.h"

namespace components {
namespace {

// Starts without MANAGED_AGENT and puts it back after each test.
class LogHeader : public testing::Test {
 protected:
  void SetUp() override { environment_.Unset("MANAGED_AGENT"); }

  testsupport::ScopedEnvironment environment_;
};

const std::vector<std::string> kHeaderKeys = {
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

// The name right-aligned in 18 characters.
std::string Line(const std::string& name, const std::string& value) {
  return std::string(name.size() < 18 ? 18 - name.size() : 0, ' ') + name + " = " + value;
}

TEST_F(LogHeader, WritesVersionRevisionManagedFlagAndEveryKeyInOrder) {
  std::map<std::string, std::string> raw = {{"enableMunin", "false"}, {"logFile", "/var/log/agent.log"},
                                            {"httpProxy", ""}, {"unlistedKey", "x"}};
  const std::vector<std::string> lines = makeLogHeaderFn(raw)();

  std::vector<std::string> expected = {"      AgentVersion = 6.0.0.381",
                                       "     GitCommitHash = " + SourceRevision(), "      ManagedAgent = false"};
  for (const std::string& key : kHeaderKeys) {
    const auto it = raw.find(key);
    expected.push_back(Line(key, it == raw.end() ? "<unset>" : it->second));
  }
  EXPECT_EQ(lines, expected);
  ASSERT_EQ(lines.size(), 46u);
  EXPECT_EQ(lines[9], "disableLocksAndRecordStatsDataCollection = <unset>");
  EXPECT_EQ(lines[10], "       enableMunin = false");
  // Present with an empty value: nothing after "= ".
  EXPECT_EQ(lines[14], "         httpProxy = ");
}

TEST_F(LogHeader, RevisionIsFortyHexadecimalDigits) {
  EXPECT_EQ(SourceRevision().size(), 40u);
  EXPECT_EQ(SourceRevision().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(LogHeader, NoSecretReachesTheHeader) {
  const std::map<std::string, std::string> raw = {{"kzmApiKey", "SECRET-1"},
                                                  {"globalAuthPassword", "SECRET-2"},
                                                  {"sslClientCertificatePassword", "SECRET-3"},
                                                  {"sslServerClientCertificatePassword", "SECRET-4"},
                                                  {"httpProxy", "http://proxyuser:SECRET-5@proxy.test:3128"},
                                                  {"globalAuthUsername", "monitor"}};
  for (const std::string& line : makeLogHeaderFn(raw)()) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }
  EXPECT_EQ(makeLogHeaderFn(raw)()[14], "         httpProxy = http://proxyuser:xxxxx@proxy.test:3128");
}

TEST_F(LogHeader, ManagedFlagOnlyForExactlyTrueAndReadAtEachCall) {
  const vantrel::HeaderGenerator header = makeLogHeaderFn({});
  const auto managedLine = [&] { return header()[2]; };
  EXPECT_EQ(managedLine(), "      ManagedAgent = false");
  for (const char* value : {"TRUE", "1", "True", "", " true"}) {
    setenv("MANAGED_AGENT", value, 1);
    EXPECT_EQ(managedLine(), "      ManagedAgent = false") << value;
  }
  setenv("MANAGED_AGENT", "true", 1);
  EXPECT_EQ(managedLine(), "      ManagedAgent = true");
}

struct MaskCase {
  std::string url;
  std::string masked;
};

class ProxyPasswordMask : public testing::TestWithParam<MaskCase> {};

TEST_P(ProxyPasswordMask, HidesThePasswordAndKeepsTheRest) {
  EXPECT_EQ(MaskProxyPassword(GetParam().url), GetParam().masked);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyPasswordMask,
    testing::Values(MaskCase{"http://user:secret@proxy:3128", "http://user:xxxxx@proxy:3128"},
                    MaskCase{"https://user:p%40ss@proxy.test:8443/path?q=1",
                             "https://user:xxxxx@proxy.test:8443/path?q=1"},
                    MaskCase{"http://user:@proxy:3128", "http://user:xxxxx@proxy:3128"},
                    MaskCase{"user:secret@proxy:3128", "user:xxxxx@proxy:3128"},
                    MaskCase{"user:secret@proxy/?next=http://other", "user:xxxxx@proxy/?next=http://other"},
                    // Characters that end the host part still belong to the password.
                    MaskCase{"http://user:se/cr#et@proxy:3128", "http://user:xxxxx@proxy:3128"},
                    MaskCase{"http://user:a@b@proxy:3128", "http://user:xxxxx@proxy:3128"},
                    MaskCase{"socks5h://user:secret@proxy:1080", "socks5h://user:xxxxx@proxy:1080"},
                    MaskCase{"http://user@proxy:3128", "http://user@proxy:3128"},
                    MaskCase{"http://proxy:3128", "http://proxy:3128"},
                    MaskCase{"proxy:3128", "proxy:3128"},
                    MaskCase{"", ""}));

}  // namespace
}  // namespace components
