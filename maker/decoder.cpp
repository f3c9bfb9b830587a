#include "maker/decoder.h"

#include <Zydis/Zydis.h>

#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace maker {

// Defined here because the header only declares it, which keeps Zydis types out of the header.
// Both decoders must be set to the same mode, since Decode may run one after the other on the same
// bytes.
struct Decoder::Engine {
  ZydisDecoder decoder;
  // The same mode without semantic analysis: length, mnemonic, category
  // and the raw fields, at about half the cost; no operand decoding.
  ZydisDecoder minimal;
  ZydisFormatter formatter;
};

namespace {

// Any width other than 16 or 32 is taken as 64. StackOf has to make the same choice, because the
// two results are passed to the engine as a pair.
ZydisMachineMode ModeOf(int bits) {
  switch (bits) {
    case 16: return ZYDIS_MACHINE_MODE_REAL_16;
    case 32: return ZYDIS_MACHINE_MODE_LEGACY_32;
    default: return ZYDIS_MACHINE_MODE_LONG_64;
  }
}

ZydisStackWidth StackOf(int bits) {
  switch (bits) {
    case 16: return ZYDIS_STACK_WIDTH_16;
    case 32: return ZYDIS_STACK_WIDTH_32;
    default: return ZYDIS_STACK_WIDTH_64;
  }
}

// Instructions after which the flow is not followed. int3 is among them although a debugger could
// resume behind it; Classify marks its one-byte form as padding as well.
bool IsStop(ZydisMnemonic m) {
  switch (m) {
    case ZYDIS_MNEMONIC_HLT:
    case ZYDIS_MNEMONIC_UD0:
    case ZYDIS_MNEMONIC_UD1:
    case ZYDIS_MNEMONIC_UD2:
    case ZYDIS_MNEMONIC_INT3:
      return true;
    default:
      return false;
  }
}

// Complements the engine's own return category: Classify accepts either test, so returns from
// system calls and interrupts end a path too.
bool IsReturn(ZydisMnemonic m) {
  switch (m) {
    case ZYDIS_MNEMONIC_RET:
    case ZYDIS_MNEMONIC_IRET:
    case ZYDIS_MNEMONIC_IRETD:
    case ZYDIS_MNEMONIC_IRETQ:
    case ZYDIS_MNEMONIC_SYSRET:
    case ZYDIS_MNEMONIC_SYSEXIT:
      return true;
    default:
      return false;
  }
}

}  // namespace

