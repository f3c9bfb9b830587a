// makelist end to end: small programs built here from assembly (ELF with
// and without symbols, raw 16-bit and 32-bit code), their listings checked
// line by line and against an independent disassembler, and the suite's
// own programs run on them. Bad input and usage errors last.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace {

// SUITE_BIN_DIR has to expand to a string naming the directory of the built programs. The tests
// append "/makelist", "/hopsum" and so on to it, mostly without quoting, so a path with spaces
// would be split by the shell.
const std::string kBin = SUITE_BIN_DIR;

// What one run of a program leaves behind. The -1 is a value that no finished run reports, because
// Shell stores either an exit status or 128 plus a signal number.
struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads in binary mode so that the CR LF line ends of a listing and its closing 1Ah byte arrive
// unchanged. A file that can't be opened gives an empty string, the same as an empty file, so
// callers that depend on the content check its size.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes a string one shell word. Within single quotes just the quote itself is special, so it is
// written as a closing quote, an escaped quote and a new opening quote: a'b becomes 'a'\''b'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command with stdin from /dev/null (or the given file),
// collecting stdout and stderr.
RunResult Shell(const test_support::TempDir& dir, const std::string& cmd, const std::string& input = "/dev/null") {
  // These two names are reused by each call with the same directory, so the results are read into
  // the RunResult before returning and a later run can't change them.
  const std::string out = (dir.path() / "run.out").string();
  const std::string err = (dir.path() / "run.err").string();
  const std::string full = cmd + " <" + Quote(input) + " >" + Quote(out) + " 2>" + Quote(err);
  const int status = std::system(full.c_str());
  RunResult r;
  // A command ended by a signal is reported as 128 plus the signal number, as shells do. A crash
  // thus never passes for the exit codes 0, 1 or 2 that the tests expect.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadAll(out);
  r.err = ReadAll(err);
  return r;
}

using test_support::HaveTool;

using test_support::Lines;

// An empty string isn't hex. Call targets such as "0x5" or "<g>" fail here too, because of the x
// and the angle bracket, which is how the tests tell a listed address from a target written in
// another form.
bool IsHex(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Tests for six hex digits and a space. The length check comes first so that l[6] is within the
// string.
bool IsAddressLine(const std::string& l) { return l.size() >= 7 && IsHex(l.substr(0, 6)) && l[6] == ' '; }

// Call this just for lines that pass IsAddressLine: std::stoul throws when the text doesn't start
// with a number.
unsigned long Addr(const std::string& l) { return std::stoul(l.substr(0, 6), nullptr, 16); }

// Columns count from 1 and both ends are included, so Field(l, 31, 34) is the four characters from
// index 30. A line that ends before the first column gives "", and one that ends inside the field
// gives the shorter rest.
std::string Field(const std::string& l, std::size_t from, std::size_t to) {
  if (l.size() < from) return "";
  return l.substr(from - 1, to - from + 1);
}

// Formats an address the way the listing does, in upper case and padded to six digits: 7C00h gives
// "007C00". Larger values aren't cut but grow wider; the buffer has room for the 16 digits of a
// 64-bit value.
std::string Hex6(unsigned long v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%06lX", v);
  return buf;
}

// Drops blanks and line ends from a counting tool's output, so that a padded number can be
// compared with std::to_string.
std::string Count(const std::string& tool_out) {
  std::string s = tool_out;
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\r' || c == '\n'; }), s.end());
  return s;
}

// The rules every listing follows, whatever the program.
void ExpectWellFormed(const std::string& text, bool wide) {
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  // Reading the bytes as unsigned makes the message show a byte above 7Fh as 128 to 255 rather
  // than as a negative number.
  for (unsigned char c : text) {
    ASSERT_TRUE(c == '\r' || c == '\n' || (c >= 0x20 && c < 0x7F)) << "byte " << int(c);
  }
  // Finds an LF directly after another LF. A blank line ended by CR LF has a CR between the two
  // and still passes.
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  const auto lines = Lines(text);
  // Starts below zero because a listing may begin at address 0, and addresses have to rise
  // strictly from line to line.
  long last = -1;
  // Columns counted from 1, as in Field. The narrow layout has the mnemonic in column 31 and the
  // target in 36; the wide one has them in 36 and 43. The counting tools and the viewer read these
  // fixed positions, so a shift by one column would break them.
  const std::size_t call_col = wide ? 36 : 31;
  const std::size_t target_col = wide ? 43 : 36;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.empty() || l[0] == ';') {
      // No comment line reads as a call line of either layout.
      EXPECT_NE(Field(l, 31, 34), "call") << l;
      EXPECT_NE(Field(l, 36, 39), "call") << l;
      continue;
    }
    ASSERT_TRUE(IsAddressLine(l)) << "line " << i << ": " << l;
    EXPECT_GT(static_cast<long>(Addr(l)), last) << "line " << i << ": " << l;
    last = static_cast<long>(Addr(l));
    // The bytes field ends before the instruction text.
    EXPECT_EQ(l[call_col - 2], ' ') << l;
    if (l.find("db 90") != std::string::npos) {
      EXPECT_EQ(l.substr(7, 3), "90 ") << "a filler line holds one byte 90h: " << l;
    }
    if (Field(l, call_col, call_col + 3) == "call") {
      EXPECT_EQ(l[call_col + 3], ' ') << l;
      EXPECT_NE(l[target_col - 1], ' ') << l;
    }
  }
}

// A listing split into the parts the tests ask about: the raw text for exact searches, the lines,
// the procedures by name and the set of addresses that have a line.
struct Listing {
  std::string text;
  std::vector<std::string> lines;
  // Address of the first instruction after each "; name ;PROC{" line.
  std::map<std::string, unsigned long> procs;
  std::set<unsigned long> addresses;
};

// Makes one pass over the lines. A marker counts as a procedure when the very next line is an
// address line; with a comment in between, or at the end of the text, it is left out of procs. If
// a name appears twice, the later address replaces the earlier one.
Listing Parse(const std::string& text) {
  Listing l;
  l.text = text;
  l.lines = Lines(text);
  for (std::size_t i = 0; i < l.lines.size(); ++i) {
    const std::string& s = l.lines[i];
    if (IsAddressLine(s)) l.addresses.insert(Addr(s));
    const std::string marker = " ;PROC{";
    if (s.rfind("; ", 0) == 0 && s.size() > marker.size() + 2 &&
        s.compare(s.size() - marker.size(), marker.size(), marker) == 0 && i + 1 < l.lines.size() &&
        IsAddressLine(l.lines[i + 1])) {
      // Cuts the "; " in front and the marker behind. "; helper_b ;PROC{" has 17 characters, so 17
      // - 2 - 7 leaves the 8 of "helper_b".
      l.procs[s.substr(2, s.size() - 2 - marker.size())] = Addr(l.lines[i + 1]);
    }
  }
  return l;
}

// ---------------------------------------------------------------- ELF

