// Tests of makelist's DOS and Windows readers (.COM, MZ .EXE, PE32 and
// PE32+) and of following the flow through their code. The programs are
// assembled here with nasm (and, for PE, linked with the MinGW binutils);
// the cases that need a tool the machine lacks skip with the reason. The
// hostile-header cases build their files byte by byte and need nothing.

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "maker/decoder.h"
#include "maker/discovery/flow.h"
#include "maker/formats/formats.h"
#include "test_support.h"

namespace {

using maker::Decoder;
using maker::FlowResult;
using maker::FormatError;
using maker::Image;
using maker::Span;
using maker::SpanKind;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------- tools

// Runs a shell command in dir; true when it exits with 0.
bool Run(const std::filesystem::path& dir, const std::string& command) {
  const std::string full = "cd '" + dir.string() + "' && " + command + " >cmd.log 2>&1";
  const int rc = std::system(full.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

using test_support::Slurp;

Bytes ReadBytes(const std::filesystem::path& path) {
  const std::string s = Slurp(path);
  return {s.begin(), s.end()};
}

// Assembles source (and links it, for PE) in dir; the program's bytes.
Bytes Build(const test_support::TempDir& dir, const std::string& name, const std::string& source,
            const std::string& commands) {
  dir.Write(name + ".asm", source);
  if (!Run(dir.path(), commands)) {
    ADD_FAILURE() << "building " << name << " failed:\n" << Slurp(dir.path() / "cmd.log");
    return {};
  }
  return ReadBytes(dir.path() / (name + ".out"));
}

// ---------------------------------------------------------------- programs

// A .COM program: two near calls, a far call into the BIOS (outside the
// program), a message between the code, and padding and bytes behind the
// last return that nothing reaches.
const char* const kComSource = R"(org 100h
start:
  call print
  call 0F000h:0FFF0h
  jmp short over
msg: db 'Hello, world!$'
over:
  call helper
  mov ax, 4C00h
  int 21h
print:
  mov dx, msg
  mov ah, 9
  int 21h
  ret
helper:
  jz .x
  nop
.x: ret
tail:
  db 90h, 90h, 1, 2, 3
)";

// An MZ program with a hand-written header: two code segments of 100h
// bytes each, a far call from the first into the second with its segment
// word in the relocation table, a far call whose segment is not fixed up
// (so it does not enter the program: its target, which ends in hlt, reads
// as no function of its own in the gap), a message in the first segment and a
// conditional jump in the second that wraps below offset 0 of its segment.
const std::string kMzSource = test_support::MzHeaderSource("far_fix + 3") + R"(

section seg1 follows=header vstart=0
start:
  call near_proc
far_fix:
  call 10h:far_proc
  db 9Ah
  dw lost_proc, 0
  jmp short over
msg: db 'MZ test data', 0
over:
  mov ax, 4C00h
  int 21h
near_proc:
  inc ax
  ret
lost_proc:
  dec ax
  hlt
  times 100h - ($ - $$) db 0

section seg2 follows=seg1 vstart=0
far_proc:
  call inner
  db 74h, 0E0h
  retf
inner:
  ret
  times 100h - ($ - $$) db 0
)";

// Addresses in the MZ program (linear, load segment 0).
constexpr std::uint64_t kMzNearProc = 0x21;
constexpr std::uint64_t kMzLostProc = 0x23;
constexpr std::uint64_t kMzMsg = 0x0F;
constexpr std::uint64_t kMzFarProc = 0x100;
constexpr std::uint64_t kMzInner = 0x106;

const char* const kKernelDef = "LIBRARY KERNEL32.dll\nEXPORTS\nExitProcess\nGetTickCount\n";

// A PE32+ program: the entry, a helper with text inside its code, an
// exported function, a call through an import stub and one through the
// import address table, and a function that only the function table knows,
// whose second half only an indirect jump reaches.
const char* const kPe64Source = R"(bits 64
default rel
extern __imp_ExitProcess
extern GetTickCount
global start, exported_fn
section .text
start:
  sub rsp, 40
  call helper
  call exported_fn
  call GetTickCount
  xor ecx, ecx
  call [rel __imp_ExitProcess]
helper:
  jmp .over
.text_data: db 'This text lives in the code section', 0
.over:
  ret
  nop
  nop
exported_fn:
  mov eax, 7
  ret
callback_fn:
  lea rax, [rel .case]
  jmp rax
.case:
  mov eax, 1
  ret
callback_end:
section .drectve info
  db '-export:exported_fn '
section .xdata rdata align=4
unwind: db 1, 0, 0, 0
section .pdata rdata align=4
  dd callback_fn wrt ..imagebase, callback_end wrt ..imagebase, unwind wrt ..imagebase
)";

// The same shape as PE32: calls through [X] with absolute slot addresses.
const char* const kPe32Source = R"(bits 32
extern __imp__ExitProcess@4
global _start, _exported_fn
section .text
_start:
  call helper
  call _exported_fn
  push 0
  call [__imp__ExitProcess@4]
helper:
  jmp .over
.text_data: db 'This text lives in the code section', 0
.over:
  ret
_exported_fn:
  mov eax, 7
  ret
section .drectve info
  db '-export:exported_fn '
)";

const char* const kKernelDef32 = "LIBRARY KERNEL32.dll\nEXPORTS\nExitProcess@4\n";

Bytes BuildCom(const test_support::TempDir& dir, const std::string& source) {
  return Build(dir, "prog", source, "nasm -f bin -o prog.out prog.asm");
}

Bytes BuildPe64(const test_support::TempDir& dir) {
  dir.Write("k32.def", kKernelDef);
  return Build(dir, "prog", kPe64Source,
               "nasm -f win64 -o prog.obj prog.asm && "
               "x86_64-w64-mingw32-dlltool -d k32.def -l libk32.a -m i386:x86-64 && "
               "x86_64-w64-mingw32-ld -o prog.out -e start prog.obj libk32.a");
}

Bytes BuildPe32(const test_support::TempDir& dir) {
  dir.Write("k32.def", kKernelDef32);
  return Build(dir, "prog", kPe32Source,
               "nasm -f win32 -o prog.obj prog.asm && "
               "i686-w64-mingw32-dlltool -k -d k32.def -l libk32.a -m i386 && "
               "i686-w64-mingw32-ld -o prog.out -e _start prog.obj libk32.a");
}

// ---------------------------------------------------------------- checks

// The span holding addr, or nullptr.
const Span* SpanAt(const FlowResult& flow, std::uint64_t addr) {
  for (const Span& s : flow.spans) {
    if (addr >= s.start && addr < s.end) return &s;
  }
  return nullptr;
}

bool IsCode(const FlowResult& flow, std::uint64_t addr) {
  const Span* s = SpanAt(flow, addr);
  return s != nullptr && s->kind == SpanKind::Code;
}

// Instruction starts of the Code spans, decoded linearly as the listing
// writer does.
std::vector<std::uint64_t> InstructionStarts(const Image& image, const FlowResult& flow,
                                             const Decoder& decoder) {
  std::vector<std::uint64_t> starts;
  for (const Span& s : flow.spans) {
    if (s.kind != SpanKind::Code) continue;
    const maker::CodeRegion* r = nullptr;
    for (const auto& region : image.regions) {
      if (s.start >= region.addr && s.start < region.addr + region.bytes.size()) r = &region;
    }
    if (r == nullptr) continue;
    for (std::uint64_t a = s.start; a < s.end;) {
      maker::Insn insn;
      const std::span<const std::uint8_t> bytes(r->bytes.data() + (a - r->addr), s.end - a);
      if (!decoder.Decode(bytes, a, s.seg_base, insn)) break;
      starts.push_back(a);
      a += insn.length;
    }
  }
  return starts;
}

