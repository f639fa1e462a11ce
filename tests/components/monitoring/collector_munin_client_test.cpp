/*
 * Tests the client side of the munin exchange against a fake node on a loopback socket. The client
 * dials under one deadline and reads a banner; Fetch and ConfigLabels then send "fetch X" or
 * "config X" and read reply lines until a lone dot or the end of the stream, and Close sends quit.
 * The cases cover line framing, the 65536-byte line bound, the 16777216-byte reply bound, UTF-8
 * repair, resets, refused and stalled connections, and host-name lookup. A FakeClock drives the
 * deadline, so blocking calls run on std::async threads while the test advances virtual time; a
 * last test repeats the exchange against an installed munin-node.
 */
#include "monitoring-agent/components/monitoring/collector_munin_client.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "tests/support/capturing_appender.h"
#include "tests/support/fake_munin_node.h"
#include "tests/support/munin_node.h"
#include "tests/support/test_resolver.h"

namespace components {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeMuninNode;
using After = FakeMuninNode::After;
using Lines = std::vector<std::string>;

// The loops below walk these in order, fetch then config for each, which is the order kSevenLines
// expects on the wire.
constexpr const char* kPlugins[] = {"cpu", "iostat", "iostat_ios"};

// The exchange the collector runs: banner, fetch and config of each plugin, quit.
const char* const kSevenLines =
    "fetch cpu\nconfig cpu\nfetch iostat\nconfig iostat\nfetch iostat_ios\nconfig iostat_ios\nquit\n";

class MuninClientTest : public ::testing::Test {
 protected:
  // Stops early if the fake node could not start listening; the capturing appender receives the
  // client's log lines so the dial message can be checked.
  void SetUp() override {
    ASSERT_TRUE(node_.Error().empty()) << node_.Error();
    logger_.Appenders = {appender_};
  }

  // An empty address means the fake node's own; a host name can be passed instead. The streamed
  // err->Error() is only evaluated when the expectation fails, so err is dereferenced only when it
  // is non-null.
  std::unique_ptr<MuninClient> Connect(const std::string& address = "") {
    auto [client, err] = NewMuninClient(address.empty() ? node_.Address() : address, kMuninTimeout, logger_, clock_);
    EXPECT_EQ(err, nullptr) << err->Error();
    return std::move(client);
  }

  // Runs work on another thread, so that the test can move virtual time while it waits.
  template <class F>
  auto Async(F work) {
    // std::launch::async guarantees a separate thread, so a call blocked on the virtual deadline
    // waits there while the test thread moves clock_.
    return std::async(std::launch::async, std::move(work));
  }

  FakeMuninNode node_;
  vantrel::FakeClock clock_;
  std::shared_ptr<testsupport::CapturingAppender> appender_ = std::make_shared<testsupport::CapturingAppender>();
  vantrel::Logger logger_;
};

// Config replies carry graph_title, label and type lines, but only the .label line is kept; fetch
// keeps every line and drops the lone-dot terminator.
TEST_F(MuninClientTest, CollectionWritesSevenLinesAndKeepsValuesAndLabels) {
  for (const std::string plugin : kPlugins) {
    node_.SetReply("fetch " + plugin, {plugin + "_a.value 1\n" + plugin + "_b.value 2\n.\n"});
    node_.SetReply("config " + plugin,
                   {"graph_title " + plugin + "\n" + plugin + "_a.label A\n" + plugin + "_a.type DERIVE\n.\n"});
  }
  std::unique_ptr<MuninClient> client = Connect();
  ASSERT_NE(client, nullptr);
  for (const std::string plugin : kPlugins) {
    auto [values, fetch_err] = client->Fetch(plugin);
    ASSERT_EQ(fetch_err, nullptr) << fetch_err->Error();
    EXPECT_EQ(values, (Lines{plugin + "_a.value 1", plugin + "_b.value 2"}));
    auto [labels, config_err] = client->ConfigLabels(plugin);
    ASSERT_EQ(config_err, nullptr) << config_err->Error();
    EXPECT_EQ(labels, Lines{plugin + "_a.label A"});
  }
  // Close sends quit and ends the connection; AwaitClosed then makes sure Received is complete
  // before it is read.
  EXPECT_EQ(client->Close(), nullptr);
  ASSERT_TRUE(node_.AwaitClosed(0));
  // The single connection's bytes arrive as one piece: the six commands followed by quit.
  EXPECT_EQ(node_.Received(), Lines{kSevenLines});
  // A second Close succeeds and does nothing more, while a Fetch after Close is refused with its
  // own message.
  EXPECT_EQ(client->Close(), nullptr);
  auto [after_close, err] = client->Fetch("cpu");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "munin connection is closed");
  // The only log line is the dial, showing the address and the 10s time-out.
  EXPECT_EQ(appender_->messages(),
            Lines{"Munin dialing tcp:" + node_.Address() + " with timeout 10s"});
}