Decoder::Decoder(int bits) : bits_(bits), engine_(std::make_unique<Engine>()) {
  ZydisDecoderInit(&engine_->decoder, ModeOf(bits), StackOf(bits));
  ZydisDecoderInit(&engine_->minimal, ModeOf(bits), StackOf(bits));
  // Must come after the init call, which resets the decoder's modes to their defaults.
  ZydisDecoderEnableMode(&engine_->minimal, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
  ZydisFormatter& f = engine_->formatter;
  // Loads the defaults of the Intel style, so it has to run before the properties below are set,
  // or it would undo them.
  ZydisFormatterInit(&f, ZYDIS_FORMATTER_STYLE_INTEL);
  // Numbers as assembler listings write them: upper-case hexadecimal with
  // an h suffix, a leading 0 where the first digit is a letter, no padding.
  ZydisFormatterSetProperty(&f, ZYDIS_FORMATTER_PROP_HEX_PREFIX, 0);
  ZydisFormatterSetProperty(&f, ZYDIS_FORMATTER_PROP_HEX_SUFFIX,
                            reinterpret_cast<ZyanUPointer>("h"));
  ZydisFormatterSetProperty(&f, ZYDIS_FORMATTER_PROP_HEX_UPPERCASE, ZYAN_TRUE);
  // Keeps a number from looking like a name: 255 is written 0FFh, while 16 stays 10h.
  ZydisFormatterSetProperty(&f, ZYDIS_FORMATTER_PROP_HEX_FORCE_LEADING_NUMBER, ZYAN_TRUE);
  ZydisFormatterSetProperty(&f, ZYDIS_FORMATTER_PROP_ADDR_PADDING_ABSOLUTE, ZYDIS_PADDING_DISABLED);
  ZydisFormatterSetProperty(&f, ZYDIS_FORMATTER_PROP_ADDR_PADDING_RELATIVE, ZYDIS_PADDING_DISABLED);
  ZydisFormatterSetProperty(&f, ZYDIS_FORMATTER_PROP_DISP_PADDING, ZYDIS_PADDING_DISABLED);
  ZydisFormatterSetProperty(&f, ZYDIS_FORMATTER_PROP_IMM_PADDING, ZYDIS_PADDING_DISABLED);
  // Memory operands always say their size ("qword ptr"), as readers expect.
  ZydisFormatterSetProperty(&f, ZYDIS_FORMATTER_PROP_FORCE_SIZE, ZYAN_TRUE);
  // 16-bit addressing has no scale: [bx+si], not [bx+si*1].
  if (bits == 16) ZydisFormatterSetProperty(&f, ZYDIS_FORMATTER_PROP_FORCE_SCALE_ONE, ZYAN_FALSE);
}

// These are defaulted here and not in the header because unique_ptr can destroy an Engine only
// where its type is complete. A moved-from Decoder has no engine left and can only be assigned to
// or destroyed.
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

namespace {

// What makes an instruction implausible besides its bytes: its form.
bool ImplausibleForm(const ZydisDecodedInstruction& ins, int bits) {
  switch (ins.mnemonic) {
    case ZYDIS_MNEMONIC_AAA:
    case ZYDIS_MNEMONIC_AAS:
    case ZYDIS_MNEMONIC_AAM:
    case ZYDIS_MNEMONIC_AAD:
    case ZYDIS_MNEMONIC_DAA:
    case ZYDIS_MNEMONIC_DAS:
    case ZYDIS_MNEMONIC_ARPL:
    case ZYDIS_MNEMONIC_BOUND:
    case ZYDIS_MNEMONIC_INTO:
    case ZYDIS_MNEMONIC_INT1:
    case ZYDIS_MNEMONIC_SALC:
    case ZYDIS_MNEMONIC_XLAT:
      return true;
    default:
      break;
  }
  if (ins.mnemonic == ZYDIS_MNEMONIC_INT3 && ins.length > 1) return true;  // a prefix no compiler writes
  if (bits == 16) return false;  // DOS and boot code use ports, far pointers, segments
  if (ins.meta.branch_type == ZYDIS_BRANCH_TYPE_FAR) return true;
  // 64-bit calling conventions leave the stack to the caller: no ret imm16.
  if (bits == 64 && ins.mnemonic == ZYDIS_MNEMONIC_RET && ins.raw.imm[0].size != 0) return true;
  switch (ins.mnemonic) {
    case ZYDIS_MNEMONIC_LDS:
    case ZYDIS_MNEMONIC_LES:
    case ZYDIS_MNEMONIC_LFS:
    case ZYDIS_MNEMONIC_LGS:
    case ZYDIS_MNEMONIC_LSS:
    case ZYDIS_MNEMONIC_IRET:
    case ZYDIS_MNEMONIC_IRETD:
    case ZYDIS_MNEMONIC_IRETQ:
    case ZYDIS_MNEMONIC_SAHF:
    case ZYDIS_MNEMONIC_LAHF:
    case ZYDIS_MNEMONIC_ENTER:
    case ZYDIS_MNEMONIC_PUSHF:
    case ZYDIS_MNEMONIC_POPF:
    case ZYDIS_MNEMONIC_PUSHA:
    case ZYDIS_MNEMONIC_POPA:
    case ZYDIS_MNEMONIC_PUSHAD:
    case ZYDIS_MNEMONIC_POPAD:
      return true;
    case ZYDIS_MNEMONIC_INT:
      return ins.raw.imm[0].value.u != 0x80 && ins.raw.imm[0].value.u != 0x29 && ins.raw.imm[0].value.u != 0x2E;
    case ZYDIS_MNEMONIC_PUSH:
    case ZYDIS_MNEMONIC_POP:
      // push/pop of a segment register
      return (ins.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT &&
              (ins.opcode == 0x06 || ins.opcode == 0x07 || ins.opcode == 0x0E || ins.opcode == 0x16 ||
               ins.opcode == 0x17 || ins.opcode == 0x1E || ins.opcode == 0x1F)) ||
             (ins.opcode_map == ZYDIS_OPCODE_MAP_0F &&
              (ins.opcode == 0xA0 || ins.opcode == 0xA1 || ins.opcode == 0xA8 || ins.opcode == 0xA9));
    default:
      return false;
  }
}

bool IsImplausible(const ZydisDecodedInstruction& ins, int bits, const std::uint8_t* bytes) {
  if (ins.length >= 2 && bytes[0] == 0 && bytes[1] == 0) return true;  // add [rax], al: zero bytes
  return ImplausibleForm(ins, bits);
}

// Port input and output, and what only the kernel or firmware may run
// (by mnemonic, which the minimal decoding gives too).
bool IsPrivileged(const ZydisDecodedInstruction& ins) {
  // mov to or from a control or debug register
  if (ins.opcode_map == ZYDIS_OPCODE_MAP_0F && ins.opcode >= 0x20 && ins.opcode <= 0x23 &&
      ins.mnemonic == ZYDIS_MNEMONIC_MOV) {
    // These share their mnemonic with ordinary moves, so only the opcode map and byte can tell
    // them apart; the switch below could not.
    return true;
  }
  // The flag says nothing about the flow: hlt, sysret and sysexit are listed here and also end the
  // path in Classify.
  switch (ins.mnemonic) {
    case ZYDIS_MNEMONIC_WBINVD:
    case ZYDIS_MNEMONIC_INVD:
    case ZYDIS_MNEMONIC_INVLPG:
    case ZYDIS_MNEMONIC_LTR:
    case ZYDIS_MNEMONIC_LLDT:
    case ZYDIS_MNEMONIC_LGDT:
    case ZYDIS_MNEMONIC_LIDT:
    case ZYDIS_MNEMONIC_LMSW:
    case ZYDIS_MNEMONIC_CLTS:
    case ZYDIS_MNEMONIC_SYSRET:
    case ZYDIS_MNEMONIC_SYSEXIT:
    case ZYDIS_MNEMONIC_RDMSR:
    case ZYDIS_MNEMONIC_WRMSR:
    case ZYDIS_MNEMONIC_SWAPGS:
    case ZYDIS_MNEMONIC_IN:
    case ZYDIS_MNEMONIC_OUT:
    case ZYDIS_MNEMONIC_INSB:
    case ZYDIS_MNEMONIC_INSW:
    case ZYDIS_MNEMONIC_INSD:
    case ZYDIS_MNEMONIC_OUTSB:
    case ZYDIS_MNEMONIC_OUTSW:
    case ZYDIS_MNEMONIC_OUTSD:
    case ZYDIS_MNEMONIC_CLI:
    case ZYDIS_MNEMONIC_STI:
    case ZYDIS_MNEMONIC_HLT:
      return true;
    default:
      return false;
  }
}

// The operand facts of Insn, from the encoding's raw fields.
void Operands(const ZydisDecodedInstruction& ins, int bits, std::uint64_t addr, Insn& out) {
  switch (ins.mnemonic) {
    case ZYDIS_MNEMONIC_LEA: out.op = Op::Lea; break;
    case ZYDIS_MNEMONIC_MOV: out.op = Op::Mov; break;
    case ZYDIS_MNEMONIC_MOVSXD: out.op = Op::Movsxd; break;
    case ZYDIS_MNEMONIC_ADD: out.op = Op::Add; break;
    case ZYDIS_MNEMONIC_CMP: out.op = Op::Cmp; break;
    case ZYDIS_MNEMONIC_INT: out.op = Op::Int; break;
    case ZYDIS_MNEMONIC_PUSH:
      if (ins.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT && ins.opcode == 0x0E) out.op = Op::PushCs;
      break;
    case ZYDIS_MNEMONIC_POP:
      if (ins.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT && ins.opcode == 0x1F) out.op = Op::PopDs;
      break;
    default: break;
  }
  const bool legacy = ins.encoding == ZYDIS_INSTRUCTION_ENCODING_LEGACY;
  if (legacy && ins.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT) out.opcode = ins.opcode;
  out.operand_bits = ins.operand_width;
  const bool rex = legacy && (ins.attributes & ZYDIS_ATTRIB_HAS_REX);
  const int r = rex ? ins.raw.rex.R : 0;
  const int x = rex ? ins.raw.rex.X : 0;
  const int b = rex ? ins.raw.rex.B : 0;
  if (!ins.raw.imm[0].is_relative && ins.raw.imm[0].size != 0) {
    out.has_imm = true;
    out.imm_bytes = static_cast<std::uint8_t>(ins.raw.imm[0].size / 8);
    out.imm = ins.raw.imm[0].value.u;
    out.imm_offset = ins.raw.imm[0].offset;
    if (ins.raw.imm[0].size < 64) out.imm &= (1ULL << ins.raw.imm[0].size) - 1;
  }
  if (legacy && (ins.attributes & ZYDIS_ATTRIB_HAS_MODRM)) {
    out.reg = static_cast<std::int8_t>(ins.raw.modrm.reg + 8 * r);
    if (ins.raw.modrm.mod == 3) {
      out.rm_reg = static_cast<std::int8_t>(ins.raw.modrm.rm + 8 * b);
      return;
    }
    out.has_mem = true;
    out.mem_disp = ins.raw.disp.value;
    out.disp_offset = ins.raw.disp.offset;
    if (ins.address_width == 16) {
      // [bx+si] ... [bx]; mod 0 with rm 6 is [disp16]
      out.mem_absolute = ins.raw.modrm.mod == 0 && ins.raw.modrm.rm == 6;
      if (!out.mem_absolute) out.mem_base = static_cast<std::int8_t>(ins.raw.modrm.rm);
    } else if (ins.raw.modrm.rm == 4) {
      const int base = ins.raw.sib.base + 8 * b;
      const int index = ins.raw.sib.index + 8 * x;
      if (!(ins.raw.modrm.mod == 0 && (ins.raw.sib.base & 7) == 5)) out.mem_base = static_cast<std::int8_t>(base);
      if (index != 4) {
        out.mem_index = static_cast<std::int8_t>(index);
        out.mem_scale = static_cast<std::uint8_t>(1u << ins.raw.sib.scale);
      }
      out.mem_absolute = out.mem_base == kNoReg && out.mem_index == kNoReg;
    } else if (ins.raw.modrm.mod == 0 && ins.raw.modrm.rm == 5) {
      if (bits == 64) {
        out.mem_base = kRipReg;
      } else {
        out.mem_absolute = true;
      }
    } else {
      out.mem_base = static_cast<std::int8_t>(ins.raw.modrm.rm + 8 * b);
    }
    if (out.mem_base == kRipReg) {
      out.has_ref = true;
      out.ref = addr + ins.length + static_cast<std::uint64_t>(out.mem_disp);
    } else if (out.mem_absolute) {
      out.has_ref = true;
      out.ref = static_cast<std::uint64_t>(out.mem_disp) & (ins.address_width == 16 ? 0xFFFFu : 0xFFFFFFFFu);
    }
  } else if (legacy && ins.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT && ins.opcode >= 0xA0 && ins.opcode <= 0xA3) {
    // mov al/ax/eax/rax to or from [moffs]
    out.has_mem = true;
    out.mem_absolute = true;
    out.mem_disp = ins.raw.disp.value;
    out.disp_offset = ins.raw.disp.offset;
    out.has_ref = true;
    out.ref = static_cast<std::uint64_t>(out.mem_disp);
    if (ins.address_width < 64) out.ref &= ins.address_width == 16 ? 0xFFFFu : 0xFFFFFFFFu;
  } else if (legacy && ins.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT && ins.opcode >= 0xB0 && ins.opcode <= 0xBF) {
    out.reg = static_cast<std::int8_t>((ins.opcode & 7) + 8 * b);  // mov reg, imm
  }
}

// What the engine says of a common form, by opcode, ModRM reg field and
// the operand-size prefixes (66, REX.W), and what Classify makes of it.
struct FormFacts {
  bool fast = false;
  bool implausible = false;      // ImplausibleForm
  bool privileged = false;       // IsPrivileged
  std::uint8_t operand_width = 0;
  std::uint8_t category = 0;     // a ZydisInstructionCategory
  std::uint16_t mnemonic = 0;    // a ZydisMnemonic
};

// Fills out from a decoded instruction. ops is null when the operands were
// not decoded; operands() decodes them on demand (only branches need them).
// form: a common form's facts, which tell what its form is (null: worked out).
template <typename GetOps>
bool Classify(const ZydisDecodedInstruction& ins, const std::uint8_t* bytes, int bits, std::uint64_t addr,
              std::uint64_t seg_base, GetOps operands, Insn& out, const FormFacts* form = nullptr) {
  out = Insn{};
  out.length = ins.length;
  // int3 is one byte: behind a prefix it is no padding but bytes that are
  // not code.
  out.padding = ins.mnemonic == ZYDIS_MNEMONIC_NOP || (ins.mnemonic == ZYDIS_MNEMONIC_INT3 && ins.length == 1);
  if (form != nullptr) {
    // (int3 behind a prefix, the one implausible form that a REX prefix
    // makes, is told apart here: the table knows only 66 and REX.W.)
    out.implausible = (ins.length >= 2 && bytes[0] == 0 && bytes[1] == 0) || form->implausible ||
                      (ins.mnemonic == ZYDIS_MNEMONIC_INT3 && ins.length > 1);
    out.privileged = form->privileged;
  } else {
    out.implausible = IsImplausible(ins, bits, bytes);
    out.privileged = IsPrivileged(ins);
  }
  Operands(ins, bits, addr, out);
  const ZydisInstructionCategory cat = ins.meta.category;
  if (cat != ZYDIS_CATEGORY_CALL && cat != ZYDIS_CATEGORY_UNCOND_BR &&
      cat != ZYDIS_CATEGORY_COND_BR) {
    if (IsReturn(ins.mnemonic) || cat == ZYDIS_CATEGORY_RET) {
      out.flow = Flow::Return;
    } else if (IsStop(ins.mnemonic)) {
      out.flow = Flow::Stop;
    }
    return true;
  }

  const bool is_call = cat == ZYDIS_CATEGORY_CALL;
  if (ins.raw.imm[0].is_relative) {
    const std::int64_t rel = ins.raw.imm[0].value.s;
    if (bits == 64) {
      out.target = addr + ins.length + static_cast<std::uint64_t>(rel);
    } else {
      // The instruction pointer is as wide as the operand size: 16-bit
      // code wraps within its segment, 32-bit code within 4 GiB.
      const std::uint64_t mask = ins.operand_width == 16 ? 0xFFFFu : 0xFFFFFFFFu;
      const std::uint64_t base = bits == 16 ? seg_base : 0;
      const std::uint64_t ip = addr - base + ins.length + static_cast<std::uint64_t>(rel);
      out.target = base + (ip & mask);
    }
    out.flow = is_call ? Flow::Call : (cat == ZYDIS_CATEGORY_COND_BR ? Flow::CondJump : Flow::Jump);
    return true;
  }
  if (cat == ZYDIS_CATEGORY_COND_BR) return true;  // every conditional branch is relative

  const ZydisDecodedOperand* ops = operands();
  if (!ops) return false;
  out.flow = is_call ? Flow::IndirectCall : Flow::IndirectJump;
  const ZydisDecodedOperand& op = ops[0];
  if (op.type == ZYDIS_OPERAND_TYPE_POINTER) {
    out.far = true;
    out.far_segment = op.ptr.segment;
    out.far_offset = op.ptr.offset;
    if (bits == 16) {
      // Real-mode far pointer: the linear target is segment * 16 + offset.
      out.target = static_cast<std::uint64_t>(op.ptr.segment) * 16 + op.ptr.offset;
      out.flow = is_call ? Flow::Call : Flow::Jump;
    }
    return true;
  }
  if (op.type == ZYDIS_OPERAND_TYPE_MEMORY) {
    if (ins.meta.branch_type == ZYDIS_BRANCH_TYPE_FAR) out.far = true;
    if (op.mem.index == ZYDIS_REGISTER_NONE) {
      if (op.mem.base == ZYDIS_REGISTER_RIP) {
        out.has_slot = true;
        out.slot = addr + ins.length + static_cast<std::uint64_t>(op.mem.disp.value);
      } else if (op.mem.base == ZYDIS_REGISTER_NONE && bits != 16) {
        out.has_slot = true;
        out.slot = static_cast<std::uint64_t>(op.mem.disp.value) & 0xFFFFFFFFu;
      } else if (op.mem.base == ZYDIS_REGISTER_EBX) {
        out.ebx_based = true;
        out.displacement = op.mem.disp.value;
      }
    }
  }
  return true;
}

// ---- Decoding of the common forms ------------------------------------------
//
// The common forms' encodings are simple (prefixes 66 and REX, an opcode,
// ModRM, SIB, a displacement, an immediate); their length and fields are
// read here, and the facts the engine would give (mnemonic, operand size,
// category) come from a table that the engine fills once per mode from
// one canonical encoding of each form. Anything else goes to the engine.

enum class ImmKind : std::uint8_t { None, Ib, Iw, Iz, Iv, Rel8, Rel32 };

struct Shape {
  bool known = false;  // a common form's opcode
  bool modrm = false;
  bool group = false;  // the ModRM reg field selects the operation
  ImmKind imm = ImmKind::None;
};

// The shape of the encoding of opcode op of map (0: one byte, 1: 0F);
// reg is the ModRM reg field (F6 and F7 take an immediate for /0 only).
constexpr Shape ShapeOf(int map, int op, int reg) {
  Shape s;
  s.known = true;
  if (map == 0) {
    if (op < 0x40 && (op & 7) < 6) {
      s.modrm = (op & 7) < 4;
      s.imm = (op & 7) == 4 ? ImmKind::Ib : (op & 7) == 5 ? ImmKind::Iz : ImmKind::None;
    } else if ((op >= 0x50 && op <= 0x5F) || op == 0x90 || op == 0x98 || op == 0x99 || op == 0xC3 || op == 0xC9 ||
               op == 0xCC || op == 0xF4 || op == 0xF5 || op == 0xF8 || op == 0xF9 || op == 0xFC || op == 0xFD) {
    } else if (op == 0x63 || op == 0x84 || op == 0x85 || (op >= 0x88 && op <= 0x8B) || op == 0x8D ||
               (op >= 0xD0 && op <= 0xD3) || op == 0xFE || op == 0xFF) {
      s.modrm = true;
    } else if (op == 0xC2) {
      s.imm = ImmKind::Iw;
    } else if (op == 0x68 || op == 0xA9) {
      s.imm = ImmKind::Iz;
    } else if (op == 0x6A || op == 0xA8 || (op >= 0xB0 && op <= 0xB7)) {
      s.imm = ImmKind::Ib;
    } else if (op == 0x69 || op == 0x81 || op == 0xC7) {
      s.modrm = true;
      s.imm = ImmKind::Iz;
    } else if (op == 0x6B || op == 0x80 || op == 0x83 || op == 0xC0 || op == 0xC1 || op == 0xC6) {
      s.modrm = true;
      s.imm = ImmKind::Ib;
    } else if ((op >= 0x70 && op <= 0x7F) || op == 0xEB) {
      s.imm = ImmKind::Rel8;
    } else if (op == 0xE8 || op == 0xE9) {
      s.imm = ImmKind::Rel32;
    } else if (op >= 0xB8 && op <= 0xBF) {
      s.imm = ImmKind::Iv;
    } else if (op == 0xF6 || op == 0xF7) {
      s.modrm = true;
      s.imm = reg != 0 ? ImmKind::None : op == 0xF6 ? ImmKind::Ib : ImmKind::Iz;
    } else {
      s.known = false;
    }
  } else {
    if (op == 0x05 || op == 0x0B || op == 0x31 || op == 0xA2) {
    } else if (op == 0x1F || (op >= 0x40 && op <= 0x4F) || (op >= 0x90 && op <= 0x9F) || op == 0xAF || op == 0xB6 ||
               op == 0xB7 || op == 0xBE || op == 0xBF) {
      s.modrm = true;
    } else if (op >= 0x80 && op <= 0x8F) {
      s.imm = ImmKind::Rel32;
    } else {
      s.known = false;
    }
  }
  return s;
}

constexpr bool IsGroup(int map, int op) {
  if (map == 1) return op == 0x1F;
  return op == 0x80 || op == 0x81 || op == 0x83 || op == 0xC0 || op == 0xC1 || op == 0xC6 || op == 0xC7 ||
         (op >= 0xD0 && op <= 0xD3) || op == 0xF6 || op == 0xF7 || op == 0xFE || op == 0xFF;
}

// The shapes of the opcodes of both maps, for the ModRM reg field 0.
constexpr auto kShapes = [] {
  std::array<std::array<Shape, 256>, 2> shapes{};
  for (int map = 0; map < 2; ++map) {
    for (int op = 0; op < 256; ++op) {
      Shape& shape = shapes[static_cast<std::size_t>(map)][static_cast<std::size_t>(op)];
      shape = ShapeOf(map, op, 0);
      shape.group = IsGroup(map, op);
    }
  }
  return shapes;
}();

// The immediate's size in bytes.
constexpr int ImmBytes(ImmKind k, bool osize, bool w) {
  switch (k) {
    case ImmKind::None: return 0;
    case ImmKind::Ib:
    case ImmKind::Rel8: return 1;
    case ImmKind::Iw: return 2;
    case ImmKind::Iz: return osize && !w ? 2 : 4;
    case ImmKind::Iv: return w ? 8 : osize ? 2 : 4;
    case ImmKind::Rel32: return 4;
  }
  return 0;
}


std::size_t FormIndex(int map, int op, unsigned reg, bool osize, bool w) {
  return ((static_cast<std::size_t>(map) * 256 + static_cast<std::size_t>(op)) * 8 + static_cast<std::size_t>(reg)) * 4 +
         (osize ? 1 : 0) + (w ? 2 : 0);
}

bool FastText(const ZydisDecodedInstruction& ins, int bits, std::uint64_t runtime, InsnText& text);

// Reads the encoding at the start of bytes into ins when it is a common
// form, and returns the form's facts (null otherwise, and for too few
// bytes): the fields the rest of the decoder reads, as the engine's
// minimal decoding sets them.
const FormFacts* FastDecode(std::span<const std::uint8_t> bytes, int bits, const std::vector<FormFacts>& forms,
                            ZydisDecodedInstruction& ins) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  bool osize = false;
  std::uint8_t rex = 0;
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b == 0x66 && !osize && rex == 0) {
      osize = true;
    } else if (bits == 64 && (b & 0xF0) == 0x40 && rex == 0) {
      rex = b;
    } else {
      break;
    }
    ++i;
  }
  if (i >= n) return nullptr;
  const std::size_t prefixes = i;
  int map = 0;
  int op = bytes[i++];
  if (op == 0x0F) {
    if (i >= n) return nullptr;
    map = 1;
    op = bytes[i++];
  }
  const bool w = (rex & 8) != 0;
  Shape shape = kShapes[static_cast<std::size_t>(map)][static_cast<std::size_t>(op)];
  if (!shape.known) return nullptr;
  unsigned mod = 0, reg = 0, rm = 0;
  unsigned scale = 0, index = 0, base = 0;
  std::int64_t disp = 0;
  int disp_size = 0;
  std::size_t disp_offset = 0;
  bool sib = false;
  if (shape.modrm) {
    if (i >= n) return nullptr;
    const unsigned m = bytes[i++];
    mod = m >> 6;
    reg = (m >> 3) & 7;
    rm = m & 7;
    if (map == 0 && (op == 0xF6 || op == 0xF7) && reg != 0) shape.imm = ImmKind::None;
    if (mod != 3) {
      if (rm == 4) {
        if (i >= n) return nullptr;
        const unsigned b = bytes[i++];
        sib = true;
        scale = b >> 6;
        index = (b >> 3) & 7;
        base = b & 7;
        if (mod == 0 && base == 5) disp_size = 4;
      } else if (mod == 0 && rm == 5) {
        disp_size = 4;
      }
      if (mod == 1) disp_size = 1;
      if (mod == 2) disp_size = 4;
      disp_offset = i;
      if (n - i < static_cast<std::size_t>(disp_size)) return nullptr;
      if (disp_size == 1) {
        disp = static_cast<std::int8_t>(bytes[i]);
      } else if (disp_size == 4) {
        disp = static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes[i]) | (static_cast<std::uint32_t>(bytes[i + 1]) << 8) |
                                         (static_cast<std::uint32_t>(bytes[i + 2]) << 16) |
                                         (static_cast<std::uint32_t>(bytes[i + 3]) << 24));
      }
      i += static_cast<std::size_t>(disp_size);
    }
  }
  // (Only a group's facts differ by the reg field: the others are kept under 0.)
  const FormFacts& facts = forms[FormIndex(map, op, shape.group ? reg : 0, osize, w)];
  if (!facts.fast) return nullptr;
  // Forms the table cannot tell apart: lea of a register is no
  // instruction, and 90 behind REX is xchg.
  if ((map == 0 && op == 0x8D && mod == 3) || (map == 0 && op == 0x90 && rex != 0)) return nullptr;
  const int imm_size = ImmBytes(shape.imm, osize, w);
  const std::size_t imm_offset = i;
  if (n - i < static_cast<std::size_t>(imm_size)) return nullptr;
  std::uint64_t imm = 0;
  for (int k = imm_size - 1; k >= 0; --k) imm = (imm << 8) | bytes[i + static_cast<std::size_t>(k)];
  i += static_cast<std::size_t>(imm_size);

  // Every field that the rest of the decoder reads is set (the others are
  // left alone: clearing the whole structure would cost more than the
  // decoding).
  ins.machine_mode = bits == 64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32;
  ins.mnemonic = static_cast<ZydisMnemonic>(facts.mnemonic);
  ins.length = static_cast<ZyanU8>(i);
  ins.encoding = ZYDIS_INSTRUCTION_ENCODING_LEGACY;
  ins.opcode_map = map == 0 ? ZYDIS_OPCODE_MAP_DEFAULT : ZYDIS_OPCODE_MAP_0F;
  ins.opcode = static_cast<ZyanU8>(op);
  ins.operand_width = facts.operand_width;
  ins.address_width = static_cast<ZyanU8>(bits);
  ins.meta.category = static_cast<ZydisInstructionCategory>(facts.category);
  ins.meta.branch_type = ZYDIS_BRANCH_TYPE_NONE;
  ins.raw.prefix_count = static_cast<ZyanU8>(prefixes);
  for (std::size_t k = 0; k < prefixes; ++k) {
    ins.raw.prefixes[k].type = ZYDIS_PREFIX_TYPE_EFFECTIVE;
    ins.raw.prefixes[k].value = bytes[k];
  }
  ins.attributes = (rex != 0 ? ZYDIS_ATTRIB_HAS_REX : 0) | (shape.modrm ? ZYDIS_ATTRIB_HAS_MODRM : 0) |
                   (sib ? ZYDIS_ATTRIB_HAS_SIB : 0);
  ins.raw.rex.W = (rex >> 3) & 1;
  ins.raw.rex.R = (rex >> 2) & 1;
  ins.raw.rex.X = (rex >> 1) & 1;
  ins.raw.rex.B = rex & 1;
  ins.raw.rex.offset = static_cast<ZyanU8>(rex != 0 ? prefixes - 1 : 0);
  ins.raw.modrm.mod = static_cast<ZyanU8>(mod);
  ins.raw.modrm.reg = static_cast<ZyanU8>(reg);
  ins.raw.modrm.rm = static_cast<ZyanU8>(rm);
  ins.raw.sib.scale = static_cast<ZyanU8>(scale);
  ins.raw.sib.index = static_cast<ZyanU8>(index);
  ins.raw.sib.base = static_cast<ZyanU8>(base);
  ins.raw.disp.value = disp;
  ins.raw.disp.size = static_cast<ZyanU8>(disp_size * 8);
  ins.raw.disp.offset = static_cast<ZyanU8>(disp_size != 0 ? disp_offset : 0);
  auto& im = ins.raw.imm[0];
  im.size = static_cast<ZyanU8>(imm_size * 8);
  im.offset = static_cast<ZyanU8>(imm_size != 0 ? imm_offset : 0);
  const bool relative = shape.imm == ImmKind::Rel8 || shape.imm == ImmKind::Rel32;
  // Sign-extended where the engine extends it: branch displacements, and
  // immediates narrower than the operand that the processor extends.
  const bool extends = relative || (map == 0 && (op == 0x83 || op == 0x6A || op == 0x6B)) ||
                       (imm_size == 4 && facts.operand_width == 64);
  im.is_relative = relative;
  im.is_signed = extends;
  if (extends && imm_size != 0 && imm_size < 8) {
    const int shift = 64 - imm_size * 8;
    im.value.s = static_cast<std::int64_t>(imm << shift) >> shift;
  } else {
    im.value.u = imm;
  }
  ins.raw.imm[1].size = 0;
  return &facts;
}