const char* kProgram = R"(
.intel_syntax noprefix
.text
.globl main
.type main,@function
main:
  .cfi_startproc
  push rbx
  call helper_b
  call helper_b
  lea rdi, [rip+msg]
  call puts@PLT
  xor eax, eax
  pop rbx
  ret
  .cfi_endproc
  .size main, .-main
  .byte 0x90, 0x90, 0x90
  .balign 16
.type helper_a,@function
helper_a:
  .cfi_startproc
  mov eax, 1
  ret
  .cfi_endproc
  .size helper_a, .-helper_a
  .balign 16, 0x90
.type helper_b,@function
helper_b:
  .cfi_startproc
  call helper_a
  add eax, 2
  ret
  .cfi_endproc
  .size helper_b, .-helper_b
.section .rodata
msg: .asciz "hi"
.section .note.GNU-stack,"",@progbits
)";

// The sample program is built once and shared by the tests of this suite, which also write their
// scratch files into the same directory. The state is static because gtest makes a new fixture
// object for each test.
class ElfListing : public ::testing::Test {
 protected:
  // Each early return leaves built_ false, and SetUp then skips the tests instead of failing them
  // on a machine without the tools.
  static void SetUpTestSuite() {
    if (!HaveTool("cc") || !HaveTool("nm") || !HaveTool("strip")) return;
    dir_ = new test_support::TempDir();
    const std::string src = dir_->Write("prog.s", kProgram);
    prog_ = (dir_->path() / "prog").string();
    stripped_ = prog_ + ".stripped";
    // strip writes to a second file, so prog_ keeps the symbols that nm reads below and the two
    // programs can be compared.
    RunResult r = Shell(*dir_, "cc -o " + Quote(prog_) + " " + Quote(src) + " && strip -o " + Quote(stripped_) + " " +
                             Quote(prog_));
    if (r.exit_code != 0) {
      std::fprintf(stderr, "could not build the sample program: %s\n", r.err.c_str());
      return;
    }
    r = Shell(*dir_, "nm " + Quote(prog_));
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string addr, type, name;
      // nm prints no address for an undefined symbol, so such a line has two fields, the third
      // extraction fails and the line is passed over.
      if (fields >> addr >> type >> name && IsHex(addr)) symbols_[name] = std::stoul(addr, nullptr, 16);
    }
    // Later code looks these three names up with at(), which throws on a missing key, so the build
    // counts as done when nm has shown them all.
    built_ = symbols_.count("main") && symbols_.count("helper_a") && symbols_.count("helper_b");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!built_) GTEST_SKIP() << "needs cc, nm and strip (binutils) to build the sample ELF program";
  }

  // Runs makelist and parses its standard output. It returns a value, so it can't use ASSERT: a
  // bad exit code or any text on stderr marks the test as failed, but the listing is still
  // returned.
  static Listing Make(const std::string& args, const std::string& path) {
    const RunResult r = Shell(*dir_, kBin + "/makelist " + args + " " + Quote(path));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return Parse(r.out);
  }
  // Feeds listing text to another program of the suite through a file and returns its output
  // without blanks, ready to compare with a number.
  static std::string Tool(const std::string& tool, const std::string& text) {
    const std::string f = dir_->Write("tool.lst", text);
    return Count(Shell(*dir_, kBin + "/" + tool + " " + Quote(f)).out);
  }

  static test_support::TempDir* dir_;
  static std::string prog_;
  static std::string stripped_;
  static std::map<std::string, unsigned long> symbols_;
  static bool built_;
};

// Stays null when the tools are missing; TearDownTestSuite then deletes a null pointer, which does
// nothing.
test_support::TempDir* ElfListing::dir_ = nullptr;
std::string ElfListing::prog_;
std::string ElfListing::stripped_;
std::map<std::string, unsigned long> ElfListing::symbols_;
bool ElfListing::built_ = false;

TEST_F(ElfListing, ProceduresCallsAndCrossReferences) {
  const Listing l = Make("", prog_);
  ExpectWellFormed(l.text, false);
  for (const char* name : {"main", "helper_a", "helper_b"}) {
    ASSERT_TRUE(l.procs.count(name)) << name;
    EXPECT_EQ(l.procs.at(name), symbols_.at(name)) << name;
  }
  ASSERT_TRUE(l.procs.count("puts@plt"));

  // main's calls, in order: helper_b twice (forward), puts through the PLT;
  // helper_b calls helper_a (backward). Each target is a line's address.
  std::vector<std::string> main_calls;
  std::vector<unsigned long> main_call_addrs;
  for (const std::string& s : l.lines) {
    if (!IsAddressLine(s) || Field(s, 31, 34) != "call") continue;
    const unsigned long a = Addr(s);
    // helper_a follows main in the source, so this range covers main and the padding behind it.
    // The calls are gathered in address order, which is also their order in the program.
    if (a >= symbols_.at("main") && a < symbols_.at("helper_a")) {
      main_calls.push_back(Field(s, 36, 41));
      main_call_addrs.push_back(a);
    }
    // helper_b is 9 bytes long (call 5, add 3, ret 1), so 16 bytes take it in whole.
    if (a >= symbols_.at("helper_b") && a < symbols_.at("helper_b") + 16) {
      EXPECT_EQ(Field(s, 36, 41), Hex6(symbols_.at("helper_a")));
    }
    // A target in six plain digits promises a line to jump to. Register operands, names and 0x
    // forms aren't hex by IsHex and are exempt.
    EXPECT_TRUE(!IsHex(Field(s, 36, 41)) || l.addresses.count(std::stoul(Field(s, 36, 41), nullptr, 16)))
        << "call target without a line: " << s;
  }
  ASSERT_EQ(main_calls.size(), 3u);
  EXPECT_EQ(main_calls[0], Hex6(symbols_.at("helper_b")));
  EXPECT_EQ(main_calls[1], Hex6(symbols_.at("helper_b")));
  EXPECT_EQ(main_calls[2], Hex6(l.procs.at("puts@plt")));

  // The XREF comment right before helper_b's marker names both callers.
  const auto proc = std::find(l.lines.begin(), l.lines.end(), "; helper_b ;PROC{");
  ASSERT_NE(proc, l.lines.end());
  ASSERT_NE(proc, l.lines.begin());
  // The first call stands behind the one-byte push and the second five bytes on. With main at
  // 1140h the line would read "; XREF from 001141, 001146". The iterator checks above make
  // std::prev valid.
  EXPECT_EQ(*std::prev(proc), "; XREF from " + Hex6(main_call_addrs[0]) + ", " + Hex6(main_call_addrs[1]));
}

