// Contexts: what a new context asks the server, how it names the server's commands, and the version comparison.
#include "monitoring-agent/components/sessions/context.h"

#include <gtest/gtest.h>

#include "tests/support/fake_db_server.h"
#include "vexo/session.h"

namespace components {
namespace {

using testsupport::FakeReply;

// Prefers a StackError's own Message, so tests compare the text set where the error was made
// rather than its Error() rendering; a null error reads "no error", so a message check on a
// success fails readably instead of dereferencing null.
std::string MessageOf(const vantrel::Error& err) {
  if (auto stack = std::dynamic_pointer_cast<const vantrel::StackError>(err)) return stack->Message;
  return err ? err->Error() : "no error";
}

// The commands a host received, the handshake left out.
std::vector<std::string> CommandsBesidesHandshake(const testsupport::FakeDbHost& host) {
  // Only command requests are kept, each prefixed with its database, so a command sent to the
  // wrong database shows as a mismatch: buildInfo sent to admin reads "admin.buildInfo".
  std::vector<std::string> names;
  for (const testsupport::FakeRequest& request : host.Requests()) {
    if (request.IsCommand() && request.command != "isMaster") names.push_back(request.database + "." + request.command);
  }
  return names;
}

// Each test gets a fresh fake server with a single host, so the request record a test checks holds
// only that test's traffic.
class SessionContextTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT lets the test go on with whatever Dial returned; the streamed
  // err->Error() is evaluated only when the check fails, so a null err is never dereferenced.
  vexo::SessionPtr Dial() {
    vexo::DialInfo info;
    info.Addrs = {host_.Address()};
    info.Timeout = std::chrono::seconds(60);
    auto [session, err] = vexo::Dial(info);
    EXPECT_EQ(err, nullptr) << err->Error();
    return session;
  }

