// A fake database server for tests: it speaks the wire protocol on 127.0.0.1 (optionally over TLS), one
// listener per fake host on an ephemeral port, with scripted command replies, collections served by real cursor
// logic, server-side authentication written independently of the driver (challenge-response here, SCRAM-SHA-1
// and PLAIN through GNU SASL, GSSAPI through Cyrus SASL's server, X.509 by the client certificate's subject),
// a request log, controls to refuse connections, stall the handshake, refuse logins and restart, and presets
// that make a host answer like one kind of server (fake_db_presets.h).
//
//   testsupport::FakeDbServer server;
//   testsupport::FakeDbHost& host = server.AddHost();
//   host.SetReply("serverStatus", testsupport::FakeReply::Doc(status));
//   host.SetCollection("config", "chunks", chunks);
//   ... dial host.Address() ...
//   EXPECT_EQ(host.Requests().size(), 3u);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_db_presets.h"
#include "vantrel/clock.h"
#include "vexo/bson/raw.h"
#include "vexo/bson/value.h"

namespace testsupport {

// One scripted answer to a command.
class FakeReply {
 public:
  enum class Kind {
    kDocument,  // the document (with the delay, if any)
    kHang,  // never answers; the connection stays open until the client, a drop or the server's end closes it
    kClose,  // closes the connection instead of answering
    kReset,  // resets the connection (RST) instead of answering
    kMessage,  // exactly the bytes the generator makes from the request id (bad replies)
  };

  // A reply document as given (it should hold ok).
  static FakeReply Doc(vexo::bson::Document document);
  // {ok: 0, errmsg, code}.
  static FakeReply Failure(std::string errmsg, int32_t code = 0);
  static FakeReply Hang();
  static FakeReply Close();
  static FakeReply Reset();
  static FakeReply Message(std::function<std::string(int32_t request_id)> make);
  // Waits this long (in real time) before doing what the reply says.
  FakeReply& After(vantrel::Duration delay);

  Kind kind() const { return kind_; }
  const vexo::bson::Document& document() const { return document_; }
  vantrel::Duration delay() const { return delay_; }
  std::string MakeMessage(int32_t request_id) const { return make_(request_id); }

 private:
  Kind kind_ = Kind::kDocument;
  vexo::bson::Document document_;
  vantrel::Duration delay_{0};
  std::function<std::string(int32_t)> make_;
};

// One request as the fake received it.
struct FakeRequest {
  enum class Op { kQuery, kGetMore, kKillCursors, kOther };
  uint64_t connection = 0;  // 1, 2, ... per host, in accept order
  Op op = Op::kOther;
  int32_t request_id = 0;
  int32_t flags = 0;  // query flags
  std::string database;
  std::string collection;  // "$cmd" for commands
  std::string command;  // the command's name (first key) for commands, else empty
  vexo::bson::RawDocument document;  // the query or command document
  vexo::bson::RawDocument projection;
  int32_t skip = 0;
  int32_t number_to_return = 0;
  std::vector<int64_t> cursor_ids;  // get-more: one; kill cursors: all
  vantrel::SteadyTime received{};

