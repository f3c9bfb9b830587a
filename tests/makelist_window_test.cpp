// makelist on code that six hexadecimal digits do not reach: ranges of up
// to 16 MiB with a chosen or stated base, programs listed window by window
// (one window, or every window into files), and the refusal that says the
// limit; then the progress line, which shows on a terminal only.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "maker/progress.h"
#include "tests/test_support.h"

namespace {

const std::string kBin = SUITE_BIN_DIR;

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

RunResult Shell(const test_support::TempDir& dir, const std::string& cmd) {
  const std::string out = (dir.path() / "run.out").string();
  const std::string err = (dir.path() / "run.err").string();
  const int status = std::system((cmd + " </dev/null >" + Quote(out) + " 2>" + Quote(err)).c_str());
  RunResult r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = test_support::Slurp(out);
  r.err = test_support::Slurp(err);
  return r;
}

RunResult Makelist(const test_support::TempDir& dir, const std::string& args) {
  return Shell(dir, kBin + "/makelist " + args);
}

bool IsHex(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// Every line of a listing that is not a comment or blank starts with six
// hexadecimal digits, ascending.
void ExpectSixDigitsAscending(const std::string& listing) {
  long last = -1;
  for (const std::string& l : test_support::Lines(listing)) {
    if (l.empty() || l[0] == ';') continue;
    ASSERT_TRUE(l.size() > 7 && IsHex(l.substr(0, 6)) && l[6] == ' ') << l;
    const long a = std::stol(l.substr(0, 6), nullptr, 16);
    EXPECT_GT(a, last) << l;
    last = a;
  }
}

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// ---------------------------------------------------------------- a sparse raw file of 17 MiB

// A call at 0 to 1000005h, zeros, and a ret as the last byte: code over
// 17 MiB, in a file that takes no room on the disk.
std::string SparseRaw(const test_support::TempDir& dir) {
  const std::string path = (dir.path() / "big.bin").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const unsigned char call[] = {0xE8, 0x00, 0x00, 0x00, 0x01};
  const unsigned char ret = 0xC3;
  const bool ok = fd >= 0 && ::write(fd, call, sizeof call) == 5 && ::pwrite(fd, &ret, 1, 0x10FFFFF) == 1;
  if (fd >= 0) ::close(fd);
  return ok ? path : "";
}

TEST(MakelistWindows, CodeOverSixteenMiBIsRefusedWithTheLimitAndListedWindowByWindow) {
  test_support::TempDir dir;
  const std::string raw = SparseRaw(dir);
  ASSERT_FALSE(raw.empty());
  RunResult r = Makelist(dir, "--bits 64 " + Quote(raw));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  for (const char* piece : {"0h to 10FFFFFh", "16 MiB", "--start and --end", "--window N", "--split PREFIX"}) {
    EXPECT_TRUE(Has(r.err, piece)) << piece << " in: " << r.err;
  }
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;

  r = Makelist(dir, "--bits 64 --window 1 " + Quote(raw));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectSixDigitsAscending(r.out);
  EXPECT_TRUE(Has(r.out, "; Window 1 of 2: the program's code from 0h to FFFFFFh")) << r.out;
  EXPECT_FALSE(Has(r.out, "relative to base")) << "the first window needs no base";
  // The call leads into the other window: the form no viewer follows, and which window.
  EXPECT_TRUE(Has(r.out, "000000 E800000001             call 0x1000005           ; window 2")) << r.out;
  // The zeros stop where the window does.
  EXPECT_TRUE(Has(r.out, "000005 00000000000000000000+  db 16777211 dup (00)")) << r.out;

  r = Makelist(dir, "--bits 64 --window 2 " + Quote(raw));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectSixDigitsAscending(r.out);
  EXPECT_TRUE(Has(r.out, "; Window 2 of 2: the program's code from 1000000h to 10FFFFFh")) << r.out;
  EXPECT_TRUE(Has(r.out, "; Addresses are relative to base 1000000h")) << r.out;
  EXPECT_TRUE(Has(r.out, "; Entry point: 0h, in window 1")) << r.out;
  EXPECT_TRUE(Has(r.out, "000000 00000000000000000000+  db 1048575 dup (00)")) << r.out;
  EXPECT_TRUE(Has(r.out, "0FFFFF C3                     ret")) << r.out;

  r = Makelist(dir, "--bits 64 --window 3 " + Quote(raw));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "2 windows") && Has(r.err, "1 to 2")) << r.err;
  EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------- an ELF with sections far apart

// Three code sections 16 MiB and more apart, calls between them, and two
// procedures that only their calls name (sub_).
const char kFarApart[] = R"(
.intel_syntax noprefix
.globl _start
.text
_start:
  call far_fn
  call .Lnear
  ret
.Lnear:
  ret
.section .far,"ax"
.globl far_fn
far_fn:
  call .Lhelper
  call _start
  ret
.Lhelper:
  ret
.section .farther,"ax"
.globl last_fn
last_fn:
  lea rax, [rip + far_fn]
  lea rcx, [rip + last_fn]
  jmp .Lhelper
)";