// What every flow result must be: spans in ascending order, disjoint,
// covering every byte of every region, and every Code span a run of whole
// instructions that decodes from its start exactly to its end.
void ExpectSoundSpans(const Image& image, const FlowResult& flow, const Decoder& decoder) {
  std::uint64_t covered = 0;
  for (std::size_t i = 0; i < flow.spans.size(); ++i) {
    const Span& s = flow.spans[i];
    ASSERT_LT(s.start, s.end) << "span " << i;
    if (i > 0) {
      ASSERT_LE(flow.spans[i - 1].end, s.start) << "span " << i << " overlaps the one before";
    }
    covered += s.end - s.start;
    if (s.kind != SpanKind::Code) continue;
    const maker::CodeRegion* r = nullptr;
    for (const auto& region : image.regions) {
      if (s.start >= region.addr && s.end <= region.addr + region.bytes.size()) r = &region;
    }
    ASSERT_NE(r, nullptr) << "code span " << i << " lies in no region";
    std::uint64_t a = s.start;
    while (a < s.end) {
      maker::Insn insn;
      const std::span<const std::uint8_t> bytes(r->bytes.data() + (a - r->addr), s.end - a);
      ASSERT_TRUE(decoder.Decode(bytes, a, s.seg_base, insn)) << "code span " << i << " at " << std::hex << a;
      a += insn.length;
    }
    ASSERT_EQ(a, s.end) << "code span " << i << " does not end on an instruction end";
  }
  std::uint64_t total = 0;
  for (const auto& r : image.regions) total += r.bytes.size();
  EXPECT_EQ(covered, total) << "spans do not cover the regions";
}

std::map<std::uint64_t, maker::ProcStart> ProcsByAddr(const FlowResult& flow) {
  std::map<std::uint64_t, maker::ProcStart> m;
  for (const auto& p : flow.procs) m.emplace(p.addr, p);
  return m;
}

// ---------------------------------------------------------------- .COM

TEST(ComReader, LoadsAtOffset100hAsSixteenBitFlowCode) {
  const Bytes file = {0xB8, 0x00, 0x4C, 0xCD, 0x21};
  const Image image = maker::ReadCom(file);
  EXPECT_EQ(image.format, "COM");
  EXPECT_EQ(image.bits, 16);
  ASSERT_TRUE(image.entry.has_value());
  EXPECT_EQ(*image.entry, 0x100u);
  ASSERT_EQ(image.regions.size(), 1u);
  EXPECT_EQ(image.regions[0].addr, 0x100u);
  EXPECT_EQ(image.regions[0].bytes, file);
  EXPECT_EQ(image.discovery, maker::Discovery::Flow);
  EXPECT_TRUE(image.segmented);
}

TEST(ComReader, RefusesEmptyAndOversizedFiles) {
  EXPECT_THROW(maker::ReadCom({}), FormatError);
  const Bytes too_big(0x10000 - 0x100, 0x90);
  EXPECT_THROW(maker::ReadCom(too_big), FormatError);
}

TEST(ComFlow, CallsBecomeProceduresAndTheMessageStaysData) {
  NEED_TOOL("nasm");
  const test_support::TempDir dir;
  const Bytes file = BuildCom(dir, kComSource);
  ASSERT_FALSE(file.empty());
  const Image image = maker::ReadCom(file);
  const Decoder decoder(16);
  const FlowResult flow = maker::FollowFlow(image, decoder);
  ExpectSoundSpans(image, flow, decoder);

  // Layout: call print (3), call far (5), jmp short (2), message (14) at
  // 10Ah, then over: at 118h; print at 120h, helper at 128h, tail at 12Ch.
  const auto procs = ProcsByAddr(flow);
  EXPECT_EQ(procs.size(), 2u);
  EXPECT_TRUE(procs.count(0x120)) << "print";
  EXPECT_TRUE(procs.count(0x128)) << "helper";
  for (std::uint64_t a = 0x10A; a < 0x118; ++a) EXPECT_FALSE(IsCode(flow, a)) << std::hex << a;
  for (std::uint64_t a : {0x100u, 0x103u, 0x108u, 0x118u, 0x11Bu, 0x120u, 0x128u, 0x12Bu}) {
    EXPECT_TRUE(IsCode(flow, a)) << std::hex << a;
  }
  for (std::uint64_t a = 0x12C; a < 0x131; ++a) EXPECT_FALSE(IsCode(flow, a)) << std::hex << a;
}

TEST(ComFlow, CallsThatEndTheProgramEndThePath) {
  // Text right behind the exit call, as DOS programs keep it:
  //   100 call 10E / 103 mov ax,4C00h / 106 int 21h / 108 'Hello$'
  //   10E mov dx,108h / 111 mov ah,9 / 113 int 21h / 115 ret
  // and the same with mov ah,4Ch, int 20h, int 27h and AH=31h.
  struct Case {
    const char* what;
    Bytes exit;  // the bytes at 103h up to the text
  } cases[] = {
      {"mov ax,4C00h; int 21h", {0xB8, 0x00, 0x4C, 0xCD, 0x21}},
      {"mov ah,4Ch; mov al,1; int 21h", {0xB4, 0x4C, 0xB0, 0x01, 0xCD, 0x21}},
      {"int 20h", {0xCD, 0x20}},
      {"int 27h", {0xCD, 0x27}},
      {"mov ah,31h; int 21h", {0xB4, 0x31, 0xCD, 0x21}},
  };
  for (const Case& c : cases) {
    const Bytes text = {'H', 'e', 'l', 'l', 'o', '$'};
    const std::uint16_t print = static_cast<std::uint16_t>(0x103 + c.exit.size() + text.size());
    Bytes file = {0xE8, static_cast<std::uint8_t>((print - 0x103) & 0xFF), static_cast<std::uint8_t>((print - 0x103) >> 8)};
    file.insert(file.end(), c.exit.begin(), c.exit.end());
    const std::uint16_t msg = static_cast<std::uint16_t>(0x103 + c.exit.size());
    file.insert(file.end(), text.begin(), text.end());
    const Bytes tail = {0xBA, static_cast<std::uint8_t>(msg & 0xFF), static_cast<std::uint8_t>(msg >> 8),
                        0xB4, 0x09, 0xCD, 0x21, 0xC3};
    file.insert(file.end(), tail.begin(), tail.end());
    const Image image = maker::ReadCom(file);
    const Decoder decoder(16);
    const FlowResult flow = maker::FollowFlow(image, decoder);
    ExpectSoundSpans(image, flow, decoder);
    for (std::uint64_t a = msg; a < msg + text.size(); ++a) EXPECT_FALSE(IsCode(flow, a)) << c.what << std::hex << a;
    EXPECT_TRUE(IsCode(flow, print)) << c.what;
  }
  // Another AH before int 21h (9: print a string) goes on.
  const Bytes goes_on = {0xB4, 0x09, 0xCD, 0x21, 0xC3};
  const FlowResult flow = maker::FollowFlow(maker::ReadCom(goes_on), Decoder(16));
  EXPECT_TRUE(IsCode(flow, 0x104));
}

TEST(ComFlow, SixtyFourKilobytesOfChainedCallsAreFollowedToTheEnd) {
  // call next; call next; ... ret: every call is a procedure.
  Bytes file;
  while (file.size() + 4 < 0xFE00) {
    file.insert(file.end(), {0xE8, 0x00, 0x00});
  }
  file.push_back(0xC3);
  const Image image = maker::ReadCom(file);
  const Decoder decoder(16);
  const FlowResult flow = maker::FollowFlow(image, decoder);
  ExpectSoundSpans(image, flow, decoder);
  ASSERT_EQ(flow.spans.size(), 1u);
  EXPECT_EQ(flow.spans[0].kind, SpanKind::Code);
  EXPECT_EQ(flow.procs.size(), (file.size() - 1) / 3);
}

