#include "screen/terminal_screen.h"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
// ncurses names its opaque screen type "struct screen", which would clash
// with this namespace; the tag is renamed while its headers are read.
#define screen ncurses_screen
#include <curses.h>
#undef screen
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "screen/byte_keys.h"
#include "screen/cell_grid.h"
#include "screen/cp437.h"
#include "screen/frame_painter.h"
#include "screen/key_decoder.h"

namespace screen {
namespace {

// What the signals asked for since the screen last looked. A signal
// handler can only reach a static object, so these flags are the one
// piece of process-wide state of the terminal screen; the handlers only
// set them, and the screen acts on them where it waits for a key.
struct SignalFlags {
  volatile std::sig_atomic_t stop = 0;     // the signal that asked the program to end
  volatile std::sig_atomic_t resized = 0;  // SIGWINCH came
  volatile std::sig_atomic_t suspend = 0;  // SIGTSTP came (Ctrl+Z)
  volatile std::sig_atomic_t resumed = 0;  // SIGCONT came
};
SignalFlags g_signals;

extern "C" void OnStopSignal(int sig) { g_signals.stop = sig; }
extern "C" void OnResizeSignal(int) { g_signals.resized = 1; }
extern "C" void OnSuspendSignal(int) { g_signals.suspend = 1; }
extern "C" void OnContinueSignal(int) { g_signals.resumed = 1; }

// Every signal the screen catches, with its handler; ncurses installs its
// own only where it finds none, so these being first keeps it out. A
// wait for input ends on the signal (no restart), except on SIGCONT,
// which the next poll, at most one poll time later, finds.
struct Caught {
  int sig;
  void (*handler)(int);
  int flags = 0;
};
constexpr std::array<Caught, 6> kCaught = {{{SIGINT, OnStopSignal},
                                            {SIGTERM, OnStopSignal},
                                            {SIGHUP, OnStopSignal},
                                            {SIGWINCH, OnResizeSignal},
                                            {SIGTSTP, OnSuspendSignal},
                                            {SIGCONT, OnContinueSignal, SA_RESTART}}};

void Catch(const Caught& c, struct sigaction* old) {
  struct sigaction sa {};
  sa.sa_handler = c.handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = c.flags;
  sigaction(c.sig, &sa, old);
}

// The terminal's size as it reports it; nothing when it reports none or
// 0 x 0. A side over kMaxSide is cut to it.
std::optional<Size> ReportedSize(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return std::nullopt;
  return Size{std::min<int>(ws.ws_row, kMaxSide), std::min<int>(ws.ws_col, kMaxSide)};
}

// The size ncurses takes when it looks at the terminal's size again (at
// the start, on resuming after a stop): LINES and COLUMNS, which it reads
// before the terminal's report.
void PassSizeToNcurses(Size size) {
  setenv("LINES", std::to_string(size.rows).c_str(), 1);
  setenv("COLUMNS", std::to_string(size.cols).c_str(), 1);
}

// How long PollKey waits for a key, and how long after ESC the rest of a
// key's sequence may take.
constexpr int kPollMs = 100;
constexpr int kEscDelayMs = 25;

// xterm's "Alt sends ESC" mode (1036): saved and set, and restored.
constexpr const char* kAltSendsEscOn = "\x1b[?1036s\x1b[?1036h";
constexpr const char* kAltSendsEscRestore = "\x1b[?1036r";

constexpr char32_t kCtrlL = 12;

// Key codes given to the decoder's sequences, above those of ncurses.
constexpr int kFirstKeyCode = 0x1000;

// Defined at the end of this file, apart from the rest, because the
// terminfo header defines many lower-case macros.
std::string TermString(const char* cap);
PaintCaps TermPaintCaps();
std::string AltCharsetText(char c);
enum class TermFit { kUsable, kUnusable, kUnknown };
TermFit CheckTerm(const char* name);
void DropAlternateScreen();
void AskNumericKeypad();
void PlaceShellCursorBelow(int page_rows, int screen_rows);

class TerminalScreen : public Screen {
 public:
  TerminalScreen();
  ~TerminalScreen() override;
  TerminalScreen(const TerminalScreen&) = delete;
  TerminalScreen& operator=(const TerminalScreen&) = delete;

