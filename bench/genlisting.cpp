// genlisting: writes a realistic disassembly listing, for the shipped
// examples and for the benchmarks.
//
// The listing is made of procedures. Each one may begin with a blank line,
// comment lines and a cross-reference comment ("; XREF from ..."), then its
// ";PROC{" marker (on a line of its own, or behind the text of the first
// instruction), then instructions: address in columns 1-6, the bytes as
// hexadecimal pairs up to the instruction text, mnemonic, operands and an
// occasional comment. Between procedures come alignment fillers
// ("db 90" lines) and now and then a block of data. Calls go forward and
// backward to the first instruction of real procedures.
//
// Two passes make forward calls possible without holding the listing in
// memory: the first pass produces every procedure without writing it and
// records where each one starts; the second pass produces the same text
// again (each procedure draws from its own random stream) and writes it,
// now resolving call targets through the recorded addresses. The choice of
// a target never changes the length of a line or the addresses, so both
// passes agree.
//
// Calls go to a pool of every k-th procedure, k chosen so that the pool
// holds at most --max-targets procedures: a large listing then keeps to a
// number of distinct call targets that a fixed table of 16384 entries
// holds, as a real program's listing would.
//
// Normal layout: bytes in columns 8-30, mnemonic at 31, operand at 36.
// Wide layout: bytes in columns 8-35, mnemonic at 36, operand at 43; call
// targets are written with six or eight hexadecimal digits.
//
// A report of key=value lines (--report) names the places the benchmarks
// need: an address near the end, the target of the first call, the line of
// a unique search text, the end of a run of lines without a marker, and
// the counts a correct batch tool must print.
//
// The shipped examples are made with
//   genlisting --size 100K --seed 3 --output examples/demo.lst
//   genlisting --wide --size 48K --seed 3 --output examples/demo-wide.lst
// Listings larger than about 450 MB need more addresses than six
// hexadecimal digits hold; their addresses wrap around (with a warning).

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

constexpr std::string_view kVersion = "genlisting 1";

constexpr std::string_view kUsage =
    "usage: genlisting [options]\n"
    "  --layout normal|wide  column layout (default normal); --wide is short\n"
    "                        for --layout wide\n"
    "  --size N[K|M|G]       approximate size in bytes (default 1M)\n"
    "  --seed N              random seed (default 1)\n"
    "  --output FILE         write to FILE instead of standard output\n"
    "  --report FILE         write key=value facts about the listing to FILE\n"
    "                        (\"-\" for standard error)\n"
    "  --needle TEXT         put TEXT on one comment line near the end\n"
    "  --plain-run N         make one procedure near the start N lines long\n"
    "                        after its marker, with no other marker among them\n"
    "  --max-targets N       at most about N distinct call targets\n"
    "                        (default 12000, 0 for no limit)\n"
    "  --version             print the generator's version\n";

// Highest address the six-digit address field can hold, with a little room.
constexpr std::uint32_t kAddressLimit = 0xFFFF00;
constexpr std::uint32_t kStartAddress = 0x000100;

struct Options {
  bool wide = false;
  std::uint64_t size = 1u << 20;
  std::uint64_t seed = 1;
  std::string output;
  std::string report;
  std::string needle;
  std::uint64_t plain_run = 0;
  std::uint64_t max_targets = 12000;
};

// splitmix64: small, fast and good enough for test data.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n); n > 0.
  std::uint32_t Below(std::uint32_t n) {
    return static_cast<std::uint32_t>(((Next() >> 32) * n) >> 32);
  }
  // Uniform in [lo, hi].
  std::uint32_t Range(std::uint32_t lo, std::uint32_t hi) {
    return lo + Below(hi - lo + 1);
  }
  // True with probability per_mille / 1000.
  bool Chance(std::uint32_t per_mille) { return Below(1000) < per_mille; }
  // A fraction in [0, 1) with 32 bits, for choices resolved later.
  std::uint32_t Fraction() { return static_cast<std::uint32_t>(Next() >> 32); }
  template <typename T, std::size_t N>
  const T& Pick(const std::array<T, N>& items) {
    return items[Below(static_cast<std::uint32_t>(N))];
  }

 private:
  std::uint64_t state_;
};

std::uint64_t MixSeed(std::uint64_t seed, std::uint64_t index) {
  Rng r(seed * 0xD1B54A32D192ED03ull + index);
  r.Next();
  return r.Next();
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendHex(std::string& s, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) s.push_back(kHexDigits[(v >> (4 * i)) & 0xF]);
}

// An immediate or displacement in the disassembler's style: "0Ah", "1234h".
void AppendImm(std::string& s, std::uint32_t v, int digits) {
  std::size_t start = s.size();
  AppendHex(s, v, digits);
  if (s[start] > '9') s.insert(s.begin() + static_cast<std::ptrdiff_t>(start), '0');
  s.push_back('h');
}

void AppendDec(std::string& s, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, res.ptr);
}

void PadTo(std::string& s, std::size_t column) {
  // Pads with spaces so that the next character lands in `column` (1-based);
  // a line already at or past it gets one separating space.
  if (s.size() + 1 < column)
    s.append(column - 1 - s.size(), ' ');
  else
    s.push_back(' ');
}

