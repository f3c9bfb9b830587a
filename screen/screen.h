// The text screen and keyboard that the viewers draw on and read from:
// a grid of code page 437 cells (25 x 80 unless the terminal or the
// scripted size says otherwise) and a keyboard that reports ordinary keys
// as their code and extended keys as a zero byte followed by the scan code.
//
// Two backends implement it: the terminal (ncursesw) and an in-memory grid
// fed by standard input (scripted use and tests).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace screen {

// The classic screen, and the size of the in-memory one unless told
// otherwise.
inline constexpr int kRows = 25;
inline constexpr int kCols = 80;
// No side of a screen is longer: a terminal that reports more is used in
// its top-left 1000 x 1000 cells.
inline constexpr int kMaxSide = 1000;

// A screen size in rows and columns.
struct Size {
  int rows = kRows;
  int cols = kCols;
  friend bool operator==(Size, Size) = default;
};

// "ROWSxCOLUMNS" (as "24x80"), each 1 to kMaxSide; nothing for any other
// text.
std::optional<Size> ParseSize(std::string_view text);

// Key codes the viewers test.
namespace key {
inline constexpr char kCtrlF = 6;
inline constexpr char kCtrlG = 7;
inline constexpr char kBackspace = 8;
inline constexpr char kEnter = 13;
inline constexpr char kCtrlS = 19;
inline constexpr char kEsc = 27;
// Scan codes of extended keys (the byte after the zero byte).
inline constexpr unsigned char kF3 = 0x3D;
inline constexpr unsigned char kF6 = 0x40;
inline constexpr unsigned char kUp = 0x48;
inline constexpr unsigned char kPgUp = 0x49;
inline constexpr unsigned char kLeft = 0x4B;
inline constexpr unsigned char kRight = 0x4D;
inline constexpr unsigned char kDown = 0x50;
inline constexpr unsigned char kPgDn = 0x51;
inline constexpr unsigned char kShiftF2 = 0x55;
inline constexpr unsigned char kCtrlF2 = 0x5F;
inline constexpr unsigned char kAltF2 = 0x69;
inline constexpr unsigned char kCtrlLeft = 0x73;
inline constexpr unsigned char kCtrlRight = 0x74;
inline constexpr unsigned char kCtrlHome = 0x77;

// The two-character key text of an extended key.
inline std::string Extended(unsigned char scan) {
  return std::string{'\0', static_cast<char>(scan)};
}
}  // namespace key

// Raised by a backend when the keyboard input is used up (scripted use):
// the program then ends normally, wherever it was waiting for a key.
struct InputEnded : std::exception {
  const char* what() const noexcept override { return "keyboard input ended"; }
};

// Raised by the terminal backend when the user interrupts the program
// (SIGINT, SIGTERM, SIGHUP); the program ends with the terminal restored.
struct Interrupted : std::exception {
  explicit Interrupted(int sig) : signal(sig) {}
  const char* what() const noexcept override { return "interrupted"; }
  int signal;
};

class Screen {
 public:
  virtual ~Screen() = default;

  // The grid the program draws on: rows 1 to rows, columns 1 to cols.
  // Never smaller than the minimum size, never larger than kMaxSide.
  virtual Size GetSize() const = 0;
  // The least size the program can work in. A terminal smaller than that
  // shows a line saying so instead of the grid (which keeps this size, so
  // that what the program writes goes into it unseen), and its keys other
  // than Esc are ignored until it grows again.
  virtual void SetMinimumSize(Size minimum) = 0;
  // Whether the grid is on view: false while the terminal is smaller than
  // the minimum, when there is nothing to draw for (and the resize handler
  // runs once the terminal has grown enough).
  virtual bool GridShown() const = 0;
  // Called from PollKey and ReadKeyboardLine after the grid has taken a
  // new size, or has come into view or gone out of it (every cell blank
  // in each case), so that the program draws it again. An entry of
  // ReadKeyboardLine shows its typed text again after the call.
  void SetResizeHandler(std::function<void()> handler) { on_resize_ = std::move(handler); }

  // Every cell blank, cursor at row 1, column 1.
  virtual void ClearScreen() = 0;
  // The next write starts at (row, col), both 1-based. The form with the
  // flag also shows (true) or hides (false) the cursor from then on.
  virtual void PlaceCursor(int row, int col) = 0;
  virtual void PlaceCursor(int row, int col, bool visible) = 0;
  // Fills cells from the cursor to the right; never past the last column,
  // never wrapping or scrolling. The cursor follows the text.
  virtual void WriteText(std::string_view s) = 0;
  // As WriteText, then the cursor goes to column 1 of the next row.
  virtual void WriteLine(std::string_view s) = 0;
  // Waits for a typed line, echoing it from the cursor; Enter ends it.
  // Returns the text without the Enter.
  virtual std::string ReadKeyboardLine() = 0;
  // Returns at once (or after a short wait for the terminal): "" when no
  // key is waiting, one character for an ordinary key, or a zero byte and
  // the scan code for an extended key.
  virtual std::string PollKey() = 0;

 protected:
  void NotifyResize() const {
    if (on_resize_) on_resize_();
  }

 private:
  std::function<void()> on_resize_;
};

}  // namespace screen
