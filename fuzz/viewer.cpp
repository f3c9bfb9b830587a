// Fuzz target: the viewer on the in-memory screen.
//
// Input layout: LISTING KEYS S N. The last byte N gives the length of KEYS
// (N & 0x3F), the edition (bit 7 set: the single-window one), and with
// bit 6 set LISTING is repeated to a little over or under 64 KiB, so that
// pages, searches and backward scans cross the reader's buffer size. KEYS
// are key tokens, turned into the screen's key bytes by the table below;
// a token from 0x80 up is a raw key instead. S picks the screen's size
// (S & 7) and the size it is resized to (S >> 3 & 7) after a quarter,
// half or three quarters of the keys (S >> 6; 0 for no resize).
//
// The main loop runs pass by pass until Esc, the end of the keys, or a
// listing failure. After every pass (one key and its redraw) the target
// checks that the top of the page is 0, the start of a line, or the end of
// the listing; that the other window's saved top and every history place
// are such offsets too; that 0 <= HistIdx <= HistTop <= 16383 holds for
// each window; that the windows cover the screen's rows as the layout
// says; and that the listing is back in line mode.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/scratch_file.h"
#include "listing/failure.h"
#include "listing/listing.h"
#include "screen/memory_screen.h"
#include "screen/screen.h"
#include "viewer/state.h"
#include "viewer/viewer.h"

