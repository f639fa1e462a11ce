/*
 * A loopback HTTP/1.1 server, plain or TLS, that tests script and inspect. One accept thread hands
 * each connection to its own worker thread. The worker reads requests one after another, records
 * each, picks the scripted response under the same lock, and then answers, delays, hangs, closes
 * or resets as scripted. The public object, the accept thread and every worker share one State
 * through shared_ptr; its mutable fields are guarded by mu, and registered waiters are signalled
 * on each change so WaitFor can wake. Stopping sets stopping, shuts the sockets down, closes stop,
 * and then waits until live_workers reaches zero.
 */
#include "tests/support/fake_central_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "vantrel/chan.h"
#include "vantrel/worker.h"

namespace testsupport {

struct FakeCentralServer::State {
  FakeServerOptions options;
  int listen_fd = -1;
  uint16_t port = 0;
  // Null for a plain server; Serve does a TLS handshake only when this is set.
  SSL_CTX* ssl_ctx = nullptr;
  // Closed when the server stops: ends delays and hangs.
  vantrel::Chan<bool> stop;

  mutable std::mutex mu;
  // Answered every time for a path, but only after that path's queued responses are used up.
  std::map<std::string, ScriptedResponse> fixed;
  // Per path, used front first, one per request.
  std::map<std::string, std::deque<ScriptedResponse>> queued;
  std::optional<ScriptedResponse> default_response;
  // Served in order to conf GETs; once next_conf passes the end, the last document is repeated.
  std::vector<std::string> confs;
  size_t next_conf = 0;
  std::function<void(const RecordedRequest&)> observer;
  // Appended only while keep_requests holds; the observer sees each request either way.
  std::vector<RecordedRequest> requests;
  bool keep_requests = true;
  // Counts accepted connections and is also each connection's id, so the first id is 1.
  uint64_t connections = 0;
  // Sockets of live workers, so the destructor can shut them down and wake reads that are blocked.
  std::vector<int> open_fds;
  // The accept loop (counted from Start) plus one per worker thread; the destructor waits for
  // zero.
  int live_workers = 0;
  bool stopping = false;
  // The listener is disconnected (bound, not listening) while this holds.
  bool refusing = false;
  // Read by each worker once, before it serves its connection.
  vantrel::Duration accept_delay{0};
  // Signalled whenever requests, live_workers, refusing or stopping change.
  mutable std::vector<vantrel::Waiter*> waiters;

  // ssl_ctx is normally already null here, since ~FakeCentralServer frees it and clears the
  // pointer.
  ~State() {
    if (ssl_ctx != nullptr) SSL_CTX_free(ssl_ctx);
    if (listen_fd >= 0) close(listen_fd);
  }

  // Caller holds mu. Wakes every registered waiter, which then rechecks its own predicate.
  void SignalLocked() const {
    for (vantrel::Waiter* waiter : waiters) waiter->Signal();
  }

