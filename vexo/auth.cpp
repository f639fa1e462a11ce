/*
 * Logs a freshly handshaken connection in with one of five mechanisms. CredentialFor fills in the
 * source database, service and service host from the dial information. Authenticate picks a
 * mechanism from the handshake when none is given, then hands everything to a Login, which
 * dispatches to challenge-response, X.509 or a SASL conversation. Each command is sent through
 * Login's private Run, which finishes the document, sends it to the credential's source database
 * and turns server refusals into kAuth errors. Login keeps references to the connection and the
 * credential, so both must outlive it.
 */
#include "vexo/auth.h"

#include "vexo/bson/builder.h"
#include "vexo/diagnostics.h"
#include "vexo/digest.h"
#include "vexo/errors.h"
#include "vexo/sasl_client.h"

namespace vexo {
namespace {

using vantrel::Error;
using vantrel::Result;
using vantrel::SteadyTime;

// A SASL conversation never needs many rounds; a server that keeps asking is broken.
constexpr int kMaxSaslRounds = 16;

// These mechanisms authenticate against "$external" when the dial information names no source (see
// CredentialFor).
bool IsExternalMechanism(const std::string& mechanism) {
  return mechanism == kMechanismPlain || mechanism == kMechanismGssapi || mechanism == kMechanismX509;
}

class Login {
 public:
  Login(Connection& connection, const Credential& credential, std::string mechanism, SteadyTime deadline)
      : connection_(connection), credential_(credential), mechanism_(std::move(mechanism)), deadline_(deadline) {}

  Error Run() {
    Debugf("Authenticating user `%s` on `%s` with %s at %s", credential_.Username, credential_.Source, mechanism_,
           connection_.Address());
    Error err;
    // An unknown mechanism name fails with kAuth before anything is sent.
    if (mechanism_ == kMechanismChallengeResponse) {
      err = ChallengeResponse();
    } else if (mechanism_ == kMechanismX509) {
      err = X509();
    } else if (mechanism_ == kMechanismScramSha1 || mechanism_ == kMechanismPlain || mechanism_ == kMechanismGssapi) {
      err = Sasl();
    } else {
      err = NewDriverError(ErrorKind::kAuth, vantrel::Sprintf("unknown authentication mechanism `%s`", mechanism_));
    }
    if (err) {
      Debugf("Authentication of user `%s` on `%s` with %s failed: %v", credential_.Username, credential_.Source,
             mechanism_, err);
      return err;
    }
    Debugf("Authenticated user `%s` on `%s` with %s", credential_.Username, credential_.Source, mechanism_);
    return nullptr;
  }

 private:
  // Server refusals become authentication errors with the server's text; network trouble keeps its kind.
  Result<bson::RawDocument> Run(bson::DocumentBuilder& builder) {
    auto [bytes, build_err] = builder.Finish();
    // A document that cannot be built is reported as an authentication failure, with nothing sent.
    if (build_err) return {{}, NewDriverError(ErrorKind::kAuth, vantrel::Sprintf("%v", build_err))};
    auto [reply, err] = connection_.RunCommand(credential_.Source, bytes, deadline_);
    // Only command and query failures are rewrapped, and they keep the server's error code;
    // network and time-out errors pass through unchanged.
    if (err && (IsKind(err, ErrorKind::kCommand) || IsKind(err, ErrorKind::kQuery))) {
      const DriverError* failure = AsDriverError(err);
      return {{}, NewDriverError(ErrorKind::kAuth, Failed(failure->Error()), failure->Code())};
    }
    return {std::move(reply), err};
  }

  std::string Failed(const std::string& why) const {
    return vantrel::Sprintf("authentication of user `%s` on `%s` with %s failed: %s", credential_.Username,
                            credential_.Source, mechanism_, why);
  }

  Error Refused(const std::string& why) const { return NewDriverError(ErrorKind::kAuth, Failed(why)); }

  Error ChallengeResponse() {
    bson::DocumentBuilder getnonce;
    getnonce.AppendInt32("getnonce", 1);
    auto [nonce_reply, nonce_err] = Run(getnonce);
    if (nonce_err) return nonce_err;
    // Without a string nonce the authenticate command is never sent.
    auto nonce = nonce_reply.Find("nonce");
    if (!nonce || nonce->kind() != bson::Kind::kString) return Refused("getnonce reply without a nonce");
    // The key mixes the nonce, the user and the password digest, so the authenticate command
    // carries no password field.
    std::string digest = PasswordDigest(credential_.Username, credential_.Password);
    bson::DocumentBuilder authenticate;
    authenticate.AppendInt32("authenticate", 1)
        .AppendString("user", credential_.Username)
        .AppendString("nonce", nonce->String())
        .AppendString("key", ChallengeResponseKey(nonce->String(), credential_.Username, digest));
    return Run(authenticate).err;
  }

