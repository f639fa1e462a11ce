// The settings file through the built agent: every validation message, the fatal record that ends start-up
// with status 0, and the line format on standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "monitoring-agent/components/process/settings_reader.h"
#include "tests/support/agent_process.h"
#include "tests/support/test_certs.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AgentBinary;
using testsupport::AgentSandbox;
using testsupport::FinishedRun;

// An unused loopback address: the agent must stop before it would connect anywhere.
const std::string kBaseUrl = "http://127.0.0.1:9";

// Splits on newlines. A trailing newline adds no empty last line, while empty lines in between are
// kept. For example, "a\nb\n" gives {"a", "b"}, "a\n\nb" gives {"a", "", "b"}, and "" gives
// nothing.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Runs the agent on the settings lines and checks the one fatal record; the error's first line.
std::string FatalCause(const AgentSandbox& sandbox, const std::vector<std::string>& settings) {
  sandbox.WriteSettings(settings);
  const FinishedRun run = testsupport::RunToEnd(AgentBinary(), {"-conf", sandbox.SettingsPath()});
  // A fatal settings error still ends the agent with status 0, and nothing goes to standard
  // output.
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "");
  std::vector<std::string> lines = Lines(run.Err);
  // Settings lines without "=" are reported before anything is logged.
  while (!lines.empty() && lines.front().starts_with("Did not find delimiter")) lines.erase(lines.begin());
  EXPECT_GE(lines.size(), 2u) << run.Err;
  // Returns early so that lines[1] is never read out of range. The EXPECT above has already
  // recorded the failure.
  if (lines.size() < 2) return "";
  EXPECT_TRUE(testsupport::IsLogLine(lines[0])) << lines[0];
  EXPECT_NE(lines[0].find("] [agent.console.error] [monitoring-agent/main.cpp:main:"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("] Fatal: failure parsing settings file: `" + sandbox.SettingsPath() +
                                 "`. Agent shutting down."))
      << lines[0];
  size_t records = 0;
  for (const std::string& line : lines) records += testsupport::IsLogLine(line) ? 1 : 0;
  // Exactly one record, the fatal one. The remaining lines are the error text and its stack lines.
  EXPECT_EQ(records, 1u) << run.Err;
  return lines[1];
}

TEST(SettingsEndToEnd, AMissingFileEndsStartUpWithStatusZero) {
  AgentSandbox sandbox;
  // This file is never created, so reading it fails.
  const std::string path = sandbox.Dir() + "/missing.config";
  const FinishedRun run = testsupport::RunToEnd(AgentBinary(), {"-conf", path});
  EXPECT_EQ(run.Status, 0);
  const std::vector<std::string> lines = Lines(run.Err);
  ASSERT_GE(lines.size(), 3u) << run.Err;
  EXPECT_TRUE(lines[0].ends_with("] Fatal: failure parsing settings file: `" + path + "`. Agent shutting down."))
      << lines[0];
  // The path appears three times: in backticks, and twice in the system-style "open <path>:
  // <message>" text.
  EXPECT_EQ(lines[1], "Error reading config file: `" + path + "`. Err: open " + path + ": No such file or directory");
  // The third line is a tab, "at", the settings reader's source file and a line number.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("\tat components/process/settings_reader\\.cpp:\\d+")))
      << lines[2];
}

TEST(SettingsEndToEnd, TheDefaultSettingsFileIsTheOneInTheWorkingDirectory) {
  // Running from /tmp with no -conf makes the agent look for its default file there. exec replaces
  // the shell, so the exit status is the agent's own.
  const FinishedRun run = testsupport::RunToEnd("/bin/sh", {"-c", "cd /tmp && exec " + AgentBinary()});
  EXPECT_EQ(run.Status, 0);
  // The file name is relative, which shows the default is resolved against the working directory.
  EXPECT_NE(run.Err.find("Error reading config file: `monitoring-agent.config`. Err: open monitoring-agent.config: "),
            std::string::npos)
      << run.Err;
}

