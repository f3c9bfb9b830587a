#include "maker/listing_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <utility>

#include "maker/decoder.h"
#include "maker/flow.h"

namespace maker {

namespace {

constexpr std::uint64_t kAddressRoom = 0x1000000;  // what six hexadecimal digits address
constexpr std::size_t kUnitBytes = 64 * 1024;      // bytes of code per unit of parallel work
constexpr std::size_t kXrefsPerLine = 10;

struct Start {
  std::uint64_t addr;
  std::uint64_t size;
  std::string name;  // empty: sub_XXXXXX
};

struct CallSite {
  std::uint64_t to;
  std::uint64_t from;
  bool operator<(const CallSite& o) const { return to != o.to ? to < o.to : from < o.from; }
  bool operator==(const CallSite& o) const { return to == o.to && from == o.from; }
};

// Text that goes into the listing from the program (names, strings) must be
// ASCII and must not read as a marker of the listing format.
std::string Clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  for (std::size_t at; (at = out.find(";PROC{")) != std::string::npos;) out[at + 5] = '(';
  for (std::size_t at; (at = out.find("db 90")) != std::string::npos;) out[at + 2] = '_';
  // packlist cuts a comment line at its first "XREF".
  for (std::size_t at; (at = out.find("XREF")) != std::string::npos;) out[at + 3] = 'f';
  return out;
}

bool HasCallAt(std::string_view line, std::size_t col) {
  return line.size() >= col + 3 && line.substr(col - 1, 4) == "call";
}

// A line that is no call line must not hold "call" where the counting
// tools look for it (columns 31 and 36): push the text right until it does not.
void KeepCallColumnsFree(std::string& line, std::size_t insert_at) {
  for (int guard = 0; guard < 8 && (HasCallAt(line, 31) || HasCallAt(line, 36)); ++guard) {
    line.insert(insert_at, 1, ' ');
  }
}

void AppendHex(std::string& out, std::uint64_t value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char buf[16];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = kDigits[value & 0xF];
    value >>= 4;
  }
  out.append(buf, static_cast<std::size_t>(digits));
}

std::string HexText(std::uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(value));
  return buf;
}

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool IsWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Appends operand text, writing a 0 before a hexadecimal number that would
// begin with a letter ("0FFh", not "FFh"), so no number reads as a name.
void AppendOperands(std::string& line, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'F' && (i == 0 || !IsWordChar(text[i - 1]))) {
      std::size_t j = i;
      while (j < text.size() && IsUpperHex(text[j])) ++j;
      if (j < text.size() && text[j] == 'h' && (j + 1 == text.size() || !IsWordChar(text[j + 1]))) line += '0';
    }
    line += c;
  }
}

void PadTo(std::string& line, std::size_t line_start, std::size_t width) {
  const std::size_t len = line.size() - line_start;
  if (len < width) line.append(width - len, ' ');
}

struct Context {
  const Image& image;
  const ListingOptions& options;
  const Decoder& decoder;
  std::uint64_t base = 0;
  std::vector<Start> starts;    // sorted by address, unique
  std::vector<CallSite> calls;  // sorted
  std::uint64_t lo = 0;         // the range listed: [lo, hi)
  std::uint64_t hi = ~0ULL;
  std::size_t text_col() const { return options.wide ? 36 : 31; }
  std::size_t operand_col() const { return options.wide ? 43 : 36; }
  std::size_t comment_col() const { return options.wide ? 63 : 56; }
  std::size_t max_bytes() const { return options.wide ? 13 : 11; }

  bool Fits(std::uint64_t addr) const { return addr >= base && addr - base < kAddressRoom; }

  const Start* StartAt(std::uint64_t addr) const {
    auto it = std::lower_bound(starts.begin(), starts.end(), addr,
                               [](const Start& s, std::uint64_t a) { return s.addr < a; });
    return it != starts.end() && it->addr == addr ? &*it : nullptr;
  }
  std::string NameOf(const Start& s) const {
    if (!s.name.empty()) return Clean(s.name);
    std::string n = "sub_";
    AppendHex(n, s.addr - base, 6);
    return n;
  }
  bool InListing(std::uint64_t addr) const;
  // A branch target as the listing writes addresses; a target that no line
  // of the listing holds (outside the code listed, or out of reach of six
  // digits) in a form no program reads as an address, so that no viewer
  // offers to follow it.
  void AppendTarget(std::string& out, std::uint64_t target) const {
    if (Fits(target) && InListing(target)) {
      AppendHex(out, target - base, 6);
    } else {
      out += "0x" + HexText(target);
    }
  }
};