  Size GetSize() const override { return grid_.size(); }
  void SetMinimumSize(Size minimum) override;
  bool GridShown() const override { return !too_small(); }
  void ClearScreen() override;
  void PlaceCursor(int row, int col) override;
  void PlaceCursor(int row, int col, bool visible) override;
  void WriteText(std::string_view s) override;
  void WriteLine(std::string_view s) override;
  std::string ReadKeyboardLine() override;
  std::string PollKey() override;

 private:
  void SetUpGlyphs();
  void SetUpKeys();
  // Cell (row, col), 1-based, in the copy.
  void PutCell(int row, int col, unsigned char b);
  // The terminal's cells are no longer known: the next frame clears it and
  // paints it whole (the grid, or the too-small message).
  void Redraw();
  // Sends what changed since the last frame, and the cursor.
  void Show();
  // Row r (0-based) of what the terminal is to show, actual_.cols cells.
  std::string_view WantedRow(int r);
  // Writes all of s to the terminal.
  static void Send(std::string_view s);
  void ThrowIfStopped();
  // Acts on the signals that came: raises Interrupted for a stop signal,
  // suspends for Ctrl+Z, takes the terminal's new size. True when the
  // grid took a new size (the program has drawn it again).
  bool HandleSignals();
  // Takes the terminal's size as it is now; true when the grid changed.
  bool TakeTerminalSize();
  // Ctrl+Z: the terminal restored as at the end, the process stopped,
  // and on resume the screen's modes set again and the screen redrawn.
  void Suspend();
  // After a stop, whoever stopped the process: the tty modes set again
  // (the shell has put back its own meanwhile), the screen's own modes
  // too when the stop had put them back, and the screen drawn again at
  // the terminal's size of now.
  void Resume(bool own_modes_put_back);
  // The modes the screen sets beyond ncurses' own, and their undoing.
  void SetOwnModes();
  void RestoreOwnModes();
  bool too_small() const { return TooSmall(actual_, minimum_); }
  // One key from the terminal, or "" when none came within the poll time.
  // typing: the key is read into an entry, where a character beyond ASCII
  // is a typed character, never an 8-bit Alt key.
  std::string ReadTerminalKey(bool typing);
  // One key of standard input (keys from a file or pipe); InputEnded at
  // its end. While the terminal is too small only Esc counts, as typed.
  std::string ReadInputKey();
  // A wait for standard input was interrupted by a signal: the signals
  // acted on and what they changed shown at once (a resize, a resume),
  // with the text of an open entry again (entry_again_), not only when
  // the next key comes.
  void AfterInterruptedInput();

