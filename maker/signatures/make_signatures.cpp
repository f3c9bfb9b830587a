// Making signatures: each function symbol of the code sections of ELF and
// COFF relocatable objects (alone or in ar archives), its bytes with those
// that relocations fix masked out, and the names that its relocations
// refer to. libelf reads the ELF objects and walks the archives; a COFF
// object (a member libelf does not know) is read here.
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <unordered_map>

#include "maker/formats/elf_relocs.h"
#include "maker/signatures/signatures.h"

namespace maker::signatures {

namespace {

struct ElfEnd {
  void operator()(Elf* e) const { elf_end(e); }
};
using ElfHandle = std::unique_ptr<Elf, ElfEnd>;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The bytes a relocation type fixes, as [offset - before, offset + after):
// the field, and for the forms the linker may rewrite (a load through the
// GOT made a lea or a move of a constant, a call through it a direct call,
// the TLS access sequences) the instruction bytes around it too.
struct Fixed {
  unsigned before = 0;
  unsigned after = 4;
  bool ref = false;  // a reference that may name code
  RefKind kind = RefKind::Relative32;
};

Fixed FixedX86_64(std::uint32_t type) {
  switch (type) {
    case R_X86_64_NONE: return {0, 0};
    case R_X86_64_64: return {0, 8, true, RefKind::Absolute64};
    case R_X86_64_PC32:
    case R_X86_64_PLT32: return {0, 4, true, RefKind::Relative32};
    case R_X86_64_32:
    case R_X86_64_32S: return {0, 4, true, RefKind::Absolute32};
    case R_X86_64_16:
    case R_X86_64_PC16: return {0, 2};
    case R_X86_64_8:
    case R_X86_64_PC8: return {0, 1};
    case R_X86_64_PC64:
    case R_X86_64_GOTOFF64:
    case R_X86_64_GOTPC64:
    case R_X86_64_GOT64:
    case R_X86_64_GOTPCREL64:
    case R_X86_64_GOTPLT64:
    case R_X86_64_PLTOFF64:
    case R_X86_64_DTPMOD64:
    case R_X86_64_DTPOFF64:
    case R_X86_64_TPOFF64:
    case R_X86_64_SIZE64: return {0, 8};
    case R_X86_64_GOTPCRELX: return {2, 4};
    case R_X86_64_REX_GOTPCRELX:
    case R_X86_64_GOTTPOFF:
    case R_X86_64_GOTPC32_TLSDESC: return {3, 4};
    case R_X86_64_TLSGD: return {4, 12};   // lea ...; call __tls_get_addr
    case R_X86_64_TLSLD: return {3, 9};
    case R_X86_64_TLSDESC_CALL: return {0, 2};
    default: return {0, 4};
  }
}

Fixed FixedI386(std::uint32_t type) {
  switch (type) {
    case R_386_NONE: return {0, 0};
    case R_386_32: return {0, 4, true, RefKind::Absolute32};
    case R_386_PC32:
    case R_386_PLT32: return {0, 4, true, RefKind::Relative32};
    case R_386_16:
    case R_386_PC16: return {0, 2};
    case R_386_8:
    case R_386_PC8: return {0, 1};
    case R_386_GOT32:
    case R_386_GOT32X:
    case R_386_TLS_IE:
    case R_386_TLS_GOTIE:
    case R_386_TLS_IE_32:
    case R_386_TLS_GOTDESC: return {2, 4};
    case R_386_TLS_GD: return {3, 9};
    case R_386_TLS_LDM: return {2, 9};
    case R_386_TLS_DESC_CALL: return {0, 2};
    default: return {0, 4};
  }
}

struct Section {
  GElf_Shdr hdr{};
  Elf_Scn* scn = nullptr;
  std::vector<std::uint8_t> bytes;  // code sections only
  std::vector<std::uint8_t> mask;
  struct Ref {
    std::uint64_t offset;
    RefKind kind;
    std::int64_t addend;
    std::string name;
  };
  std::vector<Ref> refs;
};

struct Symbol {
  std::string name;
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  std::size_t shndx = 0;
  unsigned type = 0;
  unsigned bind = 0;
};

// Which of several names of the same bytes is shown: a global name before a
// local one, fewer leading underscores (malloc, not __libc_malloc), a
// strong name before a weak one, then the shorter.
bool ShownFirst(const Symbol& a, const Symbol& b) {
  const bool la = a.bind == STB_LOCAL, lb = b.bind == STB_LOCAL;
  if (la != lb) return lb;
  const auto unders = [](const std::string& s) { return s.find_first_not_of('_'); };
  if (unders(a.name) != unders(b.name)) return unders(a.name) < unders(b.name);
  if (a.bind != b.bind) return a.bind == STB_GLOBAL;
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;
}

bool IsCoffObject(std::span<const std::uint8_t> b);

constexpr std::size_t kNone = ~std::size_t{0};

// Builds the signature file, names shared and identical functions kept once.
class Builder {
 public:
  explicit Builder(std::vector<std::string>& notes) : notes_(notes) {}

