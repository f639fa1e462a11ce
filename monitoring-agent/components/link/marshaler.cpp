/*
 * Runs the type-erased codec calls of BsonSource and BsonTarget and turns both a returned codec
 * error and a thrown std::exception into one StackError with a fixed prefix, the exception's
 * what() text becoming the cause.
 */
#include "monitoring-agent/components/link/marshaler.h"

#include <exception>

namespace components {

vantrel::Error BasicMarsher::Decode(std::string_view bytes, BsonTarget target) {
  vantrel::Error err;
  try {
    err = target.Decode(bytes);
  } catch (const std::exception& e) {
    err = vantrel::NewError(e.what());
  }
  if (err) return vantrel::NewStackError("Failure unmarshalling BSON: Err: %v", err);
  return nullptr;
}

vantrel::Result<std::string> BasicMarsher::Encode(BsonSource value) {
  vantrel::Result<std::string> encoded;
  try {
    encoded = value.Encode();
  } catch (const std::exception& e) {
    encoded = {"", vantrel::NewError(e.what())};
  }
  // On failure the empty string replaces any bytes that came back, so a caller never sees a
  // partial encoding.
  if (encoded.err) return {"", vantrel::NewStackError("Failure marshalling to BSON: Err: %v", encoded.err)};
  return encoded;
}

}  // namespace components
