/*
 * Parses a PEM bundle into the DER bytes of its certificates, and turns those bytes back into a
 * PEM bundle or into entries of an OpenSSL trust store. Only DER strings are kept, so each of Pem
 * and AddTo decodes every certificate again through FromDer, and any that fails there is left out.
 */
#include "monitoring-agent/components/certificate_pool.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace components {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// d2i_X509 advances a local copy of the pointer; the result is null when the bytes do not decode,
// and bytes left over after the certificate are not checked.
std::unique_ptr<X509, X509Deleter> FromDer(const std::string& der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  return std::unique_ptr<X509, X509Deleter>(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
}

}  // namespace

CertificatePool ParseCertificatePool(std::string_view pem) {
  CertificatePool pool;
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return pool;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Any read failure, the end of the text or a malformed block alike, ends the loop, so blocks
    // after a malformed one are not read.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
      // A block labelled CERTIFICATE is kept only when its bytes decode as a certificate.
      if (FromDer(der)) pool.DerCertificates.push_back(std::move(der));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Reaching the end of the text leaves an error on OpenSSL's per-thread queue; clearing it keeps
  // later calls on this thread from reading it.
  ERR_clear_error();
  return pool;
}

std::string CertificatePool::Pem() const {
  std::string text;
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio) return text;
  for (const std::string& der : DerCertificates) {
    auto certificate = FromDer(der);
    // A DER string that no longer decodes is skipped, so the text can hold fewer certificates than
    // DerCertificates.
    if (certificate) PEM_write_bio_X509(bio.get(), certificate.get());
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length > 0) text.assign(data, static_cast<size_t>(length));
  return text;
}

bool CertificatePool::AddTo(X509_STORE* store) const {
  bool all_added = true;
  for (const std::string& der : DerCertificates) {
    auto certificate = FromDer(der);
    // A failure does not stop the loop: every remaining certificate is still tried, and only the
    // return value reports the failure.
    if (!certificate || X509_STORE_add_cert(store, certificate.get()) != 1) all_added = false;
  }
  ERR_clear_error();
  return all_added;
}

}  // namespace components
