#include "vantrel/debug_info.h"

#include <elf.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace vantrel {
namespace {

// The numbers of the debug information format that this reader uses.
namespace dw {
constexpr uint64_t kTagClassType = 0x02;
constexpr uint64_t kTagEntryPoint = 0x03;
constexpr uint64_t kTagEnumerationType = 0x04;
constexpr uint64_t kTagStructureType = 0x13;
constexpr uint64_t kTagUnionType = 0x17;
constexpr uint64_t kTagCompileUnit = 0x11;
constexpr uint64_t kTagInlinedSubroutine = 0x1d;
constexpr uint64_t kTagSubprogram = 0x2e;
constexpr uint64_t kTagPartialUnit = 0x3c;

constexpr uint64_t kAtSibling = 0x01;
constexpr uint64_t kAtName = 0x03;
constexpr uint64_t kAtStmtList = 0x10;
constexpr uint64_t kAtLowPc = 0x11;
constexpr uint64_t kAtHighPc = 0x12;
constexpr uint64_t kAtCompDir = 0x1b;
constexpr uint64_t kAtRanges = 0x55;
constexpr uint64_t kAtCallFile = 0x58;
constexpr uint64_t kAtCallLine = 0x59;
constexpr uint64_t kAtStrOffsetsBase = 0x72;
constexpr uint64_t kAtAddrBase = 0x73;
constexpr uint64_t kAtRnglistsBase = 0x74;

enum Form : uint64_t {
  kAddr = 0x01, kBlock2 = 0x03, kBlock4 = 0x04, kData2 = 0x05, kData4 = 0x06, kData8 = 0x07, kString = 0x08,
  kBlock = 0x09, kBlock1 = 0x0a, kData1 = 0x0b, kFlag = 0x0c, kSdata = 0x0d, kStrp = 0x0e, kUdata = 0x0f,
  kRefAddr = 0x10, kRef1 = 0x11, kRef2 = 0x12, kRef4 = 0x13, kRef8 = 0x14, kRefUdata = 0x15, kIndirect = 0x16,
  kSecOffset = 0x17, kExprloc = 0x18, kFlagPresent = 0x19, kStrx = 0x1a, kAddrx = 0x1b, kRefSup4 = 0x1c,
  kStrpSup = 0x1d, kData16 = 0x1e, kLineStrp = 0x1f, kRefSig8 = 0x20, kImplicitConst = 0x21, kLoclistx = 0x22,
  kRnglistx = 0x23, kRefSup8 = 0x24, kStrx1 = 0x25, kStrx2 = 0x26, kStrx3 = 0x27, kStrx4 = 0x28, kAddrx1 = 0x29,
  kAddrx2 = 0x2a, kAddrx3 = 0x2b, kAddrx4 = 0x2c, kGnuAddrIndex = 0x1f01, kGnuStrIndex = 0x1f02,
  kGnuRefAlt = 0x1f20, kGnuStrpAlt = 0x1f21,
};

constexpr uint8_t kUnitCompile = 1;
constexpr uint8_t kUnitPartial = 3;

constexpr uint8_t kRangeEnd = 0, kRangeBaseAddressx = 1, kRangeStartxEndx = 2, kRangeStartxLength = 3,
                  kRangeOffsetPair = 4, kRangeBaseAddress = 5, kRangeStartEnd = 6, kRangeStartLength = 7;

constexpr uint8_t kLineCopy = 1, kLineAdvancePc = 2, kLineAdvanceLine = 3, kLineSetFile = 4, kLineSetColumn = 5,
                  kLineConstAddPc = 8, kLineFixedAdvancePc = 9, kLineSetIsa = 12;
constexpr uint8_t kLineEndSequence = 1, kLineSetAddress = 2;
constexpr uint64_t kContentPath = 1, kContentDirectoryIndex = 2;
}  // namespace dw

static_assert(std::endian::native == std::endian::little);

// Little-endian reading within bounds: past the end it reads zeros and stays failed.
class Cursor {
 public:
  Cursor() = default;
  Cursor(const uint8_t* begin, const uint8_t* end) : at_(begin), end_(end) {}

  bool failed() const { return failed_; }
  bool atEnd() const { return at_ >= end_; }
  const uint8_t* position() const { return at_; }
  uint64_t left() const { return static_cast<uint64_t>(end_ - at_); }

  uint64_t Fixed(uint64_t bytes) {
    if (bytes > 8 || left() < bytes) return Fail();
    // The file and this machine are both little-endian; copies of a fixed size compile to plain loads.
    uint64_t value = 0;
    switch (bytes) {
      case 0: return 0;
      case 1: value = *at_; break;
      case 2: {
        uint16_t narrow = 0;
        std::memcpy(&narrow, at_, 2);
        value = narrow;
        break;
      }
      case 4: {
        uint32_t narrow = 0;
        std::memcpy(&narrow, at_, 4);
        value = narrow;
        break;
      }
      case 8: std::memcpy(&value, at_, 8); break;
      default: std::memcpy(&value, at_, bytes); break;
    }
    at_ += bytes;
    return value;
  }
  uint64_t U8() { return Fixed(1); }
  uint64_t U16() { return Fixed(2); }
  uint64_t U32() { return Fixed(4); }
  uint64_t Offset(bool dwarf64) { return Fixed(dwarf64 ? 8 : 4); }

  uint64_t Uleb() {
    uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (at_ >= end_) return Fail();
      const uint8_t byte = *at_++;
      if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
  }

  int64_t Sleb() {
    uint64_t value = 0;
    unsigned shift = 0;
    uint8_t byte = 0;
    do {
      if (at_ >= end_) return static_cast<int64_t>(Fail());
      byte = *at_++;
      if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      shift += 7;
    } while ((byte & 0x80) != 0);
    if (shift < 64 && (byte & 0x40) != 0) value |= ~uint64_t{0} << shift;
    return static_cast<int64_t>(value);
  }

  void Skip(uint64_t bytes) {
    if (left() < bytes) {
      Fail();
      return;
    }
    at_ += bytes;
  }

  std::string_view CString() {
    // An absent section has no bytes at all, not even a pointer to search.
    const void* nul = atEnd() ? nullptr : std::memchr(at_, 0, left());
    if (nul == nullptr) {
      Fail();
      return {};
    }
    const std::string_view text(reinterpret_cast<const char*>(at_), static_cast<const uint8_t*>(nul) - at_);
    at_ = static_cast<const uint8_t*>(nul) + 1;
    return text;
  }

  uint64_t Fail() {
    failed_ = true;
    at_ = end_;
    return 0;
  }

