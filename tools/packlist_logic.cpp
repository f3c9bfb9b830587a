#include "tools/packlist_logic.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "listing/plain_scan.h"

#include "tools/fields.h"

namespace packlist {
namespace {

constexpr std::string_view kXref = "XREF";
constexpr std::string_view kProcMarker = ";PROC{";
constexpr std::string_view kFiller = "db 90";
constexpr std::size_t kHeadWidth = 30;
constexpr int kRunLength = 9;

bool Holds(std::string_view line, std::string_view text) {
  return line.find(text) != std::string_view::npos;
}

}  // namespace

void Packer::WriteLine(std::string_view text) { sink_.WriteLine(text); }

void Packer::ProcessLine(std::string_view line, bool may_hold_marker, bool may_hold_filler) {
  if (in_run_) {
    ProcessRunLine(line, may_hold_filler);
  } else {
    ProcessMainLine(line, may_hold_marker, may_hold_filler);
  }
}

void Packer::ProcessMainLine(std::string_view line, bool may_hold_marker, bool may_hold_filler) {
  // Cross-reference comment: ";" directly followed by the text from the
  // first "XREF" on.
  if (!line.empty() && line.front() == ';') {
    std::size_t p = line.find(kXref);
    if (p != std::string_view::npos && p > 1) {
      changed_.assign(1, ';');
      changed_.append(line.substr(p));
      line = changed_;
    }
  }
  // Procedure marker: a line of its own first, the text behind it dropped.
  // (Cutting at "XREF" only removes text, so the hints stay true.)
  std::size_t p = may_hold_marker ? line.find(kProcMarker) : std::string_view::npos;
  if (p != std::string_view::npos) {
    WriteLine(kProcMarker);
    line = line.substr(0, p);
  }
  if (may_hold_filler && Holds(line, kFiller)) {
    BeginRun(line);
  } else {
    WriteLine(tools::Trimmed(line));
  }
}

void Packer::BeginRun(std::string_view line) {
  in_run_ = true;
  FillCount = 1;
  FillHead.assign(tools::Trimmed(tools::Field(line, 1, kHeadWidth)));
  // A line shorter than 30 characters has an empty operand part.
  FillText.assign(tools::Trimmed(tools::FieldFrom(line, kHeadWidth + 1)));
}

void Packer::ProcessRunLine(std::string_view line, bool may_hold_filler) {
  if (!may_hold_filler || !Holds(line, kFiller)) {
    // The line that ends the run is only trimmed, never cut.
    WriteMerged();
    WriteLine(tools::Trimmed(line));
    return;
  }
  // Only the presence of "db 90" counts; the rest of the line is dropped.
  FillText += ", 90";
  FillHead += "90";
  if (++FillCount == kRunLength) WriteMerged();
}

void Packer::WriteMerged() {
  in_run_ = false;
  sink_.Write(FillHead);
  // A head wider than 30 characters gets no padding.
  if (FillHead.size() < kHeadWidth) {
    static constexpr std::string_view kSpaces = "                              ";
    sink_.Write(kSpaces.substr(0, kHeadWidth - FillHead.size()));
  }
  WriteLine(FillText);
}

void Packer::Finish() {
  if (in_run_) WriteMerged();
}

// A plain block is not split into lines: one pass marks, a bit per byte,
// where a line may need the packer, and only those lines (and the lines of
// a filler run) are packed; the lines between come out exactly as they
// went in, line ends included, and are copied in one piece. A line comes
// out changed only when it ends with a space or with a lone CR, holds a
// procedure marker or a filler text, or begins with ";" and holds "XREF"
// (a comment line without it is only trimmed). The marks:
//   marker - a "{": every ";PROC{" holds one;
//   filler - a "d" with a "9" three bytes on: every "db 90" starts so;
//   needs  - both of those, every "X" (every "XREF" holds one), and every
//            CR after a space or with no LF behind it;
//   crs    - every CR, to find line ends.
// A mark that stands for no such thing costs only the packing of an
// unchanged line, which gives the same bytes.

namespace {

using listing::kCR;
using listing::kLF;

struct MarkWords {
  std::uint64_t needs = 0, marker = 0, filler = 0, crs = 0;
};

void Store(BlockMarks& marks, std::size_t w, const MarkWords& words) {
  marks.needs[w] = words.needs;
  marks.marker[w] = words.marker;
  marks.filler[w] = words.filler;
  marks.crs[w] = words.crs;
}

// Word w of the marks, byte by byte. Of a block of n bytes, t[0, n + 2)
// may be read; a byte further on counts as none.
MarkWords MarkWord(const char* t, std::size_t n, std::size_t w) {
  MarkWords words;
  for (std::size_t k = 0; k < 64; ++k) {
    std::size_t j = w * 64 + k;
    if (j >= n) break;
    char c = t[j];
    char prev = j == 0 ? kLF : t[j - 1];
    char next = t[j + 1];
    char third = j + 3 < n + 2 ? t[j + 3] : '\0';
    bool marker = c == '{';
    bool filler = c == 'd' && third == '9';
    bool needs = marker || filler || c == 'X' || (c == kCR && (prev == ' ' || next != kLF));
    words.needs |= std::uint64_t{needs} << k;
    words.marker |= std::uint64_t{marker} << k;
    words.filler |= std::uint64_t{filler} << k;
    words.crs |= std::uint64_t{c == kCR} << k;
  }
  return words;
}

// The vector forms mark the words [first, last): each compares a byte,
// the byte before it and the bytes 1 and 3 on.
#if defined(__x86_64__)
void MarkSse2(const char* t, std::size_t first, std::size_t last, BlockMarks& marks) {
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i cr = _mm_set1_epi8(kCR);
  const __m128i lf = _mm_set1_epi8(kLF);
  const __m128i brace = _mm_set1_epi8('{');
  const __m128i d = _mm_set1_epi8('d');
  const __m128i nine = _mm_set1_epi8('9');
  const __m128i x = _mm_set1_epi8('X');
  auto bits = [](__m128i m) { return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(m))}; };
  for (std::size_t w = first; w < last; ++w) {
    MarkWords words;
    for (unsigned k = 0; k < 64; k += 16) {
      const char* p = t + w * 64 + k;
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1));
      __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      __m128i third = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3));
      __m128i is_cr = _mm_cmpeq_epi8(v, cr);
      // A CR after a space, or with no LF behind it.
      __m128i end = _mm_andnot_si128(_mm_andnot_si128(_mm_cmpeq_epi8(prev, space), _mm_cmpeq_epi8(next, lf)), is_cr);
      __m128i marker = _mm_cmpeq_epi8(v, brace);
      __m128i filler = _mm_and_si128(_mm_cmpeq_epi8(v, d), _mm_cmpeq_epi8(third, nine));
      __m128i needs = _mm_or_si128(_mm_or_si128(end, marker), _mm_or_si128(filler, _mm_cmpeq_epi8(v, x)));
      words.needs |= bits(needs) << k;
      words.marker |= bits(marker) << k;
      words.filler |= bits(filler) << k;
      words.crs |= bits(is_cr) << k;
    }
    Store(marks, w, words);
  }
}

