// The client certificate the agent presents over TLS, loaded from one PEM text holding the certificate chain
// and its private key.
#pragma once

#include <openssl/types.h>

#include <string_view>

#include "monitoring-agent/components/certificates/certificate_subject.h"
#include "vantrel/errors.h"

namespace components {

// The chain is every CERTIFICATE block in order (at least one, each a certificate OpenSSL parses); the key is the first block whose type is
// "PRIVATE KEY" or ends with " PRIVATE KEY", in PKCS#1 (RSA), PKCS#8 or SEC1 (EC) form, and must belong to the
// first certificate. OpenSSL must take the chain and the key for TLS as every connection offers them
// (OfferClientCertificate): a key too small for its security level fails here rather than on every dial. A non-empty password decrypts that key block, which must carry the old PEM encryption
// (a DEK-Info header: DES, triple DES or AES-128/192/256 in CBC mode); any other block fails, a PKCS#8
// "ENCRYPTED PRIVATE KEY" included. The errors are plain ones:
//   "Private key not found in SSL client certificate file" (a password and no key block),
//   "Private key in SSL client certificate could not be decryptped. Err: %v",
//   "SSL client certificate can not be loaded. Err: %v".
// Any thread may call it.
vantrel::Result<ClientCertificate> getClientCertificate(std::string_view pem, std::string_view password);

// Makes the certificate the one a TLS context offers: the chain, own certificate first, and its key. Plain errors
// with OpenSSL's complaint: "Failure using the SSL client certificate: %s" (also for a certificate without chain
// or key) and "Failure using the SSL client certificate's key: %s".
vantrel::Error OfferClientCertificate(SSL_CTX* context, const ClientCertificate& certificate);

}  // namespace components
