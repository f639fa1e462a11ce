/*
 * Reads files for tests in binary mode, so bytes pass through untranslated; a file that cannot be
 * opened yields empty output, and ReadExistingFile also records a non-fatal test failure naming
 * the path.
 */
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace testsupport {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  // getline splits only on line feeds, so a carriage return stays at the end of its line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadExistingFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
