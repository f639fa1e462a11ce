// libFuzzer target for the PEM files of the settings: the PEM reader, the CA pools, and the client certificate
// with its key, plain and with the old PEM encryption under the passphrase of the test certificates. Any text
// must be read or refused without a crash or a sanitizer report, and:
// - the reader returns at most a block per BEGIN line;
// - a pool keeps every certificate through its PEM form, and the TLS setups take what was loaded;
// - a loaded client certificate has a chain and the key of its first certificate;
// - a refusal is one of the three documented errors, never quotes the passphrase, and no load leaves an error
//   behind in OpenSSL's queue.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "monitoring-agent/components/certificates/certificate_pool.h"
#include "monitoring-agent/components/certificates/client_certificate.h"
#include "monitoring-agent/components/link/http_client.h"
#include "monitoring-agent/components/sessions/host_dial.h"
#include "monitoring-agent/components/settings/settings.h"

namespace {

using namespace components;

// The passphrase scripts/make-test-certs encrypts its keys with.
constexpr std::string_view kPassphrase = "test-pass";

// The reader passes over blocks that do not decode and never makes up one.
void CheckBlocks(std::string_view pem) {
  size_t begins = 0;
  for (size_t at = pem.find("-----BEGIN "); at != std::string_view::npos; at = pem.find("-----BEGIN ", at + 1)) {
    ++begins;
  }
  fuzz::Check(ReadPemBlocks(pem).size() <= begins, "more blocks than BEGIN lines");
  ERR_clear_error();
}

std::shared_ptr<const CertificatePool> CheckPool(std::string_view pem) {
  auto pool = std::make_shared<const CertificatePool>(ParseCertificatePool(pem));
  fuzz::Check(ERR_peek_error() == 0, "reading a pool left an OpenSSL error");
  if (pool->DerCertificates.empty()) return nullptr;
  fuzz::Check(ParseCertificatePool(pool->Pem()).DerCertificates.size() == pool->DerCertificates.size(),
              "a pool lost a certificate through its PEM form");
  ERR_clear_error();
  return pool;
}

void CheckRefusal(std::string_view pem, const vantrel::Error& err) {
  const std::string text = err->Error();
  fuzz::Check(text == "Private key not found in SSL client certificate file" ||
                  text.starts_with("Private key in SSL client certificate could not be decryptped. Err: ") ||
                  text.starts_with("SSL client certificate can not be loaded. Err: "),
              "a refusal of another form");
  // A file may hold the passphrase's text itself, which a refusal may quote.
  if (pem.find(kPassphrase) != std::string_view::npos) return;
  fuzz::Check(text.find(kPassphrase) == std::string::npos, "a refusal quotes the passphrase");
}

std::shared_ptr<const ClientCertificate> CheckClientCertificate(std::string_view pem, std::string_view password) {
  auto [certificate, err] = getClientCertificate(pem, password);
  fuzz::Check(ERR_peek_error() == 0, "loading a client certificate left an OpenSSL error");
  if (err) {
    CheckRefusal(pem, err);
    return nullptr;
  }
  fuzz::Check(!certificate.Chain.empty() && certificate.PrivateKey != nullptr, "a certificate without chain or key");
  const auto* der = reinterpret_cast<const unsigned char*>(certificate.Chain.front().data());
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      d2i_X509(nullptr, &der, static_cast<long>(certificate.Chain.front().size())), X509_free);
  fuzz::Check(leaf != nullptr && X509_check_private_key(leaf.get(), certificate.PrivateKey.get()) == 1,
              "a key that is not the first certificate's");
  ERR_clear_error();
  (void)GetCertificateSubject(&certificate);
  return std::make_shared<const ClientCertificate>(std::move(certificate));
}

// The database TLS setup and the central server's client take what the settings reader loaded.
void CheckUsable(const std::shared_ptr<const CertificatePool>& pool,
                 const std::shared_ptr<const ClientCertificate>& certificate) {
  if (!pool && !certificate) return;
  Settings settings;
  settings.rawSettings["sslRequireValidServerCertificates"] = pool ? "true" : "false";
  settings.TrustedServerCertificates = pool;
  settings.ClientCertificate = certificate;
  auto [context, contextErr] = NewDatabaseTlsContext(settings);
  fuzz::Check(contextErr == nullptr, "the database TLS setup refused a loaded certificate or pool",
              contextErr ? contextErr->Error() : "");
  if (!certificate) return;
  HttpClientConfig config;
  config.RequireValidServerCertificates = "false";
  config.ClientCert = certificate;
  auto [client, clientErr] = HttpClient::New(std::move(config));
  fuzz::Check(clientErr == nullptr, "the central server's client refused a loaded certificate",
              clientErr ? clientErr->Error() : "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view pem(reinterpret_cast<const char*>(data), size);
  CheckBlocks(pem);
  const std::shared_ptr<const CertificatePool> pool = CheckPool(pem);
  const auto plain = CheckClientCertificate(pem, "");
  const auto decrypted = CheckClientCertificate(pem, kPassphrase);
  CheckUsable(pool, plain ? plain : decrypted);
  return 0;
}
