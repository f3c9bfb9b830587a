// Weighing procedure starts. Where a program states nothing, what leads to
// code is evidence of differing strength: a call's target is a function,
// but an address that an operand or a word of data holds, code found in a
// gap and the target of a jump may as well lie inside one (a case of a
// switch, a loop head behind the padding that follows a jump, a landing
// pad that only the unwinder reaches). Such a start begins a procedure
// only where a function may begin: behind the end of the code before it
// (a return, a jump, a stop), with only padding between, or behind data;
// and only where no jump or table case of the code around it crosses it,
// since a function's jumps stay inside the function.
#include <algorithm>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "maker/discovery/discover_map.h"

namespace maker::discovery {

bool IsPadding(const Insn& insn, int bits) {
  if (insn.padding) return true;
  // lea esi, [esi+0] and its longer forms ([esi+eiz*1+0], a disp32 of 0).
  return insn.op == Op::Lea && insn.has_mem && insn.mem_base >= 0 && insn.mem_base < 16 &&
         insn.mem_base == insn.reg && insn.mem_index == kNoReg && insn.mem_disp == 0 &&
         insn.operand_bits == (bits == 64 ? 64 : 32);
}

namespace {

bool IsFillByte(std::uint8_t b) { return b == 0 || b == 0x90 || b == 0xCC; }

// Whether a function of the code found can return: some path from its
// start reaches a return or an indirect jump (a tail call, or a table) in
// a bounded walk. A call to a function that cannot return (abort, a
// failed stack check, exit) ends a path, and so the function before the
// padding and the next function is over there.
class ReturnCheck {
 public:
  // All walks together decode at most 4 instructions per byte of code
  // (and 65,536); past that a function is taken to return.
  ReturnCheck(const CodeMap& map, const Decoder& decoder)
      : map_(map), decoder_(decoder), budget_(4 * map.code_bytes + 65536) {}
  bool Returns(std::uint64_t start, int depth = 0) {
    if (auto it = memo_.find(start); it != memo_.end()) return it->second;
    if (depth > 4) return true;
    memo_[start] = true;  // a recursive call meanwhile returns
    const bool returns = Walk(start, depth);
    memo_[start] = returns;
    return returns;
  }

 private:
  static constexpr std::size_t kMostInstructions = 4096;
  bool Walk(std::uint64_t start, int depth) {
    std::vector<std::uint64_t> pending{start};
    std::unordered_set<std::uint64_t> seen{start};
    std::size_t left = kMostInstructions;
    Insn insn;
    while (!pending.empty()) {
      std::uint64_t a = pending.back();
      pending.pop_back();
      for (;;) {
        const RegionMap* rs = map_.Find(a);
        if (rs == nullptr || rs->mark[a - rs->begin] != kStart || left-- == 0 || budget_ == 0) return true;
        --budget_;
        if (!decoder_.Decode(rs->From(a).first(std::min<std::uint64_t>(15, rs->end - a)), a, 0, insn)) return true;
        const std::uint64_t next = a + insn.length;
        if (insn.flow == Flow::Return || insn.flow == Flow::IndirectJump) return true;
        if (insn.flow == Flow::Stop) break;
        if (insn.flow == Flow::Jump || insn.flow == Flow::CondJump) {
          if (!map_.IsCodeAddress(insn.target) || insn.far) return true;
          if (seen.insert(insn.target).second) pending.push_back(insn.target);
          if (insn.flow == Flow::Jump) break;
        }
        if (insn.flow == Flow::Call && !insn.far && map_.IsCodeAddress(insn.target) &&
            !Returns(insn.target, depth + 1)) {
          break;
        }
        if (!seen.insert(next).second) break;
        a = next;
      }
    }
    return false;
  }