class FarApartElf : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::HaveTool("as") || !test_support::HaveTool("ld")) GTEST_SKIP() << "needs as and ld (binutils)";
    const std::string src = dir_.Write("w.s", kFarApart);
    exe_ = (dir_.path() / "w").string();
    const RunResult r = Shell(dir_, "as -o " + Quote(exe_ + ".o") + " " + Quote(src) +
                                        " && ld -Ttext=0x1000008 --section-start=.far=0x2000000"
                                        " --section-start=.farther=0x3800000 -o " + Quote(exe_) + " " +
                                        Quote(exe_ + ".o"));
    if (r.exit_code != 0) GTEST_SKIP() << "cannot link sections far apart here: " << r.err;
  }
  test_support::TempDir dir_;
  std::string exe_;
};

TEST_F(FarApartElf, EachWindowHoldsItsPartWithTheNamesAndCallersOfTheWholeProgram) {
  struct Case {
    int window;
    std::vector<std::string> lines;  // each somewhere in the listing
  };
  const Case cases[] = {
      {1,
       {"; Window 1 of 3: the program's code from 1000008h to 1000013h (all of its code: 1000008h to 3800012h)",
        "; Addresses are relative to base 1000000h: address 1000000h is 000000", "; Entry point: 000008 _start",
        "; XREF from 0x2000005", "000008 E8F3FFFF00             call 0x2000000           ; far_fn, window 2",
        "00000D E801000000             call 000013", "; sub_1000013 ;PROC{"}},
      {2,
       {"; Window 2 of 3: the program's code from 2000000h to 200000Bh",
        "; Addresses are relative to base 2000000h", "; Entry point: 1000008h, in window 1",
        "; XREF from 0x1000008", "; far_fn ;PROC{", "000005 E8FEFFFFFE             call 0x1000008           ; _start, window 1",
        // A procedure only a call names has the same name in every part listed.
        "; XREF from 000000\r\n; sub_200000B ;PROC{"}},
      {3,
       {"; Window 3 of 3: the program's code from 3800000h to 3800012h", "; last_fn ;PROC{",
        // rip-relative: out of the base's reach the program's own address, else from the base.
        "000000 488D05F9FF7FFE         lea  rax, [2000000h]     ; far_fn\r\n",
        "000007 488D0DF2FFFFFF         lea  rcx, [0h]           ; last_fn\r\n",
        "00000E E9F8FF7FFE             jmp  0x200000B           ; window 2\r\n"}},
  };
  std::map<int, std::string> listings;
  for (const Case& c : cases) {
    SCOPED_TRACE("window " + std::to_string(c.window));
    const RunResult r = Makelist(dir_, "--window " + std::to_string(c.window) + " " + Quote(exe_));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ExpectSixDigitsAscending(r.out);
    for (const std::string& l : c.lines) EXPECT_TRUE(Has(r.out, l)) << l << "\n" << r.out;
    listings[c.window] = r.out;
  }

  // --split writes the same listings, one file a window, numbered to sort.
  const std::string prefix = (dir_.path() / "part-").string();
  RunResult r = Makelist(dir_, "--split " + Quote(prefix) + " " + Quote(exe_));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  for (int w = 1; w <= 3; ++w) {
    EXPECT_EQ(test_support::Slurp(prefix + std::to_string(w) + ".lst"), listings[w]) << "window " << w;
  }
  // A file it replaces keeps its mode; the program itself is never one of them.
  ::chmod((prefix + "1.lst").c_str(), 0600);
  r = Makelist(dir_, "--split " + Quote(prefix) + " " + Quote(exe_));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct stat st;
  ASSERT_EQ(::stat((prefix + "1.lst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string victim = (dir_.path() / "v2.lst").string();
  std::filesystem::copy_file(exe_, victim);
  r = Makelist(dir_, "--split " + Quote((dir_.path() / "v").string()) + " " + Quote(victim));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "program being listed")) << r.err;
  // The file is named as -o's is: "makelist: FILE: reason".
  EXPECT_EQ(r.err.rfind("makelist: " + victim + ": ", 0), 0u) << r.err;
  EXPECT_EQ(test_support::Slurp(victim), test_support::Slurp(exe_));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "v1.lst")) << "nothing is written when one name is refused";
}

