// The messages of the wire protocol: requests as bytes, and replies parsed without trusting any length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/errors.h"
#include "vexo/bson/raw.h"

namespace vexo::wire {

inline constexpr int32_t kOpReply = 1;
inline constexpr int32_t kOpQuery = 2004;
inline constexpr int32_t kOpGetMore = 2005;
inline constexpr int32_t kOpKillCursors = 2007;

inline constexpr size_t kHeaderBytes = 16;
// Longest message either side accepts, header included.
inline constexpr int32_t kMaxMessageBytes = 48'000'000;

// Query flags.
inline constexpr int32_t kQueryTailable = 1 << 1;
// Reads allowed on a member that is not the primary; set on every request.
inline constexpr int32_t kQuerySecondaryOk = 1 << 2;
inline constexpr int32_t kQueryNoCursorTimeout = 1 << 4;

// Reply flags.
inline constexpr int32_t kReplyCursorNotFound = 1 << 0;
inline constexpr int32_t kReplyQueryFailure = 1 << 1;

struct Header {
  int32_t length = 0;
  int32_t request_id = 0;
  int32_t response_to = 0;
  int32_t op_code = 0;
};

// Reads a header from 16 bytes and checks its length against [16, kMaxMessageBytes].
vantrel::Result<Header> ParseHeader(std::string_view bytes);

// The whole message of a query; projection empty for none. Documents are encoded BSON.
std::string QueryMessage(int32_t request_id, int32_t flags, std::string_view full_collection_name, int32_t skip,
                         int32_t number_to_return, std::string_view query, std::string_view projection);
std::string GetMoreMessage(int32_t request_id, std::string_view full_collection_name, int32_t number_to_return,
                           int64_t cursor_id);
std::string KillCursorsMessage(int32_t request_id, const std::vector<int64_t>& cursor_ids);

struct Reply {
  int32_t flags = 0;
  int64_t cursor_id = 0;
  int32_t starting_from = 0;
  // Each one checked down to its deepest level.
  std::vector<bson::RawDocument> documents;
};

// Parses the body that follows a reply's header. Anything that does not add up (a kind other than reply, a
// responseTo other than the request's, counts or lengths that do not match the bytes, a malformed document)
// is a kProtocol error.
vantrel::Result<Reply> ParseReplyBody(const Header& header, std::string_view body, int32_t request_id);

// A whole reply message, header included.
vantrel::Result<Reply> ParseReply(std::string_view message, int32_t request_id);

}  // namespace vexo::wire
