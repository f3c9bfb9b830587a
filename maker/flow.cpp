// Recursive descent over the image's code. Every byte of a region is free,
// the first byte of an instruction, or a later byte of one; a path claims
// the bytes of each instruction it decodes and ends where it meets a byte
// already claimed. So when two paths disagree on where instructions start,
// the first one keeps its instructions and the other ends there, and no
// byte is ever part of two instructions.
#include "maker/flow.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace maker {

namespace {

enum Mark : std::uint8_t { kFree = 0, kStart = 1, kInside = 2 };

struct RegionState {
  const CodeRegion* region = nullptr;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::vector<std::uint8_t> mark;
  // Segmented code: the segment (paragraph) of each claimed byte's path.
  std::vector<std::uint16_t> segment;
};

struct Work {
  std::uint64_t addr;
  std::uint64_t seg_base;
};

constexpr std::uint64_t kSegmentSize = 0x10000;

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

// DOS calls that end the program: int 20h, int 27h, and int 21h with
// AH = 4Ch (exit) or 31h (stay resident). ah is the value the instructions
// just before loaded into AH, or -1.
bool EndsDosProgram(std::span<const std::uint8_t> bytes, int ah) {
  if (bytes.size() < 2 || bytes[0] != 0xCD) return false;
  return bytes[1] == 0x20 || bytes[1] == 0x27 || (bytes[1] == 0x21 && (ah == 0x4C || ah == 0x31));
}

// What AH holds after the instruction, as far as a mov of a constant
// tells: mov ah,imm8 and mov ax,imm16 set it, mov al,imm8 keeps it,
// anything else makes it unknown.
int AhAfter(std::span<const std::uint8_t> bytes, std::size_t len, int ah) {
  if (len == 2 && bytes[0] == 0xB4) return bytes[1];
  if (len == 3 && bytes[0] == 0xB8) return bytes[2];
  if (len == 2 && bytes[0] == 0xB0) return ah;
  return -1;
}

class FlowFollower {
 public:
  FlowFollower(const Image& image, const Decoder& decoder) : image_(image), decoder_(decoder) {
    for (const CodeRegion& r : image.regions) {
      if (r.bytes.empty()) continue;
      RegionState s;
      s.region = &r;
      s.begin = r.addr;
      s.end = r.addr + r.bytes.size();
      s.mark.assign(r.bytes.size(), kFree);
      if (image.segmented) s.segment.assign(r.bytes.size(), 0);
      regions_.push_back(std::move(s));
    }
    std::sort(regions_.begin(), regions_.end(),
              [](const RegionState& a, const RegionState& b) { return a.begin < b.begin; });
  }

  FlowResult Run();

 private:
  RegionState* Find(std::uint64_t addr) {
    auto it = std::upper_bound(regions_.begin(), regions_.end(), addr,
                               [](std::uint64_t a, const RegionState& r) { return a < r.begin; });
    if (it == regions_.begin()) return nullptr;
    --it;
    return addr < it->end ? &*it : nullptr;
  }

  // A call to an imported function that never returns: through its slot,
  // or to a stub that jumps through it.
  bool CallsNoReturn(const Insn& call) {
    std::uint64_t slot = 0;
    if (call.flow == Flow::IndirectCall) {
      if (!call.has_slot) return false;
      slot = call.slot;
    } else {
      RegionState* rs = Find(call.target);
      if (rs == nullptr || call.far) return false;
      const std::uint64_t off = call.target - rs->begin;
      Insn stub;
      const std::span<const std::uint8_t> bytes(rs->region->bytes.data() + off, rs->end - call.target);
      if (!decoder_.Decode(bytes, call.target, 0, stub) || stub.flow != Flow::IndirectJump || !stub.has_slot) {
        return false;
      }
      slot = stub.slot;
    }
    const auto it = image_.slots.find(slot);
    return it != image_.slots.end() && IsNoReturnImport(it->second);
  }

