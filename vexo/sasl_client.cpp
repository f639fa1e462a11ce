/*
 * Drives the client side of one SASL conversation through Cyrus SASL. A one-time process-wide
 * setup installs std::mutex-based locking and a log callback that discards every line. Each
 * SaslClient gives the library a callback table whose context is the client itself, so the user
 * name and the stored secret are read from its own fields. Start runs Open on a blocking worker:
 * Open creates the connection, turns off security layers, acquires Kerberos credentials for
 * GSSAPI, then runs the first step. Step feeds each server payload in until the library reports
 * SASL_OK. The destructor disposes the connection, releases the credentials and zeroes the secret.
 */
#include "vexo/sasl_client.h"

#include <gssapi/gssapi.h>
#include <sasl/sasl.h>

#include <cstring>
#include <mutex>

#include "vantrel/worker.h"
#include "vexo/errors.h"

namespace vexo {
namespace {

// Cyrus SASL may want to write to the system log; its lines could name users, so they are dropped.
int DropLog(void*, int, const char*) { return SASL_OK; }

// Callback tables hold every procedure as int (*)(void).
template <class F>
int (*SaslProc(F* procedure))() {
  // The cast passes through a plain function-pointer type to reach the table's int (*)() type; the
  // library casts each entry back according to its callback id.
  return reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(procedure));
}

// Cyrus SASL's own mutexes do nothing unless the application supplies real ones; dials run on many threads.
void* NewMutex() { return new std::mutex; }
int LockMutex(void* mutex) {
  static_cast<std::mutex*>(mutex)->lock();
  return SASL_OK;
}
int UnlockMutex(void* mutex) {
  static_cast<std::mutex*>(mutex)->unlock();
  return SASL_OK;
}
void FreeMutex(void* mutex) { delete static_cast<std::mutex*>(mutex); }

// Only the first caller runs the setup. Its result code stays in a static, so after a failure
// every later call returns the same error without trying again.
vantrel::Error InitOnce() {
  static std::once_flag once;
  static int rc = SASL_OK;
  std::call_once(once, [] {
    // Set before sasl_client_init, so the library's locking is real from its first call.
    sasl_set_mutex(&NewMutex, &LockMutex, &UnlockMutex, &FreeMutex);
    // Static, so the array outlives the lambda in case the library refers to its global callbacks
    // after initialisation.
    static sasl_callback_t global_callbacks[] = {
        {SASL_CB_LOG, SaslProc(&DropLog), nullptr},
        {SASL_CB_LIST_END, nullptr, nullptr},
    };
    rc = sasl_client_init(global_callbacks);
  });
  if (rc != SASL_OK) {
    return NewDriverError(ErrorKind::kAuth, vantrel::Sprintf("SASL client initialisation failed: %s",
                                                             sasl_errstring(rc, nullptr, nullptr)));
  }
  return nullptr;
}

}  // namespace

struct SaslClient::Callbacks {
  // Five entries: authentication name, user, password, log and the end marker. The table is on the
  // heap, so its address stays fixed for the whole conversation.
  sasl_callback_t list[5];
};

// A friend of SaslClient, which lets these static callbacks reach params_ and secret_ through the
// context pointer.
struct SaslCallbacks {
  static int GetSimple(void* context, int id, const char** result, unsigned* length);
  static int GetSecret(sasl_conn_t* conn, void* context, int id, sasl_secret_t** secret);
};

SaslClient::SaslClient(SaslClientParams params) : params_(std::move(params)), callbacks_(new Callbacks) {
  size_t length = params_.password.size();
  // Sized for the header, the password and one extra byte, and zero-filled by the (). The copied
  // bytes are therefore followed by a zero; an 8-byte password gives sizeof(sasl_secret_t) + 9
  // bytes.
  secret_.reset(new unsigned char[sizeof(sasl_secret_t) + length + 1]());
  auto* secret = reinterpret_cast<sasl_secret_t*>(secret_.get());
  secret->len = length;
  std::memcpy(secret->data, params_.password.data(), length);
  // The context is this, so the client must outlive conn_. The destructor disposes the connection
  // before the client's fields go away.
  callbacks_->list[0] = {SASL_CB_AUTHNAME, SaslProc(&SaslCallbacks::GetSimple), this};
  callbacks_->list[1] = {SASL_CB_USER, SaslProc(&SaslCallbacks::GetSimple), this};
  callbacks_->list[2] = {SASL_CB_PASS, SaslProc(&SaslCallbacks::GetSecret), this};
  callbacks_->list[3] = {SASL_CB_LOG, SaslProc(&DropLog), nullptr};
  callbacks_->list[4] = {SASL_CB_LIST_END, nullptr, nullptr};
}

