/*
 * Runs a fake database host on a loopback socket, speaking the opcode-based wire protocol of
 * query, getMore and killCursors requests answered with reply messages. A FakeDbHost owns a shared
 * State. One accept thread polls the stop, control and listening descriptors and starts a worker
 * thread per connection. Each worker reads requests, records them, lets a per-connection Handler
 * choose an Action (a scripted reply, a command handler, a built-in command, a query over stored
 * or generated collections, or cursor paging) and carries it out. Shared fields sit behind
 * State::mu, and every change signals the waiters that the WaitFor calls register. The destructor
 * writes stop_fd and waits for every worker to end.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "tests/support/fake_db_auth.h"
#include "tests/support/fake_db_io.h"
#include "tests/support/fake_db_query.h"
#include "tests/support/fake_db_server.h"
#include "vantrel/chan.h"
#include "vantrel/clock.h"
#include "vantrel/worker.h"

namespace testsupport {

using vexo::bson::Array;
using vexo::bson::Binary;
using vexo::bson::Document;
using vexo::bson::RawDocument;
using vexo::bson::Value;

namespace {

// The fake's own little-endian helpers, so that it shares no wire code with the driver.
namespace le {
// memcpy lets p be unaligned; the bytes are read in the host's own order.
int32_t LoadInt32(const char* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
int64_t LoadInt64(const char* p) {
  int64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Appends the raw bytes of v; Append<int32_t> adds 4 bytes and Append<int64_t> adds 8.
template <class T>
void Append(std::string& out, T v) {
  char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  out.append(bytes, sizeof v);
}
// Overwrites four bytes at at, which the caller keeps within the string. Used to patch a message's
// length once its size is known, and to spoil replies.
void StoreInt32(std::string& out, size_t at, int32_t v) { std::memcpy(out.data() + at, &v, sizeof v); }
}  // namespace le

// Opcodes in the fourth field of each message header; any other request opcode is read as kOther.
constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpGetMore = 2005;
constexpr int32_t kOpKillCursors = 2007;
// The largest request ReadRequest accepts. The handshake reports it as maxMessageSizeBytes, and
// the kOversized spoil claims one byte more.
constexpr int32_t kMaxMessage = 48'000'000;
// Bits of a reply's flags field: a getMore on an unknown cursor, and a query or getMore answered
// with a $err document.
constexpr int32_t kReplyCursorNotFound = 1;
constexpr int32_t kReplyQueryFailure = 2;
// Codes in failure documents for a missing login and for a refused authentication.
constexpr int32_t kUnauthorized = 13;
constexpr int32_t kAuthFailed = 18;

using Namespace = std::pair<std::string, std::string>;

// Reads little-endian fields and C strings out of a request body without ever running past it.
class BodyReader {
 public:
  // Each read takes from the front of the body only when the whole field is there, so a short or
  // malformed body gives false and never a read past its end.
  explicit BodyReader(std::string_view body) : body_(body) {}
  bool Int32(int32_t* out) {
    if (body_.size() < 4) return false;
    *out = le::LoadInt32(body_.data());
    body_.remove_prefix(4);
    return true;
  }
  bool Int64(int64_t* out) {
    if (body_.size() < 8) return false;
    *out = le::LoadInt64(body_.data());
    body_.remove_prefix(8);
    return true;
  }
  // Reads up to the first NUL and consumes the terminator too; without a NUL it gives false and
  // consumes nothing.
  bool CString(std::string* out) {
    size_t end = body_.find('\0');
    if (end == std::string_view::npos) return false;
    out->assign(body_.substr(0, end));
    body_.remove_prefix(end + 1);
    return true;
  }
  // The declared length must be at least 5 and fit in what remains. The bytes are copied and
  // consumed before Validate runs, so a document that fails validation still moves the reader on;
  // true only when Validate reports no error.
  bool Document(RawDocument* out) {
    if (body_.size() < 5) return false;
    int32_t length = le::LoadInt32(body_.data());
    if (length < 5 || static_cast<size_t>(length) > body_.size()) return false;
    *out = RawDocument(std::string(body_.substr(0, static_cast<size_t>(length))));
    body_.remove_prefix(static_cast<size_t>(length));
    return !out->Validate();
  }
  bool Empty() const { return body_.empty(); }

 private:
  std::string_view body_;
};

// A document that will not encode is replaced by a fixed five-byte document, so a reply always
// carries something the client can frame.
std::string EncodeDocument(const Document& document) {
  auto [bytes, err] = document.Encode();
  return err ? std::string("\x05\x00\x00\x00\x00", 5) : bytes;
}

// Layout: the 16-byte header (length, request id, responseTo, opcode), then flags, cursor id,
// starting offset and document count. That puts the first document at byte 36. The length starts
// as 0 and is patched once the documents are in: one 5-byte document makes a 41-byte message. The
// request-id counter is static, so it is shared by every host in the process.
std::string ReplyMessage(int32_t response_to, int32_t flags, int64_t cursor_id, int32_t starting_from,
                         const std::vector<std::string>& documents) {
  static std::atomic<int32_t> next_id{1'000'000};
  std::string out;
  le::Append<int32_t>(out, 0);
  le::Append<int32_t>(out, next_id.fetch_add(1));
  le::Append<int32_t>(out, response_to);
  le::Append<int32_t>(out, kOpReply);
  le::Append<int32_t>(out, flags);
  le::Append<int64_t>(out, cursor_id);
  le::Append<int32_t>(out, starting_from);
  le::Append<int32_t>(out, static_cast<int32_t>(documents.size()));
  for (const std::string& document : documents) out += document;
  le::StoreInt32(out, 0, static_cast<int32_t>(out.size()));
  return out;
}

// The failure shape of a command reply: ok 0 with errmsg and code. Queries use QueryFailed's $err
// shape instead.
Document Failure(const std::string& errmsg, int32_t code) {
  return Document{{"ok", 0.0}, {"errmsg", errmsg}, {"code", code}};
}

// Both spellings are accepted, for the handshake and likewise for buildInfo below.
bool IsHandshake(const std::string& name) { return name == "isMaster" || name == "ismaster"; }

bool IsAuthCommand(const std::string& name) {
  return name == "getnonce" || name == "authenticate" || name == "saslStart" || name == "saslContinue";
}

// What a server answers before a login: who it is and what it knows.
bool NeedsNoLogin(const std::string& name) {
  // These commands skip the RequireAuth check in Handler::Command, so a client can find out about
  // the server and log in first.
  return IsHandshake(name) || IsAuthCommand(name) || name == "buildInfo" || name == "buildinfo" ||
         name == "listCommands";
}

// An open cursor. For a stored collection, remaining holds the encoded documents not yet sent; a
// non-empty generate marks a generated one instead. returned counts the documents sent so far and
// becomes the starting offset of the next getMore reply.
struct Cursor {
  Namespace ns;
  std::deque<std::string> remaining;  // encoded documents
  int32_t returned = 0;
  // A generated collection's cursor makes its documents as they are asked for, from the index next_index on.
  FakeDocumentGenerator generate;
  int64_t next_index = 0;
};

// Up to take documents made from cursor.next_index on; false once the generator made none.
bool Generate(Cursor& cursor, size_t take, std::vector<std::string>& batch) {
  // true means the batch was filled, so the cursor is kept even when the generator would end at
  // the very next index. Example: a generator of 3 documents with take 2 gives true and 2
  // documents, then on the next call 1 document and false.
  while (batch.size() < take) {
    std::optional<vexo::bson::RawDocument> document = cursor.generate(cursor.next_index);
    if (!document) return false;
    ++cursor.next_index;
    batch.push_back(std::move(*document).TakeBytes());
  }
  return true;
}

// What a connection does after a request.
struct Action {
  // kDocument means write message and keep serving. kHang, kClose and kReset end the connection in
  // their own ways.
  FakeReply::Kind kind = FakeReply::Kind::kDocument;
  vantrel::Duration delay{0};
  std::string message;  // empty: no reply (kill cursors)
  bool reset_after = false;  // the connection is reset once the message is written
  bool hang_after = false;  // the connection answers nothing more once the message is written
};

// The reply message spoiled as asked (FakeSpoil); a message too short to hold a document is left whole.
void Spoil(FakeSpoil spoil, Action& action) {
  // The first document begins at byte 36, so a message under 41 bytes is left whole; an
  // empty-batch reply of 36 bytes is one such.
  std::string& message = action.message;
  constexpr size_t kFirstDocumentAt = 36;
  if (message.size() < kFirstDocumentAt + 5) return;
  switch (spoil) {
    case FakeSpoil::kNone: break;
    // Only the first half goes out, then the connection is reset.
    case FakeSpoil::kResetMidReply:
      message.resize(message.size() / 2);
      action.reset_after = true;
      break;
    // Only the first half goes out, then the connection answers nothing more.
    case FakeSpoil::kStallMidReply:
      message.resize(message.size() / 2);
      action.hang_after = true;
      break;
    // responseTo sits at offset 8; adding 1 makes the reply answer a request the client never
    // sent.
    case FakeSpoil::kWrongResponseTo: le::StoreInt32(message, 8, le::LoadInt32(message.data() + 8) + 1); break;
    // A total length of 3 is shorter than the 16-byte header itself.
    case FakeSpoil::kLengthBelowHeader: le::StoreInt32(message, 0, 3); break;
    case FakeSpoil::kBadDocument:
      // The first document claims 100 bytes more than the message holds after offset 36.
      le::StoreInt32(message, kFirstDocumentAt, static_cast<int32_t>(message.size() - kFirstDocumentAt) + 100);
      break;
    case FakeSpoil::kOversized: le::StoreInt32(message, 0, kMaxMessage + 1); break;
  }
}

}  // namespace

// Held by FakeDbHost and by every worker thread through shared_ptr, so it can outlive the
// FakeDbHost. options, stop_fd and control_fd are set before any thread starts; the fields from mu
// on are read and written under mu, except port and tls, which only the constructor, Bind, the
// destructor and ~State touch.
struct FakeDbHost::State : std::enable_shared_from_this<FakeDbHost::State> {
  FakeHostOptions options;
  // An eventfd that the destructor writes once; it wakes the accept loop's poll and is handed to
  // every ServerConn.
  int stop_fd = -1;
  // An eventfd that Refuse writes so the accept loop rereads refuse_wanted.
  int control_fd = -1;
  SSL_CTX* tls = nullptr;
  // Set by Bind from getsockname, so with options.port 0 it is the port the system chose.
  int port = 0;

  mutable std::mutex mu;
  // Threads waiting for a change (requests, connections, workers), signalled on every change.
  mutable std::set<vantrel::Waiter*> waiters;

  // Per command name, consumed front first; a queued reply wins over the standing one, which
  // applies again once the queue is empty.
  std::map<std::string, std::deque<FakeReply>> queued;
  std::map<std::string, FakeReply> standing;
  // Consulted only when neither a queued nor a standing reply exists for the command.
  std::map<std::string, FakeCommandHandler> handlers;
  bool stall_handshake = false;
  std::map<std::string, FakeSpoil> spoils;

  std::map<Namespace, std::vector<Document>> collections;
  std::map<Namespace, FakeDocumentGenerator> generated;
  // The error text and code a query on the namespace fails with; checked before both stored and
  // generated collections.
  std::map<Namespace, std::pair<std::string, int32_t>> query_failures;
  std::map<Namespace, std::string> get_more_failures;
  // A getMore on these namespaces answers an empty batch and keeps the cursor open.
  std::set<Namespace> empty_get_more;
  std::set<Namespace> ignore_limit;
  // Caps the first batch and each getMore batch; SetBatchSize keeps it at least 1.
  int32_t batch_size = 101;
  std::map<int64_t, Cursor> cursors;
  // Grows by one per cursor opened. Replies use id 0 for "no cursor", so the counter starts above
  // it.
  int64_t next_cursor = 0x5000'0000'0000'0001;

  std::string version = "3.0.7";
  std::vector<int32_t> version_array = {3, 0, 7, 0};
  std::vector<std::string> commands = {"isMaster", "buildInfo", "listCommands", "listDatabases", "ping",
                                       "serverStatus", "replSetGetStatus", "getLog", "getCmdLineOpts", "hostInfo",
                                       "getParameter", "connPoolStats", "top", "dbstats", "collstats", "profile"};
  // Name and empty flag, listed before the databases derived from stored collections.
  std::vector<std::pair<std::string, bool>> extra_databases;

  // Clear-text passwords keyed by database and user.
  std::map<Namespace, std::string> users;
  bool require_auth = false;
  bool refuse_auth = false;
  bool tamper_scram = false;
  // When false, SCRAM's final server message goes out with done false and the client must send one
  // more, empty round.
  bool scram_done_with_signature = false;

  std::vector<FakeRequest> requests;
  bool keep_requests = true;
  std::function<void(const FakeRequest&)> request_observer;
  std::vector<FakeAuthEvent> auth_events;
  // Connection ids count from 1; connections whose TLS handshake failed are counted too.
  uint64_t accepted = 0;
  // Descriptor of each connection a worker is serving, removed when that worker finishes.
  // DropConnections shuts these down and the WaitForOpenConnections calls count them.
  std::map<uint64_t, int> open_fds;
  // The accept thread plus every connection worker; the destructor waits for this to reach 0.
  int live_workers = 0;

  bool refuse_wanted = false;
  // Capacity 1: the accept loop posts once it has applied a refuse change, and Refuse waits for
  // that.
  vantrel::Chan<bool> refuse_done{1};

  // Runs when the last owner, the FakeDbHost or some worker, lets go. tls may already be freed and
  // nulled by ~FakeDbHost.
  ~State() {
    if (stop_fd >= 0) close(stop_fd);
    if (control_fd >= 0) close(control_fd);
    if (tls != nullptr) SSL_CTX_free(tls);
  }

  // Call with mu held.
  void Changed() const {
    // Every registered waiter is woken and rechecks its own condition; a waiter whose condition
    // still fails registers again.
    for (vantrel::Waiter* waiter : waiters) waiter->Signal();
  }

  // Waits until done() holds (checked with mu held) or the limit passes.
  template <class Condition>
  bool WaitFor(Condition done, vantrel::Duration limit) const {
    // The condition is checked under mu before the waiter is reset and registered, and Changed
    // also runs under mu, so a change between the check and the wait still signals this waiter.
    vantrel::Waiter waiter;
    vantrel::SteadyTime deadline = vantrel::SystemClock().DeadlineAfter(limit);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (done()) {
          waiters.erase(&waiter);
          return true;
        }
        waiter.Reset();
        waiters.insert(&waiter);
      }
      // WaitUntil false means the deadline passed; one last check under mu decides the result, so
      // a change that lands right at the limit still counts.
      if (!vantrel::SystemClock().WaitUntil(waiter, deadline)) {
        std::lock_guard<std::mutex> lock(mu);
        waiters.erase(&waiter);
        return done();
      }
    }
  }

  // Only the accept thread comes through here; AcceptLoop counts each connection worker under the
  // same lock that gives it its id.
  void WorkerStarted() {
    std::lock_guard<std::mutex> lock(mu);
    ++live_workers;
  }
  // Signals so that the destructor's wait for zero workers sees the drop.
  void WorkerEnded() {
    std::lock_guard<std::mutex> lock(mu);
    --live_workers;
    Changed();
  }

  // Also called from GNU SASL's callback on a connection's worker, through the weak pointer taken
  // in SaslStart.
  std::optional<std::string> Password(const std::string& database, const std::string& user) const {
    std::lock_guard<std::mutex> lock(mu);
    auto it = users.find({database, user});
    if (it == users.end()) return std::nullopt;
    return it->second;
  }

  // A GSSAPI identity matches a user of the database with or without its realm.
  bool KnowsPrincipal(const std::string& database, const std::string& principal) const {
    // bare keeps the part before the first '@', so "svc@A" matches a user "svc", "svc@A" or
    // "svc@B" of the database.
    auto bare = [](const std::string& name) { return name.substr(0, name.find('@')); };
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [key, password] : users) {
      if (key.first == database && (key.second == principal || bare(key.second) == bare(principal))) return true;
    }
    return false;
  }

  // Timestamped with the steady clock and signalled, so tests can wait on authentication outcomes.
  void RecordAuth(uint64_t connection, std::string mechanism, std::string database, std::string user, bool ok) {
    std::lock_guard<std::mutex> lock(mu);
    auth_events.push_back(
        {connection, std::move(mechanism), std::move(database), std::move(user), ok, vantrel::SystemClock().Now()});
    Changed();
  }

  // A socket bound to the loopback address at wanted_port (0: any), listening when asked. Every socket of the host
  // shares its port (SO_REUSEPORT), so a bound socket that does not listen can hold the port while the host
  // refuses connections.
  int Bind(int wanted_port, bool listening) {
    // The IPv6 socket is made v6-only, so it holds only the IPv6 port. With a listening flag the
    // backlog is 128; on failure the socket is closed, -1 is returned and port is left as it was.
    const bool v6 = options.ipv6_loopback;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // SO_REUSEPORT is what lets the placeholder socket bind the port while the listener still
    // holds it.
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_storage storage{};
    socklen_t length;
    if (v6) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_addr = in6addr_loopback;
      address->sin6_port = htons(static_cast<uint16_t>(wanted_port));
      length = sizeof *address;
    } else {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address->sin_port = htons(static_cast<uint16_t>(wanted_port));
      length = sizeof *address;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || (listening && listen(fd, 128) != 0)) {
      close(fd);
      return -1;
    }
    // Read back so that a request for port 0 learns which port the system gave.
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return fd;
  }

  void AcceptLoop(int listen_fd);
  void Serve(uint64_t id, int fd);
};

namespace {

// Everything one connection remembers between requests.
struct Session {
  uint64_t id = 0;
  fakedb::ServerConn* conn = nullptr;
  std::set<std::string> authenticated;  // databases
  std::string nonce;
  std::unique_ptr<fakedb::SaslServer> sasl;
  std::string sasl_mechanism;
  std::string sasl_database;
  int32_t conversation_id = 0;
  bool sasl_pending_done = false;
};

class Handler {
 public:
  Handler(FakeDbHost::State& state, Session& session) : state_(state), session_(session) {}

  // A query on the "$cmd" collection is a command. killCursors drops each listed id, ignoring
  // unknown ones, and sends no reply. Any other opcode closes the connection.
  Action Handle(const FakeRequest& request) {
    switch (request.op) {
      case FakeRequest::Op::kQuery:
        return request.collection == "$cmd" ? Command(request) : Query(request);
      case FakeRequest::Op::kGetMore: return GetMore(request);
      case FakeRequest::Op::kKillCursors: {
        std::lock_guard<std::mutex> lock(state_.mu);
        for (int64_t id : request.cursor_ids) state_.cursors.erase(id);
        state_.Changed();
        return Action{FakeReply::Kind::kDocument, {}, {}};
      }
      case FakeRequest::Op::kOther: break;
    }
    return Action{FakeReply::Kind::kClose, {}, {}};
  }

 private:
  // A single-document reply with no flags and cursor id 0.
  Action Reply(const FakeRequest& request, const Document& document) {
    return Action{FakeReply::Kind::kDocument, {}, ReplyMessage(request.request_id, 0, 0, 0, {EncodeDocument(document)})};
  }

  // Sets the query-failure flag and carries a $err document, the shape a failed query or getMore
  // takes.
  Action QueryFailed(const FakeRequest& request, const std::string& err, int32_t code) {
    Document failure{{"$err", err}, {"code", code}};
    return Action{FakeReply::Kind::kDocument, {},
                  ReplyMessage(request.request_id, kReplyQueryFailure, 0, 0, {EncodeDocument(failure)})};
  }

  // A login on any database of this connection is enough, whatever database the request names.
  bool Authorized() {
    std::lock_guard<std::mutex> lock(state_.mu);
    return !state_.require_auth || !session_.authenticated.empty();
  }

  // The order of precedence: an undecodable document or an empty name fails with code 9. Then the
  // login check, except for NeedsNoLogin commands. Then a stalled handshake, a queued reply, the
  // standing reply, a registered handler, and finally the built-in answers.
  Action Command(const FakeRequest& request) {
    auto [command, err] = Document::Decode(request.document);
    const std::string& name = request.command;
    if (err || name.empty()) return Reply(request, Failure("bad command document", 9));
    if (!NeedsNoLogin(name) && !Authorized()) {
      return Reply(request, Failure("not authorized on " + request.database + " to execute command { " + name +
                                        ": 1 }",
                                    kUnauthorized));
    }
    std::optional<FakeReply> scripted;
    FakeCommandHandler handler;
    {
      std::lock_guard<std::mutex> lock(state_.mu);
      // A stall applies only to the handshake commands and wins over any script for them.
      if (IsHandshake(name) && state_.stall_handshake) {
        scripted = FakeReply::Hang();
      } else if (auto q = state_.queued.find(name); q != state_.queued.end() && !q->second.empty()) {
        scripted = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto s = state_.standing.find(name); s != state_.standing.end()) {
        scripted = s->second;
      } else if (auto h = state_.handlers.find(name); h != state_.handlers.end()) {
        handler = h->second;
      }
    }
    if (scripted) {
      // The script's delay goes with every kind. A kMessage reply is turned into kDocument
      // carrying the bytes MakeMessage builds for this request id; hang, close and reset carry no
      // message.
      Action action{scripted->kind(), scripted->delay(), {}};
      if (scripted->kind() == FakeReply::Kind::kDocument) {
        action.message = ReplyMessage(request.request_id, 0, 0, 0, {EncodeDocument(scripted->document())});
      } else if (scripted->kind() == FakeReply::Kind::kMessage) {
        action.kind = FakeReply::Kind::kDocument;
        action.message = scripted->MakeMessage(request.request_id);
      }
      return action;
    }
    // The handler is copied out under the lock and runs without it.
    if (handler) return Reply(request, handler(request.database, command));
    return Reply(request, Builtin(name, command, request));
  }

  // The handshake reports options.max_wire_version. buildInfo and listCommands read the version
  // and command list that SetBuildInfo, SetCommands and ActAs set. getnonce stores a fresh nonce
  // on this connection for the next authenticate. Any other name fails with code 59.
  Document Builtin(const std::string& name, const Document& command, const FakeRequest& request) {
    if (IsHandshake(name)) {
      return Document{{"ismaster", true},
                      {"maxBsonObjectSize", int32_t{16 * 1024 * 1024}},
                      {"maxMessageSizeBytes", int32_t{kMaxMessage}},
                      {"maxWriteBatchSize", int32_t{1000}},
                      {"localTime", vexo::bson::DateTime::FromWallTime(vantrel::SystemClock().WallNow())},
                      {"maxWireVersion", state_.options.max_wire_version},
                      {"minWireVersion", int32_t{0}},
                      {"ok", 1.0}};
    }
    if (name == "buildInfo" || name == "buildinfo") {
      std::lock_guard<std::mutex> lock(state_.mu);
      Array parts;
      for (int32_t part : state_.version_array) parts.Append(part);
      return Document{{"version", state_.version},   {"gitVersion", "0000000000000000000000000000000000000000"},
                      {"versionArray", parts},       {"sysInfo", "fake"},
                      {"bits", int32_t{64}},         {"debug", false},
                      {"maxBsonObjectSize", int32_t{16 * 1024 * 1024}}, {"ok", 1.0}};
    }
    if (name == "listCommands") {
      std::lock_guard<std::mutex> lock(state_.mu);
      Document names;
      for (const std::string& command_name : state_.commands) {
        names.Append(command_name, Document{{"help", "fake"}, {"slaveOk", true}});
      }
      return Document{{"commands", names}, {"ok", 1.0}};
    }
    if (name == "listDatabases") return ListDatabases();
    if (name == "ping") return Document{{"ok", 1.0}};
    if (name == "getnonce") {
      session_.nonce = fakedb::NewNonce();
      return Document{{"nonce", session_.nonce}, {"ok", 1.0}};
    }
    if (name == "authenticate") return Authenticate(command, request.database);
    if (name == "saslStart") return SaslStart(command, request.database);
    if (name == "saslContinue") return SaslContinue(command);
    return Failure("no such cmd: " + name, 59);
  }

  // extra_databases come first in the order they were added. Then each database of a stored
  // collection that is not yet listed, marked non-empty, in the map's sorted order. Generated
  // collections do not make a database appear.
  Document ListDatabases() {
    std::lock_guard<std::mutex> lock(state_.mu);
    std::vector<FakeDatabase> databases;
    std::set<std::string> listed;
    for (const auto& [name, empty] : state_.extra_databases) {
      databases.push_back({name, empty});
      listed.insert(name);
    }
    for (const auto& [ns, documents] : state_.collections) {
      if (listed.insert(ns.first).second) databases.push_back({ns.first, false});
    }
    return fakedb::ListDatabasesReply(databases);
  }

  // With refuse_auth set, a verification that succeeded is still refused and recorded as failed.
  // Otherwise the success is recorded and the database joins this connection's logins.
  Document Authenticated(const std::string& mechanism, const std::string& database, const std::string& user,
                         Document reply) {
    bool refuse;
    {
      std::lock_guard<std::mutex> lock(state_.mu);
      refuse = state_.refuse_auth;
    }
    if (refuse) return Refused(mechanism, database, user, "Authentication failed.");
    state_.RecordAuth(session_.id, mechanism, database, user, true);
    std::lock_guard<std::mutex> lock(state_.mu);
    session_.authenticated.insert(database);
    return reply;
  }

  // Every refusal is recorded as a failed authentication event and answered with kAuthFailed.
  Document Refused(const std::string& mechanism, const std::string& database, const std::string& user,
                   const std::string& errmsg) {
    state_.RecordAuth(session_.id, mechanism, database, user, false);
    return Failure(errmsg, kAuthFailed);
  }

  // The mechanism defaults to challenge-response. For QUARNDB-X509 the database must be $external,
  // and the peer certificate's subject must be non-empty and equal to user.
  Document Authenticate(const Document& command, const std::string& database) {
    std::string user(command.GetString("user").value_or(""));
    std::string mechanism(command.GetString("mechanism").value_or("QUARNDB-CR"));
    if (mechanism == "QUARNDB-X509") {
      std::string subject = session_.conn->PeerSubject();
      if (database != "$external" || subject.empty() || subject != user) {
        return Refused(mechanism, database, user, "auth failed");
      }
      return Authenticated(mechanism, database, user, Document{{"dbname", database}, {"user", user}, {"ok", 1.0}});
    }
    std::string nonce(command.GetString("nonce").value_or(""));
    std::string key(command.GetString("key").value_or(""));
    std::optional<std::string> password = state_.Password(database, user);
    // The nonce must be the one getnonce stored on this very connection, and the user must exist
    // in the database.
    bool ok = !session_.nonce.empty() && nonce == session_.nonce && password &&
              fakedb::ChallengeResponseMatches(nonce, user, *password, key);
    // Cleared whether or not the attempt succeeded, so each getnonce serves one authenticate.
    session_.nonce.clear();
    if (!ok) return Refused("QUARNDB-CR", database, user, "auth failed");
    return Authenticated("QUARNDB-CR", database, user, Document{{"dbname", database}, {"user", user}, {"ok", 1.0}});
  }

  // A binary payload gives its bytes and a string payload its text; a missing or other payload
  // gives an empty string.
  static std::string PayloadOf(const Document& command) {
    const Value* payload = command.Find("payload");
    if (payload == nullptr) return {};
    if (const Binary* binary = payload->Get<Binary>()) return binary->data;
    return std::string(payload->AsString().value_or(""));
  }

  // Always carries the current conversation's id, which saslContinue must echo.
  Document SaslReply(bool done, const std::string& payload) {
    return Document{{"conversationId", session_.conversation_id},
                    {"done", done},
                    {"payload", Binary{vexo::bson::kBinaryGeneric, payload}},
                    {"ok", 1.0}};
  }

  Document SaslStart(const Document& command, const std::string& database) {
    std::string mechanism(command.GetString("mechanism").value_or(""));
    std::string reason;
    // Any earlier conversation on the connection is dropped, even when this start fails.
    session_.sasl.reset();
    session_.sasl_pending_done = false;
    if (mechanism == "SCRAM-SHA-1" || mechanism == "PLAIN") {
      // A weak pointer, so the lookup held by the SASL server, which the Session owns, does not
      // keep the State alive.
      std::weak_ptr<FakeDbHost::State> weak = state_.weak_from_this();
      session_.sasl = fakedb::StartGsaslServer(
          mechanism, database,
          [weak](const std::string& db, const std::string& user) -> std::optional<std::string> {
            auto state = weak.lock();
            return state ? state->Password(db, user) : std::nullopt;
          },
          &reason);
    } else if (mechanism == "GSSAPI") {
      // The principal accepted is the service "quarndb" on options.gssapi_host.
      session_.sasl = fakedb::StartGssapiServer("quarndb", state_.options.gssapi_host, &reason);
    } else {
      reason = "mechanism " + mechanism + " is not supported";
    }
    // An unknown mechanism or a server that cannot start is refused and recorded with an empty
    // user.
    if (!session_.sasl) return Refused(mechanism, database, "", reason);
    session_.sasl_mechanism = mechanism;
    session_.sasl_database = database;
    // Each start gets a new id, so a saslContinue that echoes an older conversation's id fails
    // with code 17.
    ++session_.conversation_id;
    return SaslStep(PayloadOf(command));
  }

  // The conversationId must match the current conversation. When a SCRAM final message is pending,
  // the next continue finishes with an empty payload whatever it carries.
  Document SaslContinue(const Document& command) {
    std::optional<int64_t> id = command.GetInt64("conversationId");
    if (!session_.sasl || !id || *id != session_.conversation_id) {
      return Failure("No SASL session state found", 17);
    }
    if (session_.sasl_pending_done) return Finish("");
    return SaslStep(PayloadOf(command));
  }

  Document SaslStep(const std::string& in) {
    std::string out;
    fakedb::SaslServer::Status status = session_.sasl->Step(in, &out);
    if (status == fakedb::SaslServer::Status::kFailure) {
      std::string mechanism = session_.sasl_mechanism;
      // A failed step ends the conversation, so a later saslContinue fails with code 17.
      session_.sasl.reset();
      return Refused(mechanism, session_.sasl_database, "", "Authentication failed.");
    }
    if (status == fakedb::SaslServer::Status::kContinue) return SaslReply(false, out);
    if (session_.sasl_mechanism != "SCRAM-SHA-1") return Finish(out);
    bool tamper;
    bool done_now;
    {
      std::lock_guard<std::mutex> lock(state_.mu);
      tamper = state_.tamper_scram;
      done_now = state_.scram_done_with_signature;
    }
    // The character after "v=" flips between 'A' and 'B', and any other character becomes 'A':
    // "v=Axyz" becomes "v=Bxyz". The client's check of the server signature then fails.
    if (tamper && out.size() > 2 && out.compare(0, 2, "v=") == 0) out[2] = out[2] == 'A' ? 'B' : 'A';
    if (done_now) return Finish(out);
    // The signature goes out with done false; the client's next, empty saslContinue completes the
    // login through Finish.
    session_.sasl_pending_done = true;
    return SaslReply(false, out);
  }

  // The user is read before the SASL server is dropped. GSSAPI must also name a principal that
  // KnowsPrincipal finds among the database's users.
  Document Finish(const std::string& out) {
    std::string user = session_.sasl->User();
    std::string mechanism = session_.sasl_mechanism;
    std::string database = session_.sasl_database;
    session_.sasl.reset();
    session_.sasl_pending_done = false;
    if (mechanism == "GSSAPI" && !state_.KnowsPrincipal(database, user)) {
      return Refused(mechanism, database, user, "Authentication failed.");
    }
    return Authenticated(mechanism, database, user, SaslReply(true, out));
  }

  // Checks in order: the login, then decoding, then a scripted failure, a generated collection,
  // and the stored collection. A namespace with none of these answers an empty batch without
  // error.
  Action Query(const FakeRequest& request) {
    if (!Authorized()) {
      return QueryFailed(request, "not authorized for query on " + request.database + "." + request.collection,
                         kUnauthorized);
    }
    auto [query, err] = Document::Decode(request.document);
    if (err) return QueryFailed(request, "bad query document", 2);
    Document projection;
    if (!request.projection.IsEmpty()) {
      auto [decoded, projection_err] = Document::Decode(request.projection);
      if (projection_err) return QueryFailed(request, "bad projection", 2);
      projection = std::move(decoded);
    }
    Namespace ns{request.database, request.collection};
    std::vector<Document> documents;
    int32_t batch_size;
    bool limit_ignored;
    {
      std::lock_guard<std::mutex> lock(state_.mu);
      if (auto failure = state_.query_failures.find(ns); failure != state_.query_failures.end()) {
        std::pair<std::string, int32_t> what = failure->second;
        return QueryFailed(request, what.first, what.second);
      }
      if (auto it = state_.generated.find(ns); it != state_.generated.end()) {
        return QueryGenerated(request, Cursor{ns, {}, 0, it->second, 0});
      }
      // Copied under the lock so that filtering, sorting and projection run without it.
      if (auto it = state_.collections.find(ns); it != state_.collections.end()) documents = it->second;
      batch_size = state_.batch_size;
      limit_ignored = state_.ignore_limit.count(ns) != 0;
    }
    Document filter;
    Document orderby;
    fakedb::SplitQuery(query, &filter, &orderby);
    std::vector<Document> matching;
    for (Document& document : documents) {
      if (fakedb::Matches(document, filter)) matching.push_back(std::move(document));
    }
    fakedb::SortDocuments(matching, orderby);
    std::deque<std::string> results;
    // A negative skip counts as 0, and a skip past the end leaves nothing to send.
    for (size_t i = std::max<int32_t>(request.skip, 0); i < matching.size(); ++i) {
      results.push_back(EncodeDocument(fakedb::Project(matching[i], projection)));
    }
    int32_t n = request.number_to_return;
    // A negative numberToReturn or 1 asks for one batch and no cursor; IgnoreLimit sends every
    // match in one batch whatever was asked.
    bool single_batch = limit_ignored || n < 0 || n == 1;
    // With batch size 101: numberToReturn 0 takes 101, 5 takes 5, -3 takes 3 and 500 takes 101.
    size_t take = limit_ignored ? results.size()
                  : n < 0 ? static_cast<size_t>(-static_cast<int64_t>(n))
                  : n == 0 ? static_cast<size_t>(batch_size)
                           : static_cast<size_t>(std::min(n, batch_size));
    std::vector<std::string> batch;
    while (!results.empty() && batch.size() < take) {
      batch.push_back(std::move(results.front()));
      results.pop_front();
    }
    int64_t cursor_id = 0;
    // A cursor is opened only when documents remain and more than one batch was allowed. Its
    // returned count starts at the first batch's size.
    if (!single_batch && !results.empty()) {
      std::lock_guard<std::mutex> lock(state_.mu);
      cursor_id = state_.next_cursor++;
      state_.cursors[cursor_id] = Cursor{ns, std::move(results), static_cast<int32_t>(batch.size()), {}, 0};
    }
    return Action{FakeReply::Kind::kDocument, {}, ReplyMessage(request.request_id, 0, cursor_id, 0, batch)};
  }

  // The first batch of a generated collection; the cursor stays open while the generator may make more. Called
  // under the host's lock.
  Action QueryGenerated(const FakeRequest& request, Cursor cursor) {
    const int32_t n = request.number_to_return;
    const bool single_batch = n < 0 || n == 1;
    const size_t take = n < 0 ? static_cast<size_t>(-static_cast<int64_t>(n))
                        : n == 0 ? static_cast<size_t>(state_.batch_size)
                                 : static_cast<size_t>(std::min(n, state_.batch_size));
    std::vector<std::string> batch;
    const bool more = Generate(cursor, take, batch);
    cursor.returned = static_cast<int32_t>(batch.size());
    int64_t cursor_id = 0;
    if (!single_batch && more) {
      cursor_id = state_.next_cursor++;
      state_.cursors[cursor_id] = std::move(cursor);
    }
    return Action{FakeReply::Kind::kDocument, {}, ReplyMessage(request.request_id, 0, cursor_id, 0, batch)};
  }

  // Only the first listed cursor id is read. An unknown id answers the cursor-not-found flag with
  // no documents.
  Action GetMore(const FakeRequest& request) {
    int64_t id = request.cursor_ids.empty() ? 0 : request.cursor_ids.front();
    std::lock_guard<std::mutex> lock(state_.mu);
    auto it = state_.cursors.find(id);
    if (it == state_.cursors.end()) {
      return Action{FakeReply::Kind::kDocument, {},
                    ReplyMessage(request.request_id, kReplyCursorNotFound, 0, 0, {})};
    }
    Cursor& cursor = it->second;
    // A scripted getMore failure also ends the cursor, including cursors opened before FailGetMore
    // was called.
    if (auto failure = state_.get_more_failures.find(cursor.ns); failure != state_.get_more_failures.end()) {
      Document err{{"$err", failure->second}, {"code", int32_t{2}}};
      state_.cursors.erase(it);
      return Action{FakeReply::Kind::kDocument, {},
                    ReplyMessage(request.request_id, kReplyQueryFailure, 0, 0, {EncodeDocument(err)})};
    }
    // The cursor stays open and its returned count does not move, so every such getMore repeats
    // the same starting offset.
    if (state_.empty_get_more.count(cursor.ns) != 0) {
      return Action{FakeReply::Kind::kDocument, {}, ReplyMessage(request.request_id, 0, id, cursor.returned, {})};
    }
    int32_t n = request.number_to_return;
    // A positive numberToReturn is capped by the batch size; 0 and negatives take a full batch.
    size_t take = n > 0 ? static_cast<size_t>(std::min(n, state_.batch_size)) : static_cast<size_t>(state_.batch_size);
    std::vector<std::string> batch;
    bool more = false;
    if (cursor.generate) {
      more = Generate(cursor, take, batch);
    } else {
      while (!cursor.remaining.empty() && batch.size() < take) {
        batch.push_back(std::move(cursor.remaining.front()));
        cursor.remaining.pop_front();
      }
      more = !cursor.remaining.empty();
    }
    // Example: 250 stored documents at batch size 101. The query sends 101 with a cursor. The
    // first getMore sends 101 starting from 101. The second sends 48 starting from 202, with
    // cursor id 0.
    int32_t starting_from = cursor.returned;
    cursor.returned += static_cast<int32_t>(batch.size());
    int64_t next = id;
    if (!more) {
      // The exhausted cursor is erased and waiters are signalled, which WaitForOpenCursors relies
      // on.
      state_.cursors.erase(it);
      state_.Changed();
      next = 0;
    }
    return Action{FakeReply::Kind::kDocument, {}, ReplyMessage(request.request_id, 0, next, starting_from, batch)};
  }

  FakeDbHost::State& state_;
  Session& session_;
};

// Reads one request; false when the connection ended or sent something that is no request.
bool ReadRequest(fakedb::ServerConn& conn, FakeRequest* request) {
  char header[16];
  if (!conn.ReadFull(header, sizeof header)) return false;
  int32_t length = le::LoadInt32(header);
  if (length < 16 || length > kMaxMessage) return false;
  request->request_id = le::LoadInt32(header + 4);
  int32_t op = le::LoadInt32(header + 12);
  std::string body(static_cast<size_t>(length) - 16, '\0');
  if (!conn.ReadFull(body.data(), body.size())) return false;
  request->received = vantrel::SystemClock().Now();
  BodyReader reader(body);
  std::string ns;
  // Splits at the first dot, so "db.a.b" gives database "db" and collection "a.b"; a namespace
  // without a dot makes the whole request invalid.
  auto split = [&] {
    size_t dot = ns.find('.');
    if (dot == std::string::npos) return false;
    request->database = ns.substr(0, dot);
    request->collection = ns.substr(dot + 1);
    return true;
  };
  if (op == kOpQuery) {
    request->op = FakeRequest::Op::kQuery;
    if (!reader.Int32(&request->flags) || !reader.CString(&ns) || !split() || !reader.Int32(&request->skip) ||
        !reader.Int32(&request->number_to_return) || !reader.Document(&request->document)) {
      return false;
    }
    // A body with bytes left after the query document must hold a valid projection document.
    if (!reader.Empty() && !reader.Document(&request->projection)) return false;
    if (request->collection == "$cmd") {
      vexo::bson::ElementReader elements(request->document.View());
      vexo::bson::ElementView first;
      // The command's name is the first key of the command document; an empty document leaves it
      // empty, and Command then fails it.
      if (elements.Next(first)) request->command = std::string(first.key());
    }
    return true;
  }
  if (op == kOpGetMore) {
    request->op = FakeRequest::Op::kGetMore;
    int32_t zero;
    int64_t cursor;
    if (!reader.Int32(&zero) || !reader.CString(&ns) || !split() || !reader.Int32(&request->number_to_return) ||
        !reader.Int64(&cursor)) {
      return false;
    }
    request->cursor_ids.push_back(cursor);
    return true;
  }
  if (op == kOpKillCursors) {
    request->op = FakeRequest::Op::kKillCursors;
    int32_t zero;
    int32_t count;
    // A negative count ends the connection; a count larger than the ids present fails on the first
    // missing id.
    if (!reader.Int32(&zero) || !reader.Int32(&count) || count < 0) return false;
    for (int32_t i = 0; i < count; ++i) {
      int64_t cursor;
      if (!reader.Int64(&cursor)) return false;
      request->cursor_ids.push_back(cursor);
    }
    return true;
  }
  request->op = FakeRequest::Op::kOther;
  return true;
}

}  // namespace

// A listen_fd of -1 means refusing: only stop_fd and control_fd are polled then. The stop
// descriptor is checked first, so a stop wins over a pending refuse change or connection.
void FakeDbHost::State::AcceptLoop(int listen_fd) {
  // Holds the port while connections are refused.
  int placeholder_fd = -1;
  for (;;) {
    pollfd fds[3] = {{stop_fd, POLLIN, 0}, {control_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    int rc = poll(fds, listen_fd >= 0 ? 3 : 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      uint64_t ignored;
      // Reading the eventfd resets its counter, so several Refuse calls made before this wakes are
      // applied as one pass with the latest refuse_wanted.
      if (read(control_fd, &ignored, sizeof ignored) < 0) continue;
      bool refuse;
      {
        std::lock_guard<std::mutex> lock(mu);
        refuse = refuse_wanted;
      }
      // The placeholder is bound before the listener closes, so the port is never free in between.
      if (refuse && listen_fd >= 0) {
        placeholder_fd = Bind(port, false);
        close(listen_fd);
        listen_fd = -1;
      } else if (!refuse && listen_fd < 0) {
        // The new listener binds while the placeholder still holds the port, and only then is the
        // placeholder closed.
        listen_fd = Bind(port, true);
        if (placeholder_fd >= 0) close(std::exchange(placeholder_fd, -1));
      }
      // With the channel already full the send is dropped.
      refuse_done.TrySend(true);
      continue;
    }
    if (listen_fd >= 0 && fds[2].revents != 0) {
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      // A failed accept leaves the loop running; no connection is counted.
      if (fd < 0) continue;
      int one = 1;
      // Disables Nagle's algorithm, so small replies and half-written spoiled replies reach the
      // client at once.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      uint64_t id;
      {
        std::lock_guard<std::mutex> lock(mu);
        // The id, the open descriptor and the worker count are all registered before the thread
        // starts, so the destructor waits for this worker even if it has not run yet.
        id = ++accepted;
        open_fds[id] = fd;
        ++live_workers;
        Changed();
      }
      // The worker keeps the state alive until it ends, even after the FakeDbHost is gone.
      std::shared_ptr<State> self = shared_from_this();
      vantrel::StartThread("fake-db-conn", [self, id, fd] {
        self->Serve(id, fd);
        // OpenSSL's per-thread state (random generators, error queue) goes now, before the host may report
        // that its workers ended and the test process exits.
        OPENSSL_thread_stop();
        self->WorkerEnded();
      });
    }
  }
  // Whichever socket the loop holds at stop time is closed, the listener or the placeholder.
  for (int fd : {listen_fd, placeholder_fd}) {
    if (fd >= 0) close(fd);
  }
}

// The connection first completes Accept (TLS when tls is set). Then, for each request in turn:
// read, record, pass to the observer, handle, spoil, pause, then carry out the action. finish
// takes the connection out of open_fds and signals before the connection object is destroyed,
// optionally resetting it first.
void FakeDbHost::State::Serve(uint64_t id, int fd) {
  auto conn = std::make_unique<fakedb::ServerConn>(fd, stop_fd, tls);
  auto finish = [&](bool reset) {
    {
      std::lock_guard<std::mutex> lock(mu);
      open_fds.erase(id);
      Changed();
    }
    if (reset) conn->Reset();
    conn.reset();
  };
  // A connection whose handshake fails is counted in accepted but records no request.
  if (!conn->Accept()) return finish(false);
  Session session;
  session.id = id;
  session.conn = conn.get();
  Handler handler(*this, session);
  for (;;) {
    FakeRequest request;
    request.connection = id;
    if (!ReadRequest(*conn, &request)) return finish(false);
    // Copied under the lock and called outside it, so the observer may call back into the host
    // without deadlock.
    std::function<void(const FakeRequest&)> observer;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (keep_requests) requests.push_back(request);
      observer = request_observer;
      Changed();
    }
    if (observer) observer(request);
    Action action = handler.Handle(request);
    // Only commands whose action writes a document are spoiled; scripted hang, close and reset
    // actions go out as they are. A scripted message reply arrives here as kDocument, so it can be
    // spoiled too.
    if (request.IsCommand() && action.kind == FakeReply::Kind::kDocument) {
      std::lock_guard<std::mutex> lock(mu);
      if (auto spoil = spoils.find(request.command); spoil != spoils.end()) Spoil(spoil->second, action);
    }
    // The delay applies before any action, including hang, close and reset; a Pause that gives
    // false ends the connection.
    if (action.delay > vantrel::Duration::zero() && !conn->Pause(action.delay)) return finish(false);
    switch (action.kind) {
      // Hang returns only once the connection is woken or ended, and then the connection is
      // finished.
      case FakeReply::Kind::kHang: conn->Hang(); return finish(false);
      case FakeReply::Kind::kClose: return finish(false);
      case FakeReply::Kind::kReset: return finish(true);
      case FakeReply::Kind::kDocument:
      case FakeReply::Kind::kMessage:
        // An empty message, as for killCursors, writes nothing and the connection keeps serving.
        if (!action.message.empty() && !conn->WriteAll(action.message)) return finish(false);
        if (action.reset_after) return finish(true);
        if (action.hang_after) {
          conn->Hang();
          return finish(false);
        }
        break;
    }
  }
}

FakeReply FakeReply::Doc(Document document) {
  FakeReply reply;
  reply.kind_ = Kind::kDocument;
  reply.document_ = std::move(document);
  return reply;
}

FakeReply FakeReply::Failure(std::string errmsg, int32_t code) {
  return Doc(testsupport::Failure(errmsg, code));
}

FakeReply FakeReply::Hang() {
  FakeReply reply;
  reply.kind_ = Kind::kHang;
  return reply;
}

FakeReply FakeReply::Close() {
  FakeReply reply;
  reply.kind_ = Kind::kClose;
  return reply;
}

FakeReply FakeReply::Reset() {
  FakeReply reply;
  reply.kind_ = Kind::kReset;
  return reply;
}

// make gets the request id and returns the whole message, which is written as it stands; spoils
// for the command still apply to it.
FakeReply FakeReply::Message(std::function<std::string(int32_t)> make) {
  FakeReply reply;
  reply.kind_ = Kind::kMessage;
  reply.make_ = std::move(make);
  return reply;
}

// Returns the reply itself so the delay can be chained onto a factory call; the worker waits this
// long before carrying out the reply.
FakeReply& FakeReply::After(vantrel::Duration delay) {
  delay_ = delay;
  return *this;
}

// Sets up the eventfds, then a TLS context when both a certificate and a key file are given. A
// client CA file turns on peer verification, and require_client_cert also fails handshakes that
// bring no certificate. Then it binds the listener and starts the accept thread.
FakeDbHost::FakeDbHost(FakeHostOptions options) : state_(std::make_shared<State>()) {
  // OpenSSL writes TLS replies with plain send(); a client that hung up must not end the test process.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { signal(SIGPIPE, SIG_IGN); });
  State& s = *state_;
  s.options = std::move(options);
  s.stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s.control_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!s.options.tls_cert_file.empty() && !s.options.tls_key_file.empty()) {
    s.tls = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(s.tls, s.options.tls_cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(s.tls, s.options.tls_key_file.c_str(), SSL_FILETYPE_PEM);
    if (!s.options.tls_client_ca_file.empty()) {
      SSL_CTX_load_verify_locations(s.tls, s.options.tls_client_ca_file.c_str(), nullptr);
      SSL_CTX_set_client_CA_list(s.tls, SSL_load_client_CA_file(s.options.tls_client_ca_file.c_str()));
      SSL_CTX_set_verify(s.tls,
                         SSL_VERIFY_PEER | (s.options.require_client_cert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                         nullptr);
    }
    // Leaves no error from the setup calls on this thread's OpenSSL error queue.
    ERR_clear_error();
  }
  // A failed bind gives -1, and the accept loop then polls only stop_fd and control_fd.
  int listen_fd = s.Bind(s.options.port, true);
  // Counted before the thread starts, so a destructor that runs at once still waits for the accept
  // thread.
  s.WorkerStarted();
  vantrel::StartThread("fake-db-accept", [state = state_, listen_fd] {
    state->AcceptLoop(listen_fd);
    state->WorkerEnded();
  });
}

// The write to stop_fd wakes the accept loop and every ServerConn that was handed stop_fd. If the
// write fails, or workers are still running after 10 seconds, the destructor returns at once and
// ~State frees the TLS context later.
FakeDbHost::~FakeDbHost() {
  uint64_t one = 1;
  if (write(state_->stop_fd, &one, sizeof one) < 0) return;
  if (!state_->WaitFor([this] { return state_->live_workers == 0; }, std::chrono::seconds(10))) return;
  // Freed here rather than by whichever worker drops the state last, which may still run after this returns.
  std::lock_guard<std::mutex> lock(state_->mu);
  // Nulled by the exchange, so ~State does not free it again.
  if (state_->tls != nullptr) SSL_CTX_free(std::exchange(state_->tls, nullptr));
}

int FakeDbHost::Port() const { return state_->port; }
std::string FakeDbHost::Address() const {
  // The IPv6 form is bracketed so that a port can follow the address.
  return (state_->options.ipv6_loopback ? "[::1]:" : "127.0.0.1:") + std::to_string(state_->port);
}
// For clients that must resolve the name "localhost" rather than dial an address.
std::string FakeDbHost::LocalhostAddress() const { return "localhost:" + std::to_string(state_->port); }

// Replaces any earlier standing reply; queued replies for the command still go out first.
void FakeDbHost::SetReply(const std::string& command, FakeReply reply) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->standing.insert_or_assign(command, std::move(reply));
}

void FakeDbHost::QueueReply(const std::string& command, FakeReply reply) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->queued[command].push_back(std::move(reply));
}

// Handlers, spoils and the handshake stall stay as they are.
void FakeDbHost::ClearReplies() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->queued.clear();
  state_->standing.clear();
}

// Replaces any handler of that name; ActAs later replaces the whole handler map.
void FakeDbHost::SetHandler(const std::string& command, FakeCommandHandler handler) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->handlers.insert_or_assign(command, std::move(handler));
}

namespace {

// dbstats on any database; top on "admin" of every kind but the router, which has no such command.
void AddStatisticsHandlers(const FakeServerPreset& preset, std::map<std::string, FakeCommandHandler>& handlers) {
  // Both spellings share one handler, and dbstats answers on any database.
  handlers["dbstats"] = handlers["dbStats"] = [preset](const std::string& database, const Document&) {
    return fakedb::DbStatsReply(preset, database);
  };
  if (preset.kind == FakeServerKind::kRouter) return;
  handlers["top"] = [preset](const std::string& database, const Document&) {
    // Anywhere but "admin", top fails with code 13.
    if (database != "admin") return Failure("access denied; use admin db", 13);
    return fakedb::TopReply(preset);
  };
}

// getLog from the preset's log; {profile: -1} and system.profile from its profiled databases.
void ActAsLogAndProfiler(const FakeServerPreset& preset, std::map<std::string, FakeCommandHandler>& handlers,
                         std::map<Namespace, std::vector<Document>>& collections) {
  // The global log from the preset's own; the other logs and the list of names as discovery reads them.
  handlers["getLog"] = [preset](const std::string&, const Document& command) {
    // Only the "global" log comes from preset.log, and only when the preset has one; every other
    // getLog request goes to GetLogReply.
    if (preset.log && command.GetString("getLog").value_or("") == "global") return preset.log->Reply();
    return fakedb::GetLogReply(preset, command);
  };
  handlers["profile"] = [preset](const std::string& database, const Document&) {
    return fakedb::ProfileStatusReply(preset, database);
  };
  // The preset's profilers replace those of an earlier preset.
  std::erase_if(collections, [](const auto& entry) { return entry.first.second == "system.profile"; });
  for (const FakeProfiledDatabase& profiled : preset.profiled) {
    collections[{profiled.name, "system.profile"}] = profiled.entries;
  }
}

// The commands of topology discovery that a preset answers.
void AddDiscoveryHandlers(std::map<std::string, FakeCommandHandler>& handlers, const FakeServerPreset& preset,
                          const std::string& self) {
  // self is the host's own address string, as Address gives it.
  handlers["_isSelf"] = [preset](const std::string&, const Document&) { return fakedb::IsSelfReply(preset); };
  handlers["getCmdLineOpts"] = [preset, self](const std::string&, const Document&) {
    return fakedb::CmdLineOptsReply(preset, self);
  };
  handlers["netstat"] = [preset](const std::string&, const Document&) { return fakedb::NetstatReply(preset); };
  handlers["hostInfo"] = [preset, self](const std::string&, const Document&) {
    return fakedb::HostInfoReply(preset, self);
  };
  handlers["getParameter"] = [preset](const std::string&, const Document&) {
    return fakedb::GetParameterAllReply(preset);
  };
  handlers["connPoolStats"] = [preset](const std::string&, const Document&) {
    return fakedb::ConnPoolStatsReply(preset);
  };
  handlers["getShardVersion"] = [preset](const std::string&, const Document& command) {
    return fakedb::GetShardVersionReply(preset, command);
  };
}

}  // namespace

// Handlers are built without the lock, then swapped in under it, so earlier SetHandler handlers
// are dropped. extra_databases is replaced, while stored collections are merged: namespaces the
// preset supplies are overwritten and the others stay.
void FakeDbHost::ActAs(const FakeServerPreset& preset) {
  const std::string self = Address();
  std::map<std::string, FakeCommandHandler> handlers;
  auto is_master = [preset, self](const std::string&, const Document&) { return fakedb::IsMasterReply(preset, self); };
  auto build_info = [preset](const std::string&, const Document&) { return fakedb::BuildInfoReply(preset); };
  auto coll_stats = [preset](const std::string& database, const Document& command) {
    // The first element is the command itself, whose value names the collection; a non-string
    // value gives an empty name.
    const Value& name = command.begin()->value;
    return fakedb::CollStatsReply(preset, database, std::string(name.AsString().value_or("")));
  };
  handlers["isMaster"] = handlers["ismaster"] = is_master;
  handlers["buildInfo"] = handlers["buildinfo"] = build_info;
  handlers["collstats"] = handlers["collStats"] = coll_stats;
  handlers["serverStatus"] = [preset, self](const std::string&, const Document& command) {
    return fakedb::ServerStatusReply(preset, self, command);
  };
  handlers["replSetGetStatus"] = [preset, self](const std::string&, const Document&) {
    return fakedb::ReplSetGetStatusReply(preset, self);
  };
  AddStatisticsHandlers(preset, handlers);
  AddDiscoveryHandlers(handlers, preset, self);
  // One timestamp serves every discovery collection the preset makes.
  const auto discoveryCollections =
      fakedb::DiscoveryCollections(preset, self, vexo::bson::DateTime::FromWallTime(vantrel::SystemClock().WallNow()));
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->extra_databases.clear();
  for (const FakeDatabase& database : preset.databases) {
    state_->extra_databases.emplace_back(database.name, database.empty);
  }
  ActAsLogAndProfiler(preset, handlers, state_->collections);
  state_->handlers = std::move(handlers);
  for (const auto& [ns, documents] : discoveryCollections) state_->collections[ns] = documents;
  state_->version = preset.version;
  state_->version_array = preset.version_array;
  state_->commands = fakedb::CommandNames(preset);
  if (std::string oplog = fakedb::OplogCollection(preset); !oplog.empty()) {
    state_->collections[{"local", oplog}] = fakedb::OplogEntries(preset);
  }
  // Only a slave preset gets local.sources, and the chunks collection appears only when the preset
  // yields chunks.
  if (preset.kind == FakeServerKind::kSlave) state_->collections[{"local", "sources"}] = fakedb::SlaveSources(preset);
  if (std::vector<Document> chunks = fakedb::ChunkDocuments(preset); !chunks.empty()) {
    state_->collections[{"config", "chunks"}] = std::move(chunks);
  }
}

// While set, every handshake on every connection hangs, whatever replies are scripted for it.
void FakeDbHost::StallHandshake(bool stall) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->stall_handshake = stall;
}

// kNone removes the spoil for the command; any other value replaces the earlier one.
void FakeDbHost::SpoilReplies(const std::string& command, FakeSpoil spoil) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (spoil == FakeSpoil::kNone) {
    state_->spoils.erase(command);
  } else {
    state_->spoils[command] = spoil;
  }
}

// Replaces the whole collection. A generated collection or a scripted query failure on the same
// namespace takes precedence over it.
void FakeDbHost::SetCollection(const std::string& database, const std::string& collection,
                               std::vector<Document> documents) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->collections[{database, collection}] = std::move(documents);
}

// Takes precedence over a stored collection of the same namespace, since Query looks for generated
// ones first.
void FakeDbHost::SetGeneratedCollection(const std::string& database, const std::string& collection,
                                        FakeDocumentGenerator generate) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->generated[{database, collection}] = std::move(generate);
}

// Checked before any collection is read, so a query on the namespace fails even when it holds
// documents.
void FakeDbHost::FailQueries(const std::string& database, const std::string& collection, std::string err,
                             int32_t code) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->query_failures[{database, collection}] = {std::move(err), code};
}

// Applies to cursors of the namespace that are already open as well as new ones.
void FakeDbHost::FailGetMore(const std::string& database, const std::string& collection, std::string err) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->get_more_failures[{database, collection}] = std::move(err);
}

void FakeDbHost::EmptyGetMore(const std::string& database, const std::string& collection) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->empty_get_more.insert({database, collection});
}

void FakeDbHost::IgnoreLimit(const std::string& database, const std::string& collection) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->ignore_limit.insert({database, collection});
}

// 0 or a negative value becomes 1.
void FakeDbHost::SetBatchSize(int32_t documents) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->batch_size = std::max(documents, 1);
}

int FakeDbHost::OpenCursors() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return static_cast<int>(state_->cursors.size());
}

void FakeDbHost::SetBuildInfo(const std::string& version, std::vector<int32_t> version_array) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->version = version;
  state_->version_array = std::move(version_array);
}

void FakeDbHost::SetCommands(std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->commands = std::move(names);
}

// Appended as given, without checking for an earlier entry of the same name.
void FakeDbHost::AddDatabase(const std::string& name, bool empty) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->extra_databases.emplace_back(name, empty);
}

// A second call for the same user replaces the password.
void FakeDbHost::AddUser(const std::string& database, const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->users[{database, user}] = password;
}

// Connections that already logged in stay logged in; only connections without a login are
// affected.
void FakeDbHost::RequireAuth(bool required) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->require_auth = required;
}

// Affects verifications that finish after this call; logins already made stay.
void FakeDbHost::RefuseAuthentication(bool refuse) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->refuse_auth = refuse;
}

void FakeDbHost::TamperScramSignature(bool tamper) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->tamper_scram = tamper;
}

void FakeDbHost::ScramDoneWithSignature(bool done) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->scram_done_with_signature = done;
}

// Sets the wish, wakes the accept loop and waits up to 10 seconds for it to apply the change.
// Connections already open stay open either way.
void FakeDbHost::Refuse(bool refuse) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->refuse_wanted = refuse;
  }
  uint64_t one = 1;
  if (write(state_->control_fd, &one, sizeof one) < 0) return;
  state_->refuse_done.ReceiveFor(std::chrono::seconds(10));
}

// Cursors, collections and settings stay as they are; only the connections go.
void FakeDbHost::DropConnections() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Shutting down (not closing) wakes each connection's worker, which closes its own descriptor.
  for (const auto& [id, fd] : state_->open_fds) shutdown(fd, SHUT_RDWR);
}

// Cursors are dropped before the connections, so a getMore after reconnecting meets
// cursor-not-found. The result is whether every connection ended within WaitForOpenConnections'
// default limit.
bool FakeDbHost::Restart() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->cursors.clear();
    state_->Changed();
  }
  DropConnections();
  return WaitForOpenConnections(0);
}

// A copy, taken under the lock, of the requests kept so far.
std::vector<FakeRequest> FakeDbHost::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

std::vector<FakeRequest> FakeDbHost::Commands(const std::string& name) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<FakeRequest> matching;
  for (const FakeRequest& request : state_->requests) {
    if (request.IsCommand() && request.command == name) matching.push_back(request);
  }
  return matching;
}

// Auth events are cleared too; the accepted connection count stays.
void FakeDbHost::ClearRequests() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->requests.clear();
  state_->auth_events.clear();
}

// Counts only kept requests, so it sees nothing while KeepRequests(false) is in effect.
bool FakeDbHost::WaitForRequests(size_t n, vantrel::Duration limit) const {
  return state_->WaitFor([this, n] { return state_->requests.size() >= n; }, limit);
}

// Counts commands by exact name, so "isMaster" and "ismaster" are counted apart.
bool FakeDbHost::WaitForCommands(const std::string& name, size_t n, vantrel::Duration limit) const {
  return state_->WaitFor(
      [this, &name, n] {
        size_t seen = 0;
        for (const FakeRequest& request : state_->requests) seen += request.IsCommand() && request.command == name;
        return seen >= n;
      },
      limit);
}

// Turning keeping off also discards the requests already kept.
void FakeDbHost::KeepRequests(bool keep) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->keep_requests = keep;
  if (!keep) state_->requests.clear();
}

// Replaces any earlier observer; it runs on the connection's worker before the request is handled.
void FakeDbHost::OnRequest(std::function<void(const FakeRequest&)> observer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->request_observer = std::move(observer);
}

std::vector<FakeAuthEvent> FakeDbHost::AuthEvents() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->auth_events;
}

// Counts every accepted connection, including those whose TLS handshake failed.
uint64_t FakeDbHost::AcceptedConnections() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->accepted;
}

int FakeDbHost::OpenConnections() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return static_cast<int>(state_->open_fds.size());
}

// Waits for at most n cursors to remain open, not for exactly n.
bool FakeDbHost::WaitForOpenCursors(int n, vantrel::Duration limit) const {
  return state_->WaitFor([this, n] { return static_cast<int>(state_->cursors.size()) <= n; }, limit);
}

// Waits for at most n connections to remain open, counting those still in their handshake.
bool FakeDbHost::WaitForOpenConnections(int n, vantrel::Duration limit) const {
  return state_->WaitFor([this, n] { return static_cast<int>(state_->open_fds.size()) <= n; }, limit);
}

FakeDbServer::FakeDbServer() = default;

FakeDbServer::~FakeDbServer() = default;

// Each host sits behind its own unique_ptr, so the reference stays valid when later hosts grow the
// vector.
FakeDbHost& FakeDbServer::AddHost(FakeHostOptions options) {
  hosts_.push_back(std::unique_ptr<FakeDbHost>(new FakeDbHost(std::move(options))));
  return *hosts_.back();
}

}  // namespace testsupport
