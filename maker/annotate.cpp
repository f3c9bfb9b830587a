#include "maker/annotate.h"

#include <algorithm>
#include <future>

namespace maker {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendEscapedByte(std::string& out, std::uint8_t c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) {
    out += static_cast<char>(c);
  } else {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
}

// The length of the UTF-8 sequence of two to four bytes at the start of b,
// or 0 when none starts there.
std::size_t Utf8Sequence(std::span<const std::uint8_t> b) {
  if (b.empty()) return 0;
  const std::uint8_t c = b[0];
  std::size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
  } else {
    return 0;
  }
  if (b.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b[i] & 0xC0) != 0x80) return 0;
  }
  if (c == 0xE0 && b[1] < 0xA0) return 0;  // overlong
  if (c == 0xED && b[1] >= 0xA0) return 0;  // a surrogate
  if (c == 0xF0 && b[1] < 0x90) return 0;  // overlong
  if (c == 0xF4 && b[1] >= 0x90) return 0;  // past U+10FFFF
  return n;
}

// A string being appended to out: its characters are written escaped as
// they are read, up to kShownChars of them; Finish closes the quotes, or
// takes it all back when the bytes were no string after all.
class StringOut {
 public:
  StringOut(std::string& out, std::string_view open) : out_(out), mark_(out.size()) { out_ += open; }
  // Whether the next character is still shown (and so to be appended).
  bool Shows() {
    ++count_;
    return count_ <= kShownChars;
  }
  std::string& out() { return out_; }
  std::size_t count() const { return count_; }
  bool Finish(bool ended) {
    // Too short to tell from data, or the region ends inside it.
    if (count_ < 2 || (!ended && count_ < kStringScan)) return Fail();
    out_ += '"';
    if (count_ > kShownChars || !ended) out_ += "...";
    return true;
  }
  bool Fail() {
    out_.resize(mark_);
    return false;
  }

 private:
  std::string& out_;
  std::size_t mark_;
  std::size_t count_ = 0;
};

bool AppendNarrow(std::span<const std::uint8_t> bytes, bool dollar_ends, std::string& out) {
  StringOut s(out, "\"");
  bool ended = false;
  std::size_t i = 0;
  while (i < bytes.size() && s.count() < kStringScan) {
    const std::uint8_t c = bytes[i];
    if (c == 0) {
      ended = true;
      break;
    }
    std::size_t n = 1;
    if (!IsTextByte(c) && (n = Utf8Sequence(bytes.subspan(i))) == 0) return s.Fail();  // no text: no string
    if (s.Shows()) {
      for (std::size_t k = 0; k < n; ++k) AppendEscapedByte(s.out(), bytes[i + k]);
    }
    i += n;
    if (dollar_ends && c == '$') {
      ended = true;
      break;
    }
  }
  return s.Finish(ended);
}

bool AppendWide(std::span<const std::uint8_t> bytes, std::string& out) {
  StringOut s(out, "L\"");
  bool ended = false;
  for (std::size_t i = 0; i + 1 < bytes.size() && s.count() < kStringScan; i += 2) {
    const unsigned unit = bytes[i] | (bytes[i + 1] << 8);
    if (unit == 0) {
      ended = true;
      break;
    }
    // Text of ASCII and Latin-1 only: two bytes of narrow text read as one
    // unit make a character of some other script, so other units are taken
    // for no text.
    const bool ascii = unit < 0x80 && IsTextByte(static_cast<std::uint8_t>(unit));
    const bool other = unit >= 0xA0 && unit <= 0xFF;
    if (!ascii && !other) return s.Fail();
    if (!s.Shows()) continue;
    if (ascii) {
      AppendEscapedByte(s.out(), static_cast<std::uint8_t>(unit));
    } else {
      s.out() += "\\u";
      for (int k = 12; k >= 0; k -= 4) s.out() += kHex[(unit >> k) & 0xF];
    }
  }
  return s.Finish(ended);
}

void Separate(std::string& comment) {
  if (!comment.empty()) comment += ", ";
}

// Encoding numbers of the registers that a called function may change.
std::uint32_t Clobbers(const Image& image) {
  auto bits = [](std::initializer_list<int> regs) {
    std::uint32_t m = 0;
    for (int r : regs) m |= 1u << r;
    return m;
  };
  if (image.bits == 64) {
    // rax rcx rdx r8-r11 in both conventions; rsi and rdi too outside Windows.
    const std::uint32_t m = bits({0, 1, 2, 8, 9, 10, 11});
    return image.format.rfind("PE", 0) == 0 ? m : m | bits({6, 7});
  }
  if (image.bits == 32) return bits({0, 1, 2});
  return 0xFFFF;  // 16-bit code: no convention to rely on
}

