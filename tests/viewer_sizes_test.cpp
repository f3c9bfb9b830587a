// The viewer on screens of other sizes than 25 x 80: one table of sizes,
// each case run at its size, and again with a resize to the next size of
// the table in its middle. The viewer is driven in memory, where the
// screen each key was pressed on is kept; the runs without a resize are
// run once more as the program in scripted mode (LISTING_SCREEN), which
// must leave the same screen.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "listing/failure.h"
#include "listing/listing.h"
#include "screen/cell_grid.h"
#include "screen/memory_screen.h"
#include "viewer/state.h"
#include "viewer/viewer.h"

namespace {

namespace fs = std::filesystem;
namespace key = screen::key;
using screen::Size;

// ---------------------------------------------------------------- the table

struct SizeCase {
  Size size;
  Size resized;  // the size the resize in the middle goes to
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.size.rows << "x" << c.size.cols << " (resized to " << c.resized.rows << "x" << c.resized.cols << ")";
}

const SizeCase kSizes[] = {
    {{24, 80}, {40, 120}},
    {{40, 120}, {60, 200}},
    {{60, 200}, {viewer::kMinRows, viewer::kMinCols}},
    {{viewer::kMinRows, viewer::kMinCols}, {24, 80}},
};

// ---------------------------------------------------------------- listing

constexpr int kLines = 253;
constexpr int kTarget = 180;   // the line the call goes to
constexpr int kNeedle = 200;   // the line the search finds
constexpr int kGotoLine = 150;  // the line the goto box jumps to

std::string Address(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06X", 0x401000 + 16 * i);
  return buf;
}

// Line i: its address, "mov" at column 31 (or the call, or the search
// text), and then letters that differ from column to column and from line
// to line, to column 260, so that a row shows which columns it holds.
std::string Line(int i, int call_line) {
  std::string s = Address(i) + " 90";
  s.resize(30, ' ');
  if (i == call_line) {
    s += "call " + Address(kTarget);
  } else if (i == kNeedle) {
    s += "mov ax, 1 ; NEEDLE";
  } else {
    s += "mov ax, " + std::to_string(i);
  }
  s += ' ';
  while (s.size() < 260) s += static_cast<char>('a' + (s.size() + static_cast<std::size_t>(i)) % 26);
  return s;
}

std::string ListingBytes(int call_line) {
  std::string s;
  for (int i = 0; i < kLines; ++i) s += Line(i, call_line) + "\r\n";
  return s;
}

// The row showing line i on a screen of `cols` columns, from column 1.
std::string Shown(int i, int cols, int call_line = -1) {
  return Line(i, call_line).substr(0, static_cast<std::size_t>(cols));
}

// ---------------------------------------------------------------- keys

std::string Ext(unsigned char scan) { return key::Extended(scan); }
const std::string kPgDn = Ext(key::kPgDn);
const std::string kPgUp = Ext(key::kPgUp);
const std::string kDown = Ext(key::kDown);
const std::string kF6 = Ext(key::kF6);
const std::string kCtrlS(1, key::kCtrlS);
const std::string kCtrlG(1, key::kCtrlG);
const std::string kCtrlF(1, key::kCtrlF);

std::string Rep(const std::string& k, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += k;
  return s;
}

// ---------------------------------------------------------------- runs

// The in-memory screen, keeping the screen each key was pressed on.
class Recording : public screen::MemoryScreen {
 public:
  using MemoryScreen::MemoryScreen;
  std::string PollKey() override {
    std::string shot = Dump();
    std::string k = MemoryScreen::PollKey();
    if (k.empty() && key_with_resize) {
      // The screen has been drawn again; the key comes in the same call.
      shot = Dump();
      k = MemoryScreen::PollKey();
    }
    if (!k.empty()) shots.push_back(std::move(shot));
    return k;
  }
  std::vector<std::string> shots;
  // As a terminal whose key arrives together with the resize: the resize
  // handler runs and the key is returned at once, with no empty poll
  // between.
  bool key_with_resize = false;
};

// A screen dump split into its rows.
std::vector<std::string> Rows(const std::string& dump) {
  std::vector<std::string> rows;
  std::istringstream in(dump);
  for (std::string r; std::getline(in, r);) rows.push_back(r);
  return rows;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

struct Outcome {
  std::vector<std::vector<std::string>> shots;  // rows of the screen of each key
  std::string final_dump;
  std::vector<std::string> Final() const { return Rows(final_dump); }
};

// A fresh directory for the listing and the keys, and the program run in
// scripted mode.
class WorkDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "viewer_sizes_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string RunScripted(const fs::path& listing_path, const std::string& keys, Size size,
                          const char* program = "twinpage") {
    const fs::path key_file = dir_ / "keys";
    std::ofstream(key_file, std::ios::binary) << keys;
    const std::string cmd = "LISTING_SCREEN=" + std::to_string(size.rows) + "x" + std::to_string(size.cols) + " '" +
                            std::string(SUITE_BIN_DIR) + "/" + program + "' '" + listing_path.string() + "' < '" +
                            key_file.string() + "'";
    std::string out;
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[65536];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      const int status = ::pclose(p);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
    }
    return out;
  }

  fs::path dir_;
};

