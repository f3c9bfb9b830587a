// Tests of how makelist finds code: one small program per pattern, built
// here from assembly (nasm, and the MinGW linkers for PE) or C (cc), its
// listing checked for the lines that matter: a callback whose address is
// passed, functions reached only through a table in data, switches through
// jump tables (in the code and in read-only data), interrupt handlers a DOS
// program installs, text and padding between the code, a path that is
// discarded, ranges of a listing, and stripped programs whose weak
// evidence (padding, cases, unbounded tables, words of data, gap code)
// must not begin procedures or split code. Cases whose tools the machine lacks
// skip with the reason.

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "maker/formats/formats.h"
#include "maker/listing_writer.h"
#include "tests/test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using test_support::Slurp;

// Writes source as NAME.asm (or .c) in dir and runs commands there; the
// bytes of NAME.out.
Bytes Build(const test_support::TempDir& dir, const std::string& file, const std::string& source,
            const std::string& commands) {
  dir.Write(file, source);
  const std::string full = "cd '" + dir.path().string() + "' && " + commands + " >cmd.log 2>&1";
  const int rc = std::system(full.c_str());
  if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
    ADD_FAILURE() << "building " << file << " failed:\n" << Slurp(dir.path() / "cmd.log");
    return {};
  }
  const std::string out = Slurp(dir.path() / "prog.out");
  return {out.begin(), out.end()};
}

struct Listing {
  std::vector<std::string> lines;

  // The line at the address (six digits), or "".
  std::string At(const std::string& addr) const {
    for (const std::string& l : lines) {
      if (l.compare(0, 6, addr) == 0 && l.size() > 6 && l[6] == ' ') return l;
    }
    return "";
  }
  // Index of the first address line whose text (from column 31) begins
  // with `text`, or npos.
  std::size_t Find(const std::string& text, std::size_t from = 0) const {
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (IsAddressLine(lines[i]) && lines[i].compare(30, text.size(), text) == 0) return i;
    }
    return std::string::npos;
  }
  // The comment lines right before line i.
  std::vector<std::string> CommentsBefore(std::size_t i) const {
    std::vector<std::string> out;
    while (i > 0 && !lines[i - 1].empty() && lines[i - 1][0] == ';') out.insert(out.begin(), lines[--i]);
    return out;
  }
  bool ProcBefore(std::size_t i) const {
    for (const std::string& c : CommentsBefore(i)) {
      if (c.find(";PROC{") != std::string::npos) return true;
    }
    return false;
  }
  static bool IsAddressLine(const std::string& l) {
    return l.size() > 30 && l[0] != ';' && l[6] == ' ';
  }
  std::string Text() const {
    std::string t;
    for (const std::string& l : lines) t += l + "\n";
    return t;
  }
};

Listing List(const Bytes& file, const std::string& name, maker::ListingOptions options = {}) {
  maker::ReadOptions read;
  const maker::Image image = maker::ReadProgram(file, name, read);
  options.program_name = name;
  options.threads = 2;
  std::string text;
  maker::WriteListing(image, options, [&](std::string_view s) { text += s; });
  Listing listing{test_support::Lines(text)};
  // Whatever else comes before a procedure's first instruction (cross
  // references, case lines), its procedure line stands right before it.
  for (std::size_t i = 0; i < listing.lines.size(); ++i) {
    if (listing.lines[i].find(";PROC{") == std::string::npos) continue;
    EXPECT_TRUE(i + 1 < listing.lines.size() && Listing::IsAddressLine(listing.lines[i + 1]))
        << name << ": " << listing.lines[i] << " is not right before an instruction";
  }
  return listing;
}

std::string Address(const std::string& line) { return line.substr(0, 6); }

// ---------------------------------------------------------------- PE32+

// Flow code without a function table: a callback passed by lea, two
// functions reached only through a table in read-only data, a switch
// through a table of offsets in the code (gcc's movsxd/add/jmp form),
// text and zero padding between the code, an int3 run, and bytes after
// padding that decode into a call into the middle of an instruction and
// then into no instruction at all.
const char* const kPe64Source = R"(bits 64
default rel
global start
section .text
start:
  sub rsp, 40
  lea rcx, [callback]
  call keep
  mov ecx, 2
  call dispatch
  mov rax, [fns]
  call rax
  add rsp, 40
  ret
keep:
  mov [saved], rcx
  ret
dispatch:
  cmp ecx, 3
  ja .default
  lea rdx, [.jumps]
  movsxd rax, dword [rdx+rcx*4]
  add rax, rdx
  jmp rax
.jumps: dd .c0 - .jumps, .c1 - .jumps, .c2 - .jumps, .c3 - .jumps
.c0: mov eax, 10h
  ret
.c1: mov eax, 11h
  ret
.c2: mov eax, 12h
  ret
.c3: mov eax, 13h
  ret
.default: xor eax, eax
  ret
text: db 'Text kept between the code', 0
  times 20 db 0
callback:
  push rbx
  mov eax, 1
  pop rbx
  ret
  times 5 db 0CCh
fn_a: mov eax, 2
  ret
  align 16, db 0
fn_b: mov eax, 3
  ret
  align 16, db 0
junk: db 0E8h
  dd fn_b + 1 - ($ + 4)
  db 06h, 06h, 06h
  align 16, db 0
section .rdata
fns: dq fn_a, fn_b
section .data
saved: dq 0
)";

Bytes BuildPe64(const test_support::TempDir& dir) {
  return Build(dir, "prog.asm", kPe64Source,
               "nasm -f win64 -o prog.obj prog.asm && x86_64-w64-mingw32-ld -o prog.out -e start prog.obj");
}

