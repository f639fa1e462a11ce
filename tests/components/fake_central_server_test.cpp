// The fake central server and the body decoder that every end-to-end test of the server link relies on.
#include "tests/support/fake_central_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "monitoring-agent/components/link/http_client.h"
#include "tests/support/agent_process.h"
#include "tests/support/body_decoder.h"
#include "tests/support/request_summary.h"

// environ is declared here because the spawn below hands the test's own environment to the child;
// POSIX defines the variable but no header included here declares it.
extern char** environ;

namespace testsupport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The bound for waiting on the server's record and on the child's output, the same ten seconds
// that each poll below waits.
constexpr std::chrono::seconds kWait(10);

// A raw client, for what libcurl would not send: several requests on one connection, chunked bodies.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connect returns 0 on success; a refused connection returns -1 and leaves connected_ false,
    // which is how the refusal test sees that nothing listens on the port.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  // Closing the descriptor ends the connection, which the server sees as the peer going away.
  ~RawClient() { close(fd_); }
  bool connected() const { return connected_; }

  // MSG_NOSIGNAL turns a write to a closed peer into a -1 return instead of SIGPIPE, which would
  // end the whole test binary. A short write also fails, since the whole buffer must go in one
  // call. ASSERT here returns only from Send, so callers go on after a failure.
  void Send(std::string_view data) {
    ASSERT_EQ(send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
  }

  // Reads until the text contains marker or the peer closes; "" on time-out.
  std::string ReadUntil(std::string_view marker) {
    std::string text;
    char buffer[4096];
    // The loop stops once marker appears anywhere in the text read so far, so the result can hold
    // bytes past it. Tests pass "never" as the marker to read until the peer closes.
    while (text.find(marker) == std::string::npos) {
      pollfd ready{fd_, POLLIN, 0};
      // Each wait is bounded by ten seconds. A time-out or poll error returns "" and throws away
      // any text already read, so "" does not by itself tell a close from a time-out.
      if (poll(&ready, 1, 10000) != 1) return "";
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      // n == 0 means the peer closed. The text gathered so far is returned, which is how reading
      // until close works.
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Start's error is checked as a non-fatal expectation, so the test goes on with whatever server
// Start returned.
std::unique_ptr<FakeCentralServer> StartServer() {
  auto [server, err] = FakeCentralServer::Start();
  EXPECT_EQ(err, nullptr);
  return std::move(server);
}

// A client for the plain-HTTP fake server with a ten-second time-out. .value drops any error from
// New.
std::shared_ptr<components::HttpClient> PlainClient() {
  components::HttpClientConfig config;
  config.Timeout = std::chrono::seconds(10);
  config.RequireValidServerCertificates = "false";
  return components::HttpClient::New(config).value;
}

// One document holding each element type the decoder handles. The inner array uses the decimal
// keys "0" and "1", as BSON arrays do.
TEST(BodyDecoderTest, PlainBodiesKeepEveryType) {
  const std::string body = BsonBuilder()
                               .Int32("lineno", 12)
                               .Int64("size", 12)
                               .DateMillis("created", 1500000000123)
                               .Double("ratio", 0.5)
                               .Bool("ok", true)
                               .String("msg", "hi")
                               .Null("nothing")
                               .Array("records", BsonBuilder().Int32("0", 1).String("1", "two").Finish())
                               .Finish();

  // The body starts directly with a BSON document and is not deflated, so its kind is Plain.
  auto [decoded, err] = DecodeBody(body);

  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(decoded.Kind, BodyKind::Plain);
  // Describe prints each element as key, type name and value, and prints arrays without their
  // keys.
  EXPECT_EQ(decoded.Document.Describe(),
            "{ \"lineno\": int32 12, \"size\": int64 12, \"created\": date 1500000000123, \"ratio\": double 0.5, "
            "\"ok\": bool true, \"msg\": string \"hi\", \"nothing\": null, \"records\": [ int32 1, string \"two\" ] }");
  // Path walks dot-separated keys, using array indices as keys, so "records.1" reaches the string
  // "two".
  EXPECT_EQ(decoded.Document.Path("records.1")->Data, "two");
  EXPECT_EQ(decoded.Document.Find("size")->Type, bsontype::kInt64);
}

// A body that is one deflate stream as a whole is inflated before parsing and reported as
// WholeCompressed.
TEST(BodyDecoderTest, WholeCompressedBodiesAreInflated) {
  const std::string document = BsonBuilder().String("hostname", "db1").Int32("port", 24500).Finish();

  auto [decoded, err] = DecodeBody(Deflate(document));

  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(decoded.Kind, BodyKind::WholeCompressed);
  EXPECT_EQ(decoded.Document.Path("port")->Int32(), 24500);
}

// Of three binaries, only the subtype-0 one whose bytes inflate to BSON is replaced by its
// document. The subtype-4 binary and the subtype-0 binary that is not zlib stay raw, with their
// bytes unchanged.
TEST(BodyDecoderTest, CompressedSectionsAreInflatedInPlace) {
  const std::string section = BsonBuilder().Int64("uptime", 99).Finish();
  const std::string body = BsonBuilder()
                               .Array("hosts", BsonBuilder()
                                                   .Document("0", BsonBuilder()
                                                                      .String("hostId", "h1")
                                                                      .Binary("status", 0, Deflate(section))
                                                                      .Binary("other", 4, "0123456789abcdef")
                                                                      .Binary("raw", 0, "not zlib")
                                                                      .Finish())
                                                   .Finish())
                               .Finish();

  auto [decoded, err] = DecodeBody(body);

  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(decoded.Kind, BodyKind::Plain);
  // Inflated marks the replaced binary, and the nested document is then reachable through the
  // binary's own key, as in "hosts.0.status.uptime".
  const BsonElement* status = decoded.Document.Path("hosts.0.status");
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->Inflated);
  EXPECT_EQ(decoded.Document.Path("hosts.0.status.uptime")->Int64(), 99);
  EXPECT_FALSE(decoded.Document.Path("hosts.0.other")->Inflated);
  EXPECT_FALSE(decoded.Document.Path("hosts.0.raw")->Inflated);
  EXPECT_EQ(decoded.Document.Path("hosts.0.raw")->Data, "not zlib");
}

// Every body in the list must fail: empty, too short for a length header, a wrong total length, a
// string running past its document, a trailing byte, a cut deflate stream, a byte after a deflate
// stream, and a stream that inflates to something that is not BSON.
TEST(BodyDecoderTest, MalformedBodiesAreErrors) {
  // good is 14 bytes: a 4-byte total length, 1 type byte, "a\0", a 4-byte string length, "b\0" and
  // the closing 0.
  const std::string good = BsonBuilder().String("a", "b").Finish();
  std::string bad_length = good;
  // The first byte of the little-endian total length becomes 0x7F, declaring 127 bytes for a
  // 14-byte document.
  bad_length[0] = 0x7F;
  // Offset 7 lies past the 4 length bytes, the type byte and "a\0". 0x40 declares a 64-byte string
  // where only 2 bytes remain.
  std::string overrun = good;
  overrun[7] = 0x40;  // the string's length
  const std::string compressed = Deflate(good);
  for (const std::string& body :
       {std::string(), std::string("abc"), bad_length, overrun, good + "x", compressed.substr(0, compressed.size() - 2),
        compressed + "x", Deflate("not bson at all")}) {
    // The body's size identifies the failing case, since the bodies may be binary.
    EXPECT_NE(DecodeBody(body).err, nullptr) << body.size();
  }
}

// A host section holding one part, as most kinds send it: {group: {key: {host, port, field: [part]}}}, the part
// compressed in a section or, as a decoded body reads, in its place.
enum class Part { Compressed, InPlace };
// Builds {group: {key: {host, port, field: [part]}}}. Compressed stores the part as a subtype-0
// binary of its deflated bytes, and InPlace stores it as a plain document. InPlace is the shape
// DecodeBody gives after inflating, so its size is the "decoded" size the summaries print.
std::string SectionedBody(std::string_view group, std::string_view key, std::string_view field,
                          const std::string& part, Part shape = Part::Compressed) {
  const std::string parts = shape == Part::Compressed ? BsonBuilder().Binary("0", 0, Deflate(part)).Finish()
                                                      : BsonBuilder().Document("0", part).Finish();
  return BsonBuilder()
      .Document(group, BsonBuilder()
                           .Document(key, BsonBuilder()
                                              .String("host", "127.0.0.1")
                                              .Int32("port", 24501)
                                              .Array(field, parts)
                                              .Finish())
                           .Finish())
      .Finish();
}

// A discovery-style body: one subdocument under "hosts" per key, each holding only a port, in the
// order the keys are given.
std::string Hosts(std::initializer_list<std::string_view> keys) {
  BsonBuilder hosts;
  for (const std::string_view key : keys) hosts.Document(key, BsonBuilder().Int32("port", 24501).Finish());
  return BsonBuilder().Document("hosts", hosts.Finish()).Finish();
}

// Each case gives a method, path and body and the exact summary line RequestSummary must print for
// it.
TEST(RequestSummaryTest, NamesTheKindTheHostsAndTheSizes) {
  // The 3000-byte padding makes the decoded status body large enough that its size is printed in
  // KiB with one decimal, while the small bodies are printed in bytes.
  const std::string status = BsonBuilder().String("padding", std::string(3000, 'x')).Finish();
  const std::string status_body = SectionedBody("hosts", "127.0.0.1:24501", "statuses", status);
  const std::string munin = BsonBuilder().String("host", "127.0.0.1").Finish();
  const std::string munin_body = SectionedBody("munin", "127.0.0.1:24501", "munins", munin);
  const std::string chunks = BsonBuilder().Int32("count", 300).Finish();
  const std::string chunks_body = SectionedBody("hosts", "127.0.0.1:24502", "shardChunkCounts", chunks);
  const std::string dbstats =
      BsonBuilder().Document("127.0.0.1:24501", BsonBuilder().String("host", "127.0.0.1").Finish()).Finish();
  const std::string discovery = Hosts({"127.0.0.1:24501", "127.0.0.1:24502"});
  // Five hosts: the summary names the first three and adds "+2 more".
  const std::string many = Hosts({"a:1", "b:2", "c:3", "d:4", "e:5"});
  const std::string records =
      BsonBuilder()
          .Array("records",
                 BsonBuilder().Document("0", BsonBuilder().Finish()).Document("1", BsonBuilder().Finish()).Finish())
          .Finish();
  const std::string one_record =
      BsonBuilder().Array("records", BsonBuilder().Document("0", BsonBuilder().Finish()).Finish()).Finish();
  // Formats a byte count as, for example, "37 B".
  auto size = [](const std::string& bytes) { return vantrel::Sprintf("%d B", bytes.size()); };

  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string line;
  };
  // The path picks the kind name, and the body supplies hosts and sizes. Bodies deflated whole
  // also show their inflated size. "abc" cannot be parsed, so the summary falls back to the full
  // path and "(not BSON)". An unknown path with no body prints only the method and path.
  const std::vector<Case> cases = {
      {"GET", "/conf/v5/g1", "", "GET conf\n"},
      {"DELETE", "/conf/v5/g1/logout", "", "DELETE logout\n"},
      {"POST", "/ping/v2/g1", discovery,
       "POST discovery-ping hosts=127.0.0.1:24501,127.0.0.1:24502 " + size(discovery) + "\n"},
      {"POST", "/ping/v2/g1", many, "POST discovery-ping hosts=a:1,b:2,c:3 +2 more " + size(many) + "\n"},
      {"POST", "/ping/v2/g1/metrics/status", status_body,
       vantrel::Sprintf("POST status-metrics host=127.0.0.1:24501 %s (%.1f KiB decoded)\n", size(status_body),
                        SectionedBody("hosts", "127.0.0.1:24501", "statuses", status, Part::InPlace).size() / 1024.0)},
      {"POST", "/ping/v2/g1/metrics/munin", munin_body,
       "POST munin host=127.0.0.1:24501 " + size(munin_body) + " (" +
           size(SectionedBody("munin", "127.0.0.1:24501", "munins", munin, Part::InPlace)) + " decoded)\n"},
      {"POST", "/ping/v2/g1/metrics/clusters/5f0c0ffee0ddba11cafe0001/shardchunks", chunks_body,
       "POST shard-chunks cluster=5f0c0ffee0ddba11cafe0001 host=127.0.0.1:24502 " + size(chunks_body) + " (" +
           size(SectionedBody("hosts", "127.0.0.1:24502", "shardChunkCounts", chunks, Part::InPlace)) + " decoded)\n"},
      {"POST", "/ping/v2/g1/dbstats", Deflate(dbstats),
       "POST dbstats host=127.0.0.1:24501 " + size(Deflate(dbstats)) + " (" + size(dbstats) + " decoded)\n"},
      {"POST", "/ping/v2/g1/listdatabases", Deflate(discovery),
       "POST list-databases hosts=127.0.0.1:24501,127.0.0.1:24502 " + size(Deflate(discovery)) + " (" +
           size(discovery) + " decoded)\n"},
      {"POST", "/ping/v2/g1/metrics/agent", chunks, "POST agent-stats " + size(chunks) + "\n"},
      {"POST", "/agentlog/v3/catch/g1", records, "POST agent-log 2 records " + size(records) + "\n"},
      {"POST", "/agentlog/v3/catch/g1", one_record, "POST agent-log 1 record " + size(one_record) + "\n"},
      {"POST", "/ping/v2/g1/metrics/clusters//shardchunks", "abc",
       "POST /ping/v2/g1/metrics/clusters//shardchunks 3 B (not BSON)\n"},
      {"POST", "/elsewhere", "", "POST /elsewhere\n"},
  };
  // These three kinds are named after the last path segment, except hostlogs, which is printed as
  // "host-logs".
  for (const std::string_view kind : {"hostlogs", "profiler", "top"}) {
    EXPECT_EQ(RequestKind("/ping/v2/g1/" + std::string(kind)), kind == "hostlogs" ? "host-logs" : kind);
  }
  for (const Case& c : cases) {
    RecordedRequest request;
    request.Method = c.method;
    request.Path = c.path;
    request.Body = c.body;
    // The path identifies which case failed.
    EXPECT_EQ(RequestSummary(request), c.line) << c.path;
  }
}

// Queued configuration documents are served in order, and the last one is repeated once the queue
// runs out. A 503 scripted for another path makes FetchConfBody return an error without touching
// the queue. The recorded Path and RawQuery split the target at '?' and keep neither the '?' nor
// the other half.
TEST(FakeCentralServerTest, ServesConfigurationDocumentsInOrderAndRepeatsTheLast) {
  auto server = StartServer();
  auto client = PlainClient();
  server->QueueConf({"first", "second"});
  server->SetResponse("/conf/v5/scripted", ScriptedResponse::WithStatus(503));

  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    bodies.push_back(components::FetchConfBody(*client, server->BaseUrl() + "/conf/v5/g?am=true", "g", "k").value);
  }
  EXPECT_THAT(bodies, ElementsAre("first", "second", "second"));
  EXPECT_NE(components::FetchConfBody(*client, server->BaseUrl() + "/conf/v5/scripted", "g", "k").err, nullptr);
  EXPECT_EQ(server->Requests()[0].RawQuery, "am=true");
  EXPECT_EQ(server->Requests()[0].Path, "/conf/v5/g");
}