// An offset from a symbol as the listing writes numbers: "+8h", "-4h",
// "+0A0h"; nothing for 0.
std::string OffsetText(std::int64_t offset) {
  if (offset == 0) return {};
  const std::uint64_t v = offset < 0 ? 0 - static_cast<std::uint64_t>(offset) : static_cast<std::uint64_t>(offset);
  std::string digits = HexText(v);
  if (digits[0] > '9') digits.insert(digits.begin(), '0');
  return (offset < 0 ? "-" : "+") + digits + "h";
}

// 16-bit code: whether the instruction's prefixes switch it to 32-bit
// addressing (67h), under which its memory operand names its registers
// as 32-bit code does.
bool Address32(std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) {
    if (b == 0x67) return true;
    const bool prefix = b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65 || b == 0x66 ||
                        b == 0xF0 || b == 0xF2 || b == 0xF3;
    if (!prefix) return false;
  }
  return false;
}

// The DOS functions (int 21h, by AH) that take an address in DS:DX: print
// a string, read a line, set the transfer area or an interrupt vector,
// the file and directory calls that take a name or a buffer.
bool DosTakesAddressInDx(int ah) {
  switch (ah) {
    case 0x09: case 0x0A: case 0x1A: case 0x25: case 0x39: case 0x3A: case 0x3B: case 0x3C: case 0x3D:
    case 0x3F: case 0x40: case 0x41: case 0x43: case 0x4B: case 0x4E: case 0x56: case 0x5A: case 0x5B:
      return true;
    default:
      return false;
  }
}

// 16-bit code: the registers (bit n: register n as the encoding numbers
// them) that the instruction uses as an address: the base and index of a
// memory operand, the pointers of a string instruction, the register an
// indirect call or jump goes through, and DX of a DOS call that takes an
// address there (AH as the code set it, or -1 when unknown).
std::uint32_t AddressRegisters16(const Insn& insn, std::span<const std::uint8_t> bytes, int ah) {
  constexpr std::uint32_t kDx = 1u << 2, kBx = 1u << 3, kBp = 1u << 5, kSi = 1u << 6, kDi = 1u << 7;
  std::uint32_t m = 0;
  if (insn.has_mem && !insn.mem_absolute) {
    if (Address32(bytes)) {
      if (insn.mem_base >= 0 && insn.mem_base < 16) m |= 1u << insn.mem_base;
      if (insn.mem_index >= 0 && insn.mem_index < 16) m |= 1u << insn.mem_index;
    } else {
      // [bx+si] [bx+di] [bp+si] [bp+di] [si] [di] [bp] [bx], by the rm field
      constexpr std::uint32_t kBy16[8] = {kBx | kSi, kBx | kDi, kBp | kSi, kBp | kDi, kSi, kDi, kBp, kBx};
      if (insn.mem_base >= 0 && insn.mem_base < 8) m |= kBy16[insn.mem_base];
    }
  }
  if (!insn.has_mem && insn.rm_reg >= 0 && insn.rm_reg < 16 &&
      (insn.flow == Flow::IndirectCall || insn.flow == Flow::IndirectJump)) {
    m |= 1u << insn.rm_reg;
  }
  switch (insn.opcode) {
    case 0xA4: case 0xA5: case 0xA6: case 0xA7: m |= kSi | kDi; break;  // movs, cmps
    case 0xAA: case 0xAB: case 0xAE: case 0xAF: case 0x6C: case 0x6D: m |= kDi; break;  // stos, scas, ins
    case 0xAC: case 0xAD: case 0x6E: case 0x6F: m |= kSi; break;  // lods, outs
    case 0xD7: m |= kBx; break;  // xlat
    default: break;
  }
  if (insn.op == Op::Int && insn.imm == 0x21 && DosTakesAddressInDx(ah)) m |= kDx;
  return m;
}

// What AH holds after the instruction, from what it held before: a mov
// sets it, another write of AX makes it unknown (-1), and so does an
// interrupt, which returns its results there.
int StepAh(const Insn& insn, std::uint32_t written, int ah) {
  if (insn.opcode == 0xB4 && insn.has_imm) return static_cast<int>(insn.imm & 0xFF);  // mov ah, imm8
  if (insn.opcode == 0xB8 && insn.has_imm && insn.imm_bytes == 2) return static_cast<int>((insn.imm >> 8) & 0xFF);
  if (insn.op == Op::Int) return -1;
  if (insn.opcode == 0xB0) return ah;  // mov al, imm8
  return (written & 1u) ? -1 : ah;
}

}  // namespace