// In an object file a branch's displacement waits for the linker: take
// the target its relocation gives, or the external name it names (then
// `external` points at the name and the branch has no target here).
void ApplyReloc(const Image& image, std::uint64_t pos, Insn& insn, const std::string*& external) {
  external = nullptr;
  if (image.branch_relocs.empty() || insn.length < 5) return;
  if (insn.flow != Flow::Call && insn.flow != Flow::Jump && insn.flow != Flow::CondJump) return;
  const auto it = image.branch_relocs.find(pos + insn.length - 4);
  if (it == image.branch_relocs.end()) return;
  if (it->second.external) {
    external = &it->second.name;
  } else {
    insn.target = it->second.target;
  }
}

const CodeRegion* RegionOf(const std::vector<CodeRegion>& regions, std::uint64_t addr) {
  auto it = std::upper_bound(regions.begin(), regions.end(), addr,
                             [](std::uint64_t a, const CodeRegion& r) { return a < r.addr; });
  if (it == regions.begin()) return nullptr;
  --it;
  return addr - it->addr < it->bytes.size() ? &*it : nullptr;
}

bool Context::InListing(std::uint64_t addr) const {
  return addr >= lo && addr < hi && RegionOf(image.regions, addr) != nullptr;
}

// ---- Layout of swept regions ----------------------------------------------

bool EndsFlow(Flow f) {
  return f == Flow::Jump || f == Flow::IndirectJump || f == Flow::Return || f == Flow::Stop;
}

// Bytes between procedures: each byte 90h and each run of zero bytes is
// data; whatever else decodes is code (multi-byte nops, int3).
void AddGap(const Decoder& dec, const CodeRegion& r, std::uint64_t a, std::uint64_t b,
            std::vector<Span>& out) {
  std::uint64_t pos = a;
  auto push = [&](std::uint64_t s, std::uint64_t e, SpanKind k) {
    if (!out.empty() && out.back().end == s && out.back().kind == k && s != a) {
      out.back().end = e;
    } else {
      out.push_back({s, e, k, 0});
    }
  };
  while (pos < b) {
    const std::size_t off = pos - r.addr;
    const std::uint8_t byte = r.bytes[off];
    if (byte == 0x90) {
      push(pos, pos + 1, SpanKind::Data);
      ++pos;
      continue;
    }
    if (byte == 0x00) {
      std::uint64_t e = pos;
      while (e < b && r.bytes[e - r.addr] == 0) ++e;
      push(pos, e, SpanKind::Data);
      pos = e;
      continue;
    }
    Insn insn;
    if (dec.Decode(std::span(r.bytes).subspan(off, b - pos), pos, pos & ~0xFFFFull, insn)) {
      push(pos, pos + insn.length, SpanKind::Code);
      pos += insn.length;
    } else {
      push(pos, pos + 1, SpanKind::Data);
      ++pos;
    }
  }
}

// A procedure of unknown size runs to the next start; padding after its
// last instruction that ends the flow is a gap.
std::uint64_t CodeEndOf(const Decoder& dec, const CodeRegion& r, std::uint64_t a, std::uint64_t b) {
  std::uint64_t pos = a;
  std::uint64_t last_end = a;
  bool ended = false;
  while (pos < b) {
    Insn insn;
    const std::size_t off = pos - r.addr;
    if (!dec.Decode(std::span(r.bytes).subspan(off, b - pos), pos, pos & ~0xFFFFull, insn)) return b;
    // Zero bytes decode as instructions ("add [rax], al") but fill gaps
    // as nops do.
    const bool zeros = std::all_of(r.bytes.begin() + static_cast<std::ptrdiff_t>(off),
                                   r.bytes.begin() + static_cast<std::ptrdiff_t>(off + insn.length),
                                   [](std::uint8_t b) { return b == 0; });
    if (!insn.padding && !zeros) {
      last_end = pos + insn.length;
      ended = EndsFlow(insn.flow);
    }
    pos += insn.length;
  }
  return ended ? last_end : b;
}

