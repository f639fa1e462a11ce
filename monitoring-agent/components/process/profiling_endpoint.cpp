/*
 * Serves a small plain-text HTTP diagnostics endpoint on one worker thread. Listen binds the first
 * address getaddrinfo offers that accepts bind and listen. Serve then accepts connections one at a
 * time. For each one, Answer reads the request head under a size and time limit, AnswerRequestHead
 * and RenderProfilingPage choose the page, and SendAll writes the response before the connection
 * is closed. StartProfilingEndpoint ties these together on the "profiling" thread.
 */
#include "monitoring-agent/components/process/profiling_endpoint.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "monitoring-agent/components/process/metric.h"
#include "vantrel/clock.h"
#include "vantrel/worker.h"
#include "vexo/stream.h"

namespace components {
namespace {

using namespace std::chrono_literals;

// A client that sends nothing must not hold the endpoint longer than this.
constexpr int kRequestReadMillis = 5000;
// The head is no longer read once it reaches this size; a single recv can carry it up to 1023
// bytes past the limit.
constexpr size_t kMaxRequestHeadBytes = 8192;

// "host:port", "[v6]:port" or ":port".
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  // The last colon is taken so that colons inside an IPv6 host stay in the host: "[::1]:6060"
  // gives host "::1" and port "6060", and ":6060" gives an empty host.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  // Brackets are stripped only as a pair. A text without a colon, or with nothing after the last
  // colon, is rejected.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

// The request target of "GET /path HTTP/1.1", or empty when the head is not a request line.
std::string RequestPath(std::string_view head) {
  // Without a CRLF the whole head counts as the request line, so a head cut off by the read limit
  // can still yield a path.
  const size_t lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const size_t first = line.find(' ');
  const size_t second = line.find(' ', first + 1);
  // At least two spaces are needed. A line with only "GET /x" or no space at all yields empty,
  // which AnswerRequestHead turns into 400.
  if (first == std::string_view::npos || second == std::string_view::npos) return "";
  std::string_view target = line.substr(first + 1, second - first - 1);
  // The query is dropped: "/debug/memory?x=1" becomes "/debug/memory".
  target = target.substr(0, target.find('?'));
  return std::string(target);
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE in the agent; such
    // a send fails and the loop gives up.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    data.remove_prefix(static_cast<size_t>(sent));
  }
}

// Reads up to the end of the request head, within the read limit; what was read.
std::string ReadRequestHead(int fd) {
  std::string head;
  const vantrel::SteadyTime deadline =
      vantrel::SystemClock().DeadlineAfter(std::chrono::milliseconds(kRequestReadMillis));
  // The loop stops at the blank line that ends the head, at the size limit, at the deadline, at
  // end of stream or on a read error. Whatever arrived is returned.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHeadBytes) {
    // The time left is worked out again on each pass, so all the polls together wait no longer
    // than kRequestReadMillis.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - vantrel::SystemClock().Now());
    if (left <= 0ms) break;
    pollfd poll_fd{fd, POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[1024];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  return head;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      // Any status without its own phrase, 400 included, is sent as "Bad Request".
      return "Bad Request";
  }
}

void Answer(int fd, const GlobalStats* stats) {
  const ProfilingPage page = AnswerRequestHead(ReadRequestHead(fd), stats);
  const char* reason = ReasonPhrase(page.Status);
  // The head says Connection: close, which matches Serve closing each connection after one answer.
  SendAll(fd, vantrel::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
                               "Connection: close\r\n\r\n",
                               page.Status, reason, page.Body.size()));
  SendAll(fd, page.Body);
}

std::string ThreadsPage() {
  std::string body = vantrel::Sprintf("agent workers running: %d\n\n", vantrel::LiveWorkers());
  std::error_code ec;
  // The error-code form turns an unreadable task directory into an empty loop, so the page then
  // holds only the worker count. Each entry is named by the thread's ID, and its comm file holds
  // the thread's name.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    body += vantrel::Sprintf("%s %s\n", entry.path().filename().string(), name);
  }
  return body;
}

std::string MemoryPage() {
  const MemoryStats memory = NewMemoryStats();
  std::string body =
      vantrel::Sprintf("alloc %d\ntotalalloc %d\nmallocs %d\nfrees %d\nheapinuse %d\nheapobjects %d\n", memory.alloc,
                       memory.totalalloc, memory.mallocs, memory.frees, memory.heapinuse, memory.heapobjects);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // Only the resident, peak resident and virtual size lines of the status file are copied,
    // exactly as the kernel wrote them.
    if (line.starts_with("VmRSS:") || line.starts_with("VmHWM:") || line.starts_with("VmSize:")) body += line + "\n";
  }
  return body;
}

