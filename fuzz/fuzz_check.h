// What the fuzz targets share: reporting a broken property, and cutting one input into several texts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

// A property that must hold for every input is broken: libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

inline void Check(bool holds, const char* what) {
  if (!holds) Fail(what);
}

// The same, showing a text that explains the failure (an error's text, a value).
inline void Check(bool holds, const char* what, std::string_view detail) {
  if (holds) return;
  std::fprintf(stderr, "detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
  Fail(what);
}

// The input cut at each separator into at most parts texts; the last one keeps any further separators.
inline std::vector<std::string_view> SplitInput(std::string_view input, char separator, size_t parts) {
  std::vector<std::string_view> texts;
  while (texts.size() + 1 < parts) {
    const size_t at = input.find(separator);
    if (at == std::string_view::npos) break;
    texts.push_back(input.substr(0, at));
    input.remove_prefix(at + 1);
  }
  texts.push_back(input);
  return texts;
}

}  // namespace fuzz
