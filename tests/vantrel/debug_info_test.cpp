// The program's own source positions, read unit by unit, against libbacktrace's reading of the whole debug
// information: on addresses spread over all of this program's code, and on a unit of the older format.
#include "vantrel/debug_info.h"

#include <backtrace.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/vantrel/fixtures/older_format_unit.h"
#include "vantrel/format.h"

namespace vantrel {
namespace {

using Positions = std::vector<std::string>;

struct ProgramCode {
  uintptr_t bias = 0;
  uint64_t begin = UINT64_MAX;  // file addresses of the executable segments
  uint64_t end = 0;
};

ProgramCode CodeOfThisProgram() {
  ProgramCode code;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* found = static_cast<ProgramCode*>(data);
        found->bias = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
          found->begin = std::min<uint64_t>(found->begin, segment.p_vaddr);
          found->end = std::max<uint64_t>(found->end, segment.p_vaddr + segment.p_memsz);
        }
        return 1;
      },
      &code);
  return code;
}

Positions FullDebugPositions(uintptr_t pc) {
  static backtrace_state* const state = backtrace_create_state(nullptr, 1, [](void*, const char*, int) {}, nullptr);
  Positions positions;
  backtrace_pcinfo(
      state, pc,
      [](void* data, uintptr_t, const char* filename, int lineno, const char*) -> int {
        if (filename != nullptr) {
          static_cast<Positions*>(data)->push_back(std::string(filename) + ":" + std::to_string(lineno));
        }
        return 0;
      },
      [](void*, const char*, int) {}, &positions);
  return positions;
}

std::vector<Positions> UnitByUnitPositions(const std::vector<uint64_t>& fileAddresses) {
  std::vector<Positions> positions(fileAddresses.size());
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  ProgramDebugInfo debugInfo;
  EXPECT_TRUE(debugInfo.Open(fd));
  debugInfo.Resolve(
      fileAddresses.data(), fileAddresses.size(),
      [](void* data, size_t index, SourceFile file, int line) {
        std::string path = file.directory.empty() ? "" : std::string(file.directory) + "/";
        path += file.name;
        (*static_cast<std::vector<Positions>*>(data))[index].push_back(path + ":" + std::to_string(line));
      },
      &positions);
  ::close(fd);
  return positions;
}

struct Comparison {
  size_t compared = 0;
  size_t withPositions = 0;
  size_t withInlinedCalls = 0;
  std::vector<std::string> differences;
};

Comparison Compare(const std::vector<uint64_t>& fileAddresses, uintptr_t bias) {
  Comparison comparison;
  const std::vector<Positions> ours = UnitByUnitPositions(fileAddresses);
  for (size_t i = 0; i < fileAddresses.size(); ++i) {
    const Positions want = FullDebugPositions(fileAddresses[i] + bias);
    ++comparison.compared;
    if (!want.empty()) ++comparison.withPositions;
    if (want.size() > 1) ++comparison.withInlinedCalls;
    if (ours[i] == want) continue;
    std::string difference = "address 0x" + Sprintf("%x", fileAddresses[i]) + ": want";
    for (const std::string& p : want) difference += " " + p;
    difference += " / read";
    for (const std::string& p : ours[i]) difference += " " + p;
    comparison.differences.push_back(difference);
  }
  return comparison;
}

std::string FirstDifferences(const Comparison& comparison) {
  std::string text;
  for (size_t i = 0; i < comparison.differences.size() && i < 10; ++i) text += comparison.differences[i] + "\n";
  return text;
}

TEST(ProgramDebugInfoTest, AddressesOverTheWholeProgramReadAsTheFullDebugInformationHasThem) {
  const ProgramCode code = CodeOfThisProgram();
  ASSERT_LT(code.begin, code.end);
  // An odd stride, so that addresses fall at every offset within instructions and functions.
  constexpr uint64_t kSamples = 8000;
  const uint64_t stride = ((code.end - code.begin) / kSamples) | 1;
  std::vector<uint64_t> addresses;
  for (uint64_t address = code.begin; address < code.end; address += stride) addresses.push_back(address);
  const Comparison comparison = Compare(addresses, code.bias);
  EXPECT_TRUE(comparison.differences.empty())
      << comparison.differences.size() << " of " << comparison.compared << " differ:\n" << FirstDifferences(comparison);
  // Most of the code has debug information, much of it inlined calls.
  EXPECT_GT(comparison.withPositions, comparison.compared / 2);
  EXPECT_GT(comparison.withInlinedCalls, comparison.compared / 10);
}

