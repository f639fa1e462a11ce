/*
 * Loads the agent's client certificate from a PEM text and puts it into an OpenSSL client context.
 * getClientCertificate reads the PEM blocks and takes the first private-key block, first
 * decrypting it with the legacy PEM encryption named in its DEK-Info header when a password is
 * given. BuildKeyPair then collects every CERTIFICATE block, parses the key as PKCS#1, PKCS#8 or
 * SEC1, checks it against the first certificate, and runs OfferClientCertificate once on a scratch
 * context so that a pair OpenSSL would refuse fails at load time. The legacy ciphers and MD5 are
 * fetched from a private library context built once per process.
 */
#include "monitoring-agent/components/certificates/client_certificate.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitoring-agent/components/certificates/certificate_pool.h"
#include "vantrel/format.h"
#include "vexo/tls.h"

namespace components {
namespace {

// Wraps an OpenSSL free function as a stateless deleter, so each unique_ptr alias below frees its
// object with the matching call.
template <class T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* object) const { Free(object); }
};
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, OpenSslDeleter<EVP_CIPHER, EVP_CIPHER_free>>;
using CipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSslDeleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using DigestPtr = std::unique_ptr<EVP_MD, OpenSslDeleter<EVP_MD, EVP_MD_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslDeleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using SslContextPtr = std::unique_ptr<SSL_CTX, OpenSslDeleter<SSL_CTX, SSL_CTX_free>>;

// Null when the bytes do not decode; bytes after the certificate are not checked here.
X509Ptr CertificateFromDer(const std::string& der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
}

// Leaves OpenSSL's per-thread error queue empty when a load ends, so no later TLS call on this thread reads
// our failed attempts as its own.
struct ClearOpenSslErrors {
  ~ClearOpenSslErrors() { ERR_clear_error(); }
};

// Matches "PRIVATE KEY" and every label ending in " PRIVATE KEY", such as "RSA PRIVATE KEY" or "EC
// PRIVATE KEY".
bool IsPrivateKeyBlock(const PemBlock& block) {
  return block.Type == "PRIVATE KEY" || std::string_view(block.Type).ends_with(" PRIVATE KEY");
}

std::string_view TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r");
  // A text of blanks only trims to empty.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Headers are split on "\n"; the first line whose name, trimmed, equals name gives its trimmed
// value, so "Proc-Type: 4,ENCRYPTED" gives "4,ENCRYPTED" for "Proc-Type". A line without a colon
// is skipped.
std::optional<std::string> HeaderValue(const PemBlock& block, std::string_view name) {
  std::string_view headers = block.Headers;
  while (!headers.empty()) {
    const size_t end = headers.find('\n');
    const std::string_view line = headers.substr(0, end);
    // A last line with no newline after it is consumed whole.
    headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 1);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && TrimBlanks(line.substr(0, colon)) == name) {
      return std::string(TrimBlanks(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

// Case-insensitive: "0aFF" gives the two bytes 0x0A and 0xFF; an odd length or any non-hex
// character gives nullopt.
std::optional<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = nibble(hex[i]);
    const int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

struct LegacyCipher {
  std::string_view Name;  // as written in DEK-Info, which is also OpenSSL's name
  size_t KeyBytes;
  size_t BlockBytes;
};

// Key and block sizes in bytes, which decide the derived key length, the IV size and the padding
// limit for each mode.
constexpr LegacyCipher kLegacyCiphers[] = {
    {"DES-CBC", 8, 8},       {"DES-EDE3-CBC", 24, 8}, {"AES-128-CBC", 16, 16},
    {"AES-192-CBC", 24, 16}, {"AES-256-CBC", 32, 16},
};

// Single DES lives in OpenSSL's legacy provider. A library context of our own holds it, so the rest of the
// process never sees the legacy algorithms.
OSSL_LIB_CTX* LegacyCipherContext() {
  // A function-local static, so the context is created once even with concurrent first calls, and
  // is never freed. The provider loads are not checked; a provider that failed to load shows up
  // later as a failed fetch.
  static OSSL_LIB_CTX* context = [] {
    OSSL_LIB_CTX* created = OSSL_LIB_CTX_new();
    if (created != nullptr) {
      OSSL_PROVIDER_load(created, "default");
      OSSL_PROVIDER_load(created, "legacy");
    }
    return created;
  }();
  return context;
}

// The old PEM key derivation: MD5 over the previous digest, the password and the first 8 IV bytes, repeated
// until the key is long enough.
vantrel::Result<std::string> DeriveKey(std::string_view password, std::string_view salt, size_t keyBytes) {
  // MD5 yields 16 bytes a round, so a 32-byte AES-256 key is D1 = MD5(password, salt) followed by
  // D2 = MD5(D1, password, salt); a 24-byte triple-DES key takes the same two rounds and is cut to
  // 24.
  DigestPtr md5(EVP_MD_fetch(LegacyCipherContext(), "MD5", nullptr));
  if (!md5) return {{}, vantrel::NewError("MD5 is not available")};
  std::string key;
  std::string digest;
  while (key.size() < keyBytes) {
    const std::string input = digest + std::string(password) + std::string(salt);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), out, &length, md5.get(), nullptr) != 1) {
      return {{}, vantrel::NewError("MD5 digest failed")};
    }
    digest.assign(reinterpret_cast<const char*>(out), length);
    key += digest;
  }
  key.resize(keyBytes);
  return {key, nullptr};
}