  const CodeMap& map_;
  const Decoder& decoder_;
  std::uint64_t budget_;
  std::unordered_map<std::uint64_t, bool> memo_;
};

// Whether the flow can run into addr from the code before it: not where
// before it lie (after any padding) the region's start, bytes that are no
// code, or an instruction that ends the flow (a call of a function found
// not to return among them). A call, padding and a 16-byte boundary is a
// function that ends in a call that does not return (_Unwind_Resume,
// __cxa_throw, whose returns the walk cannot rule out), and the next
// function, unless the code behind the padding is a loop head.
enum class Before : std::uint8_t {
  FlowEnds,     // the flow cannot run into addr
  PaddedCall,   // a call, then padding, then addr at a 16-byte boundary
  Flows,        // the code before runs into addr
};

// Whether the code at addr begins with endbr64 or endbr32, which marks
// where an indirect call or jump may land: a function's start, not code
// that a call before it returns to.
bool BeginsWithEndbr(const RegionMap& rs, std::uint64_t addr) {
  const auto b = rs.From(addr).first(std::min<std::uint64_t>(4, rs.end - addr));
  return b.size() == 4 && b[0] == 0xF3 && b[1] == 0x0F && b[2] == 0x1E && (b[3] & 0xFE) == 0xFA;
}

Before CodeBefore(const CodeMap& map, const Decoder& decoder, ReturnCheck& returns, std::uint64_t addr) {
  const bool aligned = addr % 16 == 0;
  bool padded = false;
  const RegionMap* rs = map.Find(addr);
  if (rs == nullptr) return Before::Flows;
  std::uint64_t a = addr;
  Insn insn;
  // (So many fill bytes before addr are padding or data: the flow ends.)
  for (int steps = 0; steps < 256; ++steps) {
    if (a == rs->begin) return Before::FlowEnds;
    const std::uint64_t b = a - 1;
    const std::uint8_t m = rs->mark[b - rs->begin];
    if (m == kFree || m == kData) {
      if (!IsFillByte(rs->region->bytes[b - rs->begin])) return Before::FlowEnds;  // data before
      a = b;
      padded = true;
      continue;
    }
    std::uint64_t s = b;
    while (s > rs->begin && rs->mark[s - rs->begin] == kInside && b - s < 15) --s;
    if (rs->mark[s - rs->begin] != kStart) return Before::Flows;
    if (!decoder.Decode(rs->From(s).first(std::min<std::uint64_t>(15, rs->end - s)), s, 0, insn) ||
        s + insn.length != a) {
      return Before::Flows;
    }
    if (IsPadding(insn, map.bits)) {
      a = s;
      padded = true;
      continue;
    }
    if (insn.flow == Flow::Call && !insn.far && map.IsCodeAddress(insn.target) && !returns.Returns(insn.target)) {
      return Before::FlowEnds;
    }
    if ((insn.flow == Flow::Call || insn.flow == Flow::IndirectCall) && padded && aligned) return Before::PaddedCall;
    // A call, then a start of a function marked for indirect branches:
    // the call does not return (__cxa_throw, _Unwind_Resume).
    if ((insn.flow == Flow::Call || insn.flow == Flow::IndirectCall) && BeginsWithEndbr(*rs, addr)) {
      return Before::FlowEnds;
    }
    return insn.flow == Flow::Jump || insn.flow == Flow::IndirectJump || insn.flow == Flow::Return ||
                   insn.flow == Flow::Stop
               ? Before::FlowEnds
               : Before::Flows;
  }
  return Before::FlowEnds;
}

// The span of a jump as the crossing test needs it: [lo, reach] with reach
// the last address that the jump crosses into the function.
struct Reach {
  std::uint64_t lo;
  std::uint64_t reach;
};

// The largest reach of the items whose lo lies in a window that only moves
// up, as the candidates ascend.
class WindowMax {
 public:
  explicit WindowMax(std::vector<Reach> items) : items_(std::move(items)) {
    std::sort(items_.begin(), items_.end(), [](const Reach& a, const Reach& b) { return a.lo < b.lo; });
  }
  // The largest reach of the items with from <= lo < to; 0 when none.
  std::uint64_t Max(std::uint64_t from, std::uint64_t to) {
    while (next_ < items_.size() && items_[next_].lo < to) {
      while (!window_.empty() && items_[window_.back()].reach <= items_[next_].reach) window_.pop_back();
      window_.push_back(next_++);
    }
    while (!window_.empty() && items_[window_.front()].lo < from) window_.pop_front();
    return window_.empty() ? 0 : items_[window_.front()].reach;
  }