// The operand of an indirect call or jump (FF /2, FF /4) decoded here, as
// far as Classify reads it: register or memory, and of memory the index
// (whether there is one), the base where it is rip, none or ebx, and the
// displacement.
ZydisDecodedOperand BranchOperand(const ZydisDecodedInstruction& ins, int bits) {
  ZydisDecodedOperand op{};
  if (ins.raw.modrm.mod == 3) {
    op.type = ZYDIS_OPERAND_TYPE_REGISTER;
    return op;
  }
  op.type = ZYDIS_OPERAND_TYPE_MEMORY;
  op.mem.disp.value = ins.raw.disp.size != 0 ? ins.raw.disp.value : 0;
  const int b = ins.raw.rex.B;
  int base = -1;
  if (ins.raw.modrm.rm == 4) {
    if (!(ins.raw.modrm.mod == 0 && (ins.raw.sib.base & 7) == 5)) base = ins.raw.sib.base + 8 * b;
    if (ins.raw.sib.index + 8 * ins.raw.rex.X != 4) op.mem.index = ZYDIS_REGISTER_RAX;  // (which one: no matter)
  } else if (ins.raw.modrm.mod == 0 && ins.raw.modrm.rm == 5) {
    if (bits == 64) {
      op.mem.base = ZYDIS_REGISTER_RIP;
      return op;
    }
  } else {
    base = ins.raw.modrm.rm + 8 * b;
  }
  if (base < 0) {
    op.mem.base = ZYDIS_REGISTER_NONE;
  } else if (bits == 32 && base == 3) {
    op.mem.base = ZYDIS_REGISTER_EBX;
  } else {
    op.mem.base = bits == 64 ? ZYDIS_REGISTER_RAX : ZYDIS_REGISTER_EAX;  // another register: no matter which
  }
  return op;
}