TEST_F(FarApartElf, AnExactSixteenMiBRangeListsAndOneByteMoreIsRefused) {
  // From 1000008h to 2000008h: the base cannot be rounded, so it is the
  // first byte, and the last byte of the range is FFFFFF.
  RunResult r = Makelist(dir_, "--start 1000008 --end 2000008 " + Quote(exe_));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectSixDigitsAscending(r.out);
  EXPECT_TRUE(Has(r.out, "; Addresses are relative to base 1000008h")) << r.out;
  EXPECT_TRUE(Has(r.out, "000000 E8F3FFFF00             call FFFFF8              ; far_fn\r\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "FFFFFD E8FEFFFFFE             call 000000              ; _start\r\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "; Section .far: FFFFF8 to FFFFFF\r\n")) << r.out;

  r = Makelist(dir_, "--start 1000008 --end 2000009 " + Quote(exe_));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Has(r.err, "1000008h to 2000008h") && Has(r.err, "16 MiB")) << r.err;
}

TEST_F(FarApartElf, RebaseStatesTheBaseAndABaseThatCannotReachIsRefused) {
  struct Case {
    std::string args;
    int exit_code;
    std::string expect;  // in the listing, or in the message
  };
  const Case cases[] = {
      {"--start 2000000 --end 2000010 --rebase 1FF0000", 0, "010005 E8FEFFFFFE             call 0x1000008"},
      {"--start 2000000 --end 2000010 --rebase 1FF0000", 0, "; Addresses are relative to base 1FF0000h"},
      // The whole program's first section, shown from its own base.
      {"--end 1000100 --rebase 1000008", 0, "000000 E8F3FFFF00             call 0x2000000           ; far_fn"},
      // Above the code, and too far below its end.
      {"--start 2000000 --end 2000010 --rebase 2000004", 1, "a base from 100000Ch to 2000000h does"},
      {"--start 2000000 --end 2000010 --rebase 1000000", 1, "six hexadecimal digits from base 1000000h do not reach"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult r = Makelist(dir_, c.args + " " + Quote(exe_));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_TRUE(Has(c.exit_code == 0 ? r.out : r.err, c.expect)) << r.out << r.err;
    if (c.exit_code == 0) ExpectSixDigitsAscending(r.out);
  }
}

TEST(MakelistWindows, UsageErrorsOfTheWindowOptions) {
  test_support::TempDir dir;
  const std::string raw = dir.Write("ret.bin", "\xC3");
  const char* cases[] = {
      "--window 0",           "--window x",     "--window ''",         "--window 1 --start 0",
      "--window 1 --rebase 0", "--split p --end 5", "--window 1 --split p", "--split p -o out.lst",
      "--split ''",
  };
  for (const char* args : cases) {
    const RunResult r = Makelist(dir, std::string("--bits 64 ") + args + " " + Quote(raw));
    EXPECT_EQ(r.exit_code, 2) << args << ": " << r.err;
    EXPECT_EQ(r.out, "") << args;
  }
  // A program that fits is one window.
  const RunResult r = Makelist(dir, "--bits 64 --window 1 " + Quote(raw));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "; Window 1 of 1: the program's code from 0h to 0h")) << r.out;
  // ... listed as the whole program is, with its addresses as they are.
  const RunResult high = Makelist(dir, "--bits 64 --base 401000 --window 1 " + Quote(raw));
  EXPECT_EQ(high.exit_code, 0) << high.err;
  EXPECT_TRUE(Has(high.out, "\r\n401000 C3                     ret\r\n")) << high.out;
  EXPECT_FALSE(Has(high.out, "relative to base")) << high.out;
  const RunResult base = Makelist(dir, "--bits 64 --base 400000 --rebase 400000 " + Quote(raw));
  EXPECT_EQ(base.exit_code, 0) << base.err;
  EXPECT_TRUE(Has(base.out, "000000 C3                     ret")) << base.out;
}

