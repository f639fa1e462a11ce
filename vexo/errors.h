// The driver's errors. Every failure is a value of one of these kinds, so callers can tell a missing document
// from a server that refused a command, a dead socket or a failed login without parsing texts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vantrel/errors.h"

namespace vexo {

enum class ErrorKind {
  kNotFound,  // a query for one document found none
  kCommand,  // the server answered a command with ok other than 1
  kQuery,  // the server flagged a query or get-more as failed ($err)
  kNetwork,  // connect, read, write or name resolution failed, or the peer closed
  kTimeout,  // a deadline passed during connect, handshake, read or write
  kAuth,  // the server or the client refused the credentials
  kProtocol,  // a reply broke the wire protocol
  kUsage,  // the caller asked for something the driver cannot do (closed session, bad dial information)
};

class DriverError final : public vantrel::ErrorBase {
 public:
  DriverError(ErrorKind kind, std::string text, int32_t code = 0)
      : kind_(kind), text_(std::move(text)), code_(code) {}
  std::string Error() const override { return text_; }
  std::string TypeName() const override;
  ErrorKind Kind() const { return kind_; }
  // The server's error code for command and query failures, else 0.
  int32_t Code() const { return code_; }

 private:
  ErrorKind kind_;
  std::string text_;
  int32_t code_;
};

vantrel::Error NewDriverError(ErrorKind kind, std::string text, int32_t code = 0);

// The one "not found" value; compare by identity or with IsNotFound.
const vantrel::Error& ErrNotFound();

// The kind of a driver error; none for success or an error from elsewhere.
const DriverError* AsDriverError(const vantrel::Error& err);
bool IsKind(const vantrel::Error& err, ErrorKind kind);
inline bool IsNotFound(const vantrel::Error& err) { return IsKind(err, ErrorKind::kNotFound); }
inline bool IsTimeout(const vantrel::Error& err) { return IsKind(err, ErrorKind::kTimeout); }
// Network failures and time-outs: the connection that met them is gone.
bool IsNetworkOrTimeout(const vantrel::Error& err);

// The same kind and code with context put before the text: "connecting to h:1: connection refused". An error
// from outside the driver takes the kind given.
vantrel::Error WithContext(const vantrel::Error& err, const std::string& context,
                           ErrorKind foreign_kind = ErrorKind::kProtocol);

}  // namespace vexo
