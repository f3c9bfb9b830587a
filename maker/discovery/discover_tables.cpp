// The tables pass: jump tables that an indirect jump reads. Two forms are
// recognised along a path:
//   jmp [index*4 + table] (32-bit) or [index*8 + table] (64-bit), and
//   jmp [base + index*S] with base loaded with the table's address;
//   lea base, [table]; movsxd (or mov r32) r, [base + index*4 (+ disp)];
//   add r, base (or lea r, [base + r]); jmp r, whose entries are offsets
//   from base (gcc's form, and the form whose base is the image base with
//   the table at disp).
// A cmp of a register with a constant shortly before bounds the index.
#include <algorithm>

#include "maker/discovery/discover_map.h"

namespace maker::discovery {

namespace {

constexpr unsigned kRecent = 32;  // instructions a loaded value or a bound stays known

// The registers that insn may write, as far as the registers a pc thunk
// set need it: the destination of the common forms, and every register
// for an instruction of another kind (cdq, mul, cpuid, pop, the string
// instructions and the rest write registers that they do not name).
std::uint32_t MayWrite(const Insn& insn) {
  const auto bit = [&](std::int8_t r) -> std::uint32_t {
    if (r < 0 || r >= 16) return 0;
    // ah, ch, dh and bh are parts of eax ... ebx.
    return (1u << r) | (insn.operand_bits == 8 && r >= 4 && r < 8 ? 1u << (r - 4) : 0u);
  };
  if (insn.flow != Flow::Next || insn.padding || insn.op == Op::Cmp) return 0;
  const std::uint8_t op = insn.opcode;
  if (op == 0x84 || op == 0x85 || (op >= 0x50 && op <= 0x57) || op == 0x68 || op == 0x6A) return 0;  // test, push
  if ((op == 0xF6 || op == 0xF7) && (insn.reg & 7) <= 1) return 0;                                 // test r/m, imm
  if (op == 0xFF && (insn.reg & 7) == 6) return 0;                                                 // push r/m
  if (insn.op == Op::Lea || insn.op == Op::Movsxd) return bit(insn.reg);
  if (op == 0x88 || op == 0x89 || op == 0xC6 || op == 0xC7 || (op >= 0x80 && op <= 0x83)) {
    return insn.has_mem ? 0 : bit(insn.rm_reg);
  }
  if (op == 0x8A || op == 0x8B || (op >= 0xB0 && op <= 0xBF)) return bit(insn.reg);
  // add, or, adc, sbb, and, sub, xor between r/m and a register: the
  // direction bit says which is written.
  if (op < 0x40 && (op & 7) < 4) return (op & 2) != 0 ? bit(insn.reg) : insn.has_mem ? 0 : bit(insn.rm_reg);
  return 0xFFFF;
}

}  // namespace

bool TableTracker::Step(const Insn& insn, std::uint64_t addr, JumpTable& table, std::uint64_t seg_base) {
  ++age_;
  auto bit = [](std::int8_t reg) { return reg >= 0 && reg < 16 ? 1u << reg : 0u; };
  const std::uint32_t bounded_before = bound_regs_;  // what this instruction reads
  const std::uint32_t thunk_before = from_thunk_;
  if (from_thunk_ != 0) from_thunk_ &= ~MayWrite(insn);
  const std::uint64_t mask = map_.bits == 64 ? ~0ULL : 0xFFFFFFFFULL;
  auto set = [&](std::int8_t reg, std::uint64_t value) {
    if (reg < 0 || reg >= 16) return;
    from_thunk_ &= ~(1u << reg);
    value_[reg] = value & mask;
    set_at_[reg] = age_;
    known_ |= 1u << reg;
  };
  auto clear = [&](std::int8_t reg) {
    if (reg < 0 || reg >= 16) return;
    known_ &= ~(1u << reg);
    if (reg == load_reg_) load_reg_ = kNoReg;
  };
  auto table_load = [&](bool is_signed) {
    if (insn.has_mem && Known(insn.mem_base) && insn.mem_index >= 0 && insn.mem_scale == 4) {
      load_reg_ = insn.reg;
      load_bounded_ = (bounded_before & bit(insn.mem_index)) != 0;
      load_base_ = value_[insn.mem_base];
      load_table_ = (load_base_ + static_cast<std::uint64_t>(insn.mem_disp)) & mask;
      load_signed_ = is_signed;
      load_added_ = false;
      load_at_ = age_;
      return true;
    }
    return false;
  };
  // The bounded value's registers: a register copy of one adds its
  // destination; a load into one (movzx eax, byte ptr [rdx+rax], the
  // second level of a two-level table) replaces the value.
  if (bound_mem_ && insn.op != Op::Cmp && insn.has_mem && insn.reg >= 0 && insn.mem_base == bound_mem_base_ &&
      insn.mem_index == bound_mem_index_ && insn.mem_disp == bound_mem_disp_ && insn.opcode != 0x89 &&
      insn.opcode != 0x88 && insn.op != Op::Lea) {
    bound_regs_ |= bit(insn.reg);  // a load of the memory compared
  } else if (bound_regs_ != 0 && insn.op != Op::Cmp && !insn.padding) {
    if (!insn.has_mem && insn.reg >= 0 && insn.rm_reg >= 0 &&
        (insn.op == Op::Mov || insn.op == Op::Movsxd || insn.opcode == 0)) {
      // mov, movzx, movsx, movsxd between registers: the direction of mov
      // is in its opcode (89h stores reg into rm).
      const bool to_rm = insn.opcode == 0x89 || insn.opcode == 0x88;
      const std::int8_t src = to_rm ? insn.reg : insn.rm_reg;
      const std::int8_t dest = to_rm ? insn.rm_reg : insn.reg;
      if (bound_regs_ & bit(src)) {
        bound_regs_ |= bit(dest);
      } else if (insn.op == Op::Mov || insn.op == Op::Movsxd) {
        bound_regs_ &= ~bit(dest);
      }
    } else if (insn.has_mem && insn.reg >= 0 && insn.opcode != 0x88 && insn.opcode != 0x89 && insn.opcode != 0x84 &&
               insn.opcode != 0x85) {
      bound_regs_ &= ~bit(insn.reg);
    }
  }
  switch (insn.op) {
    case Op::Lea:
      if (insn.has_ref && insn.mem_base == kRipReg) {
        set(insn.reg, insn.ref);
      } else if (insn.has_ref && insn.mem_absolute) {
        set(insn.reg, insn.ref - map_.bias);
      } else if (load_reg_ != kNoReg && insn.has_mem && insn.mem_disp == 0 && insn.mem_scale <= 1 &&
                 ((insn.mem_base == load_reg_ && Known(insn.mem_index) && value_[insn.mem_index] == load_base_) ||
                  (insn.mem_index == load_reg_ && Known(insn.mem_base) && value_[insn.mem_base] == load_base_))) {
        // lea rcx, [r11+rcx*1]: the entry added to the table's base, as
        // add does.
        load_reg_ = insn.reg;
        load_added_ = true;
      } else {
        clear(insn.reg);
      }
      return false;
    case Op::Mov:
      if (insn.opcode >= 0xB8 && insn.opcode <= 0xBF && insn.has_imm) {
        set(insn.reg, insn.imm - map_.bias);
      } else if (insn.opcode == 0x8B || insn.opcode == 0x8A || insn.opcode == 0xC7 || insn.opcode == 0xC6) {
        const std::int8_t dest = insn.opcode >= 0xC6 ? insn.rm_reg : insn.reg;
        clear(dest);
        if (insn.opcode == 0x8B && insn.operand_bits == 32) table_load(false);
      }
      return false;
    case Op::Movsxd:
      clear(insn.reg);
      table_load(true);
      return false;
    case Op::Add:
      if (insn.opcode == 0x03 && insn.has_mem && insn.reg >= 0 && insn.reg == insn.mem_base && Known(insn.reg) &&
          insn.mem_index >= 0 && insn.mem_scale == 4) {
        // add ebx, [ebx + ecx*4]: an entry added to the table's own
        // address (32-bit position-independent code, ebx from a thunk).
        load_reg_ = insn.reg;
        load_base_ = value_[insn.reg];
        load_table_ = (load_base_ + static_cast<std::uint64_t>(insn.mem_disp)) & mask;
        load_signed_ = true;
        load_added_ = true;
        load_at_ = age_;
        load_bounded_ = (bounded_before & bit(insn.mem_index)) != 0;
        return false;
      }
      if ((insn.opcode == 0x81 || insn.opcode == 0x83) && !insn.has_mem && insn.has_imm && Known(insn.rm_reg) &&
          insn.rm_reg != load_reg_) {
        // add ebx, imm: the address a thunk gave, moved on.
        const std::int64_t delta = insn.imm_bytes == 1 ? static_cast<std::int8_t>(insn.imm)
                                                       : static_cast<std::int32_t>(static_cast<std::uint32_t>(insn.imm));
        const std::uint32_t thunk = thunk_before & (1u << insn.rm_reg);
        set(insn.rm_reg, value_[insn.rm_reg] + static_cast<std::uint64_t>(delta));
        from_thunk_ |= thunk;
        return false;
      }
      if (insn.opcode == 0x81 || insn.opcode == 0x83) clear(insn.rm_reg);
      if (insn.opcode == 0x01 || insn.opcode == 0x03) {
        const std::int8_t dest = insn.opcode == 0x01 ? insn.rm_reg : insn.reg;
        const std::int8_t src = insn.opcode == 0x01 ? insn.reg : insn.rm_reg;
        if (dest >= 0 && dest == load_reg_ && Known(src) && value_[src] == load_base_) {
          load_added_ = true;
          return false;
        }
        clear(dest);
      }
      return false;
    case Op::Cmp:
      if (insn.has_imm && !insn.has_mem) {
        bound_ = insn.imm_bytes == 1 ? static_cast<std::int8_t>(insn.imm) : static_cast<std::int64_t>(insn.imm);
        bound_at_ = age_;
        // cmp r/m, imm names its register; cmp al/eax, imm has none.
        bound_regs_ = insn.rm_reg >= 0 ? bit(insn.rm_reg) : insn.opcode == 0x3C || insn.opcode == 0x3D ? 1u : 0u;
        bound_mem_ = false;
        bound_pending_ = true;
      } else if (insn.has_imm && insn.has_mem) {
        bound_ = insn.imm_bytes == 1 ? static_cast<std::int8_t>(insn.imm) : static_cast<std::int64_t>(insn.imm);
        bound_at_ = age_;
        bound_regs_ = 0;
        bound_mem_ = true;
        bound_mem_base_ = insn.mem_base;
        bound_mem_index_ = insn.mem_index;
        bound_mem_disp_ = insn.mem_disp;
        bound_pending_ = true;
      }
      return false;
    default:
      break;
  }
  if (insn.flow == Flow::CondJump && bound_pending_ && map_.bits != 16) {
    // The jump after the cmp says what the compared value may be on the
    // way to the table: at most the constant (ja, jbe, jg, jle to the
    // default), less than it (jae, jb, jge, jl), or anything (je, jne).
    bound_pending_ = false;
    std::uint64_t code = 0;
    unsigned at = 0;
    while (at < insn.length && map_.Read(addr + at, 1, code) && (code == 0x2E || code == 0x3E || code == 0xF2)) ++at;
    int cc = -1;
    if (map_.Read(addr + at, 1, code) && code >= 0x70 && code <= 0x7F) {
      cc = static_cast<int>(code & 0xF);
    } else if (code == 0x0F && map_.Read(addr + at + 1, 1, code) && code >= 0x80 && code <= 0x8F) {
      cc = static_cast<int>(code & 0xF);
    }
    if (cc == 0x2 || cc == 0x3 || cc == 0xC || cc == 0xD) {
      --bound_;
    } else if (cc != 0x6 && cc != 0x7 && cc != 0xE && cc != 0xF) {
      bound_ = -1;
      bound_regs_ = 0;
      bound_mem_ = false;
    }
    return false;
  }
  if (insn.flow == Flow::Call && map_.bits == 32 && !insn.far) {
    // A call of a thunk that loads its return address (mov ebx, [esp];
    // ret) sets that register to the address after the call, and nothing
    // else.
    std::uint64_t thunk = 0;
    if (map_.IsCodeAddress(insn.target) && map_.Read(insn.target, 4, thunk) && (thunk & 0xFF) == 0x8B &&
        (thunk >> 8 & 0xC7) == 0x04 && (thunk >> 16 & 0xFF) == 0x24 && (thunk >> 24 & 0xFF) == 0xC3) {
      set(static_cast<std::int8_t>(thunk >> 11 & 7), addr + insn.length);
      from_thunk_ |= 1u << (thunk >> 11 & 7);
      return false;
    }
  }
  if (insn.flow == Flow::Call || insn.flow == Flow::IndirectCall) {
    Reset();
    return false;
  }
  if (insn.flow != Flow::IndirectJump) return false;
  if (age_ - bound_at_ > kRecent || bound_ < 0) bound_ = -1;
  table = JumpTable{};
  table.jump = addr;
  bool found = false;
  const unsigned pointer = map_.bits == 64 ? 8 : 4;
  if (map_.bits == 16) {
    // jmp [bx + table], [si + table], [di + table]: near offsets in the
    // code's segment, two bytes each.
    const bool one_register = insn.mem_base == 4 || insn.mem_base == 5 || insn.mem_base == 7;
    if (insn.has_mem && one_register && insn.mem_disp != 0 && insn.operand_bits == 16 && !insn.far) {
      table.addr = seg_base + (static_cast<std::uint64_t>(insn.mem_disp) & 0xFFFF);
      table.entry_bytes = 2;
      table.relative = true;
      table.base = seg_base;
      found = true;
    }
  } else if (insn.rm_reg >= 0 && insn.rm_reg == load_reg_ && load_added_ && age_ - load_at_ <= kRecent) {
    table.addr = load_table_;
    table.entry_bytes = 4;
    table.relative = true;
    table.signed_entries = load_signed_;
    table.base = load_base_;
    found = true;
  } else if (insn.has_mem && insn.mem_index >= 0 && insn.mem_scale == pointer && !insn.far) {
    if (insn.mem_base == kNoReg) {
      table.addr = ((static_cast<std::uint64_t>(insn.mem_disp) & mask) - map_.bias) & mask;
      found = true;
    } else if (Known(insn.mem_base)) {
      table.addr = (value_[insn.mem_base] + static_cast<std::uint64_t>(insn.mem_disp)) & mask;
      found = true;
    }
    table.entry_bytes = static_cast<std::uint8_t>(pointer);
    table.bias = map_.bias;
  }
  // A bound holds for the table only when the cmp was of its index (a
  // cmp of memory, or of another register, bounds nothing). 16-bit code
  // keeps the cmp before the jump as its bound.
  if (map_.bits != 16) {
    const bool bounded = table.relative ? load_bounded_ : (bounded_before & bit(insn.mem_index)) != 0;
    if (!bounded) bound_ = -1;
  }
  const std::int64_t bound = bound_;
  Reset();
  bound_ = bound;
  return found;
}

void ReadTable(CodeMap& map, std::int64_t bound, JumpTable& table) {
  table.cases.clear();
  const std::size_t most = bound >= 0 ? std::min<std::size_t>(static_cast<std::size_t>(bound) + 1, kMaxTableEntries)
                                      : kMaxUnboundedEntries;
  const RegionMap* listed = map.Find(table.addr);
  table.listed = listed != nullptr;
  const std::uint64_t mask = map.bits == 64 ? ~0ULL : 0xFFFFFFFFULL;
  for (std::size_t i = 0; i < most && map.table_entries_left > 0; ++i, --map.table_entries_left) {
    const std::uint64_t at = table.addr + i * table.entry_bytes;
    std::uint64_t value = 0;
    if (!map.Read(at, table.entry_bytes, value)) break;  // off the end of its section
    if (i > 0 && map.table_starts.count(at) != 0) break;  // another table begins
    if (listed) {
      if (at + table.entry_bytes > listed->end) break;
      bool free = true;
      for (unsigned k = 0; k < table.entry_bytes && free; ++k) free = map.MarkAt(at + k) == kFree;
      if (!free) break;  // the table ends where code or data begins
    }
    std::uint64_t target = 0;
    if (table.relative) {
      const std::uint64_t offset =
          table.signed_entries ? static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(value)))
                               : value;
      target = (table.base + offset) & mask;
    } else {
      target = (value - table.bias) & mask;
    }
    if (!map.IsCodeAddress(target)) break;
    const std::uint8_t m = map.MarkAt(target);
    if (m == kInside || m == kData) break;
    // A case never lies inside the table itself.
    if (listed && target >= table.addr && target < at + table.entry_bytes) break;
    table.cases.push_back(target);
  }
}

}  // namespace maker::discovery

