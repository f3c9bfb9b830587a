// The viewer state: everything the viewer keeps from one key to the next,
// held in one struct that lives for the whole run.
//
// The top of the current window's page is not part of it: between keys it
// is the read position of the listing. The other window's top is WinPos,
// its first column WinHScroll.
#pragma once

#include <array>
#include <cassert>
#include <string>
#include <vector>

#include "listing/listing.h"

namespace viewer {

// The two editions of the viewer. The single-window one clears the screen
// on every pass, does not blank rows before drawing them, has no split or
// window switch keys and keeps one history.
enum class ViewerKind { Twin, Solo };

inline constexpr int kHistSlots = 16384;      // history slots per window
inline constexpr int kHistLast = kHistSlots - 1;
inline constexpr int kMaxHScroll = 32767;
inline constexpr int kMarkColumn = 50;        // where call marks stand

// The least screen the viewer works in: the goto box and the split need
// ten rows, and a call mark of two digits at column 50 ends at column 54.
inline constexpr int kMinRows = 10;
inline constexpr int kMinCols = 54;

// What is open while the viewer waits for a key, so that a resize draws
// it again with what was typed.
enum class Entry { None, GotoBox, Search };

// Marks an entry open in `open` for its lifetime.
class OpenEntry {
 public:
  OpenEntry(Entry& open, Entry entry) : open_(open) { open_ = entry; }
  ~OpenEntry() { open_ = Entry::None; }
  OpenEntry(const OpenEntry&) = delete;
  OpenEntry& operator=(const OpenEntry&) = delete;

 private:
  Entry& open_;
};

struct ViewerState {
  // Start-up: arrays created with their bounds, numbers 0, strings empty,
  // window 0 on rows 1 to 25, the screen not split.
  explicit ViewerState(ViewerKind kind);

  ViewerKind Kind;

  // The screen: Rows x Cols (25 x 80 on the classic screen), the size of
  // the terminal or of the scripted screen. The window layout, the page
  // step, the goto box and the call numbering follow from it.
  int Rows = 25;
  int Cols = 80;
  // Lines moved by PgUp and PgDn, whatever the window's rows: the screen's.
  int PageStep() const { return Rows; }
  // Rows of window 0 when the screen is split (13 of 25); window 1 has the
  // rest, from the row below.
  int SplitRows() const { return (Rows + 1) / 2; }
  // First row of the goto box (10 of 25): the three rows that end in the
  // middle row of the screen, inside window 0 when split.
  int GotoBoxTop() const { return Rows / 2 - 2; }
  // Lines the call numbering reads from the top of the page, whatever the
  // window's rows: the screen's (so at most Rows call targets).
  int CallLines() const { return Rows; }

  // Window that has the keyboard, 0 or 1.
  int CurWin = 0;
  // WinGeom[w][0]: first screen row of window w; WinGeom[w][1]: its rows.
  // WinGeom[1][0] == 0 means the screen is not split.
  std::array<std::array<int, 2>, 2> WinGeom{{{1, 25}, {0, 0}}};
  // WinGeom for the screen's rows: split, window 0 on SplitRows() rows and
  // window 1 on the rest; not split, window 0 on every row (WinGeom[1][1]
  // stays as it was).
  void LayOutWindows(bool split) {
    if (split) {
      WinGeom[0] = {1, SplitRows()};
      WinGeom[1] = {SplitRows() + 1, Rows - SplitRows()};
    } else {
      WinGeom[0] = {1, Rows};
      WinGeom[1][0] = 0;
    }
  }
  // Saved top of page and first column of the window without the keyboard.
  std::array<listing::Offset, 2> WinPos{0, 0};
  std::array<int, 2> WinHScroll{1, 1};
  // The character of each line shown in the window's column 1.
  int HScroll = 1;

  // History of window w: slot i of 0 to 16383.
  listing::Offset& HistPos(int w, int i) {
    assert(w >= 0 && w < Windows() && i >= 0 && i < kHistSlots);
    return HistSlots[static_cast<std::size_t>(w) * kHistSlots + static_cast<std::size_t>(i)];
  }
  std::array<int, 2> HistIdx{0, 0};
  std::array<int, 2> HistTop{0, 0};

  // Call targets of the current page: CallTarget[1] to CallTarget[CallCount],
  // CallTarget[0] unused; room for CallLines() of them.
  int CallCount = 0;
  std::vector<std::string> CallTarget = std::vector<std::string>(26);

  // The goto box or the search entry while it is open, and the goto box's
  // field and cursor position (1 to 6).
  Entry Open = Entry::None;
  std::string GotoField;
  int GotoPosition = 1;

  std::string LastFind;   // text of the last search
  std::string Probe;      // the text IsHexText tests
  unsigned char ByteBuf = 0;  // byte read by the backward line scan

  // Windows whose history is kept: two, or one for the single-window form.
  int Windows() const { return Kind == ViewerKind::Twin ? 2 : 1; }

  // All history slots, window after window; allocated once.
  std::vector<listing::Offset> HistSlots;
};

}  // namespace viewer