// A handler that the program gives a DOS, BIOS, mouse or DPMI service in
// registers is a procedure. It stands behind bytes that decode to nothing,
// so that nothing else (a gap's trial) could make it code.
TEST(ComFlow, HandlersGivenToServicesInRegistersAreProcedures) {
  NEED_TOOL("nasm");
  struct Case {
    const char* what;
    const char* setup;
    bool installs;
  } cases[] = {
      {"int 21h AH=25h, DS from mov ax, cs", "mov ax, cs\n mov ds, ax\n mov dx, handler\n mov ax, 251Ch\n int 21h", true},
      {"int 33h AX=0Ch, ES from push cs / pop es",
       "push cs\n pop es\n mov dx, handler\n mov cx, 1Fh\n mov ax, 0Ch\n int 33h", true},
      {"int 33h AX=14h, ES from mov ax, cs", "mov ax, cs\n mov es, ax\n mov dx, handler\n mov ax, 14h\n int 33h", true},
      {"int 15h AX=C207h, ES:BX", "push cs\n pop es\n mov bx, handler\n mov ax, 0C207h\n int 15h", true},
      {"int 31h AX=0205h, CX from CS", "mov cx, cs\n mov dx, handler\n mov bl, 8\n mov ax, 0205h\n int 31h", true},
      {"int 33h AX=0Bh reads the mouse", "push cs\n pop es\n mov dx, handler\n mov ax, 0Bh\n int 33h", false},
      {"int 33h AX=0Ch, ES unknown", "pop es\n mov dx, handler\n mov ax, 0Ch\n int 33h", false},
  };
  for (const Case& c : cases) {
    const test_support::TempDir dir;
    const std::string source = std::string("org 100h\nstart:\n ") + c.setup +
                               "\n mov ax, 4C00h\n int 21h\n times 40h - ($ - $$) db 0FFh\n"
                               "handler:\n push ax\n mov ax, 1\n pop ax\n retf\n";
    const Bytes file = BuildCom(dir, source);
    ASSERT_FALSE(file.empty()) << c.what;
    const Image image = maker::ReadCom(file);
    const Decoder decoder(16);
    const FlowResult flow = maker::FollowFlow(image, decoder);
    ExpectSoundSpans(image, flow, decoder);
    EXPECT_EQ(ProcsByAddr(flow).count(0x140), c.installs ? 1u : 0u) << c.what;
    EXPECT_EQ(IsCode(flow, 0x140), c.installs) << c.what;
  }
}

// ---------------------------------------------------------------- MZ

TEST(MzReader, LoadModuleEntryAndRelocations) {
  NEED_TOOL("nasm");
  const test_support::TempDir dir;
  const Bytes file = BuildCom(dir, kMzSource);
  ASSERT_EQ(file.size(), 0x220u);
  ASSERT_TRUE(maker::LooksLikeMz(file));
  EXPECT_FALSE(maker::LooksLikePe(file));
  const Image image = maker::ReadMz(file);
  EXPECT_EQ(image.format, "MZ");
  EXPECT_EQ(image.bits, 16);
  EXPECT_TRUE(image.segmented);
  ASSERT_EQ(image.regions.size(), 1u);
  EXPECT_EQ(image.regions[0].addr, 0u);
  EXPECT_EQ(image.regions[0].bytes, Bytes(file.begin() + 32, file.end()));
  ASSERT_TRUE(image.entry.has_value());
  EXPECT_EQ(*image.entry, 0u);
  EXPECT_EQ(image.segment_words, (std::unordered_set<std::uint64_t>{6}));
}

TEST(MzFlow, NearAndFarCallsWithTheSegmentCarriedAlong) {
  NEED_TOOL("nasm");
  const test_support::TempDir dir;
  const Image image = maker::ReadMz(BuildCom(dir, kMzSource));
  const Decoder decoder(16);
  const FlowResult flow = maker::FollowFlow(image, decoder);
  ExpectSoundSpans(image, flow, decoder);

  const auto procs = ProcsByAddr(flow);
  ASSERT_TRUE(procs.count(kMzNearProc));
  EXPECT_EQ(procs.at(kMzNearProc).segment, 0u);
  ASSERT_TRUE(procs.count(kMzFarProc)) << "far call target";
  EXPECT_EQ(procs.at(kMzFarProc).segment, 0x10u);
  ASSERT_TRUE(procs.count(kMzInner)) << "near call inside the second segment";
  EXPECT_EQ(procs.at(kMzInner).segment, 0x10u);
  EXPECT_FALSE(procs.count(kMzLostProc)) << "far call without a fixed-up segment";
  EXPECT_FALSE(IsCode(flow, kMzLostProc));

  // The second segment's code is listed with its own segment base.
  const Span* far_span = SpanAt(flow, kMzFarProc);
  ASSERT_NE(far_span, nullptr);
  EXPECT_EQ(far_span->kind, SpanKind::Code);
  EXPECT_EQ(far_span->seg_base, 0x100u);
  EXPECT_EQ(SpanAt(flow, 0)->seg_base, 0u);

  for (std::uint64_t a = kMzMsg; a < kMzMsg + 13; ++a) EXPECT_FALSE(IsCode(flow, a)) << std::hex << a;
  // The wrapping jz goes to offset FFE5h of the second segment, outside the
  // program; computed without the wrap it would land in the first
  // segment's padding at 0E5h.
  for (std::uint64_t a = 0x25; a < 0x100; ++a) EXPECT_FALSE(IsCode(flow, a)) << std::hex << a;
}

