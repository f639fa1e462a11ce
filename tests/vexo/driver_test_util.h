// Shared pieces of the driver tests: dial information for a fake host, and documents built quickly.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/fake_db_server.h"
#include "vexo/bson/value.h"
#include "vexo/dial.h"

namespace vexo::testing {

inline DialInfo InfoFor(const testsupport::FakeDbHost& host,
                        vantrel::Duration timeout = std::chrono::seconds(5)) {
  DialInfo info;
  info.Addrs = {host.Address()};
  info.Direct = true;
  info.FailFast = true;
  info.Timeout = timeout;
  return info;
}

// Documents {n: 0}, {n: 1}, ... with a text field each.
inline std::vector<bson::Document> Numbered(int count) {
  std::vector<bson::Document> documents;
  for (int i = 0; i < count; ++i) {
    documents.push_back(bson::Document{{"_id", int32_t{i}}, {"n", int32_t{i}}, {"name", "doc" + std::to_string(i)}});
  }
  return documents;
}

// A client TLS context: roots from ca_file and verification when verify, the client certificate and key when
// given.
inline std::shared_ptr<SSL_CTX> ClientTlsContext(const std::string& ca_file, bool verify,
                                                 const std::string& cert_file = "", const std::string& key_file = "") {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ca_file.empty()) SSL_CTX_load_verify_locations(context.get(), ca_file.c_str(), nullptr);
  SSL_CTX_set_verify(context.get(), verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (!cert_file.empty()) {
    SSL_CTX_use_certificate_chain_file(context.get(), cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(context.get(), key_file.c_str(), SSL_FILETYPE_PEM);
  }
  return context;
}

}  // namespace vexo::testing
