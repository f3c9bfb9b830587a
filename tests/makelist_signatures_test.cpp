// makelist's signatures: made from a small static archive built here,
// matched in a stripped program linked with it, and refused when damaged.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "maker/signatures/signatures.h"
#include "test_support.h"

namespace {

namespace sig = maker::signatures;
using namespace std::string_literals;
const std::string kMakelist = std::string(SUITE_BIN_DIR) + "/makelist";

struct Ran {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

Ran Shell(const test_support::TempDir& dir, const std::string& command) {
  const std::string out = (dir.path() / "shell.out").string();
  const std::string err = (dir.path() / "shell.err").string();
  const int rc = std::system(("cd '" + dir.path().string() + "' && { " + command + "; } >'" + out + "' 2>'" + err + "'").c_str());
  return {rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, test_support::Slurp(out), test_support::Slurp(err)};
}

// The archive: functions of distinct bytes, a pair of the same bytes that
// call different functions (their callees tell them apart), a pair of the
// same bytes that call nothing behind functions of distinct bytes (their
// places tell them apart), a pair of the same bytes that call nothing in an
// object of their own (nothing tells them apart), and a stub that only
// calls a function that never returns.
constexpr const char* kMiniOne = R"(
int mini_sum(const int* v, int n) {
  int s = 0;
  for (int i = 0; i < n; ++i) s += v[i] * 3 + (v[i] >> 2);
  return s;
}
int mini_scale(int x) { return mini_sum(&x, 1) * 7 + 12345; }
unsigned mini_twin_a(unsigned x) { return (x * 2654435761u) ^ 0x5bd1e995u ^ (x >> 13); }
unsigned mini_twin_b(unsigned x) { return (x * 2654435761u) ^ 0x5bd1e995u ^ (x >> 13); }
)";
// The helpers stand in an object of their own, so that every assembler
// leaves the calls to them for the linker (a COFF assembler resolves a call
// within its section itself, and the twins' calls would then be the same bytes).
constexpr const char* kMiniTwo = R"(
int mini_left_helper(int x);
int mini_right_helper(int x);
int mini_left(int x) { return mini_left_helper(x + 1000) * 5 + 77777; }
int mini_right(int x) { return mini_right_helper(x + 1000) * 5 + 77777; }
__attribute__((noreturn)) void mini_abort(void);
void mini_stop(void) { mini_abort(); }
)";
constexpr const char* kMiniThree = R"(
int mini_left_helper(int x) { return x * x - 3 * x + 1; }
int mini_right_helper(int x) { return (x ^ 0x1234) + (x << 5) - 99; }
volatile unsigned mini_spin;
__attribute__((noreturn)) void mini_abort(void) {
  for (;;) mini_spin = mini_spin * 2654435761u + 12345u;
}
)";
constexpr const char* kMiniFour = R"(
unsigned mini_alone_a(unsigned x) { return (x * 40503u) ^ 0x9e3779b9u ^ (x >> 11); }
unsigned mini_alone_b(unsigned x) { return (x * 40503u) ^ 0x9e3779b9u ^ (x >> 11); }
)";
// The program: no C library, its own entry point.
constexpr const char* kMain = R"(
int mini_sum(const int* v, int n);
int mini_scale(int x);
unsigned mini_twin_a(unsigned x);
unsigned mini_twin_b(unsigned x);
unsigned mini_alone_a(unsigned x);
unsigned mini_alone_b(unsigned x);
int mini_left(int x);
int mini_right(int x);
__attribute__((noreturn)) void mini_abort(void);
void mini_stop(void);
// The program's own stub of mini_stop's bytes and callee: a few bytes and
// one reference are no evidence of a name.
__attribute__((noinline)) void own_stop(void) { mini_abort(); }
volatile int sink;
void _start(void) {
  if (sink == 12345) own_stop();
  if (sink == 54321) mini_stop();
  int v[3] = {sink, 2, 3};
  sink = mini_sum(v, 3) + mini_scale(sink) + (int)mini_twin_a(sink) + (int)mini_twin_b(sink) +
         (int)mini_alone_a(sink) + (int)mini_alone_b(sink) + mini_left(sink) + mini_right(sink);
#if defined(__x86_64__) && !defined(_WIN32)
  for (;;) __asm__ volatile("mov $60, %eax; xor %edi, %edi; syscall");
#elif defined(__i386__) && !defined(_WIN32)
  for (;;) __asm__ volatile("mov $1, %eax; xor %ebx, %ebx; int $0x80");
#else
  for (;;) sink = 0;
#endif
}
)";

