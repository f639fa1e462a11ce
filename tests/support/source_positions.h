// Source positions of a program's addresses as our debug information reader gives them and as binutils'
// addr2line gives them, written alike so that they compare: "path:line", innermost inlined function first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using Positions = std::vector<std::string>;

// The address of the last byte of every call instruction of the program's code (objdump's reading): the
// address an unwound stack gives for a call.
std::vector<uint64_t> CallInstructionEnds(const std::string& program);

// binutils' addr2line -i's positions of each address. A path loses a leading "./" (the build directory's name for the
// tree); a position without a line ("file:?", "??:0") is left out, as is a discriminator.
std::vector<Positions> ReferencePositions(const std::string& program, const std::vector<uint64_t>& addresses);

// llvm-symbolizer's positions of each address, written the same way.
std::vector<Positions> LlvmReferencePositions(const std::string& program, const std::vector<uint64_t>& addresses);

// Our reader's positions of each address, written the same way; positions at line 0 are left out.
std::vector<Positions> ReaderPositions(const std::string& program, const std::vector<uint64_t>& addresses);

// A position in one of the tree's own files (a path relative to the tree) rather than a system header's.
bool IsOwnPosition(const std::string& position);

// Our reader against both references. Where the references agree on the positions in the tree's own files, ours
// must be the same; where they disagree there, ours must be one of the two.
struct PositionComparison {
  size_t compared = 0;
  size_t withPositions = 0;     // addresses the references give positions for
  size_t withInlinedCalls = 0;  // addresses the references give more than one position for
  size_t sameAsBoth = 0;        // addresses whose whole chain of positions is as both references give it
  size_t referencesDisagree = 0;  // addresses whose own positions the references give differently
  size_t sameAsAddr2line = 0;     // of those, the addresses where ours are addr2line's
  size_t sameAsLlvm = 0;          // and those where ours are llvm-symbolizer's
  std::vector<std::string> ownDifferences;  // addresses whose own positions are not what the references give
  std::vector<std::string> disagreements;   // addresses where the references disagree

  std::string Summary() const;
  // The first few of `differences`, for a message.
  static std::string First(const std::vector<std::string>& differences);
};

PositionComparison ComparePositions(const std::vector<uint64_t>& addresses, const std::vector<Positions>& addr2line,
                                    const std::vector<Positions>& llvm, const std::vector<Positions>& read);

}  // namespace testsupport
