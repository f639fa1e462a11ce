// The state that a root session and all its copies share: the one server's address, the credentials and a small
// pool of logged-in connections. Connections are checked out for one operation at a time; a connection that
// failed is dropped, so the next operation dials and logs in again.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vantrel/chan.h"
#include "vantrel/clock.h"
#include "vantrel/errors.h"
#include "vexo/auth.h"
#include "vexo/connection.h"
#include "vexo/dial.h"

namespace vexo {

class Server;

// A connection checked out of the pool; it goes back (or, when broken, away) when the lease ends.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Server> server, std::unique_ptr<Connection> connection);
  ~Lease();
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;

  Connection* operator->() const { return connection_.get(); }
  Connection& operator*() const { return *connection_; }

 private:
  void Release();

  std::shared_ptr<Server> server_;
  std::unique_ptr<Connection> connection_;
};

// The global counters kept here: Clusters counts live Server objects (one per root session and its copies),
// SocketsInUse the connections leased to an operation, SocketRefs the references to connections held by leases
// and by the idle pool. Connection counts SocketsAlive, MasterConns and SlaveConns, the operations and documents.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // Checks the dial information; dials nothing yet.
  static vantrel::Result<std::shared_ptr<Server>> Make(const DialInfo& info);
  ~Server();

  const std::string& Address() const { return address_; }
  vantrel::Duration Timeout() const { return timeout_; }
  // The deadline of an operation that starts now.
  vantrel::SteadyTime OperationDeadline() const;

  // An idle connection that still looks healthy, else a new one dialed, greeted and logged in; waits for a free
  // slot when PoolLimit connections are out.
  vantrel::Result<Lease> Acquire(vantrel::SteadyTime deadline);

 private:
  friend class Lease;
  explicit Server(const DialInfo& info, std::string address, std::string host);
  vantrel::Result<std::unique_ptr<Connection>> Connect(vantrel::SteadyTime deadline);
  void Release(std::unique_ptr<Connection> connection);

  DialInfo info_;
  std::string address_;
  Credential credential_;
  bool wants_auth_;
  vantrel::Duration timeout_;
  // One token per connection that may be out or idle at once.
  vantrel::Chan<bool> slots_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace vexo