 private:
  const uint8_t* at_ = nullptr;
  const uint8_t* end_ = nullptr;
  bool failed_ = false;
};

struct Section {
  const uint8_t* data = nullptr;
  uint64_t size = 0;

  Cursor From(uint64_t offset) const {
    if (data == nullptr || offset > size) {
      Cursor failed;
      failed.Fail();
      return failed;
    }
    return Cursor(data + offset, data + size);
  }
  std::string_view StringAt(uint64_t offset) const { return From(offset).CString(); }
};

struct Sections {
  Section info, abbrev, line, str, lineStr, addr, strOffsets, rnglists, ranges;
};

// One attribute as read: numbers stay raw until the attribute says what they mean.
struct Value {
  bool present = false;
  uint64_t form = 0;
  uint64_t number = 0;
  std::string_view text;
};

// The attributes of one entry that this reader uses.
struct Entry {
  uint64_t tag = 0;
  bool hasChildren = false;
  Value sibling, name, stmtList, lowPc, highPc, compDir, ranges, callFile, callLine, strOffsetsBase, addrBase,
      rnglistsBase;

  void Clear() {
    for (Value* value : {&sibling, &name, &stmtList, &lowPc, &highPc, &compDir, &ranges, &callFile, &callLine,
                         &strOffsetsBase, &addrBase, &rnglistsBase}) {
      value->present = false;
    }
  }

  bool IsFunction() const {
    return tag == dw::kTagSubprogram || tag == dw::kTagInlinedSubroutine || tag == dw::kTagEntryPoint;
  }

  bool IsType() const {
    return tag == dw::kTagStructureType || tag == dw::kTagClassType || tag == dw::kTagUnionType ||
           tag == dw::kTagEnumerationType;
  }
};

struct Unit {
  const uint8_t* begin = nullptr;  // references within the unit count from its header
  const uint8_t* firstEntry = nullptr;
  const uint8_t* end = nullptr;
  uint64_t version = 0;
  uint64_t addressSize = 0;
  bool dwarf64 = false;
  uint64_t abbrevOffset = 0;
  // From the unit's own entry.
  uint64_t base = 0;
  uint64_t strOffsetsBase = 0;
  uint64_t addrBase = 0;
  uint64_t rnglistsBase = 0;
  bool hasLines = false;
  uint64_t lineOffset = 0;
  bool hasCompDir = false;
  std::string_view compDir;
  std::string_view name;
};

bool IsConstantForm(uint64_t form) {
  switch (form) {
    case dw::kData1: case dw::kData2: case dw::kData4: case dw::kData8: case dw::kUdata: case dw::kSdata:
    case dw::kImplicitConst:
      return true;
    default:
      return false;
  }
}

// A directory as a path joins it: the build's own directory, which the tables name ".", adds nothing.
std::string_view WrittenDirectory(std::string_view directory) {
  return directory == "." ? std::string_view() : directory;
}

// The forms of the entries of the line program's directory and file tables.
bool IsEntryTableForm(uint64_t form) {
  switch (form) {
    case dw::kString: case dw::kLineStrp: case dw::kStrp: case dw::kStrpSup: case dw::kStrx: case dw::kStrx1:
    case dw::kStrx2: case dw::kStrx3: case dw::kStrx4: case dw::kUdata: case dw::kData1: case dw::kData2:
    case dw::kData4: case dw::kData8: case dw::kData16: case dw::kBlock:
      return true;
    default:
      return false;
  }
}

bool ReadValue(Cursor& at, uint64_t form, int64_t implicitConst, const Unit& unit, Value& value, bool indirect) {
  value.present = true;
  value.form = form;
  switch (form) {
    case dw::kAddr: value.number = at.Fixed(unit.addressSize); break;
    case dw::kBlock2: at.Skip(at.U16()); break;
    case dw::kBlock4: at.Skip(at.U32()); break;
    case dw::kBlock: case dw::kExprloc: at.Skip(at.Uleb()); break;
    case dw::kBlock1: at.Skip(at.U8()); break;
    case dw::kData1: case dw::kRef1: case dw::kFlag: case dw::kStrx1: case dw::kAddrx1:
      value.number = at.Fixed(1);
      break;
    case dw::kData2: case dw::kRef2: case dw::kStrx2: case dw::kAddrx2: value.number = at.Fixed(2); break;
    case dw::kStrx3: case dw::kAddrx3: value.number = at.Fixed(3); break;
    case dw::kData4: case dw::kRef4: case dw::kRefSup4: case dw::kStrx4: case dw::kAddrx4:
      value.number = at.Fixed(4);
      break;
    case dw::kData8: case dw::kRef8: case dw::kRefSig8: case dw::kRefSup8: value.number = at.Fixed(8); break;
    case dw::kData16: at.Skip(16); break;
    case dw::kSdata: value.number = static_cast<uint64_t>(at.Sleb()); break;
    case dw::kUdata: case dw::kRefUdata: case dw::kStrx: case dw::kAddrx: case dw::kLoclistx: case dw::kRnglistx:
    case dw::kGnuAddrIndex: case dw::kGnuStrIndex:
      value.number = at.Uleb();
      break;
    case dw::kString: value.text = at.CString(); break;
    case dw::kStrp: case dw::kLineStrp: case dw::kSecOffset: case dw::kStrpSup: case dw::kGnuRefAlt:
    case dw::kGnuStrpAlt:
      value.number = at.Offset(unit.dwarf64);
      break;
    case dw::kRefAddr: value.number = unit.version <= 2 ? at.Fixed(unit.addressSize) : at.Offset(unit.dwarf64); break;
    case dw::kFlagPresent: value.number = 1; break;
    case dw::kImplicitConst: value.number = static_cast<uint64_t>(implicitConst); break;
    case dw::kIndirect: {
      const uint64_t actual = at.Uleb();
      if (indirect || actual == dw::kIndirect || actual == dw::kImplicitConst) return false;
      return ReadValue(at, actual, 0, unit, value, true);
    }
    default: return false;
  }
  return !at.failed();
}

// Where an attribute's value goes in an entry; none for the attributes this reader does not use.
Value Entry::*SlotOf(uint64_t attribute) {
  switch (attribute) {
    case dw::kAtSibling: return &Entry::sibling;
    case dw::kAtName: return &Entry::name;
    case dw::kAtStmtList: return &Entry::stmtList;
    case dw::kAtLowPc: return &Entry::lowPc;
    case dw::kAtHighPc: return &Entry::highPc;
    case dw::kAtCompDir: return &Entry::compDir;
    case dw::kAtRanges: return &Entry::ranges;
    case dw::kAtCallFile: return &Entry::callFile;
    case dw::kAtCallLine: return &Entry::callLine;
    case dw::kAtStrOffsetsBase: return &Entry::strOffsetsBase;
    case dw::kAtAddrBase: return &Entry::addrBase;
    case dw::kAtRnglistsBase: return &Entry::rnglistsBase;
    default: return nullptr;
  }
}

struct AttributeLayout {
  Value Entry::*slot;
  uint64_t form;
  int64_t implicitConst;
};

// An abbreviation decoded once per unit, so that reading an entry only reads its values.
struct Abbreviation {
  uint64_t tag = 0;  // 0 is no tag: no abbreviation under this code
  bool hasChildren = false;
  const AttributeLayout* attributes = nullptr;
  uint32_t attributeCount = 0;
};

// Decodes the declaration at `at` (past its code) into `attributes`; false when malformed or when it has more
// attributes than `capacity`.
bool DecodeAbbreviation(Cursor& at, Abbreviation& abbreviation, AttributeLayout* attributes, size_t capacity) {
  abbreviation.tag = at.Uleb();
  abbreviation.hasChildren = at.U8() != 0;
  abbreviation.attributes = attributes;
  abbreviation.attributeCount = 0;
  for (;;) {
    const uint64_t attribute = at.Uleb();
    const uint64_t form = at.Uleb();
    if (at.failed() || abbreviation.tag == 0) return false;
    if (attribute == 0 && form == 0) return true;
    const int64_t implicitConst = form == dw::kImplicitConst ? at.Sleb() : 0;
    if (abbreviation.attributeCount == capacity) return false;
    attributes[abbreviation.attributeCount++] = {SlotOf(attribute), form, implicitConst};
  }
}

bool ReadEntry(Cursor& at, const Abbreviation& abbreviation, const Unit& unit, Entry& entry) {
  entry.tag = abbreviation.tag;
  entry.hasChildren = abbreviation.hasChildren;
  entry.Clear();
  Value ignored;
  for (uint32_t i = 0; i < abbreviation.attributeCount; ++i) {
    const AttributeLayout& attribute = abbreviation.attributes[i];
    Value& value = attribute.slot != nullptr ? entry.*attribute.slot : ignored;
    if (!ReadValue(at, attribute.form, attribute.implicitConst, unit, value, false)) return false;
  }
  return true;
}

// One unit's abbreviations by code, decoded into the scratch space.
class Abbreviations {
 public:
  static constexpr uint64_t kIndexedCodes = 1 << 14;
  static constexpr size_t kMostAttributes = 1 << 17;
  struct Storage {
    Abbreviation byCode[kIndexedCodes];
    AttributeLayout attributes[kMostAttributes];
  };

