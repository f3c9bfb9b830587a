// What makelist's comments say about the addresses an instruction holds
// (strings, data names, procedures, imports held in registers), the label
// lines inside procedures, and which data bytes in code are written as
// text. Small images made here byte by byte, and programs assembled with
// nasm and linked with the MinGW binutils when those are installed.

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "maker/annotate.h"
#include "maker/image.h"
#include "maker/listing_writer.h"
#include "tests/test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kBin = SUITE_BIN_DIR;

using test_support::Lines;

std::string Field(const std::string& l, std::size_t from, std::size_t to) {
  return l.size() < from ? "" : l.substr(from - 1, to - from + 1);
}

bool IsInstructionLine(const std::string& l) {
  return l.size() > 7 && l[6] == ' ' && l.substr(0, 6).find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// The comment of a line: what follows its " ; " (empty when it has none).
std::string CommentOf(const std::string& l) {
  const std::size_t at = l.find(" ; ");
  return at == std::string::npos ? "" : l.substr(at + 3);
}

// The line that starts with the address, or "" when none does.
std::string LineAt(const std::vector<std::string>& lines, const std::string& addr) {
  for (const std::string& l : lines) {
    if (l.rfind(addr + " ", 0) == 0) return l;
  }
  return "";
}

// The listing's lines for an image made here.
std::vector<std::string> List(maker::Image image, bool wide = false) {
  maker::ListingOptions options;
  options.program_name = "test";
  options.threads = 2;
  options.wide = wide;
  std::string text;
  maker::WriteListing(std::move(image), options, [&](std::string_view s) { text += s; });
  return Lines(text);
}

// Every line that holds "call" where the counting tools look for it
// (column 31, or 36 in the wide layout) is a call instruction, and no
// other line holds it at either column; the number of call lines.
std::size_t CallLines(const std::vector<std::string>& lines, bool wide) {
  const std::size_t col = wide ? 36 : 31;
  std::size_t calls = 0;
  for (const std::string& l : lines) {
    const bool at_call = Field(l, col, col + 3) == "call";
    if (at_call && IsInstructionLine(l) && Field(l, col, col + 4) == "call ") {
      ++calls;
      continue;
    }
    EXPECT_NE(Field(l, 31, 34), "call") << l;
    EXPECT_NE(Field(l, 36, 39), "call") << l;
  }
  return calls;
}

// x86-64 encodings of the few instructions the images below use.
void Append(Bytes& code, std::initializer_list<std::uint8_t> bytes) { code.insert(code.end(), bytes); }
void AppendRel32(Bytes& code, std::uint64_t next, std::uint64_t to) {
  const auto d = static_cast<std::uint32_t>(to - next);
  for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(d >> (8 * i)));
}
// lea reg, [rip+X] and mov reg, [rip+X] (64-bit), at address `at`.
void RipOp(Bytes& code, std::uint64_t at, std::uint8_t opcode, int reg, std::uint64_t to) {
  Append(code, {0x48, opcode, static_cast<std::uint8_t>(0x05 | (reg << 3))});
  AppendRel32(code, at + 7, to);
}
constexpr std::uint8_t kLea = 0x8D;
constexpr std::uint8_t kMovLoad = 0x8B;
constexpr int kRcx = 1, kRdx = 2, kRsi = 6, kRdi = 7;

maker::Image Image64(const std::string& format, Bytes code) {
  maker::Image image;
  image.format = format;
  image.machine = "x86-64";
  image.bits = 64;
  image.entry = 0x1000;
  image.discovery = maker::Discovery::Flow;
  image.regions.push_back({".text", 0x1000, std::move(code)});
  image.procs.push_back({0x1000, 0, "start", 0});
  return image;
}

// ---------------------------------------------------------------- strings

