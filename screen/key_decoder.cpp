#include "screen/key_decoder.h"

#include <array>

#include "screen/cp437.h"
#include "screen/screen.h"

namespace screen {
namespace {

// The keys a terminal sends sequences for.
enum class Pad {
  kUp, kDown, kLeft, kRight, kHome, kEnd, kIns, kDel, kPgUp, kPgDn, kCenter,
  kF1, kF2, kF3, kF4, kF5, kF6, kF7, kF8, kF9, kF10, kF11, kF12, kFHigh,
};

// Modifier bits as xterm counts them: the parameter m is 1 + these.
constexpr int kShift = 1;
constexpr int kAlt = 2;
constexpr int kCtrl = 4;
constexpr int kMeta = 8;

std::string Ext(unsigned char scan) { return key::Extended(scan); }

// What the viewers receive for key k held with the modifiers mods.
std::string KeyText(Pad k, int mods) {
  const bool ctrl_or_alt = (mods & (kCtrl | kAlt | kMeta)) != 0;
  switch (k) {
    case Pad::kUp: return Ext(key::kUp);
    case Pad::kDown: return Ext(key::kDown);
    case Pad::kPgUp: return Ext(key::kPgUp);
    case Pad::kPgDn: return Ext(key::kPgDn);
    case Pad::kF3: return Ext(key::kF3);
    case Pad::kF6: return Ext(key::kF6);
    case Pad::kLeft: return Ext(ctrl_or_alt ? key::kCtrlLeft : key::kLeft);
    case Pad::kRight: return Ext(ctrl_or_alt ? key::kCtrlRight : key::kRight);
    // Home alone has no command, so every form of it goes to the top.
    case Pad::kHome: return Ext(key::kCtrlHome);
    case Pad::kF2:
      if (mods & kCtrl) return Ext(key::kCtrlF2);
      if (mods & (kAlt | kMeta)) return Ext(key::kAltF2);
      if (mods & kShift) return Ext(key::kShiftF2);
      return Ext(key::kCtrlF2);
    // F12 is what rxvt and the Linux console send for Shift+F2.
    case Pad::kF12: return Ext(key::kShiftF2);
    default: return "";
  }
}

constexpr std::string_view kEsc = "\x1b";

// The keys of the vt220 numbering, ESC [ n ~.
struct Tilde {
  int n;
  Pad k;
};
// F13 and F16 (25 and 29) are what rxvt sends for Shift+F3 and Shift+F6,
// so they count as F3 and F6.
constexpr std::array<Tilde, 24> kTilde = {{
    {1, Pad::kHome},  {2, Pad::kIns},   {3, Pad::kDel},   {4, Pad::kEnd},    {5, Pad::kPgUp},
    {6, Pad::kPgDn},  {7, Pad::kHome},  {8, Pad::kEnd},   {11, Pad::kF1},    {12, Pad::kF2},
    {13, Pad::kF3},   {14, Pad::kF4},   {15, Pad::kF5},   {17, Pad::kF6},    {18, Pad::kF7},
    {19, Pad::kF8},   {20, Pad::kF9},   {21, Pad::kF10},  {23, Pad::kF11},   {24, Pad::kF12},
    {25, Pad::kF3},   {26, Pad::kFHigh}, {28, Pad::kFHigh}, {29, Pad::kF6},
}};
constexpr std::array<int, 4> kTildeHigh = {31, 32, 33, 34};

// Keys sent as a final letter: ESC [ X, ESC O X and ESC [ 1 ; m X.
struct Final {
  char c;
  Pad k;
};
constexpr std::array<Final, 11> kFinal = {{
    {'A', Pad::kUp}, {'B', Pad::kDown}, {'C', Pad::kRight}, {'D', Pad::kLeft}, {'H', Pad::kHome},
    {'F', Pad::kEnd}, {'E', Pad::kCenter}, {'P', Pad::kF1}, {'Q', Pad::kF2}, {'R', Pad::kF3},
    {'S', Pad::kF4},
}};

struct Cap {
  std::string_view name;
  Pad k;
  int mods;
};
constexpr std::array<Cap, 17> kCaps = {{
    {"kcuu1", Pad::kUp, 0},    {"kcud1", Pad::kDown, 0},  {"kcub1", Pad::kLeft, 0},
    {"kcuf1", Pad::kRight, 0}, {"khome", Pad::kHome, 0},  {"kpp", Pad::kPgUp, 0},
    {"knp", Pad::kPgDn, 0},    {"kf2", Pad::kF2, 0},      {"kf3", Pad::kF3, 0},
    {"kf6", Pad::kF6, 0},      {"kf12", Pad::kF12, 0},    {"kLFT5", Pad::kLeft, kCtrl},
    {"kRIT5", Pad::kRight, kCtrl}, {"kHOM5", Pad::kHome, kCtrl}, {"kLFT3", Pad::kLeft, kAlt},
    {"kRIT3", Pad::kRight, kAlt},  {"kHOM3", Pad::kHome, kAlt},
}};
constexpr std::array<Cap, 3> kXtermFkeyCaps = {{
    {"kf14", Pad::kF2, kShift}, {"kf26", Pad::kF2, kCtrl}, {"kf50", Pad::kF2, kAlt},
}};

}  // namespace

KeyDecoder::KeyDecoder() {
  // seq stands for key k with mods; ESC before it is the same key with Alt
  // (what rxvt sends, and what a fast ESC then key gives).
  auto add = [this](const std::string& seq, Pad k, int mods) {
    table_[seq] = KeyText(k, mods);
    table_[std::string(kEsc) + seq] = KeyText(k, mods | kAlt);
  };
  const std::string csi = "\x1b[";
  const std::string ss3 = "\x1bO";
  for (const Final& f : kFinal) {
    add(csi + f.c, f.k, 0);
    add(ss3 + f.c, f.k, 0);
    for (int m = 2; m <= 16; ++m) {
      add(csi + "1;" + std::to_string(m) + f.c, f.k, m - 1);
      add(ss3 + std::to_string(m) + f.c, f.k, m - 1);
    }
  }
  for (const Tilde& t : kTilde) {
    const std::string n = std::to_string(t.n);
    add(csi + n + "~", t.k, 0);
    for (int m = 2; m <= 16; ++m) add(csi + n + ";" + std::to_string(m) + "~", t.k, m - 1);
    // rxvt: ^ for Ctrl, $ for Shift, @ for both.
    add(csi + n + "^", t.k, kCtrl);
    add(csi + n + "$", t.k, kShift);
    add(csi + n + "@", t.k, kCtrl | kShift);
  }
  for (int n : kTildeHigh) {
    for (const char* end : {"~", "^", "$", "@"}) add(csi + std::to_string(n) + end, Pad::kFHigh, 0);
  }
  // rxvt's modified arrows: ESC [ a..d with Shift, ESC O a..d with Ctrl.
  constexpr std::array<std::pair<char, Pad>, 4> kArrows = {
      {{'a', Pad::kUp}, {'b', Pad::kDown}, {'c', Pad::kRight}, {'d', Pad::kLeft}}};
  for (auto [c, k] : kArrows) {
    add(csi + c, k, kShift);
    add(ss3 + c, k, kCtrl);
  }
  // The Linux console's F1 to F5.
  constexpr std::array<std::pair<char, Pad>, 5> kLinuxF = {
      {{'A', Pad::kF1}, {'B', Pad::kF2}, {'C', Pad::kF3}, {'D', Pad::kF4}, {'E', Pad::kF5}}};
  for (auto [c, k] : kLinuxF) add(csi + "[" + c, k, 0);
  // The keypad in application mode. Its ten digit keys and the point send
  // ESC O p to ESC O y and ESC O n, but rxvt sends the same for their
  // cursor functions with NumLock off (keypad Up is ESC O x, as keypad 8
  // is in xterm), so these stand for the cursor functions: a cursor key
  // never acts as a digit. The screen asks for the numeric keypad, where
  // the digits arrive as digits and the cursor keys as cursor keys.
  constexpr std::array<std::pair<char, Pad>, 11> kKeypad = {{
      {'p', Pad::kIns},  {'q', Pad::kEnd},  {'r', Pad::kDown},   {'s', Pad::kPgDn},
      {'t', Pad::kLeft}, {'u', Pad::kCenter}, {'v', Pad::kRight}, {'w', Pad::kHome},
      {'x', Pad::kUp},   {'y', Pad::kPgUp}, {'n', Pad::kDel},
  }};
  for (auto [c, k] : kKeypad) add(ss3 + c, k, 0);
  // Its other keys have no cursor function and give their characters.
  table_[ss3 + "M"] = std::string(1, key::kEnter);
  table_[ss3 + "j"] = "*";
  table_[ss3 + "k"] = "+";
  table_[ss3 + "l"] = ",";
  table_[ss3 + "m"] = "-";
  table_[ss3 + "o"] = "/";
  table_[ss3 + "X"] = "=";
  // Alt+letter alternates.
  constexpr std::array<std::pair<char, unsigned char>, 5> kLetters = {{
      {'b', key::kCtrlLeft},
      {'f', key::kCtrlRight},
      {'h', key::kCtrlHome},
      {'n', key::kShiftF2},
      {'p', key::kAltF2},
  }};
  for (auto [c, scan] : kLetters) {
    table_[std::string(kEsc) + c] = Ext(scan);
    table_[std::string(kEsc) + static_cast<char>(c - 'a' + 'A')] = Ext(scan);
  }
  // Alt with any other character is a key without meaning, not Esc (which
  // would end the viewer) and a character. ESC [ and ESC O start other
  // sequences, so Alt+[ and Alt+O stay apart.
  for (int c = 0x20; c <= 0x7F; ++c) {
    if (c == '[' || c == 'O') continue;
    table_.emplace(std::string(kEsc) + static_cast<char>(c), "");
  }
}

void KeyDecoder::AddCapability(std::string_view cap, std::string_view seq, bool xterm_fkeys) {
  if (seq.size() < 2) return;
  auto put = [&](const Cap& c) {
    table_[std::string(seq)] = KeyText(c.k, c.mods);
    if (seq.front() == kEsc.front()) {
      std::string alt(kEsc);
      alt += seq;
      table_[alt] = KeyText(c.k, c.mods | kAlt);
    }
  };
  for (const Cap& c : kCaps) {
    if (c.name == cap) put(c);
  }
  if (xterm_fkeys) {
    for (const Cap& c : kXtermFkeyCaps) {
      if (c.name == cap) put(c);
    }
  }
}

std::optional<std::string> KeyDecoder::Decode(std::string_view seq) const {
  auto it = table_.find(seq);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

std::string KeyDecoder::DecodeChar(char32_t c) {
  if (c == 0) return "";
  if (c == 127 || c == 8) return std::string(1, key::kBackspace);
  if (c == 13 || c == 10) return std::string(1, key::kEnter);
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  int b = UnicodeToCp437(c);
  if (b < 0) return "";
  return std::string(1, static_cast<char>(b));
}

std::string KeyDecoder::DecodeKey(char32_t c) const {
  if (c < 0x80 || c > 0xFF) return DecodeChar(c);
  auto alt = Decode(std::string(kEsc) + static_cast<char>(c - 0x80));
  return alt ? *alt : "";
}

int UnicodeToCp437(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return static_cast<int>(c);
  for (int b = 1; b < 256; ++b) {
    if (Cp437ToUnicode(static_cast<unsigned char>(b)) == c) return b;
  }
  return -1;
}

}  // namespace screen