  // Waits until done() holds (checked under mu) or the deadline passes.
  template <class Predicate>
  bool WaitFor(Predicate done, vantrel::SteadyTime deadline) const {
    // Registered before the first check, so a change made after that check still signals this
    // waiter.
    vantrel::Waiter waiter;
    {
      std::lock_guard<std::mutex> lock(mu);
      waiters.push_back(&waiter);
    }
    bool result = false;
    for (;;) {
      // Reset before the check under mu, so a signal raised after the check is not cleared before
      // the wait.
      waiter.Reset();
      {
        std::lock_guard<std::mutex> lock(mu);
        if (done()) {
          result = true;
          break;
        }
      }
      // A false check after the deadline returns false; kNoDeadline waits until done() holds.
      if (deadline != vantrel::kNoDeadline && vantrel::SystemClock().Now() >= deadline) break;
      vantrel::SystemClock().WaitUntil(waiter, deadline);
    }
    std::lock_guard<std::mutex> lock(mu);
    // Removed before the waiter leaves scope, since SignalLocked dereferences every registered
    // pointer.
    waiters.erase(std::find(waiters.begin(), waiters.end(), &waiter));
    return result;
  }
};

namespace {

using State = FakeCentralServer::State;

// 1 MiB: the most unread bytes buffered while searching for a line's CRLF.
constexpr size_t kMaxHeaderBytes = 1 << 20;

// ASCII lowercasing, for header names and values compared without regard to case.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips only spaces and tabs at both ends: " a b\t" gives "a b".
std::string Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string ReasonPhrase(int status) {
  static const std::map<int, std::string> phrases = {
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {407, "Proxy Authentication Required"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = phrases.find(status);
  // A status missing from the table still gets a non-empty reason phrase.
  return it == phrases.end() ? "Status" : it->second;
}

// A decimal or hexadecimal size; none for anything else.
std::optional<size_t> ParseSize(std::string_view text, int base) {
  // Fifteen digits cap the value: 15 hex digits are at most 60 bits, so size_t cannot overflow.
  // For example ("1a", 16) gives 26, while ("1a", 10) gives none.
  if (text.empty() || text.size() > 15) return std::nullopt;
  size_t value = 0;
  for (const char c : text) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : base == 16 && std::isxdigit(static_cast<unsigned char>(c))
                          ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                          : -1;
    if (digit < 0) return std::nullopt;
    value = value * static_cast<size_t>(base) + static_cast<size_t>(digit);
  }
  return value;
}

// Standard alphabet, stopping at the first other character, such as '=' padding. Each 6-bit group
// is shifted in, and a byte is emitted once 8 bits are pending. "TWE=": T,W give 12 bits and emit
// 0x4D 'M', leaving 4; E makes 10 bits and emits 0x61 'a'; '=' stops, giving "Ma".
std::string Base64Decode(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+') {
      value = 62;
    } else if (c == '/') {
      value = 63;
    } else {
      break;
    }
    // Bits above the pending count have already been emitted, so losing them off the top of the 32
    // bits changes nothing.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// One accepted connection, plain or TLS.
class Connection {
 public:
  // Owns ssl, which it frees, but not fd: the worker closes fd after Serve returns.
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  // Up to the bytes available; 0 at the end of the stream or on an error.
  size_t Read(char* buffer, size_t size) {
    if (ssl_ != nullptr) {
      // SSL_read returns at most 0 for both a clean close and an error, so both end the stream.
      const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
    for (;;) {
      const ssize_t n = recv(fd_, buffer, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n <= 0) return false;
      } else {
        // MSG_NOSIGNAL: writing to a peer that has gone away fails here instead of raising
        // SIGPIPE.
        n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
      }
      // A partial write leaves the rest for the next pass.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until at least size unread bytes are buffered.
  bool Fill(size_t size) {
    char buffer[65536];
    // Counts only unread bytes, from pos_ on.
    while (buffer_.size() - pos_ < size) {
      const size_t n = Read(buffer, sizeof(buffer));
      if (n == 0) return false;
      buffer_.append(buffer, n);
    }
    return true;
  }

  // The first unread byte; only after a successful Fill.
  char Peek() const { return buffer_[pos_]; }

  // Takes size unread bytes; only after a successful Fill(size).
  std::string Take(size_t size) {
    std::string taken = buffer_.substr(pos_, size);
    pos_ += size;
    return taken;
  }

  // The next line ending in CRLF, without it.
  bool ReadLine(std::string& line) {
    char buffer[4096];
    // Lines already scanned are not searched again; the next search starts at most one byte before
    // the buffer's end.
    size_t searched = pos_;
    for (;;) {
      const size_t end = buffer_.find("\r\n", searched);
      if (end != std::string::npos) {
        line = buffer_.substr(pos_, end - pos_);
        pos_ = end + 2;
        return true;
      }
      // Backing up one byte finds a CRLF split across reads: with "ab\r" buffered, the next search
      // starts at index 2 and sees "\r\n" once "\n" arrives.
      searched = std::max(pos_, buffer_.size() - std::min<size_t>(buffer_.size(), 1));
      // A line still unfinished after more than 1 MiB ends the request.
      if (buffer_.size() - pos_ > kMaxHeaderBytes) return false;
      const size_t n = Read(buffer, sizeof(buffer));
      if (n == 0) return false;
      buffer_.append(buffer, n);
    }
  }

  // Drops what was read, so the buffer does not grow with the requests of a connection.
  void Compact() {
    // Called at the start of each request, so the bytes of earlier requests are dropped.
    buffer_.erase(0, pos_);
    pos_ = 0;
  }

  void Reset() {
    // A zero linger time makes the close that follows send a reset instead of a normal shutdown.
    const linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  }

 private:
  int fd_;
  SSL* ssl_;
  std::string buffer_;
  size_t pos_ = 0;
};

void SplitTarget(RecordedRequest& request) {
  std::string_view rest = request.Target;
  if (request.Method == "CONNECT") {
    request.Path = request.Target;
    return;
  }
  // An empty target never reaches front(), since find returns npos first.
  if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos && rest.front() != '/') {
    rest.remove_prefix(scheme + 3);
    const size_t path = rest.find_first_of("/?");
    rest = path == std::string_view::npos ? std::string_view("/") : rest.substr(path);
  }
  const size_t question = rest.find('?');
  request.Path = std::string(rest.substr(0, question));
  if (request.Path.empty()) request.Path = "/";
  request.RawQuery = question == std::string_view::npos ? "" : std::string(rest.substr(question + 1));
}

// Reads one request; false when the connection ended or the request cannot be read.
bool ReadRequest(Connection& conn, RecordedRequest& request) {
  // Frees the previous request's bytes while keeping any bytes already read for this one.
  conn.Compact();
  // Anything but a request line (a TLS handshake sent to the plain server, say) ends the connection at once.
  if (!conn.Fill(1) || !(std::isupper(static_cast<unsigned char>(conn.Peek())) || conn.Peek() == '\r')) return false;
  std::string line;
  // Empty lines before the request line are skipped.
  do {
    if (!conn.ReadLine(line)) return false;
  } while (line.empty());
  // The target is whatever lies between the first and the last space: "GET / HTTP/1.1" needs two
  // spaces, and a line with only one is rejected.
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == std::string::npos || last == first) return false;
  request.Method = line.substr(0, first);
  request.Target = line.substr(first + 1, last - first - 1);
  request.Version = line.substr(last + 1);
  SplitTarget(request);
  for (;;) {
    if (!conn.ReadLine(line)) return false;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    // Kept in arrival order with duplicates; the name is taken verbatim and only the value is
    // trimmed.
    request.RequestHeaders.emplace_back(line.substr(0, colon), Trim(std::string_view(line).substr(colon + 1)));
  }

  // The interim answer goes out before the body is read, so a client that waits for it can send
  // the body.
  if (Lower(request.Header("Expect")) == "100-continue" && !conn.Write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  // Chunked takes precedence: Content-Length is never consulted once this branch is entered.
  if (Lower(request.Header("Transfer-Encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      if (!conn.ReadLine(line)) return false;
      // Chunk extensions after ';' are dropped before the hexadecimal size is parsed.
      const std::optional<size_t> chunk = ParseSize(Trim(line.substr(0, line.find(';'))), 16);
      if (!chunk) return false;
      // The size-zero chunk ends the body; trailer lines are read and discarded up to the empty
      // line.
      if (*chunk == 0) {
        do {
          if (!conn.ReadLine(line)) return false;
        } while (!line.empty());
        return true;
      }
      // The chunk's data and its closing CRLF are buffered together, and then the CRLF is dropped.
      if (!conn.Fill(*chunk + 2)) return false;
      request.Body += conn.Take(*chunk);
      conn.Take(2);
    }
  }
  // With neither chunked encoding nor Content-Length, the body stays empty.
  const std::string length_text = request.Header("Content-Length");
  if (!length_text.empty()) {
    const std::optional<size_t> length = ParseSize(length_text, 10);
    if (!length || !conn.Fill(*length)) return false;
    request.Body = conn.Take(*length);
  }
  return true;
}

// Called under state.mu, in the step that records the request: a test that scripts the next response once it has
// seen a request can never have that script taken by the request it saw.
ScriptedResponse ChooseResponseLocked(State& state, const RecordedRequest& request) {
  // Precedence: the path's queue, then its fixed response, then confs for conf GETs, then 502 for
  // CONNECT, then the default response.
  if (auto it = state.queued.find(request.Path); it != state.queued.end() && !it->second.empty()) {
    ScriptedResponse response = std::move(it->second.front());
    it->second.pop_front();
    return response;
  }
  if (auto it = state.fixed.find(request.Path); it != state.fixed.end()) return it->second;
  const bool conf_path = request.Path.starts_with("/conf/v5/") && !request.Path.ends_with("/logout");
  if (request.Method == "GET" && conf_path && !state.confs.empty()) {
    // With two confs, successive conf GETs get documents 0, 1, 1, 1 and so on.
    const size_t index = std::min(state.next_conf, state.confs.size() - 1);
    ++state.next_conf;
    ScriptedResponse response = ScriptedResponse::WithStatus(200, state.confs[index]);
    response.ExtraHeaders.emplace_back("Content-Type", "application/octet-stream");
    return response;
  }
  if (request.Method == "CONNECT") return ScriptedResponse::WithStatus(502);
  return state.default_response.value_or(ScriptedResponse{});
}

std::string ResponseHead(const ScriptedResponse& response, bool close_after) {
  std::string head = vantrel::Sprintf("HTTP/1.1 %d %s\r\n", response.Status,
                                      response.Reason.empty() ? ReasonPhrase(response.Status) : response.Reason);
  // The length always matches the body given, even when a mid-body action later sends only half of
  // it.
  head += vantrel::Sprintf("Content-Length: %d\r\n", response.Body.size());
  for (const auto& [name, value] : response.ExtraHeaders) head += name + ": " + value + "\r\n";
  // Answers a client's Connection: close in kind; Serve then ends the connection.
  if (close_after) head += "Connection: close\r\n";
  return head + "\r\n";
}

std::string PeerSubject(SSL* ssl) {
  // The get1 call takes a reference that X509_free releases; with no client certificate the
  // subject is empty.
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (peer == nullptr) return "";
  char text[1024];
  X509_NAME_oneline(X509_get_subject_name(peer), text, sizeof(text));
  X509_free(peer);
  return text;
}

void Serve(State& state, int fd, uint64_t connection_id) {
  SSL* ssl = nullptr;
  if (state.ssl_ctx != nullptr) {
    ssl = SSL_new(state.ssl_ctx);
    SSL_set_fd(ssl, fd);
  }
  Connection conn(fd, ssl);
  std::string subject;
  if (ssl != nullptr) {
    // A failed handshake ends the connection. The error queue is cleared so a later OpenSslError
    // on this thread does not report it.
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      return;
    }
    subject = PeerSubject(ssl);
  }
  // Keep-alive: requests on one connection are served one after another until one cannot be read.
  for (;;) {
    RecordedRequest request;
    if (!ReadRequest(conn, request)) return;
    request.ConnectionId = connection_id;
    request.ClientCertificateSubject = subject;
    request.ReceivedAt = vantrel::SystemClock().Now();
    std::function<void(const RecordedRequest&)> observer;
    ScriptedResponse response;
    {
      std::lock_guard<std::mutex> lock(state.mu);
      response = ChooseResponseLocked(state, request);
      if (state.keep_requests) state.requests.push_back(request);
      // Copied under mu and called outside it, so the observer can call server methods that take
      // mu.
      observer = state.observer;
      state.SignalLocked();
    }
    if (observer) observer(request);

    // A delay cut short by the server stopping ends the connection without answering.
    if (response.Delay > vantrel::Duration::zero() &&
        state.stop.ReceiveFor(response.Delay).status == vantrel::ReceiveStatus::Closed) {
      return;
    }
    const bool close_after = Lower(request.Header("Connection")) == "close";
    const std::string head = ResponseHead(response, close_after);
    // Half rounded down: a 5-byte body sends 2 bytes.
    const std::string_view half = std::string_view(response.Body).substr(0, response.Body.size() / 2);
    switch (response.What) {
      case ScriptedResponse::Action::Answer:
        // The connection stays open for the next request unless the write fails or the client
        // asked to close.
        if (!conn.Write(head + response.Body) || close_after) return;
        break;
      case ScriptedResponse::Action::Hang:
        // Blocks until the server stops, without answering.
        state.stop.Receive();
        return;
      case ScriptedResponse::Action::Close:
        return;
      case ScriptedResponse::Action::Reset:
        conn.Reset();
        return;
      case ScriptedResponse::Action::CloseMidBody:
        // The head promises the full Content-Length, but only half the body follows before the
        // close.
        conn.Write(head + std::string(half));
        return;
      case ScriptedResponse::Action::ResetMidBody:
        conn.Write(head + std::string(half));
        conn.Reset();
        return;
      case ScriptedResponse::Action::Raw:
        // Sent exactly as given, with no status line or headers.
        conn.Write(response.Body);
        return;
    }
  }
}

// Signals so that the destructor's wait for live_workers to reach zero rechecks.
void FinishWorker(State& state) {
  std::lock_guard<std::mutex> lock(state.mu);
  --state.live_workers;
  state.SignalLocked();
}

void AcceptLoop(const std::shared_ptr<State>& state) {
  for (;;) {
    const int fd = accept4(state->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Interrupted or aborted accepts are retried.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      const int err = errno;
      bool refusing;
      {
        std::lock_guard<std::mutex> lock(state->mu);
        // Set by the destructor, whose shutdown of the listener ends the blocked accept.
        if (state->stopping) break;
        refusing = state->refusing;
      }
      // Refuse disconnects the listener, which ends the accept with EINVAL: wait until it listens again (it may
      // already do so).
      if (refusing) {
        state->WaitFor([&] { return !state->refusing || state->stopping; }, vantrel::kNoDeadline);
      } else if (err != EINVAL) {
        break;
      }
      continue;
    }
    const int one = 1;
    // Small scripted responses go out at once instead of waiting to be coalesced.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    uint64_t id;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      // Checked under the same lock that records the fd, so the destructor's shutdown reaches
      // every worker it does not turn away here.
      if (state->stopping) {
        close(fd);
        break;
      }
      id = ++state->connections;
      state->open_fds.push_back(fd);
      ++state->live_workers;
    }
    // The lambda holds a copy of the shared_ptr, so State outlives every worker.
    vantrel::StartThread("fake-central", [state, fd, id] {
      vantrel::Duration delay;
      {
        std::lock_guard<std::mutex> lock(state->mu);
        delay = state->accept_delay;
      }
      // A delay interrupted by the server stopping skips Serve entirely.
      if (delay <= vantrel::Duration::zero() ||
          state->stop.ReceiveFor(delay).status != vantrel::ReceiveStatus::Closed) {
        Serve(*state, fd, id);
      }
      // OpenSSL's per-thread state goes now: freed at thread exit instead, it races the process's exit clean-up
      // once the server has reported its workers ended.
      OPENSSL_thread_stop();
      {
        std::lock_guard<std::mutex> lock(state->mu);
        // Erased and closed under mu, so the destructor never shuts down an fd number that is
        // already closed and may have been reused.
        state->open_fds.erase(std::find(state->open_fds.begin(), state->open_fds.end(), fd));
        close(fd);
      }
      FinishWorker(*state);
    });
  }
  // Drops the accept loop's own count, set to 1 in Start.
  FinishWorker(*state);
}

vantrel::Error OpenSslError(std::string_view what) {
  // Reports the earliest queued error and clears the rest.
  const unsigned long code = ERR_get_error();
  char text[256] = "";
  ERR_error_string_n(code, text, sizeof(text));
  ERR_clear_error();
  return vantrel::Errorf("%s: %s", what, text);
}

vantrel::Error SetUpTls(State& state) {
  state.ssl_ctx = SSL_CTX_new(TLS_server_method());
  if (state.ssl_ctx == nullptr) return OpenSslError("SSL_CTX_new");
  const FakeServerOptions& options = state.options;
  if (SSL_CTX_use_certificate_chain_file(state.ssl_ctx, options.CertFile.c_str()) != 1) {
    return OpenSslError("server certificate " + options.CertFile);
  }
  if (SSL_CTX_use_PrivateKey_file(state.ssl_ctx, options.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return OpenSslError("server key " + options.KeyFile);
  }
  // With a client CA, the handshake fails unless the client presents a certificate issued under
  // it.
  if (!options.ClientCaFile.empty()) {
    if (SSL_CTX_load_verify_locations(state.ssl_ctx, options.ClientCaFile.c_str(), nullptr) != 1) {
      return OpenSslError("client CA " + options.ClientCaFile);
    }
    // The list is sent to clients as the issuers the server accepts.
    SSL_CTX_set_client_CA_list(state.ssl_ctx, SSL_load_client_CA_file(options.ClientCaFile.c_str()));
    SSL_CTX_set_verify(state.ssl_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return nullptr;
}

vantrel::Result<int> ListenOnLoopback(uint16_t& port) {
  // The listener is bound to an explicit port, even when the system chooses it: only then does the port stay
  // bound to it while Refuse has it disconnected. The system's choice comes from a probe bound to port 0.
  int probe = -1;
  // The probe is made only when the system is to choose the port.
  if (port == 0) {
    probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return {-1, vantrel::Errorf("socket: %s", std::strerror(errno))};
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    if (probe >= 0) close(probe);
    return {-1, vantrel::Errorf("socket: %s", std::strerror(err))};
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof(address);
  bool ok = true;
  if (probe >= 0) {
    // Both sockets set SO_REUSEADDR, so the listener can bind the port that the still-open probe
    // holds.
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ok = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
         getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  }
  ok = ok && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd, 128) == 0 &&
       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // Saved before close can overwrite errno.
  const int err = errno;
  if (probe >= 0) close(probe);
  if (!ok) {
    close(fd);
    return {-1, vantrel::Errorf("listen on 127.0.0.1: %s", std::strerror(err))};
  }
  // The bound port is reported back through the reference.
  port = ntohs(address.sin_port);
  return {fd, nullptr};
}

}  // namespace

// First match, without regard to case; an absent header and an empty one both give "". Use
// HasHeader to tell them apart.
std::string RecordedRequest::Header(std::string_view name) const {
  const std::string wanted = Lower(name);
  for (const auto& [key, value] : RequestHeaders) {
    if (Lower(key) == wanted) return value;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  const std::string wanted = Lower(name);
  return std::any_of(RequestHeaders.begin(), RequestHeaders.end(),
                     [&](const auto& header) { return Lower(header.first) == wanted; });
}

// Split at the first colon, so the password may itself contain colons.
std::optional<std::pair<std::string, std::string>> RecordedRequest::BasicCredentials() const {
  const std::string value = Header("Authorization");
  if (!value.starts_with("Basic ")) return std::nullopt;
  const std::string decoded = Base64Decode(std::string_view(value).substr(6));
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded.substr(0, colon), decoded.substr(colon + 1));
}

// Authorization values keep only their scheme: "Basic abc" prints as "Basic ...".
std::string RecordedRequest::Describe() const {
  std::string out = vantrel::Sprintf("#%d %s %s %s\n", ConnectionId, Method, Target, Version);
  for (const auto& [name, value] : RequestHeaders) {
    out += "  " + name + ": " +
           (Lower(name) == "authorization" || Lower(name) == "proxy-authorization"
                ? value.substr(0, value.find(' ')) + " ..."
                : value) +
           "\n";
  }
  if (!ClientCertificateSubject.empty()) out += "  (client certificate " + ClientCertificateSubject + ")\n";
  return out;
}

ScriptedResponse ScriptedResponse::WithStatus(int status, std::string body) {
  ScriptedResponse response;
  response.Status = status;
  response.Body = std::move(body);
  return response;
}

ScriptedResponse ScriptedResponse::Hanging() {
  ScriptedResponse response;
  response.What = Action::Hang;
  return response;
}

ScriptedResponse ScriptedResponse::Redirect(int status, std::string location) {
  ScriptedResponse response = WithStatus(status);
  response.ExtraHeaders.emplace_back("Location", std::move(location));
  return response;
}

ScriptedResponse ScriptedResponse::RawBytes(std::string bytes) {
  ScriptedResponse response;
  response.What = Action::Raw;
  response.Body = std::move(bytes);
  return response;
}

// Status 200 with a body, so the mid-body actions have something to cut in half.
ScriptedResponse ScriptedResponse::Failing(Action action, std::string body) {
  ScriptedResponse response = WithStatus(200, std::move(body));
  response.What = action;
  return response;
}

vantrel::Result<std::unique_ptr<FakeCentralServer>> FakeCentralServer::Start(FakeServerOptions options) {
  // A client that goes away mid-answer must not end the test process.
  signal(SIGPIPE, SIG_IGN);
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  if (state->options.Tls) {
    if (vantrel::Error err = SetUpTls(*state)) return {nullptr, err};
  }
  state->port = state->options.Port;
  auto [fd, err] = ListenOnLoopback(state->port);
  if (err) return {nullptr, err};
  state->listen_fd = fd;
  // Counts the accept loop before it starts, so a destructor that runs at once still waits for it.
  state->live_workers = 1;
  vantrel::StartThread("fake-central", [state] { AcceptLoop(state); });
  return {std::unique_ptr<FakeCentralServer>(new FakeCentralServer(state)), nullptr};
}

FakeCentralServer::~FakeCentralServer() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
    // Wakes workers blocked reading from their clients.
    for (const int fd : state_->open_fds) shutdown(fd, SHUT_RDWR);
    state_->SignalLocked();
  }
  // Ends the accept loop's blocked accept. Closing stop then ends every delay and hang.
  shutdown(state_->listen_fd, SHUT_RDWR);
  state_->stop.Close();
  state_->WaitFor([this] { return state_->live_workers == 0; }, vantrel::kNoDeadline);
  // Freed here rather than by whichever worker drops the state last, which may still run after this returns.
  std::lock_guard<std::mutex> lock(state_->mu);
  // Cleared, so State's own destructor does not free the context a second time.
  if (state_->ssl_ctx != nullptr) SSL_CTX_free(std::exchange(state_->ssl_ctx, nullptr));
}

uint16_t FakeCentralServer::Port() const { return state_->port; }

std::string FakeCentralServer::BaseUrl() const {
  return vantrel::Sprintf("%s://127.0.0.1:%d", state_->options.Tls ? "https" : "http", state_->port);
}

void FakeCentralServer::SetResponse(const std::string& path, ScriptedResponse response) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Replaces any earlier fixed response for the path.
  state_->fixed[path] = std::move(response);
}

void FakeCentralServer::QueueResponses(const std::string& path, std::vector<ScriptedResponse> responses) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Appended after responses already queued for the path.
  for (ScriptedResponse& response : responses) state_->queued[path].push_back(std::move(response));
}

void FakeCentralServer::SetDefaultResponse(ScriptedResponse response) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->default_response = std::move(response);
}

