// What tests of a collector kind share: a host record and settings for a fake database host, a session context on
// it made as a collector's holder makes one, the identity and consumer settings of posts, the texts of logged
// records, and a fixture that runs a collector in virtual time. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "monitoring-agent/components/link/conf.h"
#include "monitoring-agent/components/monitoring/collector_scheduling.h"
#include "monitoring-agent/components/sessions/context.h"
#include "monitoring-agent/components/sessions/holder.h"
#include "monitoring-agent/components/settings/agent_params.h"
#include "monitoring-agent/components/settings/log_level.h"
#include "monitoring-agent/components/settings/settings.h"
#include "tests/support/capturing_appender.h"
#include "tests/support/collector_fakes.h"
#include "tests/support/fake_db_server.h"
#include "tests/support/fake_server_link.h"
#include "tests/support/started.h"
#include "vantrel/errors.h"
#include "vantrel/logger.h"
#include "vexo/session.h"

namespace testsupport {

// The fake host as the configuration document names it, with the given intervals.
inline std::shared_ptr<components::Host> HostRecordOf(const FakeDbHost& fake, components::Intervals intervals = {}) {
  auto host = std::make_shared<components::Host>();
  host->Hostname = "127.0.0.1";
  host->Port = fake.Port();
  host->Intervals = std::make_shared<const components::Intervals>(intervals);
  return host;
}

inline std::shared_ptr<components::Settings> KindSettings() {
  auto settings = std::make_shared<components::Settings>();
  settings->rawSettings["dialTimeout"] = "60s";
  return settings;
}

// A context on a fresh session to the fake host: buildInfo and listCommands already asked.
inline components::SessionContextPtr ContextOn(const FakeDbHost& fake) {
  vexo::DialInfo info;
  info.Addrs = {fake.Address()};
  info.Timeout = std::chrono::seconds(60);
  auto [session, err] = vexo::Dial(info);
  EXPECT_EQ(err, nullptr) << err->Error();
  if (err) return nullptr;
  auto [context, contextErr] = components::GetSessionContext(session);
  EXPECT_EQ(contextErr, nullptr) << contextErr->Error();
  return context;
}

inline components::AgentParams PostingIdentity() {
  components::AgentParams params;
  params.GroupId = "group1";
  params.Key = "api-key";
  params.Hostname = "agent";
  params.FullHostname = "agent.example";
  params.Version = "6.0.0.381";
  params.SessionKey = "0123456789abcdef0123456789abcdef";
  return params;
}

inline components::ConsumerSettings PostingSettings() {
  return components::NewConsumerSettings(PostingIdentity(), "https://central.example/");
}

// A logger that keeps every record, whatever its level.
inline vantrel::Logger CapturingLogger(std::shared_ptr<CapturingAppender> appender, std::string prefix = "kind") {
  vantrel::Logger logger;
  logger.Prefix = std::move(prefix);
  logger.Appenders = {std::move(appender)};
  return logger;
}

// The message of an error without its call sites.
inline std::string MessageOf(const vantrel::Error& err) {
  if (auto stack = std::dynamic_pointer_cast<const vantrel::StackError>(err)) return stack->Message;
  return err ? err->Error() : "<no error>";
}

// "level message" of every record, in order.
inline std::vector<std::string> LeveledMessages(const CapturingAppender& appender) {
  std::vector<std::string> lines;
  for (const vantrel::LogPtr& record : appender.records()) {
    lines.push_back(std::string(vantrel::LevelName(record->Level)) + " " + record->Message());
  }
  return lines;
}

// The commands and queries a host received after the marker (a count of requests), as "database.command" and
// "query database.collection". A context's session keeps its connection, so no handshake comes between.
inline std::vector<std::string> CommandsSince(const FakeDbHost& fake, size_t marker) {
  std::vector<std::string> names;
  const std::vector<FakeRequest> requests = fake.Requests();
  for (size_t i = marker; i < requests.size(); ++i) {
    const FakeRequest& request = requests[i];
    if (request.IsCommand()) names.push_back(request.database + "." + request.command);
    if (request.op == FakeRequest::Op::kQuery && !request.IsCommand()) {
      names.push_back("query " + request.database + "." + request.collection);
    }
  }
  return names;
}

// A collector of one kind on a fake database host, timed by a fake clock and posting to a recording server link,
// with debug records on. A test opens the holder, makes collector_ from it, and moves time with NextCollection;
// TearDown closes the collector, then the holder.
class KindCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override { components::SetLogLevel(static_cast<int32_t>(vantrel::Level::Debug)); }
  void TearDown() override {
    if (collector_) collector_->Close();
    if (holder_) holder_->Close();
    components::SetLogLevel(static_cast<int32_t>(vantrel::Level::Info));
  }

  void OpenHolder(const FakeServerPreset& preset, components::Intervals intervals) {
    host_.ActAs(preset);
    record_ = HostRecordOf(host_, intervals);
    holder_ = testsupport::Started(components::NewCopyingSessionHolder(record_, KindSettings()));
  }

  // Lets the timer fire once and waits until that collection has sent count more of the command and the collector
  // waits again.
  void NextCollection(const std::string& command, size_t count, vantrel::Duration by) {
    ASSERT_TRUE(clock_.AwaitBlocked(1));
    const size_t asked = host_.Commands(command).size();
    clock_.Advance(by);
    ASSERT_TRUE(host_.WaitForCommands(command, asked + count));
    ASSERT_TRUE(clock_.AwaitBlocked(1));
  }

  // "prefix message" of every record the server link received.
  std::vector<std::string> PrefixedMessages() const {
    std::vector<std::string> messages;
    for (const vantrel::LogPtr& record : server_->Appended()) messages.push_back(record->Prefix + " " + record->Message());
    return messages;
  }

  FakeDbServer fakeDb_;
  FakeDbHost& host_ = fakeDb_.AddHost();
  std::shared_ptr<components::Host> record_;
  std::shared_ptr<components::SessionHolder> holder_;
  std::shared_ptr<components::Collector> collector_;
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  vantrel::FakeClock& clock_ = OutlivingFakeClock();
};

}  // namespace testsupport