// ReplaceConf drops the documents still queued, so "second" and "third" are never served and the
// replacement answers both later fetches.
TEST(FakeCentralServerTest, ReplacedDocumentAnswersEveryFetchFromTheNextOn) {
  auto server = StartServer();
  auto client = PlainClient();
  const std::string url = server->BaseUrl() + "/conf/v5/g?am=true";
  server->QueueConf({"first", "second", "third"});
  std::vector<std::string> bodies{components::FetchConfBody(*client, url, "g", "k").value};
  server->ReplaceConf("replaced");
  for (int i = 0; i < 2; ++i) bodies.push_back(components::FetchConfBody(*client, url, "g", "k").value);
  EXPECT_THAT(bodies, ElementsAre("first", "replaced", "replaced"));
}

// With KeepRequests(false), requests are not recorded but the observer still sees each one. The
// counter is atomic because the observer may run on a thread other than the test's.
TEST(FakeCentralServerTest, UnkeptRequestsStillReachTheObserver) {
  auto server = StartServer();
  auto client = PlainClient();
  std::atomic<int> observed{0};
  server->SetObserver([&](const RecordedRequest&) { ++observed; });
  server->KeepRequests(false);
  for (int i = 0; i < 3; ++i) components::FetchConfBody(*client, server->BaseUrl() + "/conf/v5/g", "g", "k");
  EXPECT_EQ(observed.load(), 3);
  EXPECT_TRUE(server->Requests().empty());
}

