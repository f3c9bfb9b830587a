#include "maker/listing_writer.h"

#include <algorithm>
#include <compare>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <unordered_map>
#include <utility>

#include "maker/annotate.h"
#include "maker/decoder.h"
#include "maker/discovery/discover.h"
#include "maker/formats/le_bytes.h"
#include "maker/discovery/work_units.h"

namespace maker {

namespace {

constexpr std::uint64_t kAddressRoom = 0x1000000;  // what six hexadecimal digits address
constexpr std::size_t kXrefsPerLine = 10;
// Data in code is written as text only where it reads as text: this many
// printable characters, or this many ended by a zero byte (or any number
// that an operand points at); at most kTextPerLine bytes to a line.
constexpr std::size_t kLongText = 8;
constexpr std::size_t kEndedText = 4;
constexpr std::size_t kTextPerLine = 48;
// How far from a call through a register its block's jump targets are looked for.
constexpr std::uint64_t kJoinWindow = 64 * 1024;
constexpr std::size_t kCasesPerLine = 16;

struct Start {
  std::uint64_t addr;
  std::uint64_t size;
  std::string name;  // empty: sub_XXXXXX
};

// Text that goes into the listing from the program (names, strings) must be
// ASCII and must not read as a marker of the listing format.
std::string Clean(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  }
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

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendHex(std::string& out, std::uint64_t value, int digits) {
  char buf[16];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = kHexDigits[value & 0xF];
    value >>= 4;
  }
  out.append(buf, static_cast<std::size_t>(digits));
}

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool IsWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Appends operand text, writing a 0 before a hexadecimal number that would
// begin with a letter ("0FFh", not "FFh"), so no number reads as a name.
void AppendOperands(std::string& line, std::string_view text) {
  std::size_t copied = 0;  // text before this is in line
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'F' && (i == 0 || !IsWordChar(text[i - 1]))) {
      std::size_t j = i;
      while (j < text.size() && IsUpperHex(text[j])) ++j;
      if (j < text.size() && text[j] == 'h' && (j + 1 == text.size() || !IsWordChar(text[j + 1]))) {
        line.append(text.substr(copied, i - copied));
        line += '0';
        copied = i;
      }
    }
  }
  line.append(text.substr(copied));
}

void PadTo(std::string& line, std::size_t line_start, std::size_t width) {
  const std::size_t len = line.size() - line_start;
  if (len < width) line.append(width - len, ' ');
}

