// One x86 instruction at a time: its length, how it changes the flow, its
// direct target, and its text in Intel syntax. A thin layer over the
// disassembly engine, so that the rest of makelist never sees its types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace maker {

// How an instruction leaves it: on to the next one, or elsewhere.
enum class Flow : std::uint8_t {
  Next,          // falls through to the next instruction
  Jump,          // unconditional jump with a direct target
  CondJump,      // conditional jump (or loop, jcxz) with a direct target
  Call,          // call with a direct target
  IndirectJump,  // jmp through a register or memory: the path ends here
  IndirectCall,  // call through a register or memory: the path goes on
  Return,        // ret, retf, iret: the path ends here
  Stop,          // hlt, ud2, int3 and the like: the path ends here
};

// What an instruction does with its operands, as far as finding code and
// tables needs it.
enum class Op : std::uint8_t {
  Other,
  Lea,     // lea reg, [mem]
  Mov,     // mov of any form
  Movsxd,  // movsxd (and movsx of a dword)
  Add,     // add of any form
  Cmp,     // cmp of any form
  PushCs,  // push cs
  PopDs,   // pop ds
  Int,     // int imm8 (the vector is in imm)
};

// Registers as the encoding numbers them (rax/eax/ax 0 ... r15 15); -1 none.
constexpr std::int8_t kNoReg = -1;
constexpr std::int8_t kRipReg = 16;

struct Insn {
  std::uint8_t length = 0;
  Flow flow = Flow::Next;
  bool far = false;              // far call or jump (ptr16:16, ptr16:32)
  std::uint64_t target = 0;      // direct target (linear) when flow is Jump, CondJump or Call
  std::uint16_t far_segment = 0; // the segment of a far direct target
  std::uint64_t far_offset = 0;  // the offset of a far direct target
  // The memory slot read by an indirect call or jump whose address is known
  // from the instruction alone ([rip+X] or [X]); a pointer table (GOT, IAT).
  bool has_slot = false;
  std::uint64_t slot = 0;
  // An indirect jump or call through [reg+disp] with a 32-bit base register:
  // the displacement and whether the base was ebx (the i386 PLT form).
  bool ebx_based = false;
  std::int64_t displacement = 0;
  bool padding = false;  // nop (of any length) or int3: what fills the gaps between procedures
  // Instructions that compiled code (and most hand-written code) of this
  // width does not hold: port and privileged instructions in 32- and
  // 64-bit code, far branches there, BCD arithmetic, add [rax], al (two
  // zero bytes), and the like. Bytes that decode to one are rarely code.
  bool implausible = false;
  // Port input and output, cli, sti, hlt and what else only the kernel or
  // firmware may run: implausible in an ordinary program's code.
  bool privileged = false;

  // Operands, from the encoding (no operand decoding needed):
  Op op = Op::Other;
  std::uint8_t opcode = 0;       // the primary opcode byte (legacy map 0 only, else 0)
  std::uint8_t operand_bits = 0; // 16, 32 or 64
  std::int8_t reg = kNoReg;      // the ModRM reg field's register
  std::int8_t rm_reg = kNoReg;   // the ModRM rm field's register (register form)
  bool has_mem = false;          // a memory operand (ModRM memory form)
  std::int8_t mem_base = kNoReg; // its base (kRipReg for rip-relative)
  std::int8_t mem_index = kNoReg;
  std::uint8_t mem_scale = 0;
  std::int64_t mem_disp = 0;
  bool mem_absolute = false;     // [disp] alone: no base, no index
  bool has_imm = false;          // an immediate that is no branch displacement
  std::uint64_t imm = 0;         // its value, zero-extended from its size
  std::uint8_t imm_bytes = 0;
  std::uint8_t imm_offset = 0;   // where in the instruction the immediate is
  std::uint8_t disp_offset = 0;  // ... and the displacement
  // The address a memory operand or lea refers to when the instruction
  // alone tells it: rip-relative, or an absolute displacement.
  bool has_ref = false;
  std::uint64_t ref = 0;
};

