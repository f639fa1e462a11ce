#include "monitoring-agent/components/certificates/certificate_pool.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <functional>

namespace components {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

std::unique_ptr<X509, X509Deleter> FromDer(const std::string& der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  return std::unique_ptr<X509, X509Deleter>(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
}

// Hands the blocks of a PEM text to take in file order, until take returns false or no block is left.
void ForEachPemBlock(std::string_view pem, const std::function<bool(PemBlock& block)>& take) {
  if (pem.size() > INT_MAX) return;
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return;
  for (;;) {
    char* type = nullptr;
    char* headers = nullptr;
    unsigned char* bytes = nullptr;
    long length = 0;
    const size_t unread = BIO_pending(bio.get());
    if (PEM_read_bio(bio.get(), &type, &headers, &bytes, &length) == 1) {
      PemBlock block{type, headers, std::string(reinterpret_cast<const char*>(bytes), length)};
      OPENSSL_free(type);
      OPENSSL_free(headers);
      OPENSSL_free(bytes);
      if (!take(block)) return;
      continue;
    }
    // A failed block has been read past, so the next one can follow; no further block, or no progress, ends it.
    const bool noMoreBlocks = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    if (noMoreBlocks || static_cast<size_t>(BIO_pending(bio.get())) >= unread) return;
  }
}

bool IsCertificate(const PemBlock& block) { return block.Type == "CERTIFICATE" && FromDer(block.Bytes) != nullptr; }

}  // namespace

std::vector<PemBlock> ReadPemBlocks(std::string_view pem) {
  std::vector<PemBlock> blocks;
  ForEachPemBlock(pem, [&](PemBlock& block) {
    blocks.push_back(std::move(block));
    return true;
  });
  return blocks;
}

bool HoldsAnyCertificate(std::string_view pem) {
  bool found = false;
  ForEachPemBlock(pem, [&](const PemBlock& block) {
    found = IsCertificate(block);
    return !found;
  });
  ERR_clear_error();
  return found;
}

CertificatePool ParseCertificatePool(std::string_view pem) {
  CertificatePool pool;
  for (PemBlock& block : ReadPemBlocks(pem)) {
    if (IsCertificate(block)) pool.DerCertificates.push_back(std::move(block.Bytes));
  }
  // A block that is no certificate leaves its complaint behind; no later TLS call on this thread may read it.
  ERR_clear_error();
  return pool;
}

std::string CertificatePool::Pem() const {
  std::string text;
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio) return text;
  for (const std::string& der : DerCertificates) {
    auto certificate = FromDer(der);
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
    if (!certificate || X509_STORE_add_cert(store, certificate.get()) != 1) all_added = false;
  }
  ERR_clear_error();
  return all_added;
}

}  // namespace components
