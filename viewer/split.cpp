// Window split and switch: window 0 on the upper half of the screen (rows
// 1 to 13 of 25, the middle row included), window 1 on the rest (rows 14
// to 25), each with its own top of page, first column and history.
#include <algorithm>
#include <utility>

#include "viewer/viewer.h"

namespace viewer {

void Viewer::ToggleSplit() {
  if (st_.Kind == ViewerKind::Solo) return;  // one window, one history
  if (st_.WinGeom[1][0] == 0) {
    st_.LayOutWindows(true);
    st_.WinPos[0] = lst_.GetPos();
    // Window 1 is drawn once now, with window 0's HScroll and without call
    // marks; the main loop then redraws window 0.
    st_.CurWin = 1;
    lst_.SetPos(st_.WinPos[1]);
    DrawPage();
    st_.CurWin = 0;
    lst_.SetPos(st_.WinPos[0]);
    return;
  }
  if (st_.CurWin == 1) {
    // The window with the keyboard becomes window 0. The read position and
    // HScroll are its live values and stay as they are.
    st_.WinPos[1] = lst_.GetPos();
    std::swap(st_.WinPos[0], st_.WinPos[1]);
    std::swap(st_.WinHScroll[0], st_.WinHScroll[1]);
    auto& slots = st_.HistSlots;
    std::swap_ranges(slots.begin(), slots.begin() + kHistSlots, slots.begin() + kHistSlots);
    std::swap(st_.HistIdx[0], st_.HistIdx[1]);
    std::swap(st_.HistTop[0], st_.HistTop[1]);
  }
  st_.LayOutWindows(false);
  st_.CurWin = 0;
}

void Viewer::SwitchWindow() {
  if (st_.Kind == ViewerKind::Solo) return;
  if (st_.WinGeom[1][0] == 0) return;
  st_.WinPos[st_.CurWin] = lst_.GetPos();
  st_.WinHScroll[st_.CurWin] = st_.HScroll;
  st_.CurWin = (st_.CurWin + 1) % 2;
  lst_.SetPos(st_.WinPos[st_.CurWin]);
  st_.HScroll = st_.WinHScroll[st_.CurWin];
}

}  // namespace viewer