  bool IsCommand() const { return op == Op::kQuery && collection == "$cmd"; }
};

// One authentication attempt as the fake judged it.
struct FakeAuthEvent {
  uint64_t connection = 0;
  std::string mechanism;  // "QUARNDB-CR", "SCRAM-SHA-1", "PLAIN", "GSSAPI", "QUARNDB-X509"
  std::string database;
  std::string user;
  bool ok = false;
  vantrel::SteadyTime at{};
};

// How the real reply to a command is spoiled before it goes out (SpoilReplies): the faults of a server that breaks
// the wire protocol, each made from the very message the fake would have sent.
enum class FakeSpoil {
  kNone,
  kResetMidReply,  // the first half of the message, then a reset (RST)
  kStallMidReply,  // the first half of the message, then nothing more: the connection stays open
  kWrongResponseTo,  // answers another request id
  kLengthBelowHeader,  // the header's length is 3
  kBadDocument,  // the reply document's own length runs past the message
  kOversized,  // the header's length is one byte above the driver's 48,000,000-byte message cap
};

// A computed reply: the database and the command document in, the reply out. Runs on the connection's thread.
using FakeCommandHandler =
    std::function<vexo::bson::Document(const std::string& database, const vexo::bson::Document& command)>;

// The document at an index of a generated collection (0, 1, 2, ...), as it goes out; none ends the collection.
using FakeDocumentGenerator = std::function<std::optional<vexo::bson::RawDocument>(int64_t index)>;

struct FakeHostOptions {
  // The port to listen on; 0: one of the system's choice. Port() is 0 when the port could not be had.
  int port = 0;
  // TLS when both are set (PEM files).
  std::string tls_cert_file;
  std::string tls_key_file;
  // Client certificates are asked for and verified against this CA when set.
  std::string tls_client_ca_file;
  bool require_client_cert = false;
  // The handshake's maxWireVersion.
  int32_t max_wire_version = 6;
  // The server's host name for GSSAPI (its principal is quarndb/<name>).
  std::string gssapi_host = "localhost";
  // Listens on ::1 instead of 127.0.0.1 (Address is then "[::1]:port").
  bool ipv6_loopback = false;
};

class FakeDbHost {
 public:
  ~FakeDbHost();
  FakeDbHost(const FakeDbHost&) = delete;
  FakeDbHost& operator=(const FakeDbHost&) = delete;

  int Port() const;
  // "127.0.0.1:port" ("[::1]:port" on IPv6).
  std::string Address() const;
  // "localhost:port" (for certificate names and Kerberos principals).
  std::string LocalhostAddress() const;

  // Replies for a command name: QueueReply answers once, in order, before the standing SetReply.
  void SetReply(const std::string& command, FakeReply reply);
  void QueueReply(const std::string& command, FakeReply reply);
  void ClearReplies();
  // Computed replies for a command name, consulted after the scripted ones and before the defaults.
  void SetHandler(const std::string& command, FakeCommandHandler handler);
  // Answers like the preset's kind of server from now on: its handlers replace every handler, its build
  // information and command list the defaults, its databases those listDatabases lists (AddDatabase and
  // SetCollection add to them), and its collections (the oplog, local.sources, config.chunks) are set. Scripted
  // replies still come first.
  void ActAs(const FakeServerPreset& preset);
  // The handshake never gets an answer (StallHandshake(false) restores it).
  void StallHandshake(bool stall);
  // Every later reply to the command (scripted, computed or built in) is spoiled so; kNone restores it.
  void SpoilReplies(const std::string& command, FakeSpoil spoil);

  // Collections served by queries; a database with collections is listed by listDatabases.
  void SetCollection(const std::string& database, const std::string& collection,
                     std::vector<vexo::bson::Document> documents);
  // Queries on the collection serve what the generator makes, one batch at a time, until it makes none (a cursor
  // that never ends if it never does). Nothing is stored and neither filter, sort nor projection applies: the
  // generator makes what the query would return, cheaply enough for millions. It runs on the connection's thread
  // under the host's lock: it must not call the host.
  void SetGeneratedCollection(const std::string& database, const std::string& collection,
                              FakeDocumentGenerator generate);
  // Queries on the collection fail with {$err, code}.
  void FailQueries(const std::string& database, const std::string& collection, std::string err, int32_t code = 0);
  // Get-more requests on the collection's cursors fail with {$err}.
  void FailGetMore(const std::string& database, const std::string& collection, std::string err);
  // Get-more requests on the collection's cursors answer with no documents and keep the cursor open.
  void EmptyGetMore(const std::string& database, const std::string& collection);
  // Queries on the collection answer every matching document in one reply, whatever limit or batch size they ask.
  void IgnoreLimit(const std::string& database, const std::string& collection);
  // Batch size when the request leaves it to the server (default 101).
  void SetBatchSize(int32_t documents);
  int OpenCursors() const;
  // Waits (in real time, up to limit) until at most n cursors are open: kill-cursors has no reply to wait for.
  bool WaitForOpenCursors(int n, vantrel::Duration limit = std::chrono::seconds(10)) const;

