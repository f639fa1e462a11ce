/*
 * Serves the fake database's authentication. Challenge-response is checked here with OpenSSL's MD5
 * (Md5HexOf, NewNonce, ChallengeResponseMatches). SCRAM-SHA-1 and PLAIN run in a GsaslServer,
 * which wraps one GNU SASL server session on a single process-wide context. That context's
 * callback finds the GsaslServer through the session hook and answers password, salt, iteration
 * and validation queries from the PasswordLookup. GSSAPI runs in a GssapiServer over a Cyrus SASL
 * server connection, with the library initialised once per process. Both present SaslServer: Step
 * is called once per client round until it gives kSuccess or kFailure, and User is read after
 * kSuccess.
 */
#include "tests/support/fake_db_auth.h"

#include <gsasl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sasl/sasl.h>

#include <mutex>

namespace testsupport::fakedb {
namespace {

// Handed to GNU SASL whenever it asks for GSASL_SCRAM_ITER, so every SCRAM user gets the same
// iteration count.
constexpr char kScramIterations[] = "4096";
// base64 of a fixed 16-byte salt: the fake needs no per-user randomness.
constexpr char kScramSalt[] = "cXVhcm4tZmFrZS1zYWx0IQ==";

// Each byte becomes two lower-case digits, high nibble first, so size bytes give 2 * size
// characters; a byte 0xAB gives "ab".
std::string Hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 15]);
  }
  return hex;
}

// Declared ahead because GsaslServer::Start needs the shared context, the context registers
// GsaslCallback, and GsaslCallback calls into GsaslServer.
Gsasl* GsaslContext();

// One GNU SASL server session for one mechanism and database. Start must succeed before Step is
// called. The session's hook points back at this object so GsaslCallback can route property
// queries to Callback, so the object must stay at one address while the session lives; the
// destructor finishes the session.
class GsaslServer final : public SaslServer {
 public:
  GsaslServer(std::string mechanism, std::string database, PasswordLookup lookup)
      : mechanism_(std::move(mechanism)), database_(std::move(database)), lookup_(std::move(lookup)) {}
  ~GsaslServer() override {
    if (session_ != nullptr) gsasl_finish(session_);
  }

  // On failure reason gets GNU SASL's error text and session_ stays null; the hook is set only
  // once a session exists.
  bool Start(std::string* reason) {
    int rc = gsasl_server_start(GsaslContext(), mechanism_.c_str(), &session_);
    if (rc != GSASL_OK) {
      *reason = gsasl_strerror(rc);
      return false;
    }
    gsasl_session_hook_set(session_, this);
    return true;
  }

  // Whatever output GNU SASL produced is copied out even when the step fails, then freed.
  // GSASL_NEEDS_MORE means another round; on GSASL_OK the authentication id becomes the user, or
  // empty when the session has none.
  Status Step(std::string_view in, std::string* out) override {
    char* output = nullptr;
    size_t output_length = 0;
    int rc = gsasl_step(session_, in.data(), in.size(), &output, &output_length);
    out->assign(output != nullptr ? output : "", output_length);
    gsasl_free(output);
    if (rc == GSASL_NEEDS_MORE) return Status::kContinue;
    if (rc != GSASL_OK) return Status::kFailure;
    const char* authid = gsasl_property_fast(session_, GSASL_AUTHID);
    user_ = authid != nullptr ? authid : "";
    return Status::kSuccess;
  }

  std::string User() const override { return user_; }

  // The lookup runs on every query that comes with an authentication id, even for properties that
  // need no password. For SCRAM-SHA-1 the secret given to GNU SASL is the MD5 hex of user,
  // ":quarn:" and the clear-text password, not the password itself, so a client must derive the
  // same digest: user "u" and password "p" give Md5HexOf("u:quarn:p"). PLAIN gets the clear text.
  int Callback(Gsasl_property property) {
    const char* authid = gsasl_property_fast(session_, GSASL_AUTHID);
    std::optional<std::string> password;
    if (authid != nullptr) password = lookup_(database_, authid);
    switch (property) {
      case GSASL_PASSWORD: {
        if (!password) return GSASL_AUTHENTICATION_ERROR;
        std::string secret = mechanism_ == "SCRAM-SHA-1"
                                 ? Md5HexOf(std::string(authid) + ":quarn:" + *password)
                                 : *password;
        gsasl_property_set(session_, GSASL_PASSWORD, secret.c_str());
        return GSASL_OK;
      }
      case GSASL_SCRAM_ITER:
        gsasl_property_set(session_, GSASL_SCRAM_ITER, kScramIterations);
        return GSASL_OK;
      case GSASL_SCRAM_SALT:
        gsasl_property_set(session_, GSASL_SCRAM_SALT, kScramSalt);
        return GSASL_OK;
      // PLAIN's check: a non-empty authorization id must equal the authentication id, and the
      // password given must equal the stored one byte for byte; an unknown user always fails.
      case GSASL_VALIDATE_SIMPLE: {
        const char* given = gsasl_property_fast(session_, GSASL_PASSWORD);
        const char* authzid = gsasl_property_fast(session_, GSASL_AUTHZID);
        if (authzid != nullptr && *authzid != '\0' && (authid == nullptr || std::string(authzid) != authid)) {
          return GSASL_AUTHENTICATION_ERROR;
        }
        return password && given != nullptr && *password == given ? GSASL_OK : GSASL_AUTHENTICATION_ERROR;
      }
      default:
        return GSASL_NO_CALLBACK;
    }
  }

 private:
  std::string mechanism_;
  std::string database_;
  PasswordLookup lookup_;
  Gsasl_session* session_ = nullptr;
  std::string user_;
};

