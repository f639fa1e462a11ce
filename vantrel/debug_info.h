// Source positions of the program's own code from the debug information in its ELF file, reading only the
// units that hold the addresses asked for. Made for a forked child of a threaded process: it allocates nothing
// on the heap and takes no lock (the file and its scratch space are mapped with mmap), so it is safe to run
// after fork whatever the other threads held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantrel {

// A file of the line tables: `directory` and `name` are joined with '/' unless `directory` is empty.
struct SourceFile {
  std::string_view directory;
  std::string_view name;
};

// Called for each source position of address number `index`, innermost inlined function first. Lines are
// unsigned, as the line tables hold them.
using SourcePositionSink = void (*)(void* data, size_t index, SourceFile file, uint64_t line);

class ProgramDebugInfo {
 public:
  ProgramDebugInfo() = default;
  ProgramDebugInfo(const ProgramDebugInfo&) = delete;
  ProgramDebugInfo& operator=(const ProgramDebugInfo&) = delete;
  ~ProgramDebugInfo();

  // Maps the ELF file open on `fd`; false when it is not a little-endian 64-bit ELF file.
  bool Open(int fd);

  // Reads an ELF image already in memory, 8-byte aligned, which stays the caller's and must outlive the reading:
  // the tests and the fuzz target build theirs where AddressSanitizer knows the bounds, as it does not a mapping's.
  // False when it is not a little-endian 64-bit ELF image.
  bool Open(const uint8_t* image, size_t size);

  // The source positions of each address, as the program's file numbers them (a run-time address less the
  // load bias): first the line table's position, then, for each inlined function around it from the innermost
  // outward, the position of its call. Nothing for an address outside the file's code or its units.
  void Resolve(const uint64_t* addresses, size_t count, SourcePositionSink sink, void* data) const;

 private:
  const uint8_t* image_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;  // the image is this reader's mapping of the file
};

}  // namespace vantrel