// One connection carries three requests. Queued responses for a path are used first, in order, and
// then the fixed response, even though the fixed one was set before the queue.
TEST(FakeCentralServerTest, QueuedResponsesComeFirstThenTheFixedOne) {
  auto server = StartServer();
  RawClient raw(server->Port());
  ASSERT_TRUE(raw.connected());
  server->SetResponse("/p", ScriptedResponse::WithStatus(201));
  server->QueueResponses("/p", {ScriptedResponse::WithStatus(500), ScriptedResponse::WithStatus(404)});

  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    raw.Send("GET /p HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = raw.ReadUntil("\r\n\r\n");
    // Only the status line of each answer is kept.
    lines.push_back(answer.substr(0, answer.find("\r\n")));
  }
  EXPECT_THAT(lines,
              ElementsAre("HTTP/1.1 500 Internal Server Error", "HTTP/1.1 404 Not Found", "HTTP/1.1 201 Created"));
}

// Two requests on one connection: the first sized by Content-Length, the second chunked.
// Connection: close makes the server close after its answer, so ReadUntil("never") returns when
// the connection closes.
TEST(FakeCentralServerTest, ReusedConnectionsShowInTheConnectionIds) {
  auto server = StartServer();
  RawClient raw(server->Port());
  ASSERT_TRUE(raw.connected());

  raw.Send("POST /a?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_THAT(raw.ReadUntil("\r\n\r\n"), HasSubstr("200 OK"));
  // The chunk sizes are hex: 3 then 2, with the ";ext=1" extension ignored, and 0 ends the body,
  // giving "abcde".
  raw.Send(
      "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n");
  EXPECT_THAT(raw.ReadUntil("never"), HasSubstr("Connection: close"));

  // The record is read only once it holds both requests, since the server may record a request
  // after answering it.
  ASSERT_TRUE(server->WaitForRequests(2, kWait));
  const std::vector<RecordedRequest> requests = server->Requests();
  EXPECT_EQ(requests[0].ConnectionId, requests[1].ConnectionId);
  EXPECT_EQ(requests[0].Body, "hello");
  EXPECT_EQ(requests[0].RawQuery, "x=1");
  EXPECT_EQ(requests[1].Body, "abcde");
  EXPECT_EQ(server->Connections(), 1u);
}

// An absolute-form target is recorded as sent in Target, while Path and RawQuery are split from it
// without the scheme and authority, the same as for an origin-form target.
TEST(FakeCentralServerTest, AbsoluteFormTargetsAreSplitLikeOriginForm) {
  auto server = StartServer();
  RawClient raw(server->Port());
  ASSERT_TRUE(raw.connected());

  raw.Send("GET http://central.example:8080/conf/v5/g?am=true&sk=1 HTTP/1.1\r\nHost: central.example\r\n\r\n");
  raw.ReadUntil("\r\n\r\n");

  ASSERT_TRUE(server->WaitForRequests(1, kWait));
  const RecordedRequest request = server->Requests()[0];
  EXPECT_EQ(request.Target, "http://central.example:8080/conf/v5/g?am=true&sk=1");
  EXPECT_EQ(request.Path, "/conf/v5/g");
  EXPECT_THAT(SplitQuery(request.RawQuery), ElementsAre(std::pair<std::string, std::string>("am", "true"),
                                                        std::pair<std::string, std::string>("sk", "1")));
}

// A hanging response never answers. Destroying the server must still end the open connection, and
// the client gets no bytes of an answer.
TEST(FakeCentralServerTest, StoppingEndsHungConnections) {
  auto server = StartServer();
  server->SetDefaultResponse(ScriptedResponse::Hanging());
  RawClient raw(server->Port());
  ASSERT_TRUE(raw.connected());
  raw.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waiting makes sure the request reached the hanging handler before the server is destroyed.
  ASSERT_TRUE(server->WaitForRequests(1, kWait));

  server.reset();

  EXPECT_EQ(raw.ReadUntil("never"), "");
}

// A delayed default response still arrives with its status. AgentLogRecords counts only records
// posted to the agent-log path, so the same batch posted to /ping adds nothing and two records are
// expected, not four.
TEST(FakeCentralServerTest, DelayedAnswersArriveAndAgentLogRecordsAreDecoded) {
  auto server = StartServer();
  ScriptedResponse delayed = ScriptedResponse::WithStatus(202);
  delayed.Delay = std::chrono::milliseconds(20);
  server->SetDefaultResponse(delayed);
  const std::string batch =
      BsonBuilder()
          .Array("records", BsonBuilder()
                                .Document("0", BsonBuilder().String("msg", "first").Int32("lineno", 7).Finish())
                                .Document("1", BsonBuilder().String("msg", "second").Finish())
                                .Finish())
          .Finish();
  auto client = PlainClient();

  ASSERT_EQ(components::PostBody(*client, server->BaseUrl() + "/agentlog/v3/catch/g?sk=1", "g", "k", batch), nullptr);
  ASSERT_EQ(components::PostBody(*client, server->BaseUrl() + "/ping/v2/g?sk=1", "g", "k", batch), nullptr);

  const std::vector<BsonDocument> records = server->AgentLogRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Find("msg")->Data, "first");
  EXPECT_EQ(records[0].Find("lineno")->Type, bsontype::kInt32);
  EXPECT_EQ(records[1].Find("msg")->Data, "second");
}

