// The reader of the program's debug information on images written byte by byte: a small unit read as written,
// and the damaged tables a file can hold, which must be read within their bounds, to their end, and for what
// they still say. Under AddressSanitizer the padding after each section is poisoned.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/elf_image.h"
#include "vantrel/debug_info.h"

namespace vantrel {
namespace {

// The numbers of the debug information format that the crafted tables use.
constexpr uint64_t kTagCompileUnit = 0x11, kTagInlinedSubroutine = 0x1d, kTagSubprogram = 0x2e;
constexpr uint64_t kAtName = 0x03, kAtStmtList = 0x10, kAtLowPc = 0x11, kAtHighPc = 0x12, kAtCompDir = 0x1b,
                   kAtRanges = 0x55, kAtCallFile = 0x58, kAtCallLine = 0x59;
constexpr uint64_t kFormAddr = 0x01, kFormData4 = 0x06, kFormString = 0x08, kFormData1 = 0x0b, kFormStrp = 0x0e,
                   kFormUdata = 0x0f, kFormSecOffset = 0x17, kFormFlagPresent = 0x19, kFormLineStrp = 0x1f,
                   kFormImplicitConst = 0x21, kFormRnglistx = 0x23;
constexpr uint8_t kRangeOffsetPair = 4;
constexpr uint64_t kContentPath = 1, kContentDirectoryIndex = 2;
constexpr int8_t kLineBase = -5;
constexpr uint8_t kLineRange = 14, kOpcodeBase = 13;

// A section's bytes, written field by field, little-endian.
class Bytes {
 public:
  Bytes& Fixed(uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i)));
    return *this;
  }
  Bytes& U8(uint64_t value) { return Fixed(value, 1); }
  Bytes& U16(uint64_t value) { return Fixed(value, 2); }
  Bytes& U32(uint64_t value) { return Fixed(value, 4); }
  Bytes& U64(uint64_t value) { return Fixed(value, 8); }

  Bytes& Uleb(uint64_t value) {
    do {
      const uint8_t low = value & 0x7f;
      value >>= 7;
      U8(value != 0 ? low | 0x80 : low);
    } while (value != 0);
    return *this;
  }

  Bytes& Sleb(int64_t value) {
    for (;;) {
      const uint8_t low = value & 0x7f;
      value >>= 7;
      const bool last = (value == 0 && (low & 0x40) == 0) || (value == -1 && (low & 0x40) != 0);
      U8(last ? low : low | 0x80);
      if (last) return *this;
    }
  }

  Bytes& Text(std::string_view text) {
    bytes_.append(text).push_back('\0');
    return *this;
  }

  Bytes& Append(const Bytes& more) {
    bytes_ += more.bytes_;
    return *this;
  }

  // These bytes after their 32-bit length, as units and line tables start.
  Bytes WithLength() const { return Bytes().U32(bytes_.size()).Append(*this); }

  size_t size() const { return bytes_.size(); }
  std::string_view view() const { return bytes_; }

 private:
  std::string bytes_;
};

// A string section, each text at the offset Add gives.
struct Strings {
  Bytes bytes;
  uint64_t Add(std::string_view text) {
    const uint64_t offset = bytes.size();
    bytes.Text(text);
    return offset;
  }
};

using Formats = std::initializer_list<std::pair<uint64_t, uint64_t>>;  // (content or attribute, form)

// One declaration of an abbreviation table.
Bytes Abbreviation(uint64_t code, uint64_t tag, bool hasChildren, Formats attributes) {
  Bytes bytes;
  bytes.Uleb(code).Uleb(tag).U8(hasChildren ? 1 : 0);
  for (const auto& [attribute, form] : attributes) bytes.Uleb(attribute).Uleb(form);
  return bytes.Uleb(0).Uleb(0);
}

// A directory or file table of a version 5 line table header: the format of its entries, their count, and the
// entries' bytes.
Bytes EntryTable(Formats formats, uint64_t count, const Bytes& entries) {
  Bytes bytes;
  bytes.U8(formats.size());
  for (const auto& [content, form] : formats) bytes.Uleb(content).Uleb(form);
  return bytes.Uleb(count).Append(entries);
}

