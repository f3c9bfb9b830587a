// Text search and procedure jumps: forward line scans that leave the page
// at the line found, or where it was.
#include "viewer/text.h"
#include "viewer/viewer.h"

namespace viewer {

void Viewer::NextProc() {
  if (lst_.ListingExhausted()) return;
  const listing::Offset S = lst_.GetPos();
  lst_.ReadLineView();  // the top line itself is never the answer
  if (lst_.ListingExhausted()) {
    lst_.SetPos(S);
    return;
  }
  for (;;) {
    const listing::Offset L = lst_.GetPos();
    if (IsMarkerLine(lst_.ReadLineView())) {
      lst_.SetPos(L);
      return;
    }
    if (lst_.ListingExhausted()) {
      lst_.SetPos(S);
      return;
    }
  }
}

void Viewer::PrevProc() {
  if (lst_.GetPos() == 0) return;
  const listing::Offset S = lst_.GetPos();
  LineUp();
  for (;;) {
    const listing::Offset L = lst_.GetPos();
    if (IsMarkerLine(lst_.ReadLineView())) {
      lst_.SetPos(L);
      return;
    }
    // Back to the line above L. For a line without a line feed of its own
    // that is two steps (to L, then above it); a line feed inside the line
    // is a line start for LineUp, so such a line needs more steps.
    do {
      LineUp();
    } while (lst_.GetPos() >= L && lst_.GetPos() != 0);
    if (lst_.GetPos() == 0) break;
  }
  lst_.SetPos(IsMarkerLine(lst_.ReadLineView()) ? 0 : S);
}

void Viewer::FindPrompt() {
  const listing::Offset S = lst_.GetPos();
  scr_.PlaceCursor(1, 1);
  scr_.WriteLine(std::string(screen::kCols, ' '));
  scr_.PlaceCursor(1, 1);
  st_.LastFind = scr_.ReadKeyboardLine();
  const std::string& t = st_.LastFind;
  // The scan starts with the top line itself.
  for (bool first = true;; first = false) {
    const listing::Offset L = lst_.GetPos();
    if (Occurs(first ? ReadTopLine() : lst_.ReadLineView(), t)) {
      lst_.SetPos(L);
      return;
    }
    if (lst_.ListingExhausted()) {
      lst_.SetPos(S);
      return;
    }
  }
}

void Viewer::FindAgain() {
  const listing::Offset S = lst_.GetPos();
  if (st_.LastFind.empty()) {
    FindPrompt();
    return;
  }
  const std::string& t = st_.LastFind;
  ReadTopLine();  // the top line, skipped
  if (lst_.ListingExhausted()) {
    lst_.SetPos(S);
    return;
  }
  for (;;) {
    const listing::Offset L = lst_.GetPos();
    if (Occurs(lst_.ReadLineView(), t)) {
      lst_.SetPos(L);
      return;
    }
    if (lst_.ListingExhausted()) {
      lst_.SetPos(S);
      return;
    }
  }
}

}  // namespace viewer