// The general registers a common form writes, explicitly or not (as the
// engine's operands say: the stack pointer of push, pop, call and ret, the
// rdx of cdq and mul, ...); none when the form is not known here.
std::optional<std::uint32_t> FastWritten(const ZydisDecodedInstruction& ins) {
  const bool rex = (ins.attributes & ZYDIS_ATTRIB_HAS_REX) != 0;
  const unsigned op = ins.opcode;
  const unsigned reg = ins.raw.modrm.reg;
  const bool mod3 = ins.raw.modrm.mod == 3;
  // A register by its number; an 8-bit one of 4 to 7 without REX is ah,
  // ch, dh or bh, which belong to rax ... rbx.
  const auto bit = [&](unsigned id, bool byte) -> std::uint32_t {
    if (byte && !rex && id >= 4 && id < 8) id -= 4;
    return 1u << id;
  };
  const std::uint32_t g = ins.raw.modrm.reg + 8u * ins.raw.rex.R;
  const std::uint32_t e = ins.raw.modrm.rm + 8u * ins.raw.rex.B;
  constexpr std::uint32_t kAx = 1u << 0, kCx = 1u << 1, kDx = 1u << 2, kBx = 1u << 3, kSp = 1u << 4, kBp = 1u << 5;
  if (ins.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT) {
    if (op < 0x40 && (op & 7) < 6) {
      if (op >= 0x38) return 0u;  // cmp
      switch (op & 7) {
        case 0: return mod3 ? bit(e, true) : 0u;
        case 1: return mod3 ? bit(e, false) : 0u;
        case 2: return bit(g, true);
        case 3: return bit(g, false);
        default: return kAx;
      }
    }
    if (op >= 0x50 && op <= 0x57) return kSp;
    if (op >= 0x58 && op <= 0x5F) return kSp | bit((op & 7) + 8u * ins.raw.rex.B, false);
    if (op >= 0xB0 && op <= 0xB7) return bit((op & 7) + 8u * ins.raw.rex.B, true);
    if (op >= 0xB8 && op <= 0xBF) return bit((op & 7) + 8u * ins.raw.rex.B, false);
    if (op >= 0x70 && op <= 0x7F) return 0u;
    switch (op) {
      case 0x63: case 0x69: case 0x6B: case 0x8B: case 0x8D: return bit(g, false);
      case 0x8A: return bit(g, true);
      case 0x68: case 0x6A: case 0xC2: case 0xC3: case 0xE8: return kSp;
      case 0x80: return reg == 7 || !mod3 ? 0u : bit(e, true);
      case 0x81: case 0x83: return reg == 7 || !mod3 ? 0u : bit(e, false);
      case 0x84: case 0x85: case 0x90: case 0xA8: case 0xA9: case 0xE9: case 0xEB: return 0u;
      case 0x88: case 0xC0: case 0xC6: case 0xD0: case 0xD2: case 0xFE: return mod3 ? bit(e, true) : 0u;
      case 0x89: case 0xC1: case 0xC7: case 0xD1: case 0xD3: return mod3 ? bit(e, false) : 0u;
      case 0x98: return kAx;
      case 0x99: return kDx;
      case 0xC9: return kSp | kBp;
      case 0xF6:
      case 0xF7:
        if (reg == 0) return 0u;
        if (reg <= 3) return mod3 ? bit(e, op == 0xF6) : 0u;
        return op == 0xF6 ? kAx : kAx | kDx;
      case 0xFF:
        if (reg <= 1) return mod3 ? bit(e, false) : 0u;
        if (reg == 2 || reg == 6) return kSp;
        if (reg == 4) return 0u;
        return std::nullopt;
      default: return std::nullopt;
    }
  }
  if ((op >= 0x40 && op <= 0x4F) || op == 0xAF || op == 0xB6 || op == 0xB7 || op == 0xBE || op == 0xBF) {
    return bit(g, false);
  }
  if (op >= 0x90 && op <= 0x9F) return mod3 ? bit(e, true) : 0u;
  if ((op >= 0x80 && op <= 0x8F) || op == 0x1F || op == 0x0B) return 0u;
  if (op == 0x31) return kAx | kDx;
  if (op == 0xA2) return kAx | kBx | kCx | kDx;
  return std::nullopt;
}

