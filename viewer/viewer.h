// The viewer: the main loop and the commands of both editions, working on
// the one ViewerState, the listing and a screen.
//
// Between keys the top of the current window's page is the listing's read
// position. Every procedure that reads ahead saves that position and puts
// it back, unless its purpose is to move the page; a command that moves
// the page leaves the position at the start of the new top line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "listing/listing.h"
#include "screen/screen.h"
#include "viewer/state.h"

namespace viewer {

class Viewer {
 public:
  // Takes the screen's size (and tells the screen the least the viewer
  // needs) and from then on follows its resizes.
  Viewer(ViewerState& state, listing::Listing& listing, screen::Screen& screen);
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Start-up after the listing is open, then the endless main loop. Returns
  // when Esc ends the program; listing failures and the screen's
  // InputEnded / Interrupted pass through.
  void Run();
  // One pass of the main loop; false when the key was Esc.
  bool Pass();

  // Page drawing and call numbering.
  void DrawPage();
  void MarkCalls();
  void CollectCalls();
  bool IsHexText() const;

  // Waits for one key and carries it out; false for Esc.
  bool HandleKey();

  // Line and page movement.
  void LineUp();
  void LineDown();
  void PageUp();
  void PageDown();

  // Procedure jumps.
  void NextProc();
  void PrevProc();

  // Text search.
  void FindPrompt();
  void FindAgain();

  // Address goto box.
  void GotoBox();
  void GotoAddress(const std::string& field);

  // Call following and history.
  void FollowCall(int n);
  void PushHistory(int w, listing::Offset offset);
  void StoreHistory(int w, listing::Offset offset);
  void HistoryBack();
  void HistoryForward();

  // Window split and switch.
  void ToggleSplit();
  void SwitchWindow();

  // The screen's size is now rows x cols: the windows laid out on it
  // again, each keeping its top line.
  void Relayout(int rows, int cols);

 private:
  // The read of a page's top line: when no byte is left at all, an empty
  // line, and the position does not move. The text is valid until the next
  // operation on the listing.
  std::string_view ReadTopLine();
  // Line i of a page (1 for the top line, read as ReadTopLine does), of
  // which only the first `keep` characters are kept: a line of any length
  // costs a bounded amount of memory, and the read position moves on just
  // as a whole-line read moves it. Within one pass of the main loop a
  // line already read from the same place is not read again. The text is
  // valid until the next operation on the listing.
  std::string_view ReadPageLineHead(int i, int keep);
  // After a resize: the layout, then every window drawn again (the other
  // one as the split draws it, without marks), the current one with its
  // marks and calls, and the goto box or the search row when open.
  void OnResize();
  // The goto box with its field as it stands.
  void DrawGotoBox();
  // The history step of Ctrl+Left, "0" and Ctrl+Right: d is -1 or +1.
  void HistoryStep(int d);

  // The address scan of GotoAddress and FollowCall, from the line at the
  // read position: the first line whose address is T (letter case aside)
  // goes to the top, recorded as a jump from S; none leaves the top at S.
  void ScanForAddress(std::string_view T, listing::Offset S);
  // Puts the line at L at the top, recording the jump from S when it moved.
  void JumpTo(listing::Offset L, listing::Offset S);

  // The forward scan of the searches and of NextProc, from the line at the
  // read position (read with ReadTopLine when top_line): true with the
  // position at the start of the first line that holds t; false, with the
  // listing exhausted, when no line to the end does.
  bool ScanForText(std::string_view t, bool top_line);

  // What PrevProc learns of a line it examines; see search.cpp.
  struct LineTail {
    bool marker = false;  // the text holds the marker
    std::string head;     // its first five characters
  };
  struct Examined {
    LineTail line;   // the line that starts there
    LineTail cont;   // the same bytes read on from an LF before them
    bool stopped;    // the line runs on past the line examined before
    listing::Offset end;  // where the line ends, when it does not run on
  };
  Examined ExamineLine(listing::Offset L, const LineTail* above, listing::Offset above_at);
  static LineTail Join(std::string_view text, const LineTail* rest);

  // What the page drawing and the call numbering of one pass of the main
  // loop keep of the page's lines (see Pass): for line i, where it ends
  // and its first `keep` characters.
  struct PageLine {
    listing::Offset end = 0;
    std::size_t keep = 0;
    std::string head;
  };
  struct PageCache {
    bool on = false;
    listing::Offset top = 0;
    std::vector<PageLine> lines;
  };

  ViewerState& st_;
  listing::Listing& lst_;
  screen::Screen& scr_;
  PageCache page_;
  std::string blank_row_;  // Cols spaces
};

}  // namespace viewer
