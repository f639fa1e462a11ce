// The fake database server's side of one connection: reads and writes over plain TCP or TLS that give up when
// the peer closes or the host stops (its stop descriptor becomes readable).
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "vantrel/format.h"

namespace testsupport::fakedb {

class ServerConn {
 public:
  // Takes fd (a connected socket); tls may be null for plain TCP.
  ServerConn(int fd, int stop_fd, SSL_CTX* tls);
  ~ServerConn();
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // The TLS handshake; true at once without TLS.
  bool Accept();
  bool ReadFull(char* data, size_t size);
  bool WriteAll(std::string_view data);
  // Waits d; false when the host stopped meanwhile.
  bool Pause(vantrel::Duration d);
  // Waits until the peer closes or the host stops, discarding whatever arrives.
  void Hang();
  // Ends the connection with a reset instead of an orderly close.
  void Reset();
  // The client certificate's subject (RFC 2253), empty without one.
  std::string PeerSubject() const;
  bool IsTls() const { return ssl_ != nullptr; }

 private:
  // Waits for fd events or stop; false when stopped, failed or timed out.
  bool Wait(short events, int timeout_ms);

  int fd_;
  int stop_fd_;
  SSL* ssl_ = nullptr;
};

}  // namespace testsupport::fakedb
