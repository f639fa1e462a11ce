#include "monitoring-agent/components/settings/settings_file.h"

#include <array>

#include "vantrel/format.h"

namespace components {
namespace {

// White space beyond ASCII, as UTF-8: NEL, NO-BREAK SPACE, OGHAM SPACE MARK, EN QUAD to HAIR SPACE, LINE and
// PARAGRAPH SEPARATOR, NARROW NO-BREAK SPACE, MEDIUM MATHEMATICAL SPACE, IDEOGRAPHIC SPACE. A valid encoding
// is unique, so matching these bytes at either end finds exactly those characters.
constexpr std::array<std::string_view, 19> kMultiByteSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The length of the white-space character text starts with (front) or ends with (back), 0 when none.
size_t SpaceLength(std::string_view text, bool front) {
  if (text.empty()) return 0;
  if (IsAsciiSpace(front ? text.front() : text.back())) return 1;
  const auto matches = [&](std::string_view space) { return front ? text.starts_with(space) : text.ends_with(space); };
  for (std::string_view space : kMultiByteSpaces) {
    if (matches(space)) return space.size();
  }
  return 0;
}

std::string_view TrimSpace(std::string_view text) {
  while (const size_t n = SpaceLength(text, true)) text.remove_prefix(n);
  while (const size_t n = SpaceLength(text, false)) text.remove_suffix(n);
  return text;
}

}  // namespace

std::map<std::string, std::string> readConfig(std::string_view bytes, vantrel::StringWriter& standardError) {
  std::map<std::string, std::string> settings;
  while (!bytes.empty()) {
    const size_t feed = bytes.find('\n');
    std::string_view line = bytes.substr(0, feed);
    bytes.remove_prefix(feed == std::string_view::npos ? bytes.size() : feed + 1);
    if (line.size() > kMaxSettingsLineBytes) break;
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (line.empty() || line.front() == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      standardError.WriteString(vantrel::Sprintf("Did not find delimiter `=` in line: `%v`\n", line));
      continue;
    }
    settings.insert_or_assign(std::string(TrimSpace(line.substr(0, equals))),
                              std::string(TrimSpace(line.substr(equals + 1))));
  }
  return settings;
}

std::map<std::string, std::string> readConfig(std::string_view bytes) {
  return readConfig(bytes, *vantrel::StandardErrorWriter());
}

}  // namespace components
