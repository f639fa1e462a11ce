// Internals shared by the codec's sources: little-endian loads and the array index check.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "vantrel/errors.h"

namespace vexo::bson::detail {

static_assert(std::endian::native == std::endian::little, "the BSON codec assumes a little-endian host");

inline int32_t LoadInt32(const char* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline int64_t LoadInt64(const char* p) {
  int64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline double LoadDouble(const char* p) {
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether key is the decimal text of index, without leading zeros (array keys "0", "1", ...).
inline bool IsIndexKey(std::string_view key, uint32_t index) {
  size_t position = key.size();
  do {
    if (position == 0 || key[--position] != static_cast<char>('0' + index % 10)) return false;
    index /= 10;
  } while (index != 0);
  return position == 0;
}

// Error texts shared by the validator and the decoder, built out of line so that the walking code stays small.
[[gnu::cold, gnu::noinline]] vantrel::Error ArrayKeyError(std::string_view key, uint32_t expected);
[[gnu::cold, gnu::noinline]] vantrel::Error DepthError(int max_depth);
[[gnu::cold, gnu::noinline]] vantrel::Error InElement(std::string_view key, const vantrel::Error& inner);

}  // namespace vexo::bson::detail