  SCREEN* term_ = nullptr;
  std::FILE* tty_in_ = nullptr;  // opened by us when standard input is not a terminal
  bool keys_from_terminal_ = true;
  bool single_byte_locale_ = false;  // the locale has one byte per character
  Size actual_;               // the terminal's size, cut to kMaxSide a side
  Size minimum_{1, 1};
  CellGrid grid_;  // what the screen shows, to redraw from
  std::array<cchar_t, 256> glyphs_{};
  // The terminal's cells are painted by the screen itself, from the copy;
  // ncurses sets the terminal up, reads the keys and puts the modes back.
  std::optional<FramePainter> painter_;
  std::string frame_;      // the bytes of one frame
  std::string pending_;    // mode strings to go out before the next frame
  std::string row_;        // a row of the too-small message, padded
  std::vector<std::string> small_lines_;  // that message, while the terminal is too small
  int shown_visible_ = -1;  // the cursor as the terminal has it
  unsigned resizes_ = 0;    // times the grid took a new size
  KeyDecoder decoder_;
  std::vector<std::string> key_texts_;  // by key code - kFirstKeyCode
  std::array<struct sigaction, kCaught.size()> old_actions_{};
  std::function<void()> entry_again_;  // while ReadKeyboardLine reads from standard input
  ByteKeys input_keys_{STDIN_FILENO, [this] { AfterInterruptedInput(); }};  // when standard input is no terminal
};

TerminalScreen::TerminalScreen() {
  if (!isatty(STDOUT_FILENO)) throw std::runtime_error("standard output is not a terminal");
  std::setlocale(LC_ALL, "");
  single_byte_locale_ = MB_CUR_MAX == 1;
  keys_from_terminal_ = isatty(STDIN_FILENO) != 0;

  // The terminal description: TERM, or a plain one when TERM is unset or
  // unknown. A known terminal that cannot place the cursor is refused.
  const char* env_term = std::getenv("TERM");
  const std::string wanted = env_term ? env_term : "";
  std::string chosen;
  TermFit fit = wanted.empty() ? TermFit::kUnknown : CheckTerm(wanted.c_str());
  if (fit == TermFit::kUsable) {
    chosen = wanted;
  } else if (fit == TermFit::kUnknown) {
    for (const char* plain : {"vt100", "ansi"}) {
      if (CheckTerm(plain) == TermFit::kUsable) {
        chosen = plain;
        break;
      }
    }
  }
  if (chosen.empty()) {
    throw std::runtime_error(fit == TermFit::kUnusable
                                 ? "terminal type '" + wanted + "' cannot place the cursor; a screen terminal is needed"
                                 : "terminal type '" + wanted + "' is unknown and no plain terminal description was found");
  }

  std::FILE* in = stdin;
  if (!keys_from_terminal_) {
    // ncurses wants an input stream on the terminal; the keys themselves
    // are read from standard input below.
    tty_in_ = std::fopen("/dev/tty", "r");
    if (tty_in_) in = tty_in_;
  }

  // Our handlers go in first, so ncurses leaves these signals to us.
  for (std::size_t i = 0; i < kCaught.size(); ++i) Catch(kCaught[i], &old_actions_[i]);

  // ncurses takes its size from LINES and COLUMNS where those are set,
  // before what the terminal reports, at the start and again on resuming
  // after a stop: a COLUMNS exported in the shell of another terminal, or
  // one left from the size before a resize, would give frames wider or
  // taller than the terminal, which wrap and scroll it, and put the shell
  // prompt inside the page at the end. The size the terminal reports is
  // passed on that way, now and after every resize, cut to kMaxSide a
  // side, so that no window of an absurd size is made; one reporting
  // 0 x 0 leaves ncurses to LINES and COLUMNS or its description's size.
  use_env(TRUE);
  if (const std::optional<Size> size = ReportedSize(STDOUT_FILENO)) PassSizeToNcurses(*size);
  term_ = newterm(chosen.c_str(), stdout, in);
  if (!term_) {
    for (std::size_t i = 0; i < kCaught.size(); ++i) sigaction(kCaught[i].sig, &old_actions_[i], nullptr);
    if (tty_in_) std::fclose(tty_in_);
    throw std::runtime_error("cannot set up the terminal (TERM=" + chosen + ")");
  }
  set_term(term_);
  DropAlternateScreen();
  AskNumericKeypad();  // before keypad(), which sends the keypad modes
  cbreak();  // keeps ISIG: Ctrl+C interrupts, Ctrl+Z suspends
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  keypad(stdscr, TRUE);
  meta(stdscr, TRUE);
  scrollok(stdscr, FALSE);
  idlok(stdscr, FALSE);
  leaveok(stdscr, FALSE);
  set_escdelay(kEscDelayMs);
  wtimeout(stdscr, kPollMs);
  // Flow control off, so that Ctrl+S and Ctrl+Q reach the program. The
  // terminal's own mode is restored by endwin.
  int tty_fd = fileno(in);
  termios tio{};
  if (isatty(tty_fd) && tcgetattr(tty_fd, &tio) == 0) {
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    tcsetattr(tty_fd, TCSANOW, &tio);
  }
  def_prog_mode();
  // ncurses' own screen stays blank and is never written to: the frames
  // are painted from the copy (Show). It is left untouched here, so that
  // reading a key never updates it. Leaving and resuming at once, before
  // anything is drawn, puts ncurses in the state it keeps from then on
  // (until the resume, ncurses 6.4 flushes its output after every cursor
  // movement); the tty modes just saved come back with the resume.
  wnoutrefresh(stdscr);
  endwin();
  doupdate();

  actual_ = {std::clamp(LINES, 1, kMaxSide), std::clamp(COLS, 1, kMaxSide)};
  if (LINES > kMaxSide || COLS > kMaxSide) {
    resize_term(actual_.rows, actual_.cols);
    wnoutrefresh(stdscr);
  }
  grid_.Resize(GridSize(actual_, minimum_));
  SetUpGlyphs();
  SetUpKeys();
  // The terminal itself is cleared by the first frame.
  grid_.Clear();
  Redraw();
  grid_.visible = false;  // the cursor is hidden at start-up
  SetOwnModes();
}

TerminalScreen::~TerminalScreen() {
  // The last frame stays on the screen; the cursor goes below it.
  Show();
  curs_set(1);
  endwin();
  RestoreOwnModes();
  delscreen(term_);
  for (std::size_t i = 0; i < kCaught.size(); ++i) sigaction(kCaught[i].sig, &old_actions_[i], nullptr);
  if (tty_in_) std::fclose(tty_in_);
}

void TerminalScreen::SetOwnModes() {
  // Alt+key as ESC then the key (xterm sends Alt+h as U+00E8 by default),
  // the terminal's own setting saved first and put back at the end.
  // Terminals that do not know these modes ignore them. They go out with
  // the next frame.
  pending_ += kAltSendsEscOn;
}

void TerminalScreen::RestoreOwnModes() {
  // After endwin, which has put back the keypad, the cursor and the tty.
  putp(kAltSendsEscRestore);
  const int shown_rows = too_small() ? static_cast<int>(TooSmallLines(actual_, minimum_).size()) : grid_.rows;
  PlaceShellCursorBelow(shown_rows, LINES);
}

void TerminalScreen::SetMinimumSize(Size minimum) {
  minimum_ = minimum;
  const Size want = GridSize(actual_, minimum_);
  if (want != grid_.size()) grid_.Resize(want);
  Redraw();
}

bool TerminalScreen::TakeTerminalSize() {
  const std::optional<Size> now = ReportedSize(STDOUT_FILENO);
  // 0 x 0, or no answer: the size stays what it was.
  if (!now || *now == actual_) return false;
  const bool was_small = too_small();
  actual_ = *now;
  PassSizeToNcurses(actual_);
  resize_term(actual_.rows, actual_.cols);
  wnoutrefresh(stdscr);  // ncurses' screen untouched, as at the start
  const Size want = GridSize(actual_, minimum_);
  // Coming into view or going out of it counts as a new size too: the
  // program draws nothing while the terminal is too small.
  const bool changed = want != grid_.size() || too_small() != was_small;
  if (changed) grid_.Resize(want);
  Redraw();
  if (changed) {
    ++resizes_;
    NotifyResize();
  }
  return changed;
}

void TerminalScreen::Suspend() {
  // As at the end: the last frame shown, the terminal's modes put back.
  Show();
  curs_set(1);
  endwin();
  RestoreOwnModes();
  // Stopped by the default action, with our handler back on resume.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGTSTP, &dfl, nullptr);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
  raise(SIGTSTP);
  // Resumed (fg).
  Catch({SIGTSTP, OnSuspendSignal}, nullptr);
  Resume(true);
}

void TerminalScreen::Resume(bool own_modes_put_back) {
  g_signals.resumed = 0;
  def_shell_mode();
  reset_prog_mode();
  // ncurses sends its modes again (after a suspend it resumes and clears
  // the terminal); the page is painted whole after that.
  doupdate();
  // Set again only after they were put back: setting saves the
  // terminal's own setting first, which must stay the one from before.
  if (own_modes_put_back) SetOwnModes();
  shown_visible_ = -1;
  Redraw();
  g_signals.resized = 1;  // the terminal may have changed its size meanwhile
}

bool TerminalScreen::HandleSignals() {
  ThrowIfStopped();
  if (g_signals.suspend != 0) {
    g_signals.suspend = 0;
    Suspend();
    ThrowIfStopped();
  }
  if (g_signals.resumed != 0) {
    // Stopped by another signal than Ctrl+Z (SIGSTOP, a debugger) and
    // continued: the shell has put its own tty modes back and written
    // over the screen. The modes beyond the tty's are as they were set.
    Resume(false);
  }
  bool changed = false;
  if (g_signals.resized != 0) {
    // Many SIGWINCH in a row are one resize: the size is read once, as it
    // is when the screen gets to it.
    g_signals.resized = 0;
    changed = TakeTerminalSize();
  }
  return changed;
}

void TerminalScreen::SetUpGlyphs() {
  // A glyph the locale cannot show, or one not one cell wide, would break
  // the grid; such cells show a line-drawing character where the terminal
  // has one, else '?'.
  const bool unicode = MB_CUR_MAX > 1;
  for (int b = 0; b < 256; ++b) {
    wchar_t wc[2] = {static_cast<wchar_t>(Cp437ToUnicode(static_cast<unsigned char>(b))), 0};
    if (!unicode && wc[0] >= 0x80) wc[0] = 0;
    if (wc[0] != 0 && wcwidth(wc[0]) != 1) wc[0] = 0;
    if (wc[0] != 0) {
      setcchar(&glyphs_[b], wc, A_NORMAL, 0, nullptr);
      continue;
    }
    const cchar_t* line = nullptr;
    switch (b) {
      case 0xC4: case 0xCD: line = WACS_HLINE; break;
      case 0xB3: case 0xBA: line = WACS_VLINE; break;
      case 0xDA: case 0xC9: line = WACS_ULCORNER; break;
      case 0xBF: case 0xBB: line = WACS_URCORNER; break;
      case 0xC0: case 0xC8: line = WACS_LLCORNER; break;
      case 0xD9: case 0xBC: line = WACS_LRCORNER; break;
      default: break;
    }
    if (line) {
      glyphs_[b] = *line;
    } else {
      wchar_t q[2] = {L'?', 0};
      setcchar(&glyphs_[b], q, A_NORMAL, 0, nullptr);
    }
  }
  // The bytes each glyph goes out as: its character in the locale's
  // encoding, or a line-drawing character of the terminal's alternate set.
  std::array<std::string, 256> bytes;
  for (std::size_t b = 0; b < bytes.size(); ++b) {
    wchar_t wch[CCHARW_MAX + 1] = {};
    attr_t attrs = 0;
    short pair = 0;
    getcchar(&glyphs_[b], wch, &attrs, &pair, nullptr);
    if ((attrs & A_ALTCHARSET) != 0) {
      bytes[b] = AltCharsetText(static_cast<char>(wch[0]));
      continue;
    }
    std::mbstate_t state{};
    char buf[MB_LEN_MAX] = {};
    const std::size_t n = std::wcrtomb(buf, wch[0], &state);
    bytes[b] = n == static_cast<std::size_t>(-1) || n == 0 ? std::string("?") : std::string(buf, n);
  }
  painter_.emplace(TermPaintCaps(), bytes);
}

void TerminalScreen::SetUpKeys() {
  static constexpr const char* kCaps[] = {"kcuu1", "kcud1", "kcub1", "kcuf1", "khome", "kpp",  "knp",
                                          "kf2",   "kf3",   "kf6",   "kf12",  "kf14",  "kf26", "kf50",
                                          "kLFT5", "kRIT5", "kHOM5", "kLFT3", "kRIT3", "kHOM3"};
  const bool xterm_fkeys = !TermString("kf50").empty();
  for (const char* cap : kCaps) {
    std::string seq = TermString(cap);
    if (!seq.empty()) decoder_.AddCapability(cap, seq, xterm_fkeys);
  }
  // Every known sequence gets a key code of its own, replacing whatever
  // the terminal description bound it to.
  for (const auto& [seq, text] : decoder_.sequences()) {
    define_key(seq.c_str(), 0);
    define_key(seq.c_str(), kFirstKeyCode + static_cast<int>(key_texts_.size()));
    key_texts_.push_back(text);
  }
}

void TerminalScreen::PutCell(int row, int col, unsigned char b) {
  unsigned char* cell = grid_.At(row, col);
  if (cell != nullptr) *cell = b;
}

void TerminalScreen::Redraw() {
  small_lines_ = too_small() ? TooSmallLines(actual_, minimum_) : std::vector<std::string>{};
  if (painter_) painter_->Forget();
}

std::string_view TerminalScreen::WantedRow(int r) {
  const auto cols = static_cast<std::size_t>(actual_.cols);
  if (!too_small() && r < grid_.rows && grid_.cols >= actual_.cols) return grid_.Row(r + 1).substr(0, cols);
  row_.assign(cols, ' ');
  if (too_small()) {
    if (static_cast<std::size_t>(r) < small_lines_.size()) {
      const std::string& line = small_lines_[static_cast<std::size_t>(r)];
      row_.replace(0, std::min(line.size(), cols), line, 0, std::min(line.size(), cols));
    }
  } else if (r < grid_.rows) {
    const std::string_view cells = grid_.Row(r + 1);
    row_.replace(0, std::min(cells.size(), cols), cells.substr(0, std::min(cells.size(), cols)));
  }
  return row_;
}

void TerminalScreen::Send(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A terminal left in non-blocking mode: wait until it takes more.
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&p, 1, 1000) >= 0) continue;
      }
      return;  // a terminal gone away: nothing more to show
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TerminalScreen::ClearScreen() {
  // Only the copy is emptied: the next frame sends what differs from the
  // frame shown, so a program that clears before every redraw (the
  // single-window viewer does) shows one frame per key, without the
  // terminal being cleared and painted again each time. While the
  // terminal is too small its message stays.
  grid_.Clear();
}

