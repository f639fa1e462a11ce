// Certificates and keys for TLS tests, made once per test process by scripts/make-test-certs in a temporary
// directory that is removed when the process exits. Every member is an absolute path unless said otherwise.
#pragma once

#include <string>

namespace testsupport {

struct TestCerts {
  std::string Dir;
  // The password of every encrypted key (not a path).
  std::string KeyPassword;

  // The certificate authority that signed every certificate below except the self-signed ones.
  std::string CaCert;
  std::string CaKey;
  // A PEM file without any certificate (it holds a private key).
  std::string EmptyCaFile;

  // Server certificates (EC P-256) with their keys in separate files.
  std::string ServerCert;  // names localhost and 127.0.0.1
  std::string ServerKey;
  std::string OtherNameServerCert;  // names only other.test
  std::string OtherNameServerKey;
  std::string SelfSignedServerCert;  // names localhost and 127.0.0.1, signed by itself
  std::string SelfSignedServerKey;

  // The RSA client certificate, subject /C=NZ/O=operations/OU=monitoring/CN=agent, for client authentication.
  std::string ClientCert;  // the certificate alone
  std::string ClientKey;  // its key alone, PKCS#8 ("PRIVATE KEY")
  // The certificate and its key in one file, in each key encoding.
  std::string ClientRsaPkcs1Pem;  // "RSA PRIVATE KEY"
  std::string ClientPkcs8Pem;  // "PRIVATE KEY"
  std::string ClientEcPem;  // another certificate (subject /O=operations/CN=agent-ec) with "EC PRIVATE KEY"
  std::string ClientEcKey;  // that EC key alone
  std::string ClientChainPem;  // the client certificate, the CA certificate, then the PKCS#8 key
  std::string ClientMismatchedKeyPem;  // the client certificate with a key that does not belong to it
  // The certificate with its RSA key encrypted the old PEM way (Proc-Type and DEK-Info headers).
  std::string ClientAes128Pem;
  std::string ClientAes192Pem;
  std::string ClientAes256Pem;
  std::string ClientDes3Pem;
  std::string ClientDesPem;
  // The certificate with a PKCS#8 "ENCRYPTED PRIVATE KEY".
  std::string ClientPkcs8EncryptedPem;
  // The distinguished-name texts of the two client certificates' subjects (not paths).
  std::string ClientSubject;
  std::string ClientEcSubject;

  // Self-signed certificates whose subjects exercise the distinguished-name writer.
  std::string SubjectMultiValuedCert;  // /O=x/CN=a+UID=b
  std::string SubjectUtf8Cert;  // CN é (UTF-8), an e-mail address, an OU with a line feed
  std::string SubjectEscapesCert;  // values that need escapes, and C=NZ last
  std::string SubjectUnsupportedCert;  // a title (2.5.4.12) attribute
  std::string SubjectEmptyCert;  // an empty subject
};

// The fixtures, made on the first call (from any thread); later calls return the same paths. Aborts the test
// process with a message when the script fails, since no TLS test can run then.
const TestCerts& GetTestCerts();

}  // namespace testsupport