class ViewerSizes : public WorkDir, public ::testing::WithParamInterface<SizeCase> {
 protected:
  // Runs the viewer (twinpage unless told) in memory on the listing with
  // the call on `call_line`, from the case's size; with `resize_at`, the
  // screen takes the case's other size once that many key bytes have been
  // taken.
  Outcome RunViewer(const std::string& keys, int call_line, std::optional<std::size_t> resize_at,
                    viewer::ViewerKind kind = viewer::ViewerKind::Twin, bool key_with_resize = false) {
    const fs::path path = dir_ / "sizes.lst";
    std::ofstream(path, std::ios::binary) << ListingBytes(call_line);
    listing::Listing lst(path.string(), listing::Access::Seekable);
    lst.OpenListing(listing::Mode::Line);
    viewer::ViewerState st(kind);
    Recording scr(keys, GetParam().size);
    if (resize_at) scr.ResizeAt(*resize_at, GetParam().resized);
    scr.key_with_resize = key_with_resize;
    viewer::Viewer v(st, lst, scr);
    try {
      v.Run();
    } catch (const screen::InputEnded&) {
    }
    Outcome r;
    for (const auto& s : scr.shots) r.shots.push_back(Rows(s));
    r.final_dump = scr.Dump();
    // Without a resize the program in scripted mode leaves the same screen.
    if (!resize_at) {
      EXPECT_EQ(RunScripted(path, keys, GetParam().size, kind == viewer::ViewerKind::Twin ? "twinpage" : "solopage"),
                r.final_dump);
    }
    return r;
  }

};

// The size of a screen from its rows (of ASCII cells).
Size SizeOf(const std::vector<std::string>& rows) {
  return {static_cast<int>(rows.size()), rows.empty() ? 0 : static_cast<int>(rows[0].size())};
}

// The line at the top of a screen (its address), or kLines for the empty
// top row of the end of the listing.
int TopLine(const std::vector<std::string>& rows) {
  const std::string r = TrimRight(rows.at(0));
  if (r.empty()) return kLines;
  return (std::stoi(r.substr(0, 6), nullptr, 16) - 0x401000) / 16;
}

// Rows from..to (1-based) show the lines from `line` on, at the screen's
// width.
void ExpectLines(const std::vector<std::string>& rows, int from, int to, int line, const std::string& what) {
  const int cols = static_cast<int>(rows.at(0).size());
  for (int r = from; r <= to && line < kLines; ++r, ++line) {
    EXPECT_EQ(rows.at(static_cast<std::size_t>(r - 1)), Shown(line, cols)) << what << ", row " << r;
  }
}

