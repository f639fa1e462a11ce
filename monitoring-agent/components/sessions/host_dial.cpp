/*
 * Builds what a host's dial needs: login parameters chosen by the host's auth mechanism, an
 * OpenSSL client context, and a dial function that caps each connection's time. Host::toDialInfo
 * is the entry point. It asks Host::dialer for a TLS dial function, which is null when neither the
 * host nor useSslForAllConnections asks for TLS, fills the driver's dial info for one direct
 * address, and adds the login only when the dial is authenticated. Nothing is kept between calls,
 * so every toDialInfo that uses TLS builds a new SSL_CTX.
 */
#include "monitoring-agent/components/sessions/host_dial.h"

#include <openssl/err.h>

#include "monitoring-agent/components/certificates/certificate_subject.h"
#include "monitoring-agent/components/certificates/client_certificate.h"
#include "vantrel/clock.h"
#include "vexo/tls.h"

namespace components {
namespace {

using vantrel::Error;
using vantrel::Result;
using vantrel::SteadyTime;

constexpr std::string_view kMechanismGssapi = "GSSAPI";
constexpr std::string_view kMechanismX509 = "QUARNDB-X509";
constexpr std::string_view kMechanismPlain = "PLAIN";
constexpr std::string_view kMechanismChallengeResponse = "QUARNDB-CR";
constexpr std::string_view kExternalSource = "$external";
constexpr std::string_view kAdminSource = "admin";

// Each connection gets dialTimeout for its TCP connect and TLS handshake together, within the deadline the
// driver gives. Settings never change after start-up, so the time-out is read once when the function is made.
vexo::DialServerFunc NewTimedTlsDialer(std::shared_ptr<SSL_CTX> context, vantrel::Duration timeout) {
  return [options = vexo::TlsDialOptions{std::move(context)}, timeout](const std::string& address,
                                                                        SteadyTime deadline) {
    // The clock is read when each connection starts. With a 10 s time-out and a driver deadline 30
    // s away, the deadline becomes now + 10 s. With a deadline 4 s away, the 4 s stands.
    const SteadyTime now = vantrel::SystemClock().Now();
    // Compared as a difference so that a huge time-out or kNoDeadline never overflows.
    if (deadline - now > timeout) deadline = now + timeout;
    return vexo::DialTls(options, address, deadline);
  };
}

}  // namespace

// The mechanisms are checked in order (GSSAPI, X509, then the rest), so only the last branch reads
// the global user and password.
Result<AuthParameters> GetAuthParameters(const Host& host, const Settings& settings) {
  if (host.AuthMechanism == kMechanismGssapi) {
    if (!settings.KrbSettings) {
      return {{},
              vantrel::NewError("Kerberos Authentication required, but the `krb5Principal` and `krb5Keytab` "
                                "settings are not defined")};
    }
    // The fields are Mechanism, Source, User, Password, Service: a Kerberos login sends no
    // password and takes its service name from the Kerberos settings.
    return {{std::string(kMechanismGssapi), std::string(kExternalSource), settings.KrbSettings->Principal, "",
             settings.KrbSettings->ServiceName},
            nullptr};
  }
  if (host.AuthMechanism == kMechanismX509) {
    std::string subject = settings.ClientCertificateSubject;
    // A configured subject always wins; the certificate is parsed only when that setting is empty.
    if (subject.empty()) {
      auto [derived, err] = GetCertificateSubject(settings.ClientCertificate.get());
      if (err) {
        return {{},
                vantrel::NewStackError(
                    "Distinguished Name (DN) of Subject from SSL client certificate could not be determined.\n"
                    "Consider setting the `sslClientCertificateSubject` property as the subject line from the "
                    "following command:\n"
                    "\topenssl x509 -in </path/to/cert> -subject -nameopt rfc2253\n"
                    "Err: %v",
                    err)};
      }
      subject = std::move(derived);
    }
    return {{std::string(kMechanismX509), std::string(kExternalSource), std::move(subject), "", ""}, nullptr};
  }

  // A global value is used only when it is non-empty; an empty global falls back to the host's
  // own, which may itself be empty.
  std::string user = settings.Text(settings_keys::kGlobalAuthUsername);
  if (user.empty()) user = host.Username;
  std::string password = settings.Text(settings_keys::kGlobalAuthPassword);
  if (password.empty()) password = host.Password;
  // PLAIN is the only mechanism that sends a password on "$external".
  if (host.AuthMechanism == kMechanismPlain) {
    return {{std::string(kMechanismPlain), std::string(kExternalSource), std::move(user), std::move(password), ""},
            nullptr};
  }
  // Any other mechanism name, including an empty one, is passed through unchanged with "admin" as
  // its source.
  std::string mechanism = host.AuthMechanism == kMechanismChallengeResponse ? "" : host.AuthMechanism;
  return {{std::move(mechanism), std::string(kAdminSource), std::move(user), std::move(password), ""}, nullptr};
}

Result<std::shared_ptr<SSL_CTX>> NewDatabaseTlsContext(const Settings& settings) {
  const bool verify = settings.Bool(settings_keys::kSslRequireValidServerCertificates);
  // The settings are checked before any OpenSSL object is made, so this failure allocates nothing.
  if (verify && !settings.TrustedServerCertificates) {
    return {nullptr, vantrel::NewStackError("SSL server certificate validation required but `%v` not defined.",
                                            settings_keys::kSslTrustedServerCertificates.Name)};
  }
  // Empties the thread's OpenSSL error queue so that the errors read after a failed SSL_CTX_new
  // belong to that call alone.
  ERR_clear_error();
  // SSL_CTX_free is the deleter, so every early return below frees the context.
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) {
    return {nullptr, vantrel::NewStackError("Failure creating a TLS configuration: %s", vexo::TakeOpenSslErrors())};
  }
  if (verify) {
    // Only the configured pool: the store starts empty and the system's default locations are never loaded.
    if (!settings.TrustedServerCertificates->AddTo(SSL_CTX_get_cert_store(context.get()))) {
      return {nullptr, vantrel::NewStackError("Failure adding the `%v` certificates to the TLS configuration",
                                              settings_keys::kSslTrustedServerCertificates.Name)};
    }
    // With SSL_VERIFY_PEER and no callback, the handshake fails when the server's chain does not
    // verify against the store.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  }
  if (settings.ClientCertificate) {
    // The client certificate is offered whether or not the server is verified.
    if (Error err = OfferClientCertificate(context.get(), *settings.ClientCertificate)) {
      return {nullptr, vantrel::NewStackError("%v", err)};
    }
  }
  return {std::move(context), nullptr};
}

Result<vexo::DialServerFunc> Host::dialer(const Settings& settings) const {
  // A null function with no error is a valid result here; toDialInfo stores it as it is.
  if (!SSL && !settings.Bool(settings_keys::kUseSslForAllConnections)) return {nullptr, nullptr};
  auto [context, err] = NewDatabaseTlsContext(settings);
  if (err) return {nullptr, err};
  // The same dialTimeout also becomes info.Timeout in toDialInfo.
  return {NewTimedTlsDialer(std::move(context), settings.Duration(settings_keys::kDialTimeout)), nullptr};
}

Result<vexo::DialInfo> Host::toDialInfo(const Settings& settings, bool authed) const {
  auto [dial, dial_err] = dialer(settings);
  if (dial_err) return {{}, dial_err};
  vexo::DialInfo info;
  info.Addrs = {HostnameAndPort()};
  info.Direct = true;
  info.FailFast = true;
  info.Timeout = settings.Duration(settings_keys::kDialTimeout);
  // A plain dial leaves every login field of the dial info at its default.
  if (authed) {
    auto [auth, auth_err] = GetAuthParameters(*this, settings);
    if (auth_err) return {{}, auth_err};
    info.Mechanism = std::move(auth.Mechanism);
    info.Source = std::move(auth.Source);
    info.Username = std::move(auth.User);
    info.Password = std::move(auth.Password);
    info.Service = std::move(auth.Service);
  }
  info.DialServer = std::move(dial);
  return {std::move(info), nullptr};
}

// Compares only the fields that shape a dial: name, port, credentials, TLS flag and mechanism.
bool Host::IsDialInfoEquals(const Host& other) const {
  return Hostname == other.Hostname && Port == other.Port && Username == other.Username &&
         Password == other.Password && SSL == other.SSL && AuthMechanism == other.AuthMechanism;
}

}  // namespace components
