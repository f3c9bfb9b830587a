// The screen layer: the key decoding of the terminal, the code page 437
// glyphs, and the in-memory screen that scripted runs and tests rely on.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "screen/cell_grid.h"
#include "screen/cp437.h"
#include "screen/frame_painter.h"
#include "screen/key_decoder.h"
#include "screen/memory_screen.h"
#include "screen/screen.h"

namespace {

using screen::KeyDecoder;
using screen::MemoryScreen;
namespace key = screen::key;

std::string Ext(unsigned char scan) { return key::Extended(scan); }

struct SeqCase {
  const char* terminal;
  std::string seq;
  std::string want;
};

// What each terminal sends for the viewer's keys, and what must come out.
TEST(KeyDecoder, SequencesOfCommonTerminals) {
  const std::vector<SeqCase> cases = {
      // xterm and the terminals that copy it
      {"xterm", "\x1b[1;5D", Ext(key::kCtrlLeft)},
      {"xterm", "\x1b[1;5C", Ext(key::kCtrlRight)},
      {"xterm", "\x1b[1;5H", Ext(key::kCtrlHome)},
      {"xterm", "\x1b[1;2Q", Ext(key::kShiftF2)},
      {"xterm", "\x1b[1;5Q", Ext(key::kCtrlF2)},
      {"xterm", "\x1b[1;6Q", Ext(key::kCtrlF2)},
      {"xterm", "\x1b[1;3Q", Ext(key::kAltF2)},
      {"xterm", "\x1bO2Q", Ext(key::kShiftF2)},
      {"xterm", "\x1bOR", Ext(key::kF3)},
      {"xterm", "\x1b[17~", Ext(key::kF6)},
      {"xterm", "\x1b[5~", Ext(key::kPgUp)},
      {"xterm", "\x1b[6~", Ext(key::kPgDn)},
      {"xterm", "\x1bOA", Ext(key::kUp)},
      {"xterm", "\x1bOB", Ext(key::kDown)},
      {"xterm", "\x1bOD", Ext(key::kLeft)},
      {"xterm", "\x1bOC", Ext(key::kRight)},
      {"xterm", "\x1b[1;2D", Ext(key::kLeft)},
      {"xterm", "\x1b[1;3D", Ext(key::kCtrlLeft)},
      {"xterm", "\x1b[1;5A", Ext(key::kUp)},
      {"xterm", "\x1b[6;5~", Ext(key::kPgDn)},
      {"xterm", "\x1bOM", std::string(1, key::kEnter)},
      // tmux and screen
      {"screen", "\x1b[A", Ext(key::kUp)},
      {"screen", "\x1b[D", Ext(key::kLeft)},
      {"screen", "\x1b[C", Ext(key::kRight)},
      {"screen", "\x1b[1~", Ext(key::kCtrlHome)},
      {"screen", "\x1bOQ", Ext(key::kCtrlF2)},
      {"screen", "\x1b\x1bOQ", Ext(key::kAltF2)},
      {"screen", "\x1b\x1bOD", Ext(key::kCtrlLeft)},
      {"screen", "\x1b\x1b[C", Ext(key::kCtrlRight)},
      {"screen", "\x1b\x1b[1~", Ext(key::kCtrlHome)},
      // rxvt
      {"rxvt", "\x1bOd", Ext(key::kCtrlLeft)},
      {"rxvt", "\x1bOc", Ext(key::kCtrlRight)},
      {"rxvt", "\x1b[7^", Ext(key::kCtrlHome)},
      {"rxvt", "\x1b[7~", Ext(key::kCtrlHome)},
      {"rxvt", "\x1b[12^", Ext(key::kCtrlF2)},
      {"rxvt", "\x1b[24~", Ext(key::kShiftF2)},
      {"rxvt", "\x1b\x1b[12~", Ext(key::kAltF2)},
      {"rxvt", "\x1b[13~", Ext(key::kF3)},
      {"rxvt", "\x1b[d", Ext(key::kLeft)},
      {"rxvt", "\x1b\x1b[D", Ext(key::kCtrlLeft)},
      // rxvt's Shift+F3 and Shift+F6 are F13 and F16; with Ctrl too
      {"rxvt", "\x1b[25~", Ext(key::kF3)},
      {"rxvt", "\x1b[25^", Ext(key::kF3)},
      {"rxvt", "\x1b[25$", Ext(key::kF3)},
      {"rxvt", "\x1b[25@", Ext(key::kF3)},
      {"rxvt", "\x1b\x1b[25~", Ext(key::kF3)},
      {"rxvt", "\x1b[29~", Ext(key::kF6)},
      {"rxvt", "\x1b[29^", Ext(key::kF6)},
      {"rxvt", "\x1b[29@", Ext(key::kF6)},
      {"rxvt", "\x1b[28~", ""},
      {"rxvt", "\x1b[31~", ""},
      // rxvt's keypad in application mode with NumLock off: the cursor
      // functions, never the digits that share the keys
      {"rxvt", "\x1bOx", Ext(key::kUp)},
      {"rxvt", "\x1bOr", Ext(key::kDown)},
      {"rxvt", "\x1bOt", Ext(key::kLeft)},
      {"rxvt", "\x1bOv", Ext(key::kRight)},
      {"rxvt", "\x1bOy", Ext(key::kPgUp)},
      {"rxvt", "\x1bOs", Ext(key::kPgDn)},
      {"rxvt", "\x1bOw", Ext(key::kCtrlHome)},
      {"rxvt", "\x1bOq", ""},
      {"rxvt", "\x1bOp", ""},
      {"rxvt", "\x1bOu", ""},
      {"rxvt", "\x1bOn", ""},
      {"rxvt", "\x1b\x1bOt", Ext(key::kCtrlLeft)},
      {"rxvt", "\x1bOk", "+"},
      {"rxvt", "\x1bOo", "/"},
      // the Linux console
      {"linux", "\x1b[[B", Ext(key::kCtrlF2)},
      {"linux", "\x1b[[C", Ext(key::kF3)},
      {"linux", "\x1b[24~", Ext(key::kShiftF2)},
      {"linux", "\x1b[1~", Ext(key::kCtrlHome)},
      {"linux", "\x1b[D", Ext(key::kLeft)},
      // Alt+letter alternates, either case
      {"any", "\x1b" "b", Ext(key::kCtrlLeft)},
      {"any", "\x1b" "B", Ext(key::kCtrlLeft)},
      {"any", "\x1b" "f", Ext(key::kCtrlRight)},
      {"any", "\x1b" "h", Ext(key::kCtrlHome)},
      {"any", "\x1b" "n", Ext(key::kShiftF2)},
      {"any", "\x1b" "P", Ext(key::kAltF2)},
      // keys without a command are swallowed whole, not split into ESC and
      // characters (ESC would end the viewer)
      {"xterm", "\x1bOP", ""},
      {"xterm", "\x1b[2~", ""},
      {"xterm", "\x1b[3;5~", ""},
      {"xterm", "\x1b[1;5F", ""},
      {"rxvt", "\x1b[26~", ""},
  };
  KeyDecoder d;
  for (const auto& c : cases) {
    auto got = d.Decode(c.seq);
    ASSERT_TRUE(got.has_value()) << c.terminal << " sequence " << testing::PrintToString(c.seq);
    EXPECT_EQ(*got, c.want) << c.terminal << " sequence " << testing::PrintToString(c.seq);
  }
}

TEST(KeyDecoder, LeavesOtherInputAlone) {
  KeyDecoder d;
  // Alt with a character that is no alternate is a key without meaning,
  // not Esc (which would end the viewer) and the character.
  for (std::string seq : {std::string("\x1bx"), std::string("\x1b" "1"), std::string("\x1b "),
                          std::string("\x1b\x7f"), std::string("\x1b~")}) {
    EXPECT_EQ(d.Decode(seq), "") << testing::PrintToString(seq);
  }
  // Unknown sequences, and the starts of longer ones.
  for (std::string seq : {std::string("\x1b[99~"), std::string("\x1bO"), std::string("\x1b["),
                          std::string("\x1b\x1b"), std::string("\x1b\r")}) {
    EXPECT_FALSE(d.Decode(seq).has_value()) << testing::PrintToString(seq);
  }
  // Every sequence starts with ESC and has more after it, so no printable
  // key (typed into the goto box or the search prompt) and no lone ESC is
  // taken; and none is the start of another, so each is recognised as soon
  // as it is complete.
  const auto& table = d.sequences();
  for (const auto& [seq, text] : table) {
    ASSERT_GE(seq.size(), 2u);
    EXPECT_EQ(seq[0], '\x1b');
    auto next = table.upper_bound(seq);
    if (next != table.end()) {
      EXPECT_NE(next->first.compare(0, seq.size(), seq), 0)
          << testing::PrintToString(seq) << " starts " << testing::PrintToString(next->first);
    }
  }
}

TEST(KeyDecoder, TerminalDescriptionWins) {
  KeyDecoder d;
  // A terminal whose Ctrl+Left is a sequence of its own.
  d.AddCapability("kLFT5", "\x1b[5D", false);
  EXPECT_EQ(d.Decode("\x1b[5D"), Ext(key::kCtrlLeft));
  EXPECT_EQ(d.Decode("\x1b\x1b[5D"), Ext(key::kCtrlLeft));
  // Its plain F2 sends what is elsewhere something else.
  d.AddCapability("kf2", "\x1b[1;5P", false);
  EXPECT_EQ(d.Decode("\x1b[1;5P"), Ext(key::kCtrlF2));
  EXPECT_EQ(d.Decode("\x1b\x1b[1;5P"), Ext(key::kAltF2));
  // kf14 is Shift+F2 only in xterm's numbering; elsewhere it is Shift+F4.
  d.AddCapability("kf14", "\x1b[26~", false);
  EXPECT_EQ(d.Decode("\x1b[26~"), "");
  d.AddCapability("kf14", "\x1b[88~", true);
  d.AddCapability("kf26", "\x1b[89~", true);
  d.AddCapability("kf50", "\x1b[90~", true);
  EXPECT_EQ(d.Decode("\x1b[88~"), Ext(key::kShiftF2));
  EXPECT_EQ(d.Decode("\x1b[89~"), Ext(key::kCtrlF2));
  EXPECT_EQ(d.Decode("\x1b[90~"), Ext(key::kAltF2));
  // Names without a use, and one-byte strings, change nothing.
  d.AddCapability("kf1", "\x1b[91~", true);
  EXPECT_FALSE(d.Decode("\x1b[91~").has_value());
  const auto size = d.sequences().size();
  d.AddCapability("kbs", "\x7f", true);
  EXPECT_EQ(d.sequences().size(), size);
}

TEST(KeyDecoder, TypedCharacters) {
  struct Case {
    char32_t c;
    std::string want;
  };
  const std::vector<Case> cases = {
      {127, "\x08"}, {8, "\x08"},   {13, "\r"},   {10, "\r"},      {27, "\x1b"},
      {6, "\x06"},   {7, "\x07"},   {19, "\x13"}, {'a', "a"},      {'F', "F"},
      {0, ""},       {U'\u00E9', "\x82"},         {U'\u2500', "\xC4"}, {U'\u20AC', ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyDecoder::DecodeChar(c.c), c.want) << static_cast<unsigned>(c.c);
}

// xterm's default Alt adds 0x80 to the key's code (Alt+h is U+00E8, sent
// as C3 A8 in UTF-8 and as the byte E8 under LANG=C). Where a key is
// expected that is Alt with the key; typed into an entry it stays the
// character.
TEST(KeyDecoder, EightBitAlt) {
  struct Case {
    char32_t c;
    std::string key;    // where a key is expected
    std::string typed;  // typed into an entry
  };
  const std::vector<Case> cases = {
      {U'\u00E8', Ext(key::kCtrlHome), "\x8A"},   // Alt+h
      {U'\u00C8', Ext(key::kCtrlHome), ""},      // Alt+H
      {U'\u00E2', Ext(key::kCtrlLeft), "\x83"},   // Alt+b
      {U'\u00C6', Ext(key::kCtrlRight), "\x92"},  // Alt+F
      {U'\u00EE', Ext(key::kShiftF2), "\x8C"},    // Alt+n
      {U'\u00F0', Ext(key::kAltF2), ""},          // Alt+p
      {U'\u00F8', "", ""},                        // Alt+x: no alternate
      {U'\u00B1', "", "\xF1"},                    // Alt+1 is not 1
      {U'\u00A0', "", "\xFF"},                    // Alt+Space
      {U'\u00FF', "", "\x98"},                    // Alt+Backspace
      {U'\u0088', "", ""},                        // Alt with a control key
      {'a', "a", "a"},
      {13, "\r", "\r"},
      {127, "\x08", "\x08"},
      {U'\u2500', "\xC4", "\xC4"},                // beyond 0xFF: the character
  };
  KeyDecoder d;
  for (const auto& c : cases) {
    EXPECT_EQ(d.DecodeKey(c.c), c.key) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(KeyDecoder::DecodeChar(c.c), c.typed) << std::hex << static_cast<unsigned>(c.c);
  }
}

TEST(Cp437, GlyphsOfSomeBytes) {
  struct Case {
    unsigned char b;
    char32_t u;
  };
  const std::vector<Case> cases = {
      {0x00, U' '},      {0x01, U'\u263A'}, {0x0A, U'\u25D9'}, {0x1F, U'\u25BC'}, {0x20, U' '},
      {0x41, U'A'},      {0x7E, U'~'},      {0x7F, U'\u2302'}, {0x80, U'\u00C7'}, {0xB3, U'\u2502'},
      {0xC4, U'\u2500'}, {0xDA, U'\u250C'}, {0xDB, U'\u2588'}, {0xE1, U'\u00DF'}, {0xFE, U'\u25A0'},
      {0xFF, U'\u00A0'},
  };
  for (const auto& c : cases) EXPECT_EQ(screen::Cp437ToUnicode(c.b), c.u) << static_cast<int>(c.b);
  EXPECT_EQ(screen::Cp437ToUtf8(std::string("\xDA\xC4\xBF", 3)), "\u250C\u2500\u2510");
  EXPECT_EQ(screen::Cp437ToUtf8(std::string("a\0b", 3)), "a b");
}

TEST(Cp437, EveryByteButZeroHasItsOwnGlyph) {
  // The reverse lookup that typed characters go through finds each byte.
  for (int b = 1; b < 256; ++b) {
    EXPECT_EQ(screen::UnicodeToCp437(screen::Cp437ToUnicode(static_cast<unsigned char>(b))), b) << b;
  }
}

// A screen whose 25 rows each hold 80 copies of a letter of their own.
MemoryScreen FilledScreen(std::string keys = "") {
  MemoryScreen s(std::move(keys));
  for (int r = 1; r <= screen::kRows; ++r) {
    s.PlaceCursor(r, 1);
    s.WriteText(std::string(80, static_cast<char>('a' + r - 1)));
  }
  return s;
}

TEST(MemoryScreen, FullLastRowNeitherWrapsNorScrolls) {
  MemoryScreen s = FilledScreen();
  s.PlaceCursor(25, 1);
  s.WriteText(std::string(80, '#'));
  for (int r = 1; r <= 24; ++r) EXPECT_EQ(s.Row(r), std::string(80, static_cast<char>('a' + r - 1))) << r;
  EXPECT_EQ(s.Row(25), std::string(80, '#'));
  // Nothing more goes onto the full row.
  s.WriteText("more");
  EXPECT_EQ(s.Row(25), std::string(80, '#'));
}

TEST(MemoryScreen, WriteStopsAtColumn80) {
  MemoryScreen s("");
  s.PlaceCursor(3, 75);
  s.WriteText("abcdefghij");
  EXPECT_EQ(s.Row(3), std::string(74, ' ') + "abcdef");
  EXPECT_EQ(s.Row(4), std::string(80, ' '));
  EXPECT_EQ(s.cursor_col(), 81);
  s.PlaceCursor(10, 79);
  s.WriteLine("xyz");
  EXPECT_EQ(s.TrimmedRow(10), std::string(78, ' ') + "xy");
  EXPECT_EQ(s.TrimmedRow(11), "");
  EXPECT_EQ(s.cursor_row(), 11);
  EXPECT_EQ(s.cursor_col(), 1);
}

TEST(MemoryScreen, ClearAndCursor) {
  MemoryScreen s = FilledScreen();
  EXPECT_FALSE(s.cursor_visible());  // hidden at start-up
  s.PlaceCursor(11, 7, true);
  EXPECT_TRUE(s.cursor_visible());
  s.PlaceCursor(3, 3);  // visibility unchanged
  EXPECT_TRUE(s.cursor_visible());
  s.ClearScreen();
  for (int r = 1; r <= screen::kRows; ++r) EXPECT_EQ(s.TrimmedRow(r), "") << r;
  EXPECT_EQ(s.cursor_row(), 1);
  EXPECT_EQ(s.cursor_col(), 1);
  s.WriteText("\xDA\x01");
  EXPECT_EQ(s.Dump().substr(0, 7), "\u250C\u263A ");
  EXPECT_EQ(s.Dump().size(), (80 + 2 + 2 + 1) + 24 * 81u);
}

TEST(MemoryScreen, ReadKeyboardLine) {
  struct Case {
    std::string keys;
    int start_col;
    std::string want;
    std::string row;  // row 1 after the entry, trailing blanks removed
    int col;          // cursor column after it
    std::string next;  // the key after the entry, "" when the input ended
  };
  const std::vector<Case> cases = {
      {"abc\rZ", 1, "abc", "abc", 4, "Z"},
      {"abc\nZ", 1, "abc", "abc", 4, "Z"},
      {"", 1, "", "", 1, ""},
      {"\r", 1, "", "", 1, ""},
      {"abc", 1, "abc", "abc", 4, ""},               // input ends: the text so far
      {"ab\bc\r", 1, "ac", "ac", 3, ""},              // Backspace removes and blanks
      {"ab\x7f\x7f\x7fx\r", 1, "x", "x", 2, ""},      // 127 too; nothing to remove at the start
      {std::string("a\0\x4B" "b\r", 5), 1, "ab", "ab", 3, ""},  // extended keys are ignored
      {std::string("a\0", 2), 1, "a", "a", 2, ""},    // an extended key cut off by the end
      {"abcde\r", 78, "abcde", std::string(77, ' ') + "abc", 83, ""},  // not shown past column 80
      {"abcde\b\b\b\r", 78, "ab", std::string(77, ' ') + "ab", 80, ""},
      {"\x1b\x06\r", 1, "\x1b\x06", "\x1b\x06", 3, ""},  // other bytes are typed
  };
  for (const auto& c : cases) {
    MemoryScreen s(c.keys);
    s.PlaceCursor(1, c.start_col);
    EXPECT_EQ(s.ReadKeyboardLine(), c.want) << testing::PrintToString(c.keys);
    EXPECT_EQ(s.TrimmedRow(1), c.row) << testing::PrintToString(c.keys);
    EXPECT_EQ(s.cursor_col(), c.col) << testing::PrintToString(c.keys);
    if (c.next.empty()) {
      EXPECT_THROW(s.PollKey(), screen::InputEnded) << testing::PrintToString(c.keys);
    } else {
      EXPECT_EQ(s.PollKey(), c.next);
    }
  }
}

TEST(MemoryScreen, PollKeyTakesBytesAndExtendedPairs) {
  MemoryScreen s(std::string("a\0\x48\0\0" "0", 6));
  EXPECT_EQ(s.PollKey(), "a");
  EXPECT_EQ(s.PollKey(), Ext(key::kUp));
  EXPECT_EQ(s.PollKey(), Ext(0));  // a zero scan code is still one key
  EXPECT_EQ(s.PollKey(), "0");
  EXPECT_THROW(s.PollKey(), screen::InputEnded);
  EXPECT_THROW(s.PollKey(), screen::InputEnded);

  MemoryScreen cut(std::string("\0", 1));
  EXPECT_THROW(cut.PollKey(), screen::InputEnded);
}

}  // namespace

TEST(MemoryScreenWrites, EmptyTextsChangeNothing) {
  // An empty view has no data at all; writing it must not touch memory.
  screen::MemoryScreen scr(std::string{});
  scr.PlaceCursor(3, 7);
  scr.WriteText(std::string_view{});
  scr.WriteText("");
  EXPECT_EQ(scr.cursor_col(), 7);
  EXPECT_EQ(scr.TrimmedRow(3), "");
}

namespace {

TEST(ScreenSize, ParseSizeTakesRowsTimesColumns) {
  struct Case {
    const char* text;
    std::optional<screen::Size> want;
  };
  const std::vector<Case> cases = {
      {"24x80", screen::Size{24, 80}}, {"1x1", screen::Size{1, 1}},     {"1000x1000", screen::Size{1000, 1000}},
      {"0x80", std::nullopt},          {"24x0", std::nullopt},          {"1001x80", std::nullopt},
      {"24X80", std::nullopt},         {"24x80x1", std::nullopt},       {" 24x80", std::nullopt},
      {"24x", std::nullopt},           {"x80", std::nullopt},           {"", std::nullopt},
      {"+24x80", std::nullopt},        {"00024x80", std::nullopt},      {"99999999999x80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(screen::ParseSize(c.text), c.want) << c.text;
}

TEST(ScreenSize, WritesStopAtTheLastColumnOfAnySize) {
  MemoryScreen s("", {12, 60});
  EXPECT_EQ(s.GetSize(), (screen::Size{12, 60}));
  s.PlaceCursor(12, 55);
  s.WriteText("abcdefghij");
  EXPECT_EQ(s.Row(12), std::string(54, ' ') + "abcdef");
  EXPECT_EQ(s.cursor_col(), 61);
  s.PlaceCursor(13, 1);  // below the last row: nothing is written
  s.WriteText("x");
  EXPECT_EQ(s.Dump().size(), 12 * 61u);
}

TEST(ScreenSize, ResizeDuringAnEntryShowsTheTypedTextAgain) {
  // "ab", a resize (the handler blanks the new grid's row 1 as a program
  // would draw it), then "c" and Enter.
  MemoryScreen s("abc\r", {24, 80});
  s.ResizeAt(2, {30, 100});
  int calls = 0;
  s.SetResizeHandler([&] {
    ++calls;
    s.PlaceCursor(1, 1);
    s.WriteText("page");
    s.PlaceCursor(5, 5);
  });
  s.PlaceCursor(1, 3);
  EXPECT_EQ(s.ReadKeyboardLine(), "abc");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.GetSize(), (screen::Size{30, 100}));
  EXPECT_EQ(s.TrimmedRow(1), "paabc");  // the entry goes on from where it began
  EXPECT_EQ(s.cursor_col(), 6);
}

TEST(ScreenSize, TooSmallShowsTheMessageAndTakesOnlyEsc) {
  MemoryScreen s(std::string("a\0\x51\x1b", 4), {5, 20});
  s.SetMinimumSize({10, 54});
  EXPECT_EQ(s.GetSize(), (screen::Size{10, 54}));  // the program draws on the least size, unseen
  s.WriteText("hidden");
  const std::string dump = s.Dump();
  EXPECT_EQ(dump.substr(0, 21), "Terminal too small  \n");
  EXPECT_EQ(dump.size(), 5 * 21u);
  EXPECT_EQ(dump.find("hidden"), std::string::npos);
  EXPECT_EQ(s.PollKey(), "\x1b");  // "a" and PgDn are ignored
  EXPECT_THROW(s.PollKey(), screen::InputEnded);
}

// The message of a screen below the least size, at sizes that hold it on
// one row, on several, or not at all: every row within the width, every
// word whole or broken over rows (never cut), and a shorter form where
// the rows cannot hold the whole message.
TEST(ScreenSize, TooSmallMessageWrapsToTheScreen) {
  struct Case {
    screen::Size size;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{8, 40}, {"Terminal too small (8x40): needs 10x54."}},
      {{9, 20}, {"Terminal too small", "(9x20): needs 10x54."}},
      // "(114x7):" is wider than the screen: broken, its colon kept.
      {{114, 7}, {"Termina", "l too", "small", "(114x7)", ": needs", "10x54."}},
      // Four rows short of the whole message: the form without "Terminal".
      {{3, 12}, {"Too small", "(3x12):", "needs 10x54."}},
      // The least size needs more rows broken than the screen's own: only
      // the need, broken but whole.
      {{6, 4}, {"Need", "s", "10x5", "4."}},
      {{4, 6}, {"Too", "small:", "needs", "10x54."}},
      {{1, 53}, {"Terminal too small (1x53): needs 10x54."}},
      // Not even the need fits: no number at all rather than a wrong one.
      {{2, 3}, {"Too", "sma"}},
      {{1, 1}, {"T"}},
  };
  for (const auto& c : cases) {
    const std::string at = std::to_string(c.size.rows) + "x" + std::to_string(c.size.cols);
    EXPECT_EQ(screen::TooSmallLines(c.size, {10, 54}), c.want) << at;
    // The in-memory screen shows the same rows, padded, and nothing else.
    MemoryScreen s("", c.size);
    s.SetMinimumSize({10, 54});
    std::string want;
    for (int r = 0; r < c.size.rows; ++r) {
      std::string line = static_cast<std::size_t>(r) < c.want.size() ? c.want[static_cast<std::size_t>(r)] : "";
      line.resize(static_cast<std::size_t>(c.size.cols), ' ');
      want += line + '\n';
    }
    EXPECT_EQ(s.Dump(), want) << at;
  }
}

// One row short of the least size the drawing grid keeps its size, yet
// the grid goes out of view and comes back: each time the resize handler
// runs (so the program draws again) with every cell blank.
TEST(ScreenSize, GoingBelowTheLeastSizeAndBackCallsTheResizeHandler) {
  MemoryScreen s("abc", {10, 80});
  s.SetMinimumSize({10, 54});
  s.ResizeAt(1, {9, 80});
  s.ResizeAt(2, {10, 80});
  std::vector<bool> shown_at_calls;
  s.SetResizeHandler([&] {
    shown_at_calls.push_back(s.GridShown());
    EXPECT_EQ(s.TrimmedRow(1), "");
    s.PlaceCursor(1, 1);
    s.WriteText("page");
  });
  EXPECT_TRUE(s.GridShown());
  s.WriteText("page");
  EXPECT_EQ(s.PollKey(), "a");
  EXPECT_EQ(s.PollKey(), "");  // 9 x 80: out of view
  EXPECT_FALSE(s.GridShown());
  EXPECT_EQ(s.GetSize(), (screen::Size{10, 80}));
  EXPECT_EQ(s.PollKey(), "");  // "b" ignored, then 10 x 80 again
  EXPECT_TRUE(s.GridShown());
  EXPECT_EQ(s.PollKey(), "c");
  EXPECT_EQ(shown_at_calls, (std::vector<bool>{false, true}));
}

// ---- The frame painter: what it sends, played on a small terminal ----

// A terminal that knows the sequences the painter is given below: cursor
// placement ESC [ r ; c H, column ESC [ c G, CR, erase to the end of the
// row ESC [ K, ESC [ H ESC [ 2 J, insert mode ESC [ 4 h and l, blanks
// inserted ESC [ n @, margins off and on ESC [ ? 7 l and h, and a glyph of
// one cell ESC ] g XX (the cell's byte in hex). With automatic margins:
// after the last column the cursor waits to wrap (the usual kind) or wraps
// at once; a wrap on the last row would scroll, which the painter must
// never cause.
struct PlayedTerminal {
  int rows;
  int cols;
  bool wrap_waits;
  std::vector<std::string> cells;
  int row = 0;
  int col = 0;
  bool pending_wrap = false;
  bool scrolled = false;
  bool inserting = false;
  bool margins = true;
  std::string garbled;  // a sequence it does not know