// The one callback of the process-wide context. A query with no session, or on a session without a
// hook, gets GSASL_NO_CALLBACK.
int GsaslCallback(Gsasl*, Gsasl_session* session, Gsasl_property property) {
  if (session == nullptr) return GSASL_NO_CALLBACK;
  auto* server = static_cast<GsaslServer*>(gsasl_session_hook_get(session));
  return server != nullptr ? server->Callback(property) : GSASL_NO_CALLBACK;
}

// Built on first use by thread-safe static initialisation and never released. When gsasl_init
// fails the result is null, and every later call returns that same null, which StartGsaslServer
// reports.
Gsasl* GsaslContext() {
  static Gsasl* context = [] {
    Gsasl* made = nullptr;
    if (gsasl_init(&made) != GSASL_OK) return static_cast<Gsasl*>(nullptr);
    gsasl_callback_set(made, GsaslCallback);
    return made;
  }();
  return context;
}

// Cyrus SASL log callback that drops every message.
int DropLog(void*, int, const char*) { return SASL_OK; }

// Cyrus SASL stores each callback as an int(*)() pointer; the cast passes through void(*)() to
// carry a function of another signature.
template <class F>
int (*SaslProc(F* procedure))() {
  return reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(procedure));
}

// sasl_server_init runs at most once per process. Its result is kept in a static, so every later
// caller gets the same answer and, on failure, the same reason.
bool InitCyrusServer(std::string* reason) {
  static std::once_flag once;
  static int rc = SASL_OK;
  std::call_once(once, [] {
    // Static so the callback table outlives this call.
    static sasl_callback_t callbacks[] = {{SASL_CB_LOG, SaslProc(&DropLog), nullptr},
                                          {SASL_CB_LIST_END, nullptr, nullptr}};
    rc = sasl_server_init(callbacks, "quarn-fake-db");
  });
  if (rc != SASL_OK) *reason = sasl_errstring(rc, nullptr, nullptr);
  return rc == SASL_OK;
}

// A Cyrus SASL server connection that only runs GSSAPI. Start must succeed first. The first Step
// starts the mechanism with the client's initial payload; later Steps continue it.
class GssapiServer final : public SaslServer {
 public:
  ~GssapiServer() override {
    if (conn_ != nullptr) sasl_dispose(&conn_);
  }

  bool Start(const std::string& service, const std::string& host, std::string* reason) {
    if (!InitCyrusServer(reason)) return false;
    int rc = sasl_server_new(service.c_str(), host.c_str(), nullptr, nullptr, nullptr, nullptr, 0, &conn_);
    if (rc != SASL_OK) {
      *reason = sasl_errstring(rc, nullptr, nullptr);
      return false;
    }
    // A max_ssf of 0 negotiates no security layer, so after authentication the traffic carries on
    // unwrapped.
    sasl_security_properties_t properties{};
    properties.max_ssf = 0;
    sasl_setprop(conn_, SASL_SEC_PROPS, &properties);
    return true;
  }

  Status Step(std::string_view in, std::string* out) override {
    const char* output = nullptr;
    unsigned output_length = 0;
    int rc = started_ ? sasl_server_step(conn_, in.data(), static_cast<unsigned>(in.size()), &output, &output_length)
                      : sasl_server_start(conn_, "GSSAPI", in.data(), static_cast<unsigned>(in.size()), &output,
                                          &output_length);
    // Set whatever the outcome, so a retry after a failed start goes to sasl_server_step, not to a
    // second start.
    started_ = true;
    out->assign(output != nullptr ? output : "", output_length);
    if (rc == SASL_CONTINUE) return Status::kContinue;
    if (rc != SASL_OK) return Status::kFailure;
    const void* user = nullptr;
    // The user stays empty when Cyrus SASL has no SASL_USERNAME to report.
    if (sasl_getprop(conn_, SASL_USERNAME, &user) == SASL_OK && user != nullptr) {
      user_ = static_cast<const char*>(user);
    }
    return Status::kSuccess;
  }

  std::string User() const override { return user_; }

 private:
  sasl_conn_t* conn_ = nullptr;
  bool started_ = false;
  std::string user_;
};

}  // namespace

// A 16-byte MD5 digest, so always 32 hex characters.
std::string Md5HexOf(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  return Hex(digest, length);
}

// 8 random bytes, so a 16-character hex nonce.
std::string NewNonce() {
  unsigned char bytes[8];
  RAND_bytes(bytes, sizeof bytes);
  return Hex(bytes, sizeof bytes);
}

// The expected key is the MD5 hex of nonce, user and the MD5 hex of "user:quarn:password", joined
// without separators.
bool ChallengeResponseMatches(const std::string& nonce, const std::string& user, const std::string& password,
                              const std::string& key) {
  std::string digest = Md5HexOf(user + ":quarn:" + password);
  return Md5HexOf(nonce + user + digest) == key;
}

// Null with a reason when the shared GNU SASL context could not be made, or when GNU SASL cannot
// start the mechanism.
std::unique_ptr<SaslServer> StartGsaslServer(const std::string& mechanism, const std::string& database,
                                             PasswordLookup lookup, std::string* reason) {
  if (GsaslContext() == nullptr) {
    *reason = "GNU SASL did not initialise";
    return nullptr;
  }
  auto server = std::make_unique<GsaslServer>(mechanism, database, std::move(lookup));
  if (!server->Start(reason)) return nullptr;
  return server;
}

// service and host name the principal to accept. A failure to initialise Cyrus SASL or to create
// the connection gives null with the reason.
std::unique_ptr<SaslServer> StartGssapiServer(const std::string& service, const std::string& host,
                                              std::string* reason) {
  auto server = std::make_unique<GssapiServer>();
  if (!server->Start(service, host, reason)) return nullptr;
  return server;
}

}  // namespace testsupport::fakedb