  // buildInfo's version and versionArray; listCommands' command names; listDatabases' extra entries.
  void SetBuildInfo(const std::string& version, std::vector<int32_t> version_array);
  void SetCommands(std::vector<std::string> names);
  void AddDatabase(const std::string& name, bool empty);

  // Users per database. PLAIN and GSSAPI users belong to "$external" (GSSAPI users by principal; an X.509 user
  // is accepted when its name is the client certificate's subject).
  void AddUser(const std::string& database, const std::string& user, const std::string& password);
  // Every command but the handshake, buildInfo, listCommands and authentication (and every query) needs a
  // logged-in connection, as on a real server.
  void RequireAuth(bool required);
  // Every login fails, whatever the credentials (a user removed or locked at the server).
  void RefuseAuthentication(bool refuse);
  // The SCRAM-SHA-1 server signature is altered, which a client must refuse.
  void TamperScramSignature(bool tamper);
  // SCRAM-SHA-1 answers done together with the server's signature instead of after one more round.
  void ScramDoneWithSignature(bool done);

  // Connections are refused (the listener closes) until Refuse(false) listens again on the same port, which the
  // host keeps bound meanwhile so that no other socket can take it.
  void Refuse(bool refuse);
  // Closes every open connection now.
  void DropConnections();
  // What a restart does to clients: every connection closes and every open cursor is forgotten, so each new
  // connection must log in again. Returns once the connections are gone (false after 10 s).
  bool Restart();

  std::vector<FakeRequest> Requests() const;
  // Requests that are commands with this name.
  std::vector<FakeRequest> Commands(const std::string& name) const;
  void ClearRequests();
  // Waits (in real time, up to limit) until at least n requests were received.
  bool WaitForRequests(size_t n, vantrel::Duration limit = std::chrono::seconds(10)) const;
  // Waits (in real time, up to limit) until at least n commands with this name were received.
  bool WaitForCommands(const std::string& name, size_t n, vantrel::Duration limit = std::chrono::seconds(10)) const;
  // Called with every request as it is logged, on the connection's thread (the fake program prints them).
  void OnRequest(std::function<void(const FakeRequest&)> observer);
  // Whether requests are kept for Requests, Commands and the waits (default true). A long run of many hosts
  // (the fake program, benchmarks) keeps none, so that its memory stays flat; observers still see them.
  void KeepRequests(bool keep);
  std::vector<FakeAuthEvent> AuthEvents() const;
  // Connections accepted so far, and those still open.
  uint64_t AcceptedConnections() const;
  int OpenConnections() const;
  // Waits (in real time, up to limit) until at most n connections are open.
  bool WaitForOpenConnections(int n, vantrel::Duration limit = std::chrono::seconds(10)) const;

  struct State;

 private:
  friend class FakeDbServer;
  explicit FakeDbHost(FakeHostOptions options);
  std::shared_ptr<State> state_;
};

// Owns fake hosts; destroying it stops them all and waits for their workers.
class FakeDbServer {
 public:
  FakeDbServer();
  ~FakeDbServer();
  FakeDbServer(const FakeDbServer&) = delete;
  FakeDbServer& operator=(const FakeDbServer&) = delete;

  FakeDbHost& AddHost(FakeHostOptions options = {});
  size_t size() const { return hosts_.size(); }
  FakeDbHost& host(size_t i) { return *hosts_[i]; }

 private:
  std::vector<std::unique_ptr<FakeDbHost>> hosts_;
};

}  // namespace testsupport