TEST_F(ElfListing, PaddingIsFillerThatPacklistMerges) {
  const Listing l = Make("", prog_);
  // The bytes 90h between main's ret and helper_a are one filler line each.
  std::vector<unsigned long> fillers;
  for (const std::string& s : l.lines) {
    if (!IsAddressLine(s)) continue;
    const unsigned long a = Addr(s);
    // main's code is 27 bytes (1+5+5+7+5+2+1+1), so the three explicit 90h bytes stand at main+1Bh
    // to main+1Dh.
    if (a > symbols_.at("main") && a < symbols_.at("helper_a") && s.find("db 90") != std::string::npos) {
      // Six digits, a space and one byte fill 9 columns; 21 blanks bring the text to column 31.
      EXPECT_EQ(s, Hex6(a) + " 90" + std::string(21, ' ') + "db 90");
      fillers.push_back(a);
    }
  }
  ASSERT_EQ(fillers.size(), 3u);
  // Addresses rise strictly, so three of them that span 2 are consecutive.
  EXPECT_EQ(fillers[2] - fillers[0], 2u);
  const std::string f = dir_->Write("padded.lst", l.text);
  const RunResult packed = Shell(*dir_, kBin + "/packlist " + Quote(f));
  ASSERT_EQ(packed.exit_code, 0);
  // Three bytes on one line fill 13 columns, and 17 blanks again lead to column 31.
  const std::string merged = Hex6(fillers[0]) + " 909090" + std::string(17, ' ') + "db 90, 90, 90\r\n";
  EXPECT_NE(packed.out.find(merged), std::string::npos) << packed.out;
  // Each marker on a line of its own, the procedure's name kept behind it.
  EXPECT_NE(packed.out.find(";PROC{\r\n; helper_a\r\n"), std::string::npos) << packed.out;
}

TEST_F(ElfListing, CountsAgreeWithAnIndependentDisassembler) {
  if (!HaveTool("objdump")) GTEST_SKIP() << "needs objdump";
  const Listing l = Make("", prog_);
  // Every call instruction objdump finds in the executable sections.
  const RunResult dump = Shell(*dir_, "objdump -d " + Quote(prog_));
  std::size_t calls = 0;
  std::set<unsigned long> starts;
  std::istringstream in(dump.out);
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(":\t");
    // Instruction lines of objdump begin with a blank and have a colon and a tab after the
    // address. Symbol headings and section titles lack one or the other.
    if (colon == std::string::npos || line.size() < 2 || line[0] != ' ') continue;
    starts.insert(std::stoul(line.substr(0, colon), nullptr, 16));
    if (line.find("\tcall ") != std::string::npos) ++calls;
  }
  EXPECT_EQ(Tool("hopsum", l.text), std::to_string(calls));
  std::size_t markers = 0;
  for (const std::string& s : l.lines) markers += s.find(";PROC{") != std::string::npos;
  EXPECT_EQ(Tool("entrysum", l.text), std::to_string(markers));
  // At least main, helper_a, helper_b and the PLT stub for puts.
  EXPECT_GE(markers, 4u);
  // main's instructions stand where objdump puts them.
  for (unsigned long a = symbols_.at("main"); a < symbols_.at("main") + 8; ++a) {
    EXPECT_EQ(l.addresses.count(a), starts.count(a)) << std::hex << a;
  }
}

TEST_F(ElfListing, StrippedProgramKeepsItsProceduresFromTheCallFrames) {
  const Listing full = Make("", prog_);
  const Listing bare = Make("", stripped_);
  ExpectWellFormed(bare.text, false);
  // The local names went with the symbol table, so procedures are compared by address. The .cfi
  // directives in kProgram became unwind data that is loaded with the program, and strip keeps it.
  std::set<unsigned long> bare_starts;
  for (const auto& [name, addr] : bare.procs) bare_starts.insert(addr);
  for (const char* name : {"main", "helper_a", "helper_b"}) {
    EXPECT_TRUE(bare_starts.count(symbols_.at(name))) << name;
  }
  // This name survives because it comes from the dynamic symbols, which the loader needs and strip
  // leaves in place.
  EXPECT_TRUE(bare.procs.count("puts@plt"));
  EXPECT_EQ(bare.addresses, full.addresses);
  EXPECT_EQ(Tool("hopsum", bare.text), Tool("hopsum", full.text));
}

TEST_F(ElfListing, WideLayoutForTheWideTools) {
  const Listing normal = Make("", prog_);
  const Listing wide = Make("--wide", prog_);
  ExpectWellFormed(wide.text, true);
  EXPECT_EQ(wide.addresses, normal.addresses);
  // A set, since destsum is compared with the number of distinct targets while the hop counts
  // include repeats: helper_b is called twice but is one target.
  std::set<std::string> targets;
  for (const std::string& s : wide.lines) {
    if (IsAddressLine(s) && Field(s, 36, 39) == "call") {
      EXPECT_EQ(Field(s, 40, 42), "   ") << s;
      if (IsHex(Field(s, 43, 48))) targets.insert(Field(s, 43, 48));
    }
  }
  EXPECT_EQ(Tool("hopsumw", wide.text), Tool("hopsum", normal.text));
  EXPECT_EQ(Tool("destsum", wide.text), std::to_string(targets.size()));
  // helper_a, helper_b and the stub for puts.
  EXPECT_GE(targets.size(), 3u);
}

TEST_F(ElfListing, ViewerFollowsACallToItsTarget) {
  const Listing l = Make("", prog_);
  const std::string f = dir_->Write("view.lst", l.text);
  // Goto main, follow its first call (helper_b), then back with 0.
  const std::string keys = dir_->Write("keys", "\x07" + Hex6(symbols_.at("main")) + "\r" + "1");
  RunResult r = Shell(*dir_, kBin + "/twinpage " + Quote(f), keys);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The viewer's first output line starts with the address at the top of the screen, which has to
  // be the call's target.
  const std::string top = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(top.substr(0, 6), Hex6(symbols_.at("helper_b"))) << r.out;
}

TEST_F(ElfListing, RangeAndCtrlZ) {
  const std::string from = Hex6(symbols_.at("helper_a"));
  // The end is exclusive. One past the start of helper_b still admits its first instruction,
  // although that call is 5 bytes long: where an instruction starts decides whether it is listed.
  const std::string to = Hex6(symbols_.at("helper_b") + 1);
  const Listing l = Make("--start " + from + " --end " + to + " --ctrlz", prog_);
  ASSERT_FALSE(l.text.empty());
  EXPECT_EQ(l.text.back(), '\x1A');
  ASSERT_FALSE(l.addresses.empty());
  // std::set is sorted, so begin and rbegin are the lowest and highest listed addresses.
  EXPECT_EQ(*l.addresses.begin(), symbols_.at("helper_a"));
  EXPECT_EQ(*l.addresses.rbegin(), symbols_.at("helper_b"));
  EXPECT_TRUE(l.procs.count("helper_a"));
  // One marker for helper_a and one for helper_b, whose first line is the last of the range.
  EXPECT_EQ(Tool("entrysum", l.text), "2");
}

