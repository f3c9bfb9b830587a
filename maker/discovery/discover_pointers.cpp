// The pointers pass: addresses that the program holds which lead into its
// code. An operand (lea of code in 64-bit code; an absolute immediate or
// lea in 32-bit code; in 16-bit code the handlers that DOS, BIOS, mouse
// and DPMI services install from registers (DosTracker) and a far pointer
// written into the interrupt vector table), a pointer stored in the
// program's data (a table of functions, a vtable), and a pointer that the
// loader fixes up (a PE's base relocations). Each is a candidate, tried as code by the walker.
#include <algorithm>

#include "maker/discovery/discover_map.h"
#include "maker/formats/le_bytes.h"

namespace maker::discovery {

void NoteOperands(const CodeMap& map, const Insn& insn, std::uint64_t addr, std::uint64_t seg_base,
                  std::vector<Candidate>& out, const TableTracker* regs) {
  auto note = [&](std::uint64_t target) {
    if (map.IsCodeAddress(target)) out.push_back({target, seg_base, Lead::Procedure, kOperandRank, true});
  };
  // 32-bit position-independent code takes addresses relative to the one
  // a pc thunk gave (call __x86.get_pc_thunk.dx; add edx, imm; lea eax,
  // [edx-0A5F64h]): an ifunc resolver's choice of a string function, a
  // callback. The displacement is no address field, so no relocation
  // fixes it up.
  std::uint64_t base = 0;
  if (map.bits == 32 && regs != nullptr && insn.op == Op::Lea && insn.has_mem && insn.mem_index == kNoReg &&
      insn.mem_base >= 0 && insn.mem_base < 8 && regs->ThunkValue(insn.mem_base, base)) {
    note((base + static_cast<std::uint64_t>(insn.mem_disp)) & 0xFFFFFFFFu);
  }
  if (map.image.fields_relocated) {
    // Where every address field has a relocation (an object file, a
    // position-independent program), the relocation says where an operand
    // leads, and a field without one holds a number; only a rip-relative
    // operand leads where it says (a place in its own section).
    const auto relocated = [&](bool has, std::uint8_t field_offset, bool rip) {
      if (!has || field_offset == 0) return false;
      const auto it = map.image.operand_relocs.find(addr + field_offset);
      if (it == map.image.operand_relocs.end()) return false;
      const auto offset = it->second.Offset(addr + field_offset, addr + insn.length, rip);
      if (it->second.located && offset) note(it->second.base + static_cast<std::uint64_t>(*offset));
      return true;
    };
    if (insn.op == Op::Lea) {
      const bool rip = insn.mem_base == kRipReg;
      if (!relocated(insn.has_mem, insn.disp_offset, rip) && rip && insn.has_ref) note(insn.ref);
    }
    if (insn.op == Op::Mov || insn.opcode == 0x68) relocated(insn.has_imm, insn.imm_offset, false);
    return;
  }
  if (map.bits == 64) {
    if (insn.op == Op::Lea && insn.has_ref && insn.mem_base == kRipReg) note(insn.ref);
    if (insn.op == Op::Mov && insn.opcode >= 0xB8 && insn.opcode <= 0xBF && insn.imm_bytes == 8 &&
        map.MayPoint(insn.imm, addr + insn.imm_offset)) {
      note(insn.imm - map.bias);
    }
    return;
  }
  if (map.bits == 32) {
    if (insn.has_imm && insn.imm_bytes == 4 && (insn.op == Op::Mov || insn.opcode == 0x68) &&
        map.MayPoint(insn.imm, addr + insn.imm_offset)) {
      note((insn.imm - map.bias) & 0xFFFFFFFFu);
    }
    if (insn.op == Op::Lea && insn.has_ref && insn.mem_absolute && map.MayPoint(insn.ref, addr + insn.disp_offset)) {
      note((insn.ref - map.bias) & 0xFFFFFFFFu);
    }
  }
}

void DosTracker::Reset(std::uint64_t seg_base, bool ds_is_cs) {
  ah_ = -1;
  al_ = -1;
  bx_ = -1;
  dx_ = -1;
  ax_segment_ = -1;
  cx_is_cs_ = false;
  pushed_cs_ = false;
  // A .COM program starts with DS and ES on its one segment.
  ds_ = ds_is_cs ? static_cast<long>(seg_base >> 4) : -1;
  es_ = ds_;
}

void DosTracker::Step(const Insn& insn, std::span<const std::uint8_t> bytes, std::uint64_t addr,
                      std::uint64_t seg_base, const std::unordered_set<std::uint64_t>& segment_words,
                      std::vector<Candidate>& out) {
  const long cs = static_cast<long>(seg_base >> 4);
  auto handler = [&](long segment, long offset) {
    if (segment < 0 || offset < 0) return;
    const std::uint64_t base = static_cast<std::uint64_t>(segment) << 4;
    out.push_back({base + static_cast<std::uint64_t>(offset), base, Lead::Procedure, 0});
  };
  const std::uint8_t b0 = bytes[0];
  if (insn.op == Op::Int) {
    const long ax = ah_ >= 0 && al_ >= 0 ? ah_ << 8 | al_ : -1;
    if (insn.imm == 0x21 && ah_ == 0x25) handler(ds_, dx_);
    if (insn.imm == 0x33 && (ax == 0x0C || ax == 0x14 || ax == 0x18)) handler(es_, dx_);
    if (insn.imm == 0x15 && ax == 0xC207) handler(es_, bx_);
    if (insn.imm == 0x31 && (ax == 0x0201 || ax == 0x0203 || ax == 0x0205) && cx_is_cs_) handler(cs, dx_);
    // DOS keeps the registers; a BIOS or other call may not.
    if (insn.imm != 0x21) ah_ = -1, al_ = -1, bx_ = -1, dx_ = -1, cx_is_cs_ = false;
    return;
  }
  if (insn.op == Op::PushCs) {
    pushed_cs_ = true;
    return;
  }
  if (insn.op == Op::PopDs) {
    ds_ = pushed_cs_ ? cs : -1;
    pushed_cs_ = false;
    return;
  }
  if (insn.length == 1 && b0 == 0x07) {  // pop es
    es_ = pushed_cs_ ? cs : -1;
    pushed_cs_ = false;
    return;
  }
  pushed_cs_ = false;
  // A word written at [0..3FFh] is a vector's only where the segment it is
  // written in may be 0: not where it is known to be the code's own, unless
  // that is paragraph 0 (raw code at 0:7C00) below 100h, where a .COM
  // program's own bytes begin (its variable at 17Ch is no vector).
  const long written_in = b0 == 0x26 ? es_ : b0 == 0x2E ? cs : b0 == 0x36 ? -1 : ds_;
  const bool may_be_vector = written_in != cs || (cs == 0 && insn.mem_disp < 0x100);
  if (insn.length == 2 && b0 == 0xB4) {
    ah_ = bytes[1];  // mov ah, imm8
  } else if (insn.length == 3 && b0 == 0xB8) {
    al_ = bytes[1];  // mov ax, imm16
    ah_ = bytes[2];
    ax_segment_ = segment_words.count(addr + 1) != 0 ? static_cast<long>(bytes[1] | bytes[2] << 8) : -1;
  } else if (insn.length == 2 && b0 == 0x8C && bytes[1] == 0xC8) {
    ax_segment_ = cs;  // mov ax, cs
    ah_ = -1;
    al_ = -1;
  } else if (insn.length == 2 && b0 == 0x8C && bytes[1] == 0xC9) {
    cx_is_cs_ = true;  // mov cx, cs
  } else if (insn.length == 2 && b0 == 0x8E && bytes[1] == 0xD8) {
    ds_ = ax_segment_;  // mov ds, ax
  } else if (insn.length == 2 && b0 == 0x8E && bytes[1] == 0xC0) {
    es_ = ax_segment_;  // mov es, ax
  } else if (insn.length == 2 && b0 == 0xB0) {
    al_ = bytes[1];  // mov al, imm8 keeps AH
  } else if (insn.length == 3 && b0 == 0xBA) {
    dx_ = bytes[1] | bytes[2] << 8;  // mov dx, imm16
  } else if (insn.length == 3 && b0 == 0xBB) {
    bx_ = bytes[1] | bytes[2] << 8;  // mov bx, imm16
  } else if (insn.op == Op::Lea && (insn.reg == 2 || insn.reg == 3) && insn.mem_absolute) {
    // lea dx, [label] / lea bx, [label]
    (insn.reg == 2 ? dx_ : bx_) = static_cast<long>(insn.mem_disp & 0xFFFF);
  } else if (may_be_vector && insn.op == Op::Mov && insn.has_mem && insn.mem_absolute && insn.mem_disp >= 0 &&
             insn.mem_disp < 0x400 && insn.mem_disp % 4 == 0 && insn.operand_bits == 16 &&
             (b0 == 0xC7 || (insn.length > 1 && bytes[1] == 0xC7))) {
    // mov word ptr [vector], offset: the offset half of a far pointer
    // written into the interrupt vector table (its segment is this code's).
    if (insn.has_imm) handler(cs, static_cast<long>(insn.imm & 0xFFFF));
  } else if (may_be_vector && insn.op == Op::Mov && insn.has_mem && insn.mem_absolute && insn.mem_disp >= 0 &&
             insn.mem_disp < 0x400 && insn.mem_disp % 4 == 0 && insn.reg == 2 && dx_ >= 0 &&
             (b0 == 0x89 || (insn.length > 1 && bytes[1] == 0x89))) {
    handler(cs, dx_);  // mov [vector], dx
  } else {
    const bool call = insn.flow == Flow::Call || insn.flow == Flow::IndirectCall;
    if (insn.reg == 0 || insn.rm_reg == 0 || call) {
      ah_ = -1;
      al_ = -1;
      ax_segment_ = -1;
    }
    if (insn.reg == 1 || insn.rm_reg == 1 || call) cx_is_cs_ = false;
    if (insn.reg == 2 || insn.rm_reg == 2 || call) dx_ = -1;
    if (insn.reg == 3 || insn.rm_reg == 3 || call) bx_ = -1;
    if (b0 == 0x8E && insn.reg == 3) ds_ = -1;  // mov ds, r/m
    if (b0 == 0x8E && insn.reg == 0) es_ = -1;  // mov es, r/m
  }
}

void StoredPointers(const CodeMap& map, std::vector<Candidate>& out) {
  const unsigned width = map.bits == 64 ? 8 : 4;
  // Where the loader's relocations say which words are pointers, they
  // are the truth (CodeHints): the words are not guessed at.
  if (map.bits == 16 || map.regions.empty() || !map.relocated.empty()) return;
  const std::uint64_t lo = map.regions.front().begin;
  const std::uint64_t hi = map.regions.back().end;
  for (const CodeRegion* d : map.data) {
    const std::uint64_t skip = (width - d->addr % width) % width;
    for (std::uint64_t off = skip; off + width <= d->bytes.size(); off += width) {
      std::uint64_t v = LeValue(std::span(d->bytes).subspan(off, width));
      if (!map.MayPoint(v, d->addr + off)) continue;
      v -= map.bias;
      if (width == 4) v &= 0xFFFFFFFFu;
      if (v < lo || v >= hi || !map.IsCodeAddress(v)) continue;
      out.push_back({v, 0, Lead::Procedure, kStoredRank, true, d->addr + off});
    }
  }
}

void CodeHints(const CodeMap& map, std::vector<Candidate>& out) {
  for (const Image::CodeHint& h : map.image.code_hints) {
    if (!map.IsCodeAddress(h.addr)) continue;
    if (!map.IsCodeAddress(h.where)) {
      out.push_back({h.addr, 0, Lead::Procedure, 0, true, h.where});  // a table of functions in data
    } else if (map.MarkAt(h.where) == kFree) {
      out.push_back({h.addr, 0, Lead::Code, 2});  // a table between the code: its cases
    }
    // A pointer inside an instruction is its operand: NoteOperands saw it.
  }
}

}  // namespace maker::discovery
