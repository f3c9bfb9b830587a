#include "screen/memory_screen.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "screen/cp437.h"

namespace screen {

MemoryScreen::MemoryScreen(int input_fd) : fd_(input_fd) { ClearScreen(); }

MemoryScreen::MemoryScreen(std::string keys) : input_(std::move(keys)) { ClearScreen(); }

void MemoryScreen::ClearScreen() {
  for (auto& row : cells_) row.fill(' ');
  row_ = 1;
  col_ = 1;
}

void MemoryScreen::PlaceCursor(int row, int col) {
  row_ = row;
  col_ = col;
}

void MemoryScreen::PlaceCursor(int row, int col, bool visible) {
  PlaceCursor(row, col);
  visible_ = visible;
}

void MemoryScreen::PutCell(unsigned char c) {
  // Writes never go past column 80 nor below row 25: nothing wraps.
  if (row_ >= 1 && row_ <= kRows && col_ >= 1 && col_ <= kCols) {
    cells_[row_ - 1][col_ - 1] = static_cast<char>(c);
  }
  ++col_;
}

void MemoryScreen::WriteText(std::string_view s) {
  // The cells from the cursor to column 80 at most; the cursor follows the
  // text but stops behind column 80.
  if (col_ > kCols) return;
  std::size_t room = static_cast<std::size_t>(kCols + 1 - col_);
  std::size_t n = std::min(s.size(), room);
  if (n > 0 && row_ >= 1 && row_ <= kRows && col_ >= 1) std::memcpy(&cells_[row_ - 1][col_ - 1], s.data(), n);
  col_ += static_cast<int>(n);
}

void MemoryScreen::WriteLine(std::string_view s) {
  WriteText(s);
  ++row_;
  col_ = 1;
}

int MemoryScreen::NextByte() {
  if (input_ended_) return -1;
  if (input_pos_ < input_.size()) return static_cast<unsigned char>(input_[input_pos_++]);
  if (fd_ < 0) {
    input_ended_ = true;
    return -1;
  }
  char chunk[4096];
  ssize_t r;
  do {
    r = ::read(fd_, chunk, sizeof chunk);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) {
    input_ended_ = true;
    return -1;
  }
  input_.assign(chunk, static_cast<std::size_t>(r));
  input_pos_ = 0;
  return static_cast<unsigned char>(input_[input_pos_++]);
}

std::string MemoryScreen::PollKey() {
  int b = NextByte();
  if (b < 0) throw InputEnded();
  if (b != 0) return std::string(1, static_cast<char>(b));
  int scan = NextByte();
  if (scan < 0) throw InputEnded();
  return key::Extended(static_cast<unsigned char>(scan));
}

std::string MemoryScreen::ReadKeyboardLine() {
  std::string typed;
  for (;;) {
    int b = NextByte();
    if (b < 0 || b == 13 || b == 10) break;
    if (b == 0) {  // an extended key has no place in a typed line
      NextByte();
      continue;
    }
    if (b == 8 || b == 127) {
      if (!typed.empty()) {
        typed.pop_back();
        --col_;
        if (row_ >= 1 && row_ <= kRows && col_ >= 1 && col_ <= kCols) cells_[row_ - 1][col_ - 1] = ' ';
      }
      continue;
    }
    typed += static_cast<char>(b);
    PutCell(static_cast<unsigned char>(b));
  }
  return typed;
}

std::string MemoryScreen::Row(int r) const {
  return std::string(cells_[r - 1].data(), kCols);
}

std::string MemoryScreen::TrimmedRow(int r) const {
  std::string s = Row(r);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string MemoryScreen::Dump() const {
  std::string out;
  out.reserve(kRows * (kCols + 1));
  for (const auto& row : cells_) {
    for (char c : row) AppendCp437AsUtf8(out, static_cast<unsigned char>(c));
    out += '\n';
  }
  return out;
}

}  // namespace screen
