// Unit tests of the viewer procedures that are easiest to pin down alone:
// the text routines, the history model, the backward line scan on awkward
// bytes, the procedure jump back over lines with a line feed of their own,
// pages with no line at the top, call collection in a split screen, the
// goto box's field editing and the single-window form.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "listing/failure.h"
#include "listing/listing.h"
#include "screen/memory_screen.h"
#include "viewer/state.h"
#include "viewer/text.h"
#include "viewer/viewer.h"

namespace {

using listing::Offset;
using viewer::ViewerKind;
using viewer::ViewerState;
namespace key = screen::key;

// An instruction line: address, then the text from column 31.
std::string Ins(const std::string& addr, const std::string& text) {
  std::string s = addr + " 90";
  s.resize(30, ' ');
  return s + text;
}
std::string Call(const std::string& addr, const std::string& target) { return Ins(addr, "call " + target); }

std::string Crlf(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// Offset of line k (0-based) of a CR LF listing.
Offset LineOffset(const std::vector<std::string>& lines, std::size_t k) {
  Offset o = 0;
  for (std::size_t i = 0; i < k; ++i) o += static_cast<Offset>(lines[i].size() + 2);
  return o;
}

std::string Ext(unsigned char scan) { return key::Extended(scan); }

class ViewerUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "viewer_unit_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    v_.reset();
    lst_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes the listing bytes, opens them and sets up a viewer whose
  // keyboard delivers `keys`.
  void Open(const std::string& bytes, const std::string& keys = "", ViewerKind kind = ViewerKind::Twin) {
    auto path = dir_ / "l.lst";
    std::ofstream(path, std::ios::binary) << bytes;
    v_.reset();
    lst_ = std::make_unique<listing::Listing>(path.string(), listing::Access::Seekable);
    lst_->OpenListing(listing::Mode::Line);
    st_ = std::make_unique<ViewerState>(kind);
    scr_ = std::make_unique<screen::MemoryScreen>(keys);
    v_ = std::make_unique<viewer::Viewer>(*st_, *lst_, *scr_);
  }

  // The main loop until the keys are used up; false when Esc ended it.
  bool RunKeys() {
    try {
      v_->Run();
      return false;
    } catch (const screen::InputEnded&) {
      return true;
    }
  }

  // Runs passes of the main loop without the start-up clearing.
  void Passes() {
    try {
      while (v_->Pass()) {
      }
    } catch (const screen::InputEnded&) {
    }
  }

  Offset Pos() const { return lst_->GetPos(); }

  std::filesystem::path dir_;
  std::unique_ptr<listing::Listing> lst_;
  std::unique_ptr<ViewerState> st_;
  std::unique_ptr<screen::MemoryScreen> scr_;
  std::unique_ptr<viewer::Viewer> v_;
};

// ---------------------------------------------------------------- text

TEST(ViewerUnitText, SameTextIgnoresOnlyTheCaseOfAsciiLetters) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"00401a", "00401A", true},
      {"ABCDEF", "abcdef", true},
      {"", "", true},
      {"40100", "401000", false},        // length counts
      {"40100 ", "40100", false},
      {"\xe0", "\xc0", false},           // only a..z change
      {"[", "{", false},
      {"401000", "401001", false},
  };
  for (const auto& c : cases) EXPECT_EQ(viewer::SameText(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(ViewerUnitText, TextOrderIsUnsignedBytewiseWithShorterPrefixLess) {
  EXPECT_TRUE(viewer::TextLess("40100", "401000"));
  EXPECT_FALSE(viewer::TextLess("401000", "40100"));
  EXPECT_TRUE(viewer::TextLess("40100A", "40100a"));  // case counts: 'A' < 'a'
  EXPECT_TRUE(viewer::TextLess("7f", "\x80"));        // bytes are unsigned
  EXPECT_FALSE(viewer::TextLess("abc", "abc"));
}

TEST(ViewerUnitText, SpliceTextRemovesOrOverwritesInPlace) {
  struct Case {
    std::string text;
    int start, count;
    std::string repl, want;
  } cases[] = {
      {"123456", 5, 1, "", "12346"},
      {"123456", 1, 1, "", "23456"},
      {"123456", 6, 1, "", "12345"},
      {"123456", 4, 10, "", "123"},
      {"123456", 7, 1, "", "123456"},
      {"123456", 2, 2, "abc", "1ab456"},  // at most count characters
      {"123456", 5, 9, "abcd", "1234ab"},  // never beyond the end
      {"123456", 3, 0, "x", "123456"},
  };
  for (auto c : cases) {
    viewer::SpliceText(c.text, c.start, c.count, c.repl);
    EXPECT_EQ(c.text, c.want) << c.start << "," << c.count << ",'" << c.repl << "'";
  }
  std::string t = "abc";
  try {
    viewer::SpliceText(t, 0, 1, "");
    FAIL() << "start 0 accepted";
  } catch (const listing::Failure& f) {
    EXPECT_EQ(std::string(f.what()), listing::kIllegalFunctionCall);
  }
}

TEST(ViewerUnitText, EmptySearchTextOccursInEveryNonEmptyLineOnly) {
  EXPECT_TRUE(viewer::Occurs("x", ""));
  EXPECT_FALSE(viewer::Occurs("", ""));
  EXPECT_FALSE(viewer::Occurs("", "a"));
  EXPECT_TRUE(viewer::Occurs("abc CALL", "CALL"));
  EXPECT_FALSE(viewer::Occurs("abc call", "CALL"));
}

TEST(ViewerUnitText, LineFields) {
  EXPECT_EQ(viewer::Chars("abcdef", 5, 84), "ef");
  EXPECT_EQ(viewer::Chars("abcd", 5, 84), "");
  std::string call38 = Ins("401000", "call 0a1");
  ASSERT_EQ(call38.size(), 38u);
  EXPECT_TRUE(viewer::HasCallMnemonic(call38));
  EXPECT_EQ(viewer::CallTargetText(call38), "0a1");
  EXPECT_FALSE(viewer::HasCallMnemonic(Ins("401000", "CALL 401000")));
  EXPECT_FALSE(viewer::HasCallMnemonic(Ins("401000", "cal")));
  EXPECT_TRUE(viewer::HasCallMnemonic(Ins("401000", "callf 401000")));
  EXPECT_TRUE(viewer::IsMarkerLine("xx ;PROC{ y"));
  EXPECT_FALSE(viewer::IsMarkerLine(";proc{ y"));
}

TEST_F(ViewerUnit, IsHexTextOnProbe) {
  Open("a\r\n");
  struct Case {
    std::string probe;
    bool hex;
  } cases[] = {{"", false}, {"0", true}, {"00FFab", true}, {"40100g", false},
               {"4010 0", false}, {std::string("\0", 1), false}, {"G", false}};
  for (const auto& c : cases) {
    st_->Probe = c.probe;
    EXPECT_EQ(v_->IsHexText(), c.hex) << "'" << c.probe << "'";
  }
}

// ---------------------------------------------------------------- history

TEST_F(ViewerUnit, HistoryStopsRecordingAtSlot16383) {
  Open("a\r\n");
  for (int i = 0; i < viewer::kHistLast; ++i) v_->PushHistory(0, 1000 + i);
  EXPECT_EQ(st_->HistIdx[0], viewer::kHistLast);
  EXPECT_EQ(st_->HistTop[0], viewer::kHistLast);
  v_->PushHistory(0, 5);  // full: nothing recorded
  EXPECT_EQ(st_->HistIdx[0], viewer::kHistLast);
  EXPECT_EQ(st_->HistPos(0, viewer::kHistLast), 0);
  EXPECT_EQ(st_->HistPos(0, viewer::kHistLast - 1), 1000 + viewer::kHistLast - 1);
  // Back leads to the place left by the last recorded jump.
  lst_->SetPos(2);
  v_->HistoryBack();
  EXPECT_EQ(Pos(), 1000 + viewer::kHistLast - 1);
  EXPECT_EQ(st_->HistIdx[0], viewer::kHistLast - 1);
  EXPECT_EQ(st_->HistPos(0, viewer::kHistLast), 2);  // the place left, stored
  // The other window's history is untouched.
  EXPECT_EQ(st_->HistIdx[1], 0);
  EXPECT_EQ(st_->HistPos(1, 0), 0);
}

TEST_F(ViewerUnit, HistoryBackAndForwardStoreThePlaceLeft) {
  Open(Crlf({"a", "b", "c", "d"}));
  // Jump P=0 to Q=3, scroll to Q'=6, back, forward: forward shows Q'.
  v_->PushHistory(0, 0);
  lst_->SetPos(3);
  lst_->SetPos(6);
  v_->HistoryBack();
  EXPECT_EQ(Pos(), 0);
  EXPECT_EQ(st_->HistIdx[0], 0);
  EXPECT_EQ(st_->HistTop[0], 1);
  v_->HistoryForward();
  EXPECT_EQ(Pos(), 6);
  v_->HistoryForward();  // at the top: nothing
  EXPECT_EQ(Pos(), 6);
  EXPECT_EQ(st_->HistIdx[0], 1);
  // Back to P, a new jump drops the place ahead.
  v_->HistoryBack();
  v_->PushHistory(0, Pos());
  lst_->SetPos(9);
  EXPECT_EQ(st_->HistTop[0], 1);
  v_->HistoryForward();
  EXPECT_EQ(Pos(), 9);
  v_->HistoryBack();
  v_->HistoryBack();  // at slot 0: nothing
  EXPECT_EQ(Pos(), 0);
  EXPECT_EQ(st_->HistIdx[0], 0);
}

TEST_F(ViewerUnit, SoloKeepsOneHistory) {
  Open("a\r\n", "", ViewerKind::Solo);
  EXPECT_EQ(st_->HistSlots.size(), static_cast<std::size_t>(viewer::kHistSlots));
  v_->PushHistory(0, 0);
  EXPECT_EQ(st_->HistIdx[0], 1);
}

// ---------------------------------------------------------------- LineUp

TEST_F(ViewerUnit, LineUpOnAwkwardBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    Offset from, to;
  } cases[] = {
      {"second line", "abcdef\r\ncd\r\n", 8, 0},
      {"first line empty", "\r\nab\r\n", 2, 0},
      {"onto an empty line", "x\r\n\r\nab\r\n", 5, 3},
      {"position 1", "a\r\n", 1, 0},
      {"lone LF is a line start", "ab\ncd\r\nef\r\n", 7, 3},
      {"LF CR is a line start", "ab\n\rcd\r\nef\r\n", 8, 3},
      {"from the end of the listing", "ab\r\ncd\r\n", 8, 4},
      {"from the end after 0x1A", "ab\r\ncd\r\n\x1a", 8, 4},
      {"lone CR is no line start", "ab\rcd\r\nef\r\n", 7, 0},
      {"0x1A and NUL bytes are plain bytes", std::string("a\x1a\0\nb\r\nc\r\n", 10), 7, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Open(c.bytes);
    lst_->SetPos(c.from);
    v_->LineUp();
    EXPECT_EQ(Pos(), c.to);
    EXPECT_EQ(lst_->mode(), listing::Mode::Line);
  }
}

TEST_F(ViewerUnit, LineUpAtZeroDoesNotReopen) {
  Open("ab\r\ncd\r\n");
  lst_->ReadLine();
  lst_->SetPos(0);
  st_->ByteBuf = 'q';
  v_->LineUp();
  EXPECT_EQ(Pos(), 0);
  EXPECT_EQ(st_->ByteBuf, 'q');  // no byte read
}

TEST_F(ViewerUnit, PageUpAndDownMoveTwentyFiveLinesInEitherWindow) {
  std::vector<std::string> lines;
  for (int i = 0; i < 60; ++i) lines.push_back("line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7), 'x'));
  Open(Crlf(lines));
  v_->ToggleSplit();
  v_->SwitchWindow();  // window 1: 12 rows
  lst_->SetPos(LineOffset(lines, 3));
  v_->PageDown();
  EXPECT_EQ(Pos(), LineOffset(lines, 28));
  v_->PageUp();
  EXPECT_EQ(Pos(), LineOffset(lines, 3));
  v_->PageUp();  // ends early at 0
  EXPECT_EQ(Pos(), 0);
}

// ---------------------------------------------------------------- PrevProc

TEST_F(ViewerUnit, PrevProcOverALineWithALoneLineFeedEnds) {
  // The line above the top line holds an LF of its own: a line start for
  // LineUp but not for ReadLine.
  struct Case {
    const char* what;
    std::string bytes;
    Offset top, want;
  } cases[] = {
      // ";PROC{ a" at 0, "x\ny" at 10, "top" at 15.
      {"marker on the first line", ";PROC{ a\r\nx\ny\r\ntop\r\n", 15, 0},
      {"no marker above", "nothing\r\nx\ny\r\ntop\r\n", 14, 14},
      // ";PROC{" before the LF: found when the whole line is read from 11.
      {"marker in the line itself", "first\r\nzz\r\n;PROC{\ny\r\ntop\r\n", 21, 11},
      // Two lone LFs and an LF CR in one line.
      {"several line feeds", ";PROC{\r\na\nb\n\rc\r\ntop\r\n", 16, 0},
      // The lone-LF line is the first line of the listing.
      {"first line has the LF", "x;PROC{\ny\r\ntop\r\n", 11, 0},
      // After the LF is a line start for LineUp: the marker is found there.
      {"marker after the LF", "p\r\nx\n;PROC{\r\ntop\r\n", 13, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Open(c.bytes);
    lst_->SetPos(c.top);
    v_->PrevProc();
    EXPECT_EQ(Pos(), c.want);
    EXPECT_EQ(lst_->mode(), listing::Mode::Line);
  }
}

TEST_F(ViewerUnit, PrevProcWalksMarkersBackToTheFirst) {
  std::vector<std::string> lines = {"head", ";PROC{ one", "a", "b", "x ;PROC{ two", "c", ";proc{ no", "top"};
  Open(Crlf(lines));
  lst_->SetPos(LineOffset(lines, 7));
  v_->PrevProc();
  EXPECT_EQ(Pos(), LineOffset(lines, 4));
  v_->PrevProc();
  EXPECT_EQ(Pos(), LineOffset(lines, 1));
  v_->PrevProc();  // none above: stays
  EXPECT_EQ(Pos(), LineOffset(lines, 1));
}

// ---------------------------------------------------------------- no line at the top

TEST_F(ViewerUnit, EmptyListingTakesEveryKeyWithoutFailing) {
  std::string keys = Ext(key::kPgDn) + Ext(key::kDown) + Ext(key::kUp) + Ext(key::kPgUp) + "\x06" "abc\r" +
                     Ext(key::kF3) + "\x07" "401000\r" + Ext(key::kAltF2) + Ext(key::kShiftF2) +
                     Ext(key::kCtrlF2) + "1" + "\x13" + Ext(key::kF6) + Ext(key::kPgDn) + "\x13" +
                     Ext(key::kCtrlHome) + "0";
  Open("", keys);
  EXPECT_TRUE(RunKeys());
  EXPECT_EQ(Pos(), 0);
  EXPECT_EQ(st_->CallCount, 0);
  EXPECT_EQ(st_->HistIdx[0], 0);
  for (int r = 1; r <= 25; ++r) {
    if (r >= 10 && r <= 12) continue;  // the goto box stays where no line was drawn
    EXPECT_EQ(scr_->TrimmedRow(r), "") << "row " << r;
  }
}

TEST_F(ViewerUnit, TopAtTheEndOfTheListingShowsAnEmptyLine) {
  std::vector<std::string> lines = {Ins("401000", "nop"), Call("401003", "401000"), Ins("401008", "nop")};
  const std::string bytes = Crlf(lines);
  struct Case {
    const char* what;
    std::string listing;
    std::string keys;
    Offset end;
  } cases[] = {
      {"Down on the last line", bytes, Ext(key::kDown) + Ext(key::kDown) + Ext(key::kDown), static_cast<Offset>(bytes.size())},
      {"PgDn reads the last line", bytes, Ext(key::kPgDn) + Ext(key::kPgDn), static_cast<Offset>(bytes.size())},
      {"PgDn before a final 0x1A", bytes + "\x1a", Ext(key::kPgDn) + Ext(key::kPgDn), static_cast<Offset>(bytes.size())},
      {"F3 at the end", bytes, "\x06" "zzz\r" + Ext(key::kPgDn) + Ext(key::kF3), static_cast<Offset>(bytes.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Open(c.listing, c.keys);
    EXPECT_TRUE(RunKeys());
    EXPECT_EQ(Pos(), c.end);
    EXPECT_EQ(st_->CallCount, 0);
    EXPECT_EQ(scr_->TrimmedRow(1), "");
    // From there Up comes back to the last line.
    v_->LineUp();
    EXPECT_EQ(Pos(), LineOffset(lines, 2));
  }
}

TEST_F(ViewerUnit, GotoFromTheEndOfTheListingScansFromTheFirstLine) {
  std::vector<std::string> lines = {Ins("401000", "nop"), Ins("401003", "nop")};
  const std::string bytes = Crlf(lines);
  Open(bytes, Ext(key::kPgDn) + "\x07" "401003\r");
  EXPECT_TRUE(RunKeys());
  EXPECT_EQ(Pos(), LineOffset(lines, 1));
  EXPECT_EQ(st_->HistIdx[0], 1);
  EXPECT_EQ(st_->HistPos(0, 0), static_cast<Offset>(bytes.size()));
}

TEST_F(ViewerUnit, OtherReadsWithNoByteLeftStillFail) {
  // Two 0x1A bytes after the last line: the page's loop is not exhausted
  // and its second read finds no byte.
  Open("ab\r\n\x1a\x1a", "x");
  try {
    RunKeys();
    FAIL() << "no failure";
  } catch (const listing::Failure& f) {
    EXPECT_EQ(std::string(f.what()), listing::kInputPastEndOfFile);
    EXPECT_EQ(f.module(), listing::Module::Program);
  }
  EXPECT_EQ(scr_->TrimmedRow(1), "ab");
}

// ---------------------------------------------------------------- call collection

TEST_F(ViewerUnit, CollectCallsExaminesTwentyFiveLinesWhateverTheWindow) {
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    char addr[8];
    std::snprintf(addr, sizeof addr, "%06x", 0x401000 + 3 * i);
    lines.push_back(Ins(addr, "nop"));
  }
  lines[4] = Call(lines[4].substr(0, 6), "401030");    // page line 5
  lines[19] = Call(lines[19].substr(0, 6), "40100c");  // page line 20
  lines[26] = Call(lines[26].substr(0, 6), "401006");  // page line 27: beyond 25
  Open(Crlf(lines), "\x13");
  EXPECT_TRUE(RunKeys());  // split, then window 0 redrawn
  ASSERT_EQ(st_->WinGeom[0][1], 13);
  EXPECT_EQ(scr_->Row(5).substr(49, 4), ";(1)");
  EXPECT_EQ(scr_->TrimmedRow(20), lines[6]);  // window 1 shows the listing's start
  EXPECT_EQ(st_->CallCount, 2);
  EXPECT_EQ(st_->CallTarget[1], "401030");
  EXPECT_EQ(st_->CallTarget[2], "40100c");
  EXPECT_EQ(scr_->cursor_row(), 25);  // the last line examined
  // The digit 2 follows the call that is not marked in the window.
  v_->FollowCall(2);
  EXPECT_EQ(Pos(), LineOffset(lines, 4));

  // In window 1 the count still covers 25 lines from its top.
  v_->SwitchWindow();
  lst_->SetPos(LineOffset(lines, 10));
  v_->DrawPage();
  v_->MarkCalls();
  v_->CollectCalls();
  EXPECT_EQ(st_->CallCount, 2);
  EXPECT_EQ(st_->CallTarget[1], "40100c");
  EXPECT_EQ(st_->CallTarget[2], "401006");
  EXPECT_EQ(scr_->Row(23).substr(49, 4), ";(1)");  // page line 10, row 14 + 9
  EXPECT_EQ(scr_->Row(25).substr(49, 1), " ");
}

TEST_F(ViewerUnit, CollectCallsLeavesTheCursorOnTheLastRowExamined) {
  std::vector<std::string> lines = {"a", "b", "c", "d", "e", "f", "g"};
  Open(Crlf(lines));
  v_->CollectCalls();
  EXPECT_EQ(scr_->cursor_row(), 7);
  EXPECT_EQ(scr_->cursor_col(), 1);
  EXPECT_EQ(Pos(), 0);
}

// ---------------------------------------------------------------- long lines

// A page whose lines run far past the read buffer, with zero bytes and
// LF CR pairs (line content) in them, shows what the same page shows with
// every line read whole and cut behind the last column any first column
// can show: the same screen, calls and read position, whether the page is
// drawn by a pass of the main loop or by its three steps alone.
TEST_F(ViewerUnit, PageOfLinesLongerThanTheReadBufferShowsWhatWholeLinesShow) {
  auto filler = [](std::string_view unit, std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += unit;
    return s;
  };
  std::vector<std::string> raw = {
      Call("401000", "401020") + filler(std::string("ab\n\0\rcd\0", 8), 400000),
      std::string(70000, '\0') + Call("401008", "401000") + filler("xyz\n\r", 200000),
      Call("40100c", "401008"),
      Ins("401010", ";PROC{ next"),
  };
  for (int i = 0; i < 30; ++i) {
    char addr[8];
    std::snprintf(addr, sizeof addr, "%06x", 0x401014 + 3 * i);
    raw.push_back(i % 7 == 3 ? Call(addr, "401010") : Ins(addr, "nop"));
  }
  const std::string bytes = Crlf(raw);

  // The whole lines and their starts, as ReadLine gives them.
  std::vector<std::string> whole;
  std::vector<Offset> start;
  Open(bytes);
  while (!lst_->ListingAtEnd()) {
    start.push_back(Pos());
    whole.push_back(lst_->ReadLine());
  }
  ASSERT_EQ(whole.size(), raw.size());
  ASSERT_GT(whole[0].size(), 256u * 1024);
  constexpr std::size_t kCut = viewer::kMaxHScroll + screen::kCols;
  std::string cut;
  for (const auto& w : whole) {
    ASSERT_TRUE(w.size() <= kCut || w[kCut - 1] != '\n');  // the cut keeps the CR behind it a line end
    cut += w.substr(0, kCut) + "\r\n";
  }
  // The cut lines start where the whole ones do, relative to the first.
  auto cut_start = [&](std::size_t k) {
    Offset o = 0;
    for (std::size_t i = 0; i < k; ++i) o += static_cast<Offset>(std::min(whole[i].size(), kCut) + 2);
    return o;
  };

  struct Shown {
    std::string screen;
    int calls;
    std::vector<std::string> targets;
    int row, col;
  };
  // The page at line `top` with first column `h`; `pass` draws it by one
  // pass of the main loop (a key that does nothing), otherwise step by step.
  auto show = [&](const std::string& listing, std::size_t top_line, Offset top, int h, bool pass) {
    Open(listing, "x");
    lst_->SetPos(top);
    st_->HScroll = h;
    if (pass) {
      EXPECT_TRUE(v_->Pass());
    } else {
      v_->DrawPage();
      v_->MarkCalls();
      v_->CollectCalls();
    }
    EXPECT_EQ(Pos(), top) << "line " << top_line;
    Shown s{scr_->Dump(), st_->CallCount, {}, scr_->cursor_row(), scr_->cursor_col()};
    for (int n = 1; n <= st_->CallCount; ++n) s.targets.push_back(st_->CallTarget[n]);
    return s;
  };
  for (std::size_t top_line : {0u, 1u, 2u}) {
    for (int h : {1, 7, 31, viewer::kMaxHScroll}) {
      SCOPED_TRACE("top line " + std::to_string(top_line) + ", first column " + std::to_string(h));
      const Shown want = show(cut, top_line, cut_start(top_line), h, false);
      for (bool pass : {false, true}) {
        const Shown got = show(bytes, top_line, start[top_line], h, pass);
        EXPECT_EQ(got.screen, want.screen) << (pass ? "pass" : "steps");
        EXPECT_EQ(got.calls, want.calls);
        EXPECT_EQ(got.targets, want.targets);
        EXPECT_EQ(got.row, want.row);
        EXPECT_EQ(got.col, want.col);
      }
      // Each row shows characters h to h + 79 of its whole line, but for
      // the call mark in columns 50 to 53.
      for (int r = 1; r <= 3; ++r) {
        std::string shown(viewer::Chars(whole[top_line + static_cast<std::size_t>(r) - 1], h, h + screen::kCols - 1));
        shown.resize(screen::kCols, ' ');
        const std::string row = scr_->Row(r);
        EXPECT_EQ(row.substr(0, 49), shown.substr(0, 49)) << "row " << r;
        EXPECT_EQ(row.substr(53), shown.substr(53)) << "row " << r;
      }
    }
  }
  // The top line shown at column 1 holds a call; the screen is not empty.
  EXPECT_EQ(show(bytes, 0, 0, 1, true).targets.front(), "401020");

  // The procedure jump and the repeated search skip a long top line to
  // where a whole-line reading puts them.
  Open(bytes, Ext(key::kShiftF2));
  EXPECT_TRUE(RunKeys());
  EXPECT_EQ(Pos(), start[3]);
  Open(bytes, Ext(key::kF3));
  st_->LastFind = "next";
  EXPECT_TRUE(RunKeys());
  EXPECT_EQ(Pos(), start[3]);
}

// ---------------------------------------------------------------- split

TEST_F(ViewerUnit, FirstSplitDrawsWindowOneWithWindowZerosFirstColumn) {
  std::vector<std::string> lines = {"0123456789", "abcdefghij"};
  Open(Crlf(lines), Ext(key::kRight) + Ext(key::kRight) + Ext(key::kRight) + "\x13");
  EXPECT_TRUE(RunKeys());
  EXPECT_EQ(scr_->TrimmedRow(14), "3456789");
  EXPECT_EQ(scr_->TrimmedRow(15), "defghij");
  EXPECT_EQ(st_->WinHScroll[1], 1);
}

TEST_F(ViewerUnit, JoinFromWindowOneExchangesEveryHistorySlot) {
  std::vector<std::string> lines = {"aa", "bb", "cc", "dd"};  // offsets 0, 4, 8, 12
  Open(Crlf(lines));
  v_->ToggleSplit();
  st_->HistPos(0, 0) = 11;
  st_->HistPos(0, 9000) = 77;  // far above HistTop
  st_->HistPos(1, viewer::kHistLast) = 88;
  st_->HistIdx[0] = 1;
  st_->HistTop[0] = 1;
  st_->HistIdx[1] = 2;
  st_->HistTop[1] = 3;
  lst_->SetPos(4);
  st_->HScroll = 2;
  v_->SwitchWindow();  // window 0 saved at 4 with first column 2
  lst_->SetPos(8);
  st_->HScroll = 1;
  v_->ToggleSplit();  // join from window 1
  EXPECT_EQ(st_->CurWin, 0);
  EXPECT_EQ(Pos(), 8);
  EXPECT_EQ(st_->HScroll, 1);
  EXPECT_EQ(st_->WinPos[0], 8);
  EXPECT_EQ(st_->WinPos[1], 4);
  EXPECT_EQ(st_->WinHScroll[1], 2);
  EXPECT_EQ(st_->HistPos(1, 0), 11);
  EXPECT_EQ(st_->HistPos(1, 9000), 77);
  EXPECT_EQ(st_->HistPos(0, viewer::kHistLast), 88);
  EXPECT_EQ(st_->HistPos(0, 9000), 0);
  EXPECT_EQ(st_->HistIdx[0], 2);
  EXPECT_EQ(st_->HistTop[0], 3);
  EXPECT_EQ(st_->HistIdx[1], 1);
  EXPECT_EQ(st_->HistTop[1], 1);
  EXPECT_EQ(st_->WinGeom[0][1], 25);
  EXPECT_EQ(st_->WinGeom[1][0], 0);
  EXPECT_EQ(st_->WinGeom[1][1], 12);
  // The next split shows the former window 0's page below, drawn with the
  // live first column.
  v_->ToggleSplit();
  EXPECT_EQ(scr_->TrimmedRow(14), "bb");
  EXPECT_EQ(scr_->TrimmedRow(15), "cc");
  EXPECT_EQ(Pos(), 8);
  EXPECT_EQ(st_->CurWin, 0);
}

// ---------------------------------------------------------------- goto box

TEST_F(ViewerUnit, GotoBoxFieldEditing) {
  struct Case {
    const char* what;
    std::string keys;
    std::string field;  // row 11, columns 7 to 12
    int cursor_col;
  } cases[] = {
      {"seventh digit replaces the sixth", "1234567\x1b", "123457", 12},
      {"backspace after six digits", "123456\b\x1b", "12346 ", 11},
      {"backspace at position 1", "\b\b\x1b", "      ", 7},
      {"left twice then a digit", "123456" + Ext(key::kLeft) + Ext(key::kLeft) + "f\x1b", "123f56", 11},
      {"right moves over spaces", Ext(key::kRight) + Ext(key::kRight) + "a" + Ext(key::kF3) + "q\x1b", "  a   ", 10},
      {"lower and upper case kept", "aBcDeF\x1b", "aBcDeF", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Open("a\r\n", c.keys);
    v_->GotoBox();
    EXPECT_EQ(scr_->Row(10).substr(0, 14), "\xda" + std::string(12, '\xc4') + "\xbf");
    EXPECT_EQ(scr_->Row(11).substr(0, 6), "\xb3" "Goto:");
    EXPECT_EQ(scr_->Row(11).substr(6, 6), c.field);
    EXPECT_EQ(scr_->Row(11).substr(12, 2), " \xb3");
    EXPECT_EQ(scr_->Row(12).substr(0, 14), "\xc0" + std::string(12, '\xc4') + "\xd9");
    EXPECT_EQ(scr_->cursor_row(), 11);
    EXPECT_EQ(scr_->cursor_col(), c.cursor_col);
    EXPECT_TRUE(scr_->cursor_visible());
  }
}

TEST_F(ViewerUnit, InputEndingInsideTheGotoBoxEndsTheRun) {
  Open("a\r\n", "\x07" "12");
  EXPECT_TRUE(RunKeys());
  EXPECT_EQ(scr_->Row(11).substr(6, 2), "12");
}

TEST_F(ViewerUnit, GotoAddressChoosesWhereItsScanStarts) {
  std::vector<std::string> lines = {Ins("401000", "a"), Ins("401003", "b"), "; comment", Ins("40100c", "c"),
                                    Ins("40100f", "d")};
  struct Case {
    const char* what;
    std::size_t top;
    std::string field;
    std::size_t want;
    bool recorded;
  } cases[] = {
      {"below", 1, "40100f", 4, true},
      {"the top line itself", 1, "401003", 1, false},
      {"above the top", 3, "401000", 0, true},
      {"lower case", 0, "40100C", 3, true},
      {"from a comment line", 2, "401003", 1, true},
      {"not in the listing", 1, "401004", 1, false},
      {"incomplete field", 0, "40100 ", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Open(Crlf(lines));
    lst_->SetPos(LineOffset(lines, c.top));
    v_->GotoAddress(c.field);
    EXPECT_EQ(Pos(), LineOffset(lines, c.want));
    EXPECT_EQ(st_->HistIdx[0], c.recorded ? 1 : 0);
    if (c.recorded) {
      EXPECT_EQ(st_->HistPos(0, 0), LineOffset(lines, c.top));
    }
  }
}

// ---------------------------------------------------------------- follow call

TEST_F(ViewerUnit, FollowCallWithACaseDifferingTopAddress) {
  // Top address 40100A; target 40100a compares greater: the scan starts
  // after the top line and finds a later line with that address.
  std::vector<std::string> lines = {Ins("401000", "a"), Ins("40100A", "b"), Ins("40100c", "c"), Ins("40100a", "d")};
  Open(Crlf(lines));
  lst_->SetPos(LineOffset(lines, 1));
  st_->CallTarget[1] = "40100a";
  st_->CallCount = 1;
  v_->FollowCall(1);
  EXPECT_EQ(Pos(), LineOffset(lines, 3));
  EXPECT_EQ(st_->HistIdx[0], 1);
  // Top 40100a, target 40100A compares less: the scan from the first line
  // ends on line 1 (same address ignoring case).
  st_->CallTarget[1] = "40100A";
  v_->FollowCall(1);
  EXPECT_EQ(Pos(), LineOffset(lines, 1));
  EXPECT_EQ(st_->HistIdx[0], 2);
  // Exactly the top line's address: nothing moves, nothing recorded.
  v_->FollowCall(1);
  EXPECT_EQ(Pos(), LineOffset(lines, 1));
  EXPECT_EQ(st_->HistIdx[0], 2);
}

// ---------------------------------------------------------------- the two editions

TEST_F(ViewerUnit, TwinKeepsRowsBelowTheListingSoloClearsThem) {
  std::vector<std::string> lines = {"one", "two", "three"};
  for (ViewerKind kind : {ViewerKind::Twin, ViewerKind::Solo}) {
    SCOPED_TRACE(kind == ViewerKind::Twin ? "twin" : "solo");
    Open(Crlf(lines), "q", kind);
    scr_->PlaceCursor(25, 1);
    scr_->WriteText("stale");
    scr_->PlaceCursor(1, 1);
    scr_->WriteText("0123456789");
    Passes();
    EXPECT_EQ(scr_->TrimmedRow(1), "one");  // Twin blanks the row, Solo cleared the screen
    EXPECT_EQ(scr_->TrimmedRow(3), "three");
    EXPECT_EQ(scr_->TrimmedRow(25), kind == ViewerKind::Twin ? "stale" : "");
  }
}

TEST_F(ViewerUnit, SoloIgnoresSplitAndSwitchKeys) {
  std::vector<std::string> lines = {"one", "two"};
  Open(Crlf(lines), Ext(key::kDown) + "\x13" + Ext(key::kF6) + "\x13", ViewerKind::Solo);
  EXPECT_TRUE(RunKeys());
  EXPECT_EQ(Pos(), LineOffset(lines, 1));
  EXPECT_EQ(st_->WinGeom[0][1], 25);
  EXPECT_EQ(st_->WinGeom[1][0], 0);
  EXPECT_EQ(st_->CurWin, 0);
  EXPECT_EQ(scr_->TrimmedRow(1), "two");
  EXPECT_EQ(scr_->TrimmedRow(14), "");
}

TEST_F(ViewerUnit, EscEndsTheLoopAtOnce) {
  Open(Crlf({"one", "two"}), Ext(key::kDown) + "\x1b" + Ext(key::kDown));
  EXPECT_FALSE(RunKeys());
  EXPECT_EQ(Pos(), 5);
  EXPECT_EQ(scr_->TrimmedRow(1), "two");
}

}  // namespace
