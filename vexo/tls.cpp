/*
 * Opens TLS connections over a TCP socket and exposes them as streams bound by deadlines. DialTls
 * connects with ConnectTcp, attaches an SSL object to a custom BIO that reads and writes the
 * socket without blocking or raising SIGPIPE, sets up name or IP verification, and runs
 * TlsStream::Handshake under the same deadline. Each OpenSSL call in the stream follows
 * ERR_clear_error. A call that cannot finish goes to WaitForSsl, which either polls for what
 * OpenSSL asked for or turns the failure into an error.
 */
#include "vexo/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "vexo/errors.h"

namespace vexo {
namespace {

using vantrel::Error;
using vantrel::Result;
using vantrel::SteadyTime;

// Chooses between sending SNI with a name check and checking an IP address. The buffer is sized
// for IPv6, which also holds IPv4.
bool IsIpLiteral(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// A socket BIO that sends with MSG_NOSIGNAL: a write to a peer that has gone must be an error, never SIGPIPE,
// whatever the process does with that signal.
int SocketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// Non-blocking send. EAGAIN and EINTR set the retry flag, so the SSL call reports
// SSL_ERROR_WANT_WRITE and WaitForSsl polls before the retry.
int NoSignalWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = send(SocketOf(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int NoSignalRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = recv(SocketOf(bio), data, static_cast<size_t>(size), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// Only flush is answered with success; every other control request gets 0, since reads and writes
// go straight to the socket with nothing buffered.
long NoSignalControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int NoSignalCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Built once on first use, under thread-safe static initialisation, and never freed, so all BIOs
// share one method table.
const BIO_METHOD* NoSignalSocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vexo socket");
    BIO_meth_set_write(m, NoSignalWrite);
    BIO_meth_set_read(m, NoSignalRead);
    BIO_meth_set_ctrl(m, NoSignalControl);
    BIO_meth_set_create(m, NoSignalCreate);
    return m;
  }();
  return method;
}

// What an OpenSSL call that returned rc wants before it can go on: 1 wait (events set), 0 failed (err set).
int WaitForSsl(SSL* ssl, int fd, int rc, SteadyTime deadline, const char* what, Error* err) {
  int ssl_error = SSL_get_error(ssl, rc);
  short events;
  switch (ssl_error) {
    case SSL_ERROR_WANT_READ: events = POLLIN; break;
    case SSL_ERROR_WANT_WRITE: events = POLLOUT; break;
    case SSL_ERROR_ZERO_RETURN:
      *err = NewDriverError(ErrorKind::kNetwork, vantrel::Sprintf("%s: connection closed by the server", what));
      return 0;
    // errno is saved first because draining the error queue may change it. With nothing queued and
    // errno at 0, the failure is reported as the server closing the connection.
    case SSL_ERROR_SYSCALL: {
      int saved = errno;
      std::string detail = TakeOpenSslErrors("");
      if (detail.empty()) detail = saved == 0 ? "connection closed by the server" : ErrnoText(saved);
      *err = NewDriverError(ErrorKind::kNetwork, vantrel::Sprintf("%s: %s", what, detail));
      return 0;
    }
    default: {
      std::string detail = TakeOpenSslErrors("");
      if (detail.empty()) detail = vantrel::Sprintf("TLS error %d", ssl_error);
      *err = NewDriverError(ErrorKind::kNetwork, vantrel::Sprintf("%s: %s", what, detail));
      return 0;
    }
  }
  int ready = PollUntil(fd, events, deadline);
  if (ready == 0) {
    *err = NewDriverError(ErrorKind::kTimeout, vantrel::Sprintf("%s timed out", what));
    return 0;
  }
  if (ready < 0) {
    *err = NewDriverError(ErrorKind::kNetwork, vantrel::Sprintf("%s: %s", what, ErrnoText(errno)));
    return 0;
  }
  return 1;
}

class TlsStream final : public Stream {
 public:
  TlsStream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  ~TlsStream() override { Close(); }

  Error Handshake(SteadyTime deadline) {
    for (;;) {
      ERR_clear_error();
      int rc = SSL_connect(ssl_);
      if (rc == 1) return nullptr;
      Error err;
      // When the handshake fails, a certificate verification result other than X509_V_OK produces
      // the more specific message in place of the generic one from WaitForSsl.
      if (WaitForSsl(ssl_, fd_, rc, deadline, "TLS handshake", &err) == 0) {
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) {
          return NewDriverError(ErrorKind::kNetwork,
                                vantrel::Sprintf("TLS handshake: certificate verify failed (%s)",
                                                 X509_verify_cert_error_string(verify)));
        }
        return err;
      }
    }
  }

  Result<size_t> Read(char* data, size_t size, SteadyTime deadline) override {
    if (ssl_ == nullptr) return {0, NewDriverError(ErrorKind::kNetwork, "read on a closed connection")};
    // SSL_read takes an int, so a request above 1 GiB is capped and Read returns fewer bytes;
    // ReadFull loops for the rest.
    int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
    for (;;) {
      // Clearing the queue before each call lets SSL_get_error and TakeOpenSslErrors see only this
      // call's errors.
      ERR_clear_error();
      int rc = SSL_read(ssl_, data, chunk);
      if (rc > 0) return {static_cast<size_t>(rc), nullptr};
      Error err;
      if (WaitForSsl(ssl_, fd_, rc, deadline, "read", &err) == 0) return {0, err};
    }
  }

  Error Write(std::string_view data, SteadyTime deadline) override {
    if (ssl_ == nullptr) return NewDriverError(ErrorKind::kNetwork, "write on a closed connection");
    while (!data.empty()) {
      int chunk = data.size() > (1u << 30) ? (1 << 30) : static_cast<int>(data.size());
      ERR_clear_error();
      int rc = SSL_write(ssl_, data.data(), chunk);
      if (rc > 0) {
        data.remove_prefix(static_cast<size_t>(rc));
        continue;
      }
      Error err;
      if (WaitForSsl(ssl_, fd_, rc, deadline, "write", &err) == 0) return err;
    }
    return nullptr;
  }

  // Session tickets may arrive at any time after a TLS 1.3 handshake, so a readable socket alone does not mean
  // trouble: a peek tells records without application data from a close or unasked data.
  bool Idle() override {
    if (ssl_ == nullptr) return false;
    pollfd p{fd_, static_cast<short>(POLLIN | POLLRDHUP), 0};
    int rc = poll(&p, 1, 0);
    if (rc == 0) return true;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) != 0) return false;
    ERR_clear_error();
    char byte;
    // A peek processes pending records. Application data means an unasked reply, so the stream is
    // not idle. SSL_ERROR_WANT_READ means only non-data records such as session tickets arrived,
    // so it is idle. A close or an error means not idle. The queue is cleared afterwards so
    // nothing carries into the next call.
    rc = SSL_peek(ssl_, &byte, 1);
    if (rc > 0) return false;
    bool idle = SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_READ;
    ERR_clear_error();
    return idle;
  }