TEST(CommentStrings, WhatReadsAsAString) {
  struct Case {
    const char* what;
    std::string bytes;
    bool dollar_ends;
    const char* shown;  // nullptr: not a string
  };
  const std::string long_text(70, 'A');
  const std::string cut_text = std::string(50, 'B') + '\0';
  const Case cases[] = {
      {"escapes", std::string("a\"b\\c\t\r\n\0", 9), false, R"("a\"b\\c\t\r\n")"},
      {"UTF-8 sequences stay, escaped", std::string("Gr\xC3\xB6\xC3\x9F\0", 7), false, R"("Gr\xC3\xB6\xC3\x9F")"},
      {"a broken UTF-8 sequence is no text", std::string("ab\xC3(\0", 5), false, nullptr},
      {"a control byte is no text", std::string("ab\x01\0", 4), false, nullptr},
      {"one character is too short to tell", std::string("x\0", 2), false, nullptr},
      {"nothing before the zero byte", std::string("\0\0", 2), false, nullptr},
      {"the region ends before the string does", "abcdef", false, nullptr},
      {"a long run is text without its end", long_text, false, nullptr},
      {"cut after 48 characters", cut_text, false, nullptr},
      {"UTF-16", std::string("W\0i\0d\0e\0\0\0", 10), false, R"(L"Wide")"},
      {"UTF-16 beyond ASCII", std::string("c\0a\0f\0\xE9\0\0\0", 10), false, R"(L"caf\u00E9")"},
      {"UTF-16 without its end", std::string("W\0i\0d\0", 6), false, nullptr},
      // " " and "missing": narrow text read two bytes to a unit is no UTF-16.
      {"narrow strings are no UTF-16", std::string(" \0missing\0", 10), false, nullptr},
      {"'$' ends a DOS string", "Hi$xx", true, R"("Hi$")"},
      {"'$' ends nothing elsewhere", "Hi$xx", false, nullptr},
  };
  for (const Case& c : cases) {
    std::string out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    const bool is = maker::AppendString(std::span(p, c.bytes.size()), c.dollar_ends, out);
    if (c.bytes == long_text) {
      ASSERT_TRUE(is) << c.what;
      EXPECT_EQ(out, "\"" + std::string(maker::kShownChars, 'A') + "\"...") << c.what;
    } else if (c.bytes == cut_text) {
      ASSERT_TRUE(is) << c.what;
      EXPECT_EQ(out, "\"" + std::string(maker::kShownChars, 'B') + "\"...") << c.what;
    } else if (c.shown) {
      EXPECT_TRUE(is) << c.what;
      EXPECT_EQ(out, c.shown) << c.what;
    } else {
      EXPECT_FALSE(is) << c.what << ": " << out;
      EXPECT_EQ(out, "") << c.what;
    }
  }
}

// An image whose operands point at strings in a data section, a UTF-16
// string, a procedure, a named data word and a short string in the code,
// with data bytes in the code that are text only in part.
class PointedAt : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes code;
    RipOp(code, 0x1000, kLea, kRsi, 0x2000);       // 1000 lea rsi, [markers]
    RipOp(code, 0x1007, kLea, kRdi, 0x2020);       // 1007 lea rdi, [wide]
    RipOp(code, 0x100E, kLea, kRdx, 0x1040);       // 100E lea rdx, [sub_001040]
    Append(code, {0x8B, 0x05});                    // 1015 mov eax, [counter]
    AppendRel32(code, 0x101B, 0x2040);
    RipOp(code, 0x101B, kLea, kRcx, 0x102B);       // 101B lea rcx, [ok]
    Append(code, {0xC3});                          // 1022 ret
    Append(code, {0x4C, 0x24, 0x20, 0x4C, 0xFF, 0xFF, 0x00, 0x00});  // 1023 printable in part
    for (char c : std::string("ok\0 call me\0xdb 90y\0\0", 21)) code.push_back(static_cast<std::uint8_t>(c));
    Append(code, {0xC3});                          // 1040 ret
    maker::Image image = Image64("ELF64", std::move(code));
    image.procs.push_back({0x1040, 0, "", 0});
    image.data_ranges.emplace_back(0x1023, 0x1040);
    Bytes data(0x48, 0);
    const std::string markers = "markers: db 90 ;PROC{ XREF";
    std::copy(markers.begin(), markers.end(), data.begin());
    const std::string wide("W\0i\0d\0e\0\0\0", 10);
    std::copy(wide.begin(), wide.end(), data.begin() + 0x20);
    const std::string word = "abcd";
    std::copy(word.begin(), word.end(), data.begin() + 0x40);
    image.data_regions.push_back({".rodata", 0x2000, std::move(data)});
    image.names[0x2040] = "counter";
    image_ = std::move(image);
  }
  maker::Image image_;
};

