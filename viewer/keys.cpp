// The key table: one key per call, the first matching entry acts. The
// single-window edition has no F6 and no Ctrl+S entry; the other entries
// keep their order.
#include <string>

#include "viewer/viewer.h"

namespace viewer {

namespace {

bool IsOrdinary(const std::string& K, char code) { return K.size() == 1 && K[0] == code; }

bool IsExtended(const std::string& K, unsigned char scan) {
  return K.size() == 2 && K[0] == '\0' && static_cast<unsigned char>(K[1]) == scan;
}

}  // namespace

bool Viewer::HandleKey() {
  namespace key = screen::key;
  std::string K;
  while (K.empty()) K = scr_.PollKey();

  const bool twin = st_.Kind == ViewerKind::Twin;
  const int w = st_.CurWin;
  if (twin && IsExtended(K, key::kF6)) {
    SwitchWindow();
  } else if (IsOrdinary(K, key::kCtrlF)) {
    FindPrompt();
  } else if (IsExtended(K, key::kF3)) {
    FindAgain();
  } else if (IsOrdinary(K, key::kEsc)) {
    return false;
  } else if (IsOrdinary(K, key::kCtrlG)) {
    GotoBox();
  } else if (IsExtended(K, key::kCtrlRight)) {
    if (st_.HistIdx[w] < st_.HistTop[w]) HistoryForward();
  } else if (IsExtended(K, key::kCtrlLeft)) {
    if (st_.HistIdx[w] > 0) HistoryBack();
  } else if (IsOrdinary(K, '0')) {
    if (st_.HistIdx[w] > 0) HistoryBack();
  } else if (twin && IsOrdinary(K, key::kCtrlS)) {
    ToggleSplit();
  } else if (K.size() == 1 && K[0] >= '1' && K[0] <= '9') {
    // Digits reach calls 1 to 9 only; higher numbers are marked but unreachable.
    const int n = K[0] - '0';
    if (n <= st_.CallCount) FollowCall(n);
  } else if (IsExtended(K, key::kUp)) {
    LineUp();
  } else if (IsExtended(K, key::kDown)) {
    LineDown();
  } else if (IsExtended(K, key::kPgUp)) {
    PageUp();
  } else if (IsExtended(K, key::kPgDn)) {
    PageDown();
  } else if (IsExtended(K, key::kRight)) {
    if (st_.HScroll < kMaxHScroll) ++st_.HScroll;
  } else if (IsExtended(K, key::kLeft)) {
    if (st_.HScroll > 1) --st_.HScroll;
  } else if (IsExtended(K, key::kAltF2)) {
    PrevProc();
  } else if (IsExtended(K, key::kCtrlHome)) {
    lst_.SetPos(0);
  } else if (IsExtended(K, key::kShiftF2) || IsExtended(K, key::kCtrlF2)) {
    NextProc();
  }
  // Any other key does nothing; the main loop redraws the page.
  return true;
}

}  // namespace viewer
