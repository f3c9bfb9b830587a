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
inline constexpr int kMaxCalls = 25;          // CallTarget(1) to CallTarget(25)
inline constexpr int kMaxHScroll = 32767;
inline constexpr int kPageStep = 25;          // lines moved by PgUp and PgDn

struct ViewerState {
  // Start-up: arrays created with their bounds, numbers 0, strings empty,
  // window 0 on rows 1 to 25, the screen not split.
  explicit ViewerState(ViewerKind kind);

  ViewerKind Kind;

  // Window that has the keyboard, 0 or 1.
  int CurWin = 0;
  // WinGeom[w][0]: first screen row of window w; WinGeom[w][1]: its rows.
  // WinGeom[1][0] == 0 means the screen is not split.
  std::array<std::array<int, 2>, 2> WinGeom{{{1, 25}, {0, 0}}};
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

  // Call targets of the current page: CallTarget[1] to CallTarget[CallCount].
  int CallCount = 0;
  std::array<std::string, kMaxCalls + 1> CallTarget{};

  std::string LastFind;   // text of the last search
  std::string Probe;      // the text IsHexText tests
  unsigned char ByteBuf = 0;  // byte read by the backward line scan

  // Windows whose history is kept: two, or one for the single-window form.
  int Windows() const { return Kind == ViewerKind::Twin ? 2 : 1; }

  // All history slots, window after window; allocated once.
  std::vector<listing::Offset> HistSlots;
};

}  // namespace viewer
