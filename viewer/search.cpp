// Text search and procedure jumps: forward line scans that leave the page
// at the line found, or where it was.
#include <cstdint>
#include <optional>
#include <string>

#include "listing/find_text.h"
#include "viewer/text.h"
#include "viewer/viewer.h"

namespace viewer {

namespace {
constexpr std::string_view kProcMarker = ";PROC{";
}  // namespace

bool Viewer::ScanForText(std::string_view t, bool top_line) {
  for (bool first = top_line;; first = false) {
    // Whole blocks of plain lines are searched at once; the text holds no
    // CR, so what is found lies within one line, and no end test is true
    // after a block's lines.
    if (!t.empty() && t.find_first_of("\r\n") == std::string_view::npos) {
      listing::PlainBlock block = lst_.PlainLines();
      if (!block.empty()) {
        std::size_t hit = listing::FindText(block.text(), 0, t);
        if (hit < block.size()) {
          lst_.Advance(block.LineStartOf(hit));
          return true;
        }
        lst_.Advance(block.size());
        continue;
      }
    }
    const listing::Offset L = lst_.GetPos();
    // A line read in pieces: a long one is not held whole. (The top line
    // read at the end of the listing is empty, holding nothing.)
    if ((!first || !lst_.ListingAtEnd()) && lst_.ReadLineFinds(t)) {
      lst_.SetPos(L);
      return true;
    }
    if (lst_.ListingExhausted()) return false;
  }
}

void Viewer::NextProc() {
  if (lst_.ListingExhausted()) return;
  const listing::Offset S = lst_.GetPos();
  lst_.ReadLineHead(0);  // the top line itself is never the answer
  if (lst_.ListingExhausted()) {
    lst_.SetPos(S);
    return;
  }
  if (!ScanForText(kProcMarker, false)) lst_.SetPos(S);
}

// PrevProc examines the lines above the top one by one, going up. A line
// feed inside a line is a line start for LineUp, so on a listing whose
// lines end with line feeds alone a line read from one such start runs on
// through the starts examined before it, often to the end of the listing.
// Reading all of it again at every step would cost time that grows with
// the square of the listing's size. Instead, a line that reaches the line
// examined just before it is read only up to there, and what is known of
// that line (whether it holds the marker, its first characters) completes
// it: the answer is the same, at the cost of the distance moved.

namespace {
constexpr std::size_t kHead = 5;  // one character less than the marker
}  // namespace

// The tail of a text that goes on with `rest` (or ends, with none).
Viewer::LineTail Viewer::Join(std::string_view text, const LineTail* rest) {
  LineTail t;
  if (rest == nullptr) {
    t.marker = IsMarkerLine(text);
    t.head.assign(text.substr(0, kHead));
    return t;
  }
  std::string seam(text.substr(text.size() > kHead ? text.size() - kHead : 0));
  seam += rest->head;
  t.marker = rest->marker || IsMarkerLine(text) || IsMarkerLine(seam);
  t.head.assign(text.substr(0, kHead));
  if (t.head.size() < kHead) t.head += rest->head.substr(0, kHead - t.head.size());
  return t;
}

Viewer::Examined Viewer::ExamineLine(listing::Offset L, const LineTail* above, listing::Offset above_at) {
  const listing::Offset stop = above != nullptr ? above_at : INT64_MAX;
  lst_.SetPos(L);
  Examined x;
  listing::Listing::LinePart part = lst_.ReadLinePart(stop);
  x.stopped = part.stopped;
  x.end = lst_.GetPos();
  x.line = Join(part.text, part.stopped ? above : nullptr);
  // Read on from an LF right before L (as when a line above runs into L),
  // the bytes differ only when the first of them (zero bytes aside) is a
  // CR: it is then line content, and a fresh line follows it.
  if (!part.stopped && part.text.empty() && part.after_cr >= 0) {
    lst_.SetPos(part.after_cr);
    LineTail rest;
    if (!lst_.ListingAtEnd()) {
      listing::Listing::LinePart more = lst_.ReadLinePart(stop);
      rest = Join(more.text, more.stopped ? above : nullptr);
    }
    x.cont = Join("\r", &rest);
  } else {
    x.cont = x.line;
  }
  return x;
}

void Viewer::PrevProc() {
  if (lst_.GetPos() == 0) return;
  const listing::Offset S = lst_.GetPos();
  LineUp();
  std::optional<LineTail> above;  // the line examined before, below this one
  listing::Offset above_at = 0;
  for (;;) {
    const listing::Offset L = lst_.GetPos();
    Examined x = ExamineLine(L, above ? &*above : nullptr, above_at);
    if (x.line.marker) {
      lst_.SetPos(L);
      return;
    }
    if (x.stopped) {
      // LineUp steps from the far end of the line would pass every line
      // start down to L and stop at the one above it.
      lst_.SetPos(L);
      LineUp();
    } else {
      // Back to the line above L: two steps (to L, then above it), more
      // when the line holds a line feed of its own.
      lst_.SetPos(x.end);
      do {
        LineUp();
      } while (lst_.GetPos() >= L && lst_.GetPos() != 0);
    }
    above = x.cont;
    above_at = L;
    if (lst_.GetPos() == 0) break;
  }
  // The first line of the listing. When the loop examined it already (it
  // was the line above the top), it is examined once more, with the same
  // answer: no marker.
  bool first_marked = above_at != 0 && ExamineLine(0, &*above, above_at).line.marker;
  lst_.SetPos(first_marked ? 0 : S);
}

void Viewer::FindPrompt() {
  const listing::Offset S = lst_.GetPos();
  scr_.PlaceCursor(1, 1);
  scr_.WriteLine(blank_row_);
  scr_.PlaceCursor(1, 1);
  const OpenEntry entry(st_.Open, Entry::Search);
  st_.LastFind = scr_.ReadKeyboardLine();
  const std::string& t = st_.LastFind;
  // The scan starts with the top line itself.
  if (!ScanForText(t, true)) lst_.SetPos(S);
}

void Viewer::FindAgain() {
  const listing::Offset S = lst_.GetPos();
  if (st_.LastFind.empty()) {
    FindPrompt();
    return;
  }
  const std::string& t = st_.LastFind;
  ReadPageLineHead(1, 0);  // the top line, skipped (not held whole)
  if (lst_.ListingExhausted()) {
    lst_.SetPos(S);
    return;
  }
  if (!ScanForText(t, false)) lst_.SetPos(S);
}

}  // namespace viewer
