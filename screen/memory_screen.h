// The in-memory screen: a grid of code page 437 bytes (25 x 80 unless
// given another size), with keys taken byte by byte from a file descriptor
// (standard input in scripted use) or from a string (tests).
//
// Keys: each byte is one ordinary key, except a zero byte, which together
// with the byte after it is one extended key. When the input is used up,
// PollKey raises InputEnded, so the program ends normally wherever it was
// waiting for a key.
#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "screen/byte_keys.h"
#include "screen/cell_grid.h"
#include "screen/screen.h"

namespace screen {

class MemoryScreen : public Screen {
 public:
  // Keys from a file descriptor, read as needed.
  explicit MemoryScreen(int input_fd, Size size = {});
  // Keys from a fixed text.
  explicit MemoryScreen(std::string keys, Size size = {});

  Size GetSize() const override { return grid_.size(); }
  void SetMinimumSize(Size minimum) override;
  bool GridShown() const override { return !TooSmall(actual_, minimum_); }
  void ClearScreen() override;
  void PlaceCursor(int row, int col) override;
  void PlaceCursor(int row, int col, bool visible) override;
  void WriteText(std::string_view s) override;
  void WriteLine(std::string_view s) override;
  std::string ReadKeyboardLine() override;
  std::string PollKey() override;

  // As a terminal that changes its size: once `taken` bytes of the keys
  // have been taken, the screen has the new size before the next key is
  // read (PollKey then returns "", as the terminal does after a resize).
  // Resizes are given in the order of their `taken`.
  void ResizeAt(std::size_t taken, Size size);

  // Row r (1 to the last row): its cells as CP437 bytes.
  std::string Row(int r) const;
  // Row r with trailing blanks removed, handy in tests.
  std::string TrimmedRow(int r) const;
  // The whole screen as text: one line per row, each its cells in UTF-8
  // and LF. A screen smaller than the minimum shows what a terminal of its
  // size shows.
  std::string Dump() const;

  int cursor_row() const { return grid_.row; }
  int cursor_col() const { return grid_.col; }
  bool cursor_visible() const { return grid_.visible; }

 private:
  // Applies the resizes that are due; true when one changed the grid.
  bool ApplyResizes();

  Size actual_;
  Size minimum_{1, 1};
  CellGrid grid_;
  ByteKeys keys_;
  struct Resize {
    std::size_t taken;
    Size size;
  };
  std::deque<Resize> resizes_;
};

}  // namespace screen