TEST(DiscoveryPe64, PointersTablesTextAndPaddingEachComeOutAsWhatTheyAre) {
  NEED_TOOL("nasm");
  NEED_TOOL("x86_64-w64-mingw32-ld");
  const test_support::TempDir dir;
  const Bytes pe = BuildPe64(dir);
  ASSERT_FALSE(pe.empty());
  const Listing l = List(pe, "prog.exe");
  SCOPED_TRACE(l.Text());

  // The callback (only its address is taken) and the functions of the
  // table in data are code, each behind a procedure line.
  for (const char* first : {"push rbx", "mov  eax, 2h", "mov  eax, 3h"}) {
    const std::size_t i = l.Find(first);
    ASSERT_NE(i, std::string::npos) << first;
    EXPECT_TRUE(l.ProcBefore(i)) << first;
  }

  // The switch: its table is four dd lines naming their cases, and each
  // case's first line has a comment saying which jump reaches it.
  const std::size_t jump = l.Find("jmp  rax");
  ASSERT_NE(jump, std::string::npos);
  const std::string jump_at = Address(l.lines[jump]);
  for (int c = 0; c < 4; ++c) {
    const std::string entry = l.lines[jump + 1 + static_cast<std::size_t>(c)];
    EXPECT_EQ(entry.compare(30, 3, "dd "), 0) << entry;
    const std::size_t case_line = l.Find("mov  eax, 1" + std::to_string(c) + "h");
    ASSERT_NE(case_line, std::string::npos) << c;
    EXPECT_NE(entry.find("; case " + std::to_string(c) + ": " + Address(l.lines[case_line])), std::string::npos)
        << entry;
    const auto comments = l.CommentsBefore(case_line);
    EXPECT_NE(std::find(comments.begin(), comments.end(), "; case " + std::to_string(c) + " of jump at " + jump_at),
              comments.end())
        << c;
  }

  // Text stays text, zero and int3 runs are no instructions of a path.
  const std::string all = l.Text();
  EXPECT_NE(all.find("db 'Text kept between the code', 0"), std::string::npos);
  EXPECT_NE(all.find("db 20 dup (00)"), std::string::npos);
  EXPECT_EQ(all.find("add  byte ptr [rax], al"), std::string::npos);

  // The discarded path leaves nothing behind: its call is a data byte,
  // no procedure starts inside fn_b's first instruction, which stays whole.
  const std::size_t fn_b = l.Find("mov  eax, 3h");
  ASSERT_NE(fn_b, std::string::npos);
  EXPECT_EQ(l.lines[fn_b].compare(7, 10, "B803000000"), 0) << l.lines[fn_b];
  const std::uint64_t fn_b_addr = std::stoull(Address(l.lines[fn_b]), nullptr, 16);
  char inside[8];
  std::snprintf(inside, sizeof inside, "%06llX", static_cast<unsigned long long>(fn_b_addr + 1));
  EXPECT_EQ(l.At(inside), "");
  EXPECT_EQ(all.find("sub_" + std::string(inside)), std::string::npos);
  EXPECT_EQ(all.find("call 0" + std::string(inside).substr(1)), std::string::npos);
}

// For ranges of a listing: its lines are those of the whole listing in the
// range, procedure and cross-reference lines included, whatever lies
// outside; an instruction that starts in the range is listed whole and the
// tail of one that starts before it is not an instruction of its own.
TEST(DiscoveryRanges, ARangeHoldsTheWholeListingsLinesInIt) {
  NEED_TOOL("nasm");
  NEED_TOOL("x86_64-w64-mingw32-ld");
  const test_support::TempDir dir;
  const Bytes pe = BuildPe64(dir);
  ASSERT_FALSE(pe.empty());
  const Listing whole = List(pe, "prog.exe");
  // The addresses of a few lines to build ranges from.
  const std::size_t dispatch = whole.Find("cmp  ecx, 3h");
  const std::size_t callback = whole.Find("push rbx");
  const std::size_t movsxd = whole.Find("movsxd");
  ASSERT_NE(dispatch, std::string::npos);
  ASSERT_NE(callback, std::string::npos);
  ASSERT_NE(movsxd, std::string::npos);
  auto addr = [&](std::size_t i) { return std::stoull(Address(whole.lines[i]), nullptr, 16); };
  struct Range {
    const char* what;
    std::uint64_t lo, hi;
  };
  const Range ranges[] = {
      {"a procedure whose only caller is outside", addr(dispatch), addr(callback)},
      {"from inside an instruction", addr(movsxd) + 1, addr(callback) + 4},
      {"to inside an instruction", addr(dispatch) - 8, addr(movsxd) + 2},
      {"the callback alone", addr(callback), addr(callback) + 6},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.what);
    maker::ListingOptions options;
    options.start = r.lo;
    options.end = r.hi;
    const Listing part = List(pe, "prog.exe", options);
    // The lines that belong to an address in the range: an address line up
    // to its operands (a target outside the range is written so that no
    // viewer follows it), and the procedure, XREF and case lines before it.
    auto pick = [&](const Listing& l) {
      std::vector<std::string> out;
      std::vector<std::string> comments;
      for (const std::string& line : l.lines) {
        if (!line.empty() && line[0] == ';') {
          if (line.compare(0, 10, "; Section ") != 0) comments.push_back(line);
          continue;
        }
        if (!Listing::IsAddressLine(line)) {
          comments.clear();
          continue;
        }
        const std::uint64_t a = std::stoull(Address(line), nullptr, 16);
        if (a >= r.lo && a < r.hi) {
          out.insert(out.end(), comments.begin(), comments.end());
          out.push_back(line.substr(0, 35));
        }
        comments.clear();
      }
      return out;
    };
    EXPECT_EQ(pick(part), pick(whole)) << part.Text();
  }
}

// ---------------------------------------------------------------- PE32

// A table that jmp [eax*4 + table] reads, in the code (as MSVC lays it
// out), and a dialog procedure whose address is pushed as an immediate.
const char* const kPe32Source = R"(bits 32
global _start
section .text
_start:
  push dlgproc
  call keep
  add esp, 4
  mov eax, [esp+4]
  cmp eax, 2
  ja .def
  jmp [.table + eax*4]