  Error X509() {
    bson::DocumentBuilder authenticate;
    authenticate.AppendInt32("authenticate", 1)
        .AppendString("mechanism", kMechanismX509)
        .AppendString("user", credential_.Username);
    return Run(authenticate).err;
  }

  Error Sasl() {
    SaslClientParams params;
    params.mechanism = mechanism_;
    params.user = credential_.Username;
    // SCRAM-SHA-1 is fed the digest of user and password in place of the password; PLAIN and
    // GSSAPI get the password as given.
    params.password = mechanism_ == kMechanismScramSha1 ? PasswordDigest(credential_.Username, credential_.Password)
                                                        : credential_.Password;
    params.service = credential_.Service;
    params.host = credential_.ServiceHost;
    std::string payload;
    // Start writes the client's first message into payload, which saslStart then carries.
    auto [client, start_err] = SaslClient::Start(std::move(params), &payload);
    if (start_err) return Refused(start_err->Error());

    bson::DocumentBuilder start;
    start.AppendInt32("saslStart", 1)
        .AppendString("mechanism", mechanism_)
        .AppendBinary("payload", bson::Binary{bson::kBinaryGeneric, payload})
        .AppendInt32("autoAuthorize", 1);
    Result<bson::RawDocument> result = Run(start);
    // Each pass reads one reply and sends at most one saslContinue; after kMaxSaslRounds passes
    // without the server reporting done, the conversation is abandoned.
    for (int round = 0; round < kMaxSaslRounds; ++round) {
      if (result.err) return result.err;
      const bson::RawDocument& reply = result.value;
      auto conversation = reply.Find("conversationId");
      auto done = reply.Find("done");
      auto server_payload = reply.Find("payload");
      // The conversationId may come as int32 or int64, and it is sent back with the same width.
      if (!conversation || (conversation->kind() != bson::Kind::kInt32 && conversation->kind() != bson::Kind::kInt64)) {
        return Refused("SASL reply without a conversationId");
      }
      std::string_view server_bytes;
      if (server_payload) {
        if (server_payload->kind() != bson::Kind::kBinary) return Refused("SASL payload is not binary");
        server_bytes = server_payload->Binary().data;
      }
      // A missing or non-boolean done counts as not done.
      bool server_done = done && done->kind() == bson::Kind::kBool && done->Bool();
      // The client steps while it is unfinished or while the server still sends bytes; once it is
      // finished and the server sends nothing, an empty payload answers the extra round.
      if (!client->Done() || !server_bytes.empty()) {
        if (Error step_err = client->Step(server_bytes, &payload)) return Refused(step_err->Error());
      } else {
        payload.clear();
      }
      if (server_done) {
        // A server that reports done before the client has finished its own checks is refused.
        if (!client->Done()) return Refused("the server ended the conversation before proving itself");
        return nullptr;
      }
      bson::DocumentBuilder next;
      next.AppendInt32("saslContinue", 1);
      if (conversation->kind() == bson::Kind::kInt32) {
        next.AppendInt32("conversationId", conversation->Int32());
      } else {
        next.AppendInt64("conversationId", conversation->Int64());
      }
      next.AppendBinary("payload", bson::Binary{bson::kBinaryGeneric, payload});
      result = Run(next);
    }
    return Refused("the conversation did not end");
  }

  Connection& connection_;
  const Credential& credential_;
  std::string mechanism_;
  SteadyTime deadline_;
};

}  // namespace

// Either a user name or a mechanism alone is enough to log in, so an X.509 dial with only a
// mechanism still authenticates.
bool WantsAuth(const DialInfo& info) { return !info.Username.empty() || !info.Mechanism.empty(); }

Credential CredentialFor(const DialInfo& info, const std::string& host) {
  Credential credential;
  credential.Mechanism = info.Mechanism;
  credential.Username = info.Username;
  credential.Password = info.Password;
  credential.Source = info.Source;
  if (credential.Source.empty()) {
    // Example: PLAIN with no source gives "$external"; SCRAM-SHA-1 with database "shop" gives
    // "shop"; with no database it gives "admin".
    credential.Source = IsExternalMechanism(info.Mechanism) ? "$external"
                        : info.Database.empty()             ? "admin"
                                                            : info.Database;
  }
  // Service and service host default to "quarndb" and the server's host, so GSSAPI always has
  // both.
  credential.Service = info.Service.empty() ? "quarndb" : info.Service;
  credential.ServiceHost = info.ServiceHost.empty() ? host : info.ServiceHost;
  return credential;
}

Error Authenticate(Connection& connection, const Credential& credential, SteadyTime deadline) {
  std::string mechanism = credential.Mechanism;
  if (mechanism.empty()) {
    // The choice is made per connection from its own handshake: wire version 3 or above takes
    // SCRAM-SHA-1, older servers take challenge-response.
    mechanism = connection.Hello().MaxWireVersion >= 3 ? kMechanismScramSha1 : kMechanismChallengeResponse;
  }
  return Login(connection, credential, std::move(mechanism), deadline).Run();
}

}  // namespace vexo