std::vector<Span> SweepSpans(const Image& image, const Decoder& dec, const std::vector<Start>& starts) {
  std::vector<Span> spans;
  for (const CodeRegion& r : image.regions) {
    const std::uint64_t ra = r.addr;
    const std::uint64_t rb = r.addr + r.bytes.size();
    auto it = std::lower_bound(starts.begin(), starts.end(), ra,
                               [](const Start& s, std::uint64_t a) { return s.addr < a; });
    std::uint64_t a = ra;
    std::uint64_t size = 0;
    if (it != starts.end() && it->addr == ra) {
      size = it->size;
      ++it;
    }
    while (a < rb) {
      const std::uint64_t b = (it != starts.end() && it->addr < rb) ? it->addr : rb;
      std::uint64_t code_end = size != 0 ? std::min(b, a + size) : CodeEndOf(dec, r, a, b);
      if (code_end < a) code_end = b;  // a size that wraps
      if (code_end > a) spans.push_back({a, code_end, SpanKind::Code, 0});
      if (code_end < b) AddGap(dec, r, code_end, b, spans);
      a = b;
      size = (it != starts.end() && it->addr == b) ? it->size : 0;
      if (it != starts.end() && it->addr == b) ++it;
    }
  }
  if (image.bits == 16) {
    for (Span& s : spans) s.seg_base = s.start & ~0xFFFFull;
  }
  return spans;
}

// ---- Parallel work in address order ---------------------------------------

// Runs work(i) for i in [0, n) on up to `threads` threads, handing each
// result to consume(i, result) in order; at most 2 * threads results wait.
template <typename Work, typename Consume>
void InOrder(std::size_t n, unsigned threads, Work work, Consume consume) {
  if (threads <= 1 || n <= 1) {
    for (std::size_t i = 0; i < n; ++i) consume(i, work(i));
    return;
  }
  using Result = decltype(work(std::size_t{0}));
  std::deque<std::future<Result>> pending;
  std::size_t next = 0;
  std::size_t done = 0;
  while (done < n) {
    while (next < n && pending.size() < 2 * static_cast<std::size_t>(threads)) {
      pending.push_back(std::async(std::launch::async, work, next++));
    }
    Result r = pending.front().get();
    pending.pop_front();
    consume(done++, std::move(r));
  }
}

// Groups of about kUnitBytes bytes of n consecutive items, bytes(i) the
// size of item i: [first, last) of the items.
template <typename Bytes>
std::vector<std::pair<std::size_t, std::size_t>> Units(std::size_t n, Bytes bytes_of) {
  std::vector<std::pair<std::size_t, std::size_t>> units;
  std::size_t first = 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bytes += bytes_of(i);
    if (bytes >= kUnitBytes) {
      units.emplace_back(first, i + 1);
      first = i + 1;
      bytes = 0;
    }
  }
  if (first < n) units.emplace_back(first, n);
  return units;
}

// ---- Pass 1: the calls -----------------------------------------------------

// Decodes the given code spans as the writer will, records each direct
// call and marks each instruction start in `marks` (one byte per region byte).
std::vector<CallSite> ScanCalls(const Context& ctx, const std::vector<Span>& spans,
                                const std::vector<std::size_t>& which,
                                std::vector<std::vector<std::uint8_t>>& marks, unsigned threads) {
  const auto units = Units(which.size(), [&](std::size_t k) { return spans[which[k]].end - spans[which[k]].start; });

  std::vector<CallSite> all;
  InOrder(
      units.size(), threads,
      [&](std::size_t u) {
        std::vector<CallSite> found;
        for (std::size_t k = units[u].first; k < units[u].second; ++k) {
          const Span& s = spans[which[k]];
          if (s.kind != SpanKind::Code) continue;
          const CodeRegion* r = RegionOf(ctx.image.regions, s.start);
          if (!r) continue;
          auto& m = marks[static_cast<std::size_t>(r - ctx.image.regions.data())];
          std::uint64_t pos = s.start;
          while (pos < s.end) {
            Insn insn;
            const std::size_t off = pos - r->addr;
            m[off] = 1;
            if (!ctx.decoder.Decode(std::span(r->bytes).subspan(off, s.end - pos), pos, s.seg_base, insn)) {
              ++pos;
              continue;
            }
            const std::string* external = nullptr;
            ApplyReloc(ctx.image, pos, insn, external);
            if (insn.flow == Flow::Call && !external) found.push_back({insn.target, pos});
            pos += insn.length;
          }
        }
        return found;
      },
      [&](std::size_t, std::vector<CallSite> found) { all.insert(all.end(), found.begin(), found.end()); });
  return all;
}