__attribute__((target("avx2"))) inline std::uint64_t Bits32(__m256i m) {
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(m))};
}

__attribute__((target("avx2"))) void MarkAvx2(const char* t, std::size_t first, std::size_t last,
                                               BlockMarks& marks) {
  const __m256i space = _mm256_set1_epi8(' ');
  const __m256i cr = _mm256_set1_epi8(kCR);
  const __m256i lf = _mm256_set1_epi8(kLF);
  const __m256i brace = _mm256_set1_epi8('{');
  const __m256i d = _mm256_set1_epi8('d');
  const __m256i nine = _mm256_set1_epi8('9');
  const __m256i x = _mm256_set1_epi8('X');
  for (std::size_t w = first; w < last; ++w) {
    MarkWords words;
    for (unsigned k = 0; k < 64; k += 32) {
      const char* p = t + w * 64 + k;
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      __m256i prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1));
      __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
      __m256i third = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3));
      __m256i is_cr = _mm256_cmpeq_epi8(v, cr);
      __m256i end =
          _mm256_andnot_si256(_mm256_andnot_si256(_mm256_cmpeq_epi8(prev, space), _mm256_cmpeq_epi8(next, lf)), is_cr);
      __m256i marker = _mm256_cmpeq_epi8(v, brace);
      __m256i filler = _mm256_and_si256(_mm256_cmpeq_epi8(v, d), _mm256_cmpeq_epi8(third, nine));
      __m256i needs = _mm256_or_si256(_mm256_or_si256(end, marker), _mm256_or_si256(filler, _mm256_cmpeq_epi8(v, x)));
      words.needs |= Bits32(needs) << k;
      words.marker |= Bits32(marker) << k;
      words.filler |= Bits32(filler) << k;
      words.crs |= Bits32(is_cr) << k;
    }
    Store(marks, w, words);
  }
}