  // Follows every path from addr, and from every target found on the way.
  void Follow(std::uint64_t addr, std::uint64_t seg_base);
  void Walk(std::uint64_t addr, std::uint64_t seg_base);
  // Bytes of a known procedure's extent that no path reached are code too.
  void FillExtent(const ProcStart& proc);
  // Pointers into the code, once every known start is followed.
  void FollowHints();
  std::vector<Span> Spans() const;
  std::vector<ProcStart> Procs();

  const Image& image_;
  const Decoder& decoder_;
  std::vector<RegionState> regions_;
  std::vector<Work> pending_;
  std::vector<Work> call_targets_;  // and other procedure candidates
};

void FlowFollower::Follow(std::uint64_t addr, std::uint64_t seg_base) {
  pending_.push_back({addr, seg_base});
  while (!pending_.empty()) {
    const Work w = pending_.back();
    pending_.pop_back();
    Walk(w.addr, w.seg_base);
  }
}

void FlowFollower::Walk(std::uint64_t addr, std::uint64_t seg_base) {
  const bool segmented = image_.segmented;
  RegionState* rs = Find(addr);
  Insn insn;
  int ah = -1;  // 16-bit code: what AH holds, where a mov of a constant set it
  while (rs != nullptr) {
    const std::uint64_t off = addr - rs->begin;
    if (rs->mark[off] != kFree) return;  // done before, or inside another instruction
    std::uint64_t limit = rs->end;
    if (segmented) {
      if (addr < seg_base || addr - seg_base >= kSegmentSize) return;
      limit = std::min(limit, seg_base + kSegmentSize);
    }
    const std::span<const std::uint8_t> bytes(rs->region->bytes.data() + off, limit - addr);
    if (!decoder_.Decode(bytes, addr, seg_base, insn)) return;
    const std::size_t len = insn.length;
    for (std::size_t k = 1; k < len; ++k) {
      if (rs->mark[off + k] != kFree) return;
    }
    rs->mark[off] = kStart;
    std::fill_n(rs->mark.begin() + static_cast<std::ptrdiff_t>(off) + 1, len - 1, kInside);
    if (segmented) {
      std::fill_n(rs->segment.begin() + static_cast<std::ptrdiff_t>(off), len,
                  static_cast<std::uint16_t>(seg_base >> 4));
    }

    std::uint64_t target_base = seg_base;
    bool follow_target = insn.flow == Flow::Jump || insn.flow == Flow::CondJump || insn.flow == Flow::Call;
    if (follow_target && insn.far) {
      // A far branch enters a segment of the program only when the loader
      // fixes up its segment word; otherwise it leaves the program.
      follow_target = segmented && image_.segment_words.count(addr + len - 2) != 0;
      target_base = static_cast<std::uint64_t>(insn.far_segment) << 4;
    }
    if (follow_target && Find(insn.target) != nullptr) {
      pending_.push_back({insn.target, target_base});
      if (insn.flow == Flow::Call) call_targets_.push_back({insn.target, target_base});
    }
    switch (insn.flow) {
      case Flow::Jump:
      case Flow::IndirectJump:
      case Flow::Return:
      case Flow::Stop:
        return;
      default:
        break;
    }
    if (decoder_.bits() == 16) {
      if (EndsDosProgram(bytes.first(len), ah)) return;
      ah = AhAfter(bytes, len, ah);
    }
    if (!image_.slots.empty() && (insn.flow == Flow::Call || insn.flow == Flow::IndirectCall) && CallsNoReturn(insn)) {
      return;
    }
    addr += len;
    if (addr >= rs->end) rs = Find(addr);
  }
}

void FlowFollower::FillExtent(const ProcStart& proc) {
  for (std::uint64_t addr = proc.addr; addr < proc.addr + proc.size;) {
    RegionState* rs = Find(addr);
    if (rs == nullptr) return;
    const std::uint64_t stop = std::min(rs->end, proc.addr + proc.size);
    for (; addr < stop; ++addr) {
      if (rs->mark[addr - rs->begin] == kFree) {
        Follow(addr, 0);
        // A byte that still starts nothing is data: go on behind it.
      }
    }
  }
}

void FlowFollower::FollowHints() {
  std::vector<std::pair<std::uint64_t, bool>> hints;  // target, leads to a procedure
  for (const Image::CodeHint& h : image_.code_hints) {
    if (Find(h.addr) == nullptr) continue;
    const RegionState* at = Find(h.where);
    if (at == nullptr) {
      hints.emplace_back(h.addr, true);  // a table of functions in data
    } else if (at->mark[h.where - at->begin] == kFree) {
      hints.emplace_back(h.addr, false);  // a jump table between the code
    }
    // A pointer inside an instruction may be an address taken or the
    // displacement of a table read (jmp [table+eax*4]): it tells nothing.
  }
  std::sort(hints.begin(), hints.end());
  for (const auto& [addr, proc] : hints) {
    Follow(addr, 0);
    if (proc) call_targets_.push_back({addr, 0});
  }
}

std::vector<Span> FlowFollower::Spans() const {
  std::vector<Span> spans;
  for (const RegionState& rs : regions_) {
    const std::size_t n = rs.mark.size();
    for (std::size_t i = 0; i < n;) {
      Span span;
      span.start = rs.begin + i;
      std::size_t j = i + 1;
      if (rs.mark[i] == kFree) {
        span.kind = SpanKind::Data;
        while (j < n && rs.mark[j] == kFree) ++j;
      } else {
        span.kind = SpanKind::Code;
        const std::uint16_t seg = rs.segment.empty() ? 0 : rs.segment[i];
        span.seg_base = static_cast<std::uint64_t>(seg) << 4;
        while (j < n && rs.mark[j] != kFree && (rs.segment.empty() || rs.segment[j] == seg)) ++j;
      }
      span.end = rs.begin + j;
      spans.push_back(span);
      i = j;
    }
  }
  return spans;
}

std::vector<ProcStart> FlowFollower::Procs() {
  std::unordered_set<std::uint64_t> known;
  for (const ProcStart& p : image_.procs) known.insert(p.addr);
  if (image_.entry) known.insert(*image_.entry);
  std::vector<ProcStart> procs;
  std::sort(call_targets_.begin(), call_targets_.end(),
            [](const Work& a, const Work& b) { return a.addr < b.addr; });
  Insn insn;
  for (const Work& w : call_targets_) {
    if (!known.insert(w.addr).second) continue;
    RegionState* rs = Find(w.addr);
    const std::uint64_t off = w.addr - rs->begin;
    if (rs->mark[off] != kStart) continue;  // not where an instruction starts
    ProcStart p;
    p.addr = w.addr;
    p.segment = static_cast<std::uint16_t>(w.seg_base >> 4);
    // A stub that only jumps through an import slot carries the import's name.
    const std::span<const std::uint8_t> bytes(rs->region->bytes.data() + off, rs->end - w.addr);
    if (!image_.slots.empty() && decoder_.Decode(bytes, w.addr, w.seg_base, insn) &&
        insn.flow == Flow::IndirectJump && insn.has_slot) {
      if (auto it = image_.slots.find(insn.slot); it != image_.slots.end()) p.name = it->second;
    }
    procs.push_back(std::move(p));
  }
  return procs;
}

FlowResult FlowFollower::Run() {
  // The entry first, then the known procedures in address order, so that
  // where paths disagree the most trusted start wins.
  if (image_.entry) {
    Follow(*image_.entry, static_cast<std::uint64_t>(image_.entry_segment) << 4);
  }
  std::vector<const ProcStart*> starts;
  for (const ProcStart& p : image_.procs) starts.push_back(&p);
  std::stable_sort(starts.begin(), starts.end(),
                   [](const ProcStart* a, const ProcStart* b) { return a->addr < b->addr; });
  for (const ProcStart* p : starts) {
    if (Find(p->addr) != nullptr) Follow(p->addr, static_cast<std::uint64_t>(p->segment) << 4);
  }
  for (const ProcStart* p : starts) {
    if (p->size != 0) FillExtent(*p);
  }
  FollowHints();
  FlowResult result;
  result.spans = Spans();
  result.procs = Procs();
  return result;
}

}  // namespace

FlowResult FollowFlow(const Image& image, const Decoder& decoder) {
  return FlowFollower(image, decoder).Run();
}

}  // namespace maker