TEST_F(PointedAt, OperandsSayWhatTheyPointAt) {
  for (const bool wide : {false, true}) {
    const auto lines = List(image_, wide);
    const std::string markers = CommentOf(LineAt(lines, "001000"));
    EXPECT_EQ(markers.rfind("\"markers: db", 0), 0u) << markers;
    EXPECT_EQ(CommentOf(LineAt(lines, "001007")), "L\"Wide\"");
    EXPECT_EQ(CommentOf(LineAt(lines, "00100E")), "sub_001040");
    // A read of a named word names it; its bytes are no string to show.
    EXPECT_EQ(CommentOf(LineAt(lines, "001015")), "counter");
    EXPECT_EQ(CommentOf(LineAt(lines, "00101B")), "\"ok\"");
    // Comments start at their column, and program text never makes a marker.
    const std::size_t col = wide ? 63 : 56;
    for (const std::string& l : lines) {
      if (l.find(" ; ") != std::string::npos && IsInstructionLine(l)) {
        EXPECT_GE(l.find(" ; "), col - 2) << l;
      }
      if (l.find("db 90") != std::string::npos) ADD_FAILURE() << l;
      EXPECT_EQ(l.find(";PROC{"), l.rfind(";PROC{")) << l;
      if (l.find(";PROC{") != std::string::npos) {
        EXPECT_EQ(l.front(), ';') << l;
      }
      EXPECT_EQ(l.find("XREF"), std::string::npos) << l;
    }
    EXPECT_EQ(CallLines(lines, wide), 0u);
  }
}

TEST_F(PointedAt, DataInCodeIsTextOnlyWhereItReadsAsText) {
  const auto lines = List(image_);
  struct Case {
    const char* addr;
    const char* text;
  };
  const Case cases[] = {
      // 'L$ L' is printable but short and not ended: bytes.
      {"001023", "db 4C, 24, 20, 4C, FF, FF, 00, 00"},
      // Two characters, but an operand points at them.
      {"00102B", "db 'ok', 0"},
      // Eight printable characters; the first leaves the quotes so that
      // "call" does not stand at column 36.
      {"00102E", "db 20, 'call me', 0"},
      // A string that would hold a marker breaks it with a byte.
      {"001037", "db 'xdb 9', 30, 'y', 0"},
  };
  for (const Case& c : cases) {
    const std::string l = LineAt(lines, c.addr);
    EXPECT_EQ(Field(l, 31, 200), c.text) << l;
  }
  EXPECT_EQ(CallLines(lines, false), 0u);
}

TEST(CommentStrings, LongTextRunsOnOverLinesAsText) {
  Bytes code = {0xC3};
  const std::string sentence = "The quick brown fox jumps over the lazy dog, too.";  // 49
  const std::string text = sentence + '\0';
  code.insert(code.end(), text.begin(), text.end());
  code.push_back(0xC3);
  maker::Image image = Image64("ELF64", std::move(code));
  image.procs.push_back({0x1033, 0, "", 0});
  image.data_ranges.emplace_back(0x1001, 0x1033);
  const auto lines = List(std::move(image));
  EXPECT_EQ(Field(LineAt(lines, "001001"), 31, 200), "db '" + sentence.substr(0, 48) + "'");
  EXPECT_EQ(Field(LineAt(lines, "001031"), 31, 200), "db '.', 0");
}

// ---------------------------------------------------------------- immediates

// Without relocations to say which numbers are addresses, an immediate
// names what lies at its value only where it is used as one.
maker::Image Com(Bytes code) {
  maker::Image image;
  image.format = "COM";
  image.machine = "8086";
  image.bits = 16;
  image.entry = 0x100;
  image.discovery = maker::Discovery::Flow;
  image.regions.push_back({"program", 0x100, std::move(code)});
  image.procs.push_back({0x100, 0, "start", 0});
  return image;
}