TEST_F(ElfListing, OutputFileIsReplacedOnlyWhenComplete) {
  const std::string out = (dir_->path() / "out.lst").string();
  RunResult r = Shell(*dir_, kBin + "/makelist -o " + Quote(out) + " " + Quote(prog_));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadAll(out), Make("", prog_).text);
  // A failure leaves the old file as it was, and no scratch file behind.
  const std::string bad = dir_->Write("bad.bin", "\x7f" "ELF");
  r = Shell(*dir_, kBin + "/makelist -o " + Quote(out) + " " + Quote(bad));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ReadAll(out), Make("", prog_).text);
  std::size_t scratch = 0;
  // The output file lies in this directory too, so a temporary file left next to it would be found
  // here.
  for (const auto& e : std::filesystem::directory_iterator(dir_->path())) {
    scratch += e.path().filename().string().find(".makelist-") != std::string::npos;
  }
  EXPECT_EQ(scratch, 0u);
}

TEST_F(ElfListing, WithoutSectionHeadersTheExecutableSegmentsAreListed) {
  // The same program with its section header table taken away.
  std::string bytes = ReadAll(prog_);
  // 64 bytes is the size of a 64-bit ELF header, so the writes to bytes 40 to 63 below stay within
  // the string.
  ASSERT_GT(bytes.size(), 64u);
  for (int i = 40; i < 48; ++i) bytes[i] = 0;  // e_shoff
  for (int i = 58; i < 64; ++i) bytes[i] = 0;  // e_shentsize, e_shnum, e_shstrndx
  const std::string f = dir_->Write("noshdr", bytes);
  const Listing l = Make("", f);
  ExpectWellFormed(l.text, false);
  EXPECT_NE(l.text.find("; Section segment "), std::string::npos) << l.text.substr(0, 400);
  // Without symbols the procedures still come from the entry point and the calls.
  EXPECT_TRUE(l.addresses.count(symbols_.at("main")));
  EXPECT_TRUE(l.addresses.count(symbols_.at("helper_b")));
}

TEST(MakelistElfCxx, NamesAreDemangled) {
  if (!HaveTool("c++")) GTEST_SKIP() << "needs c++";
  test_support::TempDir dir;
  // The noinline attributes keep both functions as procedures with real calls to them; inlined at
  // -O1, they would leave no call to name. The names expected below carry parameter types and the
  // trailing const, which exist in the demangled form alone.
  const std::string src = dir.Write("p.cpp", R"(
namespace ns {
__attribute__((noinline)) int twice(int x) { return x * 2; }
struct Box { __attribute__((noinline)) long get(long k) const; long v; };
long Box::get(long k) const { return v + k; }
}
int main(int argc, char**) { ns::Box b{3}; return ns::twice(argc) + int(b.get(argc)); }
)");
  const std::string exe = (dir.path() / "p").string();
  RunResult r = Shell(dir, "c++ -O1 -o " + Quote(exe) + " " + Quote(src));
  if (r.exit_code != 0) GTEST_SKIP() << "cannot build a C++ program here: " << r.err;
  r = Shell(dir, kBin + "/makelist " + Quote(exe));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Listing l = Parse(r.out);
  EXPECT_TRUE(l.procs.count("ns::twice(int)"));
  EXPECT_TRUE(l.procs.count("ns::Box::get(long) const"));
  EXPECT_NE(r.out.find("; ns::twice(int)"), std::string::npos) << "a call names its target";
}

// ---------------------------------------------------------------- 32-bit ELF far from zero

TEST(MakelistElf32, HighAddressesAreShownRelativeToABase) {
  if (!HaveTool("as") || !HaveTool("ld")) GTEST_SKIP() << "needs as and ld (binutils)";
  test_support::TempDir dir;
  const std::string src = dir.Write("p.s", R"(
.intel_syntax noprefix
.globl _start
.text
_start:
  call f
  ret
f:
  ret
)");
  const std::string o = (dir.path() / "p.o").string();
  const std::string exe = (dir.path() / "p").string();
  RunResult r = Shell(dir, "as --32 -o " + Quote(o) + " " + Quote(src) + " && ld -m elf_i386 -Ttext=0x8049000 -o " +
                         Quote(exe) + " " + Quote(o));
  if (r.exit_code != 0) GTEST_SKIP() << "cannot build a 32-bit ELF here: " << r.err;
  r = Shell(dir, kBin + "/makelist " + Quote(exe));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectWellFormed(r.out, false);
  // The code is linked at 8049000h, which takes seven digits. Less the base 8040000h it becomes
  // 9000h, which fits the six-digit address field.
  EXPECT_NE(r.out.find("relative to base 8040000h"), std::string::npos) << r.out;
  const Listing l = Parse(r.out);
  EXPECT_EQ(l.procs.at("_start"), 0x9000u);
  // The call is 5 bytes long with a displacement of 1: 9000h + 5 + 1 = 9006h, just past the
  // one-byte ret. The displacement doesn't depend on the base, so the bytes and the shown target
  // agree.
  EXPECT_NE(r.out.find("009000 E801000000             call 009006"), std::string::npos) << r.out;

  // Code that more than six digits span is refused with advice.
  const std::string far_src = dir.Write("far.s", ".globl _start\n.text\n_start: ret\n.section .far,\"ax\"\nret\n");
  const std::string far_o = (dir.path() / "far.o").string();
  const std::string far_exe = (dir.path() / "far").string();
  // .text at 1000000h and .far at 3000000h lie 2000000h apart, more than FFFFFFh, so no single
  // base brings both within six digits.
  r = Shell(dir, "as --32 -o " + Quote(far_o) + " " + Quote(far_src) + " && ld -m elf_i386 -Ttext=0x1000000 "
                 "--section-start=.far=0x3000000 -o " + Quote(far_exe) + " " + Quote(far_o));
  if (r.exit_code != 0) GTEST_SKIP() << "cannot link sections far apart here: " << r.err;
  r = Shell(dir, kBin + "/makelist " + Quote(far_exe));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("--start and --end"), std::string::npos) << r.err;
  // The refusal has to come before any output, or a caller that redirects stdout would be left
  // with part of a listing.
  EXPECT_EQ(r.out, "");
  // With .text out of the range, the remaining section fits six digits again once a base is taken
  // off.
  r = Shell(dir, kBin + "/makelist --start 3000000 " + Quote(far_exe));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("; Section .far"), std::string::npos);
}