  void AddPath(const std::string& path, int depth = 0);
  SignatureFile Take() { return std::move(file_); }
  bool any_machine() const { return have_machine_; }

 private:
  void AddElf(Elf* elf, const std::string& where);
  void AddCoff(std::span<const std::uint8_t> object, const std::string& where);
  void SetMachine(std::uint16_t machine, ObjectKind kind, const std::string& where);
  // The signature of the function at `value` of a code section named by syms.
  // place: where it stood, if anywhere (unit ~0u: nowhere known).
  std::size_t Emit(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& mask,
            const std::vector<Section::Ref>& refs, std::uint64_t value, std::vector<const Symbol*>& syms,
            Placement place = {~0u, 0, 0, 0});
  std::uint32_t AddUnit(const std::string& name, bool across, std::vector<Unit::Section> sections) {
    file_.units.push_back({Name(name), across, std::move(sections), {}});
    return static_cast<std::uint32_t>(file_.units.size() - 1);
  }
  std::uint32_t Name(const std::string& n) {
    auto [it, fresh] = name_index_.emplace(n, static_cast<std::uint32_t>(file_.names.size()));
    if (fresh) file_.names.push_back(n);
    return it->second;
  }

  std::vector<std::string>& notes_;
  SignatureFile file_;
  bool have_machine_ = false;
  std::unordered_map<std::string, std::uint32_t> name_index_;
  // Functions already written, by their bytes and first name.
  std::unordered_map<std::string, std::size_t> seen_;
};

// The files a GNU ld script names (GROUP ( a.a b.a ), INPUT ( ... )), or
// none when text is no such script.
std::vector<std::string> ScriptInputs(const std::string& text, const std::string& dir) {
  std::vector<std::string> out;
  for (const char* keyword : {"GROUP", "INPUT"}) {
    for (std::size_t at = text.find(keyword); at != std::string::npos; at = text.find(keyword, at + 1)) {
      std::size_t open = text.find_first_not_of(" \t\r\n", at + std::strlen(keyword));
      if (open == std::string::npos || text[open] != '(') continue;
      const std::size_t close = text.find(')', open);
      if (close == std::string::npos) continue;
      std::istringstream words(text.substr(open + 1, close - open - 1));
      for (std::string w; words >> w;) {
        if (w == "AS_NEEDED" || w == "(" || w == ")") continue;
        while (!w.empty() && (w.back() == ',' || w.back() == ')')) w.pop_back();
        while (!w.empty() && w.front() == '(') w.erase(0, 1);
        if (w.empty() || w.starts_with("-l")) continue;
        out.push_back(w.front() == '/' || dir.empty() ? w : dir + "/" + w);
      }
    }
  }
  return out;
}

void Builder::AddPath(const std::string& path, int depth) {
  Fd fd(::open(path.c_str(), O_RDONLY));
  if (fd.get() < 0) throw SignatureError(path + ": " + std::strerror(errno));
  char head[8] = {};
  const ssize_t got = ::pread(fd.get(), head, sizeof head, 0);
  const bool archive = got == 8 && std::memcmp(head, "!<arch>\n", 8) == 0;
  const bool elf_file = got >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0;
  if (!archive && !elf_file) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (IsCoffObject(bytes)) {
      const std::size_t before = file_.functions.size();
      AddCoff(bytes, path);
      if (file_.functions.size() == before) notes_.push_back(path + ": no functions");
      return;
    }
    const std::size_t slash = path.find_last_of('/');
    const std::vector<std::string> inputs =
        depth < 4 && text.size() < 65536 ? ScriptInputs(text, slash == std::string::npos ? "" : path.substr(0, slash))
                                         : std::vector<std::string>{};
    if (inputs.empty()) {
      throw SignatureError(path + ": not an ELF or COFF object, an archive or a linker script naming them");
    }
    for (const std::string& p : inputs) AddPath(p, depth + 1);
    return;
  }
  elf_version(EV_CURRENT);
  ElfHandle top(elf_begin(fd.get(), ELF_C_READ_MMAP, nullptr));
  if (!top) throw SignatureError(path + ": " + elf_errmsg(-1));
  const std::size_t before = file_.functions.size();
  if (elf_kind(top.get()) == ELF_K_AR) {
    Elf_Cmd cmd = ELF_C_READ_MMAP;
    for (;;) {
      ElfHandle member(elf_begin(fd.get(), cmd, top.get()));
      if (!member) break;
      const Elf_Arhdr* ar = elf_getarhdr(member.get());
      const std::string name = ar && ar->ar_name ? ar->ar_name : "?";
      const std::string where = path + "(" + name + ")";
      if (elf_kind(member.get()) == ELF_K_ELF) {
        AddElf(member.get(), where);
      } else if (name != "/" && name != "//" && name != "/SYM64/") {
        std::size_t size = 0;
        const char* raw = elf_rawfile(member.get(), &size);
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(raw), raw ? size : 0);
        if (IsCoffObject(bytes)) AddCoff(bytes, where);
      }
      cmd = elf_next(member.get());
    }
  } else if (elf_kind(top.get()) == ELF_K_ELF) {
    AddElf(top.get(), path);
  } else {
    throw SignatureError(path + ": not an ELF or COFF object or archive");
  }
  if (file_.functions.size() == before) notes_.push_back(path + ": no functions");
}