__attribute__((target("avx512bw"))) void MarkAvx512(const char* t, std::size_t first, std::size_t last,
                                                     BlockMarks& marks) {
  const __m512i space = _mm512_set1_epi8(' ');
  const __m512i cr = _mm512_set1_epi8(kCR);
  const __m512i lf = _mm512_set1_epi8(kLF);
  const __m512i brace = _mm512_set1_epi8('{');
  const __m512i d = _mm512_set1_epi8('d');
  const __m512i nine = _mm512_set1_epi8('9');
  const __m512i x = _mm512_set1_epi8('X');
  for (std::size_t w = first; w < last; ++w) {
    const char* p = t + w * 64;
    __m512i v = _mm512_loadu_si512(p);
    __m512i prev = _mm512_loadu_si512(p - 1);
    __m512i next = _mm512_loadu_si512(p + 1);
    __m512i third = _mm512_loadu_si512(p + 3);
    MarkWords words;
    words.crs = _mm512_cmpeq_epi8_mask(v, cr);
    std::uint64_t end =
        _mm512_mask_cmpeq_epi8_mask(words.crs, prev, space) | _mm512_mask_cmpneq_epi8_mask(words.crs, next, lf);
    words.marker = _mm512_cmpeq_epi8_mask(v, brace);
    words.filler = _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(v, d), third, nine);
    words.needs = end | words.marker | words.filler | _mm512_cmpeq_epi8_mask(v, x);
    Store(marks, w, words);
  }
}
#endif

// The first set bit at or after `from` in bits of a block of n bytes, or n.
// (Inlined: it runs several times for each line the packer takes.)
[[gnu::always_inline]] inline std::size_t NextBit(const std::vector<std::uint64_t>& bits, std::size_t n,
                                                  std::size_t from) {
  if (from >= n) return n;
  std::size_t w = from >> 6;
  std::uint64_t word = bits[w] & (~std::uint64_t{0} << (from & 63));
  while (word == 0) {
    if (++w == bits.size()) return n;
    word = bits[w];
  }
  return (w << 6) + static_cast<std::size_t>(std::countr_zero(word));
}

// Whether a bit is set in [from, to).
[[gnu::always_inline]] inline bool AnyBit(const std::vector<std::uint64_t>& bits, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  std::size_t w = from >> 6;
  const std::size_t last = (to - 1) >> 6;
  std::uint64_t word = bits[w] & (~std::uint64_t{0} << (from & 63));
  for (; w < last; word = bits[++w]) {
    if (word != 0) return true;
  }
  return (word & (~std::uint64_t{0} >> (63 - ((to - 1) & 63)))) != 0;
}

// Packs the lines of a plain block: the lines with a mark, and each line
// while a filler run is open, go through the packer; the runs of lines
// between are copied.
void PackBlock(const listing::PlainBlock& block, BlockMarks& marks, Packer& packer, Sink& out) {
  const std::string_view text = block.text();
  const char* t = text.data();
  const std::size_t n = text.size();
  MarkBlock(text, BestMarkForm(), marks);
  std::size_t copy_from = 0;  // start of the lines not yet written
  std::size_t pos = 0;        // start of the lines not yet looked at
  while (pos < n) {
    // A plain block has no CR inside a line: the first CR from any byte of
    // a line on ends it.
    std::size_t start = pos;
    std::size_t cr;
    if (packer.in_run()) {
      cr = NextBit(marks.crs, n, start);
    } else {
      std::size_t mark = NextBit(marks.needs, n, pos);
      if (mark >= n) break;
      if (t[mark] == kCR) {
        // The first mark of its line is its CR: the line is only trimmed
        // and gets a CR LF, and goes out with the lines before it.
        std::size_t end = mark;
        while (end > pos && t[end - 1] == ' ') --end;
        out.WriteLine(text.substr(copy_from, end - copy_from));
        pos = copy_from = mark + 1 + (t[mark + 1] == kLF ? 1 : 0);
        continue;
      }
      start = block.LineStartOf(mark);
      cr = NextBit(marks.crs, n, mark);
    }
    if (start > copy_from) out.Write(text.substr(copy_from, start - copy_from));
    packer.ProcessLine(text.substr(start, cr - start), AnyBit(marks.marker, start, cr),
                       AnyBit(marks.filler, start, cr));
    pos = copy_from = cr + 1 + (t[cr + 1] == kLF ? 1 : 0);
  }
  out.Write(text.substr(copy_from));
}

}  // namespace