// The connection is disposed first because it was handed gss_credentials_ through SASL_GSS_CREDS;
// the credentials are released only after that.
SaslClient::~SaslClient() {
  if (conn_ != nullptr) {
    auto* conn = static_cast<sasl_conn_t*>(conn_);
    sasl_dispose(&conn);
  }
  if (gss_credentials_ != nullptr) {
    OM_uint32 minor = 0;
    auto credentials = static_cast<gss_cred_id_t>(gss_credentials_);
    gss_release_cred(&minor, &credentials);
  }
  // Overwrites the header and the password bytes before the unique_ptr frees the buffer; the
  // trailing byte is already zero.
  if (secret_) std::memset(secret_.get(), 0, sizeof(sasl_secret_t) + params_.password.size());
}

// The returned pointers point into params_ and stay valid for as long as the client lives.
int SaslCallbacks::GetSimple(void* context, int id, const char** result, unsigned* length) {
  auto* self = static_cast<SaslClient*>(context);
  if (result == nullptr) return SASL_BADPARAM;
  if (id == SASL_CB_AUTHNAME) {
    *result = self->params_.user.c_str();
    if (length != nullptr) *length = static_cast<unsigned>(self->params_.user.size());
    return SASL_OK;
  }
  if (id == SASL_CB_USER) {
    // No separate authorisation identity.
    *result = "";
    if (length != nullptr) *length = 0;
    return SASL_OK;
  }
  return SASL_BADPARAM;
}

// Hands out the client's own buffer; secret_ keeps ownership of it.
int SaslCallbacks::GetSecret(sasl_conn_t*, void* context, int id, sasl_secret_t** secret) {
  auto* self = static_cast<SaslClient*>(context);
  if (id != SASL_CB_PASS || secret == nullptr) return SASL_BADPARAM;
  *secret = reinterpret_cast<sasl_secret_t*>(self->secret_.get());
  return SASL_OK;
}

// The text of a GSS-API status, for errors.
std::string GssStatusText(OM_uint32 status, int type) {
  std::string text;
  OM_uint32 context = 0;
  // gss_display_status can produce several messages and leaves context non-zero while more remain.
  // Two messages "A" and "B" come out as "A; B". If a call fails, the loop stops and the text
  // gathered so far is returned.
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
    if (GSS_ERROR(gss_display_status(&minor, status, type, GSS_C_NO_OID, &context, &message))) break;
    if (!text.empty()) text += "; ";
    text.append(static_cast<const char*>(message.value), message.length);
    gss_release_buffer(&minor, &message);
  } while (context != 0);
  return text;
}

// No name and no mechanism set: the default initiator credentials from the ticket cache, for any
// mechanism. They are kept so that the destructor can release them.
vantrel::Error SaslClient::AcquireKerberosCredentials() {
  OM_uint32 minor = 0;
  gss_cred_id_t credentials = GSS_C_NO_CREDENTIAL;
  OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_INITIATE,
                                     &credentials, nullptr, nullptr);
  if (GSS_ERROR(major)) {
    return NewDriverError(ErrorKind::kAuth, vantrel::Sprintf("GSSAPI: no Kerberos credentials: %s; %s",
                                                             GssStatusText(major, GSS_C_GSS_CODE),
                                                             GssStatusText(minor, GSS_C_MECH_CODE)));
  }
  gss_credentials_ = credentials;
  return nullptr;
}

