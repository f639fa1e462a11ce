// Reading whole files in tests.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The file's bytes as they stand; empty when it cannot be read (a file not written yet reads as empty).
std::string ReadFile(const std::string& path);

// The file's lines without their line feeds (an unfinished last line included); none when it cannot be read.
std::vector<std::string> ReadLines(const std::string& path);

// The same, for a file the test needs: one it cannot open fails the test with its path.
std::string ReadExistingFile(const std::string& path);

}  // namespace testsupport