struct Context {
  Context(const Image& i, const ListingOptions& o, const Decoder& d) : image(i), options(o), decoder(d) {}
  const Image& image;
  const ListingOptions& options;
  const Decoder& decoder;
  std::uint64_t base = 0;
  std::vector<Start> starts;    // sorted by address, unique
  std::vector<JumpTable> tables;
  std::unordered_map<std::uint64_t, const JumpTable*> table_at;  // listed tables by their first byte
  struct Case {
    std::uint64_t target;
    std::uint64_t jump;
    std::size_t index;
    auto operator<=>(const Case&) const = default;
  };
  std::vector<Case> cases;  // sorted by target
  const std::vector<Span>* spans = nullptr;
  const DiscoveryResult* found = nullptr;  // where instructions start, the direct calls
  const Annotator* notes = nullptr;  // what operands point at, for the comments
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
  // The name that labels addr, or null.
  const std::string* LabelAt(std::uint64_t addr) const;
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

bool Context::InListing(std::uint64_t addr) const {
  if (addr < lo || addr >= hi) return false;
  const CodeRegion* r = RegionOf(image.regions, addr);
  if (r == nullptr) return false;
  if (spans == nullptr || found == nullptr) return true;
  auto it = std::upper_bound(spans->begin(), spans->end(), addr,
                             [](std::uint64_t a, const Span& s) { return a < s.start; });
  if (it == spans->begin()) return true;
  const Span& s = *std::prev(it);
  // In code, only where an instruction starts.
  if (s.kind == SpanKind::Code) return found->StartsInstruction(addr);
  if (addr == s.start || addr >= s.end) return true;
  // In a jump table, where an entry's line starts.
  if (s.kind == SpanKind::Table) {
    if (const auto t = table_at.find(s.start); t != table_at.end()) {
      const JumpTable& table = *t->second;
      const std::uint64_t at = addr - s.start;
      if (at % table.entry_bytes == 0 && at / table.entry_bytes < table.cases.size()) return true;
    }
  }
  // In data, lines surely start only at the span's start and where a name
  // begins a line; a branch elsewhere into it (from bytes taken for code
  // by mistake, mostly) gets the form of a target that no line holds.
  return LabelAt(addr) != nullptr;
}

const std::string* Context::LabelAt(std::uint64_t addr) const {
  if (notes == nullptr) return nullptr;
  const auto& labels = notes->labels();
  const auto l = std::lower_bound(labels.begin(), labels.end(), addr,
                                  [](const Annotator::Label& x, std::uint64_t a) { return x.addr < a; });
  return l != labels.end() && l->addr == addr ? l->name : nullptr;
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
    // The direct calls that lead here, by the address of the call.
    const auto& calls = ctx_.found->calls;
    const auto range = std::equal_range(calls.begin(), calls.end(), std::pair<std::uint64_t, std::uint64_t>{s.addr, 0},
                                        [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t n = 0;
    std::string line;
    for (auto it = range.first; it != range.second; ++it) {
      if (n % kXrefsPerLine == 0) {
        if (!line.empty()) Comment(std::move(line));
        line = "; XREF from ";
      } else {
        line += ", ";
      }
      AppendHex(line, it->second - ctx_.base, 6);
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

  // "; case 0, 3 of jump at 0012AB" for each jump that reaches addr
  // through a table, before the line at addr.
  void CaseHeader(std::uint64_t addr) {
    auto it = std::lower_bound(ctx_.cases.begin(), ctx_.cases.end(), Context::Case{addr, 0, 0});
    while (it != ctx_.cases.end() && it->target == addr) {
      const std::uint64_t jump = it->jump;
      std::string line = "; case ";
      std::size_t n = 0;
      for (; it != ctx_.cases.end() && it->target == addr && it->jump == jump; ++it, ++n) {
        if (n < kCasesPerLine) {
          if (n > 0) line += ", ";
          line += std::to_string(it->index);
        } else if (n == kCasesPerLine) {
          line += ", ...";
        }
      }
      line += " of jump at ";
      ctx_.AppendTarget(line, jump);
      Comment(std::move(line));
    }
  }

  // The entries of a jump table, one line each: the entry as the program
  // holds it, and the case it leads to.
  void Table(const CodeRegion& r, std::uint64_t a, std::uint64_t b) {
    const auto found = ctx_.table_at.find(a);
    if (found == ctx_.table_at.end()) {
      Data(r, a, b);
      return;
    }
    const JumpTable& t = *found->second;
    std::uint64_t pos = a;
    for (std::size_t i = 0; i < t.cases.size() && b - pos >= t.entry_bytes; ++i, pos += t.entry_bytes) {
      const auto bytes = std::span(r.bytes).subspan(pos - r.addr, t.entry_bytes);
      const std::uint64_t value = LeValue(bytes);
      std::string& line = line_;
      Head(line, pos, bytes);
      line += t.entry_bytes == 8 ? "dq " : t.entry_bytes == 2 ? "dw " : "dd ";
      AppendOperands(line, HexText(value) + "h");
      std::string comment = "case " + std::to_string(i) + ": ";
      ctx_.AppendTarget(comment, t.cases[i]);
      AppendComment(line, comment);
      End(line);
    }
    if (pos < b) Data(r, pos, b);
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
    outside_ = addr < ctx_.lo || addr >= ctx_.hi;
    line.clear();
    AppendHex(line, addr - ctx_.base, 6);
    line += ' ';
    const std::size_t max = ctx_.max_bytes();
    const bool more = bytes.size() > max;  // more bytes than the field shows
    const std::size_t shown = more ? max - 1 : bytes.size();
    char hex[32];
    for (std::size_t i = 0; i < shown; ++i) {
      hex[2 * i] = kHexDigits[bytes[i] >> 4];
      hex[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
    }
    line.append(hex, 2 * shown);
    if (more) line += '+';
    PadTo(line, 0, ctx_.text_col() - 1);
  }

  void End(std::string& line) {
    // A line of a span that the range cuts, outside the range: left out.
    if (outside_) {
      outside_ = false;
      return;
    }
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
    const std::string* external = ApplyBranchReloc(ctx_.image, pos, insn);
    const bool labelled = LabelLine(pos);
    // Where another path may join, what a register holds is no longer known.
    if (regs_.Any() && (pos != next_ || labelled || Joins(pos))) regs_.Reset();
    next_ = pos + insn.length;
    const RegisterImports::Through through =
        ctx_.notes ? regs_.Step(*ctx_.notes, pos, insn, bytes) : RegisterImports::Through{};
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
      } else if (through.name && !JumpTargetIn(through.loaded_at, pos)) {
        comment += comment.empty() ? "" : ", ";
        comment += Clean(*through.name);
      } else if (ctx_.notes) {
        DescribeOperands(insn, pos, comment);
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    AppendComment(line, comment);
    End(line);
  }

  // What the instruction's address operands lead to: an import, a name, a
  // procedure, a string.
  void DescribeOperands(const Insn& insn, std::uint64_t pos, std::string& comment) const {
    const Annotator& notes = *ctx_.notes;
    const std::size_t mark = comment.size();
    for (const OperandRef& r : {notes.MemoryRef(insn, pos), notes.ImmediateRef(insn, pos)}) {
      if (!r.valid) continue;
      std::string proc;
      if (r.taken) {
        if (const Start* s = ctx_.StartAt(r.at)) proc = ctx_.NameOf(*s);
      }
      notes.Describe(r, proc.empty() ? nullptr : &proc, comment);
    }
    if (comment.size() != mark) comment.replace(mark, std::string::npos, Clean(std::string_view(comment).substr(mark)));
  }

  // Whether a direct jump of the procedure holding `upto` leads into
  // (after, upto]. The jumps looked at lie within kJoinWindow bytes of
  // upto, which bounds the decoding whatever the procedure's size; the
  // targets are kept for the next question about the same stretch.
  bool JumpTargetIn(std::uint64_t after, std::uint64_t upto) {
    const auto next = std::upper_bound(ctx_.starts.begin(), ctx_.starts.end(), upto,
                                       [](std::uint64_t a, const Start& s) { return a < s.addr; });
    const std::uint64_t proc = next == ctx_.starts.begin() ? 0 : std::prev(next)->addr;
    const std::uint64_t proc_end = next == ctx_.starts.end() ? ~0ULL : next->addr;
    const bool covered = joins_known_ && joins_proc_ == proc && upto >= joins_first_ &&
                         upto <= joins_end_ && (joins_end_ == proc_end || joins_end_ - upto >= kJoinWindow / 2);
    if (!covered) {
      joins_proc_ = proc;
      joins_first_ = std::max(proc, upto > kJoinWindow ? upto - kJoinWindow : 0);
      // Decoding begins where an instruction of the listing does.
      while (ctx_.found && joins_first_ < upto && !ctx_.found->StartsInstruction(joins_first_)) ++joins_first_;
      joins_end_ = proc_end - upto > kJoinWindow ? upto + kJoinWindow : proc_end;
      joins_ = ctx_.notes->JumpTargets(joins_first_, joins_end_);
      joins_known_ = true;
    }
    const auto t = std::upper_bound(joins_.begin(), joins_.end(), after);
    return t != joins_.end() && *t <= upto;
  }

  // "; NAME:" before an instruction inside a procedure that a name of the
  // image marks; at a procedure start only when the procedure line has no
  // name of its own to give (sub_XXXXXX).
  // True when a name marks pos. Lines come in ascending order, so the
  // names are walked along with them.
  bool LabelLine(std::uint64_t pos) {
    if (!ctx_.notes) return false;
    const auto& labels = ctx_.notes->labels();
    if (labels.empty()) return false;
    if (!label_known_ || (label_ > 0 && labels[label_ - 1].addr >= pos)) {
      label_ = static_cast<std::size_t>(
          std::lower_bound(labels.begin(), labels.end(), pos,
                           [](const Annotator::Label& l, std::uint64_t a) { return l.addr < a; }) -
          labels.begin());
      label_known_ = true;
    }
    while (label_ < labels.size() && labels[label_].addr < pos) ++label_;
    if (label_ == labels.size() || labels[label_].addr != pos) return false;
    if (pos < ctx_.lo || pos >= ctx_.hi) return true;
    if (const Start* s = ctx_.StartAt(pos); s && !s->name.empty()) return true;
    Comment("; " + Clean(*labels[label_].name) + ":");
    return true;
  }

  // The address of the first label above pos, or ~0 (after LabelLine(pos)).
  std::uint64_t NextLabelAfter(std::uint64_t pos) const {
    if (!ctx_.notes || !label_known_) return ~0ULL;
    const auto& labels = ctx_.notes->labels();
    std::size_t i = label_;
    while (i < labels.size() && labels[i].addr <= pos) ++i;
    return i < labels.size() ? labels[i].addr : ~0ULL;
  }

  // Whether a path other than the one falling through may reach pos, as
  // far as it shows without decoding: a procedure start or a case.
  bool Joins(std::uint64_t pos) const {
    if (ctx_.StartAt(pos)) return true;
    const auto it = std::lower_bound(ctx_.cases.begin(), ctx_.cases.end(), Context::Case{pos, 0, 0});
    return it != ctx_.cases.end() && it->target == pos;
  }

  void DataLine(std::uint64_t pos, std::span<const std::uint8_t> bytes, std::string_view text) {
    std::string& line = line_;
    Head(line, pos, bytes);
    line += text;
    End(line);
  }

  // The length of the string line that starts at the first of rest, with
  // its zero byte, or 0 when the bytes there are not written as text: a run
  // of text (printable ASCII, tab, CR, LF) of at least kLongText printable
  // characters, or of kEndedText ended by a zero byte, or one that an
  // operand points into, or the rest of a string cut at the end of a line.
  std::size_t TextRun(std::uint64_t pos, std::span<const std::uint8_t> rest) const {
    std::size_t n = 0;
    std::size_t printable = 0;
    while (n < rest.size() && n < kTextPerLine && IsTextByte(rest[n])) {
      if (rest[n] >= 0x20) ++printable;
      ++n;
    }
    if (printable == 0) return 0;
    const bool ended = n < rest.size() && rest[n] == 0;
    const std::size_t len = n + (ended ? 1 : 0);
    if (printable >= kLongText || (ended && printable >= kEndedText) || pos == text_goes_on_) return len;
    if (ctx_.notes && ctx_.notes->IsTaken(pos, pos + len)) return len;
    return 0;
  }

  // A string line: the text quoted, other bytes as hexadecimal pairs, the
  // zero byte as 0. A character that would complete one of the listing's
  // markers ("db 90", ";PROC{", "XREF") leaves the quotes, and so does
  // the first when the text would put "call" at column 36.
  std::string TextItem(std::span<const std::uint8_t> text, bool first_as_byte) const {
    std::string item = "db ";
    bool quoted = false;
    auto close = [&] {
      if (quoted) item += '\'';
      quoted = false;
    };
    std::string piece;  // the text of the open quotes
    for (std::size_t i = 0; i < text.size(); ++i) {
      const std::uint8_t c = text[i];
      bool plain = c >= 0x20 && c < 0x7F && c != '\'' && !(i == 0 && first_as_byte);
      if (plain) {
        piece += static_cast<char>(c);
        for (std::string_view marker : {std::string_view("db 90"), std::string_view(";PROC{"), std::string_view("XREF")}) {
          if (piece.size() >= marker.size() && std::string_view(piece).substr(piece.size() - marker.size()) == marker) {
            plain = false;
          }
        }
        if (!plain) piece.clear();
      }
      if (plain) {
        if (!quoted) {
          if (item.size() > 3) item += ", ";
          item += '\'';
          quoted = true;
        }
        item += static_cast<char>(c);
        continue;
      }
      close();
      piece.clear();
      if (item.size() > 3) item += ", ";
      if (c == 0 && i + 1 == text.size()) {
        item += '0';
      } else {
        item += Byte(c);
      }
    }
    close();
    return item;
  }

  // Writes the data item at the start of rest; returns its length.
  std::size_t DataItem(std::uint64_t pos, std::span<const std::uint8_t> rest) {
    // A name in the data (a message, a table in the code) begins a line
    // behind its label line.
    LabelLine(pos);
    if (const std::uint64_t next = NextLabelAfter(pos); next - pos < rest.size()) rest = rest.first(next - pos);
    const std::uint8_t first = rest[0];
    if (first == 0x90) {
      DataLine(pos, rest.first(1), "db 90");  // a filler line
      return 1;
    }
    std::size_t same = 1;
    while (same < rest.size() && rest[same] == first) ++same;
    if (same >= 16) {
      // "db 90 dup" would read as a filler line: a count that begins with
      // 90 is cut to one that does not, and the rest goes on the next line.
      std::string count = std::to_string(same);
      while (count.starts_with("90")) count = std::to_string(--same);
      DataLine(pos, rest.first(same), "db " + count + " dup (" + Byte(first) + ")");
      return same;
    }
    if (const std::size_t n = TextRun(pos, rest); n != 0) {
      const auto text = rest.first(n);
      text_goes_on_ = text.back() != 0 && n < rest.size() && IsTextByte(rest[n]) ? pos + n : ~0ULL;
      std::string item = TextItem(text, false);
      if (item.size() >= 9 && item.compare(5, 4, "call") == 0) item = TextItem(text, true);
      DataLine(pos, text, item);
      return n;
    }
    // Up to eight bytes, never a byte 90h (it has a line of its own) and
    // never into a run that reads better on its own.
    std::string item = "db ";
    std::size_t n = 0;
    while (n < rest.size() && n < 8 && rest[n] != 0x90) {
      if (n > 0) {
        std::size_t run = 1;
        while (n + run < rest.size() && rest[n + run] == rest[n]) ++run;
        if (run >= 16 || TextRun(pos + n, rest.subspan(n)) != 0) break;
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
  bool outside_ = false;  // the line being made lies outside the range
  RegisterImports regs_;  // imports held in registers along the code written
  std::uint64_t next_ = 0;  // where the last instruction written falls through to
  std::uint64_t text_goes_on_ = ~0ULL;  // where the last string line stopped before its end
  // The jump targets of [joins_first_, joins_end_) in the procedure at joins_proc_.
  bool joins_known_ = false;
  std::uint64_t joins_proc_ = 0;
  std::uint64_t joins_first_ = 0;
  std::uint64_t joins_end_ = 0;
  std::vector<std::uint64_t> joins_;
  bool label_known_ = false;
  std::size_t label_ = 0;  // the first label not below the last line's address
};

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
  Context ctx(image, options, decoder);
  ctx.lo = options.start.value_or(0);
  ctx.hi = options.end.value_or(~0ULL);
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

  const unsigned threads = options.threads != 0 ? options.threads : DefaultThreads();

  // The code is found in the whole program, whatever the range: a range
  // lists the lines of the whole listing that lie in it.
  DiscoveryResult found = Discover(image, decoder, threads);
  // A code span longer than a unit of work is cut where an instruction
  // starts, so that no unit holds the text of much more than a unit of
  // code, however long a procedure runs.
  std::vector<Span> spans;
  spans.reserve(found.spans.size());
  for (const Span& s : found.spans) {
    Span piece = s;
    if (s.kind == SpanKind::Code) {
      // Distances, not sums: code that ends near the top of the address
      // space must not make a cut that wraps past it.
      while (s.end - piece.start > kUnitBytes) {
        std::uint64_t cut = piece.start + kUnitBytes;
        while (cut < s.end && !found.StartsInstruction(cut)) ++cut;
        if (cut >= s.end) break;
        piece.end = cut;
        spans.push_back(piece);
        piece.start = cut;
      }
    }
    piece.end = s.end;
    spans.push_back(piece);
  }
  found.spans.clear();
  for (ProcStart& p : found.procs) ctx.starts.push_back({p.addr, p.size, std::move(p.name)});
  ctx.tables = std::move(found.tables);
  for (const JumpTable& t : ctx.tables) {
    if (t.listed && !t.cases.empty()) ctx.table_at.emplace(t.addr, &t);
    for (std::size_t i = 0; i < t.cases.size(); ++i) ctx.cases.push_back({t.cases[i], t.jump, i});
  }
  std::sort(ctx.cases.begin(), ctx.cases.end());
  ctx.cases.erase(std::unique(ctx.cases.begin(), ctx.cases.end()), ctx.cases.end());

  ctx.spans = &spans;
  ctx.found = &found;
  // What the comments and the data lines need to know of all the code.
  const Annotator notes(image, spans, decoder, threads);
  ctx.notes = &notes;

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
        if (const Start* s = ctx.StartAt(*image.entry); s && !s->name.empty()) {
          e += " " + Clean(s->name);
        } else if (const std::string* label = ctx.LabelAt(*image.entry)) {
          e += " " + Clean(*label);  // an entry in data, named by its label line
        }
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

  // The spans that hold lines of the range; the first and the last are
  // written whole, and their lines outside the range are left out, so the
  // lines are those of the whole listing.
  std::vector<std::size_t> shown;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].end > ctx.lo && spans[i].start < ctx.hi) shown.push_back(i);
  }
  const auto units = Units(shown.size(), [&](std::size_t k) { return spans[shown[k]].end - spans[shown[k]].start; });
  InOrder(
      units.size(), threads,
      [&](std::size_t u) {
        UnitText out;
        out.text.reserve(kUnitBytes * 12);
        LineWriter w(ctx, out);
        for (std::size_t k = units[u].first; k < units[u].second; ++k) {
          const Span& s = spans[shown[k]];
          const CodeRegion* r = RegionOf(image.regions, s.start);
          if (!r) continue;
          const std::uint64_t first_listed = std::max(r->addr, ctx.lo);
          if (s.start <= first_listed && first_listed < s.end) {
            out.text += "\r\n";
            ++out.counts.lines;
            std::string c = "; Section " + Clean(r->name) + ": ";
            AppendHex(c, first_listed - ctx.base, 6);
            c += " to ";
            AppendHex(c, std::min(r->addr + r->bytes.size(), ctx.hi) - 1 - ctx.base, 6);
            w.Comment(std::move(c));
          }
          if (s.start >= ctx.lo) {
            // The procedure line stands right before the first instruction.
            w.CaseHeader(s.start);
            if (const Start* st = ctx.StartAt(s.start)) w.ProcHeader(*st);
          }
          if (s.kind == SpanKind::Code) {
            w.Code(*r, s, s.start, s.end);
          } else if (s.kind == SpanKind::Table) {
            w.Table(*r, s.start, s.end);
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