  explicit Abbreviations(Storage& storage) : storage_(storage) {}

  // False when the table is malformed or larger than the storage: the unit's entries are then not read.
  bool Index(const Section& section, uint64_t offset) {
    std::fill(storage_.byCode, storage_.byCode + highest_ + 1, Abbreviation{});
    highest_ = 0;
    size_t used = 0;
    Cursor at = section.From(offset);
    for (;;) {
      const uint64_t code = at.Uleb();
      if (at.failed() || code >= kIndexedCodes) return false;
      if (code == 0) return true;
      Abbreviation decoded;
      if (!DecodeAbbreviation(at, decoded, storage_.attributes + used, kMostAttributes - used)) return false;
      used += decoded.attributeCount;
      if (storage_.byCode[code].tag == 0) storage_.byCode[code] = decoded;
      if (code > highest_) highest_ = code;
    }
  }

  const Abbreviation* Find(uint64_t code) const {
    if (code > highest_ || storage_.byCode[code].tag == 0) return nullptr;
    return &storage_.byCode[code];
  }

  // The declaration of `code` in the table at `offset`, decoded into `attributes`, without indexing the table.
  static bool Scan(const Section& section, uint64_t offset, uint64_t code, Abbreviation& abbreviation,
                   AttributeLayout* attributes, size_t capacity) {
    Cursor at = section.From(offset);
    for (;;) {
      const uint64_t found = at.Uleb();
      if (at.failed() || found == 0) return false;
      if (found == code) return DecodeAbbreviation(at, abbreviation, attributes, capacity);
      at.Uleb();
      at.U8();
      for (;;) {
        const uint64_t attribute = at.Uleb();
        const uint64_t form = at.Uleb();
        if (at.failed()) return false;
        if (attribute == 0 && form == 0) break;
        if (form == dw::kImplicitConst) at.Sleb();
      }
    }
  }

 private:
  Storage& storage_;
  uint64_t highest_ = 0;  // the scratch space starts zeroed
};

// The call of an inlined function: where, in the function around it, it was called.
struct InlinedCall {
  bool hasFile = false;
  uint64_t file = 0;
  uint64_t line = 0;
};

constexpr size_t kBatch = 64;
constexpr size_t kMostUnitAttributes = 64;
constexpr size_t kDeepestInlining = 64;
constexpr size_t kDeepestNesting = 1024;
constexpr size_t kMostRanges = 256;

// What the walk of a unit finds for one address.
struct AddressState {
  uint64_t address = 0;
  // The unit whose ranges hold the address most narrowly.
  const uint8_t* unit = nullptr;
  uint64_t unitWidth = 0;
  // The function entry whose range holds it most narrowly, and the calls from it outward.
  bool hasFunction = false;
  uint64_t functionWidth = 0;
  size_t calls = 0;
  InlinedCall call[kDeepestInlining];
  // The row of the line table for it: in the sequence that holds it, the last row at or below it.
  bool hasRow = false;
  uint64_t sequenceBegin = 0;
  uint64_t sequenceEnd = 0;
  uint64_t rowFile = 0;
  uint64_t rowLine = 0;
  // The row found so far in the sequence being run.
  bool hasCandidate = false;
  uint64_t candidateAddress = 0;
  uint64_t candidateFile = 0;
  uint64_t candidateLine = 0;
};

// An entry's address ranges, joined as the common readers of these tables join them, so that widths compare the
// same way: a range that starts where a held one ends, or ends where a held one starts, extends the first such
// one in search order (the first range held, then the others newest first). Empty ranges are left out.
class JoinedRanges {
 public:
  void Clear() { count_ = 0; }
  size_t size() const { return count_; }

  void Add(uint64_t begin, uint64_t end) {
    if (begin == end) return;
    for (size_t k = 0; k < count_; ++k) {
      const size_t i = k == 0 ? 0 : count_ - k;
      if (begin == end_[i]) {
        end_[i] = end;
        return;
      }
      if (end == begin_[i]) {
        begin_[i] = begin;
        return;
      }
    }
    if (count_ == kMostRanges) return;
    begin_[count_] = begin;
    end_[count_] = end;
    ++count_;
  }

