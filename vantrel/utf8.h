// Text from a peer made safe for any BSON decoder: strict decoders refuse strings that are not UTF-8 or that hold
// a zero byte, and one such string makes the whole document they sit in unreadable.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// text with every zero byte and every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed
// subpart, as Unicode recommends); well-formed text comes back byte for byte. The result is at most three times
// as long as text.
std::string ValidUtf8Text(std::string_view text);

}  // namespace vantrel