// How the archive and the program are built: ELF for x86-64 and i386, and
// a PE program with the MinGW toolchain.
struct Toolchain {
  const char* name;
  const char* cc;     // compiles a .c file to a .o
  const char* ar;
  const char* link;   // links main.o with libmini.a into prog
  const char* strip;  // prog to prog.stripped
  const char* nm;
  const char* objdump;  // for a PE's image base, else ""
  const char* suffix;   // that the linker gives the program
};
// No merging of the twins into one function, no inlining across them.
#define MINI_FLAGS " -O2 -fno-ipa-icf -fno-inline -fno-stack-protector -fcf-protection=none -c"
const Toolchain kElf64 = {"elf_x86_64", "gcc -fno-pie" MINI_FLAGS, "ar", "gcc -static -nostdlib -no-pie",
                          "strip -s -R .eh_frame -R .eh_frame_hdr", "nm", "", ""};
const Toolchain kToolchains[] = {
    kElf64,
    {"elf_i386", "gcc -m32 -fno-pie" MINI_FLAGS, "ar", "gcc -m32 -static -nostdlib -no-pie",
     "strip -s -R .eh_frame -R .eh_frame_hdr", "nm", "", ""},
    {"pe_x86_64", "x86_64-w64-mingw32-gcc" MINI_FLAGS, "x86_64-w64-mingw32-ar", "x86_64-w64-mingw32-gcc -nostdlib -e _start",
     "x86_64-w64-mingw32-strip", "x86_64-w64-mingw32-nm", "x86_64-w64-mingw32-objdump", ".exe"},
};