void Builder::AddElf(Elf* elf, const std::string& where) {
  GElf_Ehdr eh;
  if (!gelf_getehdr(elf, &eh)) throw SignatureError(where + ": unreadable ELF header");
  if (eh.e_type != ET_REL) {
    throw SignatureError(where + ": not a relocatable object (a linked program keeps no relocations to mask)");
  }
  const int elf_class = gelf_getclass(elf);
  const bool x86_64 = eh.e_machine == EM_X86_64 && elf_class == ELFCLASS64;
  const bool i386 = eh.e_machine == EM_386 && elf_class == ELFCLASS32;
  if (!x86_64 && !i386) {
    notes_.push_back(where + ": skipped, not an x86-64 or i386 object");
    return;
  }
  SetMachine(x86_64 ? kMachineX86_64 : kMachineI386, ObjectKind::Elf, where);

  std::size_t shnum = 0;
  if (elf_getshdrnum(elf, &shnum) != 0) throw SignatureError(where + ": unreadable section headers");
  std::vector<Section> sections(shnum);
  std::size_t symtab = 0;
  for (std::size_t i = 1; i < shnum; ++i) {
    Section& s = sections[i];
    s.scn = elf_getscn(elf, i);
    if (!s.scn || !gelf_getshdr(s.scn, &s.hdr)) throw SignatureError(where + ": unreadable section header");
    if (s.hdr.sh_type == SHT_SYMTAB) symtab = i;
    if (s.hdr.sh_type == SHT_PROGBITS && (s.hdr.sh_flags & SHF_EXECINSTR)) {
      Elf_Data* d = elf_getdata(s.scn, nullptr);
      if (d && d->d_buf && d->d_size == s.hdr.sh_size) {
        const auto* b = static_cast<const std::uint8_t*>(d->d_buf);
        s.bytes.assign(b, b + d->d_size);
        s.mask.assign(d->d_size, 0);
      }
    }
  }
  if (symtab == 0) return;
  std::vector<Symbol> symbols;
  {
    Elf_Data* d = elf_getdata(sections[symtab].scn, nullptr);
    const std::size_t n = d && sections[symtab].hdr.sh_entsize ? d->d_size / sections[symtab].hdr.sh_entsize : 0;
    symbols.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(d, static_cast<int>(i), &sym)) continue;
      const char* name = elf_strptr(elf, sections[symtab].hdr.sh_link, sym.st_name);
      Symbol& s = symbols[i];
      s.name = name ? name : "";
      s.value = sym.st_value;
      s.size = sym.st_size;
      s.shndx = sym.st_shndx;
      s.type = GELF_ST_TYPE(sym.st_info);
      s.bind = GELF_ST_BIND(sym.st_info);
    }
  }
  const auto is_code = [&](std::size_t shndx) { return shndx < shnum && !sections[shndx].bytes.empty(); };
  // The functions of each code section by their offset, to name a
  // reference made through the section's own symbol.
  std::map<std::pair<std::size_t, std::uint64_t>, std::vector<const Symbol*>> functions;
  for (const Symbol& s : symbols) {
    // The parts gcc splits off a function (foo.cold) are entered by jumps
    // from it, not called: no procedure starts there.
    if (s.name.find(".cold") != std::string::npos) continue;
    if ((s.type == STT_FUNC || s.type == STT_GNU_IFUNC) && !s.name.empty() && is_code(s.shndx) && s.size > 0 &&
        s.value <= sections[s.shndx].bytes.size() && s.size <= sections[s.shndx].bytes.size() - s.value) {
      functions[{s.shndx, s.value}].push_back(&s);
    }
  }

  for (std::size_t i = 1; i < shnum; ++i) {
    const Section& rs = sections[i];
    if (rs.hdr.sh_type != SHT_RELA && rs.hdr.sh_type != SHT_REL) continue;
    if (rs.hdr.sh_info >= shnum || !is_code(rs.hdr.sh_info)) continue;
    Section& code = sections[rs.hdr.sh_info];
    Elf_Data* d = elf_getdata(rs.scn, nullptr);
    if (!d || rs.hdr.sh_entsize == 0) continue;
    const std::size_t n = d->d_size / rs.hdr.sh_entsize;
    for (std::size_t k = 0; k < n; ++k) {
      ElfReloc entry;
      if (!ReadElfReloc(d, rs.hdr.sh_type, k, entry)) continue;
      const std::uint64_t offset = entry.offset;
      const std::uint64_t info = entry.info;
      std::int64_t addend = entry.addend;
      if (!entry.rela) {
        // The addend stands in the field itself.
        if (offset + 4 <= code.bytes.size()) {
          std::uint32_t v = 0;
          for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(code.bytes[offset + b]) << (8 * b);
          addend = static_cast<std::int32_t>(v);
        }
      }
      const std::uint32_t type = static_cast<std::uint32_t>(GELF_R_TYPE(info));
      const std::size_t sym_index = static_cast<std::size_t>(GELF_R_SYM(info));
      const Fixed f = x86_64 ? FixedX86_64(type) : FixedI386(type);
      if (offset >= code.bytes.size()) continue;
      const std::uint64_t lo = offset >= f.before ? offset - f.before : 0;
      const std::uint64_t hi = std::min<std::uint64_t>(code.bytes.size(), offset + f.after);
      for (std::uint64_t b = lo; b < hi; ++b) code.mask[b] = 1;
      if (!f.ref || sym_index == 0 || sym_index >= symbols.size()) continue;
      const Symbol& target = symbols[sym_index];
      Section::Ref ref{offset, f.kind, addend, {}};
      if (target.type == STT_SECTION) {
        // A reference to code of this object through its section: the
        // function it leads to, for a call or a jump (field + 4).
        const std::int64_t at = addend + (f.kind == RefKind::Relative32 ? 4 : 0);
        const auto fn = at >= 0 ? functions.find({target.shndx, static_cast<std::uint64_t>(at)}) : functions.end();
        if (fn == functions.end()) continue;
        const Symbol* shown = *std::min_element(fn->second.begin(), fn->second.end(),
                                                [](const Symbol* a, const Symbol* b) { return ShownFirst(*a, *b); });
        ref.name = shown->name;
        ref.addend = addend - at;
      } else if (target.name.empty() || target.type == STT_OBJECT || target.type == STT_TLS ||
                 (target.shndx != SHN_UNDEF && !is_code(target.shndx))) {
        continue;  // data: nothing a procedure start could confirm
      } else {
        ref.name = target.name;
      }
      code.refs.push_back(std::move(ref));
    }
  }

  // The units: the code sections a linker puts together, in the object's
  // order, each at its alignment (the default linker script gathers the
  // .text.unlikely, .text.exit, .text.startup and .text.hot sections of
  // all objects apart from the others; .text.sorted ones are sorted across
  // objects, so each is a unit of its own).
  struct Layout {
    std::uint32_t unit = 0;
    std::uint32_t sections = 0;
    std::uint64_t at = 0;
    std::uint64_t first_align = 0;
    std::uint64_t max_align = 1;
    std::uint32_t runs = 0;
    bool in_run = false;  // the section before was no COMDAT one
    std::vector<Unit::Section> sections_of;
  };
  std::map<std::string, Layout> layouts;
  std::size_t shstrndx = 0;
  if (elf_getshdrstrndx(elf, &shstrndx) != 0) shstrndx = 0;
  std::vector<Placement> section_place(shnum, Placement{~0u, 0, 0, 0});
  std::vector<std::string> section_group(shnum);
  for (std::size_t i = 1; i < shnum; ++i) {
    if (!is_code(i)) continue;
    const char* raw = elf_strptr(elf, shstrndx, sections[i].hdr.sh_name);
    const std::string_view name = raw ? raw : "";
    std::string group;
    for (const char* kind : {".text.unlikely", ".text.exit", ".text.startup", ".text.hot"}) {
      if (name.starts_with(kind)) group = kind;
    }
    if (group.empty() && name.starts_with(".text.") && name.ends_with("_unlikely")) group = ".text.unlikely";
    if (group.empty() && name.starts_with(".text.sorted")) group = std::string(name) + " " + std::to_string(i);
    if (group.empty() && name != ".text" && !name.starts_with(".text.")) group = std::string(name);
    Layout& l = layouts[group];
    const std::uint64_t align = std::max<std::uint64_t>(1, sections[i].hdr.sh_addralign);
    if (l.first_align == 0) l.first_align = align;
    l.max_align = std::max(l.max_align, align);
    if (align & (align - 1)) l.max_align = ~0ull;  // no power of two: no offsets across sections
    else l.at = (l.at + align - 1) & ~(align - 1);
    const bool comdat = (sections[i].hdr.sh_flags & SHF_GROUP) != 0;
    if (comdat || !l.in_run) ++l.runs;
    l.in_run = !comdat;
    section_place[i] = {0, l.sections++, l.runs - 1, static_cast<std::uint32_t>(std::min<std::uint64_t>(l.at, 0xFFFFFFFFu))};
    section_group[i] = group;
    l.at += sections[i].bytes.size();
    l.sections_of.push_back({static_cast<std::uint32_t>(std::min<std::size_t>(sections[i].bytes.size(), 0xFFFFFFFFu)),
                             static_cast<std::uint8_t>(std::countr_zero(std::min<std::uint64_t>(align, 1ull << 31))), comdat});
  }
  // The unit's name: the library's file name and the member.
  std::string unit_name = where;
  const std::size_t paren = where.find('(');
  const std::size_t slash = where.rfind('/', paren == std::string::npos ? std::string::npos : paren);
  if (slash != std::string::npos) unit_name.erase(0, slash + 1);
  for (auto& [group, l] : layouts) {
    l.unit = AddUnit(group.empty() ? unit_name : unit_name + " " + group,
                     l.first_align >= l.max_align && l.max_align <= 65536 && l.at <= 0xFFFFFFFFu,
                     l.max_align <= 65536 && l.at <= 0xFFFFFFFFu ? std::move(l.sections_of) : std::vector<Unit::Section>{});
  }

  for (auto& [key, syms] : functions) {
    const Section& sec = sections[key.first];
    Placement place = section_place[key.first];
    place.unit = layouts[section_group[key.first]].unit;
    place.offset = static_cast<std::uint32_t>(std::min<std::uint64_t>(place.offset + key.second, 0xFFFFFFFFu));
    const std::size_t k = Emit(sec.bytes, sec.mask, sec.refs, key.second, syms, place);
    Unit& unit = file_.units[place.unit];
    if (k != kNone && !unit.sections.empty()) {
      unit.functions.push_back({static_cast<std::uint32_t>(k), place.section, place.run, place.offset});
    }
  }
}