std::string MetricsPage(const GlobalStats* stats) {
  if (stats == nullptr) return "no metrics\n";
  // The value Uptime returns is taken as a count of milliseconds before it is put into the fixed
  // duration text.
  return vantrel::Sprintf("uptime %s\n%s\n%s\n%s\n", ToFixedDurationStr(std::chrono::milliseconds(stats->Uptime())),
                          stats->Confs.String(), stats->Discovery.String(), stats->Rounds.String());
}

}  // namespace

ProfilingPage RenderProfilingPage(std::string_view path, const GlobalStats* stats) {
  // Three spellings of the index are accepted, so "/", "/debug" and "/debug/" all list the pages.
  if (path == "/debug/" || path == "/debug" || path == "/") {
    return {200, "/debug/threads\n/debug/memory\n/debug/metrics\n"};
  }
  if (path == "/debug/threads") return {200, ThreadsPage()};
  if (path == "/debug/memory") return {200, MemoryPage()};
  if (path == "/debug/metrics") return {200, MetricsPage(stats)};
  return {404, "not found\n"};
}

ProfilingPage AnswerRequestHead(std::string_view head, const GlobalStats* stats) {
  const std::string path = RequestPath(head);
  // The path is checked before the method. "POST / HTTP/1.1" gets 405, while a head without a full
  // request line gets 400 whatever its method.
  if (path.empty()) return {400, "bad request\n"};
  if (!head.starts_with("GET ")) return {405, "only GET\n"};
  return RenderProfilingPage(path, stats);
}

vantrel::Result<std::shared_ptr<ProfilingListener>> ProfilingListener::Listen(const std::string& address) {
  // Every failure goes through this helper, so each error reads "listen tcp <address>: <cause>".
  const auto fail = [&](const std::string& cause) {
    return vantrel::Result<std::shared_ptr<ProfilingListener>>{nullptr,
                                                               vantrel::Errorf("listen tcp %s: %s", address, cause)};
  };
  std::string host;
  std::string port;
  if (!SplitHostPort(address, host, port)) return fail("missing port in address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_PASSIVE and a null host, getaddrinfo returns the wildcard addresses, so an empty host
  // listens on every interface.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fail(gai_strerror(rc));
  }
  // Each failing candidate overwrites cause, so the error reports the last one tried. An empty
  // result list keeps "no address".
  std::string cause = "no address";
  for (addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
    // SOCK_CLOEXEC keeps the listening socket out of child processes such as the host-name
    // program.
    const int fd = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol);
    if (fd < 0) {
      cause = "socket: " + vexo::ErrnoText(errno);
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, candidate->ai_addr, candidate->ai_addrlen) != 0) {
      cause = "bind: " + vexo::ErrnoText(errno);
      ::close(fd);
      continue;
    }
    // The backlog of 16 queues connections while the single serving loop is busy with one client.
    if (::listen(fd, 16) != 0) {
      cause = "listen: " + vexo::ErrnoText(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    // The port is read back from the socket rather than from the address text, so a requested port
    // "0" reports the port the system chose.
    const uint16_t boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                           : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    ::freeaddrinfo(found);
    // The first candidate that binds and listens wins, and the listener owns its descriptor from
    // here on; its destructor closes it.
    return {std::shared_ptr<ProfilingListener>(new ProfilingListener(fd, boundPort)), nullptr};
  }
  ::freeaddrinfo(found);
  return fail(cause);
}

ProfilingListener::~ProfilingListener() { ::close(fd_); }

vantrel::Error ProfilingListener::Serve(const std::shared_ptr<const GlobalStats>& stats) {
  for (;;) {
    // Connections are accepted with close-on-exec for the same reason as the listening socket.
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      const int cause = errno;
      // These errors concern a single connection, so the loop simply accepts again.
      if (cause == EINTR || cause == ECONNABORTED || cause == EPROTO) continue;
      // Out of descriptors or memory: wait for some to be freed, as other servers do.
      if (cause == EMFILE || cause == ENFILE || cause == ENOBUFS || cause == ENOMEM) {
        vantrel::SystemClock().Sleep(100ms);
        continue;
      }
      return vantrel::Errorf("accept: %s", vexo::ErrnoText(cause));
    }
    // Answering happens inline, so one client that sends slowly holds every other client for up to
    // the read limit.
    Answer(connection, stats.get());
    ::close(connection);
  }
}

// The listener lives inside the thread's lambda and is released when the lambda ends, which closes
// the socket.
void StartProfilingEndpoint(std::string address, vantrel::Logger logger, std::shared_ptr<const GlobalStats> stats) {
  vantrel::StartThread("profiling",
                       [address = std::move(address), logger = std::move(logger), stats = std::move(stats)] {
                         auto [listener, err] = ProfilingListener::Listen(address);
                         // Serve returns only with an error, so the log line below is reached only
                         // when listening or serving has failed, and it always carries that error.
                         if (!err) err = listener->Serve(stats);
                         logger.Logf(vantrel::Level::Info, "Starting HTTP profiler on %v: %v", address, err);
                       });
}

}  // namespace components