// The facts of every common form in one mode, from the engine.
std::vector<FormFacts> MakeForms(const ZydisDecoder& minimal, int bits) {
  std::vector<FormFacts> forms(FormIndex(1, 255, 7, true, true) + 1);
  for (int map = 0; map < 2; ++map) {
    for (int op = 0; op < 256; ++op) {
      for (int reg = 0; reg < 8; ++reg) {
        const Shape shape = ShapeOf(map, op, reg);
        if (!shape.known) continue;
        for (int ps = 0; ps < 4; ++ps) {
          const bool osize = (ps & 1) != 0;
          const bool w = (ps & 2) != 0;
          if (w && bits != 64) continue;
          std::uint8_t bytes[16] = {};
          std::size_t len = 0;
          if (osize) bytes[len++] = 0x66;
          if (w) bytes[len++] = 0x48;
          if (map == 1) bytes[len++] = 0x0F;
          bytes[len++] = static_cast<std::uint8_t>(op);
          if (shape.modrm) bytes[len++] = static_cast<std::uint8_t>(reg << 3);  // [rax] (or [eax])
          len += static_cast<std::size_t>(ImmBytes(shape.imm, osize, w));
          ZydisDecoderContext ctx;
          ZydisDecodedInstruction ins;
          if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&minimal, &ctx, bytes, len, &ins)) || ins.length != len) {
            continue;
          }
          InsnText text;
          if (!FastText(ins, bits, 0, text)) continue;
          FormFacts& f = forms[FormIndex(map, op, reg, osize, w)];
          f.fast = true;
          f.operand_width = ins.operand_width;
          f.mnemonic = static_cast<std::uint16_t>(ins.mnemonic);
          f.category = static_cast<std::uint8_t>(ins.meta.category);
          f.implausible = ImplausibleForm(ins, bits);
          f.privileged = IsPrivileged(ins);
          if (!shape.modrm) {
            for (int r = 1; r < 8; ++r) forms[FormIndex(map, op, r, osize, w)] = f;
          }
        }
        if (!shape.modrm) break;
      }
    }
  }
  return forms;
}