TEST(CommentImmediates, A16BitNumberIsAnAddressWhereItsRegisterIsUsedAsOne) {
  struct Case {
    const char* what;
    Bytes code;           // at 100h; the string "Hi$", 0 follows it
    const char* line;     // the address of the mov (or push) of the number
    const char* comment;  // its comment
  };
  const Case cases[] = {
      {"ax loaded with the program's start", {0xB8, 0x00, 0x01, 0xC3}, "000100", ""},
      {"dx for a DOS print, ah set after it", {0xBA, 0x08, 0x01, 0xB4, 0x09, 0xCD, 0x21, 0xC3}, "000100", "\"Hi$\""},
      {"dx for a DOS print, ah set before it", {0xB4, 0x09, 0xBA, 0x08, 0x01, 0xCD, 0x21, 0xC3}, "000102", "\"Hi$\""},
      {"dx for a DOS seek: a number", {0xB8, 0x00, 0x42, 0xBA, 0x09, 0x01, 0xCD, 0x21, 0xC3}, "000103", ""},
      {"si read by lodsb", {0xBE, 0x05, 0x01, 0xAC, 0xC3}, "000100", "\"Hi$\""},
      {"bx as a memory operand's base", {0xBB, 0x06, 0x01, 0x8A, 0x07, 0xC3}, "000100", "\"Hi$\""},
      {"bx written before it is used", {0xBB, 0x08, 0x01, 0x31, 0xDB, 0x8A, 0x07, 0xC3}, "000100", ""},
      // call 107h; ret; 107h: lodsb; ret
      {"si read by the procedure called", {0xBE, 0x09, 0x01, 0xE8, 0x01, 0x00, 0xC3, 0xAC, 0xC3}, "000100", "\"Hi$\""},
      // jmp 106h; ret; 106h: call 10Ah; ret; 10Ah: lodsb; ret
      {"si read by what a jump leads to",
       {0xBE, 0x0C, 0x01, 0xEB, 0x01, 0xC3, 0xE8, 0x01, 0x00, 0xC3, 0xAC, 0xC3},
       "000100",
       "\"Hi$\""},
      {"a pushed number", {0x68, 0x04, 0x01, 0xC3}, "000100", ""},
  };
  for (const Case& c : cases) {
    Bytes code = c.code;
    const std::size_t at = 0x100 + code.size();
    for (char ch : std::string("Hi$\0", 4)) code.push_back(static_cast<std::uint8_t>(ch));
    maker::Image image = Com(std::move(code));
    image.data_ranges.emplace_back(at, at + 4);
    const auto lines = List(std::move(image));
    const std::string mov = LineAt(lines, c.line);
    ASSERT_NE(mov, "") << c.what;
    EXPECT_EQ(CommentOf(mov), c.comment) << c.what << ": " << mov;
  }
}

TEST(CommentImmediates, AnImmediateIsAnAddressWhereNothingSaysItIsANumber) {
  // mov esi, base+6; ret; "ok", 0: a string an immediate points at.
  struct Case {
    const char* what;
    std::uint32_t base;
    bool relocated;  // position-independent code: every address has a relocation
    bool fixed_up;   // ... and the immediate has one
    const char* comment;
  };
  const Case cases[] = {
      {"code at 1000h: a value a count could be", 0x1000, false, false, ""},
      {"code at 100000h", 0x100000, false, false, "\"ok\""},
      {"position-independent code", 0x100000, true, false, ""},
      {"a text relocation", 0x100000, true, true, "\"ok\""},
  };
  for (const Case& c : cases) {
    Bytes code = {0xBE};
    AppendRel32(code, 0, c.base + 6);
    code.push_back(0xC3);
    for (char ch : std::string("ok\0", 3)) code.push_back(static_cast<std::uint8_t>(ch));
    maker::Image image = Image64("ELF64", std::move(code));
    image.regions[0].addr = c.base;
    image.entry = c.base;
    image.procs[0].addr = c.base;
    image.data_ranges.emplace_back(c.base + 6, c.base + 9);
    image.fields_relocated = c.relocated;
    if (c.fixed_up) {
      maker::Image::OperandReloc rel;
      rel.located = true;
      rel.addend = c.base + 6;
      image.operand_relocs[c.base + 1] = rel;
    }
    const auto lines = List(std::move(image));
    char addr[8];
    std::snprintf(addr, sizeof addr, "%06X", c.base);
    EXPECT_EQ(CommentOf(LineAt(lines, addr)), c.comment) << c.what << ": " << LineAt(lines, addr);
  }
}

