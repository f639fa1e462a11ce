// The MD5 digests of password authentication. These texts are secrets: they never reach a log line.
#pragma once

#include <string>
#include <string_view>

namespace vexo {

// Lower-case hexadecimal MD5 of data.
std::string Md5Hex(std::string_view data);

// The stored form of a password: hex(MD5(user + ":quarn:" + password)). SCRAM-SHA-1 uses it as its password.
std::string PasswordDigest(std::string_view user, std::string_view password);

// The challenge-response key: hex(MD5(nonce + user + digest)).
std::string ChallengeResponseKey(std::string_view nonce, std::string_view user, std::string_view digest);

}  // namespace vexo