void TerminalScreen::PlaceCursor(int row, int col) {
  grid_.row = row;
  grid_.col = col;
}

void TerminalScreen::PlaceCursor(int row, int col, bool visible) {
  PlaceCursor(row, col);
  grid_.visible = visible;
}

void TerminalScreen::WriteText(std::string_view s) { grid_.Write(s); }

void TerminalScreen::WriteLine(std::string_view s) {
  WriteText(s);
  grid_.NewLine();
}

void TerminalScreen::Show() {
  // The cursor after a full row (behind the last column) shows on the
  // last column. While the terminal is too small it is hidden.
  const bool visible = grid_.visible && !too_small();
  const int r = std::clamp(grid_.row, 1, std::max(1, std::min(grid_.rows, actual_.rows))) - 1;
  const int c = std::clamp(grid_.col, 1, std::max(1, std::min(grid_.cols, actual_.cols))) - 1;
  if (!visible && shown_visible_ != 0) {
    curs_set(0);
    shown_visible_ = 0;
  }
  frame_.swap(pending_);
  pending_.clear();
  painter_->Paint(actual_, [this](int row) { return WantedRow(row); }, r, c, frame_);
  Send(frame_);
  frame_.clear();
  if (visible && shown_visible_ != 1) {
    curs_set(1);
    shown_visible_ = 1;
  }
}

