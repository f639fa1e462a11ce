// The program's own source positions, read unit by unit, against binutils' addr2line and llvm-symbolizer: on
// addresses spread over all of this program's code, and on a unit of the older format.
#include "vantrel/debug_info.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/source_positions.h"
#include "tests/vantrel/fixtures/older_format_unit.h"

namespace vantrel {
namespace {

struct ProgramCode {
  uintptr_t bias = 0;
  uint64_t begin = UINT64_MAX;  // file addresses of the executable segments
  uint64_t end = 0;
};

// Reads only the first object that dl_iterate_phdr reports, since the callback returns 1 at once;
// the tests take that object to be the program. Without an executable segment, begin stays
// UINT64_MAX and end stays 0, which the tests' ASSERT_LT rejects.
ProgramCode CodeOfThisProgram() {
  ProgramCode code;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* found = static_cast<ProgramCode*>(data);
        // The load bias: a run-time address less this is a file address, comparable with begin and
        // end.
        found->bias = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          // Only loadable, executable segments count, so data segments are left out.
          if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
          found->begin = std::min<uint64_t>(found->begin, segment.p_vaddr);
          // end is one past the last byte, and the span runs from the lowest segment to the
          // highest, taking in any gap between them.
          found->end = std::max<uint64_t>(found->end, segment.p_vaddr + segment.p_memsz);
        }
        return 1;
      },
      &code);
  return code;
}

// This program's own file, and our reading of it against the references' readings.
testsupport::PositionComparison CompareWithReferences(const std::vector<uint64_t>& fileAddresses) {
  // The references and the reader are all given the resolved path of this process's file.
  const std::string program = std::filesystem::read_symlink("/proc/self/exe");
  return testsupport::ComparePositions(fileAddresses, testsupport::ReferencePositions(program, fileAddresses),
                                       testsupport::LlvmReferencePositions(program, fileAddresses),
                                       testsupport::ReaderPositions(program, fileAddresses));
}

TEST(ProgramDebugInfoTest, AddressesOverTheWholeProgramReadAsTheReferencesReadThem) {
  const ProgramCode code = CodeOfThisProgram();
  ASSERT_LT(code.begin, code.end);
  // An odd stride, so that addresses fall at every offset within instructions and functions.
  constexpr uint64_t kSamples = 8000;
  // Example: a span of 1048576 bytes gives 131, already odd; 2097152 gives 262, and OR 1 makes it
  // 263. A span under 8000 bytes gives 0 | 1 = 1, so the stride is never zero.
  const uint64_t stride = ((code.end - code.begin) / kSamples) | 1;
  std::vector<uint64_t> addresses;
  for (uint64_t address = code.begin; address < code.end; address += stride) addresses.push_back(address);
  const testsupport::PositionComparison comparison = CompareWithReferences(addresses);
  EXPECT_TRUE(comparison.ownDifferences.empty())
      << comparison.Summary() << "\n" << testsupport::PositionComparison::First(comparison.ownDifferences);
  // Most of the code has debug information, much of it inlined calls.
  EXPECT_GT(comparison.withPositions, comparison.compared / 2);
  EXPECT_GT(comparison.withInlinedCalls, comparison.compared / 10);
}

TEST(ProgramDebugInfoTest, AUnitOfTheOlderFormatReadsAsTheReferencesReadIt) {
  const ProgramCode code = CodeOfThisProgram();
  // Function addresses less the bias are file addresses, as the references expect.
  const auto first = reinterpret_cast<uintptr_t>(&fixtures::OlderFormatFirst) - code.bias;
  const auto last = reinterpret_cast<uintptr_t>(&fixtures::OlderFormatLast) - code.bias;
  std::vector<uint64_t> addresses;
  // The two fixture functions may lie in either order, so the range runs from the lower one to 256
  // bytes past the higher, reaching into the last function's body.
  for (uint64_t address = std::min(first, last); address < std::max(first, last) + 256; ++address) {
    addresses.push_back(address);
  }
  const testsupport::PositionComparison comparison = CompareWithReferences(addresses);
  EXPECT_TRUE(comparison.ownDifferences.empty())
      << comparison.Summary() << "\n" << testsupport::PositionComparison::First(comparison.ownDifferences);
  EXPECT_GT(comparison.withInlinedCalls, 0u);
  EXPECT_EQ(fixtures::OlderFormatLast("ab"), 4u + 6u);
}

TEST(ProgramDebugInfoTest, AddressesOutsideTheProgramsCodeHaveNoPositions) {
  const ProgramCode code = CodeOfThisProgram();
  // Zero, the byte before the code, the first byte past it, a C library function's run-time
  // address and the largest address all lie outside [begin, end).
  const std::vector<uint64_t> addresses = {0, code.begin - 1, code.end, reinterpret_cast<uintptr_t>(&::write),
                                           UINT64_MAX};
  for (const testsupport::Positions& positions : testsupport::ReaderPositions("/proc/self/exe", addresses)) {
    EXPECT_TRUE(positions.empty());
  }
}

TEST(ProgramDebugInfoTest, AFileThatIsNotAnElfFileIsRefused) {
  char path[] = "/tmp/debug-info-test-XXXXXX";
  // mkstemp replaces the XXXXXX in place and returns an open descriptor, or -1.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // The text is long enough to fill a header, so the refusal rests on its content rather than on a
  // short read.
  const std::string text = "not an executable file, only some text that is long enough for a header";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ProgramDebugInfo debugInfo;
  // A failed ASSERT above returns early, before the close and unlink below.
  EXPECT_FALSE(debugInfo.Open(fd));
  ::close(fd);
  ::unlink(path);
}

}  // namespace
}  // namespace vantrel