TEST(ProgramDebugInfoTest, AUnitOfTheOlderFormatReadsAsTheFullDebugInformationHasIt) {
  const ProgramCode code = CodeOfThisProgram();
  const auto first = reinterpret_cast<uintptr_t>(&fixtures::OlderFormatFirst) - code.bias;
  const auto last = reinterpret_cast<uintptr_t>(&fixtures::OlderFormatLast) - code.bias;
  std::vector<uint64_t> addresses;
  for (uint64_t address = std::min(first, last); address < std::max(first, last) + 256; ++address) {
    addresses.push_back(address);
  }
  const Comparison comparison = Compare(addresses, code.bias);
  EXPECT_TRUE(comparison.differences.empty())
      << comparison.differences.size() << " of " << comparison.compared << " differ:\n" << FirstDifferences(comparison);
  EXPECT_GT(comparison.withInlinedCalls, 0u);
  EXPECT_EQ(fixtures::OlderFormatLast("ab"), 4u + 6u);
}

TEST(ProgramDebugInfoTest, AddressesOutsideTheProgramsCodeHaveNoPositions) {
  const ProgramCode code = CodeOfThisProgram();
  const std::vector<uint64_t> addresses = {0, code.begin - 1, code.end, reinterpret_cast<uintptr_t>(&::write),
                                           UINT64_MAX};
  for (const Positions& positions : UnitByUnitPositions(addresses)) EXPECT_TRUE(positions.empty());
}

// A damaged file (bytes of its debug information overwritten) gives wrong or no positions, but the reading
// stays within the file and ends.
TEST(ProgramDebugInfoTest, ADamagedFileIsReadWithinItsBoundsAndTheReadingEnds) {
  std::ifstream program("/proc/self/exe", std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(program)), std::istreambuf_iterator<char>());
  ASSERT_GT(image.size(), sizeof(Elf64_Ehdr));
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  const char* names = image.data() + sections[header->e_shstrndx].sh_offset;
  std::mt19937_64 random(20261213);
  size_t damaged = 0;
  for (size_t s = 0; s < header->e_shnum; ++s) {
    if (std::string_view(names + sections[s].sh_name).rfind(".debug_", 0) != 0 || sections[s].sh_size == 0) continue;
    for (int i = 0; i < 500; ++i, ++damaged) {
      image[sections[s].sh_offset + random() % sections[s].sh_size] = static_cast<char>(random());
    }
  }
  ASSERT_GT(damaged, 0u);
  char path[] = "/tmp/debug-info-test-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
  const ProgramCode code = CodeOfThisProgram();
  std::vector<uint64_t> addresses;
  for (uint64_t address = code.begin; address < code.end; address += ((code.end - code.begin) / 2000) | 1) {
    addresses.push_back(address);
  }
  ProgramDebugInfo debugInfo;
  ASSERT_TRUE(debugInfo.Open(fd));
  size_t positions = 0;
  debugInfo.Resolve(
      addresses.data(), addresses.size(),
      [](void* data, size_t, SourceFile file, int) {
        ASSERT_LE(file.directory.size() + file.name.size(), size_t{1} << 30);
        ++*static_cast<size_t*>(data);
      },
      &positions);
  ::close(fd);
  ::unlink(path);
}

TEST(ProgramDebugInfoTest, AFileThatIsNotAnElfFileIsRefused) {
  char path[] = "/tmp/debug-info-test-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "not an executable file, only some text that is long enough for a header";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ProgramDebugInfo debugInfo;
  EXPECT_FALSE(debugInfo.Open(fd));
  ::close(fd);
  ::unlink(path);
}

}  // namespace
}  // namespace vantrel