// Refusing keeps the port: nothing listens there meanwhile, and the server serves on it again afterwards.
TEST(FakeCentralServerTest, RefusingKeepsThePortUntilTheServerListensAgain) {
  auto server = StartServer();
  auto client = PlainClient();
  const std::string url = server->BaseUrl() + "/ping/v2/g";
  ASSERT_EQ(components::PostBody(*client, url, "g", "k", "1"), nullptr);

  // While refusing, libcurl reports a failed connect, and a raw connect to the same port is
  // refused too, so nothing listens there.
  server->Refuse(true);
  const vantrel::Error refused = components::PostBody(*client, url, "g", "k", "2");
  ASSERT_NE(refused, nullptr);
  EXPECT_THAT(refused->Error(), HasSubstr("Couldn't connect to server"));
  RawClient raw(server->Port());
  EXPECT_FALSE(raw.connected());

  // After Refuse(false) the same URL works again. The refused post was never recorded, so the
  // record holds the first and third posts only.
  server->Refuse(false);
  EXPECT_EQ(components::PostBody(*client, url, "g", "k", "3"), nullptr);
  const std::vector<RecordedRequest> requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Body, "3");
}

// RawBytes sends exactly those bytes and closes, so reading until close returns them and nothing
// else.
TEST(FakeCentralServerTest, RawAnswersAndAcceptDelays) {
  auto server = StartServer();
  server->SetResponse("/raw", ScriptedResponse::RawBytes("not an answer"));
  RawClient raw(server->Port());
  ASSERT_TRUE(raw.connected());
  raw.Send("GET /raw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(raw.ReadUntil("never"), "not an answer");

  // The connect succeeds at once, since the kernel completes it before the server accepts. The
  // answer, though, comes only after the 300 ms accept delay, which is what the elapsed time
  // checks.
  server->SetAcceptDelay(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  RawClient delayed(server->Port());
  ASSERT_TRUE(delayed.connected());
  delayed.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(delayed.ReadUntil("\r\n\r\n"), HasSubstr("200 OK"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// With no requests at all, WaitForRequests returns false once its 20 ms have passed.
TEST(FakeCentralServerTest, WaitForRequestsGivesUp) {
  auto server = StartServer();
  EXPECT_FALSE(server->WaitForRequests(1, std::chrono::milliseconds(20)));
}

// The standalone program: prints where it listens, serves the document of a JSON file, logs each request.
TEST(FakeCentralServerProgramTest, ServesAFileAndLogsRequests) {
  // AGENT_BINARY_DIR comes from the build. The test is skipped when the program has not been
  // built.
  const std::string program = std::string(AGENT_BINARY_DIR) + "/tests/fake_central_server";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " not built";
  // mkdtemp replaces the X's in place, so dir_template then names the created directory, which is
  // removed at the end.
  char dir_template[] = "/tmp/fake-central-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string conf = std::string(dir_template) + "/conf.json";
  std::ofstream(conf) << R"({"options": {"collectionInterval": 5000}, "registry": {}})";

  // The child's stdout is dup'ed onto the pipe's write end, and the child closes the read end. The
  // parent closes its write end at 442, so a read returns 0 once the child exits.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {program, "--conf", conf};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  std::string output;
  // Returns false on ten seconds without data or on end of file, and keeps everything read so far
  // in output for the failure messages.
  auto read_until = [&](std::string_view marker) {
    char buffer[4096];
    while (output.find(marker) == std::string::npos) {
      pollfd ready{out[0], POLLIN, 0};
      if (poll(&ready, 1, 10000) != 1) return false;
      const ssize_t n = read(out[0], buffer, sizeof(buffer));
      if (n <= 0) return false;
      output.append(buffer, static_cast<size_t>(n));
    }
    return true;
  };
  // The first line announces the listening URL. If it does not, base_url stays empty, the fetch
  // fails, and the assertions after cleanup report it.
  const bool listening = read_until("\n");
  const std::string prefix = "fake central server listening on ";
  std::string base_url;
  if (listening && output.starts_with(prefix))
    base_url = output.substr(prefix.size(), output.find('\n') - prefix.size());
  auto client = PlainClient();
  auto [body, err] = components::FetchConfBody(*client, base_url + "/conf/v5/group1?am=true", "group1", "key");
  // The program logs request headers with the Authorization value cut to "Basic ...".
  const bool logged = read_until("Authorization: Basic ...");
  // The child is stopped and the directory removed before any ASSERT, so a failed assertion leaves
  // neither behind.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  std::filesystem::remove_all(dir_template);

  ASSERT_TRUE(listening) << output;
  ASSERT_EQ(err, nullptr) << err->Error();
  auto [document, parse_err] = ParseBson(body);
  ASSERT_EQ(parse_err, nullptr);
  EXPECT_EQ(document.Path("options.collectionInterval")->Int32(), 5000);
  EXPECT_TRUE(logged) << output;
  EXPECT_THAT(output, HasSubstr("GET /conf/v5/group1?am=true HTTP/1.1"));
  EXPECT_THAT(output, HasSubstr("Authorization: Basic ..."));
  // SIGTERM must lead to a normal exit with status 0, not a death by signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Load runs change the document while the program runs, and read one line per request.
TEST(FakeCentralServerProgramTest, RereadsTheFileOnSighupAndSummarisesRequests) {
  const std::string program = std::string(AGENT_BINARY_DIR) + "/tests/fake_central_server";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " not built";
  AgentSandbox sandbox;
  // Writes conf.json in the sandbox and returns its path. The same path is rewritten later.
  auto write_conf = [&](int interval) {
    return sandbox.WriteFile("conf.json", vantrel::Sprintf(R"({"options": {"collectionInterval": %d}, "registry": {}})",
                                                           interval));
  };
  const std::string conf = write_conf(5000);
  // --summary prints one line per request instead of the logged headers.
  auto [child, err] = ChildUnderTest::Start(program, {"--summary", "--conf", conf});
  ASSERT_EQ(err, nullptr) << err->Error();
  const std::string prefix = "fake central server listening on ";
  ASSERT_TRUE(child->AwaitStdout([&](std::string_view line) { return line.starts_with(prefix); }, kWait));
  const std::string out = child->Stdout();
  const std::string url = out.substr(prefix.size(), out.find('\n') - prefix.size());
  auto client = PlainClient();
  // Returns the served collectionInterval, or -1 when the fetch fails or the field is missing.
  auto interval = [&] {
    auto [body, fetch_err] = components::FetchConfBody(*client, url + "/conf/v5/group1?am=true", "group1", "key");
    if (fetch_err) return -1;
    const BsonDocument document = ParseBson(body).value;
    const BsonElement* element = document.Path("options.collectionInterval");
    return element == nullptr ? -1 : static_cast<int>(element->Int32());
  };
  EXPECT_EQ(interval(), 5000);
  // The summary line names the path without its query string.
  EXPECT_TRUE(child->AwaitStdout([](std::string_view line) { return line.ends_with(" GET /conf/v5/group1 0"); },
                                 kWait))
      << child->Stdout();

  // The file is rewritten before SIGHUP, so the reread finds the new document.
  write_conf(7000);
  child->Signal(SIGHUP);
  // The program takes the signal in its own time: fetch until the new document shows.
  int fetched = 0;
  // Up to 200 tries 50 ms apart, about ten seconds in all.
  for (int i = 0; i < 200 && (fetched = interval()) != 7000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(fetched, 7000);
  // Summary mode prints no header lines at all.
  EXPECT_THAT(child->Stdout(), ::testing::Not(HasSubstr("Authorization")));
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(std::chrono::seconds(30)), 0);
}

// The live view of scripts/run-local: one line per request, the decoded body under it when asked for.
TEST(FakeCentralServerProgramTest, PrintsOneLinePerRequestAndTheBodyOnRequest) {
  const std::string program = std::string(AGENT_BINARY_DIR) + "/tests/fake_central_server";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " not built";
  // The child runs twice: once without --bodies and once with it.
  for (const bool bodies : {false, true}) {
    std::vector<std::string> args = {"--oneline"};
    if (bodies) args.push_back("--bodies");
    auto [child, err] = ChildUnderTest::Start(program, args);
    ASSERT_EQ(err, nullptr) << err->Error();
    const std::string prefix = "fake central server listening on http://127.0.0.1:";
    ASSERT_TRUE(child->AwaitStdout([&](std::string_view line) { return line.starts_with(prefix); }, kWait));
    const std::string out = child->Stdout();
    // The port follows the announced prefix; stoi stops at the first non-digit.
    const auto port = static_cast<uint16_t>(std::stoi(out.substr(prefix.size())));
    const std::string body = Deflate(Hosts({"127.0.0.1:24501"}));
    RawClient raw(port);
    ASSERT_TRUE(raw.connected());
    // Content-Length is the deflated body's size, so the server reads the body exactly.
    raw.Send(vantrel::Sprintf("POST /ping/v2/g1/top?ah=a HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n",
                              body.size()) +
             body);
    ASSERT_THAT(raw.ReadUntil("\r\n\r\n"), HasSubstr("200 OK"));
    // The kind comes from the path, the host from the inflated "hosts" key, and the two sizes are
    // the deflated and the inflated body.
    const std::string line = vantrel::Sprintf("POST top host=127.0.0.1:24501 %d B (%d B decoded)", body.size(),
                                              Hosts({"127.0.0.1:24501"}).size());
    EXPECT_TRUE(child->AwaitStdout([&](std::string_view printed) { return printed == line; }, kWait))
        << child->Stdout();
    if (bodies) {
      // With --bodies, the decoded body follows on a line indented by two spaces, which names zlib
      // and ends with the closing brace.
      EXPECT_TRUE(child->AwaitStdout(
          [](std::string_view printed) { return printed.starts_with("  body (zlib, ") && printed.ends_with("}"); },
          kWait))
          << child->Stdout();
    }
    child->Signal(SIGTERM);
    EXPECT_EQ(child->Wait(std::chrono::seconds(30)), 0);
    // Without --bodies, "body" appears nowhere in the output.
    if (!bodies) {
      EXPECT_THAT(child->Stdout(), ::testing::Not(HasSubstr("body")));
    }
  }
  // --summary and --oneline together are rejected: the child exits on its own with status 2, with
  // no signal sent.
  auto [both, err] = ChildUnderTest::Start(program, {"--summary", "--oneline"});
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(both->Wait(std::chrono::seconds(30)), 2);
}

}  // namespace
}  // namespace testsupport
