// Windows PE programs (PE32 and PE32+, i386 and x86-64; EFI applications
// too): the executable sections at their addresses relative to the image
// base, procedure starts from the entry point, the export table, the
// COFF symbol table and the x86-64 function table, the names of the
// import address table's slots for the comments of calls through them,
// and the loaded data sections for what operands point at. The code is
// found by following the flow; bytes of a section that nothing reaches
// are data.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "maker/decoder.h"
#include "maker/formats/formats.h"
#include "maker/formats/le_bytes.h"

namespace maker {

namespace {

constexpr std::uint16_t kMachineI386 = 0x014C;
constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kMagicPe32 = 0x010B;
constexpr std::uint16_t kMagicPe32Plus = 0x020B;
constexpr std::uint32_t kScnCode = 0x00000020;
constexpr std::uint32_t kScnExecute = 0x20000000;
constexpr std::uint32_t kScnDiscardable = 0x02000000;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kCoffHeaderSize = 20;
// Data directories used here.
constexpr std::size_t kDirExport = 0;
constexpr std::size_t kDirImport = 1;
constexpr std::size_t kDirException = 3;
constexpr std::size_t kDirBaseReloc = 5;
// Base relocation kinds that fix up a whole pointer.
constexpr unsigned kRelHighLow = 3;
constexpr unsigned kRelDir64 = 10;
// Bounds on what a hostile header can make the reader walk through.
constexpr std::size_t kMaxImportDescriptors = 1 << 16;
constexpr std::size_t kMaxNameLength = 1024;
constexpr std::size_t kMaxImports = 1 << 20;
// Sections of one address range that a read looks through.
constexpr int kOverlapsAsked = 8;
// COFF symbol table records, and the storage classes and the type read here.
constexpr std::size_t kSymbolSize = 18;
constexpr std::uint8_t kClassExternal = 2;
constexpr std::uint8_t kClassStatic = 3;
constexpr std::uint8_t kClassLabel = 6;
constexpr unsigned kTypeFunction = 2;  // the derived type in bits 4 and 5

struct Section {
  std::string name;
  std::uint32_t rva = 0;
  std::uint32_t virtual_size = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;
  std::uint32_t flags = 0;
  // Bytes of the section that the file holds and that are loaded.
  std::uint64_t FileBytes() const {
    return virtual_size == 0 ? raw_size : std::min(virtual_size, raw_size);
  }
};

struct Directory {
  std::uint32_t rva = 0;
  std::uint32_t size = 0;
};

// The named procedure starts given so far, one bit a byte of code: the
// first name given to an address is the one the listing shows, so a
// later one is not kept at all (a file may name one address a million
// times over, by its exports and its symbols).
class NamedStarts {
 public:
  explicit NamedStarts(const Image& image) : named_(image.regions.size()) {
    for (std::size_t i = 0; i < named_.size(); ++i) named_[i].resize(image.regions[i].bytes.size());
  }
  // Adds the start at rva (inside a region of image) with its name, unless
  // an earlier one named it.
  void Add(Image& image, std::uint64_t rva, std::string name) {
    const CodeRegion* r = RegionOf(image.regions, rva);
    auto bit = named_[static_cast<std::size_t>(r - image.regions.data())][rva - r->addr];
    if (bit) return;
    bit = true;
    image.procs.push_back(ProcStart{rva, 0, std::move(name), 0});
  }

 private:
  std::vector<std::vector<bool>> named_;
};

// A function exported by its ordinal alone: its address and the number.
struct OrdinalExport {
  std::uint32_t rva;
  std::uint32_t ordinal;
};

// The parsed headers, and reads of the loaded image by RVA that never
// leave the file.
class PeReader {
 public:
  PeReader(std::span<const std::uint8_t> file, const std::shared_ptr<const MappedFile>& mapped)
      : file_(file), in_(file), mapped_(mapped) {}

  void ReadHeaders();
  Image Build();