TEST(MakelistElf32, SharedObjectPltStubsAreNamedAfterTheirRelocations) {
  if (!HaveTool("as") || !HaveTool("ld")) GTEST_SKIP() << "needs as and ld (binutils)";
  test_support::TempDir dir;
  // i386 position-independent code jumps through [ebx+X] in its PLT.
  const std::string src = dir.Write("pic.s", R"(
.text
.globl f
.type f,@function
f:  call g@PLT
    call h@PLT
    ret
.globl h
.type h,@function
h:  ret
)");
  const std::string o = (dir.path() / "pic.o").string();
  const std::string so = (dir.path() / "libpic.so").string();
  RunResult r = Shell(dir, "as --32 -o " + Quote(o) + " " + Quote(src) + " && ld -m elf_i386 -shared -o " + Quote(so) +
                               " " + Quote(o));
  if (r.exit_code != 0) GTEST_SKIP() << "cannot build a 32-bit shared object here: " << r.err;
  r = Shell(dir, kBin + "/makelist " + Quote(so));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectWellFormed(r.out, false);
  const Listing l = Parse(r.out);
  ASSERT_TRUE(l.procs.count("g@plt")) << r.out;
  // h is defined in this very object, but it is global and called through the PLT, so it gets a
  // stub of its own besides the procedure h.
  ASSERT_TRUE(l.procs.count("h@plt")) << r.out;
  ASSERT_TRUE(l.procs.count("f"));
  const unsigned long f = l.procs.at("f");
  EXPECT_NE(r.out.find(Hex6(f) + " E8"), std::string::npos);
  // The target ends in column 41 and 14 blanks follow, so the comment naming it starts in column
  // 56.
  EXPECT_NE(r.out.find("call " + Hex6(l.procs.at("g@plt")) + std::string(14, ' ') + "; g@plt"), std::string::npos)
      << r.out;
}

TEST(MakelistObjectFile, SectionsLaidOutAndCallsResolvedByTheirRelocations) {
  if (!HaveTool("as")) GTEST_SKIP() << "needs as (binutils)";
  test_support::TempDir dir;
  // Each function in a section of its own, as -ffunction-sections makes
  // them: all at address 0 in the file. f calls h (a local relocation) and
  // g (an external one).
  const std::string src = dir.Write("o.s", R"(
.intel_syntax noprefix
.section .text.h,"ax",@progbits
.type h,@function
h:  lea eax, [rdi+rdi*2]
    ret
.section .text.f,"ax",@progbits
.globl f
.type f,@function
f:  push rbx
    call g
    call h
    pop rbx
    ret
)");
  const std::string o = (dir.path() / "o.o").string();
  RunResult r = Shell(dir, "as --64 -o " + Quote(o) + " " + Quote(src));
  if (r.exit_code != 0) GTEST_SKIP() << "cannot assemble here: " << r.err;
  r = Shell(dir, kBin + "/makelist " + Quote(o));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectWellFormed(r.out, false);
  const Listing l = Parse(r.out);
  ASSERT_TRUE(l.procs.count("h")) << r.out;
  ASSERT_TRUE(l.procs.count("f")) << r.out;
  // Both sections start at 0 in the object file. The listing needs rising addresses, so the
  // sections are placed one after another: h comes first and keeps 0, and f moves up behind it.
  EXPECT_EQ(l.procs.at("h"), 0u);
  EXPECT_GT(l.procs.at("f"), l.procs.at("h"));
  EXPECT_NE(r.out.find("; Section .text.f"), std::string::npos);
  // The external call names its symbol where no program reads an address;
  // the local one goes to h.
  EXPECT_NE(r.out.find("call <g>"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("call 000000              ; h"), std::string::npos) << r.out;
  const std::string f = dir.Write("o.lst", r.out);
  // Both forms of target count as calls, the symbol name as well as the address.
  EXPECT_EQ(Count(Shell(dir, kBin + "/hopsum " + Quote(f)).out), "2");
}

// ---------------------------------------------------------------- raw code

TEST(MakelistRaw, BootSectorAt7C00) {
  test_support::TempDir dir;
  // 7C00 call 7C07; 7C03 jmp $; 7C05 two bytes 90h of padding;
  // 7C07 mov ah,0Eh; int 10h; ret
  const std::string code("\xE8\x04\x00\xEB\xFE\x90\x90\xB4\x0E\xCD\x10\xC3", 12);
  const std::string f = dir.Write("boot.img", code);
  const RunResult r = Shell(dir, kBin + "/makelist --bits 16 --base 7C00 " + Quote(f));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectWellFormed(r.out, false);
  const auto lines = Lines(r.out);
  // Compares whole lines, so the spacing between the fields is checked along with the text.
  auto at = [&](const std::string& s) { return std::find(lines.begin(), lines.end(), s) != lines.end(); };
  EXPECT_TRUE(at("; start ;PROC{"));
  // Displacements count from the next instruction: 7C03h + 4 = 7C07h here, and 7C05h - 2 = 7C03h
  // for the jmp to itself below.
  EXPECT_TRUE(at("007C00 E80400                 call 007C07")) << r.out;
  EXPECT_TRUE(at("007C03 EBFE                   jmp  007C03"));
  // The jmp never falls through and nothing branches here, so the two bytes are shown as filler
  // and not as instructions.
  EXPECT_TRUE(at("007C05 90                     db 90"));
  EXPECT_TRUE(at("007C06 90                     db 90"));
  EXPECT_TRUE(at("; XREF from 007C00"));
  // Raw code brings no symbols: the first address is named start, and a call target gets a name
  // made from its address.
  EXPECT_TRUE(at("; sub_007C07 ;PROC{"));
  EXPECT_TRUE(at("007C09 CD10                   int  10h"));
}

TEST(MakelistRaw, NearBranchesWrapWithinTheSegment) {
  test_support::TempDir dir;
  // At FFFDh a near call of +5 lands at 0005h of the same segment, not at
  // 10005h. No line holds 0005h, so the target is written in a form no
  // viewer offers to follow.
  const std::string f = dir.Write("wrap.bin", std::string("\xE8\x05\x00", 3));
  const RunResult r = Shell(dir, kBin + "/makelist --bits 16 --base FFFD " + Quote(f));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The call is 3 bytes long, so the next address is FFFDh + 3 = 10000h, which wraps to 0, and
  // adding 5 gives 5. The line end in the pattern also checks that nothing follows the target.
  EXPECT_NE(r.out.find("00FFFD E80500                 call 0x5\r\n"), std::string::npos) << r.out;
}

TEST(MakelistRaw, ThirtyTwoBitCodeInBothLayouts) {
  test_support::TempDir dir;
  // call +1; ret; ret
  const std::string f = dir.Write("code.bin", std::string("\xE8\x01\x00\x00\x00\xC3\xC3", 7));
  RunResult r = Shell(dir, kBin + "/makelist --bits 32 --base 1000 " + Quote(f));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // 1000h + 5 + 1 = 1006h, the second ret.
  EXPECT_NE(r.out.find("001000 E801000000             call 001006"), std::string::npos) << r.out;
  r = Shell(dir, kBin + "/makelist --bits 32 --base 1000 --wide " + Quote(f));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectWellFormed(r.out, true);
  // The same bytes followed by five more blanks put call in column 36, and three blanks after it
  // put the target in column 43.
  EXPECT_NE(r.out.find("001000 E801000000                  call   001006"), std::string::npos) << r.out;
}

TEST(MakelistRange, ARangeShowsTheLinesOfThatPartOfTheWholeListing) {
  test_support::TempDir dir;
  // A .COM program whose procedure at 10Eh is reached only from 100h:
  // listed from 10Eh on, it must still be code, found by following the flow
  // through the whole program.
  const std::string com("\xE8\x0B\x00\xB8\x00\x4C\xCD\x21" "Hello$" "\xBA\x08\x01\xB4\x09\xCD\x21\xC3", 22);
  const std::string f = dir.Write("T.COM", com);
  const RunResult whole = Shell(dir, kBin + "/makelist " + Quote(f));
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  // args is what makelist is given; from and to are the same limits as numbers, with to exclusive,
  // used to pick the matching lines out of the whole listing.
  struct Range {
    const char* args;
    unsigned long from, to;
  } ranges[] = {{"--start 10E", 0x10E, 0x116}, {"--start 103 --end 113", 0x103, 0x113}, {"--end 108", 0x100, 0x108}};
  for (const Range& range : ranges) {
    const RunResult part = Shell(dir, kBin + "/makelist " + range.args + " " + Quote(f));
    ASSERT_EQ(part.exit_code, 0) << range.args << ": " << part.err;
    ExpectWellFormed(part.out, false);
    // The same lines, up to the operands: a call out of the range names
    // its target in a form no viewer follows ("call 0x10E").
    std::vector<std::string> want, got;
    for (const std::string& l : Lines(whole.out)) {
      // Columns 1 to 35 hold the address, the bytes and the mnemonic; operands start in column 36.
      if (IsAddressLine(l) && Addr(l) >= range.from && Addr(l) < range.to) want.push_back(l.substr(0, 35));
    }
    for (const std::string& l : Lines(part.out)) {
      // Not filtered by range, so a line that makelist lists outside the limits shows up as a
      // difference.
      if (IsAddressLine(l)) got.push_back(l.substr(0, 35));
    }
    EXPECT_EQ(got, want) << range.args << "\n" << part.out;
    // True for "--end 108" alone, the one range that includes the call at 100h but not its target.
    if (range.to <= 0x10E) {
      EXPECT_NE(part.out.find("call 0x10E"), std::string::npos) << part.out;
    }
  }
}

// ---------------------------------------------------------------- bad input

TEST(MakelistErrors, BadInputGivesOneLineAndExitCode1) {
  test_support::TempDir dir;
  std::string elf = ReadAll(kBin + "/makelist");
  ASSERT_GT(elf.size(), 64u);
  // (A file cut after its program headers is listed as far as it goes.)
  struct Case {
    const char* what;
    std::string path;
    const char* message;
  } cases[] = {
      {"empty file", dir.Write("empty", ""), "empty file"},
      {"truncated ELF header", dir.Write("trunc", elf.substr(0, 30)), "truncated ELF header"},
      {"program headers cut", dir.Write("phdrs", elf.substr(0, 100)), "program headers past the end"},
      {"directory", dir.path().string(), "is a directory"},
      {"no known format", dir.Write("blob", "just some text\n"), "--bits"},
      {"missing file", (dir.path() / "nothing-here").string(), "No such file"},
  };
  for (const Case& c : cases) {
    const RunResult r = Shell(dir, kBin + "/makelist " + Quote(c.path));
    EXPECT_EQ(r.exit_code, 1) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.rfind("makelist: " + c.path + ": ", 0), 0u) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
  }
  // A format forced on a program of another: the message names the format
  // that was asked for, not a header read from the wrong place.
  const RunResult r = Shell(dir, kBin + "/makelist --format pe " + Quote(kBin + "/makelist"));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("not a PE file"), std::string::npos) << r.err;
}