.table: dd .c0, .c1, .c2
.c0: mov eax, 1
  ret
.c1: mov eax, 2
  ret
.c2: mov eax, 3
  ret
.def: xor eax, eax
  ret
keep: ret
  align 16, db 0CCh
dlgproc:
  push ebp
  mov ebp, esp
  mov eax, [ebp+8]
  pop ebp
  ret 16
)";

TEST(DiscoveryPe32, TableInTheCodeAndAPushedProcedure) {
  NEED_TOOL("nasm");
  NEED_TOOL("i686-w64-mingw32-ld");
  const test_support::TempDir dir;
  const Bytes pe = Build(dir, "prog.asm", kPe32Source,
                         "nasm -f win32 -o prog.obj prog.asm && i686-w64-mingw32-ld -o prog.out -e _start prog.obj");
  ASSERT_FALSE(pe.empty());
  const Listing l = List(pe, "prog.exe");
  SCOPED_TRACE(l.Text());
  const std::size_t proc = l.Find("push ebp");
  ASSERT_NE(proc, std::string::npos);
  EXPECT_TRUE(l.ProcBefore(proc));
  const std::size_t jump = l.Find("jmp  dword ptr");
  ASSERT_NE(jump, std::string::npos);
  for (int c = 0; c < 3; ++c) {
    const std::string entry = l.lines[jump + 1 + static_cast<std::size_t>(c)];
    EXPECT_EQ(entry.compare(30, 3, "dd "), 0) << entry;
    const std::size_t case_line = l.Find("mov  eax, " + std::to_string(c + 1) + "h");
    ASSERT_NE(case_line, std::string::npos);
    EXPECT_NE(entry.find("; case " + std::to_string(c) + ": " + Address(l.lines[case_line])), std::string::npos)
        << entry;
    const auto comments = l.CommentsBefore(case_line);
    EXPECT_NE(std::find(comments.begin(), comments.end(),
                        "; case " + std::to_string(c) + " of jump at " + Address(l.lines[jump])),
              comments.end());
  }
}

// ---------------------------------------------------------------- ELF

// A switch that gcc compiles to a table of offsets in .rodata: the cases,
// code of the function's extent, each carry the comment of their jump.
const char* const kSwitchSource = R"(
__attribute__((noinline)) int f0(int x) { return x + 1; }
__attribute__((noinline)) int f1(int x) { return x * 3; }
__attribute__((noinline)) int f2(int x) { return x - 7; }
__attribute__((noinline)) int f3(int x) { return x ^ 5; }
__attribute__((noinline)) int f4(int x) { return x << 2; }
__attribute__((noinline)) int f5(int x) { return x / 3; }
__attribute__((noinline)) int pick(int k, int x) {
  switch (k) {
    case 0: return f0(x) + 10;
    case 1: return f1(x) + 20;
    case 2: return f2(x) + 30;
    case 3: return f3(x) + 40;
    case 4: return f4(x) + 50;
    case 5: return f5(x) + 60;
    default: return 0;
  }
}
int main(int argc, char** argv) { (void)argv; return pick(argc, argc); }
)";

TEST(DiscoveryElf, CasesOfATableInReadOnlyDataAreLabelled) {
  NEED_TOOL("cc");
  const test_support::TempDir dir;
  const Bytes elf = Build(dir, "prog.c", kSwitchSource, "cc -O2 -fpie -pie -o prog.out prog.c");
  ASSERT_FALSE(elf.empty());
  const Listing l = List(elf, "prog");
  SCOPED_TRACE(l.Text());
  std::size_t labelled = 0;
  std::string jump;
  for (const std::string& line : l.lines) {
    if (line.rfind("; case ", 0) != 0) continue;
    ++labelled;
    const std::string at = line.substr(line.size() - 6);
    if (jump.empty()) jump = at;
    EXPECT_EQ(at, jump) << line;
  }
  EXPECT_GE(labelled, 6u);
  ASSERT_FALSE(jump.empty());
  EXPECT_EQ(l.At(jump).compare(30, 3, "jmp"), 0) << l.At(jump);
}

