// Little-endian loads and stores of the fixed-width numbers of BSON and the wire protocol.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace vexo::le {

static_assert(std::endian::native == std::endian::little, "the codec and the wire protocol code assume a little-endian host");

// memcpy rather than a pointer cast: p need not be aligned, and copying the bytes keeps clear of
// aliasing rules. On the asserted little-endian host the bytes are already in wire order.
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

template <class T>
inline void Append(std::string& out, T v) {
  char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  out.append(bytes, sizeof v);
}

// Overwrites four bytes already in out rather than appending; at + 4 must not exceed out.size(),
// since nothing grows the string.
inline void StoreInt32(std::string& out, size_t at, int32_t v) { std::memcpy(out.data() + at, &v, sizeof v); }

}  // namespace vexo::le