// ---------------------------------------------------------------- registers

// mov rdi, [slot]; call rdi twice; a jump to the next line; call rdi;
// mov rdi, [slot]; xor edi, edi; call rdi. Which calls name the import:
// Windows keeps rdi across a call, the System V convention does not; a
// jump target and a write of the register forget it.
TEST(CommentRegisters, AnImportLoadedIntoARegisterNamesTheCallsThroughIt) {
  Bytes code;
  RipOp(code, 0x1000, kMovLoad, kRdi, 0x3000);  // 1000
  Append(code, {0xFF, 0xD7});                   // 1007 call rdi
  Append(code, {0xFF, 0xD7});                   // 1009 call rdi
  Append(code, {0xEB, 0x00});                   // 100B jmp 100D
  Append(code, {0xFF, 0xD7});                   // 100D call rdi
  RipOp(code, 0x100F, kMovLoad, kRdi, 0x3000);  // 100F
  Append(code, {0x31, 0xFF});                   // 1016 xor edi, edi
  Append(code, {0xFF, 0xD7});                   // 1018 call rdi
  Append(code, {0xC3});                         // 101A ret
  struct Case {
    const char* format;
    const char* second_call;
  };
  for (const Case& c : {Case{"PE32+", "KERNEL32.dll!Sleep"}, Case{"ELF64", ""}}) {
    maker::Image image = Image64(c.format, code);
    image.slots[0x3000] = "KERNEL32.dll!Sleep";
    const auto lines = List(std::move(image));
    EXPECT_EQ(CommentOf(LineAt(lines, "001000")), "KERNEL32.dll!Sleep") << c.format;
    EXPECT_EQ(CommentOf(LineAt(lines, "001007")), "KERNEL32.dll!Sleep") << c.format;
    EXPECT_EQ(CommentOf(LineAt(lines, "001009")), c.second_call) << c.format;
    EXPECT_EQ(CommentOf(LineAt(lines, "00100D")), "") << c.format;
    EXPECT_EQ(CommentOf(LineAt(lines, "00100F")), "KERNEL32.dll!Sleep") << c.format;
    EXPECT_EQ(CommentOf(LineAt(lines, "001018")), "") << c.format;
    EXPECT_EQ(CallLines(lines, false), 4u) << c.format;
  }
}

// ---------------------------------------------------------------- labels

TEST(LabelLines, ANameInsideAProcedureIsACommentLineBeforeItsInstruction) {
  // xor eax, eax; again: inc eax; jnz again; ret; then data with a name.
  Bytes code = {0x31, 0xC0, 0xFF, 0xC0, 0x75, 0xFC, 0xC3, 0x01, 0x02, 0x03, 0x04};
  maker::Image image = Image64("ELF64", std::move(code));
  image.data_ranges.emplace_back(0x1007, 0x100B);
  image.names[0x1009] = "table";
  image.names[0x1002] = "again";
  image.names[0x1000] = "start_alias";  // the procedure line names 1000 already
  image.names[0x1004] = std::string(28, ' ') + "call";  // kept off the call columns
  const auto lines = List(std::move(image));
  std::size_t at = 0;
  while (at < lines.size() && lines[at].rfind("001002 ", 0) != 0) ++at;
  ASSERT_LT(at, lines.size());
  EXPECT_EQ(lines[at - 1], "; again:");
  // A name inside data begins a line of its own.
  while (at < lines.size() && lines[at].rfind("001009 ", 0) != 0) ++at;
  ASSERT_LT(at, lines.size());
  EXPECT_EQ(lines[at - 1], "; table:");
  EXPECT_EQ(Field(lines[at - 2], 31, 200), "db 01, 02");
  for (const std::string& l : lines) EXPECT_EQ(l.find("start_alias"), std::string::npos) << l;
  EXPECT_EQ(CallLines(lines, false), 0u);
}

// ---------------------------------------------------------------- programs

using test_support::HaveTool;

struct Built {
  bool ok = false;
  std::string log;
};

