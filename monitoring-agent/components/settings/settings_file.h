// The settings file's syntax: key=value lines.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "vantrel/logger.h"

namespace components {

// The longest line the reader takes, its line feed not counted.
inline constexpr size_t kMaxSettingsLineBytes = 65535;

// The settings file as a map of key to value. Lines end at a line feed (a carriage return before it is
// dropped); a line longer than kMaxSettingsLineBytes silently ends the reading. Empty lines and lines whose
// first byte is "#" are skipped. Any other line splits at its first "=", key and value trimmed of Unicode white
// space; a later line wins over an earlier one with the same key. A line without "=" is reported on
// standardError, one write per line, and skipped.
std::map<std::string, std::string> readConfig(std::string_view bytes, vantrel::StringWriter& standardError);

// The same, reporting on the process's standard error.
std::map<std::string, std::string> readConfig(std::string_view bytes);

}  // namespace components