TEST_F(MuninClientTest, RepliesAreFramedByLinesAndALoneDot) {
  struct Case {
    std::string reply;
    Lines fetched;
    Lines labels;
  };
  // Framing case by case: a CR right before LF is dropped; lines that are not exactly "." (such as
  // " ." and "..") are data; an empty line counts; of two CRs only the last is dropped; a lone "."
  // at once gives no lines. Config keeps any line containing ".label", even inside other text or
  // with no value.
  const std::vector<Case> cases = {
      {"a.value 1\r\nb.value 2\n.\n", {"a.value 1", "b.value 2"}, {}},
      {" .\n..\nx.value 3\n.\n", {" .", "..", "x.value 3"}, {}},
      {"\n.\n", {""}, {}},
      {"a.value 1\r\r\n.\r\n", {"a.value 1\r"}, {}},
      {".\n", {}, {}},
      {"graph_title T\nx.label X\nx.type GAUGE\n.\n", {"graph_title T", "x.label X", "x.type GAUGE"}, {"x.label X"}},
      {"y.info holds .label inside\ny.label\r\n.\n", {"y.info holds .label inside", "y.label"},
       {"y.info holds .label inside", "y.label"}},
  };
  // Each case dials anew with both replies set to the case's text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    node_.SetReply("fetch cpu", {c.reply});
    node_.SetReply("config cpu", {c.reply});
    std::unique_ptr<MuninClient> client = Connect();
    ASSERT_NE(client, nullptr);
    auto [fetched, fetch_err] = client->Fetch("cpu");
    ASSERT_EQ(fetch_err, nullptr) << fetch_err->Error();
    EXPECT_EQ(fetched, c.fetched);
    auto [labels, config_err] = client->ConfigLabels("cpu");
    ASSERT_EQ(config_err, nullptr) << config_err->Error();
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(client->Close(), nullptr);
  }
}

// The bound covers the line with its line feed, and a CR counts toward it; a last line cut by the
// end of the stream is judged as if the line feed were there.
TEST_F(MuninClientTest, LineHoldsAtMost65536BytesWithItsLineFeed) {
  struct Case {
    std::string name;
    std::string reply;
    bool fits;
  };
  // One byte below the bound, so adding a line feed makes exactly 65536.
  const std::string longest(65535, 'v');
  // Trace: 65535 + LF = 65536 fits, while 65536 + LF = 65537 fails. With a CR, 65534 + CR + LF =
  // 65536 fits and 65535 + CR + LF fails. With no LF at all, 65535 fits and 65536 fails.
  const std::vector<Case> cases = {
      {"65,535 bytes and a line feed", longest + "\n.\n", true},
      {"65,536 bytes and a line feed", longest + "v\n.\n", false},
      {"65,534 bytes, a carriage return and a line feed", longest.substr(1) + "\r\n.\n", true},
      {"65,535 bytes, a carriage return and a line feed", longest + "\r\n.\n", false},
      {"65,535 bytes at the end of the stream", longest, true},
      {"65,536 bytes at the end of the stream", longest + "v", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The node closes after the reply, so the end-of-stream cases end their line there instead of
    // at a lone dot.
    node_.SetReply("fetch cpu", {c.reply, After::kClose});
    std::unique_ptr<MuninClient> client = Connect();
    ASSERT_NE(client, nullptr);
    auto [lines, err] = client->Fetch("cpu");
    if (c.fits) {
      ASSERT_EQ(err, nullptr) << err->Error();
      ASSERT_EQ(lines.size(), 1u);
      // Only the first 65534 bytes are compared, because the CR case holds one byte fewer; no CR
      // may survive into the kept line.
      EXPECT_EQ(lines[0].substr(0, 65534), longest.substr(0, 65534));
      EXPECT_EQ(lines[0].find('\r'), std::string::npos);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Error(), "munin line longer than 65536 bytes");
      // A failed read hands back no partial lines.
      EXPECT_TRUE(lines.empty());
    }
    client->Close();
  }
}