Built Shell(const test_support::TempDir& dir, const std::string& command) {
  const std::string full = "cd '" + dir.path().string() + "' && (" + command + ") >cmd.log 2>&1";
  const int rc = std::system(full.c_str());
  std::ifstream in(dir.path() / "cmd.log");
  Built b;
  b.log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  b.ok = rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
  return b;
}

using test_support::Slurp;

// The instruction lines in order, and the lines before each.
struct ProgramListing {
  std::vector<std::string> all;
  std::vector<std::string> code;
};

ProgramListing ListProgram(const test_support::TempDir& dir, const std::string& program) {
  ProgramListing p;
  const Built b = Shell(dir, kBin + "/makelist " + program + " > listing.lst");
  EXPECT_TRUE(b.ok) << b.log;
  p.all = Lines(Slurp(dir.path() / "listing.lst"));
  for (const std::string& l : p.all) {
    if (IsInstructionLine(l)) p.code.push_back(l);
  }
  return p;
}

// Assembles a DLL and a program that imports from it, links both and lists
// the program.
ProgramListing ListPe(const test_support::TempDir& dir, const char* dll, const char* program, const std::string& format,
                      const std::string& ld, const std::string& entry) {
  dir.Write("lib.asm", dll);
  dir.Write("prog.asm", program);
  const std::string nasm = "nasm -f " + format + " ";
  const Built b = Shell(dir, nasm + "lib.asm -o lib.o && " + ld + " -shared -o lib.dll lib.o --export-all-symbols && " +
                                 nasm + "prog.asm -o prog.o && " + ld + " -o prog.exe prog.o lib.dll -e " + entry);
  EXPECT_TRUE(b.ok) << b.log;
  return b.ok ? ListProgram(dir, "prog.exe") : ProgramListing{};
}

// What a counting tool prints for the listing, without spaces and line end.
std::string Count(const test_support::TempDir& dir, const std::string& tool) {
  Shell(dir, kBin + "/" + tool + " listing.lst > count.txt");
  std::string s = Slurp(dir.path() / "count.txt");
  std::erase_if(s, [](char c) { return c == ' ' || c == '\r' || c == '\n'; });
  return s;
}

const char* const kDll64 = R"(bits 64
section .text
global Greet
global Leave
Greet: ret
Leave: ret
)";

// Imports held in registers, strings passed by lea (ASCII and UTF-16), a
// callback passed by lea, and a label that a loop jumps to.
const char* const kProgram64 = R"(bits 64
default rel
extern __imp_Greet
extern __imp_Leave
section .text
global start
start:
  sub rsp, 40
  mov rdi, [rel __imp_Greet]
  lea rcx, [rel hello]
  call rdi
  lea rcx, [rel wide]
  call rdi
  mov ebx, 3
again:
  dec ebx
  jnz again
  lea rdx, [rel callback]
  mov rax, [rel __imp_Leave]
  xor ecx, ecx
  jmp rax
callback:
  ret
section .rdata
hello: db "Hello, world", 10, 0
wide: dw __utf16__("Wide text"), 0
)";

TEST(CommentPrograms, Pe64ImportsStringsCallbackAndLabel) {
  if (!HaveTool("nasm") || !HaveTool("x86_64-w64-mingw32-ld")) {
    GTEST_SKIP() << "needs nasm and x86_64-w64-mingw32-ld (binutils-mingw-w64-x86-64)";
  }
  test_support::TempDir dir;
  const ProgramListing p = ListPe(dir, kDll64, kProgram64, "win64", "x86_64-w64-mingw32-ld", "start");
  ASSERT_GE(p.code.size(), 14u);
  const std::vector<std::string> expected = {
      "",  // sub rsp, 28h
      "lib.dll!Greet",
      "hello, \"Hello, world\\n\"",
      "lib.dll!Greet",  // call rdi
      "wide, L\"Wide text\"",
      "lib.dll!Greet",  // call rdi: Windows keeps rdi across the first call
      "",               // mov ebx, 3
      "",               // dec ebx
      "",               // jnz
      "callback",
      "lib.dll!Leave",
      "",  // xor ecx, ecx
      "lib.dll!Leave",  // jmp rax
  };
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(CommentOf(p.code[i]), expected[i]) << p.code[i];
  // The loop's label stands right before its instruction.
  const auto dec = std::find(p.all.begin(), p.all.end(), p.code[7]);
  ASSERT_NE(dec, p.all.begin());
  EXPECT_EQ(*std::prev(dec), "; again:");
  EXPECT_EQ(Count(dir, "hopsum"), "2");
  EXPECT_EQ(CallLines(p.all, false), 2u);
}