  // The width of the narrowest range that holds `address`; false when none does.
  bool Narrowest(uint64_t address, uint64_t& width) const {
    bool found = false;
    for (size_t i = 0; i < count_; ++i) {
      if (address < begin_[i] || address >= end_[i]) continue;
      if (!found || end_[i] - begin_[i] < width) width = end_[i] - begin_[i];
      found = true;
    }
    return found;
  }

 private:
  size_t count_ = 0;
  uint64_t begin_[kMostRanges];
  uint64_t end_[kMostRanges];
};

// An entry that encloses the entries being read: whether it is a function and, if so, its call; and the depth of
// the nearest function at or around it, so that the functions around an entry are found without visiting every
// depth in between.
struct EnclosingFunction {
  bool isFunction = false;
  bool inlined = false;
  InlinedCall call;
  size_t nearestFunction = kNoFunction;

  static constexpr size_t kNoFunction = SIZE_MAX;
};

struct Scratch {
  Abbreviations::Storage abbreviations;
  AddressState states[kBatch];
  JoinedRanges ranges;
  EnclosingFunction enclosing[kDeepestNesting];
};

// A table of the line program's header: its entry formats and its entries.
struct EntryTable {
  const uint8_t* formats = nullptr;
  uint64_t formatCount = 0;
  const uint8_t* entries = nullptr;
  uint64_t count = 0;
};

struct LineHeader {
  uint64_t version = 0;
  bool dwarf64 = false;
  uint64_t minimumInstructionLength = 1;
  uint64_t maximumOperationsPerInstruction = 1;
  int64_t lineBase = 0;
  uint64_t lineRange = 0;
  uint64_t opcodeBase = 0;
  const uint8_t* standardOpcodeLengths = nullptr;
  EntryTable directories;
  EntryTable files;
  const uint8_t* program = nullptr;
  const uint8_t* end = nullptr;
};

class Resolver {
 public:
  Resolver(const Sections& sections, Scratch& scratch)
      : sections_(sections), scratch_(scratch), abbreviations_(scratch.abbreviations) {}

  // Resolves the batch's addresses in `pending`: first the unit of each, the one whose ranges hold it most
  // narrowly, then the addresses of each chosen unit together.
  void ResolveBatch(uint64_t pending, SourcePositionSink sink, void* data, size_t firstIndex) {
    ForEach(pending, [&](size_t i) { scratch_.states[i].unit = nullptr; });
    rangeEntriesLeft_ = sections_.rnglists.size + sections_.ranges.size;
    Cursor units = sections_.info.From(0);
    while (!units.atEnd()) {
      Unit unit;
      if (!NextUnit(units, unit)) break;
      if (!ReadUnitEntry(unit)) continue;
      CollectRanges(unitRanges_, unitLow_, unitHigh_, unit);
      ForEach(pending, [&](size_t i) {
        AddressState& state = scratch_.states[i];
        uint64_t width = 0;
        if (scratch_.ranges.Narrowest(state.address, width) && (state.unit == nullptr || width < state.unitWidth)) {
          state.unit = unit.begin;
          state.unitWidth = width;
        }
      });
    }
    while (pending != 0) {
      const uint8_t* chosen = scratch_.states[static_cast<size_t>(__builtin_ctzll(pending))].unit;
      uint64_t together = 0;
      ForEach(pending, [&](size_t i) {
        if (scratch_.states[i].unit == chosen) together |= Bit(i);
      });
      pending &= ~together;
      Cursor at(chosen, sections_.info.data + sections_.info.size);
      Unit unit;
      if (chosen == nullptr || !NextUnit(at, unit) || !ReadUnitEntry(unit)) continue;
      ForEach(together, [&](size_t i) {
        AddressState& state = scratch_.states[i];
        state.hasFunction = false;
        state.calls = 0;
        state.hasRow = false;
      });
      if (abbreviations_.Index(sections_.abbrev, unit.abbrevOffset)) WalkFunctions(unit, together);
      LineHeader header;
      const bool hasLines = unit.hasLines && ReadLineHeader(unit, header) && RunLineProgram(header, together);
      ForEach(together, [&](size_t i) { Report(unit, hasLines ? &header : nullptr, i, sink, data, firstIndex); });
    }
  }

 private:
  static uint64_t Bit(size_t i) { return uint64_t{1} << i; }

  template <class F>
  static void ForEach(uint64_t set, F each) {
    while (set != 0) {
      const size_t i = static_cast<size_t>(__builtin_ctzll(set));
      each(i);
      set &= set - 1;
    }
  }

  // Reads the header of the unit at `units` and moves past the unit; false when the section cannot be walked
  // further. A unit of a kind or version this reader does not know comes back without entries.
  bool NextUnit(Cursor& units, Unit& unit) const {
    unit.begin = units.position();
    uint64_t length = units.U32();
    if (length == 0xffffffff) {
      unit.dwarf64 = true;
      length = units.Fixed(8);
    } else if (length >= 0xfffffff0) {
      return false;
    }
    if (units.failed() || units.left() < length) return false;
    Cursor header(units.position(), units.position() + length);
    unit.end = units.position() + length;
    units.Skip(length);
    unit.version = header.U16();
    uint8_t kind = dw::kUnitCompile;
    if (unit.version == 5) {
      kind = static_cast<uint8_t>(header.U8());
      unit.addressSize = header.U8();
      unit.abbrevOffset = header.Offset(unit.dwarf64);
    } else if (unit.version >= 2 && unit.version <= 4) {
      unit.abbrevOffset = header.Offset(unit.dwarf64);
      unit.addressSize = header.U8();
    } else {
      header.Fail();
    }
    if (kind != dw::kUnitCompile && kind != dw::kUnitPartial) header.Fail();
    if (unit.addressSize != 4 && unit.addressSize != 8) header.Fail();
    unit.firstEntry = header.failed() ? nullptr : header.position();
    return true;
  }

  // Reads the unit's own entry: what its other entries and its line table need, and its address ranges.
  bool ReadUnitEntry(Unit& unit) {
    if (unit.firstEntry == nullptr) return false;
    Cursor at(unit.firstEntry, unit.end);
    Abbreviation declaration;
    AttributeLayout attributes[kMostUnitAttributes];
    const uint64_t code = at.Uleb();
    if (!Abbreviations::Scan(sections_.abbrev, unit.abbrevOffset, code, declaration, attributes,
                             kMostUnitAttributes)) {
      return false;
    }
    Entry entry;
    if (!ReadEntry(at, declaration, unit, entry)) return false;
    if (entry.tag != dw::kTagCompileUnit && entry.tag != dw::kTagPartialUnit) return false;
    unit.strOffsetsBase = entry.strOffsetsBase.number;
    unit.addrBase = entry.addrBase.number;
    unit.rnglistsBase = entry.rnglistsBase.number;
    if (entry.lowPc.present) AddressOf(entry.lowPc, unit, unit.base);
    unit.hasLines = entry.stmtList.present;
    unit.lineOffset = entry.stmtList.number;
    unit.hasCompDir = entry.compDir.present;
    unit.compDir = StringOf(entry.compDir, unit);
    unit.name = StringOf(entry.name, unit);
    unitRanges_ = entry.ranges;
    unitLow_ = entry.lowPc;
    unitHigh_ = entry.highPc;
    unitHasChildren_ = entry.hasChildren;
    childrenAt_ = at.position();
    return true;
  }