TEST(SettingsEndToEnd, EveryValidationMessage) {
  AgentSandbox sandbox;
  const testsupport::TestCerts& certs = testsupport::GetTestCerts();
  const std::string path = sandbox.SettingsPath();
  // One path that does not exist, reused for every file-valued setting below.
  const std::string missing = sandbox.Dir() + "/missing";
  const std::string notFound = "open " + missing + ": No such file or directory";
  // A real file, used where a check needs only a file that exists.
  const std::string keytab = sandbox.WriteFile("agent.keytab", "keytab");
  // The three required properties. Each later case adds one setting to these so that the run
  // reaches a later check.
  const std::string required = "kzmBaseUrl=" + kBaseUrl + "\nkzmGroupId=group1\nkzmApiKey=key1";
  // Each case isolates one check. The first five show the order of the required checks (API key,
  // base URL, group id) and that the unreplaced placeholder counts as missing. Their group-id
  // message points to different documentation depending on whether the base URL is the hosted
  // domain.
  const struct {
    std::string settings;
    std::string cause;  // the whole first line of the error, or its start when it ends in "..."
  } cases[] = {
      {"kzmApiKey=\nkzmBaseUrl=" + kBaseUrl,
       "Required configuration property missing from `" + path +
           "`: `kzmApiKey`=``. Agent API keys can be found in the UI under Deployment -> Agents -> Agent API Keys."},
      {"kzmApiKey=k", "Required configuration property missing from `" + path + "`: `kzmBaseUrl`=``"},
      {"kzmApiKey=k\nkzmBaseUrl=@KZM_SERVER@",
       "Required configuration property missing from `" + path + "`: `kzmBaseUrl`=`@KZM_SERVER@`"},
      {"kzmApiKey=k\nkzmBaseUrl=" + kBaseUrl,
       "Required configuration property missing from `" + path +
           "`: `kzmGroupId`=``. This new property became a requirement in monitoring agent version 6.0.0. The "
           "appropriate value can be found in the UI under Settings. See " +
           std::string(components::kOnPremisesSettingsDocumentationUrl) + " for details."},
      {"kzmApiKey=k\nkzmBaseUrl=https://" + std::string(components::kHostedServiceDomain),
       "Required configuration property missing from `" + path +
           "`: `kzmGroupId`=``. This new property became a requirement in monitoring agent version 6.0.0. The "
           "appropriate value can be found in the UI under Settings. See " +
           std::string(components::kHostedSettingsDocumentationUrl) + " for details."},
      {required + "\nsslTrustedServerCertificates=" + missing,
       "SSL trusted server certificates file `" + missing + "` can not be read. Err: " + notFound},
      {required + "\nsslTrustedServerCertificates=" + certs.EmptyCaFile,
       "SSL trusted server certificates file `" + certs.EmptyCaFile + "` does not contain any valid certificates."},
      {required + "\nsslClientCertificate=" + missing,
       "SSL client certificate file `" + missing +
           "` for connections to quarndb instances can not be loaded. Err: " + notFound},
      {required + "\nsslClientCertificate=" + certs.ClientDes3Pem + "\nsslClientCertificatePassword=wrong",
       "Error loading SSL client certificate file `" + certs.ClientDes3Pem +
           "` for connections to quarndb instances. Err: Private key in SSL client certificate could not be "
           "decryptped. Err: ..."},
      {required + "\nsslServerClientCertificate=" + missing,
       "SSL client certificate file `" + missing +
           "` for connections to the server can not be loaded. Err: " + notFound},
      {required + "\nsslServerClientCertificate=" + certs.CaCert + "\nsslServerClientCertificatePassword=pw",
       "Error loading SSL client certificate file `" + certs.CaCert +
           "` for connections to the server. Err: Private key not found in SSL client certificate file"},
      {required + "\nsslTrustedKZMServerCertificate=" + missing,
       "SSL trusted ingestion certificates file `" + missing + "` can not be read. Err: " + notFound},
      {required + "\nsslTrustedKZMServerCertificate=" + certs.EmptyCaFile,
       "SSL trusted ingestion certificates file `" + certs.EmptyCaFile + "` does not contain any valid certificates."},
      {required + "\nkrb5Keytab=" + keytab,
       "Kerberos config setting `krb5Keytab` is set but `krb5Principal` is not. Either none or both should be "
       "configured."},
      {required + "\nkrb5Principal=agent@TEST.LOCAL",
       "Kerberos config setting `krb5Principal` is set but `krb5Keytab` is not. Either none or both should be "
       "configured."},
      {required + "\nkrb5ConfigLocation=" + keytab,
       "Kerberos config setting `krb5ConfigLocation` is set but `krb5Principal` and `krb5Keytab` are not. Either "
       "none or all should be configured."},
      {required + "\nkrb5Principal=agent@TEST.LOCAL\nkrb5Keytab=" + keytab + "\nkrb5ConfigLocation=" + missing,
       "Failure detecting kerberos config file exists at `" + missing + "`. Err: `" + notFound + "`"},
      {required + "\nkrb5Principal=agent@TEST.LOCAL\nkrb5Keytab=" + missing,
       "Failure detecting keytab exists at `" + missing + "`. Err: `" + notFound + "`"},
      {required + "\nlogFile=" + sandbox.Dir() + "/agent.log\nmaxLogFileSizeBytes=",
       "Failed to parse config setting `maxLogFileSizeBytes`. Err: `..."},
      {required + "\nlogFile=" + sandbox.Dir() + "/agent.log\nmaxLogFileDurationHrs=1h",
       "Failed to parse config setting `maxLogFileDurationHrs`. Err: `..."},
      {required + "\nlogFile=" + missing + "/agent.log",
       "Error initializing log file `" + missing + "/agent.log`.  Err: ..."},
      {required + "\nhttpProxy=http://proxy%zz.local:3128", "Invalid URL for httpProxy. Err: ..."},
  };
  for (const auto& c : cases) {
    // Each case is a single string with embedded newlines, written as the whole settings file for
    // one run of the agent.
    const std::string cause = FatalCause(sandbox, {c.settings});
    // A trailing "..." means prefix matching. The three dots are cut off, and the cause must start
    // with the rest. For example, "Invalid URL for httpProxy. Err: ..." only requires that text at
    // the start.
    if (c.cause.ends_with("...")) {
      EXPECT_TRUE(cause.starts_with(c.cause.substr(0, c.cause.size() - 3))) << cause << "\nexpected: " << c.cause;
    } else {
      EXPECT_EQ(cause, c.cause);
    }
  }
}

