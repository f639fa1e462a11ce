/*
 * Serves one accepted connection for the fake database server. Every blocking step polls the
 * socket together with the stop descriptor, so the handshake, reads, writes, pauses and hangs
 * return false or end early once the host signals stop. Given an SSL_CTX, the object owns an SSL
 * bound to the socket and sends I/O through it, retrying on WANT_READ and WANT_WRITE; without one
 * it uses non-blocking recv and send. Over TLS, Accept must run before any read or write. The
 * destructor frees the SSL and closes the socket unless Reset has already done so.
 */
#include "tests/support/fake_db_io.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace testsupport::fakedb {

ServerConn::ServerConn(int fd, int stop_fd, SSL_CTX* tls) : fd_(fd), stop_fd_(stop_fd) {
  if (tls != nullptr) {
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
  }
}

ServerConn::~ServerConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) close(fd_);
}

// Polls again after EINTR. A timeout (rc 0) counts as failure, and a readable stop descriptor wins
// even when the socket is also ready.
bool ServerConn::Wait(short events, int timeout_ms) {
  for (;;) {
    pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    int rc = poll(fds, 2, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    if (fds[1].revents != 0) return false;
    return true;
  }
}

bool ServerConn::Accept() {
  if (ssl_ == nullptr) return true;
  for (;;) {
    ERR_clear_error();
    // SSL_get_error tells which direction the handshake is blocked on, and the loop waits for
    // that. Any other error clears the thread's error queue so it cannot mislead later OpenSSL
    // calls.
    int rc = SSL_accept(ssl_);
    if (rc == 1) return true;
    int error = SSL_get_error(ssl_, rc);
    if (error == SSL_ERROR_WANT_READ) {
      if (!Wait(POLLIN, -1)) return false;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      if (!Wait(POLLOUT, -1)) return false;
    } else {
      ERR_clear_error();
      return false;
    }
  }
}

bool ServerConn::ReadFull(char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      // A TLS read can need the socket writable, which is why WANT_WRITE waits for POLLOUT.
      int rc = SSL_read(ssl_, data + done, static_cast<int>(size - done));
      if (rc > 0) {
        done += static_cast<size_t>(rc);
        continue;
      }
      int error = SSL_get_error(ssl_, rc);
      if (error == SSL_ERROR_WANT_READ) {
        if (!Wait(POLLIN, -1)) return false;
      } else if (error == SSL_ERROR_WANT_WRITE) {
        if (!Wait(POLLOUT, -1)) return false;
      } else {
        ERR_clear_error();
        return false;
      }
      continue;
    }
    // A return of 0 means the peer closed before size bytes arrived. EINTR just loops.
    ssize_t n = recv(fd_, data + done, size - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!Wait(POLLIN, -1)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool ServerConn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      int rc = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (rc > 0) {
        data.remove_prefix(static_cast<size_t>(rc));
        continue;
      }
      int error = SSL_get_error(ssl_, rc);
      if (error == SSL_ERROR_WANT_READ) {
        if (!Wait(POLLIN, -1)) return false;
      } else if (error == SSL_ERROR_WANT_WRITE) {
        if (!Wait(POLLOUT, -1)) return false;
      } else {
        ERR_clear_error();
        return false;
      }
      continue;
    }
    // With MSG_NOSIGNAL, a closed peer shows up as an error return instead of raising SIGPIPE.
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!Wait(POLLOUT, -1)) return false;
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool ServerConn::Pause(vantrel::Duration d) {
  // The remaining time is rounded up to whole milliseconds, so poll never gets 0 while time is
  // left. A poll error simply loops.
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return true;
    pollfd stop{stop_fd_, POLLIN, 0};
    int rc = poll(&stop, 1, static_cast<int>(left));
    if (rc > 0) return false;
  }
}

void ServerConn::Hang() {
  char buffer[4096];
  for (;;) {
    if (!Wait(POLLIN, -1)) return;
    // Incoming data is drained and dropped. Only end of stream, a hard error or stop ends the
    // wait.
    ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
  }
}

void ServerConn::Reset() {
  // Lingering on with a zero timeout makes close send a reset. fd_ becomes -1 so the destructor
  // skips close.
  linger reset{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  close(fd_);
  fd_ = -1;
}

std::string ServerConn::PeerSubject() const {
  if (ssl_ == nullptr) return {};
  // The get1 call takes a reference, which X509_free releases below.
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (peer == nullptr) return {};
  std::string subject;
  BIO* bio = BIO_new(BIO_s_mem());
  if (X509_NAME_print_ex(bio, X509_get_subject_name(peer), 0, XN_FLAG_RFC2253) >= 0) {
    char* text = nullptr;
    long length = BIO_get_mem_data(bio, &text);
    subject.assign(text, static_cast<size_t>(length));
  }
  BIO_free(bio);
  X509_free(peer);
  return subject;
}

}  // namespace testsupport::fakedb
