// The main loop, the page drawing and the call numbering of the page.
#include <algorithm>
#include <string>

#include "viewer/text.h"
#include "viewer/viewer.h"

namespace viewer {
namespace {

// The call numbering looks at characters 31 to 41 of a line (the mnemonic
// and the target text) and at nothing behind them.
constexpr int kCallColumns = 41;

}  // namespace

Viewer::Viewer(ViewerState& state, listing::Listing& listing, screen::Screen& screen)
    : st_(state), lst_(listing), scr_(screen) {
  scr_.SetMinimumSize({kMinRows, kMinCols});
  const screen::Size size = scr_.GetSize();
  Relayout(size.rows, size.cols);
  scr_.SetResizeHandler([this] { OnResize(); });
}

Viewer::~Viewer() { scr_.SetResizeHandler({}); }

void Viewer::Relayout(int rows, int cols) {
  st_.Rows = rows;
  st_.Cols = cols;
  blank_row_.assign(static_cast<std::size_t>(cols), ' ');
  if (st_.CallTarget.size() < static_cast<std::size_t>(st_.CallLines()) + 1) {
    st_.CallTarget.resize(static_cast<std::size_t>(st_.CallLines()) + 1);
  }
  st_.CallCount = std::min(st_.CallCount, st_.CallLines());
  st_.LayOutWindows(st_.WinGeom[1][0] != 0);
}

void Viewer::OnResize() {
  const screen::Size size = scr_.GetSize();
  Relayout(size.rows, size.cols);
  // Below the least size nothing is on view: the page is read again only
  // when the terminal has grown enough, and this handler runs then.
  if (!scr_.GridShown()) return;
  const listing::Offset S = lst_.GetPos();
  const int w = st_.CurWin;
  if (st_.WinGeom[1][0] != 0) {
    // The other window from its own top and first column, unmarked.
    const int other = 1 - w;
    const int h = st_.HScroll;
    st_.CurWin = other;
    st_.HScroll = st_.WinHScroll[other];
    lst_.SetPos(st_.WinPos[other]);
    DrawPage();
    st_.CurWin = w;
    st_.HScroll = h;
    lst_.SetPos(S);
  }
  DrawPage();
  MarkCalls();
  CollectCalls();
  if (st_.Open == Entry::GotoBox) DrawGotoBox();
  if (st_.Open == Entry::Search) {
    scr_.PlaceCursor(1, 1);
    scr_.WriteLine(blank_row_);
    scr_.PlaceCursor(1, 1);  // where the entry shows its text again
  }
}

void Viewer::Run() {
  // The only time the two-window edition clears the whole screen.
  scr_.ClearScreen();
  st_.HScroll = 1;
  while (Pass()) {
  }
}

bool Viewer::Pass() {
  // While the terminal is too small for the page nothing is drawn, and so
  // nothing of the listing is read: the keys wait (only Esc counts there)
  // and the resize handler draws the page once the terminal has grown.
  if (scr_.GridShown()) {
    if (st_.Kind == ViewerKind::Solo) scr_.ClearScreen();
    // The three read the same lines from the same top, one after another:
    // each line is read once, the others take what the first kept of it.
    page_.on = true;
    page_.top = lst_.GetPos();
    struct Off {
      PageCache& c;
      ~Off() {
        c.on = false;
        c.lines.clear();
      }
    } off{page_};
    DrawPage();
    MarkCalls();
    CollectCalls();
  }
  return HandleKey();
}

std::string_view Viewer::ReadTopLine() {
  if (lst_.ListingAtEnd()) return {};
  return lst_.ReadLineView();
}

std::string_view Viewer::ReadPageLineHead(int i, int keep) {
  const auto k = static_cast<std::size_t>(i - 1);
  const auto want = static_cast<std::size_t>(keep);
  const listing::Offset at = lst_.GetPos();
  // Kept lines are used only where they were read from: line i right
  // behind line i - 1 (the top line at the page's top).
  const bool kept_here = page_.on && k <= page_.lines.size() && at == (k == 0 ? page_.top : page_.lines[k - 1].end);
  if (kept_here && k < page_.lines.size() && page_.lines[k].keep >= want) {
    lst_.SetPos(page_.lines[k].end);
    return std::string_view(page_.lines[k].head).substr(0, want);
  }
  std::string_view text = i == 1 && lst_.ListingAtEnd() ? std::string_view() : lst_.ReadLineHead(want);
  if (kept_here) {
    if (k == page_.lines.size()) page_.lines.emplace_back();
    PageLine& line = page_.lines[k];
    line.end = lst_.GetPos();
    line.keep = want;
    line.head.assign(text);
    return line.head;
  }
  return text;
}

void Viewer::DrawPage() {
  const listing::Offset S = lst_.GetPos();
  const int first = st_.WinGeom[st_.CurWin][0];
  const int rows = st_.WinGeom[st_.CurWin][1];
  const int last_col = st_.HScroll + st_.Cols - 1;
  for (int i = 1;; ++i) {
    std::string_view L = ReadPageLineHead(i, last_col);
    const int r = first + i - 1;
    const std::string_view text = Chars(L, st_.HScroll, last_col);
    scr_.PlaceCursor(r, 1);
    scr_.WriteText(text);
    if (st_.Kind == ViewerKind::Twin) {
      // The row blanked behind the text (the single-window edition cleared
      // the whole screen instead): the cells are those of blanking the row
      // and then writing the text, in one write each.
      scr_.WriteText(std::string_view(blank_row_).substr(text.size()));
    }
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
    std::string_view L = ReadPageLineHead(i, kCallColumns);
    const int r = first + i - 1;
    scr_.PlaceCursor(r, 1);
    if (HasCallMnemonic(L)) {
      st_.Probe.assign(CallTargetText(L));
      if (IsHexText()) {
        scr_.PlaceCursor(r, kMarkColumn);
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
  // The screen's rows of lines whatever the window's height, so at most
  // that many targets.
  for (int i = 1;; ++i) {
    std::string_view L = ReadPageLineHead(i, kCallColumns);
    scr_.PlaceCursor(i, 1);
    if (HasCallMnemonic(L)) {
      st_.Probe.assign(CallTargetText(L));
      if (IsHexText()) {
        ++st_.CallCount;
        st_.CallTarget[st_.CallCount] = st_.Probe;
      }
    }
    if (i == st_.CallLines() || lst_.ListingExhausted()) break;
  }
  lst_.SetPos(S);
}

}  // namespace viewer
