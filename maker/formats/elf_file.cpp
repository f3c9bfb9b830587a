// ELF programs (32-bit and 64-bit x86): executable sections (or, without
// section headers, executable segments), function symbols, labels and
// data symbols, PLT stubs named after their relocations, the call-frame
// entries of .eh_frame, and the loaded data sections (or segments) that
// operands point into.
#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "maker/decoder.h"
#include "maker/formats/elf_relocs.h"
#include "maker/formats/formats.h"

namespace maker {

bool LooksLikeElf(std::span<const std::uint8_t> file) {
  return file.size() >= 4 && std::memcmp(file.data(), "\x7f" "ELF", 4) == 0;
}

namespace {

struct ElfCloser {
  void operator()(Elf* e) const { elf_end(e); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

std::string Demangle(const char* name) {
  if (name[0] == '_' && name[1] == 'Z') {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> out(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    if (status == 0 && out) return out.get();
  }
  return name;
}

struct Section {
  std::string name;
  GElf_Shdr hdr;
  Elf_Scn* scn;
};

// Reads one value of a call-frame pointer encoding (DW_EH_PE_*) at p.
// field_addr is the address p stands at (for pc-relative values).
bool ReadEncoded(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t enc, bool is64,
                 std::uint64_t field_addr, std::uint64_t data_addr, bool apply,
                 std::uint64_t& value) {
  if (enc == DW_EH_PE_omit) return false;
  std::uint64_t v = 0;
  std::size_t size = 0;
  bool is_signed = false;
  switch (enc & 0x0F) {
    case DW_EH_PE_absptr: size = is64 ? 8 : 4; break;
    case DW_EH_PE_udata2: size = 2; break;
    case DW_EH_PE_sdata2: size = 2; is_signed = true; break;
    case DW_EH_PE_udata4: size = 4; break;
    case DW_EH_PE_sdata4: size = 4; is_signed = true; break;
    case DW_EH_PE_udata8: size = 8; break;
    case DW_EH_PE_sdata8: size = 8; is_signed = true; break;
    case DW_EH_PE_uleb128:
    case DW_EH_PE_sleb128: {
      unsigned shift = 0;
      std::uint8_t b = 0x80;
      while (p < end && (b & 0x80)) {
        b = *p++;
        if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        shift += 7;
      }
      if (b & 0x80) return false;
      if ((enc & 0x0F) == DW_EH_PE_sleb128 && shift < 64 && (b & 0x40)) v |= ~0ULL << shift;
      break;
    }
    default: return false;
  }
  if (size != 0) {
    if (static_cast<std::size_t>(end - p) < size) return false;
    for (std::size_t i = 0; i < size; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    p += size;
    if (is_signed && size < 8 && (v >> (8 * size - 1)) & 1) v |= ~0ULL << (8 * size);
  }
  if (apply) {
    switch (enc & 0x70) {
      case 0: break;
      case DW_EH_PE_pcrel: v += field_addr; break;
      case DW_EH_PE_datarel: v += data_addr; break;
      default: break;  // textrel, funcrel, aligned: not used by x86 toolchains
    }
  }
  if (!is64) v &= 0xFFFFFFFFu;
  value = v;
  return true;
}

// The FDE pointer encoding of a CIE: the byte after 'R' in its augmentation.
std::uint8_t FdeEncoding(const Dwarf_CIE& cie, bool is64) {
  const char* aug = cie.augmentation;
  if (!aug || aug[0] != 'z' || !cie.augmentation_data) return DW_EH_PE_absptr;
  const std::uint8_t* p = cie.augmentation_data;
  const std::uint8_t* end = p + cie.augmentation_data_size;
  for (const char* a = aug + 1; *a; ++a) {
    switch (*a) {
      case 'R':
        if (p >= end) return DW_EH_PE_absptr;
        return *p;
      case 'L':
        if (p >= end) return DW_EH_PE_absptr;
        ++p;
        break;
      case 'P': {
        if (p >= end) return DW_EH_PE_absptr;
        const std::uint8_t enc = *p++;
        std::uint64_t ignored = 0;
        if (!ReadEncoded(p, end, enc & 0x0F, is64, 0, 0, false, ignored)) return DW_EH_PE_absptr;
        break;
      }
      case 'S':
      case 'B':
        break;
      default:
        return DW_EH_PE_absptr;
    }
  }
  return DW_EH_PE_absptr;
}

void ReadCallFrames(Elf* elf, const Section& eh, bool is64, std::vector<ProcStart>& procs) {
  Elf_Data* data = elf_getdata(eh.scn, nullptr);
  if (!data || !data->d_buf || data->d_size == 0) return;
  const unsigned char* ident = reinterpret_cast<const unsigned char*>(elf_getident(elf, nullptr));
  if (!ident) return;
  const auto* begin = static_cast<const std::uint8_t*>(data->d_buf);
  const auto* end = begin + data->d_size;
  std::map<Dwarf_Off, std::uint8_t> encodings;
  Dwarf_Off offset = 0;
  for (std::size_t guard = 0; guard < data->d_size; ++guard) {
    Dwarf_Off next = 0;
    Dwarf_CFI_Entry entry;
    if (dwarf_next_cfi(ident, data, true, offset, &next, &entry) != 0) break;
    if (dwarf_cfi_cie_p(&entry)) {
      encodings[offset] = FdeEncoding(entry.cie, is64);
    } else {
      const auto it = encodings.find(entry.fde.CIE_pointer);
      const std::uint8_t enc = it == encodings.end() ? static_cast<std::uint8_t>(DW_EH_PE_absptr) : it->second;
      const std::uint8_t* p = entry.fde.start;
      const std::uint8_t* fde_end = std::min(entry.fde.end, end);
      if (p >= begin && p < fde_end) {
        std::uint64_t loc = 0;
        std::uint64_t range = 0;
        const std::uint64_t field_addr = eh.hdr.sh_addr + static_cast<std::uint64_t>(p - begin);
        if (ReadEncoded(p, fde_end, enc, is64, field_addr, 0, true, loc) &&
            ReadEncoded(p, fde_end, enc & 0x0F, is64, 0, 0, false, range) && range != 0) {
          procs.push_back({loc, range, {}, 0});
        }
      }
    }
    if (next == static_cast<Dwarf_Off>(-1) || next <= offset) break;
    offset = next;
  }
}

// The address a symbol stands at: its value, or in an object file (where
// `placed` holds the address given to each section, 0 for one not listed)
// its value within its section, moved with the section. False for a
// symbol of no listed place.
bool SymbolAddress(const GElf_Sym& sym, const std::vector<std::uint64_t>* placed, std::uint64_t& addr) {
  if (sym.st_shndx == SHN_UNDEF || sym.st_shndx >= SHN_LORESERVE) return false;
  if (!placed) {
    addr = sym.st_value;
    return sym.st_value != 0;
  }
  if (sym.st_shndx >= placed->size() || (*placed)[sym.st_shndx] == 0) return false;
  addr = (*placed)[sym.st_shndx] - 1 + sym.st_value;
  return true;
}

// Calls visit(symbol, name) for each symbol of .symtab when the program has one, else of the
// dynamic symbols.
template <typename Visit>
void ForEachSymbol(Elf* elf, const std::vector<Section>& sections, Visit&& visit) {
  for (Elf64_Word want : {static_cast<Elf64_Word>(SHT_SYMTAB), static_cast<Elf64_Word>(SHT_DYNSYM)}) {
    bool found = false;
    for (const Section& s : sections) {
      if (s.hdr.sh_type != want) continue;
      Elf_Data* data = elf_getdata(s.scn, nullptr);
      if (!data || s.hdr.sh_entsize == 0) continue;
      found = true;
      const std::size_t count = data->d_size / s.hdr.sh_entsize;
      for (std::size_t i = 0; i < count; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(data, static_cast<int>(i), &sym)) break;
        const char* name = elf_strptr(elf, s.hdr.sh_link, sym.st_name);
        visit(sym, name ? name : "");
      }
    }
    if (found) return;
  }
}

void ReadSymbols(Elf* elf, const std::vector<Section>& sections, const std::vector<std::uint64_t>* placed,
                 std::vector<ProcStart>& procs) {
  ForEachSymbol(elf, sections, [&](const GElf_Sym& sym, const char* name) {
    const int type = GELF_ST_TYPE(sym.st_info);
    if (type != STT_FUNC && type != STT_GNU_IFUNC) return;
    std::uint64_t addr = 0;
    if (!SymbolAddress(sym, placed, addr)) return;
    procs.push_back({addr, sym.st_size, *name ? Demangle(name) : std::string(), 0});
  });
}

// Labels and data symbols (what an assembler such as nasm writes for every
// label, and a compiler for its variables). In an executable section a
// label at an address no function symbol starts or covers may start a
// procedure when it is a top-level name (it is tried as code and names the
// procedure where it decodes as one); a local one (".x", or "func.x" as
// nasm writes the local labels of func) and any label inside a function
// symbol's bytes name an address inside code. Elsewhere each symbol names
// its address, a data object before a bare label. The linker's markers
// (names that begin with "__", and _edata, _end, _etext) name an address
// only where nothing else does and start no procedure. Compiler-internal
// ".L" names and mapping symbols ("$x") are left out. image.procs holds
// the function symbols read so far.
void ReadLabels(Elf* elf, const std::vector<Section>& sections, const std::vector<std::uint64_t>* placed,
                Image& image) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> funcs;  // [start, end), by start
  std::unordered_set<std::uint64_t> starts;
  for (const ProcStart& p : image.procs) {
    starts.insert(p.addr);
    if (p.size != 0) funcs.emplace_back(p.addr, p.addr + p.size);
  }
  std::sort(funcs.begin(), funcs.end());
  // reach[i]: the furthest end of funcs[0..i], so that one binary search
  // tells whether any function covers an address.
  std::vector<std::uint64_t> reach(funcs.size());
  for (std::size_t i = 0; i < funcs.size(); ++i) reach[i] = std::max(funcs[i].second, i ? reach[i - 1] : 0);
  const auto covered = [&](std::uint64_t addr) {
    const auto it = std::upper_bound(funcs.begin(), funcs.end(), addr,
                                     [](std::uint64_t a, const auto& f) { return a < f.first; });
    return it != funcs.begin() && reach[static_cast<std::size_t>(it - funcs.begin()) - 1] > addr;
  };
  std::vector<std::pair<std::uint64_t, std::string>> bare;  // labels outside code, named after objects
  std::vector<std::pair<std::uint64_t, std::string>> markers;
  ForEachSymbol(elf, sections, [&](const GElf_Sym& sym, const char* name) {
    const int type = GELF_ST_TYPE(sym.st_info);
    if (type != STT_NOTYPE && type != STT_OBJECT) return;
    if (!*name || name[0] == '$' || std::strncmp(name, ".L", 2) == 0) return;
    if (sym.st_shndx >= sections.size()) return;
    const GElf_Shdr& shdr = sections[sym.st_shndx].hdr;
    if (!(shdr.sh_flags & SHF_ALLOC)) return;
    std::uint64_t addr = 0;
    if (!SymbolAddress(sym, placed, addr)) return;
    const bool marker = type == STT_NOTYPE && (std::strncmp(name, "__", 2) == 0 || std::strcmp(name, "_edata") == 0 ||
                                               std::strcmp(name, "_end") == 0 || std::strcmp(name, "_etext") == 0);
    if (marker) {
      markers.emplace_back(addr, name);
      return;
    }
    if (!(shdr.sh_flags & SHF_EXECINSTR)) {
      if (type == STT_OBJECT) {
        image.names.emplace(addr, Demangle(name));
      } else {
        bare.emplace_back(addr, name);
      }
      return;
    }
    if (starts.count(addr) != 0) return;
    if (type == STT_NOTYPE && !IsLocalLabel(name) && !covered(addr)) image.label_starts.push_back(addr);
    image.names.emplace(addr, Demangle(name));
  });
  for (auto& [addr, name] : bare) image.names.emplace(addr, std::move(name));
  for (auto& [addr, name] : markers) image.names.emplace(addr, std::move(name));
}

// The loaded bytes that are not code: the allocated sections with file
// contents (or, without section headers, the loaded segments that are not
// executable), for what operands and stored pointers lead to. Call-frame
// and exception tables are left out: nothing in the code points there for
// a reader.
void ReadDataRegions(Elf* elf, std::span<const std::uint8_t> file, const std::shared_ptr<const MappedFile>& mapped,
                     const std::vector<Section>& sections, std::uint64_t phnum, Image& image) {
  const auto add = [&](std::string name, std::uint64_t addr, std::uint64_t offset, std::uint64_t size) {
    if (offset > file.size()) return;
    size = std::min<std::uint64_t>(size, file.size() - offset);  // as far as a file cut short holds it
    if (size == 0 || addr + size < addr) return;
    const auto bytes = file.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
    image.data_regions.push_back(CodeRegion{std::move(name), addr, LoadedBytes(file, bytes, mapped)});
  };
  if (!sections.empty()) {
    for (const Section& s : sections) {
      if (!(s.hdr.sh_flags & SHF_ALLOC) || (s.hdr.sh_flags & SHF_EXECINSTR) || s.hdr.sh_addr == 0) continue;
      const auto t = s.hdr.sh_type;
      if (t != SHT_PROGBITS && t != SHT_INIT_ARRAY && t != SHT_FINI_ARRAY && t != SHT_PREINIT_ARRAY) continue;
      if (s.name.rfind(".eh_frame", 0) == 0 || s.name == ".gcc_except_table") continue;
      add(s.name.empty() ? "section " + std::to_string(&s - sections.data()) : s.name, s.hdr.sh_addr,
          s.hdr.sh_offset, s.hdr.sh_size);
    }
  } else {
    for (std::size_t i = 0; i < phnum; ++i) {
      GElf_Phdr ph;
      if (!gelf_getphdr(elf, static_cast<int>(i), &ph)) continue;
      if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X)) continue;
      add("segment " + std::to_string(i), ph.p_vaddr, ph.p_offset, ph.p_filesz);
    }
  }
  SettleDataRegions(image);
}

// Slot address (GOT entry) -> name of the symbol its relocation names.
std::unordered_map<std::uint64_t, std::string> ReadSlots(Elf* elf, const std::vector<Section>& sections) {
  std::unordered_map<std::uint64_t, std::string> slots;
  for (const Section& s : sections) {
    if (s.hdr.sh_type != SHT_RELA && s.hdr.sh_type != SHT_REL) continue;
    if (s.hdr.sh_link == 0 || s.hdr.sh_link >= sections.size()) continue;
    const Section& symtab = sections[s.hdr.sh_link];
    Elf_Data* syms = elf_getdata(symtab.scn, nullptr);
    Elf_Data* data = elf_getdata(s.scn, nullptr);
    if (!syms || !data || s.hdr.sh_entsize == 0 || symtab.hdr.sh_entsize == 0) continue;
    const std::size_t count = data->d_size / s.hdr.sh_entsize;
    for (std::size_t i = 0; i < count; ++i) {
      ElfReloc entry;
      if (!ReadElfReloc(data, s.hdr.sh_type, i, entry)) break;
      const std::uint64_t offset = entry.offset;
      const std::uint64_t info = entry.info;
      // gelf gives every r_info in the 64-bit form, whatever the class.
      const std::uint64_t sym_index = GELF_R_SYM(info);
      if (sym_index == 0) continue;
      GElf_Sym sym;
      if (!gelf_getsym(syms, static_cast<int>(sym_index), &sym)) continue;
      const char* name = elf_strptr(elf, symtab.hdr.sh_link, sym.st_name);
      if (name && *name) slots.emplace(offset, Demangle(name));
    }
  }
  return slots;
}

// A shared object's (or position-independent executable's) pointers: the
// words that its relative relocations fix up, and where they lead (the
// addend, or for REL the word itself), as the loader's truth of which
// words of its data are addresses. R_X86_64_RELATIVE and R_386_RELATIVE
// are both 8.
void ReadRelativePointers(const std::vector<Section>& sections, Image& image) {
  auto word_at = [&](std::uint64_t addr, unsigned bytes, std::uint64_t& value) {
    for (const std::vector<CodeRegion>* list : {&image.data_regions, &image.regions}) {
      for (const CodeRegion& r : *list) {
        if (addr >= r.addr && addr - r.addr < r.bytes.size() && r.bytes.size() - (addr - r.addr) >= bytes) {
          value = 0;
          for (unsigned k = 0; k < bytes; ++k) value |= static_cast<std::uint64_t>(r.bytes[addr - r.addr + k]) << (8 * k);
          return true;
        }
      }
    }
    return false;
  };
  for (const Section& s : sections) {
    if (s.hdr.sh_type != SHT_RELA && s.hdr.sh_type != SHT_REL) continue;
    Elf_Data* data = elf_getdata(s.scn, nullptr);
    if (!data || s.hdr.sh_entsize == 0) continue;
    const std::size_t count = data->d_size / s.hdr.sh_entsize;
    for (std::size_t i = 0; i < count; ++i) {
      ElfReloc r;
      if (!ReadElfReloc(data, s.hdr.sh_type, i, r)) break;
      if (r.type() != 8) continue;
      if (r.rela) {
        image.code_hints.push_back({static_cast<std::uint64_t>(r.addend), r.offset});
      } else if (std::uint64_t value = 0; word_at(r.offset, 4, value)) {
        image.code_hints.push_back({value, r.offset});
      }
    }
  }
}

// The relocations of an object file's branches: each 32-bit pc-relative
// field of a listed section gets the target the linker would give it
// (symbol + addend + 4 from the field), or the name of an external symbol.
void ReadBranchRelocs(Elf* elf, const std::vector<Section>& sections, const std::vector<std::uint64_t>& placed,
                      Image& image) {
  for (const Section& s : sections) {
    if (s.hdr.sh_type != SHT_RELA && s.hdr.sh_type != SHT_REL) continue;
    if (s.hdr.sh_info >= placed.size() || placed[s.hdr.sh_info] == 0) continue;
    if (!(sections[s.hdr.sh_info].hdr.sh_flags & SHF_EXECINSTR)) continue;  // the relocations of data
    if (s.hdr.sh_link == 0 || s.hdr.sh_link >= sections.size()) continue;
    const Section& symtab = sections[s.hdr.sh_link];
    const Section& target = sections[s.hdr.sh_info];
    Elf_Data* syms = elf_getdata(symtab.scn, nullptr);
    Elf_Data* data = elf_getdata(s.scn, nullptr);
    if (!syms || !data || s.hdr.sh_entsize == 0) continue;
    const std::uint64_t base = placed[s.hdr.sh_info] - 1;
    const std::size_t count = data->d_size / s.hdr.sh_entsize;
    for (std::size_t i = 0; i < count; ++i) {
      ElfReloc entry;
      if (!ReadElfReloc(data, s.hdr.sh_type, i, entry)) break;
      const std::uint64_t offset = entry.offset;
      const std::uint64_t info = entry.info;
      std::int64_t addend = entry.addend;  // an SHT_REL entry's stands in the field itself: read below
      // gelf gives every r_info in the 64-bit form, whatever the class.
      const std::uint32_t type = static_cast<std::uint32_t>(GELF_R_TYPE(info));
      // R_X86_64_PC32 and R_X86_64_PLT32, R_386_PC32 and R_386_PLT32: 2 and 4 in both.
      if (type != 2 && type != 4) continue;
      if (offset > target.hdr.sh_size || target.hdr.sh_size - offset < 4) continue;
      const std::uint64_t sym_index = GELF_R_SYM(info);
      GElf_Sym sym;
      if (!gelf_getsym(syms, static_cast<int>(sym_index), &sym)) continue;
      const std::uint64_t field_addr = base + offset;
      if (s.hdr.sh_type == SHT_REL) {
        // The regions are sorted: the last one starting at or below the field.
        auto it = std::upper_bound(image.regions.begin(), image.regions.end(), field_addr,
                                   [](std::uint64_t a, const CodeRegion& r) { return a < r.addr; });
        if (it == image.regions.begin()) continue;
        const CodeRegion* region = &*std::prev(it);
        if (field_addr - region->addr + 4 > region->bytes.size()) continue;
        const std::uint8_t* b = region->bytes.data() + (field_addr - region->addr);
        addend = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                                           static_cast<std::uint32_t>(b[2]) << 16 |
                                           static_cast<std::uint32_t>(b[3]) << 24);
      }
      Image::BranchReloc rel;
      const char* name = elf_strptr(elf, symtab.hdr.sh_link, sym.st_name);
      if (name && *name) rel.name = Demangle(name);
      std::uint64_t sym_addr = 0;
      if (GELF_ST_TYPE(sym.st_info) == STT_SECTION) {
        if (sym.st_shndx >= placed.size() || placed[sym.st_shndx] == 0) continue;
        sym_addr = placed[sym.st_shndx] - 1;
      } else if (!SymbolAddress(sym, &placed, sym_addr)) {
        if (sym.st_shndx != SHN_UNDEF || rel.name.empty()) continue;
        rel.external = true;
      }
      if (!rel.external) rel.target = sym_addr + static_cast<std::uint64_t>(addend) + 4;
      image.branch_relocs.emplace(field_addr, std::move(rel));
    }
  }
}

// The size of the field and how it refers to its symbol, for the
// relocations that fix up an instruction's immediate or displacement.
struct FieldKind {
  unsigned size = 0;  // 0: a kind this reader does not show
  bool pc_relative = false;
  // The field leads elsewhere than to the symbol's own address: to a GOT
  // slot that holds it, or to its place in thread-local storage.
  bool indirect = false;
};

FieldKind FieldKindOf(bool is64, std::uint32_t type) {
  if (is64) {
    switch (type) {
      case R_X86_64_64: return {8, false, false};
      case R_X86_64_PC32:
      case R_X86_64_PLT32: return {4, true, false};
      case R_X86_64_GOTPCREL:
      case R_X86_64_GOTPCRELX:
      case R_X86_64_REX_GOTPCRELX:
      case R_X86_64_GOTTPOFF: return {4, true, true};
      case R_X86_64_32:
      case R_X86_64_32S: return {4, false, false};
      case R_X86_64_TPOFF32:
      case R_X86_64_DTPOFF32: return {4, false, true};
      case R_X86_64_16: return {2, false, false};
      case R_X86_64_PC16: return {2, true, false};
      case R_X86_64_PC64: return {8, true, false};
      case R_X86_64_GOTOFF64: return {8, false, false};
      case R_X86_64_RELATIVE: return {8, false, false};
      default: return {};
    }
  }
  switch (type) {
    case R_386_32:
    case R_386_GOTOFF:
    case R_386_RELATIVE: return {4, false, false};
    case R_386_TLS_LE:
    case R_386_TLS_LE_32: return {4, false, true};
    case R_386_PC32:
    case R_386_PLT32: return {4, true, false};
    case R_386_GOT32:
    case R_386_GOT32X:
    case R_386_TLS_IE:
    case R_386_TLS_GOTIE: return {4, false, true};
    case R_386_GOTPC: return {4, true, true};
    case R_386_16: return {2, false, false};
    case R_386_PC16: return {2, true, false};
    default: return {};
  }
}

// The relocations of the instructions' address fields in the code
// regions (image.regions, sorted), into image.operand_relocs: in an object
// file those of its listed sections (placed: the address given to each
// section plus 1), in a linked program its dynamic relocations that fix
// up code (placed null).
void ReadOperandRelocs(Elf* elf, bool is64, const std::vector<Section>& sections,
                       const std::vector<std::uint64_t>* placed, Image& image) {
  const auto region_at = [&](std::uint64_t addr, unsigned size) -> const std::uint8_t* {
    const CodeRegion* r = RegionOf(image.regions, addr);
    if (!r || r->bytes.size() - (addr - r->addr) < size) return nullptr;
    return r->bytes.data() + (addr - r->addr);
  };
  for (const Section& s : sections) {
    if (s.hdr.sh_type != SHT_RELA && s.hdr.sh_type != SHT_REL) continue;
    std::uint64_t base = 0;
    if (placed) {
      if (s.hdr.sh_info >= placed->size() || (*placed)[s.hdr.sh_info] == 0) continue;
      base = (*placed)[s.hdr.sh_info] - 1;
    }
    const Section* symtab = s.hdr.sh_link != 0 && s.hdr.sh_link < sections.size() ? &sections[s.hdr.sh_link] : nullptr;
    Elf_Data* syms = symtab ? elf_getdata(symtab->scn, nullptr) : nullptr;
    Elf_Data* data = elf_getdata(s.scn, nullptr);
    if (!data || s.hdr.sh_entsize == 0) continue;
    const std::size_t count = data->d_size / s.hdr.sh_entsize;
    for (std::size_t i = 0; i < count; ++i) {
      ElfReloc entry;
      if (!ReadElfReloc(data, s.hdr.sh_type, i, entry)) break;
      const std::uint64_t offset = entry.offset;
      const std::uint64_t info = entry.info;
      std::int64_t addend = entry.addend;
      const bool rela = entry.rela;
      // gelf gives every r_info in the 64-bit form, whatever the class.
      const FieldKind kind = FieldKindOf(is64, static_cast<std::uint32_t>(GELF_R_TYPE(info)));
      if (kind.size == 0) continue;
      const std::uint64_t field = base + offset;
      if (field < base) continue;
      const std::uint8_t* bytes = region_at(field, kind.size);
      if (!bytes) continue;  // not in the code: a data word, or bytes the file does not hold
      if (!rela) {
        // The addend stands in the field itself.
        std::uint64_t v = 0;
        for (unsigned k = 0; k < kind.size; ++k) v |= static_cast<std::uint64_t>(bytes[k]) << (8 * k);
        if (kind.size < 8 && (v >> (8 * kind.size - 1)) & 1) v |= ~0ULL << (8 * kind.size);
        addend = static_cast<std::int64_t>(v);
      }
      Image::OperandReloc rel;
      rel.pc_relative = kind.pc_relative;
      rel.addend = addend;
      const std::uint64_t sym_index = GELF_R_SYM(info);
      GElf_Sym sym;
      if (sym_index == 0) {
        // No symbol (a linked program's relative relocation): the addend is the address.
        if (kind.pc_relative || kind.indirect) continue;
        rel.located = true;
      } else {
        if (!syms || !gelf_getsym(syms, static_cast<int>(sym_index), &sym)) continue;
        if (GELF_ST_TYPE(sym.st_info) == STT_SECTION) {
          if (sym.st_shndx >= sections.size()) continue;
          rel.section = true;
          rel.name = sections[sym.st_shndx].name;
          if (kind.indirect) {
            // (the section's name, but no address it leads to)
          } else if (placed && sym.st_shndx < placed->size() && (*placed)[sym.st_shndx] != 0) {
            rel.located = true;
            rel.base = (*placed)[sym.st_shndx] - 1;
          } else if (!placed) {
            rel.located = true;
            rel.base = sections[sym.st_shndx].hdr.sh_addr;
          }
          if (rel.name.empty()) rel.name = "section " + std::to_string(sym.st_shndx);
        } else {
          const char* name = elf_strptr(elf, symtab->hdr.sh_link, sym.st_name);
          if (!name || !*name) continue;
          rel.name = Demangle(name);
          if (!kind.indirect) rel.located = SymbolAddress(sym, placed, rel.base);
        }
      }
      image.operand_relocs.emplace(field, std::move(rel));
    }
  }
}

// Names the PLT stubs: each jumps through a GOT slot whose relocation
// names the function; the stub is the PLT entry holding that jump.
void ReadPlt(const Image& image, const std::vector<Section>& sections, std::vector<ProcStart>& procs) {
  std::uint64_t got_plt = 0;
  for (const Section& s : sections) {
    if (s.name == ".got.plt") got_plt = s.hdr.sh_addr;
  }
  if (got_plt == 0) {
    for (const Section& s : sections) {
      if (s.name == ".got") got_plt = s.hdr.sh_addr;
    }
  }
  const Decoder decoder(image.bits);
  for (const CodeRegion& r : image.regions) {
    if (r.name != ".plt" && r.name != ".plt.sec" && r.name != ".plt.got") continue;
    std::uint64_t entsize = 16;
    for (const Section& s : sections) {
      if (s.name == r.name && s.hdr.sh_entsize >= 8 && s.hdr.sh_entsize <= 32) entsize = s.hdr.sh_entsize;
    }
    std::size_t at = 0;
    while (at < r.bytes.size()) {
      Insn insn;
      const std::uint64_t addr = r.addr + at;
      if (!decoder.Decode(std::span(r.bytes).subspan(at), addr, 0, insn)) {
        ++at;
        continue;
      }
      if (insn.flow == Flow::IndirectJump) {
        std::uint64_t slot = 0;
        bool known = false;
        if (insn.has_slot) {
          slot = insn.slot;
          known = true;
        } else if (insn.ebx_based && got_plt != 0) {
          slot = (got_plt + static_cast<std::uint64_t>(insn.displacement)) & 0xFFFFFFFFu;
          known = true;
        }
        const auto it = known ? image.slots.find(slot) : image.slots.end();
        if (it != image.slots.end()) {
          const std::uint64_t stub = r.addr + (at / entsize) * entsize;
          procs.push_back({stub, entsize, it->second + "@plt", 0});
        }
      }
      at += insn.length;
    }
  }
}

}  // namespace

