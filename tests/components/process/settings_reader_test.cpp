/*
 * These tests check readSettings, which parses a key=value agent config file and returns the
 * settings together with an error, and openLogFile, which opens the log file those settings name.
 * Each test writes agent.config into a new temporary directory. WriteSettings adds the three
 * required keys in front unless a test supplies its own required part. Several tables give more
 * than one bad setting at once, to show that the first failing check in readSettings' order
 * decides the message. MessageOf removes call sites from stack errors so that messages can be
 * compared exactly.
 */
#include "monitoring-agent/components/process/settings_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "monitoring-agent/components/process/command_line.h"
#include "monitoring-agent/components/process/global_stats.h"
#include "monitoring-agent/components/process/log_header.h"
#include "monitoring-agent/components/process/process_stats.h"
#include "monitoring-agent/components/settings/agent_params.h"
#include "tests/support/test_certs.h"

namespace components {
namespace {

namespace fs = std::filesystem;

// The message of a StackError without its call sites; any other error's text.
std::string MessageOf(const vantrel::Error& err) {
  // A null error prints as "<nil>", so an unexpected success shows up in the failed comparison
  // instead of crashing.
  if (!err) return "<nil>";
  // Only a StackError's Message is compared, which leaves out its call sites; any other error
  // gives its full text.
  if (auto stack = std::dynamic_pointer_cast<const vantrel::StackError>(err)) return stack->Message;
  return err->Error();
}

class SettingsReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/settings-reader-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/agent.config";
    // readSettings takes concurrency and proxy values from the recorded command line. An empty one
    // keeps values set by an earlier test, such as Concurrency 7, from reaching the next.
    RecordCommandLine(ParsedCommandLine{});
  }
  void TearDown() override {
    // Resets the stats flag after each test, so a vexoStats=true run does not carry over.
    SetVexoStats(false);
    fs::remove_all(dir_);
  }

  std::string WriteFile(const std::string& name, const std::string& contents) const {
    const std::string file = dir_ + "/" + name;
    // Binary mode writes the contents byte for byte, with no newline conversion.
    std::ofstream(file, std::ios::binary) << contents;
    return file;
  }

