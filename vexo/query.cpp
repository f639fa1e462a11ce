/*
 * Query collects filter, projection, sort, skip and limit. Iter() checks them, builds the query
 * document, borrows a connection from the server, sends it and hands the first reply to an Iter.
 * The Iter buffers documents in a deque. When the deque runs dry it borrows a connection again and
 * asks for the next batch by cursor id, until the id is zero, an error is stored in err_ or the
 * limit is reached. The cursor is killed on reaching the limit, on Close, on move-assignment and
 * on destruction. OneRaw and the header's templates are built on Iter.
 */
#include "vexo/query.h"

#include <limits>

#include "vexo/bson/builder.h"
#include "vexo/connection.h"
#include "vexo/diagnostics.h"
#include "vexo/errors.h"
#include "vexo/server.h"
#include "vexo/wire.h"

namespace vexo {
namespace {

using vantrel::Error;
using vantrel::Result;

// A server that keeps a cursor open while sending nothing would otherwise keep a reader busy for ever.
constexpr int kMaxEmptyBatches = 16;

// A get-more reply flagged "cursor not found" or "query failure" carries no documents to use.
Error BatchFailure(const wire::Reply& reply, int64_t cursor_id) {
  // Cursor-not-found is tested first, so a reply carrying both flags reports the lost cursor.
  if ((reply.flags & wire::kReplyCursorNotFound) != 0) {
    return NewDriverError(ErrorKind::kQuery, vantrel::Sprintf("cursor %d not found", cursor_id));
  }
  if ((reply.flags & wire::kReplyQueryFailure) != 0) return QueryFailure(reply);
  // Null means the batch is usable.
  return nullptr;
}

}  // namespace

Iter::Iter(std::shared_ptr<Server> server, std::string full_collection_name, int32_t limit)
    : server_(std::move(server)), full_collection_name_(std::move(full_collection_name)), limit_(limit) {}

Iter::~Iter() { KillCursor(); }

Iter::Iter(Iter&& other) noexcept
    : server_(std::move(other.server_)),
      full_collection_name_(std::move(other.full_collection_name_)),
      limit_(other.limit_),
      returned_(other.returned_),
      cursor_id_(other.cursor_id_),
      batch_(std::move(other.batch_)),
      current_(std::move(other.current_)),
      err_(std::move(other.err_)) {
  // Zeroing the source's cursor id keeps its destructor from killing the cursor this iterator now
  // owns.
  other.cursor_id_ = 0;
}

Iter& Iter::operator=(Iter&& other) noexcept {
  if (this != &other) {
    // The cursor held so far is killed before it is replaced, since nothing else would close it.
    KillCursor();
    server_ = std::move(other.server_);
    full_collection_name_ = std::move(other.full_collection_name_);
    limit_ = other.limit_;
    returned_ = other.returned_;
    cursor_id_ = other.cursor_id_;
    batch_ = std::move(other.batch_);
    current_ = std::move(other.current_);
    err_ = std::move(other.err_);
    other.cursor_id_ = 0;
  }
  return *this;
}

void Iter::Take(std::vector<bson::RawDocument> documents, int64_t cursor_id) {
  cursor_id_ = cursor_id;
  for (bson::RawDocument& document : documents) {
    // With limit 5, returned_ 3 and a batch of 4, two documents are kept, returned_ becomes 5 and
    // the other two are dropped.
    if (limit_ > 0 && returned_ >= limit_) break;
    batch_.push_back(std::move(document));
    ++returned_;
  }
  // Reaching the limit kills the server's cursor at once, so no get-more asks for documents that
  // would be dropped.
  if (limit_ > 0 && returned_ >= limit_) KillCursor();
}

const bson::RawDocument* Iter::NextRaw() {
  // The count is local: each NextRaw call allows 16 empty replies in a row before it records a
  // protocol error.
  int empty_batches = 0;
  while (batch_.empty()) {
    if (empty_batches == kMaxEmptyBatches) {
      err_ = NewDriverError(ErrorKind::kProtocol,
                            vantrel::Sprintf("%d empty batches in a row for an open cursor", kMaxEmptyBatches));
      KillCursor();
      return nullptr;
    }
    // Ends the walk without a new error when the cursor is exhausted (id 0), when a failure is
    // already recorded, or when a default-constructed Iter has no server.
    if (err_ || cursor_id_ == 0 || !server_) return nullptr;
    auto [lease, acquire_err] = server_->Acquire(server_->OperationDeadline());
    if (acquire_err) {
      err_ = acquire_err;
      return nullptr;
    }
    // Asks only for what the limit still allows: with limit 10 and 7 returned, it asks for 3.
    // Without a limit it sends 0.
    int32_t to_return = limit_ > 0 ? static_cast<int32_t>(limit_ - returned_) : 0;
    int64_t cursor_id = cursor_id_;
    auto [reply, err] = lease->GetMore(full_collection_name_, to_return, cursor_id, server_->OperationDeadline());
    // A transport failure wins; only a delivered reply is checked for its flags.
    if (!err) err = BatchFailure(reply, cursor_id);
    if (err) {
      // A cursor the server lost or failed is gone; after a network failure the server times it out.
      cursor_id_ = 0;
      err_ = err;
      return nullptr;
    }
    // An empty reply whose cursor id is 0 ends the loop at the next check rather than counting
    // towards the limit of empty batches.
    if (reply.documents.empty()) ++empty_batches;
    // Back to the pool first: Take may kill the cursor, which needs a connection of its own.
    lease = Lease();
    Take(std::move(reply.documents), reply.cursor_id);
  }
  // The pointer refers to current_, valid until the next NextRaw, a move or destruction.
  current_ = std::move(batch_.front());
  batch_.pop_front();
  return &current_;
}

void Iter::FailDecode(const Error& err) { err_ = WithContext(err, "decoding a query result"); }

// cursor_id_ is zeroed before anything can fail, so the kill is tried at most once per cursor. A
// failure is only logged as debug output and never reaches err_.
void Iter::KillCursor() {
  int64_t cursor_id = cursor_id_;
  cursor_id_ = 0;
  if (cursor_id == 0 || !server_) return;
  auto [lease, err] = server_->Acquire(server_->OperationDeadline());
  if (!err) err = lease->KillCursors(cursor_id, server_->OperationDeadline());
  if (err) Debugf("Killing cursor %d on %s failed: %v", cursor_id, server_->Address(), err);
}

// err_ is kept, so a second Close returns the same error; buffered documents are dropped.
Error Iter::Close() {
  KillCursor();
  batch_.clear();
  return err_;
}

Query::Query(std::shared_ptr<Server> server, Error session_err, std::string database, std::string collection,
             DocumentArg filter)
    : server_(std::move(server)),
      session_err_(std::move(session_err)),
      database_(std::move(database)),
      collection_(std::move(collection)),
      filter_(std::move(filter)) {}

Query& Query::Select(DocumentArg projection) {
  projection_ = std::move(projection);
  has_projection_ = true;
  return *this;
}

Query& Query::Sort(std::vector<std::string> fields) {
  sort_ = std::move(fields);
  return *this;
}

Query& Query::Limit(int32_t n) {
  limit_ = n;
  return *this;
}

Query& Query::Skip(int32_t n) {
  skip_ = n;
  return *this;
}

// Errors held by the session, the filter or the projection are reported before anything is sent;
// the session's error is checked first.
Error Query::CheckUsable() const {
  if (session_err_) return session_err_;
  if (filter_.err()) return filter_.err();
  if (has_projection_ && projection_.err()) return projection_.err();
  return nullptr;
}

Result<std::string> Query::QueryDocument() const {
  // Without a sort the filter bytes are sent unwrapped.
  if (sort_.empty()) return {filter_.bytes(), nullptr};
  bson::DocumentBuilder builder;
  builder.AppendDocument("$query", bson::RawDocument(filter_.bytes()));
  builder.OpenDocument("$orderby");
  for (const std::string& field : sort_) {
    // A leading '-' means descending: "-age" gives {age: -1} and "name" gives {name: 1}. "" and
    // "-" leave an empty name and are refused.
    bool descending = !field.empty() && field.front() == '-';
    std::string_view name = descending ? std::string_view(field).substr(1) : std::string_view(field);
    if (name.empty()) {
      return {{}, NewDriverError(ErrorKind::kUsage, vantrel::Sprintf("bad sort field `%s`", field))};
    }
    builder.AppendInt32(name, descending ? -1 : 1);
  }
  builder.Close();
  auto [bytes, err] = builder.Finish();
  if (err) return {{}, NewDriverError(ErrorKind::kUsage, vantrel::Sprintf("bad sort: %v", err))};
  return {std::move(bytes), nullptr};
}

Iter Query::Iter() const {
  std::string ns = database_ + "." + collection_;
  // A negative limit bounds what is kept as well: a server that sends more than the one batch asked for has the
  // rest dropped.
  const int32_t most = limit_ == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max()
                                                                      : (limit_ < 0 ? -limit_ : limit_);
  vexo::Iter iter(server_, ns, most);
  // Each early failure returns the Iter with err_ set, so the caller sees it through Err() or
  // Close().
  auto fail = [&iter](Error err) {
    iter.err_ = std::move(err);
    return std::move(iter);
  };
  if (Error err = CheckUsable()) return fail(err);
  auto [query, query_err] = QueryDocument();
  if (query_err) return fail(query_err);
  auto [lease, acquire_err] = server_->Acquire(server_->OperationDeadline());
  if (acquire_err) return fail(acquire_err);
  // limit_ is sent with its sign, so a negative value reaches the server as a one-batch request;
  // the positive bound is applied locally by the Iter.
  auto [reply, err] = lease->Query(wire::kQuerySecondaryOk, ns, skip_, limit_, query,
                                   has_projection_ ? std::string_view(projection_.bytes()) : std::string_view(),
                                   server_->OperationDeadline());
  if (!err && (reply.flags & wire::kReplyQueryFailure) != 0) err = QueryFailure(reply);
  if (err) return fail(err);
  // The connection goes back to the pool before Take, which may kill the cursor and needs a
  // connection of its own for that.
  lease = Lease();
  iter.Take(std::move(reply.documents), reply.cursor_id);
  // A negative limit asks for one batch; a server that still left a cursor open gets it closed.
  if (limit_ < 0) iter.KillCursor();
  return iter;
}

Result<bson::RawDocument> Query::OneRaw() const {
  // Works on a copy with limit -1, so the caller's query keeps its own limit and only one batch
  // holding one document is asked for.
  Query single = *this;
  single.limit_ = -1;
  vexo::Iter iter = single.Iter();
  bson::RawDocument document;
  bool found = iter.Next(&document);
  // A failure from Close wins over not-found, so a network error is never mistaken for an empty
  // result.
  if (Error err = iter.Close()) return {{}, err};
  if (!found) return {{}, ErrNotFound()};
  return {std::move(document), nullptr};
}

}  // namespace vexo
