// The fake database server's own authentication: a server side written independently of the driver's client
// side. Challenge-response is computed here; SCRAM-SHA-1 and PLAIN run through GNU SASL's server, GSSAPI through
// Cyrus SASL's server (with the keytab of KRB5_KTNAME).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport::fakedb {

// The clear-text password of a user of a database, if there is such a user.
using PasswordLookup = std::function<std::optional<std::string>(const std::string& database, const std::string& user)>;

// hex(MD5(text)), lower case.
std::string Md5HexOf(std::string_view text);
std::string NewNonce();
// Whether key answers the nonce for user with this clear-text password.
bool ChallengeResponseMatches(const std::string& nonce, const std::string& user, const std::string& password,
                              const std::string& key);

class SaslServer {
 public:
  enum class Status { kContinue, kSuccess, kFailure };
  virtual ~SaslServer() = default;
  // One round: the client's payload in, the server's payload out.
  virtual Status Step(std::string_view in, std::string* out) = 0;
  // The authenticated identity, once Step gave kSuccess.
  virtual std::string User() const = 0;
};

// "SCRAM-SHA-1" (the password is the digest of user, ":quarn:" and the clear-text password) or "PLAIN" for
// users of database; null with a reason when the mechanism cannot start.
std::unique_ptr<SaslServer> StartGsaslServer(const std::string& mechanism, const std::string& database,
                                             PasswordLookup lookup, std::string* reason);

// GSSAPI for the principal service/host.
std::unique_ptr<SaslServer> StartGssapiServer(const std::string& service, const std::string& host,
                                              std::string* reason);

}  // namespace testsupport::fakedb
