// TLS streams over OpenSSL with the same deadlines as plain TCP: the TCP connect and the handshake share the
// dial deadline, and every read and write has its own.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "vexo/stream.h"

namespace vexo {

struct TlsDialOptions {
  // Trusted roots, verification mode and client certificate are the context's. With SSL_VERIFY_PEER the
  // handshake also checks the certificate's names against the host part of the dialed address (a name, or an
  // IP literal); SNI is sent for names only.
  std::shared_ptr<SSL_CTX> context;
};

// Connects to address and completes the TLS handshake, both before the deadline.
vantrel::Result<StreamPtr> DialTls(const TlsDialOptions& options, const std::string& address,
                                   vantrel::SteadyTime deadline);

// A dial function for the dial information that opens TLS connections with these options.
DialServerFunc NewTlsDialer(TlsDialOptions options);

// The texts of OpenSSL's error queue for this thread, joined by "; ", which empties the queue; whenEmpty when the
// failed call left nothing there.
std::string TakeOpenSslErrors(std::string_view whenEmpty = "unknown OpenSSL error");

}  // namespace vexo