// Indices of the spans of `now` that `before` does not hold as they are.
std::vector<std::size_t> ChangedSpans(const std::vector<Span>& before, const std::vector<Span>& now) {
  std::vector<std::size_t> changed;
  std::size_t j = 0;
  for (std::size_t i = 0; i < now.size(); ++i) {
    while (j < before.size() && before[j].start < now[i].start) ++j;
    const bool same = j < before.size() && before[j].start == now[i].start && before[j].end == now[i].end &&
                      before[j].kind == now[i].kind && before[j].seg_base == now[i].seg_base;
    if (!same) changed.push_back(i);
  }
  return changed;
}

// ---- Pass 2: the lines -----------------------------------------------------

struct UnitText {
  std::string text;
  ListingSummary counts;
};

class LineWriter {
 public:
  LineWriter(const Context& ctx, UnitText& out) : ctx_(ctx), out_(out) {}

  void Comment(std::string line) {
    KeepCallColumnsFree(line, 1);
    End(line);
  }

  void ProcHeader(const Start& s) {
    const auto range = std::equal_range(ctx_.calls.begin(), ctx_.calls.end(), CallSite{s.addr, 0},
                                        [](const CallSite& a, const CallSite& b) { return a.to < b.to; });
    std::size_t n = 0;
    std::string line;
    for (auto it = range.first; it != range.second; ++it) {
      if (n % kXrefsPerLine == 0) {
        if (!line.empty()) Comment(std::move(line));
        line = "; XREF from ";
      } else {
        line += ", ";
      }
      AppendHex(line, it->from - ctx_.base, 6);
      ++n;
    }
    if (!line.empty()) Comment(std::move(line));
    // The name stands before the marker, so that it outlives packlist,
    // which keeps what stands in front of a marker and drops what follows.
    std::string proc = "; " + ctx_.NameOf(s) + " ;PROC{";
    KeepCallColumnsFree(proc, 1);
    End(proc);
    ++out_.counts.procedures;
  }

  void Code(const CodeRegion& r, const Span& s, std::uint64_t a, std::uint64_t b) {
    std::uint64_t pos = a;
    Insn insn;
    InsnText text;
    while (pos < b) {
      const std::size_t off = pos - r.addr;
      const auto bytes = std::span(r.bytes).subspan(off, b - pos);
      if (!ctx_.decoder.Format(bytes, pos, s.seg_base, ctx_.base, insn, text)) {
        DataLine(pos, bytes.first(1), "db " + Byte(bytes[0]));
        ++pos;
        continue;
      }
      Instruction(pos, bytes.first(insn.length), insn, text);
      pos += insn.length;
    }
  }

  void Data(const CodeRegion& r, std::uint64_t a, std::uint64_t b) {
    std::uint64_t pos = a;
    while (pos < b) {
      const std::size_t off = pos - r.addr;
      const auto rest = std::span(r.bytes).subspan(off, b - pos);
      const std::size_t n = DataItem(pos, rest);
      pos += n;
    }
  }

 private:
  static std::string Byte(std::uint8_t b) {
    std::string s;
    AppendHex(s, b, 2);
    return s;
  }

  void Head(std::string& line, std::uint64_t addr, std::span<const std::uint8_t> bytes) {
    line.clear();
    AppendHex(line, addr - ctx_.base, 6);
    line += ' ';
    const std::size_t max = ctx_.max_bytes();
    if (bytes.size() <= max) {
      for (std::uint8_t b : bytes) AppendHex(line, b, 2);
    } else {
      for (std::size_t i = 0; i + 1 < max; ++i) AppendHex(line, bytes[i], 2);
      line += '+';  // the instruction has more bytes than the field shows
    }
    PadTo(line, 0, ctx_.text_col() - 1);
  }

  void End(std::string& line) {
    out_.text += line;
    out_.text += "\r\n";
    ++out_.counts.lines;
  }