  // A settings file with the three required keys and the given further lines.
  void WriteSettings(const std::string& extra, const std::string& required =
                                                   "kzmBaseUrl=http://127.0.0.1:1\nkzmGroupId=group1\n"
                                                   "kzmApiKey=key1\n") const {
    // An empty required part, as IdentityAndUrls passes, leaves the file exactly as given.
    WriteFile("agent.config", required + extra);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(SettingsReaderTest, MissingFile) {
  auto [settings, err] = readSettings(path_);
  EXPECT_EQ(MessageOf(err),
            "Error reading config file: `" + path_ + "`. Err: open " + path_ + ": No such file or directory");
}

// The checks run in the order API key, base URL, group id, so the first missing key decides the
// message. The first case blanks the URL and group id, yet it reports the key. A base URL of "
// @KZM_SERVER@ " counts as missing and is shown trimmed. The group-id message links the hosted
// documentation only when the base URL is on the hosted domain.
TEST_F(SettingsReaderTest, RequiredSettingsInTheirOrder) {
  const std::string onPremises(kOnPremisesSettingsDocumentationUrl);
  const std::string hosted(kHostedSettingsDocumentationUrl);
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {"kzmBaseUrl=\nkzmGroupId=\n",
       "Required configuration property missing from `PATH`: `kzmApiKey`=``. Agent API "
       "keys can be found in the UI under Deployment -> Agents -> Agent API Keys."},
      {"kzmApiKey=k\n", "Required configuration property missing from `PATH`: `kzmBaseUrl`=``"},
      {"kzmApiKey=k\nkzmBaseUrl= @KZM_SERVER@ \n",
       "Required configuration property missing from `PATH`: `kzmBaseUrl`=`@KZM_SERVER@`"},
      {"kzmApiKey=k\nkzmBaseUrl=https://central.local\n",
       "Required configuration property missing from `PATH`: `kzmGroupId`=``. This new property became a requirement "
       "in monitoring agent version 6.0.0. The appropriate value can be found in the UI under Settings. See " +
           onPremises + " for details."},
      {"kzmApiKey=k\nkzmBaseUrl=https://api." + std::string(kHostedServiceDomain) + "/\n",
       "Required configuration property missing from `PATH`: `kzmGroupId`=``. This new property became a requirement "
       "in monitoring agent version 6.0.0. The appropriate value can be found in the UI under Settings. See " +
           hosted + " for details."},
  };
  for (const auto& c : cases) {
    WriteSettings("", c.file);
    auto [settings, err] = readSettings(path_);
    // regex_replace puts the real file path in place of every "PATH" in the expected text.
    EXPECT_EQ(MessageOf(err), std::regex_replace(c.message, std::regex("PATH"), path_)) << c.file;
  }
}

// Each case sets two files, where only the check that runs first may fail. Together the cases show
// the order: trusted server certificates, client certificate, server client certificate, then
// trusted ingestion certificates. An unreadable file and a file with no valid certificate give
// different messages.
TEST_F(SettingsReaderTest, CertificateFailuresInTheirOrder) {
  const testsupport::TestCerts& certs = testsupport::GetTestCerts();
  const std::string missing = dir_ + "/missing.pem";
  const std::string notFound = "open " + missing + ": No such file or directory";
  const struct {
    std::string lines;
    std::string message;
  } cases[] = {
      {"sslTrustedServerCertificates=" + missing + "\nsslClientCertificate=" + missing,
       "SSL trusted server certificates file `" + missing + "` can not be read. Err: " + notFound},
      {"sslTrustedServerCertificates=" + certs.EmptyCaFile,
       "SSL trusted server certificates file `" + certs.EmptyCaFile + "` does not contain any valid certificates."},
      {"sslClientCertificate=" + missing + "\nsslServerClientCertificate=" + missing,
       "SSL client certificate file `" + missing +
           "` for connections to quarndb instances can not be loaded. Err: " + notFound},
      {"sslClientCertificate=" + certs.ClientPkcs8Pem + "\nsslClientCertificatePassword=pw",
       "Error loading SSL client certificate file `" + certs.ClientPkcs8Pem +
           "` for connections to quarndb instances. Err: Private key in SSL client certificate could not be "
           "decryptped. Err: no DEK-Info header in block"},
      {"sslServerClientCertificate=" + missing + "\nsslTrustedKZMServerCertificate=" + missing,
       "SSL client certificate file `" + missing +
           "` for connections to the server can not be loaded. Err: " + notFound},
      {"sslServerClientCertificate=" + certs.CaCert,
       "Error loading SSL client certificate file `" + certs.CaCert +
           "` for connections to the server. Err: SSL client certificate can not be loaded."},
      {"sslTrustedKZMServerCertificate=" + missing,
       "SSL trusted ingestion certificates file `" + missing + "` can not be read. Err: " + notFound},
      {"sslTrustedKZMServerCertificate=" + certs.EmptyCaFile,
       "SSL trusted ingestion certificates file `" + certs.EmptyCaFile + "` does not contain any valid certificates."},
  };
  for (const auto& c : cases) {
    WriteSettings(c.lines + "\n");
    auto [settings, err] = readSettings(path_);
    // The client-certificate loader's own texts continue with details of the cause.
    EXPECT_TRUE(MessageOf(err).starts_with(c.message)) << MessageOf(err) << "\nexpected: " << c.message;
  }
}

// The principal and keytab must be set together, and a config location needs both of them. When
// both files are missing, the config file's existence is checked before the keytab's, as the
// fourth case shows.
TEST_F(SettingsReaderTest, KerberosChecksInTheirOrder) {
  const std::string keytab = WriteFile("agent.keytab", "keytab");
  const std::string config = WriteFile("krb5.conf", "[libdefaults]\n");
  const std::string missing = dir_ + "/missing";
  const std::string noneOrBoth = "Either none or both should be configured.";
  const struct {
    std::string lines;
    std::string message;
  } cases[] = {
      {"krb5Keytab=" + missing + "\nkrb5ConfigLocation=" + missing,
       "Kerberos config setting `krb5Keytab` is set but `krb5Principal` is not. " + noneOrBoth},
      {"krb5Principal=agent@TEST.LOCAL\ngssapiServiceName=quarndb",
       "Kerberos config setting `krb5Principal` is set but `krb5Keytab` is not. " + noneOrBoth},
      {"krb5ConfigLocation=" + config,
       "Kerberos config setting `krb5ConfigLocation` is set but `krb5Principal` and `krb5Keytab` are not. Either "
       "none or all should be configured."},
      {"krb5Principal=agent@TEST.LOCAL\nkrb5Keytab=" + missing + "\nkrb5ConfigLocation=" + missing,
       "Failure detecting kerberos config file exists at `" + missing + "`. Err: `open " + missing +
           ": No such file or directory`"},
      {"krb5Principal=agent@TEST.LOCAL\nkrb5Keytab=" + missing,
       "Failure detecting keytab exists at `" + missing + "`. Err: `open " + missing + ": No such file or directory`"},
  };
  for (const auto& c : cases) {
    WriteSettings(c.lines + "\n");
    auto [settings, err] = readSettings(path_);
    EXPECT_EQ(MessageOf(err), c.message) << c.lines;
  }

  WriteSettings("krb5Principal=agent@TEST.LOCAL\nkrb5Keytab=" + keytab + "\n");
  // KinitBin names a file that does not exist, so the kinit check fails. The error equals
  // NoKinitErr(), and its text names /usr/bin/kinit, not the path that was checked.
  auto [noKinit, err] = readSettings(path_, SettingsReaderSeams{.KinitBin = missing});
  EXPECT_EQ(err, NoKinitErr());
  EXPECT_EQ(err->Error(), "Failure detecting kinit exists at `/usr/bin/kinit`.");
}

// The kinit file only has to exist, so a bare shell line is enough. KinitBin in the result is
// still /usr/bin/kinit, not the checked path. A service name on its own leaves KrbSettings unset.
TEST_F(SettingsReaderTest, KerberosSettings) {
  const std::string keytab = WriteFile("agent.keytab", "keytab");
  const std::string config = WriteFile("krb5.conf", "[libdefaults]\n");
  const std::string kinit = WriteFile("kinit", "#!/bin/sh\n");

  WriteSettings("krb5Principal=agent@TEST.LOCAL\nkrb5Keytab=" + keytab + "\ngssapiServiceName=quarndb\n" +
                "krb5ConfigLocation=" + config + "\n");
  auto [settings, err] = readSettings(path_, SettingsReaderSeams{.KinitBin = kinit});
  ASSERT_EQ(err, nullptr) << err->Error();
  ASSERT_TRUE(settings.KrbSettings);
  EXPECT_EQ(settings.KrbSettings->Keytab, keytab);
  EXPECT_EQ(settings.KrbSettings->Principal, "agent@TEST.LOCAL");
  EXPECT_EQ(settings.KrbSettings->KinitBin, "/usr/bin/kinit");
  EXPECT_EQ(settings.KrbSettings->ServiceName, "quarndb");
  EXPECT_EQ(settings.KrbSettings->ConfigLocation, config);

  WriteSettings("gssapiServiceName=quarndb\n");
  auto [serviceOnly, serviceErr] = readSettings(path_);
  ASSERT_EQ(serviceErr, nullptr);
  EXPECT_FALSE(serviceOnly.KrbSettings);
}

TEST_F(SettingsReaderTest, IdentityAndUrls) {
  ParsedCommandLine commandLine;
  commandLine.Concurrency = 7;
  commandLine.HttpProxy = "http://proxy.local:3128";
  RecordCommandLine(commandLine);
  WriteSettings("kzmBaseUrl=http://central.local:8080//\nkzmApiKey = secret key \nkzmGroupId=g-1\n", "");

  auto [settings, err] = readSettings(path_);
  ASSERT_EQ(err, nullptr) << err->Error();
  const AgentParams& params = settings.AgentParams;
  EXPECT_EQ(params.Key, "secret key");
  EXPECT_EQ(params.GroupId, "g-1");
  EXPECT_EQ(params.Version, "6.0.0.381");
  EXPECT_EQ(params.SrcVersion, SourceRevision());
  EXPECT_EQ(params.RuntimeVersion, RuntimeVersionText());
  EXPECT_EQ(params.Hostname, getHostname());
  EXPECT_FALSE(params.FullHostname.empty());
  // A session key is 32 lowercase hex digits, and each readSettings call makes a new one, as the
  // second read below shows.
  EXPECT_TRUE(std::regex_match(params.SessionKey, std::regex("[0-9a-f]{32}"))) << params.SessionKey;
  EXPECT_EQ(params.NumCPUs, NumProcessors());
  EXPECT_EQ(params.MaxProcs, 7);
  EXPECT_EQ(settings.ConsumerSettings.AgentParams().SessionKey, params.SessionKey);
  EXPECT_TRUE(settings.ConsumerSettings.ConfUrl().starts_with("http://central.local:8080/conf/v5/g-1?am=true&ah="))
      << settings.ConsumerSettings.ConfUrl();
  EXPECT_EQ(std::get<std::string>(settings.CommandLineSettings.at("httpProxy")), "http://proxy.local:3128");
  EXPECT_EQ(std::get<int64_t>(settings.CommandLineSettings.at("concurrency")), 7);
  ASSERT_NE(settings.GlobalStats, nullptr);
  EXPECT_FALSE(settings.GlobalStats->vexoStats);
  EXPECT_FALSE(settings.KrbSettings);
  EXPECT_EQ(settings.ClientCertificateSubject, "");
  EXPECT_EQ(settings.TrustedServerCertificates, nullptr);

  auto [again, againErr] = readSettings(path_);
  ASSERT_EQ(againErr, nullptr);
  EXPECT_NE(again.AgentParams.SessionKey, params.SessionKey);
}

// Concurrency 0 makes MaxProcs equal to NumProcessors().
TEST_F(SettingsReaderTest, ZeroConcurrencyGivesTheProcessorCount) {
  ParsedCommandLine commandLine;
  commandLine.Concurrency = 0;
  RecordCommandLine(commandLine);
  WriteSettings("");
  auto [settings, err] = readSettings(path_);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(settings.AgentParams.MaxProcs, NumProcessors());
}

TEST_F(SettingsReaderTest, DriverCountersOnlyForExactlyTrue) {
  // Only the exact lowercase "true" turns the counters on; "True" leaves them off.
  for (const auto& [value, expected] : std::vector<std::pair<std::string, bool>>{{"True", false}, {"true", true}}) {
    WriteSettings("vexoStats=" + value + "\n");
    auto [settings, err] = readSettings(path_);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(settings.GlobalStats->vexoStats, expected) << value;
  }
}

// With no subject configured, the subject is read from the client certificate. In the second half,
// sslClientCertificateSubject sets it directly for a certificate loaded without a password.
TEST_F(SettingsReaderTest, CertificatesAndSubject) {
  const testsupport::TestCerts& certs = testsupport::GetTestCerts();
  WriteSettings("sslTrustedServerCertificates=" + certs.CaCert + "\nsslClientCertificate=" + certs.ClientAes256Pem +
                "\nsslClientCertificatePassword=" + certs.KeyPassword + "\nsslServerClientCertificate=" +
                certs.ClientEcPem + "\nsslTrustedKZMServerCertificate=" + certs.CaCert + "\n");
  auto [settings, err] = readSettings(path_);
  ASSERT_EQ(err, nullptr) << err->Error();
  ASSERT_NE(settings.TrustedServerCertificates, nullptr);
  EXPECT_EQ(settings.TrustedServerCertificates->DerCertificates.size(), 1u);
  ASSERT_NE(settings.TrustedIngestionCertificates, nullptr);
  ASSERT_NE(settings.ClientCertificate, nullptr);
  ASSERT_NE(settings.ServerClientCertificate, nullptr);
  EXPECT_EQ(settings.ClientCertificateSubject, certs.ClientSubject);

  WriteSettings("sslClientCertificate=" + certs.ClientPkcs8Pem + "\nsslClientCertificateSubject=CN=given\n");
  auto [given, givenErr] = readSettings(path_);
  ASSERT_EQ(givenErr, nullptr);
  EXPECT_EQ(given.ClientCertificateSubject, "CN=given");
}

// readSettings accepts empty or non-numeric size and duration values. openLogFile parses them
// strictly only when logFile is set. Without logFile it returns neither an appender nor an error.
// A log file in a directory that does not exist fails to open.
TEST_F(SettingsReaderTest, LogFileLimitsAreStrictOnlyWithALogFile) {
  const std::string logFile = dir_ + "/agent.log";
  const struct {
    std::string lines;
    std::string message;
  } cases[] = {
      {"maxLogFileSizeBytes=\nmaxLogFileDurationHrs=x\n", ""},
      {"logFile=" + logFile + "\nmaxLogFileSizeBytes=\n",
       "Failed to parse config setting `maxLogFileSizeBytes`. Err: `"},
      {"logFile=" + logFile + "\nmaxLogFileSizeBytes=12\nmaxLogFileDurationHrs=NaN\n",
       "Failed to parse config setting `maxLogFileDurationHrs`. Err: `"},
      {"logFile=" + dir_ + "/missing/agent.log\n",
       "Error initializing log file `" + dir_ + "/missing/agent.log`.  Err: "},
  };
  for (const auto& c : cases) {
    WriteSettings(c.lines);
    auto [settings, err] = readSettings(path_);
    ASSERT_EQ(err, nullptr);
    auto [appender, openErr] = openLogFile(settings);
    if (c.message.empty()) {
      EXPECT_EQ(openErr, nullptr);
      EXPECT_EQ(appender, nullptr);
    } else {
      EXPECT_TRUE(MessageOf(openErr).starts_with(c.message)) << MessageOf(openErr);
      EXPECT_EQ(appender, nullptr);
    }
  }
}

// An existing agent.log is renamed to agent.log.<timestamp>, and the new file starts with the
// header. The header has one line per LogHeaderKeys() entry plus three more; its first line ends
// with the agent version and its last with maxLogFileDurationHrs = 0.5.
TEST_F(SettingsReaderTest, LogFileRotatesAnExistingFileAndStartsWithTheHeader) {
  const std::string logFile = WriteFile("agent.log", "an earlier run\n");
  WriteSettings("logFile=" + logFile + "\nmaxLogFileDurationHrs=0.5\n");
  auto [settings, err] = readSettings(path_);
  ASSERT_EQ(err, nullptr);

  auto [appender, openErr] = openLogFile(settings);
  ASSERT_EQ(openErr, nullptr) << openErr->Error();
  ASSERT_NE(appender, nullptr);

  std::vector<std::string> rotated;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("agent.log.")) rotated.push_back(name);
  }
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_TRUE(std::regex_match(rotated[0], std::regex(R"(agent\.log\.\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d)")));
  std::ifstream in(logFile);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3 + LogHeaderKeys().size());
  EXPECT_TRUE(lines[0].ends_with("      AgentVersion = 6.0.0.381")) << lines[0];
  EXPECT_TRUE(lines.back().ends_with("maxLogFileDurationHrs = 0.5")) << lines.back();
}

TEST(SettingsDocumentation, UrlsArePlaceholdersOfOurOwn) {
  // The system's own domain under the reserved .example, and a path made only of the system's own words.
  const std::regex ownPlaceholder(
      R"(https://docs\.(cloud\.)?quarndb\.example(/(on-premises|monitoring-agent|settings))+)");
  for (std::string_view url : {kHostedSettingsDocumentationUrl, kOnPremisesSettingsDocumentationUrl}) {
    EXPECT_TRUE(std::regex_match(url.begin(), url.end(), ownPlaceholder)) << url;
  }
  EXPECT_TRUE(kHostedServiceDomain.ends_with(".example"));
  EXPECT_EQ(SettingsDocumentationUrl("https://ops.local"), kOnPremisesSettingsDocumentationUrl);
  EXPECT_EQ(SettingsDocumentationUrl("https://api.cloud.quarndb.example"), kHostedSettingsDocumentationUrl);
}

}  // namespace
}  // namespace components
