// A fake central server for tests: HTTP or HTTPS on 127.0.0.1 at an ephemeral port. It answers from scripts
// (per path, in order, or a default), serves configuration documents at GET /conf/v5/<group>, and records every
// request it reads. Connections stay open between requests unless the client asks to close them, so a client
// that reused a connection would show it in the connection ids.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/body_decoder.h"
#include "vantrel/clock.h"
#include "vantrel/errors.h"
#include "vantrel/format.h"

namespace testsupport {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  // Counts accepted connections from 1.
  uint64_t ConnectionId = 0;
  std::string Method;
  // The request target as sent: origin form ("/a?b") or absolute form ("http://h:1/a?b", to a proxy).
  std::string Target;
  // Path and raw query (without "?") of the target, in either form.
  std::string Path;
  std::string RawQuery;
  std::string Version;
  Headers RequestHeaders;
  std::string Body;
  vantrel::SteadyTime ReceivedAt;
  // The subject of the client certificate presented on the connection, when one was.
  std::string ClientCertificateSubject;

  // The first header of that name (any case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The user and password of basic authentication, when the request carries it.
  std::optional<std::pair<std::string, std::string>> BasicCredentials() const;
  // The absolute URL for origin-form targets is not known; this is "scheme://host" + Target for them.
  std::string Describe() const;
};

struct ScriptedResponse {
  enum class Action {
    Answer,        // status line, headers and body
    Hang,          // read the request, never answer (until the server stops)
    Close,         // read the request, close the connection without a byte
    Reset,         // read the request, reset the connection
    CloseMidBody,  // announce the whole body, send half of it, close
    ResetMidBody,  // announce the whole body, send half of it, reset
    Raw,           // send Body as it stands (no status line, no headers), close
  };

  Action What = Action::Answer;
  int Status = 200;
  // Empty: the usual phrase for the status.
  std::string Reason;
  Headers ExtraHeaders;
  std::string Body;
  // Waited before anything is sent (or before closing).
  vantrel::Duration Delay{0};

  static ScriptedResponse WithStatus(int status, std::string body = "");
  static ScriptedResponse Hanging();
  static ScriptedResponse Redirect(int status, std::string location);
  // Body as the whole answer, in place of an HTTP response.
  static ScriptedResponse RawBytes(std::string bytes);
  // A 200 answer with body, carried out by action (CloseMidBody, ResetMidBody, Close, Reset).
  static ScriptedResponse Failing(Action action, std::string body = "");
};

struct FakeServerOptions {
  // 0: a port of the system's choice.
  uint16_t Port = 0;
  bool Tls = false;
  // PEM files; used with Tls.
  std::string CertFile;
  std::string KeyFile;
  // With Tls: require a client certificate signed by this CA.
  std::string ClientCaFile;
};

class FakeCentralServer {
 public:
  // Listens on 127.0.0.1.
  static vantrel::Result<std::unique_ptr<FakeCentralServer>> Start(FakeServerOptions options = {});
  FakeCentralServer(const FakeCentralServer&) = delete;
  FakeCentralServer& operator=(const FakeCentralServer&) = delete;
  // Stops listening, ends every connection (hung ones too) and waits for every worker to finish.
  ~FakeCentralServer();

  uint16_t Port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string BaseUrl() const;

  // Every request to path gets this response while no queued one is left for the path.
  void SetResponse(const std::string& path, ScriptedResponse response);
  // The next requests to path get these, one each, in order; then SetResponse's applies again.
  void QueueResponses(const std::string& path, std::vector<ScriptedResponse> responses);
  // Requests without a script of their own; 200 with an empty body unless set.
  void SetDefaultResponse(ScriptedResponse response);
  // Configuration documents for GET /conf/v5/<any group>, one per request in order; the last one repeats.
  // A script for the exact path wins over these.
  void QueueConf(std::vector<std::string> bson_documents);
  // From the next fetch on this document answers every fetch; the queued ones are dropped.
  void ReplaceConf(std::string bson_document);

  // While refusing, connections are refused (nothing listens) yet the port stays the server's, so no other
  // listener can take it before Refuse(false) listens again. Connections already open stay open.
  void Refuse(bool refuse);
  // Each new connection is left untouched this long before the server reads from it: a client sees what a
  // server slow to accept shows (connected, no answer yet). Zero restores prompt service.
  void SetAcceptDelay(vantrel::Duration delay);

  // Called on the connection's worker for every request as it is recorded.
  void SetObserver(std::function<void(const RecordedRequest&)> observer);
  // Whether requests are kept for Requests, the waits and AgentLogRecords (default true). A long run (the fake
  // program, benchmarks) keeps none, so that its memory stays flat; the observer still sees them.
  void KeepRequests(bool keep);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  // Connections accepted so far (TLS ones whose handshake failed included).
  uint64_t Connections() const;
  // The records of every agent-log batch posted so far (POST /agentlog/v3/catch/<group>), in order; a body that
  // does not decode is skipped.
  std::vector<BsonDocument> AgentLogRecords() const;
  // Waits until at least n requests were recorded; false when timeout passes first.
  bool WaitForRequests(size_t n, vantrel::Duration timeout) const;
  void ClearRequests();

  struct State;

 private:
  explicit FakeCentralServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// An HTTP forward proxy that does not forward: it records each request (absolute-form targets, CONNECT
// requests with their "host:port" target) and answers it itself from the same scripts as the fake server
// (CONNECT is refused with 502 unless scripted for the target).
class FakeForwardProxy {
 public:
  static vantrel::Result<std::unique_ptr<FakeForwardProxy>> Start();
  uint16_t Port() const { return server_->Port(); }
  // "http://127.0.0.1:PORT".
  std::string Url() const { return server_->BaseUrl(); }
  FakeCentralServer& Server() { return *server_; }
  std::vector<RecordedRequest> Requests() const { return server_->Requests(); }
  bool WaitForRequests(size_t n, vantrel::Duration timeout) const { return server_->WaitForRequests(n, timeout); }

 private:
  explicit FakeForwardProxy(std::unique_ptr<FakeCentralServer> server) : server_(std::move(server)) {}
  std::unique_ptr<FakeCentralServer> server_;
};

// A port on 127.0.0.1 where nothing listens. The port stays bound (without listening) until the process ends, so
// no other test's server can take it meanwhile; a socket with SO_REUSEADDR may still bind and listen on it.
uint16_t ClosedLoopbackPort();

// A port on 127.0.0.1 that was free a moment ago, for a peer that cannot pick its own: another process may take it
// before the peer binds it, so the caller tries another one when that happens.
uint16_t FreeLoopbackPort();

// A connected socket to the port on 127.0.0.1 whose receives give up after the limit; -1 when it cannot connect.
int ConnectToLoopback(uint16_t port, std::chrono::seconds receiveLimit);

// Splits "a=1&b=2" into its pairs in order, without unescaping.
std::vector<std::pair<std::string, std::string>> SplitQuery(std::string_view raw_query);

}  // namespace testsupport