// ---------------------------------------------------------------- progress

TEST(ProgressText, FitsTheWidthAndSaysWhatAndHowFar) {
  using S = maker::Progress::Stage;
  struct Case {
    maker::Progress::Snapshot snap;
    std::size_t width;
    std::string expect;
  };
  const Case cases[] = {
      {{S::Finding, "gaps", 43, 100, 0, 0}, 79, "makelist: finding code: gaps   43% [########            ]  12 s"},
      {{S::Writing, "", 1, 4, 2, 3}, 79, "makelist: writing window 2 of 3   25% [#####               ]  12 s"},
      {{S::Reading, "", 0, 0, 0, 0}, 79, "makelist: reading the program  12 s"},
      // More done than there is, and a width too small for the bar.
      {{S::Finding, "gaps", 150, 100, 0, 0}, 40, "makelist: finding code: gaps  100%  12 s"},
      {{S::Finding, "following the flow", 1, 3, 0, 0}, 20, "makelist: finding co"},
      {{S::Idle, "", 0, 0, 0, 0}, 79, ""},
  };
  for (const Case& c : cases) {
    const std::string text = maker::ProgressText(c.snap, 12, c.width);
    EXPECT_EQ(text, c.expect);
    EXPECT_LE(text.size(), c.width);
  }
}

// What a program writes on a terminal (a pseudo-terminal of `cols`
// columns), run by the shell with the environment given; waits for its end.
struct TtyRun {
  int exit_code = -1;
  std::string screen;
};

// `keys`, unless empty, are typed once the screen shows a terminal
// control sequence (a viewer has started); a run that has not ended
// after 30 s is killed.
TtyRun RunOnTerminal(const std::string& command, unsigned short cols, const std::string& keys = "") {
  TtyRun run;
  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = cols;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    run.exit_code = -2;  // no pseudo-terminal to be had
    return run;
  }
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool typed = keys.empty();
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      run.screen.append(buf, static_cast<std::size_t>(n));
      if (!typed && Has(run.screen, "\x1b[")) {
        ::usleep(200'000);
        typed = ::write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the last writer has gone
    }
  }
  if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// A progress line redrawn in place on a terminal of `cols` columns: no
// line end, every piece between carriage returns within the width less
// one, and the last piece blank (the line cleared).
void CheckProgressLine(const std::string& screen, std::size_t cols) {
  EXPECT_TRUE(Has(screen, "makelist: ")) << screen;
  EXPECT_EQ(screen.find('\n'), std::string::npos) << screen;
  ASSERT_TRUE(!screen.empty() && screen.back() == '\r') << screen;
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < screen.size();) {
    const std::size_t cr = screen.find('\r', at);
    pieces.push_back(screen.substr(at, cr - at));
    at = cr + 1;
  }
  for (const std::string& p : pieces) EXPECT_LT(p.size(), cols) << p;
  std::size_t last = pieces.size();
  while (last > 0 && pieces[last - 1].empty()) --last;
  ASSERT_GT(last, 0u);
  EXPECT_EQ(pieces[last - 1].find_first_not_of(' '), std::string::npos) << "cleared: '" << pieces[last - 1] << "'";
}

