// The listing writer's units of work, made on several threads: the listing
// is the same as on one thread, also where the lines of a unit run past
// what a unit holds before it hands its text on in turn, and a sink that
// fails ends the listing with its error rather than leaving units waiting
// for their turn. The instructions: the decoder's own decoding and text of
// the common forms are the engine's, byte for byte.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <Zydis/Zydis.h>
#include <gtest/gtest.h>

#include "maker/decoder.h"
#include "maker/formats/formats.h"
#include "maker/listing_writer.h"

namespace {

// 32-bit raw code of calls, each to the next instruction: a procedure
// line, a cross-reference and a call line for every 5 bytes, well over
// 1 MiB of lines for each unit of 64 KiB of code.
std::vector<std::uint8_t> ChainOfCalls(std::size_t calls) {
  std::vector<std::uint8_t> code;
  for (std::size_t i = 0; i < calls; ++i) code.insert(code.end(), {0xE8, 0, 0, 0, 0});
  code.push_back(0xC3);
  return code;
}

std::string List(const std::vector<std::uint8_t>& code, unsigned threads, bool wide) {
  maker::ListingOptions options;
  options.threads = threads;
  options.wide = wide;
  options.program_name = "calls.bin";
  std::string text;
  maker::WriteListing(maker::ReadRaw(code, 32, 0), options, [&](std::string_view s) { text += s; });
  return text;
}

// The first line where two listings differ, for the failure message.
std::string FirstDifference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const std::size_t line = a.rfind('\n', at) == std::string::npos ? 0 : a.rfind('\n', at) + 1;
  return "at byte " + std::to_string(at) + ": '" + a.substr(line, 60) + "' vs '" + b.substr(line, 60) + "'";
}

TEST(ListingWriter, SameListingOnOneThreadAndOnSeveral) {
  const std::vector<std::uint8_t> code = ChainOfCalls(60000);  // about 5 units of work
  for (const bool wide : {false, true}) {
    const std::string one = List(code, 1, wide);
    ASSERT_GT(one.size(), std::size_t{4} << 20) << "each unit's lines run past what a unit holds";
    for (const unsigned threads : {2u, 3u, 8u}) {
      const std::string several = List(code, threads, wide);
      EXPECT_TRUE(several == one) << threads << " threads" << (wide ? ", wide" : "") << ": "
                                  << FirstDifference(one, several);
    }
  }
}

TEST(ListingWriter, FailingSinkEndsTheListingWithItsError) {
  const std::vector<std::uint8_t> code = ChainOfCalls(60000);
  for (const unsigned threads : {1u, 2u, 8u}) {
    maker::ListingOptions options;
    options.threads = threads;
    options.program_name = "calls.bin";
    std::size_t written = 0;
    const auto failing = [&](std::string_view s) {
      written += s.size();
      if (written > (std::size_t{3} << 19)) throw std::runtime_error("disk full");
    };
    EXPECT_THROW(maker::WriteListing(maker::ReadRaw(code, 32, 0), options, failing), std::runtime_error)
        << threads << " threads";
  }
}

// The general registers the instruction at the start of bytes writes, as
// the engine's operands (all of them, hidden ones too) say; 0xFFFF when it
// decodes none.
std::uint32_t EngineWritten(int bits, std::span<const std::uint8_t> bytes) {
  const ZydisMachineMode mode = bits == 64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32;
  ZydisDecoder decoder;
  ZydisDecoderInit(&decoder, mode, bits == 64 ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
  ZydisDecodedInstruction ins;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, bytes.data(), bytes.size(), &ins, ops))) return 0xFFFF;
  std::uint32_t written = 0;
  for (std::size_t i = 0; i < ins.operand_count; ++i) {
    if (ops[i].type != ZYDIS_OPERAND_TYPE_REGISTER || !(ops[i].actions & ZYDIS_OPERAND_ACTION_MASK_WRITE)) continue;
    const ZydisRegister full = ZydisRegisterGetLargestEnclosing(mode, ops[i].reg.value);
    const ZydisRegisterClass cls = ZydisRegisterGetClass(full);
    if (cls != ZYDIS_REGCLASS_GPR64 && cls != ZYDIS_REGCLASS_GPR32 && cls != ZYDIS_REGCLASS_GPR16) continue;
    const ZyanI8 id = ZydisRegisterGetId(full);
    if (id >= 0 && id < 16) written |= 1u << id;
  }
  return written;
}

