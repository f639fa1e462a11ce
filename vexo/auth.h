// Logging in on a new connection, right after its handshake. Nothing of a conversation (password, digest,
// nonce, proof, payload) is ever logged or put in an error text.
#pragma once

#include <string>

#include "vantrel/clock.h"
#include "vantrel/errors.h"
#include "vexo/connection.h"
#include "vexo/dial.h"

namespace vexo {

inline constexpr char kMechanismChallengeResponse[] = "QUARNDB-CR";
inline constexpr char kMechanismScramSha1[] = "SCRAM-SHA-1";
inline constexpr char kMechanismPlain[] = "PLAIN";
inline constexpr char kMechanismGssapi[] = "GSSAPI";
inline constexpr char kMechanismX509[] = "QUARNDB-X509";

struct Credential {
  std::string Mechanism;  // as given; empty is resolved per connection from its handshake
  std::string Source;  // resolved: never empty
  std::string Username;
  std::string Password;
  std::string Service;  // resolved: never empty
  std::string ServiceHost;  // resolved: never empty
};

// Whether a dial with this information logs in: a user name or a mechanism is given.
bool WantsAuth(const DialInfo& info);

// The credential of the dial information for a server whose host part is host.
Credential CredentialFor(const DialInfo& info, const std::string& host);

// Runs the mechanism on the connection; failures are kAuth errors (network and time-out failures keep their
// kind).
vantrel::Error Authenticate(Connection& connection, const Credential& credential, vantrel::SteadyTime deadline);

}  // namespace vexo