// An MZ header of 2 paragraphs, one relocation, and a load module of
// module_size bytes of ret.
Bytes MinimalMz(std::size_t module_size) {
  Bytes f(32 + module_size, 0xC3);
  std::fill(f.begin(), f.begin() + 32, 0);
  const std::size_t image = f.size();
  auto put16 = [&f](std::size_t at, unsigned v) {
    f[at] = static_cast<std::uint8_t>(v);
    f[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  f[0] = 'M';
  f[1] = 'Z';
  put16(2, image % 512);
  put16(4, (image + 511) / 512);
  put16(6, 1);
  put16(8, 2);
  put16(0x18, 0x1C);
  put16(0x1C, 0);  // relocation: offset 0, segment 0
  put16(0x1E, 0);
  return f;
}

TEST(MzReader, HostileHeadersGiveAReason) {
  struct Case {
    const char* what;
    std::size_t at;  // 16-bit field to overwrite; SIZE_MAX: cut the file
    unsigned value;
    const char* reason;
  };
  const Case cases[] = {
      {"truncated header", SIZE_MAX, 20, "truncated"},
      {"no pages", 4, 0, "no pages"},
      {"last page over 511 bytes", 2, 600, "last page"},
      {"header as large as the image", 8, 10, "no load module"},
      {"relocation table outside the file", 0x18, 0xFFF0, "relocation table"},
      {"relocation outside the module", 0x1C, 0x7F, "relocation 0"},
      {"entry outside the module", 0x16, 0x100, "entry point"},
  };
  for (const Case& c : cases) {
    Bytes f = MinimalMz(0x80);
    ASSERT_NO_THROW(maker::ReadMz(f));
    if (c.at == SIZE_MAX) {
      f.resize(c.value);
    } else {
      f[c.at] = static_cast<std::uint8_t>(c.value);
      f[c.at + 1] = static_cast<std::uint8_t>(c.value >> 8);
    }
    try {
      maker::ReadMz(f);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

// ---------------------------------------------------------------- PE

TEST(PeReader, Pe64SectionsExportsFunctionTableAndImports) {
  NEED_TOOL("nasm");
  NEED_TOOL("x86_64-w64-mingw32-ld");
  const test_support::TempDir dir;
  const Bytes file = BuildPe64(dir);
  ASSERT_FALSE(file.empty());
  ASSERT_TRUE(maker::LooksLikePe(file));
  const Image image = maker::ReadPe(file);
  EXPECT_EQ(image.format, "PE32+");
  EXPECT_EQ(image.machine, "x86-64");
  EXPECT_EQ(image.bits, 64);
  ASSERT_EQ(image.regions.size(), 1u);
  EXPECT_EQ(image.regions[0].name, ".text");
  EXPECT_EQ(image.regions[0].addr, 0x1000u);
  ASSERT_TRUE(image.entry.has_value());
  EXPECT_EQ(*image.entry, 0x1000u);
  EXPECT_NE(std::find(image.notes.begin(), image.notes.end(), "Addresses are RVAs, relative to the image base 140000000h"),
            image.notes.end());

  // Layout of .text: start 1000h (27 bytes), helper 101Bh, exported_fn
  // 1044h, callback_fn 104Ah to 1059h.
  std::map<std::uint64_t, maker::ProcStart> procs;
  for (const auto& p : image.procs) procs.emplace(p.addr, p);
  ASSERT_TRUE(procs.count(0x1044));
  EXPECT_EQ(procs.at(0x1044).name, "exported_fn");
  ASSERT_TRUE(procs.count(0x104A));
  EXPECT_EQ(procs.at(0x104A).size, 0xFu);

  std::vector<std::string> names;
  for (const auto& [slot, name] : image.slots) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"KERNEL32.dll!ExitProcess", "KERNEL32.dll!GetTickCount"}));
  // The call through the table at 1015h reads the ExitProcess slot.
  const Decoder decoder(64);
  maker::Insn insn;
  const auto& text = image.regions[0].bytes;
  ASSERT_TRUE(decoder.Decode(std::span(text).subspan(0x15), 0x1015, 0, insn));
  ASSERT_TRUE(insn.has_slot);
  ASSERT_TRUE(image.slots.count(insn.slot));
  EXPECT_EQ(image.slots.at(insn.slot), "KERNEL32.dll!ExitProcess");
}

TEST(PeFlow, Pe64CodeDataAndStubs) {
  NEED_TOOL("nasm");
  NEED_TOOL("x86_64-w64-mingw32-ld");
  const test_support::TempDir dir;
  const Image image = maker::ReadPe(BuildPe64(dir));
  const Decoder decoder(64);
  const FlowResult flow = maker::FollowFlow(image, decoder);
  ExpectSoundSpans(image, flow, decoder);

  for (std::uint64_t a = 0x101D; a < 0x1041; ++a) EXPECT_FALSE(IsCode(flow, a)) << "text in code " << std::hex << a;
  EXPECT_TRUE(IsCode(flow, 0x1041)) << "helper's ret";
  EXPECT_FALSE(IsCode(flow, 0x1042)) << "padding";
  EXPECT_TRUE(IsCode(flow, 0x1053)) << "reached only by an indirect jump, inside the function table's extent";
  const auto starts = InstructionStarts(image, flow, decoder);
  EXPECT_TRUE(std::binary_search(starts.begin(), starts.end(), 0x1053u));

  const auto procs = ProcsByAddr(flow);
  EXPECT_TRUE(procs.count(0x101B)) << "helper";
  EXPECT_FALSE(procs.count(0x1044)) << "the export is the image's own procedure, not repeated";
  ASSERT_TRUE(procs.count(0x105C)) << "import stub";
  EXPECT_EQ(procs.at(0x105C).name, "KERNEL32.dll!GetTickCount");
}

TEST(PeReader, Pe32SlotsAreKeyedByTheirAbsoluteAddress) {
  NEED_TOOL("nasm");
  NEED_TOOL("i686-w64-mingw32-ld");
  const test_support::TempDir dir;
  const Bytes file = BuildPe32(dir);
  ASSERT_FALSE(file.empty());
  const Image image = maker::ReadPe(file);
  EXPECT_EQ(image.format, "PE32");
  EXPECT_EQ(image.machine, "i386");
  EXPECT_EQ(image.bits, 32);
  const Decoder decoder(32);
  const FlowResult flow = maker::FollowFlow(image, decoder);
  ExpectSoundSpans(image, flow, decoder);

  // _start: call helper (5), call _exported_fn (5), push 0 (2), call [X] (6).
  const auto& text = image.regions[0].bytes;
  maker::Insn insn;
  ASSERT_TRUE(decoder.Decode(std::span(text).subspan(12), image.regions[0].addr + 12, 0, insn));
  ASSERT_TRUE(insn.has_slot);
  ASSERT_TRUE(image.slots.count(insn.slot)) << std::hex << insn.slot;
  EXPECT_EQ(image.slots.at(insn.slot), "KERNEL32.dll!ExitProcess");

  const std::uint64_t helper = image.regions[0].addr + 18;
  EXPECT_TRUE(ProcsByAddr(flow).count(helper));
  EXPECT_TRUE(IsCode(flow, helper));
  EXPECT_FALSE(IsCode(flow, helper + 2)) << "text in code";
  bool exported = false;
  for (const auto& p : image.procs) exported |= p.name == "exported_fn";
  EXPECT_TRUE(exported);
}

// A PE32 with base relocations: a jump table between the code, whose
// cases only the table leads to, and a function that only a table of
// pointers in the data section leads to.
const char* const kPeRelocSource = R"(bits 32
global _start
section .text
_start:
  call dispatch
  ret
dispatch:
  jmp [jt + eax*4]
jt: dd case0, case1
case0:
  mov eax, 1
  ret
case1:
  mov eax, 2
  ret
callback:
  mov eax, 3
  ret
section .data
handlers: dd callback
)";

TEST(PeFlow, PointersTheLoaderFixesUpLeadToCode) {
  NEED_TOOL("nasm");
  NEED_TOOL("i686-w64-mingw32-ld");
  const test_support::TempDir dir;
  const Bytes file = Build(dir, "prog", kPeRelocSource,
                           "nasm -f win32 -o prog.obj prog.asm && "
                           "i686-w64-mingw32-ld --dynamicbase -o prog.out -e _start prog.obj");
  ASSERT_FALSE(file.empty());
  const Image image = maker::ReadPe(file);
  const Decoder decoder(32);
  const FlowResult flow = maker::FollowFlow(image, decoder);
  ExpectSoundSpans(image, flow, decoder);
  // _start 1000h (6 bytes), dispatch 1006h (7), jt 100Dh (8), case0
  // 1015h, case1 101Bh, callback 1021h.
  for (std::uint64_t a = 0x100D; a < 0x1015; ++a) EXPECT_FALSE(IsCode(flow, a)) << "jump table " << std::hex << a;
  EXPECT_TRUE(IsCode(flow, 0x1015));
  EXPECT_TRUE(IsCode(flow, 0x101B));
  EXPECT_TRUE(IsCode(flow, 0x1021));
  const auto procs = ProcsByAddr(flow);
  EXPECT_TRUE(procs.count(0x1006)) << "dispatch";
  EXPECT_FALSE(procs.count(0x1015)) << "a case is no procedure";
  EXPECT_FALSE(procs.count(0x100D)) << "the table read by the jump is no code";
  EXPECT_TRUE(procs.count(0x1021)) << "callback";
}

// A minimal PE32+ file: headers in the first 200h bytes, one .text section
// of 200h bytes at RVA 1000h, entry at its start.
struct MinimalPe {
  static constexpr std::size_t kPe = 0x40;
  static constexpr std::size_t kCoff = kPe + 4;
  static constexpr std::size_t kOpt = kCoff + 20;
  static constexpr std::size_t kOptSize = 240;
  static constexpr std::size_t kSections = kOpt + kOptSize;
  Bytes f = Bytes(0x400, 0);

  MinimalPe() {
    f[0] = 'M';
    f[1] = 'Z';
    Put16(2, 0x40);  // a DOS header of its own: one page of 40h bytes
    Put16(4, 1);
    Put16(8, 2);
    Put32(0x3C, kPe);
    Put32(kPe, 0x00004550);
    Put16(kCoff, 0x8664);
    Put16(kCoff + 2, 1);
    Put16(kCoff + 16, kOptSize);
    Put16(kOpt, 0x20B);
    Put32(kOpt + 16, 0x1000);      // entry
    Put32(kOpt + 24, 0x40000000);  // image base
    Put32(kOpt + 60, 0x200);       // size of headers
    Put32(kOpt + 108, 16);         // data directories
    std::copy_n(".text", 5, f.begin() + kSections);
    Put32(kSections + 8, 0x200);
    Put32(kSections + 12, 0x1000);
    Put32(kSections + 16, 0x200);
    Put32(kSections + 20, 0x200);
    Put32(kSections + 36, 0x60000020);
    f[0x200] = 0xC3;
  }
  void Put16(std::size_t at, std::uint32_t v) {
    f[at] = static_cast<std::uint8_t>(v);
    f[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  void Put32(std::size_t at, std::uint32_t v) {
    Put16(at, v & 0xFFFF);
    Put16(at + 2, v >> 16);
  }
  void Dir(std::size_t index, std::uint32_t rva, std::uint32_t size) {
    Put32(kOpt + 112 + index * 8, rva);
    Put32(kOpt + 112 + index * 8 + 4, size);
  }
};

TEST(PeReader, MinimalFileIsRead) {
  const MinimalPe pe;
  const Image image = maker::ReadPe(pe.f);
  ASSERT_EQ(image.regions.size(), 1u);
  EXPECT_EQ(image.regions[0].addr, 0x1000u);
  EXPECT_EQ(image.regions[0].bytes.size(), 0x200u);
  const FlowResult flow = maker::FollowFlow(image, Decoder(64));
  ASSERT_EQ(flow.spans.size(), 2u);
  EXPECT_EQ(flow.spans[0].kind, SpanKind::Code);
  EXPECT_EQ(flow.spans[0].end, 0x1001u);
  EXPECT_EQ(flow.spans[1].kind, SpanKind::Data);
}

TEST(PeReader, HostileHeadersGiveAReason) {
  using Edit = void (*)(MinimalPe&);
  struct Case {
    const char* what;
    Edit edit;
    const char* reason;
  };
  const Case cases[] = {
      {"truncated DOS header", [](MinimalPe& p) { p.f.resize(0x30); }, "truncated"},
      {"PE header past the end", [](MinimalPe& p) { p.Put32(0x3C, 0x3F0); }, "PE header past the end"},
      {"unknown machine", [](MinimalPe& p) { p.Put16(MinimalPe::kCoff, 0xAA64); }, "not x86"},
      {"optional header past the end", [](MinimalPe& p) { p.Put16(MinimalPe::kCoff + 16, 0xF000); },
       "optional header past the end"},
      {"optional header too short", [](MinimalPe& p) { p.Put16(MinimalPe::kCoff + 16, 40); }, "too short"},
      {"bad magic", [](MinimalPe& p) { p.Put16(MinimalPe::kOpt, 0x107); }, "magic"},
      {"PE32 magic for x86-64", [](MinimalPe& p) { p.Put16(MinimalPe::kOpt, 0x10B); }, "PE32 header"},
      {"too many directories", [](MinimalPe& p) { p.Put32(MinimalPe::kOpt + 108, 100); }, "data directories"},
      {"section table outside the file", [](MinimalPe& p) { p.Put16(MinimalPe::kCoff + 2, 60); },
       "section table outside"},
      {"no executable section", [](MinimalPe& p) {
         p.Put32(MinimalPe::kSections + 36, 0x40000040);
         p.Put32(MinimalPe::kOpt + 16, 0);
       }, "no executable section"},
      {"export table outside", [](MinimalPe& p) { p.Dir(0, 0x9000, 40); }, "export table outside"},
      {"export function table outside", [](MinimalPe& p) {
         p.Dir(0, 0x1100, 40);
         p.Put32(0x300 + 20, 0x40000000);
         p.Put32(0x300 + 28, 0x1000);
       }, "export address table outside"},
      {"base relocation block too large", [](MinimalPe& p) {
         p.Dir(5, 0x1100, 16);
         p.Put32(0x304, 0x1000);
       }, "base relocation block"},
  };
  for (const Case& c : cases) {
    MinimalPe pe;
    c.edit(pe);
    try {
      maker::ReadPe(pe.f);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

// The exception and base relocation tables only hint at code, and the
// import table only names slots: one that lies outside the file's bytes
// (an installer's relocations in a section the file does not hold, a file
// cut short) is left unread with a note, and the program is listed.
TEST(PeReader, HintTablesOutsideTheFileAreLeftWithANote) {
  struct Case {
    int dir;
    const char* note;
  };
  for (const Case& c : {Case{3, "The exception table lies outside"}, Case{5, "The base relocation table lies outside"},
                        Case{1, "The import table lies outside"}}) {
    MinimalPe pe;
    pe.Dir(c.dir, 0x11F0, 0x100);
    const maker::Image image = maker::ReadPe(pe.f);
    const bool noted = std::any_of(image.notes.begin(), image.notes.end(),
                                   [&](const std::string& n) { return n.find(c.note) != std::string::npos; });
    EXPECT_TRUE(noted) << c.note;
    ASSERT_EQ(image.regions.size(), 1u) << c.note;
    EXPECT_EQ(image.entry, std::optional<std::uint64_t>(0x1000)) << c.note;
  }
  // An import table whose descriptors run on to the end of the file.
  MinimalPe pe;
  pe.Dir(1, 0x1100, 20);
  std::fill(pe.f.begin() + 0x300, pe.f.end(), 0x11);
  const maker::Image image = maker::ReadPe(pe.f);
  EXPECT_TRUE(std::any_of(image.notes.begin(), image.notes.end(), [](const std::string& n) {
    return n.find("The import table runs past the file's bytes") != std::string::npos;
  }));
}

// A section that runs past the end of the file (a file cut short, a size
// that overstates) is read as far as the file goes, with a note.
TEST(PeReader, SectionPastTheEndIsReadAsFarAsTheFileGoes) {
  struct Case {
    const char* what;
    std::uint32_t field;  // offset in the section header
    std::uint32_t value;
    std::size_t bytes;    // of the code region
    const char* note;
  };
  const Case cases[] = {
      {"offset", 20, 0x300, 0x100, "Section .text runs past the end of the file: 256 of its 512 bytes are read"},
      {"size", 16, 0xFFFFFFF0, 0x200, "Section .text runs past the end of the file: 512 of its 4294967280 bytes"},
  };
  for (const Case& c : cases) {
    MinimalPe pe;
    pe.Put32(MinimalPe::kSections + c.field, c.value);
    const maker::Image image = maker::ReadPe(pe.f);
    ASSERT_EQ(image.regions.size(), 1u) << c.what;
    EXPECT_EQ(image.regions[0].bytes.size(), c.bytes) << c.what;
    const bool noted = std::any_of(image.notes.begin(), image.notes.end(),
                                   [&](const std::string& n) { return n.find(c.note) != std::string::npos; });
    EXPECT_TRUE(noted) << c.what << ": " << (image.notes.empty() ? "" : image.notes[0]);
  }
}

TEST(PeReader, OverlappingSectionsAreRefused) {
  MinimalPe pe;
  pe.Put16(MinimalPe::kCoff + 2, 2);
  const std::size_t second = MinimalPe::kSections + 40;
  std::copy_n(".code", 5, pe.f.begin() + second);
  pe.Put32(second + 8, 0x100);
  pe.Put32(second + 12, 0x1100);
  pe.Put32(second + 16, 0x100);
  pe.Put32(second + 20, 0x200);
  pe.Put32(second + 36, 0x60000020);
  try {
    maker::ReadPe(pe.f);
    ADD_FAILURE() << "no error";
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("overlap"), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------- hostile code

TEST(HostileFlow, DisagreeingPathsKeepTheFirstAndSpansStaySound) {
  struct Case {
    const char* what;
    int bits;
    Bytes code;
  };
  const Case cases[] = {
      // jmp short -1: into its own second byte.
      {"jump into itself", 16, {0xEB, 0xFF, 0xC0, 0xC3}},
      // jz +1 into the middle of mov ax, imm16, then the mov itself.
      {"jump into an instruction", 16, {0x74, 0x01, 0xB8, 0x90, 0xC3, 0xC3}},
      // call far outside, near calls past both ends.
      {"calls outside the image", 16, {0x9A, 0, 0, 0, 0xF0, 0xE8, 0x00, 0x80, 0xE8, 0xF0, 0xFE, 0xC3}},
      // an instruction cut by the region's end.
      {"cut instruction", 64, {0x90, 0x48, 0xB8, 1, 2}},
      // conditional jumps in both directions over overlapping code.
      {"overlapping paths", 32, {0x75, 0x02, 0xEB, 0xFC, 0x05, 0x74, 0xFA, 0x00, 0x00, 0xC3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Image image = c.bits == 16 ? maker::ReadCom(c.code) : maker::ReadRaw(c.code, c.bits, 0x100);
    Image flow_image = image;
    flow_image.discovery = maker::Discovery::Flow;
    flow_image.entry = 0x100;
    const Decoder decoder(c.bits);
    const FlowResult flow = maker::FollowFlow(flow_image, decoder);
    ExpectSoundSpans(flow_image, flow, decoder);
    EXPECT_TRUE(IsCode(flow, 0x100));
  }
}

TEST(HostileFlow, RandomBytesInEveryModeGiveSoundSpans) {
  for (const int bits : {16, 32, 64}) {
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
      test_support::XorShift rng(seed * 7919 + static_cast<std::uint64_t>(bits));
      Bytes code(4096);
      for (auto& b : code) b = static_cast<std::uint8_t>(rng());
      Image image = maker::ReadRaw(code, bits, 0x100);
      image.discovery = maker::Discovery::Flow;
      image.segmented = bits == 16;
      image.entry = 0x100;
      for (int i = 0; i < 8; ++i) image.procs.push_back({0x100 + rng() % code.size(), rng() % 64, "", 0});
      const Decoder decoder(bits);
      const FlowResult flow = maker::FollowFlow(image, decoder);
      SCOPED_TRACE("bits " + std::to_string(bits) + " seed " + std::to_string(seed));
      ExpectSoundSpans(image, flow, decoder);
    }
  }
}

// ---------------------------------------------------------------- dispatch

TEST(ReadProgram, RecognisesDosAndWindowsFormats) {
  const MinimalPe pe;
  const Bytes mz = MinimalMz(0x40);
  const Bytes com = {0xC3};
  maker::ReadOptions autodetect;
  EXPECT_EQ(maker::ReadProgram(pe.f, "prog.exe", autodetect).format, "PE32+");
  EXPECT_EQ(maker::ReadProgram(mz, "GAME.EXE", autodetect).format, "MZ");
  EXPECT_EQ(maker::ReadProgram(com, "TOOL.COM", autodetect).format, "COM");
  maker::ReadOptions as_com;
  as_com.format = maker::Format::Com;
  EXPECT_EQ(maker::ReadProgram(mz, "GAME.EXE", as_com).format, "COM");
  maker::ReadOptions as_mz;
  as_mz.format = maker::Format::Mz;
  EXPECT_EQ(maker::ReadProgram(pe.f, "prog.exe", as_mz).format, "MZ");
}

// ---------------------------------------------------------------- end to end

const std::string kBin = SUITE_BIN_DIR;

struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program of the suite with stdin from a file (or /dev/null).
Result RunSuite(const test_support::TempDir& dir, const std::string& program, const std::string& args,
                const std::string& stdin_file = "/dev/null") {
  const std::filesystem::path out = dir.path() / "run.out";
  const std::filesystem::path err = dir.path() / "run.err";
  const std::string cmd = "'" + kBin + "/" + program + "' " + args + " <'" + stdin_file + "' >'" + out.string() +
                          "' 2>'" + err.string() + "'";
  const int rc = std::system(cmd.c_str());
  Result r;
  r.exit_code = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t to = text.find('\n', from);
    if (to == std::string::npos) to = text.size();
    std::string line = text.substr(from, to - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    from = to + 1;
  }
  return lines;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
}

#define SKIP_WITHOUT_MAKELIST()                                                                 \
  do {                                                                                          \
    if (!std::filesystem::exists(kBin + "/makelist")) GTEST_SKIP() << "makelist is not built"; \
  } while (0)

// Makes the listing of the program file and checks what the batch tools
// count on it: call lines and procedure lines.
std::vector<std::string> ListAndCount(const test_support::TempDir& dir, const std::string& program, int calls,
                                      int procs) {
  const Result made = RunSuite(dir, "makelist", "'" + program + "'");
  EXPECT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.err, "");
  dir.Write("prog.lst", made.out);
  const std::string listing = (dir.path() / "prog.lst").string();
  EXPECT_EQ(RunSuite(dir, "hopsum", "'" + listing + "'").out, " " + std::to_string(calls) + " \r\n");
  EXPECT_EQ(RunSuite(dir, "entrysum", "'" + listing + "'").out, " " + std::to_string(procs) + " \r\n");
  const auto lines = Lines(made.out);
  // Addresses ascend, no line twice.
  std::string last;
  for (const auto& l : lines) {
    if (l.size() < 6 || l[0] == ';' || l[0] == ' ') continue;
    const std::string addr = l.substr(0, 6);
    EXPECT_LT(last, addr) << l;
    last = addr;
  }
  return lines;
}

TEST(MakelistDos, ComListingWithItsMessageAsData) {
  SKIP_WITHOUT_MAKELIST();
  NEED_TOOL("nasm");
  const test_support::TempDir dir;
  BuildCom(dir, kComSource);
  std::filesystem::rename(dir.path() / "prog.out", dir.path() / "TOOL.COM");
  const auto lines = ListAndCount(dir, (dir.path() / "TOOL.COM").string(), 3, 3);
  EXPECT_TRUE(HasLine(lines, "000100 E81D00                 call 000120"));
  EXPECT_TRUE(HasLine(lines, "00010A 48656C6C6F2C20776F72+  db 'Hello, world!$'"));
  EXPECT_TRUE(HasLine(lines, "00012C 90                     db 90"));
}

TEST(MakelistDos, MzListingFollowsTheFarCall) {
  SKIP_WITHOUT_MAKELIST();
  NEED_TOOL("nasm");
  const test_support::TempDir dir;
  BuildCom(dir, kMzSource);
  const auto lines = ListAndCount(dir, (dir.path() / "prog.out").string(), 4, 4);
  EXPECT_TRUE(HasLine(lines, "000003 9A00001000             call 000100"));
  EXPECT_TRUE(HasLine(lines, "000100 E80300                 call 000106"));

  // The far call is the second call on the first page: its digit moves the
  // page to the first line of the called procedure.
  dir.Write("keys", std::string("2") + "\x1b");
  const Result shown = RunSuite(dir, "twinpage", "'" + (dir.path() / "prog.lst").string() + "'",
                                (dir.path() / "keys").string());
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  const auto rows = Lines(shown.out);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].substr(0, 6), "000100") << rows[0];
}

TEST(MakelistDos, PeListingNamesImportsAndExports) {
  SKIP_WITHOUT_MAKELIST();
  NEED_TOOL("nasm");
  NEED_TOOL("x86_64-w64-mingw32-ld");
  const test_support::TempDir dir;
  BuildPe64(dir);
  const auto lines = ListAndCount(dir, (dir.path() / "prog.out").string(), 4, 6);
  EXPECT_TRUE(HasLine(lines, "; Addresses are RVAs, relative to the image base 140000000h"));
  EXPECT_TRUE(HasLine(lines, "001015 FF1525400000           call qword ptr [5040h]   ; KERNEL32.dll!ExitProcess"));
  EXPECT_TRUE(HasLine(lines, "; exported_fn ;PROC{"));
  EXPECT_TRUE(HasLine(lines, "00101D 54686973207465787420+  db 'This text lives in the code section', 0"));
}

// ---------------------------------------------------------------- raw code

// Assembles a raw program (nasm -f bin) as prog.bin and lists it with args.
std::vector<std::string> ListRaw(const test_support::TempDir& dir, const std::string& source,
                                 const std::string& args) {
  dir.Write("prog.asm", source);
  if (!::Run(dir.path(), "nasm -f bin -o prog.bin prog.asm")) {
    ADD_FAILURE() << "nasm failed:\n" << Slurp(dir.path() / "cmd.log");
    return {};
  }
  const Result made = RunSuite(dir, "makelist", args + " '" + (dir.path() / "prog.bin").string() + "'");
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return Lines(made.out);
}

// The line of the listing at addr (six digits), or "".
std::string LineAt(const std::vector<std::string>& lines, const std::string& addr) {
  for (const std::string& l : lines) {
    if (l.compare(0, 6, addr) == 0) return l;
  }
  return "";
}

std::string MnemonicOf(const std::string& line) {
  if (line.size() <= 30) return "";
  const std::string text = line.substr(30);
  return text.substr(0, text.find(' '));
}

// The sweep of raw code: code that no path from the entry reaches (behind
// an indirect jump) calls a routine whose first byte a decoding of the
// text before it would swallow (48 69 0D 0A 5E: dec ax; imul cx, [di],
// 5E0Ah). The call's target still has its line, and the call names it.
TEST(MakelistDos, RawSweepGivesACallTargetInsideAnInstructionItsLine) {
  SKIP_WITHOUT_MAKELIST();
  NEED_TOOL("nasm");
  const test_support::TempDir dir;
  const auto lines = ListRaw(dir, R"(bits 16
org 600h
start:
  mov si, table          ; 600
  jmp word [si]          ; 603: the flow ends here
table: dw other          ; 605
other:
  call print             ; 607
  db 'Hi', 13, 10        ; 60A
print:
  pop si                 ; 60E
  lodsb
  ret
)",
                             "--bits 16 --base 600");
  EXPECT_EQ(MnemonicOf(LineAt(lines, "00060E")), "pop") << LineAt(lines, "00060E");
  EXPECT_NE(LineAt(lines, "000607").find("call 00060E"), std::string::npos) << LineAt(lines, "000607");
  for (const std::string& l : lines) {
    if (l.size() > 30 && l[0] != ';' && l.compare(0, 6, "00060B") == 0) {
      EXPECT_EQ(MnemonicOf(l), "db") << "nothing covers the target: " << l;
    }
  }
}

// A print routine that reads its message behind its call (pop si; lodsb
// loop) and goes on behind the message's zero byte: with --flow the caller's
// path ends at the call, the messages are data, and the code behind each
// message is found, for both ways of going back (jmp si; push si, ret).
TEST(MakelistDos, RawFlowEndsThePathAtACallThatReadsItsMessage) {
  SKIP_WITHOUT_MAKELIST();
  NEED_TOOL("nasm");
  for (const char* back : {"jmp si", "push si\n  ret"}) {
    const test_support::TempDir dir;
    const auto lines = ListRaw(dir, std::string(R"(bits 16
org 7C00h
start:
  call print             ; 7C00
  db 'Hello, world', 0   ; 7C03
  call print             ; 7C10
  db 'Bye now', 13, 10, 0 ; 7C13
  int 19h                ; 7C1D
print:                   ; 7C1F
  pop si
.next:
  lodsb
  or al, al
  jz .done
  mov ah, 0Eh
  int 10h
  jmp .next
.done:
  )") + back + "\n",
                               "--bits 16 --base 7C00 --flow");
    EXPECT_TRUE(HasLine(lines, "007C03 48656C6C6F2C20776F72+  db 'Hello, world', 0")) << back;
    EXPECT_TRUE(HasLine(lines, "007C13 427965206E6F770D0A00   db 'Bye now', 0D, 0A, 0")) << back;
    EXPECT_NE(LineAt(lines, "007C10").find("call 007C1F"), std::string::npos) << back << ": " << LineAt(lines, "007C10");
    EXPECT_EQ(MnemonicOf(LineAt(lines, "007C1D")), "int") << back;
    EXPECT_TRUE(HasLine(lines, "; sub_007C1F ;PROC{")) << back;
  }
}

// ---------------------------------------------------------------- 16-bit gaps

// A .COM program that calls its functions only through a table of near
// pointers (mov bx, [si]; call bx), as compiled start-up code calls main:
// two with a prologue one after another, and one without, behind bytes
// that decode to nothing, which only the table leads to.
const char* const kTableComSource = R"(org 100h
start:
  mov si, table          ; 100
.next:
  mov bx, [si]           ; 103
  test bx, bx
  jz .done
  call bx
  add si, 2
  jmp .next
.done:
  mov ax, 4C00h          ; 110
  int 21h
table: dw f1, f2, f3, 0  ; 115
f1:                      ; 11D
  push bp
  mov bp, sp
  mov ax, [bp+4]
  pop bp
  ret
f2:                      ; 125
  push bp
  mov bp, sp
  sub sp, 2
  mov word [bp-2], 7
  mov ax, [bp-2]
  mov sp, bp
  pop bp
  ret
  db 0FFh, 0FFh          ; 137
f3:                      ; 139
  mov ax, 3
  add ax, bx
  ret
)";

TEST(MakelistDos, PrologueFunctionsReachedThroughATableOfNearPointersAreCode) {
  SKIP_WITHOUT_MAKELIST();
  NEED_TOOL("nasm");
  const test_support::TempDir dir;
  BuildCom(dir, kTableComSource);
  std::filesystem::rename(dir.path() / "prog.out", dir.path() / "TABLE.COM");
  const auto lines = ListAndCount(dir, (dir.path() / "TABLE.COM").string(), 1, 4);
  struct Case {
    const char* proc;
    const char* first;  // the first instruction's line
  } cases[] = {
      {"; sub_00011D ;PROC{", "00011D 55                     push bp"},
      {"; sub_000125 ;PROC{", "000125 55                     push bp"},
      {"; sub_000139 ;PROC{", "000139 B80300                 mov  ax, 3h"},
  };
  for (const Case& c : cases) {
    const auto at = std::find(lines.begin(), lines.end(), c.proc);
    ASSERT_NE(at, lines.end()) << c.proc;
    ASSERT_NE(std::next(at), lines.end());
    EXPECT_EQ(*std::next(at), c.first) << c.proc;
  }
  EXPECT_EQ(MnemonicOf(LineAt(lines, "000115")), "db") << "the table is data: " << LineAt(lines, "000115");
  EXPECT_EQ(MnemonicOf(LineAt(lines, "000137")), "db") << LineAt(lines, "000137");
}

// A DOS .COM program compiled from C with bcc: its start-up code calls
// main through a table of near pointers, and its functions follow one
// another with push bp; mov bp, sp. Every function of the program's own
// source (the linker's map says where) begins a procedure.
TEST(MakelistDos, BccProgramsFunctionsBeginProcedures) {
  SKIP_WITHOUT_MAKELIST();
  NEED_TOOL("bcc");
  const test_support::TempDir dir;
  dir.Write("hello.c", R"(int square(x) int x; { return x * x; }
int twice(x) int x; { return x + x; }
int (*ops[2])() = { square, twice };
int apply(i, x) int i, x; { return ops[i](x); }
int main() {
  int i, sum = 0;
  for (i = 0; i < 4; i++) sum += apply(i & 1, i);
  return sum == 99;
}
)");
  if (!::Run(dir.path(), "{ bcc -ansi -Md -o HELLO.COM hello.c -M >hello.map; }")) {
    GTEST_SKIP() << "bcc cannot build a .COM program here: " << Slurp(dir.path() / "cmd.log");
  }
  const Result made = RunSuite(dir, "makelist", "'" + (dir.path() / "HELLO.COM").string() + "'");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const auto lines = Lines(made.out);
  // The map's lines: module, name, segment, address (hex), flags.
  std::istringstream map(Slurp(dir.path() / "hello.map"));
  int functions = 0;
  for (std::string line; std::getline(map, line);) {
    std::istringstream fields(line);
    std::string module, name, segment, address;
    if (!(fields >> module >> name >> segment >> address) || module != "hello" || segment != "0") continue;
    ++functions;
    const std::string addr = address.substr(address.size() - 6);
    std::string upper;
    for (char ch : addr) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const auto at = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.compare(0, 6, upper) == 0; });
    ASSERT_NE(at, lines.end()) << name << " at " << upper;
    ASSERT_NE(at, lines.begin());
    EXPECT_NE(std::prev(at)->find(";PROC{"), std::string::npos) << name << " begins a procedure: " << *at;
    EXPECT_EQ(MnemonicOf(*at), "push") << name << ": " << *at;
  }
  EXPECT_EQ(functions, 4) << "square, twice, apply, main in the map";
}

// A routine that pops its return address into a register that cannot read
// memory in 16-bit code (setjmp's pop cx, stored and jumped back to) comes
// back to the byte after its call: the caller's path goes on there, and
// that byte begins no procedure, as it would behind a print routine's call.
TEST(MakelistDos, ACallOfARoutineThatKeepsItsReturnAddressComesBack) {
  SKIP_WITHOUT_MAKELIST();
  NEED_TOOL("nasm");
  const test_support::TempDir dir;
  BuildCom(dir, R"(org 100h
start:
  mov bx, buf            ; 100
  push bx                ; 103
  call save              ; 104
  inc sp                 ; 107: setjmp came back here
  inc sp
  test ax, ax
  jnz .again
  mov ax, 4C00h
  int 21h
.again:
  ret
save:
  pop cx
  mov bx, sp
  mov bx, [bx]
  mov [bx], cx
  xor ax, ax
  jmp cx
buf: dw 0, 0
)");
  std::filesystem::rename(dir.path() / "prog.out", dir.path() / "SAVE.COM");
  const auto lines = ListAndCount(dir, (dir.path() / "SAVE.COM").string(), 1, 2);
  const auto at =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.compare(0, 6, "000107") == 0; });
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(MnemonicOf(*at), "inc");
  EXPECT_EQ(std::prev(at)->compare(0, 6, "000104"), 0) << "the call's next line: " << *std::prev(at);
}

