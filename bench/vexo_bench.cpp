// The driver against the fake database server on loopback:
// - the round trip of a small command, and a bare TCP ping-pong of the same request and reply sizes in the same
//   run; the ratio of the two is the driver's (and the fake's) overhead over the network itself;
// - the decoding of a 1,000-document query result: the reply parser alone, the parser plus free-form decoding,
//   and a whole query through the driver.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "tests/support/fake_db_server.h"
#include "vantrel/chan.h"
#include "vantrel/worker.h"
#include "vexo/bson/value.h"
#include "vexo/session.h"
#include "vexo/wire.h"

namespace {

using vexo::bson::Document;

// Dials only the given fake host, with Direct set and a ten-second timeout; every benchmark that
// needs a session uses these settings.
vexo::DialInfo InfoFor(const testsupport::FakeDbHost& host) {
  vexo::DialInfo info;
  info.Addrs = {host.Address()};
  info.Direct = true;
  info.Timeout = std::chrono::seconds(10);
  return info;
}

// The sizes of a ping command's request and reply on the wire, measured on the fake.
struct PingSizes {
  size_t request;
  size_t reply;
};

// The request is the encoded ping query on "admin.$cmd". The reply is computed rather than
// captured: the header plus 20 bytes of reply fields plus the encoded {ok: 1.0}. The 20 is the 4 +
// 8 + 4 + 4 bytes that ReplyMessageOf writes before its documents.
PingSizes MeasurePing() {
  vexo::Command ping("ping");
  std::string request = vexo::wire::QueryMessage(1, vexo::wire::kQuerySecondaryOk, "admin.$cmd", 0, -1,
                                                 ping.bytes(), {});
  std::string reply_document = Document{{"ok", 1.0}}.Encode().value;
  return {request.size(), vexo::wire::kHeaderBytes + 20 + reply_document.size()};
}

// Times one ping per iteration over a single session. A failed Run stops the loop and marks the
// benchmark skipped. UseRealTime is needed because the thread mostly waits on the socket, so its
// own processor time would understate the round trip.
void CommandRoundTrip(benchmark::State& state) {
  testsupport::FakeDbServer server;
  testsupport::FakeDbHost& host = server.AddHost();
  auto [session, err] = vexo::Dial(InfoFor(host));
  if (err) {
    state.SkipWithError(err->Error().c_str());
    return;
  }
  vexo::bson::RawDocument reply;
  for (auto _ : state) {
    if (vantrel::Error run_err = session->Run("admin", "ping", &reply)) {
      state.SkipWithError(run_err->Error().c_str());
      break;
    }
  }
  // The sizes are measured after the loop, so this work stays out of the timing. They appear as
  // counters beside the time, for comparison with SocketPingPong.
  PingSizes sizes = MeasurePing();
  state.counters["request_bytes"] = static_cast<double>(sizes.request);
  state.counters["reply_bytes"] = static_cast<double>(sizes.reply);
}
BENCHMARK(CommandRoundTrip)->UseRealTime();

// Keeps reading until the whole size has arrived, because a stream socket may hand back fewer
// bytes per read. It returns false on an error or on end of stream (n == 0); end of stream is how
// the echo worker learns the client has closed.
bool ReadExactly(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// MSG_NOSIGNAL makes a write to a closed peer fail with a return value instead of raising SIGPIPE.
bool WriteExactly(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The same sizes over a bare loopback TCP connection, answered by a worker that reads and writes nothing else.
void SocketPingPong(benchmark::State& state) {
  PingSizes sizes = MeasurePing();
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address has port 0, so bind takes a free loopback port. getsockname then writes the
  // chosen port back into address, which connect uses below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  auto done = std::make_shared<vantrel::Chan<bool>>(1);
  vantrel::StartWorker("bench-echo", [listener, sizes, done] {
    int fd = accept(listener, nullptr, nullptr);
    int one = 1;
    // TCP_NODELAY is set on both ends, so each small write is sent at once rather than held back
    // by Nagle's algorithm.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request(sizes.request, '\0');
    std::string reply(sizes.reply, 'r');
    // Answers each fixed-size request with a fixed-size reply until a read or write fails. The
    // client's close below ends the loop.
    while (ReadExactly(fd, request.data(), request.size()) && WriteExactly(fd, reply.data(), reply.size())) {
    }
    close(fd);
    done->Send(true);
  });
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Only the sizes match the ping. The byte contents are never examined.
  std::string request(sizes.request, 'q');
  std::string reply(sizes.reply, '\0');
  for (auto _ : state) {
    if (!WriteExactly(fd, request.data(), request.size()) || !ReadExactly(fd, reply.data(), reply.size())) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  close(fd);
  // Waits for the worker to close its connection before closing the listener, so neither socket
  // outlives the benchmark.
  done->Receive();
  close(listener);
}
BENCHMARK(SocketPingPong)->UseRealTime();

// A profiler entry's worth of fields per document.
std::vector<Document> ProfileLikeDocuments(int count) {
  // The fields vary with i: customer cycles through 97 values, nscanned is 3i, millis is i % 50,
  // and ts moves by i. So the 1,000 documents are not byte-identical.
  std::vector<Document> documents;
  for (int i = 0; i < count; ++i) {
    documents.push_back(Document{
        {"_id", int32_t{i}},
        {"op", "query"},
        {"ns", "app.orders"},
        {"query", Document{{"customer", "c-" + std::to_string(i % 97)}, {"status", "open"}}},
        {"ntoreturn", int32_t{0}},
        {"nscanned", int64_t{i} * 3},
        {"keyUpdates", int32_t{0}},
        {"numYield", int32_t{1}},
        {"lockStats", Document{{"timeLockedMicros", Document{{"r", int64_t{120}}, {"w", int64_t{0}}}}}},
        {"nreturned", int32_t{17}},
        {"responseLength", int32_t{4321}},
        {"millis", int32_t{i % 50}},
        {"ts", vexo::bson::DateTime{1700000000000 + i}},
        {"client", "10.1.2.3"},
        {"user", "app@admin"}});
  }
  return documents;
}

// Builds the reply by hand. The body holds a zero flags word, an 8-byte zero cursor id, a zero
// start, the document count, then the encoded documents. The header's first word is the full
// length (16 + body). Its third word, 7, is the value that ParseReply is given below.
std::string ReplyMessageOf(const std::vector<Document>& documents) {
  std::string body;
  auto append32 = [&body](int32_t v) { body.append(reinterpret_cast<const char*>(&v), 4); };
  append32(0);
  body.append(8, '\0');
  append32(0);
  append32(static_cast<int32_t>(documents.size()));
  for (const Document& document : documents) body += document.Encode().value;
  std::string message;
  int32_t header[4] = {static_cast<int32_t>(16 + body.size()), 1, 7, vexo::wire::kOpReply};
  message.append(reinterpret_cast<const char*>(header), sizeof header);
  return message + body;
}

// Measures only splitting the reply into raw documents. Each iteration counts the whole message as
// bytes and 1,000 as items.
void ParseReply1000(benchmark::State& state) {
  std::string message = ReplyMessageOf(ProfileLikeDocuments(1000));
  for (auto _ : state) {
    auto [reply, err] = vexo::wire::ParseReply(message, 7);
    benchmark::DoNotOptimize(reply);
    if (err) state.SkipWithError(err->Error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(message.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(ParseReply1000);

// Adds free-form decoding of every raw document. The gap between this and ParseReply1000 is the
// cost of decoding.
void ParseAndDecodeReply1000(benchmark::State& state) {
  std::string message = ReplyMessageOf(ProfileLikeDocuments(1000));
  for (auto _ : state) {
    auto [reply, err] = vexo::wire::ParseReply(message, 7);
    for (const vexo::bson::RawDocument& raw : reply.documents) {
      auto [document, decode_err] = Document::Decode(raw);
      benchmark::DoNotOptimize(document);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(message.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(ParseAndDecodeReply1000);

// A whole 1,000-document query through the driver, in one batch, into free-form documents.
void QueryAll1000(benchmark::State& state) {
  testsupport::FakeDbServer server;
  testsupport::FakeDbHost& host = server.AddHost();
  // The batch size of 1000 lets one reply carry the whole result, as in the two parser benchmarks.
  host.SetBatchSize(1000);
  std::vector<Document> documents = ProfileLikeDocuments(1000);
  host.SetCollection("app", "system.profile", documents);
  auto [session, err] = vexo::Dial(InfoFor(host));
  if (err) {
    state.SkipWithError(err->Error().c_str());
    return;
  }
  // Bytes are counted as the size of the hand-built reply for the same documents, so the
  // throughput figures line up with the parser benchmarks.
  size_t bytes = ReplyMessageOf(documents).size();
  for (auto _ : state) {
    std::vector<Document> all;
    if (vantrel::Error query_err = session->Find("app", "system.profile").All(&all)) {
      state.SkipWithError(query_err->Error().c_str());
      break;
    }
    benchmark::DoNotOptimize(all);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(QueryAll1000)->UseRealTime();

// Prints the benchmarks as usual, then the round trip's overhead over the bare ping-pong.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Records the adjusted real time of each iteration run and skips aggregate rows, keyed by the
  // benchmark's name. If runs repeat, the last one recorded wins.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Both names carry the "/real_time" suffix because both benchmarks are registered with
    // UseRealTime. The ratio is printed only when both ran and the ping-pong time is positive.
    auto command = times_.find("CommandRoundTrip/real_time");
    auto socket = times_.find("SocketPingPong/real_time");
    if (command != times_.end() && socket != times_.end() && socket->second > 0) {
      std::printf("Command round trip over bare ping-pong of the same sizes: %.2fx\n", command->second / socket->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Ignoring SIGPIPE for the whole process means a write to a closed socket, from the driver or
  // the fake, returns an error instead of ending the run.
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
