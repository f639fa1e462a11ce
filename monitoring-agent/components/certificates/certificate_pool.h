// Trusted CA certificates read from a PEM file: for TLS to the database servers and to the central server; and the
// reading of PEM texts that every certificate and key file of the agent goes through.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace components {

// One PEM block: its type ("CERTIFICATE", "RSA PRIVATE KEY", ...), its "Name: value" header lines and its
// decoded content.
struct PemBlock {
  std::string Type;
  std::string Headers;
  std::string Bytes;
};

// The blocks of a PEM text in file order. A block that cannot be decoded (bad base64, a broken header) is passed
// over and the reading goes on with the next one.
std::vector<PemBlock> ReadPemBlocks(std::string_view pem);

struct CertificatePool {
  // Each certificate's DER bytes, in file order.
  std::vector<std::string> DerCertificates;

  // The certificates as PEM text, for libraries that take a PEM bundle.
  std::string Pem() const;
  // Adds every certificate to an OpenSSL trust store; false when one could not be added.
  bool AddTo(X509_STORE* store) const;
};

// Whether the PEM text holds a "CERTIFICATE" block that parses as a certificate. Reads no further than the first
// one: a system bundle holds a hundred or more, and their parsing would only be thrown away.
bool HoldsAnyCertificate(std::string_view pem);

// Every "CERTIFICATE" block of the PEM text that parses as a certificate; blocks of other types and blocks that do
// not parse are passed over. The pool is empty when none was found.
CertificatePool ParseCertificatePool(std::string_view pem);

}  // namespace components