void TerminalScreen::ThrowIfStopped() {
  if (int sig = g_signals.stop; sig != 0) {
    g_signals.stop = 0;
    throw Interrupted(sig);
  }
}

std::string TerminalScreen::ReadTerminalKey(bool typing) {
  if (HandleSignals()) {
    Show();
    return "";
  }
  Show();
  wint_t ch = 0;
  int got = ERR;
  if (single_byte_locale_) {
    // A locale of one byte per character (LANG=C): ncurses would take a
    // byte the locale has no character for (xterm's Alt+h is E8 there) as
    // the start of a longer one and swallow the keys after it. Bytes are
    // read one by one instead, and one without a character in the locale
    // is its Latin-1 character.
    const int b = wgetch(stdscr);
    if (b != ERR) {
      got = b >= KEY_MIN ? KEY_CODE_YES : OK;
      ch = static_cast<wint_t>(b);
      if (got == OK && b >= 0x80) {
        const wint_t w = btowc(b);
        if (w != WEOF) ch = w;
      }
    }
  } else {
    got = wget_wch(stdscr, &ch);
  }
  // A resize that came with the key is drawn first; the key still counts.
  if (HandleSignals()) Show();
  if (got == ERR) return "";
  // While the terminal is too small only Esc counts.
  if (too_small() && !(got == OK && ch == static_cast<wint_t>(key::kEsc))) return "";
  if (got == KEY_CODE_YES) {
    int code = static_cast<int>(ch);
    if (code == KEY_RESIZE) {
      TakeTerminalSize();
      Show();
      return "";
    }
    if (code >= kFirstKeyCode && code < kFirstKeyCode + static_cast<int>(key_texts_.size())) {
      return key_texts_[static_cast<std::size_t>(code - kFirstKeyCode)];
    }
    if (code == KEY_ENTER) return std::string(1, key::kEnter);
    if (code == KEY_BACKSPACE) return std::string(1, key::kBackspace);
    return "";
  }
  const auto c = static_cast<char32_t>(ch);
  // Ctrl+L paints the whole terminal again at the next update, as other
  // full-screen programs do, for a screen that something else wrote over.
  // For the program it stays the key it is (one without a meaning).
  if (c == kCtrlL) painter_->Forget();
  return typing ? KeyDecoder::DecodeChar(c) : decoder_.DecodeKey(c);
}