// Static programs without call frames, their symbols without sizes, in
// which _start calls f and exits; what stands behind that decides what
// the gaps pass makes of it.
TEST(DiscoveryElf, PaddingInProgramsWithoutCallFrames) {
  NEED_TOOL("nasm");
  NEED_TOOL("ld");
  struct Case {
    const char* what;
    const char* rest;  // the source behind _start's exit
    const char* absent;
    std::vector<const char*> present;
    const char* f_first;  // f's first instruction
  };
  const Case cases[] = {
      // The zero bytes between procedures are data, however far a path runs.
      {"zero padding is data", "  times 300 db 0\nf: push rbp\n  pop rbp\n  ret\n  times 200 db 0\n",
       "add  byte ptr [rax], al", {"db 300 dup (00)", "db 200 dup (00)"}, "push rbp"},
      // Padding stands where a gap begins. An int3 inside bytes that do
      // not decode is part of them (the CC of a call's displacement in code
      // not found yet, say), and so is an int3 behind a prefix, which no
      // compiler writes: taking either for padding splits code still to be
      // found, which then clashes with it.
      {"int3 inside undecoded bytes is no padding", "f: ret\n  db 06h, 0B8h, 0CCh, 06h, 47h, 0CCh, 06h, 06h\n", "int3",
       {"db 06, B8, CC, 06, 47, CC, 06, 06"}, "ret"},
      // exit comes back to no one: the message behind it is data, not code
      // run into that would swallow the first byte of f, the call's target.
      {"a message behind exit is data", "msg: db 'Hello there, this is text', 0\n  db 12h, 34h, 0FFh, 0FFh\nf: ret\n",
       ";PROC{ msg", {"db 'Hello there, this is text', 0", "db 12, 34, FF, FF"}, "ret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test_support::TempDir dir;
    const Bytes elf = Build(dir, "prog.asm",
                            std::string("bits 64\nglobal _start\nsection .text\n_start:\n  call f\n  mov eax, 60\n"
                                        "  syscall\n") + c.rest,
                            "nasm -f elf64 -o prog.o prog.asm && ld -o prog.out prog.o");
    ASSERT_FALSE(elf.empty());
    const Listing l = List(elf, "prog");
    SCOPED_TRACE(l.Text());
    const std::string all = l.Text();
    EXPECT_EQ(all.find(c.absent), std::string::npos);
    for (const char* text : c.present) EXPECT_NE(all.find(text), std::string::npos) << text;
    EXPECT_TRUE(l.ProcBefore(l.Find(c.f_first))) << "f starts a procedure";
  }
}

// Stripped static programs (no symbols, no call frames), one decision
// each: where weak evidence (a jump's target, a word of data, code found
// in a gap) begins a procedure, how far a table goes, and which of two
// decodings of the same bytes is the code.
TEST(DiscoveryElf, StrippedProgramsWeighTheirEvidence) {
  NEED_TOOL("nasm");
  NEED_TOOL("ld");
  NEED_TOOL("strip");
  struct Case {
    const char* what;
    int bits;
    const char* source;  // behind the bits line
    std::vector<const char*> procs;     // instructions (text from column 31) that begin a procedure
    std::vector<const char*> inside;    // instructions that begin none
    std::vector<const char*> absent;    // texts that no instruction line begins with
    const char* link = "";              // more options for ld
  };
  const Case cases[] = {
      // gcc's 32-bit padding between a jmp and a loop head of the same
      // function is padding, and the loop head is no procedure.
      {"padding inside a function", 32, R"(global _start
section .text
_start:
  call f
  mov eax, 1
  int 80h
f:
  xor ecx, ecx
  jmp .cond
  lea esi, [byte esi+0]
.loop:
  add ecx, 3
.cond:
  cmp ecx, 30
  jl .loop
  ret
)",
       {"xor  ecx, ecx"}, {"lea  esi, [esi]", "add  ecx, 3h"}, {}},
      // The cases of a table in read-only data are words of data that
      // point at code, but they are cases, not functions.
      {"a case target stored in data", 64, R"(default abs
global _start
section .text
_start:
  mov edi, 2
  call f
  mov eax, 60
  syscall
f:
  cmp edi, 3
  ja .none
  mov eax, edi
  jmp [table + rax*8]
.c0:
  mov eax, 10h
  ret
.c1:
  mov eax, 11h
  ret
.c2:
  mov eax, 12h
  ret
.c3:
  mov eax, 13h
  ret
.none:
  xor eax, eax
  ret
section .rodata
table: dq f.c0, f.c1, f.c2, f.c3
)",
       {"cmp  edi, 3h"}, {"mov  eax, 10h", "mov  eax, 11h", "mov  eax, 13h"}, {}},
      // A cmp of memory (and of a register that is not the index) bounds
      // nothing: the table's end is a guess, and the words behind its two
      // cases, which point into g, must not split g's instructions.
      {"a bound by a compare of memory", 64, R"(default abs
global _start
section .text
_start:
  mov edi, 1
  call f
  mov eax, 60
  syscall
f:
  cmp esi, 9
  jae .none
  mov ebx, counts
  cmp word [rbx+rdi*2], 10
  ja .none
  jmp [table + rdi*8]
.c0:
  mov eax, 20h
  ret
.c1:
  mov eax, 21h
  ret
.none:
  call g
  ret
g:
  mov eax, 12345678h
  mov ecx, 9ABCDEF0h
  ret
section .rodata
table: dq f.c0, f.c1, g+1, g+2, g+3, g+4, g+6, g+7, g+8, g+9
counts: dw 0, 0, 0, 0
)",
       {"mov  eax, 12345678h"}, {"mov  eax, 21h", "mov  ecx, 9ABCDEF0h"}, {"push rsi"}},
      // A word of data that points inside the code after a function's
      // end (h, which nothing else reaches) is a number: h is the code.
      {"a misaligned pointer into a function after a ret", 64, R"(global _start
section .text
_start:
  call f
  mov eax, 60
  syscall
f:
  ret
h:
  mov eax, 0C3C3C3C3h
  test eax, eax
  jz .z
  mov eax, 1
.z:
  ret
section .rodata
  dq h + 1
)",
       {"mov  eax, 0C3C3C3C3h"}, {"test eax, eax"}, {}},
      // A gap that begins with bytes that are no code, then a ret, then a
      // function whose first instruction spans a 16-byte boundary: the
      // function is found behind the ret, and nothing is decoded from the
      // boundary inside its lea.
      {"code behind a ret, not at the aligned address inside it", 64, R"(default rel
global _start
section .text
_start:
  call f
  mov eax, 60
  syscall
f:
  ret
  align 16
  times 13 db 0CCh
  db 06h
  ret
k:
  lea rdi, [msg]
  mov eax, 1
  ret
section .rodata
msg: db 'message', 0
)",
       {"lea  rdi, "}, {"mov  eax, 1h"}, {"lea  edi, "}},
      // A function that ends in a call of one that does not return (die
      // halts for good), padding, and at the 16-byte boundary the next
      // function, which the path runs on into: g begins a procedure. The
      // code behind f (a landing pad, which only an unwinder reaches)
      // copies rax first: it begins none.
      {"a function behind a call that does not return; a landing pad", 64, R"(global _start
section .text
_start:
  call f
  mov eax, 60
  syscall
f:
  test edi, edi
  jnz .fail
  ret
.fail:
  call die
  align 16
g:
  push rbx
  mov ebx, 5
  pop rbx
  ret
  mov rdi, rax
  call die
die:
  hlt
  jmp die
)",
       {"push rbx", "hlt"}, {"mov  rdi, rax"}, {}},
      // The same without padding (glibc's i386 code, where abort's caller
      // ends at a call and the next function begins right behind it).
      {"a function right behind a call that does not return", 32, R"(global _start
section .text
_start:
  call f
  mov eax, 1
  int 80h
f:
  test eax, eax
  jnz .fail
  ret
.fail:
  push 1
  call die
g:
  push ebx
  mov ebx, 5
  pop ebx
  ret
die:
  hlt
  jmp die
)",
       {"push ebx", "hlt"}, {"push 1h"}, {}},
      // A jmp with a 32-bit displacement to the code behind its own
      // padding is a tail call of the next function (an assembler keeps
      // the long form for another function's symbol); a short jump over
      // padding is a jump inside the function (above).
      {"a long tail jump to the function behind the padding", 32, R"(global _start
section .text
_start:
  call f
  mov eax, 1
  int 80h
f:
  mov eax, 3
  jmp strict near g
  align 16
g:
  add eax, 1
  ret
)",
       {"mov  eax, 3h", "add  eax, 1h"}, {}, {}},
      // Code behind a function's end that begins by using the frame of
      // the function it belongs to (a landing pad storing the exception,
      // gcc's epilogue behind a call that does not return) begins none;
      // nor does the target of a call of the next instruction, which
      // reads its own address.
      {"a block that uses its function's frame; a read of the address", 32, R"(global _start
section .text
_start:
  call f
  call pc
  mov eax, 1
  int 80h
f:
  push ebp
  mov ebp, esp
  sub esp, 8
  mov eax, 1
  leave
  ret
  mov [ebp-4], eax
  mov eax, [ebp-8]
  leave
  ret
pc:
  call .here
.here:
  pop ebx
  add ebx, 10
  ret
)",
       {"push ebp", "call "}, {"mov  dword ptr [ebp-4h], eax", "pop  ebx"}, {}},
      // A word of data that points one byte past a 16-byte boundary that
      // padding leads up to points inside the aligned instruction (its 66h
      // prefix stands at the boundary): no movq is decoded from it, even
      // where the code before is too far back to tell.
      {"a pointer one byte into an aligned instruction", 32, R"(global _start
section .text
_start:
  call f
  mov eax, 1
  int 80h
f:
  ret
k:
  times 32 db 89h, 0C0h
  ret
  align 16
h:
  movdqa xmm1, [eax+ecx]
  ret
section .data
  dd h + 1
)",
       {"movdqa xmm1, "}, {}, {"movq "}},
      // 32-bit position-independent code takes a function's address
      // relative to what a pc thunk gave (an ifunc resolver's choice):
      // impl begins a procedure, though a jump of the function before it
      // crosses its start. Where the register changed after the thunk
      // (sub edx, ecx), the same lea says nothing of impl2.
      {"an address relative to a pc thunk's", 32, R"(global _start
section .text
_start:
  call other
  call resolve
  call resolve2
  mov eax, 1
  int 80h
resolve:
  call thunk
.here:
  add edx, 100h
  lea eax, [edx + impl - .here - 100h]
  ret
resolve2:
  call thunk
.here:
  add edx, 100h
  sub edx, ecx
  lea eax, [edx + impl2 - .here - 100h]
  ret
thunk:
  mov edx, [esp]
  ret
other:
  test eax, eax
  jz impl.body
  test ecx, ecx
  jz impl2.body
  ret
  align 16
impl2:
  mov ecx, [esp+8]
.body:
  add ecx, 1
  ret
  align 16
impl:
  mov eax, [esp+4]
.body:
  add eax, 1
  ret
)",
       {"mov  eax, dword ptr [esp+4h]"}, {"mov  ecx, dword ptr [esp+8h]"}, {}},
      // In 64-bit code nothing is passed in rax: code that copies it
      // behind instructions that leave it alone is a handler that only
      // the unwinder reaches (MinGW's, once .pdata is gone), not a
      // function behind f's ret.
      {"a handler that copies rax second", 64, R"(global _start
section .text
_start:
  call f
  mov eax, 60
  syscall
f:
  mov eax, 1
  ret
  add rdx, 1
  mov rcx, rax
  mov eax, 2
  ret
)",
       {"mov  eax, 1h"}, {"add  rdx, 1h"}, {}},
      // A boot loader's ELF image, linked below 64 KiB, jumps through a
      // register to the code it moved (and may run privileged code).
      {"a jump through a register that holds an address", 32, R"(global _start
section .text
_start:
  mov esi, moved
  jmp esi
moved:
  cli
  mov edi, 1234h
  hlt
  jmp moved
)",
       {}, {"cli", "mov  edi, 1234h"}, {}, "-Ttext=0x9000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test_support::TempDir dir;
    const std::string build = std::string(c.bits == 32 ? "nasm -f elf32 -o prog.o prog.asm && ld -m elf_i386 "
                                                       : "nasm -f elf64 -o prog.o prog.asm && ld ") +
                              c.link + " -o prog.out prog.o && strip -s prog.out";
    if (c.bits == 32 && std::system("ld -V 2>/dev/null | grep -q elf_i386") != 0) {
      std::printf("skipped: %s: ld cannot link 32-bit programs here\n", c.what);
      continue;
    }
    const Bytes elf = Build(dir, "prog.asm", "bits " + std::to_string(c.bits) + "\n" + c.source, build);
    ASSERT_FALSE(elf.empty());
    const Listing l = List(elf, "prog");
    SCOPED_TRACE(l.Text());
    for (const char* text : c.procs) {
      const std::size_t i = l.Find(text);
      ASSERT_NE(i, std::string::npos) << text;
      EXPECT_TRUE(l.ProcBefore(i)) << text << " begins a procedure";
    }
    for (const char* text : c.inside) {
      const std::size_t i = l.Find(text);
      ASSERT_NE(i, std::string::npos) << text;
      EXPECT_FALSE(l.ProcBefore(i)) << text << " begins no procedure";
    }
    for (const char* text : c.absent) EXPECT_EQ(l.Find(text), std::string::npos) << text;
  }
}