TEST(MakelistProgress, ShowsOnATerminalOnlyWithinItsWidthAndIsClearedAtTheEnd) {
  if (::access("/bin/sh", X_OK) != 0) GTEST_SKIP() << "no /bin/sh";
  test_support::TempDir dir;
  // 64 KiB of random bytes as raw code: a listing of a few MB, read by a
  // reader that starts late, so that makelist waits on its writes for a
  // while and the run lasts well past the first redraw.
  test_support::XorShift rng(19);
  std::string bytes;
  for (int i = 0; i < 65536; ++i) bytes += static_cast<char>(rng() & 0xFF);
  const std::string raw = dir.Write("r.bin", bytes);
  const std::string out = (dir.path() / "out.lst").string();
  const std::string err = (dir.path() / "err.txt").string();
  const std::string makelist = "MAKELIST_PROGRESS_DELAY_MS=0 " + kBin + "/makelist --bits 64 ";
  const std::string slow_reader = " | { sleep 0.4; cat > " + Quote(out) + "; }";

  struct Case {
    std::string name;
    std::string command;
    bool progress;  // a progress line is drawn
  };
  const Case cases[] = {
      {"terminal", makelist + Quote(raw) + slow_reader, true},
      {"quiet", makelist + "--quiet " + Quote(raw) + slow_reader, false},
      {"stderr to a file", makelist + Quote(raw) + " 2>" + Quote(err) + slow_reader, false},
      // The listing itself goes to the terminal: no line among its lines.
      {"listing on the terminal", makelist + Quote(raw), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    const TtyRun run = RunOnTerminal(c.command, 60);
    if (run.exit_code == -2) GTEST_SKIP() << "no pseudo-terminal can be opened here";
    ASSERT_EQ(run.exit_code, 0) << run.screen.substr(0, 2000);
    if (c.name == "listing on the terminal") {
      EXPECT_TRUE(Has(run.screen, "; Listing of r.bin")) << run.screen.substr(0, 300);
      EXPECT_FALSE(Has(run.screen, "makelist: ")) << run.screen.substr(0, 300);
      continue;
    }
    EXPECT_TRUE(test_support::Slurp(out).starts_with("; Listing of r.bin")) << "the listing is whole";
    if (std::filesystem::exists(err)) {
      EXPECT_EQ(test_support::Slurp(err), "") << "never into a file";
    }
    if (!c.progress) {
      EXPECT_EQ(run.screen, "");
      continue;
    }
    CheckProgressLine(run.screen, 60);
  }
}

TEST(MakelistProgress, WithViewTheLineIsClearedBeforeTheViewerStarts) {
  if (::access("/bin/sh", X_OK) != 0) GTEST_SKIP() << "no /bin/sh";
  test_support::TempDir dir;
  const std::string raw = dir.Write("ret.bin", "\xC3");
  // The program comes late from a pipe, so that the line is drawn while it
  // is read; the viewer then takes its keys from the terminal, and Esc
  // ends it.
  const TtyRun run = RunOnTerminal("{ sleep 0.4; cat " + Quote(raw) + "; } | TERM=xterm TMPDIR=" +
                                       Quote(dir.path().string()) + " MAKELIST_PROGRESS_DELAY_MS=0 " + kBin +
                                       "/makelist --view --bits 64 -",
                                   60, "\x1b");
  if (run.exit_code == -2) GTEST_SKIP() << "no pseudo-terminal can be opened here";
  EXPECT_EQ(run.exit_code, 0) << run.screen.substr(0, 500);
  const std::size_t viewer = run.screen.find('\x1b');
  ASSERT_NE(viewer, std::string::npos) << run.screen.substr(0, 500);
  // Whatever was drawn before the viewer's first control sequence is a
  // progress line, cleared.
  CheckProgressLine(run.screen.substr(0, viewer), 60);
  EXPECT_TRUE(Has(run.screen.substr(0, viewer), "makelist: reading the program")) << run.screen.substr(0, viewer);
}

}  // namespace
