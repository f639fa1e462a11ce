/*
 * Opens sessions on a shared Server and runs commands through its pool. Dial builds the Server,
 * proves the address and the credentials with a first connection, and leaves that connection idle.
 * Copies share the same Server; Close drops a session's reference, and the last reference closes
 * the pool. Every command takes the current Server, leases a connection and runs the command on
 * it. Also encodes and decodes the buildInfo reply and the listDatabases reply.
 */
#include "vexo/session.h"

#include <algorithm>

#include "vexo/diagnostics.h"
#include "vexo/errors.h"
#include "vexo/server.h"

namespace vexo {

using vantrel::Error;
using vantrel::Result;

void EncodeFields(bson::DocumentBuilder& b, const BuildInfo& info) {
  bson::Put(b, "version", info.Version);
  // The version parts go in as an array of int32 values.
  b.OpenArray("versionArray");
  for (int32_t part : info.VersionArray) b.AppendInt32(part);
  b.Close();
  bson::Put(b, "gitVersion", info.GitVersion);
  bson::Put(b, "sysInfo", info.SysInfo);
  bson::Put(b, "bits", info.Bits);
  bson::Put(b, "debug", info.Debug);
  bson::Put(b, "maxBsonObjectSize", info.MaxObjectSize);
}

// The version and its array must read; the descriptive fields vary between server generations, so an
// unexpected kind there leaves the field empty instead of failing the whole reply.
Error DecodeField(BuildInfo& info, const bson::ElementView& element) {
  std::string_view key = element.key();
  if (key == "version") return bson::Read(element, info.Version);
  if (key == "versionArray") return bson::Read(element, info.VersionArray);
  if (key == "gitVersion") bson::Read(element, info.GitVersion);
  if (key == "sysInfo") bson::Read(element, info.SysInfo);
  if (key == "bits") bson::Read(element, info.Bits);
  if (key == "debug") bson::Read(element, info.Debug);
  if (key == "maxBsonObjectSize") bson::Read(element, info.MaxObjectSize);
  return nullptr;
}

namespace {

struct DatabaseEntry {
  std::string Name;
  bool Empty = false;
};

Error DecodeField(DatabaseEntry& entry, const bson::ElementView& element) {
  if (element.key() == "name") return bson::Read(element, entry.Name);
  if (element.key() == "empty") return bson::Read(element, entry.Empty);
  return nullptr;
}

struct DatabaseList {
  std::vector<DatabaseEntry> Databases;
};

// Every other key of the reply is ignored.
Error DecodeField(DatabaseList& list, const bson::ElementView& element) {
  if (element.key() == "databases") return bson::Read(element, list.Databases);
  return nullptr;
}

}  // namespace

Result<SessionPtr> Dial(const DialInfo& info) {
  auto [server, err] = Server::Make(info);
  if (err) return {nullptr, err};
  // The first connection proves the address and the credentials, then waits in the pool for the first operation.
  auto [lease, connect_err] = server->Acquire(server->OperationDeadline());
  if (connect_err) return {nullptr, connect_err};
  // Assigning an empty lease returns the connection to the idle pool before the session is built.
  lease = Lease();
  std::string address = server->Address();
  return {SessionPtr(new Session(std::move(address), std::move(server))), nullptr};
}

Session::Session(std::string address, std::shared_ptr<Server> server)
    : address_(std::move(address)), server_(std::move(server)) {}

Session::~Session() = default;

// The copy shares the same Server and pool. Copying a closed session gives a session whose calls
// fail with "session closed".
SessionPtr Session::Copy() {
  std::lock_guard<std::mutex> lock(mu_);
  return SessionPtr(new Session(address_, server_));
}

void Session::Close() {
  std::shared_ptr<Server> server;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The server is moved out under the lock, so a concurrent Current sees it as closed.
    server = std::move(server_);
    server_.reset();
  }
  // The last session of a server closes its pooled connections here, outside the lock.
  server.reset();
}

Result<std::shared_ptr<Server>> Session::Current() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!server_) return {nullptr, NewDriverError(ErrorKind::kUsage, "session closed")};
  return {server_, nullptr};
}

Result<bson::RawDocument> Session::RunRaw(const std::string& database, const Command& command) {
  if (command.err()) return {{}, command.err()};
  auto [server, err] = Current();
  if (err) return {{}, err};
  // Acquiring and running each get a fresh OperationDeadline. An operation can therefore take up
  // to twice the time-out: one for waiting on the pool, one for the command.
  auto [lease, acquire_err] = server->Acquire(server->OperationDeadline());
  if (acquire_err) return {{}, acquire_err};
  // The lease ends when this function returns, and the connection goes back to the pool after the
  // command.
  return lease->RunCommand(database, command.bytes(), server->OperationDeadline());
}

Result<BuildInfo> Session::BuildInfo() {
  vexo::BuildInfo info;
  // The error is returned together with whatever fields were decoded.
  Error err = Run("admin", "buildInfo", &info);
  return {std::move(info), err};
}

Result<std::vector<std::string>> Session::DatabaseNames() {
  DatabaseList list;
  if (Error err = Run("admin", "listDatabases", &list)) return {{}, err};
  std::vector<std::string> names;
  // Empty databases are left out, and the rest are sorted by name.
  for (DatabaseEntry& entry : list.Databases) {
    if (!entry.Empty) names.push_back(std::move(entry.Name));
  }
  std::sort(names.begin(), names.end());
  return {std::move(names), nullptr};
}

Query Session::Find(const std::string& database, const std::string& collection, DocumentArg filter) {
  auto [server, err] = Current();
  // The Query receives Current's error, such as "session closed", together with a null server.
  return Query(std::move(server), std::move(err), database, collection, std::move(filter));
}

Query Collection::Find(DocumentArg filter) const { return session_->Find(database_, name_, std::move(filter)); }

}  // namespace vexo