// A shared object's pointers are the words its relative relocations fix
// up: h, which only the relocated word of the table leads to, is a
// procedure, and a number of its data that happens to point inside g's
// first instruction (g, after a function's end, which nothing reaches) is
// no pointer. The number is g + 1, found by linking twice.
TEST(DiscoveryElf, SharedObjectPointersAreItsRelocatedWords) {
  NEED_TOOL("nasm");
  NEED_TOOL("ld");
  NEED_TOOL("nm");
  NEED_TOOL("strip");
  const test_support::TempDir dir;
  const char* const source = R"(bits 64
default rel
global entry
section .text
entry:
  lea rax, [table]
  call [rax]
  ret
f:
  times 20 mov eax, 1
  ret
g:
  mov eax, 0C3C3C3C3h
  ret
h:
  mov eax, 7
  ret
section .data
table: dq h
number: dq NUMBER
)";
  const std::string link = "ld -shared -Ttext=0x40000 -o prog.out prog.o";
  const Bytes so = Build(dir, "prog.asm", source,
                         "nasm -f elf64 -DNUMBER=0 -o prog.o prog.asm && " + link +
                             " && g=$(nm prog.out | awk '$3 == \"g\" {print $1}') && test -n \"$g\" && "
                             "nasm -f elf64 -DNUMBER=0x$g+1 -o prog.o prog.asm && " + link + " && strip -s prog.out");
  ASSERT_FALSE(so.empty());
  const Listing l = List(so, "prog");
  SCOPED_TRACE(l.Text());
  for (const char* text : {"mov  eax, 0C3C3C3C3h", "mov  eax, 7h"}) {
    const std::size_t i = l.Find(text);
    ASSERT_NE(i, std::string::npos) << text;
    EXPECT_TRUE(l.ProcBefore(i)) << text << " begins a procedure";
  }
}