const std::vector<FormFacts>& FormsOf(const ZydisDecoder& minimal, int bits) {
  if (bits == 64) {
    static const std::vector<FormFacts> forms64 = MakeForms(minimal, 64);
    return forms64;
  }
  static const std::vector<FormFacts> forms32 = MakeForms(minimal, 32);
  return forms32;
}

// ---- Text of the common forms ----------------------------------------------
//
// Most of the instructions of compiled code take a few forms: an ALU
// operation, mov, lea, push, pop, a shift, a branch. Their Intel text is
// written here from the raw fields of their decoding, in the very form the
// engine's formatter gives it (lower-case names, numbers in upper-case
// hexadecimal with an h suffix, memory operands with their size,
// [base+index*scale+disp], rip-relative and absolute addresses as
// addresses); any other form, and any prefix but an operand-size one and
// REX, goes to the engine. Only 32- and 64-bit code takes this path.

constexpr std::string_view kReg8Legacy[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
constexpr std::string_view kReg8[16] = {"al",  "cl",  "dl",   "bl",   "spl",  "bpl",  "sil",  "dil",
                                        "r8b", "r9b", "r10b", "r11b", "r12b", "r13b", "r14b", "r15b"};
constexpr std::string_view kReg16[16] = {"ax",  "cx",  "dx",   "bx",   "sp",   "bp",   "si",   "di",
                                         "r8w", "r9w", "r10w", "r11w", "r12w", "r13w", "r14w", "r15w"};
constexpr std::string_view kReg32[16] = {"eax", "ecx", "edx",  "ebx",  "esp",  "ebp",  "esi",  "edi",
                                         "r8d", "r9d", "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"};
constexpr std::string_view kReg64[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                         "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};

class TextOut {
 public:
  explicit TextOut(char* buf) : begin_(buf), p_(buf) {}
  void Put(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void Put(char c) { *p_++ = c; }
  // Upper-case hexadecimal with an h suffix, as the engine writes it (the
  // listing puts a 0 before a leading letter).
  void Hex(std::uint64_t v) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789ABCDEF"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (n > 0) *p_++ = digits[--n];
    *p_++ = 'h';
  }
  std::size_t size() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  char* begin_;
  char* p_;
};

std::uint64_t Truncate(std::uint64_t v, int bits) { return bits >= 64 ? v : v & ((1ULL << bits) - 1); }

// The operands of one common form, written as the engine writes them.
class FastOperands {
 public:
  FastOperands(const ZydisDecodedInstruction& ins, std::uint64_t runtime, TextOut& out)
      : ins_(ins), runtime_(runtime), out_(out) {}
  bool rex = false;
  int r = 0, x = 0, b = 0;

  void Separator() {
    out_.Put(count_++ == 0 ? std::string_view(" ") : std::string_view(", "));
  }
  void Reg(int size, int id) {
    Separator();
    RegName(size, id);
  }
  // The ModRM reg field's register.
  void G(int size) { Reg(size, ins_.raw.modrm.reg + 8 * r); }
  // The ModRM rm field: a register, or memory of `size` bits (0: no size, lea).
  void E(int size, int mem_size) {
    if (ins_.raw.modrm.mod == 3) {
      Reg(size, ins_.raw.modrm.rm + 8 * b);
      return;
    }
    Separator();
    switch (mem_size) {
      case 8: out_.Put("byte ptr "); break;
      case 16: out_.Put("word ptr "); break;
      case 32: out_.Put("dword ptr "); break;
      case 64: out_.Put("qword ptr "); break;
      default: break;
    }
    out_.Put('[');
    const int aw = ins_.address_width;
    const std::string_view* names = aw == 64 ? kReg64 : kReg32;
    const std::int64_t disp = ins_.raw.disp.size != 0 ? ins_.raw.disp.value : 0;
    int base = -1;
    int index = -1;
    int scale = 0;
    bool rip = false;
    if (ins_.raw.modrm.rm == 4) {
      if (!(ins_.raw.modrm.mod == 0 && (ins_.raw.sib.base & 7) == 5)) base = ins_.raw.sib.base + 8 * b;
      const int i = ins_.raw.sib.index + 8 * x;
      if (i != 4) {
        index = i;
        scale = 1 << ins_.raw.sib.scale;
      }
    } else if (ins_.raw.modrm.mod == 0 && ins_.raw.modrm.rm == 5) {
      rip = aw == 64;
    } else {
      base = ins_.raw.modrm.rm + 8 * b;
    }
    if (rip) {
      out_.Hex(runtime_ + ins_.length + static_cast<std::uint64_t>(disp));
    } else if (base < 0 && index < 0) {
      out_.Hex(aw == 32 ? static_cast<std::uint64_t>(disp) & 0xFFFFFFFFu : static_cast<std::uint64_t>(disp));
    } else {
      if (base >= 0) out_.Put(names[base]);
      if (index >= 0) {
        if (base >= 0) out_.Put('+');
        out_.Put(names[index]);
        out_.Put('*');
        out_.Put(static_cast<char>('0' + scale));
      }
      if (disp < 0) {
        out_.Put('-');
        out_.Hex(static_cast<std::uint64_t>(-disp));
      } else if (disp > 0) {
        out_.Put('+');
        out_.Hex(static_cast<std::uint64_t>(disp));
      }
    }
    out_.Put(']');
  }
  // The immediate, as an unsigned number of the operand's size.
  void Imm(int size) {
    Separator();
    out_.Hex(Truncate(ins_.raw.imm[0].value.u, size));
  }
  void Text(std::string_view s) {
    Separator();
    out_.Put(s);
  }

 private:
  void RegName(int size, int id) {
    switch (size) {
      case 8: out_.Put(rex ? kReg8[id] : kReg8Legacy[id & 7]); break;
      case 16: out_.Put(kReg16[id]); break;
      case 32: out_.Put(kReg32[id]); break;
      default: out_.Put(kReg64[id]); break;
    }
  }
  const ZydisDecodedInstruction& ins_;
  std::uint64_t runtime_;
  TextOut& out_;
  int count_ = 0;
};

// Writes the text of a common form into text; false (text unset) for any
// other, which the engine's formatter is to write. The operand text of a
// direct branch is left empty: the listing writes its target itself.
bool FastText(const ZydisDecodedInstruction& ins, int bits, std::uint64_t runtime, InsnText& text) {
  if (bits == 16 || ins.encoding != ZYDIS_INSTRUCTION_ENCODING_LEGACY) return false;
  bool rex = false;
  bool osize = false;
  for (std::size_t i = 0; i < ins.raw.prefix_count; ++i) {
    const std::uint8_t v = ins.raw.prefixes[i].value;
    if (rex) return false;  // a REX prefix not right before the opcode
    if (v == 0x66 && !osize) {
      osize = true;
    } else if (bits == 64 && (v & 0xF0) == 0x40) {
      rex = true;
    } else {
      return false;
    }
  }
  const ZydisShortString* mnemonic = ZydisMnemonicGetStringWrapped(ins.mnemonic);
  if (mnemonic == nullptr) return false;
  TextOut out(text.buf);
  out.Put(std::string_view(mnemonic->data, mnemonic->size));
  const std::size_t mnemonic_end = out.size();
  FastOperands o(ins, runtime, out);
  o.rex = rex;
  if (rex) {
    o.r = ins.raw.rex.R;
    o.x = ins.raw.rex.X;
    o.b = ins.raw.rex.B;
  }
  const int w = ins.operand_width;
  const std::uint8_t op = ins.opcode;
  const int reg = ins.raw.modrm.reg;
  if (ins.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT) {
    if (op < 0x40 && (op & 7) < 6) {
      switch (op & 7) {
        case 0: o.E(8, 8); o.G(8); break;
        case 1: o.E(w, w); o.G(w); break;
        case 2: o.G(8); o.E(8, 8); break;
        case 3: o.G(w); o.E(w, w); break;
        case 4: o.Reg(8, 0); o.Imm(8); break;
        default: o.Reg(w, 0); o.Imm(w); break;
      }
    } else if (op >= 0x50 && op <= 0x5F) {
      o.Reg(w, (op & 7) + 8 * o.b);
    } else if ((op == 0x68 || op == 0x6A) && !osize) {
      o.Imm(w);
    } else if (op == 0x69 || op == 0x6B) {
      o.G(w); o.E(w, w); o.Imm(w);
    } else if (op >= 0x70 && op <= 0x7F) {
      if (osize) return false;
    } else if (op == 0x80 || op == 0x81 || op == 0x83) {
      const int s = op == 0x80 ? 8 : w;
      o.E(s, s); o.Imm(s);
    } else if (op >= 0x84 && op <= 0x8B && op != 0x86 && op != 0x87) {
      const int s = (op & 1) ? w : 8;
      if (op == 0x8A || op == 0x8B) {
        o.G(s); o.E(s, s);
      } else {
        o.E(s, s); o.G(s);
      }
    } else if (op == 0x8D) {
      if (ins.raw.modrm.mod == 3) return false;
      o.G(w); o.E(w, 0);
    } else if (op == 0x90) {
      if (rex) return false;
    } else if (op == 0x98 || op == 0x99) {
    } else if ((op == 0xC3 || op == 0xC9 || op == 0xCC || op == 0xF4 || op == 0xF5 || op == 0xF8 || op == 0xF9 ||
                op == 0xFC || op == 0xFD) && !osize && !rex) {
    } else if (op == 0xA8) {
      o.Reg(8, 0); o.Imm(8);
    } else if (op == 0xA9) {
      o.Reg(w, 0); o.Imm(w);
    } else if (op >= 0xB0 && op <= 0xB7) {
      o.Reg(8, (op & 7) + 8 * o.b); o.Imm(8);
    } else if (op >= 0xB8 && op <= 0xBF) {
      o.Reg(w, (op & 7) + 8 * o.b); o.Imm(w);
    } else if (op == 0xC0 || op == 0xC1) {
      if (reg == 6) return false;
      const int s = op == 0xC0 ? 8 : w;
      o.E(s, s); o.Imm(8);
    } else if (op >= 0xD0 && op <= 0xD3) {
      if (reg == 6) return false;
      const int s = (op & 1) ? w : 8;
      o.E(s, s);
      o.Text(op <= 0xD1 ? "1h" : "cl");
    } else if ((op == 0xC6 || op == 0xC7) && reg == 0) {
      const int s = op == 0xC6 ? 8 : w;
      o.E(s, s); o.Imm(s);
    } else if ((op == 0xE8 || op == 0xE9 || op == 0xEB) && !osize) {
    } else if ((op == 0xF6 || op == 0xF7) && reg != 1) {
      const int s = op == 0xF6 ? 8 : w;
      o.E(s, s);
      if (reg == 0) o.Imm(s);
    } else if (op == 0xFE && reg <= 1) {
      o.E(8, 8);
    } else if (op == 0xFF && (reg <= 1 || reg == 6 || ((reg == 2 || reg == 4) && !osize))) {
      o.E(w, w);
    } else if (op == 0xC2 && !osize && !rex) {
      o.Imm(16);
    } else if (op == 0x63 && bits == 64 && rex && ins.raw.rex.W && !osize) {
      o.G(64); o.E(32, 32);
    } else {
      return false;
    }
  } else if (ins.opcode_map == ZYDIS_OPCODE_MAP_0F) {
    if (op == 0x1F) {
      if (reg != 0) return false;
      o.E(w, w); o.G(w);
    } else if (osize) {
      return false;
    } else if (op == 0x05 || op == 0x0B || op == 0xA2 || op == 0x31) {
      if (rex) return false;
    } else if (op >= 0x40 && op <= 0x4F) {
      o.G(w); o.E(w, w);
    } else if (op >= 0x80 && op <= 0x8F) {
    } else if (op >= 0x90 && op <= 0x9F) {
      o.E(8, 8);
    } else if (op == 0xAF) {
      o.G(w); o.E(w, w);
    } else if (op == 0xB6 || op == 0xBE) {
      o.G(w); o.E(8, 8);
    } else if (op == 0xB7 || op == 0xBF) {
      o.G(w); o.E(16, 16);
    } else {
      return false;
    }
  } else {
    return false;
  }
  const std::size_t n = out.size();
  text.buf[n] = '\0';
  text.mnemonic = std::string_view(text.buf, mnemonic_end);
  std::size_t from = mnemonic_end;
  if (from < n) ++from;  // the space after the mnemonic
  text.operands = std::string_view(text.buf + from, n - from);
  return true;
}

// Classify for a common form decoded here: its one operand that Classify
// may read (an indirect branch's) is decoded here too.
bool ClassifyCommon(const ZydisDecodedInstruction& ins, const std::uint8_t* bytes, int bits, std::uint64_t addr,
                    std::uint64_t seg_base, Insn& out, const FormFacts* form) {
  ZydisDecodedOperand op;
  return Classify(ins, bytes, bits, addr, seg_base,
                  [&]() -> const ZydisDecodedOperand* {
                    op = BranchOperand(ins, bits);
                    return &op;
                  },
                  out, form);
}

}  // namespace

bool Decoder::Decode(std::span<const std::uint8_t> bytes, std::uint64_t addr,
                     std::uint64_t seg_base, Insn& out) const {
  ZydisDecodedInstruction ins;
  const FormFacts* form = bits_ != 16 ? FastDecode(bytes, bits_, FormsOf(engine_->minimal, bits_), ins) : nullptr;
  if (form != nullptr) {
    return ClassifyCommon(ins, bytes.data(), bits_, addr, seg_base, out, form);
  }
  ZydisDecoderContext ctx;
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&engine_->minimal, &ctx, bytes.data(),
                                                  bytes.size(), &ins))) {
    return false;
  }
  // An indirect call or jump needs its operands: decode it fully.
  const ZydisInstructionCategory cat = ins.meta.category;
  if ((cat == ZYDIS_CATEGORY_CALL || cat == ZYDIS_CATEGORY_UNCOND_BR) && !ins.raw.imm[0].is_relative &&
      !ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&engine_->decoder, &ctx, bytes.data(), bytes.size(), &ins))) {
    return false;
  }
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  return Classify(ins, bytes.data(), bits_, addr, seg_base,
                  [&]() -> const ZydisDecodedOperand* {
                    return ZYAN_SUCCESS(ZydisDecoderDecodeOperands(&engine_->decoder, &ctx, &ins, ops,
                                                                   ins.operand_count))
                               ? ops
                               : nullptr;
                  },
                  out);
}

