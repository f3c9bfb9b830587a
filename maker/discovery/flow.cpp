// The flow pass: recursive descent from a start. Every byte of a region is
// free, the first byte of an instruction, a later byte of one, or data; a
// path claims the bytes of each instruction it decodes and ends where it
// meets a byte already claimed. So when two paths disagree on where
// instructions start, the first one keeps its instructions and the other
// ends there, and no byte is ever part of two instructions.
#include "maker/discovery/flow.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "maker/discovery/discover.h"
#include "maker/discovery/discover_16bit.h"
#include "maker/discovery/discover_map.h"

namespace maker {

namespace discovery {

namespace {

// Imported functions that never return: the path ends at a call to one.
bool IsNoReturnImport(std::string_view name) {
  const std::size_t bang = name.rfind('!');
  if (bang != std::string_view::npos) name.remove_prefix(bang + 1);
  static constexpr std::string_view kNames[] = {
      "ExitProcess", "ExitThread",  "FatalExit", "FatalAppExitA", "FatalAppExitW",
      "RtlExitUserProcess", "RtlExitUserThread", "exit", "_exit", "_Exit", "abort", "quick_exit",
      "_amsg_exit", "_invalid_parameter_noinfo_noreturn", "_CxxThrowException", "__std_terminate",
      "longjmp", "_longjmp"};
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  return false;
}

// The value eax holds on a path where `mov eax, imm32` set it and nothing
// since may have changed it; -1 when not known. Only instructions that
// plainly write another register keep it (a mov of a constant, a register
// copy, an xor of a register with itself, a lea).
std::int64_t EaxAfter(const Insn& insn, std::int64_t eax) {
  if (insn.op == Op::Mov && insn.opcode >= 0xB8 && insn.opcode <= 0xBF && insn.has_imm) {
    if (insn.reg != 0) return eax;
    return insn.operand_bits == 32 ? static_cast<std::int64_t>(insn.imm & 0xFFFFFFFFu) : -1;
  }
  if (insn.opcode == 0xC7 && !insn.has_mem && insn.has_imm) {  // mov r/m, imm32 (mov rax, 60)
    if (insn.rm_reg != 0) return eax;
    return static_cast<std::int64_t>(insn.imm & 0x7FFFFFFFu);
  }
  std::int8_t dest = kNoReg;  // the register written
  if (!insn.has_mem && (insn.opcode == 0x8B || insn.opcode == 0x33)) dest = insn.reg;
  if (!insn.has_mem && (insn.opcode == 0x89 || insn.opcode == 0x31)) dest = insn.rm_reg;
  if (insn.op == Op::Lea) dest = insn.reg;
  return dest > 0 ? eax : -1;
}

// Linux system calls that end the program: exit and exit_group, by
// syscall in 64-bit code (eax 60, 231) and int 80h in 32-bit code (1, 252).
bool EndsLinuxProgram(std::span<const std::uint8_t> bytes, int bits, std::int64_t eax) {
  if (bytes.size() < 2) return false;
  if (bits == 64 && bytes[0] == 0x0F && bytes[1] == 0x05) return eax == 60 || eax == 231;
  if (bits == 32 && bytes[0] == 0xCD && bytes[1] == 0x80) return eax == 1 || eax == 252;
  return false;
}

// DOS calls that end the program: int 20h, int 27h, and int 21h with
// AH = 4Ch (exit) or 31h (stay resident).
bool EndsDosProgram(std::span<const std::uint8_t> bytes, int ah) {
  if (bytes.size() < 2 || bytes[0] != 0xCD) return false;
  return bytes[1] == 0x20 || bytes[1] == 0x27 || (bytes[1] == 0x21 && (ah == 0x4C || ah == 0x31));
}

}  // namespace

Walker::Walker(CodeMap& map, const Decoder& decoder, Found& found)
    : map_(map), decoder_(decoder), found_(found), budget_(8 * map.code_bytes + 65536) {}

std::uint8_t Walker::MarkOf(const RegionMap& rs, std::uint64_t addr) const {
  if (trial_ && !touched_.empty()) {
    const std::size_t i = OverlayIndex(rs, addr);
    const std::uint32_t page = overlay_page_[i >> kOverlayPageBits];
    if (page != kNoPage) {
      const std::uint8_t m = overlay_pool_[page][i & (kOverlayPage - 1)];
      if (m != kUnset) return m;
    }
  }
  return rs.mark[addr - rs.begin];
}

bool Walker::DecodeAt(std::span<const std::uint8_t> bytes, std::uint64_t addr, std::uint64_t seg_base, Insn& insn) {
  if (!trial_) return decoder_.Decode(bytes, addr, seg_base, insn);
  if (decoded_.empty()) decoded_.resize(kDecodedSlots);
  const std::size_t window = std::min<std::size_t>(bytes.size(), 15);
  Decoded& d = decoded_[(addr ^ (addr >> 14)) & (kDecodedSlots - 1)];
  if (d.addr != addr || d.seg_base != seg_base || d.window != window) {
    d.addr = addr;
    d.seg_base = seg_base;
    d.window = window;
    d.ok = decoder_.Decode(bytes.first(window), addr, seg_base, d.insn);
  }
  insn = d.insn;
  return d.ok;
}

void Walker::ClearOverlay() {
  for (std::size_t i : touched_) overlay_pool_[overlay_page_[i >> kOverlayPageBits]][i & (kOverlayPage - 1)] = kUnset;
  touched_.clear();
  for (std::size_t page : overlay_used_) overlay_page_[page] = kNoPage;
  overlay_used_.clear();
}

void Walker::Set(RegionMap& rs, std::uint64_t addr, std::size_t len, std::uint8_t mark, std::uint16_t segment) {
  const std::uint8_t rest = mark == kStart ? static_cast<std::uint8_t>(kInside) : mark;
  if (trial_) {
    if (overlay_page_.empty()) {
      std::size_t total = 0;
      for (const RegionMap& r : map_.regions) {
        region_offset_.push_back(total);
        total += r.mark.size();
      }
      overlay_page_.assign((total >> kOverlayPageBits) + 1, kNoPage);
    }
    const std::size_t at = OverlayIndex(rs, addr);
    for (std::size_t k = 0; k < len; ++k) {
      const std::size_t i = at + k;
      std::uint32_t& page = overlay_page_[i >> kOverlayPageBits];
      if (page == kNoPage) {
        // A page of the pool, all kUnset (ClearOverlay leaves it so).
        if (overlay_used_.size() == overlay_pool_.size()) overlay_pool_.emplace_back(kOverlayPage, kUnset);
        page = static_cast<std::uint32_t>(overlay_used_.size());
        overlay_used_.push_back(i >> kOverlayPageBits);
      }
      std::uint8_t& m = overlay_pool_[page][i & (kOverlayPage - 1)];
      if (m == kUnset) touched_.push_back(i);
      m = k == 0 ? mark : rest;
    }
    claims_.push_back({addr, static_cast<std::uint32_t>(len), mark, segment});
    return;
  }
  const std::size_t off = addr - rs.begin;
  rs.mark[off] = mark;
  std::fill_n(rs.mark.begin() + static_cast<std::ptrdiff_t>(off) + 1, len - 1, rest);
  if (!rs.segment.empty()) std::fill_n(rs.segment.begin() + static_cast<std::ptrdiff_t>(off), len, segment);
}

// A call to an imported function that never returns: through its slot,
// or to a stub that jumps through it.
bool Walker::CallsNoReturn(const Insn& call) const {
  std::uint64_t slot = 0;
  if (call.flow == Flow::IndirectCall) {
    if (!call.has_slot) return false;
    slot = call.slot;
  } else {
    const RegionMap* rs = map_.Find(call.target);
    if (rs == nullptr || call.far) return false;
    Insn stub;
    if (!decoder_.Decode(rs->From(call.target), call.target, 0, stub) || stub.flow != Flow::IndirectJump ||
        !stub.has_slot) {
      return false;
    }
    slot = stub.slot;
  }
  const auto it = map_.image.slots.find(slot);
  return it != map_.image.slots.end() && IsNoReturnImport(it->second);
}

// Reads a table's cases; a table in a listed region claims its bytes
// (entries whose bytes are taken already are no part of it); the cases
// are followed with the path.
void Walker::TakeTable(JumpTable table, std::int64_t bound, std::uint64_t seg_base, Found& out) {
  ReadTable(map_, bound, table);
  if (table.listed) {
    std::size_t n = 0;
    RegionMap* ts = map_.Find(table.addr);
    while (n < table.cases.size()) {
      bool free = true;
      for (unsigned k = 0; k < table.entry_bytes && free; ++k) {
        free = MarkOf(*ts, table.addr + n * table.entry_bytes + k) == kFree;
      }
      if (!free) break;
      ++n;
    }
    table.cases.resize(n);
    if (n > 0) Set(*ts, table.addr, n * table.entry_bytes, kData, 0);
  }
  // Without a bound from a cmp, the end of the table is a guess: its
  // cases are tried, not trusted (a trial takes them as its own paths).
  for (std::uint64_t c : table.cases) {
    // (A trial takes an unbounded table's cases as its own paths only
    // where starts are not weighed: elsewhere a guessed end is no reason
    // to reject the code that reads the table.)
    if (bound >= 0 || (trial_ && !map_.weigh_starts)) {
      pending_.push_back({c, seg_base});
    } else {
      out.candidates.push_back({c, seg_base, Lead::Code, 2});
    }
  }
  if (!table.cases.empty()) {
    if (!trial_) map_.table_starts.insert(table.addr);
    out.tables.push_back(std::move(table));
  }
}

void Walker::ReadDeferredTables() {
  std::vector<std::pair<JumpTable, std::int64_t>> tables = std::move(found_.deferred_tables);
  found_.deferred_tables.clear();
  trial_ = false;
  for (auto& [table, bound] : tables) {
    pending_.clear();
    TakeTable(std::move(table), bound, 0, found_);
    while (!pending_.empty()) {
      const Work w = pending_.back();
      pending_.pop_back();
      std::size_t left = std::numeric_limits<std::size_t>::max();
      Walk(w.addr, w.seg_base, false, left);
    }
  }
}

void Walker::Follow(std::uint64_t addr, std::uint64_t seg_base) {
  // A start on code found before (a call target, most often) or on data
  // leads nowhere new: the path would end at its first byte.
  if (hi_ == ~std::uint64_t{0}) {
    const RegionMap* rs = map_.Find(addr);
    if (rs == nullptr || rs->mark[addr - rs->begin] != kFree) return;
  }
  Run(addr, seg_base, false, std::numeric_limits<std::size_t>::max());
}

bool Walker::Try(std::uint64_t addr, std::uint64_t seg_base) {
  if (budget_ == 0) return false;
  const std::size_t left = static_cast<std::size_t>(std::min<std::uint64_t>(budget_, kTrialInstructions));
  return Run(addr, seg_base, true, left);
}

bool Walker::Run(std::uint64_t addr, std::uint64_t seg_base, bool trial, std::size_t left) {
  trial_ = trial;
  ClearOverlay();
  claims_.clear();
  pending_.clear();
  callees_.clear();
  pending_.push_back({addr, seg_base});
  const std::size_t given = left;
  bool ok = true;
  bool first = true;
  // A trial walks the paths of its start first, then those of each
  // function it calls (callees_, in the order of the calls), so that a
  // failure is known to lie in one function's own code: that function
  // fails every later trial that calls it at once.
  std::uint64_t body = addr;
  in_callee_ = false;
  for (std::size_t next_callee = 0;;) {
    while (!pending_.empty()) {
      const Work w = pending_.back();
      pending_.pop_back();
      if (!Walk(w.addr, w.seg_base, first, left)) {
        ok = false;
        break;
      }
      first = false;
    }
    if (!ok && trial && left == 0 && map_.weigh_starts) {
      // Out of its budget: what the trial decoded is clean, and no
      // evidence of data. It holds, and the paths it did not finish (and
      // the functions it did not walk yet) are tried on their own.
      ok = true;
      local_.candidates.push_back({stopped_at_.addr, stopped_at_.seg_base, Lead::Code, 2});
      for (const Work& p : pending_) local_.candidates.push_back({p.addr, p.seg_base, Lead::Code, 2});
      pending_.clear();
      for (std::size_t k = next_callee; k < callees_.size(); ++k) {
        local_.candidates.push_back({callees_[k].addr, callees_[k].seg_base, Lead::Procedure, 0});
      }
      break;
    }
    if (!ok || next_callee == callees_.size()) break;
    const Work w = callees_[next_callee++];
    const RegionMap* rs = map_.Find(w.addr);
    if (rs == nullptr || MarkOf(*rs, w.addr) == kStart) continue;
    body = w.addr;
    in_callee_ = true;
    pending_.push_back(w);
  }
  in_callee_ = false;
  if (!ok && trial && left > 0) bad_bodies_.insert(body);
  pending_.clear();
  callees_.clear();
  if (!trial) return true;
  budget_ -= std::min<std::uint64_t>(budget_, given - left);
  trial_ = false;
  if (ok) {
    for (const Claim& c : claims_) {
      RegionMap* rs = map_.Find(c.addr);
      Set(*rs, c.addr, c.length, c.mark, c.segment);
    }
    for (const JumpTable& t : local_.tables) map_.table_starts.insert(t.addr);
    found_.Append(std::move(local_));
  } else if (map_.weigh_starts) {
    // A failed trial is no evidence against the functions it called: one
    // bad path of a caller says nothing of them, and each is tried on its
    // own (once), as weak evidence.
    // (Where trying one could do nothing, it is only counted: its
    // address is inside an instruction or data, or a start that is in
    // Found::weak already. A gap trial that fails offers the same
    // functions again in every round of the gaps pass.)
    for (const Work& w : local_.procs) {
      if (w.addr == addr) continue;
      const std::uint8_t m = map_.MarkAt(w.addr);
      if (m == kInside || m == kData || (m == kStart && map_.InWeak(w.addr))) {
        ++found_.dropped;
        continue;
      }
      found_.candidates.push_back({w.addr, w.seg_base, Lead::Procedure, 5, true});
    }
  }
  ClearOverlay();
  claims_.clear();
  local_ = Found{};
  return ok;
}

bool Walker::Walk(std::uint64_t addr, std::uint64_t seg_base, bool first, std::size_t& left) {
  const bool sixteen = decoder_.bits() == 16;
  // 16-bit raw code keeps its paths inside their 64 KiB segment, swept or not.
  const bool segmented = map_.image.segmented || (sixteen && map_.image.format == "raw");
  // A trial fails where a trusted path just ends.
  const bool end_badly = !trial_;
  Found& out = trial_ ? local_ : found_;
  RegionMap* rs = map_.Find(addr);
  TableTracker tables(map_);
  DosTracker dos;
  dos.Reset(seg_base, map_.image.format == "COM");
  Insn insn;
  // A call, padding and a 16-byte boundary on the path: where a function
  // that ends in a call that does not return is followed by the next one.
  bool after_call = false;
  bool padded = false;
  std::int64_t eax = -1;  // what eax holds, where a mov of a constant set it
  for (bool first_insn = first;; first_insn = false) {
    // (An unrestricted walker goes everywhere, the top address too: an
    // entry point at FFFFFFFFFFFFFFFFh was handed on to itself forever.)
    if ((addr < lo_ || addr >= hi_) && hi_ != ~std::uint64_t{0}) {
      out.follow.push_back({addr, seg_base});  // outside this walker's extent
      // Where the path goes on from a matched function, what it finds there
      // is noted as the walk on would note it: an endbr64, or code behind a
      // call, padding and a 16-byte boundary. (Over padding only where the
      // path runs on behind the extent's end, once for each extent, and as
      // far as the walk back over padding looks.)
      const std::uint64_t look = addr == hi_ ? 256 : 1;
      const RegionMap* next = map_.Find(addr);
      for (std::uint64_t at = addr; keep_jumps_ && map_.weigh_starts && next != nullptr && at < next->end &&
                                    at - addr < look;) {
        const std::span<const std::uint8_t> bytes = next->From(at).first(next->end - at);
        if (!DecodeAt(bytes, at, seg_base, insn)) break;
        if (IsPadding(insn, map_.bits)) {
          padded = after_call;
          at += insn.length;
          continue;
        }
        const bool endbr = insn.length == 4 && bytes[0] == 0xF3 && bytes[1] == 0x0F && bytes[2] == 0x1E &&
                           (bytes[3] & 0xFE) == 0xFA;
        if ((endbr && (at != addr || !first_insn)) || (after_call && padded && at % 16 == 0)) {
          out.weak.push_back({at, seg_base});
        }
        break;
      }
      return true;
    }
    if (rs == nullptr) return end_badly;
    const std::uint8_t m = MarkOf(*rs, addr);
    if (m == kStart) return true;  // joins code found before
    if (m != kFree) return end_badly;
    std::uint64_t limit = rs->end;
    if (segmented) {
      if (addr < seg_base || addr - seg_base >= kSegmentSize) return end_badly;
      if (limit - seg_base > kSegmentSize) limit = seg_base + kSegmentSize;  // no sum that wraps past the top
    }
    const std::span<const std::uint8_t> bytes = rs->From(addr).first(limit - addr);
    // Four zero bytes are padding, not add [rax], al: a trusted path that
    // runs into them (behind a call or a system call that does not come
    // back) ends there.
    if (!trial_ && bytes.size() >= 4 && (bytes[0] | bytes[1] | bytes[2] | bytes[3]) == 0) return true;
    if (!DecodeAt(bytes, addr, seg_base, insn)) return end_badly;
    const bool internal = ApplyBranchReloc(map_.image, addr, insn) == nullptr;
    if (trial_) {
      if (left == 0) {
        stopped_at_ = {addr, seg_base};
        return false;
      }
      // Where privileged instructions are plausible (firmware, boot and
      // kernel code), so is a far jump or call through memory near a
      // register or at an address: how such code switches modes (to a
      // 32-bit segment, into real mode).
      const bool switches_mode = insn.far && insn.has_mem && !map_.user_mode &&
                                 (insn.mem_absolute || (insn.mem_disp > -0x10000 && insn.mem_disp < 0x10000));
      if ((insn.implausible && !switches_mode) || (insn.privileged && map_.user_mode)) return false;
      --left;
      if (first_insn && (IsPadding(insn, map_.bits) || insn.flow == Flow::Stop)) return false;
    }
    // A direct far jump of 32-bit code whose selector no flat program's
    // descriptor table holds (above 0FFh) is the 16-bit form of one (EAh,
    // a 16-bit offset and a segment: 5 bytes), as the real-mode code inside
    // 32-bit boot code ends (jmp 0F000h:0FFF0h, into the BIOS): the path
    // ends before it, and the code behind its 16-bit form is tried.
    if (decoder_.bits() == 32 && insn.opcode == 0xEA && insn.far && insn.far_segment > 0xFF) {
      if (!trial_ && bytes.size() > 5) out.candidates.push_back({addr + 5, seg_base, Lead::Procedure, 2, true});
      return !trial_;
    }
    const std::size_t len = insn.length;
    if (map_.weigh_starts) {
      // endbr64 on the way: where an indirect branch may land, a
      // function's start where the code before does not run into it.
      if (!first_insn && len == 4 && bytes[0] == 0xF3 && bytes[1] == 0x0F && bytes[2] == 0x1E &&
          (bytes[3] & 0xFE) == 0xFA) {
        out.weak.push_back({addr, seg_base});
      }
      if (IsPadding(insn, map_.bits)) {
        padded = after_call;
      } else {
        if (after_call && padded && addr % 16 == 0) out.weak.push_back({addr, seg_base});
        after_call = insn.flow == Flow::Call || insn.flow == Flow::IndirectCall;
        padded = false;
      }
    }
    if (addr + len > hi_) {
      out.follow.push_back({addr, seg_base});
      return true;
    }
    for (std::size_t k = 1; k < len; ++k) {
      const std::uint8_t mk = MarkOf(*rs, addr + k);
      if (mk != kFree && !(mk == kData && map_.IsZeroPadding(addr + k))) return end_badly;
    }
    Set(*rs, addr, len, kStart, static_cast<std::uint16_t>(seg_base >> 4));

    std::uint64_t target_base = seg_base;
    bool follow_target =
        internal && (insn.flow == Flow::Jump || insn.flow == Flow::CondJump || insn.flow == Flow::Call);
    if (internal && insn.flow == Flow::Call) out.calls.emplace_back(insn.target, addr);
    if (follow_target && insn.far) {
      // A far branch enters a segment of the program only when the loader
      // fixes up its segment word; otherwise it leaves the program.
      follow_target = segmented && map_.image.segment_words.count(addr + len - 2) != 0;
      target_base = static_cast<std::uint64_t>(insn.far_segment) << 4;
    }
    if (follow_target) {
      if (map_.Find(insn.target) != nullptr) {
        if (trial_ && insn.flow == Flow::Call && map_.weigh_starts) {
          if (bad_bodies_.count(insn.target) != 0) return false;  // a function whose code failed before
          // The functions that a trial's start calls are walked as part
          // of it; theirs are tried on their own, each with its callees,
          // so that one trial never walks a whole tree of code not found
          // yet (and runs out of its budget on it).
          if (in_callee_) {
            out.candidates.push_back({insn.target, target_base, Lead::Procedure, 0});
          } else {
            callees_.push_back({insn.target, target_base});
          }
        } else {
          pending_.push_back({insn.target, target_base});
        }
        // A DOS program or a ROM that begins with a jump (over its data, or
        // a header) has its start routine at the jump's target.
        const bool entry_jump = insn.flow == Flow::Jump && first_insn && !trial_ && map_.image.entry &&
                                addr == *map_.image.entry && (sixteen || map_.image.format == "raw");
        // (In a toolchain's code, a call of the next instruction pushes its
        // own address, to read it: no function begins there.)
        if ((insn.flow == Flow::Call && (insn.target != addr + len || !map_.weigh_starts)) || entry_jump) {
          out.procs.push_back({insn.target, target_base});
        }
        // (Not in code whose extent the program states: no weak start
        // begins a procedure there.)
        if (insn.flow != Flow::Call && map_.weigh_starts && (hi_ == ~std::uint64_t{0} || keep_jumps_)) {
          (insn.flow == Flow::CondJump ? out.cond_branches : out.branches).push_back({addr, insn.target});
        }
      } else if (trial_ && !(insn.flow != Flow::CondJump && insn.target == 0 && map_.weigh_starts)) {
        // A near branch out of the code; but a call of address 0 (or a
        // tail jump there) is one of a weak function that the program was
        // linked without.
        return false;
      }
    }
    // In 16-bit and raw code, a call to a routine that pops its return
    // address ends the path: what follows the call is the routine's data
    // (a message it prints), and where it goes on is the routine's choice.
    // Text ended by a zero byte leaves the byte after it as a place to try
    // (the routine's jmp si behind its lodsb loop).
    if (follow_target && insn.flow == Flow::Call && !insn.far && (sixteen || map_.image.format == "raw") &&
        insn.target != addr + len && map_.Find(insn.target) != nullptr &&
        PopsReturnAddress(map_, decoder_, insn.target, target_base)) {
      const std::uint64_t after = addr + len;
      std::uint64_t text = after;
      while (text < limit && text - after < 1024 && MarkOf(*rs, text) == kFree &&
             IsMessageByte(rs->region->bytes[text - rs->begin])) {
        ++text;
      }
      if (text - after >= 2 && text + 1 < limit && rs->region->bytes[text - rs->begin] == 0) {
        out.candidates.push_back({text + 1, seg_base, Lead::Code, 1});
      }
      return true;
    }
    if (sixteen) {
      dos.Step(insn, bytes.first(len), addr, seg_base, map_.image.segment_words, out.candidates);
    } else {
      NoteOperands(map_, insn, addr, seg_base, out.candidates, &tables);
    }
    // A jump or call through a register that holds a constant address
    // goes there, as a direct one would.
    std::uint64_t held = 0;
    if ((insn.flow == Flow::IndirectJump || insn.flow == Flow::IndirectCall) && !insn.has_mem && map_.weigh_starts &&
        tables.RegisterValue(insn.rm_reg, held) && map_.Find(held) != nullptr) {
      pending_.push_back({held, seg_base});
      if (insn.flow == Flow::IndirectCall) {
        out.procs.push_back({held, seg_base});
      } else {
        out.branches.push_back({addr, held});
      }
    }
    JumpTable table;
    if (tables.Step(insn, addr, table, seg_base)) {
      if (hi_ != ~std::uint64_t{0}) {
        out.deferred_tables.emplace_back(std::move(table), tables.bound());
      } else {
        TakeTable(std::move(table), tables.bound(), seg_base, out);
      }
    }
    switch (insn.flow) {
      case Flow::Stop: {
        // hlt waits for an interrupt and then goes on: a direct jump back
        // right behind it (the halt loop) belongs to the path.
        Insn next;
        if (insn.privileged && len < bytes.size() &&
            DecodeAt(bytes.subspan(len), addr + len, seg_base, next) && next.flow == Flow::Jump && !next.far &&
            next.target <= addr) {
          break;
        }
        return true;
      }
      case Flow::Jump:
      case Flow::IndirectJump:
      case Flow::Return:
        return true;
      default:
        break;
    }
    if (sixteen && EndsDosProgram(bytes.first(len), dos.ah())) return true;
    // exit and exit_group come back to no one: what follows is data (a
    // message a small program wrote behind its code) or another function.
    if (!sixteen && (map_.image.format.starts_with("ELF") || map_.image.format == "raw") &&
        EndsLinuxProgram(bytes.first(len), decoder_.bits(), eax)) {
      return true;
    }
    eax = EaxAfter(insn, eax);
    if (!map_.image.slots.empty() && (insn.flow == Flow::Call || insn.flow == Flow::IndirectCall) &&
        CallsNoReturn(insn)) {
      return true;
    }
    addr += len;
    if (addr >= rs->end) rs = map_.Find(addr);
  }
}

}  // namespace discovery

FlowResult FollowFlow(const Image& image, const Decoder& decoder) {
  DiscoveryResult found = Discover(image, decoder, 1);
  std::unordered_set<std::uint64_t> known;
  for (const ProcStart& p : image.procs) known.insert(p.addr);
  if (image.entry) known.insert(*image.entry);
  FlowResult result;
  // The spans as the flow left them: the cuts at procedure starts and
  // cases are the writer's.
  for (const Span& s : found.spans) {
    if (!result.spans.empty() && result.spans.back().end == s.start && result.spans.back().kind == s.kind &&
        result.spans.back().seg_base == s.seg_base && s.kind != SpanKind::Table) {
      result.spans.back().end = s.end;
    } else {
      result.spans.push_back(s);
    }
  }
  for (ProcStart& p : found.procs) {
    if (!known.count(p.addr)) result.procs.push_back(std::move(p));
  }
  return result;
}

}  // namespace maker
