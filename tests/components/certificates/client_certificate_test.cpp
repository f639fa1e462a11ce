#include "monitoring-agent/components/certificates/client_certificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/test_certs.h"

namespace components {
namespace {

using testsupport::ReadExistingFile;

const testsupport::TestCerts& Certs() { return testsupport::GetTestCerts(); }

// The DER form of the first certificate of a PEM file.
std::string CertificateDer(const std::string& path) {
  const std::string pem = ReadExistingFile(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(certificate, nullptr) << path;
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  std::string out(reinterpret_cast<const char*>(der), length);
  OPENSSL_free(der);
  X509_free(certificate);
  return out;
}

std::shared_ptr<EVP_PKEY> KeyOf(const std::string& path) {
  const std::string pem = ReadExistingFile(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(key, nullptr) << path;
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

const std::string kDecryptFailure = "Private key in SSL client certificate could not be decryptped. Err: ";
const std::string kLoadFailure = "SSL client certificate can not be loaded. Err: ";

struct GoodCase {
  std::string name;
  std::string testsupport::TestCerts::*pem;
  bool withPassword;
  std::string testsupport::TestCerts::*key;  // the key it must carry, unencrypted
  std::string testsupport::TestCerts::*subject;
};

class GoodClientCertificate : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodClientCertificate, LoadsTheCertificateAndItsKey) {
  const GoodCase& c = GetParam();
  const std::string password = c.withPassword ? Certs().KeyPassword : "";
  auto [certificate, err] = getClientCertificate(ReadExistingFile(Certs().*c.pem), password);
  ASSERT_EQ(err, nullptr) << err->Error();
  ASSERT_EQ(certificate.Chain.size(), 1u);
  ASSERT_NE(certificate.PrivateKey, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(certificate.PrivateKey.get(), KeyOf(Certs().*c.key).get()), 1);
  auto [subject, subjectErr] = GetCertificateSubject(&certificate);
  ASSERT_EQ(subjectErr, nullptr);
  EXPECT_EQ(subject, Certs().*c.subject);
}

using T = testsupport::TestCerts;

INSTANTIATE_TEST_SUITE_P(
    Table, GoodClientCertificate,
    testing::Values(GoodCase{"RsaPkcs1", &T::ClientRsaPkcs1Pem, false, &T::ClientKey, &T::ClientSubject},
                    GoodCase{"Pkcs8", &T::ClientPkcs8Pem, false, &T::ClientKey, &T::ClientSubject},
                    GoodCase{"EcSec1", &T::ClientEcPem, false, &T::ClientEcKey, &T::ClientEcSubject},
                    GoodCase{"Aes128", &T::ClientAes128Pem, true, &T::ClientKey, &T::ClientSubject},
                    GoodCase{"Aes192", &T::ClientAes192Pem, true, &T::ClientKey, &T::ClientSubject},
                    GoodCase{"Aes256", &T::ClientAes256Pem, true, &T::ClientKey, &T::ClientSubject},
                    GoodCase{"TripleDes", &T::ClientDes3Pem, true, &T::ClientKey, &T::ClientSubject},
                    GoodCase{"SingleDes", &T::ClientDesPem, true, &T::ClientKey, &T::ClientSubject}),
    [](const testing::TestParamInfo<GoodCase>& info) { return info.param.name; });

TEST(ClientCertificate, ChainKeepsTheFileOrder) {
  auto [certificate, err] = getClientCertificate(ReadExistingFile(Certs().ClientChainPem), "");
  ASSERT_EQ(err, nullptr) << err->Error();
  ASSERT_EQ(certificate.Chain.size(), 2u);
  EXPECT_EQ(certificate.Chain[0], CertificateDer(Certs().ClientCert));
  EXPECT_EQ(certificate.Chain[1], CertificateDer(Certs().CaCert));
}

TEST(ClientCertificate, ABlockThatDoesNotDecodeIsPassedOver) {
  const std::string undecodable = "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n";
  auto [certificate, err] = getClientCertificate(undecodable + ReadExistingFile(Certs().ClientRsaPkcs1Pem), "");
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(certificate.Chain.size(), 1u);
  EXPECT_NE(certificate.PrivateKey, nullptr);
}

TEST(ClientCertificate, KeyMayComeBeforeTheCertificate) {
  auto [certificate, err] =
      getClientCertificate(ReadExistingFile(Certs().ClientKey) + ReadExistingFile(Certs().ClientCert), "");
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(certificate.Chain, std::vector<std::string>{CertificateDer(Certs().ClientCert)});
}

struct BadCase {
  std::string name;
  std::function<std::string()> pem;  // read when the test runs, so listing the tests makes no fixtures
  std::optional<std::string> password;  // none: the fixtures' key password
  std::string error;
};

class BadClientCertificate : public testing::TestWithParam<BadCase> {};

TEST_P(BadClientCertificate, FailsWithItsText) {
  const BadCase& c = GetParam();
  auto [certificate, err] = getClientCertificate(c.pem(), c.password.value_or(Certs().KeyPassword));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), c.error);
  EXPECT_EQ(certificate.PrivateKey, nullptr);
}

// A legacy-encrypted block whose content, decrypted with the password "wrong", is a block of zero bytes: never
// valid padding, so the password is recognised as wrong every time.
std::string BlockThatWrongDecryptsToZeros() {
  const std::string iv = "0123456789abcdef";
  unsigned char key[16];
  EXPECT_EQ(EVP_BytesToKey(EVP_aes_128_cbc(), EVP_md5(), reinterpret_cast<const unsigned char*>(iv.data()),
                           reinterpret_cast<const unsigned char*>("wrong"), 5, 1, key, nullptr),
            16);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  unsigned char zeros[16] = {};
  unsigned char encrypted[32];
  int length = 0;
  EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key, reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_CIPHER_CTX_set_padding(context, 0);
  EVP_EncryptUpdate(context, encrypted, &length, zeros, sizeof zeros);
  EVP_CIPHER_CTX_free(context);
  EXPECT_EQ(length, 16);
  unsigned char base64[64];
  EVP_EncodeBlock(base64, encrypted, length);
  return "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
         "DEK-Info: AES-128-CBC,30313233343536373839616263646566\n\n" +
         std::string(reinterpret_cast<const char*>(base64)) + "\n-----END RSA PRIVATE KEY-----\n";
}

// The client certificate with a legacy-encrypted key block of the given DEK-Info value and content.
std::string CertificateWithEncryptedBlock(const std::string& dekInfo,
                                          const std::string& base64Content = "AAECAwQFBgcICQoLDA0ODw==") {
  return ReadExistingFile(Certs().ClientCert) +
         "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: " + dekInfo + "\n\n" + base64Content +
         "\n-----END RSA PRIVATE KEY-----\n";
}

std::function<std::string()> FileOf(std::string T::*pem) {
  return [pem] { return ReadExistingFile(Certs().*pem); };
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadClientCertificate,
    testing::Values(
        BadCase{"PasswordForAnUnencryptedKey", FileOf(&T::ClientRsaPkcs1Pem), std::nullopt,
                kDecryptFailure + "no DEK-Info header in block"},
        BadCase{"PasswordForAPkcs8Key", FileOf(&T::ClientPkcs8Pem), std::nullopt,
                kDecryptFailure + "no DEK-Info header in block"},
        BadCase{"PasswordForAnEncryptedPkcs8Key", FileOf(&T::ClientPkcs8EncryptedPem), std::nullopt,
                kDecryptFailure + "no DEK-Info header in block"},
        BadCase{"EncryptedPkcs8KeyWithoutPassword", FileOf(&T::ClientPkcs8EncryptedPem), "",
                kLoadFailure + "failed to parse private key"},
        BadCase{"LegacyEncryptedKeyWithoutPassword", FileOf(&T::ClientAes256Pem), "",
                kLoadFailure + "failed to parse private key"},
        BadCase{"WrongPassword", [] { return ReadExistingFile(Certs().ClientCert) + BlockThatWrongDecryptsToZeros(); },
                "wrong", kDecryptFailure + "decryption password incorrect"},
        BadCase{"UnknownEncryptionMode",
                [] { return CertificateWithEncryptedBlock("AES-128-CFB,00112233445566778899AABBCCDDEEFF"); }, "pw",
                kDecryptFailure + "unknown encryption mode \"AES-128-CFB\""},
        BadCase{"IvOfTheWrongSize", [] { return CertificateWithEncryptedBlock("AES-128-CBC,0011223344556677"); },
                "pw", kDecryptFailure + "incorrect IV size"},
        BadCase{"IvNotHexadecimal", [] { return CertificateWithEncryptedBlock("DES-CBC,00112233445566ZZ"); }, "pw",
                kDecryptFailure + "malformed initialization vector"},
        BadCase{"ContentNotAWholeNumberOfBlocks",
                [] { return CertificateWithEncryptedBlock("DES-EDE3-CBC,0011223344556677", "AAECAwQFBgcICQoLDA0="); },
                "pw", kDecryptFailure + "encrypted PEM data is not a multiple of the block size"},
        BadCase{"NoKeyWithPassword", FileOf(&T::ClientCert), std::nullopt,
                "Private key not found in SSL client certificate file"},
        BadCase{"NoKeyWithoutPassword", FileOf(&T::ClientCert), "", kLoadFailure + "no PRIVATE KEY block found"},
        BadCase{"NoCertificate", FileOf(&T::ClientKey), "", kLoadFailure + "no CERTIFICATE block found"},
        BadCase{"NotPem", [] { return std::string("just some text"); }, "",
                kLoadFailure + "no CERTIFICATE block found"},
        BadCase{"MismatchedKey", FileOf(&T::ClientMismatchedKeyPem), "",
                kLoadFailure + "private key does not match public key"},
        // Every TLS connection would fail on it later.
        BadCase{"ChainCertificateThatDoesNotParse",
                [] {
                  return ReadExistingFile(Certs().ClientCert) +
                         "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQoLDA0ODw==\n-----END CERTIFICATE-----\n" +
                         ReadExistingFile(Certs().ClientKey);
                },
                "", kLoadFailure + "failed to parse certificate"}),
    [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

// A self-signed certificate over a fresh RSA key of the given size, as PEM.
std::string SelfSignedCertificatePem(int bits) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(static_cast<unsigned>(bits)), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("weak"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
  X509_set_pubkey(certificate.get(), key.get());
  X509_sign(certificate.get(), key.get(), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(bio);
  return pem;
}

// OpenSSL parses a certificate with a 512-bit key but refuses it for TLS at any usual security level: the load
// fails rather than every connection later.
TEST(ClientCertificate, AChainCertificateThatTlsRefusesFailsTheLoad) {
  const std::string pem = ReadExistingFile(Certs().ClientCert) + SelfSignedCertificatePem(512) +
                          ReadExistingFile(Certs().ClientKey);
  auto [certificate, err] = getClientCertificate(pem, "");
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->Error().starts_with(kLoadFailure + "Failure using the SSL client certificate: ")) << err->Error();
}

TEST(ClientCertificate, WrongPasswordForARealKeyFails) {
  for (const std::string* path : {&Certs().ClientAes128Pem, &Certs().ClientDes3Pem, &Certs().ClientDesPem}) {
    auto [certificate, err] = getClientCertificate(ReadExistingFile(*path), "not-the-password");
    ASSERT_NE(err, nullptr) << *path;
    // Wrong padding names the password; the rare garbage with valid padding fails as an unreadable key.
    const std::string text = err->Error();
    EXPECT_TRUE(text == kDecryptFailure + "decryption password incorrect" ||
                text == kLoadFailure + "failed to parse private key")
        << text;
  }
}

}  // namespace
}  // namespace components