namespace {

using listing::Offset;

constexpr std::size_t kMaxKeys = 64;
constexpr std::size_t kMaxListing = 16 * 1024;

constexpr char kCR = 13;
constexpr char kLF = 10;
constexpr char kSub = 0x1A;

std::string Ext(unsigned char scan) { return std::string(1, '\0') + static_cast<char>(scan); }

// Key tokens 0 to 0x7F (taken modulo the table's size).
const std::vector<std::string>& KeyTable() {
  namespace key = screen::key;
  static const std::vector<std::string> table = {
      Ext(key::kDown),      Ext(key::kUp),      Ext(key::kPgDn),      Ext(key::kPgUp),
      Ext(key::kRight),     Ext(key::kLeft),    Ext(key::kCtrlHome),  Ext(key::kShiftF2),
      Ext(key::kCtrlF2),    Ext(key::kAltF2),   Ext(key::kF3),        Ext(key::kF6),
      std::string(1, key::kCtrlS), Ext(key::kCtrlLeft), Ext(key::kCtrlRight), "0",
      "1", "2", "3", "4", "5", "6", "7", "8", "9",
      std::string(1, key::kCtrlF), std::string(1, key::kCtrlG), std::string(1, key::kEnter),
      std::string(1, key::kBackspace), std::string(1, key::kEsc),
      "a", "B", "c", "D", "e", "F", "x", " ",
      "call", ";PROC{", "90", "00",
  };
  return table;
}

// The screen's key bytes for a token script.
std::string KeysOf(std::string_view tokens) {
  std::string keys;
  std::size_t n = 0;
  for (std::size_t i = 0; i < tokens.size() && n < kMaxKeys; ++i, ++n) {
    unsigned char t = static_cast<unsigned char>(tokens[i]);
    if (t < 0x80) {
      keys += KeyTable()[t % KeyTable().size()];
    } else if (t == 0x80) {
      // A raw extended key: zero byte and the next token as scan code.
      keys += '\0';
      keys += i + 1 < tokens.size() ? tokens[++i] : '\0';
    } else {
      keys += static_cast<char>(t - 0x80);
    }
  }
  return keys;
}

// The harness's own model and checks are left out of the coverage
// feedback: the fuzzer is to explore the viewer's branches, not these.
// (Not inlined: code inlined into the instrumented entry point would be
// instrumented there.)
#define NO_COVERAGE __attribute__((no_sanitize("coverage"), noinline))

// The offsets where a page may start: 0, the end of the listing, every
// offset right after a line feed (where the backward scan stops), and
// every offset where a line read from one of these ends.
//
// Linear in the length, since listings of 64 KiB line feeds occur: once a
// line has collected a byte, where it ends depends only on the offset
// reached, so one sweep from the right finds, for every offset, where a
// line read from it ends; a sweep from the left then marks the starts.
// The tables are kept from one input to the next (this runs for every
// input, and fresh tables of a tiled listing cost more than the viewer's
// own run on it).
class PageStarts {
 public:
  NO_COVERAGE void Compute(std::string_view data) {
    const std::uint32_t len = static_cast<std::uint32_t>(data.size());
    const auto* at = reinterpret_cast<const unsigned char*>(data.data());
    // The tables only grow; every entry up to len is written below.
    if (line_end_.size() <= len) {
      line_end_.resize(len + std::size_t{1});
      ok_.resize(len + std::size_t{1});
    }
    len_ = len;
    std::fill_n(ok_.data(), len + std::size_t{1}, std::uint8_t{0});
    std::uint32_t* const line_end = line_end_.data();
    // After a CR that ends a line, an LF right behind it is consumed too.
    auto behind_cr = [&](std::uint32_t cr) { return cr + 1 < len && at[cr + 1] == kLF ? cr + 2 : cr + 1; };
    // A CR ends a collecting line unless the last non-zero byte before it
    // is a line feed. (Each run of zero bytes is walked at most once: by
    // the CR right behind it.)
    auto after_lf = [&](std::uint32_t cr) {
      std::uint32_t k = cr;
      while (k > 0 && at[k - 1] == 0) --k;
      return k > 0 && at[k - 1] == kLF;
    };
    // collecting: where a line that has collected a byte before x ends.
    std::uint32_t collecting = len;
    line_end[len] = len;
    for (std::uint32_t x = len; x-- > 0;) {
      const unsigned char c = at[x];
      if (c == 0) {
        line_end[x] = line_end[x + 1];  // zero bytes are skipped
      } else if (c == kSub) {
        line_end[x] = x;  // a line of zero bytes only, or nothing
        collecting = x;
      } else if (c == kCR) {
        line_end[x] = behind_cr(x);  // a CR first ends an empty line
        if (!after_lf(x)) collecting = behind_cr(x);
      } else {
        line_end[x] = collecting;  // the byte is collected
      }
    }
    std::uint8_t* const ok = ok_.data();
    ok[0] = 1;
    ok[len] = 1;
    for (std::uint32_t i = 0; i < len; ++i) {
      if (at[i] == kLF) ok[i + 1] = 1;
    }
    // A line read from p ends at or beyond p, so one sweep upwards finds
    // them all.
    for (std::uint32_t p = 0; p < len; ++p) {
      if (ok[p] != 0) ok[line_end[p]] = 1;
    }
  }
  bool Holds(Offset p) const { return p >= 0 && p <= Offset{len_} && ok_[static_cast<std::size_t>(p)] != 0; }