  PlayedTerminal(int r, int c, bool waits) : rows(r), cols(c), wrap_waits(waits), cells(r, std::string(c, '?')) {}

  void Put(char b) {
    if (pending_wrap) {
      pending_wrap = false;
      if (row == rows - 1) {
        scrolled = true;
        return;
      }
      ++row;
      col = 0;
    }
    if (inserting) InsertBlanks(1);
    cells[row][col] = b;
    if (col < cols - 1) {
      ++col;
    } else if (!margins) {
      // stays in the last column
    } else if (wrap_waits) {
      pending_wrap = true;
    } else if (row == rows - 1) {
      scrolled = true;
    } else {
      ++row;
      col = 0;
    }
  }

  void InsertBlanks(int k) {
    std::string& line = cells[row];
    line.insert(static_cast<std::size_t>(col), static_cast<std::size_t>(k), ' ');
    line.resize(static_cast<std::size_t>(cols));
  }

  void Play(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
      const char b = s[i];
      if (b == '\r') {
        col = 0;
        pending_wrap = false;
        ++i;
        continue;
      }
      if (b != '\x1b') {
        Put(b);
        ++i;
        continue;
      }
      if (s.compare(i, 3, "\x1b]g") == 0) {
        Put(static_cast<char>(std::stoi(s.substr(i + 3, 2), nullptr, 16)));
        i += 5;
        continue;
      }
      // ESC [ numbers final
      std::size_t j = i + 2;
      const bool private_mode = j < s.size() && s[j] == '?';
      if (private_mode) ++j;
      std::vector<int> args{0};
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';')) {
        if (s[j] == ';') {
          args.push_back(0);
        } else {
          args.back() = args.back() * 10 + (s[j] - '0');
        }
        ++j;
      }
      if (s[i + 1] != '[' || j >= s.size()) {
        garbled = s.substr(i, 8);
        return;
      }
      pending_wrap = false;
      if (private_mode || s[j] == 'h' || s[j] == 'l') {
        const bool on = s[j] == 'h';
        if (private_mode && args[0] == 7 && (s[j] == 'h' || s[j] == 'l')) {
          margins = on;
        } else if (!private_mode && args[0] == 4 && (s[j] == 'h' || s[j] == 'l')) {
          inserting = on;
        } else {
          garbled = s.substr(i, j + 1 - i);
          return;
        }
        i = j + 1;
        continue;
      }
      switch (s[j]) {
        case '@':
          InsertBlanks(std::max(1, args[0]));
          break;
        case 'H':
          row = args.size() > 1 ? args[0] - 1 : 0;
          col = args.size() > 1 ? args[1] - 1 : 0;
          break;
        case 'G':
          col = args[0] - 1;
          break;
        case 'K':
          for (int c = col; c < cols; ++c) cells[row][c] = ' ';
          break;
        case 'J':
          for (std::string& r : cells) r.assign(cols, ' ');
          break;
        default:
          garbled = s.substr(i, j + 1 - i);
          return;
      }
      i = j + 1;
    }
  }
};

