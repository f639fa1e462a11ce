// Reading whole files in tests.
#pragma once

#include <string>

namespace testsupport {

// The file's bytes as they stand; empty when it cannot be read (a file not written yet reads as empty).
std::string ReadFile(const std::string& path);

// The same, for a file the test needs: one it cannot open fails the test with its path.
std::string ReadExistingFile(const std::string& path);

}  // namespace testsupport