// Builds libmini.a, mini.sig from it, and the program linked with it:
// prog (with symbols) and prog.stripped.
class SignaturesTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(kElf64); }

  void Build(const Toolchain& t) {
    const std::string tool = std::string(t.cc).substr(0, std::string(t.cc).find(' '));
    if (!test_support::HaveTool(tool) || !test_support::HaveTool(std::string(t.strip).substr(0, std::string(t.strip).find(' ')))) {
      GTEST_SKIP() << "the " << t.name << " toolchain (" << tool << ") is not installed";
    }
    dir_.Write("mini1.c", kMiniOne);
    dir_.Write("mini2.c", kMiniTwo);
    dir_.Write("mini3.c", kMiniThree);
    dir_.Write("mini4.c", kMiniFour);
    dir_.Write("main.c", kMain);
    const std::string cc = t.cc;
    const Ran built = Shell(dir_, cc + " mini1.c && " + cc + " mini2.c && " + cc + " mini3.c && " + cc + " mini4.c && " + cc + " main.c && " +
                                      t.ar + " rcs libmini.a mini1.o mini2.o mini3.o mini4.o && " + t.link + " -o prog" + t.suffix + " main.o libmini.a && " +
                                      (*t.suffix ? std::string("mv prog") + t.suffix + " prog && " : std::string()) +
                                      t.strip + " -o prog.stripped prog");
    if (built.status != 0 && std::string(t.name) == "elf_i386") {
      GTEST_SKIP() << "no i386 code can be built here: " << built.err.substr(0, 200);
    }
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    const Ran made = Shell(dir_, "'" + kMakelist + "' --make-signatures -o mini.sig libmini.a");
    ASSERT_EQ(made.status, 0) << made.err;
    std::uint64_t image_base = 0;
    if (*t.objdump) {
      const Ran head = Shell(dir_, std::string(t.objdump) + " -p prog");
      const std::size_t at = head.out.find("ImageBase");
      ASSERT_NE(at, std::string::npos) << head.out.substr(0, 300);
      image_base = std::stoull(head.out.substr(head.out.find_first_not_of(" \t", at + 9)), nullptr, 16);
    }
    const Ran nm = Shell(dir_, std::string(t.nm) + " prog");
    std::istringstream lines(nm.out);
    std::string addr, kind, name;
    while (lines >> addr >> kind >> name) symbols_[name] = std::stoull(addr, nullptr, 16) - image_base;
  }

  // The procedure line before the instruction at the symbol's address.
  std::string ProcLineOf(const std::string& listing, const std::string& symbol) const {
    const auto it = symbols_.find(symbol);
    if (it == symbols_.end()) return "no symbol " + symbol;
    // A listing whose addresses do not fit six digits shows them from a base.
    std::uint64_t base = 0;
    const std::string based = "; Addresses are relative to base ";
    if (const std::size_t b = listing.find(based); b != std::string::npos) {
      base = std::stoull(listing.substr(b + based.size()), nullptr, 16);
    }
    char field[16];
    std::snprintf(field, sizeof field, "%06llX", static_cast<unsigned long long>(it->second - base));
    const std::size_t at = listing.find(std::string("\r\n") + field + " ");
    if (at == std::string::npos) return std::string("no line at ") + field;
    const std::size_t begin = listing.rfind("\r\n", at - 1);
    return listing.substr(begin + 2, at - begin - 2);
  }
  std::string FieldOf(const std::string& symbol) const {
    char field[16];
    std::snprintf(field, sizeof field, "%06llX", static_cast<unsigned long long>(symbols_.at(symbol)));
    return field;
  }

  test_support::TempDir dir_;
  std::map<std::string, std::uint64_t> symbols_;  // name to address
};

class SignaturesByTool : public SignaturesTest, public ::testing::WithParamInterface<Toolchain> {
 protected:
  void SetUp() override { Build(GetParam()); }
};

// A stripped program linked with a small archive is named from the
// archive's signatures, whichever toolchain built both.
TEST_P(SignaturesByTool, StrippedProgramIsNamed) {
  const Ran listed = Shell(dir_, "'" + kMakelist + "' --no-signatures --signatures mini.sig prog.stripped");
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::string& l = listed.out;
  struct Case {
    const char* symbol;
    bool named;  // by a signature; else sub_ at its address
  };
  const Case cases[] = {
      {"mini_sum", true},          {"mini_scale", true},
      {"mini_left_helper", true},  {"mini_right_helper", true},
      // The same bytes; each calls a helper that is named, which decides.
      {"mini_left", true},         {"mini_right", true},
      // The same bytes and no references, right behind a function of their
      // object named by its bytes: their offsets from it decide.
      {"mini_twin_a", true},       {"mini_twin_b", true},
      // The same bytes and no references, nothing of their object named
      // around them: no name is better than a wrong one.
      {"mini_alone_a", false},     {"mini_alone_b", false},
      {"mini_abort", true},
      // A stub whose bytes and one (named) callee the program's own stub
      // shares: too little to tell them apart, but the library's one stands
      // right behind a function of its object.
      {"own_stop", false},         {"mini_stop", true},
  };
  for (const Case& c : cases) {
    const std::string proc = ProcLineOf(l, c.symbol);
    if (c.named) {
      EXPECT_EQ(proc, std::string("; ") + c.symbol + " ;PROC{ ; signature") << c.symbol;
    } else {
      EXPECT_TRUE(proc.starts_with("; sub_") && proc.ends_with(" ;PROC{")) << c.symbol << ": " << proc;
    }
  }
  EXPECT_NE(l.find("\r\n; Names from signatures: 10 from mini.sig\r\n"), std::string::npos) << l.substr(0, 600);
  // A call names its callee by the signature's name too.
  EXPECT_NE(l.find("; mini_left_helper\r\n"), std::string::npos);
  // Given on a pipe, where its kind is told from the bytes read instead of
  // from a read of its header first, it is named the same.
  const Ran piped = Shell(dir_, "cat prog.stripped | '" + kMakelist + "' --no-signatures --signatures mini.sig -");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.out.find("\r\n; Names from signatures: 10 from mini.sig\r\n"), std::string::npos);
  EXPECT_EQ(ProcLineOf(piped.out, "mini_left"), "; mini_left ;PROC{ ; signature");
}