 private:
  std::vector<Reach> items_;
  std::size_t next_ = 0;
  std::deque<std::size_t> window_;
};

// Whether the code at addr reads eax or rax before writing it, by copying
// it into another register (mov rbx, rax): on entry to a function that
// register holds nothing (no calling convention of ELF or Windows programs
// passes an argument in it), but a landing pad, which only the unwinder
// reaches, finds the exception there.
// A landing pad marked for indirect branches (endbr64) may also store
// rax first, or jump at once to the rest of its function (its cold part,
// no function's start).
bool ReadsResultFirst(const CodeMap& map, const Decoder& decoder, std::uint64_t addr,
                      const std::vector<std::uint64_t>& strong) {
  const RegionMap* rs = map.Find(addr);
  if (rs == nullptr) return false;
  auto bytes = rs->From(addr).first(std::min<std::uint64_t>(15, rs->end - addr));
  // endbr64 or endbr32 may come first.
  bool marked = false;
  if (bytes.size() >= 4 && bytes[0] == 0xF3 && bytes[1] == 0x0F && bytes[2] == 0x1E && (bytes[3] & 0xFE) == 0xFA) {
    addr += 4;
    bytes = bytes.subspan(4);
    marked = true;
  }
  Insn insn;
  if (!decoder.Decode(bytes, addr, 0, insn)) return false;
  if (marked && insn.flow == Flow::Jump && !insn.far &&
      !std::binary_search(strong.begin(), strong.end(), insn.target)) {
    // A function of one jump (a thunk) jumps to another function, which
    // is marked for indirect branches too, or a start found already.
    const RegionMap* ts = map.Find(insn.target);
    return ts == nullptr || !BeginsWithEndbr(*ts, insn.target);
  }
  const auto copies_result = [](const Insn& i) {
    return i.op == Op::Mov && i.operand_bits >= 32 && !i.has_mem &&
           ((i.opcode == 0x89 && i.reg == 0 && i.rm_reg > 0) || (i.opcode == 0x8B && i.rm_reg == 0 && i.reg > 0));
  };
  if (!marked && insn.flow == Flow::Jump && !insn.far) {
    // A landing pad may also begin with a jump to the code that takes the
    // exception (jmp 40999C; 40999C: mov rbx, rax), as clang lays them out.
    const RegionMap* ts = map.Find(insn.target);
    Insn there;
    return ts != nullptr &&
           decoder.Decode(ts->From(insn.target).first(std::min<std::uint64_t>(15, ts->end - insn.target)),
                          insn.target, 0, there) &&
           copies_result(there);
  }
  if (insn.op == Op::Mov && insn.operand_bits >= 32 && insn.has_mem) {
    if (marked && insn.opcode == 0x89 && insn.reg == 0) return true;  // mov [rsp], rax
  } else if (copies_result(insn)) {
    return true;
  }
  // In 64-bit code, where no calling convention passes anything in rax,
  // the copy may come second or third, behind instructions that leave rax
  // alone (add rdx, 1; mov rcx, rax: a handler of a 64-bit Windows program,
  // which only the unwinder reaches).
  if (map.bits != 64) return false;
  const auto leaves_result = [](const Insn& i) {
    if (i.flow != Flow::Next) return false;
    if (i.opcode >= 0x80 && i.opcode <= 0x83) return i.has_mem || i.rm_reg != 0;  // add rdx, 1
    return (i.op == Op::Mov || i.op == Op::Lea || i.op == Op::Add || i.op == Op::Cmp || i.opcode == 0x84 ||
            i.opcode == 0x85) &&
           i.reg > 0 && (i.has_mem || i.rm_reg != 0);
  };
  for (int k = 0; k < 2 && leaves_result(insn); ++k) {
    addr += insn.length;
    if (addr >= rs->end ||
        !decoder.Decode(rs->From(addr).first(std::min<std::uint64_t>(15, rs->end - addr)), addr, 0, insn)) {
      return false;
    }
    if (copies_result(insn)) return true;
  }
  return false;
}

// Whether the code at addr begins by using a frame it has not made: a
// memory operand below the frame pointer (mov [ebp-1Ch], eax), where a
// function's entry finds only its caller's ebp or rbp, or a release of one
// (leave; add rsp, 10h), which at a function's entry would free its
// caller's stack. A landing pad does that (it stores the exception and
// jumps to the cleanup of its function), and so do the epilogue that gcc
// leaves behind a call that does not return and any block of a function
// with a frame; no function's first instruction does.
bool UsesCallersFrame(const CodeMap& map, const Decoder& decoder, std::uint64_t addr) {
  const RegionMap* rs = map.Find(addr);
  if (rs == nullptr || map.bits == 16) return false;
  auto bytes = rs->From(addr).first(std::min<std::uint64_t>(15, rs->end - addr));
  if (bytes.size() >= 4 && bytes[0] == 0xF3 && bytes[1] == 0x0F && bytes[2] == 0x1E && (bytes[3] & 0xFE) == 0xFA) {
    addr += 4;
    bytes = bytes.subspan(4);
  }
  constexpr std::int8_t kStackPointer = 4;  // esp, rsp
  constexpr std::int8_t kFramePointer = 5;  // ebp, rbp
  Insn insn;
  if (!decoder.Decode(bytes, addr, 0, insn)) return false;
  if (insn.length == 1 && bytes[0] == 0xC9) return true;  // leave
  if (insn.op == Op::Add && !insn.has_mem && insn.has_imm && insn.rm_reg == kStackPointer &&
      (insn.opcode == 0x81 || insn.opcode == 0x83)) {
    return true;
  }
  return insn.has_mem && insn.mem_base == kFramePointer && insn.mem_disp < 0;
}

// Whether padding or bytes that are no code stand right before addr.
bool PaddingBefore(const CodeMap& map, const Decoder& decoder, std::uint64_t addr) {
  const RegionMap* rs = map.Find(addr);
  if (rs == nullptr || addr == rs->begin) return rs != nullptr;
  const std::uint64_t b = addr - 1;
  const std::uint8_t m = rs->mark[b - rs->begin];
  if (m == kFree || m == kData) return true;
  std::uint64_t s = b;
  while (s > rs->begin && rs->mark[s - rs->begin] == kInside && b - s < 15) --s;
  Insn insn;
  return rs->mark[s - rs->begin] == kStart && decoder.Decode(rs->From(s).first(addr - s), s, 0, insn) &&
         s + insn.length == addr && IsPadding(insn, map.bits);
}

// Whether the code at addr begins with padding or a stop (ud2, hlt): no
// function does, as no trial may.
bool StartsWithStop(const CodeMap& map, const Decoder& decoder, std::uint64_t addr) {
  const RegionMap* rs = map.Find(addr);
  Insn insn;
  return rs != nullptr &&
         decoder.Decode(rs->From(addr).first(std::min<std::uint64_t>(15, rs->end - addr)), addr, 0, insn) &&
         (IsPadding(insn, map.bits) || insn.flow == Flow::Stop);
}

// Whether the code at addr begins as functions do: a push of a register
// (push ebp, push ebx), room made on the stack (sub esp, 1Ch), a load of
// an argument (mov edx, [esp+4]), endbr64 or endbr32. Behind a call, the
// code that the call returns to seldom does (it uses the result); only
// there is it asked whether the call returns at all, a walk that costs
// about one decoding of the functions called.
bool BeginsLikeFunction(const CodeMap& map, const Decoder& decoder, std::uint64_t addr) {
  const RegionMap* rs = map.Find(addr);
  if (rs == nullptr) return false;
  const auto bytes = rs->From(addr).first(std::min<std::uint64_t>(15, rs->end - addr));
  if (BeginsWithEndbr(*rs, addr)) return true;
  constexpr std::int8_t kStackPointer = 4;  // esp, rsp
  Insn insn;
  if (!decoder.Decode(bytes, addr, 0, insn)) return false;
  if (insn.opcode >= 0x50 && insn.opcode <= 0x57) return true;  // push reg
  if ((insn.opcode == 0x81 || insn.opcode == 0x83) && !insn.has_mem && insn.rm_reg == kStackPointer &&
      (insn.reg & 7) == 5) {
    return true;  // sub esp, imm
  }
  return map.bits == 32 && insn.op == Op::Mov && insn.opcode == 0x8B && insn.has_mem &&
         insn.mem_base == kStackPointer && insn.mem_index == kNoReg && insn.mem_disp > 0;
}

// The first instruction from addr on that is no padding, behind padding
// instructions and fill bytes (at most 256 bytes of them); 0 where other
// bytes come first.
std::uint64_t PastPadding(const CodeMap& map, const Decoder& decoder, std::uint64_t addr) {
  const RegionMap* rs = map.Find(addr);
  if (rs == nullptr) return 0;
  Insn insn;
  for (std::uint64_t a = addr; a < rs->end && a - addr < 256;) {
    const std::uint8_t m = rs->mark[a - rs->begin];
    if (m == kFree || m == kData) {
      if (!IsFillByte(rs->region->bytes[a - rs->begin])) return 0;
      ++a;
      continue;
    }
    if (m != kStart || !decoder.Decode(rs->From(a).first(std::min<std::uint64_t>(15, rs->end - a)), a, 0, insn)) {
      return 0;
    }
    if (!IsPadding(insn, map.bits)) return a;
    a += insn.length;
  }
  return 0;
}

// Whether the jump at source is a jmp with a 32-bit displacement (E9) to
// the first instruction behind its own padding: an assembler gives a jump
// the short form wherever the target is a label of its own section that
// the displacement reaches, and keeps the long one for a jump to another
// function's symbol (which the linker or the loader may move). So the
// function before ends in a tail call of the function that follows it.
bool TailJumpToNext(const CodeMap& map, const Decoder& decoder, const Branch& b) {
  const RegionMap* rs = map.Find(b.source);
  if (rs == nullptr || b.target <= b.source || b.target - b.source > 5 + 127) return false;
  const auto bytes = rs->From(b.source).first(std::min<std::uint64_t>(15, rs->end - b.source));
  Insn insn;
  return bytes.size() >= 5 && bytes[0] == 0xE9 && decoder.Decode(bytes, b.source, 0, insn) &&
         insn.flow == Flow::Jump && insn.length == 5 && insn.target == b.target &&
         PastPadding(map, decoder, b.source + 5) == b.target;
}

// The language runtime's routines that landing pads call, by name (of a
// symbol, an import, a signature; C++ names mangled or not).
enum class Routine : std::uint8_t {
  None,
  TakesException,  // passed the exception: _Unwind_Resume, __cxa_begin_catch, ...
  NoArgument,      // __cxa_end_catch, std::terminate
};

Routine Classify(std::string_view name) {
  if (const auto bang = name.rfind('!'); bang != std::string_view::npos) name.remove_prefix(bang + 1);
  if (const auto at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
  // (A 32-bit PE's C names carry one more underscore.)
  while (!name.empty() && name.front() == '_') name.remove_prefix(1);
  for (std::string_view n : {"Unwind_Resume", "Unwind_SjLj_Resume", "cxa_begin_catch", "cxa_call_unexpected",
                             "cxa_call_terminate", "clang_call_terminate"}) {
    if (name == n) return Routine::TakesException;
  }
  for (std::string_view n : {"cxa_end_catch", "ZSt9terminatev", "std::terminate()"}) {
    if (name == n) return Routine::NoArgument;
  }
  return Routine::None;
}

// Landing pads that follow their function's end. The unwinder enters a
// landing pad from the exception tables alone, with the exception in rax
// (eax); a program stripped of those tables shows it as code after a
// return or jump that nothing reaches. What tells it from a function that
// only a word of data or a gap trial found is what it calls: before any
// return, its straight path (conditional jumps fall through, direct jumps
// are followed) calls one of the language runtime's unwinding routines,
// passing it the exception (a copy of rax, or a value the frame held
// before: a callee-saved register not written on the path, a word of the
// stack frame), and it does not begin as a function does (a push, a stack
// adjustment; in 64-bit code no function calls before it aligns rsp). A
// real function that calls such a routine is called, is pointed at by an
// instruction or begins with a prologue. The routines are known by name:
// the program's symbols and labels, its imports and the names that
// signatures give.
class LandingPads {
 public:
  LandingPads(const CodeMap& map, const Decoder& decoder) : map_(map), decoder_(decoder) {
    const Image& image = map.image;
    windows_ = image.format.rfind("PE", 0) == 0;
    for (const ProcStart& p : image.procs) Note(p.addr, p.name);
    for (const auto& [addr, name] : image.names) Note(addr, name);
    for (const auto& [addr, name] : image.signature_names) Note(addr, name);
    std::sort(routines_.begin(), routines_.end());
    for (const auto& [slot, name] : image.slots) {
      if (Classify(name) != Routine::None) {
        imported_ = true;
        break;
      }
    }
  }

  // Whether the program has any of the routines (else nothing is a pad).
  bool Any() const { return !routines_.empty() || imported_; }

  // Whether the code at addr is a landing pad (strong: the known starts,
  // sorted, which a straight path does not run into; returns: which
  // functions return, as a call of one that does not ends the path).
  // (A quick walk first: most code calls none of the routines.)
  bool IsPad(std::uint64_t addr, const std::vector<std::uint64_t>& strong, ReturnCheck& returns) const {
    return map_.bits != 16 && Walk(addr, strong, nullptr) && Walk(addr, strong, &returns);
  }

 private:
  // Walks the straight path from addr. Without `returns`, true where it
  // calls one of the routines before it ends; with it, true where it is a
  // landing pad.
  bool Walk(std::uint64_t addr, const std::vector<std::uint64_t>& strong, ReturnCheck* returns) const {
    const RegionMap* rs = map_.Find(addr);
    if (rs == nullptr) return false;
    const bool weigh = returns != nullptr;
    // What each register holds: the exception, a value of the frame
    // before, or something else.
    enum Holds : std::uint8_t { kUnknown, kException, kKept };
    Holds holds[16] = {};
    holds[0] = kException;
    for (int r : CalleeSaved()) holds[r] = kKept;
    Holds stack_arg = kUnknown;  // 32-bit code: what the last push or store to [esp] put there
    bool copied = false;         // the exception was copied out of rax before rax was written
    // (endbr64 may come first; then no prologue: a push, sub rsp.)
    const std::uint64_t first = BeginsWithEndbr(*rs, addr) ? addr + 4 : addr;
    std::uint64_t a = first;
    Insn insn;
    for (int n = 0; n < kSteps; ++n) {
      rs = map_.Find(a);
      if (rs == nullptr || rs->mark[a - rs->begin] != kStart) return false;
      if (a != addr && std::binary_search(strong.begin(), strong.end(), a)) return false;
      const auto bytes = rs->From(a).first(std::min<std::uint64_t>(15, rs->end - a));
      if (!decoder_.Decode(bytes, a, 0, insn)) return false;
      const bool call = insn.flow == Flow::Call || insn.flow == Flow::IndirectCall;
      const std::uint32_t written = weigh ? decoder_.WrittenRegisters(bytes.first(insn.length)) : 0;
      // (64-bit code keeps rsp aligned to 16 at a call: a function that
      // calls adjusts it first, and so a path that reaches a call without
      // writing rsp is none's start. 32-bit code may push arguments.)
      if ((written >> 4 & 1) && !call && (a == first || map_.bits == 64)) return false;
      if (insn.flow == Flow::Return || insn.flow == Flow::IndirectJump || insn.flow == Flow::Stop) return false;
      if (insn.flow == Flow::Jump) {
        if (insn.far || !map_.IsCodeAddress(insn.target)) return false;
        a = insn.target;
        continue;
      }
      if (call) {
        const Routine kind = RoutineCalled(insn);
        if (!weigh) {
          if (kind != Routine::None) return true;
        } else if (kind == Routine::TakesException) {
          const Holds arg = map_.bits == 32 ? stack_arg : holds[windows_ ? 1 : 7];
          return arg != kUnknown;
        } else if (kind == Routine::NoArgument && (copied || map_.bits == 64)) {
          return true;
        }
        // (A call that does not return, abort, ends the path.)
        if (weigh && insn.flow == Flow::Call && !insn.far && map_.IsCodeAddress(insn.target) &&
            !returns->Returns(insn.target)) {
          return false;
        }
        for (int r : CallerSaved()) holds[r] = kUnknown;
        stack_arg = kUnknown;
      }
      a += insn.length;
      if (!weigh) continue;
      // A copy of a register (mov r, r), of the frame (mov r, [rbp+d], and
      // [rsp+d] in 64-bit code), or a store of one.
      const bool full = insn.operand_bits == map_.bits;
      constexpr std::int8_t kSp = 4;
      constexpr std::int8_t kBp = 5;
      if (insn.op == Op::Mov && full && !insn.has_mem && insn.rm_reg >= 0 && insn.reg >= 0 &&
          (insn.opcode == 0x89 || insn.opcode == 0x8B)) {
        const std::int8_t dst = insn.opcode == 0x89 ? insn.rm_reg : insn.reg;
        const std::int8_t src = insn.opcode == 0x89 ? insn.reg : insn.rm_reg;
        if (src == 0 && holds[0] == kException) copied = true;
        holds[dst] = holds[src];
      } else if (insn.op == Op::Mov && full && insn.has_mem && insn.opcode == 0x8B && insn.reg >= 0) {
        // (In 32-bit code a word above esp may be an argument of the
        // caller's, which a function reads without a prologue.)
        const bool frame = insn.mem_base == kBp || (insn.mem_base == kSp && map_.bits == 64);
        holds[insn.reg] = frame && insn.mem_index == kNoReg ? kKept : kUnknown;
      } else if (insn.op == Op::Mov && full && insn.has_mem && insn.opcode == 0x89 && insn.reg >= 0) {
        if (insn.reg == 0 && holds[0] == kException) copied = true;
        if (insn.mem_base == kSp && insn.mem_index == kNoReg && insn.mem_disp == 0) stack_arg = holds[insn.reg];
      } else {
        if (map_.bits == 32 && (written >> 4 & 1)) {
          // push r32 puts what the register holds at [esp]; other pushes
          // and stack adjustments something else.
          const bool push_reg = insn.length == 1 && bytes[0] >= 0x50 && bytes[0] <= 0x57;
          stack_arg = push_reg ? holds[bytes[0] - 0x50] : kUnknown;
        }
        for (int r = 0; r < 16; ++r) {
          if (written >> r & 1) holds[r] = kUnknown;
        }
      }
    }
    return false;
  }

  static constexpr int kSteps = 48;  // instructions of the straight path looked at
  void Note(std::uint64_t addr, std::string_view name) {
    const Routine kind = Classify(name);
    if (kind != Routine::None) routines_.emplace_back(addr, kind);
  }

  // What a call calls: a routine of the list at its target, or through an
  // import slot (directly or by a stub that jumps through one).
  Routine RoutineCalled(const Insn& call) const {
    const auto& slots = map_.image.slots;
    if (call.flow == Flow::IndirectCall) {
      if (!call.has_slot || !imported_) return Routine::None;
      const auto it = slots.find(call.slot);
      return it == slots.end() ? Routine::None : Classify(it->second);
    }
    if (call.far) return Routine::None;
    const auto it = std::lower_bound(routines_.begin(), routines_.end(), std::pair(call.target, Routine::None));
    if (it != routines_.end() && it->first == call.target) return it->second;
    const RegionMap* ts = map_.Find(call.target);
    Insn stub;
    if (ts == nullptr || !imported_ ||
        !decoder_.Decode(ts->From(call.target).first(std::min<std::uint64_t>(15, ts->end - call.target)),
                         call.target, 0, stub) ||
        stub.flow != Flow::IndirectJump || !stub.has_slot) {
      return Routine::None;
    }
    const auto s = slots.find(stub.slot);
    return s == slots.end() ? Routine::None : Classify(s->second);
  }

  // The registers a call keeps (which the code before may have set) and
  // those it may change, by the calling convention.
  std::vector<int> CalleeSaved() const {
    if (map_.bits == 32) return {3, 5, 6, 7};
    if (windows_) return {3, 5, 6, 7, 12, 13, 14, 15};
    return {3, 5, 12, 13, 14, 15};
  }
  std::vector<int> CallerSaved() const {
    if (map_.bits == 32) return {0, 1, 2};
    if (windows_) return {0, 1, 2, 8, 9, 10, 11};
    return {0, 1, 2, 6, 7, 8, 9, 10, 11};
  }

  const CodeMap& map_;
  const Decoder& decoder_;
  bool windows_ = false;
  bool imported_ = false;  // an import slot holds one of the routines
  std::vector<std::pair<std::uint64_t, Routine>> routines_;  // sorted
};

}  // namespace

std::vector<Work> WeighStarts(const CodeMap& map, const Decoder& decoder, Found& found,
                              const std::vector<std::uint64_t>& stated, const std::vector<JumpTable>& tables,
                              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& extents) {
  std::vector<std::uint64_t> cases;  // sorted
  for (const JumpTable& t : tables) cases.insert(cases.end(), t.cases.begin(), t.cases.end());
  std::sort(cases.begin(), cases.end());
  cases.erase(std::unique(cases.begin(), cases.end()), cases.end());
  const auto is_case = [&](std::uint64_t x) { return std::binary_search(cases.begin(), cases.end(), x); };
  ReturnCheck returns(map, decoder);
  std::vector<Work> accepted;
  // An address that an instruction's operand takes (lea rax, [func], push
  // offset func) begins a procedure wherever a function may begin: before
  // it the flow ends. Such starts then bound the functions as the strong
  // ones do, so that a long tail jump past several functions that nothing
  // calls (the variants of a library's string functions, which only
  // pointers reach) says nothing of the starts in between.
  std::vector<std::uint64_t> strong = stated;  // (stated is sorted)
  // A long jump to the code right behind its padding is a tail call of
  // the next function (see TailJumpToNext): its target is as strong.
  for (const Branch& b : found.branches) {
    const std::uint64_t x = b.target;
    if (map.MarkAt(x) != kStart || is_case(x) || std::binary_search(stated.begin(), stated.end(), x) ||
        InsideExtent(extents, x) || !TailJumpToNext(map, decoder, b) || ReadsResultFirst(map, decoder, x, stated) ||
        StartsWithStop(map, decoder, x)) {
      continue;
    }
    accepted.push_back({x, 0});
    strong.push_back(x);
  }
  for (const Work& w : found.pointed) {
    const std::uint64_t x = w.addr;
    if (map.MarkAt(x) != kStart || is_case(x) || std::binary_search(stated.begin(), stated.end(), x) ||
        InsideExtent(extents, x)) {
      continue;
    }
    // (The code before may run into it: an entry point of hand-written
    // code that falls into another, as __memcpy_chk into memcpy.)
    if (ReadsResultFirst(map, decoder, x, strong) || StartsWithStop(map, decoder, x)) continue;
    accepted.push_back(w);
    strong.push_back(x);
  }
  std::sort(strong.begin(), strong.end());
  strong.erase(std::unique(strong.begin(), strong.end()), strong.end());
  // The candidates, each once: the weak starts and the targets of jumps.
  // A function that only jumps reach is reached by an unconditional jump
  // (a tail call); a block that only conditional jumps reach is a part of
  // the function they come from, wherever it lies (its cold part). Only
  // where such a block stands at a 16-byte boundary behind padding, as
  // compilers lay out functions, is it taken for one (a conditional tail
  // call, a function whose code before is not known).
  // (The segment base of such code is 0: a candidate is its address.)
  struct Candidate {
    std::uint64_t addr;
    bool unconditional;  // more than conditional jumps lead to it
  };
  std::vector<Candidate> candidates;
  auto consider = [&](const Work& w, bool unconditional) {
    const std::uint64_t x = w.addr;
    if (map.MarkAt(x) != kStart || is_case(x) || std::binary_search(strong.begin(), strong.end(), x) ||
        InsideExtent(extents, x)) {
      return;
    }
    candidates.push_back({x, unconditional});
  };
  for (const Work& w : found.weak) consider(w, true);
  for (const Work& w : found.pointed) consider(w, true);
  for (const Branch& b : found.branches) consider({b.target, 0}, true);
  for (const Branch& b : found.cond_branches) {
    if (b.target % 16 == 0) consider({b.target, 0}, false);
  }
  // The code behind a call of a function that cannot return (abort,
  // __assert_fail, __stack_chk_fail, a printer of fatal errors) and its
  // padding: the calling function may end there, and the next begin,
  // though the flow ran on into it. (Whether the call returns is asked
  // below, of the candidates that no jump crosses: CodeBefore.) Not where
  // a conditional jump leads: such a block is a part of the function the
  // jump comes from (a cold part's next block, behind the call of the
  // block before).
  {
    std::vector<std::uint64_t> cond_targets;
    cond_targets.reserve(found.cond_branches.size());
    for (const Branch& b : found.cond_branches) cond_targets.push_back(b.target);
    std::sort(cond_targets.begin(), cond_targets.end());
    Insn insn;
    for (const auto& [target, call] : found.calls) {
      const RegionMap* rs = map.Find(call);
      if (rs == nullptr || InsideExtent(extents, call) ||
          !decoder.Decode(rs->From(call).first(std::min<std::uint64_t>(15, rs->end - call)), call, 0, insn) ||
          insn.flow != Flow::Call || insn.far || insn.target != target) {
        continue;
      }
      // (A start of the program's own among the padding is the next
      // function's: one that begins with nops, as wine's stubs do.)
      const std::uint64_t x = PastPadding(map, decoder, call + insn.length);
      const auto next_strong = std::lower_bound(strong.begin(), strong.end(), call + insn.length);
      if (x == 0 || (next_strong != strong.end() && *next_strong <= x) || map.MarkAt(x) != kStart || is_case(x) ||
          InsideExtent(extents, x) || std::binary_search(cond_targets.begin(), cond_targets.end(), x) ||
          !BeginsLikeFunction(map, decoder, x)) {
        continue;
      }
      consider({x, 0}, true);
    }
  }
  // (The weak starts have served; the jumps serve once more below.)
  std::vector<Work>().swap(found.weak);
  std::vector<Work>().swap(found.pointed);
  if (candidates.empty()) return accepted;
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.addr != b.addr ? a.addr < b.addr : a.unconditional > b.unconditional;
  });
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const Candidate& a, const Candidate& b) { return a.addr == b.addr; }),
                   candidates.end());
  // A jump (or case) that passes over a stated or called start goes from
  // one function to another: it says nothing of where a function ends. A
  // jump to such a start is a tail call.
  auto spans_start = [&](std::uint64_t lo, std::uint64_t hi) {
    auto it = std::upper_bound(strong.begin(), strong.end(), lo);
    return it != strong.end() && *it <= hi;
  };
  // A jump of the function before x to x or beyond (a jump over data or
  // padding to the rest of the function among them) says x is no start.
  std::vector<Reach> forward;   // a jump forward from lo: it crosses the starts in (lo, reach]
  std::vector<Reach> backward;  // a jump back to lo + 1 from reach: it crosses the starts in (lo + 1, reach]
  // Each jump is looked at twice: counted, then kept in room taken at
  // once (a vector that grows holds its old and its new room together,
  // and there may be a million jumps).
  std::size_t ahead = 0;
  std::size_t back = 0;
  auto add = [&](std::uint64_t source, std::uint64_t target, bool keep) {
    if (target > source) {
      if (spans_start(source, target)) return;
      if (keep) forward.push_back({source, target});
      ++ahead;
    } else if (target < source) {
      if (spans_start(target, source)) return;
      if (keep) backward.push_back({target, source});
      ++back;
    }
  };
  std::size_t back_jumps = 0;
  for (const std::vector<Branch>* list : {&found.branches, &found.cond_branches}) {
    for (const Branch& b : *list) {
      add(b.source, b.target, false);
      back_jumps += b.target < b.source ? 1 : 0;
    }
  }
  for (const JumpTable& t : tables) {
    for (std::uint64_t c : t.cases) add(t.jump, c, false);
  }
  forward.reserve(ahead);
  backward.reserve(back);
  std::vector<std::uint64_t> back_targets;  // where backward jumps lead (loop heads)
  back_targets.reserve(back_jumps);
  for (std::vector<Branch>* list : {&found.branches, &found.cond_branches}) {
    for (const Branch& b : *list) {
      add(b.source, b.target, true);
      if (b.target < b.source) back_targets.push_back(b.target);
    }
    std::vector<Branch>().swap(*list);
  }
  std::sort(back_targets.begin(), back_targets.end());
  for (const JumpTable& t : tables) {
    for (std::uint64_t c : t.cases) add(t.jump, c, true);
  }
  WindowMax forward_max(std::move(forward));
  WindowMax backward_max(std::move(backward));
  std::uint64_t last = 0;  // the last start accepted
  const LandingPads pads(map, decoder);
  for (const Candidate& c : candidates) {
    const Work w{c.addr, 0};
    const std::uint64_t x = w.addr;
    const RegionMap* rs = map.Find(x);
    auto it = std::lower_bound(strong.begin(), strong.end(), x);
    std::uint64_t prev = it == strong.begin() ? 0 : *std::prev(it);
    prev = std::max({prev, last, rs->begin});
    // Jumps of the code between the start before and x that reach x or
    // beyond, and jumps from x or beyond back behind the start before.
    if (forward_max.Max(prev, x) >= x) continue;
    if (backward_max.Max(prev + 1, x) >= x) continue;
    const Before before = CodeBefore(map, decoder, returns, x);
    if (before == Before::Flows) continue;
    if (before == Before::PaddedCall && std::binary_search(back_targets.begin(), back_targets.end(), x)) continue;
    if (ReadsResultFirst(map, decoder, x, strong) || StartsWithStop(map, decoder, x) ||
        UsesCallersFrame(map, decoder, x)) {
      continue;
    }
    if (!c.unconditional && !PaddingBefore(map, decoder, x)) continue;
    if (pads.Any() && pads.IsPad(x, strong, returns)) continue;
    accepted.push_back(w);
    last = x;
  }
  return accepted;
}

}  // namespace maker::discovery

bool maker::NamesUnwindingRoutine(std::string_view name) {
  return discovery::Classify(name) != discovery::Routine::None;
}
