// The in-memory screen: a 25 x 80 grid of code page 437 bytes, with keys
// taken byte by byte from a file descriptor (standard input in scripted
// use) or from a string (tests).
//
// Keys: each byte is one ordinary key, except a zero byte, which together
// with the byte after it is one extended key. When the input is used up,
// PollKey raises InputEnded, so the program ends normally wherever it was
// waiting for a key.
#pragma once

#include <string>
#include <string_view>

#include "screen/byte_keys.h"
#include "screen/cell_grid.h"
#include "screen/screen.h"

namespace screen {

class MemoryScreen : public Screen {
 public:
  // Keys from a file descriptor, read as needed.
  explicit MemoryScreen(int input_fd);
  // Keys from a fixed text.
  explicit MemoryScreen(std::string keys);

  void ClearScreen() override;
  void PlaceCursor(int row, int col) override;
  void PlaceCursor(int row, int col, bool visible) override;
  void WriteText(std::string_view s) override;
  void WriteLine(std::string_view s) override;
  std::string ReadKeyboardLine() override;
  std::string PollKey() override;

  // Row r (1 to 25): its 80 cells as CP437 bytes.
  std::string Row(int r) const;
  // Row r with trailing blanks removed, handy in tests.
  std::string TrimmedRow(int r) const;
  // The whole screen as text: 25 lines, each the 80 cells in UTF-8 and LF.
  std::string Dump() const;

  int cursor_row() const { return grid_.row; }
  int cursor_col() const { return grid_.col; }
  bool cursor_visible() const { return grid_.visible; }

 private:
  CellGrid grid_;
  ByteKeys keys_;
};

}  // namespace screen
