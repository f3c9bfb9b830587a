#include "screen/frame_painter.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace screen {
namespace {

// Unchanged cells between two changed runs of a row shorter than this are
// written again rather than moved over: a cursor placement is about as
// many bytes.
constexpr std::size_t kGap = 6;
// Unchanged cells as short as this are written again to move the cursor
// forward on its row, instead of a placement.
constexpr int kStepOver = 4;

using Word = std::uint64_t;
constexpr std::size_t kWord = sizeof(Word);
constexpr Word kBlanks = 0x2020202020202020ULL;

Word Load(const unsigned char* p) {
  Word w;
  std::memcpy(&w, p, kWord);
  return w;
}

// The first of the differing bytes of two words, counted in memory order.
std::size_t FirstByte(Word x) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(x)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(x)) / 8;
  }
}
// The number of bytes after the last differing one.
std::size_t LastByte(Word x) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countl_zero(x)) / 8;
  } else {
    return static_cast<std::size_t>(std::countr_zero(x)) / 8;
  }
}

// The index of the first byte where a and b differ, n when none does.
std::size_t FirstDiff(const unsigned char* a, const unsigned char* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + kWord <= n; i += kWord) {
    if (const Word x = Load(a + i) ^ Load(b + i); x != 0) return i + FirstByte(x);
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return i;
  }
  return n;
}

// The least e in [lo, hi] such that a and b are equal from e to hi.
std::size_t EqualFrom(const unsigned char* a, const unsigned char* b, std::size_t lo, std::size_t hi) {
  std::size_t e = hi;
  for (; e >= lo + kWord; e -= kWord) {
    if (const Word x = Load(a + e - kWord) ^ Load(b + e - kWord); x != 0) return e - LastByte(x);
  }
  for (; e > lo; --e) {
    if (a[e - 1] != b[e - 1]) return e;
  }
  return lo;
}

// The least e in [lo, hi] such that a is blank from e to hi.
std::size_t BlankFrom(const unsigned char* a, std::size_t lo, std::size_t hi) {
  std::size_t e = hi;
  for (; e >= lo + kWord; e -= kWord) {
    if (const Word x = Load(a + e - kWord) ^ kBlanks; x != 0) return e - LastByte(x);
  }
  for (; e > lo; --e) {
    if (a[e - 1] != ' ') return e;
  }
  return lo;
}

}  // namespace

FramePainter::FramePainter(PaintCaps caps, const std::array<std::string, 256>& glyphs)
    : caps_(std::move(caps)), glyphs_(glyphs) {
  for (int b = 0; b < 256; ++b) {
    ascii_[static_cast<std::size_t>(b)] = glyphs_[static_cast<std::size_t>(b)].size() == 1 &&
                                          static_cast<unsigned char>(glyphs_[static_cast<std::size_t>(b)][0]) == b;
  }
}

void FramePainter::Paint(Size size, const std::function<std::string_view(int)>& row_of, int cursor_row,
                         int cursor_col, std::string& out) {
  if (size.rows < 1 || size.cols < 1) return;
  const auto cols = static_cast<std::size_t>(size.cols);
  if (size != size_) {
    size_ = size;
    shown_.assign(static_cast<std::size_t>(size.rows) * cols, ' ');
    known_ = false;
  }
  if (!known_) {
    std::fill(shown_.begin(), shown_.end(), ' ');
    if (!caps_.erase_all.empty()) {
      out += caps_.erase_all;
      row_ = 0;
      col_ = 0;
    } else {
      // No way to clear the screen at once: each row is cleared.
      row_ = -1;
      col_ = -1;
      for (int r = 0; r < size.rows; ++r) {
        MoveTo(r, 0, out);
        if (!caps_.erase_line_end.empty()) {
          out += caps_.erase_line_end;
        } else {
          const bool last = r == size.rows - 1 && !caps_.last_cell_written;
          out.append(last ? cols - 1 : cols, ' ');
          row_ = -1;
          col_ = -1;
        }
      }
    }
    known_ = true;
  }
  for (int r = 0; r < size.rows; ++r) {
    const std::string_view want = row_of(r);
    unsigned char* have = &shown_[static_cast<std::size_t>(r) * cols];
    PaintRow(r, want, have, r == size.rows - 1, out);
  }
  MoveTo(std::clamp(cursor_row, 0, size.rows - 1), std::clamp(cursor_col, 0, size.cols - 1), out);
}

