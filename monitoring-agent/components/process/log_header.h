// The header lines at the top of every log file the agent starts: version, source revision, managed flag and
// the values of a fixed list of settings. Secrets never appear: the list holds no password or key, and the
// proxy URL is written with the password of its user information masked.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/rolling_file_appender/rolling_file_appender.h"

namespace components {

// The settings echoed in the header, in output order.
const std::vector<std::string_view>& LogHeaderKeys();

// The proxy URL with the password of its user information replaced by "xxxxx"; the user stays. A URL without
// a scheme is read as if it had one; the user information ends at the last "@". Anything else is unchanged.
std::string MaskProxyPassword(std::string_view proxyUrl);

// The generator of the header lines over the settings file's map: "AgentVersion", "GitCommitHash",
// "ManagedAgent" (true only when MANAGED_AGENT is exactly "true", read at each call), then every key of
// LogHeaderKeys() with its value, or "<unset>" when the file lacks the key. Each line is "%18v = %v" without a
// line end.
vantrel::HeaderGenerator makeLogHeaderFn(std::map<std::string, std::string> rawSettings);

}  // namespace components
