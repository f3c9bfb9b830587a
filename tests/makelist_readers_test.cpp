// Tests of what makelist's program-file readers give the rest of the
// maker: the names of labels and symbols, the loaded data, how raw code is
// to be found, and DOS images cut short. The sample programs are built
// here with nasm, the GNU assembler for MinGW and the MinGW linker; a case
// whose tool the machine lacks skips with the reason. The cases built
// byte by byte need nothing.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <elf.h>
#include <gtest/gtest.h>

#include "maker/formats/formats.h"
#include "test_support.h"

namespace {

using maker::Image;
using Bytes = std::vector<std::uint8_t>;

const std::string kBin = SUITE_BIN_DIR;

// The output and exit status of a shell command run in dir.
struct Ran {
  int status = -1;
  std::string out;
};

Ran Shell(const test_support::TempDir& dir, const std::string& command) {
  const std::string log = (dir.path() / "shell.log").string();
  const int rc = std::system(("cd '" + dir.path().string() + "' && { " + command + "; } >'" + log + "' 2>&1").c_str());
  std::ifstream in(log, std::ios::binary);
  return {rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1,
          {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}};
}

// Writes the source, runs the build command and gives the bytes of `out`.
Bytes BuildSample(const test_support::TempDir& dir, const std::string& source_name, const std::string& source,
                  const std::string& command, const std::string& out) {
  dir.Write(source_name, source);
  const Ran built = Shell(dir, command);
  EXPECT_EQ(built.status, 0) << "building " << out << ":\n" << built.out;
  std::ifstream in(dir.path() / out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The symbols that nm (or another tool of its output form) shows for a
// file, name to address; the addresses of a PE less its image base.
std::map<std::string, std::uint64_t> Symbols(const test_support::TempDir& dir, const std::string& nm,
                                             const std::string& file, std::uint64_t image_base = 0) {
  const Ran r = Shell(dir, nm + " '" + file + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  std::map<std::string, std::uint64_t> out;
  std::istringstream lines(r.out);
  std::string addr, kind, name;
  while (lines >> addr >> kind >> name) out[name] = std::stoull(addr, nullptr, 16) - image_base;
  return out;
}

// makelist's listing of a file (standard error folded in), as lines.
struct Listing {
  int status = -1;
  std::vector<std::string> lines;
  std::string text;

  bool Has(const std::string& prefix) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  // The line whose address field is addr ("007C03"), or "".
  std::string At(const std::string& addr) const {
    for (const std::string& l : lines) {
      if (l.rfind(addr + " ", 0) == 0) return l;
    }
    return "";
  }
};

// (runner, such as "timeout 60 ", goes before the command.)
Listing MakeList(const test_support::TempDir& dir, const std::string& args, const std::string& runner = "") {
  const Ran r = Shell(dir, runner + "'" + kBin + "/makelist' " + args);
  Listing l{r.status, {}, r.out};
  std::size_t from = 0;
  while (from < r.out.size()) {
    std::size_t to = r.out.find('\n', from);
    if (to == std::string::npos) to = r.out.size();
    std::string line = r.out.substr(from, to - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    l.lines.push_back(std::move(line));
    from = to + 1;
  }
  return l;
}

// An address as a listing's address field writes it ("401000").
std::string Hex6(std::uint64_t addr) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%06llX", static_cast<unsigned long long>(addr));
  return buf;
}

// The mnemonic of a listing line (column 31 on), "" for none.
std::string Mnemonic(const std::string& line) {
  if (line.size() <= 30) return "";
  const std::string text = line.substr(30);
  return text.substr(0, text.find(' '));
}

const maker::ProcStart* ProcAt(const Image& image, std::uint64_t addr) {
  for (const maker::ProcStart& p : image.procs) {
    if (p.addr == addr) return &p;
  }
  return nullptr;
}

std::string NameAt(const Image& image, std::uint64_t addr) {
  const auto it = image.names.find(addr);
  return it == image.names.end() ? "" : it->second;
}

// The bytes of the data regions at addr, as text up to the first NUL.
std::string DataText(const Image& image, std::uint64_t addr) {
  for (const maker::CodeRegion& r : image.data_regions) {
    if (addr < r.addr || addr - r.addr >= r.bytes.size()) continue;
    const auto from = r.bytes.begin() + static_cast<std::ptrdiff_t>(addr - r.addr);
    return {from, std::find(from, r.bytes.end(), 0)};
  }
  return "";
}

// ---------------------------------------------------------------- ELF

// nasm writes every label into the symbol table: top-level ones (helper)
// as local symbols of no type, local ones as "parent.label"; sized is a
// function symbol with a size, and inside_sized a label within it.
const char* const kElfSource = R"(bits 64
section .text
global _start
_start:
  call helper
  call sized
  lea rdi, [rel message]
  mov eax, [rel counter]
.again:
  dec rcx
  jnz .again
  mov eax, 60
  syscall
helper:
  xor eax, eax
.inner:
  inc eax
  cmp eax, 10
  jb .inner
  ret
sized:
  mov eax, 1
inside_sized:
  ret
sized_size equ $ - sized
global sized:function sized_size
greeting: db 'Hello there', 0
section .rodata
message: db 'text the code points at', 0
section .data
counter: dd 7
)";

// kElfSource linked as prog.out (its object file left as prog.o).
Bytes BuildElf(const test_support::TempDir& dir) {
  return BuildSample(dir, "prog.asm", kElfSource, "nasm -f elf64 -o prog.o prog.asm && ld -o prog.out prog.o",
                     "prog.out");
}

TEST(ElfReader, LabelsAndDataSymbolsOfAnAssembledProgram) {
  NEED_TOOL("nasm");
  NEED_TOOL("ld");
  NEED_TOOL("nm");
  const test_support::TempDir dir;
  const Bytes file = BuildElf(dir);
  ASSERT_FALSE(file.empty());
  const Image image = maker::ReadElf(file);
  auto at = Symbols(dir, "nm", "prog.out");
  ASSERT_NE(ProcAt(image, at["sized"]), nullptr);
  EXPECT_EQ(ProcAt(image, at["sized"])->name, "sized");
  // A top-level label only may start a procedure: it is tried as code, so
  // a label on data in the code (greeting) starts none.
  for (const char* label : {"helper", "greeting"}) {
    ASSERT_NE(at[label], 0u) << label;
    EXPECT_EQ(NameAt(image, at[label]), label);
    EXPECT_NE(std::find(image.label_starts.begin(), image.label_starts.end(), at[label]), image.label_starts.end())
        << label;
  }
  for (const char* inside : {"_start.again", "helper.inner", "inside_sized"}) {
    ASSERT_NE(at[inside], 0u) << inside;
    EXPECT_EQ(ProcAt(image, at[inside]), nullptr) << inside << " lies inside a procedure";
    EXPECT_EQ(NameAt(image, at[inside]), inside) << "a local label, or one inside a function symbol's bytes";
  }
  EXPECT_EQ(NameAt(image, at["message"]), "message");
  EXPECT_EQ(NameAt(image, at["counter"]), "counter");
  EXPECT_EQ(DataText(image, at["message"]), "text the code points at");
  ASSERT_FALSE(image.data_regions.empty());
  for (const auto& r : image.data_regions) {
    for (const auto& code : image.regions) {
      EXPECT_TRUE(r.addr + r.bytes.size() <= code.addr || code.addr + code.bytes.size() <= r.addr)
          << r.name << " overlaps " << code.name;
    }
  }

  const Listing l = MakeList(dir, "prog.out");
  ASSERT_EQ(l.status, 0) << l.text;
  EXPECT_TRUE(l.Has("; helper ;PROC{"));
  EXPECT_TRUE(l.Has("; sized ;PROC{"));
  EXPECT_FALSE(l.Has("; inside_sized ;PROC{"));
  EXPECT_FALSE(l.Has("; greeting ;PROC{")) << l.text;
  EXPECT_NE(l.text.find("db 'Hello there', 0\r\n"), std::string::npos) << l.text;
  EXPECT_FALSE(l.Has("; sub_"));
}

// A program cut short is listed as far as the file holds its code, with
// a header note, and refused only where nothing of it can be read: its
// ELF header or program headers cut, or none of its code left.
TEST(ElfReader, TruncatedProgramIsListedAsFarAsTheFileGoes) {
  NEED_TOOL("nasm");
  NEED_TOOL("ld");
  const test_support::TempDir dir;
  const Bytes file = BuildElf(dir);
  ASSERT_GT(file.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  ASSERT_EQ(eh.e_phentsize, sizeof(Elf64_Phdr));
  Elf64_Phdr code{};
  std::size_t code_index = 0;
  for (std::size_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, file.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
      code = ph;
      code_index = i;
      break;
    }
  }
  ASSERT_GT(code.p_filesz, 9u);
  if (code.p_offset <= eh.e_phoff + eh.e_phnum * sizeof(Elf64_Phdr) || code.p_vaddr != eh.e_entry) {
    GTEST_SKIP() << "this linker puts the headers into the code's segment";
  }
  ASSERT_GT(eh.e_shoff, code.p_offset + code.p_filesz);
  const std::string segment = "Segment " + std::to_string(code_index);
  struct Cut {
    const char* what;
    std::size_t size;
    const char* refused;  // the reason, or null: listed
    std::uint64_t code_held;  // listed: the bytes of code the listing holds
    bool symbols;
  };
  const Cut cuts[] = {
      {"inside the ELF header", 40, "truncated ELF header", 0, false},
      {"inside the program headers", eh.e_phoff + eh.e_phnum * sizeof(Elf64_Phdr) - 1, "program headers past the end", 0,
       false},
      {"before the code", code.p_offset, "past the end of the file", 0, false},
      {"inside the code", code.p_offset + 9, nullptr, 9, false},
      {"before the section headers", eh.e_shoff, nullptr, code.p_filesz, false},
      {"the last byte", file.size() - 1, nullptr, code.p_filesz, false},
      {"nothing", file.size(), nullptr, code.p_filesz, true},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.what);
    dir.Write("cut.out", std::string(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(c.size)));
    const Listing l = MakeList(dir, "cut.out");
    if (c.refused) {
      EXPECT_EQ(l.status, 1) << l.text;
      EXPECT_EQ(l.lines.size(), 1u) << l.text;
      EXPECT_NE(l.text.find("makelist: cut.out: "), std::string::npos) << l.text;
      EXPECT_NE(l.text.find(c.refused), std::string::npos) << l.text;
      continue;
    }
    ASSERT_EQ(l.status, 0) << l.text;
    EXPECT_EQ(l.Has("; The section headers lie past the end of the file"), !c.symbols);
    const bool cut_code = c.code_held < code.p_filesz;
    EXPECT_EQ(l.Has("; " + segment + " runs past the end of the file: " + std::to_string(c.code_held) + " of its " +
                    std::to_string(code.p_filesz) + " bytes are read"),
              cut_code)
        << l.text;
    EXPECT_EQ(l.Has("; helper ;PROC{"), c.symbols);
    // What the file holds of the code is listed, up to where it ends.
    if (!c.symbols) {
      EXPECT_TRUE(l.Has("; Section segment " + std::to_string(code_index) + ": " + Hex6(code.p_vaddr) + " to " +
                        Hex6(code.p_vaddr + c.code_held - 1)))
          << l.text;
    }
    EXPECT_EQ(Mnemonic(l.At(Hex6(eh.e_entry))), "call") << l.text;
  }

  // A section header that puts .text (past) the end of the file: the
  // section as far as the file holds it, with its symbols; none of it, no
  // code at all.
  std::size_t text_header = 0;
  Elf64_Shdr text{};
  for (std::size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, file.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    if (sh.sh_type == SHT_PROGBITS && (sh.sh_flags & SHF_EXECINSTR)) {
      text = sh;
      text_header = eh.e_shoff + i * sizeof sh;
    }
  }
  ASSERT_NE(text_header, 0u);
  const std::uint64_t held = file.size() - text.sh_offset;
  struct Header {
    const char* what;
    std::uint64_t offset, size;
    const char* result;  // a header note, or the reason it is refused
  };
  const Header headers[] = {
      {"a size past the end", text.sh_offset, held + 0x1000, nullptr},
      {"an offset past the end", file.size() + 16, text.sh_size, "section .text lies past the end of the file"},
  };
  for (const Header& h : headers) {
    SCOPED_TRACE(h.what);
    Bytes changed = file;
    Elf64_Shdr sh = text;
    sh.sh_offset = h.offset;
    sh.sh_size = h.size;
    std::memcpy(changed.data() + text_header, &sh, sizeof sh);
    dir.Write("cut.out", std::string(changed.begin(), changed.end()));
    const Listing l = MakeList(dir, "cut.out");
    if (h.result) {
      EXPECT_EQ(l.status, 1) << l.text;
      EXPECT_NE(l.text.find(h.result), std::string::npos) << l.text;
      continue;
    }
    ASSERT_EQ(l.status, 0) << l.text;
    EXPECT_TRUE(l.Has("; Section .text runs past the end of the file: " + std::to_string(held) + " of its " +
                      std::to_string(h.size) + " bytes are read"))
        << l.text;
    EXPECT_TRUE(l.Has("; helper ;PROC{"));
    EXPECT_TRUE(l.Has("; Section .text: " + Hex6(text.sh_addr) + " to " + Hex6(text.sh_addr + held - 1))) << l.text;
  }
}

// An entry point outside the code, up to the top address, is listed as
// such; the code is listed all the same (the top address once made the
// flow hand the entry on to itself without end, in ever more memory).
TEST(ElfReader, EntryPointOutsideTheCodeStartsNothing) {
  NEED_TOOL("nasm");
  NEED_TOOL("ld");
  NEED_TOOL("timeout");
  const test_support::TempDir dir;
  const Bytes linked = BuildElf(dir);
  ASSERT_GT(linked.size(), 0x40u);
  std::ifstream in(dir.path() / "prog.o", std::ios::binary);
  const Bytes object{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GT(object.size(), 0x40u);
  for (const std::uint64_t entry : {~std::uint64_t{0}, std::uint64_t{1} << 63}) {
    for (const auto& [name, built] : {std::pair("linked", linked), std::pair("object", object)}) {
      Bytes f = built;
      for (int i = 0; i < 8; ++i) f[0x18 + i] = static_cast<std::uint8_t>(entry >> (8 * i));  // e_entry
      dir.Write("entry.elf", std::string(f.begin(), f.end()));
      const Listing l = MakeList(dir, "--wide entry.elf", "timeout 120 ");
      const std::string what = std::string(name) + " " + maker::HexText(entry);
      ASSERT_EQ(l.status, 0) << what << ": " << l.text.substr(0, 2000);
      EXPECT_TRUE(l.Has("; Entry point: " + maker::HexText(entry) + "h (outside the listing)")) << what;
      EXPECT_TRUE(l.Has("; helper ;PROC{")) << what;
    }
  }
}

// ---------------------------------------------------------------- PE

// A DLL built with the GNU assembler, which gives compute a function
// symbol (nasm's COFF output has none); static_label is a plain static
// label, shared_entry an external one. The .def file exports
// shared_entry by name and by ordinal alone, the ordinal first, and the
// variable counter under another name.
const char* const kPeSource = R"(        .intel_syntax noprefix
        .text
        .globl start
start:
        sub rsp, 40
        call compute
        lea rcx, [rip + greeting]
        mov eax, dword ptr [rip + counter]
        call shared_entry
        add rsp, 40
        ret
        .def compute; .scl 3; .type 32; .endef
compute:
        xor eax, eax
compute.loop:
        inc eax
        cmp eax, 10
        jb compute.loop
        ret
        .globl shared_entry
shared_entry:
        mov eax, 1
        ret
static_label:
        mov eax, 2
        ret
        .data
        .globl counter
counter: .long 5
        .section .rdata,"dr"
greeting: .asciz "hello, reader"
)";

const char* const kPeDef =
    "LIBRARY prog.dll\nEXPORTS\nby_number = shared_entry @3 NONAME\nshared_entry @8\nexported_counter = counter DATA\n";

Bytes BuildPeDll(const test_support::TempDir& dir) {
  dir.Write("prog.def", kPeDef);
  return BuildSample(dir, "prog.s", kPeSource,
                     "x86_64-w64-mingw32-as -o prog.obj prog.s && "
                     "x86_64-w64-mingw32-ld --shared -e start -o prog.out prog.obj prog.def",
                     "prog.out");
}

TEST(PeReader, CoffSymbolsExportsAndDataSections) {
  NEED_TOOL("x86_64-w64-mingw32-as");
  NEED_TOOL("x86_64-w64-mingw32-ld");
  NEED_TOOL("x86_64-w64-mingw32-nm");
  const test_support::TempDir dir;
  const Bytes file = BuildPeDll(dir);
  ASSERT_FALSE(file.empty());
  const Image image = maker::ReadPe(file);
  EXPECT_EQ(image.image_base, 0x180000000u);
  auto at = Symbols(dir, "x86_64-w64-mingw32-nm", "prog.out", image.image_base);
  ASSERT_NE(ProcAt(image, at["compute"]), nullptr);
  EXPECT_EQ(ProcAt(image, at["compute"])->name, "compute") << "a function symbol starts a procedure";
  EXPECT_EQ(ProcAt(image, at["compute.loop"]), nullptr);
  EXPECT_EQ(NameAt(image, at["compute.loop"]), "compute.loop");
  EXPECT_EQ(ProcAt(image, at["static_label"]), nullptr) << "a static label is left to the flow";
  EXPECT_EQ(NameAt(image, at["static_label"]), "static_label");
  EXPECT_EQ(NameAt(image, at["counter"]), "exported_counter") << "an exported variable, its export's name first";
  EXPECT_EQ(NameAt(image, at["greeting"]), "greeting");
  EXPECT_EQ(DataText(image, at["greeting"]), "hello, reader");
  for (const auto& p : image.procs) {
    EXPECT_EQ(p.name.find("__"), std::string::npos) << "a linker marker starts no procedure: " << p.name;
  }
  // An address of several names (an export by name, one by ordinal alone,
  // a symbol) is one named start: a file that names an address a million
  // times must not hold a million starts.
  EXPECT_EQ(std::count_if(image.procs.begin(), image.procs.end(),
                          [&](const auto& p) { return p.addr == at["shared_entry"] && !p.name.empty(); }),
            1);

  const Listing l = MakeList(dir, "prog.out");
  ASSERT_EQ(l.status, 0) << l.text;
  EXPECT_TRUE(l.Has("; Entry point: "));
  EXPECT_NE(l.text.find(" start\r\n; Addresses are RVAs"), std::string::npos) << "the entry is named start";
  EXPECT_TRUE(l.Has("; compute ;PROC{"));
  EXPECT_TRUE(l.Has("; shared_entry ;PROC{")) << "a named export wins over its ordinal";
  EXPECT_FALSE(l.Has("; ordinal_3 ;PROC{"));
}

TEST(PeReader, SymbolTableThatRunsOffTheFileIsReadAsFarAsItGoes) {
  NEED_TOOL("x86_64-w64-mingw32-as");
  NEED_TOOL("x86_64-w64-mingw32-ld");
  const test_support::TempDir dir;
  const Bytes built = BuildPeDll(dir);
  ASSERT_GT(built.size(), 0x100u);
  const std::size_t coff = built[0x3C] + 4u;
  const auto put32 = [](Bytes& f, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const std::uint32_t table = built[coff + 8] | built[coff + 9] << 8 | built[coff + 10] << 16 |
                              static_cast<std::uint32_t>(built[coff + 11]) << 24;
  ASSERT_GT(table, 0u);
  const auto size = static_cast<std::uint32_t>(built.size());
  struct Case {
    const char* what;
    std::uint32_t pointer, count;
  };
  const Case cases[] = {
      {"a count far past the end", table, 0xFFFFFFFF},
      {"a table past the end", 0xFFFFFF00, 10},
      {"the last records and the strings cut off", size - 18 * 2 - 5, 1000},
      {"string offsets read from code bytes", 0x400, 0x100},
  };
  for (const Case& c : cases) {
    Bytes f = built;
    put32(f, coff + 8, c.pointer);
    put32(f, coff + 12, c.count);
    const Image image = maker::ReadPe(f);
    const auto exported = std::find_if(image.procs.begin(), image.procs.end(),
                                       [](const maker::ProcStart& p) { return p.name == "shared_entry"; });
    EXPECT_NE(exported, image.procs.end()) << c.what << ": the export is still read";
    EXPECT_TRUE(image.entry.has_value()) << c.what << ": the entry is still read";
  }
}

// A section header that is wrong names its section in the message, by its
// number where it has no name.
TEST(PeReader, BadSectionIsNamedInTheMessage) {
  NEED_TOOL("x86_64-w64-mingw32-as");
  NEED_TOOL("x86_64-w64-mingw32-ld");
  const test_support::TempDir dir;
  const Bytes built = BuildPeDll(dir);
  ASSERT_GT(built.size(), 0x200u);
  const std::size_t coff = built[0x3C] + 4u;
  const std::size_t first = coff + 20 + (built[coff + 16] | built[coff + 17] << 8);  // the section table
  struct Case {
    bool unnamed;
    std::size_t field;  // of the first section header
    const char* message;
    bool refused;  // else the message begins a header note
  };
  const Case cases[] = {
      {false, 20, "section .text past the end of the file", true},  // the file holds none of the code
      {true, 20, "section 1 past the end of the file", true},
      {false, 16, "Section .text runs past the end of the file", false},  // it holds a part
      {true, 16, "Section 1 runs past the end of the file", false},
      {true, 12, "section 1 ends past 4 GiB", true},
  };
  for (const Case& c : cases) {
    Bytes f = built;
    if (c.unnamed) std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(first), 8, 0);
    for (std::size_t k = 0; k < 4; ++k) f[first + c.field + k] = 0xFF;
    try {
      const Image image = maker::ReadPe(f);
      EXPECT_FALSE(c.refused) << c.message << ": no error";
      const bool noted = std::any_of(image.notes.begin(), image.notes.end(),
                                     [&](const std::string& n) { return n.rfind(c.message, 0) == 0; });
      EXPECT_TRUE(noted) << c.message;
    } catch (const maker::FormatError& e) {
      EXPECT_TRUE(c.refused) << c.message << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The linker keeps the objects' section symbols (".text.unlikely", cut to
// ".text.un", at the start of cold), and a function table may give a start
// that only a static label names (helper).
TEST(PeReader, SectionSymbolsNameNothingAndALabelNamesATableStart) {
  NEED_TOOL("nasm");
  NEED_TOOL("x86_64-w64-mingw32-ld");
  const test_support::TempDir dir;
  const Bytes file = BuildSample(dir, "prog.asm", R"(bits 64
default rel
global start
section .text
start:
  call helper
  call cold
  ret
helper:
  mov eax, 1
  ret
section .text.unlikely code
cold:
  mov eax, 2
  ret
section .pdata rdata align=4
  dd start wrt ..imagebase, helper wrt ..imagebase, unwind wrt ..imagebase
  dd helper wrt ..imagebase, cold wrt ..imagebase, unwind wrt ..imagebase
section .xdata rdata align=4
unwind: db 1, 0, 0, 0
)",
                                 "nasm -f win64 -o prog.obj prog.asm && x86_64-w64-mingw32-ld -e start -o prog.out prog.obj",
                                 "prog.out");
  ASSERT_FALSE(file.empty());
  const Listing l = MakeList(dir, "prog.out");
  ASSERT_EQ(l.status, 0) << l.text;
  EXPECT_EQ(l.text.find(".text.un"), std::string::npos) << l.text;
  for (const char* proc : {"; helper ;PROC{", "; cold ;PROC{"}) {
    const auto at = std::find(l.lines.begin(), l.lines.end(), proc);
    ASSERT_NE(at, l.lines.end()) << proc << "\n" << l.text;
    ASSERT_NE(std::next(at), l.lines.end());
    EXPECT_EQ(Mnemonic(*std::next(at)), "mov") << proc << " stands right before its first instruction\n" << l.text;
  }
}

// ---------------------------------------------------------------- raw code

// A boot sector: a short jump over the parameter block, code that prints
// a message, a routine nothing calls behind it, zero padding and the signature.
const char* const kBootSource = R"(bits 16
org 7C00h
  jmp short start
  nop
  db 'MAKELIST'
  dw 512
  db 1
  dw 1
  db 2
  dw 224
  dw 2880
  db 0F0h
  dw 9, 18, 2
  dd 0, 0
  db 0, 0, 29h
  dd 12345678h
  db 'NO NAME    FAT12   '
start:
  cli
  xor ax, ax
  mov ds, ax
  mov ss, ax
  mov sp, 7C00h
  sti
  mov si, message
  call print
  jmp 0:done
done:
  int 19h
print:
  lodsb
  or al, al
  jz .done
  mov ah, 0Eh
  int 10h
  jmp print
.done:
  ret
message: db 'Boot error', 13, 10, 0
extra:
  mov ax, 1
  ret
  times 510 - ($ - $$) db 0
  dw 0AA55h
)";

TEST(RawReader, BootSectorFollowedFromItsEntries) {
  NEED_TOOL("nasm");
  const test_support::TempDir dir;
  const Bytes boot = BuildSample(dir, "boot.asm", kBootSource, "nasm -f bin -o boot.out boot.asm", "boot.out");
  ASSERT_EQ(boot.size(), 512u);
  // start 7C3Eh, the far jump 7C4Fh to done 7C54h, print 7C56h, message
  // 7C62h, extra 7C6Fh.
  ASSERT_EQ(boot[0x4F], 0xEA);
  ASSERT_EQ(boot[0x6F], 0xB8);

  const Listing flow = MakeList(dir, "--bits 16 --base 7C00 --flow boot.out");
  ASSERT_EQ(flow.status, 0) << flow.text;
  EXPECT_EQ(Mnemonic(flow.At("007C00")), "jmp");
  for (const char* data : {"007C03", "007C62", "007DFE"}) {
    EXPECT_EQ(Mnemonic(flow.At(data)), "db") << "parameter block, message, signature: " << flow.At(data);
  }
  EXPECT_NE(flow.At("007C62").find("'Boot error'"), std::string::npos) << flow.At("007C62");
  EXPECT_EQ(Mnemonic(flow.At("007C3E")), "cli");
  EXPECT_EQ(Mnemonic(flow.At("007C54")), "int") << "a far jump into the sector stays in it";
  EXPECT_EQ(Mnemonic(flow.At("007C56")), "lodsb");
  // Nothing reaches extra, but right behind the message it reads as a
  // routine (mov ax, 1; ret): the gap's code.
  EXPECT_EQ(Mnemonic(flow.At("007C6F")), "mov") << flow.At("007C6F");

  const Listing entries = MakeList(dir, "--bits 16 --base 7C00 --flow --entry 7C00 --entry 7C6F boot.out");
  ASSERT_EQ(entries.status, 0) << entries.text;
  EXPECT_EQ(Mnemonic(entries.At("007C6F")), "mov") << "a second entry point is followed too";
  EXPECT_EQ(Mnemonic(entries.At("007C03")), "db");

  const Image image = maker::ReadRaw(boot, 16, 0x7C00, {true, {0x7C00, 0x7C6F}});
  EXPECT_EQ(image.discovery, maker::Discovery::Flow);
  ASSERT_NE(ProcAt(image, 0x7C6F), nullptr);
  EXPECT_EQ(*image.entry, 0x7C00u);
}

TEST(RawReader, ZeroRunsAndTheBootSignatureAreData) {
  // 15 zero bytes (code may hold so many), then 16 (padding), then the
  // signature of a 512-byte sector.
  Bytes sector(512, 0x90);
  std::fill_n(sector.begin() + 0x10, 15, 0);
  std::fill_n(sector.begin() + 0x40, 16, 0);
  sector[0x1FE] = 0x55;
  sector[0x1FF] = 0xAA;
  const Image image = maker::ReadRaw(sector, 16, 0x7C00);
  EXPECT_EQ(image.discovery, maker::Discovery::Sweep);
  using Range = std::pair<std::uint64_t, std::uint64_t>;
  const std::vector<Range> want = {{0x7C40, 0x7C50}, {0x7DFE, 0x7E00}};
  EXPECT_EQ(image.data_ranges, want);

  // Not a boot sector: a signature in a file of another size is code.
  Bytes longer = sector;
  longer.push_back(0xC3);
  EXPECT_EQ(maker::ReadRaw(longer, 16, 0).data_ranges, (std::vector<Range>{{0x40, 0x50}}));
}

TEST(RawReader, FlowAndEntryOptionsAreCheckedWithAReason) {
  const test_support::TempDir dir;
  dir.Write("code.bin", std::string(64, '\x90') + "\xC3");
  struct Case {
    const char* args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"--bits 16 --base 100 --flow --entry 50 code.bin", 1, "entry point 50h outside the code (100h to 140h)"},
      {"--bits 16 --entry 41 code.bin", 1, "outside the code"},
      {"--bits 16 --entry XYZ code.bin", 2, "invalid address for --entry"},
      {"--format pe --flow code.bin", 2, "--flow and --entry apply to raw code only"},
  };
  for (const Case& c : cases) {
    const Listing l = MakeList(dir, c.args);
    EXPECT_EQ(l.status, c.status) << c.args << ": " << l.text;
    EXPECT_NE(l.text.find(c.message), std::string::npos) << c.args << ": " << l.text;
  }
  const Listing ok = MakeList(dir, "--bits 16 --entry 40 code.bin");
  EXPECT_EQ(ok.status, 0) << ok.text;
  EXPECT_TRUE(ok.Has("; Entry point: 000040 start"));
}

// Whether line i is an instruction line: an address, and no data at the
// text column.
bool IsInstruction(const Listing& l, std::size_t i) {
  if (i >= l.lines.size() || l.lines[i].size() <= 30 || l.lines[i][0] == ';') return false;
  const std::string m = Mnemonic(l.lines[i]);
  return m != "db" && m != "dw" && m != "dd" && m != "dq";
}

// An entry point whose bytes are data (a ROM that begins with zero
// padding, a path that ends at once) starts no procedure, whose line would
// stand before a data line; the entry's name labels the bytes instead.
TEST(RawReader, EntryPointInPaddingStartsNoProcedure) {
  const test_support::TempDir dir;
  dir.Write("padded.bin", std::string(32, '\0') + "\xC3");
  dir.Write("zeros.bin", std::string(4, '\0') + "\xC3");
  struct Case {
    const char* args;
    const char* entry;  // the entry's line, labelled "; start:", or ""
  };
  const Case cases[] = {
      {"--bits 16 padded.bin", "000000"},
      {"--bits 16 --flow padded.bin", "000000"},
      {"--bits 32 --entry 8 padded.bin", "000008"},
      {"--bits 16 --flow zeros.bin", ""},
  };
  for (const Case& c : cases) {
    const Listing l = MakeList(dir, c.args);
    ASSERT_EQ(l.status, 0) << c.args << ": " << l.text;
    for (std::size_t i = 0; i < l.lines.size(); ++i) {
      if (l.lines[i].find(";PROC{") == std::string::npos) continue;
      EXPECT_TRUE(IsInstruction(l, i + 1)) << c.args << ": " << l.lines[i] << " before " << l.lines[i + 1];
    }
    if (*c.entry == '\0') continue;
    const auto line = std::find(l.lines.begin(), l.lines.end(), l.At(c.entry));
    ASSERT_NE(line, l.lines.end()) << c.args << ": no line at the entry\n" << l.text;
    EXPECT_EQ(Mnemonic(*line), "db") << c.args << ": the padding is data";
    EXPECT_EQ(*std::prev(line), "; start:") << c.args << "\n" << l.text;
  }
}

// An instruction whose last bytes are zero (the segment of jmp 0000:7C15)
// stays whole where zero padding follows it: the run of zero bytes that is
// data begins behind it.
TEST(RawReader, InstructionEndingInZerosBeforePaddingStaysWhole) {
  const test_support::TempDir dir;
  const std::string jump("\xEA\x15\x7C\x00\x00", 5);  // jmp 0000:7C15
  const std::string code("\xB8\x01\x00\xC3", 4);        // mov ax, 1; ret
  dir.Write("jump.bin", jump + std::string(16, '\0') + code);
  for (const char* args : {"--bits 16 --base 7C00 jump.bin", "--bits 16 --base 7C00 --flow jump.bin"}) {
    const Listing l = MakeList(dir, args);
    ASSERT_EQ(l.status, 0) << args << ": " << l.text;
    EXPECT_EQ(Mnemonic(l.At("007C00")), "jmp") << args << ": " << l.At("007C00");
    EXPECT_NE(l.At("007C05").find("db 16 dup (00)"), std::string::npos) << args << ": " << l.At("007C05");
    EXPECT_EQ(Mnemonic(l.At("007C15")), "mov") << args << ": " << l.At("007C15");
  }
  EXPECT_NE(MakeList(dir, "--bits 16 --base 7C00 --flow jump.bin").At("007C00").find("jmp  007C15"),
            std::string::npos)
      << "the far jump is followed to its target";
}

// Raw 16-bit code is listed in 64 KiB segments: an instruction whose bytes
// would run on into the next segment is no instruction (its call no
// caller of any procedure), and the next segment starts afresh.
TEST(RawReader, SixteenBitSweepKeepsInstructionsInsideTheirSegment) {
  const test_support::TempDir dir;
  std::string code(0x10010, '\x40');  // inc ax
  code[0xFFFE] = '\xE8';              // call rel16 whose offset's high byte
  code[0xFFFF] = '\xFD';              // stands in the next segment
  code[0x10000] = '\xFF';
  code.back() = '\xC3';
  dir.Write("big.bin", code);
  const Listing l = MakeList(dir, "--bits 16 big.bin");
  ASSERT_EQ(l.status, 0) << l.text.substr(0, 2000);
  EXPECT_EQ(Mnemonic(l.At("00FFFE")), "db") << l.At("00FFFE");
  EXPECT_FALSE(l.At("010000").empty()) << "a line starts the next segment";
  for (std::size_t i = 0; i < l.lines.size(); ++i) {
    EXPECT_EQ(l.lines[i].find("XREF"), std::string::npos) << "nothing calls anything: " << l.lines[i];
    if (l.lines[i].find(";PROC{") != std::string::npos) {
      EXPECT_TRUE(IsInstruction(l, i + 1)) << l.lines[i + 1];
    }
  }
}

// What a line of raw code holds where discovery leaves odd shapes: a
// branch into the middle of data has the form of a target no line holds
// (one to the data's first byte, which a line holds, keeps its address);
// a run of 90 equal bytes is no filler line; the jump back behind a hlt
// (the halt loop, taken after an interrupt) is code; an entry point in
// data keeps its name in the header.
TEST(RawListing, TargetsRunsAndHaltLoopsAsTheLinesHoldThem) {
  const test_support::TempDir dir;
  dir.Write("into.bin", std::string("\xEB\x08", 2) + std::string(30, '\0') + "\xC3");  // jmp into the zeros
  dir.Write("onto.bin", std::string("\xEB\x00", 2) + std::string(30, '\0') + "\xC3");  // jmp to their start
  dir.Write("ninety.bin", "\xC3" + std::string(90, '\0') + "\x90\xC3");
  dir.Write("halt.bin", "\xFA\xF4\xEB\xFD");  // cli; hlt; jmp back to the hlt
  dir.Write("padded.bin", std::string(16, '\0') + "\xC3");
  struct Case {
    const char* args;
    const char* addr;  // a line's address field (or its first word)
    const char* holds; // what that line holds
  };
  const Case cases[] = {
      {"--bits 16 into.bin", "000000", "jmp  0xA"},
      {"--bits 16 --flow into.bin", "000000", "jmp  0xA"},
      {"--bits 16 onto.bin", "000000", "jmp  000002"},
      {"--bits 16 ninety.bin", "000001", "db 89 dup (00)"},
      {"--bits 16 ninety.bin", "00005A", "db 00"},
      {"--bits 16 ninety.bin", "00005B", "db 90"},
      {"--bits 16 --flow halt.bin", "000002", "jmp  000001"},
      {"--bits 32 --flow halt.bin", "000002", "jmp  000001"},
      {"--bits 16 --entry 0 padded.bin", "; Entry point:", "; Entry point: 000000 start"},
  };
  for (const Case& c : cases) {
    const Listing l = MakeList(dir, c.args);
    ASSERT_EQ(l.status, 0) << c.args << ": " << l.text;
    const std::string line = l.At(c.addr);
    EXPECT_NE(line.find(c.holds), std::string::npos) << c.args << ": " << c.addr << " holds '" << line << "'\n"
                                                     << l.text;
    // Only a line of the byte 90h alone reads as a filler line.
    for (const std::string& x : l.lines) {
      if (x.find("db 90") != std::string::npos) {
        EXPECT_EQ(x.substr(6, 4), " 90 ") << c.args << ": " << x;
      }
    }
  }
}

// ---------------------------------------------------------------- DOS

// The DOS stub a linker puts in front of a PE program, cut out on its own:
// its header gives the size of the whole PE file.
Bytes DosStub() {
  Bytes f(0x40, 0);
  f[0] = 'M';
  f[1] = 'Z';
  f[2] = 0x90;  // bytes in the last page
  f[4] = 3;     // pages: an image of 1168 bytes
  f[8] = 4;     // header paragraphs
  f[0x10] = 0xB8;  // SP
  f[0x18] = 0x40;  // relocation table
  const std::uint8_t code[] = {0x0E, 0x1F, 0xBA, 0x0E, 0x00, 0xB4, 0x09, 0xCD, 0x21, 0xB8, 0x01, 0x4C, 0xCD, 0x21};
  f.insert(f.end(), std::begin(code), std::end(code));
  const std::string text = "This program cannot be run in DOS mode.\r\r\n$";
  f.insert(f.end(), text.begin(), text.end());
  f.resize(0x80, 0);
  return f;
}

TEST(MzReader, ImageCutShortIsListedAsFarAsTheFileGoes) {
  const Bytes stub = DosStub();
  const Image image = maker::ReadMz(stub);
  ASSERT_EQ(image.regions.size(), 1u);
  EXPECT_EQ(image.regions[0].bytes.size(), 0x40u);
  ASSERT_FALSE(image.notes.empty());
  EXPECT_TRUE(std::any_of(image.notes.begin(), image.notes.end(), [](const std::string& n) {
    return n == "The header gives an image of 1168 bytes, the file holds 128: listed is the load module's first 64 bytes";
  }));

  const test_support::TempDir dir;
  dir.Write("STUB.EXE", std::string(stub.begin(), stub.end()));
  const Listing l = MakeList(dir, "STUB.EXE");
  ASSERT_EQ(l.status, 0) << l.text;
  EXPECT_TRUE(l.Has("; The header gives an image of 1168 bytes"));
  EXPECT_EQ(Mnemonic(l.At("000007")), "int");
  EXPECT_EQ(Mnemonic(l.At("00000C")), "int");
  EXPECT_NE(l.At("00000E").find("db 'This program cannot be run in DOS mode.'"), std::string::npos) << l.At("00000E");

  // Cut inside the header, or before the entry point: nothing to list.
  Bytes in_header = stub;
  in_header.resize(0x30);
  Bytes past_entry = stub;
  past_entry[0x14] = 0x60;  // IP beyond the 64 bytes the file holds
  const std::pair<Bytes, const char*> bad[] = {{in_header, "ends inside the header"},
                                               {past_entry, "the file holds only its first 64 bytes"}};
  for (const auto& [file, reason] : bad) {
    try {
      maker::ReadMz(file);
      ADD_FAILURE() << reason << ": no error";
    } catch (const maker::FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
}

// ------------------------------------------------------ mapped files

// Whether the bytes of r lie in the mapped file.
bool Inside(const maker::RegionBytes& r, const maker::MappedFile& file) {
  const auto all = file.bytes();
  return !r.empty() && r.data() >= all.data() && r.data() + r.size() <= all.data() + all.size();
}

// A regular file is read and mapped as well: its loaded data is a view of
// the mapping (only the pages read take room) and its code a copy, and
// either way the readers give the same bytes.
TEST(MappedProgram, LoadedDataIsViewedInTheMappingAndReadsAsTheCopy) {
  const struct {
    const char* what;
    std::vector<const char*> tools;
    Bytes (*build)(const test_support::TempDir&);
  } cases[] = {
      {"ELF", {"nasm", "ld"}, BuildElf},
      {"PE", {"x86_64-w64-mingw32-as", "x86_64-w64-mingw32-ld"}, BuildPeDll},
  };
  int ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!std::all_of(c.tools.begin(), c.tools.end(), [](const char* t) { return test_support::HaveTool(t); })) {
      std::printf("skipped the %s case: %s or %s is not installed\n", c.what, c.tools[0], c.tools[1]);
      continue;
    }
    ++ran;
    const test_support::TempDir dir;
    ASSERT_FALSE(c.build(dir).empty());
    maker::ProgramFile file = maker::ReadProgramFile((dir.path() / "prog.out").string());
    ASSERT_NE(file.mapped, nullptr) << "a regular file is mapped";
    const Image viewed = maker::ReadProgram(file.bytes, "prog.out", {}, file.mapped);
    const Image copied = maker::ReadProgram(file.bytes, "prog.out", {});
    ASSERT_FALSE(viewed.data_regions.empty());
    ASSERT_EQ(viewed.data_regions.size(), copied.data_regions.size());
    for (std::size_t i = 0; i < viewed.data_regions.size(); ++i) {
      const maker::CodeRegion& v = viewed.data_regions[i];
      EXPECT_EQ(v.name, copied.data_regions[i].name);
      EXPECT_EQ(v.addr, copied.data_regions[i].addr);
      EXPECT_TRUE(v.bytes == copied.data_regions[i].bytes) << v.name;
      EXPECT_TRUE(Inside(v.bytes, *file.mapped)) << v.name << " is a view of the mapping";
      EXPECT_FALSE(Inside(copied.data_regions[i].bytes, *file.mapped)) << v.name << " is a copy without one";
    }
    ASSERT_EQ(viewed.regions.size(), copied.regions.size());
    for (std::size_t i = 0; i < viewed.regions.size(); ++i) {
      EXPECT_TRUE(viewed.regions[i].bytes == copied.regions[i].bytes);
      EXPECT_FALSE(Inside(viewed.regions[i].bytes, *file.mapped)) << "code is a copy: " << viewed.regions[i].name;
    }
    // The views keep the mapping: the image outlives the file read.
    const std::weak_ptr<const maker::MappedFile> mapping = file.mapped;
    { const maker::ProgramFile gone = std::move(file); }
    EXPECT_FALSE(mapping.expired());
    EXPECT_EQ(DataText(viewed, viewed.data_regions[0].addr), DataText(copied, copied.data_regions[0].addr));
  }
  if (ran == 0) GTEST_SKIP() << "neither nasm and ld nor the MinGW assembler and linker are installed";
}

// A file cut short while it is mapped: the pages past its new end read as
// zeros (not a bus error that ends the process), and that is told, so
// that makelist refuses the listing. A bus error on a mapping that is not
// a program's still ends the process. Each runs in a process of its own.
TEST(MappedProgram, FileCutShortWhileMappedReadsAsZerosAndIsTold) {
  NEED_TOOL("nasm");
  NEED_TOOL("ld");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const test_support::TempDir dir;
  ASSERT_FALSE(BuildElf(dir).empty());
  const std::string path = (dir.path() / "prog.out").string();
  EXPECT_EXIT(
      {
        const maker::ProgramFile file = maker::ReadProgramFile(path);
        const Image image = maker::ReadProgram(file.bytes, "prog.out", {}, file.mapped);
        int code = image.data_regions.empty() || maker::MappedFileCutShort() ? 2 : 0;
        if (DataText(image, image.data_regions[0].addr).empty()) code = 3;
        std::filesystem::resize_file(path, 0);
        unsigned sum = 0;
        for (const maker::CodeRegion& r : image.data_regions) {
          for (std::uint8_t b : r.bytes) sum += b;
        }
        if (sum != 0) code = 4;
        if (!maker::MappedFileCutShort()) code = 5;
        std::fflush(nullptr);
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");

  ASSERT_FALSE(BuildElf(dir).empty());
  EXPECT_EXIT(
      {
        // Mapped here, not by the readers: no program's mapping.
        const maker::ProgramFile file = maker::ReadProgramFile(path);
        const int fd = ::open(path.c_str(), O_RDONLY);
        auto* other = static_cast<const volatile std::uint8_t*>(::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0));
        std::filesystem::resize_file(path, 0);
        std::_Exit(other[0] + 10);
      },
      // (Under the address sanitizer its own report ends it, with status 1.)
      [](int status) {
        return WIFSIGNALED(status) ? WTERMSIG(status) == SIGBUS : WIFEXITED(status) && WEXITSTATUS(status) == 1;
      },
      "");
}


// A file written over while it is mapped (its size kept, or grown, or cut)
// is told as changed since it was read, so that makelist refuses the
// listing: the pages not read yet would give the new file's bytes. A
// change of its mode alone is no change of its bytes.
TEST(MappedProgram, FileWrittenOverWhileMappedIsToldAsChanged) {
  const struct {
    const char* what;
    void (*change)(const std::string& path);
    bool changed;
  } cases[] = {
      {"left alone", [](const std::string&) {}, false},
      {"mode changed", [](const std::string& p) { std::filesystem::permissions(p, std::filesystem::perms::owner_read); },
       false},
      {"written over in place",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(::pwrite(fd, "XYZ", 3, 5000), 3);
         ::close(fd);
       },
       true},
      {"grown", [](const std::string& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; }, true},
      {"cut short", [](const std::string& p) { std::filesystem::resize_file(p, 100); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const test_support::TempDir dir;
    const std::string path = (dir.path() / "prog.bin").string();
    std::ofstream(path, std::ios::binary) << std::string(3 * 4096, 'a');
    // A time of change long past, so that a write now is a later one
    // whatever the clock's grain.
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    const maker::ProgramFile file = maker::ReadProgramFile(path);
    ASSERT_NE(file.mapped, nullptr);
    EXPECT_FALSE(file.mapped->ChangedSinceRead());
    c.change(path);
    EXPECT_EQ(file.mapped->ChangedSinceRead(), c.changed);
  }
}

}  // namespace
