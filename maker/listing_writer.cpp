#include "maker/listing_writer.h"

#include <algorithm>
#include <compare>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "maker/annotate.h"
#include "maker/decoder.h"
#include "maker/discovery/discover.h"
#include "maker/formats/le_bytes.h"
#include "maker/discovery/work_units.h"
#include "maker/progress.h"
#include "maker/signatures/matcher.h"

namespace maker {

namespace {

constexpr std::uint64_t kAddressRoom = kListingRoom;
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

// A procedure start as discovery gives it (the writer takes discovery's
// list over as it stands: one record a procedure, not two). An empty
// name gives sub_XXXXXX.
using Start = ProcStart;

// Text that goes into the listing from the program (names, strings) must be
// ASCII and must not read as a marker of the listing format.
std::string Clean(std::string_view text) {
  // Most text holds nothing to clean: no byte outside printable ASCII and
  // nothing a marker begins with.
  bool plain = true;
  for (std::size_t i = 0; i < text.size() && plain; ++i) {
    const char c = text[i];
    plain = c >= 0x20 && c < 0x7F && c != ';' && c != 'X' && !(c == 'd' && i + 1 < text.size() && text[i + 1] == 'b');
  }
  if (plain) return std::string(text);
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

struct Case {
  std::uint64_t target;
  std::uint64_t jump;
  std::size_t index;
  auto operator<=>(const Case&) const = default;
};

// What every listing of the program shares: the code found in the whole
// program, and what the comments need to know of it.
struct Prepared {
  Prepared(Image i, const ListingOptions& o) : image(std::move(i)), options(o), decoder(image.bits) {}
  Image image;
  ListingOptions options;
  Decoder decoder;
  unsigned threads = 1;
  std::uint64_t first = 0;  // the extent of all the code: [first, last)
  std::uint64_t last = 0;
  std::vector<Start> starts;  // sorted by address, unique
  std::vector<JumpTable> tables;
  std::unordered_map<std::uint64_t, const JumpTable*> table_at;  // listed tables by their first byte
  std::vector<Case> cases;  // sorted by target
  std::vector<Span> spans;
  DiscoveryResult found;
  std::optional<Annotator> notes;
  std::vector<ListingWindow> windows;
  // Names from library signatures: how many each file gave, whether any
  // file applies to the program, whether matching stopped at its bound.
  std::vector<std::size_t> signature_names;
  bool signatures_apply = false;
  bool signatures_stopped = false;
};

// One listing of the prepared program: the range it shows and its base.
struct Context {
  explicit Context(const Prepared& p)
      : image(p.image), options(p.options), decoder(p.decoder), starts(p.starts), tables(p.tables),
        table_at(p.table_at), cases(p.cases), spans(&p.spans), found(&p.found), notes(p.notes ? &*p.notes : nullptr) {}
  using Case = maker::Case;
  const Image& image;
  const ListingOptions& options;
  const Decoder& decoder;
  std::uint64_t base = 0;
  const std::vector<Start>& starts;
  const std::vector<JumpTable>& tables;
  const std::unordered_map<std::uint64_t, const JumpTable*>& table_at;
  const std::vector<Case>& cases;
  const std::vector<Span>* spans = nullptr;
  const DiscoveryResult* found = nullptr;  // where instructions start, the direct calls
  const Annotator* notes = nullptr;  // what operands point at, for the comments
  std::uint64_t lo = 0;         // the range listed: [lo, hi)
  std::uint64_t hi = ~0ULL;
  const std::vector<ListingWindow>* windows = nullptr;  // when the program is listed window by window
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
    // The program's own address, whatever the base: a procedure has one
    // name in every part of the program listed.
    std::string n = "sub_";
    if (s.addr < kListingRoom) {
      AppendHex(n, s.addr, 6);
    } else {
      n += HexText(s.addr);
    }
    return n;
  }
  bool InListing(std::uint64_t addr) const;
  // The window (1-based) that holds addr, when the program is listed
  // window by window; 0 otherwise.
  std::size_t WindowOf(std::uint64_t addr) const {
    if (windows == nullptr) return 0;
    const auto it = std::upper_bound(windows->begin(), windows->end(), addr,
                                     [](std::uint64_t a, const ListingWindow& w) { return a < w.first; });
    if (it == windows->begin() || addr >= std::prev(it)->end) return 0;
    return static_cast<std::size_t>(it - windows->begin());
  }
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
// result to consume(i, result) in order; at most threads + 1 results are
// made or wait at a time. Should it end by an exception, abandon() is
// called before the work still running is waited for.
template <typename Work, typename Consume, typename Abandon>
void InOrder(std::size_t n, unsigned threads, Work work, Consume consume, Abandon abandon) {
  if (threads <= 1 || n <= 1) {
    for (std::size_t i = 0; i < n; ++i) consume(i, work(i));
    return;
  }
  using Result = decltype(work(std::size_t{0}));
  std::deque<std::future<Result>> pending;
  struct Guard {
    Abandon& abandon;
    int uncaught = std::uncaught_exceptions();
    ~Guard() {
      if (std::uncaught_exceptions() > uncaught) abandon();
    }
  } guard{abandon};
  std::size_t next = 0;
  std::size_t done = 0;
  while (done < n) {
    while (next < n && pending.size() <= static_cast<std::size_t>(threads)) {
      pending.push_back(std::async(std::launch::async, work, next++));
    }
    Result r = pending.front().get();
    pending.pop_front();
    consume(done++, std::move(r));
  }
}

// The most text a unit of work holds: a unit whose lines run longer (one-
// byte instructions, each behind a procedure line; a long run of data)
// hands its text on as it goes, so that the units hold about threads + 1
// times this at most, whatever the program.
constexpr std::size_t kHeldText = std::size_t{1} << 20;

// Passes the text of the units of work to the sink in their order, from
// the thread that makes a unit while it is being made: unit u's text goes
// out once every unit before it is out, and until then its thread waits.
// The unit at the front never waits, so none waits for ever.
class OrderedText {
 public:
  explicit OrderedText(const ListingSink& sink) : sink_(sink) {}
  // What a waiting unit gets once the listing is given up.
  struct Abandoned {};

  // Sinks the text of unit u made so far, and empties it.
  void Pass(std::size_t u, std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    turn_.wait(lock, [&] { return front_ == u || abandoned_; });
    if (abandoned_) throw Abandoned{};
    sink_(text);
    text.clear();
  }
  // Unit u is all out: the next one's turn.
  void Done(std::size_t u) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      front_ = u + 1;
    }
    turn_.notify_all();
  }
  void Abandon() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      abandoned_ = true;
    }
    turn_.notify_all();
  }

 private:
  const ListingSink& sink_;
  std::mutex mutex_;
  std::condition_variable turn_;
  std::size_t front_ = 0;
  bool abandoned_ = false;
};