Image ReadElf(std::span<const std::uint8_t> file, const std::shared_ptr<const MappedFile>& mapped) {
  if (!LooksLikeElf(file)) throw FormatError("not an ELF file");
  if (file.size() < EI_NIDENT) throw FormatError("truncated ELF header");
  const int elf_class = file[EI_CLASS];
  const std::size_t ehdr_size = elf_class == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if (elf_class != ELFCLASS32 && elf_class != ELFCLASS64) throw FormatError("unknown ELF class");
  if (file.size() < ehdr_size) throw FormatError("truncated ELF header");
  if (file[EI_DATA] != ELFDATA2LSB) throw FormatError("big-endian ELF file: not an x86 program");

  elf_version(EV_CURRENT);
  ElfHandle elf(elf_memory(const_cast<char*>(reinterpret_cast<const char*>(file.data())), file.size()));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) throw FormatError("unreadable ELF header");
  GElf_Ehdr eh;
  if (!gelf_getehdr(elf.get(), &eh)) throw FormatError("unreadable ELF header");

  Image image;
  const bool is64 = elf_class == ELFCLASS64;
  image.format = is64 ? "ELF64" : "ELF32";
  switch (eh.e_machine) {
    case EM_X86_64: image.machine = "x86-64"; image.bits = 64; break;
    case EM_386: image.machine = "i386"; image.bits = 32; break;
    case EM_IAMCU: image.machine = "Intel MCU"; image.bits = 32; break;
    default: throw FormatError("ELF machine " + std::to_string(eh.e_machine) + " is not x86");
  }
  const char* types[] = {"no file type", "relocatable", "executable", "shared object", "core file"};

  // The header tables must lie inside the file. Their sizes come from the
  // ELF header itself (libelf quietly counts no sections when the table
  // does not fit); a count of 0 (or PN_XNUM for the program headers) with
  // a table present means the count stands in section header 0.
  const auto read_word = [&](std::uint64_t at, std::size_t size) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v |= static_cast<std::uint64_t>(file[at + i]) << (8 * i);
    return v;
  };
  const std::uint64_t sh_entsize = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  std::uint64_t shnum = 0;
  std::uint64_t section0_size = 0;
  std::uint64_t section0_info = 0;
  // A file cut short keeps its program headers (they follow the ELF
  // header) but loses the section headers (they come last): its
  // segments are then listed, as far as the file holds them.
  bool sections_cut = false;
  if (eh.e_shoff != 0) {
    if (eh.e_shentsize != sh_entsize) throw FormatError("section header size " + std::to_string(eh.e_shentsize) + " is wrong");
    if (eh.e_shoff > file.size() || file.size() - eh.e_shoff < sh_entsize) {
      sections_cut = true;
    } else {
      section0_size = read_word(eh.e_shoff + (is64 ? 32 : 20), is64 ? 8 : 4);
      section0_info = read_word(eh.e_shoff + (is64 ? 44 : 28), 4);
      shnum = eh.e_shnum != 0 ? eh.e_shnum : section0_size;
      if (shnum > (file.size() - eh.e_shoff) / sh_entsize) {
        sections_cut = true;
        shnum = 0;
        section0_info = 0;
      } else {
        std::size_t counted = 0;
        if (elf_getshdrnum(elf.get(), &counted) != 0 || counted != shnum) throw FormatError("unreadable section headers");
      }
    }
  }
  std::uint64_t phnum = 0;
  if (eh.e_phoff != 0) {
    const std::uint64_t entsize = is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    phnum = eh.e_phnum != PN_XNUM ? eh.e_phnum : section0_info;
    if (phnum != 0 && eh.e_phentsize != entsize) {
      throw FormatError("program header size " + std::to_string(eh.e_phentsize) + " is wrong");
    }
    if (eh.e_phoff > file.size() || phnum > (file.size() - eh.e_phoff) / entsize) {
      throw FormatError("program headers past the end of the file");
    }
    std::size_t counted = 0;
    if (elf_getphdrnum(elf.get(), &counted) != 0 || counted != phnum) throw FormatError("unreadable program headers");
  }
  if (sections_cut && phnum == 0) throw FormatError("section headers past the end of the file");

  std::string type = eh.e_type < 5 ? types[eh.e_type] : "type " + std::to_string(eh.e_type);
  if (eh.e_type == ET_DYN) {
    // A shared object with a program interpreter is a position-independent executable.
    for (std::size_t i = 0; i < phnum; ++i) {
      GElf_Phdr ph;
      if (gelf_getphdr(elf.get(), static_cast<int>(i), &ph) && ph.p_type == PT_INTERP) {
        type = "position-independent executable";
        break;
      }
    }
  }
  image.notes.push_back("ELF type: " + type);
  if (sections_cut) {
    image.notes.push_back("The section headers lie past the end of the file: its segments are listed, without symbols");
  }

  std::vector<Section> sections;
  std::string cut_code;  // code of which the file holds nothing: the first such section or segment
  std::size_t shstrndx = 0;
  if (shnum > 0 && elf_getshdrstrndx(elf.get(), &shstrndx) != 0) shstrndx = 0;
  for (std::size_t i = 0; i < shnum; ++i) {
    Elf_Scn* scn = elf_getscn(elf.get(), i);
    Section s{{}, {}, scn};
    if (!scn || !gelf_getshdr(scn, &s.hdr)) throw FormatError("unreadable section header " + std::to_string(i));
    const char* name = shstrndx ? elf_strptr(elf.get(), shstrndx, s.hdr.sh_name) : nullptr;
    s.name = name ? name : "";
    if (s.hdr.sh_type != SHT_NOBITS && s.hdr.sh_size != 0 &&
        (s.hdr.sh_offset > file.size() || s.hdr.sh_size > file.size() - s.hdr.sh_offset)) {
      const std::string what = "section " + (s.name.empty() ? std::to_string(i) : s.name);
      if (s.hdr.sh_flags & SHF_EXECINSTR) {
        // Code cut short: read as far as the file goes (the code of which
        // it holds nothing is left out; none at all is refused below).
        const std::uint64_t held = s.hdr.sh_offset < file.size() ? file.size() - s.hdr.sh_offset : 0;
        if (held == 0 && cut_code.empty()) cut_code = what;
        image.notes.push_back("S" + what.substr(1) + " runs past the end of the file: " + std::to_string(held) +
                              " of its " + std::to_string(s.hdr.sh_size) + " bytes are read");
        s.hdr.sh_size = held;
      } else if ((s.hdr.sh_flags & SHF_ALLOC) && s.hdr.sh_type == SHT_PROGBITS && s.hdr.sh_offset < file.size()) {
        // Loaded data, which operands point into: as far as the file goes.
        const std::uint64_t held = file.size() - s.hdr.sh_offset;
        image.notes.push_back("S" + what.substr(1) + " runs past the end of the file: " + std::to_string(held) +
                              " of its " + std::to_string(s.hdr.sh_size) + " bytes are read");
        s.hdr.sh_size = held;
      } else {
        s.hdr.sh_size = 0;  // a section we only read for names: ignore it
        s.hdr.sh_type = SHT_NULL;
      }
    }
    sections.push_back(s);
  }

  // An object file's sections all start at 0: lay its code sections out
  // one after another, as a linker would, each at its alignment. placed[i]
  // is section i's address plus 1, 0 for a section not listed.
  const bool object_file = eh.e_type == ET_REL;
  std::vector<std::uint64_t> placed(sections.size(), 0);
  if (object_file) {
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < sections.size(); ++i) {
      Section& s = sections[i];
      if (!(s.hdr.sh_flags & SHF_EXECINSTR) || !(s.hdr.sh_flags & SHF_ALLOC)) continue;
      if (s.hdr.sh_type == SHT_NOBITS || s.hdr.sh_size == 0) continue;
      const std::uint64_t align = std::clamp<std::uint64_t>(s.hdr.sh_addralign, 1, 4096);
      next = (next + align - 1) / align * align;
      s.hdr.sh_addr = next;
      placed[i] = next + 1;
      next += s.hdr.sh_size;
      if (next > (1ull << 32)) throw FormatError("object file too large to lay out");
    }
    // Then the loaded data behind the code, so that what a relocation of
    // an operand names (a string, a variable) has an address and, where
    // the file holds them, bytes to show.
    for (std::size_t i = 0; i < sections.size(); ++i) {
      Section& s = sections[i];
      if ((s.hdr.sh_flags & SHF_EXECINSTR) || !(s.hdr.sh_flags & SHF_ALLOC) || s.hdr.sh_size == 0) continue;
      if (s.hdr.sh_type == SHT_NULL) continue;
      const std::uint64_t align = std::clamp<std::uint64_t>(s.hdr.sh_addralign, 1, 4096);
      const std::uint64_t at = (next + align - 1) / align * align;
      // (Data that would reach past 4 GiB, a huge .bss, is left without
      // an address: what points into it is named by its symbol alone.)
      if (s.hdr.sh_size > (1ull << 32) || at + s.hdr.sh_size > (1ull << 32)) continue;
      s.hdr.sh_addr = at;
      placed[i] = at + 1;
      next = at + s.hdr.sh_size;
      const auto t = s.hdr.sh_type;
      if (t != SHT_PROGBITS && t != SHT_INIT_ARRAY && t != SHT_FINI_ARRAY && t != SHT_PREINIT_ARRAY) continue;
      if (s.name.rfind(".eh_frame", 0) == 0 || s.name == ".gcc_except_table") continue;
      const auto bytes = file.subspan(static_cast<std::size_t>(s.hdr.sh_offset), static_cast<std::size_t>(s.hdr.sh_size));
      image.data_regions.push_back(
          CodeRegion{s.name.empty() ? "section " + std::to_string(i) : s.name, s.hdr.sh_addr, LoadedBytes(file, bytes, mapped)});
    }
    image.notes.push_back("Object file: its code sections laid out one after another from 000000, its data after them");
  }

  for (const Section& s : sections) {
    if (!(s.hdr.sh_flags & SHF_EXECINSTR) || !(s.hdr.sh_flags & SHF_ALLOC)) continue;
    if (s.hdr.sh_type == SHT_NOBITS || s.hdr.sh_size == 0) continue;
    CodeRegion r;
    r.name = s.name.empty() ? "section " + std::to_string(&s - sections.data()) : s.name;
    r.addr = s.hdr.sh_addr;
    r.bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(s.hdr.sh_offset),
                   file.begin() + static_cast<std::ptrdiff_t>(s.hdr.sh_offset + s.hdr.sh_size));
    image.regions.push_back(std::move(r));
  }
  if (image.regions.empty() && sections.empty()) {
    // No section headers: list the executable segments.
    for (std::size_t i = 0; i < phnum; ++i) {
      GElf_Phdr ph;
      if (!gelf_getphdr(elf.get(), static_cast<int>(i), &ph)) throw FormatError("unreadable program header");
      if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X) || ph.p_filesz == 0) continue;
      const std::string what = "segment " + std::to_string(i);
      std::uint64_t size = ph.p_filesz;
      if (ph.p_offset > file.size() || size > file.size() - ph.p_offset) {
        // A file cut short: the segment as far as the file goes.
        size = ph.p_offset < file.size() ? file.size() - ph.p_offset : 0;
        image.notes.push_back("S" + what.substr(1) + " runs past the end of the file: " + std::to_string(size) +
                              " of its " + std::to_string(ph.p_filesz) + " bytes are read");
        if (size == 0) {
          if (cut_code.empty()) cut_code = what;
          continue;
        }
      }
      CodeRegion r;
      r.name = what;
      r.addr = ph.p_vaddr;
      r.bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(ph.p_offset),
                     file.begin() + static_cast<std::ptrdiff_t>(ph.p_offset + size));
      image.regions.push_back(std::move(r));
    }
  }
  if (image.regions.empty()) {
    if (!cut_code.empty()) throw FormatError(cut_code + " lies past the end of the file");
    throw FormatError("no executable code in the file");
  }

  // Sections whose addresses overlap an earlier one cannot be listed in
  // ascending order: keep the first.
  std::sort(image.regions.begin(), image.regions.end(),
            [](const CodeRegion& a, const CodeRegion& b) { return a.addr < b.addr; });
  std::vector<CodeRegion> kept;
  for (CodeRegion& r : image.regions) {
    if (r.addr + r.bytes.size() < r.addr) throw FormatError("section " + r.name + " wraps past the top of memory");
    if (!kept.empty() && r.addr < kept.back().addr + kept.back().bytes.size()) {
      image.notes.push_back("section " + r.name + " overlaps " + kept.back().name + ": not listed");
      continue;
    }
    kept.push_back(std::move(r));
  }
  image.regions = std::move(kept);

  ReadSymbols(elf.get(), sections, object_file ? &placed : nullptr, image.procs);
  ReadLabels(elf.get(), sections, object_file ? &placed : nullptr, image);
  if (object_file) {
    SettleDataRegions(image);
  } else {
    ReadDataRegions(elf.get(), file, mapped, sections, phnum, image);
  }
  if (object_file) {
    ReadBranchRelocs(elf.get(), sections, placed, image);
    ReadOperandRelocs(elf.get(), is64, sections, &placed, image);
  } else {
    image.slots = ReadSlots(elf.get(), sections);
    ReadPlt(image, sections, image.procs);
    if (eh.e_type == ET_DYN) {
      // Position-independent code holds no absolute address but where a
      // dynamic relocation fixes one up (a text relocation).
      ReadOperandRelocs(elf.get(), is64, sections, nullptr, image);
      ReadRelativePointers(sections, image);
    }
  }
  image.fields_relocated = object_file || eh.e_type == ET_DYN;
  if (eh.e_entry != 0) {
    image.entry = eh.e_entry;
    // The entry's own symbol names it (a function symbol, read first, or a
    // label); "_start" only where the program names it nothing.
    const auto label = image.names.find(eh.e_entry);
    image.procs.push_back({eh.e_entry, 0, label != image.names.end() ? label->second : "_start", 0});
  }
  // (An object file's call frames still wait for their relocations.)
  for (const Section& s : sections) {
    if (!object_file && s.name == ".eh_frame" && s.hdr.sh_type == SHT_PROGBITS) {
      ReadCallFrames(elf.get(), s, is64, image.procs);
    }
  }
  return image;
}

}  // namespace maker
