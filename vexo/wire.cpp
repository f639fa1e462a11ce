/*
 * Builds the request messages for a query, a cursor continuation and a cursor kill, and parses
 * replies with strict checks. Each builder writes a 16-byte header with a zero placeholder for the
 * length, appends little-endian fields and strings, and then Finish stores the final size at
 * offset 0. ParseHeader bounds the length a caller reads next. ParseReplyBody checks that the body
 * answers the request and that every document fits and validates, and ParseReply does both steps
 * for a whole message.
 */
#include "vexo/wire.h"

#include "vexo/bson/view.h"
#include "vexo/little_endian.h"
#include "vexo/errors.h"

namespace vexo::wire {
namespace {

using vantrel::Error;
using vantrel::Result;

Error ProtocolError(std::string text) { return NewDriverError(ErrorKind::kProtocol, std::move(text)); }

// The header fields in order are total length, request id, the id this message answers (0 for
// requests) and op code.
void AppendHeader(std::string& out, int32_t request_id, int32_t op_code) {
  le::Append<int32_t>(out, 0);  // length, patched at the end
  le::Append<int32_t>(out, request_id);
  le::Append<int32_t>(out, 0);
  le::Append<int32_t>(out, op_code);
}

// Text after an embedded NUL is dropped, so the terminator always ends the name and later fields
// keep their offsets; "db.c" becomes five bytes.
void AppendCString(std::string& out, std::string_view text) {
  out.append(text.substr(0, text.find('\0')));
  out.push_back('\0');
}

std::string Finish(std::string out) {
  le::StoreInt32(out, 0, static_cast<int32_t>(out.size()));
  return out;
}

}  // namespace

Result<Header> ParseHeader(std::string_view bytes) {
  if (bytes.size() < kHeaderBytes) return {{}, ProtocolError("reply shorter than a message header")};
  Header header{le::LoadInt32(bytes.data()), le::LoadInt32(bytes.data() + 4),
                le::LoadInt32(bytes.data() + 8), le::LoadInt32(bytes.data() + 12)};
  // The bounds let a caller size its body read as length minus 16 without getting a negative or
  // huge value.
  if (header.length < static_cast<int32_t>(kHeaderBytes) || header.length > kMaxMessageBytes) {
    return {{}, ProtocolError(vantrel::Sprintf("message length %d outside [16, %d]", header.length,
                                               kMaxMessageBytes))};
  }
  return {header, nullptr};
}

std::string QueryMessage(int32_t request_id, int32_t flags, std::string_view full_collection_name, int32_t skip,
                         int32_t number_to_return, std::string_view query, std::string_view projection) {
  std::string out;
  // The 12 covers the flags, skip and count fields, and the 1 covers the name's terminator.
  out.reserve(kHeaderBytes + 12 + full_collection_name.size() + 1 + query.size() + projection.size());
  AppendHeader(out, request_id, kOpQuery);
  le::Append<int32_t>(out, flags);
  AppendCString(out, full_collection_name);
  le::Append<int32_t>(out, skip);
  le::Append<int32_t>(out, number_to_return);
  out.append(query);
  out.append(projection);
  return Finish(std::move(out));
}

std::string GetMoreMessage(int32_t request_id, std::string_view full_collection_name, int32_t number_to_return,
                           int64_t cursor_id) {
  std::string out;
  AppendHeader(out, request_id, kOpGetMore);
  // A reserved zero int32 comes before the name; KillCursorsMessage has the same reserved field
  // before its count.
  le::Append<int32_t>(out, 0);
  AppendCString(out, full_collection_name);
  le::Append<int32_t>(out, number_to_return);
  le::Append<int64_t>(out, cursor_id);
  return Finish(std::move(out));
}

std::string KillCursorsMessage(int32_t request_id, const std::vector<int64_t>& cursor_ids) {
  std::string out;
  AppendHeader(out, request_id, kOpKillCursors);
  le::Append<int32_t>(out, 0);
  le::Append<int32_t>(out, static_cast<int32_t>(cursor_ids.size()));
  for (int64_t id : cursor_ids) le::Append<int64_t>(out, id);
  return Finish(std::move(out));
}

Result<Reply> ParseReplyBody(const Header& header, std::string_view body, int32_t request_id) {
  if (header.op_code != kOpReply) {
    return {{}, ProtocolError(vantrel::Sprintf("expected a reply (opCode 1), got opCode %d", header.op_code))};
  }
  if (header.response_to != request_id) {
    return {{}, ProtocolError(vantrel::Sprintf("reply to request %d while waiting for request %d",
                                               header.response_to, request_id))};
  }
  // The header length includes the 16 header bytes, so a 56-byte message carries a 40-byte body.
  if (body.size() != static_cast<size_t>(header.length) - kHeaderBytes) {
    return {{}, ProtocolError("reply body does not match its message length")};
  }
  if (body.size() < 20) return {{}, ProtocolError("reply body shorter than its fixed fields")};
  Reply reply;
  // The fixed fields are flags at offset 0, cursor id at 4 (8 bytes), starting position at 12 and
  // document count at 16.
  reply.flags = le::LoadInt32(body.data());
  reply.cursor_id = le::LoadInt64(body.data() + 4);
  reply.starting_from = le::LoadInt32(body.data() + 12);
  int32_t number_returned = le::LoadInt32(body.data() + 16);
  body.remove_prefix(20);
  if (number_returned < 0) return {{}, ProtocolError(vantrel::Sprintf("reply claims %d documents", number_returned))};
  // Every document takes at least 5 bytes, so a count the body cannot hold is a lie told before any allocation.
  if (static_cast<size_t>(number_returned) > body.size() / 5) {
    return {{}, ProtocolError(vantrel::Sprintf("reply claims %d documents in %d bytes", number_returned,
                                               body.size()))};
  }
  // After the check above, the reservation is bounded by the body: 1000 claimed documents in 100
  // remaining bytes fail earlier, since 1000 > 100 / 5 = 20.
  reply.documents.reserve(static_cast<size_t>(number_returned));
  for (int32_t i = 0; i < number_returned; ++i) {
    if (body.size() < 5) return {{}, ProtocolError(vantrel::Sprintf("reply ends before document %d", i))};
    int32_t length = le::LoadInt32(body.data());
    // Each document starts with its own int32 length, which counts that prefix. The length must be
    // at least 5 and fit in what remains, and the bytes must validate before they are copied.
    if (length < 5 || static_cast<size_t>(length) > body.size()) {
      return {{}, ProtocolError(vantrel::Sprintf("document %d of the reply claims %d bytes", i, length))};
    }
    std::string_view bytes = body.substr(0, static_cast<size_t>(length));
    if (Error err = bson::Validate(bytes)) {
      return {{}, ProtocolError(vantrel::Sprintf("document %d of the reply: %v", i, err))};
    }
    reply.documents.emplace_back(std::string(bytes));
    body.remove_prefix(static_cast<size_t>(length));
  }
  // Trailing bytes mean the count and the documents disagree, so the reply is rejected rather than
  // partly used.
  if (!body.empty()) {
    return {{}, ProtocolError(vantrel::Sprintf("%d bytes after the last document of the reply", body.size()))};
  }
  return {std::move(reply), nullptr};
}

Result<Reply> ParseReply(std::string_view message, int32_t request_id) {
  auto [header, err] = ParseHeader(message);
  if (err) return {{}, err};
  if (message.size() != static_cast<size_t>(header.length)) {
    return {{}, ProtocolError("message does not match its length")};
  }
  return ParseReplyBody(header, message.substr(kHeaderBytes), request_id);
}

}  // namespace vexo::wire