std::string TerminalScreen::ReadInputKey() {
  if (HandleSignals()) {
    Show();
    return "";
  }
  Show();
  std::string k = input_keys_.NextKey();
  if (too_small() && k != std::string(1, key::kEsc)) return "";
  return k;
}

void TerminalScreen::AfterInterruptedInput() {
  HandleSignals();
  if (entry_again_) entry_again_();
  Show();
}

std::string TerminalScreen::PollKey() {
  return keys_from_terminal_ ? ReadTerminalKey(false) : ReadInputKey();
}

std::string TerminalScreen::ReadKeyboardLine() {
  const int start_row = grid_.row;
  const int start_col = grid_.col;
  std::string shown;  // the typed text, to show again after a resize
  auto unshow = [this, &shown] {
    --grid_.col;
    PutCell(grid_.row, grid_.col, ' ');
    shown.pop_back();
  };
  auto show = [this, &shown](char c) {
    PutCell(grid_.row, grid_.col, static_cast<unsigned char>(c));
    ++grid_.col;
    shown += c;
  };
  // After a resize the program has drawn the new grid: the entry goes on
  // from its start with the text typed so far.
  unsigned resizes_seen = resizes_;
  auto show_again = [&] {
    if (resizes_seen == resizes_) return;
    resizes_seen = resizes_;
    grid_.row = start_row;
    grid_.col = start_col;
    const std::string again = std::move(shown);
    shown.clear();
    for (char c : again) show(c);
  };

  if (!keys_from_terminal_) {
    // Keys from a file: the bytes as they come, as the in-memory screen
    // takes them.
    entry_again_ = show_again;
    struct Done {
      std::function<void()>& f;
      ~Done() { f = nullptr; }
    } done{entry_again_};
    return input_keys_.ReadTypedLine(show, unshow, [&] {
      HandleSignals();
      show_again();
      Show();
    });
  }

  std::string typed;
  auto erase_last = [&] {
    typed.pop_back();
    unshow();
  };
  auto append = [&](char c) {
    typed += c;
    show(c);
  };

  const bool was_visible = grid_.visible;
  grid_.visible = true;
  for (;;) {
    std::string k;
    try {
      k = ReadTerminalKey(true);
    } catch (...) {
      grid_.visible = was_visible;
      throw;
    }
    show_again();
    if (k.size() != 1) continue;  // nothing came, or an extended key
    const char c = k[0];
    if (c == key::kEnter) break;
    if (c == key::kBackspace) {
      if (!typed.empty()) erase_last();
    } else if (c == key::kEsc) {
      while (!typed.empty()) erase_last();
      break;
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      append(c);
    }
  }
  grid_.visible = was_visible;
  return typed;
}

}  // namespace

