// Trusted CA certificates read from a PEM file: for TLS to the database servers and to the central server.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace components {

struct CertificatePool {
  // Each certificate's DER bytes, in file order.
  std::vector<std::string> DerCertificates;

  // The certificates as PEM text, for libraries that take a PEM bundle.
  std::string Pem() const;
  // Adds every certificate to an OpenSSL trust store; false when one could not be added.
  bool AddTo(X509_STORE* store) const;
};

// Every "CERTIFICATE" block of the PEM text that parses as a certificate; blocks of other types and blocks that do
// not parse are passed over. The pool is empty when none was found.
CertificatePool ParseCertificatePool(std::string_view pem);

}  // namespace components