bool Decoder::Length(std::span<const std::uint8_t> bytes, std::uint64_t addr, std::uint64_t seg_base,
                     std::uint8_t& length, std::optional<std::uint64_t>& jump) const {
  ZydisDecodedInstruction ins;
  if (bits_ != 16 && FastDecode(bytes, bits_, FormsOf(engine_->minimal, bits_), ins)) {
    length = ins.length;
    jump.reset();
    const ZydisInstructionCategory cat = ins.meta.category;
    if ((cat == ZYDIS_CATEGORY_COND_BR || cat == ZYDIS_CATEGORY_UNCOND_BR) && ins.raw.imm[0].is_relative) {
      // As Classify reckons a direct target (the common forms are 32- and
      // 64-bit code without an operand-size prefix on a branch).
      const std::uint64_t next = addr + ins.length + static_cast<std::uint64_t>(ins.raw.imm[0].value.s);
      jump = bits_ == 64 ? next : next & 0xFFFFFFFFu;
    }
    return true;
  }
  Insn insn;
  if (!Decode(bytes, addr, seg_base, insn)) return false;
  length = insn.length;
  jump.reset();
  if (insn.flow == Flow::Jump || insn.flow == Flow::CondJump) jump = insn.target;
  return true;
}

FormatCache::FormatCache() : entries_(std::make_unique<Entry[]>(kEntries)) {}