// PgDn to the end of the listing shows each line exactly once, each step
// moving the screen's rows of lines; PgUp goes back the same steps to the
// first line. In both editions.
TEST_P(ViewerSizes, PagingShowsEveryLineOnceOnTheWayDown) {
  for (auto [kind, resize] : {std::pair{viewer::ViewerKind::Twin, false}, std::pair{viewer::ViewerKind::Twin, true},
                              std::pair{viewer::ViewerKind::Solo, false}, std::pair{viewer::ViewerKind::Solo, true}}) {
    SCOPED_TRACE(resize ? "resized after two pages" : "one size");
    SCOPED_TRACE(kind == viewer::ViewerKind::Twin ? "twinpage" : "solopage");
    const int least_rows = std::min(GetParam().size.rows, GetParam().resized.rows);
    const int steps = kLines / least_rows + 2;
    const std::string keys = Rep(kPgDn, steps) + Rep(kPgUp, steps);
    const Outcome run =
        RunViewer(keys, -1, resize ? std::optional<std::size_t>(2 * kPgDn.size()) : std::nullopt, kind);
    ASSERT_EQ(run.shots.size(), static_cast<std::size_t>(2 * steps));

    std::vector<int> seen(kLines, 0);
    int expected_top = 0;
    for (int j = 0; j <= steps; ++j) {
      const auto& rows = j < steps ? run.shots[static_cast<std::size_t>(j)] : run.shots[static_cast<std::size_t>(steps)];
      const Size size = SizeOf(rows);
      EXPECT_EQ(size, resize && j >= 2 ? GetParam().resized : GetParam().size) << "page " << j;
      const int top = TopLine(rows);
      ASSERT_EQ(top, expected_top) << "page " << j;
      if (j == steps) break;
      for (int r = 1; r <= size.rows && top + r - 1 < kLines; ++r) {
        EXPECT_EQ(rows[static_cast<std::size_t>(r - 1)], Shown(top + r - 1, size.cols)) << "page " << j << " row " << r;
        ++seen[static_cast<std::size_t>(top + r - 1)];
      }
      expected_top = std::min(top + size.rows, kLines);
    }
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], 1) << "line " << i;

    // Back up: each PgUp moves the screen's rows of lines, to the first.
    for (int j = steps; j < 2 * steps; ++j) {
      const auto& rows = run.shots[static_cast<std::size_t>(j)];
      const int top = TopLine(rows);
      const int next = j + 1 < 2 * steps ? TopLine(run.shots[static_cast<std::size_t>(j + 1)]) : TopLine(run.Final());
      EXPECT_EQ(next, std::max(0, top - SizeOf(rows).rows)) << "PgUp " << j - steps;
    }
    EXPECT_EQ(TopLine(run.Final()), 0);
  }
}

// Ctrl+S gives window 0 the upper half of the rows (the middle row
// included), window 1 the rest; PgDn in window 1 moves the screen's rows
// of lines; Ctrl+S from window 1 joins into its page. A resize before the
// join lays both windows out again, each from its own top.
TEST_P(ViewerSizes, SplitAndJoin) {
  for (bool resize : {false, true}) {
    SCOPED_TRACE(resize ? "resized before the join" : "one size");
    const std::string before_join = Rep(kDown, 3) + kCtrlS + kF6 + kPgDn;
    const Outcome run = RunViewer(before_join + kCtrlS, -1,
                              resize ? std::optional<std::size_t>(before_join.size()) : std::nullopt);
    ASSERT_EQ(run.shots.size(), 7u);
    const int R = GetParam().size.rows;
    const int upper = (R + 1) / 2;
    const auto& split = run.shots[4];  // the screen F6 was pressed on
    ExpectLines(split, 1, upper, 3, "window 0 after the split");
    ExpectLines(split, upper + 1, R, 0, "window 1 after the split");

    const auto& moved = run.shots[6];  // the screen of the join
    const Size now = resize ? GetParam().resized : GetParam().size;
    ASSERT_EQ(SizeOf(moved), now);
    const int upper_now = (now.rows + 1) / 2;
    ExpectLines(moved, 1, upper_now, 3, "window 0 before the join");
    ExpectLines(moved, upper_now + 1, now.rows, R, "window 1 after PgDn");
    const auto joined = run.Final();
    ASSERT_EQ(SizeOf(joined), now);
    ExpectLines(joined, 1, now.rows, R, "joined");
  }
}