namespace maker::discovery {

std::size_t ClaimOffsetTable(CodeMap& map, std::uint64_t addr) {
  constexpr std::size_t kLeast = 4;  // entries that must lead into the code
  if (map.bits != 64 || addr % 4 != 0) return 0;
  RegionMap* rs = map.Find(addr);
  if (rs == nullptr) return 0;
  // The entries: signed offsets from addr, each to a byte of the code that
  // is not inside an instruction or data, and none into the table itself.
  std::size_t n = 0;
  const std::size_t most = std::min<std::size_t>(kMaxUnboundedEntries, map.table_entries_left);
  for (; n < most; ++n) {
    const std::uint64_t at = addr + 4 * n;
    if (at + 4 > rs->end || (n > 0 && map.table_starts.count(at) != 0)) break;
    bool free = true;
    for (unsigned k = 0; k < 4 && free; ++k) free = rs->mark[at + k - rs->begin] == kFree;
    std::uint64_t value = 0;
    if (!free || !map.Read(at, 4, value) || value == 0) break;
    const std::uint64_t target = addr + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(value)));
    if (!map.IsCodeAddress(target) || (target >= addr && target < at + 4)) break;
    const std::uint8_t m = map.MarkAt(target);
    if (m == kInside || m == kData) break;
  }
  if (n < kLeast) return 0;
  map.table_entries_left -= n;
  std::fill_n(rs->mark.begin() + static_cast<std::ptrdiff_t>(addr - rs->begin), 4 * n, kData);
  return n;
}

}  // namespace maker::discovery