// What the units of work make and drop again, kept for the next units: a
// unit's text takes about a megabyte, and a buffer made anew for each unit
// costs the pages' faults and zeroing each time (more than the text's
// making on one core); the cache of formatted instructions is worth the
// more the longer it lives. At most as many as the units alive at a time
// are kept.
template <typename T>
class Kept {
 public:
  explicit Kept(std::function<T()> make) : make_(std::move(make)) {}
  T Take() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        T t = std::move(free_.back());
        free_.pop_back();
        return t;
      }
    }
    return make_();
  }
  void Give(T t) {
    const std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(t));
  }

 private:
  std::function<T()> make_;
  std::mutex mutex_;
  std::vector<T> free_;
};

// ---- Pass 2: the lines -----------------------------------------------------

struct UnitText {
  std::string text;
  ListingSummary counts;
  // Where the text goes once it holds kHeldText bytes (unit `unit`);
  // null: it is all held.
  OrderedText* ordered = nullptr;
  std::size_t unit = 0;
  // The instructions the engine formatted, for their copies (null: none kept).
  std::unique_ptr<FormatCache> cache;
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
      // A caller that no six digits from the base reach is written as
      // the program's own address, in the form of a target not listed.
      if (ctx_.Fits(it->second)) {
        AppendHex(line, it->second - ctx_.base, 6);
      } else {
        line += "0x" + HexText(it->second);
      }
      ++n;
    }
    if (!line.empty()) Comment(std::move(line));
    // The name stands before the marker, so that it outlives packlist,
    // which keeps what stands in front of a marker and drops what follows.
    std::string proc = "; " + ctx_.NameOf(s) + " ;PROC{";
    // A name the program does not state but a signature gave is marked
    // behind the marker, where no tool reads.
    if (s.from_signature) proc += " ; signature";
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
      if (!ctx_.decoder.Format(bytes, pos, s.seg_base, ctx_.base, insn, text, out_.cache.get())) {
        DataLine(pos, bytes.first(1), "db " + Byte(bytes[0]));
        ++pos;
        continue;
      }
      // A rip-relative address that six digits from the base do not reach
      // (data far above the code, code of another window) is shown as the
      // program's own address rather than as a difference that wraps.
      if (ctx_.base != 0 && insn.has_mem && insn.mem_base == kRipReg && insn.has_ref && !ctx_.Fits(insn.ref)) {
        ctx_.decoder.Format(bytes, pos, s.seg_base, 0, insn, text);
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
    out_.text.append(line).append("\r\n", 2);
    ++out_.counts.lines;
    if (out_.ordered != nullptr && out_.text.size() >= kHeldText) out_.ordered->Pass(out_.unit, out_.text);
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
      if (insn.target < ctx_.lo || insn.target >= ctx_.hi) {
        // A branch into another window: which one holds its target.
        if (const std::size_t w = ctx_.WindowOf(insn.target); w != 0) {
          comment += comment.empty() ? "" : ", ";
          comment += "window " + std::to_string(w);
        }
      }
      if (insn.flow == Flow::Call) ++out_.counts.calls;
    } else {
      AppendOperands(line, text.operands);
      // (A slot of no known import is described as any memory operand:
      // an object file's GOT relocation, a pointer variable.)
      const auto slot = insn.has_slot ? ctx_.image.slots.find(insn.slot) : ctx_.image.slots.end();
      if (slot != ctx_.image.slots.end()) {
        comment += comment.empty() ? "" : ", ";
        comment += Clean(slot->second);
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

namespace {

// The base for code in [first, last): 0 where the addresses fit six
// digits, else the roundest address below the code (64 KiB, 4 KiB, 256,
// 16 bytes, any) from which six digits reach its end; none when the code
// spans more than six digits address.
std::optional<std::uint64_t> ChooseBase(std::uint64_t first, std::uint64_t last) {
  if (last <= kAddressRoom) return 0;
  for (const std::uint64_t align : {0x10000ull, 0x1000ull, 0x100ull, 0x10ull, 1ull}) {
    const std::uint64_t base = first & ~(align - 1);
    if (last - base <= kAddressRoom) return base;
  }
  return std::nullopt;
}

std::string Hex(std::uint64_t v) { return HexText(v) + "h"; }

// (A runtime has a few such functions; a file with more is not looked at
// past the first 64.)
constexpr std::size_t kMostRoutines = 64;

// The signature starts (sorted) at which the bytes of a function that
// NoteUnwindingRoutines noted match: few, and a quick test, where naming
// every start would cost much.
std::vector<std::uint64_t> UnwindingRoutineStarts(const signatures::Matcher& matcher, const Image& img) {
  std::vector<std::pair<const signatures::LoadedFile*, std::uint32_t>> routines;
  for (const auto& [src, k] : matcher.noted()) {
    const signatures::LoadedFile& file = matcher.sources()[src].file;
    if (signatures::Applies(file, img)) routines.emplace_back(&file, k);
  }
  std::vector<std::uint64_t> out;
  if (routines.empty()) return out;
  for (std::uint64_t a : img.signature_starts) {
    const CodeRegion* r = RegionOf(img.regions, a);
    if (r == nullptr) continue;
    const std::span<const std::uint8_t> code = std::span(r->bytes).subspan(a - r->addr);
    for (const auto& [file, k] : routines) {
      const std::size_t length = file->head(k).length;
      if (length > code.size()) continue;
      std::uint64_t budget = length;
      if (file->MatchLength(k, code.data(), code.size(), budget) == length) {
        out.push_back(a);
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The program's code cut into windows: each begins at code (the first
// byte of a region, or the end of the window before), has the base of its
// first byte rounded down to 64 KiB (0 where its addresses fit six digits
// as they are), and ends where six digits from that base stop reaching,
// pulled back to the last procedure start or region start before that
// when there is one, so that procedures stay whole.
std::vector<ListingWindow> CutWindows(const std::vector<CodeRegion>& regions, const std::vector<Start>& starts) {
  std::vector<ListingWindow> windows;
  std::vector<std::uint64_t> cuts;
  for (const CodeRegion& r : regions) {
    if (!r.bytes.empty()) cuts.push_back(r.addr);
  }
  for (const Start& s : starts) cuts.push_back(s.addr);
  std::sort(cuts.begin(), cuts.end());
  std::size_t r = 0;  // the first region not wholly below `at`
  std::uint64_t at = 0;
  for (;;) {
    while (r < regions.size() && (regions[r].bytes.empty() || regions[r].addr + regions[r].bytes.size() <= at)) ++r;
    if (r == regions.size()) break;
    const std::uint64_t first = std::max(at, regions[r].addr);
    ListingWindow w;
    w.first = first;
    w.base = first & ~0xFFFFull;
    // The end of the code that lies in reach: the last region's end there.
    const std::uint64_t reach = w.base + kAddressRoom < w.base ? ~0ULL : w.base + kAddressRoom;
    std::uint64_t end = first;
    bool cut = false;  // a region runs on past the reach
    for (std::size_t k = r; k < regions.size() && regions[k].addr < reach; ++k) {
      if (regions[k].bytes.empty()) continue;
      const std::uint64_t region_end = regions[k].addr + regions[k].bytes.size();
      end = std::min(region_end, reach);
      cut = region_end > reach;
    }
    if (cut) {
      // More code follows: end at the last cut in reach, when one is past the first byte.
      const auto c = std::upper_bound(cuts.begin(), cuts.end(), reach);
      if (c != cuts.begin() && *std::prev(c) > first) end = *std::prev(c);
    }
    w.end = end;
    // A window whose addresses all fit six digits shows them as they are.
    if (end <= kAddressRoom) w.base = 0;
    windows.push_back(w);
    at = end;
  }
  return windows;
}

}  // namespace

struct Lister::State : Prepared {
  using Prepared::Prepared;
  std::optional<std::uint64_t> base;  // of the range listed, when not windowed
};

Lister::Lister(Image image, const ListingOptions& options, bool windowed)
    : state_(std::make_unique<State>(std::move(image), options)) {
  State& st = *state_;
  Image& img = st.image;
  if (options.start && options.end && *options.start >= *options.end) {
    throw FormatError("the range is empty: --start must be below --end");
  }
  std::sort(img.regions.begin(), img.regions.end(),
            [](const CodeRegion& a, const CodeRegion& b) { return a.addr < b.addr; });
  for (std::size_t i = 1; i < img.regions.size(); ++i) {
    const CodeRegion& p = img.regions[i - 1];
    if (img.regions[i].addr < p.addr + p.bytes.size()) {
      throw FormatError("code regions " + p.name + " and " + img.regions[i].name + " overlap");
    }
  }
  const std::uint64_t lo = windowed ? 0 : options.start.value_or(0);
  const std::uint64_t hi = windowed ? ~0ULL : options.end.value_or(~0ULL);
  // The extent of the code listed: the regions, cut to the range.
  std::uint64_t first = ~0ULL;
  std::uint64_t last = 0;
  for (const CodeRegion& r : img.regions) {
    const std::uint64_t a = std::max(r.addr, lo);
    const std::uint64_t b = std::min(r.addr + r.bytes.size(), hi);
    if (a >= b) continue;
    first = std::min(first, a);
    last = std::max(last, b);
  }
  if (first >= last) {
    if (!windowed && (options.start || options.end)) throw FormatError("no code in the range given");
    throw FormatError("no code to list");
  }
  st.first = first;
  st.last = last;
  if (!windowed) {
    if (options.rebase) {
      if (*options.rebase > first || last - *options.rebase > kAddressRoom) {
        const std::uint64_t lowest = last > kAddressRoom ? last - kAddressRoom : 0;
        std::string advice = lowest <= first ? "; a base from " + Hex(lowest) + " to " + Hex(first) + " does"
                                             : "; no base does, as it spans more than 16 MiB";
        throw FormatError("the code listed spans " + Hex(first) + " to " + Hex(last - 1) +
                          ", which six hexadecimal digits from base " + Hex(*options.rebase) + " do not reach" +
                          advice);
      }
      st.base = *options.rebase;
    } else {
      st.base = ChooseBase(first, last);
      if (!st.base) {
        throw FormatError("the code " + std::string(options.start || options.end ? "of the range " : "") + "spans " +
                          Hex(first) + " to " + Hex(last - 1) + ", " + Hex(last - first) +
                          " bytes, more than the 16 MiB (1000000h bytes) that six hexadecimal digits address; "
                          "choose a part of at most 16 MiB with --start and --end, or list it in windows of "
                          "16 MiB with --window N or --split PREFIX");
      }
    }
  }

  st.threads = options.threads != 0 ? options.threads : DefaultThreads();
  if (options.progress) options.progress->Begin(Progress::Stage::Finding);
  // The code is found in the whole program, whatever the range: a range
  // lists the lines of the whole listing that lie in it.
  DiscoveryResult& found = st.found;
  if (options.signatures) {
    img.signature_starts =
        options.signatures->FindStarts(img, st.threads, &st.signatures_stopped, &img.signature_lengths);
    // The names of those where a routine of the language runtime that
    // landing pads call may match, for discovery, which tells landing pads
    // by them (the procedures are named once more below).
    std::vector<ProcStart> matched;
    for (std::uint64_t a : UnwindingRoutineStarts(*options.signatures, img)) {
      matched.emplace_back();
      matched.back().addr = a;
    }
    for (signatures::Matcher::Naming& n : options.signatures->Name(img, matched, nullptr, st.threads)) {
      img.signature_names.emplace_back(n.addr, std::move(n.name));
    }
  }
  found = Discover(img, st.decoder, st.threads, options.progress);
  // Library functions among the procedures without a name.
  if (options.signatures) {
    const auto& sources = options.signatures->sources();
    st.signature_names.assign(sources.size(), 0);
    for (const auto& src : sources) {
      st.signatures_apply = st.signatures_apply || signatures::Applies(src.file, img);
    }
    bool naming_stopped = false;
    const std::vector<signatures::Matcher::Naming> named =
        options.signatures->Name(img, found.procs, &naming_stopped, st.threads);
    st.signatures_stopped = st.signatures_stopped || naming_stopped;
    std::size_t k = 0;
    for (std::size_t i = 0; i < found.procs.size(); ++i) {
      ProcStart& p = found.procs[i];
      while (k < named.size() && named[k].addr < p.addr) ++k;
      if (k == named.size()) break;
      if (named[k].addr != p.addr || !p.name.empty()) continue;
      p.name = named[k].name;
      p.from_signature = true;
      ++st.signature_names[named[k].source];
    }
  }
  // A code span longer than a unit of work is cut where an instruction
  // starts, so that no unit holds the text of much more than a unit of
  // code, however long a procedure runs.
  // (Where there is no such span, discovery's spans are taken as they are.)
  std::vector<Span>& spans = st.spans;
  if (std::none_of(found.spans.begin(), found.spans.end(),
                   [](const Span& s) { return s.kind == SpanKind::Code && s.end - s.start > kUnitBytes; })) {
    spans.swap(found.spans);
  }
  // (Room for the pieces too: at most one more a unit of code.)
  std::uint64_t code_bytes = 0;
  for (const CodeRegion& r : img.regions) code_bytes += r.bytes.size();
  spans.reserve(found.spans.size() + code_bytes / kUnitBytes + 1);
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
  std::vector<Span>().swap(found.spans);
  st.starts = std::move(found.procs);
  // The reader's procedure list has served discovery; the writer reads
  // discovery's.
  std::vector<ProcStart>().swap(img.procs);
  st.tables = std::move(found.tables);
  for (const JumpTable& t : st.tables) {
    if (t.listed && !t.cases.empty()) st.table_at.emplace(t.addr, &t);
    for (std::size_t i = 0; i < t.cases.size(); ++i) st.cases.push_back({t.cases[i], t.jump, i});
  }
  std::sort(st.cases.begin(), st.cases.end());
  st.cases.erase(std::unique(st.cases.begin(), st.cases.end()), st.cases.end());
  if (options.progress) options.progress->Step("what the operands point at");
  // What the comments and the data lines need to know of all the code.
  st.notes.emplace(img, spans, st.decoder, st.threads);
  if (windowed) st.windows = CutWindows(img.regions, st.starts);
}

Lister::~Lister() = default;

const std::vector<ListingWindow>& Lister::Windows() const { return state_->windows; }

namespace {

struct Part {
  std::uint64_t lo = 0;
  std::uint64_t hi = ~0ULL;
  std::uint64_t base = 0;
  const std::vector<ListingWindow>* windows = nullptr;
  std::size_t window = 0;  // its index in windows
};

ListingSummary WritePart(const Prepared& prep, const Part& part, const ListingSink& sink) {
  const Image& image = prep.image;
  const ListingOptions& options = prep.options;
  Context ctx(prep);
  ctx.lo = part.lo;
  ctx.hi = part.hi;
  ctx.base = part.base;
  ctx.windows = part.windows;
  const std::vector<Span>& spans = prep.spans;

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
      } else if (const std::size_t win = ctx.WindowOf(*image.entry); win != 0) {
        e += HexText(*image.entry) + "h, in window " + std::to_string(win);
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
    if (part.windows) {
      const ListingWindow& win = (*part.windows)[part.window];
      w.Comment("; Window " + std::to_string(part.window + 1) + " of " + std::to_string(part.windows->size()) +
                ": the program's code from " + Hex(win.first) + " to " + Hex(win.end - 1) + " (all of its code: " +
                Hex(prep.first) + " to " + Hex(prep.last - 1) + ")");
    }
    if (ctx.base != 0) {
      w.Comment("; Addresses are relative to base " + HexText(ctx.base) + "h: address " +
                HexText(ctx.base) + "h is 000000");
      // rip-relative operands of 64-bit code are shown relative to the base
      // too where six digits reach them; an absolute address in an operand
      // is shown as it stands.
      if (image.bits != 64) {
        w.Comment("; Memory operands show full addresses, as the instructions hold them");
      } else {
        w.Comment("; rip-relative operands out of reach of the base show the program's own address");
      }
    }
    if (part.windows) {
      w.Comment("; Branches out of the window show the program's own address (0x...), and the window that holds it");
    } else if (options.start || options.end) {
      w.Comment("; Range: " + (options.start ? HexText(*options.start) + "h" : std::string("start")) + " to " +
                (options.end ? HexText(*options.end) + "h" : std::string("end")));
    }
    for (const std::string& n : image.notes) w.Comment("; " + Clean(n));
    if (prep.signatures_apply) {
      // How many names each signature file gave.
      std::string line = "; Names from signatures:";
      std::size_t total = 0;
      const auto& sources = options.signatures->sources();
      for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!signatures::Applies(sources[i].file, image)) continue;
        line += (total++ == 0 ? " " : ", ") + std::to_string(prep.signature_names[i]) + " from " + Clean(sources[i].label);
      }
      w.Comment(std::move(line));
      if (prep.signatures_stopped) w.Comment("; Signature matching stopped at its work bound: some names may be missing");
    }
    w.Comment(";");
  }
  summary.lines += head.counts.lines;
  sink(head.text);

  // The spans that hold lines of the range (one run of them, the spans
  // being sorted); the first and the last are written whole, and their
  // lines outside the range are left out, so the lines are those of the
  // whole listing.
  const std::size_t shown_first = static_cast<std::size_t>(
      std::partition_point(spans.begin(), spans.end(), [&](const Span& s) { return s.end <= ctx.lo; }) -
      spans.begin());
  const std::size_t shown_last = static_cast<std::size_t>(
      std::partition_point(spans.begin() + static_cast<std::ptrdiff_t>(shown_first), spans.end(),
                           [&](const Span& s) { return s.start < ctx.hi; }) -
      spans.begin());
  const auto units = Units(shown_last - shown_first, [&](std::size_t k) {
    return spans[shown_first + k].end - spans[shown_first + k].start;
  });
  OrderedText ordered(sink);
  Kept<std::string> buffers([] {
    std::string s;
    s.reserve(kHeldText + 4096);
    return s;
  });
  Kept<std::unique_ptr<FormatCache>> caches([] { return std::make_unique<FormatCache>(); });
  Progress* progress = options.progress;
  if (progress) progress->Begin(Progress::Stage::Writing, "", units.size());
  InOrder(
      units.size(), prep.threads,
      [&](std::size_t u) {
        UnitText out;
        out.text = buffers.Take();
        out.cache = caches.Take();
        out.ordered = &ordered;
        out.unit = u;
        LineWriter w(ctx, out);
        for (std::size_t k = shown_first + units[u].first; k < shown_first + units[u].second; ++k) {
          const Span& s = spans[k];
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
          } else if (part.windows) {
            // A window shows the data it holds from its first byte to its
            // last, so that a run of bytes that goes on into the next
            // window is seen in both.
            w.Data(*r, std::max(s.start, ctx.lo), std::min(s.end, ctx.hi));
          } else {
            w.Data(*r, s.start, s.end);
          }
        }
        return out;
      },
      [&](std::size_t u, UnitText out) {
        summary.lines += out.counts.lines;
        summary.instructions += out.counts.instructions;
        summary.procedures += out.counts.procedures;
        summary.calls += out.counts.calls;
        sink(out.text);
        out.text.clear();
        buffers.Give(std::move(out.text));
        caches.Give(std::move(out.cache));
        ordered.Done(u);
        if (progress) progress->Advance();
      },
      [&] { ordered.Abandon(); });
  if (options.ctrlz) sink("\x1A");
  return summary;
}

}  // namespace

ListingSummary Lister::Write(const ListingSink& sink) const {
  const State& st = *state_;
  if (!st.base) throw FormatError("the program is listed window by window");
  Part part;
  part.lo = st.options.start.value_or(0);
  part.hi = st.options.end.value_or(~0ULL);
  part.base = *st.base;
  return WritePart(st, part, sink);
}

ListingSummary Lister::WriteWindow(std::size_t index, const ListingSink& sink) const {
  const State& st = *state_;
  if (index >= st.windows.size()) throw FormatError("no window " + std::to_string(index + 1));
  Part part;
  part.lo = st.windows[index].first;
  part.hi = st.windows[index].end;
  part.base = st.windows[index].base;
  part.windows = &st.windows;
  part.window = index;
  return WritePart(st, part, sink);
}

void NoteUnwindingRoutines(signatures::Matcher& matcher) {
  matcher.NoteNamed([](std::string_view name) { return NamesUnwindingRoutine(name); }, kMostRoutines);
}

ListingSummary WriteListing(Image image, const ListingOptions& options, const ListingSink& sink) {
  const Lister lister(std::move(image), options, false);
  return lister.Write(sink);
}

}  // namespace maker
