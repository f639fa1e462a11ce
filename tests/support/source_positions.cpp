/*
 * Gathers the source positions of a program's addresses from three readers and compares them.
 * CallInstructionEnds takes addresses from an objdump disassembly. ReferencePositions and
 * LlvmReferencePositions feed those addresses to addr2line and llvm-symbolizer, and
 * ReaderPositions asks vantrel::ProgramDebugInfo. Each of the three returns one Positions per
 * address, in the addresses' order, written as "path:line". ComparePositions then takes the
 * address list and the three results, indexed alike, and counts agreement on the positions in the
 * tree's own files.
 */
#include "tests/support/source_positions.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "vantrel/debug_info.h"
#include "vantrel/format.h"

namespace testsupport {
namespace {

// Runs command through the shell and returns everything it wrote to standard output; a non-zero
// status from pclose throws, so a command that exits with an error yields no output at all.
std::string OutputOf(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  if (::pclose(pipe) != 0) throw std::runtime_error(command + " failed");
  return output;
}

// Strips every leading "./": "././a.cc" becomes "a.cc", while "src/./a.cc" stays as it is.
std::string WithoutDotDirectory(std::string path) {
  while (path.starts_with("./")) path.erase(0, 2);
  return path;
}

// One line of addr2line's output as a position; empty when it has no file or no line.
std::string ReferencePosition(std::string_view line) {
  // The discriminator is cut first so that the colon found next is the one before the line number:
  // "src/a.cc:12 (discriminator 3)" gives "src/a.cc:12".
  if (const size_t discriminator = line.find(" (discriminator "); discriminator != std::string_view::npos) {
    line = line.substr(0, discriminator);
  }
  // rfind, so a path that holds a colon keeps it.
  const size_t colon = line.rfind(':');
  if (colon == std::string_view::npos) return "";
  const std::string_view file = line.substr(0, colon);
  const std::string_view number = line.substr(colon + 1);
  if (file == "??" || number == "?" || number == "0") return "";
  return WithoutDotDirectory(std::string(file)) + ":" + std::string(number);
}

// What `command` writes for the addresses given on its standard input, one a line.
std::string OutputForAddresses(const std::string& command, const std::vector<uint64_t>& addresses) {
  // mkstemp rewrites the XXXXXX in place, so path then names the file it created.
  char path[] = "/tmp/reference-addresses-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  {
    // The inner block closes the stream, flushing every address to the file before the command
    // reads it.
    std::ofstream out(path);
    for (const uint64_t address : addresses) out << vantrel::Sprintf("0x%x\n", address);
  }
  ::close(fd);
  std::string output = OutputOf(command + " < " + path);
  ::unlink(path);
  return output;
}

}  // namespace

std::vector<uint64_t> CallInstructionEnds(const std::string& program) {
  // -w keeps each instruction's bytes on one line, which the byte count below relies on; the
  // program name is single-quoted for the shell.
  std::istringstream listing(OutputOf("objdump -d -w '" + program + "'"));
  std::vector<uint64_t> ends;
  for (std::string line; std::getline(listing, line);) {
    // "  1d5e8:\te8 03 45 07 00       \tcall   91af0 <...>"
    const size_t firstTab = line.find('\t');
    // Only instruction lines have "address:" followed by a tab; headers, labels and blank lines
    // are skipped.
    if (firstTab == std::string::npos || firstTab == 0 || line[firstTab - 1] != ':') continue;
    const size_t secondTab = line.find('\t', firstTab + 1);
    // The mnemonic starts after the second tab; a four-character prefix match also takes forms
    // such as "callq".
    if (secondTab == std::string::npos || line.compare(secondTab + 1, 4, "call") != 0) continue;
    std::istringstream bytes(line.substr(firstTab + 1, secondTab - firstTab - 1));
    size_t length = 0;
    for (std::string byte; bytes >> byte;) ++length;
    if (length == 0) continue;
    // The hexadecimal address before the colon plus length minus one is the call's last byte: at
    // 0x1d5e8 the five bytes "e8 03 45 07 00" give 0x1d5ec.
    ends.push_back(std::stoull(line.substr(0, firstTab - 1), nullptr, 16) + length - 1);
  }
  return ends;
}

std::vector<Positions> ReferencePositions(const std::string& program, const std::vector<uint64_t>& addresses) {
  // -a makes addr2line echo each address as a "0x..." line before its positions, and -i adds the
  // positions of inlined calls, innermost first.
  const std::string output = OutputForAddresses("addr2line -i -a -e '" + program + "'", addresses);
  // One entry per address even when none is found, so the result indexes like addresses.
  std::vector<Positions> positions(addresses.size());
  std::istringstream lines(output);
  size_t index = 0;
  bool started = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0x")) {
      // The first echoed address is index 0; each later one moves to the next address.
      if (started) ++index;
      started = true;
      // The echo must be the address asked for at this index, so output out of step with the input
      // throws instead of putting positions under the wrong address.
      if (index >= addresses.size() || std::stoull(line, nullptr, 16) != addresses[index]) {
        throw std::runtime_error("addr2line answered out of order at " + line);
      }
      continue;
    }
    if (std::string position = ReferencePosition(line); !position.empty()) positions[index].push_back(position);
  }
  return positions;
}

