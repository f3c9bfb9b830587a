// The cells and the cursor that both screens keep: the in-memory screen as
// its whole state, the terminal as the copy it redraws from. Also what
// both show when the terminal is smaller than the program can use.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "screen/screen.h"

namespace screen {

struct CellGrid {
  int rows = kRows;
  int cols = kCols;
  std::vector<unsigned char> cells;  // row after row
  int row = 1;
  int col = 1;
  bool visible = false;  // the cursor, as the program wants it

  explicit CellGrid(Size size = {}) { Resize(size); }

  Size size() const { return {rows, cols}; }

  // A grid of the new size, every cell blank, the cursor where it was.
  void Resize(Size size) {
    rows = size.rows;
    cols = size.cols;
    cells.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), ' ');
  }

  // Every cell blank, the cursor at row 1, column 1.
  void Clear() {
    std::fill(cells.begin(), cells.end(), ' ');
    row = 1;
    col = 1;
  }

  // The cells from the cursor to the right, never past the last column and
  // only on the grid's rows: the cursor follows the text but stops behind
  // the last column. Returns the number of cells written from (row, col as
  // it was).
  std::size_t Write(std::string_view s) {
    if (col > cols) return 0;
    std::size_t n = std::min(s.size(), static_cast<std::size_t>(cols + 1 - col));
    bool on_screen = row >= 1 && row <= rows && col >= 1;
    if (n > 0 && on_screen) std::memcpy(At(row, col), s.data(), n);
    col += static_cast<int>(n);
    return on_screen ? n : 0;
  }

  // To column 1 of the next row.
  void NewLine() {
    ++row;
    col = 1;
  }

  // The cell at (r, c), 1-based, when it is on the grid.
  unsigned char* At(int r, int c) {
    if (r < 1 || r > rows || c < 1 || c > cols) return nullptr;
    return &cells[static_cast<std::size_t>(r - 1) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c - 1)];
  }
  const unsigned char* At(int r, int c) const { return const_cast<CellGrid*>(this)->At(r, c); }

  // Row r (1 to rows) as its bytes.
  std::string_view Row(int r) const {
    return {reinterpret_cast<const char*>(At(r, 1)), static_cast<std::size_t>(cols)};
  }
};

// The size of the grid the program draws on in a terminal of `actual`
// size: the actual one, at most kMaxSide a side, and never below the
// minimum (the program then draws unseen).
inline Size GridSize(Size actual, Size minimum) {
  return {std::clamp(actual.rows, minimum.rows, std::max(minimum.rows, kMaxSide)),
          std::clamp(actual.cols, minimum.cols, std::max(minimum.cols, kMaxSide))};
}

inline bool TooSmall(Size actual, Size minimum) {
  return actual.rows < minimum.rows || actual.cols < minimum.cols;
}

// What a terminal too small for the program shows, from row 1 on: the
// message wrapped to the terminal's width (a word longer than the width
// broken over rows), in a shorter form where the rows do not hold it.
std::vector<std::string> TooSmallLines(Size actual, Size minimum);

}  // namespace screen
