// How the agent reaches a database host: the authentication parameters of a host and the TLS configuration of
// its dial function. The host's own dial operations (Host::dialer, Host::toDialInfo, Host::IsDialInfoEquals) are
// declared with Host in conf.h and defined beside these. Everything here only reads the settings and the host
// record, so any thread may call it.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "monitoring-agent/components/link/conf.h"
#include "monitoring-agent/components/settings/settings.h"
#include "vantrel/errors.h"

namespace components {

// The login of an authenticated dial. An empty mechanism leaves the choice to the driver.
struct AuthParameters {
  std::string Mechanism;
  std::string Source;
  std::string User;
  std::string Password;
  std::string Service;

  friend bool operator==(const AuthParameters&, const AuthParameters&) = default;
};

// By the host's authMechanism: "GSSAPI" logs in as the Kerberos principal, "QUARNDB-X509" as the client
// certificate's subject, both on "$external" and without the global user; "PLAIN" on "$external" and anything
// else on "admin", with globalAuthUsername and globalAuthPassword before the host's own (where "QUARNDB-CR"
// becomes the driver's default, the empty mechanism). Fails, with every field empty, for "GSSAPI" without
// Kerberos settings (a plain error) and for "QUARNDB-X509" when no subject is configured and none can be derived
// from the client certificate (a stack error).
vantrel::Result<AuthParameters> GetAuthParameters(const Host& host, const Settings& settings);

// The client TLS configuration for database hosts: with sslRequireValidServerCertificates (the default) the
// server's chain must lead to TrustedServerCertificates, never to the system store, and its names must match the
// dialed host; otherwise any certificate is accepted. The client certificate is offered when there is one.
// Fails when verification is wanted without a CA pool.
vantrel::Result<std::shared_ptr<SSL_CTX>> NewDatabaseTlsContext(const Settings& settings);

}  // namespace components
