#include "monitoring-agent/components/process/profiling_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/capturing_appender.h"
#include "vantrel/worker.h"

namespace components {
namespace {

using namespace std::chrono_literals;

// One request on a new loopback connection; the whole answer.
std::string Get(uint16_t port, const std::string& request) {
  // SOCK_CLOEXEC keeps the socket out of any program that other tests in this binary start.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // No page starts with or contains this text, so the expectations that follow fail and print
    // it.
    return "connect failed";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  // recv returns 0 when the server closes its side and -1 on error; either ends the loop. The full
  // answer therefore depends on the server closing after one response.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

std::string GetPath(uint16_t port, const std::string& path) {
  return Get(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

// A listener on an ephemeral loopback port, served for the rest of the process.
uint16_t ServeOnEphemeralPort(std::shared_ptr<GlobalStats> stats) {
  auto [listener, err] = ProfilingListener::Listen("127.0.0.1:0");
  EXPECT_EQ(err, nullptr);
  // Returning 0 makes the caller's ASSERT_NE(port, 0) stop the test.
  if (err) return 0;
  const uint16_t port = listener->Port();
  // The lambda holds copies of both shared pointers, keeping the listener and the stats alive for
  // as long as the thread serves.
  vantrel::StartThread("profiling test", [listener, stats] { listener->Serve(stats); });
  return port;
}

TEST(ProfilingEndpoint, ServesTheDiagnosticsPages) {
  std::shared_ptr<GlobalStats> stats = NewGlobalStats(false);
  // A single 2 s sample, which the metrics page prints as avg=2s, nanos=2s and samples=1.
  stats->Rounds.Inc(2s);
  const uint16_t port = ServeOnEphemeralPort(stats);
  ASSERT_NE(port, 0);

  const std::string index = GetPath(port, "/debug/");
  EXPECT_TRUE(index.starts_with("HTTP/1.1 200 OK\r\n")) << index;
  EXPECT_NE(index.find("/debug/threads\n/debug/memory\n/debug/metrics\n"), std::string::npos);

  const std::string threads = GetPath(port, "/debug/threads");
  EXPECT_NE(threads.find("agent workers running: "), std::string::npos) << threads;
  // The worker started under the name "profiling test" is listed on the threads page.
  EXPECT_NE(threads.find(" profiling test\n"), std::string::npos) << threads;

  const std::string memory = GetPath(port, "/debug/memory");
  EXPECT_NE(memory.find("\r\n\r\nalloc "), std::string::npos) << memory;
  EXPECT_NE(memory.find("VmRSS:"), std::string::npos) << memory;

  const std::string metrics = GetPath(port, "/debug/metrics?debug=1");
  EXPECT_NE(metrics.find("{Metric:rounds avg=2s(true) nanos=2s samples=1"), std::string::npos) << metrics;

  // An unknown path gives 404, a POST gives 405, and a request line that does not parse gives 400.
  EXPECT_TRUE(GetPath(port, "/debug/settings").starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_TRUE(Get(port, "POST /debug/ HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 405 "));
  EXPECT_TRUE(Get(port, "nonsense\r\n\r\n").starts_with("HTTP/1.1 400 "));
}

// holder keeps the port bound, so a second bind to the same address fails. StartProfilingEndpoint
// does not return that failure; its worker logs it at Info level instead. The test therefore waits
// up to 10 s for the exact message.
TEST(ProfilingEndpoint, ATakenPortIsLoggedAndTheWorkerEnds) {
  auto [holder, err] = ProfilingListener::Listen("127.0.0.1:0");
  ASSERT_EQ(err, nullptr);
  const std::string address = "127.0.0.1:" + std::to_string(holder->Port());
  auto appender = std::make_shared<testsupport::CapturingAppender>();
  vantrel::Logger logger;
  logger.Prefix = "agent";
  logger.Appenders = {appender};

  StartProfilingEndpoint(address, logger, nullptr);

  const std::string expected =
      "Starting HTTP profiler on " + address + ": listen tcp " + address + ": bind: Address already in use";
  ASSERT_TRUE(appender->AwaitCount([&](const vantrel::Log& record) { return record.Message() == expected; }, 1, 10s))
      << (appender->messages().empty() ? "" : appender->messages().front());
  EXPECT_EQ(appender->entries().front().record->Level, vantrel::Level::Info);
}

TEST(ProfilingEndpoint, AddressWithoutPort) {
  auto [listener, err] = ProfilingListener::Listen("localhost");
  ASSERT_NE(err, nullptr);
  // Without a ":port" part the address is refused, and the text keeps the "listen tcp <address>:
  // <cause>" form.
  EXPECT_EQ(err->Error(), "listen tcp localhost: missing port in address");
}

}  // namespace
}  // namespace components