 private:
  // File offset of count bytes at rva, when they lie in the file bytes of
  // one section (or in the headers).
  std::optional<std::uint64_t> Offset(std::uint64_t rva, std::uint64_t count) const;
  std::uint32_t U32At(std::uint64_t rva, const char* what) const;
  std::uint64_t PtrAt(std::uint64_t rva, const char* what) const;
  // A NUL-terminated name at rva; nullopt when it leaves its section.
  std::optional<std::string> NameAt(std::uint64_t rva) const;

  // Named exports go to image.procs at once; those known by their
  // ordinal alone are returned, to be added after the symbols' names.
  std::vector<OrdinalExport> AddExports(Image& image, NamedStarts& named) const;
  void AddSymbols(Image& image, NamedStarts& named) const;
  void AddDataRegions(Image& image) const;
  void AddImports(Image& image) const;
  void AddFunctionTable(Image& image) const;
  void AddPointerTargets(Image& image) const;
  bool InRegion(const Image& image, std::uint64_t rva) const;

  std::span<const std::uint8_t> file_;
  LeBytes in_;
  const std::shared_ptr<const MappedFile>& mapped_;  // the file mapped, or null
  bool plus_ = false;
  std::uint16_t machine_ = 0;
  std::uint16_t subsystem_ = 0;
  std::uint32_t entry_ = 0;
  std::uint64_t image_base_ = 0;
  std::uint32_t header_size_ = 0;
  std::vector<Directory> dirs_;
  std::vector<Section> sections_;
  std::uint32_t symbol_table_ = 0;
  std::vector<std::size_t> by_rva_;       // indexes of sections_, by address
  mutable std::size_t last_section_ = 0;  // where Offset found the last read
  std::uint32_t symbol_count_ = 0;
  std::vector<std::string> cut_notes_;  // sections the file holds only in part
};

std::optional<std::uint64_t> PeReader::Offset(std::uint64_t rva, std::uint64_t count) const {
  const auto holds = [&](const Section& s) {
    return rva >= s.rva && rva - s.rva < s.FileBytes() && count <= s.FileBytes() - (rva - s.rva);
  };
  // Reads come in runs through one section (a name, a table): the section
  // of the last read is asked first. Otherwise the sections starting at or
  // below rva are asked, nearest first, by binary search: a file of many
  // sections is never walked through for every read. Sections of a sound
  // file do not overlap, so the nearest is the one; for overlapping ones
  // a few more are asked, and the rest of the bytes count as not loaded.
  if (last_section_ < sections_.size() && holds(sections_[last_section_])) {
    return sections_[last_section_].raw_offset + (rva - sections_[last_section_].rva);
  }
  auto it = std::upper_bound(by_rva_.begin(), by_rva_.end(), rva,
                             [&](std::uint64_t a, std::size_t i) { return a < sections_[i].rva; });
  for (int asked = 0; it != by_rva_.begin() && asked < kOverlapsAsked; ++asked) {
    const std::size_t i = *--it;
    if (holds(sections_[i])) {
      last_section_ = i;
      return sections_[i].raw_offset + (rva - sections_[i].rva);
    }
  }
  if (rva < header_size_ && count <= header_size_ - rva && in_.Fits(rva, count)) return rva;
  return std::nullopt;
}

std::uint32_t PeReader::U32At(std::uint64_t rva, const char* what) const {
  const auto at = Offset(rva, 4);
  if (!at) throw FormatError(std::string(what) + " outside the file");
  return in_.U32(*at, what);
}

std::uint64_t PeReader::PtrAt(std::uint64_t rva, const char* what) const {
  if (!plus_) return U32At(rva, what);
  const auto at = Offset(rva, 8);
  if (!at) throw FormatError(std::string(what) + " outside the file");
  return in_.U64(*at, what);
}

std::optional<std::string> PeReader::NameAt(std::uint64_t rva) const {
  std::string name;
  for (std::size_t i = 0; i < kMaxNameLength; ++i) {
    const auto at = Offset(rva + i, 1);
    if (!at) return std::nullopt;
    const std::uint8_t c = in_.Slice(*at, 1, "name")[0];
    if (c == 0) return name;
    name.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  return name;
}

void PeReader::ReadHeaders() {
  if (!in_.Fits(0, 2) || in_.U16(0, "MZ signature") != 0x5A4D) throw FormatError("not a PE file (no MZ signature)");
  if (!in_.Fits(0, 0x40)) throw FormatError("truncated MZ header of a PE file");
  const std::uint32_t pe = in_.U32(0x3C, "PE header offset");
  if (!in_.Fits(pe, 4 + kCoffHeaderSize)) throw FormatError("PE header past the end of the file");
  if (in_.U32(pe, "PE signature") != 0x00004550) throw FormatError("no PE signature");
  const std::uint64_t coff = pe + 4;
  machine_ = in_.U16(coff, "COFF header");
  const unsigned section_count = in_.U16(coff + 2, "COFF header");
  const unsigned optional_size = in_.U16(coff + 16, "COFF header");
  symbol_table_ = in_.U32(coff + 8, "COFF header");
  symbol_count_ = in_.U32(coff + 12, "COFF header");
  if (machine_ != kMachineI386 && machine_ != kMachineAmd64) {
    throw FormatError("PE machine 0x" + HexText(machine_) + " is not x86 or x86-64");
  }
  const std::uint64_t opt = coff + kCoffHeaderSize;
  if (!in_.Fits(opt, optional_size)) throw FormatError("optional header past the end of the file");
  if (optional_size < 2) throw FormatError("PE file without an optional header");
  const std::uint16_t magic = in_.U16(opt, "optional header");
  if (magic != kMagicPe32 && magic != kMagicPe32Plus) {
    throw FormatError("unknown optional header magic 0x" + HexText(magic));
  }
  plus_ = magic == kMagicPe32Plus;
  if (plus_ != (machine_ == kMachineAmd64)) {
    throw FormatError(std::string(plus_ ? "PE32+" : "PE32") + " header for a " +
                      (machine_ == kMachineAmd64 ? "x86-64" : "i386") + " machine");
  }
  const std::uint64_t dir_count_at = plus_ ? 108 : 92;
  if (optional_size < dir_count_at + 4) throw FormatError("optional header too short");
  entry_ = in_.U32(opt + 16, "optional header");
  image_base_ = plus_ ? in_.U64(opt + 24, "optional header") : in_.U32(opt + 28, "optional header");
  header_size_ = in_.U32(opt + 60, "optional header");
  subsystem_ = in_.U16(opt + 68, "optional header");
  const std::uint32_t dir_count = in_.U32(opt + dir_count_at, "optional header");
  const std::uint64_t dir_room = (optional_size - dir_count_at - 4) / 8;
  if (dir_count > dir_room) throw FormatError("data directories past the end of the optional header");
  for (std::uint32_t i = 0; i < dir_count && i < 16; ++i) {
    const std::uint64_t at = opt + dir_count_at + 4 + static_cast<std::uint64_t>(i) * 8;
    dirs_.push_back({in_.U32(at, "data directory"), in_.U32(at + 4, "data directory")});
  }

  const std::uint64_t table = opt + optional_size;
  if (!in_.Fits(table, static_cast<std::uint64_t>(section_count) * kSectionHeaderSize)) {
    throw FormatError("section table outside the file");
  }
  for (unsigned i = 0; i < section_count; ++i) {
    const std::uint64_t at = table + static_cast<std::uint64_t>(i) * kSectionHeaderSize;
    Section s;
    for (const std::uint8_t c : in_.Slice(at, 8, "section table")) {
      if (c == 0) break;
      s.name.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    s.virtual_size = in_.U32(at + 8, "section table");
    s.rva = in_.U32(at + 12, "section table");
    s.raw_size = in_.U32(at + 16, "section table");
    s.raw_offset = in_.U32(at + 20, "section table");
    s.flags = in_.U32(at + 36, "section table");
    // A section without a name is told by its number, counted from 1.
    const std::string what = "section " + (s.name.empty() ? std::to_string(i + 1) : s.name);
    if (s.raw_size != 0 && !in_.Fits(s.raw_offset, s.raw_size)) {
      // A file cut short (or a size that overstates): the section is read
      // as far as the file goes.
      const std::uint64_t held = s.raw_offset < in_.size() ? in_.size() - s.raw_offset : 0;
      // Code of which the file holds nothing cannot be listed.
      if (held == 0 && (s.flags & (kScnExecute | kScnCode)) != 0) throw FormatError(what + " past the end of the file");
      cut_notes_.push_back("S" + what.substr(1) + " runs past the end of the file: " + std::to_string(held) + " of its " +
                           std::to_string(s.raw_size) + " bytes are read");
      s.raw_size = static_cast<std::uint32_t>(held);
    }
    if (static_cast<std::uint64_t>(s.rva) + std::max(s.virtual_size, s.raw_size) > 0xFFFFFFFFull) {
      throw FormatError(what + " ends past 4 GiB");
    }
    sections_.push_back(std::move(s));
  }
  by_rva_.resize(sections_.size());
  for (std::size_t i = 0; i < by_rva_.size(); ++i) by_rva_[i] = i;
  std::stable_sort(by_rva_.begin(), by_rva_.end(),
                   [&](std::size_t a, std::size_t b) { return sections_[a].rva < sections_[b].rva; });
}

// image.regions are sorted by address and do not overlap (Build sees to it
// before anything asks), so one binary search answers: a file of many
// sections and many symbols stays linear in its size.
bool PeReader::InRegion(const Image& image, std::uint64_t rva) const { return RegionOf(image.regions, rva) != nullptr; }

std::vector<OrdinalExport> PeReader::AddExports(Image& image, NamedStarts& named) const {
  std::vector<OrdinalExport> by_ordinal;
  if (dirs_.size() <= kDirExport || dirs_[kDirExport].rva == 0) return by_ordinal;
  const Directory dir = dirs_[kDirExport];
  const auto base = Offset(dir.rva, 40);
  if (!base) throw FormatError("export table outside the file");
  const std::uint32_t ordinal_base = in_.U32(*base + 16, "export table");
  const std::uint32_t functions = in_.U32(*base + 20, "export table");
  const std::uint32_t names = in_.U32(*base + 24, "export table");
  const std::uint32_t function_table = in_.U32(*base + 28, "export table");
  const std::uint32_t name_table = in_.U32(*base + 32, "export table");
  const std::uint32_t ordinal_table = in_.U32(*base + 36, "export table");
  const auto funcs = Offset(function_table, static_cast<std::uint64_t>(functions) * 4);
  if (functions != 0 && !funcs) throw FormatError("export address table outside the file");
  const auto name_rvas = Offset(name_table, static_cast<std::uint64_t>(names) * 4);
  const auto ordinals = Offset(ordinal_table, static_cast<std::uint64_t>(names) * 2);
  if (names != 0 && (!name_rvas || !ordinals)) throw FormatError("export name table outside the file");

  // The address of each function's name: the first entry of the name
  // table that gives it one (not empty, not leaving its section). The
  // names themselves are read where they are used, so that a table of
  // many functions costs 4 bytes a function here.
  constexpr std::uint32_t kNoName = 0xFFFFFFFF;  // no name of one byte or more ends below 4 GiB there
  std::vector<std::uint32_t> name_at(functions, kNoName);
  for (std::uint32_t i = 0; i < names; ++i) {
    const std::uint16_t index = in_.U16(*ordinals + static_cast<std::uint64_t>(i) * 2, "export table");
    if (index >= functions || name_at[index] != kNoName) continue;
    const std::uint32_t at = in_.U32(*name_rvas + static_cast<std::uint64_t>(i) * 4, "export table");
    if (auto name = NameAt(at); name && !name->empty()) name_at[index] = at;
  }
  for (std::uint32_t i = 0; i < functions; ++i) {
    const std::uint32_t rva = in_.U32(*funcs + static_cast<std::uint64_t>(i) * 4, "export table");
    // A forwarder's address points at a name inside the export directory.
    if (rva == 0 || (rva >= dir.rva && rva - dir.rva < dir.size)) continue;
    if (!InRegion(image, rva)) {
      // An exported variable names its address for the operands that use it.
      if (name_at[i] != kNoName && image.names.count(rva) == 0) image.names.emplace(rva, *NameAt(name_at[i]));
      continue;
    }
    // A function exported by name and by ordinal alone at once (two
    // entries of one address) keeps its name: ordinals come last.
    if (name_at[i] == kNoName) {
      by_ordinal.push_back({rva, ordinal_base + i});
    } else {
      named.Add(image, rva, *NameAt(name_at[i]));
    }
  }
  return by_ordinal;
}

// The COFF symbol table that MinGW-built programs (and EFI applications
// converted from ELF) carry. Each symbol's value is its offset in its
// section. A function symbol starts a procedure; in an executable section
// an external label starts one too when it is a top-level name (not a
// local ".x" or "func.x" label, nor a "__" name as the linker gives its
// markers: __CTOR_LIST__, ___tls_start__), unless it is an import stub
// (a jump through an import slot), which the flow names after its import
// where it is called. Every other symbol names its
// address: a data symbol, a static label in code (which may be a jump
// table or a case as well as a procedure, so the flow decides), the
// linker's markers only where nothing else does. Section names, and the
// objects' section symbols, are left out. A table that runs off the file
// is read as far as it goes.
void PeReader::AddSymbols(Image& image, NamedStarts& named) const {
  if (symbol_table_ == 0 || symbol_count_ == 0 || !in_.Fits(symbol_table_, 0)) return;
  const std::uint64_t room = (in_.size() - symbol_table_) / kSymbolSize;
  const std::uint64_t count = std::min<std::uint64_t>(symbol_count_, room);
  const std::uint64_t strings = symbol_table_ + static_cast<std::uint64_t>(symbol_count_) * kSymbolSize;
  const auto long_name = [&](std::uint32_t offset) -> std::optional<std::string> {
    // Offsets count from the start of the string table, whose first four
    // bytes hold its size.
    if (offset < 4 || !in_.Fits(strings, 4)) return std::nullopt;
    std::string name;
    for (std::uint64_t at = strings + offset; in_.Fits(at, 1) && name.size() < kMaxNameLength; ++at) {
      const std::uint8_t c = in_.Slice(at, 1, "symbol name")[0];
      if (c == 0) return name;
      name.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return std::nullopt;
  };
  struct Label {
    std::uint64_t rva;
    std::string name;
    bool external;
  };
  std::vector<Label> labels;
  std::vector<Label> markers;
  for (std::uint64_t i = 0; i < count;) {
    const std::uint64_t at = symbol_table_ + i * kSymbolSize;
    const auto raw = in_.Slice(at, 8, "symbol table");
    const std::uint32_t value = in_.U32(at + 8, "symbol table");
    const auto section = static_cast<std::int16_t>(in_.U16(at + 12, "symbol table"));
    const unsigned type = in_.U16(at + 14, "symbol table");
    const std::uint8_t storage = in_.Slice(at + 16, 1, "symbol table")[0];
    const std::uint8_t aux = in_.Slice(at + 17, 1, "symbol table")[0];
    i += 1 + static_cast<std::uint64_t>(aux);
    if (section <= 0 || static_cast<std::size_t>(section) > sections_.size()) continue;
    if (storage != kClassExternal && storage != kClassStatic && storage != kClassLabel) continue;
    // A static symbol with an auxiliary record that is no function's
    // defines a section of an object file (".text.unlikely", merged into
    // .text): no name of code.
    if (storage == kClassStatic && aux != 0 && ((type >> 4) & 3) != kTypeFunction) continue;
    const Section& s = sections_[static_cast<std::size_t>(section) - 1];
    if (value >= std::max(s.virtual_size, s.raw_size)) continue;
    std::optional<std::string> name;
    if (raw[0] == 0 && raw[1] == 0 && raw[2] == 0 && raw[3] == 0) {
      name = long_name(in_.U32(at + 4, "symbol table"));
    } else {
      name.emplace();
      for (const std::uint8_t c : raw) {
        if (c == 0) break;
        name->push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
      }
    }
    if (!name || name->empty() || *name == s.name) continue;
    const std::uint64_t rva = static_cast<std::uint64_t>(s.rva) + value;
    if (name->rfind("__", 0) == 0 && ((type >> 4) & 3) != kTypeFunction) {
      markers.push_back({rva, std::move(*name), false});
    } else if (InRegion(image, rva)) {
      if (((type >> 4) & 3) == kTypeFunction) {
        named.Add(image, rva, std::move(*name));
      } else {
        labels.push_back({rva, std::move(*name), storage == kClassExternal});
      }
    } else {
      image.names.emplace(rva, std::move(*name));
    }
  }
  const Decoder decoder(plus_ ? 64 : 32);
  const auto import_stub = [&](std::uint64_t rva) {
    const CodeRegion* r = RegionOf(image.regions, rva);
    Insn insn;
    return r != nullptr && decoder.Decode(std::span(r->bytes).subspan(rva - r->addr), rva, 0, insn) &&
           insn.flow == Flow::IndirectJump && insn.has_slot && image.slots.count(insn.slot) != 0;
  };
  for (Label& l : labels) {
    // ".L12", ".exit" and "func.loop" are labels inside a procedure.
    if (l.external && !IsLocalLabel(l.name) && !import_stub(l.rva)) {
      named.Add(image, l.rva, std::move(l.name));
    } else if (l.name.rfind(".L", 0) != 0) {
      image.names.emplace(l.rva, std::move(l.name));
    }
  }
  for (Label& l : markers) image.names.emplace(l.rva, std::move(l.name));
}

// The loaded sections that are not listed: what operands and stored
// pointers of the code lead to (strings, tables). Resources, and what the
// loader discards (relocations, debugging information), are left out.
void PeReader::AddDataRegions(Image& image) const {
  for (const Section& s : sections_) {
    if (s.FileBytes() == 0 || (s.flags & kScnDiscardable) || s.name == ".rsrc" || s.name == ".reloc") continue;
    const auto bytes = in_.Slice(s.raw_offset, s.FileBytes(), "section");
    image.data_regions.push_back(CodeRegion{s.name.empty() ? "section" : s.name, s.rva, LoadedBytes(file_, bytes, mapped_)});
  }
  SettleDataRegions(image);
}

void PeReader::AddImports(Image& image) const {
  if (dirs_.size() <= kDirImport || dirs_[kDirImport].rva == 0) return;
  const std::uint64_t width = plus_ ? 8 : 4;
  const std::uint64_t ordinal_flag = plus_ ? 1ull << 63 : 1ull << 31;
  // 32-bit code addresses its slots absolutely ([X]); 64-bit code relative
  // to the instruction ([rip+X]), which the listing's RVAs give directly.
  const std::uint64_t slot_base = plus_ ? 0 : image_base_;
  std::size_t total = 0;
  for (std::size_t d = 0;; ++d) {
    if (d == kMaxImportDescriptors) throw FormatError("import table without an end");
    const std::uint64_t at = dirs_[kDirImport].rva + d * 20;
    const auto desc = Offset(at, 20);
    if (!desc) {
      // A file cut short: the imports it holds name their slots; the code
      // is listed without the others' names.
      image.notes.push_back(d == 0 ? "The import table lies outside the file's bytes: not read"
                                   : "The import table runs past the file's bytes: read as far as the file goes");
      break;
    }
    const std::uint32_t lookup = in_.U32(*desc, "import table");
    const std::uint32_t dll_name = in_.U32(*desc + 12, "import table");
    const std::uint32_t iat = in_.U32(*desc + 16, "import table");
    if (lookup == 0 && dll_name == 0 && iat == 0) break;
    const std::string dll = NameAt(dll_name).value_or("?");
    const std::uint64_t thunks = lookup != 0 ? lookup : iat;
    for (std::uint64_t i = 0;; ++i) {
      if (++total > kMaxImports) throw FormatError("import table too large");
      // Both tables must lie in the file; a table that runs off its
      // section ends the list.
      if (!Offset(thunks + i * width, width) || !Offset(iat + i * width, width)) break;
      const std::uint64_t thunk = PtrAt(thunks + i * width, "import lookup table");
      if (thunk == 0) break;
      std::string name;
      if (thunk & ordinal_flag) {
        name = dll + "!#" + std::to_string(thunk & 0xFFFF);
      } else {
        name = dll + "!" + NameAt((thunk & 0x7FFFFFFF) + 2).value_or("?");
      }
      image.slots[slot_base + iat + i * width] = std::move(name);
    }
  }
}

void PeReader::AddFunctionTable(Image& image) const {
  if (!plus_ || dirs_.size() <= kDirException || dirs_[kDirException].rva == 0) return;
  const Directory dir = dirs_[kDirException];
  const std::uint64_t count = dir.size / 12;
  const auto table = Offset(dir.rva, count * 12);
  if (!table) {
    // The table only tells where functions start; the code is found without it.
    image.notes.push_back("The exception table lies outside the file's bytes: not read");
    return;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t begin = in_.U32(*table + i * 12, "exception table");
    const std::uint32_t end = in_.U32(*table + i * 12 + 4, "exception table");
    if (end <= begin || !InRegion(image, begin)) continue;
    image.procs.push_back(ProcStart{begin, end - begin, "", 0});
  }
}

// Every pointer that the loader fixes up and that leads into an executable
// section is a hint of code: a table of functions (a pointer held outside
// the code) or a jump table (one inside it).
void PeReader::AddPointerTargets(Image& image) const {
  if (dirs_.size() <= kDirBaseReloc || dirs_[kDirBaseReloc].rva == 0) return;
  const Directory dir = dirs_[kDirBaseReloc];
  if (!Offset(dir.rva, dir.size)) {
    // (An installer's table may point into a section the file does not
    // hold.) The relocations only hint at code; it is found without them.
    image.notes.push_back("The base relocation table lies outside the file's bytes: not read");
    return;
  }
  // At most one pointer a 2-byte entry: room for them once, since a table
  // may hold a pointer for every byte of the code.
  image.code_hints.reserve(dir.size / 2);
  for (std::uint64_t at = 0; at + 8 <= dir.size;) {
    const std::uint32_t page = U32At(dir.rva + at, "base relocation table");
    const std::uint32_t block = U32At(dir.rva + at + 4, "base relocation table");
    if (block < 8 || block > dir.size - at) throw FormatError("base relocation block of a size that does not fit");
    const auto entries = *Offset(dir.rva + at + 8, block - 8);
    for (std::uint64_t i = 0; i + 2 <= block - 8; i += 2) {
      const unsigned e = in_.U16(entries + i, "base relocation table");
      const unsigned kind = e >> 12;
      if (kind != kRelHighLow && kind != kRelDir64) continue;
      const std::uint64_t where = static_cast<std::uint64_t>(page) + (e & 0xFFF);
      const std::uint64_t width = kind == kRelDir64 ? 8 : 4;
      const auto value_at = Offset(where, width);
      if (!value_at) continue;  // a pointer in bytes the file does not hold
      const std::uint64_t value = width == 8 ? in_.U64(*value_at, "pointer") : in_.U32(*value_at, "pointer");
      if (value < image_base_) continue;
      const std::uint64_t target = value - image_base_;
      if (!InRegion(image, target)) continue;
      image.code_hints.push_back({target, where});
    }
    at += block;
  }
}

Image PeReader::Build() {
  Image image;
  image.format = plus_ ? "PE32+" : "PE32";
  image.machine = machine_ == kMachineAmd64 ? "x86-64" : "i386";
  image.bits = machine_ == kMachineAmd64 ? 64 : 32;
  image.discovery = Discovery::Flow;
  for (const Section& s : sections_) {
    const bool holds_entry = entry_ != 0 && entry_ >= s.rva && entry_ - s.rva < s.FileBytes();
    if ((s.flags & (kScnExecute | kScnCode)) == 0 && !holds_entry) continue;
    if (s.FileBytes() == 0) continue;
    // What the file holds; the zeros a loader adds behind it are no code.
    const auto bytes = in_.Slice(s.raw_offset, s.FileBytes(), "section");
    image.regions.push_back(CodeRegion{s.name.empty() ? "section" : s.name, s.rva, {bytes.begin(), bytes.end()}});
  }
  if (image.regions.empty()) throw FormatError("no executable section");
  std::sort(image.regions.begin(), image.regions.end(),
            [](const CodeRegion& a, const CodeRegion& b) { return a.addr < b.addr; });
  for (std::size_t i = 1; i < image.regions.size(); ++i) {
    const CodeRegion& a = image.regions[i - 1];
    if (a.addr + a.bytes.size() > image.regions[i].addr) {
      throw FormatError("sections " + a.name + " and " + image.regions[i].name + " overlap");
    }
  }
  // The first name given to an address wins: exports by name, then the
  // symbols, then exports by ordinal alone, then "entry".
  AddImports(image);
  NamedStarts named(image);
  const std::vector<OrdinalExport> by_ordinal = AddExports(image, named);
  AddSymbols(image, named);
  for (const OrdinalExport& e : by_ordinal) named.Add(image, e.rva, "ordinal_" + std::to_string(e.ordinal));
  if (entry_ != 0 && InRegion(image, entry_)) {
    image.entry = entry_;
    named.Add(image, entry_, "entry");
  }
  AddDataRegions(image);
  image.image_base = image_base_;
  AddFunctionTable(image);
  AddPointerTargets(image);
  for (const std::string& n : cut_notes_) image.notes.push_back(n);
  image.notes.push_back("Addresses are RVAs, relative to the image base " + HexText(image_base_) + "h");
  if (image.bits == 32) image.notes.push_back("Memory operands show full addresses (image base + RVA)");
  const char* kind = subsystem_ == 2    ? "Windows GUI"
                     : subsystem_ == 3  ? "Windows console"
                     : subsystem_ == 1  ? "native"
                     : subsystem_ >= 10 && subsystem_ <= 13 ? "EFI"
                                                            : nullptr;
  if (kind) image.notes.push_back(std::string("Subsystem: ") + kind);
  return image;
}

}  // namespace

bool LooksLikePe(std::span<const std::uint8_t> file) {
  if (!LooksLikeMz(file) || file.size() < 0x40) return false;
  const LeBytes in(file);
  const std::uint32_t pe = in.U32(0x3C, "PE header offset");
  return in.Fits(pe, 4) && in.U32(pe, "PE signature") == 0x00004550;
}

Image ReadPe(std::span<const std::uint8_t> file, const std::shared_ptr<const MappedFile>& mapped) {
  PeReader reader(file, mapped);
  reader.ReadHeaders();
  return reader.Build();
}

}  // namespace maker