std::size_t FormatCache::Slot(std::span<const std::uint8_t> bytes) {
  std::uint32_t key = 0;
  for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i) key |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  return (key * 0x9E3779B1u) >> 22;  // 10 bits: kEntries
}

bool FormatCache::Find(std::span<const std::uint8_t> bytes, Insn& insn, InsnText& text) const {
  const Entry& e = entries_[Slot(bytes)];
  if (e.length == 0 || e.length > bytes.size() || std::memcmp(e.bytes, bytes.data(), e.length) != 0) return false;
  insn = e.insn;
  const std::size_t n = e.mnemonic + (e.operands != 0 ? 1 : 0) + e.operands;
  std::memcpy(text.buf, e.text, n);
  text.buf[n] = '\0';
  text.mnemonic = std::string_view(text.buf, e.mnemonic);
  text.operands = std::string_view(text.buf + n - e.operands, e.operands);
  return true;
}

void FormatCache::Put(std::span<const std::uint8_t> bytes, const Insn& insn, const InsnText& text) {
  const bool relative = insn.flow == Flow::Jump || insn.flow == Flow::CondJump || insn.flow == Flow::Call;
  if (relative || (insn.has_mem && insn.mem_base == kRipReg) || insn.length > sizeof Entry::bytes ||
      insn.length > bytes.size() || text.mnemonic.size() + text.operands.size() + 1 > kText ||
      text.mnemonic.data() != text.buf ||
      (!text.operands.empty() && text.operands.data() != text.buf + text.mnemonic.size() + 1)) {
    return;
  }
  Entry& e = entries_[Slot(bytes)];
  e.length = insn.length;
  std::memcpy(e.bytes, bytes.data(), insn.length);
  e.mnemonic = static_cast<std::uint8_t>(text.mnemonic.size());
  e.operands = static_cast<std::uint8_t>(text.operands.size());
  std::memcpy(e.text, text.buf, text.mnemonic.size() + (text.operands.empty() ? 0 : 1 + text.operands.size()));
  e.insn = insn;
}

bool Decoder::Format(std::span<const std::uint8_t> bytes, std::uint64_t addr, std::uint64_t seg_base,
                     std::uint64_t display_base, Insn& out, InsnText& text, FormatCache* cache) const {
  if (bits_ != 16) {
    // The common forms: decoded and written here, at a fraction of the
    // cost of the engine's decoding and formatter.
    ZydisDecodedInstruction ins;
    const FormFacts* form = FastDecode(bytes, bits_, FormsOf(engine_->minimal, bits_), ins);
    if (form != nullptr && FastText(ins, bits_, addr - display_base, text)) {
      return ClassifyCommon(ins, bytes.data(), bits_, addr, seg_base, out, form);
    }
  }
  if (cache == nullptr) return FormatByEngine(bytes, addr, seg_base, display_base, out, text);
  if (cache->Find(bytes, out, text)) return true;
  bool relative = true;
  if (!EngineFormat(bytes, addr, seg_base, display_base, out, text, relative)) return false;
  // Text and facts that depend on the address (a relative branch, a
  // rip-relative operand) are not kept.
  if (!relative) cache->Put(bytes, out, text);
  return true;
}

bool Decoder::FormatByEngine(std::span<const std::uint8_t> bytes, std::uint64_t addr, std::uint64_t seg_base,
                             std::uint64_t display_base, Insn& out, InsnText& text) const {
  bool relative = true;
  return EngineFormat(bytes, addr, seg_base, display_base, out, text, relative);
}

bool Decoder::EngineFormat(std::span<const std::uint8_t> bytes, std::uint64_t addr, std::uint64_t seg_base,
                           std::uint64_t display_base, Insn& out, InsnText& text, bool& relative) const {
  ZydisDecoderContext ctx;
  ZydisDecodedInstruction ins;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  // Only the operands the text shows: the hidden ones (flags, stack
  // pointer) cost decoding time and nothing here reads them.
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&engine_->decoder, &ctx, bytes.data(), bytes.size(), &ins)) ||
      !ZYAN_SUCCESS(ZydisDecoderDecodeOperands(&engine_->decoder, &ctx, &ins, ops, ins.operand_count_visible))) {
    return false;
  }
  if (!Classify(ins, bytes.data(), bits_, addr, seg_base, [&]() -> const ZydisDecodedOperand* { return ops; }, out)) {
    return false;
  }
  relative = (ins.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0;
  if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&engine_->formatter, &ins, ops,
                                                    ins.operand_count_visible, text.buf,
                                                    sizeof text.buf, addr - display_base, nullptr))) {
    return false;
  }
  const std::string_view all(text.buf);
  const ZydisShortString* m = ZydisMnemonicGetStringWrapped(ins.mnemonic);
  const std::string_view name = m ? std::string_view(m->data, m->size) : std::string_view();
  // The mnemonic ends the first word equal to the engine's name for it;
  // whatever stands before it is prefixes.
  std::size_t end = std::string_view::npos;
  for (std::size_t pos = 0; !name.empty() && pos + name.size() <= all.size();) {
    const std::size_t at = all.find(name, pos);
    if (at == std::string_view::npos) break;
    const bool starts = at == 0 || all[at - 1] == ' ';
    const bool ends = at + name.size() == all.size() || all[at + name.size()] == ' ';
    if (starts && ends) {
      end = at + name.size();
      break;
    }
    pos = at + 1;
  }
  if (end == std::string_view::npos) {
    const std::size_t sp = all.find(' ');
    end = sp == std::string_view::npos ? all.size() : sp;
  }
  text.mnemonic = all.substr(0, end);
  std::size_t from = end;
  while (from < all.size() && all[from] == ' ') ++from;
  text.operands = all.substr(from);
  return true;
}

std::uint32_t Decoder::WrittenRegisters(std::span<const std::uint8_t> bytes) const {
  ZydisDecodedInstruction ins;
  if (bits_ != 16 && FastDecode(bytes, bits_, FormsOf(engine_->minimal, bits_), ins)) {
    if (const std::optional<std::uint32_t> w = FastWritten(ins)) return *w;
  }
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&engine_->decoder, bytes.data(), bytes.size(), &ins, ops))) {
    return 0xFFFF;  // not an instruction: assume the worst
  }
  std::uint32_t written = 0;
  for (std::size_t i = 0; i < ins.operand_count; ++i) {
    const ZydisDecodedOperand& op = ops[i];
    if (op.type != ZYDIS_OPERAND_TYPE_REGISTER || !(op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE)) continue;
    const ZydisRegister full = ZydisRegisterGetLargestEnclosing(ModeOf(bits_), op.reg.value);
    const ZydisRegisterClass cls = ZydisRegisterGetClass(full);
    if (cls != ZYDIS_REGCLASS_GPR64 && cls != ZYDIS_REGCLASS_GPR32 && cls != ZYDIS_REGCLASS_GPR16) continue;
    const ZyanI8 id = ZydisRegisterGetId(full);
    if (id >= 0 && id < 16) written |= 1u << id;
  }
  return written;
}

}  // namespace maker
