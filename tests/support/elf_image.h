// A minimal little-endian 64-bit ELF image around some sections, for the debug information reader to read as a
// program's file: the header, one executable PT_LOAD segment over the code's addresses, the sections, their names
// and the section headers. Shared by the reader's tests and its fuzz target, hence header-only.
#pragma once

#include <elf.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct ElfSection {
  std::string_view name;
  std::string_view bytes;
};

struct ElfImage {
  struct Span {
    size_t offset = 0;
    size_t size = 0;
  };
  // Exactly the image's bytes, with no spare capacity, so that AddressSanitizer's bounds are the image's.
  std::vector<uint8_t> bytes;
  std::vector<Span> sections;  // where each section given lies, in the order given
  std::vector<Span> gaps;      // the padding after each, which belongs to nothing and no reading should touch
};

// The padding after each section: at least this many bytes, up to the next multiple of it.
inline constexpr size_t kElfSectionGap = 16;

// The image of `sections` (each at an 8-byte aligned offset) whose code is the `codeSize` bytes from `codeBegin`.
inline ElfImage BuildElfImage(const std::vector<ElfSection>& sections, uint64_t codeBegin, uint64_t codeSize) {
  auto alignedUp = [](size_t offset, size_t alignment) { return (offset + alignment - 1) / alignment * alignment; };
  ElfImage image;
  size_t end = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr);
  std::string names(1, '\0');
  std::vector<size_t> nameOffsets;
  for (const ElfSection& section : sections) {
    const size_t offset = alignedUp(end, 8);
    const size_t sectionEnd = offset + section.bytes.size();
    end = alignedUp(sectionEnd + kElfSectionGap, kElfSectionGap);
    image.sections.push_back({offset, section.bytes.size()});
    image.gaps.push_back({sectionEnd, end - sectionEnd});
    nameOffsets.push_back(names.size());
    names.append(section.name).push_back('\0');
  }
  const size_t namesName = names.size();
  names.append(".shstrtab").push_back('\0');
  const size_t namesOffset = end;
  const size_t headersOffset = alignedUp(namesOffset + names.size(), 8);
  const size_t sectionCount = sections.size() + 2;  // the null section first, the names last
  image.bytes.resize(headersOffset + sectionCount * sizeof(Elf64_Shdr));
  uint8_t* const bytes = image.bytes.data();

  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof(Elf64_Ehdr);
  header.e_shoff = headersOffset;
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = 1;
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = static_cast<uint16_t>(sectionCount);
  header.e_shstrndx = static_cast<uint16_t>(sectionCount - 1);
  std::memcpy(bytes, &header, sizeof header);

  Elf64_Phdr code{};
  code.p_type = PT_LOAD;
  code.p_flags = PF_R | PF_X;
  code.p_vaddr = codeBegin;
  code.p_paddr = codeBegin;
  code.p_memsz = codeSize;
  code.p_align = 0x1000;
  std::memcpy(bytes + sizeof header, &code, sizeof code);

  auto* const headers = reinterpret_cast<Elf64_Shdr*>(bytes + headersOffset);
  headers[0] = Elf64_Shdr{};
  for (size_t i = 0; i < sections.size(); ++i) {
    if (!sections[i].bytes.empty()) {
      std::memcpy(bytes + image.sections[i].offset, sections[i].bytes.data(), sections[i].bytes.size());
    }
    Elf64_Shdr& section = headers[i + 1];
    section = Elf64_Shdr{};
    section.sh_name = static_cast<uint32_t>(nameOffsets[i]);
    section.sh_type = SHT_PROGBITS;
    section.sh_offset = image.sections[i].offset;
    section.sh_size = image.sections[i].size;
    section.sh_addralign = 1;
  }
  std::memcpy(bytes + namesOffset, names.data(), names.size());
  Elf64_Shdr& namesSection = headers[sectionCount - 1];
  namesSection = Elf64_Shdr{};
  namesSection.sh_name = static_cast<uint32_t>(namesName);
  namesSection.sh_type = SHT_STRTAB;
  namesSection.sh_offset = namesOffset;
  namesSection.sh_size = names.size();
  namesSection.sh_addralign = 1;
  return image;
}

// While it lives, AddressSanitizer (in the builds that have it) reports any reading of the image's gaps: a reading
// past a section's end is caught even where the image goes on.
class PoisonedGaps {
 public:
  explicit PoisonedGaps(const ElfImage& image) : image_(image) {
    for (const ElfImage::Span& gap : image_.gaps) ASAN_POISON_MEMORY_REGION(image_.bytes.data() + gap.offset, gap.size);
  }
  ~PoisonedGaps() { ASAN_UNPOISON_MEMORY_REGION(image_.bytes.data(), image_.bytes.size()); }
  PoisonedGaps(const PoisonedGaps&) = delete;
  PoisonedGaps& operator=(const PoisonedGaps&) = delete;

 private:
  const ElfImage& image_;
};

}  // namespace testsupport