// ---------------------------------------------------------------- DOS

// A resident program that installs two interrupt handlers: one with int
// 21h AH=25h from DS:DX, one by writing a far pointer into the vector
// table. Nothing else reaches them.
const char* const kTsrSource = R"(org 100h
start:
  push cs
  pop ds
  mov ax, 2513h
  mov dx, handler
  int 21h
  xor ax, ax
  mov es, ax
  mov word [es:4*1Ch], tick
  mov [es:4*1Ch+2], cs
  mov dx, 20h
  mov ax, 3100h
  int 21h
handler:
  push ax
  pop ax
  iret
tick:
  inc word [cs:count]
  iret
count: dw 0
)";

TEST(DiscoveryDos, InstalledInterruptHandlersAreProcedures) {
  NEED_TOOL("nasm");
  const test_support::TempDir dir;
  const Bytes com = Build(dir, "prog.asm", kTsrSource, "nasm -f bin -o prog.out prog.asm");
  ASSERT_FALSE(com.empty());
  const Listing l = List(com, "TSR.COM");
  SCOPED_TRACE(l.Text());
  for (const char* first : {"push ax", "inc  word ptr"}) {
    const std::size_t i = l.Find(first);
    ASSERT_NE(i, std::string::npos) << first;
    EXPECT_TRUE(l.ProcBefore(i)) << first;
  }
  // The word behind the last iret is data.
  const std::size_t last = l.Find("iret", l.Find("inc  word ptr"));
  ASSERT_NE(last, std::string::npos);
  ASSERT_LT(last + 1, l.lines.size());
  EXPECT_EQ(l.lines[last + 1].compare(30, 3, "db "), 0) << l.lines[last + 1];
}

// A DOS switch: jmp [cs:bx + table] through a table of near offsets in
// the code, bounded by the cmp before it.
TEST(DiscoveryDos, WordTableInTheCode) {
  NEED_TOOL("nasm");
  const test_support::TempDir dir;
  const Bytes com = Build(dir, "prog.asm", R"(org 100h
  mov bx, [count]
  cmp bx, 2
  ja done
  shl bx, 1
  jmp [cs:bx+table]
table: dw case0, case1, case2
case0: mov al, 1
  jmp done
case1: mov al, 2
  jmp done
case2: mov al, 3
done:
  mov ax, 4C00h
  int 21h
count: dw 1
)",
                          "nasm -f bin -o prog.out prog.asm");
  ASSERT_FALSE(com.empty());
  const Listing l = List(com, "SW.COM");
  SCOPED_TRACE(l.Text());
  EXPECT_EQ(l.At("000110"), "000110 1601                   dw 116h                  ; case 0: 000116");
  EXPECT_EQ(l.At("000114"), "000114 1E01                   dw 11Eh                  ; case 2: 00011E");
  const std::size_t c1 = l.Find("mov  al, 2h");
  ASSERT_NE(c1, std::string::npos);
  EXPECT_EQ(l.CommentsBefore(c1), std::vector<std::string>{"; case 1 of jump at 00010B"});
}

// An MZ program that points DS at a segment of its own (a mov ax whose
// word the loader fixes up, then mov ds, ax) before it installs a handler
// that lives there.
const std::string kMzVectorSource = test_support::MzHeaderSource("seg_fix + 1") + R"(

section seg1 follows=header vstart=0
start:
seg_fix:
  mov ax, 10h
  mov ds, ax
  mov dx, handler
  mov ax, 2508h
  int 21h
  mov ax, 4C00h
  int 21h
  times 100h - ($ - $$) db 0

section seg2 follows=seg1 vstart=0
  db 'data', 0
handler:
  push ax
  pop ax
  iret
  times 100h - ($ - $$) db 0
)";

TEST(DiscoveryDos, HandlerInTheSegmentThatDsWasSetTo) {
  NEED_TOOL("nasm");
  const test_support::TempDir dir;
  const Bytes mz = Build(dir, "prog.asm", kMzVectorSource, "nasm -f bin -o prog.out prog.asm");
  ASSERT_FALSE(mz.empty());
  const Listing l = List(mz, "PROG.EXE");
  SCOPED_TRACE(l.Text());
  const std::size_t handler = l.Find("push ax");
  ASSERT_NE(handler, std::string::npos);
  EXPECT_EQ(Address(l.lines[handler]), "000105");
  EXPECT_TRUE(l.ProcBefore(handler));
}