  bool AddressOf(const Value& value, const Unit& unit, uint64_t& address) const {
    switch (value.form) {
      case dw::kAddr:
        address = value.number;
        return true;
      case dw::kAddrx: case dw::kAddrx1: case dw::kAddrx2: case dw::kAddrx3: case dw::kAddrx4:
      case dw::kGnuAddrIndex:
        return IndexedAddress(value.number, unit, address);
      default:
        return false;
    }
  }

  bool IndexedAddress(uint64_t index, const Unit& unit, uint64_t& address) const {
    if (index > sections_.addr.size / unit.addressSize) return false;
    Cursor at = sections_.addr.From(unit.addrBase + index * unit.addressSize);
    address = at.Fixed(unit.addressSize);
    return !at.failed();
  }

  std::string_view StringOf(const Value& value, const Unit& unit) const {
    switch (value.form) {
      case dw::kString: return value.text;
      case dw::kStrp: return sections_.str.StringAt(value.number);
      case dw::kLineStrp: return sections_.lineStr.StringAt(value.number);
      case dw::kStrx: case dw::kStrx1: case dw::kStrx2: case dw::kStrx3: case dw::kStrx4: case dw::kGnuStrIndex: {
        const uint64_t width = unit.dwarf64 ? 8 : 4;
        if (value.number > sections_.strOffsets.size / width) return {};
        Cursor at = sections_.strOffsets.From(unit.strOffsetsBase + value.number * width);
        const uint64_t offset = at.Fixed(width);
        return at.failed() ? std::string_view() : sections_.str.StringAt(offset);
      }
      default: return {};
    }
  }

  // Calls `each(begin, end)` for each address range of an entry with `ranges` or `low`/`high` attributes;
  // stops and returns true as soon as it does.
  template <class F>
  bool ForEachRange(const Value& ranges, const Value& low, const Value& high, const Unit& unit, F each) {
    if (ranges.present) {
      return unit.version < 5 ? ForEachOldRange(ranges.number, unit, each) : ForEachListedRange(ranges, unit, each);
    }
    uint64_t begin = 0;
    uint64_t end = 0;
    if (!low.present || !high.present || !AddressOf(low, unit, begin)) return false;
    if (IsConstantForm(high.form)) {
      end = begin + high.number;
    } else if (!AddressOf(high, unit, end)) {
      return false;
    }
    return each(begin, end);
  }

  template <class F>
  bool ForEachListedRange(const Value& ranges, const Unit& unit, F each) {
    uint64_t offset = ranges.number;
    if (ranges.form == dw::kRnglistx) {
      const uint64_t width = unit.dwarf64 ? 8 : 4;
      if (ranges.number > sections_.rnglists.size / width) return false;
      Cursor table = sections_.rnglists.From(unit.rnglistsBase + ranges.number * width);
      offset = unit.rnglistsBase + table.Fixed(width);
      if (table.failed()) return false;
    } else if (ranges.form != dw::kSecOffset) {
      return false;
    }
    Cursor at = sections_.rnglists.From(offset);
    uint64_t base = unit.base;
    while (!at.failed() && TakeRangeEntry()) {
      uint64_t begin = 0;
      uint64_t end = 0;
      switch (at.U8()) {
        case dw::kRangeEnd:
          return false;
        case dw::kRangeBaseAddressx:
          if (!IndexedAddress(at.Uleb(), unit, base)) return false;
          continue;
        case dw::kRangeStartxEndx:
          if (!IndexedAddress(at.Uleb(), unit, begin) || !IndexedAddress(at.Uleb(), unit, end)) return false;
          break;
        case dw::kRangeStartxLength:
          if (!IndexedAddress(at.Uleb(), unit, begin)) return false;
          end = begin + at.Uleb();
          break;
        case dw::kRangeOffsetPair:
          begin = base + at.Uleb();
          end = base + at.Uleb();
          break;
        case dw::kRangeBaseAddress:
          base = at.Fixed(unit.addressSize);
          continue;
        case dw::kRangeStartEnd:
          begin = at.Fixed(unit.addressSize);
          end = at.Fixed(unit.addressSize);
          break;
        case dw::kRangeStartLength:
          begin = at.Fixed(unit.addressSize);
          end = begin + at.Uleb();
          break;
        default:
          return false;
      }
      if (!at.failed() && each(begin, end)) return true;
    }
    return false;
  }

  template <class F>
  bool ForEachOldRange(uint64_t offset, const Unit& unit, F each) {
    const uint64_t largest = unit.addressSize == 8 ? ~uint64_t{0} : 0xffffffffu;
    Cursor at = sections_.ranges.From(offset);
    uint64_t base = unit.base;
    while (!at.failed() && TakeRangeEntry()) {
      const uint64_t begin = at.Fixed(unit.addressSize);
      const uint64_t end = at.Fixed(unit.addressSize);
      if (at.failed() || (begin == 0 && end == 0)) return false;
      if (begin == largest) {
        base = end;
      } else if (each(base + begin, base + end)) {
        return true;
      }
    }
    return false;
  }

  // A batch reads at most as many entries of range lists as the range sections have bytes: lists that no two
  // entries share, as compilers write them, are each read once a batch (a unit's in the walk of the units, a
  // function's in the walk of its unit), each entry from bytes of its own. Lists shared by many entries would
  // otherwise make the reading grow with the square of the sections.
  bool TakeRangeEntry() {
    if (rangeEntriesLeft_ == 0) return false;
    --rangeEntriesLeft_;
    return true;
  }

  // Gathers the ranges of an entry with `ranges` or `low`/`high` attributes into the scratch's joined ranges.
  void CollectRanges(const Value& ranges, const Value& low, const Value& high, const Unit& unit) {
    JoinedRanges& joined = scratch_.ranges;
    joined.Clear();
    ForEachRange(ranges, low, high, unit, [&](uint64_t begin, uint64_t end) {
      joined.Add(begin, end);
      return false;
    });
  }

