/*
 * Makes the TLS test fixtures once per process: a temporary directory is created,
 * scripts/make-test-certs fills it, and a function-local static CertsDirectory records each file's
 * path and removes the directory at exit. Any failure on the way aborts the process through Fail.
 */
#include "tests/support/test_certs.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <vector>

extern char** environ;

namespace testsupport {
namespace {

// Aborts instead of throwing, so a failure during the static's construction ends the run with the
// message on standard error.
[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "test certificates: " << message << std::endl;
  std::abort();
}

std::string MakeTemporaryDirectory() {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    Fail("no temporary directory: " + ec.message());
  }
  // mkdtemp replaces the XXXXXX in the string's own buffer, so pattern becomes the created
  // directory's path.
  std::string pattern = (base / "agent-test-certs-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    Fail("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  return pattern;
}

void RunScript(const std::string& dir) {
  const std::string script = std::string(AGENT_SOURCE_DIR) + "/scripts/make-test-certs";
  // The script runs under /bin/bash with the directory to fill and inherits this process's
  // environment.
  std::vector<std::string> args = {"/bin/bash", script, dir};
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int err = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); err != 0) {
    Fail("cannot start " + script + ": " + std::strerror(err));
  }
  int status = 0;
  // Retried on EINTR, so a signal during the wait does not abort the run.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      Fail(std::string("waitpid: ") + std::strerror(errno));
    }
  }
  // A death by signal or any non-zero exit fails; the raw wait status goes into the message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail(script + " " + dir + " failed with status " + std::to_string(status));
  }
}

// Owns the directory so that it goes when the process exits (not when a forked child exits).
class CertsDirectory {
 public:
  // owner_ is taken first so that the destructor knows which process made the directory.
  CertsDirectory() : owner_(getpid()) {
    const std::string dir = MakeTemporaryDirectory();
    RunScript(dir);
    const auto path = [&dir](const char* name) { return dir + "/" + name; };
    certs_.Dir = dir;
    certs_.KeyPassword = "test-pass";
    certs_.CaCert = path("ca.pem");
    certs_.CaKey = path("ca.key");
    certs_.EmptyCaFile = path("empty-ca.pem");
    certs_.ServerCert = path("server.pem");
    certs_.ServerKey = path("server.key");
    certs_.OtherNameServerCert = path("other-server.pem");
    certs_.OtherNameServerKey = path("other-server.key");
    certs_.SelfSignedServerCert = path("self-signed.pem");
    certs_.SelfSignedServerKey = path("self-signed.key");
    certs_.ClientCert = path("client.pem");
    certs_.ClientKey = path("client.key");
    certs_.ClientRsaPkcs1Pem = path("client-rsa-pkcs1.pem");
    certs_.ClientPkcs8Pem = path("client-pkcs8.pem");
    certs_.ClientEcPem = path("client-ec.pem");
    certs_.ClientEcKey = path("client-ec.key");
    certs_.ClientChainPem = path("client-chain.pem");
    certs_.ClientMismatchedKeyPem = path("client-mismatched-key.pem");
    certs_.ClientAes128Pem = path("client-aes128.pem");
    certs_.ClientAes192Pem = path("client-aes192.pem");
    certs_.ClientAes256Pem = path("client-aes256.pem");
    certs_.ClientDes3Pem = path("client-des3.pem");
    certs_.ClientDesPem = path("client-des.pem");
    certs_.ClientPkcs8EncryptedPem = path("client-pkcs8-encrypted.pem");
    // Text, not a path: the subject written CN first, the reverse of the order shown in the
    // header.
    certs_.ClientSubject = "CN=agent,OU=monitoring,O=operations,C=NZ";
    certs_.ClientEcSubject = "CN=agent-ec,O=operations";
    certs_.SubjectMultiValuedCert = path("subject-multivalued.pem");
    certs_.SubjectUtf8Cert = path("subject-utf8.pem");
    certs_.SubjectEscapesCert = path("subject-escapes.pem");
    certs_.SubjectUnsupportedCert = path("subject-unsupported.pem");
    certs_.SubjectEmptyCert = path("subject-empty.pem");
  }

  ~CertsDirectory() {
    // A forked child that exits normally runs this destructor too; only the creating process
    // removes the files.
    if (getpid() != owner_) {
      return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(certs_.Dir, ignored);
  }

  CertsDirectory(const CertsDirectory&) = delete;
  CertsDirectory& operator=(const CertsDirectory&) = delete;

  const TestCerts& certs() const { return certs_; }

 private:
  pid_t owner_;
  TestCerts certs_;
};

}  // namespace

const TestCerts& GetTestCerts() {
  // Function-local static initialization happens once even under concurrent first calls, and its
  // destructor runs at process exit.
  static const CertsDirectory directory;
  return directory.certs();
}

}  // namespace testsupport