// Format's text and facts, Decode's facts and Length's, and the registers
// WrittenRegisters tells, against the
// engine's for the instruction at every offset of bytes: the number of offsets that differ, the first few
// described in `first`.
std::size_t FormatDifferences(const maker::Decoder& d, const std::vector<std::uint8_t>& bytes, std::string& first,
                              maker::FormatCache* cache = nullptr) {
  std::size_t differ = 0;
  for (std::size_t off = 0; off < bytes.size(); ++off) {
    const std::span<const std::uint8_t> b(bytes.data() + off, std::min<std::size_t>(15, bytes.size() - off));
    // Addresses that make rip-relative operands and targets wrap too.
    const std::uint64_t addr = 0x7FFFF000 + off * 0x1003;
    const std::uint64_t base = off % 3 == 0 ? 0 : 0x7FFFF000;
    maker::Insn fast, engine;
    maker::InsnText ft, et;
    if (cache != nullptr) {
      // The same bytes formatted at another address first, into the cache.
      maker::Insn other;
      maker::InsnText ot;
      d.Format(b, addr + 0x10001, 0, base, other, ot, cache);
    }
    const bool f = d.Format(b, addr, 0, base, fast, ft, cache);
    const bool e = d.FormatByEngine(b, addr, 0, base, engine, et);
    maker::Insn decoded;
    const bool k = d.Decode(b, addr, 0, decoded);
    std::uint8_t length = 0;
    std::optional<std::uint64_t> jump;
    const bool l = d.Length(b, addr, 0, length, jump);
    bool same = f == e && k == e && l == e && d.WrittenRegisters(b) == EngineWritten(d.bits(), b);
    if (same && e) {
      // Length tells the length and the direct jump's target that Decode tells.
      const bool jumps = decoded.flow == maker::Flow::Jump || decoded.flow == maker::Flow::CondJump;
      same = length == decoded.length && jump.has_value() == jumps && (!jumps || *jump == decoded.target);
    }
    if (same && e) {
      // Decode gives the facts Format gives.
      same = decoded.length == engine.length && decoded.flow == engine.flow && decoded.target == engine.target &&
             decoded.padding == engine.padding && decoded.implausible == engine.implausible &&
             decoded.privileged == engine.privileged && decoded.op == engine.op && decoded.opcode == engine.opcode &&
             decoded.has_mem == engine.has_mem && decoded.mem_base == engine.mem_base &&
             decoded.mem_index == engine.mem_index && decoded.mem_scale == engine.mem_scale &&
             decoded.mem_disp == engine.mem_disp && decoded.disp_offset == engine.disp_offset &&
             decoded.has_ref == engine.has_ref && decoded.ref == engine.ref && decoded.has_imm == engine.has_imm &&
             decoded.imm == engine.imm && decoded.imm_bytes == engine.imm_bytes &&
             decoded.imm_offset == engine.imm_offset && decoded.reg == engine.reg && decoded.rm_reg == engine.rm_reg &&
             decoded.operand_bits == engine.operand_bits && decoded.has_slot == engine.has_slot &&
             decoded.slot == engine.slot && decoded.ebx_based == engine.ebx_based &&
             decoded.displacement == engine.displacement && decoded.far == engine.far;
    }
    if (same && e) {
      const bool direct = engine.flow == maker::Flow::Call || engine.flow == maker::Flow::Jump ||
                          engine.flow == maker::Flow::CondJump;
      same = ft.mnemonic == et.mnemonic && (ft.operands == et.operands || (direct && ft.operands.empty())) &&
             fast.length == engine.length && fast.flow == engine.flow && fast.target == engine.target &&
             fast.padding == engine.padding && fast.implausible == engine.implausible && fast.op == engine.op &&
             fast.has_mem == engine.has_mem && fast.mem_base == engine.mem_base && fast.has_ref == engine.has_ref &&
             fast.ref == engine.ref && fast.has_imm == engine.has_imm && fast.imm == engine.imm &&
             fast.reg == engine.reg && fast.rm_reg == engine.rm_reg && fast.operand_bits == engine.operand_bits &&
             fast.has_slot == engine.has_slot && fast.slot == engine.slot && fast.ebx_based == engine.ebx_based &&
             fast.displacement == engine.displacement && fast.far == engine.far;
    }
    if (!same && ++differ <= 5) {
      first += std::to_string(d.bits()) + "-bit, offset " + std::to_string(off) + ": '" + std::string(ft.mnemonic) +
               " " + std::string(ft.operands) + "' vs the engine's '" + std::string(et.mnemonic) + " " +
               std::string(et.operands) + "', registers written " + std::to_string(d.WrittenRegisters(b)) +
               " vs the engine's " + std::to_string(EngineWritten(d.bits(), b)) + "\n";
    }
  }
  return differ;
}