// The key block's content decrypted by the old PEM encryption of its DEK-Info header.
vantrel::Result<std::string> DecryptLegacyBlock(const PemBlock& block, std::string_view password) {
  // Expects "DEK-Info: MODE,IVHEX"; the mode must be one of kLegacyCiphers and the IV exactly one
  // block long.
  const std::optional<std::string> dekInfo = HeaderValue(block, "DEK-Info");
  if (!dekInfo) return {{}, vantrel::NewError("no DEK-Info header in block")};
  const size_t comma = dekInfo->find(',');
  if (comma == std::string::npos) return {{}, vantrel::NewError("malformed DEK-Info header")};
  const std::string_view mode = std::string_view(*dekInfo).substr(0, comma);
  const LegacyCipher* cipher = nullptr;
  // The loop has no break; the names in kLegacyCiphers differ, so at most one matches.
  for (const LegacyCipher& candidate : kLegacyCiphers) {
    if (candidate.Name == mode) cipher = &candidate;
  }
  if (cipher == nullptr) return {{}, vantrel::Errorf("unknown encryption mode %q", mode)};
  const std::optional<std::string> iv = DecodeHex(std::string_view(*dekInfo).substr(comma + 1));
  if (!iv) return {{}, vantrel::NewError("malformed initialization vector")};
  if (iv->size() != cipher->BlockBytes) return {{}, vantrel::NewError("incorrect IV size")};
  if (block.Bytes.size() % cipher->BlockBytes != 0) {
    return {{}, vantrel::NewError("encrypted PEM data is not a multiple of the block size")};
  }
  // An empty body is refused here because the padding check below reads the last byte of the
  // plaintext.
  if (block.Bytes.empty()) return {{}, vantrel::NewError("invalid padding")};

  // The salt is the first 8 IV bytes for every cipher, including the AES modes with 16-byte IVs.
  auto [key, keyErr] = DeriveKey(password, std::string_view(*iv).substr(0, 8), cipher->KeyBytes);
  if (keyErr) return {{}, keyErr};
  CipherPtr algorithm(EVP_CIPHER_fetch(LegacyCipherContext(), std::string(cipher->Name).c_str(), nullptr));
  if (!algorithm) return {{}, vantrel::Errorf("cipher %s is not available", cipher->Name)};
  CipherContextPtr context(EVP_CIPHER_CTX_new());
  // The output buffer is one block larger than the input, room enough for what DecryptUpdate and
  // DecryptFinal may write.
  std::string plain(block.Bytes.size() + cipher->BlockBytes, '\0');
  int written = 0;
  int finalWritten = 0;
  // Padding is checked below, the same way for every cipher.
  if (!context ||
      EVP_DecryptInit_ex2(context.get(), algorithm.get(), reinterpret_cast<const unsigned char*>(key.data()),
                          reinterpret_cast<const unsigned char*>(iv->data()), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        reinterpret_cast<const unsigned char*>(block.Bytes.data()),
                        static_cast<int>(block.Bytes.size())) != 1 ||
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &finalWritten) !=
          1) {
    return {{}, vantrel::Errorf("%s decryption failed", cipher->Name)};
  }
  // With padding off the output is exactly as long as the input, padding bytes included.
  plain.resize(static_cast<size_t>(written + finalWritten));

  // A wrong password almost always leaves bytes that are not valid padding.
  const size_t padding = static_cast<unsigned char>(plain.back());
  // The last byte n must be between 1 and the block size and every one of the last n bytes must
  // equal n: an AES plaintext ending in 04 04 04 04 loses those four bytes.
  if (padding == 0 || padding > cipher->BlockBytes || padding > plain.size()) {
    return {{}, vantrel::NewError("decryption password incorrect")};
  }
  for (size_t i = plain.size() - padding; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain[i]) != padding) {
      return {{}, vantrel::NewError("decryption password incorrect")};
    }
  }
  plain.resize(plain.size() - padding);
  return {plain, nullptr};
}