// A .COM program's own variable at an offset below 400h that is a multiple
// of 4 is no interrupt vector while DS is the program's segment: the
// address of code written there (a pointer into f) begins no procedure.
TEST(MakelistDos, AWordWrittenIntoTheProgramsOwnDataIsNoVector) {
  SKIP_WITHOUT_MAKELIST();
  NEED_TOOL("nasm");
  const test_support::TempDir dir;
  BuildCom(dir, R"(org 100h
start:
  mov word [var], inner  ; 100: var is at 118h
  call f
  mov ax, 4C00h
  int 21h
f:
  mov ax, 1
inner:
  add ax, 2              ; 111
  ret
align 4
var: dw 0
)");
  std::filesystem::rename(dir.path() / "prog.out", dir.path() / "VAR.COM");
  const auto lines = ListAndCount(dir, (dir.path() / "VAR.COM").string(), 1, 2);
  const auto at =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.compare(0, 6, "000111") == 0; });
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(std::prev(at)->compare(0, 6, "00010E"), 0) << "inside f: " << *std::prev(at);
}

// An epilogue that nothing reaches (bcc leaves one behind the returns of a
// function with a switch) reads as code behind the function's last return,
// but it is that function's end: its pops begin no procedure.
TEST(MakelistDos, AnEpilogueThatNothingReachesBeginsNoProcedure) {
  SKIP_WITHOUT_MAKELIST();
  NEED_TOOL("nasm");
  const test_support::TempDir dir;
  BuildCom(dir, R"(org 100h
start:
  call f
  mov ax, 4C00h
  int 21h
f:
  push bp
  mov bp, sp
  push si
  mov ax, [bp+4]
  test ax, ax
  jz .zero
  mov ax, 1
  pop si
  pop bp
  ret
.zero:
  xor ax, ax
  pop si
  pop bp
  ret                    ; 11D
  pop si                 ; 11E: reached by nothing
  pop bp
  ret
)");
  std::filesystem::rename(dir.path() / "prog.out", dir.path() / "EPI.COM");
  const auto lines = ListAndCount(dir, (dir.path() / "EPI.COM").string(), 1, 2);
  const auto at =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.compare(0, 6, "00011E") == 0; });
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(MnemonicOf(*at), "pop") << *at;
  EXPECT_EQ(std::prev(at)->compare(0, 6, "00011D"), 0) << "no procedure line: " << *std::prev(at);
}

