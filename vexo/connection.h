// One connection to a server: request/reply round trips with deadlines and the checks of every reply. Any
// failure marks the connection broken, and a broken connection is never used again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel/clock.h"
#include "vantrel/errors.h"
#include "vexo/bson/raw.h"
#include "vexo/stream.h"
#include "vexo/wire.h"

namespace vexo {

// What the server said about itself in the handshake.
struct ServerHello {
  bool IsMaster = false;
  bool Secondary = false;
  std::string SetName;
  std::string Msg;
  int32_t MaxBsonObjectSize = 0;
  int32_t MaxMessageSizeBytes = 0;
  int32_t MaxWireVersion = 0;
};

class Connection {
 public:
  Connection(StreamPtr stream, std::string address);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& Address() const { return address_; }
  bool Broken() const { return broken_; }
  const ServerHello& Hello() const { return hello_; }
  // True when the connection can serve another request (not broken, nothing unasked from the peer).
  bool Reusable();

  // Sends {isMaster: 1} and keeps what the server says about itself.
  vantrel::Error Handshake(vantrel::SteadyTime deadline);

  // Sends a query and waits for its reply.
  vantrel::Result<wire::Reply> Query(int32_t flags, std::string_view full_collection_name, int32_t skip,
                                     int32_t number_to_return, std::string_view query,
                                     std::string_view projection, vantrel::SteadyTime deadline);
  vantrel::Result<wire::Reply> GetMore(std::string_view full_collection_name, int32_t number_to_return,
                                       int64_t cursor_id, vantrel::SteadyTime deadline);
  // Kill-cursors has no reply.
  vantrel::Error KillCursors(int64_t cursor_id, vantrel::SteadyTime deadline);

  // Runs a command document on a database and checks its reply: a query failure, no document, or ok present
  // and other than 1 is an error; errmsg is carried unchanged.
  vantrel::Result<bson::RawDocument> RunCommand(std::string_view database, std::string_view command,
                                                vantrel::SteadyTime deadline);

 private:
  vantrel::Result<wire::Reply> RoundTrip(const std::string& message, int32_t request_id,
                                         vantrel::SteadyTime deadline);
  vantrel::Error Send(const std::string& message, vantrel::SteadyTime deadline);
  vantrel::Error Fail(vantrel::Error err);

  StreamPtr stream_;
  std::string address_;
  ServerHello hello_;
  bool broken_ = false;
  bool counted_role_ = false;
};

// A fresh request id, unique in the process.
int32_t NextRequestId();

// The reply of a command checked as RunCommand does.
vantrel::Result<bson::RawDocument> CheckCommandReply(wire::Reply reply);

// {$err, code} of a reply flagged as a query failure.
vantrel::Error QueryFailure(const wire::Reply& reply);

}  // namespace vexo