const char* const kDll32 = R"(bits 32
section .text
global _Show
_Show: ret 4
)";

// push of strings (one in .rdata, a short one in the code), a named data
// word, a handler stored as an immediate, and code bytes that are printable
// in part between the code and a string in the code.
const char* const kProgram32 = R"(bits 32
extern __imp__Show
section .text
global _start
_start:
  mov esi, [__imp__Show]
  push msg
  call esi
  push ok
  call esi
  mov eax, [counter]
  mov dword [esp+4], handler
  xor esi, esi
  ret
ok: db "ok", 0
gap: db 0x4C, 0x24, 0x20, 0x4C, 0xFF, 0xFF
version: db "Version 1.0", 0
handler:
  xor eax, eax
  ret
section .rdata
msg: db "Hello from 32-bit code", 0
section .data
counter: dd 5
)";

TEST(CommentPrograms, Pe32PushedStringsDataNameHandlerAndCodeGap) {
  if (!HaveTool("nasm") || !HaveTool("i686-w64-mingw32-ld")) {
    GTEST_SKIP() << "needs nasm and i686-w64-mingw32-ld (binutils-mingw-w64-i686)";
  }
  test_support::TempDir dir;
  const ProgramListing p = ListPe(dir, kDll32, kProgram32, "win32", "i686-w64-mingw32-ld", "_start");
  ASSERT_GE(p.code.size(), 9u);
  const std::vector<std::string> expected = {
      "lib.dll!Show", "msg, \"Hello from 32-bit code\"", "lib.dll!Show", "ok, \"ok\"", "lib.dll!Show",
      "counter",      "handler",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(CommentOf(p.code[i]), expected[i]) << p.code[i];
  // After the return: the short string an operand points at, the bytes
  // that are not text, the string that is.
  const auto ret = std::find_if(p.code.begin(), p.code.end(), [](const std::string& l) { return l.find(" ret") != std::string::npos; });
  ASSERT_LE(ret + 4, p.code.end());
  EXPECT_EQ(Field(ret[1], 31, 200), "db 'ok', 0");
  EXPECT_EQ(Field(ret[2], 31, 200), "db 4C, 24, 20, 4C, FF, FF");
  EXPECT_EQ(Field(ret[3], 31, 200), "db 'Version 1.0', 0");
  EXPECT_EQ(Count(dir, "hopsum"), "2");
  EXPECT_EQ(CallLines(p.all, false), 2u);
}

// An object file and the program linked from it. In the object every
// address field waits for its relocation: an operand names the
// relocation's symbol (and offset), and a field without one holds a
// number. The linked program names what its addresses hold, its entry
// by the entry's own symbol.
struct RelocCase {
  const char* as;     // the assembler's options
  const char* ld;     // the linker's
  const char* source;
  std::vector<std::string> object;  // the comments of the object's first instructions
  std::vector<std::string> linked;  // ... and of the linked program's
};

void CheckRelocations(const RelocCase& c) {
  if (!HaveTool("as") || !HaveTool("ld")) GTEST_SKIP() << "needs as and ld (binutils)";
  test_support::TempDir dir;
  dir.Write("p.s", c.source);
  const Built b = Shell(dir, std::string("as ") + c.as + " -o p.o p.s && ld " + c.ld + " -e f -o p p.o");
  if (!b.ok) GTEST_SKIP() << "cannot assemble and link for this machine here: " << b.log;
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked" : "object");
    const ProgramListing p = ListProgram(dir, linked ? "p" : "p.o");
    const std::vector<std::string>& want = linked ? c.linked : c.object;
    ASSERT_GE(p.code.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(CommentOf(p.code[i]), want[i]) << p.code[i];
    EXPECT_TRUE(std::find(p.all.begin(), p.all.end(), "; f ;PROC{") != p.all.end());
    EXPECT_TRUE(std::find(p.all.begin(), p.all.end(), "; helper ;PROC{") != p.all.end());
    // The lea of the string starts no procedure at the next instruction.
    for (const std::string& l : p.all) EXPECT_EQ(l.find("sub_"), std::string::npos) << l;
    if (linked) {
      EXPECT_TRUE(std::any_of(p.all.begin(), p.all.end(),
                              [](const std::string& l) { return l.rfind("; Entry point: ", 0) == 0 && l.ends_with(" f"); }));
      for (const std::string& l : p.all) EXPECT_EQ(l.find("_start"), std::string::npos) << l;
    }
  }
}

TEST(CommentPrograms, ObjectRelocationsNameTheirSymbolsX8664) {
  CheckRelocations({"--64", "-m elf_x86_64", R"(	.intel_syntax noprefix
	.section .rodata.str1.1,"aMS",@progbits,1
.LC0:	.string "greeting from the object"
	.data
	.globl counter, table
counter: .long 5
table:	.quad 0, 0
	.text
	.globl f
f:	lea rdi, [rip + .LC0]
	mov eax, OFFSET counter
	mov DWORD PTR [table + 8], eax
	mov eax, 0
	mov DWORD PTR [0], eax
	mov ecx, helper - f
	call helper
	mov eax, 60
	syscall
	.globl helper
	.type helper, @function
helper:	lea rax, [rip + counter]
	call QWORD PTR [rip + helper@GOTPCREL]
	ret
)",
                    {".LC0, \"greeting from the object\"", "counter", "table+8h", "", "", "", "helper", "", "",
                     "counter", "helper"},
                    {"\"greeting from the object\"", "counter", "", "", "", "", "helper", "", "", "counter"}});
}

