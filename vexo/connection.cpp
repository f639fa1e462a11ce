/*
 * Runs requests over one stream and checks the replies. Each request takes a fresh id from
 * NextRequestId. RoundTrip writes the request, reads the fixed header and refuses a reply to
 * another id, or with another op code, before it reads the body. Every stream or parse failure
 * goes through Fail, which marks the connection broken and closes it, so later sends fail at once
 * and Reusable gives false. RunCommand sends a command as a query on db.$cmd and judges the reply
 * with CheckCommandReply. Handshake runs isMaster, keeps the server's limits and role, and adds to
 * the role counter that the destructor takes back.
 */
#include "vexo/connection.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "vexo/bson/view.h"
#include "vexo/command.h"
#include "vexo/diagnostics.h"
#include "vexo/errors.h"

namespace vexo {
namespace {

using vantrel::Error;
using vantrel::Result;
using vantrel::SteadyTime;

// A double from a reply as int32: converting one outside the range is undefined, so it saturates (NaN gives 0).
int32_t Int32OfDouble(double value) {
  // Example: 3e9 gives the int32 maximum, and -1.5 gives -1 because the last cast truncates toward
  // zero.
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

struct FailureText {
  std::string text;
  int32_t code = 0;
};

// The text and code of a failed reply document: errmsg or $err, and code.
FailureText ReadFailure(const bson::RawDocument& document, std::string_view text_key) {
  FailureText failure;
  // Text of another kind is ignored and stays empty, so callers fall back to their default text.
  if (auto element = document.Find(text_key); element && element->kind() == bson::Kind::kString) {
    failure.text = std::string(element->String());
  }
  if (auto element = document.Find("code")) {
    switch (element->kind()) {
      case bson::Kind::kInt32: failure.code = element->Int32(); break;
      // An int64 code is narrowed with a plain cast, which keeps the low 32 bits, while a double
      // saturates.
      case bson::Kind::kInt64: failure.code = static_cast<int32_t>(element->Int64()); break;
      case bson::Kind::kDouble: failure.code = Int32OfDouble(element->Double()); break;
      default: break;
    }
  }
  return failure;
}

// ok as 1, 1.0 or true; an absent ok passes (the reply is the caller's to judge).
bool OkIsOne(const bson::RawDocument& document, bool* present) {
  // present tells whether ok was there at all; the return value says only whether it failed.
  auto ok = document.Find("ok");
  *present = ok.has_value();
  if (!ok) return true;
  switch (ok->kind()) {
    // 1.0 must match exactly; any other number, and any kind other than number or boolean, counts
    // as failure.
    case bson::Kind::kDouble: return ok->Double() == 1.0;
    case bson::Kind::kInt32: return ok->Int32() == 1;
    case bson::Kind::kInt64: return ok->Int64() == 1;
    case bson::Kind::kBool: return ok->Bool();
    default: return false;
  }
}

}  // namespace

int32_t NextRequestId() {
  static std::atomic<int32_t> next{1};
  // Relaxed ordering is enough because only distinct values matter, not their order against other
  // memory.
  int32_t id = next.fetch_add(1, std::memory_order_relaxed);
  // Atomic signed addition wraps, so after the int32 maximum the counter yields negative values;
  // the caller that sees one resets the counter and takes 1.
  if (id <= 0) {
    // After 2^31 requests: start again at 1 (ids only need to differ from the ones still in flight).
    next.store(2, std::memory_order_relaxed);
    id = 1;
  }
  return id;
}

Error QueryFailure(const wire::Reply& reply) {
  FailureText failure;
  // A failed query reply carries its text under $err rather than errmsg.
  if (!reply.documents.empty()) failure = ReadFailure(reply.documents.front(), "$err");
  if (failure.text.empty()) failure.text = "query failed";
  return NewDriverError(ErrorKind::kQuery, failure.text, failure.code);
}

Result<bson::RawDocument> CheckCommandReply(wire::Reply reply) {
  // The query-failure flag is checked first: such a reply's document is an error report, not a
  // command result.
  if ((reply.flags & wire::kReplyQueryFailure) != 0) {
    FailureText failure;
    if (!reply.documents.empty()) failure = ReadFailure(reply.documents.front(), "$err");
    if (failure.text.empty()) failure.text = "command failed";
    return {{}, NewDriverError(ErrorKind::kCommand, failure.text, failure.code)};
  }
  if (reply.documents.empty()) {
    return {{}, NewDriverError(ErrorKind::kProtocol, "command reply without a document")};
  }
  bson::RawDocument document = std::move(reply.documents.front());
  bool present = false;
  // An absent ok passes here, so such a reply is returned as success.
  if (!OkIsOne(document, &present)) {
    FailureText failure = ReadFailure(document, "errmsg");
    if (failure.text.empty()) failure.text = "command failed";
    return {{}, NewDriverError(ErrorKind::kCommand, failure.text, failure.code)};
  }
  return {std::move(document), nullptr};
}

Connection::Connection(StreamPtr stream, std::string address)
    : stream_(std::move(stream)), address_(std::move(address)) {
  CountAdd(Counter::SocketsAlive, 1);
}

Connection::~Connection() {
  stream_->Close();
  CountAdd(Counter::SocketsAlive, -1);
  // Taken back only if Handshake added to the role counter, and under the same IsMaster value,
  // which hello_ keeps.
  if (counted_role_) CountAdd(hello_.IsMaster ? Counter::MasterConns : Counter::SlaveConns, -1);
}

bool Connection::Reusable() { return !broken_ && stream_->Idle(); }

Error Connection::Fail(Error err) {
  // Only the first failure is logged, but the stream is closed on every call.
  if (!broken_) Debugf("Connection to %s discarded: %v", address_, err);
  broken_ = true;
  stream_->Close();
  return err;
}

Error Connection::Send(const std::string& message, SteadyTime deadline) {
  if (broken_) return NewDriverError(ErrorKind::kNetwork, "connection already broken");
  if (Error err = stream_->Write(message, deadline)) return Fail(err);
  CountAdd(Counter::SentOps, 1);
  return nullptr;
}

Result<wire::Reply> Connection::RoundTrip(const std::string& message, int32_t request_id, SteadyTime deadline) {
  if (Error err = Send(message, deadline)) return {{}, err};
  char header_bytes[wire::kHeaderBytes];
  // Header and body are each read in full before parsing; a short read or timeout breaks the
  // connection.
  if (Error err = ReadFull(*stream_, header_bytes, sizeof header_bytes, deadline)) return {{}, Fail(err)};
  auto [header, header_err] = wire::ParseHeader(std::string_view(header_bytes, sizeof header_bytes));
  if (header_err) return {{}, Fail(header_err)};
  // Refuse before reading the body: nothing that follows a wrong header can be trusted.
  if (header.response_to != request_id || header.op_code != wire::kOpReply) {
    auto [unused, err] = wire::ParseReplyBody(header, {}, request_id);
    return {{}, Fail(err)};
  }
  // The body is the frame's total length less the header.
  std::string body(static_cast<size_t>(header.length) - wire::kHeaderBytes, '\0');
  if (Error err = ReadFull(*stream_, body.data(), body.size(), deadline)) return {{}, Fail(err)};
  auto [reply, parse_err] = wire::ParseReplyBody(header, body, request_id);
  if (parse_err) return {{}, Fail(parse_err)};
  CountAdd(Counter::ReceivedOps, 1);
  CountAdd(Counter::ReceivedDocs, static_cast<int64_t>(reply.documents.size()));
  return {std::move(reply), nullptr};
}

Result<wire::Reply> Connection::Query(int32_t flags, std::string_view full_collection_name, int32_t skip,
                                      int32_t number_to_return, std::string_view query, std::string_view projection,
                                      SteadyTime deadline) {
  int32_t request_id = NextRequestId();
  std::string message =
      wire::QueryMessage(request_id, flags, full_collection_name, skip, number_to_return, query, projection);
  // Checked on the message as built, so nothing is sent when it is too large and the connection
  // stays usable.
  if (message.size() > static_cast<size_t>(wire::kMaxMessageBytes)) {
    return {{}, NewDriverError(ErrorKind::kUsage, vantrel::Sprintf("request of %d bytes is too large",
                                                                   message.size()))};
  }
  return RoundTrip(message, request_id, deadline);
}

Result<wire::Reply> Connection::GetMore(std::string_view full_collection_name, int32_t number_to_return,
                                        int64_t cursor_id, SteadyTime deadline) {
  int32_t request_id = NextRequestId();
  return RoundTrip(wire::GetMoreMessage(request_id, full_collection_name, number_to_return, cursor_id), request_id,
                   deadline);
}

Error Connection::KillCursors(int64_t cursor_id, SteadyTime deadline) {
  // No reply is read, so the request id is not kept.
  return Send(wire::KillCursorsMessage(NextRequestId(), {cursor_id}), deadline);
}

Result<bson::RawDocument> Connection::RunCommand(std::string_view database, std::string_view command,
                                                 SteadyTime deadline) {
  std::string ns(database);
  ns += ".$cmd";
  // A numberToReturn of -1 asks for one document and no cursor, and the secondaryOk flag lets the
  // command run on a non-primary.
  auto [reply, err] = Query(wire::kQuerySecondaryOk, ns, 0, -1, command, {}, deadline);
  if (err) return {{}, err};
  return CheckCommandReply(std::move(reply));
}

Error Connection::Handshake(SteadyTime deadline) {
  // Built once and never freed, so every handshake sends the same {isMaster: 1} bytes.
  static const Command* is_master = new Command("isMaster");
  auto [document, err] = RunCommand("admin", is_master->bytes(), deadline);
  if (err) return err;
  ServerHello hello;
  bson::ElementReader reader(document.View());
  bson::ElementView element;
  // Limits may arrive as int32, int64 or double: int64 is narrowed with a plain cast, a double
  // saturates, and any other kind reads as 0.
  auto read_int = [](const bson::ElementView& e) -> int32_t {
    switch (e.kind()) {
      case bson::Kind::kInt32: return e.Int32();
      case bson::Kind::kInt64: return static_cast<int32_t>(e.Int64());
      case bson::Kind::kDouble: return Int32OfDouble(e.Double());
      default: return 0;
    }
  };
  while (reader.Next(element)) {
    std::string_view key = element.key();
    // A non-boolean ismaster or secondary reads as false; a setName or msg of another kind reads
    // as empty, because String() gives nothing for it.
    if (key == "ismaster") hello.IsMaster = element.kind() == bson::Kind::kBool && element.Bool();
    else if (key == "secondary") hello.Secondary = element.kind() == bson::Kind::kBool && element.Bool();
    else if (key == "setName") hello.SetName = std::string(element.String());
    else if (key == "msg") hello.Msg = std::string(element.String());
    else if (key == "maxBsonObjectSize") hello.MaxBsonObjectSize = read_int(element);
    else if (key == "maxMessageSizeBytes") hello.MaxMessageSizeBytes = read_int(element);
    else if (key == "maxWireVersion") hello.MaxWireVersion = read_int(element);
  }
  // Stored and counted only after the loop; fields after a malformed element keep their defaults,
  // since the loop simply ends there.
  hello_ = hello;
  counted_role_ = true;
  CountAdd(hello_.IsMaster ? Counter::MasterConns : Counter::SlaveConns, 1);
  return nullptr;
}

}  // namespace vexo