TEST(MakelistErrors, UsageErrorsGiveExitCode2) {
  test_support::TempDir dir;
  const std::string f = dir.Write("code.bin", "\xC3");
  const std::string usage[] = {
      "",
      "--bits 8 " + Quote(f),
      "--bits 16 --base 12G4 " + Quote(f),
      "--format coff " + Quote(f),
      "--no-such-option " + Quote(f),
      Quote(f) + " " + Quote(f),
      "--bits",
      "--bits 64 --start 10 --end 5 " + Quote(f),
      "--bits 64 --start 10 --end 10 " + Quote(f),
      "--bits 64 -o '' " + Quote(f),
      "--format raw " + Quote(f),
  };
  for (const std::string& args : usage) {
    const RunResult r = Shell(dir, kBin + "/makelist " + args);
    EXPECT_EQ(r.exit_code, 2) << args << ": " << r.err;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_NE(r.err.find("makelist: "), std::string::npos) << args;
  }
  // Options of raw code given for a program that says where its code stands.
  for (const std::string& args : {std::string("--base 100 "), std::string("--bits 32 ")}) {
    const RunResult r = Shell(dir, kBin + "/makelist " + args + Quote(kBin + "/makelist"));
    EXPECT_EQ(r.exit_code, 1) << args;
    EXPECT_NE(r.err.find("raw code only"), std::string::npos) << r.err;
  }
  RunResult r = Shell(dir, kBin + "/makelist --help");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Usage: makelist"), std::string::npos);
  std::istringstream help(r.out);
  for (std::string line; std::getline(help, line);) EXPECT_LE(line.size(), 79u) << line;
  r = Shell(dir, kBin + "/makelist --version");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("makelist ", 0), 0u);
}

TEST(MakelistErrors, FailedWriteIsAFailure) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "needs /dev/full";
  test_support::TempDir dir;
  const std::string f = dir.Write("code.bin", std::string(5000, '\x90') + "\xC3");
  const std::string out = (dir.path() / "full").string();
  // The device reached through a link, as -o writes it in place.
  ASSERT_EQ(::symlink("/dev/full", out.c_str()), 0);
  struct Case {
    std::string args;
    std::string message;  // the whole line on standard error
  } cases[] = {
      {"--bits 32 " + Quote(f) + " >/dev/full", "makelist: write error: No space left on device\n"},
      {"--help >/dev/full", "makelist: write error: No space left on device\n"},
      {"--version >/dev/full", "makelist: write error: No space left on device\n"},
      {"--bits 32 -o " + Quote(out) + " " + Quote(f), "makelist: " + out + ": write error: No space left on device\n"},
  };
  for (const Case& c : cases) {
    const std::string err = (dir.path() / "err").string();
    const int status = std::system((kBin + "/makelist " + c.args + " 2>" + Quote(err)).c_str());
    EXPECT_TRUE(WIFEXITED(status)) << c.args;
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.args;
    EXPECT_EQ(ReadAll(err), c.message) << c.args;
  }
}

// ---------------------------------------------------------------- -o