TEST_F(MuninClientTest, EndlessOutputIsCutOff) {
  struct Case {
    After endless;
    std::string error;
  };
  // kEndlessBytes sends one line that never ends and trips the line bound; the other two keep
  // ending lines and trip the reply bound instead.
  const std::vector<Case> cases = {
      {After::kEndlessBytes, "munin line longer than 65536 bytes"},
      // Without the reply bound this would hold every line the node sends within the time-out.
      {After::kEndlessLines, "munin reply longer than 16777216 bytes"},
      // Empty lines cost the client far more than their one byte each: the bound counts what holding them costs.
      {After::kEndlessBlankLines, "munin reply longer than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // An empty reply, then the endless output.
    node_.SetReply("fetch cpu", {"", c.endless});
    std::unique_ptr<MuninClient> client = Connect();
    ASSERT_NE(client, nullptr);
    auto [lines, err] = client->Fetch("cpu");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), c.error);
    EXPECT_TRUE(lines.empty());
    client->Close();
  }
}

// A line feed is one byte on the wire but a whole line to hold: a reply of a million empty lines is a megabyte
// sent and would be tens of megabytes held, so the bound cuts it off although it ends well.
TEST_F(MuninClientTest, TheReplyBoundCountsWhatHoldingItsLinesCosts) {
  // 1 << 20 = 1,048,576 line feeds plus the terminator is just over a megabyte on the wire, far
  // below 16,777,216. The error therefore means each held empty line is charged about 16 bytes or
  // more (16,777,216 / 1,048,576).
  node_.SetReply("fetch cpu", {std::string(1 << 20, '\n') + ".\n"});
  std::unique_ptr<MuninClient> client = Connect();
  ASSERT_NE(client, nullptr);
  auto [lines, err] = client->Fetch("cpu");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "munin reply longer than 16777216 bytes");
  EXPECT_TRUE(lines.empty());
  client->Close();
}

TEST_F(MuninClientTest, NodeThatEndsTheStreamEarlyGivesShortRepliesWithoutError) {
  // The last line has no line feed and still counts; nothing is sent after the node has gone.
  node_.SetReply("fetch cpu", {"user.value 1\nsystem.value 2", After::kClose});
  std::unique_ptr<MuninClient> client = Connect();
  ASSERT_NE(client, nullptr);
  auto [values, fetch_err] = client->Fetch("cpu");
  ASSERT_EQ(fetch_err, nullptr) << fetch_err->Error();
  EXPECT_EQ(values, (Lines{"user.value 1", "system.value 2"}));
  // Once the node has gone, every later command returns no lines and no error instead of failing.
  for (const std::string plugin : kPlugins) {
    auto [labels, config_err] = client->ConfigLabels(plugin);
    EXPECT_EQ(config_err, nullptr);
    EXPECT_TRUE(labels.empty());
    if (plugin != "cpu") {
      auto [more, err] = client->Fetch(plugin);
      EXPECT_EQ(err, nullptr);
      EXPECT_TRUE(more.empty());
    }
  }
  EXPECT_EQ(client->Close(), nullptr);
  ASSERT_TRUE(node_.AwaitClosed(0));
  // Only the first command reached the node; nothing, not even quit at Close, is written after the
  // stream ended.
  EXPECT_EQ(node_.Received(), Lines{"fetch cpu\n"});
}

// As a node that refuses the agent's address does: a failed connection, not a node with nothing to say.
TEST_F(MuninClientTest, NodeThatClosesBeforeItsBannerFailsTheConnection) {
  // The node accepts the connection and closes it without sending a banner.
  node_.SetBanner({"", After::kClose});
  auto [client, err] = NewMuninClient(node_.Address(), kMuninTimeout, logger_, clock_);
  EXPECT_EQ(client, nullptr);
  ASSERT_NE(err, nullptr);
  auto* stack = dynamic_cast<const vantrel::StackError*>(err.get());
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->Message, "Failure reading munin banner from " + node_.Address() +
                                ". Err: munin node closed the connection before its banner");
  ASSERT_TRUE(node_.AwaitClosed(0));
  // One connection, on which the client wrote nothing before giving up.
  EXPECT_EQ(node_.Received(), Lines{""});
}

