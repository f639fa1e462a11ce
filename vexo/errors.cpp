/*
 * Names each ErrorKind, and builds and inspects DriverError values held through the shared
 * vantrel::Error pointer. Kind tests go through dynamic_cast, so an error from outside the driver
 * matches no kind.
 */
#include "vexo/errors.h"

namespace vexo {

std::string DriverError::TypeName() const {
  switch (kind_) {
    case ErrorKind::kNotFound: return "vexo.NotFoundError";
    case ErrorKind::kCommand: return "vexo.CommandError";
    case ErrorKind::kQuery: return "vexo.QueryError";
    case ErrorKind::kNetwork: return "vexo.NetworkError";
    case ErrorKind::kTimeout: return "vexo.TimeoutError";
    case ErrorKind::kAuth: return "vexo.AuthError";
    case ErrorKind::kProtocol: return "vexo.ProtocolError";
    case ErrorKind::kUsage: return "vexo.UsageError";
  }
  return "vexo.DriverError";
}

vantrel::Error NewDriverError(ErrorKind kind, std::string text, int32_t code) {
  return std::make_shared<const DriverError>(kind, std::move(text), code);
}

const vantrel::Error& ErrNotFound() {
  // Allocated once and never freed, so every call returns the same object and identity comparison
  // keeps working during static destruction.
  static const vantrel::Error* not_found = new vantrel::Error(NewDriverError(ErrorKind::kNotFound, "not found"));
  return *not_found;
}

const DriverError* AsDriverError(const vantrel::Error& err) { return dynamic_cast<const DriverError*>(err.get()); }

bool IsKind(const vantrel::Error& err, ErrorKind kind) {
  const DriverError* driver_error = AsDriverError(err);
  return driver_error != nullptr && driver_error->Kind() == kind;
}

bool IsNetworkOrTimeout(const vantrel::Error& err) {
  return IsKind(err, ErrorKind::kNetwork) || IsKind(err, ErrorKind::kTimeout);
}

// A null error passes through unchanged. A driver error keeps its kind and code; any other error
// takes foreign_kind and code 0, so by default it is reported as a protocol error.
vantrel::Error WithContext(const vantrel::Error& err, const std::string& context, ErrorKind foreign_kind) {
  if (!err) return err;
  const DriverError* driver_error = AsDriverError(err);
  std::string text = context + ": " + err->Error();
  if (driver_error == nullptr) return NewDriverError(foreign_kind, std::move(text));
  return NewDriverError(driver_error->Kind(), std::move(text), driver_error->Code());
}

}  // namespace vexo
