/*
 * Exercises the TLS dialer end to end against a fake database server. Each test adds a host,
 * optionally serving a given certificate and key, dials it through NewTlsDialer with a client SSL
 * context, and checks for either a working session or the error's kind and text. The certificate
 * cases cover verification by name and by address, three ways verification fails, and verification
 * switched off. Two more cases dial peers that never finish a handshake, and one checks how
 * TakeOpenSslErrors drains and formats OpenSSL's per-thread error queue.
 */
#include "vexo/tls.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/fake_db_server.h"
#include "tests/support/test_certs.h"
#include "tests/vexo/driver_test_util.h"
#include "vexo/errors.h"
#include "vexo/session.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using bson::Document;
using testing::ClientTlsContext;
using testing::InfoFor;

class TlsTest : public ::testing::Test {
 protected:
  // Each call adds another host to the same fake server, so a test that loops over cases gets a
  // separate host for every case.
  testsupport::FakeDbHost& TlsHost(const std::string& cert, const std::string& key) {
    testsupport::FakeHostOptions options;
    options.tls_cert_file = cert;
    options.tls_key_file = key;
    return server_.AddHost(options);
  }

  // Builds DialInfo for a single address and makes Dial use the TLS dialer; the tests that expect
  // a stalled peer pass 300ms so the failure comes quickly.
  vantrel::Result<SessionPtr> DialTlsTo(const std::string& address, std::shared_ptr<SSL_CTX> context,
                                        vantrel::Duration timeout = 5s) {
    DialInfo info;
    info.Addrs = {address};
    info.Timeout = timeout;
    info.DialServer = NewTlsDialer({std::move(context)});
    return Dial(info);
  }

  const testsupport::TestCerts& certs_ = testsupport::GetTestCerts();
  testsupport::FakeDbServer server_;
};

TEST_F(TlsTest, AValidServerCertificateIsAcceptedByNameAndByAddress) {
  testsupport::FakeDbHost& host = TlsHost(certs_.ServerCert, certs_.ServerKey);
  // Both addresses are dialled, so the same certificate must verify whether the client names the
  // host or gives its IP address.
  for (const std::string& address : {host.LocalhostAddress(), host.Address()}) {
    auto [session, err] = DialTlsTo(address, ClientTlsContext(certs_.CaCert, true));
    // err is dereferenced in the message only on failure, when it is non-null, because gtest
    // evaluates the streamed text only when the assertion fails.
    ASSERT_EQ(err, nullptr) << address << ": " << err->Error();
    Document reply;
    EXPECT_EQ(session->Run("admin", "ping", &reply), nullptr);
  }
}

TEST_F(TlsTest, CertificatesThatDoNotVerifyFailTheDial) {
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string ca;
  };
  // Each case breaks exactly one part of verification: an issuer the CA does not vouch for, a
  // certificate for a different name, or a trust store with no roots.
  const Case cases[] = {
      {"self-signed", certs_.SelfSignedServerCert, certs_.SelfSignedServerKey, certs_.CaCert},
      {"another name", certs_.OtherNameServerCert, certs_.OtherNameServerKey, certs_.CaCert},
      {"no trusted roots", certs_.ServerCert, certs_.ServerKey, certs_.EmptyCaFile},
  };
  for (const Case& c : cases) {
    testsupport::FakeDbHost& host = TlsHost(c.cert, c.key);
    auto [session, err] = DialTlsTo(host.LocalhostAddress(), ClientTlsContext(c.ca, true));
    ASSERT_NE(err, nullptr) << c.name;
    // The failure must surface as a network-kind error that still carries OpenSSL's reason text.
    EXPECT_TRUE(IsKind(err, ErrorKind::kNetwork)) << c.name << ": " << err->Error();
    EXPECT_NE(err->Error().find("certificate verify failed"), std::string::npos) << c.name << ": " << err->Error();
  }
}

TEST_F(TlsTest, WithoutVerificationAnyCertificateIsAccepted) {
  testsupport::FakeDbHost& host = TlsHost(certs_.SelfSignedServerCert, certs_.SelfSignedServerKey);
  // An empty CA path with verification off; the self-signed certificate must still give a
  // successful dial.
  auto [session, err] = DialTlsTo(host.Address(), ClientTlsContext("", false));
  ASSERT_EQ(err, nullptr) << err->Error();
}

TEST_F(TlsTest, APeerThatNeverAnswersTheTlsHandshakeTimesOut) {
  // A listening socket nobody accepts on: the kernel completes the TCP connect, nothing ever answers.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address has port 0, so the kernel picks a free port, which getsockname reads back
  // below.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::string target = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // The listen backlog lets the TCP connect complete, so only the 300ms timeout during the
  // handshake can end this dial.
  auto [session, err] = DialTlsTo(target, ClientTlsContext(certs_.CaCert, true), 300ms);
  // Closed only after the dial returns, so the connection stays unanswered for the whole attempt.
  close(fd);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(IsTimeout(err)) << err->Error();
}

// Every failure text names its cause, even when the failed call queued none.
TEST(OpenSslErrorsTest, TakesTheQueueAndNamesAnEmptyOne) {
  // The queue is per thread and may hold leftovers from earlier code, so it is emptied before the
  // empty-queue checks.
  ERR_clear_error();
  // With no argument an empty queue yields a placeholder text; an explicit empty default comes
  // back as given.
  EXPECT_EQ(TakeOpenSslErrors(), "unknown OpenSSL error");
  EXPECT_EQ(TakeOpenSslErrors(""), "");
  // Two reasons are queued so the test can check both their order and the separator between them.
  ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHERS_AVAILABLE);
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  const std::string text = TakeOpenSslErrors();
  // Oldest first: the codes of the two reasons, in the order they were queued.
  const size_t first = text.find(":0A0000B5:");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("; error:0A00010F:", first), std::string::npos) << text;
  // Taking the text must also drain the queue, leaving nothing for a later call to report.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TlsTest, APlainServerIsNoTlsPeer) {
  // A host added without certificate options gets no TLS files, so the handshake gets no TLS
  // answer and the dial may end as either a network error or a timeout.
  testsupport::FakeDbHost& plain = server_.AddHost();
  auto [session, err] = DialTlsTo(plain.Address(), ClientTlsContext(certs_.CaCert, true), 300ms);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(IsNetworkOrTimeout(err)) << err->Error();
}

}  // namespace
}  // namespace vexo