// Hand-written library code lets exit() run on into _exit() behind it:
// once the stack is back as it was at exit()'s start, the code opens again
// as exit() opened (mov bx, sp and a read of the argument), so _exit()
// begins a procedure though nothing calls it. The same opening where
// something is still pushed is no function's start.
TEST(MakelistDos, AFunctionThatTheOneBeforeRunsIntoBeginsAProcedure) {
  SKIP_WITHOUT_MAKELIST();
  NEED_TOOL("nasm");
  const test_support::TempDir dir;
  BuildCom(dir, R"(org 100h
start:
  mov ax, 1              ; 100
  push ax                ; 103
  call twice             ; 104
  push ax                ; 107
  call exit              ; 108
twice:
  mov bx, sp             ; 10B
  mov ax, [bx+2]         ; 10D
  push ax                ; 110
  mov bx, sp             ; 111: a word is still pushed
  add ax, [bx+4]         ; 113
  pop cx                 ; 116
  ret                    ; 117
exit:
  mov bx, sp             ; 118
  push word [bx+2]       ; 11A
  mov bx, [cleanup]      ; 11D
  test bx, bx            ; 121
  jz .none               ; 123
  call bx                ; 125
.none:
  inc sp                 ; 127
  inc sp                 ; 128
raw_exit:
  mov bx, sp             ; 129
  mov ax, [bx+2]         ; 12B
  mov ah, 4Ch            ; 12E
  int 21h                ; 130
cleanup: dw 0
)");
  std::filesystem::rename(dir.path() / "prog.out", dir.path() / "EXIT.COM");
  const auto lines = ListAndCount(dir, (dir.path() / "EXIT.COM").string(), 3, 4);
  const auto proc_before = [&](const std::string& addr) {
    const auto at = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.compare(0, 6, addr) == 0; });
    return at != lines.end() && at != lines.begin() && std::prev(at)->find(";PROC{") != std::string::npos;
  };
  EXPECT_TRUE(proc_before("000129")) << "_exit, reached by running on from exit";
  EXPECT_FALSE(proc_before("000111")) << "a word is pushed there: inside twice";
  EXPECT_TRUE(proc_before("000118"));
}

