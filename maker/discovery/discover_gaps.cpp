// The gaps pass: the bytes of 32- and 64-bit code that no start, path or
// pointer reached. Padding stays padding: zero bytes, bytes 90h and runs
// of 16 int3 or more are data; shorter int3 runs and multi-byte nops are
// instructions that start nothing.
// Other bytes are code only where they read as code: at a gap's first
// byte, right after padding, or at an address aligned to 16, the walker
// tries them strictly (every path ends properly, no invalid or implausible
// instruction, no branch out of the code, no clash); text (six printable
// bytes or more and a NUL) is never tried. What a trial rejects is data.
// 16-bit code has conventions of its own (FindGapCode16).
#include <algorithm>

#include "maker/discovery/discover_16bit.h"
#include "maker/discovery/discover_map.h"
#include "maker/progress.h"

namespace maker::discovery {

namespace {

bool LooksLikeText(std::span<const std::uint8_t> bytes) {
  std::size_t n = 0;
  while (n < bytes.size() && bytes[n] >= 0x20 && bytes[n] < 0x7F) ++n;
  if (n >= 6 && (n == bytes.size() || bytes[n] == 0)) return true;
  // UTF-16: printable characters with zero high bytes.
  std::size_t w = 0;
  while (2 * w + 1 < bytes.size() && bytes[2 * w] >= 0x20 && bytes[2 * w] < 0x7F && bytes[2 * w + 1] == 0) ++w;
  return w >= 4;
}

// Whether the bytes at pos read as data rather than as a function: their
// straight line (on through conditional jumps and calls) ends at an int3
// that no call comes right before (compilers put one only behind a call
// that does not return); and behind a zero byte, also where it ends at any
// stop (int3, hlt: font or table bytes run into a CCh or F4h), at a jump
// through a register or through memory at a register (jmp [rdx] from the
// bytes FF 22 of a table of offsets), or is a lone ret. Compiled code
// behind zero bytes ends as functions do; a jump through a slot ([rip+X],
// an import thunk) is left to the trial. Anywhere, a push of a constant
// that is no address of the code, followed by a ret (a jump there), is
// data too.
bool EndsLikeData(const CodeMap& map, const Decoder& decoder, const RegionMap& rs, std::uint64_t pos,
                  bool after_zero) {
  constexpr int kMost = 32;  // instructions looked at
  Insn insn;
  bool after_call = false;
  bool pushed_nowhere = false;  // the instruction before pushed a constant that leads out of the code
  for (int n = 0; n < kMost && pos < rs.end && rs.mark[pos - rs.begin] == kFree; ++n) {
    if (!decoder.Decode(rs.FreeWindow(pos), pos, 0, insn)) return false;  // the trial tells
    switch (insn.flow) {
      case Flow::Stop:
        return after_zero || (!after_call && insn.length == 1 && rs.region->bytes[pos - rs.begin] == 0xCC);
      case Flow::IndirectJump:
        return after_zero && !insn.has_slot;
      case Flow::Return:
        return (after_zero && n == 0) || pushed_nowhere;
      case Flow::Jump:
        return false;
      default:
        break;
    }
    after_call = insn.flow == Flow::Call || insn.flow == Flow::IndirectCall;
    pushed_nowhere = false;
    if ((insn.opcode == 0x68 || insn.opcode == 0x6A) && insn.has_imm) {
      const std::uint64_t value = insn.imm_bytes == 1 ? static_cast<std::uint64_t>(static_cast<std::int8_t>(insn.imm))
                                                      : static_cast<std::uint64_t>(static_cast<std::int32_t>(insn.imm));
      const std::uint64_t mask = map.bits == 64 ? ~0ULL : 0xFFFFFFFFULL;
      pushed_nowhere = !map.IsCodeAddress(((value & mask) - map.bias) & mask);
    }
    pos += insn.length;
  }
  return false;
}

}  // namespace

void FindGapCode(CodeMap& map, const Decoder& decoder, Walker& walker, Found& found, Progress* progress) {
  if (map.bits == 16) {
    FindGapCode16(map, decoder, walker, found);
    return;
  }
  Insn insn;
  std::uint64_t scanned = 0;  // bytes of the regions before this one
  if (progress) {
    std::uint64_t total = 0;
    for (const RegionMap& rs : map.regions) total += rs.end - rs.begin;
    progress->Step("gaps", total);
  }
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  for (RegionMap& rs : map.regions) {
    bool after_padding = true;
    std::uint64_t report = rs.begin;  // where the next report is due
    // The gap decoded linearly from its start, as a sweep would: where the
    // next instruction of that decoding begins, how many instructions it
    // has decoded cleanly in a row, and where the flow of one ended. The
    // byte after a return or jump is tried as a function's start, and an
    // aligned address inside an instruction of a clean run is not tried.
    std::uint64_t linear = kNone;
    int clean = 0;
    std::uint64_t after_end = kNone;
    bool in_lea_fill = false;
    // Whether the padding before pos stands behind bytes that no trial
    // made code (data): a CCh there is a byte of that data too.
    bool after_unclaimed = false;
    for (std::uint64_t pos = rs.begin; pos < rs.end;) {
      if (progress && pos >= report) {
        progress->SetDone(scanned + (pos - rs.begin));
        report = pos + 0x10000;
      }
      std::size_t off = pos - rs.begin;
      if (rs.mark[off] != kFree) {
        // The first free byte behind code or data is a gap start.
        ++pos;
        after_padding = true;
        after_unclaimed = false;
        linear = kNone;
        in_lea_fill = false;
        continue;
      }
      if (linear == kNone || linear < pos) {
        linear = pos;
        clean = 0;
      }
      const std::uint8_t byte = rs.region->bytes[off];
      if (byte == 0x90 && in_lea_fill) {
        // A nop in a run of 32-bit fill instructions (lea esi, [esi+0];
        // nop) is one of them: the run pads code inside a function.
        rs.ClaimInstruction(pos, 1);
        ++pos;
        continue;
      }
      in_lea_fill = false;
      if (byte == 0 || byte == 0x90) {
        ++pos;
        after_padding = true;
        continue;
      }
      if (byte == 0xCC) {
        // A long int3 run is one data line (db N dup (CC)), not N lines.
        std::uint64_t run = pos;
        while (run < rs.end && rs.mark[run - rs.begin] == kFree && rs.region->bytes[run - rs.begin] == 0xCC) ++run;
        if (run - pos >= 16) {
          pos = run;
          after_padding = true;
          continue;
        }
      }
      const bool decoded = decoder.Decode(rs.FreeWindow(pos), pos, 0, insn);
      const bool in_clean_run = pos < linear && clean >= 3 && map.weigh_starts;
      if (pos == linear) {
        if (decoded && !insn.implausible) {
          linear = pos + insn.length;
          ++clean;
          if (insn.flow == Flow::Jump || insn.flow == Flow::IndirectJump || insn.flow == Flow::Return) {
            after_end = linear;
          }
        } else {
          linear = pos + 1;
          clean = 0;
        }
      }
      // Padding stands where a gap begins (behind code, data or other
      // padding); an int3 or nop inside bytes that decode to nothing is
      // part of them.
      // Behind a zero byte or data, a CCh is a byte of data, not int3
      // padding.
      const bool after_zero = off > 0 && rs.region->bytes[off - 1] == 0;
      if (decoded && IsPadding(insn, map.bits) && after_padding &&
          !((after_zero || after_unclaimed) && byte == 0xCC)) {
        in_lea_fill = insn.op == Op::Lea;
        rs.ClaimInstruction(pos, insn.length);
        pos += insn.length;
        after_padding = true;
        continue;
      }
      const bool at_start =
          after_padding || (pos % 16 == 0 && !in_clean_run) || (pos == after_end && map.weigh_starts);
      const bool candidate = decoded && at_start &&
                             !LooksLikeText(rs.From(pos).first(std::min<std::uint64_t>(64, rs.end - pos))) &&
                             !EndsLikeData(map, decoder, rs, pos, after_zero);
      after_padding = false;
      if (candidate && walker.Try(pos, 0)) {
        (map.weigh_starts ? found.weak : found.procs).push_back({pos, 0});
        after_unclaimed = false;
        continue;  // the loop steps over what the trial claimed
      }
      after_unclaimed = true;
      ++pos;
    }
    scanned += rs.end - rs.begin;
  }
}

namespace {

// Whether the loader fixes up a word inside the instruction at addr other
// than its immediate or displacement (a table of addresses read as code).
bool RelocatedInside(const CodeMap& map, const Insn& insn, std::uint64_t addr) {
  if (map.relocated.empty()) return false;
  for (unsigned k = 0; k < insn.length; ++k) {
    if (!std::binary_search(map.relocated.begin(), map.relocated.end(), addr + k)) continue;
    if ((insn.has_imm && k == insn.imm_offset) || (insn.disp_offset != 0 && k == insn.disp_offset)) continue;
    return true;
  }
  return false;
}

// Decodes the free bytes [begin, end) linearly; true when every instruction
// is valid and plausible, the last one ends at end, no text stands among
// them, no fixed-up word lies in one but its operand, and every near branch
// leads to an instruction's first byte (of this run or of code found
// before) or to bytes not decoded yet. insns gets (address, instruction).
bool SweepsCleanly(const CodeMap& map, const Decoder& decoder, const RegionMap& rs, std::uint64_t begin,
                   std::uint64_t end, std::vector<std::pair<std::uint64_t, Insn>>& insns) {
  insns.clear();
  std::vector<std::uint64_t> inner;  // branch targets inside the run
  Insn insn;
  for (std::uint64_t pos = begin; pos < end;) {
    const auto window = rs.From(pos).first(std::min<std::uint64_t>(15, end - pos));
    if (!decoder.Decode(window, pos, 0, insn) || insn.implausible || (insn.privileged && map.user_mode)) return false;
    if (LooksLikeText(rs.From(pos).first(std::min<std::uint64_t>(64, end - pos)))) return false;
    if (RelocatedInside(map, insn, pos)) return false;
    if ((insn.flow == Flow::Jump || insn.flow == Flow::CondJump || insn.flow == Flow::Call) && !insn.far) {
      if (!map.IsCodeAddress(insn.target)) return false;
      if (insn.target >= begin && insn.target < end) {
        inner.push_back(insn.target);
      } else {
        const std::uint8_t m = map.MarkAt(insn.target);
        if (m == kInside || m == kData) return false;
      }
    }
    insns.emplace_back(pos, insn);
    pos += insn.length;
  }
  for (std::uint64_t t : inner) {
    auto it = std::lower_bound(insns.begin(), insns.end(), t,
                               [](const std::pair<std::uint64_t, Insn>& a, std::uint64_t v) { return a.first < v; });
    if (it == insns.end() || it->first != t) return false;
  }
  return true;
}

// Whether addr lies a few bytes past a 16-byte boundary that padding
// (a nop or a no-op lea) leads up to, inside the instruction that begins at
// the boundary: the padding aligns that instruction (movdqa behind
// lea esi, [esi+0], whose 66h prefix stands at the boundary), so a word
// that points past it points into it.
bool InsideAlignedInstruction(const CodeMap& map, const Decoder& decoder, const RegionMap& rs, std::uint64_t addr) {
  const std::uint64_t boundary = addr & ~std::uint64_t{15};
  if (boundary == addr || boundary <= rs.begin || addr - boundary > 4) return false;
  for (std::uint64_t a = boundary; a < addr; ++a) {
    if (rs.mark[a - rs.begin] != kFree) return false;
  }
  Insn insn;
  if (!decoder.Decode(rs.FreeWindow(boundary), boundary, 0, insn) || boundary + insn.length <= addr ||
      insn.implausible) {
    return false;
  }
  for (std::uint64_t len = 1; len <= 11 && boundary - len >= rs.begin; ++len) {
    const std::uint64_t at = boundary - len;
    if (decoder.Decode(rs.From(at).first(len), at, 0, insn) && insn.length == len && IsPadding(insn, map.bits)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool InsideCodeAfterEnd(const CodeMap& map, const Decoder& decoder, std::uint64_t addr) {
  constexpr std::uint64_t kLookBack = 64;
  const RegionMap* rs = map.Find(addr);
  if (rs == nullptr || rs->mark[addr - rs->begin] != kFree) return false;
  if (InsideAlignedInstruction(map, decoder, *rs, addr)) return true;
  // The gap's start: the first free byte behind code, within reach.
  std::uint64_t start = addr;
  while (start > rs->begin && addr - start < kLookBack && rs->mark[start - 1 - rs->begin] == kFree) --start;
  if (start == rs->begin || rs->mark[start - 1 - rs->begin] != kStart) return false;
  // The code before must end its flow there (its last instruction).
  std::uint64_t last = start - 1;
  while (last > rs->begin && rs->mark[last - rs->begin] == kInside && start - last < 15) --last;
  Insn insn;
  if (!decoder.Decode(rs->From(last).first(start - last), last, 0, insn) || last + insn.length != start) return false;
  if (insn.flow != Flow::Jump && insn.flow != Flow::IndirectJump && insn.flow != Flow::Return) return false;
  int clean = 0;
  std::uint64_t pos = start;
  while (pos < rs->end && (rs->region->bytes[pos - rs->begin] == 0x90 || rs->region->bytes[pos - rs->begin] == 0xCC)) {
    ++pos;
  }
  while (pos < addr) {
    if (!decoder.Decode(rs->FreeWindow(pos), pos, 0, insn) || insn.implausible || (insn.privileged && map.user_mode)) {
      return false;
    }
    ++clean;
    pos += insn.length;
  }
  return pos != addr && clean >= 1;
}

void SweepGaps(CodeMap& map, const Decoder& decoder, Found& all) {
  // What the sweep finds is gathered apart and appended at the end, so that
  // the program-wide lists grow once.
  Found found;
  std::vector<std::pair<std::uint64_t, Insn>> insns;
  for (RegionMap& rs : map.regions) {
    for (std::uint64_t pos = rs.begin; pos < rs.end;) {
      if (rs.mark[pos - rs.begin] != kFree) {
        ++pos;
        continue;
      }
      std::uint64_t end = pos;
      while (end < rs.end && rs.mark[end - rs.begin] == kFree) ++end;
      // Only a gap between code: behind an instruction and before one.
      const bool after_code = pos > rs.begin && rs.mark[pos - 1 - rs.begin] != kData;
      const bool before_code = end < rs.end && rs.mark[end - rs.begin] == kStart;
      // Fill bytes at its ends are padding.
      std::uint64_t first = pos;
      while (first < end && (rs.region->bytes[first - rs.begin] == 0x90 || rs.region->bytes[first - rs.begin] == 0xCC)) {
        ++first;
      }
      if (after_code && before_code && first < end && SweepsCleanly(map, decoder, rs, first, end, insns)) {
        bool ended = true;  // the code before ended its flow
        for (const auto& [at, insn] : insns) {
          rs.ClaimInstruction(at, insn.length);
          if (insn.flow == Flow::Call && !insn.far) {
            found.calls.emplace_back(insn.target, at);
            // (A call of the next instruction reads its own address.)
            if (insn.target != at + insn.length) found.procs.push_back({insn.target, 0});
          } else if ((insn.flow == Flow::Jump || insn.flow == Flow::CondJump) && !insn.far) {
            (insn.flow == Flow::CondJump ? found.cond_branches : found.branches).push_back({at, insn.target});
          }
          // Code after a function's end and its padding may begin one.
          if (ended && !IsPadding(insn, map.bits)) found.weak.push_back({at, 0});
          if (!IsPadding(insn, map.bits)) {
            ended = insn.flow == Flow::Jump || insn.flow == Flow::IndirectJump || insn.flow == Flow::Return ||
                    insn.flow == Flow::Stop;
          }
        }
      }
      pos = end;
    }
  }
  all.Append(std::move(found));
}

}  // namespace maker::discovery