void FramePainter::PaintRow(int r, std::string_view want_text, unsigned char* have, bool last_row, std::string& out) {
  const auto* want = reinterpret_cast<const unsigned char*>(want_text.data());
  const auto n = static_cast<std::size_t>(size_.cols);
  const std::size_t lim = last_row && !caps_.last_cell_written ? n - 1 : n;
  if (lim < n && want[lim] != have[lim]) PaintLastCell(r, want, have, out);
  const std::size_t first = FirstDiff(want, have, lim);
  if (first == lim) return;
  std::size_t end = EqualFrom(want, have, first, lim);
  bool clear_tail = false;
  if (!caps_.erase_line_end.empty()) {
    // Where the cells to change reach into the row's blank tail, the tail
    // is cleared instead of written.
    const std::size_t blank = BlankFrom(want, first, n);
    if (end > blank) {
      clear_tail = true;
      end = blank;
    }
  }
  std::size_t k = first;
  while (k < end) {
    // A run from k: changed cells, with gaps of fewer than kGap unchanged ones.
    std::size_t last = k + 1;
    std::size_t same = 0;
    for (std::size_t j = k + 1; j < end; ++j) {
      if (want[j] != have[j]) {
        last = j + 1;
        same = 0;
      } else if (++same >= kGap) {
        break;
      }
    }
    MoveTo(r, static_cast<int>(k), out);
    for (std::size_t j = k; j < last; ++j) PutGlyph(want[j], out);
    std::memcpy(have + k, want + k, last - k);
    if (last == n) {
      // After the last column the cursor waits to wrap, or has wrapped:
      // the next placement is absolute.
      row_ = -1;
      col_ = -1;
    } else {
      col_ = static_cast<int>(last);
    }
    k = last + FirstDiff(want + last, have + last, end - last);
  }
  if (clear_tail) {
    MoveTo(r, static_cast<int>(end), out);
    out += caps_.erase_line_end;
    std::memset(have + end, ' ', n - end);
  }
}

void FramePainter::PutGlyph(unsigned char b, std::string& out) const {
  if (ascii_[b]) {
    out += static_cast<char>(b);
  } else {
    out += glyphs_[b];
  }
}

void FramePainter::PaintLastCell(int r, const unsigned char* want, unsigned char* have, std::string& out) {
  const auto n = static_cast<std::size_t>(size_.cols);
  if (!caps_.margins_off.empty() && !caps_.margins_on.empty()) {
    MoveTo(r, static_cast<int>(n - 1), out);
    out += caps_.margins_off;
    PutGlyph(want[n - 1], out);
    out += caps_.margins_on;
  } else if (n >= 2 && ((!caps_.insert_on.empty() && !caps_.insert_off.empty()) || !caps_.insert_blank.empty())) {
    // The cell goes in one column to the left, and the wanted cell before
    // it is inserted there, which pushes it into the last column.
    MoveTo(r, static_cast<int>(n - 2), out);
    PutGlyph(want[n - 1], out);
    row_ = -1;
    MoveTo(r, static_cast<int>(n - 2), out);
    if (!caps_.insert_on.empty() && !caps_.insert_off.empty()) {
      out += caps_.insert_on;
      PutGlyph(want[n - 2], out);
      out += caps_.insert_off;
    } else {
      out += caps_.insert_blank;
      PutGlyph(want[n - 2], out);
    }
    have[n - 2] = want[n - 2];
  } else {
    return;  // left as it is
  }
  have[n - 1] = want[n - 1];
  row_ = -1;
  col_ = -1;
}

void FramePainter::MoveTo(int r, int c, std::string& out) {
  if (row_ == r && col_ == c) return;
  if (row_ == r && col_ >= 0) {
    const unsigned char* have = &shown_[static_cast<std::size_t>(r) * static_cast<std::size_t>(size_.cols)];
    if (c == 0 && !caps_.to_line_start.empty()) {
      out += caps_.to_line_start;
    } else if (c > col_ && c - col_ <= kStepOver &&
               std::all_of(have + col_, have + c, [this](unsigned char b) { return ascii_[b]; })) {
      out.append(reinterpret_cast<const char*>(have + col_), static_cast<std::size_t>(c - col_));
    } else if (caps_.move_to_column) {
      out += caps_.move_to_column(c);
    } else {
      out += caps_.move_to(r, c);
    }
  } else {
    out += caps_.move_to(r, c);
  }
  row_ = r;
  col_ = c;
}

}  // namespace screen
