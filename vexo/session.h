// Sessions to one server. Dial makes a root session; Copy makes cheap copies that share the root's server,
// connection pool and credentials. Every operation takes a pooled connection for its own duration (reads go to
// whatever member was dialed, primary or not), so one session serves several threads at once, and a failed
// connection is replaced by the next operation. Closing a session never disturbs its copies.
//
//   auto [session, err] = vexo::Dial(info);
//   vexo::SessionPtr copy = session->Copy();
//   bson::Document status;
//   err = copy->Run("admin", "serverStatus", &status);
//   err = copy->DB("config").C("chunks").Find().Select(projection).Iter() ...
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vantrel/errors.h"
#include "vexo/bson/raw.h"
#include "vexo/bson/record.h"
#include "vexo/command.h"
#include "vexo/dial.h"
#include "vexo/query.h"

namespace vexo {

class Server;
class Session;
using SessionPtr = std::shared_ptr<Session>;

// The reply of "buildInfo", as far as the agent reads it.
struct BuildInfo {
  std::string Version;
  std::vector<int32_t> VersionArray;
  std::string GitVersion;
  std::string SysInfo;
  int32_t Bits = 0;
  bool Debug = false;
  int32_t MaxObjectSize = 0;
};
void EncodeFields(bson::DocumentBuilder& b, const BuildInfo& info);
vantrel::Error DecodeField(BuildInfo& info, const bson::ElementView& element);

// Connects to the one address of info, greets the server and logs in, all within info.Timeout. Any failure is a
// dial error whose text says what failed; the connection stays in the new session's pool.
vantrel::Result<SessionPtr> Dial(const DialInfo& info);

class Collection {
 public:
  Collection(SessionPtr session, std::string database, std::string name)
      : session_(std::move(session)), database_(std::move(database)), name_(std::move(name)) {}
  // Names may hold "$" ("oplog.$main").
  Query Find(DocumentArg filter = DocumentArg()) const;

 private:
  SessionPtr session_;
  std::string database_;
  std::string name_;
};

class Database {
 public:
  Database(SessionPtr session, std::string name) : session_(std::move(session)), name_(std::move(name)) {}
  Collection C(std::string name) const { return Collection(session_, name_, std::move(name)); }
  template <class T>
  vantrel::Error Run(const Command& command, T* out) const;

 private:
  SessionPtr session_;
  std::string name_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new session on the same server, pool and credentials; nothing is dialed. A copy of a closed session is
  // closed.
  SessionPtr Copy();
  // Operations on this session fail from now on; copies go on. Safe to call twice.
  void Close();
  // Sessions keep no connection between operations, so there is nothing to give back; kept for callers that
  // refresh after switching to eventual reads, which sessions always do.
  void Refresh() {}

  const std::string& Address() const { return address_; }

  Database DB(std::string name) { return Database(shared_from_this(), std::move(name)); }

  // Runs a command on a database; the reply document as received.
  vantrel::Result<bson::RawDocument> RunRaw(const std::string& database, const Command& command);
  // The reply decoded into out: RawDocument (exact bytes), Document (kinds and order kept) or a wire record.
  template <class T>
  vantrel::Error Run(const std::string& database, const Command& command, T* out) {
    auto [document, err] = RunRaw(database, command);
    if (err) return err;
    return DecodeInto(document, out);
  }

  // Runs {buildInfo: 1} on "admin".
  vantrel::Result<vexo::BuildInfo> BuildInfo();
  // Runs {listDatabases: 1} on "admin": the names of the databases not flagged empty, in byte order.
  vantrel::Result<std::vector<std::string>> DatabaseNames();

  Query Find(const std::string& database, const std::string& collection, DocumentArg filter = DocumentArg());

 private:
  friend vantrel::Result<SessionPtr> Dial(const DialInfo& info);
  Session(std::string address, std::shared_ptr<Server> server);
  // The server, or the "session closed" error.
  vantrel::Result<std::shared_ptr<Server>> Current();

  const std::string address_;
  std::mutex mu_;
  std::shared_ptr<Server> server_;
};

template <class T>
vantrel::Error Database::Run(const Command& command, T* out) const {
  return session_->Run(name_, command, out);
}

}  // namespace vexo