// An instruction's text: prefixes and mnemonic, and operands, in Intel
// syntax with lower-case mnemonics. Views into buf.
struct InsnText {
  char buf[256];
  std::string_view mnemonic;
  std::string_view operands;
};

// The instructions that the engine formatted (the rarer forms, SIMD), by
// their bytes: an instruction whose text and facts do not depend on where
// it stands (no relative branch, no rip-relative operand: Decoder::Format
// keeps no other) is formatted once for all its copies. A fixed number of entries, one per hash of the
// first bytes; the later of two that meet there stays. One user at a time.
class FormatCache {
 public:
  FormatCache();
  // The instruction at the start of bytes, when one of the same bytes was kept.
  bool Find(std::span<const std::uint8_t> bytes, Insn& insn, InsnText& text) const;
  // Keeps the instruction at the start of bytes (one that does not depend
  // on its address), when its text is short enough.
  void Put(std::span<const std::uint8_t> bytes, const Insn& insn, const InsnText& text);

 private:
  static constexpr std::size_t kEntries = 1024;
  static constexpr std::size_t kText = 96;
  struct Entry {
    std::uint8_t length = 0;  // 0: empty
    std::uint8_t bytes[15] = {};
    std::uint8_t mnemonic = 0;  // the text's parts: their sizes
    std::uint8_t operands = 0;
    char text[kText] = {};
    Insn insn;
  };
  static std::size_t Slot(std::span<const std::uint8_t> bytes);
  std::unique_ptr<Entry[]> entries_;
};

// Decodes (and formats) instructions of one processor mode.
class Decoder {
 public:
  // bits: 16, 32 or 64.
  explicit Decoder(int bits);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  int bits() const { return bits_; }

  // Decodes the instruction at the start of bytes, which stands at linear
  // address addr. seg_base is the linear address of its code segment: a
  // near branch of 16-bit code wraps within the 64 KiB of that segment, as
  // the processor does; 32-bit and 64-bit code ignore it. False when the
  // bytes hold no valid instruction (or too few bytes remain).
  bool Decode(std::span<const std::uint8_t> bytes, std::uint64_t addr,
              std::uint64_t seg_base, Insn& out) const;

  // The length of the instruction at the start of bytes and, for a direct
  // jump (Flow Jump or CondJump), its target: what Decode tells of them, at
  // less cost. False as for Decode.
  bool Length(std::span<const std::uint8_t> bytes, std::uint64_t addr, std::uint64_t seg_base,
              std::uint8_t& length, std::optional<std::uint64_t>& jump) const;

  // Decode, and the instruction's text as well. Addresses inside operands
  // (rip-relative memory) are given relative to display_base. The operand
  // text of a direct branch may be empty or the engine's: the listing
  // writes such targets in its own address form. The common forms of 32-
  // and 64-bit code are written without the engine's formatter, in the same
  // text. False as for Decode.
  // With a cache, the forms the engine formats are looked for there first
  // and kept there.
  bool Format(std::span<const std::uint8_t> bytes, std::uint64_t addr, std::uint64_t seg_base,
              std::uint64_t display_base, Insn& out, InsnText& text, FormatCache* cache = nullptr) const;
  // Format through the engine's full decoding and formatter for every form:
  // the text Format's own must equal.
  bool FormatByEngine(std::span<const std::uint8_t> bytes, std::uint64_t addr, std::uint64_t seg_base,
                      std::uint64_t display_base, Insn& out, InsnText& text) const;

  // The general registers (bit n: register n as the encoding numbers them)
  // that the instruction at the start of bytes writes, explicitly or not;
  // all sixteen when the bytes hold no instruction.
  std::uint32_t WrittenRegisters(std::span<const std::uint8_t> bytes) const;

 private:
  // FormatByEngine; relative: the text or the facts depend on the
  // instruction's address (a relative branch, a rip-relative operand).
  bool EngineFormat(std::span<const std::uint8_t> bytes, std::uint64_t addr, std::uint64_t seg_base,
                    std::uint64_t display_base, Insn& out, InsnText& text, bool& relative) const;

  struct Engine;
  int bits_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace maker
