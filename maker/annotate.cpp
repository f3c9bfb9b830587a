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
  for (const auto& [addr, name] : image.names) {
    if (RegionOf(image.regions, addr) != nullptr) labels_.push_back({addr, &name});
  }
  std::sort(labels_.begin(), labels_.end(), [](const Label& a, const Label& b) { return a.addr < b.addr; });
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

OperandRef Annotator::MemoryRef(const Insn& insn, std::uint64_t addr) const {
  OperandRef r;
  if (!insn.has_ref) return r;
  r.taken = insn.op == Op::Lea;
  r.raw = insn.ref;
  if (insn.mem_base == kRipReg) {
    r.at = insn.ref;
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
  // mov of an immediate (B8+r, C7) and push of one (68): the forms that load
  // an address. Other immediates (masks, counts, compares) are left alone.
  const bool loads = (insn.op == Op::Mov && (insn.opcode == 0xC7 || (insn.opcode >= 0xB8 && insn.opcode <= 0xBF))) ||
                     insn.opcode == 0x68;
  if (!loads) return r;
  // 16-bit code: cx holds counts (mov cx, 100h), never an address.
  if (image_.bits == 16 && insn.opcode == 0xB9) return r;
  const unsigned wanted = image_.bits == 16 ? 2 : 4;
  if (insn.imm_bytes != wanted && !(image_.bits == 64 && insn.imm_bytes == 8)) return r;
  r.taken = true;
  r.raw = insn.imm;
  if (image_.bits == 16) {
    if (!absolute16_) return r;
    r.at = (addr & ~0xFFFFull) + insn.imm;
  } else {
    if (insn.imm < image_.image_base) return r;
    r.at = insn.imm - image_.image_base;
  }
  r.valid = true;
  return r;
}

void Annotator::Describe(const OperandRef& ref, const std::string* proc_name, std::string& comment) const {
  if (!ref.valid) return;
  if (!image_.slots.empty()) {
    if (const auto it = image_.slots.find(ref.raw); it != image_.slots.end()) {
      Separate(comment);
      comment += it->second;
      return;
    }
  }
  bool named = false;
  if (!image_.names.empty()) {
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
  Insn insn;
  for (; it != spans_.end() && it->start < end; ++it) {
    if (it->kind != SpanKind::Code || it->end <= first) continue;
    const std::uint64_t a = std::max(it->start, first);
    const std::uint64_t b = std::min(it->end, end);
    const auto bytes = BytesAt(a);
    const std::size_t n = std::min<std::uint64_t>(bytes.size(), b - a);
    for (std::size_t off = 0; off < n;) {
      // The last instruction may run past `end`: decoded whole.
      const std::size_t room = std::min<std::uint64_t>(bytes.size() - off, it->end - (a + off));
      if (!decoder_.Decode(bytes.subspan(off, room), a + off, it->seg_base, insn)) {
        ++off;
        continue;
      }
      if (insn.flow == Flow::Jump || insn.flow == Flow::CondJump) targets.push_back(insn.target);
      off += insn.length;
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
  if (load && !image.slots.empty()) {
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