// Prefers the connection's detailed error and falls back to the generic text for rc. The result
// reads, for example, "SCRAM-SHA-1 step: <reason>".
vantrel::Error SaslClient::Failure(const char* what, int rc) {
  const char* detail = conn_ != nullptr ? sasl_errdetail(static_cast<sasl_conn_t*>(conn_)) : nullptr;
  return NewDriverError(ErrorKind::kAuth,
                        vantrel::Sprintf("%s %s: %s", params_.mechanism, what,
                                         detail != nullptr ? detail : sasl_errstring(rc, nullptr, nullptr)));
}

// Open runs whole on one blocking worker, so the per-thread error text is read on the thread where
// the error happened.
vantrel::Result<std::unique_ptr<SaslClient>> SaslClient::Start(SaslClientParams params, std::string* first_payload) {
  return vantrel::RunBlocking([&] { return Open(std::move(params), first_payload); });
}

vantrel::Result<std::unique_ptr<SaslClient>> SaslClient::Open(SaslClientParams params, std::string* first_payload) {
  if (vantrel::Error err = InitOnce()) return {nullptr, err};
  std::unique_ptr<SaslClient> client(new SaslClient(std::move(params)));
  const SaslClientParams& p = client->params_;
  std::string host = p.host.empty() ? "localhost" : p.host;
  std::string service = p.service.empty() ? "quarndb" : p.service;
  sasl_conn_t* conn = nullptr;
  int rc = sasl_client_new(service.c_str(), host.c_str(), nullptr, nullptr, client->callbacks_->list, 0, &conn);
  // Stored before rc is checked, so the client's destructor disposes any connection that was
  // created when the client is dropped on failure.
  client->conn_ = conn;
  if (rc != SASL_OK) return {nullptr, client->Failure("start", rc)};
  // No security layer: the connection is protected by TLS or not at all.
  sasl_security_properties_t properties{};
  // Both security strength bounds are 0, so no security layer can be negotiated.
  properties.min_ssf = 0;
  properties.max_ssf = 0;
  properties.maxbufsize = 0;
  properties.security_flags = 0;
  sasl_setprop(conn, SASL_SEC_PROPS, &properties);
  if (p.mechanism == "GSSAPI") {
    if (vantrel::Error err = client->AcquireKerberosCredentials()) return {nullptr, err};
    sasl_setprop(conn, SASL_GSS_CREDS, client->gss_credentials_);
  }
  sasl_interact_t* interact = nullptr;
  const char* out = nullptr;
  unsigned out_length = 0;
  const char* chosen = nullptr;
  rc = sasl_client_start(conn, p.mechanism.c_str(), &interact, &out, &out_length, &chosen);
  if (rc != SASL_OK && rc != SASL_CONTINUE) return {nullptr, client->Failure("start", rc)};
  // The library may settle on a mechanism other than the one named, or on none at all; either case
  // is refused.
  if (chosen == nullptr || p.mechanism != chosen) {
    return {nullptr, NewDriverError(ErrorKind::kAuth, vantrel::Sprintf("SASL mechanism %s is not available",
                                                                       p.mechanism))};
  }
  first_payload->assign(out != nullptr ? out : "", out_length);
  // SASL_OK at this point means the mechanism completed with its opening message.
  client->done_ = rc == SASL_OK;
  return {std::move(client), nullptr};
}

vantrel::Error SaslClient::Step(std::string_view server_payload, std::string* client_payload) {
  // Cleared first, so on error or after completion the caller never sees output from an earlier
  // step.
  client_payload->clear();
  if (done_) {
    // A finished conversation accepts only empty payloads; any other payload fails with
    // SASL_BADPROT.
    if (!server_payload.empty()) return Failure("step", SASL_BADPROT);
    return nullptr;
  }
  return vantrel::RunBlocking([&]() -> vantrel::Error {
    sasl_interact_t* interact = nullptr;
    const char* out = nullptr;
    unsigned out_length = 0;
    int rc = sasl_client_step(static_cast<sasl_conn_t*>(conn_), server_payload.data(),
                              static_cast<unsigned>(server_payload.size()), &interact, &out, &out_length);
    if (rc != SASL_OK && rc != SASL_CONTINUE) return Failure("step", rc);
    client_payload->assign(out != nullptr ? out : "", out_length);
    done_ = rc == SASL_OK;
    return nullptr;
  });
}

}  // namespace vexo