void MarkBlock(std::string_view block, MarkForm form, BlockMarks& marks) {
  const char* t = block.data();
  const std::size_t n = block.size();
  const std::size_t words = n / 64 + 1;
  for (auto* bits : {&marks.needs, &marks.marker, &marks.filler, &marks.crs}) bits->resize(words);
  // Vector words read from the byte before each to the third behind it:
  // from word 1 to the last whose reads stay within t[0, n].
  const std::size_t first = 1;
  const std::size_t last = n >= 66 ? (n - 66) / 64 + 1 : 0;
  std::size_t w = 0;
#if defined(__x86_64__)
  if (last > first && form != MarkForm::Bytes) {
    Store(marks, 0, MarkWord(t, n, 0));
    if (form == MarkForm::Avx512) {
      MarkAvx512(t, first, last, marks);
    } else if (form == MarkForm::Avx2) {
      MarkAvx2(t, first, last, marks);
    } else {
      MarkSse2(t, first, last, marks);
    }
    w = last;
  }
#else
  (void)form;
  (void)first;
  (void)last;
#endif
  for (; w < words; ++w) Store(marks, w, MarkWord(t, n, w));
}

namespace {

constexpr std::size_t kNone = std::string_view::npos;
// The most file bytes of one piece of a line read in pieces.
constexpr std::size_t kLinePiece = 64 * 1024;

// The first occurrences of a text in a line read in pieces: the first of
// all, and the first at or after a character index that may become known
// only on the way (the first "XREF"; no text searched here can overlap
// one, so none that begins at or after it is found before it).
class PieceFinder {
 public:
  explicit PieceFinder(std::string_view text) : text_(text) {}

  // The next piece, which begins at character `at` of the line; `from` is
  // the index, or kNone while it is not known.
  void Feed(std::string_view piece, std::size_t at, std::size_t from) {
    if (first_from != kNone) return;
    const std::size_t overlap = text_.size() - 1;
    // Occurrences that begin in the last characters before the piece and
    // end in it.
    if (!tail_.empty()) {
      std::string joined = tail_;
      joined.append(piece.substr(0, overlap));
      for (std::size_t k = joined.find(text_); k != kNone && k < tail_.size(); k = joined.find(text_, k + 1)) {
        Record(tail_at_ + k, from);
      }
    }
    std::size_t k = first == kNone ? piece.find(text_) : kNone;
    if (k != kNone) Record(at + k, from);
    if (from != kNone && first_from == kNone) {
      k = piece.find(text_, from > at ? from - at : 0);
      if (k != kNone) Record(at + k, from);
    }
    if (piece.size() >= overlap) {
      tail_.assign(piece.substr(piece.size() - overlap));
      tail_at_ = at + piece.size() - overlap;
    } else {
      tail_.append(piece);
      if (tail_.size() > overlap) tail_.erase(0, tail_.size() - overlap);
      tail_at_ = at + piece.size() - tail_.size();
    }
  }

  std::size_t first = kNone;       // the first occurrence
  std::size_t first_from = kNone;  // the first at or after the index

 private:
  void Record(std::size_t index, std::size_t from) {
    if (first == kNone || index < first) first = index;
    if (from != kNone && index >= from && (first_from == kNone || index < first_from)) first_from = index;
  }

  std::string_view text_;
  std::string tail_;  // the last characters fed, fewer than the text
  std::size_t tail_at_ = 0;
};

// Writes text to a sink with the spaces at its very end left out: spaces
// are held back until a byte that is no space follows them.
class TrimmedWriter {
 public:
  explicit TrimmedWriter(Sink& sink) : sink_(sink) {}
  void Put(std::string_view text) {
    const std::size_t last = text.find_last_not_of(' ');
    if (last == kNone) {
      spaces_ += text.size();
      return;
    }
    static constexpr std::string_view kSpaces = "                                                                ";
    for (; spaces_ > 0; spaces_ -= std::min(spaces_, kSpaces.size())) {
      sink_.Write(kSpaces.substr(0, std::min(spaces_, kSpaces.size())));
    }
    sink_.Write(text.substr(0, last + 1));
    spaces_ = text.size() - last - 1;
  }
  void EndLine() { sink_.Write("\r\n"); }