// Where the lines go: a file, or nowhere (the first pass only counts).
class Sink {
 public:
  explicit Sink(std::FILE* file) : file_(file) {
    if (file_) buf_.reserve(kFlushAt + 4096);
  }
  ~Sink() { Flush(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void Line(std::string_view text) {
    ++lines_;
    if (!file_) {
      counted_ += text.size() + 2;
      return;
    }
    buf_.append(text);
    buf_.append("\r\n");
    if (buf_.size() >= kFlushAt) Flush();
  }
  void Flush() {
    if (!file_ || buf_.empty()) return;
    if (std::fwrite(buf_.data(), 1, buf_.size(), file_) != buf_.size()) failed_ = true;
    counted_ += buf_.size();
    buf_.clear();
  }
  std::uint64_t Bytes() const { return counted_ + buf_.size(); }
  std::uint64_t Lines() const { return lines_; }
  bool Failed() const { return failed_; }

 private:
  static constexpr std::size_t kFlushAt = 1u << 20;
  std::FILE* file_;
  std::string buf_;
  std::uint64_t counted_ = 0;
  std::uint64_t lines_ = 0;
  bool failed_ = false;
};

// Facts gathered while writing, for the report.
struct Facts {
  std::uint64_t call_lines = 0;      // "call" at the layout's call column
  std::uint64_t numbered_calls = 0;  // of them, with a hexadecimal target
  std::uint64_t proc_lines = 0;
  std::uint64_t filler_lines = 0;
  std::uint64_t longest_filler_run = 0;
  std::uint64_t long_lines = 0;  // more than 200 characters
  std::uint64_t xref_lines = 0;
  std::uint64_t procs = 0;
  std::unordered_set<std::int32_t> target_values;
  std::uint32_t first_call_target = 0;
  std::uint64_t first_call_line = 0;
  std::uint64_t first_call_target_line = 0;
  std::uint64_t needle_line = 0;
  std::uint64_t run_marker_line = 0;
  std::uint64_t run_last_line = 0;
  std::uint32_t run_last_address = 0;
  bool addresses_wrapped = false;
  // Recent lines with an address: (line number, address).
  std::deque<std::pair<std::uint64_t, std::uint32_t>> recent;
};

// Value of a call target the way a distinct-target count compares them:
// 8000-FFFF is a 16-bit negative number, the rest a 32-bit one.
std::int32_t TargetValue(std::uint32_t v) {
  if (v >= 0x8000 && v <= 0xFFFF) return static_cast<std::int32_t>(v) - 65536;
  return static_cast<std::int32_t>(v);
}

constexpr std::array<std::string_view, 8> kReg16 = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
constexpr std::array<std::string_view, 8> kReg32 = {"eax", "ecx", "edx", "ebx",
                                                    "esp", "ebp", "esi", "edi"};
constexpr std::array<std::string_view, 8> kReg8 = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
constexpr std::array<std::string_view, 8> kAlu = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
constexpr std::array<std::string_view, 12> kJcc = {"jz", "jnz", "jc", "jnc", "ja", "jbe",
                                                   "jl", "jge", "jle", "jg", "js", "jns"};
constexpr std::array<std::string_view, 6> kShift = {"shl", "shr", "sar", "rol", "ror", "rcl"};
constexpr std::array<std::string_view, 10> kMemBase = {"[bx]",    "[si]",    "[di]",    "[bx+si]", "[bx+di]",
                                                       "[bp+si]", "[bp+di]", "[bp-02]", "[bp+04]", "[bp+06]"};
constexpr std::array<std::string_view, 10> kMemBase32 = {
    "[ebx]", "[esi]", "[edi]", "[ebx+esi]", "[ebx+edi]", "[ebp+esi]", "[ebp+edi]",
    "[ebp-04]", "[ebp+08]", "[ebp+0Ch]"};
// Instructions without operands and their bytes (one, or a prefix and one).
struct PlainInsn {
  std::string_view text;
  std::uint8_t bytes[2];
  std::uint8_t size;
};
constexpr std::array<PlainInsn, 14> kPlain = {{{"cld", {0xFC, 0}, 1},
                                               {"cli", {0xFA, 0}, 1},
                                               {"sti", {0xFB, 0}, 1},
                                               {"cbw", {0x98, 0}, 1},
                                               {"cwd", {0x99, 0}, 1},
                                               {"nop", {0x90, 0}, 1},
                                               {"lodsb", {0xAC, 0}, 1},
                                               {"stosb", {0xAA, 0}, 1},
                                               {"rep movsb", {0xF3, 0xA4}, 2},
                                               {"rep movsw", {0xF3, 0xA5}, 2},
                                               {"repne scasb", {0xF2, 0xAE}, 2},
                                               {"pushf", {0x9C, 0}, 1},
                                               {"popf", {0x9D, 0}, 1},
                                               {"lahf", {0x9F, 0}, 1}}};
constexpr std::array<std::string_view, 40> kWords = {
    "disk", "error", "reading", "drive", "sector", "file", "not", "found", "press", "any",
    "key", "to", "continue", "memory", "allocation", "failed", "insufficient", "buffer",
    "the", "of", "invalid", "parameter", "device", "printer", "out", "paper", "write",
    "protect", "abort", "retry", "ignore", "fail", "copyright", "version", "all", "rights",
    "reserved", "program", "terminated", "normally"};
constexpr std::array<std::string_view, 24> kRemarks = {
    "save caller's registers",  "point ds at the data segment", "get the next character",
    "end of string?",           "advance to the next entry",    "restore registers",
    "return code in al",        "dos: print string",            "dos: open file",
    "dos: read from handle",    "dos: close handle",            "bios: read key",
    "bios: set video mode",     "scale by 16",                  "clear the counter",
    "loop until cx is zero",    "check the carry flag",         "fetch the table pointer",
    "convert to upper case",    "skip leading blanks",          "length of the buffer",
    "set up the stack frame",   "far return to the caller",     "handle the error case"};
constexpr std::array<std::string_view, 4> kRules = {
    "; ----------------------------------------------------------------------",
    "; ======================================================================",
    ";", "; ......................................................................"};
constexpr std::array<std::string_view, 3> kProcKinds = {"", " near", " far"};
// Fixed far targets in the wide layout: entry points outside the program.
constexpr std::array<std::uint32_t, 6> kExternals = {0x0040006C, 0xF000FF53, 0xF000E05B,
                                                     0xFFFFFFF0, 0x7FFF0010, 0xC0001000};

class Generator {
 public:
  Generator(const Options& opt, std::uint32_t remark_rate)
      : opt_(opt), remark_rate_(remark_rate) {
    text_col_ = opt.wide ? 36 : 31;
    operand_col_ = opt.wide ? 43 : 36;
    max_bytes_ = opt.wide ? 14 : 11;
    remark_col_ = text_col_ + 26;
    regs_ = opt.wide ? &kReg32 : &kReg16;
  }

  // First pass: produces procedures without writing them until the size is
  // reached, recording each procedure's first address. Returns the final
  // address, which tells whether the addresses stayed within six digits.
  std::uint32_t Plan() {
    Sink sink(nullptr);
    sink_ = &sink;
    writing_ = false;
    proc_addr_.clear();
    addr_ = kStartAddress;
    std::uint64_t i = 0;
    while (sink.Bytes() < opt_.size || i < MinProcs()) {
      Procedure(i++);
      if (addr_ > kAddressLimit && !overflow_allowed_) break;
    }
    sink_ = nullptr;
    return addr_;
  }

  void AllowOverflow() { overflow_allowed_ = true; }

  // Second pass: writes the planned procedures.
  bool Write(std::FILE* out) {
    Sink sink(out);
    sink_ = &sink;
    writing_ = true;
    procs_ = proc_addr_.size();
    stride_ = 1;
    if (opt_.max_targets > 0 && procs_ > opt_.max_targets)
      stride_ = (procs_ + opt_.max_targets - 1) / opt_.max_targets;
    pool_ = (procs_ + stride_ - 1) / stride_;
    addr_ = kStartAddress;
    for (std::uint64_t i = 0; i < procs_; ++i) Procedure(i);
    sink.Flush();
    out_bytes_ = sink.Bytes();
    lines_ = sink.Lines();
    sink_ = nullptr;
    return !sink.Failed();
  }

  void Report(std::FILE* f) const {
    auto kv = [f](const char* k, std::uint64_t v) { std::fprintf(f, "%s=%llu\n", k, static_cast<unsigned long long>(v)); };
    auto kx = [f](const char* k, std::uint32_t v) { std::fprintf(f, "%s=%06X\n", k, v & 0xFFFFFF); };
    std::fprintf(f, "version=%.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    std::fprintf(f, "layout=%s\n", opt_.wide ? "wide" : "normal");
    kv("seed", opt_.seed);
    kv("bytes", out_bytes_);
    kv("lines", lines_);
    kv("procs", facts_.procs);
    kv("proc_lines", facts_.proc_lines);
    kv("call_lines", facts_.call_lines);
    kv("numbered_calls", facts_.numbered_calls);
    kv("distinct_targets", facts_.target_values.size());
    kv("xref_lines", facts_.xref_lines);
    kv("filler_lines", facts_.filler_lines);
    kv("longest_filler_run", facts_.longest_filler_run);
    kv("long_lines", facts_.long_lines);
    kx("first_call_target", facts_.first_call_target);
    kv("first_call_line", facts_.first_call_line);
    kv("first_call_target_line", facts_.first_call_target_line);
    // An address whose line has at least 30 lines after it.
    std::pair<std::uint64_t, std::uint32_t> end{0, 0};
    for (const auto& r : facts_.recent)
      if (r.first + 30 <= lines_) end = r;
    if (end.first == 0 && !facts_.recent.empty()) end = facts_.recent.front();
    kx("end_address", end.second);
    kv("end_address_line", end.first);
    if (!opt_.needle.empty()) {
      std::fprintf(f, "needle=%s\n", opt_.needle.c_str());
      kv("needle_line", facts_.needle_line);
    }
    if (opt_.plain_run > 0) {
      kv("run_lines", opt_.plain_run);
      kv("run_marker_line", facts_.run_marker_line);
      kv("run_last_line", facts_.run_last_line);
      kx("run_last_address", facts_.run_last_address);
    }
    kx("last_address", addr_ & 0xFFFFFF);
    kv("addresses_wrapped", facts_.addresses_wrapped ? 1 : 0);
  }


 private:
  // The procedure that holds the plain run, when one is asked for.
  static constexpr std::uint64_t kRunProc = 8;

  std::uint64_t MinProcs() const { return opt_.plain_run > 0 ? kRunProc + 9 : 3; }

  // ---- lines ----

  void Emit(std::string_view text) {
    if (writing_ && text.size() > 200) ++facts_.long_lines;
    sink_->Line(text);
  }

  void NoteAddressed() {
    if (!writing_) return;
    facts_.recent.emplace_back(sink_->Lines() + 1, addr_ & 0xFFFFFF);
    if (facts_.recent.size() > 64) facts_.recent.pop_front();
  }

  // Starts an instruction line: address, a space and the bytes.
  void StartLine(const std::uint8_t* bytes, std::size_t n) {
    line_.clear();
    if (addr_ > 0xFFFFFF && writing_) facts_.addresses_wrapped = true;
    AppendHex(line_, addr_ & 0xFFFFFF, 6);
    line_.push_back(' ');
    for (std::size_t i = 0; i < n && i < max_bytes_; ++i) AppendHex(line_, bytes[i], 2);
    PadTo(line_, text_col_);
  }

  // Writes an instruction of n bytes: mnemonic, operand (may be empty), and
  // sometimes a remark. Advances the address.
  void Insn(const std::uint8_t* bytes, std::size_t n, std::string_view mnemonic,
            std::string_view operand, bool allow_remark = true) {
    StartLine(bytes, n);
    line_.append(mnemonic);
    if (!operand.empty()) {
      PadTo(line_, operand_col_);
      line_.append(operand);
    }
    if (allow_remark && rng_.Chance(remark_rate_)) {
      PadTo(line_, remark_col_);
      line_.append("; ");
      line_.append(rng_.Pick(kRemarks));
    }
    MaybeTrailingSpaces();
    NoteAddressed();
    Emit(line_);
    addr_ += static_cast<std::uint32_t>(n);
  }

  void MaybeTrailingSpaces() {
    if (rng_.Chance(30)) line_.append(rng_.Range(1, 6), ' ');
  }

  void Comment(std::string_view text) {
    line_.assign(text);
    Emit(line_);
  }

  void Filler() {
    line_.clear();
    AppendHex(line_, addr_ & 0xFFFFFF, 6);
    line_.append(" 90");
    PadTo(line_, text_col_);
    line_.append("db 90");
    NoteAddressed();
    Emit(line_);
    addr_ += 1;
    if (writing_) ++facts_.filler_lines;
  }

  void FillerRun(std::uint32_t n) {
    for (std::uint32_t k = 0; k < n; ++k) Filler();
    if (writing_) facts_.longest_filler_run = std::max<std::uint64_t>(facts_.longest_filler_run, n);
  }

  // ---- call targets ----

  // The procedure a call goes to, chosen from the pool of callable
  // procedures (every stride-th one), near the caller or anywhere.
  std::uint32_t TargetAddress(std::uint64_t caller, bool near, std::uint32_t frac) {
    if (!writing_) return 0;
    std::uint64_t k;
    if (near) {
      // frac picks one of the 8 pool members around the caller.
      std::int64_t here = static_cast<std::int64_t>(caller / stride_);
      std::int64_t d = static_cast<std::int64_t>(frac % 8) - 4;
      if (d >= 0) ++d;
      std::int64_t t = std::clamp<std::int64_t>(here + d, 0, static_cast<std::int64_t>(pool_) - 1);
      k = static_cast<std::uint64_t>(t);
    } else {
      k = (static_cast<std::uint64_t>(frac) * pool_) >> 32;
    }
    return proc_addr_[std::min<std::uint64_t>(k * stride_, procs_ - 1)];
  }

  std::uint32_t ProcAddress(std::uint64_t index) const {
    if (!writing_) return 0;
    return proc_addr_[std::min<std::uint64_t>(index, procs_ - 1)];
  }

  // A call to a hexadecimal target. In the wide layout some targets are
  // written with eight digits.
  void CallTo(std::uint32_t target, bool eight_digits, bool remark) {
    std::uint32_t rel = (target - (addr_ + 3)) & 0xFFFF;
    std::uint8_t b[5] = {0xE8, static_cast<std::uint8_t>(rel), static_cast<std::uint8_t>(rel >> 8), 0, 0};
    std::size_t n = 3;
    if (opt_.wide) {
      rel = target - (addr_ + 5);
      b[1] = static_cast<std::uint8_t>(rel);
      b[2] = static_cast<std::uint8_t>(rel >> 8);
      b[3] = static_cast<std::uint8_t>(rel >> 16);
      b[4] = static_cast<std::uint8_t>(rel >> 24);
      n = 5;
    }
    operand_.clear();
    AppendHex(operand_, target, eight_digits ? 8 : 6);
    if (writing_) {
      ++facts_.call_lines;
      ++facts_.numbered_calls;
      facts_.target_values.insert(TargetValue(target));
      if (facts_.first_call_line == 0) {
        facts_.first_call_line = sink_->Lines() + 1;
        facts_.first_call_target = target;
      }
    }
    Insn(b, n, "call", operand_, remark);
  }

  void Call(std::uint64_t caller) {
    bool near = rng_.Chance(550);
    std::uint32_t frac = rng_.Fraction();
    bool eight = opt_.wide && rng_.Chance(200);
    bool external = opt_.wide && rng_.Chance(10);
    std::uint32_t target = TargetAddress(caller, near, frac);
    if (external) {
      target = kExternals[frac % kExternals.size()];
      eight = true;
    }
    CallTo(target, eight, true);
  }

  void IndirectCall() {
    if (writing_) ++facts_.call_lines;
    std::uint32_t r = rng_.Below(8);
    if (rng_.Chance(500)) {
      std::uint8_t b[2] = {0xFF, static_cast<std::uint8_t>(0xD0 + r)};
      Insn(b, 2, "call", (*regs_)[r == 4 ? 3 : r]);
    } else {
      std::uint32_t disp = rng_.Below(32) * 2;
      std::uint8_t b[3] = {0xFF, 0x57, static_cast<std::uint8_t>(disp)};
      operand_.assign(opt_.wide ? "dword ptr [ebx+" : "word ptr [bx+");
      AppendHex(operand_, disp, 2);
      operand_.push_back(']');
      Insn(b, 3, "call", operand_);
    }
  }

  // ---- instructions ----

  void Jump(bool conditional) {
    std::int32_t rel = static_cast<std::int32_t>(rng_.Below(120)) - 40;
    std::uint32_t len = conditional ? 2 : 3;
    std::uint32_t target = addr_ + len + static_cast<std::uint32_t>(rel);
    operand_.clear();
    AppendHex(operand_, target & 0xFFFFFF, 6);
    if (conditional) {
      std::uint32_t c = rng_.Below(kJcc.size());
      std::uint8_t b[2] = {static_cast<std::uint8_t>(0x74 + c % 12), static_cast<std::uint8_t>(rel)};
      Insn(b, 2, kJcc[c], operand_);
    } else {
      std::uint8_t b[3] = {0xE9, static_cast<std::uint8_t>(rel), static_cast<std::uint8_t>(rel >> 8)};
      Insn(b, 3, "jmp", operand_);
    }
  }

  void PushPop() {
    std::uint32_t r = rng_.Below(8);
    bool push = rng_.Chance(500);
    std::uint8_t b[1] = {static_cast<std::uint8_t>((push ? 0x50 : 0x58) + r)};
    Insn(b, 1, push ? "push" : "pop", (*regs_)[r]);
  }

  void Mov() {
    std::uint32_t kind = rng_.Below(6);
    std::uint32_t r = rng_.Below(8), s = rng_.Below(8);
    operand_.clear();
    switch (kind) {
      case 0: {  // reg, reg
        std::uint8_t b[2] = {0x8B, static_cast<std::uint8_t>(0xC0 + r * 8 + s)};
        operand_.append((*regs_)[r]).append(",").append((*regs_)[s]);
        Insn(b, 2, "mov", operand_);
        break;
      }
      case 1: {  // reg, imm
        std::uint32_t v = rng_.Below(0x10000);
        std::uint8_t b[3] = {static_cast<std::uint8_t>(0xB8 + r), static_cast<std::uint8_t>(v),
                             static_cast<std::uint8_t>(v >> 8)};
        operand_.append((*regs_)[r]).append(",");
        AppendImm(operand_, v, 4);
        Insn(b, 3, "mov", operand_);
        break;
      }
      case 2: {  // reg8, imm8
        std::uint32_t v = rng_.Below(0x100);
        std::uint8_t b[2] = {static_cast<std::uint8_t>(0xB0 + r), static_cast<std::uint8_t>(v)};
        operand_.append(kReg8[r]).append(",");
        AppendImm(operand_, v, 2);
        Insn(b, 2, "mov", operand_);
        break;
      }
      case 3: {  // reg, [mem]
        std::uint8_t b[3] = {0x8B, static_cast<std::uint8_t>(0x46 + r * 8), static_cast<std::uint8_t>(s * 2)};
        operand_.append((*regs_)[r]).append(",").append(Mem());
        Insn(b, 3, "mov", operand_);
        break;
      }
      case 4: {  // [mem], reg
        std::uint8_t b[3] = {0x89, static_cast<std::uint8_t>(0x46 + r * 8), static_cast<std::uint8_t>(s * 2)};
        operand_.append(Mem()).append(",").append((*regs_)[r]);
        Insn(b, 3, "mov", operand_);
        break;
      }
      default: {  // reg, ds:[abs]
        std::uint32_t v = rng_.Below(0x10000);
        std::uint8_t b[4] = {0x8B, static_cast<std::uint8_t>(0x06 + r * 8), static_cast<std::uint8_t>(v),
                             static_cast<std::uint8_t>(v >> 8)};
        operand_.append((*regs_)[r]).append(",ds:[");
        AppendImm(operand_, v, 4);
        operand_.push_back(']');
        Insn(b, 4, "mov", operand_);
        break;
      }
    }
  }

  std::string_view Mem() { return opt_.wide ? rng_.Pick(kMemBase32) : rng_.Pick(kMemBase); }

  void Alu() {
    std::uint32_t op = rng_.Below(8), r = rng_.Below(8), s = rng_.Below(8);
    operand_.clear();
    if (rng_.Chance(500)) {
      std::uint8_t b[2] = {static_cast<std::uint8_t>(0x03 + op * 8), static_cast<std::uint8_t>(0xC0 + r * 8 + s)};
      operand_.append((*regs_)[r]).append(",").append((*regs_)[s]);
      Insn(b, 2, kAlu[op], operand_);
    } else {
      std::uint32_t v = rng_.Below(0x80);
      std::uint8_t b[3] = {0x83, static_cast<std::uint8_t>(0xC0 + op * 8 + r), static_cast<std::uint8_t>(v)};
      operand_.append((*regs_)[r]).append(",");
      AppendImm(operand_, v, 2);
      Insn(b, 3, kAlu[op], operand_);
    }
  }

  void Misc() {
    std::uint32_t kind = rng_.Below(8);
    std::uint32_t r = rng_.Below(8);
    operand_.clear();
    switch (kind) {
      case 0: {
        std::uint8_t b[1] = {static_cast<std::uint8_t>(0x40 + r)};
        Insn(b, 1, "inc", (*regs_)[r]);
        break;
      }
      case 1: {
        std::uint8_t b[1] = {static_cast<std::uint8_t>(0x48 + r)};
        Insn(b, 1, "dec", (*regs_)[r]);
        break;
      }
      case 2: {
        std::uint8_t b[2] = {0x85, static_cast<std::uint8_t>(0xC0 + r * 9)};
        operand_.append((*regs_)[r]).append(",").append((*regs_)[r]);
        Insn(b, 2, "test", operand_);
        break;
      }
      case 3: {
        std::uint32_t n = rng_.Range(1, 4);
        std::uint8_t b[3] = {0xC1, static_cast<std::uint8_t>(0xE0 + r), static_cast<std::uint8_t>(n)};
        operand_.append((*regs_)[r]).append(",");
        AppendDec(operand_, n);
        Insn(b, 3, rng_.Pick(kShift), operand_);
        break;
      }
      case 4: {
        std::uint8_t b[3] = {0x8D, static_cast<std::uint8_t>(0x46 + r * 8), static_cast<std::uint8_t>(rng_.Below(64))};
        operand_.append((*regs_)[r]).append(",").append(Mem());
        Insn(b, 3, "lea", operand_);
        break;
      }
      case 5: {
        std::uint8_t b[1] = {static_cast<std::uint8_t>(0x90 + (r | 1))};
        operand_.append((*regs_)[0]).append(",").append((*regs_)[r | 1]);
        Insn(b, 1, "xchg", operand_);
        break;
      }
      case 6: {
        std::uint8_t b[1] = {static_cast<std::uint8_t>(rng_.Chance(500) ? 0xEE : 0xEC)};
        Insn(b, 1, b[0] == 0xEE ? "out" : "in", b[0] == 0xEE ? "dx,al" : "al,dx");
        break;
      }
      default: {
        const PlainInsn& p = rng_.Pick(kPlain);
        Insn(p.bytes, p.size, p.text, "");
        break;
      }
    }
  }

  void Interrupt() {
    static constexpr std::array<std::uint8_t, 5> kInts = {0x21, 0x21, 0x10, 0x16, 0x13};
    std::uint8_t v = rng_.Pick(kInts);
    std::uint8_t b[2] = {0xCD, v};
    operand_.clear();
    AppendImm(operand_, v, 2);
    Insn(b, 2, "int", operand_);
  }

  // Text of about `len` characters from the word list, lower case.
  void Words(std::string& s, std::size_t len) {
    std::size_t start = s.size();
    while (s.size() - start < len) {
      if (s.size() > start) s.push_back(' ');
      s.append(rng_.Pick(kWords));
    }
  }

  // A data line: a string with its terminator. Long ones are a few hundred
  // characters.
  void Data(bool long_one) {
    text_.clear();
    Words(text_, long_one ? rng_.Range(200, 420) : rng_.Range(6, 40));
    if (rng_.Chance(300)) text_[0] = static_cast<char>(text_[0] - 'a' + 'A');
    std::uint32_t tail = rng_.Below(3);  // 0: ,0  1: ,'$'  2: ,0Dh,0Ah,'$'
    std::size_t n = text_.size() + (tail == 2 ? 3 : 1);
    bytes_.assign(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(std::min(text_.size(), max_bytes_)));
    operand_.assign("'").append(text_).append("'");
    operand_.append(tail == 0 ? ",0" : tail == 1 ? ",'$'" : ",0Dh,0Ah,'$'");
    StartLine(bytes_.data(), bytes_.size());
    line_.append("db");
    PadTo(line_, operand_col_);
    line_.append(operand_);
    NoteAddressed();
    Emit(line_);
    addr_ += static_cast<std::uint32_t>(n);
  }

  // A table of words (dw), one line.
  void WordTable() {
    std::uint32_t n = rng_.Range(2, 6);
    operand_.clear();
    bytes_.clear();
    for (std::uint32_t k = 0; k < n; ++k) {
      std::uint32_t v = rng_.Below(0x10000);
      if (k) operand_.push_back(',');
      AppendImm(operand_, v, 4);
      bytes_.push_back(static_cast<std::uint8_t>(v));
      bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    StartLine(bytes_.data(), bytes_.size());
    line_.append("dw");
    PadTo(line_, operand_col_);
    line_.append(operand_);
    NoteAddressed();
    Emit(line_);
    addr_ += 2 * n;
  }

  void BodyComment() {
    if (rng_.Chance(150)) {
      Comment(rng_.Pick(kRules));
      return;
    }
    text_.assign("; ");
    text_.append(rng_.Pick(kRemarks));
    Comment(text_);
  }

  // One line of a procedure body.
  void Statement(std::uint64_t proc) {
    std::uint32_t k = rng_.Below(1000);
    if (k < 90) Call(proc);
    else if (k < 100) IndirectCall();
    else if (k < 160) Jump(true);
    else if (k < 185) Jump(false);
    else if (k < 305) PushPop();
    else if (k < 605) Mov();
    else if (k < 755) Alu();
    else if (k < 785) Interrupt();
    else if (k < 810) BodyComment();
    else if (k < 818) Data(rng_.Chance(25));
    else Misc();
  }

  // ---- procedures ----

  void Marker(std::uint32_t address, std::string_view name, std::string_view kind) {
    line_.assign(";PROC{ ");
    if (name.empty()) {
      line_.append("sub_");
      AppendHex(line_, address & 0xFFFFFF, 6);
    } else {
      line_.append(name);
    }
    line_.append(kind);
    MaybeTrailingSpaces();
    if (writing_) ++facts_.proc_lines;
    Emit(line_);
  }

  // The first instruction of a procedure with the marker behind its text.
  void InlineMarker(std::string_view kind) {
    std::uint8_t b[1] = {0x55};
    StartLine(b, 1);
    line_.append("push");
    PadTo(line_, operand_col_);
    line_.append(opt_.wide ? "ebp" : "bp");
    PadTo(line_, remark_col_);
    line_.append(";PROC{ sub_");
    AppendHex(line_, addr_ & 0xFFFFFF, 6);
    line_.append(kind);
    if (writing_) ++facts_.proc_lines;
    NoteAddressed();
    Emit(line_);
    addr_ += 1;
  }

  void Xref() {
    std::uint32_t n = rng_.Chance(30) ? rng_.Range(30, 60) : rng_.Range(1, 5);
    text_.assign(rng_.Chance(200) ? "; callers: XREF from " : "; XREF from ");
    for (std::uint32_t k = 0; k < n; ++k) {
      std::uint32_t frac = rng_.Fraction();
      std::uint32_t off = rng_.Below(64);
      std::uint32_t a = 0;
      if (writing_) a = proc_addr_[(static_cast<std::uint64_t>(frac) * procs_) >> 32] + off;
      if (k) text_.append(", ");
      AppendHex(text_, a & 0xFFFFFF, 6);
    }
    if (writing_) ++facts_.xref_lines;
    line_.assign(text_);
    Emit(line_);
  }

  void Header() {
    if (rng_.Chance(350)) Comment("");
    if (rng_.Chance(400)) Comment(rng_.Pick(kRules));
    if (rng_.Chance(450)) {
      text_.assign("; ");
      text_.append(rng_.Pick(kRemarks));
      Comment(text_);
    }
    if (rng_.Chance(750)) Xref();
  }

  void Prologue() {
    if (rng_.Chance(700)) {
      std::uint8_t b[2] = {0x8B, 0xEC};
      Insn(b, 2, "mov", opt_.wide ? "ebp,esp" : "bp,sp", false);
    }
    if (rng_.Chance(300)) {
      std::uint32_t v = rng_.Range(1, 0x20) * 2;
      std::uint8_t b[3] = {0x83, 0xEC, static_cast<std::uint8_t>(v)};
      operand_.assign(opt_.wide ? "esp," : "sp,");
      AppendImm(operand_, v, 2);
      Insn(b, 3, "sub", operand_);
    }
  }

  void Epilogue() {
    std::uint8_t pop[1] = {0x5D};
    Insn(pop, 1, "pop", opt_.wide ? "ebp" : "bp", false);
    std::uint32_t k = rng_.Below(10);
    if (k < 7) {
      std::uint8_t b[1] = {0xC3};
      Insn(b, 1, "ret", "");
    } else if (k < 9) {
      std::uint32_t v = rng_.Range(1, 4) * 2;
      std::uint8_t b[3] = {0xC2, static_cast<std::uint8_t>(v), 0};
      operand_.clear();
      AppendHex(operand_, v, 4);
      Insn(b, 3, "ret", operand_);
    } else {
      std::uint8_t b[1] = {0xCB};
      Insn(b, 1, "retf", "");
    }
  }

  std::uint32_t BodyLength() {
    std::uint32_t k = rng_.Below(100);
    if (k < 70) return rng_.Range(4, 40);
    if (k < 95) return rng_.Range(40, 150);
    return rng_.Range(150, 600);
  }

  // Alignment and data between procedures.
  void Gap() {
    if (rng_.Chance(50)) {
      FillerRun(rng_.Range(10, 40));
    } else if (rng_.Chance(450)) {
      FillerRun((16 - (addr_ & 15)) & 15);
    }
    if (rng_.Chance(40)) {
      std::uint32_t n = rng_.Range(2, 8);
      for (std::uint32_t k = 0; k < n; ++k) {
        if (rng_.Chance(500)) Data(rng_.Chance(60));
        else WordTable();
      }
    }
  }

  // The first procedure: a header for the listing and an entry point whose
  // first lines hold several calls, the first of them to the last
  // procedure of the listing.
  void Entry() {
    Comment(opt_.wide ? "; Disassembly of SETUP32.EXE, flat code section"
                      : "; Disassembly of PROGRAM.EXE, code segment");
    text_.assign("; Entry point ");
    AppendHex(text_, addr_, 6);
    Comment(text_);
    Comment(";");
    Marker(addr_, "start", " far");
    std::uint8_t b[3] = {0xB8, 0x2B, 0x1A};
    Insn(b, 3, "mov", opt_.wide ? "eax,1A2Bh" : "ax,1A2Bh", false);
    std::uint8_t d[2] = {0x8E, 0xD8};
    Insn(d, 2, "mov", "ds,ax", false);
    CallTo(ProcAddress(procs_ - 1), false, false);
    CallTo(ProcAddress(1 * stride_), false, false);
    std::uint8_t m[2] = {0xB4, 0x09};
    Insn(m, 2, "mov", "ah,09h", false);
    std::uint8_t dx[3] = {0xBA, 0x42, 0x01};
    Insn(dx, 3, "mov", opt_.wide ? "edx,0142h" : "dx,0142h", false);
    std::uint8_t i21[2] = {0xCD, 0x21};
    Insn(i21, 2, "int", "21h", false);
    CallTo(ProcAddress(2 * stride_), false, false);
    std::uint8_t o[2] = {0x0B, 0xC0};
    Insn(o, 2, "or", opt_.wide ? "eax,eax" : "ax,ax", false);
    std::uint8_t jz[2] = {0x74, 0x03};
    operand_.clear();
    AppendHex(operand_, addr_ + 2 + (opt_.wide ? 5 : 3), 6);
    Insn(jz, 2, "jz", operand_, false);
    CallTo(TargetAddress(0, false, 0x9E3779B9u), false, true);
    CallTo(ProcAddress(3 * stride_), false, false);
    Comment("; terminate with the return code in al");
    std::uint8_t x[3] = {0xB8, 0x00, 0x4C};
    Insn(x, 3, "mov", opt_.wide ? "eax,4C00h" : "ax,4C00h", false);
    Insn(i21, 2, "int", "21h", false);
    Gap();
  }

  void Procedure(std::uint64_t i) {
    rng_ = Rng(MixSeed(opt_.seed, i));
    if (!writing_) proc_addr_.push_back(0);
    if (writing_) ++facts_.procs;
    if (i == 0) {
      proc_addr_[0] = addr_;
      Entry();
      return;
    }
    bool last = writing_ && i + 1 == procs_;
    if (last && !opt_.needle.empty()) {
      text_.assign("; ");
      text_.append(opt_.needle);
      facts_.needle_line = sink_->Lines() + 1;
      Comment(text_);
    }
    bool run = opt_.plain_run > 0 && i == kRunProc;
    Header();
    std::string_view kind = rng_.Pick(kProcKinds);
    bool inline_marker = !run && rng_.Chance(250);
    if (!writing_) proc_addr_[i] = addr_;
    if (last) facts_.first_call_target_line = sink_->Lines() + 1 + (inline_marker ? 0 : 1);
    if (inline_marker) {
      InlineMarker(kind);
    } else {
      if (run && writing_) facts_.run_marker_line = sink_->Lines() + 1;
      Marker(addr_, "", kind);
      std::uint8_t b[1] = {0x55};
      Insn(b, 1, "push", opt_.wide ? "ebp" : "bp", false);
    }
    if (run) {
      // Exactly plain_run lines after the marker (the push above is the
      // first of them); the last is the return.
      std::uint64_t end = sink_->Lines() + opt_.plain_run - 2;
      while (sink_->Lines() + 2 < end) {
        if (rng_.Chance(3)) Filler();
        else Statement(i);
      }
      while (sink_->Lines() < end) PushPop();
      if (writing_) {
        facts_.run_last_line = sink_->Lines() + 1;
        facts_.run_last_address = addr_ & 0xFFFFFF;
      }
      std::uint8_t b[1] = {0xC3};
      Insn(b, 1, "ret", "", false);
      Gap();
      return;
    }
    Prologue();
    std::uint32_t n = BodyLength();
    for (std::uint32_t k = 0; k < n; ++k) Statement(i);
    Epilogue();
    Gap();
  }

  const Options& opt_;
  std::uint32_t remark_rate_;
  std::size_t text_col_, operand_col_, max_bytes_, remark_col_;
  const std::array<std::string_view, 8>* regs_;
  bool writing_ = false;
  bool overflow_allowed_ = false;
  Sink* sink_ = nullptr;
  Rng rng_{0};
  std::uint32_t addr_ = kStartAddress;
  std::vector<std::uint32_t> proc_addr_;
  std::uint64_t procs_ = 0, stride_ = 1, pool_ = 1;
  std::uint64_t out_bytes_ = 0, lines_ = 0;
  Facts facts_;
  std::string line_, operand_, text_;
  std::vector<std::uint8_t> bytes_;
};

std::optional<std::uint64_t> ParseSize(std::string_view s) {
  std::uint64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr == s.data()) return std::nullopt;
  std::string_view rest(res.ptr, static_cast<std::size_t>(s.data() + s.size() - res.ptr));
  if (rest.empty()) return v;
  if (rest.size() > 1 && rest.substr(1) != "B" && rest.substr(1) != "iB") return std::nullopt;
  switch (rest[0]) {
    case 'k': case 'K': return v << 10;
    case 'm': case 'M': return v << 20;
    case 'g': case 'G': return v << 30;
    default: return std::nullopt;
  }
}

int Usage(std::string_view problem) {
  if (!problem.empty()) std::cerr << "genlisting: " << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    auto number = [&](std::uint64_t& dst) {
      auto v = value();
      auto n = v ? ParseSize(*v) : std::nullopt;
      if (!n) return false;
      dst = *n;
      return true;
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--version") {
      std::cout << kVersion << "\n";
      return 0;
    } else if (a == "--wide") {
      opt.wide = true;
    } else if (a == "--layout") {
      auto v = value();
      if (!v || (*v != "normal" && *v != "wide")) return Usage("--layout takes normal or wide");
      opt.wide = *v == "wide";
    } else if (a == "--size") {
      if (!number(opt.size) || opt.size == 0) return Usage("bad --size");
    } else if (a == "--seed") {
      if (!number(opt.seed)) return Usage("bad --seed");
    } else if (a == "--plain-run") {
      if (!number(opt.plain_run)) return Usage("bad --plain-run");
      if (opt.plain_run > 0 && opt.plain_run < 4) return Usage("--plain-run needs at least 4 lines");
    } else if (a == "--max-targets") {
      if (!number(opt.max_targets)) return Usage("bad --max-targets");
    } else if (a == "--output" || a == "-o") {
      auto v = value();
      if (!v) return Usage("--output needs a file name");
      opt.output = *v;
    } else if (a == "--report") {
      auto v = value();
      if (!v) return Usage("--report needs a file name");
      opt.report = *v;
    } else if (a == "--needle") {
      auto v = value();
      if (!v || v->empty()) return Usage("--needle needs a text");
      opt.needle = *v;
    } else {
      return Usage("unknown argument " + std::string(a));
    }
  }

  // Plan; when the addresses would outgrow six digits, make the lines
  // longer (more remarks) so that fewer instructions fill the size.
  std::optional<Generator> gen;
  bool fits = false;
  for (std::uint32_t rate : {80u, 250u, 500u, 1000u}) {
    gen.emplace(opt, rate);
    if (gen->Plan() <= kAddressLimit) {
      fits = true;
      break;
    }
  }
  if (!fits) {
    std::cerr << "genlisting: warning: the size needs more than six hexadecimal digits of "
                 "addresses; addresses wrap around\n";
    gen.emplace(opt, 80);
    gen->AllowOverflow();
    gen->Plan();
  }

  std::FILE* out = stdout;
  if (!opt.output.empty()) {
    out = std::fopen(opt.output.c_str(), "wb");
    if (!out) {
      std::perror(("genlisting: " + opt.output).c_str());
      return 1;
    }
  }
  bool ok = gen->Write(out);
  if (out != stdout) ok = (std::fclose(out) == 0) && ok;
  else ok = (std::fflush(out) == 0) && ok;
  if (!ok) {
    std::cerr << "genlisting: write failed\n";
    return 1;
  }

  if (!opt.report.empty()) {
    std::FILE* rep = opt.report == "-" ? stderr : std::fopen(opt.report.c_str(), "w");
    if (!rep) {
      std::perror(("genlisting: " + opt.report).c_str());
      return 1;
    }
    gen->Report(rep);
    if (rep != stderr && std::fclose(rep) != 0) return 1;
  }
  return 0;
}
