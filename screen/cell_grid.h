// The 25 x 80 cells and the cursor that both screens keep: the in-memory
// screen as its whole state, the terminal as the copy it redraws from.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "screen/screen.h"

namespace screen {

struct CellGrid {
  std::array<std::array<unsigned char, kCols>, kRows> cells{};
  int row = 1;
  int col = 1;
  bool visible = false;  // the cursor, as the program wants it

  CellGrid() { Clear(); }

  // Every cell blank, the cursor at row 1, column 1.
  void Clear() {
    for (auto& r : cells) r.fill(' ');
    row = 1;
    col = 1;
  }

  // The cells from the cursor to the right, never past column 80 and only
  // on rows 1 to 25: the cursor follows the text but stops behind column
  // 80. Returns the number of cells written from (row, col as it was).
  std::size_t Write(std::string_view s) {
    if (col > kCols) return 0;
    std::size_t n = std::min(s.size(), static_cast<std::size_t>(kCols + 1 - col));
    bool on_screen = row >= 1 && row <= kRows && col >= 1;
    if (n > 0 && on_screen) std::memcpy(&cells[row - 1][col - 1], s.data(), n);
    col += static_cast<int>(n);
    return on_screen ? n : 0;
  }

  // To column 1 of the next row.
  void NewLine() {
    ++row;
    col = 1;
  }

  // The cell at (r, c), 1-based, when it is on the screen.
  unsigned char* At(int r, int c) {
    if (r < 1 || r > kRows || c < 1 || c > kCols) return nullptr;
    return &cells[r - 1][c - 1];
  }
};

}  // namespace screen