void Builder::SetMachine(std::uint16_t machine, ObjectKind kind, const std::string& where) {
  const auto what = [](std::uint16_t m, ObjectKind k) {
    return std::string(MachineName(m)) + (k == ObjectKind::Elf ? " ELF" : " COFF");
  };
  if (!have_machine_) {
    file_.machine = machine;
    file_.kind = kind;
    have_machine_ = true;
  } else if (file_.machine != machine || file_.kind != kind) {
    throw SignatureError(where + ": an " + what(machine, kind) + " object among " + what(file_.machine, file_.kind) +
                         " ones (make one signature file for each)");
  }
}

std::size_t Builder::Emit(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& mask,
                   const std::vector<Section::Ref>& refs, std::uint64_t value, std::vector<const Symbol*>& syms,
                   Placement place) {
  std::sort(syms.begin(), syms.end(), [](const Symbol* a, const Symbol* b) { return ShownFirst(*a, *b); });
  // Several sizes at one offset: the longest (the others are entry points inside it).
  std::uint64_t size = 0;
  for (const Symbol* sym : syms) size = std::max(size, sym->size);
  if (size == 0 || value > bytes.size() || size > bytes.size() - value || size > kMaxLength) return kNone;
  Function fn;
  fn.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(value),
                  bytes.begin() + static_cast<std::ptrdiff_t>(value + size));
  fn.mask.assign(mask.begin() + static_cast<std::ptrdiff_t>(value),
                 mask.begin() + static_cast<std::ptrdiff_t>(value + size));
  std::size_t plain = 0;
  for (std::size_t b = 0; b < fn.bytes.size(); ++b) {
    if (fn.mask[b]) fn.bytes[b] = 0;
    else ++plain;
  }
  for (const Section::Ref& r : refs) {
    const unsigned field = r.kind == RefKind::Absolute64 ? 8 : 4;
    if (r.offset < value || r.offset + field > value + size) continue;
    fn.refs.push_back({static_cast<std::uint32_t>(r.offset - value), r.kind, r.addend, Name(r.name)});
  }
  std::sort(fn.refs.begin(), fn.refs.end(), [](const Reference& a, const Reference& b) { return a.offset < b.offset; });
  // A few plain bytes and no reference: such bytes stand in many places
  // and could never be told apart (a lone ret, xor eax,eax; ret).
  if (plain < 8 && fn.refs.empty()) return kNone;
  std::string key_bytes(reinterpret_cast<const char*>(fn.bytes.data()), fn.bytes.size());
  for (bool m : fn.mask) key_bytes += m ? '\1' : '\0';
  key_bytes += '\0';
  key_bytes += syms.front()->name;
  // And what its references name: the same name and bytes in two objects
  // may call functions of different names.
  for (const Reference& r : fn.refs) {
    key_bytes += '\0';
    key_bytes += std::to_string(r.offset) + ':' + std::to_string(r.addend) + ':' + file_.names[r.name];
  }
  auto [it, fresh] = seen_.emplace(std::move(key_bytes), file_.functions.size());
  if (fresh) {
    for (const Symbol* sym : syms) fn.names.push_back(Name(sym->name));
    fn.names.erase(std::unique(fn.names.begin(), fn.names.end()), fn.names.end());
    if (place.unit != ~0u) fn.placements.push_back(place);
    file_.functions.push_back(std::move(fn));
    return file_.functions.size() - 1;
  }
  Function& old = file_.functions[it->second];
  if (place.unit != ~0u && std::find(old.placements.begin(), old.placements.end(), place) == old.placements.end()) {
    if (old.placements.size() < kMaxPlacements) old.placements.push_back(place);
    else old.more_placements = true;
  }
  for (const Symbol* sym : syms) {
    const std::uint32_t n = Name(sym->name);
    if (std::find(old.names.begin(), old.names.end(), n) == old.names.end()) old.names.push_back(n);
  }
  return it->second;
}