// The returned shared_ptr frees the key with EVP_PKEY_free when its last owner goes.
std::shared_ptr<EVP_PKEY> OwnKey(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

// The key that read takes from the whole of der; null when it fails or leaves bytes over.
template <class Reader>
std::shared_ptr<EVP_PKEY> ReadWholeKey(const std::string& der, Reader read) {
  // The reader advances next; a key is accepted only if next ends exactly at the end of der.
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* next = start;
  std::shared_ptr<EVP_PKEY> key = OwnKey(read(&next, static_cast<long>(der.size())));
  return key && next == start + der.size() ? key : nullptr;
}

// A DER private key in PKCS#1 (RSA), PKCS#8 or SEC1 (EC) form; null otherwise.
std::shared_ptr<EVP_PKEY> ParsePrivateKey(const std::string& der) {
  // The forms are tried in this order, RSA PKCS#1, then PKCS#8, then EC SEC1, and the first that
  // reads the whole input wins.
  if (auto key = ReadWholeKey(der, [](const unsigned char** next, long length) {
        return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, next, length);
      })) {
    return key;
  }
  if (auto key = ReadWholeKey(der, [](const unsigned char** next, long length) -> EVP_PKEY* {
        Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, next, length));
        return info ? EVP_PKCS82PKEY(info.get()) : nullptr;
      })) {
    return key;
  }
  return ReadWholeKey(der, [](const unsigned char** next, long length) {
    return d2i_PrivateKey(EVP_PKEY_EC, nullptr, next, length);
  });
}