// Where -o puts the listing, for every kind of name: none is lost.
TEST(MakelistOutput, NoFileIsLost) {
  test_support::TempDir dir;
  namespace fs = std::filesystem;
  const bool root = ::geteuid() == 0;
  const std::string code("\xE8\x01\x00\x00\x00\xC3\xC3", 7);
  const std::string prog = dir.Write("prog.bin", code);
  ::chmod(prog.c_str(), 0755);
  const RunResult want = Shell(dir, kBin + "/makelist --bits 32 " + Quote(prog));
  ASSERT_EQ(want.exit_code, 0) << want.err;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const auto mode_of = [](const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
  };
  const auto path = [&](const std::string& name) { return (dir.path() / name).string(); };

  enum class Then { Listed, Refused };
  struct Case {
    const char* what;
    std::string arg;                   // the name given to -o
    std::function<bool()> setup;       // makes the name; false: the machine cannot
    Then then;
    std::function<void()> check;       // what holds afterwards
  };
  const std::vector<Case> cases = {
      {"a new file, the mode of a new file", path("new.lst"), [] { return true; }, Then::Listed,
       [&] {
         EXPECT_EQ(ReadAll(path("new.lst")), want.out);
         EXPECT_EQ(mode_of(path("new.lst")) & 07777, 0666 & ~mask);
       }},
      {"a regular file keeps its mode", path("old.lst"),
       [&] {
         dir.Write("old.lst", "old listing\n");
         return ::chmod(path("old.lst").c_str(), 0600) == 0;
       },
       Then::Listed,
       [&] {
         EXPECT_EQ(ReadAll(path("old.lst")), want.out);
         EXPECT_EQ(mode_of(path("old.lst")), S_IFREG | 0600);
       }},
      {"a symbolic link: its target is replaced", path("link.lst"),
       [&] {
         dir.Write("target.lst", "old\n");
         ::chmod(path("target.lst").c_str(), 0640);
         return ::symlink("target.lst", path("link.lst").c_str()) == 0;
       },
       Then::Listed,
       [&] {
         EXPECT_TRUE(S_ISLNK(mode_of(path("link.lst"))));
         EXPECT_EQ(ReadAll(path("target.lst")), want.out);
         EXPECT_EQ(mode_of(path("target.lst")), S_IFREG | 0640);
       }},
      {"a dangling link: the file it names is made", path("dangling.lst"),
       [&] { return ::symlink("made.lst", path("dangling.lst").c_str()) == 0; }, Then::Listed,
       [&] {
         EXPECT_TRUE(S_ISLNK(mode_of(path("dangling.lst"))));
         EXPECT_EQ(ReadAll(path("made.lst")), want.out);
       }},
      {"a FIFO: its reader gets the listing", path("fifo"),
       [&] { return ::mkfifo(path("fifo").c_str(), 0600) == 0; }, Then::Listed,
       [&] {
         EXPECT_TRUE(S_ISFIFO(mode_of(path("fifo"))));
         EXPECT_EQ(ReadAll(path("fifo.got")), want.out);
       }},
      // Root makes a null device of its own (and would replace the
      // system's); another user writes the system's, in a directory where
      // no file beside it can be made.
      {"a character device is written in place", root ? path("null") : std::string("/dev/null"),
       [&] {
         return root ? ::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0
                     : S_ISCHR(mode_of("/dev/null")) && ::access("/dev/null", W_OK) == 0;
       },
       Then::Listed, [&] { EXPECT_TRUE(S_ISCHR(mode_of(root ? path("null") : "/dev/null"))); }},
      {"the program itself", prog, [] { return true; }, Then::Refused,
       [&] { EXPECT_EQ(ReadAll(prog), code); }},
      {"the program through a link", path("prog.link"),
       [&] { return ::symlink("prog.bin", path("prog.link").c_str()) == 0; }, Then::Refused,
       [&] {
         EXPECT_TRUE(S_ISLNK(mode_of(path("prog.link"))));
         EXPECT_EQ(ReadAll(prog), code);
         EXPECT_EQ(mode_of(prog), S_IFREG | 0755);
       }},
      // Root may write a read-only file, as a shell redirection could.
      {"a read-only file", path("ro.lst"),
       [&] {
         dir.Write("ro.lst", "keep\n");
         return ::chmod(path("ro.lst").c_str(), 0444) == 0;
       },
       root ? Then::Listed : Then::Refused,
       [&] {
         EXPECT_EQ(ReadAll(path("ro.lst")), root ? want.out : "keep\n");
         EXPECT_EQ(mode_of(path("ro.lst")), S_IFREG | 0444);
       }},
      {"a directory", path("sub"), [&] { return fs::create_directory(path("sub")); }, Then::Refused,
       [&] { EXPECT_TRUE(fs::is_empty(path("sub"))); }},
      {"'-' is standard output", "-", [] { return true; }, Then::Listed,
       [&] { EXPECT_FALSE(fs::exists(path("-"))); }},
  };
  std::string skipped;
  for (const Case& c : cases) {
    if (!c.setup()) {
      skipped += std::string(skipped.empty() ? "" : "; ") + c.what + " (cannot be made here)";
      continue;
    }
    // Run in the scratch directory, where a file named "-" would appear.
    std::string cmd = "cd " + Quote(dir.path().string()) + " && " + kBin + "/makelist --bits 32 -o " + Quote(c.arg) +
                      " " + Quote(prog);
    const bool fifo = S_ISFIFO(mode_of(c.arg));
    if (fifo) {
      // The reader waits for a writer; if the FIFO were replaced, none would come.
      const std::string reader = (HaveTool("timeout") ? "timeout 30 cat " : "cat ") + Quote(c.arg);
      cmd = "{ " + reader + " >" + Quote(path("fifo.got")) + " & " + cmd + "; s=$?; wait; exit $s; }";
    }
    const RunResult r = Shell(dir, cmd);
    if (c.then == Then::Listed) {
      EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
      EXPECT_EQ(r.err, "") << c.what;
      EXPECT_EQ(r.out, c.arg == "-" ? want.out : "") << c.what;
    } else {
      EXPECT_EQ(r.exit_code, 1) << c.what;
      EXPECT_EQ(r.out, "") << c.what;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
      EXPECT_EQ(r.err.rfind("makelist: " + c.arg + ": ", 0), 0u) << c.what << ": " << r.err;
    }
    c.check();
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(e.path().filename().string().find(".makelist-"), std::string::npos) << c.what << ": left " << e.path();
    }
  }

  // The kernel's name of standard output is standard output, where the
  // shell put it: after what a file holds with >>, or into a pipe.
  if (S_ISLNK(mode_of("/dev/stdout"))) {
    const std::string log = dir.Write("log", "kept\n");
    const std::string cmd = kBin + "/makelist --bits 32 -o /dev/stdout " + Quote(prog);
    RunResult r = Shell(dir, "{ " + cmd + " >>" + Quote(log) + "; }");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadAll(log), "kept\n" + want.out);
    r = Shell(dir, "{ " + cmd + " | cat; }");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, want.out);
  } else {
    skipped += std::string(skipped.empty() ? "" : "; ") + "-o /dev/stdout (no /dev/stdout here)";
  }
  if (!skipped.empty()) GTEST_SKIP() << "not run: " << skipped;
}