// The goto box stands on the three rows that end in the middle row; a
// resize while it is open draws it again there with the field as typed,
// and the digits typed next go into that box, also a digit that arrives
// together with the resize.
TEST_P(ViewerSizes, GotoBoxInTheMiddleRows) {
  const std::string box_top = "┌────────────┐";
  const std::string box_bottom = "└────────────┘";
  for (auto [resize, with_key] : {std::pair{false, false}, std::pair{true, false}, std::pair{true, true}}) {
    SCOPED_TRACE(resize ? (with_key ? "resized as a digit came" : "resized with the box open") : "one size");
    const std::string first = kCtrlG + "401";
    const std::string target = Address(kGotoLine);
    ASSERT_EQ(target.substr(0, 3), "401");
    const Outcome run = RunViewer(first + target.substr(3) + "\r", -1,
                                  resize ? std::optional<std::size_t>(first.size()) : std::nullopt,
                                  viewer::ViewerKind::Twin, with_key);
    // The screen the fourth digit was typed on: the box after the resize;
    // and the one the fifth was typed on.
    const auto& open = run.shots.at(4);
    const Size now = resize ? GetParam().resized : GetParam().size;
    ASSERT_EQ(SizeOf(open), now);
    const int top = now.rows / 2 - 2;
    EXPECT_EQ(open.at(static_cast<std::size_t>(top - 1)).substr(0, box_top.size()), box_top);
    const std::string middle = "│Goto:401    │";
    EXPECT_EQ(open.at(static_cast<std::size_t>(top)).substr(0, middle.size()), middle);
    EXPECT_EQ(open.at(static_cast<std::size_t>(top + 1)).substr(0, box_bottom.size()), box_bottom);
    const auto& typed = run.shots.at(5);
    const std::string middle4 = "│Goto:" + target.substr(0, 4) + "   │";
    EXPECT_EQ(typed.at(static_cast<std::size_t>(top)).substr(0, middle4.size()), middle4);
    if (resize) {
      ExpectLines(open, 1, top - 1, 0, "the page above the box");
      ExpectLines(typed, 1, top - 1, 0, "the page above the box, a digit later");
    }
    EXPECT_EQ(TopLine(run.Final()), kGotoLine);
    ExpectLines(run.Final(), 1, now.rows, kGotoLine, "after the goto");
  }
}

// The search entry on row 1; a resize while it is open keeps the text
// typed so far.
TEST_P(ViewerSizes, SearchEntryOnRowOne) {
  for (bool resize : {false, true}) {
    SCOPED_TRACE(resize ? "resized while typing" : "one size");
    const std::string first = kCtrlF + "NEE";
    const Outcome run = RunViewer(first + "DLE\r", -1, resize ? std::optional<std::size_t>(first.size()) : std::nullopt);
    const Size now = resize ? GetParam().resized : GetParam().size;
    ASSERT_EQ(SizeOf(run.Final()), now);
    EXPECT_EQ(TopLine(run.Final()), kNeedle);
    ExpectLines(run.Final(), 1, now.rows, kNeedle, "after the search");
  }
}

