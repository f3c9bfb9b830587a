// 16-bit and raw code.
//
// Routines that pop their return address: a print routine that reads the
// message behind its call (pop si; lodsb; ...) does not come back to the
// byte after the call, so the caller's path ends there and the message is
// data.
//
// The raw sweep: the flow from the entry points first, then every byte no
// path took, in turn. Where a direct call or jump of the swept code
// targets the inside of one of the sweep's own instructions, the bytes are
// decoded again from that instruction, with an instruction starting at the
// target, until the sweep is in step with itself again; so every target
// has its line (a message's "or ax, 5E0Ah" no longer swallows the routine
// behind it). Code the flow took is never split.
//
// The gaps of compiled 16-bit code: functions follow one another, begin
// with push bp; mov bp, sp (or enter) and end in a near return, and tables
// of near pointers in the data lead to them (a start-up routine calls main
// through one: mov bx, [si]; call bx). A gap is tried as code where one of
// these shows: a prologue anywhere in it; a place right behind code, data,
// text or padding from which the bytes decode cleanly to a return; and an
// entry of a table of near pointers that leads to a prologue or to such a
// run. Each is tried strictly by the walker, and text is never tried.
#include "maker/discovery/discover_16bit.h"

#include <algorithm>
#include <unordered_set>

#include "maker/formats/le_bytes.h"

