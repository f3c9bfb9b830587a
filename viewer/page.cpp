// The main loop, the page drawing and the call numbering of the page.
#include <string>

#include "viewer/text.h"
#include "viewer/viewer.h"

namespace viewer {

Viewer::Viewer(ViewerState& state, listing::Listing& listing, screen::Screen& screen)
    : st_(state), lst_(listing), scr_(screen) {}

void Viewer::Run() {
  // The only time the two-window edition clears the whole screen.
  scr_.ClearScreen();
  st_.HScroll = 1;
  while (Pass()) {
  }
}

bool Viewer::Pass() {
  if (st_.Kind == ViewerKind::Solo) scr_.ClearScreen();
  DrawPage();
  MarkCalls();
  CollectCalls();
  return HandleKey();
}

std::string_view Viewer::ReadTopLine() {
  if (lst_.ListingAtEnd()) return {};
  return lst_.ReadLineView();
}

void Viewer::DrawPage() {
  static const std::string kBlankRow(screen::kCols, ' ');
  const listing::Offset S = lst_.GetPos();
  const int first = st_.WinGeom[st_.CurWin][0];
  const int rows = st_.WinGeom[st_.CurWin][1];
  for (int i = 1;; ++i) {
    std::string_view L = i == 1 ? ReadTopLine() : lst_.ReadLineView();
    const int r = first + i - 1;
    if (st_.Kind == ViewerKind::Twin) {
      // The single-window edition cleared the whole screen instead.
      scr_.PlaceCursor(r, 1);
      scr_.WriteText(kBlankRow);
    }
    scr_.PlaceCursor(r, 1);
    scr_.WriteText(Chars(L, st_.HScroll, st_.HScroll + screen::kCols - 1));
    if (i == rows || lst_.ListingExhausted()) break;
  }
  lst_.SetPos(S);
}

bool Viewer::IsHexText() const {
  if (st_.Probe.empty()) return false;
  for (char c : st_.Probe) {
    if (std::string_view("0123456789abcdefABCDEF").find(c) == std::string_view::npos) return false;
  }
  return true;
}

void Viewer::MarkCalls() {
  const listing::Offset S = lst_.GetPos();
  const int first = st_.WinGeom[st_.CurWin][0];
  const int rows = st_.WinGeom[st_.CurWin][1];
  int n = 1;
  for (int i = 1;; ++i) {
    std::string_view L = i == 1 ? ReadTopLine() : lst_.ReadLineView();
    const int r = first + i - 1;
    scr_.PlaceCursor(r, 1);
    if (HasCallMnemonic(L)) {
      st_.Probe.assign(CallTargetText(L));
      if (IsHexText()) {
        scr_.PlaceCursor(r, 50);
        scr_.WriteText(";(");
        scr_.WriteText(std::to_string(n));
        scr_.WriteText(")");
        ++n;
      }
    }
    if (i == rows || lst_.ListingExhausted()) break;
  }
  lst_.SetPos(S);
}

void Viewer::CollectCalls() {
  st_.CallCount = 0;
  const listing::Offset S = lst_.GetPos();
  // Up to 25 lines whatever the window's height, so at most 25 targets.
  for (int i = 1;; ++i) {
    std::string_view L = i == 1 ? ReadTopLine() : lst_.ReadLineView();
    scr_.PlaceCursor(i, 1);
    if (HasCallMnemonic(L)) {
      st_.Probe.assign(CallTargetText(L));
      if (IsHexText()) {
        ++st_.CallCount;
        st_.CallTarget[st_.CallCount] = st_.Probe;
      }
    }
    if (i == screen::kRows || lst_.ListingExhausted()) break;
  }
  lst_.SetPos(S);
}

}  // namespace viewer