enum class LastCell { kWritten, kMarginsOff, kInsertMode, kInsertBlank, kNever };

screen::PaintCaps PlayedCaps(bool column, bool cr, bool erase_line, bool erase_all, bool last_cell,
                             LastCell how = LastCell::kNever) {
  screen::PaintCaps caps;
  caps.move_to = [](int r, int c) { return "\x1b[" + std::to_string(r + 1) + ";" + std::to_string(c + 1) + "H"; };
  if (column) caps.move_to_column = [](int c) { return "\x1b[" + std::to_string(c + 1) + "G"; };
  if (cr) caps.to_line_start = "\r";
  if (erase_line) caps.erase_line_end = "\x1b[K";
  if (erase_all) caps.erase_all = "\x1b[H\x1b[2J";
  caps.last_cell_written = last_cell;
  if (how == LastCell::kMarginsOff) {
    caps.margins_off = "\x1b[?7l";
    caps.margins_on = "\x1b[?7h";
  }
  if (how == LastCell::kInsertMode) {
    caps.insert_on = "\x1b[4h";
    caps.insert_off = "\x1b[4l";
  }
  if (how == LastCell::kInsertBlank) caps.insert_blank = "\x1b[1@";
  return caps;
}

std::array<std::string, 256> PlayedGlyphs() {
  std::array<std::string, 256> glyphs;
  for (int b = 0; b < 256; ++b) {
    if (b >= 0x20 && b < 0x7F) {
      glyphs[b] = std::string(1, static_cast<char>(b));
    } else {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", b);
      glyphs[b] = std::string("\x1b]g") + hex;
    }
  }
  return glyphs;
}