namespace maker::discovery {

namespace {

bool EndsFlow(Flow f) {
  return f == Flow::Jump || f == Flow::IndirectJump || f == Flow::Return || f == Flow::Stop;
}

// The linear base of the 64 KiB segment that code at addr is swept in.
std::uint64_t SweepBase(const CodeMap& map, std::uint64_t addr) { return map.bits == 16 ? addr & ~0xFFFFull : 0; }

// Text that a gap holds: at least 4 message bytes ended by a zero byte, a
// '$' or a line end, at least 8 with a space among them, or 24 of any kind.
// (Runs of pushes, fWfVfS, are printable too, but have no space.)
std::size_t TextLength(std::span<const std::uint8_t> b) {
  std::size_t n = 0;
  bool space = false;
  bool line_end = false;
  while (n < b.size() && n < 4096 && IsMessageByte(b[n])) {
    space = space || b[n] == ' ';
    line_end = line_end || b[n] == 10 || b[n] == 13;
    ++n;
  }
  const bool ended = n < b.size() && (b[n] == 0 || b[n] == '$');
  if ((n >= 4 && (ended || line_end)) || (n >= 8 && space) || n >= 24) return ended ? n + 1 : n;
  return 0;
}

// push bp; mov bp, sp (both encodings, and with operand-size prefixes as
// 32-bit compilers of 16-bit code write them), or enter n, 0, or two
// pushes of the registers a 32-bit convention saves.
bool IsPrologue(std::span<const std::uint8_t> b) {
  auto at = [&](std::size_t i) { return i < b.size() ? b[i] : -1; };
  if (at(0) == 0x55 && ((at(1) == 0x89 && at(2) == 0xE5) || (at(1) == 0x8B && at(2) == 0xEC))) return true;
  if (at(0) == 0x66 && at(1) == 0x55 && at(2) == 0x66 &&
      ((at(3) == 0x89 && at(4) == 0xE5) || (at(3) == 0x8B && at(4) == 0xEC))) {
    return true;
  }
  // push edi; push esi (the registers a 32-bit convention saves), as
  // such compilers begin a function that keeps no frame.
  auto saved = [&](int r) { return r == 0x53 || r == 0x55 || r == 0x56 || r == 0x57; };
  if (at(0) == 0x66 && saved(at(1)) && at(2) == 0x66 && saved(at(3)) && at(1) != at(3)) return true;
  // enter n, 0 with an even n (its locals are words).
  return at(0) == 0xC8 && at(1) >= 0 && at(1) % 2 == 0 && at(3) == 0x00;
}

// The bytes from addr on, as far as its region, its segment and the free
// bytes go.
std::span<const std::uint8_t> FreeBytes(const RegionMap& rs, std::uint64_t addr, std::uint64_t seg_base,
                                        std::size_t most) {
  std::uint64_t limit = std::min<std::uint64_t>(rs.end, seg_base + kSegmentSize);
  if (limit <= addr) return {};
  limit = std::min<std::uint64_t>(limit, addr + most);
  std::uint64_t end = addr;
  while (end < limit && rs.mark[end - rs.begin] == kFree) ++end;
  return rs.From(addr).first(end - addr);
}

// Instructions that words and small numbers decode to and compilers seldom
// write: add to or from [bx+si] or [bx+di] (a word and a zero byte, 01 00),
// adc and sbb of al or ax with an immediate (a long's arithmetic uses the
// other forms), port input or output at a fixed port, and a ret n that
// takes an odd count of bytes or more than 32 words off the stack.
bool ReadsAsData(std::span<const std::uint8_t> b, const Insn& insn) {
  std::size_t i = 0;
  while (i < b.size() && i < insn.length && (b[i] == 0x66 || b[i] == 0x67 || b[i] == 0x26 || b[i] == 0x2E ||
                                             b[i] == 0x36 || b[i] == 0x3E)) {
    ++i;
  }
  if (i + 1 >= insn.length) return b.size() > i && (b[i] >= 0xE4 && b[i] <= 0xE7);
  const std::uint8_t op = b[i];
  // ret n takes the arguments off the stack: a few words, never an odd count.
  if ((op == 0xC2 || op == 0xCA) && i + 2 < insn.length) {
    const unsigned n = b[i + 1] | unsigned{b[i + 2]} << 8;
    return n > 0x40 || n % 2 != 0;
  }
  const std::uint8_t modrm = b[i + 1];
  if (op <= 0x03 && (modrm & 0xC0) == 0 && (modrm & 7) <= 1) return true;
  if (op == 0x14 || op == 0x15 || op == 0x1C || op == 0x1D) return true;
  return op >= 0xE4 && op <= 0xE7;
}

// Whether insn is a near call or jump whose target lies outside the code.
bool BranchesOutOfTheCode(const CodeMap& map, const Insn& insn) {
  return (insn.flow == Flow::Jump || insn.flow == Flow::CondJump || insn.flow == Flow::Call) && !insn.far &&
         !map.IsCodeAddress(insn.target);
}

// Whether the first instructions from a prologue at addr read as code: up
// to eight, or to the first that leaves the path, valid, plausible, with
// no direct branch out of the code and nothing that reads as data.
bool CleanStart(const CodeMap& map, const Decoder& decoder, const RegionMap& rs, std::uint64_t addr,
                std::uint64_t seg_base) {
  const std::span<const std::uint8_t> bytes = FreeBytes(rs, addr, seg_base, 128);
  std::size_t off = 0;
  Insn insn;
  for (int count = 0; count < 8; ++count) {
    if (!decoder.Decode(bytes.subspan(off), addr + off, seg_base, insn) || insn.implausible ||
        insn.flow == Flow::Stop || ReadsAsData(bytes.subspan(off), insn)) {
      return false;
    }
    if (BranchesOutOfTheCode(map, insn)) return false;
    if (insn.flow == Flow::Return || insn.flow == Flow::Jump || insn.flow == Flow::IndirectJump) return true;
    off += insn.length;
  }
  return true;
}

// A prologue at addr whose first instructions read as code.
bool ShowsPrologue(const CodeMap& map, const Decoder& decoder, const RegionMap& rs, std::uint64_t addr,
                   std::uint64_t seg_base) {
  return IsPrologue(FreeBytes(rs, addr, seg_base, 8)) && CleanStart(map, decoder, rs, addr, seg_base);
}

// Whether the bytes from addr decode cleanly, in the bytes no path took,
// to a return (after at least one other instruction, or alone right behind
// code), to a jump (after at least two) or to a call of a routine that
// reads what follows it, with no invalid or implausible instruction, no
// stop, no direct branch out of the code and nothing that reads as data:
// how a function of compiled code reads.
bool CleanRunToReturn(const CodeMap& map, const Decoder& decoder, const RegionMap& rs, std::uint64_t addr,
                      std::uint64_t seg_base) {
  const std::span<const std::uint8_t> bytes = FreeBytes(rs, addr, seg_base, 1024);
  std::size_t off = 0;
  Insn insn;
  for (int count = 0; count < 64; ++count) {
    if (!decoder.Decode(bytes.subspan(off), addr + off, seg_base, insn) || insn.implausible ||
        insn.flow == Flow::Stop || insn.padding) {
      return false;
    }
    if (BranchesOutOfTheCode(map, insn)) return false;
    if (ReadsAsData(bytes.subspan(off), insn)) return false;
    if (insn.flow == Flow::Call && !insn.far && insn.target != addr + off + insn.length &&
        PopsReturnAddress(map, decoder, insn.target, seg_base)) {
      return true;
    }
    off += insn.length;
    // A function of a lone ret (a hook that does nothing) only right behind code.
    if (insn.flow == Flow::Return) {
      return count >= 1 || (bytes[0] == 0xC3 && addr > rs.begin && rs.mark[addr - rs.begin - 1] != kFree &&
                            rs.mark[addr - rs.begin - 1] != kData);
    }
    if (insn.flow == Flow::Jump || insn.flow == Flow::IndirectJump) return count >= 2;
  }
  return false;
}

// The code segments that 16-bit code found so far runs in: their linear
// bases (one for a .COM program and for raw code).
std::vector<std::uint64_t> CodeSegments(const CodeMap& map) {
  std::vector<std::uint64_t> bases;
  if (!map.image.segmented || map.image.format != "MZ") {
    for (const RegionMap& rs : map.regions) {
      const std::uint64_t b = map.image.format == "COM" ? 0 : rs.begin & ~0xFFFFull;
      if (std::find(bases.begin(), bases.end(), b) == bases.end()) bases.push_back(b);
    }
    return bases;
  }
  std::unordered_set<std::uint16_t> seen;
  for (const RegionMap& rs : map.regions) {
    for (std::size_t i = 0; i < rs.mark.size() && seen.size() < 64; ++i) {
      if (rs.mark[i] == kStart && seen.insert(rs.segment[i]).second) {
        bases.push_back(static_cast<std::uint64_t>(rs.segment[i]) << 4);
      }
    }
  }
  return bases;
}

// Whether addr is right behind code, data or padding (a byte no path took
// that is zero or 90h), or the first byte of its region.
bool BehindCode(const RegionMap& rs, std::uint64_t addr) {
  if (addr == rs.begin) return true;
  const std::size_t off = addr - rs.begin - 1;
  return rs.mark[off] != kFree || rs.region->bytes[off] == 0 || rs.region->bytes[off] == 0x90;
}

// Tables of near pointers in the bytes no path took (a start-up routine
// calls main through one: mov bx, [si]; call bx): runs of words, at even or
// at odd addresses, zero or pointing into the code, of which at least two
// point into it, none into the middle of an instruction or into data, and
// one at least at a function that shows (a prologue, or code found
// before). Each entry that leads to a prologue is tried, and so is one that
// leads to a clean run to a return, right behind code or in a table of two
// such anchors.
void TryNearPointerTables(CodeMap& map, const Decoder& decoder, Walker& walker, Found& found,
                          const std::vector<std::uint64_t>& segments) {
  struct Pointer {
    std::uint64_t addr;
    std::uint64_t seg_base;
    bool strong;  // the table has two anchors or more
  };
  std::vector<Pointer> tried;
  for (const RegionMap& rs : map.regions) {
    const RegionBytes& bytes = rs.region->bytes;
    // The words at even (odd 0) or odd addresses, as pointers into the
    // segment at seg.
    auto scan = [&](std::uint64_t seg, int odd) {
      // The entry's target, or 0 for a zero word; false where the word is
      // no entry (code, or a value that points nowhere in the segment).
      auto entry = [&](std::uint64_t a, std::uint64_t& t) {
        const std::size_t o = a - rs.begin;
        if (rs.mark[o] != kFree || rs.mark[o + 1] != kFree) return false;
        const std::uint64_t v = bytes[o] | static_cast<std::uint64_t>(bytes[o + 1]) << 8;
        t = v == 0 ? 0 : seg + v;
        return v == 0 || map.IsCodeAddress(t);
      };
      std::vector<std::uint64_t> run;
      auto judge = [&] {
        std::size_t pointers = 0;
        std::size_t anchors = 0;
        bool sound = true;
        std::vector<std::uint64_t> free;
        for (const std::uint64_t t : run) {
          if (t == 0) continue;
          ++pointers;
          const RegionMap* ts = map.Find(t);
          const std::uint8_t m = ts->mark[t - ts->begin];
          if (m == kStart) {
            ++anchors;
          } else if (m != kFree) {
            sound = false;
          } else {
            anchors += ShowsPrologue(map, decoder, *ts, t, seg) ? 1 : 0;
            free.push_back(t);
          }
        }
        if (sound && anchors >= 1 && pointers >= 2) {
          for (const std::uint64_t t : free) tried.push_back({t, seg, anchors >= 2});
        }
        run.clear();
      };
      for (std::uint64_t a = rs.begin + (rs.begin & 1) + static_cast<std::uint64_t>(odd); a + 2 <= rs.end; a += 2) {
        std::uint64_t t = 0;
        // A run ends at a word that is no entry, and at a third zero word.
        const bool zeros = run.size() >= 2 && run[run.size() - 1] == 0 && run[run.size() - 2] == 0;
        if (entry(a, t) && !(t == 0 && zeros)) {
          run.push_back(t);
        } else {
          judge();
        }
      }
      judge();
    };
    // (A few segments at most: each is a pass over the region.)
    for (std::size_t k = 0; k < segments.size() && k < 16; ++k) {
      scan(segments[k], 0);
      scan(segments[k], 1);
    }
  }
  // One try an address, the strongest table's.
  std::stable_sort(tried.begin(), tried.end(), [](const Pointer& x, const Pointer& y) { return x.strong > y.strong; });
  std::stable_sort(tried.begin(), tried.end(), [](const Pointer& x, const Pointer& y) { return x.addr < y.addr; });
  tried.erase(std::unique(tried.begin(), tried.end(), [](const Pointer& x, const Pointer& y) { return x.addr == y.addr; }),
              tried.end());
  for (const Pointer& p : tried) {
    RegionMap* rs = map.Find(p.addr);
    if (rs->mark[p.addr - rs->begin] != kFree ||
        TextLength(rs->From(p.addr).first(std::min<std::uint64_t>(4096, rs->end - p.addr))) != 0) {
      continue;
    }
    if ((ShowsPrologue(map, decoder, *rs, p.addr, p.seg_base) ||
         ((p.strong || BehindCode(*rs, p.addr)) && CleanRunToReturn(map, decoder, *rs, p.addr, p.seg_base))) &&
        walker.Try(p.addr, p.seg_base)) {
      found.procs.push_back({p.addr, p.seg_base});
    }
  }
}

}  // namespace

bool PopsReturnAddress(const CodeMap& map, const Decoder& decoder, std::uint64_t target, std::uint64_t seg_base) {
  const RegionMap* rs = map.Find(target);
  if (rs == nullptr) return false;
  std::uint64_t limit = rs->end;
  if (map.image.segmented && target >= seg_base) limit = std::min(limit, seg_base + kSegmentSize);
  if (limit <= target) return false;
  Insn insn;
  if (!decoder.Decode(rs->From(target).first(limit - target), target, seg_base, insn)) return false;
  if (insn.opcode < 0x58 || insn.opcode > 0x5F || insn.length > 2 || insn.has_mem) return false;
  // 16-bit code reads memory only through bx, bp, si and di: a routine
  // that pops its return address into another (setjmp's pop cx, which it
  // stores and jumps back to) does not read what follows the call.
  const int reg = insn.opcode - 0x58;
  return decoder.bits() != 16 || reg == 3 || reg >= 5;
}

void SweepRaw(CodeMap& map, const Decoder& decoder, Walker& walker, Found& found) {
  // The flow from the entry points: its code is the most trusted, and the
  // sweep only fills what it left.
  std::vector<std::uint64_t> entries;
  if (map.image.entry) entries.push_back(*map.image.entry);
  for (const ProcStart& p : map.image.procs) entries.push_back(p.addr);
  for (const std::uint64_t e : entries) {
    if (map.IsCodeAddress(e)) walker.Follow(e, SweepBase(map, e));
  }
  for (std::size_t procs = 0, follow = 0; procs < found.procs.size() || follow < found.follow.size();) {
    while (follow < found.follow.size()) {
      const Work w = found.follow[follow++];
      walker.Follow(w.addr, w.seg_base);
    }
    while (procs < found.procs.size()) {
      const Work w = found.procs[procs++];
      walker.Follow(w.addr, w.seg_base);
    }
  }
  // What the flow pointed at (an installed handler, the code behind a
  // message) is tried; what it left of the pointers is swept anyway.
  std::vector<Candidate> candidates = std::move(found.candidates);
  found.candidates.clear();
  for (const Candidate& c : candidates) {
    if (map.MarkAt(c.addr) != kFree) continue;
    if (walker.Try(c.addr, c.seg_base) && c.lead == Lead::Procedure) found.procs.push_back({c.addr, c.seg_base});
  }
  found.candidates.clear();
  // The text behind a call of a routine that pops its return address is
  // the routine's message: data, up to the code the flow found behind it.
  Insn insn;
  for (const auto& [target, call] : found.calls) {
    RegionMap* rs = map.Find(call);
      if (rs == nullptr || rs->mark[call - rs->begin] != kStart) continue;
    if (!decoder.Decode(rs->From(call), call, SweepBase(map, call), insn) || insn.far ||
        target == call + insn.length || !PopsReturnAddress(map, decoder, target, SweepBase(map, target))) {
      continue;
    }
    const std::uint64_t after = call + insn.length;
      std::uint64_t text = after;
    while (text < rs->end && text - after < 4096 && rs->mark[text - rs->begin] == kFree &&
           IsMessageByte(rs->region->bytes[text - rs->begin])) {
      ++text;
    }
    if (text - after < 2) continue;
    if (text < rs->end && rs->mark[text - rs->begin] == kFree &&
        (rs->region->bytes[text - rs->begin] == 0 || rs->region->bytes[text - rs->begin] == '$')) {
      ++text;
    }
    std::fill(rs->mark.begin() + static_cast<std::ptrdiff_t>(after - rs->begin),
              rs->mark.begin() + static_cast<std::ptrdiff_t>(text - rs->begin), kData);
  }

  std::vector<std::vector<std::uint8_t>> flow_marks;
  for (const RegionMap& rs : map.regions) flow_marks.push_back(rs.mark);
  auto flow_mark = [&](const RegionMap& rs, std::uint64_t addr) {
    return flow_marks[static_cast<std::size_t>(&rs - map.regions.data())][addr - rs.begin];
  };
  // Where the sweep must start an instruction: direct targets that a
  // first sweep put inside one of its own instructions.
  std::vector<std::uint64_t> targets;
  auto note_target = [&](const Insn& i) {
    if ((i.flow == Flow::Call || i.flow == Flow::Jump || i.flow == Flow::CondJump) && !i.far &&
        map.IsCodeAddress(i.target)) {
      targets.push_back(i.target);
    }
  };
  for (RegionMap& rs : map.regions) {
    std::uint64_t pos = rs.begin;
    bool ended = false;  // the instruction before ended the flow
    while (pos < rs.end) {
      std::size_t off = pos - rs.begin;
      if (rs.mark[off] != kFree) {
        ++pos;
        ended = true;
        continue;
      }
      const std::uint8_t byte = rs.region->bytes[off];
      // A run of 16 zero bytes or more is data, and so is padding (zero
      // bytes, bytes 90h) behind an instruction that ends the flow.
      std::uint64_t run = pos;
      while (run < rs.end && rs.region->bytes[run - rs.begin] == 0 && run - pos < 16) ++run;
      if (run - pos >= 16) {
        while (run < rs.end && rs.region->bytes[run - rs.begin] == 0) ++run;
        pos = run;
        ended = true;
        continue;
      }
      if (ended && (byte == 0x90 || byte == 0)) {
        ++pos;
        continue;
      }
      // 16-bit code is listed in 64 KiB segments, so an instruction never
      // runs on into the next one: its bytes there would be no line's.
      std::span<const std::uint8_t> window = rs.FreeWindow(pos);
      for (std::size_t n = window.size(); n < 15 && pos + n < rs.end && map.IsZeroPadding(pos + n);) {
        window = rs.From(pos).first(++n);  // an instruction's zero bytes before padding
      }
      if (map.bits == 16) {
        window = window.first(std::min<std::uint64_t>(window.size(), kSegmentSize - (pos & 0xFFFF)));
      }
      if (!decoder.Decode(window, pos, SweepBase(map, pos), insn)) {
        ++pos;
        ended = false;
        continue;
      }
      rs.ClaimInstruction(pos, insn.length);
      note_target(insn);
      ended = EndsFlow(insn.flow);
      pos += insn.length;
    }
  }
  // Each target inside an instruction of the sweep (not of the flow) is
  // given its line: the sweep is made again from the instruction that
  // swallowed it until it meets an instruction start of the first sweep,
  // with no instruction covering a target. What it decodes anew may give
  // more such targets; all of it costs at most 4 instructions per byte.
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  // One flag per byte of code: an instruction must start there.
  std::vector<std::vector<bool>> forced(map.regions.size());
  auto is_forced = [&](const RegionMap& rs, std::uint64_t addr) {
    const std::vector<bool>& f = forced[static_cast<std::size_t>(&rs - map.regions.data())];
    return !f.empty() && f[addr - rs.begin];
  };
  std::uint64_t left = 4 * map.code_bytes;
  while (!targets.empty() && left > 0) {
    std::vector<std::uint64_t> batch = std::move(targets);
    targets.clear();
    std::vector<std::uint64_t> inside;
    for (const std::uint64_t t : batch) {
      const RegionMap* rs = map.Find(t);
      if (rs->mark[t - rs->begin] == kInside && flow_mark(*rs, t) == kFree && !is_forced(*rs, t)) {
        std::vector<bool>& f = forced[static_cast<std::size_t>(rs - map.regions.data())];
        if (f.empty()) f.assign(rs->mark.size(), false);
        f[t - rs->begin] = true;
        inside.push_back(t);
      }
    }
    for (const std::uint64_t t : inside) {
      RegionMap& rs = *map.Find(t);
      if (rs.mark[t - rs.begin] != kInside) continue;  // an earlier repair gave it its line
      std::uint64_t pos = t;
      while (pos > rs.begin && rs.mark[pos - rs.begin] != kStart) --pos;
      const std::uint64_t from = pos;
      while (pos < rs.end && left > 0) {
        const std::size_t off = pos - rs.begin;
        if (pos > from && pos >= t && rs.mark[off] == kStart) break;  // in step with the first sweep again
        if (flow_mark(rs, pos) != kFree) break;
        --left;
        // The bytes the sweep may take: not the flow's, within the segment.
        std::uint64_t end = pos;
        const std::uint64_t most = std::min<std::uint64_t>(rs.end, pos + 15);
        while (end < most && flow_mark(rs, end) == kFree) ++end;
        if (map.bits == 16) end = std::min<std::uint64_t>(end, (pos & ~0xFFFFull) + kSegmentSize);
        bool ok = decoder.Decode(rs.From(pos).first(end - pos), pos, SweepBase(map, pos), insn);
        for (std::uint64_t k = 1; ok && k < insn.length; ++k) ok = !is_forced(rs, pos + k);
        if (!ok) {
          rs.mark[off] = kFree;
          ++pos;
          continue;
        }
        rs.ClaimInstruction(pos, insn.length);
        note_target(insn);
        pos += insn.length;
      }
    }
  }
  // The calls of the swept code, and the procedures they lead to.
  for (RegionMap& rs : map.regions) {
    for (std::uint64_t pos = rs.begin; pos < rs.end; ++pos) {
      if (rs.mark[pos - rs.begin] != kStart || flow_mark(rs, pos) != kFree) continue;
      std::uint64_t end = pos + 1;
      while (end < rs.end && end - pos < 15 && rs.mark[end - rs.begin] == kInside) ++end;
      if (!decoder.Decode(rs.From(pos).first(end - pos), pos, SweepBase(map, pos), insn)) continue;
      if (insn.flow != Flow::Call) continue;
      found.calls.emplace_back(insn.target, pos);
      if (!insn.far && map.IsCodeAddress(insn.target)) found.procs.push_back({insn.target, SweepBase(map, insn.target)});
    }
  }
}

namespace {

// Whether the instruction right before addr is a call of a routine that
// pops its return address (so that addr is its message).
bool FollowsMessageCall(const CodeMap& map, const Decoder& decoder, const RegionMap& rs, std::uint64_t addr,
                        std::uint64_t seg_base) {
  Insn insn;
  for (std::uint64_t k = 3; k <= 6 && addr - rs.begin >= k; ++k) {
    const std::uint64_t at = addr - k;
    if (rs.mark[at - rs.begin] != kStart) continue;
    return decoder.Decode(rs.From(at).first(k), at, seg_base, insn) && insn.length == k &&
           insn.flow == Flow::Call && !insn.far && insn.target != addr &&
           PopsReturnAddress(map, decoder, insn.target, seg_base);
  }
  return false;
}

// How an instruction of 16-bit code moves the stack pointer, in bytes (a
// push of a word is +2): false where it sets it in another way (mov sp,
// leave, lss, pop sp) or moves it by what cannot be told.
bool StackEffect(std::span<const std::uint8_t> b, const Insn& insn, int& delta) {
  std::size_t i = 0;
  bool wide = false;
  while (i < insn.length && (b[i] == 0x66 || b[i] == 0x67 || b[i] == 0x26 || b[i] == 0x2E || b[i] == 0x36 ||
                             b[i] == 0x3E || b[i] == 0xF2 || b[i] == 0xF3)) {
    wide = wide || b[i] == 0x66;
    ++i;
  }
  if (i >= insn.length) return false;
  const int word = wide ? 4 : 2;
  const std::uint8_t op = b[i];
  delta = 0;
  if ((op >= 0x50 && op <= 0x57) || op == 0x06 || op == 0x0E || op == 0x16 || op == 0x1E || op == 0x68 ||
      op == 0x6A || op == 0x9C || (op == 0xFF && insn.reg == 6)) {
    delta = word;
    return true;
  }
  if ((op >= 0x58 && op <= 0x5F) || op == 0x07 || op == 0x17 || op == 0x1F || op == 0x9D || op == 0x8F) {
    delta = -word;
    return op != 0x5C && !(op == 0x8F && insn.rm_reg == 4);
  }
  if (op == 0x60 || op == 0x61) {
    delta = op == 0x60 ? 8 * word : -8 * word;
    return true;
  }
  if (op == 0x44 || op == 0x4C) {  // inc sp, dec sp
    delta = op == 0x44 ? -1 : 1;
    return true;
  }
  if ((op == 0x83 || op == 0x81) && !insn.has_mem && insn.rm_reg == 4 && insn.has_imm) {
    const auto imm = static_cast<std::int64_t>(op == 0x83 ? static_cast<std::int8_t>(insn.imm)
                                                          : static_cast<std::int16_t>(insn.imm));
    if (insn.reg == 0 || insn.reg == 5) {  // add sp, n; sub sp, n
      delta = static_cast<int>(insn.reg == 0 ? -imm : imm);
      return true;
    }
    return insn.reg == 7;  // cmp
  }
  if (op == 0x94 || op == 0xBC || op == 0xC8 || op == 0xC9) return false;  // xchg, mov sp, enter, leave
  if (insn.reg == kNoReg) return true;  // no ModRM: the stack is left as it is
  // A ModRM form whose destination is sp: the register of reg where the
  // direction bit says so (or for lea, les, lds and the 0Fh map), else rm.
  const bool to_reg = op == 0x8D || op == 0xC4 || op == 0xC5 || insn.opcode == 0 ||
                      (op < 0x40 && (op & 2) != 0) || op == 0x8A || op == 0x8B || op == 0x69 || op == 0x6B;
  const bool reads_only = (op >= 0x38 && op <= 0x3B) || op == 0x84 || op == 0x85;
  if (reads_only) return true;
  if (to_reg) return insn.reg != 4;
  return insn.has_mem || insn.rm_reg != 4 || op == 0x8E;
}

// How a procedure opens: a frame (push bp; mov bp, sp, as IsPrologue
// tells), or mov bx, sp followed by a read of an argument ([bx+2] and up:
// hand-written code without a frame); 0 for neither.
int Opening(const Decoder& decoder, std::span<const std::uint8_t> b, std::uint64_t addr, std::uint64_t seg_base) {
  if (b.size() >= 3 && b[0] == 0x55 && ((b[1] == 0x89 && b[2] == 0xE5) || (b[1] == 0x8B && b[2] == 0xEC))) return 1;
  if (b.size() < 3 || !((b[0] == 0x89 && b[1] == 0xE3) || (b[0] == 0x8B && b[1] == 0xDC))) return 0;
  Insn next;
  return decoder.Decode(b.subspan(2), addr + 2, seg_base, next) && next.has_mem && next.mem_base == 7 &&
                 next.mem_disp >= 2 && next.mem_disp % 2 == 0
             ? 2
             : 0;
}

// A procedure that runs on into another: hand-written start-up and library
// code lets exit() fall into _exit() behind it. Where a procedure's path
// has put the stack back as it was at the procedure's start, and then opens
// again the way the procedure itself opened (push bp; mov bp, sp, or mov
// bx, sp and a read of an argument), what follows is a function of its own
// that the code before it falls into: it begins a procedure. The path is
// followed along its straight line of code found before, as far as the
// stack's depth is known.
void FindFallThroughEntries(CodeMap& map, const Decoder& decoder, Found& found) {
  std::vector<std::uint64_t> starts;
  for (const Work& w : found.procs) starts.push_back(w.addr);
  for (const ProcStart& p : map.image.procs) starts.push_back(p.addr);
  if (map.image.entry) starts.push_back(*map.image.entry);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  auto seg_of = [&](const RegionMap& rs, std::uint64_t addr) -> std::uint64_t {
    if (!rs.segment.empty()) return static_cast<std::uint64_t>(rs.segment[addr - rs.begin]) << 4;
    return map.image.format == "COM" ? 0 : SweepBase(map, addr);
  };
  Insn insn;
  for (const std::uint64_t start : starts) {
    const RegionMap* rs = map.Find(start);
    if (rs == nullptr || rs->mark[start - rs->begin] != kStart) continue;
    const std::uint64_t seg_base = seg_of(*rs, start);
    const std::uint64_t limit = std::min<std::uint64_t>(rs->end, seg_base + kSegmentSize);
    if (start < seg_base || start >= limit) continue;
    const int opening = Opening(decoder, rs->From(start).first(limit - start), start, seg_base);
    if (opening == 0) continue;
    int depth = 0;
    std::uint64_t pos = start;
    for (int count = 0; count < 256 && pos < limit && rs->mark[pos - rs->begin] == kStart; ++count) {
      const std::span<const std::uint8_t> bytes = rs->From(pos).first(limit - pos);
      if (pos != start && depth == 0 && Opening(decoder, bytes, pos, seg_base) == opening) {
        found.procs.push_back({pos, seg_base});
      }
      int delta = 0;
      if (!decoder.Decode(bytes, pos, seg_base, insn) || EndsFlow(insn.flow) || !StackEffect(bytes, insn, delta)) {
        break;
      }
      depth += delta;
      pos += insn.length;
    }
  }
}

}  // namespace

void FindGapCode16(CodeMap& map, const Decoder& decoder, Walker& walker, Found& found) {
  const std::vector<std::uint64_t> segments = CodeSegments(map);
  if (segments.empty()) return;
  const bool mz = map.image.format == "MZ";
  for (RegionMap& rs : map.regions) {
    // The segment of the code before a gap is the gap's.
    std::uint64_t seg_base = mz ? segments.front() : (map.image.format == "COM" ? 0 : rs.begin & ~0xFFFFull);
    bool behind = true;  // pos is right behind code, data, padding or a return
    for (std::uint64_t pos = rs.begin; pos < rs.end;) {
      const std::size_t off = pos - rs.begin;
      if (rs.mark[off] != kFree) {
        if (mz && rs.mark[off] == kStart) seg_base = static_cast<std::uint64_t>(rs.segment[off]) << 4;
        ++pos;
        behind = true;
        continue;
      }
      if (!mz && map.image.format != "COM") seg_base = pos & ~0xFFFFull;
      if (pos < seg_base || pos - seg_base >= kSegmentSize) {
        ++pos;
        continue;
      }
      const std::uint8_t byte = rs.region->bytes[off];
      if (byte == 0 || byte == 0x90) {
        // Padding behind code keeps what follows behind it; a run of zero
        // bytes is a gap's end of its own (a zero byte alone may be the end
        // of an instruction no path took).
        std::uint64_t run = pos;
        while (run < rs.end && run - pos < 4 && rs.mark[run - rs.begin] == kFree && rs.region->bytes[run - rs.begin] == byte) ++run;
        behind = behind || run - pos >= 4;
        pos = run;
        continue;
      }
      // (The free bytes as far as they are a message's, and one more.)
      std::size_t run = 0;
      while (run < 4096 && pos + run < rs.end && IsMessageByte(rs.region->bytes[off + run])) ++run;
      const std::size_t text = TextLength(FreeBytes(rs, pos, seg_base, run + 1));
      if (text != 0) {
        // The message of a call to a routine that reads it: the code goes
        // on behind it, in the caller.
        const bool message = FollowsMessageCall(map, decoder, rs, pos, seg_base);
        pos += text;
        behind = true;
        if (message && pos < rs.end && rs.mark[pos - rs.begin] == kFree &&
            CleanRunToReturn(map, decoder, rs, pos, seg_base)) {
          walker.Try(pos, seg_base);
        }
        continue;
      }
      const bool evidence = (IsPrologue(FreeBytes(rs, pos, seg_base, 8)) && CleanStart(map, decoder, rs, pos, seg_base)) ||
                            (behind && CleanRunToReturn(map, decoder, rs, pos, seg_base));
      if (evidence && walker.Try(pos, seg_base)) {
        // Two pops first (pop si; pop di; pop bp; ret) are an epilogue that
        // nothing reaches, the end of the function before: code, but the
        // start of no function.
        const bool epilogue = byte >= 0x58 && byte <= 0x5F && pos + 1 < rs.end &&
                              rs.region->bytes[off + 1] >= 0x58 && rs.region->bytes[off + 1] <= 0x5F;
        if (!epilogue) {
          found.procs.push_back({pos, seg_base});
        }
        behind = true;
        continue;  // the loop steps over what the trial claimed
      }
      behind = byte == 0xC3;
      ++pos;
    }
  }
  // The tables last: the functions the scan found anchor them.
  TryNearPointerTables(map, decoder, walker, found, segments);
  FindFallThroughEntries(map, decoder, found);
}

}  // namespace maker::discovery
