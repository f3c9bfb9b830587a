// One x86 instruction at a time: its length, how it changes the flow, its
// direct target, and its text in Intel syntax. A thin layer over the
// disassembly engine, so that the rest of makelist never sees its types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
};

// An instruction's text: prefixes and mnemonic, and operands, in Intel
// syntax with lower-case mnemonics. Views into buf.
struct InsnText {
  char buf[256];
  std::string_view mnemonic;
  std::string_view operands;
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

  // Decode, and the instruction's text as well. Addresses inside operands
  // (rip-relative memory) are given relative to display_base. The operand
  // text of a direct branch is the engine's; the listing writes such
  // targets in its own address form. False as for Decode.
  bool Format(std::span<const std::uint8_t> bytes, std::uint64_t addr, std::uint64_t seg_base,
              std::uint64_t display_base, Insn& out, InsnText& text) const;

 private:
  struct Engine;
  int bits_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace maker