struct PainterCase {
  const char* name;
  screen::PaintCaps caps;
  bool wrap_waits;
};

// Pages as a listing gives them (an address, blanks, the text, the blank
// tail), scrolled, paged, edited, some rows full to the last column, some
// with bytes beyond ASCII, some emptied: after every frame the terminal
// shows exactly the wanted cells and the cursor is where it was asked to
// be, with every set of capabilities; a terminal whose margin would scroll
// never scrolls, and gets its last cell by the means it has.
TEST(FramePainter, EveryFrameShowsTheWantedCells) {
  const std::vector<PainterCase> cases = {
      {"all capabilities", PlayedCaps(true, true, true, true, true), true},
      {"placement only", PlayedCaps(false, false, false, true, true), true},
      {"no screen erase", PlayedCaps(true, true, true, false, true), true},
      {"nothing but placement", PlayedCaps(false, false, false, false, true), true},
      {"margin wraps at once", PlayedCaps(true, true, true, true, false), false},
      {"margin wraps at once, margins off", PlayedCaps(true, true, true, true, false, LastCell::kMarginsOff), false},
      {"margin wraps at once, insert mode", PlayedCaps(true, true, true, true, false, LastCell::kInsertMode), false},
      {"margin wraps at once, blank inserted", PlayedCaps(true, true, true, true, false, LastCell::kInsertBlank),
       false},
  };
  for (const PainterCase& pc : cases) {
    for (screen::Size size : {screen::Size{5, 12}, screen::Size{25, 80}, screen::Size{60, 200}}) {
      SCOPED_TRACE(std::string(pc.name) + " at " + std::to_string(size.rows) + "x" + std::to_string(size.cols));
      std::mt19937 rng(7);
      auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
      auto make_row = [&](int k) {
        std::string row(static_cast<std::size_t>(size.cols), ' ');
        const int kind = pick(10);
        if (kind == 0) return row;  // an empty line
        std::string text = std::to_string(100000 + k) + "  90     ";
        text += kind == 1 ? std::string("db 90 ; \xC4\xB3\x01\xFF") : "mov ax," + std::to_string(k);
        if (kind == 2) text += std::string(static_cast<std::size_t>(size.cols), 'w');  // to the last column
        if (kind == 3) text = std::string(static_cast<std::size_t>(size.cols), '\xCD');
        row.replace(0, std::min(text.size(), row.size()), text.substr(0, row.size()));
        return row;
      };
      std::vector<std::string> lines;
      for (int k = 0; k < 400; ++k) lines.push_back(make_row(k));
      std::vector<std::string> want(static_cast<std::size_t>(size.rows), std::string(static_cast<std::size_t>(size.cols), ' '));
      screen::FramePainter painter(pc.caps, PlayedGlyphs());
      PlayedTerminal term(size.rows, size.cols, pc.wrap_waits);
      int top = 0;
      for (int frame = 0; frame < 40; ++frame) {
        switch (frame % 5) {
          case 0: top = pick(300); break;                   // a jump
          case 1: top += 1; break;                          // one line down
          case 2: top += size.rows; break;                  // a page down
          case 3: top = std::max(0, top - 1); break;        // one line up
          default: break;                                   // edits only
        }
        for (int r = 0; r < size.rows; ++r) want[static_cast<std::size_t>(r)] = lines[static_cast<std::size_t>((top + r) % 400)];
        if (frame % 5 == 4) {
          for (int e = 0; e < 6; ++e) want[static_cast<std::size_t>(pick(size.rows))][static_cast<std::size_t>(pick(size.cols))] = "x \xDB"[pick(3)];
        }
        if (frame == 20) painter.Forget();
        if (frame == 21) term.Play("\x1b[2;1H\x1b[K");  // written over, then forgotten at 20: painted whole again
        // The cursor goes anywhere, and every other frame onto a row
        // that reaches the last column (after which the cursor waits to
        // wrap, or has wrapped).
        int cr = pick(size.rows);
        for (int r = 0; r < size.rows && frame % 2 == 1; ++r) {
          if (want[static_cast<std::size_t>(r)].back() != ' ') {
            cr = r;
            break;
          }
        }
        const int cc = frame % 3 == 0 ? size.cols - 1 : pick(size.cols);
        std::string out;
        painter.Paint(size, [&want](int r) { return std::string_view(want[static_cast<std::size_t>(r)]); }, cr, cc, out);
        term.Play(out);
        ASSERT_EQ(term.garbled, "") << "frame " << frame;
        ASSERT_FALSE(term.scrolled) << "frame " << frame;
        if (frame == 21) {
          // The row written over is not known to the painter; it is
          // painted again only after a Forget.
          painter.Forget();
          out.clear();
          painter.Paint(size, [&want](int r) { return std::string_view(want[static_cast<std::size_t>(r)]); }, cr, cc, out);
          term.Play(out);
        }
        for (int r = 0; r < size.rows; ++r) {
          std::string expected = want[static_cast<std::size_t>(r)];
          const bool corner_kept = pc.caps.margins_off.empty() && pc.caps.insert_on.empty() && pc.caps.insert_blank.empty();
          if (!pc.caps.last_cell_written && corner_kept && r == size.rows - 1) {
            expected.back() = term.cells[static_cast<std::size_t>(r)].back();  // never written
          }
          ASSERT_EQ(term.cells[static_cast<std::size_t>(r)], expected) << "frame " << frame << ", row " << r;
        }
        EXPECT_EQ(term.row, cr) << "frame " << frame;
        EXPECT_EQ(term.col, cc) << "frame " << frame;
      }
    }
  }
}