std::unique_ptr<Screen> MakeTerminalScreen() { return std::make_unique<TerminalScreen>(); }

}  // namespace screen

// The terminfo header defines lower-case macros for every capability name,
// so it comes last and only these helpers see it.
#define screen ncurses_screen
#include <term.h>
#undef screen

namespace screen {
namespace {

std::string TermString(const char* cap) {
  const char* s = tigetstr(cap);
  if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return "";
  return s;
}

// A capability's text without its padding ("$<5>", "$<2*/>"): the delays
// are for hardware terminals of long ago.
std::string WithoutPadding(const char* s) {
  std::string out;
  if (s == nullptr) return out;
  for (const char* p = s; *p != '\0'; ++p) {
    if (p[0] == '$' && p[1] == '<') {
      if (const char* close = std::strchr(p, '>'); close != nullptr) {
        p = close;
        continue;
      }
    }
    out += *p;
  }
  return out;
}

PaintCaps TermPaintCaps() {
  PaintCaps caps;
  const std::string cup = TermString("cup");
  caps.move_to = [cup](int r, int c) { return WithoutPadding(tiparm(cup.c_str(), r, c)); };
  if (const std::string hpa = TermString("hpa"); !hpa.empty()) {
    caps.move_to_column = [hpa](int c) { return WithoutPadding(tiparm(hpa.c_str(), c)); };
  }
  caps.to_line_start = WithoutPadding(TermString("cr").c_str());
  caps.erase_line_end = WithoutPadding(TermString("el").c_str());
  caps.erase_all = WithoutPadding(TermString("clear").c_str());
  caps.last_cell_written = !auto_right_margin || eat_newline_glitch;
  caps.margins_off = WithoutPadding(TermString("rmam").c_str());
  caps.margins_on = WithoutPadding(TermString("smam").c_str());
  caps.insert_on = WithoutPadding(TermString("smir").c_str());
  caps.insert_off = WithoutPadding(TermString("rmir").c_str());
  if (const std::string ich1 = TermString("ich1"); !ich1.empty()) {
    caps.insert_blank = WithoutPadding(ich1.c_str());
  } else if (const std::string ich = TermString("ich"); !ich.empty()) {
    caps.insert_blank = WithoutPadding(tiparm(ich.c_str(), 1));
  }
  return caps;
}

std::string AltCharsetText(char c) {
  const chtype mapped = NCURSES_ACS(c);
  const char shown = static_cast<char>(mapped & A_CHARTEXT);
  const std::string enter = TermString("smacs");
  const std::string leave = TermString("rmacs");
  if ((mapped & A_ALTCHARSET) != 0 && shown != '\0' && !enter.empty() && !leave.empty()) {
    return WithoutPadding(enter.c_str()) + shown + WithoutPadding(leave.c_str());
  }
  return std::string(1, shown != '\0' ? shown : '?');
}

TermFit CheckTerm(const char* name) {
  // Loads the description into a terminal of its own, to look at it
  // without touching the screen.
  TERMINAL* saved = cur_term;
  int err = 0;
  if (setupterm(name, STDOUT_FILENO, &err) != OK) {
    set_curterm(saved);
    return err == 0 ? TermFit::kUnknown : TermFit::kUnusable;
  }
  const bool ok = cursor_address != nullptr && !generic_type && !hard_copy;
  TERMINAL* probe = set_curterm(saved);
  del_curterm(probe);
  return ok ? TermFit::kUsable : TermFit::kUnusable;
}

void DropAlternateScreen() {
  // newterm has queued the switch to the alternate screen, and endwin
  // (and a suspend) would switch back, showing again what was there
  // before. Switching back at once and emptying both strings, in the
  // description ncurses itself reads, keeps the drawing on the normal
  // screen, where the last frame stays at the end. The first update
  // clears the screen (the constructor asks for it).
  char* enter = tigetstr("smcup");
  char* leave = tigetstr("rmcup");
  const auto valid = [](const char* s) { return s != nullptr && s != reinterpret_cast<const char*>(-1); };
  if (valid(leave) && leave[0] != '\0') {
    refresh();  // sends what newterm queued, the switch among it
    putp(leave);
    std::fflush(stdout);
  }
  if (valid(enter)) enter[0] = '\0';
  if (valid(leave)) leave[0] = '\0';
}

void AskNumericKeypad() {
  // ncurses sends smkx to have the terminal send the keys of its
  // description, and in most descriptions it also holds ESC =, the keypad's
  // application mode. There rxvt sends the same bytes for keypad Up and
  // keypad 8 (ESC O x), so that ESC = becomes ESC >, the numeric keypad:
  // with NumLock off the keypad sends cursor keys, with NumLock on digits,
  // in xterm and rxvt alike. The string is changed in place, in the
  // description ncurses itself reads, so every later smkx (after a suspend)
  // keeps it.
  char* xmit = tigetstr("smkx");
  if (xmit == nullptr || xmit == reinterpret_cast<char*>(-1)) return;
  for (char* p = xmit; p[0] != '\0' && p[1] != '\0'; ++p) {
    if (p[0] == '\x1b' && p[1] == '=') p[1] = '>';
  }
}

void PlaceShellCursorBelow(int page_rows, int screen_rows) {
  // endwin leaves the cursor at the start of the terminal's last row. On a
  // taller terminal it goes to the row under the page instead; otherwise a
  // line end moves the page up by one so the prompt does not cover its last
  // row.
  if (screen_rows > page_rows && cursor_address != nullptr) {
    putp(tiparm(cursor_address, page_rows, 0));
  } else {
    putp("\r\n");
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace screen