void FakeCentralServer::QueueConf(std::vector<std::string> bson_documents) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Appended after confs already queued; next_conf is kept.
  for (std::string& document : bson_documents) state_->confs.push_back(std::move(document));
}

void FakeCentralServer::Refuse(bool refuse) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Repeating the current setting does nothing.
  if (refuse == state_->refusing) return;
  if (refuse) {
    state_->refusing = true;
    // Disconnecting a listener stops it listening, refuses new connections and drops those not yet accepted,
    // while the socket keeps its port; a waiting accept ends with an error.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    // The existing comment's disconnect; accept then fails, and the loop waits on refusing.
    connect(state_->listen_fd, &unspecified, sizeof(unspecified));
  } else {
    // Listening again comes before the signal, so the woken accept loop finds the listener ready.
    listen(state_->listen_fd, 128);
    state_->refusing = false;
    state_->SignalLocked();
  }
}

void FakeCentralServer::SetAcceptDelay(vantrel::Duration delay) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->accept_delay = delay;
}

void FakeCentralServer::ReplaceConf(std::string bson_document) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Restarts conf serving with only this document, repeated from then on.
  state_->confs.assign(1, std::move(bson_document));
  state_->next_conf = 0;
}

void FakeCentralServer::SetObserver(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->observer = std::move(observer);
}

