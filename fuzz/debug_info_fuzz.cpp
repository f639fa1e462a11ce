// libFuzzer target for the reader of the program's own debug information, over debug sections put in a minimal
// ELF image. The input: nine 16-bit little-endian lengths, of .debug_info, .debug_abbrev, .debug_line,
// .debug_str, .debug_line_str, .debug_addr, .debug_str_offsets, .debug_rnglists and .debug_ranges in that order
// (0: the image has no such section); then the sections' bytes one after another, the last ones cut short where
// the input ends; then the addresses to resolve, 8 bytes each, little-endian, which the image's code spans.
// scripts/make-debug-info-seeds writes the seeds. Any sections must be read without a crash or a sanitizer
// report, and:
// - the reading ends (libFuzzer's -timeout catches one that does not);
// - each position is of an address asked for, and each of its texts lies within a debug section, followed there
//   by its terminating NUL.
// The padding after each section is poisoned, so that AddressSanitizer reports a reading past a section's end
// even where the image goes on.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tests/support/elf_image.h"
#include "vantrel/debug_info.h"

namespace {

constexpr std::string_view kSectionNames[] = {".debug_info",        ".debug_abbrev",    ".debug_line",
                                              ".debug_str",         ".debug_line_str",  ".debug_addr",
                                              ".debug_str_offsets", ".debug_rnglists", ".debug_ranges"};
constexpr size_t kSections = std::size(kSectionNames);

struct Reading {
  const testsupport::ElfImage* image = nullptr;
  size_t addresses = 0;
};

bool WithinASection(const testsupport::ElfImage& image, std::string_view text) {
  if (text.empty()) return true;
  const auto* begin = reinterpret_cast<const uint8_t*>(text.data());
  for (const testsupport::ElfImage::Span& section : image.sections) {
    const uint8_t* sectionBegin = image.bytes.data() + section.offset;
    const uint8_t* sectionEnd = sectionBegin + section.size;
    if (begin >= sectionBegin && begin < sectionEnd && text.size() < static_cast<size_t>(sectionEnd - begin)) {
      return begin[text.size()] == 0;
    }
  }
  return false;
}

void CheckPosition(void* data, size_t index, vantrel::SourceFile file, uint64_t) {
  const auto& reading = *static_cast<const Reading*>(data);
  fuzz::Check(index < reading.addresses, "a position of an address not asked for");
  fuzz::Check(WithinASection(*reading.image, file.directory), "a directory outside the debug sections");
  fuzz::Check(WithinASection(*reading.image, file.name), "a file name outside the debug sections");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = kSections * sizeof(uint16_t);
  if (size < kHeader) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<testsupport::ElfSection> sections;
  size_t at = kHeader;
  for (size_t i = 0; i < kSections; ++i) {
    uint16_t length = 0;
    std::memcpy(&length, data + i * sizeof length, sizeof length);
    if (length == 0) continue;
    const std::string_view bytes = input.substr(std::min(at, size), length);
    at += bytes.size();
    sections.push_back({kSectionNames[i], bytes});
  }
  std::vector<uint64_t> addresses((size - std::min(at, size)) / sizeof(uint64_t));
  if (!addresses.empty()) std::memcpy(addresses.data(), data + at, addresses.size() * sizeof(uint64_t));

  uint64_t lowest = UINT64_MAX;
  uint64_t highest = 0;
  for (const uint64_t address : addresses) {
    lowest = std::min(lowest, address);
    highest = std::max(highest, address);
  }
  // The code spans the addresses, but for the highest possible one when they start at 0: no segment's size
  // reaches it from there.
  const uint64_t codeSize = addresses.empty() ? 0 : std::min(highest - lowest, UINT64_MAX - 1) + 1;
  const testsupport::ElfImage image = testsupport::BuildElfImage(sections, addresses.empty() ? 0 : lowest, codeSize);
  const testsupport::PoisonedGaps poisoned(image);
  vantrel::ProgramDebugInfo debugInfo;
  fuzz::Check(debugInfo.Open(image.bytes.data(), image.bytes.size()), "the image built is refused");
  Reading reading{&image, addresses.size()};
  debugInfo.Resolve(addresses.data(), addresses.size(), CheckPosition, &reading);
  return 0;
}