INSTANTIATE_TEST_SUITE_P(Toolchains, SignaturesByTool, ::testing::ValuesIn(kToolchains),
                         [](const ::testing::TestParamInfo<Toolchain>& info) { return std::string(info.param.name); });

TEST_F(SignaturesTest, StatedSymbolsKeepTheirNamesAndNoMark) {
  const Ran listed = Shell(dir_, "'" + kMakelist + "' --signatures mini.sig prog");
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(ProcLineOf(listed.out, "mini_twin_b"), "; mini_twin_b ;PROC{");
  EXPECT_EQ(ProcLineOf(listed.out, "mini_sum"), "; mini_sum ;PROC{");
  const std::size_t header = listed.out.find("; Names from signatures: ");
  ASSERT_NE(header, std::string::npos);
  const std::string line = listed.out.substr(header, listed.out.find('\r', header) - header);
  EXPECT_TRUE(line.ends_with(" 0 from mini.sig")) << line;
}

TEST_F(SignaturesTest, FileReadsBackAsWritten) {
  const std::string bytes = test_support::Slurp(dir_.path() / "mini.sig");
  const sig::SignatureFile f =
      sig::Parse(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_EQ(sig::Serialize(f), bytes);
  EXPECT_EQ(f.machine, sig::kMachineX86_64);
  // The pair of the same bytes is kept as two functions, each with its name.
  int twins = 0;
  for (const sig::Function& fn : f.functions) {
    const std::string& name = f.names[fn.names.front()];
    if (name == "mini_twin_a" || name == "mini_twin_b") ++twins;
    if (name == "mini_scale") {
      ASSERT_EQ(fn.refs.size(), 1u);
      EXPECT_EQ(f.names[fn.refs[0].name], "mini_sum");
      // The call's displacement is masked, the opcode before it is not.
      EXPECT_TRUE(fn.mask[fn.refs[0].offset]);
      EXPECT_EQ(fn.bytes[fn.refs[0].offset - 1], 0xE8);
      EXPECT_FALSE(fn.mask[fn.refs[0].offset - 1]);
    }
  }
  EXPECT_EQ(twins, 2);
}

// A damaged, truncated or hostile signature file: one line naming the file
// and the reason, exit status 1, whatever the program.
TEST_F(SignaturesTest, BadSignatureFileGivesOneLineAndStatusOne) {
  const std::string good = test_support::Slurp(dir_.path() / "mini.sig");
  // Bytes given a valid checksum, so that the reader's checks behind it are reached.
  const auto sealed = [](std::string body) {
    const std::uint32_t c = sig::Checksum(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    for (int i = 0; i < 4; ++i) body += static_cast<char>((c >> (8 * i)) & 0xFF);
    return body;
  };
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x40;
  const std::string head = "makelist signatures 4\n";
  // A file from its parts (what follows the first line up to the units:
  // the machine, the kind and the names; each unit's record; the function
  // count as written and each function's record), with the table of where
  // the records start and a valid checksum.
  const auto framed = [&](const std::string& names, const std::vector<std::string>& units,
                          const std::string& function_count, const std::vector<std::string>& functions) {
    std::string b = head + names;
    const auto word = [&b](std::size_t v) {
      for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::vector<std::size_t> starts;
    const std::size_t units_pos = b.size();
    b += static_cast<char>(units.size());
    for (const std::string& u : units) starts.push_back(b.size()), b += u;
    const std::size_t functions_pos = b.size();
    b += function_count;
    for (const std::string& f : functions) starts.push_back(b.size()), b += f;
    for (std::size_t at : starts) word(at);
    for (std::size_t v : {units_pos, functions_pos, units.size(), functions.size()}) word(v);
    return sealed(b);
  };
  const std::string one_name = "\x3e\x01\x01\x01x"s;
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", "", "not a makelist signature file"},
      {"text", "hello\n", "not a makelist signature file"},
      {"cut", good.substr(0, good.size() / 2), "checksum"},
      {"flipped", flipped, "checksum"},
      {"newer", "makelist signatures 9\n", "version"},
      {"older", "makelist signatures 1\n", "make it anew"},
      // A function count far above what the bytes could hold.
      {"count", framed("\x3e\x01\x00"s, {}, "\xff\xff\xff\xff\x0f"s, {}), "function count out of bounds"},
      // A function of 1 MiB, all masked, many times: more than the file could hold.
      {"masked", framed(one_name, {}, "\x40",
                        std::vector<std::string>(64, "\x80\x80\x40\x01\x00\x80\x80\x40\x01\x00\x00\x00"s)),
       "masked bytes"},
      // A function named by the second name of a table of one.
      {"names", framed(one_name, {}, "\x01", {"\x04\x00\x01\x02\x03\x04\x01\x05\x00\x00"s}), "name index"},
      // A table of record starts that splits one function record in two.
      {"split", framed(one_name, {}, "\x01", {"\x04\x00\x01\x02"s, "\x03\x04\x01\x00\x00\x00"s}), "table"},
      // A table of more records than the file holds bytes.
      {"table", sealed(head + "\x3e\x01\x00\x00\x00"s + std::string(8, '\0') + "\xff\xff\xff\xff\x00\x00\x00\x00"s),
       "table of records out of bounds"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.Write(std::string(c.name) + ".sig", c.bytes);
    const Ran r = Shell(dir_, "'" + kMakelist + "' --signatures '" + path + "' prog.stripped");
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_TRUE(r.out.empty()) << c.name;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.rfind("makelist: " + path + ": ", 0), 0u) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.name << ": " << r.err;
  }
  const Ran missing = Shell(dir_, "'" + kMakelist + "' --signatures nothing.sig prog.stripped");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "makelist: nothing.sig: No such file or directory\n");
}

// Many signatures of one long prefix against a program made of that
// prefix: the matching stops at its work bound (in time linear in the
// program and the file) and the header says so.
TEST_F(SignaturesTest, HostileSignaturesStopAtTheWorkBound) {
  sig::SignatureFile f;
  f.names.push_back("x");
  for (int i = 0; i < 3000; ++i) {
    sig::Function fn;
    fn.bytes.assign(600, 0x48);
    fn.bytes[598] = static_cast<std::uint8_t>(i);
    fn.bytes[599] = static_cast<std::uint8_t>(i >> 8);
    fn.mask.assign(600, false);
    fn.names.push_back(0);
    f.functions.push_back(std::move(fn));
  }
  dir_.Write("hostile.sig", sig::Serialize(f));
  dir_.Write("fill.s", ".globl _start\n.text\n_start:\n.fill 300000,1,0x48\nret\n");
  ASSERT_EQ(Shell(dir_, "gcc -nostdlib -static -o fill fill.s && strip fill").status, 0);
  const Ran r = Shell(dir_, "'" + kMakelist + "' --no-signatures --signatures hostile.sig fill");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\r\n; Signature matching stopped at its work bound"), std::string::npos) << r.out.substr(0, 400);
}

TEST_F(SignaturesTest, MakingSignaturesRefusesWhatIsNoLibrary) {
  const Ran linked = Shell(dir_, "'" + kMakelist + "' --make-signatures -o x.sig prog");
  EXPECT_EQ(linked.status, 1);
  EXPECT_NE(linked.err.find("prog: not a relocatable object"), std::string::npos) << linked.err;
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x.sig"));
  const Ran text = Shell(dir_, "'" + kMakelist + "' --make-signatures -o x.sig main.c");
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.err.find("main.c: not an ELF or COFF object"), std::string::npos) << text.err;
}