bool AppendString(std::span<const std::uint8_t> bytes, bool dollar_ends, std::string& out) {
  if (bytes.size() < 2) return false;
  // "A\0B\0" is a wide string; "AB\0" a narrow one.
  if (bytes[1] == 0 && bytes[0] != 0) return AppendWide(bytes, out);
  return AppendNarrow(bytes, dollar_ends, out);
}

Annotator::Annotator(const Image& image, const std::vector<Span>& spans, const Decoder& decoder, unsigned threads)
    : image_(image), spans_(spans), decoder_(decoder), threads_(threads) {
  for (const CodeRegion& r : image.regions) loaded_.push_back(&r);
  for (const CodeRegion& r : image.data_regions) loaded_.push_back(&r);
  std::sort(loaded_.begin(), loaded_.end(), [](const CodeRegion* a, const CodeRegion* b) { return a->addr < b->addr; });
  if (!image.names.empty()) named_.assign((std::size_t{1} << 20) / 64, 0);  // 128 KiB
  for (const auto& [addr, name] : image.names) {
    if (RegionOf(image.regions, addr) != nullptr) labels_.push_back({addr, &name});
    const std::size_t b = NamedBit(addr);
    named_[b / 64] |= std::uint64_t{1} << (b % 64);
  }
  std::sort(labels_.begin(), labels_.end(), [](const Label& a, const Label& b) { return a.addr < b.addr; });
  for (const auto& [addr, name] : image.slots) {
    slot_lo_ = std::min(slot_lo_, addr);
    slot_hi_ = std::max(slot_hi_, addr);
  }
  call_clobbers_ = Clobbers(image);
  dos_ = image.bits == 16;
  // A .COM program and raw code keep their data in the code's segment; an
  // MZ program sets DS as it runs, so its 16-bit offsets say nothing alone.
  absolute16_ = image.bits == 16 && image.format != "MZ";
}

std::span<const std::uint8_t> Annotator::BytesAt(std::uint64_t addr) const {
  auto it = std::upper_bound(loaded_.begin(), loaded_.end(), addr,
                             [](std::uint64_t a, const CodeRegion* r) { return a < r->addr; });
  if (it == loaded_.begin()) return {};
  const CodeRegion* r = *std::prev(it);
  if (addr - r->addr >= r->bytes.size()) return {};
  return std::span(r->bytes).subspan(addr - r->addr);
}

bool Annotator::Relocated(const Insn& insn, std::uint64_t addr, std::uint64_t field, bool memory,
                          OperandRef& r) const {
  if (image_.operand_relocs.empty()) return false;
  const auto it = image_.operand_relocs.find(field);
  if (it == image_.operand_relocs.end()) return false;
  const Image::OperandReloc& rel = it->second;
  const std::optional<std::int64_t> known = rel.Offset(field, addr + insn.length, memory && insn.mem_base == kRipReg);
  const std::int64_t offset = known.value_or(0);  // (without one: the symbol alone)
  const bool located = rel.located && known.has_value();
  r.valid = true;
  r.located = located;
  r.at = rel.base + static_cast<std::uint64_t>(offset);
  r.raw = r.at;
  r.section = rel.section;
  if (!rel.name.empty()) r.symbol = rel.name + OffsetText(offset);
  return true;
}

OperandRef Annotator::MemoryRef(const Insn& insn, std::uint64_t addr) const {
  OperandRef r;
  if (!insn.has_mem) return r;
  r.taken = insn.op == Op::Lea;
  if (insn.disp_offset != 0 && Relocated(insn, addr, addr + insn.disp_offset, true, r)) return r;
  if (!insn.has_ref) return r;
  r.raw = insn.ref;
  if (insn.mem_base == kRipReg) {
    r.at = insn.ref;  // (no relocation: a place in the instruction's own section)
  } else if (image_.fields_relocated) {
    return r;  // an absolute displacement that no relocation fixes up: a number
  } else if (image_.bits == 16) {
    if (!absolute16_) return r;
    r.at = (addr & ~0xFFFFull) + (insn.ref & 0xFFFF);
  } else {
    if (insn.ref < image_.image_base) return r;
    r.at = insn.ref - image_.image_base;
  }
  r.valid = true;
  return r;
}