// ---------------------------------------------------------------- hostile

// Tables and pointers come from the program: a table that runs off the
// end of its section, a cycle of jumps, many pointers to one address and
// to the middle of instructions, a string without an end. Each listing is
// made, and its lines stay in order.
TEST(DiscoveryHostile, DistrustedTablesAndPointersStayBounded) {
  NEED_TOOL("nasm");
  NEED_TOOL("x86_64-w64-mingw32-ld");
  const test_support::TempDir dir;
  const Bytes pe = Build(dir, "prog.asm", R"(bits 64
default rel
global start
section .text
start:
  lea rcx, [loop1 + 1]
  mov eax, [rsp]
  lea rdx, [tail]
  jmp [rdx + rax*8]
loop1: jmp loop2
loop2: jmp loop1
  lea rdx, [start + 2]
  ret
tail: dq start
  db 'no end to this text'
section .rdata
  times 20000 dq start + 1
  times 20000 dq loop1
)",
                         "nasm -f win64 -o prog.obj prog.asm && x86_64-w64-mingw32-ld -o prog.out -e start prog.obj");
  ASSERT_FALSE(pe.empty());
  const Listing l = List(pe, "prog.exe");
  SCOPED_TRACE(l.Text());
  std::string last;
  for (const std::string& line : l.lines) {
    if (!Listing::IsAddressLine(line)) continue;
    EXPECT_LT(last, Address(line));
    last = Address(line);
  }
  // The instructions that pointers lead into stay whole.
  const std::size_t lea = l.Find("lea  rcx");
  ASSERT_NE(lea, std::string::npos);
  EXPECT_EQ(l.lines[lea + 1].compare(30, 3, "mov"), 0) << l.lines[lea + 1];
  const std::size_t loop = l.Find("jmp", l.Find("jmp  qword ptr") + 1);
  ASSERT_NE(loop, std::string::npos);
  EXPECT_TRUE(l.ProcBefore(loop));
}

