// The bytes that take a terminal from the cells it shows to the cells
// wanted: a frame. The painter keeps what the terminal shows (as it painted
// it) and sends only the rows that differ, in each only the runs of cells
// that differ, and clears a row's blank tail with one sequence; the cursor
// ends where it is asked to be.
//
// Each frame compares cells, one byte each, a machine word at a time, so
// that a wide page costs little for its blank cells: the terminal library's
// own update looks at every cell of a changed row several times over (and
// hashes every changed row whole), which made most of the cost of a page of
// a large terminal.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "screen/screen.h"

namespace screen {

// What the painter sends, from the terminal's description. Rows and
// columns are 0-based here.
struct PaintCaps {
  std::function<std::string(int row, int col)> move_to;   // absolute cursor placement
  std::function<std::string(int col)> move_to_column;     // on the same row; may be empty
  std::string to_line_start;                             // to column 0; may be empty
  std::string erase_line_end;                        // may be empty (blanks are written)
  std::string erase_all;                                // every cell blank, cursor home
  // Writing the last column of the last row leaves the screen as it is
  // (no automatic margins, or the margin waits for the next character).
  // Where it would scroll, that cell is written with the margins switched
  // off for it, or else written one column to the left and pushed into
  // place by inserting the cell before it; where the terminal can do
  // neither, it is never written.
  bool last_cell_written = true;
  std::string margins_off;   // with margins_on; may be empty
  std::string margins_on;
  std::string insert_on;     // with insert_off; may be empty
  std::string insert_off;
  std::string insert_blank;  // one blank at the cursor; may be empty
};

class FramePainter {
 public:
  // glyphs: the bytes that show each cell byte in one column.
  FramePainter(PaintCaps caps, const std::array<std::string, 256>& glyphs);

  // The terminal's cells are no longer known (a new size, something else
  // wrote over them, the screen was given back): the next frame clears the
  // screen first and paints every non-blank cell.
  void Forget() { known_ = false; }

  // Appends to out the frame that shows rows 0 to size.rows - 1, row_of(r)
  // giving row r's cells (size.cols bytes), and leaves the cursor at
  // (cursor_row, cursor_col).
  void Paint(Size size, const std::function<std::string_view(int)>& row_of, int cursor_row, int cursor_col,
             std::string& out);

 private:
  void PaintRow(int r, std::string_view want, unsigned char* have, bool last_row, std::string& out);
  void MoveTo(int r, int c, std::string& out);
  // The last cell of the last row, where writing it would scroll.
  void PaintLastCell(int r, const unsigned char* want, unsigned char* have, std::string& out);
  void PutGlyph(unsigned char b, std::string& out) const;

  PaintCaps caps_;
  std::array<std::string, 256> glyphs_;
  std::array<bool, 256> ascii_{};  // the glyph is the byte itself
  Size size_{0, 0};
  std::vector<unsigned char> shown_;  // row after row
  bool known_ = false;
  int row_ = -1;  // where the cursor is; -1 when not known
  int col_ = -1;
};

}  // namespace screen