  void AppendComment(std::string& line, std::string_view comment) {
    if (comment.empty()) return;
    PadTo(line, 0, ctx_.comment_col() - 1);
    if (line.back() != ' ') line += ' ';
    line += "; ";
    line += comment;
  }

  void Mnemonic(std::string& line, std::string_view mnemonic) {
    const std::size_t at = line.size();
    line += mnemonic;
    PadTo(line, at, ctx_.operand_col() - ctx_.text_col());
    if (line.back() != ' ') line += ' ';
  }

  void Instruction(std::uint64_t pos, std::span<const std::uint8_t> bytes, Insn insn, const InsnText& text) {
    const std::string* external = nullptr;
    ApplyReloc(ctx_.image, pos, insn, external);
    std::string& line = line_;
    Head(line, pos, bytes);
    ++out_.counts.instructions;
    std::string comment;
    const bool direct = insn.flow == Flow::Call || insn.flow == Flow::Jump || insn.flow == Flow::CondJump;
    if (insn.flow == Flow::Call || insn.flow == Flow::IndirectCall) {
      // "call" always stands at the mnemonic's column; prefixes go to the comment.
      const std::string_view m = text.mnemonic;
      const std::size_t at = m.rfind(' ');
      if (at != std::string_view::npos) comment.assign(m.substr(0, at));
      Mnemonic(line, "call");
    } else {
      Mnemonic(line, text.mnemonic);
    }
    if (direct && external) {
      // A call to a function outside the object file: its name in angle
      // brackets, which no program takes for an address (a bare name such
      // as "add" or "fade" would read as a hexadecimal target).
      line += "<" + Clean(*external) + ">";
      if (insn.flow == Flow::Call) ++out_.counts.calls;
    } else if (direct) {
      ctx_.AppendTarget(line, insn.target);
      if (insn.far) {
        char far[32];
        std::snprintf(far, sizeof far, "far %04X:%04llX", insn.far_segment,
                      static_cast<unsigned long long>(insn.far_offset));
        comment += comment.empty() ? "" : ", ";
        comment += far;
      }
      if (const Start* s = ctx_.StartAt(insn.target); s && !s->name.empty()) {
        comment += comment.empty() ? "" : ", ";
        comment += Clean(s->name);
      }
      if (insn.flow == Flow::Call) ++out_.counts.calls;
    } else {
      AppendOperands(line, text.operands);
      if (insn.has_slot) {
        const auto it = ctx_.image.slots.find(insn.slot);
        if (it != ctx_.image.slots.end()) {
          comment += comment.empty() ? "" : ", ";
          comment += Clean(it->second);
        }
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    AppendComment(line, comment);
    End(line);
  }

  void DataLine(std::uint64_t pos, std::span<const std::uint8_t> bytes, std::string_view text) {
    std::string& line = line_;
    Head(line, pos, bytes);
    line += text;
    End(line);
  }

  static bool Printable(std::uint8_t c) { return c >= 0x20 && c < 0x7F && c != '\''; }

  // Writes the data item at the start of rest; returns its length.
  std::size_t DataItem(std::uint64_t pos, std::span<const std::uint8_t> rest) {
    const std::uint8_t first = rest[0];
    if (first == 0x90) {
      DataLine(pos, rest.first(1), "db 90");  // a filler line
      return 1;
    }
    std::size_t same = 1;
    while (same < rest.size() && rest[same] == first) ++same;
    if (same >= 16) {
      DataLine(pos, rest.first(same), "db " + std::to_string(same) + " dup (" + Byte(first) + ")");
      return same;
    }
    std::size_t text = 0;
    while (text < rest.size() && text < 48 && Printable(rest[text])) ++text;
    if (text >= 4) {
      std::string s(reinterpret_cast<const char*>(rest.data()), text);
      if (Clean(s) == s) {
        std::size_t n = text;
        std::string item = "db '" + s + "'";
        if (n < rest.size() && rest[n] == 0) {
          item += ", 0";
          ++n;
        }
        DataLine(pos, rest.first(n), item);
        return n;
      }
    }
    // Up to eight bytes, never a byte 90h (it has a line of its own) and
    // never into a run that reads better on its own.
    std::string item = "db ";
    std::size_t n = 0;
    while (n < rest.size() && n < 8 && rest[n] != 0x90) {
      if (n > 0) {
        std::size_t run = 1;
        while (n + run < rest.size() && rest[n + run] == rest[n]) ++run;
        std::size_t txt = 0;
        while (n + txt < rest.size() && Printable(rest[n + txt])) ++txt;
        if (run >= 16 || txt >= 4) break;
        item += ", ";
      }
      item += Byte(rest[n]);
      ++n;
    }
    DataLine(pos, rest.first(n), item);
    return n;
  }

  const Context& ctx_;
  UnitText& out_;
  std::string line_;
};

std::vector<Start> MergeStarts(const Image& image) {
  std::vector<Start> starts;
  starts.reserve(image.procs.size());
  for (const ProcStart& p : image.procs) {
    if (RegionOf(image.regions, p.addr)) starts.push_back({p.addr, p.size, p.name});
  }
  // Earlier entries name a start first; a later one only fills a gap.
  std::stable_sort(starts.begin(), starts.end(), [](const Start& a, const Start& b) { return a.addr < b.addr; });
  std::vector<Start> merged;
  for (Start& s : starts) {
    if (!merged.empty() && merged.back().addr == s.addr) {
      if (merged.back().name.empty()) merged.back().name = std::move(s.name);
      merged.back().size = std::max(merged.back().size, s.size);
      continue;
    }
    merged.push_back(std::move(s));
  }
  return merged;
}

// The spans, cut to the range [lo, hi). A code span that begins before lo
// goes on from its first instruction at or after lo; the bytes before that
// instruction are data.
std::vector<Span> ClipSpans(const std::vector<Span>& spans, const Image& image, const Decoder& dec,
                            std::uint64_t lo, std::uint64_t hi) {
  if (lo == 0 && hi == ~0ULL) return spans;
  std::vector<Span> out;
  for (const Span& s : spans) {
    if (s.end <= lo || s.start >= hi) continue;
    std::uint64_t a = std::max(s.start, lo);
    const std::uint64_t b = std::min(s.end, hi);
    if (s.kind == SpanKind::Code && a > s.start) {
      const CodeRegion* r = RegionOf(image.regions, s.start);
      std::uint64_t pos = s.start;
      while (r && pos < a) {
        Insn insn;
        const std::size_t off = pos - r->addr;
        pos += dec.Decode(std::span(r->bytes).subspan(off, s.end - pos), pos, s.seg_base, insn) ? insn.length : 1;
      }
      if (pos > a) out.push_back({a, std::min(pos, b), SpanKind::Data, s.seg_base});
      a = pos;
    }
    if (a < b) out.push_back({a, b, s.kind, s.seg_base});
  }
  return out;
}

// Splits spans at the given sorted addresses (each inside some span).
std::vector<Span> SplitSpans(const std::vector<Span>& spans, const std::vector<std::uint64_t>& at) {
  std::vector<Span> out;
  out.reserve(spans.size() + at.size());
  auto it = at.begin();
  for (const Span& s : spans) {
    while (it != at.end() && *it <= s.start) ++it;
    std::uint64_t a = s.start;
    while (it != at.end() && *it < s.end) {
      out.push_back({a, *it, s.kind, s.seg_base});
      a = *it++;
    }
    out.push_back({a, s.end, s.kind, s.seg_base});
  }
  return out;
}

}  // namespace

ListingSummary WriteListing(Image image, const ListingOptions& options, const ListingSink& sink) {
  if (options.start && options.end && *options.start >= *options.end) {
    throw FormatError("the range is empty: --start must be below --end");
  }
  std::sort(image.regions.begin(), image.regions.end(),
            [](const CodeRegion& a, const CodeRegion& b) { return a.addr < b.addr; });
  for (std::size_t i = 1; i < image.regions.size(); ++i) {
    const CodeRegion& p = image.regions[i - 1];
    if (image.regions[i].addr < p.addr + p.bytes.size()) {
      throw FormatError("code regions " + p.name + " and " + image.regions[i].name + " overlap");
    }
  }

  const Decoder decoder(image.bits);
  Context ctx{image, options, decoder, 0, {}, {}, options.start.value_or(0), options.end.value_or(~0ULL)};
  // The extent of the code listed: the regions, cut to the range.
  std::uint64_t first = ~0ULL;
  std::uint64_t last = 0;
  for (const CodeRegion& r : image.regions) {
    const std::uint64_t a = std::max(r.addr, ctx.lo);
    const std::uint64_t b = std::min(r.addr + r.bytes.size(), ctx.hi);
    if (a >= b) continue;
    first = std::min(first, a);
    last = std::max(last, b);
  }
  if (first >= last) {
    if (options.start || options.end) throw FormatError("no code in the range given");
    throw FormatError("no code to list");
  }
  if (last > kAddressRoom) {
    ctx.base = first & ~0xFFFFull;
    if (last - ctx.base > kAddressRoom) {
      throw FormatError("the code spans " + HexText(first) + "h to " + HexText(last - 1) + "h, more than six " +
                        "hexadecimal digits can address; choose a part with --start and --end");
    }
  }

  const unsigned threads = options.threads != 0 ? options.threads
                                                 : std::clamp(std::thread::hardware_concurrency(), 1u, 8u);

  std::vector<Span> spans;
  if (image.discovery == Discovery::Flow) {
    FlowResult flow = FollowFlow(image, decoder);
    spans = std::move(flow.spans);
    for (ProcStart& p : flow.procs) image.procs.push_back(std::move(p));
    ctx.starts = MergeStarts(image);
    // Every start must begin a line.
    std::vector<std::uint64_t> at;
    for (const Start& s : ctx.starts) at.push_back(s.addr);
    spans = ClipSpans(SplitSpans(spans, at), image, decoder, ctx.lo, ctx.hi);
  } else {
    ctx.starts = MergeStarts(image);
    spans = ClipSpans(SweepSpans(image, decoder, ctx.starts), image, decoder, ctx.lo, ctx.hi);
  }

  // Direct call targets are procedures too. A target inside an
  // instruction starts a line of its own, so the code after it is decoded
  // again from there, which may find further calls.
  std::vector<std::vector<std::uint8_t>> marks;
  for (const CodeRegion& r : image.regions) marks.emplace_back(r.bytes.size(), 0);
  std::vector<std::size_t> every(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) every[i] = i;
  std::vector<CallSite> calls = ScanCalls(ctx, spans, every, marks, threads);
  for (int round = 0; round < 8; ++round) {
    std::vector<std::uint64_t> targets;
    for (const CallSite& c : calls) {
      if (ctx.InListing(c.to) && !ctx.StartAt(c.to)) targets.push_back(c.to);
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    if (targets.empty()) break;
    bool redecode = false;
    for (std::uint64_t t : targets) {
      const CodeRegion* r = RegionOf(image.regions, t);
      auto sp = std::upper_bound(spans.begin(), spans.end(), t,
                                 [](std::uint64_t a, const Span& s) { return a < s.start; });
      const bool in_code = sp != spans.begin() && std::prev(sp)->kind == SpanKind::Code;
      // Following the flow took every call it could; one that lands in data
      // (a far call whose segment the loader does not fix up, bytes that are
      // no instruction) starts no procedure. Its line still begins there.
      if (image.discovery == Discovery::Flow && !in_code) continue;
      if (in_code && !marks[static_cast<std::size_t>(r - image.regions.data())][t - r->addr]) redecode = true;
      ctx.starts.push_back({t, 0, {}});
    }
    std::sort(ctx.starts.begin(), ctx.starts.end(), [](const Start& a, const Start& b) { return a.addr < b.addr; });
    std::vector<Span> next;
    if (image.discovery == Discovery::Sweep) {
      // Lay the regions out again: the bytes before a new start may now be
      // padding after the end of a procedure.
      next = ClipSpans(SweepSpans(image, decoder, ctx.starts), image, decoder, ctx.lo, ctx.hi);
      redecode = true;
    } else {
      next = SplitSpans(spans, targets);
    }
    if (!redecode) {
      spans = std::move(next);
      break;
    }
    // Decode again only the spans that changed; their old calls go.
    const std::vector<std::size_t> changed = ChangedSpans(spans, next);
    if (changed.empty()) {
      spans = std::move(next);
      break;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (std::size_t i : changed) {
      const Span& s = next[i];
      if (!ranges.empty() && ranges.back().second == s.start) {
        ranges.back().second = s.end;
      } else {
        ranges.emplace_back(s.start, s.end);
      }
      const CodeRegion* r = RegionOf(image.regions, s.start);
      if (r) {
        auto& m = marks[static_cast<std::size_t>(r - image.regions.data())];
        std::fill(m.begin() + static_cast<std::ptrdiff_t>(s.start - r->addr),
                  m.begin() + static_cast<std::ptrdiff_t>(s.end - r->addr), 0);
      }
    }
    std::erase_if(calls, [&](const CallSite& c) {
      auto it = std::upper_bound(ranges.begin(), ranges.end(), c.from,
                                 [](std::uint64_t a, const auto& range) { return a < range.first; });
      return it != ranges.begin() && c.from < std::prev(it)->second;
    });
    spans = std::move(next);
    const std::vector<CallSite> more = ScanCalls(ctx, spans, changed, marks, threads);
    calls.insert(calls.end(), more.begin(), more.end());
  }
  std::sort(calls.begin(), calls.end());
  calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
  ctx.calls = std::move(calls);

  // The header.
  ListingSummary summary;
  summary.display_base = ctx.base;
  UnitText head;
  {
    LineWriter w(ctx, head);
    w.Comment("; Listing of " + Clean(options.program_name) + ", made by makelist");
    w.Comment("; Format: " + image.format + ", " + image.machine + ", " + std::to_string(image.bits) + "-bit code" +
              (options.wide ? ", wide layout" : ""));
    if (image.entry) {
      std::string e = "; Entry point: ";
      if (ctx.Fits(*image.entry) && ctx.InListing(*image.entry)) {
        AppendHex(e, *image.entry - ctx.base, 6);
        if (const Start* s = ctx.StartAt(*image.entry); s && !s->name.empty()) e += " " + Clean(s->name);
      } else {
        e += HexText(*image.entry) + "h (outside the listing)";
      }
      if (image.segmented) {
        char cs[32];
        std::snprintf(cs, sizeof cs, " (CS:IP %04X:%04llX)", image.entry_segment,
                      static_cast<unsigned long long>(*image.entry - image.entry_segment * 16ull));
        e += cs;
      }
      w.Comment(std::move(e));
    }
    if (ctx.base != 0) {
      w.Comment("; Addresses are relative to base " + HexText(ctx.base) + "h: address " +
                HexText(ctx.base) + "h is 000000");
      // rip-relative operands of 64-bit code are shown relative to the base
      // too; an absolute address in an operand is shown as it stands.
      if (image.bits != 64) w.Comment("; Memory operands show full addresses, as the instructions hold them");
    }
    if (options.start || options.end) {
      w.Comment("; Range: " + (options.start ? HexText(*options.start) + "h" : std::string("start")) + " to " +
                (options.end ? HexText(*options.end) + "h" : std::string("end")));
    }
    for (const std::string& n : image.notes) w.Comment("; " + Clean(n));
    w.Comment(";");
  }
  summary.lines += head.counts.lines;
  sink(head.text);

  const auto units = Units(spans.size(), [&](std::size_t i) { return spans[i].end - spans[i].start; });
  InOrder(
      units.size(), threads,
      [&](std::size_t u) {
        UnitText out;
        out.text.reserve(kUnitBytes * 12);
        LineWriter w(ctx, out);
        for (std::size_t i = units[u].first; i < units[u].second; ++i) {
          const Span& s = spans[i];
          const CodeRegion* r = RegionOf(image.regions, s.start);
          if (!r) continue;
          if (s.start == std::max(r->addr, ctx.lo)) {
            out.text += "\r\n";
            ++out.counts.lines;
            std::string c = "; Section " + Clean(r->name) + ": ";
            AppendHex(c, s.start - ctx.base, 6);
            c += " to ";
            AppendHex(c, std::min(r->addr + r->bytes.size(), ctx.hi) - 1 - ctx.base, 6);
            w.Comment(std::move(c));
          }
          if (const Start* st = ctx.StartAt(s.start)) w.ProcHeader(*st);
          if (s.kind == SpanKind::Code) {
            w.Code(*r, s, s.start, s.end);
          } else {
            w.Data(*r, s.start, s.end);
          }
        }
        return out;
      },
      [&](std::size_t, UnitText out) {
        summary.lines += out.counts.lines;
        summary.instructions += out.counts.instructions;
        summary.procedures += out.counts.procedures;
        summary.calls += out.counts.calls;
        sink(out.text);
      });
  if (options.ctrlz) sink("\x1A");
  return summary;
}

}  // namespace maker