// Zero bytes, bytes that are never UTF-8 and cut sequences become U+FFFD; valid text stays as sent.
TEST_F(MuninClientTest, LinesAreMadeValidUtf8) {
  // The replacement character's bytes, expected in place of each bad sequence.
  const std::string fffd = "\xEF\xBF\xBD";
  using namespace std::string_literals;
  // The s suffix makes a std::string literal, so the embedded NUL stays in the text instead of
  // ending it.
  node_.SetReply("fetch cpu", {"user.value 1\nnul\0.value 2\r\nff\xFF.value 3\ncut\xE2\x82.value 4\n"
                               "r\xC3\xA9seau.value 5\n\xC0\xAF.value 6\n.\n"s});
  // graph_title has no .label and is dropped whatever its bytes; the label line gets its bad byte
  // replaced and keeps its valid sequence as sent.
  node_.SetReply("config cpu", {"graph_title \xFE\nff\xFF.label \xF0\x9F\x92\xBE\n.\n"});
  std::unique_ptr<MuninClient> client = Connect();
  ASSERT_NE(client, nullptr);
  auto [values, fetch_err] = client->Fetch("cpu");
  ASSERT_EQ(fetch_err, nullptr) << fetch_err->Error();
  // Trace: the NUL becomes one replacement, and the CR before LF is still dropped; the lone bad
  // byte becomes one; the cut sequence becomes a single one; the fifth line's valid text is
  // untouched; each of the two bytes before .value 6 becomes its own replacement.
  EXPECT_EQ(values, (Lines{"user.value 1", "nul" + fffd + ".value 2", "ff" + fffd + ".value 3",
                           "cut" + fffd + ".value 4", "r\xC3\xA9seau.value 5", fffd + fffd + ".value 6"}));
  auto [labels, config_err] = client->ConfigLabels("cpu");
  ASSERT_EQ(config_err, nullptr) << config_err->Error();
  EXPECT_EQ(labels, (Lines{"ff" + fffd + ".label \xF0\x9F\x92\xBE"}));
  EXPECT_EQ(client->Close(), nullptr);
}

TEST_F(MuninClientTest, ResetConnectionFailsTheReadAndCloseStillCloses) {
  // The node resets the connection instead of answering.
  node_.SetReply("fetch cpu", {"", After::kReset});
  std::unique_ptr<MuninClient> client = Connect();
  ASSERT_NE(client, nullptr);
  auto [values, fetch_err] = client->Fetch("cpu");
  ASSERT_NE(fetch_err, nullptr);
  EXPECT_EQ(fetch_err->Error(), "read: Connection reset by peer");
  // Close still tries to write quit and reports that write's failure; later Close calls return
  // nullptr.
  vantrel::Error close_err = client->Close();
  ASSERT_NE(close_err, nullptr);
  EXPECT_EQ(close_err->Error(), "write: Broken pipe");
  EXPECT_EQ(client->Close(), nullptr);
}

// The banner never comes, so the dial must fail at exactly 10s of virtual time and not before.
TEST_F(MuninClientTest, StalledBannerEndsAtTheTimeOutInVirtualTime) {
  node_.SetBanner({"", After::kStall});
  auto pending = Async([&] { return NewMuninClient(node_.Address(), kMuninTimeout, logger_, clock_); });
  // Waits until the node has accepted connection 0, so the client's deadline is already set before
  // time moves.
  ASSERT_TRUE(node_.AwaitReceived(0, ""));
  clock_.Advance(9900ms);
  // wait_for counts real time: 100ms of waiting only shows that the dial is still pending at 9.9s
  // of virtual time.
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  clock_.Advance(100ms);
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto [client, err] = pending.get();
  EXPECT_EQ(client, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->TypeName(), "StackError");
  auto* stack = dynamic_cast<const vantrel::StackError*>(err.get());
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->Message, "Failure reading munin banner from " + node_.Address() + ". Err: read timed out");
  // The error carries a non-empty stack trace.
  EXPECT_FALSE(stack->Stacktrace.empty());
  ASSERT_TRUE(node_.AwaitClosed(0));
}