std::vector<std::uint8_t> Bytes(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(InstructionText, CommonFormsAsTheEngineDecodesAndWritesThem) {
  // Each form the decoder writes itself, with the operands that change
  // its text: byte registers with and without REX, 16-bit operands, SIB
  // without base or index, rip-relative and absolute addresses, negative
  // displacements, sign-extended immediates, and forms next to them that
  // the engine writes (segment, lock and rep prefixes, xchg, SIMD).
  const std::vector<std::uint8_t> forms = Bytes({
      {0x48, 0x83, 0xE4, 0xF0},                    // and rsp, -10h
      {0x40, 0x88, 0x74, 0x24, 0x0F},              // mov byte ptr [rsp+0Fh], sil
      {0x88, 0x64, 0x24, 0x0F},                    // mov byte ptr [rsp+0Fh], ah
      {0x66, 0x89, 0x44, 0x8D, 0x80},              // mov word ptr [rbp+rcx*4-80h], ax
      {0x8B, 0x04, 0x25, 0x00, 0x10, 0x00, 0x00},  // mov eax, dword ptr [1000h]
      {0x8B, 0x04, 0x85, 0xF0, 0xFF, 0xFF, 0xFF},  // mov eax, dword ptr [rax*4-10h]
      {0x4A, 0x8B, 0x04, 0xE4},                    // mov rax, qword ptr [rsp+r12*8]
      {0x48, 0x8D, 0x0D, 0xF5, 0x4F, 0x08, 0x00},  // lea rcx, [rip+...]
      {0x8B, 0x05, 0x00, 0x00, 0x00, 0x80},        // mov eax, [rip-80000000h]
      {0x48, 0xB8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
      {0x48, 0xC7, 0x44, 0x24, 0x70, 0xF0, 0xFF, 0xFF, 0xFF},
      {0x6A, 0xFF}, {0x68, 0x00, 0x00, 0x0A, 0x00}, {0x66, 0x6A, 0x01}, {0x41, 0x55}, {0x66, 0x50}, {0x8F, 0xC0},
      {0x6B, 0xC0, 0xF8}, {0x69, 0xED, 0x88, 0x00, 0x00, 0x00}, {0x0F, 0xAF, 0xC1},
      {0xC6, 0x04, 0x10, 0x00}, {0xC6, 0xF8, 0x01}, {0xC7, 0xF8, 0x00, 0x00, 0x00, 0x00},
      {0xD1, 0xEA}, {0xD3, 0xE0}, {0xC1, 0xF0, 0x03}, {0xD0, 0xF0}, {0xC0, 0xE8, 0x07},
      {0xF7, 0xD8}, {0xF7, 0xC8, 0x01, 0x00, 0x00, 0x00}, {0xF6, 0x45, 0x00, 0x80}, {0xFE, 0xC8}, {0xFE, 0xD0},
      {0xFF, 0x74, 0x24, 0x08}, {0xFF, 0x15, 0x00, 0x10, 0x00, 0x00}, {0xFF, 0xE0}, {0xFF, 0x18},
      {0x0F, 0xB6, 0x74, 0x24, 0x0F}, {0x48, 0x0F, 0xBF, 0xC0}, {0x66, 0x0F, 0xB6, 0xC0}, {0x0F, 0x94, 0xC0},
      {0x41, 0x0F, 0x9F, 0xC0}, {0x48, 0x0F, 0x44, 0xC1}, {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00},
      {0x66, 0x2E, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x0F, 0x1F, 0x00}, {0x0F, 0x1F, 0xC0},
      {0x48, 0x63, 0xF6}, {0x63, 0xF6}, {0x99}, {0x48, 0x98}, {0x66, 0x99}, {0x90}, {0x66, 0x90}, {0x41, 0x90},
      {0xF3, 0x90}, {0xC3}, {0xF3, 0xC3}, {0xC2, 0x08, 0x00}, {0xC9}, {0xCC}, {0xF4}, {0xFC},
      {0x0F, 0x05}, {0x0F, 0x0B}, {0x0F, 0xA2}, {0x0F, 0x31},
      {0xE8, 0x00, 0x00, 0x00, 0x80}, {0xEB, 0xFE}, {0x74, 0x80}, {0x0F, 0x85, 0x00, 0x01, 0x00, 0x00},
      {0x66, 0xE8, 0x00, 0x01}, {0xF2, 0xE8, 0x00, 0x00, 0x00, 0x00}, {0x3E, 0x74, 0x02},
      {0x64, 0x48, 0x8B, 0x04, 0x25, 0x28, 0x00, 0x00, 0x00}, {0xF0, 0x0F, 0xB1, 0x11}, {0xF3, 0x48, 0xAB},
      {0x48, 0x87, 0xC1}, {0x86, 0xE0}, {0x48, 0x66, 0x89, 0xC0}, {0x66, 0x48, 0x89, 0xC0}, {0x67, 0x8B, 0x00},
      {0x04, 0x80}, {0x66, 0x05, 0xFF, 0xFF}, {0x48, 0x3D, 0x00, 0x00, 0x00, 0x80}, {0xA8, 0x01},
      {0x48, 0xA9, 0xFF, 0xFF, 0xFF, 0xFF}, {0xB4, 0x0E}, {0x41, 0xB7, 0x01}, {0x40, 0xB6, 0x01},
      {0x0F, 0x28, 0xC1}, {0xC5, 0xF8, 0x77}, {0x62, 0xF1, 0x7C, 0x48, 0x28, 0xC1}, {0x82, 0xC0, 0x01},
      {0x8D, 0xC0}, {0xFE, 0xD0}, {0xFF, 0xF8}, {0xC6, 0xC8, 0x00}, {0xF6, 0xC8, 0x01}, {0x66, 0x66, 0x90},
      {0x48, 0x48, 0x90}, {0x48, 0x66, 0x90}, {0x88, 0xE0}, {0x40, 0x88, 0xE0}, {0xF6, 0xE1}, {0xF7, 0xF1},
      {0x0F, 0x44, 0xC1}, {0xC9}, {0x5D}, {0x41, 0x5F}, {0xB4, 0x01}, {0x0F, 0x90, 0xC4}, {0x66, 0x98}, {0xFF, 0x53, 0x08}, {0xFF, 0x63, 0xFC}, {0xFF, 0x24, 0x85, 0, 0, 0, 0},
      {0xFF, 0x24, 0x25, 0x00, 0x10, 0x00, 0x00}, {0x41, 0xFF, 0xD3}, {0x66, 0xFF, 0xD0}, {0xFF, 0x2D, 0, 0, 0, 0},
      // the last: cut short in its displacement and immediate
      {0x48, 0xC7, 0x84, 0x24, 0x00, 0x01},
  });
  for (const int bits : {64, 32}) {
    const maker::Decoder d(bits);
    std::string first;
    EXPECT_EQ(FormatDifferences(d, forms, first), 0u) << first;
  }
}

TEST(InstructionText, EveryOffsetOfRealAndRandomBytesAsTheEngineHasIt) {
  // Real code (this test's own program) and random bytes, decoded at every
  // offset in both modes: whatever the bytes, the text is the engine's.
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::vector<std::uint8_t> code((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  if (code.size() > (std::size_t{1} << 19)) code.resize(std::size_t{1} << 19);
  std::mt19937 random(17);
  std::vector<std::uint8_t> noise(std::size_t{1} << 19);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  for (const int bits : {64, 32}) {
    const maker::Decoder d(bits);
    std::string first;
    EXPECT_EQ(FormatDifferences(d, code, first), 0u) << first;
    EXPECT_EQ(FormatDifferences(d, noise, first), 0u) << first;
    // Through a cache of what the engine formatted, filled at another
    // address: no text or fact that depends on the address comes back
    // from it.
    maker::FormatCache cache;
    EXPECT_EQ(FormatDifferences(d, code, first, &cache), 0u) << first;
    EXPECT_EQ(FormatDifferences(d, noise, first, &cache), 0u) << first;
  }
  if (code.empty()) GTEST_SKIP() << "this program's own file cannot be read (/proc/self/exe)";
}

}  // namespace
