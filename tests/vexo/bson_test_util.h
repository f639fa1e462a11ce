// Helpers shared by the BSON codec tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexo::bson::testing {

// Bytes from hexadecimal text; spaces are ignored.
inline std::string FromHex(std::string_view hex) {
  // Decodes pairs of hex digits of either case into bytes: "0a ff" gives bytes 10 and 255. high
  // holds the first digit of a pair, or -1 between pairs, so a trailing unpaired digit adds
  // nothing.
  std::string bytes;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<char>(high * 16 + digit));
      high = -1;
    }
  }
  return bytes;
}

// Writes lower-case hex, two digits per byte. The uint8_t cast keeps bytes above 0x7f from giving
// a negative index into kDigits.
inline std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (char c : bytes) {
    const auto byte = static_cast<uint8_t>(c);
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

}  // namespace vexo::bson::testing
