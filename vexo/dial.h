// What a dial needs: the one server to talk to, the time-out, how to open a connection and how to log in.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "vantrel/format.h"
#include "vexo/stream.h"

namespace vexo {

inline constexpr vantrel::Duration kDefaultDialTimeout = std::chrono::seconds(10);
inline constexpr int kDefaultPoolLimit = 8;

struct DialInfo {
  // Exactly one "host:port"; the driver talks to that server only.
  std::vector<std::string> Addrs;
  // The driver always talks to the one server directly and never waits for one to be selected; both flags are
  // kept so the caller's intent is on record.
  bool Direct = false;
  bool FailFast = false;
  // Bounds each connect (TCP and TLS) with its handshake and login, and each round trip on a connection.
  // Zero: kDefaultDialTimeout.
  vantrel::Duration Timeout{0};
  // The database the credentials belong to when Source is empty (else "admin").
  std::string Database;
  // Empty: chosen by the handshake's maxWireVersion (3 or more: "SCRAM-SHA-1", else "QUARNDB-CR").
  // Also "QUARNDB-CR", "SCRAM-SHA-1", "PLAIN", "GSSAPI", "QUARNDB-X509".
  std::string Mechanism;
  // The database that authenticates; empty: Database, else "admin" ("$external" for PLAIN, GSSAPI, X.509).
  std::string Source;
  std::string Username;
  std::string Password;
  // GSSAPI service name (empty: "quarndb") and host (empty: the host part of the address).
  std::string Service;
  std::string ServiceHost;
  // Most connections open at once to the server; a request beyond waits for one within its time-out.
  // Zero: kDefaultPoolLimit.
  int PoolLimit = 0;
  // Opens each connection (for example over TLS); none: plain TCP.
  DialServerFunc DialServer;
};

}  // namespace vexo
