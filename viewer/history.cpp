// Call following and the per-window history of jumps.
//
// Slot HistIdx(w) stands for the place being viewed; slots below it hold
// the places behind, slots up to HistTop(w) the places ahead. A slot's
// value is written when the page leaves that place.
#include <string>

#include "viewer/text.h"
#include "viewer/viewer.h"

namespace viewer {

void Viewer::FollowCall(int n) {
  const std::string& T = st_.CallTarget[n];
  const listing::Offset S = lst_.GetPos();
  st_.Probe.assign(AddressField(lst_.ReadLineView()));
  const std::string& A = st_.Probe;
  if (IsHexText() && !TextLess(T, A)) {
    if (T == A) {  // already at the target
      lst_.SetPos(S);
      return;
    }
    // The scan starts with the line after the top line.
    if (lst_.ListingExhausted()) {
      lst_.SetPos(S);
      return;
    }
  } else {
    lst_.SetPos(0);  // the scan starts with the first line
  }
  ScanForAddress(T, S);
}

void Viewer::ScanForAddress(std::string_view T, listing::Offset S) {
  for (;;) {
    const listing::Offset L = lst_.GetPos();
    if (SameText(AddressField(lst_.ReadLineView()), T)) {
      JumpTo(L, S);
      return;
    }
    if (lst_.ListingExhausted()) {
      lst_.SetPos(S);
      return;
    }
  }
}

void Viewer::JumpTo(listing::Offset L, listing::Offset S) {
  lst_.SetPos(L);
  if (L != S) PushHistory(st_.CurWin, S);
}

void Viewer::PushHistory(int w, listing::Offset offset) {
  if (st_.HistIdx[w] == kHistLast) return;  // full: the jump is not recorded
  st_.HistPos(w, st_.HistIdx[w]) = offset;
  ++st_.HistIdx[w];
  st_.HistTop[w] = st_.HistIdx[w];  // the places ahead are dropped
}

void Viewer::StoreHistory(int w, listing::Offset offset) { st_.HistPos(w, st_.HistIdx[w]) = offset; }

void Viewer::HistoryStep(int d) {
  const int w = st_.CurWin;
  StoreHistory(w, lst_.GetPos());
  st_.HistIdx[w] += d;
  lst_.SetPos(st_.HistPos(w, st_.HistIdx[w]));
}

void Viewer::HistoryBack() {
  if (st_.HistIdx[st_.CurWin] <= 0) return;
  HistoryStep(-1);
}

void Viewer::HistoryForward() {
  if (st_.HistIdx[st_.CurWin] >= st_.HistTop[st_.CurWin]) return;
  HistoryStep(+1);
}

}  // namespace viewer