 private:
  Sink& sink_;
  std::size_t spaces_ = 0;
};

// Writes `prefix` and characters [a, b) of the line at `start`, trimmed,
// and a CR LF; the read position is then `end`, the line's end.
void WriteLinePart(listing::Listing& file, listing::Offset start, listing::Offset end, std::size_t a, std::size_t b,
                   std::string_view prefix, Sink& sink) {
  TrimmedWriter out(sink);
  out.Put(prefix);
  file.SetPos(start);
  for (std::size_t c = 0; c < b;) {
    listing::Listing::Piece piece = file.ReadLinePiece(kLinePiece);
    const std::string_view t = piece.text;
    const std::size_t from = a > c ? std::min(a - c, t.size()) : 0;
    const std::size_t to = std::min(b - c, t.size());
    if (from < to) out.Put(t.substr(from, to - from));
    c += t.size();
    if (piece.last) break;
  }
  out.EndLine();
  file.SetPos(end);
}

// A line that does not fit in one piece: `first_piece` has been read
// from its start `start`. Gives the sink what the packer gives for the
// whole line.
void PackLongLine(listing::Listing& file, listing::Offset start, std::string_view first_piece, Packer& packer,
                  Sink& sink, std::string& whole) {
  listing::Listing::Piece piece{first_piece, false};
  if (!file.seekable()) {  // a stream cannot be read twice
    whole.assign(piece.text);
    while (!piece.last) {
      piece = file.ReadLinePiece(kLinePiece);
      whole.append(piece.text);
    }
    packer.ProcessLine(whole);
    return;
  }
  // First what the packer would do with it: its first character, where
  // its first "XREF" is, and its markers and filler texts.
  int first_char = -1;
  PieceFinder xref(kXref), marker(kProcMarker), filler(kFiller);
  std::size_t n = 0;  // characters so far
  for (;;) {
    if (first_char < 0 && !piece.text.empty()) first_char = static_cast<unsigned char>(piece.text.front());
    xref.Feed(piece.text, n, kNone);
    marker.Feed(piece.text, n, xref.first);
    filler.Feed(piece.text, n, xref.first);
    n += piece.text.size();
    if (piece.last) break;
    piece = file.ReadLinePiece(kLinePiece);
  }
  const listing::Offset end = file.GetPos();
  if (packer.in_run()) {
    if (filler.first != kNone) {
      packer.ProcessLine(kFiller);  // of a run line only the filler text counts
      return;
    }
    packer.EndRun();
    WriteLinePart(file, start, end, 0, n, "", sink);  // a line that ends a run is only trimmed
    return;
  }
  // A comment line from its first "XREF" on (behind the ";"), cut at the
  // first marker in what is left; no marker or filler text overlaps the
  // ";" or the "XREF", so those in the line at or after it are the ones.
  const bool cut = first_char == ';' && xref.first != kNone && xref.first > 1;
  const std::size_t q = cut ? marker.first_from : marker.first;
  const std::size_t f = cut ? filler.first_from : filler.first;
  if (f != kNone && f < q) {
    // It begins a filler run, whose merged line keeps its operand text.
    file.SetPos(start);
    packer.ProcessLine(file.ReadLineView());
    return;
  }
  if (q != kNone) sink.WriteLine(kProcMarker);
  WriteLinePart(file, start, end, cut ? xref.first : 0, q == kNone ? n : q, cut ? ";" : "", sink);
}

}  // namespace

void PackListing(listing::Listing& file, Sink& sink) {
  Packer packer(sink);
  BlockMarks marks;  // reused from block to block
  std::string whole;  // a long line read from a stream
  // The first read has no end test before it; the end test is whether a
  // further read would find any byte (a 0x1A ends the listing here). A
  // plain block's lines all have bytes behind them, so the end test is
  // false after each.
  do {
    listing::PlainBlock block = file.PlainLines();
    if (block.empty()) {
      const listing::Offset start = file.GetPos();
      listing::Listing::Piece piece = file.ReadLinePiece(kLinePiece);
      if (piece.last) {
        packer.ProcessLine(piece.text);
      } else {
        PackLongLine(file, start, piece.text, packer, sink, whole);
      }
      continue;
    }
    PackBlock(block, marks, packer, sink);
    file.Advance(block.size());
  } while (!file.ListingAtEnd());
  packer.Finish();
}

}  // namespace packlist