  // Reads the entry at `at`; false at the end of a list of children or on malformed data.
  bool ReadEntryAt(Cursor& at, const Unit& unit, Entry& entry, bool& endOfChildren) const {
    const uint64_t code = at.Uleb();
    endOfChildren = code == 0;
    if (at.failed() || endOfChildren) return false;
    const Abbreviation* declaration = abbreviations_.Find(code);
    return declaration != nullptr && ReadEntry(at, *declaration, unit, entry);
  }

  // For each address, the function entry of the unit whose range holds it most narrowly (of equally narrow ones
  // the later, which is nested deeper) and, when that function was inlined, the calls from it outward through the
  // functions around it, up to the first one that was not inlined. Functions nest in other functions (a lambda's
  // body) and in entries that are not functions, so the unit's entries are read through, but for the members of
  // types declared outside any function: those hold declarations, the code is described where it was defined,
  // and they are most of a unit's entries.
  void WalkFunctions(const Unit& unit, uint64_t addresses) {
    if (!unitHasChildren_) return;
    Cursor at(childrenAt_, unit.end);
    size_t depth = 0;  // entries open around the one read next
    size_t functionsOpen = 0;
    Entry entry;
    for (;;) {
      bool endOfChildren = false;
      if (!ReadEntryAt(at, unit, entry, endOfChildren)) {
        if (!endOfChildren || depth == 0) return;
        if (scratch_.enclosing[--depth].isFunction) --functionsOpen;
        continue;
      }
      if (entry.IsFunction()) ConsiderFunction(entry, unit, depth, addresses);
      if (!entry.hasChildren) continue;
      if (functionsOpen == 0 && entry.IsType() && SkipToSibling(at, entry, unit)) continue;
      if (depth == kDeepestNesting) return;
      if (entry.IsFunction()) ++functionsOpen;
      EnclosingFunction& enclosing = scratch_.enclosing[depth];
      enclosing.isFunction = entry.IsFunction();
      enclosing.inlined = entry.tag == dw::kTagInlinedSubroutine;
      enclosing.call = CallOf(entry);
      enclosing.nearestFunction = enclosing.isFunction ? depth : NearestFunctionAround(depth);
      ++depth;
    }
  }

  // Moves past the children of the entry just read, to its sibling; false when the entry does not say where that
  // is, or says it is not ahead.
  bool SkipToSibling(Cursor& at, const Entry& entry, const Unit& unit) const {
    if (!entry.sibling.present) return false;
    uint64_t offset = entry.sibling.number;
    const uint8_t* from = unit.begin;
    switch (entry.sibling.form) {
      case dw::kRef1: case dw::kRef2: case dw::kRef4: case dw::kRef8: case dw::kRefUdata: break;
      case dw::kRefAddr: from = sections_.info.data; break;
      default: return false;
    }
    if (offset > static_cast<uint64_t>(unit.end - from) || from + offset <= at.position()) return false;
    at = Cursor(from + offset, unit.end);
    return true;
  }

  // The depth of the nearest function enclosing an entry read at `depth`.
  size_t NearestFunctionAround(size_t depth) const {
    return depth == 0 ? EnclosingFunction::kNoFunction : scratch_.enclosing[depth - 1].nearestFunction;
  }

  static InlinedCall CallOf(const Entry& entry) {
    return {entry.callFile.present, entry.callFile.number, entry.callLine.number};
  }

  void ConsiderFunction(const Entry& entry, const Unit& unit, size_t depth, uint64_t addresses) {
    CollectRanges(entry.ranges, entry.lowPc, entry.highPc, unit);
    if (scratch_.ranges.size() == 0) return;
    ForEach(addresses, [&](size_t i) {
      AddressState& state = scratch_.states[i];
      uint64_t width = 0;
      if (!scratch_.ranges.Narrowest(state.address, width)) return;
      if (state.hasFunction && width > state.functionWidth) return;
      state.hasFunction = true;
      state.functionWidth = width;
      state.calls = 0;
      // An inlined function's call is known once the function it was inlined into is.
      bool inlined = entry.tag == dw::kTagInlinedSubroutine;
      InlinedCall call = CallOf(entry);
      for (size_t level = NearestFunctionAround(depth);
           inlined && level != EnclosingFunction::kNoFunction && state.calls < kDeepestInlining;
           level = NearestFunctionAround(level)) {
        const EnclosingFunction& around = scratch_.enclosing[level];
        state.call[state.calls++] = call;
        inlined = around.inlined;
        call = around.call;
      }
    });
  }

  // Reads a table of the line program's header. Its entries' forms must be those such tables use, each of which
  // takes at least one byte, so that no count, however large, makes the reading outlast the bytes.
  bool ReadEntryTable(Cursor& at, const Unit& unit, EntryTable& table) const {
    table.formatCount = at.U8();
    table.formats = at.position();
    for (uint64_t i = 0; i < table.formatCount; ++i) {
      at.Uleb();
      if (!IsEntryTableForm(at.Uleb())) return false;
    }
    table.count = at.Uleb();
    table.entries = at.position();
    if (at.failed() || (table.formatCount == 0 && table.count != 0) || table.count > at.left()) return false;
    for (uint64_t i = 0; i < table.count && !at.failed(); ++i) {
      Cursor formats(table.formats, table.entries);
      for (uint64_t f = 0; f < table.formatCount; ++f) {
        formats.Uleb();
        Value ignored;
        if (!ReadValue(at, formats.Uleb(), 0, unit, ignored, false)) return false;
      }
    }
    return !at.failed();
  }

  bool ReadLineHeader(const Unit& unit, LineHeader& header) const {
    Cursor at = sections_.line.From(unit.lineOffset);
    uint64_t length = at.U32();
    bool dwarf64 = false;
    if (length == 0xffffffff) {
      dwarf64 = true;
      length = at.Fixed(8);
    }
    if (at.failed() || length > at.left()) return false;
    header.end = at.position() + length;
    at = Cursor(at.position(), header.end);
    header.version = at.U16();
    header.dwarf64 = dwarf64;
    if (header.version < 2 || header.version > 5) return false;
    if (header.version >= 5) {
      at.U8();  // address size
      at.U8();  // segment selector size
    }
    const uint64_t headerLength = at.Offset(dwarf64);
    if (headerLength > at.left()) return false;
    header.program = at.position() + headerLength;
    header.minimumInstructionLength = at.U8();
    if (header.version >= 4) header.maximumOperationsPerInstruction = at.U8();
    at.U8();  // default is_stmt
    header.lineBase = static_cast<int8_t>(at.U8());
    header.lineRange = at.U8();
    header.opcodeBase = at.U8();
    header.standardOpcodeLengths = at.position();
    if (header.opcodeBase > 0) at.Skip(header.opcodeBase - 1);
    if (at.failed() || header.lineRange == 0 || header.opcodeBase == 0) return false;
    // A unit of another version than the reader's unit still reads its strings through the unit.
    Unit lineUnit = unit;
    lineUnit.dwarf64 = dwarf64;
    if (header.version >= 5) {
      return ReadEntryTable(at, lineUnit, header.directories) && ReadEntryTable(at, lineUnit, header.files);
    }
    header.directories.entries = at.position();
    while (!at.failed() && !at.CString().empty()) ++header.directories.count;
    header.files.entries = at.position();
    while (!at.failed() && !at.CString().empty()) {
      at.Uleb();
      at.Uleb();
      at.Uleb();
      ++header.files.count;
    }
    return !at.failed();
  }