// ---- COFF objects (the MinGW toolchains' static libraries) ----------------

std::uint32_t Le(std::span<const std::uint8_t> b, std::size_t at, unsigned n) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  return v;
}

constexpr std::uint16_t kCoffAmd64 = 0x8664;
constexpr std::uint16_t kCoffI386 = 0x14C;

// Whether the bytes begin with the header of a COFF object for x86.
bool IsCoffObject(std::span<const std::uint8_t> b) {
  if (b.size() < 20) return false;
  const std::uint32_t machine = Le(b, 0, 2);
  return (machine == kCoffAmd64 || machine == kCoffI386) && Le(b, 16, 2) == 0;
}

// The length of the no-operation instruction an assembler pads code with
// at b[at], or 0: nop, the long nops (0F 1F /0) with any 66h prefixes and a
// CS override, i386's lea esi,[esi] forms and mov esi,esi, int3.
std::size_t PaddingAt(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t end) {
  std::size_t i = at;
  while (i < end && b[i] == 0x66) ++i;
  if (i < end && b[i] == 0x2E) ++i;
  const auto is = [&](std::initializer_list<std::uint8_t> form) {
    if (form.size() > end - i) return false;
    std::size_t k = i;
    for (std::uint8_t x : form) {
      if (b[k++] != x) return false;
    }
    return true;
  };
  for (const auto& form : {std::initializer_list<std::uint8_t>{0x90},
                           {0x0F, 0x1F, 0x00},
                           {0x0F, 0x1F, 0x40, 0x00},
                           {0x0F, 0x1F, 0x44, 0x00, 0x00},
                           {0x0F, 0x1F, 0x80, 0x00, 0x00, 0x00, 0x00},
                           {0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
                           {0x8D, 0x76, 0x00},
                           {0x8D, 0x74, 0x26, 0x00},
                           {0x8D, 0xB6, 0x00, 0x00, 0x00, 0x00},
                           {0x8D, 0xB4, 0x26, 0x00, 0x00, 0x00, 0x00},
                           {0x89, 0xF6},
                           {0xCC}}) {
    if (is(form)) return i - at + form.size();
  }
  return 0;
}

// Where the padding that ends a COFF function (up to the next function or
// the section's end) begins: the first of its last 15 bytes from which
// padding runs to the end, else end. (A COFF symbol has no size, so the
// padding would otherwise be part of the function, and the next one's
// alignment or the section's end decides what it is.)
std::size_t PaddingStart(const std::vector<std::uint8_t>& b, std::size_t begin, std::size_t end) {
  for (std::size_t p = end - std::min<std::size_t>(15, end - begin - 1); p < end; ++p) {
    std::size_t q = p;
    while (q < end) {
      const std::size_t n = PaddingAt(b, q, end);
      if (n == 0) break;
      q += n;
    }
    if (q == end) return p;
  }
  return end;
}

void Builder::AddCoff(std::span<const std::uint8_t> b, const std::string& where) {
  const auto bad = [&](const char* what) { return SignatureError(where + ": " + what); };
  const bool amd64 = Le(b, 0, 2) == kCoffAmd64;
  SetMachine(amd64 ? kMachineX86_64 : kMachineI386, ObjectKind::Coff, where);
  const std::size_t nsec = Le(b, 2, 2);
  const std::size_t symtab = Le(b, 8, 4);
  const std::size_t nsym = Le(b, 12, 4);
  if (20 + 40 * nsec > b.size()) throw bad("section headers past the end of the object");
  if (nsym > 0 && (symtab > b.size() || nsym > (b.size() - symtab) / 18)) throw bad("symbol table past the end of the object");
  const std::size_t strtab = symtab + 18 * nsym;
  const std::size_t strsize = nsym > 0 && strtab + 4 <= b.size() ? std::min<std::size_t>(Le(b, strtab, 4), b.size() - strtab) : 0;
  const auto name_at = [&](std::size_t at) -> std::string {  // an 8-byte short name or a string table offset
    if (Le(b, at, 4) == 0) {
      const std::size_t off = Le(b, at + 4, 4);
      if (off >= strsize) return "";
      const char* p = reinterpret_cast<const char*>(b.data() + strtab + off);
      return std::string(p, strnlen(p, strsize - off));
    }
    const char* p = reinterpret_cast<const char*>(b.data() + at);
    return std::string(p, strnlen(p, 8));
  };
  std::vector<Section> sections(nsec + 1);  // by section number, from 1
  for (std::size_t i = 0; i < nsec; ++i) {
    const std::size_t h = 20 + 40 * i;
    const std::uint32_t flags = Le(b, h + 36, 4);
    if (!(flags & 0x20) && !(flags & 0x20000000)) continue;  // code, executable
    const std::size_t size = Le(b, h + 16, 4), raw = Le(b, h + 20, 4);
    if (flags & 0x80 || raw == 0 || raw > b.size() || size > b.size() - raw) continue;  // uninitialised, outside
    Section& s = sections[i + 1];
    s.bytes.assign(b.begin() + static_cast<std::ptrdiff_t>(raw), b.begin() + static_cast<std::ptrdiff_t>(raw + size));
    s.mask.assign(size, 0);
    s.hdr.sh_offset = Le(b, h + 24, 4);         // where its relocations are
    s.hdr.sh_info = Le(b, h + 32, 2);           // how many
  }
  std::vector<Symbol> symbols(nsym);
  std::vector<char> is_section_symbol(nsym, 0);
  for (std::size_t i = 0; i < nsym; ++i) {
    const std::size_t at = symtab + 18 * i;
    Symbol& sym = symbols[i];
    sym.name = name_at(at);
    sym.value = Le(b, at + 8, 4);
    const std::int16_t sec = static_cast<std::int16_t>(Le(b, at + 12, 2));
    sym.shndx = sec > 0 ? static_cast<std::size_t>(sec) : 0;
    const unsigned type = Le(b, at + 14, 2), storage = b[at + 16], aux = b[at + 17];
    sym.type = (type >> 4) == 2 ? STT_FUNC : STT_NOTYPE;
    sym.bind = storage == 3 ? STB_LOCAL : storage == 105 ? STB_WEAK : STB_GLOBAL;
    if (storage == 3 && sym.value == 0 && aux > 0 && sym.name.starts_with(".")) is_section_symbol[i] = 1;
    if (storage != 2 && storage != 3 && storage != 105) sym.name.clear();  // files, labels: nothing to name
    // i386 names carry the C compilers' underscore (_printf), which the
    // program's names of the same functions do not.
    if (!amd64 && sym.name.size() > 1 && sym.name[0] == '_') sym.name.erase(0, 1);
    i += aux;
  }
  const auto is_code = [&](std::size_t sec) { return sec > 0 && sec <= nsec && !sections[sec].bytes.empty(); };
  // The functions of each code section by offset; their size runs to the next one or the section's end.
  std::map<std::pair<std::size_t, std::uint64_t>, std::vector<const Symbol*>> functions;
  for (std::size_t i = 0; i < nsym; ++i) {
    const Symbol& sym = symbols[i];
    if (sym.type == STT_FUNC && !sym.name.empty() && is_code(sym.shndx) && sym.value < sections[sym.shndx].bytes.size()) {
      functions[{sym.shndx, sym.value}].push_back(&sym);
    }
  }
  for (auto it = functions.begin(); it != functions.end(); ++it) {
    const auto next = std::next(it);
    const std::uint64_t stop = next != functions.end() && next->first.first == it->first.first
                                   ? next->first.second
                                   : sections[it->first.first].bytes.size();
    const std::uint64_t end = PaddingStart(sections[it->first.first].bytes, it->first.second, stop);
    for (const Symbol* sym : it->second) const_cast<Symbol*>(sym)->size = end - it->first.second;
  }
  for (std::size_t sec = 1; sec <= nsec; ++sec) {
    Section& code = sections[sec];
    if (code.bytes.empty()) continue;
    const std::size_t rel = code.hdr.sh_offset, nrel = code.hdr.sh_info;
    if (nrel == 0 || rel > b.size() || nrel > (b.size() - rel) / 10) continue;
    for (std::size_t k = 0; k < nrel; ++k) {
      const std::size_t at = rel + 10 * k;
      const std::uint64_t offset = Le(b, at, 4);
      const std::size_t index = Le(b, at + 4, 4);
      const unsigned type = Le(b, at + 8, 2);
      unsigned width = 4;
      bool ref = false;
      RefKind kind = RefKind::Relative32;
      unsigned bias = 0;  // of REL32_1 to REL32_5: bytes between the field and the instruction's end
      if (amd64) {
        if (type == 0) width = 0;
        else if (type == 1) { width = 8; ref = true; kind = RefKind::Absolute64; }
        else if (type == 2) { ref = true; kind = RefKind::Absolute32; }
        else if (type >= 4 && type <= 9) { ref = true; bias = type - 4; }
        else if (type == 0xA) width = 2;
      } else {
        if (type == 0) width = 0;
        else if (type == 6) { ref = true; kind = RefKind::Absolute32; }
        else if (type == 0x14) ref = true;
        else if (type == 0xA) width = 2;
      }
      if (offset >= code.bytes.size()) continue;
      const std::uint64_t hi = std::min<std::uint64_t>(code.bytes.size(), offset + width);
      // The addend stands in the field itself.
      std::int64_t implicit = 0;
      if (width == 8 && offset + 8 <= code.bytes.size()) {
        implicit = static_cast<std::int64_t>(Le(code.bytes, offset, 4) | static_cast<std::uint64_t>(Le(code.bytes, offset + 4, 4)) << 32);
      } else if (width == 4 && offset + 4 <= code.bytes.size()) {
        implicit = static_cast<std::int32_t>(Le(code.bytes, offset, 4));
      }
      for (std::uint64_t m = offset; m < hi; ++m) code.mask[m] = 1;
      if (!ref || index >= nsym || hi != offset + width) continue;
      const Symbol& target = symbols[index];
      // value = S + A (absolute); S - (P + 4 + bias) + A (relative).
      Section::Ref r{offset, kind, kind == RefKind::Relative32 ? implicit - 4 - bias : implicit, {}};
      if (is_section_symbol[index]) {
        const std::int64_t to = implicit;  // the offset into the section it refers to
        const auto fn = to >= 0 ? functions.find({target.shndx, static_cast<std::uint64_t>(to)}) : functions.end();
        if (fn == functions.end()) continue;
        r.name = (*std::min_element(fn->second.begin(), fn->second.end(),
                                    [](const Symbol* x, const Symbol* y) { return ShownFirst(*x, *y); }))->name;
        r.addend -= to;
      } else if (target.name.empty() || (target.shndx != 0 && !is_code(target.shndx))) {
        continue;  // data
      } else {
        r.name = target.name;
      }
      code.refs.push_back(std::move(r));
    }
  }
  // Each code section is a unit of its own (a linker copies it whole; how
  // it orders an object's sections is not told here).
  std::string unit_name = where;
  const std::size_t paren = where.find('(');
  const std::size_t slash = where.rfind('/', paren == std::string::npos ? std::string::npos : paren);
  if (slash != std::string::npos) unit_name.erase(0, slash + 1);
  std::vector<std::uint32_t> unit_of(nsec + 1, ~0u);
  for (auto& [key, syms] : functions) {
    const Section& sec = sections[key.first];
    if (unit_of[key.first] == ~0u) {
      unit_of[key.first] = AddUnit(unit_name + " " + name_at(20 + 40 * (key.first - 1)), false,
                                   {{static_cast<std::uint32_t>(sec.bytes.size()), 0, false}});
    }
    const Placement place{unit_of[key.first], 0, 0, static_cast<std::uint32_t>(key.second)};
    const std::size_t k = Emit(sec.bytes, sec.mask, sec.refs, key.second, syms, place);
    if (k != kNone) file_.units[place.unit].functions.push_back({static_cast<std::uint32_t>(k), 0, 0, place.offset});
  }
}

}  // namespace

SignatureFile MakeSignatures(const std::vector<std::string>& paths, std::vector<std::string>& notes) {
  Builder b(notes);
  for (const std::string& p : paths) b.AddPath(p);
  return b.Take();
}

}  // namespace maker::signatures