TEST(CommentPrograms, ObjectRelocationsNameTheirSymbolsI386) {
  // The relocations without addends (SHT_REL): the offset stands in the field.
  CheckRelocations({"--32", "-m elf_i386", R"(	.intel_syntax noprefix
	.section .rodata
msg:	.string "greeting from 32-bit code"
	.data
	.globl counter, table
counter: .long 5
table:	.long 0, 0, 0
	.text
	.globl f
f:	push OFFSET msg
	mov eax, OFFSET counter
	mov DWORD PTR [table + 8], eax
	mov eax, 0
	mov DWORD PTR ds:[0], eax
	mov ecx, helper - f
	call helper
	mov eax, 1
	int 0x80
	.globl helper
	.type helper, @function
helper:	mov eax, DWORD PTR [counter]
	ret
)",
                    {"msg, \"greeting from 32-bit code\"", "counter", "table+8h", "", "", "", "helper", "", "",
                     "counter"},
                    {"msg, \"greeting from 32-bit code\"", "counter", "", "", "", "", "helper", "", "", "counter"}});
}

// A Linux program: a string in .rodata passed by lea and by an immediate,
// a data symbol read through rip.
TEST(CommentPrograms, ElfStringsAndDataSymbols) {
  if (!HaveTool("nasm") || !HaveTool("ld")) GTEST_SKIP() << "needs nasm and ld (binutils)";
  test_support::TempDir dir;
  dir.Write("prog.asm", R"(bits 64
default rel
section .text
global _start
_start:
  lea rsi, [path]
  mov eax, [counter]
  mov edi, path
  mov eax, 60
  syscall
section .rodata
path: db "/usr/share/locale", 0
section .data
counter: dd 1
)");
  const Built b = Shell(dir, "nasm -f elf64 prog.asm -o prog.o && ld -o prog prog.o");
  if (!b.ok) GTEST_SKIP() << "cannot link an x86-64 ELF program here: " << b.log;
  const ProgramListing p = ListProgram(dir, "prog");
  ASSERT_GE(p.code.size(), 3u);
  EXPECT_EQ(CommentOf(p.code[0]), "path, \"/usr/share/locale\"");
  EXPECT_EQ(CommentOf(p.code[1]), "counter");
  EXPECT_EQ(CommentOf(p.code[2]), "path, \"/usr/share/locale\"");
}

}  // namespace