  void Close() override {
    if (ssl_ != nullptr) {
      // SSL_free also frees the BIO handed over by SSL_set_bio, but that BIO holds only the
      // descriptor number, so the socket is closed separately.
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  SSL* ssl_;
  int fd_;
};

}  // namespace

std::string TakeOpenSslErrors(std::string_view whenEmpty) {
  std::string text;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string(whenEmpty) : text;
}

Result<StreamPtr> DialTls(const TlsDialOptions& options, const std::string& address, SteadyTime deadline) {
  if (!options.context) return {nullptr, NewDriverError(ErrorKind::kUsage, "TLS dial without a TLS context")};
  auto [hp, split_err] = SplitHostPort(address);
  if (split_err) return {nullptr, split_err};
  auto [fd, connect_err] = ConnectTcp(address, deadline);
  if (connect_err) return {nullptr, connect_err};
  ERR_clear_error();
  SSL* ssl = SSL_new(options.context.get());
  // Until the stream exists, the descriptor is closed by hand. After make_unique the stream owns
  // both ssl and fd, so any later early return releases them through its destructor.
  if (ssl == nullptr) {
    close(fd);
    return {nullptr, NewDriverError(ErrorKind::kNetwork, "TLS: " + TakeOpenSslErrors())};
  }
  auto stream = std::make_unique<TlsStream>(ssl, fd);
  BIO* bio = BIO_new(NoSignalSocketMethod());
  if (bio == nullptr) return {nullptr, NewDriverError(ErrorKind::kNetwork, "TLS: " + TakeOpenSslErrors())};
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // The same BIO serves reads and writes. SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER lets a retried
  // SSL_write pass a buffer at a different address from the attempt that asked for the retry.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  bool ip_literal = IsIpLiteral(hp.host);
  if (!ip_literal) SSL_set_tlsext_host_name(ssl, hp.host.c_str());
  // Expected names are set only when the context verifies the peer, and a failure to set them ends
  // the dial.
  if ((SSL_CTX_get_verify_mode(options.context.get()) & SSL_VERIFY_PEER) != 0) {
    int ok = ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), hp.host.c_str())
                        : SSL_set1_host(ssl, hp.host.c_str());
    if (ok != 1) return {nullptr, NewDriverError(ErrorKind::kNetwork, "TLS: " + TakeOpenSslErrors())};
  }
  if (Error err = stream->Handshake(deadline)) return {nullptr, err};
  return {std::move(stream), nullptr};
}

DialServerFunc NewTlsDialer(TlsDialOptions options) {
  // Captures the options by value, so the shared SSL_CTX stays alive as long as the dial function
  // does.
  return [options = std::move(options)](const std::string& address, SteadyTime deadline) {
    return DialTls(options, address, deadline);
  };
}

}  // namespace vexo