// A row written to its last column leaves the cursor waiting to wrap, or
// on the next row: the next placement does not count from it.
TEST(FramePainter, PlacementAfterTheLastColumn) {
  for (bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "the wrap waits" : "the margin wraps at once");
    const screen::Size size{5, 12};
    screen::FramePainter painter(PlayedCaps(true, true, true, true, waits), PlayedGlyphs());
    PlayedTerminal term(size.rows, size.cols, waits);
    std::vector<std::string> want(5, std::string(12, ' '));
    const auto row_of = [&want](int r) { return std::string_view(want[static_cast<std::size_t>(r)]); };
    for (int cc : {0, 5, 11}) {
      want[2] = std::string(12, static_cast<char>('a' + cc));
      std::string out;
      painter.Paint(size, row_of, 2, cc, out);
      term.Play(out);
      EXPECT_EQ(term.cells[2], want[2]);
      EXPECT_EQ(term.row, 2) << "cursor column " << cc;
      EXPECT_EQ(term.col, cc);
    }
  }
}

// What goes out for small changes: nothing for an unchanged frame with the
// cursor in place, one placement and the cell for one cell, and a row's
// blank tail erased with one sequence.
TEST(FramePainter, SendsOnlyWhatChanged) {
  const screen::Size size{25, 80};
  screen::FramePainter painter(PlayedCaps(true, true, true, true, true), PlayedGlyphs());
  std::vector<std::string> want(25, std::string(80, ' '));
  want[3].replace(0, 20, "000100 B82B1A  mov a");
  const auto row_of = [&want](int r) { return std::string_view(want[static_cast<std::size_t>(r)]); };
  std::string out;
  painter.Paint(size, row_of, 0, 0, out);
  EXPECT_EQ(out, "\x1b[H\x1b[2J\x1b[4;1H000100 B82B1A  mov a\x1b[1;1H");
  out.clear();
  painter.Paint(size, row_of, 0, 0, out);
  EXPECT_EQ(out, "");
  want[3][10] = 'Z';
  painter.Paint(size, row_of, 0, 0, out);
  EXPECT_EQ(out, "\x1b[4;11HZ\x1b[1;1H");
  out.clear();
  want[3].replace(8, 12, std::string(12, ' '));
  painter.Paint(size, row_of, 3, 8, out);
  EXPECT_EQ(out, "\x1b[4;9H\x1b[K");
}

}  // namespace
