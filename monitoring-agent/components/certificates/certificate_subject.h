// The subject of the agent's client certificate as a distinguished-name text (RFC 2253), the user name that
// X.509 authentication sends to database hosts.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/errors.h"

namespace components {

// A client certificate as loaded from a PEM file: the chain in DER form, the agent's own certificate first,
// and the private key of that certificate. Read-only once loaded, so any thread may use it.
struct ClientCertificate {
  std::vector<std::string> Chain;
  std::shared_ptr<EVP_PKEY> PrivateKey;
};

// The subject of the chain's first certificate, written from its raw DER encoding: relative names from the
// last to the first joined by ",", the attributes of a multi-valued one in encoded order joined by "+", values
// escaped. A null certificate or an empty chain fails with "No X.509 certificate found"; an unparsable
// certificate, an undecodable subject, an empty relative name, an attribute type without a short name or a
// value that is not a text fail too. Never returns a partial text. Any thread may call it.
vantrel::Result<std::string> GetCertificateSubject(const ClientCertificate* certificate);

// The same text for a distinguished name given by its DER encoding (a Name: SEQUENCE OF SET OF SEQUENCE {type,
// value}), with the same errors but for the certificate's own.
vantrel::Result<std::string> DistinguishedNameText(std::string_view der);

}  // namespace components