// Real-mode code inside 32-bit boot code (an ELF image linked below 64
// KiB): the 16-bit far jump into the BIOS (EA F0 FF 00 F0) read as a 32-bit
// one takes the next function's push ebp; mov ebp, sp as its selector
// (8955h, which no flat program's descriptor table holds), so the path
// ends before it and the function behind its 16-bit form is tried; and a
// far call through memory, as such code calls a BIOS service, reads as
// code there.
TEST(MakelistDos, TheFunctionBehindARealModeFarJumpInBootCodeBeginsAProcedure) {
  SKIP_WITHOUT_MAKELIST();
  NEED_TOOL("nasm");
  NEED_TOOL("ld");
  if (std::system("ld -V 2>/dev/null | grep -q elf_i386") != 0) GTEST_SKIP() << "ld cannot link 32-bit programs here";
  const test_support::TempDir dir;
  Build(dir, "prog", R"(bits 32
global _start
section .text
_start:
  call bios_exit
  hlt
bios_exit:
  mov eax, [to_real]     ; into real mode
  call eax
  int 18h                ; 16-bit code from here on
  db 0EAh
  dw 0FFF0h, 0F000h      ; jmp 0F000h:0FFF0h
pxe_call:                ; nothing here calls it
  push ebp
  mov ebp, esp
  push ebx
  mov ebx, esp
  call far [ebx+6]
  pop ebx
  pop ebp
  ret
to_real: dd 0
)",
        "nasm -f elf32 -o prog.o prog.asm && ld -m elf_i386 -Ttext=0x9000 -o prog.out prog.o && strip -s prog.out");
  const Result made = RunSuite(dir, "makelist", "'" + (dir.path() / "prog.out").string() + "'");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const auto lines = Lines(made.out);
  const auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.size() > 30 && l.compare(30, 8, "push ebp") == 0;
  });
  ASSERT_NE(at, lines.end()) << made.out;
  EXPECT_NE(std::prev(at)->find(";PROC{"), std::string::npos) << *at;
  EXPECT_TRUE(HasLine(lines, "00900F EAF0FF00F0             db EA, F0, FF, 00, F0")) << made.out;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("call far fword ptr [ebx+6h]") != std::string::npos;
  })) << made.out;
}

TEST(MakelistDos, BadHeadersFailWithOneLine) {
  SKIP_WITHOUT_MAKELIST();
  const test_support::TempDir dir;
  Bytes mz = MinimalMz(0x40);
  mz[4] = 0;  // an image of no pages
  MinimalPe pe;
  pe.Put16(MinimalPe::kCoff + 2, 60);  // section table outside the file
  const std::string cases[][2] = {
      {std::string(mz.begin(), mz.end()), "no pages"},
      {std::string(pe.f.begin(), pe.f.end()), "section table outside the file"},
      {std::string(), "empty"},
  };
  for (const auto& c : cases) {
    const std::string file = dir.Write("BAD.COM", c[0]);
    const Result r = RunSuite(dir, "makelist", "'" + file + "'");
    EXPECT_EQ(r.exit_code, 1) << c[1];
    EXPECT_EQ(r.out, "") << c[1];
    EXPECT_NE(r.err.find(c[1]), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace
