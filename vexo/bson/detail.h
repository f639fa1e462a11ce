// Internals shared by the codec's sources: little-endian loads and the array index check.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "vantrel/errors.h"
#include "vexo/little_endian.h"

namespace vexo::bson::detail {

using le::LoadDouble;
using le::LoadInt32;
using le::LoadInt64;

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
