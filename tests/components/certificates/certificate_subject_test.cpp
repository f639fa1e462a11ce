#include "monitoring-agent/components/certificates/certificate_subject.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_certs.h"

namespace components {
namespace {

// --- DER built by hand, for subjects the openssl command line cannot make ---

std::string Tlv(uint8_t tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const size_t length = content.size();
  if (length < 0x80) {
    out += static_cast<char>(length);
  } else if (length <= 0xFF) {
    out += '\x81';
    out += static_cast<char>(length);
  } else {
    out += '\x82';
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
  }
  return out + content;
}

std::string Oid(const char* dotted) {
  ASN1_OBJECT* object = OBJ_txt2obj(dotted, 1);
  EXPECT_NE(object, nullptr) << dotted;
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_OBJECT(object, &der);
  std::string out(reinterpret_cast<const char*>(der), length);
  OPENSSL_free(der);
  ASN1_OBJECT_free(object);
  return out;
}

constexpr uint8_t kUtf8 = 0x0C;
constexpr uint8_t kPrintable = 0x13;
constexpr uint8_t kT61 = 0x14;
constexpr uint8_t kIa5 = 0x16;
constexpr uint8_t kNumeric = 0x12;
constexpr uint8_t kUniversal = 0x1C;
constexpr uint8_t kBmp = 0x1E;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kInteger = 0x02;

struct Attribute {
  const char* type;
  uint8_t tag;
  std::string value;
};

std::string AttributePair(const Attribute& attribute) {
  return Tlv(0x30, Oid(attribute.type) + Tlv(attribute.tag, attribute.value));
}

// One SET per inner list, attributes in the given order (not sorted as DER would want).
std::string Name(std::initializer_list<std::initializer_list<Attribute>> relative_names) {
  std::string sets;
  for (const auto& relative_name : relative_names) {
    std::string pairs;
    for (const Attribute& attribute : relative_name) {
      pairs += AttributePair(attribute);
    }
    sets += Tlv(0x31, pairs);
  }
  return Tlv(0x30, sets);
}

std::string PublicKeyInfo() {
  static const std::string info = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    EXPECT_NE(key, nullptr);
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    std::string out(reinterpret_cast<const char*>(der), length);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return out;
  }();
  return info;
}

// A certificate whose subject is exactly the given DER. The signature is not valid; parsing does not check it.
std::string CertificateWithSubject(const std::string& subject) {
  const std::string algorithm = Tlv(0x30, Oid("1.2.840.10045.4.3.2"));
  const std::string validity = Tlv(0x30, Tlv(0x17, "250101000000Z") + Tlv(0x17, "350101000000Z"));
  const std::string issuer = Name({{{"2.5.4.3", kUtf8, "issuer"}}});
  const std::string to_be_signed = Tlv(0x30, Tlv(0xA0, Tlv(kInteger, "\x02")) + Tlv(kInteger, "\x01") + algorithm +
                                                 issuer + validity + subject + PublicKeyInfo());
  const std::string ecdsa_value = Tlv(0x30, Tlv(kInteger, "\x01") + Tlv(kInteger, "\x01"));
  const std::string signature = Tlv(0x03, std::string(1, '\0') + ecdsa_value);
  return Tlv(0x30, to_be_signed + algorithm + signature);
}

vantrel::Result<std::string> SubjectOf(const std::string& subject_der) {
  const ClientCertificate certificate{{CertificateWithSubject(subject_der)}, nullptr};
  return GetCertificateSubject(&certificate);
}

// Every certificate of a PEM file, in file order.
ClientCertificate LoadChain(const std::string& path) {
  ClientCertificate certificate;
  BIO* file = BIO_new_file(path.c_str(), "r");
  EXPECT_NE(file, nullptr) << path;
  while (X509* x509 = PEM_read_bio_X509(file, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(x509, &der);
    certificate.Chain.emplace_back(reinterpret_cast<const char*>(der), length);
    OPENSSL_free(der);
    X509_free(x509);
  }
  BIO_free(file);
  EXPECT_FALSE(certificate.Chain.empty()) << path;
  return certificate;
}

std::string ErrorText(const vantrel::Error& err) {
  auto* stack_error = dynamic_cast<const vantrel::StackError*>(err.get());
  return stack_error != nullptr ? stack_error->Message : (err ? err->Error() : "<no error>");
}

// --- Certificates made by the openssl command line ---

struct FileCase {
  const char* name;
  std::string testsupport::TestCerts::*path;
  std::string subject;
};

TEST(GetCertificateSubjectTest, WritesSubjectsOfCertificatesMadeByOpenssl) {
  const testsupport::TestCerts& certs = testsupport::GetTestCerts();
  const std::vector<FileCase> cases = {
      {"ordered", &testsupport::TestCerts::ClientCert, "CN=agent,OU=monitoring,O=operations,C=NZ"},
      {"first of a chain", &testsupport::TestCerts::ClientChainPem, "CN=agent,OU=monitoring,O=operations,C=NZ"},
      {"EC client", &testsupport::TestCerts::ClientEcPem, "CN=agent-ec,O=operations"},
      {"multi-valued", &testsupport::TestCerts::SubjectMultiValuedCert, "CN=a+UID=b,O=x"},
      {"UTF-8 and e-mail", &testsupport::TestCerts::SubjectUtf8Cert,
       "OU=line\\0Afeed,emailAddress=agent@example.test,CN=\\C3\\A9"},
      {"escapes", &testsupport::TestCerts::SubjectEscapesCert,
       "C=NZ,UID=q\\\"u\\+o\\;t\\<e\\>s\\\\,DC=dc,serialNumber=1234,postalCode=\\ ,street=a#b,ST=\\#tag,"
       "L=trail\\ ,OU=\\ lead,O=x=y,CN=a\\,b"},
      {"empty", &testsupport::TestCerts::SubjectEmptyCert, ""},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientCertificate certificate = LoadChain(certs.*c.path);
    auto [subject, err] = GetCertificateSubject(&certificate);
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(subject, c.subject);
  }
  EXPECT_EQ(certs.ClientSubject, "CN=agent,OU=monitoring,O=operations,C=NZ");
  EXPECT_EQ(certs.ClientEcSubject, "CN=agent-ec,O=operations");
}

TEST(GetCertificateSubjectTest, UnsupportedAttributeTypeFromOpensslFails) {
  const ClientCertificate certificate = LoadChain(testsupport::GetTestCerts().SubjectUnsupportedCert);
  auto [subject, err] = GetCertificateSubject(&certificate);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(ErrorText(err), "Unsupported attribute type: 2.5.4.12 ");
  EXPECT_EQ(subject, "");
}

TEST(GetCertificateSubjectTest, NoCertificate) {
  const ClientCertificate empty_chain;
  for (const ClientCertificate* certificate : {static_cast<const ClientCertificate*>(nullptr), &empty_chain}) {
    auto [subject, err] = GetCertificateSubject(certificate);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(ErrorText(err), "No X.509 certificate found");
    EXPECT_NE(err->CallSites(), nullptr);
    EXPECT_EQ(subject, "");
  }
}

TEST(GetCertificateSubjectTest, UnparsableCertificateFails) {
  const std::string good = CertificateWithSubject(Name({{{"2.5.4.3", kUtf8, "agent"}}}));
  // The parser takes only string types (and a few others) as attribute values.
  const std::string octet_string_value = CertificateWithSubject(Name({{{"2.5.4.3", kOctetString, "ab"}}}));
  for (const std::string& der : {std::string("not a certificate"), good.substr(0, good.size() - 1), good + '\0',
                                 octet_string_value}) {
    const ClientCertificate certificate{{der}, nullptr};
    auto [subject, err] = GetCertificateSubject(&certificate);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(ErrorText(err).rfind("Malformed X.509 certificate: ", 0), 0u) << ErrorText(err);
    EXPECT_EQ(subject, "");
  }
}

// --- Subjects built in the test ---

struct EscapeCase {
  std::string value;
  std::string written;
};

TEST(GetCertificateSubjectTest, EscapesValues) {
  const std::vector<EscapeCase> cases = {
      {"agent", "agent"},
      {"", ""},
      {"a,b", "a\\,b"},
      {"x=y", "x=y"},
      {" lead", "\\ lead"},
      {"trail ", "trail\\ "},
      {" ", "\\ "},
      {"  ", "\\ \\ "},
      {"in side", "in side"},
      {"#tag", "\\#tag"},
      {"a#b", "a#b"},
      {"#", "\\#"},
      {"tag#", "tag#"},
      {"\"", "\\\""},
      {"+", "\\+"},
      {";", "\\;"},
      {"<", "\\<"},
      {">", "\\>"},
      {"\\", "\\\\"},
      {"a\nb", "a\\0Ab"},
      {std::string("a\0b", 3), "a\\00b"},
      {"\x1f", "\\1F"},
      {"~\x7f", "~\\7F"},
      {"\xc3\xa9", "\\C3\\A9"},
      {"caf\xc3\xa9 au lait", "caf\\C3\\A9 au lait"},
      {" \"x\" ", "\\ \\\"x\\\"\\ "},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.value);
    auto [subject, err] = SubjectOf(Name({{{"2.5.4.3", kUtf8, c.value}}}));
    ASSERT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(subject, "CN=" + c.written);
  }
}

TEST(GetCertificateSubjectTest, EveryTableAttributeTypeHasItsShortName) {
  auto [subject, err] = SubjectOf(Name({
      {{"2.5.4.3", kUtf8, "a"}},
      {{"2.5.4.5", kPrintable, "b"}},
      {{"2.5.4.6", kPrintable, "c"}},
      {{"2.5.4.7", kUtf8, "d"}},
      {{"2.5.4.8", kUtf8, "e"}},
      {{"2.5.4.9", kUtf8, "f"}},
      {{"2.5.4.10", kUtf8, "g"}},
      {{"2.5.4.11", kUtf8, "h"}},
      {{"2.5.4.17", kUtf8, "i"}},
      {{"0.9.2342.19200300.100.1.1", kUtf8, "j"}},
      {{"0.9.2342.19200300.100.1.25", kIa5, "k"}},
      {{"1.2.840.113549.1.9.1", kIa5, "l"}},
  }));
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(subject, "emailAddress=l,DC=k,UID=j,postalCode=i,OU=h,O=g,street=f,ST=e,L=d,C=c,serialNumber=b,CN=a");
}

TEST(GetCertificateSubjectTest, KeepsEncodedOrderWithinAndReversesAcrossRelativeNames) {
  auto [subject, err] = SubjectOf(Name({
      {{"2.5.4.10", kUtf8, "x"}},
      {{"0.9.2342.19200300.100.1.1", kUtf8, "b"}, {"2.5.4.3", kUtf8, "a"}, {"2.5.4.11", kUtf8, "c,d"}},
      {{"2.5.4.3", kUtf8, "first"}},
      {{"2.5.4.3", kUtf8, "last"}},
  }));
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(subject, "CN=last,CN=first,UID=b+CN=a+OU=c\\,d,O=x");
}

TEST(GetCertificateSubjectTest, TextStringTypesAreText) {
  auto [subject, err] = SubjectOf(Name({
      {{"2.5.4.3", kPrintable, "printable"}},
      {{"2.5.4.3", kIa5, "ia5"}},
      {{"2.5.4.3", kT61, "t61"}},
      {{"2.5.4.3", kUtf8, "utf8"}},
  }));
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(subject, "CN=utf8,CN=t61,CN=ia5,CN=printable");
}

struct FailureCase {
  const char* name;
  std::string subject;
  std::string error;
};

TEST(GetCertificateSubjectTest, FailsWithoutPartialText) {
  const std::vector<FailureCase> cases = {
      {"BMPString", Name({{{"2.5.4.3", kBmp, std::string("\0a\0b", 4)}}}),
       "Value for attribute type `2.5.4.3` was not a string: #1E0400610062"},
      {"NumericString", Name({{{"2.5.4.5", kNumeric, "42"}}}),
       "Value for attribute type `2.5.4.5` was not a string: #12023432"},
      {"UniversalString", Name({{{"2.5.4.3", kUniversal, std::string("\0\0\0a", 4)}}}),
       "Value for attribute type `2.5.4.3` was not a string: #1C0400000061"},
      {"SEQUENCE", Name({{{"2.5.4.3", 0x30, Tlv(kUtf8, "a")}}}),
       "Value for attribute type `2.5.4.3` was not a string: #30030C0161"},
      {"title", Name({{{"2.5.4.12", kUtf8, "boss"}}}), "Unsupported attribute type: 2.5.4.12 "},
      {"private arc", Name({{{"1.3.6.1.4.1.99999.1", kUtf8, "v"}}}),
       "Unsupported attribute type: 1.3.6.1.4.1.99999.1 "},
      {"large first arcs", Name({{{"2.999.3", kUtf8, "v"}}}), "Unsupported attribute type: 2.999.3 "},
      // Written from the last relative name, so the unsupported one fails before the bad value is reached.
      {"first failure written", Name({{{"2.5.4.3", kBmp, std::string("\0a", 2)}}, {{"2.5.4.12", kUtf8, "x"}}}),
       "Unsupported attribute type: 2.5.4.12 "},
      {"failure after good names", Name({{{"2.5.4.12", kUtf8, "x"}}, {{"2.5.4.3", kUtf8, "ok"}}}),
       "Unsupported attribute type: 2.5.4.12 "},
      {"second of a multi-valued name", Name({{{"2.5.4.3", kUtf8, "ok"}, {"2.5.4.4", kUtf8, "surname"}}}),
       "Unsupported attribute type: 2.5.4.4 "},
      {"empty relative name", Name({{{"2.5.4.3", kUtf8, "ok"}}, {}}),
       "Expected RelativeDistinguishedNameSET to contain at least 1 attribute"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [subject, err] = SubjectOf(c.subject);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(ErrorText(err), c.error);
    EXPECT_EQ(subject, "");
  }
}

TEST(GetCertificateSubjectTest, LongValuesUseLongFormLengths) {
  const std::string value(300, 'x');
  auto [subject, err] = SubjectOf(Name({{{"2.5.4.3", kUtf8, value}}, {{"2.5.4.10", kUtf8, "o"}}}));
  ASSERT_EQ(err, nullptr) << err->Error();
  EXPECT_EQ(subject, "O=o,CN=" + value);
}

TEST(GetCertificateSubjectTest, IndefiniteLengthSubjectIsNotDecoded) {
  const std::string set = Tlv(0x31, AttributePair({"2.5.4.3", kUtf8, "agent"}));
  auto [subject, err] = SubjectOf(std::string("\x30\x80", 2) + set + std::string(2, '\0'));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(ErrorText(err), "Malformed certificate subject: indefinite length");
  EXPECT_EQ(subject, "");
}

TEST(GetCertificateSubjectTest, EmptySubjectGivesEmptyText) {
  auto [subject, err] = SubjectOf(Tlv(0x30, ""));
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(subject, "");
}

}  // namespace
}  // namespace components