// Landing pads behind a function's end, in a program stripped of its
// exception tables (and of every symbol but the language runtime's
// routines, whose names signatures give a stripped program): nothing but
// the unwinder reaches them, their code calls _Unwind_Resume or the like
// with the exception, and they begin no procedure, while staying code.
// Code there that calls an ordinary function, or a real function that a
// word of data points at and that begins with a prologue, still begins one.
TEST(DiscoveryElf, LandingPadsBehindAFunctionBeginNoProcedure) {
  NEED_TOOL("nasm");
  NEED_TOOL("ld");
  NEED_TOOL("strip");
  struct Case {
    const char* what;
    const char* behind;  // the code right behind f's ret
    bool procedure;      // whether its first instruction begins a procedure
  };
  const Case cases[] = {
      // gcc's cleanup: the exception kept in rbx by a pad before it.
      {"a cleanup that resumes with a callee-saved register",
       "  mov rdi, r12\n  call g\n  mov rdi, rbx\n  call _Unwind_Resume\n", false},
      // MinGW's: the exception copied out of rax after a load from the
      // frame, the selector in rdx tested.
      {"a pad that copies rax after its first instruction",
       "  mov rcx, [rsp+20h]\n  mov rbx, rax\n  call g\n  mov rdi, rbx\n  call _Unwind_Resume\n", false},
      {"a pad that tests the selector",
       "  add rdx, 1\n  mov rdi, rax\n  jnz .resume\n  call __cxa_call_unexpected\n.resume:\n"
       "  call _Unwind_Resume\n",
       false},
      // The same code calling ordinary functions is no landing pad.
      {"code that calls no runtime routine", "  mov rdi, r12\n  call g\n  mov rdi, rbx\n  call g\n  ret\n", true},
      // A function that only a word of data reaches begins with a
      // prologue, whatever it calls after it.
      {"a function with a prologue, stored in data",
       "h:\n  push rbx\n  mov rdi, r12\n  call g\n  mov rdi, rbx\n  call _Unwind_Resume\n"
       "section .data\n  dq h\nsection .text\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test_support::TempDir dir;
    const std::string source = std::string(R"(bits 64
global _start
global _Unwind_Resume:function
global __cxa_call_unexpected:function
section .text
_start:
  call f
  mov eax, 60
  syscall
f:
  push rbx
  push r12
  mov r12, rdi
  call g
  pop r12
  pop rbx
  ret
)") + c.behind + R"(
g:
  mov eax, 1
  ret
_Unwind_Resume:
  hlt
  jmp _Unwind_Resume
__cxa_call_unexpected:
  hlt
  jmp __cxa_call_unexpected
)";
    const Bytes elf = Build(dir, "prog.asm", source,
                            "nasm -f elf64 -o prog.o prog.asm && ld -o prog.out prog.o && "
                            "strip -s -K _Unwind_Resume -K __cxa_call_unexpected prog.out");
    ASSERT_FALSE(elf.empty());
    const Listing l = List(elf, "prog");
    SCOPED_TRACE(l.Text());
    // The instruction behind f's ret: still code, and a procedure or not.
    const std::size_t ret = l.Find("ret");
    ASSERT_NE(ret, std::string::npos);
    std::size_t next = ret + 1;
    while (next < l.lines.size() && !Listing::IsAddressLine(l.lines[next])) ++next;
    ASSERT_LT(next, l.lines.size());
    EXPECT_NE(l.lines[next].compare(30, 2, "db"), 0) << l.lines[next] << " is code";
    EXPECT_EQ(l.ProcBefore(next), c.procedure) << l.lines[next];
    // The runtime's routines keep their names, g its procedure.
    EXPECT_TRUE(l.ProcBefore(l.Find("mov  eax, 1h")));
  }
}

// ---------------------------------------------------------------- data in the code

// A program whose data follows its code in the one section (as an ELF
// image wrapped into an EFI program keeps it): a switch whose table base
// is loaded by a lea long before the jump (across calls), so that the
// lea's address, whose entries read as `xor ...; jmp [rax-...]`, is the
// table and not a procedure; font bytes behind zero bytes that run into a
// CCh; a single CCh between zero bytes; and the bytes FF 22 (jmp [rdx])
// behind zero bytes, as in a table of relocations; and other data at a
// 16-byte boundary whose bytes run into a CCh (and; test; nop; int3) or
// into a push of a constant and a ret (a jump out of the code).
TEST(DiscoveryPe64, DataBehindTheCodeStaysData) {
  NEED_TOOL("nasm");
  NEED_TOOL("x86_64-w64-mingw32-ld");
  const test_support::TempDir dir;
  std::string source = R"(bits 64
default rel
global start
section .text
start:
  push r14
  lea r14, [table]
)";
  // More instructions and calls than a loaded address stays known for.
  for (int i = 0; i < 12; ++i) source += "  mov ecx, " + std::to_string(i) + "\n  call helper\n  add eax, ecx\n";
  source += R"(  mov eax, [rsp + 16]
  cmp eax, 3
  ja fallback
  movsxd rax, dword [r14 + rax*4]
  add rax, r14
  jmp rax
fallback:
  pop r14
  ret
  align 16
case0:
  mov eax, 1
  pop r14
  ret
  times 32 - ($ - case0) db 0CCh
case1:
  mov eax, 2
  pop r14
  ret
helper:
  lea eax, [rcx + 1]
  ret
  times 4F80h - ($ - case0) db 0
table:
  dd case0 - table, case1 - table, case1 - table, case1 - table
  dd 0, 0
font:
  db 0Ch, 1Ch, 3Ch, 6Ch, 0CCh, 0FEh, 0Ch, 0Ch, 1Eh, 0, 0, 0
  db 0, 0CCh, 0, 0
  dd 0, 0
  db 0FFh, 22h, 0, 0, 0, 0, 0, 0
  db 1Eh
  times (16 - ($ - $$) % 16) % 16 db 1Eh
  db 20h, 3Eh, 84h, 8Bh, 32h, 81h, 52h, 48h, 90h, 0CCh, 55h, 1Ah
  times (16 - ($ - $$) % 16) % 16 db 1Eh
  db 11h, 0C3h, 6Ah, 0AFh, 0C3h, 84h, 0D2h, 11h
)";
  const Bytes pe = Build(dir, "prog.asm", source,
                         "nasm -f win64 -o prog.obj prog.asm && x86_64-w64-mingw32-ld -s -o prog.out -e start prog.obj");
  ASSERT_FALSE(pe.empty());
  const Listing l = List(pe, "prog.exe");
  SCOPED_TRACE(l.Text());
  const std::size_t lea = l.Find("lea  r14, [");
  ASSERT_NE(lea, std::string::npos);
  const std::string& lea_line = l.lines[lea];
  const std::size_t open = lea_line.find('[');
  const std::uint64_t table = std::stoull(lea_line.substr(open + 1, lea_line.find('h', open) - open - 1), nullptr, 16);
  char addr[8];
  std::snprintf(addr, sizeof addr, "%06llX", static_cast<unsigned long long>(table));
  const std::string at = l.At(addr);
  EXPECT_TRUE(at.empty() || at.compare(30, 3, "db ") == 0 || at.compare(30, 3, "dd ") == 0) << at;
  EXPECT_EQ(lea_line.find("sub_"), std::string::npos) << lea_line;
  for (const char* text : {"or   al, 1Ch", "int3", "jmp  qword ptr [rdx]", "and  byte ptr [rsi], bh",
                           "adc  ebx, eax"}) {
    EXPECT_EQ(l.Find(text), std::string::npos) << text;
  }
  // The code stays code.
  EXPECT_NE(l.Find("mov  eax, 2"), std::string::npos);
}

// A function that the program states (a symbol with its size) is decoded
// as a sweep; hand-written code that jumps over filler bytes into a loop
// makes the sweep fall out of step on them, and the function's own jumps
// into the loop show where its instructions begin.
TEST(DiscoveryElf, StatedFunctionsJumpsPutTheSweepBackInStep) {
  NEED_TOOL("nasm");
  NEED_TOOL("ld");
  const test_support::TempDir dir;
  const Bytes elf = Build(dir, "prog.asm",
                          "bits 32\nglobal _start\nglobal f:function (f.end - f)\nsection .text\n"
                          "_start:\n  call f\n  mov eax, 1\n  int 80h\n"
                          "f:\n  mov esi, [esp+4]\n  jmp .test\n  db 0, 0, 0\n"
                          ".loop:\n  sub esi, 4\n  sub esi, 4\n  test edx, 0FF000000h\n"
                          ".test:\n  cmp esi, 100\n  jae .loop\n  ret\n.end:\n",
                          "nasm -f elf32 -o prog.o prog.asm && ld -m elf_i386 -o prog.out prog.o");
  ASSERT_FALSE(elf.empty());
  const Listing l = List(elf, "prog");
  SCOPED_TRACE(l.Text());
  const std::size_t loop = l.Find("sub  esi, 4h");
  ASSERT_NE(loop, std::string::npos);
  EXPECT_EQ(l.lines[loop + 1].substr(30), "sub  esi, 4h");
  EXPECT_NE(l.Find("test edx, 0FF000000h"), std::string::npos);
  // The jump back lands on the loop's first line.
  const std::size_t back = l.Find("jnb");
  ASSERT_NE(back, std::string::npos);
  EXPECT_NE(l.lines[back].find(Address(l.lines[loop])), std::string::npos) << l.lines[back];
}

}  // namespace