TEST(SettingsEndToEnd, ALineWithoutEqualsSignIsReportedAndSkipped) {
  AgentSandbox sandbox;
  // Two lines lack '='. A line starting with # gets no special treatment, and "kzmApiKey key1" is
  // skipped, which leaves the API key missing.
  const std::string cause =
      FatalCause(sandbox, {"  # a note without an equals sign", "kzmBaseUrl=" + kBaseUrl, "kzmApiKey key1"});
  EXPECT_TRUE(cause.starts_with("Required configuration property missing from `")) << cause;
  // Runs the agent a second time because FatalCause drops the delimiter warnings this test checks.
  const FinishedRun run = testsupport::RunToEnd(AgentBinary(), {"-conf", sandbox.SettingsPath()});
  // The warnings come in file order, ahead of the first record, whose line starts with "[".
  EXPECT_TRUE(
      run.Err.starts_with("Did not find delimiter `=` in line: `  # a note without an equals sign`\n"
                          "Did not find delimiter `=` in line: `kzmApiKey key1`\n["))
      << run.Err;
}

TEST(SettingsEndToEnd, ACompressionLevelZlibRefusesIsFatal) {
  AgentSandbox sandbox;
  std::vector<std::string> settings = AgentSandbox::RequiredSettings(kBaseUrl);
  // zlib accepts compression levels only up to 9, so 12 is refused when the compressor is created.
  settings.push_back("zlibCompressionLevel=12");
  sandbox.WriteSettings(settings);
  const FinishedRun run = testsupport::RunToEnd(AgentBinary(), {"-conf", sandbox.SettingsPath()});
  EXPECT_EQ(run.Status, 0);
  std::vector<std::string> lines = Lines(run.Err);
  std::vector<std::string> records;
  for (const std::string& line : lines) {
    if (testsupport::IsLogLine(line)) records.push_back(line);
  }
  // At least the start record and the fatal record.
  ASSERT_GE(records.size(), 2u) << run.Err;
  // This failure comes after start-up logging, so the first record is the start line, unlike
  // settings errors, where the fatal record is the only one.
  EXPECT_NE(records.front().find("] [agent.console.info] "), std::string::npos) << records.front();
  EXPECT_TRUE(
      records.front().ends_with("] Starting monitoring agent version 6.0.0.381 " + components::SourceRevision()))
      << records.front();
  // Logged through agent.error rather than agent.console.error, the logger used for settings
  // failures.
  EXPECT_NE(records.back().find("] [agent.error] [monitoring-agent/main.cpp:main:"), std::string::npos)
      << records.back();
  EXPECT_TRUE(records.back().ends_with("] Fatal: failure creating compressor service")) << records.back();
}

}  // namespace
