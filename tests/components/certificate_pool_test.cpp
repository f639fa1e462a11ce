#include "monitoring-agent/components/certificate_pool.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "tests/support/test_certs.h"

namespace components {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CertificatePoolTest, TakesEveryCertificateAndNothingElse) {
  const auto& certs = testsupport::GetTestCerts();
  // Certificate, CA certificate, then a key: two certificates.
  const CertificatePool chain = ParseCertificatePool(ReadFile(certs.ClientChainPem));
  EXPECT_EQ(chain.DerCertificates.size(), 2u);
  EXPECT_TRUE(ParseCertificatePool(ReadFile(certs.EmptyCaFile)).DerCertificates.empty());
  EXPECT_TRUE(ParseCertificatePool("not pem at all").DerCertificates.empty());
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(ParseCertificatePool(broken + ReadFile(certs.CaCert)).DerCertificates.size(), 1u);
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