// A call on the last row is marked at column 50 and followed with its
// digit, also after a resize has made that row the last one.
TEST_P(ViewerSizes, CallOnTheLastRowIsFollowed) {
  for (bool resize : {false, true}) {
    SCOPED_TRACE(resize ? "resized before the digit" : "one size");
    const Size now = resize ? GetParam().resized : GetParam().size;
    const int call_line = now.rows - 1;
    const Outcome run = RunViewer("1", call_line, resize ? std::optional<std::size_t>(0) : std::nullopt);
    ASSERT_EQ(run.shots.size(), 1u);
    const auto& page = run.shots[0];
    ASSERT_EQ(SizeOf(page), now);
    std::string want = Shown(call_line, now.cols, call_line);
    want.replace(static_cast<std::size_t>(viewer::kMarkColumn - 1), 4, ";(1)");
    EXPECT_EQ(page.back(), want);
    EXPECT_EQ(TopLine(run.Final()), kTarget);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ViewerSizes, ::testing::ValuesIn(kSizes), [](const auto& info) {
  const Size s = info.param.size;
  return std::to_string(s.rows) + "x" + std::to_string(s.cols);
});

// ---------------------------------------------------------------- too small

using ViewerTooSmall = WorkDir;

// A screen below the least size says so, ignores the keys but Esc, and
// shows the page again, from the same top line, once it has grown.
TEST_F(ViewerTooSmall, SaysSoAndComesBackWhenItGrows) {
  const fs::path path = dir_ / "small.lst";
  std::ofstream(path, std::ios::binary) << ListingBytes(-1);
  listing::Listing lst(path.string(), listing::Access::Seekable);
  lst.OpenListing(listing::Mode::Line);
  viewer::ViewerState st(viewer::ViewerKind::Twin);
  // PgDn at 24 x 80, two PgDn at 8 x 40 (ignored), one more at 24 x 80.
  Recording scr(Rep(kPgDn, 4), {24, 80});
  scr.ResizeAt(2, {8, 40});
  scr.ResizeAt(6, {24, 80});
  viewer::Viewer v(st, lst, scr);
  try {
    v.Run();
  } catch (const screen::InputEnded&) {
  }
  EXPECT_EQ(TopLine(Rows(scr.Dump())), 48);
  ExpectLines(Rows(scr.Dump()), 1, 24, 48, "grown again");

  // In scripted mode: the message, cut to the screen's width.
  const std::string small = RunScripted(path, kPgDn, {8, 40});
  const auto rows = Rows(small);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(TrimRight(rows[0]), "Terminal too small (8x40): needs 10x54.");
  for (const auto& r : rows) EXPECT_EQ(r.size(), 40u);
  const auto narrow = Rows(RunScripted(path, "", {3, 12}));
  ASSERT_EQ(narrow.size(), 3u);
  EXPECT_EQ(TrimRight(narrow[0]), "Too small");
  EXPECT_EQ(TrimRight(narrow[2]), "needs 10x54.");
}

// Below the least size no page is drawn, and none is read: a listing
// whose first page cannot be read (a 0x1A byte among its first lines, so
// that reading it fails with "Input past end of file") shows the message
// at every small size and ends normally; once the screen has grown the
// page is read, and the failure comes then. One row or one column short
// of the least size is too small as well.
TEST_F(ViewerTooSmall, NoPageIsReadWhileTooSmall) {
  const fs::path path = dir_ / "cut.lst";
  std::ofstream(path, std::ios::binary) << Line(0, -1) + "\r\n" + Line(1, -1) + "\r\n\x1a" + ListingBytes(-1);
  const Size kLeast{viewer::kMinRows, viewer::kMinCols};
  const Size small_sizes[] = {{9, 80}, {10, 53}, {8, 40}, {6, 4}, {1, 1}, {114, 7}};
  for (const Size size : small_sizes) {
    const std::string at = std::to_string(size.rows) + "x" + std::to_string(size.cols);
    SCOPED_TRACE(at);
    for (auto kind : {viewer::ViewerKind::Twin, viewer::ViewerKind::Solo}) {
      SCOPED_TRACE(kind == viewer::ViewerKind::Twin ? "twinpage" : "solopage");
      for (bool grows : {false, true}) {
        listing::Listing lst(path.string(), listing::Access::Seekable);
        lst.OpenListing(listing::Mode::Line);
        viewer::ViewerState st(kind);
        // PgDn, Down and Ctrl+G are ignored while too small; with `grows`
        // the screen has grown enough after them, to the size of the grid
        // drawn on while it was too small.
        Recording scr(kPgDn + kDown + kCtrlG, size);
        const Size grown{std::max(size.rows, kLeast.rows), std::max(size.cols, kLeast.cols)};
        if (grows) scr.ResizeAt(5, grown);
        viewer::Viewer v(st, lst, scr);
        std::string failure;
        try {
          v.Run();
        } catch (const screen::InputEnded&) {
        } catch (const listing::Failure& f) {
          failure = f.what();
        }
        if (grows) {
          EXPECT_EQ(failure, "Input past end of file") << "grown enough";
          EXPECT_EQ(TrimRight(Rows(scr.Dump()).at(0)), Shown(0, grown.cols));
          continue;
        }
        EXPECT_EQ(failure, "") << "a page was read on a screen too small to show it";
        std::string want;
        const std::vector<std::string> message = screen::TooSmallLines(size, kLeast);
        for (int r = 0; r < size.rows; ++r) {
          std::string line = static_cast<std::size_t>(r) < message.size() ? message[static_cast<std::size_t>(r)] : "";
          line.resize(static_cast<std::size_t>(size.cols), ' ');
          want += line + '\n';
        }
        EXPECT_EQ(scr.Dump(), want);
      }
    }
    // The program in scripted mode: the message, exit code 0, no report.
    EXPECT_EQ(TrimRight(Rows(RunScripted(path, kPgDn, size)).at(0)), screen::TooSmallLines(size, kLeast).at(0));
  }
}

// A size the scripted screen cannot have is refused before anything is
// drawn.
TEST_F(ViewerTooSmall, BadScriptedSizeIsRefused) {
  const fs::path path = dir_ / "small.lst";
  std::ofstream(path, std::ios::binary) << ListingBytes(-1);
  for (const char* bad : {"0x80", "24x0", "1001x80", "24x80x2", "24", "x80", "24 x 80", "-24x80"}) {
    const std::string cmd = std::string("LISTING_SCREEN='") + bad + "' '" + SUITE_BIN_DIR + "/twinpage' '" +
                            path.string() + "' </dev/null 2>&1";
    std::string out;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << bad;
    EXPECT_NE(out.find("LISTING_SCREEN must be ROWSxCOLUMNS"), std::string::npos) << bad << ": " << out;
  }
}

}  // namespace