 private:
  std::uint32_t len_ = 0;
  std::vector<std::uint32_t> line_end_;  // where a line read from x ends
  std::vector<std::uint8_t> ok_;         // 1 where a page may start
};

[[noreturn]] void Fault(const char* what, long long value) {
  std::fprintf(stderr, "viewer: %s (%lld)\n", what, value);
  std::abort();
}

NO_COVERAGE void CheckTop(const PageStarts& starts, Offset p, const char* what) {
  if (!starts.Holds(p)) Fault(what, p);
}

NO_COVERAGE void CheckState(viewer::ViewerState& st, const listing::Listing& lst, const PageStarts& starts) {
  if (lst.mode() != listing::Mode::Line) Fault("listing left in byte mode", 0);
  CheckTop(starts, lst.GetPos(), "top of the page is not 0, a line start or the end");
  if (st.CurWin < 0 || st.CurWin >= st.Windows()) Fault("CurWin out of range", st.CurWin);
  if (st.HScroll < 1 || st.HScroll > viewer::kMaxHScroll) Fault("HScroll out of range", st.HScroll);
  if (st.CallCount < 0 || st.CallCount > st.CallLines()) Fault("CallCount out of range", st.CallCount);
  if (st.CallTarget.size() <= static_cast<std::size_t>(st.CallLines())) Fault("no room for the call targets", st.Rows);
  if (st.Rows < viewer::kMinRows || st.Rows > screen::kMaxSide || st.Cols < viewer::kMinCols ||
      st.Cols > screen::kMaxSide) {
    Fault("screen size out of range", st.Rows * 10000LL + st.Cols);
  }
  const auto& G = st.WinGeom;
  const bool split = G[1][0] != 0;
  if (G[0][0] != 1 || G[0][1] != (split ? st.SplitRows() : st.Rows) ||
      (split && (G[1][0] != st.SplitRows() + 1 || G[1][0] + G[1][1] - 1 != st.Rows))) {
    Fault("windows do not cover the screen's rows", G[0][1] * 10000LL + G[1][1]);
  }
  for (int w = 0; w < st.Windows(); ++w) {
    int idx = st.HistIdx[static_cast<std::size_t>(w)];
    int top = st.HistTop[static_cast<std::size_t>(w)];
    if (!(0 <= idx && idx <= top && top <= viewer::kHistLast)) Fault("history indices out of order", idx * 100000LL + top);
    for (int i = 0; i <= top; ++i) CheckTop(starts, st.HistPos(w, i), "history place is not a page start");
  }
  if (st.Kind == viewer::ViewerKind::Twin) {
    for (Offset p : st.WinPos) CheckTop(starts, p, "saved window top is not a page start");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzzing::ScratchFile scratch("viewer");
  static PageStarts starts;
  if (size < 2) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const unsigned char n = static_cast<unsigned char>(input.back());
  input.remove_suffix(1);
  const unsigned char sizes = static_cast<unsigned char>(input.back());
  input.remove_suffix(1);
  std::size_t ntokens = std::min<std::size_t>(n & 0x3F, input.size());
  const bool solo = (n & 0x80) != 0;
  std::string keys = KeysOf(input.substr(input.size() - ntokens));
  std::string_view text = input.substr(0, input.size() - ntokens);
  if (text.size() > kMaxListing) return -1;
  std::string tiled;
  if ((n & 0x40) != 0 && !text.empty()) {
    std::size_t want = (std::size_t{64} << 10) - 32 + static_cast<unsigned char>(text[0]) % 64;
    while (tiled.size() < want) tiled.append(text.substr(0, want - tiled.size()));
    text = tiled;
  }

  scratch.Store(text);
  starts.Compute(text);

  listing::Listing lst(scratch.name(), listing::Access::Seekable);
  lst.OpenListing(listing::Mode::Line);
  viewer::ViewerState st(solo ? viewer::ViewerKind::Solo : viewer::ViewerKind::Twin);
  // The classic screen, the commonest terminal, the least, large ones,
  // ones too small, the largest.
  static constexpr screen::Size kSizes[8] = {{25, 80}, {24, 80}, {10, 54}, {60, 200},
                                              {9, 80}, {1, 1},   {40, 53}, {1000, 1000}};
  const std::size_t key_bytes = keys.size();
  screen::MemoryScreen scr(std::move(keys), kSizes[sizes & 7]);
  if ((sizes >> 6) != 0) scr.ResizeAt(key_bytes * (sizes >> 6) / 4, kSizes[(sizes >> 3) & 7]);
  viewer::Viewer v(st, lst, scr);

  // The start-up of the main loop, then its passes one at a time.
  scr.ClearScreen();
  st.HScroll = 1;
  CheckState(st, lst, starts);
  try {
    while (v.Pass()) CheckState(st, lst, starts);
    CheckState(st, lst, starts);
  } catch (const screen::InputEnded&) {
    CheckState(st, lst, starts);
  } catch (const listing::Failure& failure) {
    // Only a read with no byte left may stop the viewer on a stable file.
    if (std::string_view(failure.what()) != listing::kInputPastEndOfFile) {
      std::fprintf(stderr, "viewer: unexpected failure: %s\n", failure.what());
      std::abort();
    }
  }
  return 0;
}