std::vector<Positions> LlvmReferencePositions(const std::string& program, const std::vector<uint64_t>& addresses) {
  // Each address gets "file:line:column" lines, innermost first, and an empty line.
  const std::string output =
      OutputForAddresses("llvm-symbolizer --obj='" + program + "' --functions=none --inlines", addresses);
  std::vector<Positions> positions(addresses.size());
  std::istringstream lines(output);
  size_t index = 0;
  for (std::string line; std::getline(lines, line);) {
    // An empty line closes an address's block, so index counts finished blocks and must end equal
    // to the number of addresses.
    if (line.empty()) {
      ++index;
      continue;
    }
    if (index >= addresses.size()) throw std::runtime_error("llvm-symbolizer answered more than asked");
    if (std::string position = ReferencePosition(line.substr(0, line.rfind(':'))); !position.empty()) {
      positions[index].push_back(position);
    }
  }
  if (index != addresses.size()) throw std::runtime_error("llvm-symbolizer answered less than asked");
  return positions;
}

std::vector<Positions> ReaderPositions(const std::string& program, const std::vector<uint64_t>& addresses) {
  std::vector<Positions> positions(addresses.size());
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + program);
  vantrel::ProgramDebugInfo debugInfo;
  if (!debugInfo.Open(fd)) throw std::runtime_error("not an ELF file: " + program);
  // Results come back through the callback with the index of their address; the positions vector
  // travels as the data pointer instead of a capture.
  debugInfo.Resolve(
      addresses.data(), addresses.size(),
      [](void* data, size_t index, vantrel::SourceFile file, uint64_t line) {
        if (line == 0) return;
        // Directory "." with name "a.cc" gives "./a.cc", which WithoutDotDirectory turns into
        // "a.cc", the form the references are reduced to.
        std::string path = file.directory.empty() ? "" : std::string(file.directory) + "/";
        path += file.name;
        (*static_cast<std::vector<Positions>*>(data))[index].push_back(WithoutDotDirectory(path) + ":" +
                                                                       std::to_string(line));
      },
      &positions);
  ::close(fd);
  return positions;
}

// System headers come with absolute paths, the tree's files with relative ones.
bool IsOwnPosition(const std::string& position) { return !position.starts_with('/'); }

std::string PositionComparison::Summary() const {
  return vantrel::Sprintf(
      "%d addresses, %d with positions, %d with inlined calls; %d read as both references read them; the "
      "references disagree on our own files at %d, where ours are addr2line's at %d and llvm-symbolizer's at %d; "
      "%d differ from what the references give",
      compared, withPositions, withInlinedCalls, sameAsBoth, referencesDisagree, sameAsAddr2line, sameAsLlvm,
      ownDifferences.size());
}

std::string PositionComparison::First(const std::vector<std::string>& differences) {
  std::string text;
  for (size_t i = 0; i < differences.size() && i < 10; ++i) text += differences[i] + "\n";
  return text;
}

PositionComparison ComparePositions(const std::vector<uint64_t>& addresses, const std::vector<Positions>& addr2line,
                                    const std::vector<Positions>& llvm, const std::vector<Positions>& read) {
  PositionComparison comparison;
  // Keeps the relative paths in their order, so inlined chains through system headers compare on
  // the tree's files alone.
  auto own = [](const Positions& positions) {
    Positions kept;
    for (const std::string& position : positions) {
      if (IsOwnPosition(position)) kept.push_back(position);
    }
    return kept;
  };
  // One line with the address and all three full chains, system headers included, for failure
  // messages.
  auto describe = [&](size_t i) {
    std::string text = vantrel::Sprintf("address 0x%x: addr2line", addresses[i]);
    for (const std::string& p : addr2line[i]) text += " " + p;
    text += " / llvm-symbolizer";
    for (const std::string& p : llvm[i]) text += " " + p;
    text += " / read";
    for (const std::string& p : read[i]) text += " " + p;
    return text;
  };
  // addr2line, llvm and read are indexed by i, so each must hold at least as many entries as
  // addresses.
  for (size_t i = 0; i < addresses.size(); ++i) {
    ++comparison.compared;
    if (!addr2line[i].empty() || !llvm[i].empty()) ++comparison.withPositions;
    if (addr2line[i].size() > 1 || llvm[i].size() > 1) ++comparison.withInlinedCalls;
    // Whole chains compared exactly, absolute paths and order included.
    if (read[i] == addr2line[i] && read[i] == llvm[i]) ++comparison.sameAsBoth;
    const Positions ours = own(read[i]);
    const Positions byAddr2line = own(addr2line[i]);
    const Positions byLlvm = own(llvm[i]);
    // Here ours can equal at most one of the two, so at most one of the counters below goes up.
    if (byAddr2line != byLlvm) {
      ++comparison.referencesDisagree;
      comparison.disagreements.push_back(describe(i));
      if (ours == byAddr2line) ++comparison.sameAsAddr2line;
      if (ours == byLlvm) ++comparison.sameAsLlvm;
    }
    // Where the references agree this means ours differ from both; where they disagree, ours match
    // neither.
    if (ours != byAddr2line && ours != byLlvm) comparison.ownDifferences.push_back(describe(i));
  }
  return comparison;
}

}  // namespace testsupport