  // The path and directory index of entry `index` of a version 5 table.
  bool TableEntry(const EntryTable& table, const LineHeader& header, const Unit& unit, uint64_t index,
                  std::string_view& path, uint64_t& directory) const {
    if (index >= table.count) return false;
    Unit lineUnit = unit;
    lineUnit.dwarf64 = header.dwarf64;
    Cursor at(table.entries, header.end);
    bool hasPath = false;
    for (uint64_t i = 0; i <= index; ++i) {
      Cursor formats(table.formats, table.entries);
      for (uint64_t f = 0; f < table.formatCount; ++f) {
        const uint64_t content = formats.Uleb();
        Value value;
        if (!ReadValue(at, formats.Uleb(), 0, lineUnit, value, false)) return false;
        if (i != index) continue;
        if (content == dw::kContentPath) {
          path = StringOf(value, unit);
          hasPath = true;
        } else if (content == dw::kContentDirectoryIndex) {
          directory = value.number;
        }
      }
    }
    return hasPath;
  }

  // File `index` of the line table, as the line table's own numbering has it: in the older versions 0 is the
  // unit's own name and directory 0 its compilation directory.
  bool FileOf(const LineHeader& header, const Unit& unit, uint64_t index, SourceFile& file) const {
    std::string_view name;
    std::string_view directory;
    bool hasDirectory = false;
    if (header.version >= 5) {
      uint64_t directoryIndex = UINT64_MAX;
      if (!TableEntry(header.files, header, unit, index, name, directoryIndex)) return false;
      uint64_t ignored = 0;
      if (directoryIndex != UINT64_MAX) {
        if (!TableEntry(header.directories, header, unit, directoryIndex, directory, ignored)) return false;
        hasDirectory = true;
      }
    } else if (index == 0) {
      name = unit.name;
    } else {
      Cursor at(header.files.entries, header.end);
      uint64_t directoryIndex = 0;
      for (uint64_t i = 1; i <= index; ++i) {
        name = at.CString();
        directoryIndex = at.Uleb();
        at.Uleb();
        at.Uleb();
        if (at.failed() || name.empty()) return false;
      }
      if (directoryIndex == 0) {
        directory = unit.compDir;
        hasDirectory = unit.hasCompDir;
      } else {
        if (directoryIndex > header.directories.count) return false;
        Cursor dirs(header.directories.entries, header.end);
        for (uint64_t i = 1; i <= directoryIndex; ++i) directory = dirs.CString();
        hasDirectory = !dirs.failed();
      }
    }
    file.name = name;
    file.directory = hasDirectory && !name.starts_with('/') ? WrittenDirectory(directory) : std::string_view();
    return true;
  }

  // Runs the line program. For each address, the sequence that holds it (from its first row up to, not
  // including, its end) is taken, the one starting lowest where sequences overlap (then the longer, then the
  // later), and in it the last row at or below the address (the later one where rows share an address). Line
  // numbers are unsigned and wrap, as the tables' arithmetic does.
  bool RunLineProgram(const LineHeader& header, uint64_t addresses) {
    Cursor at(header.program, header.end);
    uint64_t address = 0;
    uint64_t opIndex = 0;
    uint64_t file = 1;
    uint64_t line = 1;
    bool inSequence = false;
    uint64_t sequenceBegin = 0;
    auto advance = [&](uint64_t operations) {
      if (header.maximumOperationsPerInstruction <= 1) {
        address += header.minimumInstructionLength * operations;
      } else {
        address += header.minimumInstructionLength * ((opIndex + operations) / header.maximumOperationsPerInstruction);
        opIndex = (opIndex + operations) % header.maximumOperationsPerInstruction;
      }
    };
    auto row = [&] {
      if (!inSequence) {
        inSequence = true;
        sequenceBegin = address;
      }
      ForEach(addresses, [&](size_t i) {
        AddressState& state = scratch_.states[i];
        if (address > state.address || (state.hasCandidate && address < state.candidateAddress)) return;
        state.hasCandidate = true;
        state.candidateAddress = address;
        state.candidateFile = file;
        state.candidateLine = line;
      });
    };
    auto endSequence = [&] {
      ForEach(addresses, [&](size_t i) {
        AddressState& state = scratch_.states[i];
        const bool holds =
            inSequence && state.hasCandidate && sequenceBegin <= state.address && state.address < address;
        const bool better = !state.hasRow || sequenceBegin < state.sequenceBegin ||
                            (sequenceBegin == state.sequenceBegin && address >= state.sequenceEnd);
        if (holds && better) {
          state.hasRow = true;
          state.sequenceBegin = sequenceBegin;
          state.sequenceEnd = address;
          state.rowFile = state.candidateFile;
          state.rowLine = state.candidateLine;
        }
        state.hasCandidate = false;
      });
      inSequence = false;
      address = 0;
      opIndex = 0;
      file = 1;
      line = 1;
    };
    ForEach(addresses, [&](size_t i) { scratch_.states[i].hasCandidate = false; });
    while (!at.atEnd()) {
      const uint64_t opcode = at.U8();
      if (opcode >= header.opcodeBase) {
        const uint64_t adjusted = opcode - header.opcodeBase;
        advance(adjusted / header.lineRange);
        line += static_cast<uint64_t>(header.lineBase) + adjusted % header.lineRange;
        row();
        continue;
      }
      switch (opcode) {
        case 0: {
          const uint64_t length = at.Uleb();
          if (length == 0 || length > at.left()) return false;
          Cursor extended(at.position(), at.position() + length);
          at.Skip(length);
          const uint64_t sub = extended.U8();
          if (sub == dw::kLineEndSequence) {
            endSequence();
          } else if (sub == dw::kLineSetAddress) {
            address = extended.Fixed(length - 1);
            opIndex = 0;
          }
          break;
        }
        case dw::kLineCopy: row(); break;
        case dw::kLineAdvancePc: advance(at.Uleb()); break;
        case dw::kLineAdvanceLine: line += static_cast<uint64_t>(at.Sleb()); break;
        case dw::kLineSetFile: file = at.Uleb(); break;
        case dw::kLineSetColumn: at.Uleb(); break;
        case dw::kLineConstAddPc: advance((255 - header.opcodeBase) / header.lineRange); break;
        case dw::kLineFixedAdvancePc:
          address += at.U16();
          opIndex = 0;
          break;
        case dw::kLineSetIsa: at.Uleb(); break;
        default:
          for (uint64_t i = 0; i < header.standardOpcodeLengths[opcode - 1]; ++i) at.Uleb();
          break;
      }
      if (at.failed()) return false;
    }
    return true;
  }

