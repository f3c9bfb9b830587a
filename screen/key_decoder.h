// Turns what a terminal sends for a key into the key text the viewers
// read: "" (a key without meaning), one character (an ordinary key), or a
// zero byte followed by the scan code (an extended key).
//
// The decoder knows the sequences of xterm-compatible terminals, tmux and
// screen, rxvt and the Linux console, and takes in the sequences of the
// terminal's own description (terminfo), which win where they differ.
//
// Keys and what the terminals send for them:
//   Up, Down, Left, Right, PgUp, PgDn, F3, F6  the plain keys; a modifier
//                                      held with them is ignored (rxvt's
//                                      Shift+F3 and Shift+F6 are F13 and
//                                      F16, ESC [ 25 ~ and ESC [ 29 ~)
//   Ctrl+Left, Ctrl+Right, Ctrl+Home   ESC [ 1 ; 5 D/C/H (xterm, tmux),
//                                      ESC O d / ESC O c, ESC [ 7 ^ (rxvt)
//   Shift+F2                           ESC [ 1 ; 2 Q, ESC O 2 Q (xterm),
//                                      ESC [ 24 ~ (F12: rxvt, Linux console)
//   Ctrl+F2                            ESC [ 1 ; 5 Q (xterm), ESC [ 12 ^ (rxvt)
//   Alt+F2                             ESC [ 1 ; 3 Q (xterm), ESC then F2
//   Enter 13, Backspace (127 or 8) 8, Esc 27 (alone), Ctrl+F 6, Ctrl+G 7,
//   Ctrl+S 19
// The keypad's application codes ESC O p .. ESC O y and ESC O n are its
// cursor functions (Ins, End, Down, PgDn, Left, 5, Right, Home, Up, PgUp,
// Del), never digits: rxvt sends them for the cursor functions with
// NumLock off.
//
// Alternates, for terminals that cannot send a key (the Linux console
// sends plain Left, Home and F2 for their Ctrl forms and keeps Alt+F2 and
// Alt+Left/Right for switching consoles; TERM=screen has no names for
// modified keys). Each is made of keys without a meaning of their own in
// the viewer. Alt+key is ESC followed by the key (what rxvt, tmux and the
// Linux console send, and xterm while the screen asks for it), or, where a
// key is expected, the key's code plus 0x80 (xterm's default, DecodeKey):
//   Ctrl+Left    Alt+Left (ESC Left), Alt+B (ESC b)
//   Ctrl+Right   Alt+Right (ESC Right), Alt+F (ESC f)
//   Ctrl+Home    Home, Alt+Home (ESC Home), Alt+H (ESC h)
//   Shift+F2     F12, Alt+N (ESC n)
//   Ctrl+F2      F2 (plain; the same command as Shift+F2)
//   Alt+F2       ESC F2, Alt+P (ESC p)
// Letters are accepted in either case; Alt with any other character is a
// key without meaning. Any other modifier combination with Left, Right or
// Home that includes Ctrl, Alt or Meta counts as the Ctrl form;
// Ctrl+Shift+F2 counts as Ctrl+F2.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace screen {

class KeyDecoder {
 public:
  // The built-in sequences of the common terminals.
  KeyDecoder();

  // Takes in what the terminal description says a key sends: cap is the
  // terminfo name (kcub1, kf2, kLFT5, ...), seq its string. Names the
  // decoder has no use for are ignored, and so are one-byte strings, which
  // DecodeChar handles. xterm_fkeys tells whether the description numbers
  // the modified function keys as xterm does (Shift+F2 = kf14, Ctrl+F2 =
  // kf26, Alt+F2 = kf50); only then do those names count.
  void AddCapability(std::string_view cap, std::string_view seq, bool xterm_fkeys);

  // The key text of a complete sequence; nullopt when it is not known.
  std::optional<std::string> Decode(std::string_view seq) const;

  // Every known sequence (two bytes or more) with its key text.
  const std::map<std::string, std::string, std::less<>>& sequences() const { return table_; }

  // The key text of one typed character (a Unicode code point): Backspace
  // (127 or 8) is 8, CR and LF are Enter (13), other codes below 0x80 are
  // themselves, and a character beyond ASCII is its code page 437 byte
  // ("" when it has none; "" for the zero code, which is no key).
  static std::string DecodeChar(char32_t c);

  // The key text of a character read where a key is expected (not typed
  // into an entry): a code from 0x80 to 0xFF is Alt held with the key of
  // that code less 0x80, as xterm sends Alt by default (Alt+h is U+00E8),
  // and gives what ESC followed by that key gives ("" when Alt with it has
  // no meaning); other codes are as DecodeChar.
  std::string DecodeKey(char32_t c) const;

 private:
  std::map<std::string, std::string, std::less<>> table_;
};

// The code page 437 byte that shows as the Unicode character c, or -1.
int UnicodeToCp437(char32_t c);

}  // namespace screen
