/*
 * Keeps a pool of connections to one server address. Make accepts exactly one address, and the
 * constructor fills slots_ with one token per allowed connection. Acquire waits for a token, then
 * reuses the most recently idled reusable connection or dials, greets and logs in a new one. The
 * Lease gives the connection back through Release, which keeps it idle when it is unbroken and
 * there is room, then returns the token. The counters move so that each idle connection and each
 * leased one holds one SocketRefs.
 */
#include "vexo/server.h"

#include "vexo/diagnostics.h"
#include "vexo/errors.h"

namespace vexo {

using vantrel::Error;
using vantrel::Result;
using vantrel::SteadyTime;

Lease::Lease(std::shared_ptr<Server> server, std::unique_ptr<Connection> connection)
    : server_(std::move(server)), connection_(std::move(connection)) {}

Lease::~Lease() { Release(); }

// The self-move guard keeps the lease from releasing its own connection. The current connection is
// returned before the other lease's is taken.
Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    server_ = std::move(other.server_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

// A moved-from or default lease holds neither a server nor a connection, so it returns nothing.
void Lease::Release() {
  if (server_ && connection_) server_->Release(std::move(connection_));
  server_.reset();
  connection_.reset();
}

Result<std::shared_ptr<Server>> Server::Make(const DialInfo& info) {
  // Two addresses, for example, give a kUsage error.
  if (info.Addrs.size() != 1) {
    return {nullptr, NewDriverError(ErrorKind::kUsage, vantrel::Sprintf("dial information holds %d addresses, "
                                                                        "not exactly one", info.Addrs.size()))};
  }
  auto [hp, err] = SplitHostPort(info.Addrs.front());
  if (err) return {nullptr, err};
  return {std::shared_ptr<Server>(new Server(info, info.Addrs.front(), hp.host)), nullptr};
}

Server::Server(const DialInfo& info, std::string address, std::string host)
    : info_(info),
      address_(std::move(address)),
      credential_(CredentialFor(info, host)),
      wants_auth_(WantsAuth(info)),
      timeout_(info.Timeout > vantrel::Duration::zero() ? info.Timeout : kDefaultDialTimeout),
      slots_(static_cast<size_t>(info.PoolLimit > 0 ? info.PoolLimit : kDefaultPoolLimit)) {
  // The channel's capacity is the limit, and it starts full. A PoolLimit of 0 or less gives
  // kDefaultPoolLimit tokens.
  for (size_t i = 0; i < slots_.Cap(); ++i) slots_.TrySend(true);
  CountAdd(Counter::Clusters, 1);
}

Server::~Server() {
  // Each idle connection held one SocketRefs, and those are removed here.
  CountAdd(Counter::SocketRefs, -static_cast<int64_t>(idle_.size()));
  idle_.clear();
  CountAdd(Counter::Clusters, -1);
}

// Saturates: a time-out from the settings may be too long to add to the clock.
SteadyTime Server::OperationDeadline() const { return vantrel::SystemClock().DeadlineAfter(timeout_); }

Result<std::unique_ptr<Connection>> Server::Connect(SteadyTime deadline) {
  Debugf("Connecting to %s", address_);
  auto [stream, dial_err] = info_.DialServer ? info_.DialServer(address_, deadline) : DialTcp(address_, deadline);
  // A dial function that returns neither a stream nor an error is treated as a network failure.
  if (!dial_err && !stream) dial_err = NewDriverError(ErrorKind::kNetwork, "the dial function gave no connection");
  if (dial_err) {
    Error err = WithContext(dial_err, "connecting to " + address_, ErrorKind::kNetwork);
    Debugf("%v", err);
    return {nullptr, err};
  }
  auto connection = std::make_unique<Connection>(std::move(stream), address_);
  if (Error err = connection->Handshake(deadline)) {
    return {nullptr, WithContext(err, "handshake with " + address_)};
  }
  if (wants_auth_) {
    if (Error err = Authenticate(*connection, credential_, deadline)) {
      return {nullptr, WithContext(err, address_)};
    }
  }
  Debugf("Connected to %s", address_);
  return {std::move(connection), nullptr};
}

Result<Lease> Server::Acquire(SteadyTime deadline) {
  // From here on, every path must either hand the token to a lease or send it back.
  if (!slots_.ReceiveUntil(deadline).ok()) {
    return {Lease(), NewDriverError(ErrorKind::kTimeout,
                                    vantrel::Sprintf("no free connection to %s within the time-out", address_))};
  }
  std::unique_ptr<Connection> connection;
  std::vector<std::unique_ptr<Connection>> stale;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Idle connections are taken from the back, newest first. Stale ones are collected and
    // destroyed after mu_ is released.
    while (!idle_.empty() && !connection) {
      std::unique_ptr<Connection> candidate = std::move(idle_.back());
      idle_.pop_back();
      if (candidate->Reusable()) {
        connection = std::move(candidate);
      } else {
        stale.push_back(std::move(candidate));
      }
    }
  }
  // Every connection popped here stops counting as idle. The one that is kept is counted again
  // below as leased.
  CountAdd(Counter::SocketRefs, -static_cast<int64_t>(stale.size() + (connection ? 1 : 0)));
  if (!stale.empty()) Debugf("Dropped %d connections to %s closed while idle", stale.size(), address_);
  stale.clear();
  if (!connection) {
    auto [fresh, err] = Connect(deadline);
    if (err) {
      // A failed dial gives its token back, so it does not shrink the pool.
      slots_.TrySend(true);
      return {Lease(), err};
    }
    connection = std::move(fresh);
  }
  CountAdd(Counter::SocketsInUse, 1);
  CountAdd(Counter::SocketRefs, 1);
  return {Lease(shared_from_this(), std::move(connection)), nullptr};
}

void Server::Release(std::unique_ptr<Connection> connection) {
  CountAdd(Counter::SocketsInUse, -1);
  CountAdd(Counter::SocketRefs, -1);
  // A broken connection is dropped. A healthy one is kept only while fewer than Cap() connections
  // are idle.
  if (!connection->Broken()) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < slots_.Cap()) {
      idle_.push_back(std::move(connection));
      CountAdd(Counter::SocketRefs, 1);
    }
  }
  connection.reset();
  // The token goes back last, after the connection has been placed or destroyed.
  slots_.TrySend(true);
}

}  // namespace vexo
