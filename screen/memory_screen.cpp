#include "screen/memory_screen.h"

#include "screen/cp437.h"

namespace screen {

MemoryScreen::MemoryScreen(int input_fd) : keys_(input_fd) {}

MemoryScreen::MemoryScreen(std::string keys) : keys_(std::move(keys)) {}

void MemoryScreen::ClearScreen() { grid_.Clear(); }

void MemoryScreen::PlaceCursor(int row, int col) {
  grid_.row = row;
  grid_.col = col;
}

void MemoryScreen::PlaceCursor(int row, int col, bool visible) {
  PlaceCursor(row, col);
  grid_.visible = visible;
}

void MemoryScreen::WriteText(std::string_view s) { grid_.Write(s); }

void MemoryScreen::WriteLine(std::string_view s) {
  grid_.Write(s);
  grid_.NewLine();
}

std::string MemoryScreen::PollKey() { return keys_.NextKey(); }

std::string MemoryScreen::ReadKeyboardLine() {
  // Echoed where it fits; the cursor moves on even past column 80, so that
  // Backspace finds the characters that were not shown.
  return keys_.ReadTypedLine(
      [this](char c) {
        if (unsigned char* cell = grid_.At(grid_.row, grid_.col)) *cell = static_cast<unsigned char>(c);
        ++grid_.col;
      },
      [this] {
        --grid_.col;
        if (unsigned char* cell = grid_.At(grid_.row, grid_.col)) *cell = ' ';
      },
      [] {});
}

std::string MemoryScreen::Row(int r) const {
  const auto& row = grid_.cells[r - 1];
  return std::string(row.begin(), row.end());
}

std::string MemoryScreen::TrimmedRow(int r) const {
  std::string s = Row(r);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string MemoryScreen::Dump() const {
  std::string out;
  out.reserve(kRows * (kCols + 1));
  for (const auto& row : grid_.cells) {
    for (unsigned char c : row) AppendCp437AsUtf8(out, c);
    out += '\n';
  }
  return out;
}

}  // namespace screen
