#include "vantrel/utf8.h"

#include <cstdint>

namespace vantrel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool IsContinuation(uint8_t byte, uint8_t low = 0x80, uint8_t high = 0xBF) { return byte >= low && byte <= high; }

// The length of the well-formed sequence at text[at], or 0 when there is none; when there is none, `skip` is the
// length of the maximal ill-formed subpart there (at least 1).
size_t SequenceAt(std::string_view text, size_t at, size_t& skip) {
  const uint8_t lead = static_cast<uint8_t>(text[at]);
  skip = 1;
  if (lead >= 0x01 && lead <= 0x7F) return 1;
  size_t length = 0;
  // The range of the second byte narrows for some leads: no overlong forms, no surrogates, nothing past U+10FFFF.
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    const bool fits = at + i < text.size() && (i == 1 ? IsContinuation(static_cast<uint8_t>(text[at + i]), low, high)
                                                      : IsContinuation(static_cast<uint8_t>(text[at + i])));
    if (!fits) {
      skip = i;
      return 0;
    }
  }
  return length;
}

}  // namespace

std::string ValidUtf8Text(std::string_view text) {
  std::string out;
  size_t at = 0;
  size_t copied = 0;
  while (at < text.size()) {
    size_t skip = 0;
    if (const size_t length = SequenceAt(text, at, skip)) {
      at += length;
      continue;
    }
    // Built on the first fault only: well-formed text costs one copy.
    if (out.empty()) out.reserve(text.size() + kReplacement.size());
    out.append(text.substr(copied, at - copied)).append(kReplacement);
    at += skip;
    copied = at;
  }
  if (out.empty()) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace vantrel