// A library function that signatures match over its whole length states
// its extent as a call frame would: all of its bytes are its code, the
// padding inside it and a block that no path of the program reaches too,
// and no procedure begins inside it.
TEST(SignatureExtents, MatchedFunctionIsCodeToItsEnd) {
  if (!test_support::HaveTool("gcc") || !test_support::HaveTool("strip")) GTEST_SKIP() << "gcc is not installed";
  test_support::TempDir dir;
  dir.Write("tail.s", R"(	.text
	.globl	mini_tail
	.type	mini_tail, @function
	.p2align 4
mini_tail:
	push	%rbx
	imul	$0x5bd1e995, %edi, %ebx
	xor	$0x2545f491, %ebx
	test	%ebx, %ebx
	js	1f
	add	$12345, %ebx
1:	mov	%ebx, %eax
	pop	%rbx
	ret
	.byte	0x90, 0x90, 0x90
	# Reached by no path of the program, as code that only an indirect
	# jump leads to would be.
	mov	%edi, %eax
	shr	$7, %eax
	xor	$0x1234567, %eax
	ret
	.size	mini_tail, .-mini_tail
	.section .note.GNU-stack,"",@progbits
)");
  dir.Write("main.c", R"(
int mini_tail(int x);
volatile int sink;
void _start(void) {
  sink = mini_tail(sink);
  for (;;) __asm__ volatile("mov $60, %eax; xor %edi, %edi; syscall");
}
)");
  const Ran built = Shell(dir, "gcc -c tail.s && gcc -fno-pie -O2 -fno-stack-protector -fcf-protection=none -c main.c && "
                               "ar rcs libtail.a tail.o && gcc -static -nostdlib -no-pie -o prog main.o libtail.a && "
                               "strip -s -R .eh_frame -R .eh_frame_hdr -o prog.stripped prog && "
                               "'" + kMakelist + "' --make-signatures -o tail.sig libtail.a && nm prog");
  ASSERT_EQ(built.status, 0) << built.err;
  const std::size_t sym = built.out.find(" T mini_tail");
  ASSERT_NE(sym, std::string::npos) << built.out;
  const std::uint64_t start = std::stoull(built.out.substr(built.out.rfind('\n', sym) + 1), nullptr, 16);
  const Ran listed = Shell(dir, "'" + kMakelist + "' --no-signatures --signatures tail.sig prog.stripped");
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto field = [](std::uint64_t a) {
    char f[16];
    std::snprintf(f, sizeof f, "%06llX", static_cast<unsigned long long>(a));
    return std::string(f);
  };
  const std::size_t first = listed.out.find("\r\n" + field(start) + " ");
  const std::size_t end = listed.out.find("\r\n" + field(start + 0x28) + " ");  // the last ret
  ASSERT_NE(first, std::string::npos) << listed.out;
  ASSERT_NE(end, std::string::npos) << listed.out;
  EXPECT_TRUE(listed.out.substr(0, first).ends_with("\r\n; mini_tail ;PROC{ ; signature")) << listed.out;
  const std::string body = listed.out.substr(first, end - first);
  EXPECT_EQ(body.find(";PROC{"), std::string::npos) << body;
  struct Line {
    std::uint64_t offset;
    const char* text;  // from column 31
  };
  for (const Line& line : {Line{0x1B, "nop"}, Line{0x1D, "nop"}, Line{0x1E, "mov  eax, edi"}, Line{0x28, "ret"}}) {
    const std::size_t at = listed.out.find("\r\n" + field(start + line.offset) + " ");
    ASSERT_NE(at, std::string::npos) << field(start + line.offset) << "\n" << body;
    const std::string text = listed.out.substr(at + 2, listed.out.find("\r\n", at + 2) - at - 2);
    EXPECT_EQ(text.substr(std::min<std::size_t>(30, text.size())), line.text) << text;
  }
}

}  // namespace