OperandRef Annotator::ImmediateRef(const Insn& insn, std::uint64_t addr) const {
  OperandRef r;
  if (!insn.has_imm) return r;
  if (Relocated(insn, addr, addr + insn.imm_offset, false, r)) {
    r.taken = true;  // whatever the instruction, the value is the symbol's address
    return r;
  }
  if (image_.fields_relocated) return r;
  // mov of an immediate (B8+r, C7) and push of one (68): the forms that load
  // an address. Other immediates (masks, counts, compares) are left alone.
  const bool loads = (insn.op == Op::Mov && (insn.opcode == 0xC7 || (insn.opcode >= 0xB8 && insn.opcode <= 0xBF))) ||
                     insn.opcode == 0x68;
  if (!loads) return r;
  const unsigned wanted = image_.bits == 16 ? 2 : 4;
  if (insn.imm_bytes != wanted && !(image_.bits == 64 && insn.imm_bytes == 8)) return r;
  r.taken = true;
  r.raw = insn.imm;
  if (image_.bits == 16) {
    // A 16-bit number is as often a count, a size or a value as an
    // offset: it is one only where the register it is loaded into is
    // then used as an address.
    if (!absolute16_ || insn.opcode < 0xB8 || insn.opcode > 0xBF) return r;
    std::call_once(loads_once_, [this] { CollectAddressLoads(); });
    if (!std::binary_search(address_loads_.begin(), address_loads_.end(), addr)) return r;
    r.at = (addr & ~0xFFFFull) + insn.imm;
  } else {
    // Without relocations to tell, a small number (a count, a size, a
    // constant) is no address, whatever lies there.
    if (insn.imm < 0x10000 || insn.imm < image_.image_base) return r;
    r.at = insn.imm - image_.image_base;
  }
  r.valid = true;
  return r;
}

void Annotator::Describe(const OperandRef& ref, const std::string* proc_name, std::string& comment) const {
  if (!ref.valid) return;
  if (!ref.symbol.empty() && !ref.section) {
    // The relocation's symbol names it; a string there is shown too.
    Separate(comment);
    comment += ref.symbol;
    if (!ref.taken || !ref.located) return;
    const auto bytes = BytesAt(ref.at);
    if (bytes.empty()) return;
    const std::size_t mark = comment.size();
    Separate(comment);
    if (!AppendString(bytes, dos_, comment)) comment.resize(mark);
    return;
  }
  if (!ref.located) {
    // A section outside the listing: its name and the offset into it.
    if (ref.symbol.empty()) return;
    Separate(comment);
    comment += ref.symbol;
    return;
  }
  const std::size_t start = comment.size();
  DescribeAddress(ref, proc_name, comment);
  // A place in a listed section that nothing names: the section and offset.
  if (comment.size() == start && !ref.symbol.empty()) {
    Separate(comment);
    comment += ref.symbol;
  }
}

void Annotator::DescribeAddress(const OperandRef& ref, const std::string* proc_name, std::string& comment) const {
  if (MayBeSlot(ref.raw)) {
    if (const auto it = image_.slots.find(ref.raw); it != image_.slots.end()) {
      Separate(comment);
      comment += it->second;
      return;
    }
  }
  bool named = false;
  if (MayBeNamed(ref.at)) {
    if (const auto it = image_.names.find(ref.at); it != image_.names.end()) {
      Separate(comment);
      comment += it->second;
      named = true;
    }
  }
  if (!ref.taken) return;
  if (proc_name && !named) {
    Separate(comment);
    comment += *proc_name;
  }
  // Text at a procedure start too: a start taken for code by mistake shows
  // what it holds (code is hardly ever text ended by a zero byte).
  const auto bytes = BytesAt(ref.at);
  if (bytes.empty()) return;
  const std::size_t mark = comment.size();
  Separate(comment);
  if (!AppendString(bytes, dos_, comment)) comment.resize(mark);
}

