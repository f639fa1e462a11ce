// One client side of a SASL conversation through Cyrus SASL: SCRAM-SHA-1, PLAIN and GSSAPI. Payloads and the
// password are secrets; nothing here logs them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vantrel/errors.h"

namespace vexo {

struct SaslClientParams {
  std::string mechanism;
  std::string user;
  // For SCRAM-SHA-1 the password digest, for PLAIN the password itself; unused for GSSAPI.
  std::string password;
  // GSSAPI: the service name and the server's host name that form the principal service/host.
  std::string service;
  std::string host;
};

class SaslClient {
 public:
  ~SaslClient();
  SaslClient(const SaslClient&) = delete;
  SaslClient& operator=(const SaslClient&) = delete;

  // Starts the conversation; the first payload is the client's opening message (possibly empty). Start and Step
  // are blocking calls (GSSAPI may wait for a KDC): each runs whole inside one vantrel::RunBlocking, error texts
  // included, since Cyrus SASL and the GSS-API keep them per thread.
  static vantrel::Result<std::unique_ptr<SaslClient>> Start(SaslClientParams params, std::string* first_payload);

  // Answers the server's payload. Once the client is satisfied (for SCRAM: the server's signature matched),
  // Done() is true and any further server payload must be empty.
  vantrel::Error Step(std::string_view server_payload, std::string* client_payload);
  bool Done() const { return done_; }

 private:
  friend struct SaslCallbacks;
  explicit SaslClient(SaslClientParams params);
  static vantrel::Result<std::unique_ptr<SaslClient>> Open(SaslClientParams params, std::string* first_payload);
  vantrel::Error Failure(const char* what, int rc);
  vantrel::Error AcquireKerberosCredentials();

  SaslClientParams params_;
  void* conn_ = nullptr;  // sasl_conn_t
  // sasl_secret_t: a length followed by the bytes; lives as long as the conversation.
  std::unique_ptr<unsigned char[]> secret_;
  struct Callbacks;
  std::unique_ptr<Callbacks> callbacks_;
  // GSSAPI: the Kerberos credentials from the ticket cache, acquired here and released after the conversation
  // (the SASL library would otherwise acquire its own and never release them).
  void* gss_credentials_ = nullptr;  // gss_cred_id_t
  bool done_ = false;
};

}  // namespace vexo
