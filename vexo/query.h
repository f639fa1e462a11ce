// Queries on a collection: filter, projection, sort, skip and limit, read as one document, all documents or
// through an iterator that follows the server's cursor batch by batch.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/errors.h"
#include "vexo/bson/raw.h"
#include "vexo/command.h"

namespace vexo {

class Server;

// Walks the documents of a query. Close (or destruction) kills a cursor the server still holds open.
//   Iter iter = query.Iter();
//   bson::RawDocument doc;
//   while (iter.Next(&doc)) { ... }
//   if (vantrel::Error err = iter.Close()) ...
class Iter {
 public:
  Iter() = default;
  ~Iter();
  Iter(Iter&& other) noexcept;
  Iter& operator=(Iter&& other) noexcept;
  Iter(const Iter&) = delete;
  Iter& operator=(const Iter&) = delete;

  // The next document decoded into out (RawDocument, Document or a wire record); false at the end or on failure.
  template <class T>
  bool Next(T* out) {
    const bson::RawDocument* document = NextRaw();
    if (document == nullptr) return false;
    if (vantrel::Error err = DecodeInto(*document, out)) {
      FailDecode(err);
      return false;
    }
    return true;
  }

  // The failure that ended the walk, if any.
  const vantrel::Error& Err() const { return err_; }
  // Kills a live cursor and gives Err().
  vantrel::Error Close();

 private:
  friend class Query;
  Iter(std::shared_ptr<Server> server, std::string full_collection_name, int32_t limit);
  const bson::RawDocument* NextRaw();
  void FailDecode(const vantrel::Error& err);
  // Takes a reply's documents; keeps at most what the limit still allows.
  void Take(std::vector<bson::RawDocument> documents, int64_t cursor_id);
  void KillCursor();

  std::shared_ptr<Server> server_;
  std::string full_collection_name_;
  int32_t limit_ = 0;  // > 0: at most that many in all
  int64_t returned_ = 0;
  int64_t cursor_id_ = 0;
  std::deque<bson::RawDocument> batch_;
  bson::RawDocument current_;
  vantrel::Error err_;
};

class Query {
 public:
  Query(std::shared_ptr<Server> server, vantrel::Error session_err, std::string database, std::string collection,
        DocumentArg filter);

  // The fields to return.
  Query& Select(DocumentArg projection);
  // Fields in order: "f" ascending, "-f" descending, "$natural" and "-$natural" the insertion order.
  Query& Sort(std::vector<std::string> fields);
  // n < 0: one batch of at most -n, after which the server closes the cursor (documents past -n that a server
  // sends anyway are dropped); n > 0: at most n in all; 0: every document.
  Query& Limit(int32_t n);
  Query& Skip(int32_t n);

  // The first document; ErrNotFound() when there is none.
  template <class T>
  vantrel::Error One(T* out) const {
    auto [document, err] = OneRaw();
    if (err) return err;
    return DecodeInto(document, out);
  }

  // Every document, following the cursor across batches; out is filled only on success.
  template <class T>
  vantrel::Error All(std::vector<T>* out) const {
    vexo::Iter iter = Iter();
    std::vector<T> documents;
    T document;
    while (iter.Next(&document)) documents.push_back(std::move(document));
    if (vantrel::Error err = iter.Close()) return err;
    *out = std::move(documents);
    return nullptr;
  }

  // Sends the query and returns the iterator over its results; a failure shows as the iterator's Err().
  vexo::Iter Iter() const;

 private:
  vantrel::Result<bson::RawDocument> OneRaw() const;
  // The query document: the filter, or {$query: filter, $orderby: sort} with a sort.
  vantrel::Result<std::string> QueryDocument() const;
  vantrel::Error CheckUsable() const;

  std::shared_ptr<Server> server_;
  vantrel::Error session_err_;
  std::string database_;
  std::string collection_;
  DocumentArg filter_;
  bool has_projection_ = false;
  DocumentArg projection_;
  std::vector<std::string> sort_;
  int32_t limit_ = 0;
  int32_t skip_ = 0;
};

}  // namespace vexo