// The certificate chain of the blocks with the given key: the pair the agent presents.
vantrel::Result<ClientCertificate> BuildKeyPair(const std::vector<PemBlock>& blocks,
                                                const std::optional<std::string>& keyDer) {
  // The chain is the CERTIFICATE blocks in file order, so the first one in the file must be the
  // agent's own certificate.
  ClientCertificate certificate;
  for (const PemBlock& block : blocks) {
    if (block.Type == "CERTIFICATE") certificate.Chain.push_back(block.Bytes);
  }
  if (certificate.Chain.empty()) return {{}, vantrel::NewError("no CERTIFICATE block found")};
  // Every certificate of the chain is handed to OpenSSL for each connection: one that does not parse would
  // fail every dial, so it fails here.
  for (const std::string& der : certificate.Chain) {
    if (!CertificateFromDer(der)) return {{}, vantrel::NewError("failed to parse certificate")};
  }
  // The key is checked only after the certificates, so a file with neither reports the missing
  // certificate.
  if (!keyDer) return {{}, vantrel::NewError("no PRIVATE KEY block found")};
  certificate.PrivateKey = ParsePrivateKey(*keyDer);
  if (!certificate.PrivateKey) return {{}, vantrel::NewError("failed to parse private key")};
  // The first certificate is known to decode from the loop above, so the pointer passed here is
  // not null.
  if (X509_check_private_key(CertificateFromDer(certificate.Chain.front()).get(), certificate.PrivateKey.get()) !=
      1) {
    return {{}, vantrel::NewError("private key does not match public key")};
  }
  // The scratch context is thrown away on return; it only proves OfferClientCertificate accepts
  // the pair.
  const SslContextPtr scratch(SSL_CTX_new(TLS_client_method()));
  if (!scratch) return {{}, vantrel::NewError(vexo::TakeOpenSslErrors())};
  if (vantrel::Error err = OfferClientCertificate(scratch.get(), certificate)) return {{}, err};
  return {certificate, nullptr};
}

const PemBlock* FirstPrivateKeyBlock(const std::vector<PemBlock>& blocks) {
  for (const PemBlock& block : blocks) {
    if (IsPrivateKeyBlock(block)) return &block;
  }
  return nullptr;
}

}  // namespace

// Without a password the first key block is used as it is, and a file without one fails in
// BuildKeyPair; with a password the block must exist and be decrypted first.
vantrel::Result<ClientCertificate> getClientCertificate(std::string_view pem, std::string_view password) {
  // Destroyed on every return path, emptying the error queue however the load ended.
  const ClearOpenSslErrors clearErrors;
  const std::vector<PemBlock> blocks = ReadPemBlocks(pem);
  const PemBlock* keyBlock = FirstPrivateKeyBlock(blocks);
  std::optional<std::string> keyDer;
  if (password.empty()) {
    if (keyBlock != nullptr) keyDer = keyBlock->Bytes;
  } else {
    if (keyBlock == nullptr) return {{}, vantrel::NewError("Private key not found in SSL client certificate file")};
    auto [decrypted, err] = DecryptLegacyBlock(*keyBlock, password);
    if (err) {
      return {{}, vantrel::Errorf("Private key in SSL client certificate could not be decryptped. Err: %v", err)};
    }
    keyDer = std::move(decrypted);
  }
  auto [certificate, err] = BuildKeyPair(blocks, keyDer);
  if (err) return {{}, vantrel::Errorf("SSL client certificate can not be loaded. Err: %v", err)};
  return {std::move(certificate), nullptr};
}

// The first certificate becomes the context's own certificate and the rest are added as its chain.
// On a failure the context may already hold the earlier certificates.
vantrel::Error OfferClientCertificate(SSL_CTX* context, const ClientCertificate& certificate) {
  if (certificate.Chain.empty() || !certificate.PrivateKey) {
    return vantrel::NewError("Failure using the SSL client certificate: no certificate or no private key");
  }
  for (size_t i = 0; i < certificate.Chain.size(); ++i) {
    X509Ptr parsed = CertificateFromDer(certificate.Chain[i]);
    const bool used = parsed && (i == 0 ? SSL_CTX_use_certificate(context, parsed.get())
                                        : SSL_CTX_add1_chain_cert(context, parsed.get())) == 1;
    if (!used) return vantrel::Errorf("Failure using the SSL client certificate: %s", vexo::TakeOpenSslErrors());
  }
  // The key is set after the certificates.
  if (SSL_CTX_use_PrivateKey(context, certificate.PrivateKey.get()) != 1) {
    return vantrel::Errorf("Failure using the SSL client certificate's key: %s", vexo::TakeOpenSslErrors());
  }
  return nullptr;
}

}  // namespace components
