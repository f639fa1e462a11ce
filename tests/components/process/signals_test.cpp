/*
 * These tests check two signal handlers. rotateLogFile logs that SIGUSR1 arrived and rotates a
 * vantrel file appender. logOutSession sends a DELETE to the session's logout URL before shutdown.
 * The rotation tests use a real appender in a temporary directory. The logout tests run against a
 * FakeCentralServer started in SetUp, with consumer settings built from fixed agent params that
 * point at it. CapturingAppender records each log entry, so the tests can check messages and
 * levels.
 */
#include "monitoring-agent/components/process/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/settings/agent_params.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/fake_central_server.h"
#include "tests/support/files.h"

namespace components {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturingAppender;
using testsupport::ReadFile;
using vantrel::Level;

// The prefix shows in written lines as "[test.info]", which the rotation test looks for.
vantrel::Logger LoggerOver(vantrel::AppenderPtr appender) {
  vantrel::Logger logger;
  logger.Prefix = "test";
  logger.Appenders = {std::move(appender)};
  return logger;
}

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/signals-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

TEST_F(RotationTest, TheRotationLineGoesIntoTheOldFile) {
  auto [appender, err] = vantrel::NewWithStringWriter(
      dir_ + "/agent.log", 0, vantrel::Duration(0), 0, true, [] { return std::vector<std::string>{"header"}; },
      nullptr);
  ASSERT_EQ(err, nullptr);

  // The logger writes to the appender being rotated, so where the rotation message lands shows
  // whether it is logged before or after the switch.
  rotateLogFile(LoggerOver(appender), *appender);

  std::vector<std::string> rotated;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    if (entry.path().filename().string().starts_with("agent.log.")) rotated.push_back(entry.path());
  }
  ASSERT_EQ(rotated.size(), 1u);
  const std::string old = ReadFile(rotated[0]);
  EXPECT_NE(old.find("] [test.info] ["), std::string::npos) << old;
  // The message is found in the renamed file and absent from the new one, which holds only the
  // header, so logging happens before the switch.
  EXPECT_NE(old.find("Received SIGUSR1. Rotating log file.\n"), std::string::npos) << old;
  const std::string current = ReadFile(dir_ + "/agent.log");
  EXPECT_NE(current.find("header"), std::string::npos);
  EXPECT_EQ(current.find("Received SIGUSR1"), std::string::npos) << current;
}

// The log directory is deleted after the appender has opened its file, so the rotation fails. The
// notice and the Error-level failure both go to a separate capturing logger.
TEST_F(RotationTest, AFailedRotationIsLogged) {
  const std::string logDir = dir_ + "/logs";
  std::filesystem::create_directory(logDir);
  auto [appender, err] =
      vantrel::NewWithStringWriter(logDir + "/agent.log", 0, vantrel::Duration(0), 0, true, nullptr, nullptr);
  ASSERT_EQ(err, nullptr);
  std::filesystem::remove_all(logDir);
  auto capture = std::make_shared<CapturingAppender>();

  rotateLogFile(LoggerOver(capture), *appender);

  const std::vector<CapturingAppender::Entry> entries = capture->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].record->Message(), "Received SIGUSR1. Rotating log file.");
  EXPECT_TRUE(entries[1].record->Message().starts_with("Failed to rotate log file.  Err="))
      << entries[1].record->Message();
  EXPECT_EQ(entries[1].record->Level, Level::Error);
}

class LogoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [server, err] = testsupport::FakeCentralServer::Start();
    ASSERT_EQ(err, nullptr);
    server_ = std::move(server);
    AgentParams params;
    params.Key = "api-key";
    params.GroupId = "group1";
    params.Hostname = "agent-host";
    params.FullHostname = "agent-host.local";
    params.Version = std::string(kAgentVersion);
    // 32 hex digits, like a real session key; the failed-logout test checks that its leading half
    // never shows up in the warning.
    params.SessionKey = "0123456789abcdef0123456789abcdef";
    params.SrcVersion = SourceRevision();
    consumerSettings_ = NewConsumerSettings(params, server_->BaseUrl() + "/");
  }

  // Using kLogoutTimeLimit as the client timeout is what ends the hanging case. The client's own
  // logs go to a throwaway capture, so only logOutSession's records reach the test's appender.
  std::shared_ptr<HttpClient> Client() {
    HttpClientConfig config;
    config.Timeout = kLogoutTimeLimit;
    config.Logger = LoggerOver(std::make_shared<CapturingAppender>());
    auto [client, err] = HttpClient::New(config);
    EXPECT_EQ(err, nullptr);
    return client;
  }

  std::unique_ptr<testsupport::FakeCentralServer> server_;
  ConsumerSettings consumerSettings_;
  std::shared_ptr<CapturingAppender> capture_ = std::make_shared<CapturingAppender>();
};

// A 200 and a 500 answer give the same two messages, so the status does not change what is logged.
// Each run sends exactly one DELETE with no Authorization header and no body.
TEST_F(LogoutTest, OneDeleteWithoutCredentialsWhateverTheAnswer) {
  for (int status : {200, 500}) {
    server_->ClearRequests();
    server_->SetResponse("/conf/v5/group1/logout", testsupport::ScriptedResponse::WithStatus(status, "ignored"));
    auto capture = std::make_shared<CapturingAppender>();

    logOutSession(LoggerOver(capture), *Client(), consumerSettings_);

    const std::vector<testsupport::RecordedRequest> requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "DELETE");
    EXPECT_EQ(requests[0].Path, "/conf/v5/group1/logout");
    // Removing the base URL from LogoutUrl leaves the path and the query, which must match what
    // the server received.
    EXPECT_EQ("/conf/v5/group1/logout?" + requests[0].RawQuery,
              consumerSettings_.LogoutUrl().substr(server_->BaseUrl().size()));
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));
    EXPECT_EQ(requests[0].Body, "");
    EXPECT_EQ(capture->messages(),
              (std::vector<std::string>{"Caught shutdown. Logging out session.", "Logout complete. Shutting down.."}))
        << status;
  }
}

// Nothing listens on the closed port, so the DELETE fails. The warning must name neither the
// logout query nor the session key.
TEST_F(LogoutTest, AFailedLogoutIsAWarningWithoutTheUrl) {
  ConsumerSettings unreachable = NewConsumerSettings(
      consumerSettings_.AgentParams(), "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()));

  logOutSession(LoggerOver(capture_), *Client(), unreachable);

  const std::vector<CapturingAppender::Entry> entries = capture_->entries();
  ASSERT_EQ(entries.size(), 2u);
  const std::string warning = entries[1].record->Message();
  EXPECT_EQ(entries[1].record->Level, Level::Warn);
  EXPECT_TRUE(warning.starts_with("Failed to logout agent. Err: `Op: Delete Err: ")) << warning;
  EXPECT_TRUE(warning.ends_with("`")) << warning;
  EXPECT_EQ(warning.find("logout?"), std::string::npos) << warning;
  EXPECT_EQ(warning.find("0123456789abcdef"), std::string::npos) << warning;
}

TEST_F(LogoutTest, AnAnswerThatNeverComesEndsAtTheTimeLimit) {
  server_->SetResponse("/conf/v5/group1/logout", testsupport::ScriptedResponse::Hanging());
  // Built before the clock starts: loading the trust store is slow under the sanitizers and is not the log-out's.
  const std::shared_ptr<HttpClient> client = Client();
  const auto start = std::chrono::steady_clock::now();

  logOutSession(LoggerOver(capture_), *client, consumerSettings_);

  // A hanging answer must be abandoned at the client's time limit, well within 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const std::vector<std::string> messages = capture_->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[1].starts_with("Failed to logout agent. Err: `Op: Delete Err: ")) << messages[1];
}

}  // namespace
}  // namespace components