// A signal while the listing is made into a temporary file: the file goes,
// the old one stays, and makelist ends with 128 + the signal. The program
// comes from a FIFO held open, so the signal comes while it is being read.
TEST(MakelistOutput, SignalLeavesTheOldFileAndNoScratchFile) {
  test_support::TempDir dir;
  namespace fs = std::filesystem;
  const std::string fifo = (dir.path() / "in").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string out = dir.Write("out.lst", "old\n");
  const std::string makelist = kBin + "/makelist";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int in = ::open(fifo.c_str(), O_RDONLY);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) ::_exit(127);
    ::execl(makelist.c_str(), "makelist", "--bits", "32", "-", "-o", out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const int feed = ::open(fifo.c_str(), O_WRONLY);  // makelist waits on it from now on
  const auto scratch = [&] {
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().find(".makelist-") != std::string::npos) return true;
    }
    return false;
  };
  for (int i = 0; i < 1000 && !scratch(); ++i) ::usleep(10'000);
  EXPECT_TRUE(scratch()) << "no temporary file was made beside " << out;
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(feed);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
  EXPECT_FALSE(scratch());
  EXPECT_EQ(ReadAll(out), "old\n");
}

// A signal that was ignored when makelist started (nohup ignores SIGHUP, a
// shell's background job SIGINT) stays ignored while the listing is made
// into its temporary file: the listing is written all the same.
TEST(MakelistOutput, SignalIgnoredAtStartStaysIgnored) {
  test_support::TempDir dir;
  namespace fs = std::filesystem;
  const std::string fifo = (dir.path() / "in").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string out = dir.Write("out.lst", "old\n");
  const std::string makelist = kBin + "/makelist";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    const int in = ::open(fifo.c_str(), O_RDONLY);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) ::_exit(127);
    ::execl(makelist.c_str(), "makelist", "-q", "--bits", "32", "-", "-o", out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const int feed = ::open(fifo.c_str(), O_WRONLY);
  const auto scratch = [&] {
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().find(".makelist-") != std::string::npos) return true;
    }
    return false;
  };
  for (int i = 0; i < 1000 && !scratch(); ++i) ::usleep(10'000);
  EXPECT_TRUE(scratch()) << "no temporary file was made beside " << out;
  ::kill(child, SIGHUP);
  ::kill(child, SIGINT);
  ::usleep(100'000);  // time for a signal taken to end it (then the write below fails quietly)
  const auto pipe_was = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(::write(feed, "\x90\xC3", 2), 2);
  std::signal(SIGPIPE, pipe_was);
  ::close(feed);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(scratch());
  EXPECT_NE(ReadAll(out).find("C3"), std::string::npos) << ReadAll(out);
}

// ---------------------------------------------------------------- the top of the address space

// Code that ends near 2^64 lists, and the listing ends; the sums that cut
// the code into pieces must not wrap past the top.
TEST(MakelistTopOfMemory, CodeNearTwoToTheSixtyFourLists) {
  test_support::TempDir dir;
  const std::string timeout = HaveTool("timeout") ? "timeout 60 " : "";
  // More than one 64 KiB piece of code, ending one byte below the top:
  // xor eax, eax over and over, then ret.
  std::string big;
  for (int i = 0; i < 40000; ++i) big += "\x31\xC0";
  big += "\xC3";
  char big_base[32];
  std::snprintf(big_base, sizeof big_base, "%llX", static_cast<unsigned long long>(~0ULL - big.size()));
  struct Case {
    const char* what;
    std::string bytes;
    std::string args;
    std::string line;  // a line of the listing
  } cases[] = {
      {"one ret 64 KiB below the top", "\xC3", "--bits 64 --base FFFFFFFFFFFF0000", "000000 C3                     ret"},
      {"one ret two bytes below the top", "\xC3", "--bits 64 --base FFFFFFFFFFFFFFFE",
       "00FFFE C3                     ret"},
      {"more than 64 KiB up to the top", big, std::string("--bits 64 --base ") + big_base,
       "01FFFE C3                     ret"},
      {"16-bit code in the last 64 KiB block", std::string("\xEB\x00\xC3", 3), "--bits 16 --base FFFFFFFFFFFFFF00",
       "00FF02 C3                     ret"},
  };
  for (const Case& c : cases) {
    const std::string f = dir.Write("top.bin", c.bytes);
    const RunResult r = Shell(dir, timeout + kBin + "/makelist " + c.args + " " + Quote(f));
    ASSERT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
    ExpectWellFormed(r.out, false);
    const auto lines = Lines(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.what << "\n" << r.out.substr(0, 600);
  }

  // Refused with what does fit, never wrapped to 0 or cut short: the last
  // byte of the address space, which a listing cannot hold, and followed
  // real-mode code beyond the first megabyte.
  const std::string f = dir.Write("top.bin", std::string("\xEB\x00\xC3", 3));
  const struct {
    std::string args;
    std::string message;
  } refused[] = {
      {"--bits 64 --base FFFFFFFFFFFFFFFE", "past FFFFFFFFFFFFFFFEh"},
      {"--bits 16 --flow --base FFFFFFFFFFFFFF00", "below 100000h"},
      {"--bits 16 --flow --base FFFFE", "below 100000h"},
  };
  RunResult r;
  for (const auto& c : refused) {
    r = Shell(dir, timeout + kBin + "/makelist " + c.args + " " + Quote(f));
    EXPECT_EQ(r.exit_code, 1) << c.args << ": " << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
  }
  r = Shell(dir, kBin + "/makelist --bits 16 --flow --base FFFFD " + Quote(f));
  EXPECT_EQ(r.exit_code, 0) << "the last three bytes of the first megabyte: " << r.err;
  EXPECT_NE(r.out.find("0FFFFD EB00                   jmp  0FFFFF"), std::string::npos) << r.out;

  // The same in a linked program, where it is made here.
  if (!HaveTool("as") || !HaveTool("ld")) GTEST_SKIP() << "needs as and ld (binutils) for the ELF case";
  const std::string src = dir.Write("top.s", ".globl _start\n.text\n_start:\n  call f\n  ret\nf:\n  ret\n");
  const std::string o = (dir.path() / "top.o").string();
  const std::string exe = (dir.path() / "top").string();
  r = Shell(dir, "as -o " + Quote(o) + " " + Quote(src) + " && ld -Ttext=0xFFFFFFFFFFFF8000 -o " +
                               Quote(exe) + " " + Quote(o));
  if (r.exit_code != 0) GTEST_SKIP() << "cannot link at the top of the address space here: " << r.err;
  r = Shell(dir, timeout + kBin + "/makelist " + Quote(exe));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectWellFormed(r.out, false);
  const Listing l = Parse(r.out);
  EXPECT_EQ(l.procs.at("_start"), 0x8000u);
  EXPECT_EQ(l.procs.at("f"), 0x8006u);
  EXPECT_NE(r.out.find("008000 E801000000             call 008006"), std::string::npos) << r.out;
}

}  // namespace