  // The row's position, then the call of each inlined function from the innermost outward. Without a row the
  // unit's own file stands for the position, at line 0.
  void Report(const Unit& unit, const LineHeader* header, size_t i, SourcePositionSink sink, void* data,
              size_t firstIndex) const {
    const AddressState& state = scratch_.states[i];
    SourceFile file;
    if (header != nullptr && state.hasRow && FileOf(*header, unit, state.rowFile, file)) {
      sink(data, firstIndex + i, file, state.rowLine);
    } else if (header == nullptr || !state.hasRow) {
      file.name = unit.name;
      if (unit.hasCompDir && !unit.name.starts_with('/')) file.directory = WrittenDirectory(unit.compDir);
      sink(data, firstIndex + i, file, 0);
    }
    if (header == nullptr) return;
    for (size_t call = 0; call < state.calls; ++call) {
      const InlinedCall& inlined = state.call[call];
      if (inlined.hasFile && FileOf(*header, unit, inlined.file, file)) {
        sink(data, firstIndex + i, file, inlined.line);
      }
    }
  }

  const Sections& sections_;
  Scratch& scratch_;
  Abbreviations abbreviations_;
  Value unitRanges_, unitLow_, unitHigh_;
  bool unitHasChildren_ = false;
  const uint8_t* childrenAt_ = nullptr;
  uint64_t rangeEntriesLeft_ = 0;
};

// A little-endian 64-bit ELF image whose tables of section and program headers lie within its `size` bytes.
bool IsReadableElfImage(const uint8_t* image, size_t size) {
  if (size < sizeof(Elf64_Ehdr)) return false;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image);
  return std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 && header->e_ident[EI_CLASS] == ELFCLASS64 &&
         header->e_ident[EI_DATA] == ELFDATA2LSB && header->e_shentsize == sizeof(Elf64_Shdr) &&
         header->e_phentsize == sizeof(Elf64_Phdr) && header->e_shoff <= size &&
         header->e_shnum <= (size - header->e_shoff) / sizeof(Elf64_Shdr) && header->e_phoff <= size &&
         header->e_phnum <= (size - header->e_phoff) / sizeof(Elf64_Phdr) && header->e_shstrndx < header->e_shnum &&
         // The headers are read in place.
         header->e_shoff % alignof(Elf64_Shdr) == 0 && header->e_phoff % alignof(Elf64_Phdr) == 0;
}

}  // namespace

ProgramDebugInfo::~ProgramDebugInfo() {
  if (mapped_) ::munmap(const_cast<uint8_t*>(image_), size_);
}

bool ProgramDebugInfo::Open(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || status.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) return false;
  const auto size = static_cast<size_t>(status.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return false;
  if (!Open(static_cast<const uint8_t*>(mapped), size)) {
    ::munmap(mapped, size);
    return false;
  }
  mapped_ = true;
  return true;
}

bool ProgramDebugInfo::Open(const uint8_t* image, size_t size) {
  if (!IsReadableElfImage(image, size)) return false;
  image_ = image;
  size_ = size;
  return true;
}

void ProgramDebugInfo::Resolve(const uint64_t* addresses, size_t count, SourcePositionSink sink, void* data) const {
  if (image_ == nullptr || count == 0) return;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image_);
  const auto* sectionHeaders = reinterpret_cast<const Elf64_Shdr*>(image_ + header->e_shoff);
  const auto* programHeaders = reinterpret_cast<const Elf64_Phdr*>(image_ + header->e_phoff);
  auto sectionOf = [&](const Elf64_Shdr& shdr) {
    Section section;
    if (shdr.sh_type != SHT_NOBITS && (shdr.sh_flags & SHF_COMPRESSED) == 0 && shdr.sh_offset <= size_ &&
        shdr.sh_size <= size_ - shdr.sh_offset) {
      section.data = image_ + shdr.sh_offset;
      section.size = shdr.sh_size;
    }
    return section;
  };
  const Section names = sectionOf(sectionHeaders[header->e_shstrndx]);
  Sections sections;
  const struct {
    const char* name;
    Section* section;
  } wanted[] = {{".debug_info", &sections.info},         {".debug_abbrev", &sections.abbrev},
                {".debug_line", &sections.line},         {".debug_str", &sections.str},
                {".debug_line_str", &sections.lineStr},  {".debug_addr", &sections.addr},
                {".debug_str_offsets", &sections.strOffsets}, {".debug_rnglists", &sections.rnglists},
                {".debug_ranges", &sections.ranges}};
  for (size_t s = 0; s < header->e_shnum; ++s) {
    const std::string_view name = names.StringAt(sectionHeaders[s].sh_name);
    for (const auto& w : wanted) {
      if (name == w.name) *w.section = sectionOf(sectionHeaders[s]);
    }
  }
  if (sections.info.data == nullptr || sections.abbrev.data == nullptr) return;

  auto isCode = [&](uint64_t address) {
    for (size_t p = 0; p < header->e_phnum; ++p) {
      const Elf64_Phdr& segment = programHeaders[p];
      if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0 && segment.p_vaddr <= address &&
          address - segment.p_vaddr < segment.p_memsz) {
        return true;
      }
    }
    return false;
  };

  void* mapped = ::mmap(nullptr, sizeof(Scratch), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return;
  auto* scratch = static_cast<Scratch*>(mapped);
  Resolver resolver(sections, *scratch);
  for (size_t first = 0; first < count; first += kBatch) {
    const size_t batch = count - first < kBatch ? count - first : kBatch;
    uint64_t pending = 0;
    for (size_t i = 0; i < batch; ++i) {
      scratch->states[i].address = addresses[first + i];
      if (isCode(addresses[first + i])) pending |= uint64_t{1} << i;
    }
    resolver.ResolveBatch(pending, sink, data, first);
  }
  ::munmap(mapped, sizeof(Scratch));
}

}  // namespace vantrel