// A line program, op by op.
class LineProgram {
 public:
  LineProgram& SetAddress(uint64_t address) {
    bytes_.U8(0).Uleb(9).U8(2).U64(address);
    return *this;
  }
  LineProgram& AdvancePc(uint64_t bytes) {
    bytes_.U8(2).Uleb(bytes);
    return *this;
  }
  LineProgram& AdvanceLine(int64_t lines) {
    bytes_.U8(3).Sleb(lines);
    return *this;
  }
  LineProgram& SetFile(uint64_t file) {
    bytes_.U8(4).Uleb(file);
    return *this;
  }
  LineProgram& Copy() {
    bytes_.U8(1);
    return *this;
  }
  // A row after adding `lines` (kLineBase up to kLineBase + kLineRange - 1) to the line: a special opcode.
  LineProgram& Row(int lines) {
    bytes_.U8(lines - kLineBase + kOpcodeBase);
    return *this;
  }
  LineProgram& EndSequence() {
    bytes_.U8(0).Uleb(1).U8(1);
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// A version 5 line table with the given directory and file tables.
Bytes LineTable(const Bytes& tables, const LineProgram& program) {
  Bytes header;
  header.U8(1).U8(1).U8(1).U8(static_cast<uint8_t>(kLineBase)).U8(kLineRange).U8(kOpcodeBase);
  for (const uint8_t operands : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) header.U8(operands);
  header.Append(tables);
  return Bytes().U16(5).U8(8).U8(0).U32(header.size()).Append(header).Append(program.bytes()).WithLength();
}

constexpr uint64_t kCodeBegin = 0x1000, kCodeSize = 0x1000;

// The program written by hand: unit main.c, in /src, over 0x1000-0x1200 (its name and directory in .debug_str);
// in it function f over 0x1000-0x1100, into which a function of include/inl.h was inlined over 0x1010-0x1020 by a
// call at main.c:7. Its line table's paths are in .debug_line_str. A test may replace its entries and write range
// sections for them.
struct CraftedProgram {
  Strings str;
  Strings lineStr;
  Bytes abbrev;
  Bytes info;
  Bytes rnglists;
  Bytes ranges;
  bool withStr = true;
  bool withLineStr = true;

  CraftedProgram() {
    abbrev.Append(Abbreviation(1, kTagCompileUnit, true,
                               {{kAtName, kFormStrp}, {kAtCompDir, kFormStrp}, {kAtLowPc, kFormAddr},
                                {kAtHighPc, kFormData4}, {kAtStmtList, kFormSecOffset}}))
        .Append(Abbreviation(2, kTagSubprogram, true,
                             {{kAtName, kFormString}, {kAtLowPc, kFormAddr}, {kAtHighPc, kFormData4}}))
        .Append(Abbreviation(3, kTagInlinedSubroutine, false,
                             {{kAtLowPc, kFormAddr}, {kAtHighPc, kFormData4}, {kAtCallFile, kFormData1},
                              {kAtCallLine, kFormData1}}))
        .U8(0);
    Bytes entries;
    entries.Uleb(1).U32(str.Add("main.c")).U32(str.Add("/src")).U64(0x1000).U32(0x200).U32(0);
    entries.Uleb(2).Text("f").U64(0x1000).U32(0x100);
    entries.Uleb(3).U64(0x1010).U32(0x10).U8(1).U8(7);
    entries.U8(0).U8(0);  // the ends of f's children and of the unit's
    info = Bytes().U16(5).U8(1).U8(8).U32(0).Append(entries).WithLength();
  }

  // Directories /src and include; files main.c (0 and 1, as compilers write the unit's file twice) and inl.h.
  Bytes DirectoryTable() {
    return EntryTable({{kContentPath, kFormLineStrp}}, 2,
                      Bytes().U32(lineStr.Add("/src")).U32(lineStr.Add("include")));
  }
  Bytes FileTable() {
    const uint64_t mainFile = lineStr.Add("main.c");
    return EntryTable({{kContentPath, kFormLineStrp}, {kContentDirectoryIndex, kFormUdata}}, 3,
                      Bytes().U32(mainFile).Uleb(0).U32(mainFile).Uleb(0).U32(lineStr.Add("inl.h")).Uleb(1));
  }

  // The lines of main.c, 3 and then 4, around line 20 of inl.h for the inlined code, up to 0x1100.
  static LineProgram Lines() {
    LineProgram lines;
    lines.SetAddress(0x1000).AdvanceLine(2).Copy();
    lines.AdvancePc(0x10).SetFile(2).AdvanceLine(17).Copy();
    lines.AdvancePc(0x10).SetFile(1).AdvanceLine(-16).Copy();
    lines.AdvancePc(0xe0).EndSequence();
    return lines;
  }

  // Our reader's positions of each address, "directory/name:line", the line table being `line`.
  std::vector<std::vector<std::string>> Resolve(const Bytes& line, const std::vector<uint64_t>& addresses) const {
    std::vector<testsupport::ElfSection> sections = {
        {".debug_info", info.view()}, {".debug_abbrev", abbrev.view()}, {".debug_line", line.view()}};
    if (withStr) sections.push_back({".debug_str", str.bytes.view()});
    if (withLineStr) sections.push_back({".debug_line_str", lineStr.bytes.view()});
    if (rnglists.size() > 0) sections.push_back({".debug_rnglists", rnglists.view()});
    if (ranges.size() > 0) sections.push_back({".debug_ranges", ranges.view()});
    const testsupport::ElfImage image = testsupport::BuildElfImage(sections, kCodeBegin, kCodeSize);
    const testsupport::PoisonedGaps poisoned(image);
    ProgramDebugInfo debugInfo;
    EXPECT_TRUE(debugInfo.Open(image.bytes.data(), image.bytes.size()));
    std::vector<std::vector<std::string>> positions(addresses.size());
    debugInfo.Resolve(
        addresses.data(), addresses.size(),
        [](void* data, size_t index, SourceFile file, uint64_t lineNumber) {
          std::string path = file.directory.empty() ? "" : std::string(file.directory) + "/";
          path.append(file.name).append(":").append(std::to_string(lineNumber));
          (*static_cast<std::vector<std::vector<std::string>>*>(data))[index].push_back(path);
        },
        &positions);
    return positions;
  }
};

using Positions = std::vector<std::vector<std::string>>;

TEST(ProgramDebugInfoCraftedTest, AUnitWrittenByHandReadsAsWritten) {
  CraftedProgram program;
  const Bytes line = LineTable(Bytes().Append(program.DirectoryTable()).Append(program.FileTable()),
                               CraftedProgram::Lines());
  EXPECT_EQ(program.Resolve(line, {0x1004, 0x1014, 0x1020, 0x1180, 0x1200}),
            (Positions{{"/src/main.c:3"},
                       {"include/inl.h:20", "/src/main.c:7"},
                       {"/src/main.c:4"},
                       {"/src/main.c:0"},  // within the unit, past its line table
                       {}}));
}

// Without the section its strings are in, a name is empty, but the lines are still reported.
TEST(ProgramDebugInfoCraftedTest, WithoutItsStringSectionsAUnitStillGivesItsLines) {
  const struct {
    const char* absent;
    bool withStr;
    bool withLineStr;
    Positions positions;
  } cases[] = {
      {".debug_str", false, true, {{"include/inl.h:20", "/src/main.c:7"}, {":0"}}},
      {".debug_line_str", true, false, {{":20", ":7"}, {"/src/main.c:0"}}},
      {"both", false, false, {{":20", ":7"}, {":0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.absent);
    CraftedProgram program;
    program.withStr = c.withStr;
    program.withLineStr = c.withLineStr;
    const Bytes line = LineTable(Bytes().Append(program.DirectoryTable()).Append(program.FileTable()),
                                 CraftedProgram::Lines());
    EXPECT_EQ(program.Resolve(line, {0x1014, 0x1180}), c.positions);
  }
}

// A directory or file table whose entries would take no bytes, with a count no file could hold, is no table: the
// unit's file stands for the position, with no line and no file of the table.
TEST(ProgramDebugInfoCraftedTest, ALineTableWhoseEntriesTakeNoBytesIsRefusedAtOnce) {
  constexpr uint64_t kCount = (uint64_t{1} << 63) - 1;
  const struct {
    const char* table;
    bool directories;
    uint64_t form;
  } cases[] = {
      {"directories, DW_FORM_flag_present", true, kFormFlagPresent},
      {"directories, DW_FORM_implicit_const", true, kFormImplicitConst},
      {"files, DW_FORM_flag_present", false, kFormFlagPresent},
      {"files, DW_FORM_implicit_const", false, kFormImplicitConst},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    CraftedProgram program;
    const Bytes empty = EntryTable({{kContentPath, c.form}}, kCount, Bytes());
    const Bytes tables = c.directories ? Bytes().Append(empty).Append(program.FileTable())
                                       : Bytes().Append(program.DirectoryTable()).Append(empty);
    EXPECT_EQ(program.Resolve(LineTable(tables, CraftedProgram::Lines()), {0x1014}),
              (Positions{{"/src/main.c:0"}}));
  }
}

// Lines are unsigned and wrap: advances past the signed range, either way, by DW_LNS_advance_line or a special
// opcode, give the line the table's unsigned arithmetic gives.
TEST(ProgramDebugInfoCraftedTest, LineAdvancesPastTheSignedRangeWrapAsUnsignedNumbers) {
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  constexpr int64_t kLeast = std::numeric_limits<int64_t>::min();
  constexpr uint64_t kHalf = uint64_t{1} << 63;
  const struct {
    std::vector<int64_t> advances;  // from line 1
    int rowAdvance;
    uint64_t line;
  } cases[] = {
      {{kMost}, 0, kHalf},
      {{-2, kLeast}, 0, kHalf - 1},
      {{kMost - 1}, 3, kHalf + 2},
      {{kMost, kMost, 2}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CraftedProgram program;
    LineProgram lines;
    lines.SetAddress(0x1000);
    for (const int64_t advance : c.advances) lines.AdvanceLine(advance);
    lines.Row(c.rowAdvance).AdvancePc(0x100).EndSequence();
    const Bytes line = LineTable(Bytes().Append(program.DirectoryTable()).Append(program.FileTable()), lines);
    EXPECT_EQ(program.Resolve(line, {0x1004}), (Positions{{"/src/main.c:" + std::to_string(c.line)}}));
  }
}

// Function entries that all share one long range list. Read in full for each of them, the list would make the
// reading grow with the square of the tables: here for hours, past ctest's timeout.
TEST(ProgramDebugInfoCraftedTest, ARangeListThatManyFunctionsShareIsNotReadForEachOfThem) {
  constexpr size_t kFunctions = 200000, kRanges = 20000;
  for (const int version : {5, 4}) {
    SCOPED_TRACE(version);
    CraftedProgram program;
    program.abbrev = Bytes()
                         .Append(Abbreviation(1, kTagCompileUnit, true,
                                              {{kAtName, kFormString}, {kAtLowPc, kFormAddr}, {kAtHighPc, kFormData4},
                                               {kAtStmtList, kFormSecOffset}}))
                         .Append(Abbreviation(2, kTagSubprogram, false,
                                              {{kAtRanges, version == 5 ? kFormRnglistx : kFormSecOffset}}))
                         .U8(0);
    Bytes entries;
    entries.Uleb(1).Text("main.c").U64(0x1000).U32(0x200).U32(0);
    for (size_t i = 0; i < kFunctions; ++i) {
      entries.Uleb(2);
      if (version == 5) {
        entries.Uleb(0);
      } else {
        entries.U32(0);
      }
    }
    entries.U8(0);
    // Ranges of one byte, apart, from the unit's base 0x1000 on: none joins another.
    if (version == 5) {
      program.info = Bytes().U16(5).U8(1).U8(8).U32(0).Append(entries).WithLength();
      program.rnglists.U32(4);  // list 0 is at offset 4
      for (size_t i = 0; i < kRanges; ++i) program.rnglists.U8(kRangeOffsetPair).Uleb(2 * i).Uleb(2 * i + 1);
      program.rnglists.U8(0);
    } else {
      program.info = Bytes().U16(4).U32(0).U8(8).Append(entries).WithLength();
      for (size_t i = 0; i < kRanges; ++i) program.ranges.U64(2 * i).U64(2 * i + 1);
      program.ranges.U64(0).U64(0);
    }
    const Bytes line = LineTable(Bytes().Append(program.DirectoryTable()).Append(program.FileTable()),
                                 CraftedProgram::Lines());
    EXPECT_EQ(program.Resolve(line, {0x1000}), (Positions{{"/src/main.c:3"}}));
  }
}

}  // namespace
}  // namespace vantrel