std::vector<std::uint64_t> Annotator::JumpTargets(std::uint64_t first, std::uint64_t end) const {
  std::vector<std::uint64_t> targets;
  auto it = std::upper_bound(spans_.begin(), spans_.end(), first,
                             [](std::uint64_t a, const Span& s) { return a < s.start; });
  if (it != spans_.begin()) --it;
  std::uint8_t length = 0;
  std::optional<std::uint64_t> jump;
  for (; it != spans_.end() && it->start < end; ++it) {
    if (it->kind != SpanKind::Code || it->end <= first) continue;
    const std::uint64_t a = std::max(it->start, first);
    const std::uint64_t b = std::min(it->end, end);
    const auto bytes = BytesAt(a);
    const std::size_t n = std::min<std::uint64_t>(bytes.size(), b - a);
    for (std::size_t off = 0; off < n;) {
      // The last instruction may run past `end`: decoded whole.
      const std::size_t room = std::min<std::uint64_t>(bytes.size() - off, it->end - (a + off));
      if (!decoder_.Length(bytes.subspan(off, room), a + off, it->seg_base, length, jump)) {
        ++off;
        continue;
      }
      if (jump) targets.push_back(*jump);
      off += length;
    }
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return targets;
}

bool Annotator::IsTaken(std::uint64_t first, std::uint64_t end) const {
  std::call_once(taken_once_, [this] { CollectTaken(); });
  const auto it = std::lower_bound(taken_.begin(), taken_.end(), first);
  return it != taken_.end() && *it < end;
}

void Annotator::CollectTaken() const {
  std::vector<std::size_t> code;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    if (spans_[i].kind == SpanKind::Code) {
      code.push_back(i);
      total += spans_[i].end - spans_[i].start;
    }
  }
  if (total == 0) return;
  auto scan = [&](std::size_t first, std::size_t last) {
    std::vector<std::uint64_t> found;
    Insn insn;
    for (std::size_t k = first; k < last; ++k) {
      const Span& s = spans_[code[k]];
      const auto bytes = BytesAt(s.start);
      const std::size_t n = std::min<std::uint64_t>(bytes.size(), s.end - s.start);
      for (std::size_t off = 0; off < n;) {
        if (!decoder_.Decode(bytes.subspan(off, n - off), s.start + off, s.seg_base, insn)) {
          ++off;
          continue;
        }
        for (const OperandRef& r : {MemoryRef(insn, s.start + off), ImmediateRef(insn, s.start + off)}) {
          if (r.valid && r.taken) found.push_back(r.at);
        }
        off += insn.length;
      }
    }
    return found;
  };
  // Contiguous runs of spans of about equal size, one per thread.
  const std::uint64_t parts = std::clamp<std::uint64_t>(threads_, 1, code.size());
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  std::size_t first = 0;
  std::uint64_t acc = 0;
  for (std::size_t k = 0; k < code.size(); ++k) {
    acc += spans_[code[k]].end - spans_[code[k]].start;
    if (k + 1 == code.size() || acc * parts >= total * (chunks.size() + 1)) {
      chunks.emplace_back(first, k + 1);
      first = k + 1;
    }
  }
  std::vector<std::future<std::vector<std::uint64_t>>> pending;
  for (const auto& [a, b] : chunks) {
    pending.push_back(std::async(chunks.size() == 1 ? std::launch::deferred : std::launch::async, scan, a, b));
  }
  for (auto& p : pending) {
    const std::vector<std::uint64_t> f = p.get();
    taken_.insert(taken_.end(), f.begin(), f.end());
  }
  std::sort(taken_.begin(), taken_.end());
  taken_.erase(std::unique(taken_.begin(), taken_.end()), taken_.end());
}