void FakeCentralServer::KeepRequests(bool keep) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // False stops recording; the observer still sees every request.
  state_->keep_requests = keep;
}

// A copy: later requests do not change what is returned.
std::vector<RecordedRequest> FakeCentralServer::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

std::vector<RecordedRequest> FakeCentralServer::RequestsTo(std::string_view path) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<RecordedRequest> matching;
  for (const RecordedRequest& request : state_->requests) {
    if (request.Path == path) matching.push_back(request);
  }
  return matching;
}

// Requests whose body fails to decode, or that lack "records", are skipped.
std::vector<BsonDocument> FakeCentralServer::AgentLogRecords() const {
  std::vector<BsonDocument> records;
  for (const RecordedRequest& request : Requests()) {
    if (request.Method != "POST" || !request.Path.starts_with("/agentlog/v3/catch/")) continue;
    auto [body, err] = DecodeBody(request.Body);
    const BsonElement* batch = err ? nullptr : body.Document.Find("records");
    if (batch == nullptr) continue;
    for (const BsonElement& record : batch->Children.Elements) records.push_back(record.Children);
  }
  return records;
}

uint64_t FakeCentralServer::Connections() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->connections;
}

bool FakeCentralServer::WaitForRequests(size_t n, vantrel::Duration timeout) const {
  // Counts recorded requests, so requests that arrive while KeepRequests(false) holds, or that
  // ClearRequests removed, do not count.
  return state_->WaitFor([this, n] { return state_->requests.size() >= n; },
                         vantrel::SystemClock().DeadlineAfter(timeout));
}

void FakeCentralServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->requests.clear();
}

// The same server with default options; CONNECT gets 502 unless a response is scripted for its
// target.
vantrel::Result<std::unique_ptr<FakeForwardProxy>> FakeForwardProxy::Start() {
  auto [server, err] = FakeCentralServer::Start();
  if (err) return {nullptr, err};
  return {std::unique_ptr<FakeForwardProxy>(new FakeForwardProxy(std::move(server))), nullptr};
}

// Bound but not listening, so connecting to it is refused; 0 on failure.
uint16_t ClosedLoopbackPort() {
  // Deliberately never closed: a closed port could be handed to another test's listener before this test is done.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return 0;
  }
  return ntohs(address.sin_port);
}

// Closed before returning, so the port is free but not reserved.
uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// The receive timeout has whole-second resolution; -1 on failure; the caller owns the returned fd.
int ConnectToLoopback(uint16_t port, std::chrono::seconds receiveLimit) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const timeval limit{static_cast<time_t>(receiveLimit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// No percent-decoding. "a=1&b&=2" gives (a,1), (b,""), ("",2); a trailing '&' adds nothing.
std::vector<std::pair<std::string, std::string>> SplitQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    const std::string_view pair = raw_query.substr(0, amp);
    const size_t eq = pair.find('=');
    pairs.emplace_back(std::string(pair.substr(0, eq)),
                       eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    raw_query.remove_prefix(amp + 1);
  }
  return pairs;
}

}  // namespace testsupport