  testsupport::FakeDbServer server_;
  // Members initialize in declaration order, so server_ exists before AddHost is called on it;
  // swapping these two declarations would call into an unconstructed server.
  testsupport::FakeDbHost& host_ = server_.AddHost();
};

TEST(VersionAtLeastTest, ComparesElementByElement) {
  struct Case {
    std::vector<int32_t> current;
    std::vector<int32_t> at_least;
    bool want;
  };
  // The table pins the rules: a current that is a strict prefix of at_least is lower ({2,5} vs
  // {2,5,5}), a longer one with an equal prefix is enough ({2,5,5,1}), an empty at_least is met by
  // anything, negatives compare as numbers ({2,6,0,-10} is below {2,6,0,0}), and elements compare
  // numerically, not as text ({10,0} beats {9,99,99}).
  const Case cases[] = {
      {{3, 0, 1}, {2, 5, 5}, true},
      {{2, 4, 9}, {2, 5, 5}, false},
      {{2, 5}, {2, 5, 5}, false},
      {{2, 5, 5}, {2, 5, 5}, true},
      {{2, 5, 5, 1}, {2, 5, 5}, true},
      {{3, 0, 1}, {}, true},
      {{}, {}, true},
      {{}, {2}, false},
      {{2, 6, 0, -10}, {2, 6, 0, 0}, false},
      {{2, 1, 1}, {2, 1, 2}, false},
      {{2, 7, 0}, {2, 7, 0}, true},
      {{10, 0}, {9, 99, 99}, true},
  };
  for (const Case& c : cases) {
    // Both arrays go into the failure message, since the loop index alone would not say which row
    // failed.
    EXPECT_EQ(VersionAtLeast(c.current, c.at_least), c.want)
        << ::testing::PrintToString(c.current) << " against " << ::testing::PrintToString(c.at_least);
  }
}

TEST_F(SessionContextTest, AsksBuildInfoThenListCommandsOnAdminAndNothingElse) {
  host_.SetBuildInfo("2.6.11", {2, 6, 11, 0});
  auto [context, err] = GetSessionContext(Dial());
  ASSERT_EQ(err, nullptr) << err->Error();
  // Comparing whole vectors checks order and count at once: buildInfo strictly before
  // listCommands, both on admin, each once, and no other command.
  EXPECT_EQ(CommandsBesidesHandshake(host_), (std::vector<std::string>{"admin.buildInfo", "admin.listCommands"}));
  // Both go as {name: int32 1}.
  for (const char* name : {"buildInfo", "listCommands"}) {
    ASSERT_EQ(host_.Commands(name).size(), 1u);
    // Encoded bytes are compared, so the value's BSON type matters: an int32 1 and a double 1
    // encode differently, and a command sent with any other type of 1 fails here.
    EXPECT_EQ(host_.Commands(name)[0].document.bytes(), (vexo::bson::Document{{name, int32_t{1}}}.Encode().value))
        << name;
  }
  EXPECT_EQ(context->BuildInfo().Version, "2.6.11");
  EXPECT_EQ(context->BuildInfo().VersionArray, (std::vector<int32_t>{2, 6, 11, 0}));
}

// Names match regardless of case across the whole name, including isMaster as the server lists it,
// but otherwise exactly: a one-letter-short prefix, the empty string and unlisted commands are all
// rejected.
TEST_F(SessionContextTest, KnowsTheServersCommandsInAnyCase) {
  host_.SetCommands({"replSetGetStatus", "isMaster", "getCmdLineOpts"});
  auto [context, err] = GetSessionContext(Dial());
  ASSERT_EQ(err, nullptr) << err->Error();
  for (const char* name : {"replSetGetStatus", "REPLSETGETSTATUS", "replsetgetstatus", "ReplSetGetStatus", "isMaster",
                           "ISMASTER", "ismaster", "getcmdlineopts"}) {
    EXPECT_TRUE(context->IsAvailableCommand(name)) << name;
  }
  for (const char* name : {"netstat", "replSetGetStatu", "", "getShardVersion"}) {
    EXPECT_FALSE(context->IsAvailableCommand(name)) << name;
  }
}

TEST_F(SessionContextTest, FailuresNameTheCommandAndLeaveTheSessionOpen) {
  struct Case {
    const char* failing;
    std::string message;
    std::vector<std::string> sent;
  };
  // Both cases share the server's text, showing the message is "Failure getting <command>. Err: "
  // plus the server's message, with the code 59 not included; a buildInfo failure stops before
  // listCommands is ever sent.
  const Case cases[] = {
      {"buildInfo", "Failure getting buildInfo. Err: no build info here", {"admin.buildInfo"}},
      {"listCommands",
       "Failure getting listCommands. Err: no build info here",
       {"admin.buildInfo", "admin.listCommands"}},
  };
  for (const Case& c : cases) {
    // host_ outlives the loop, so its record is cleared per case; otherwise the second case's sent
    // list would also hold the first case's commands.
    host_.ClearRequests();
    host_.QueueReply(c.failing, FakeReply::Failure("no build info here", 59));
    vexo::SessionPtr session = Dial();
    auto [context, err] = GetSessionContext(session);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(MessageOf(err), c.message);
    EXPECT_EQ(CommandsBesidesHandshake(host_), c.sent) << c.failing;
    vexo::bson::Document reply;
    // A ping on the same session after the failure shows GetSessionContext does not close the
    // session it was handed when it fails.
    EXPECT_EQ(session->Run("admin", "ping", &reply), nullptr) << c.failing;
  }
}

// The context is built on a copy, so closing it (twice, to show a repeated Close is harmless) ends
// the copy, whose ping then fails, while the root it was copied from still answers.
TEST_F(SessionContextTest, CloseEndsTheContextsSessionOnly) {
  vexo::SessionPtr root = Dial();
  auto [context, err] = GetSessionContext(root->Copy());
  ASSERT_EQ(err, nullptr) << err->Error();
  context->Close();
  context->Close();
  vexo::bson::Document reply;
  EXPECT_NE(context->GetSession()->Run("admin", "ping", &reply), nullptr);
  EXPECT_EQ(root->Run("admin", "ping", &reply), nullptr);
}

}  // namespace
}  // namespace components