void Annotator::CollectAddressLoads() const {
  // One pass over the code, in order along each span: each `mov reg,
  // imm16` waits, until its register is written again or the path ends,
  // for a use of the register as an address; the code a direct call or
  // jump leads to is looked into for such a use among its first
  // instructions (mov si, msg; call print), along its direct calls and
  // jumps too (mov si, msg; jmp error; error: call print).
  constexpr int kLookAhead = 16;
  std::vector<std::uint64_t>& loads = address_loads_;
  Insn insn;
  const auto uses_at = [&](std::uint64_t at, std::uint64_t seg_base, std::uint32_t live) {
    std::uint32_t used = 0;
    int ah = -1;
    Insn in;
    for (int n = 0; n < kLookAhead && live != 0; ++n) {
      const auto b = BytesAt(at);
      if (b.empty() || !decoder_.Decode(b, at, seg_base, in)) break;
      used |= AddressRegisters16(in, b.first(in.length), ah) & live;
      const std::uint32_t written = decoder_.WrittenRegisters(b.first(in.length));
      live &= ~written;
      ah = StepAh(in, written, ah);
      if ((in.flow == Flow::Call || in.flow == Flow::Jump) && !in.far) {
        at = in.target;
      } else if (in.flow == Flow::Next || in.flow == Flow::CondJump) {
        at += in.length;
      } else {
        break;
      }
    }
    return used;
  };
  for (const Span& s : spans_) {
    if (s.kind != SpanKind::Code) continue;
    const auto bytes = BytesAt(s.start);
    const std::size_t n = std::min<std::uint64_t>(bytes.size(), s.end - s.start);
    std::array<std::uint64_t, 16> pending{};  // the address of each register's load
    std::uint32_t held = 0;
    int ah = -1;
    for (std::size_t off = 0; off < n;) {
      const std::uint64_t pos = s.start + off;
      if (!decoder_.Decode(bytes.subspan(off, n - off), pos, s.seg_base, insn)) {
        held = 0;
        ah = -1;
        ++off;
        continue;
      }
      const auto b = bytes.subspan(off, insn.length);
      std::uint32_t used = AddressRegisters16(insn, b, ah) & held;
      if ((insn.flow == Flow::Call || insn.flow == Flow::Jump) && held != 0 && !insn.far) {
        used |= uses_at(insn.target, s.seg_base, held & ~used);
      }
      for (std::uint32_t m = used; m != 0; m &= m - 1) loads.push_back(pending[static_cast<std::size_t>(__builtin_ctz(m))]);
      held &= ~used;  // one use says it
      if (held != 0 || ah >= 0) {
        const std::uint32_t written = decoder_.WrittenRegisters(b);
        held &= ~written;
        ah = StepAh(insn, written, ah);
      } else if (insn.opcode == 0xB4 || (insn.opcode == 0xB8 && insn.imm_bytes == 2)) {
        ah = StepAh(insn, 0, ah);
      }
      if (insn.op == Op::Mov && insn.opcode >= 0xB8 && insn.opcode <= 0xBF && insn.imm_bytes == 2 && insn.reg >= 0 &&
          insn.reg < 16) {
        pending[static_cast<std::size_t>(insn.reg)] = pos;
        held |= 1u << insn.reg;
      }
      if (insn.flow != Flow::Next && insn.flow != Flow::CondJump) {
        held = 0;  // the path ends, or a call may change every register
        ah = -1;
      }
      off += insn.length;
    }
  }
  std::sort(loads.begin(), loads.end());
  loads.erase(std::unique(loads.begin(), loads.end()), loads.end());
}

RegisterImports::Through RegisterImports::Step(const Annotator& notes, std::uint64_t pos, const Insn& insn,
                                               std::span<const std::uint8_t> bytes) {
  Through through;
  const bool indirect = insn.flow == Flow::IndirectCall || insn.flow == Flow::IndirectJump;
  if (held_ != 0 && indirect && !insn.has_mem && insn.rm_reg >= 0 && insn.rm_reg < 16 &&
      (held_ & (1u << insn.rm_reg))) {
    const auto r = static_cast<std::size_t>(insn.rm_reg);
    through = {names_[r], loaded_at_[r]};
  }
  if (held_ != 0) {
    std::uint32_t gone = notes.decoder().WrittenRegisters(bytes);
    if (insn.flow == Flow::Call || insn.flow == Flow::IndirectCall) gone |= notes.CallClobbers();
    held_ &= ~gone;
    for (std::size_t r = 0; r < names_.size(); ++r) {
      if (!(held_ & (1u << r))) names_[r] = nullptr;
    }
  }
  // mov reg, [slot] (8B) or mov eax, [slot] (A1) of a whole pointer.
  const Image& image = notes.image();
  const bool load = insn.op == Op::Mov && insn.has_ref && (insn.opcode == 0x8B || insn.opcode == 0xA1) &&
                    insn.operand_bits == image.bits && image.bits != 16;
  if (load && notes.MayBeSlot(insn.ref)) {
    const std::int8_t reg = insn.opcode == 0xA1 ? 0 : insn.reg;
    if (const auto it = image.slots.find(insn.ref); it != image.slots.end() && reg >= 0 && reg < 16) {
      held_ |= 1u << reg;
      names_[static_cast<std::size_t>(reg)] = &it->second;
      loaded_at_[static_cast<std::size_t>(reg)] = pos;
    }
  }
  if (insn.flow == Flow::Jump || insn.flow == Flow::IndirectJump || insn.flow == Flow::Return ||
      insn.flow == Flow::Stop) {
    Reset();  // nothing falls through to the next instruction
  }
  return through;
}

}  // namespace maker