// Trace of the single deadline: 6s pass before fetch and 3s after it, 9s in all. Config then
// stalls, and 1s more reaches 10s from the dial, so config times out after only 1s of its own.
TEST_F(MuninClientTest, OneDeadlineCoversTheWholeExchange) {
  node_.SetReply("fetch cpu", {"user.value 1\n.\n"});
  node_.SetReply("config cpu", {"", After::kStall});
  std::unique_ptr<MuninClient> client = Connect();
  ASSERT_NE(client, nullptr);
  clock_.Advance(6s);
  auto [values, fetch_err] = client->Fetch("cpu");
  ASSERT_EQ(fetch_err, nullptr) << fetch_err->Error();
  clock_.Advance(3s);
  auto pending = Async([&] { return client->ConfigLabels("cpu"); });
  // Makes sure config was sent before the last second passes.
  ASSERT_TRUE(node_.AwaitReceived(0, "config cpu\n"));
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  // Ten seconds after the dial began, not after the command.
  clock_.Advance(1s);
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto [labels, err] = pending.get();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "read timed out");
  client->Close();
}

// A refused dial reports the address, the time-out and the cause; once the node is up again, a new
// dial succeeds.
TEST_F(MuninClientTest, NodeThatIsDownFailsTheDialAndServesOnceBack) {
  node_.SetDown(true);
  auto [down_client, err] = NewMuninClient(node_.Address(), kMuninTimeout, logger_, clock_);
  EXPECT_EQ(down_client, nullptr);
  ASSERT_NE(err, nullptr);
  auto* stack = dynamic_cast<const vantrel::StackError*>(err.get());
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->Message,
            "Failed connection to munin at " + node_.Address() + " within 10s. Err: Connection refused");

  node_.SetDown(false);
  node_.SetReply("fetch cpu", {"user.value 1\n.\n"});
  std::unique_ptr<MuninClient> client = Connect();
  ASSERT_NE(client, nullptr);
  // .value takes the Result's value part; the error is not checked here.
  EXPECT_EQ(client->Fetch("cpu").value, Lines{"user.value 1"});
  EXPECT_EQ(client->Close(), nullptr);
}

TEST_F(MuninClientTest, HostNameIsResolvedWithinTheDeadline) {
  testsupport::TestResolver resolver("127.0.0.1 munin.test\n");
  ASSERT_TRUE(resolver.Error().empty()) << resolver.Error();
  node_.SetReply("fetch cpu", {"user.value 1\n.\n"});
  std::unique_ptr<MuninClient> client = Connect("munin.test:" + std::to_string(node_.Port()));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Fetch("cpu").value, Lines{"user.value 1"});
  client->Close();

  // The DNS fake now answers nothing, so the lookup hangs.
  resolver.Dns().SetMode(testsupport::FakeDnsServer::Mode::kSilent);
  auto pending = Async([&] { return NewMuninClient("stalled.test:4949", kMuninTimeout, logger_, clock_); });
  // Waits for the question so the 10s deadline is already running when time moves; the lookup is
  // bound by the same deadline as the connection.
  ASSERT_TRUE(resolver.Dns().AwaitQuestions(1));
  clock_.Advance(10s);
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto [stalled, err] = pending.get();
  EXPECT_EQ(stalled, nullptr);
  ASSERT_NE(err, nullptr);
  auto* stack = dynamic_cast<const vantrel::StackError*>(err.get());
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->Message, "Failed connection to munin at stalled.test:4949 within 10s. Err: lookup stalled.test: timed out");
}

// Runs only where munin-node is installed and skips otherwise; values are checked for cpu alone,
// and labels for every plugin.
TEST(MuninClientRealNodeTest, FetchesValuesAndLabelsOfEveryPlugin) {
  const testsupport::MuninNode& node = testsupport::GetMuninNode();
  if (!node.Installed) GTEST_SKIP() << node.SkipReason;
  ASSERT_TRUE(node.Error.empty()) << node.Error;
  vantrel::Logger logger;
  auto [client, err] = NewMuninClient(node.Address, kMuninTimeout, logger);
  ASSERT_EQ(err, nullptr) << err->Error();
  for (const std::string plugin : kPlugins) {
    SCOPED_TRACE(plugin);
    auto [values, fetch_err] = client->Fetch(plugin);
    ASSERT_EQ(fetch_err, nullptr) << fetch_err->Error();
    if (plugin == "cpu") {
      ASSERT_FALSE(values.empty());
      for (const std::string& line : values) EXPECT_NE(line.find(".value "), std::string::npos) << line;
    }
    auto [labels, config_err] = client->ConfigLabels(plugin);
    ASSERT_EQ(config_err, nullptr) << config_err->Error();
    ASSERT_FALSE(labels.empty());
    for (const std::string& line : labels) EXPECT_NE(line.find(".label"), std::string::npos) << line;
  }
  EXPECT_EQ(client->Close(), nullptr);
}

}  // namespace
}  // namespace components
