/*
 * Computes the MD5 digests of password authentication with OpenSSL's one-shot EVP_Digest and
 * renders them as lower-case hex. Both key functions concatenate their inputs into one text and
 * hash it.
 */
#include "vexo/digest.h"

#include <openssl/evp.h>

namespace vexo {

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte gives two digits, high nibble first: 0x3F becomes "3f".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

std::string PasswordDigest(std::string_view user, std::string_view password) {
  std::string text;
  text.append(user).append(":quarn:").append(password);
  return Md5Hex(text);
}

std::string ChallengeResponseKey(std::string_view nonce, std::string_view user, std::string_view digest) {
  std::string text;
  text.append(nonce).append(user).append(digest);
  return Md5Hex(text);
}

}  // namespace vexo
