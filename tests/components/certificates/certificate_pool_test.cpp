#include "monitoring-agent/components/certificates/certificate_pool.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "tests/support/files.h"
#include "tests/support/test_certs.h"

namespace components {
namespace {

using testsupport::ReadFile;

TEST(CertificatePoolTest, TakesEveryCertificateAndNothingElse) {
  const auto& certs = testsupport::GetTestCerts();
  // Certificate, CA certificate, then a key: two certificates.
  const CertificatePool chain = ParseCertificatePool(ReadFile(certs.ClientChainPem));
  EXPECT_EQ(chain.DerCertificates.size(), 2u);
  EXPECT_TRUE(ParseCertificatePool(ReadFile(certs.EmptyCaFile)).DerCertificates.empty());
  EXPECT_TRUE(ParseCertificatePool("not pem at all").DerCertificates.empty());
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(ParseCertificatePool(broken + ReadFile(certs.CaCert)).DerCertificates.size(), 1u);
  // A block that does not even decode is passed over, and the reading goes on after it.
  const std::string undecodable = "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(ParseCertificatePool(undecodable + ReadFile(certs.CaCert)).DerCertificates.size(), 1u);
}

TEST(CertificatePoolTest, ReadsEveryBlockInFileOrder) {
  const std::string text =
      "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n"
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: DES-CBC,0011223344556677\n\nAwQF\n"
      "-----END RSA PRIVATE KEY-----\n"
      "-----BEGIN CERTIFICATE-----\nBgcI\n";
  const std::vector<PemBlock> blocks = ReadPemBlocks(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].Type, "CERTIFICATE");
  EXPECT_EQ(blocks[0].Bytes, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(blocks[1].Type, "RSA PRIVATE KEY");
  EXPECT_EQ(blocks[1].Headers, "Proc-Type: 4,ENCRYPTED\nDEK-Info: DES-CBC,0011223344556677\n");
  EXPECT_EQ(blocks[1].Bytes, "\x03\x04\x05");
  EXPECT_TRUE(ReadPemBlocks("").empty());
}

TEST(CertificatePoolTest, HoldsAnyCertificateLooksForOneThatParses) {
  const auto& certs = testsupport::GetTestCerts();
  EXPECT_TRUE(HoldsAnyCertificate(ReadFile(certs.ClientChainPem)));
  EXPECT_TRUE(HoldsAnyCertificate(ReadFile(certs.CaCert) + "-----BEGIN CERTIFICATE-----\n!!not base64!!\n"));
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_TRUE(HoldsAnyCertificate(broken + ReadFile(certs.CaCert)));
  EXPECT_FALSE(HoldsAnyCertificate(broken));
  EXPECT_FALSE(HoldsAnyCertificate(ReadFile(certs.EmptyCaFile)));
  EXPECT_FALSE(HoldsAnyCertificate(""));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CertificatePoolTest, PemAndStoreCarryTheSameCertificates) {
  const auto& certs = testsupport::GetTestCerts();
  const CertificatePool pool = ParseCertificatePool(ReadFile(certs.CaCert));
  ASSERT_EQ(pool.DerCertificates.size(), 1u);
  EXPECT_EQ(ParseCertificatePool(pool.Pem()).DerCertificates, pool.DerCertificates);
  X509_STORE* store = X509_STORE_new();
  EXPECT_TRUE(pool.AddTo(store));
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 1);
  X509_STORE_free(store);
}

}  // namespace
}  // namespace components
