// End-to-end tests of the two viewers, twinpage and solopage, driven through
// their scripted form: standard output is a pipe, so the viewer draws on the
// in-memory 25 x 80 screen, takes its keys byte by byte from standard input
// (a zero byte and the next byte are one extended key) and, when it ends,
// writes the screen as 25 UTF-8 lines, followed by the failure report if a
// failure ended it.
//
// Every test writes its listing into a fresh temporary directory, runs a
// viewer with a key script and judges the screen rows it left. The screen
// dump does not show the cursor, so page moves are judged by the rows.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

// Runs a viewer as a child process for each check and compares the screen it prints with rows
// computed from the same lines that made the listing. ViewerTest writes the listing bytes to a
// file, RunProgram feeds the keys through a pipe and returns an Outcome, and the Expect helpers
// judge its rows. Shown, Marked and OverBox work out what a row should hold after side scrolling,
// call marks and the goto box. Screen rows count from 1 and line indexes from 0, so line k of an
// unscrolled page is expected in row k + 1. The tables state the net effect of a key sequence, and
// many cases depend on what earlier keys left on the screen or in the history.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// SUITE_BIN_DIR must be defined by the build as a string without a final slash. The full path
// matters because posix_spawn takes it as it stands and does no PATH search.
const std::string kTwinpage = std::string(SUITE_BIN_DIR) + "/twinpage";
const std::string kSolopage = std::string(SUITE_BIN_DIR) + "/solopage";

// ---------------------------------------------------------------- keys

std::string Ext(unsigned char scan) { return std::string{'\0', static_cast<char>(scan)}; }

// An extended key is a two-character string that starts with a zero byte: kF1 holds 00 3B. Key
// scripts must therefore be joined as std::string, because a plain C string would end at that
// zero.
const std::string kF1 = Ext(0x3B);
const std::string kF3 = Ext(0x3D);
const std::string kF6 = Ext(0x40);
const std::string kUp = Ext(0x48);
const std::string kPgUp = Ext(0x49);
const std::string kLeft = Ext(0x4B);
const std::string kRight = Ext(0x4D);
const std::string kDown = Ext(0x50);
const std::string kPgDn = Ext(0x51);
const std::string kShiftF2 = Ext(0x55);
const std::string kCtrlF2 = Ext(0x5F);
const std::string kAltF2 = Ext(0x69);
const std::string kCtrlLeft = Ext(0x73);
const std::string kCtrlRight = Ext(0x74);
const std::string kCtrlHome = Ext(0x77);
// These keys are one byte each. A Ctrl+letter code is the letter's place in the alphabet: F is 6,
// G is 7 and S is 19, which is 0x13.
const std::string kCtrlF = "\x06";
const std::string kCtrlG = "\x07";
const std::string kBackspace = "\x08";
const std::string kEnter = "\r";
const std::string kCtrlS = "\x13";
const std::string kEsc = "\x1b";

// Appending by std::string length keeps the zero byte of an extended key, so Rep(kDown, 6) is 12
// bytes. A count of zero or less gives an empty script.
std::string Rep(const std::string& key, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += key;
  return s;
}

// ---------------------------------------------------------------- listings

// Six lower-case hexadecimal digits.
std::string Hex6(unsigned v) {
  // Digits are filled from the right, four bits at a time, so short values get leading zeros: 0x4a
  // becomes 00004a. Bits above the lowest 24 are dropped.
  static const char* digits = "0123456789abcdef";
  std::string s(6, '0');
  for (int i = 5; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = digits[v & 15];
  return s;
}

// An instruction line: address at 1 to 6, bytes from 8, spaces up to
// column 30, the instruction text from column 31.
std::string Ins(std::string_view addr, std::string_view text, std::string_view bytes = "90") {
  std::string s(addr);
  s += ' ';
  s += bytes;
  // resize pads a short prefix with spaces and would cut one longer than 30 characters. With a
  // six-digit address and bytes "e8 05 30" the prefix is 15 characters, so 15 spaces follow and
  // the text starts at index 30, column 31.
  s.resize(30, ' ');
  s += text;
  return s;
}

// n plain lines, addresses base, base + 0x10, ... (lower-case digits).
std::vector<std::string> Numbered(int n, unsigned base = 0x1000) {
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) {
    std::string tag = std::to_string(i);
    // The padded tag gives each line its own text, so a mismatch names the line that was really
    // shown. None of these lines contains a call, so expected rows need no call mark. Numbered(30)
    // ends with address 0011d0 and tag 29.
    if (tag.size() < 2) tag = "0" + tag;
    lines.push_back(Ins(Hex6(base + 16u * static_cast<unsigned>(i)), "nop ; line " + tag));
  }
  return lines;
}

// The listing bytes: every line ended by CR LF.
std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  // An empty vector gives a listing of no bytes, while one empty string gives a line made only of
  // CR LF. A line feed inside an element is passed on unchanged, which some tests use on purpose.
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// ---------------------------------------------------------------- screen text

std::string RTrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  // Rows read from a viewer and rows computed here both pass through this function, so trailing
  // blanks cannot decide a comparison. A row of spaces becomes the empty string, which is what
  // ExpectBlankRows looks for.
  return s;
}

// What a row shows of a line (ASCII) with the given first column.
std::string Shown(const std::string& line, int hscroll = 1) {
  // hscroll is the first shown column counted from 1, so column 5 is index 4.
  auto start = static_cast<std::size_t>(hscroll - 1);
  // substr would throw for a start beyond the end, hence this test. "abcd" shown from column 5 has
  // start 4 and size 4 and gives an empty row.
  if (start >= line.size()) return "";
  return RTrim(line.substr(start, 80));
}

// A row with a call mark written from screen column 50.
std::string Marked(std::string shown, std::string_view mark) {
  // Column 50 is index 49. A short row is padded first, because replace needs that position to
  // exist: Marked("", ";(2)") is 49 spaces and the mark. In a longer row the mark overwrites the
  // text under it and the text behind it stays.
  if (shown.size() < 49 + mark.size()) shown.resize(49 + mark.size(), ' ');
  shown.replace(49, mark.size(), mark);
  return RTrim(shown);
}

// The left part of a row that identifies a line: its first 49 columns,
// which a call mark never touches.
std::string Head(const std::string& s) { return RTrim(s.substr(0, std::min<std::size_t>(49, s.size()))); }

// The goto box glyphs in UTF-8.
const std::string kH = "\xE2\x94\x80";   // 0xC4
const std::string kV = "\xE2\x94\x82";   // 0xB3
const std::string kTL = "\xE2\x94\x8C";  // 0xDA
const std::string kTR = "\xE2\x94\x90";  // 0xBF
const std::string kBL = "\xE2\x94\x94";  // 0xC0
const std::string kBR = "\xE2\x94\x98";  // 0xD9
// The box is 14 columns wide, a corner, 12 line glyphs and a corner. Each glyph takes three bytes
// in UTF-8, so size() of this string is 42 and must not be used as a width. The glyph constants
// have to be defined above this line, since they are initialized in order.
const std::string kBoxTop = kTL + Rep(kH, 12) + kTR;
const std::string kBoxBottom = kBL + Rep(kH, 12) + kBR;
std::string BoxMiddle(const std::string& field = "      ") { return kV + "Goto:" + field + " " + kV; }

// A box line written over a row that showed `shown` (ASCII): the box takes
// columns 1 to 14, the rest of the row stays.
std::string OverBox(const std::string& box, std::string shown) {
  // Padding to 80 makes substr(14) valid for any shorter row. The cut is made in the ASCII text,
  // where bytes equal columns, and not in the box, where they differ.
  shown.resize(80, ' ');
  return RTrim(box + shown.substr(14));
}

// ---------------------------------------------------------------- running

struct Outcome {
  // Set when the deadline passed and the child was killed. exit_code is then normally 137, from
  // 128 plus signal 9.
  bool timed_out = false;
  // The child's exit status, or 128 plus the signal number if a signal ended it. It stays -1 when
  // the pipes or the start failed.
  int exit_code = -1;
  // All of standard output as raw bytes, neither trimmed nor split.
  std::string out;
  std::vector<std::string> rows;  // the 25 screen rows, right-trimmed
  std::string report;             // whatever follows the screen (or all output without one)

  // r runs from 1 to 25. Without a full screen the placeholder text makes a comparison fail with a
  // readable message instead of an exception; with a screen, a row number out of range makes at()
  // throw.
  std::string Row(int r) const {
    if (rows.size() != 25) return "<no screen written>";
    return rows.at(static_cast<std::size_t>(r - 1));
  }
};

// Starts the program with three pipes and serves all of them from one poll loop, so that neither
// side can block the other while keys are still being written and output is already arriving. The
// program is started without a shell, so blanks and control characters in args reach it unchanged.
// A setup failure is recorded as a test failure and returns an Outcome without rows.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& keys, int timeout_seconds = 20) {
  // A viewer may end before it has read all its keys, for instance after Esc or a failed open.
  // Writing to its closed pipe would then kill the test process by SIGPIPE; with the signal
  // ignored, write returns an error that the loop handles. The static makes this happen once per
  // process.
  static const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  Outcome o;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the write
  // end of its own input, it would never see the end of its keys.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return o;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0, 1 and 2 stay
  // open in the started program.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_text, so that vector must be complete before this loop and must
  // outlive the spawn call. Adding a string later could move the others.
  for (auto& a : argv_text) argv.push_back(a.data());
  // The argument array has to end with a null pointer. With empty args only the program path
  // stands before it.
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so the message below is built from rc and not
  // from errno.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // The parent must give up its copies of the write ends. Otherwise read would never report the
  // end of output and the loop would run until the deadline.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    return o;
  }

  int in_fd = in[1], out_fd = out[0], err_fd = err[0];
  std::size_t written = 0;
  // With no keys the pipe is closed at once, so the viewer finds the end of input at its first
  // read.
  if (keys.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // Long scripts can exceed what a pipe holds: 32768 Right keys are 65536 bytes. A blocking
    // write could then stall while the output pipes go unread, so each write takes what fits and
    // written marks where the next one goes on.
    fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  }
  std::string err_text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  // The loop runs until both output pipes are closed. Unsent keys do not keep it going, since a
  // viewer that has ended will not read them.
  while (out_fd >= 0 || err_fd >= 0) {
    // The time left is worked out anew on each pass, so timeout_seconds limits the whole exchange
    // and not a single wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      o.timed_out = true;
      break;
    }
    pollfd p[3];
    // Only open descriptors enter p. ii, io and ie hold their positions there, and -1 means that
    // the pipe is closed and must not be looked up.
    int n = 0, ii = -1, io = -1, ie = -1;
    if (in_fd >= 0) p[ii = n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) p[io = n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) p[ie = n++] = {err_fd, POLLIN, 0};
    int r = poll(p, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, not only POLLOUT. When the reader has gone, poll reports an error event,
    // the write fails and the pipe is closed below.
    if (ii >= 0 && p[ii].revents != 0) {
      ssize_t w = write(in_fd, keys.data() + written, keys.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // EAGAIN only means that the pipe is full, so the next pass tries again. Closing after the
      // last byte is what tells the viewer that its input has ended; without it a script that
      // lacks Esc would run into the timeout.
      if ((w < 0 && errno != EAGAIN) || written == keys.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    // Both output pipes get the same treatment. The tuple carries pointers to the descriptors, so
    // that closing one also sets out_fd or err_fd to -1 for the loop condition. A hang-up without
    // data arrives here too, and read then returns 0.
    for (auto [idx, fd, text] : {std::tuple{io, &out_fd, &o.out}, std::tuple{ie, &err_fd, &err_text}}) {
      if (idx >= 0 && p[idx].revents != 0) {
        char buf[8192];
        ssize_t got = read(*fd, buf, sizeof buf);
        if (got > 0) {
          // Appending by length keeps zero bytes in the output.
          text->append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EAGAIN) {
          close(*fd);
          *fd = -1;
        }
      }
    }
  }
  // Descriptors can still be open here after a timeout, after a poll error, or when the viewer
  // ended before taking all its keys.
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  // Collecting the status also removes the ended child from the process table, which matters with
  // thousands of runs in one test program.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) o.exit_code = 128 + WTERMSIG(status);

  // Split off the 25 screen rows, when there are 25 lines.
  std::size_t pos = 0;
  // The rows are gathered in a local vector first, so that Outcome::rows is either empty or
  // exactly 25 long. A last line without a line feed does not count as a row.
  std::vector<std::string> rows;
  for (int i = 0; i < 25; ++i) {
    std::size_t nl = o.out.find('\n', pos);
    if (nl == std::string::npos) break;
    rows.push_back(RTrim(o.out.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  // Fewer than 25 lines means that no screen was written. The two lines of an open failure
  // therefore land in report as a whole, and rows stays empty.
  if (rows.size() == 25) {
    o.rows = std::move(rows);
    // pos stands just behind the 25th line feed, so a normal run leaves an empty report.
    o.report = o.out.substr(pos);
  } else {
    o.report = o.out;
  }
  // Text on standard error is passed on to the test log but does not fail the test by itself.
  if (!err_text.empty()) std::cerr << program << " wrote to stderr: " << err_text << '\n';
  return o;
}

// The failure report with its code location masked.
std::string Masked(const std::string& report) {
  // Only upper-case hexadecimal digits match, so 1A2B:0042 becomes XXXX:XXXX. The rest of the
  // report, CR LF included, is still compared exactly.
  return std::regex_replace(report, std::regex("[0-9A-F]{4}:[0-9A-F]{4}"), "XXXX:XXXX");
}

// Builds the expected text in the form Masked returns. The module name is brought to eight
// characters; TWINPAGE and SOLOPAGE already have that length.
std::string Report(const std::string& message, std::string module) {
  module.resize(8, ' ');
  return "\r\n" + message + " in module " + module + " at address XXXX:XXXX\r\n";
}

// Gives each test its own directory and the short forms that lead to RunProgram. Twin and Solo
// take lines and join them; Run takes raw bytes, for listings whose line ends or control bytes
// matter.
class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string and the
    // finished name is read back from tmpl.
    std::string tmpl = (fs::temp_directory_path() / "viewer_e2e_XXXXXX").string();
    // A fatal failure in SetUp keeps the test body from running. dir_ is then still empty, and
    // TearDown has nothing to remove.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error code remove_all reports a problem instead of throwing it, so a failed clean-up
    // does not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The file is replaced on each call with the same name, so a test may run many viewers one after
  // another in its directory. The stream is closed on return, which completes the file before the
  // viewer is started.
  std::string WriteListing(const std::string& bytes, const std::string& name = "t.lst") {
    fs::path p = dir_ / name;
    // Binary mode keeps CR LF, zero and 0x1A bytes as given.
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }

  Outcome Run(const std::string& program, const std::string& listing_bytes, const std::string& keys) {
    return RunProgram(program, {WriteListing(listing_bytes)}, keys);
  }
  Outcome Twin(const std::vector<std::string>& lines, const std::string& keys) {
    return Run(kTwinpage, Join(lines), keys);
  }
  Outcome Solo(const std::vector<std::string>& lines, const std::string& keys) {
    return Run(kSolopage, Join(lines), keys);
  }

  // Set by SetUp, removed with all its contents by TearDown.
  fs::path dir_;
};

// A run that ended normally (input used up or Esc) with its screen.
void ExpectNormalEnd(const Outcome& r) {
  EXPECT_FALSE(r.timed_out) << "the viewer did not end (killed after the timeout)";
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.rows.size(), 25u);
  // An empty report means that nothing followed the 25 rows. Runs that should fail must not use
  // this helper; they check exit code 1 and the masked report themselves.
  EXPECT_EQ(r.report, "");
}

// Rows first_row.. show lines[top..] for `count` rows (as far as lines exist).
void ExpectRows(const Outcome& r, int first_row, const std::vector<std::string>& lines, int top, int count,
                int hscroll = 1) {
  for (int i = 0; i < count; ++i) {
    auto k = static_cast<std::size_t>(top + i);
    // The check stops at the last line and says nothing about rows below it. With 30 lines, top 6
    // and count 25, rows 1 to 24 are compared and row 25 is not, so the caller must judge that one
    // separately.
    if (k >= lines.size()) break;
    EXPECT_EQ(r.Row(first_row + i), Shown(lines[k], hscroll)) << "row " << first_row + i;
  }
}

void ExpectBlankRows(const Outcome& r, int from, int to) {
  // Both ends are included: 4 to 25 checks 22 rows.
  for (int row = from; row <= to; ++row) EXPECT_EQ(r.Row(row), "") << "row " << row;
}

// Row `row` shows line `k` (judged by the columns a call mark never covers).
void ExpectTop(const Outcome& r, int row, const std::vector<std::string>& lines, int k) {
  EXPECT_EQ(Head(r.Row(row)), Head(lines[static_cast<std::size_t>(k)])) << "row " << row << " should show line " << k;
}

const std::vector<std::string> kBothPrograms{kTwinpage, kSolopage};

// top is an index into the listing lines, counted from 0, so a top of 25 means that row 1 shows
// the 26th line.
struct KeyCase {
  const char* name;
  std::string keys;
  int top;  // the line expected at the top of the page
};

// =========================================================== start-up and page

TEST_F(ViewerTest, ShortListingLeavesRowsBelowItBlank) {
  auto lines = Numbered(3);
  for (const auto& prog : kBothPrograms) {
    SCOPED_TRACE(prog);
    auto r = Run(prog, Join(lines), "");
    ExpectNormalEnd(r);
    ExpectRows(r, 1, lines, 0, 3);
    ExpectBlankRows(r, 4, 25);
  }
}

// The top line is read without an end test: a listing of one byte with no
// line end still shows it. It is exhausted from the start, so Down stays;
// PgDn reads its first line without a test and reaches the end.
TEST_F(ViewerTest, OneByteListingShowsItsByte) {
  struct ByteCase {
    const char* name;
    std::string bytes, keys, row1;
  };
  // One byte counts as exhausted, so Down keeps "x" on top. With "xy" two bytes are left, so Down
  // reads the line and arrives at the end, where row 1 is empty.
  const std::vector<ByteCase> cases{
      {"no keys", "x", "", "x"},
      {"Down stays", "x", kDown, "x"},
      {"PgDn reaches the end", "x", kPgDn, ""},
      {"PgDn then Up", "x", kPgDn + kUp, "x"},
      {"two bytes: Down reaches the end", "xy", kDown, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(kTwinpage, c.bytes, c.keys);
    ExpectNormalEnd(r);
    EXPECT_EQ(r.Row(1), c.row1);
    ExpectBlankRows(r, 2, 25);
  }
}

TEST_F(ViewerTest, ScreenShowsCodePage437Glyphs) {
  // 0x01, 0x09, 0x7F, 0x80, 0xB0, 0xE1, 0xFF, and a line feed inside the line.
  const std::string bytes = std::string("a\x01\x09\x7f\x80\xb0\xe1\xff\nz\r\n");
  auto r = Run(kTwinpage, bytes, "");
  ExpectNormalEnd(r);
  // The lone line feed is expected as a glyph (E2 97 99) with z behind it in the same row, because
  // without a CR it does not end the line. The byte 0xFF becomes a no-break space, which RTrim
  // would not remove.
  EXPECT_EQ(r.Row(1), "a\xE2\x98\xBA\xE2\x97\x8B\xE2\x8C\x82\xC3\x87\xE2\x96\x91\xC3\x9F\xC2\xA0\xE2\x97\x99z");
  ExpectBlankRows(r, 2, 25);
}

TEST_F(ViewerTest, AZeroByteEndingTheKeysIsNoKey) {
  auto lines = Numbered(30);
  auto r = Twin(lines, kDown + std::string(1, '\0'));
  ExpectNormalEnd(r);
  ExpectRows(r, 1, lines, 1, 25);
}

TEST_F(ViewerTest, EscEndsAtOnceAndLaterKeysAreNotTaken) {
  auto lines = Numbered(30);
  auto r = Twin(lines, kEsc + kDown + kDown);
  ExpectNormalEnd(r);
  ExpectRows(r, 1, lines, 0, 25);
}

TEST_F(ViewerTest, SideScrollShowsFromTheFirstColumnOnward) {
  std::vector<std::string> lines{"abcd", Ins("001000", "mov ax,bx ; " + std::string(60, 'x') + "END")};
  // Four steps move the first shown column from 1 to 5. The second line has 105 characters, so its
  // row is still full and shows columns 5 to 84.
  auto r = Twin(lines, Rep(kRight, 4));
  ExpectNormalEnd(r);
  EXPECT_EQ(r.Row(1), "");  // a line of 4 characters shows nothing from column 5
  EXPECT_EQ(r.Row(2), Shown(lines[1], 5));
  EXPECT_EQ(r.Row(2).substr(0, 3), "00 ");
}

TEST_F(ViewerTest, LongLineIsCutAtColumn80) {
  std::string longline;
  // The repeating alphabet makes a shifted cut visible. Of the 200 characters, 80 are expected in
  // row 1 and "next" in row 2, so the remainder must not wrap.
  for (int i = 0; i < 200; ++i) longline += static_cast<char>('a' + i % 26);
  std::vector<std::string> lines{longline, "next"};
  auto r = Twin(lines, "");
  ExpectNormalEnd(r);
  EXPECT_EQ(r.Row(1), longline.substr(0, 80));
  EXPECT_EQ(r.Row(2), "next");
  ExpectBlankRows(r, 3, 25);
}

TEST_F(ViewerTest, RowsBelowTheEndKeepEarlierLinesInTwinpageButNotInSolopage) {
  auto lines = Numbered(30);
  auto twin = Twin(lines, Rep(kDown, 6));
  ExpectNormalEnd(twin);
  ExpectRows(twin, 1, lines, 6, 24);
  EXPECT_EQ(twin.Row(25), Shown(lines[29]));  // drawn by the pass before

  auto solo = Solo(lines, Rep(kDown, 6));
  ExpectNormalEnd(solo);
  ExpectRows(solo, 1, lines, 6, 24);
  EXPECT_EQ(solo.Row(25), "");
}

TEST_F(ViewerTest, EmptyListingShowsABlankPageWhateverTheKeys) {
  // The search entry is closed by Enter so that F3 and the later keys act as commands again. The
  // two Ctrl+S enclose a spell with window 1 active, which ends in a join. Ctrl+G is left out
  // because twinpage keeps the box on an empty listing, as a separate test shows.
  const std::string keys = kDown + kPgDn + kUp + kPgUp + kShiftF2 + kAltF2 + "1" + "0" + kRight + kCtrlF + "x" +
                           kEnter + kF3 + kCtrlHome + kCtrlS + kF6 + kDown + kCtrlS;
  for (const auto& prog : kBothPrograms) {
    SCOPED_TRACE(prog);
    auto r = Run(prog, "", keys);
    ExpectNormalEnd(r);
    ExpectBlankRows(r, 1, 25);
  }
}

// Only a line feed starts a line for the upward move, while a lone CR ends a
// line for reading: Up from the line after such a line skips over it.
TEST_F(ViewerTest, LoneCarriageReturnEndsALineButUpSkipsIt) {
  const std::string bytes = std::string("ab\rcd\r\n") + "ef\r\n" + "gh\r\n";
  auto r = Run(kTwinpage, bytes, "");
  ExpectNormalEnd(r);
  EXPECT_EQ(r.Row(1), "ab");
  EXPECT_EQ(r.Row(2), "cd");
  EXPECT_EQ(r.Row(3), "ef");
  auto down = Run(kTwinpage, bytes, kDown);
  ExpectNormalEnd(down);
  EXPECT_EQ(down.Row(1), "cd");
  // Two Downs bring "ef" to the top. The line feed found on the way back is the start of the
  // listing's first stretch "ab CR cd", so Up lands on "ab" and passes over "cd".
  auto up = Run(kTwinpage, bytes, kDown + kDown + kUp);
  ExpectNormalEnd(up);
  EXPECT_EQ(up.Row(1), "ab");
  EXPECT_EQ(up.Row(2), "cd");
}

TEST_F(ViewerTest, ZeroBytesInALineAreNotShown) {
  // The length 8 is one more than the seven characters written and takes in the literal's closing
  // zero. A zero byte therefore also stands at the start of the second line, and row 2 must still
  // read "ef".
  const std::string bytes = std::string("ab\0cd\r\n", 8) + "ef\r\n";
  auto r = Run(kTwinpage, bytes, "");
  ExpectNormalEnd(r);
  EXPECT_EQ(r.Row(1), "abcd");
  EXPECT_EQ(r.Row(2), "ef");
}

// =========================================================== call marks

std::vector<std::string> MarkFixture() {
  return {
      Ins("001000", "nop"),
      Ins("001010", "call 00401a", "e8 05 30"),
      Ins("001020", "call bx", "ff d3"),
      Ins("001030", "CALL 00401a", "e8 f5 2f"),
      Ins("001040", "call 0a1", "e8 00 00"),  // ends at column 38
      Ins("001050", "call 001000 ; back to the very start of it all", "e8 ab ff"),
      Ins("001060", "Call 001000"),
      Ins("001070", "ret", "c3"),
  };
}

TEST_F(ViewerTest, CallLinesAreNumberedAtColumn50) {
  auto lines = MarkFixture();
  for (const auto& prog : kBothPrograms) {
    SCOPED_TRACE(prog);
    auto r = Run(prog, Join(lines), "");
    ExpectNormalEnd(r);
    EXPECT_EQ(r.Row(1), Shown(lines[0]));
    EXPECT_EQ(r.Row(2), Marked(Shown(lines[1]), ";(1)"));
    EXPECT_EQ(r.Row(3), Shown(lines[2]));  // bx is no target
    EXPECT_EQ(r.Row(4), Shown(lines[3]));  // upper case is no call
    EXPECT_EQ(r.Row(5), Marked(Shown(lines[4]), ";(2)"));
    EXPECT_EQ(r.Row(6), Marked(Shown(lines[5]), ";(3)"));  // written over the text
    EXPECT_EQ(r.Row(7), Shown(lines[6]));
    EXPECT_EQ(r.Row(8), Shown(lines[7]));
    ExpectBlankRows(r, 9, 25);
  }
}

TEST_F(ViewerTest, CallMarksStayAtColumn50WhateverTheSideScroll) {
  auto lines = MarkFixture();
  auto r = Twin(lines, Rep(kRight, 39));
  ExpectNormalEnd(r);
  EXPECT_EQ(r.Row(1), Shown(lines[0], 40));
  EXPECT_EQ(r.Row(2), Marked(Shown(lines[1], 40), ";(1)"));
  EXPECT_EQ(r.Row(5), Marked("", ";(2)"));  // the line itself is shorter than column 40
  EXPECT_EQ(r.Row(6), Marked(Shown(lines[5], 40), ";(3)"));
  EXPECT_EQ(r.Row(3), Shown(lines[2], 40));
}

TEST_F(ViewerTest, TwelveCallsAreNumberedOneToTwelve) {
  std::vector<std::string> lines;
  // From the tenth call on the mark has five characters, as in ";(10)", which Marked allows for by
  // using the mark's own length.
  for (int i = 0; i < 12; ++i) lines.push_back(Ins(Hex6(0x2000 + 16 * i), "call 003000"));
  lines.push_back(Ins("0020c0", "ret"));
  auto r = Twin(lines, "");
  ExpectNormalEnd(r);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(r.Row(i + 1), Marked(Shown(lines[i]), ";(" + std::to_string(i + 1) + ")")) << "row " << i + 1;
  }
  EXPECT_EQ(r.Row(13), Shown(lines[12]));
}

// =========================================================== key dispatch guards

// Calls on the first page: 1 -> 000040 (line 4), 2 -> 000000 (the top line),
// 3 -> 0000ff (nowhere), 4 -> 000010 (line 1).
std::vector<std::string> CallFixture() {
  return {
      Ins("000000", "nop"),
      Ins("000010", "call 000040", "e8 2d 00"),
      Ins("000020", "call 000000", "e8 dd ff"),
      Ins("000030", "call 0000ff", "e8 cc 00"),
      Ins("000040", "push bp", "55"),
      Ins("000050", "call 000010", "e8 bd ff"),
      Ins("000060", "ret", "c3"),
      Ins("000070", "nop"),
      Ins("000080", "nop"),
      Ins("000090", "nop"),
  };
}

TEST_F(ViewerTest, KeysThatChangeNothing) {
  auto lines = CallFixture();
  // One twinpage screen without keys serves as the reference for both programs, so this test also
  // requires their untouched pages to be equal, call marks included.
  auto baseline = Twin(lines, "");
  ExpectNormalEnd(baseline);
  // The page holds four calls, so 5 is the first digit without a target. The other cases press a
  // key at the limit where it has nothing left to do.
  const std::vector<std::pair<const char*, std::string>> cases{
      {"digit above CallCount", "5"},
      {"digit 9", "9"},
      {"0 with empty history", "0"},
      {"Ctrl+Left with empty history", kCtrlLeft},
      {"Ctrl+Right at the history top", kCtrlRight},
      {"Left at the first column", kLeft},
      {"Right then Left", kRight + kLeft},
      {"F6 while not split", kF6},
      {"letter q", "q"},
      {"F1", kF1},
      {"Ctrl+Home at the first byte", kCtrlHome},
      {"Up at offset 0", kUp},
      {"PgUp at offset 0", kPgUp},
      {"Alt+F2 at offset 0", kAltF2},
  };
  for (const auto& prog : kBothPrograms) {
    for (const auto& [name, keys] : cases) {
      SCOPED_TRACE(prog + ": " + name);
      auto r = Run(prog, Join(lines), keys);
      ExpectNormalEnd(r);
      EXPECT_EQ(r.rows, baseline.rows);
    }
  }
}

TEST_F(ViewerTest, LeftAtTheFirstColumnDoesNotGoBelowOne) {
  auto lines = Numbered(3);
  // Had the Lefts been counted below column 1, one Right would not reach column 2. The page is
  // expected from column 2, so surplus Lefts must leave no trace.
  auto r = Twin(lines, kLeft + kLeft + kRight);
  ExpectNormalEnd(r);
  ExpectRows(r, 1, lines, 0, 3, 2);
}

// The first column shown goes up to 32767 and no further.
TEST_F(ViewerTest, RightStopsAtColumn32767) {
  // After 32765 dots, Y stands in column 32766, Z in 32767 and W in 32768, so the first letter
  // shown tells the column exactly.
  const std::vector<std::string> lines{std::string(32765, '.') + "YZW" + "tail", "next"};
  struct WideCase {
    const char* name;
    std::string keys;
    std::string row1;
  };
  // The start is column 1, so 32766 steps reach 32767 and show "ZWtail". In the last case 32768
  // Rights and one Left give column 32766: the surplus steps must not be stored, or the Left would
  // change nothing.
  const std::vector<WideCase> cases{
      {"32766 steps reach 32767", Rep(kRight, 32766), "ZWtail"},
      {"one more step stays", Rep(kRight, 32767), "ZWtail"},
      {"then Left", Rep(kRight, 32768) + kLeft, "YZWtail"},
  };
  for (const auto& prog : kBothPrograms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(prog + ": " + c.name);
      auto r = Run(prog, Join(lines), c.keys);
      ExpectNormalEnd(r);
      EXPECT_EQ(r.Row(1), c.row1);
      EXPECT_EQ(r.Row(2), "");
    }
  }
}

// =========================================================== line and page movement

TEST_F(ViewerTest, LineAndPageMovesTable) {
  auto lines = Numbered(60);
  const std::vector<KeyCase> cases{
      {"Down", kDown, 1},
      {"Down Up", kDown + kUp, 0},
      {"Up Up at the start", kUp + kUp, 0},
      {"nine Downs then PgUp", Rep(kDown, 9) + kPgUp, 0},
      {"PgDn moves 25 lines", kPgDn, 25},
      {"PgDn PgUp returns", kPgDn + kPgUp, 0},
      {"PgDn PgDn", kPgDn + kPgDn, 50},
      {"PgDn PgDn PgUp", kPgDn + kPgDn + kPgUp, 25},
      {"three Downs, Ctrl+Home", Rep(kDown, 3) + kCtrlHome, 0},
      {"PgDn, three Ups", kPgDn + Rep(kUp, 3), 22},
  };
  for (const auto& prog : kBothPrograms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(prog + ": " + c.name);
      auto r = Run(prog, Join(lines), c.keys);
      ExpectNormalEnd(r);
      ExpectRows(r, 1, lines, c.top, 25);
    }
  }
}

TEST_F(ViewerTest, UpFromTheSecondLineReachesOffsetZeroWhateverTheFirstLine) {
  // The first line is longer than a row, and no line feed stands before it. Up must go back to the
  // start of the file and not to some point inside the 150 characters.
  std::string first(150, 'w');
  std::vector<std::string> lines{first, Ins("001010", "nop"), Ins("001020", "ret")};
  auto r = Twin(lines, kDown + kUp);
  ExpectNormalEnd(r);
  EXPECT_EQ(r.Row(1), first.substr(0, 80));
  EXPECT_EQ(r.Row(2), Shown(lines[1]));

  // Here the first line is only CR LF. Up from the second line must still count it as a line and
  // show it as an empty row 1.
  std::vector<std::string> empty_first{"", Ins("001010", "nop"), Ins("001020", "ret")};
  auto e = Twin(empty_first, kDown);
  ExpectNormalEnd(e);
  EXPECT_EQ(e.Row(1), Shown(empty_first[1]));
  auto back = Twin(empty_first, kDown + kUp);
  ExpectNormalEnd(back);
  EXPECT_EQ(back.Row(1), "");
  EXPECT_EQ(back.Row(2), Shown(empty_first[1]));
  EXPECT_EQ(back.Row(3), Shown(empty_first[2]));
}

TEST_F(ViewerTest, UpMovesOntoAnEmptyLineAbove) {
  std::vector<std::string> lines{Ins("001000", "nop"), Ins("001010", "nop ; b"), "", Ins("001030", "ret"),
                                 Ins("001040", "nop ; e")};
  auto r = Twin(lines, Rep(kDown, 3) + kUp);
  ExpectNormalEnd(r);
  EXPECT_EQ(r.Row(1), "");
  EXPECT_EQ(r.Row(2), Shown(lines[3]));
  auto r2 = Twin(lines, Rep(kDown, 3) + kUp + kUp);
  ExpectNormalEnd(r2);
  EXPECT_EQ(r2.Row(1), Shown(lines[1]));
  EXPECT_EQ(r2.Row(2), "");
}

TEST_F(ViewerTest, PageStepIs25LinesInBothSplitWindows) {
  auto lines = Numbered(60);
  auto w0 = Twin(lines, kCtrlS + kPgDn);
  ExpectNormalEnd(w0);
  ExpectRows(w0, 1, lines, 25, 13);
  ExpectRows(w0, 14, lines, 0, 12);

  auto w1 = Twin(lines, kCtrlS + kF6 + kPgDn);
  ExpectNormalEnd(w1);
  ExpectRows(w1, 1, lines, 0, 13);
  ExpectRows(w1, 14, lines, 25, 12);

  auto back = Twin(lines, kCtrlS + kF6 + kPgDn + kPgDn + kPgUp);
  ExpectNormalEnd(back);
  ExpectRows(back, 14, lines, 25, 12);
}

// Down or PgDn on the last line puts the top at the end of the listing,
// where there is no line: the page shows an empty first row, nothing stops.
TEST_F(ViewerTest, EndOfListingStateShowsAnEmptyTopRow) {
  auto lines = Numbered(3);
  struct EndCase {
    const char* name;
    std::string keys;
    std::vector<std::string> rows;  // rows 1 to 3
  };
  const std::string L0 = Shown(lines[0]), L1 = Shown(lines[1]), L2 = Shown(lines[2]);
  const std::vector<EndCase> cases{
      {"Down to the last line", Rep(kDown, 2), {L2, L2, L2}},
      {"Down past the last line", Rep(kDown, 3), {"", L2, L2}},
      {"Down stays at the end", Rep(kDown, 5), {"", L2, L2}},
      {"Up from the end returns to the last line", Rep(kDown, 3) + kUp, {L2, L2, L2}},
      {"PgDn over the end", kPgDn, {"", L1, L2}},
      {"PgDn then Up", kPgDn + kUp, {L2, L1, L2}},
      {"PgDn twice", kPgDn + kPgDn, {"", L1, L2}},
      {"keys at the end",
       Rep(kDown, 3) + kCtrlF + "nop" + kEnter + kF3 + kShiftF2 + kCtrlF2 + kAltF2 + "1" + "0" + kPgDn + kDown +
           kRight + kLeft,
       {"", L2, L2}},
      {"Ctrl+Home from the end", Rep(kDown, 3) + kCtrlHome, {L0, L1, L2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Twin(lines, c.keys);
    ExpectNormalEnd(r);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.Row(i + 1), c.rows[static_cast<std::size_t>(i)]) << "row " << i + 1;
    ExpectBlankRows(r, 4, 25);
  }
  // solopage blanks unused rows, so the same end position gives an entirely empty screen and Up
  // brings back a single line.
  auto solo = Solo(lines, Rep(kDown, 3));
  ExpectNormalEnd(solo);
  ExpectBlankRows(solo, 1, 25);
  auto solo_up = Solo(lines, Rep(kDown, 3) + kUp);
  ExpectNormalEnd(solo_up);
  EXPECT_EQ(solo_up.Row(1), L2);
  ExpectBlankRows(solo_up, 2, 25);
}

// =========================================================== procedure jumps

std::vector<std::string> ProcFixture() {
  return {
      Ins("000000", "nop"),
      Ins("000010", "push bp ;PROC{ start", "55"),  // marker behind other text
      Ins("000020", "mov bp,sp", "8b ec"),
      Ins("000030", "push bp ;proc{ not a marker", "55"),
      ";PROC{ second",  // marker at column 1
      Ins("000050", "nop"),
      Ins("000060", "ret", "c3"),
      Ins("000070", "nop"),
  };
}

TEST_F(ViewerTest, ProcedureJumpsTable) {
  auto lines = ProcFixture();
  const std::vector<KeyCase> cases{
      {"Shift+F2 from the first line", kShiftF2, 1},
      {"Shift+F2 twice skips the lower-case marker", kShiftF2 + kShiftF2, 4},
      {"Shift+F2 stops at the last marker", Rep(kShiftF2, 4), 4},
      {"Ctrl+F2 works as Shift+F2", kCtrlF2 + kCtrlF2, 4},
      {"Shift+F2 from a marker line finds the next one", kDown + kShiftF2, 4},
      {"Shift+F2 on the last line", Rep(kDown, 7) + kShiftF2, 7},
      {"Shift+F2 with no marker below", Rep(kDown, 5) + kShiftF2, 5},
      {"Alt+F2 from the last line", Rep(kDown, 7) + kAltF2, 4},
      {"Alt+F2 twice", Rep(kDown, 7) + kAltF2 + kAltF2, 1},
      {"Alt+F2 stops at the first marker", Rep(kDown, 7) + Rep(kAltF2, 3), 1},
      {"Alt+F2 from a marker line finds the one above", Rep(kDown, 4) + kAltF2, 1},
      {"Alt+F2 over the lower-case marker", Rep(kDown, 3) + kAltF2, 1},
      {"Alt+F2 with only an unmarked first line above", kDown + kAltF2, 1},
      {"Alt+F2 then Shift+F2", Rep(kDown, 7) + kAltF2 + kAltF2 + kShiftF2, 4},
  };
  for (const auto& prog : kBothPrograms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(prog + ": " + c.name);
      auto r = Run(prog, Join(lines), c.keys);
      ExpectNormalEnd(r);
      ExpectTop(r, 1, lines, c.top);
    }
  }
}

TEST_F(ViewerTest, AltF2FromTheSecondLineFindsAMarkerOnTheFirst) {
  // The marker is in the very first line, which has no line feed before it. The backward scan must
  // test that line too before it gives up, whether it starts one or two lines below.
  std::vector<std::string> lines{";PROC{ main", Ins("000010", "nop"), Ins("000020", "ret")};
  for (const std::string& keys : {kDown + kAltF2, kDown + kDown + kAltF2}) {
    auto r = Twin(lines, keys);
    ExpectNormalEnd(r);
    ExpectRows(r, 1, lines, 0, 3);
  }
}

// A line holding a line feed of its own (LF without CR) is one line when
// read forward but two when scanned backward: Alt+F2 over it must end.
TEST_F(ViewerTest, AltF2CrossesALineWithALoneLineFeed) {
  std::vector<std::string> with_marker{";PROC{ top", Ins("000010", "db 'ab'\ncd"), Ins("000020", "nop"),
                                       Ins("000030", "ret")};
  auto r = Twin(with_marker, Rep(kDown, 3) + kAltF2);
  ExpectNormalEnd(r);
  EXPECT_EQ(r.Row(1), ";PROC{ top");

  std::vector<std::string> without{Ins("000000", "nop"), Ins("000010", "db 'ab'\ncd"), Ins("000020", "nop"),
                                   Ins("000030", "ret")};
  auto s = Twin(without, Rep(kDown, 3) + kAltF2);
  ExpectNormalEnd(s);
  EXPECT_EQ(s.Row(1), Shown(without[3]));

  auto solo = Solo(with_marker, Rep(kDown, 3) + kAltF2);
  ExpectNormalEnd(solo);
  EXPECT_EQ(solo.Row(1), ";PROC{ top");
}

// =========================================================== text search

std::vector<std::string> FindFixture() {
  return {
      Ins("000000", "mov ax,alpha"),
      Ins("000010", "mov bx,beta"),
      Ins("000020", "mov cx,gamma ; alpha"),
      Ins("000030", "nop"),
      Ins("000040", "jmp alpha_again"),
      Ins("000050", "mov dx,Alpha"),
      Ins("000060", "nop" + std::string(60, ' ') + "; needle far right"),
      Ins("000070", "ret"),
  };
}

TEST_F(ViewerTest, SearchTable) {
  auto lines = FindFixture();
  const std::vector<KeyCase> cases{
      {"found on the top line", kCtrlF + "alpha" + kEnter, 0},
      {"found below", kCtrlF + "beta" + kEnter, 1},
      {"only above the top line", Rep(kDown, 3) + kCtrlF + "beta" + kEnter, 3},
      {"F3 walks to the next match", kCtrlF + "alpha" + kEnter + kF3, 2},
      {"F3 twice", kCtrlF + "alpha" + kEnter + kF3 + kF3, 4},
      {"F3 after the last match", kCtrlF + "alpha" + kEnter + Rep(kF3, 4), 4},
      {"F3 before any search asks for the text", kF3 + "gamma" + kEnter, 2},
      {"empty entry stays on a non-empty top line", kCtrlF + kEnter, 0},
      {"F3 after an empty entry asks again", kCtrlF + kEnter + kF3 + "beta" + kEnter, 1},
      {"text beyond the shown columns", kCtrlF + "needle" + kEnter, 6},
      {"letter case counts", kCtrlF + "ALPHA" + kEnter, 0},
      {"exact case is found", kCtrlF + "Alpha" + kEnter, 5},
      {"text not in the listing", Rep(kDown, 2) + kCtrlF + "zebra" + kEnter, 2},
      {"F3 on the last line", kCtrlF + "alpha" + kEnter + Rep(kDown, 7) + kF3, 7},
      {"entry ended by LF", kCtrlF + "gamma\n", 2},
      {"entry ended by the end of input", kCtrlF + "gamma", 2},
      {"Backspace in the entry", kCtrlF + "betx" + kBackspace + "a" + kEnter, 1},
      {"new search replaces the old text", kCtrlF + "beta" + kEnter + kCtrlF + "nop" + kEnter + kF3, 6},
  };
  for (const auto& prog : kBothPrograms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(prog + ": " + c.name);
      auto r = Run(prog, Join(lines), c.keys);
      ExpectNormalEnd(r);
      ExpectTop(r, 1, lines, c.top);
    }
  }
}

TEST_F(ViewerTest, SearchFindsTextLeftOfTheShownColumns) {
  auto lines = FindFixture();
  // Column 41 is the first one shown and "mov bx" stands in columns 31 to 36, so the match is out
  // of sight. The side scroll is expected to survive the search.
  auto r = Twin(lines, Rep(kRight, 40) + kCtrlF + "mov bx" + kEnter);
  ExpectNormalEnd(r);
  ExpectRows(r, 1, lines, 1, 7, 41);
}

TEST_F(ViewerTest, EmptySearchMovesToTheFirstNonEmptyLine) {
  std::vector<std::string> lines{Ins("000000", "nop"), "", Ins("000020", "ret")};
  auto r = Twin(lines, kDown + kCtrlF + kEnter);
  ExpectNormalEnd(r);
  EXPECT_EQ(r.Row(1), Shown(lines[2]));
}

TEST_F(ViewerTest, TypedSearchTextStaysOnRowOneWhileWindowOneSearches) {
  auto lines = FindFixture();
  // The text is typed on row 1, which belongs to window 0, but only window 1 is redrawn after the
  // search. The word therefore stays visible above window 0's old rows.
  auto r = Twin(lines, kCtrlS + kF6 + kCtrlF + "gamma" + kEnter);
  ExpectNormalEnd(r);
  EXPECT_EQ(r.Row(1), "gamma");
  ExpectRows(r, 2, lines, 1, 7);  // the rest of window 0 as drawn before
  ExpectRows(r, 14, lines, 2, 6);

  // Window 0 searching: row 1 is its page's first row again.
  auto w0 = Twin(lines, kCtrlS + kCtrlF + "gamma" + kEnter);
  ExpectNormalEnd(w0);
  ExpectRows(w0, 1, lines, 2, 6);
}

// =========================================================== goto box

TEST_F(ViewerTest, GotoBoxFieldEditing) {
  auto lines = Numbered(3);
  struct BoxCase {
    const char* name;
    std::string keys;  // typed after Ctrl+G; the input then ends inside the box
    std::string field;
  };
  // The cursor does not go past the sixth position, so typing 1234567 overwrites the 6 with 7.
  // Backspace removes the character before the cursor and closes the gap: after 123456 the cursor
  // is on the sixth position, the 5 goes and the 6 moves left, giving 12346. Left twice from there
  // reaches the fourth position, where 9 replaces 4.
  const std::vector<BoxCase> cases{
      {"empty box", "", "      "},
      {"two digits", "12", "12    "},
      {"the seventh digit replaces the sixth", "1234567", "123457"},
      {"Backspace after six digits", "123456" + kBackspace, "12346 "},
      {"Left twice then a digit", "123456" + kLeft + kLeft + "9", "123956"},
      {"Backspace at the first position", kBackspace + "1", "1     "},
      {"Left at the first position", kLeft + "1", "1     "},
      {"Right then a digit", kRight + "5", " 5    "},
      {"Right stops at the sixth position", Rep(kRight, 8) + "1", "     1"},
      {"Backspace removes the character before the cursor", "12" + kLeft + kBackspace, "2     "},
      {"digits shown as typed", "00a0B0", "00a0B0"},
      {"other keys are ignored", kF3 + "x" + "g" + kUp + kCtrlS + "1", "1     "},
  };
  for (const auto& prog : kBothPrograms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(prog + ": " + c.name);
      auto r = Run(prog, Join(lines), kCtrlG + c.keys);
      ExpectNormalEnd(r);
      ExpectRows(r, 1, lines, 0, 3);
      EXPECT_EQ(r.Row(10), kBoxTop);
      EXPECT_EQ(r.Row(11), BoxMiddle(c.field));
      EXPECT_EQ(r.Row(12), kBoxBottom);
      ExpectBlankRows(r, 13, 25);
    }
  }
}

TEST_F(ViewerTest, GotoBoxIsWrittenOverThePageRows) {
  auto lines = Numbered(30);
  auto r = Twin(lines, kCtrlG);
  ExpectNormalEnd(r);
  EXPECT_EQ(r.Row(10), OverBox(kBoxTop, Shown(lines[9])));
  EXPECT_EQ(r.Row(11), OverBox(BoxMiddle(), Shown(lines[10])));
  EXPECT_EQ(r.Row(12), OverBox(kBoxBottom, Shown(lines[11])));
  ExpectRows(r, 13, lines, 12, 13);
}

TEST_F(ViewerTest, GotoAddressTable) {
  auto lines = Numbered(30);  // addresses 001000, 001010, ..., 0011d0
  const auto go = [](const std::string& field) { return kCtrlG + field + kEnter; };
  const std::vector<KeyCase> cases{
      {"address below the top", go("001140"), 20},
      {"the last line", go("0011d0"), 29},
      {"upper-case digits find lower-case addresses", go("0010A0"), 10},
      {"incomplete field", go("00114"), 0},
      {"incomplete field with a gap", kCtrlG + "0011" + kRight + "0" + kEnter, 0},
      {"address in no line", go("00ffff"), 0},
      {"address between lines", go("001145"), 0},
      {"Esc closes without moving", kCtrlG + "001140" + kEsc, 0},
      {"Esc then the viewer goes on", kCtrlG + "001140" + kEsc + kDown, 1},
      {"address above the top", Rep(kDown, 5) + go("001020"), 2},
      {"address above the top, then back", Rep(kDown, 5) + go("001020") + "0", 5},
      {"the top line's address records nothing", Rep(kDown, 2) + go("001020") + kDown + "0", 3},
      {"address in no line records nothing", go("00ffff") + kDown + "0", 1},
      {"back and forward", go("001140") + "0" + kCtrlRight, 20},
      {"two jumps walked back", go("001140") + go("001050") + "0" + "0", 0},
      {"extended keys in the box are ignored", kCtrlG + "0011" + kF3 + kPgDn + "40" + kEnter, 20},
  };
  for (const auto& prog : kBothPrograms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(prog + ": " + c.name);
      auto r = Run(prog, Join(lines), c.keys);
      ExpectNormalEnd(r);
      ExpectRows(r, 1, lines, c.top, 25);
    }
  }
}

TEST_F(ViewerTest, GotoWithUpperCaseAddressesInTheListing) {
  // Here the listing has capitals and the typed digits are lower case, the reverse of the case in
  // the table above. An address must match in either direction.
  std::vector<std::string> lines{Ins("00A000", "nop"), Ins("00A0B0", "nop"), Ins("00A0C0", "ret")};
  auto r = Twin(lines, kCtrlG + "00a0b0" + kEnter);
  ExpectNormalEnd(r);
  ExpectRows(r, 1, lines, 1, 2);
}

TEST_F(ViewerTest, GotoFromATopLineWithoutAddress) {
  std::vector<std::string> lines{Ins("000000", "nop"), ";-- a comment line", Ins("000020", "nop"),
                                 Ins("000030", "ret")};
  auto r = Twin(lines, kDown + kCtrlG + "000000" + kEnter);
  ExpectNormalEnd(r);
  EXPECT_EQ(r.Row(1), Shown(lines[0]));
  auto back = Twin(lines, kDown + kCtrlG + "000000" + kEnter + "0");
  ExpectNormalEnd(back);
  EXPECT_EQ(back.Row(1), Shown(lines[1]));
  auto below = Twin(lines, kDown + kCtrlG + "000030" + kEnter);
  ExpectNormalEnd(below);
  EXPECT_EQ(below.Row(1), Shown(lines[3]));
}

TEST_F(ViewerTest, GotoFromTheEndOfTheListing) {
  auto lines = Numbered(3);
  // Three Downs leave the top at the end, where no line exists. Goto must still find an address
  // above, and "0" must return to that end position, seen as an empty row 1.
  auto r = Twin(lines, Rep(kDown, 3) + kCtrlG + "001000" + kEnter);
  ExpectNormalEnd(r);
  ExpectRows(r, 1, lines, 0, 3);
  auto back = Twin(lines, Rep(kDown, 3) + kCtrlG + "001000" + kEnter + "0");
  ExpectNormalEnd(back);
  EXPECT_EQ(back.Row(1), "");
}

TEST_F(ViewerTest, GotoInAnEmptyListingLeavesTheBoxInTwinpageOnly) {
  // With no line to draw, twinpage writes nothing over the box, while solopage blanks all its
  // rows.
  auto twin = Run(kTwinpage, "", kCtrlG + "000000" + kEnter);
  ExpectNormalEnd(twin);
  ExpectBlankRows(twin, 1, 9);
  EXPECT_EQ(twin.Row(10), kBoxTop);
  EXPECT_EQ(twin.Row(11), BoxMiddle("000000"));
  EXPECT_EQ(twin.Row(12), kBoxBottom);
  auto solo = Run(kSolopage, "", kCtrlG + "000000" + kEnter);
  ExpectNormalEnd(solo);
  ExpectBlankRows(solo, 1, 25);
}

TEST_F(ViewerTest, GotoBoxStaysInWindowZeroWhileWindowOneIsActive) {
  auto lines = Numbered(30);
  // The box always takes rows 10 to 12, which lie in window 0. Closing it redraws only the active
  // window, here window 1, so the box stays on the screen with its last field.
  auto esc = Twin(lines, kCtrlS + kF6 + kCtrlG + "001140" + kEsc);
  ExpectNormalEnd(esc);
  ExpectRows(esc, 1, lines, 0, 9);
  EXPECT_EQ(esc.Row(10), OverBox(kBoxTop, Shown(lines[9])));
  EXPECT_EQ(esc.Row(11), OverBox(BoxMiddle("001140"), Shown(lines[10])));
  EXPECT_EQ(esc.Row(12), OverBox(kBoxBottom, Shown(lines[11])));
  EXPECT_EQ(esc.Row(13), Shown(lines[12]));
  ExpectRows(esc, 14, lines, 0, 12);

  auto go = Twin(lines, kCtrlS + kF6 + kCtrlG + "001140" + kEnter);
  ExpectNormalEnd(go);
  EXPECT_EQ(go.Row(11), OverBox(BoxMiddle("001140"), Shown(lines[10])));
  ExpectRows(go, 1, lines, 0, 9);
  ExpectRows(go, 14, lines, 20, 10);

  // Window 0 with the keyboard: its redraw covers the box.
  auto w0 = Twin(lines, kCtrlS + kCtrlG + "001050" + kEnter);
  ExpectNormalEnd(w0);
  ExpectRows(w0, 1, lines, 5, 13);
  ExpectRows(w0, 14, lines, 0, 12);
}

// =========================================================== call following and history

TEST_F(ViewerTest, CallFollowingAndHistoryTable) {
  auto lines = CallFixture();
  const std::vector<KeyCase> cases{
      {"follow call 1", "1", 4},
      {"call to the top line's address", "2", 0},
      {"call to an address in no line", "3", 0},
      {"call to a later address", "4", 1},
      {"back", "1" + std::string("0"), 0},
      {"back with Ctrl+Left", "1" + kCtrlLeft, 0},
      {"back and forward", "10" + kCtrlRight, 4},
      {"forward at the history top", "1" + kCtrlRight, 4},
      {"back twice with one place", "100", 0},
      {"target above the top line", "11", 1},
      {"two jumps, back once", "110", 4},
      {"two jumps, back twice", "1100", 0},
      {"two jumps, back twice, forward twice", "1100" + kCtrlRight + kCtrlRight, 1},
      {"forward shows the scrolled place", "1" + kDown + "0" + kCtrlRight, 5},
      {"back shows the place left", "1" + kDown + "0", 0},
      {"history ahead is dropped", "104" + kCtrlRight, 1},
      {"after the drop, back", "1040", 0},
      {"two places ahead dropped", "11" + kDown + "00" + "4" + kCtrlRight, 1},
      {"no move records nothing", "2" + kDown + "0", 1},
      {"not found records nothing", "3" + kDown + "0", 1},
      {"target above from line 2", kDown + kDown + "1", 0},
      {"target above from line 2, back", kDown + kDown + "10", 2},
      {"from line 5 to line 1", Rep(kDown, 5) + "1", 1},
      {"back stores the place reached by scrolling", "1" + kDown + "0" + kCtrlRight + "0" + kCtrlRight, 5},
  };
  for (const auto& prog : kBothPrograms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(prog + ": " + c.name);
      auto r = Run(prog, Join(lines), c.keys);
      ExpectNormalEnd(r);
      ExpectTop(r, 1, lines, c.top);
    }
  }
}

// Three lines calling each other in a ring: every digit 1 jumps and records
// the place left, until the history holds 16383 places. A further jump still
// moves the page but is not recorded, so the first step back leads to the
// place left by the last recorded jump.
TEST_F(ViewerTest, FullHistoryStillMovesButRecordsNothing) {
  std::vector<std::string> lines{Ins("000000", "call 000010"), Ins("000010", "call 000020"),
                                 Ins("000020", "call 000000")};
  for (const auto& prog : kBothPrograms) {
    SCOPED_TRACE(prog);
    // 16383 recorded jumps end on line 0 (16383 is a multiple of 3).
    auto full = Run(prog, Join(lines), Rep("1", 16383));
    ExpectNormalEnd(full);
    ExpectTop(full, 1, lines, 0);
    // The next jump moves to line 1 without being recorded.
    auto over = Run(prog, Join(lines), Rep("1", 16384));
    ExpectNormalEnd(over);
    ExpectTop(over, 1, lines, 1);
    // Back: the 16383rd jump left line 2.
    auto back = Run(prog, Join(lines), Rep("1", 16384) + "0");
    ExpectNormalEnd(back);
    ExpectTop(back, 1, lines, 2);
    // Forward from there returns to where the unrecorded jump went.
    auto fwd = Run(prog, Join(lines), Rep("1", 16384) + "0" + kCtrlRight);
    ExpectNormalEnd(fwd);
    ExpectTop(fwd, 1, lines, 1);
  }
}

// On the last line the end test comes before any further read: a forward
// call, an address or a text not found there leave the page, nothing fails.
TEST_F(ViewerTest, ScansFromTheLastLineStopAtTheEnd) {
  std::vector<std::string> lines{Ins("000000", "nop"), Ins("000010", "call 000020")};
  const std::vector<KeyCase> cases{
      {"forward call on the last line", kDown + "1", 1},
      {"goto a greater address from the last line", kDown + kCtrlG + "00ffff" + kEnter, 1},
      {"search not found from the last line", kDown + kCtrlF + "zzz" + kEnter, 1},
      {"F3 from the last line", kCtrlF + "nop" + kEnter + kDown + kF3, 1},
  };
  for (const auto& prog : kBothPrograms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(prog + ": " + c.name);
      auto r = Run(prog, Join(lines), c.keys);
      ExpectNormalEnd(r);
      ExpectTop(r, 1, lines, c.top);
    }
  }
}

// The address searches rely on ascending addresses and compare the first
// six characters of a line as they are (fewer when the line is shorter).
TEST_F(ViewerTest, AddressSearchesFollowTheTextOrder) {
  struct OrderCase {
    const char* name;
    std::vector<std::string> lines;
    std::string keys;
    int top;
  };
  const std::vector<OrderCase> cases{
      {"target above although greater: not found",
       {Ins("000050", "nop"), Ins("000010", "nop"), Ins("000020", "call 000050"), Ins("000030", "ret")},
       kDown + kDown + "1", 2},
      {"goto above although greater: not found",
       {Ins("000050", "nop"), Ins("000010", "nop"), Ins("000020", "nop"), Ins("000030", "ret")},
       kDown + kDown + kCtrlG + "000050" + kEnter, 2},
      {"target less than the top: found below from the first line",
       {Ins("000000", "nop"), Ins("000040", "call 000010"), Ins("000010", "ret")}, kDown + "1", 2},
      {"short hexadecimal top line counts as an address",
       {Ins("130000", "nop"), "12", Ins("000020", "call 130000"), Ins("000030", "ret")}, kDown + "1", 1},
      {"short hexadecimal top line, goto",
       {Ins("130000", "nop"), "12", Ins("000020", "nop"), Ins("000030", "ret")},
       kDown + kCtrlG + "130000" + kEnter, 1},
      {"short hexadecimal top line, lower target",
       {Ins("000000", "nop"), "12", Ins("000020", "call 000000"), Ins("000030", "ret")}, kDown + "1", 0},
      {"three-digit target finds a three-character line",
       {Ins("000000", "nop"), Ins("000010", "call 0a1"), "0A1", Ins("000030", "ret")}, "1", 2},
  };
  for (const auto& prog : kBothPrograms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(prog + ": " + c.name);
      auto r = Run(prog, Join(c.lines), c.keys);
      ExpectNormalEnd(r);
      ExpectTop(r, 1, c.lines, c.top);
    }
  }
}

TEST_F(ViewerTest, FollowingUsesTheNumberShownBesideTheCall) {
  auto lines = CallFixture();
  auto r = Twin(lines, "");
  ExpectNormalEnd(r);
  EXPECT_EQ(r.Row(2), Marked(Shown(lines[1]), ";(1)"));
  EXPECT_EQ(r.Row(3), Marked(Shown(lines[2]), ";(2)"));
  EXPECT_EQ(r.Row(4), Marked(Shown(lines[3]), ";(3)"));
  EXPECT_EQ(r.Row(6), Marked(Shown(lines[5]), ";(4)"));
  // From line 4 the first call on the page is line 5's.
  auto moved = Twin(lines, "1");
  ExpectNormalEnd(moved);
  EXPECT_EQ(moved.Row(1), Shown(lines[4]));
  EXPECT_EQ(moved.Row(2), Marked(Shown(lines[5]), ";(1)"));
}

// The top line's address and the target differ only in letter case.
TEST_F(ViewerTest, TargetDifferingFromTheTopAddressOnlyInCase) {
  // Target 0000a0 is greater than the top's 0000A0: the scan starts after
  // the top line and finds the later line with that address.
  std::vector<std::string> greater{Ins("000000", "nop"), Ins("0000A0", "call 0000a0"),
                                   Ins("0000a0", "nop ; twin"), Ins("0000b0", "ret")};
  // Which side to search is decided by the characters as they are, and "A" (0x41) is less than "a"
  // (0x61). The match itself ignores case, so the two rules together decide which twin is found.
  auto g = Twin(greater, kDown + "1");
  ExpectNormalEnd(g);
  ExpectTop(g, 1, greater, 2);
  auto gb = Twin(greater, kDown + "1" + "0");
  ExpectNormalEnd(gb);
  ExpectTop(gb, 1, greater, 1);

  // Target 0000A0 is less than the top's 0000a0: the scan starts at the
  // first line and ends on the top line itself: no move, nothing recorded.
  std::vector<std::string> less{Ins("000000", "nop"), Ins("0000a0", "call 0000A0"),
                                Ins("0000A0", "nop ; twin"), Ins("0000b0", "ret")};
  auto l = Twin(less, kDown + "1");
  ExpectNormalEnd(l);
  ExpectTop(l, 1, less, 1);
  auto lb = Twin(less, kDown + "1" + kDown + "0");
  ExpectNormalEnd(lb);
  ExpectTop(lb, 1, less, 2);

  // Without a later line of that address the greater case finds nothing.
  std::vector<std::string> alone{Ins("000000", "nop"), Ins("0000A0", "call 0000a0"), Ins("0000b0", "ret")};
  auto a = Twin(alone, kDown + "1" + kDown + "0");
  ExpectNormalEnd(a);
  ExpectTop(a, 1, alone, 2);
}

TEST_F(ViewerTest, FollowFromATopLineWithoutAddress) {
  std::vector<std::string> lines{Ins("000000", "nop"), ";-- a comment line", Ins("000020", "call 000000"),
                                 Ins("000030", "call 000040"), Ins("000040", "ret")};
  auto r = Twin(lines, kDown + "1");
  ExpectNormalEnd(r);
  ExpectTop(r, 1, lines, 0);
  auto back = Twin(lines, kDown + "1" + "0");
  ExpectNormalEnd(back);
  EXPECT_EQ(back.Row(1), Shown(lines[1]));
  auto later = Twin(lines, kDown + "2");
  ExpectNormalEnd(later);
  ExpectTop(later, 1, lines, 4);
}

TEST_F(ViewerTest, EachWindowHasItsOwnHistory) {
  auto lines = CallFixture();
  // Follow in window 1, then "0" in window 0: window 0 has no history.
  auto r = Twin(lines, kCtrlS + kF6 + "1" + kF6 + "0");
  ExpectNormalEnd(r);
  ExpectTop(r, 1, lines, 0);
  ExpectTop(r, 14, lines, 4);
  // Back in window 1, "0" walks window 1's history.
  auto r1 = Twin(lines, kCtrlS + kF6 + "1" + kF6 + "0" + kF6 + "0");
  ExpectNormalEnd(r1);
  ExpectTop(r1, 14, lines, 0);
  ExpectTop(r1, 1, lines, 0);
  // Window 0's jump is walked back in window 0 only.
  auto r0 = Twin(lines, kCtrlS + "1" + kF6 + "0" + kF6 + "0");
  ExpectNormalEnd(r0);
  ExpectTop(r0, 1, lines, 0);
  ExpectTop(r0, 14, lines, 0);
  auto r0b = Twin(lines, kCtrlS + "1" + kF6 + "0");
  ExpectNormalEnd(r0b);
  ExpectTop(r0b, 1, lines, 4);
  ExpectTop(r0b, 14, lines, 0);
}

// =========================================================== window split

TEST_F(ViewerTest, FirstSplitShowsTheListingStartBelowThirteenRows) {
  auto lines = Numbered(60);
  // Window 0 is moved first, to show that the new window begins at the start of the listing and
  // does not copy window 0's place.
  auto r = Twin(lines, Rep(kDown, 5) + kCtrlS);
  ExpectNormalEnd(r);
  ExpectRows(r, 1, lines, 5, 13);
  ExpectRows(r, 14, lines, 0, 12);
}

TEST_F(ViewerTest, SplitWindowsTable) {
  auto lines = Numbered(60);
  // top0 and top1 are line indexes from 0; hs0 and hs1 are the first shown columns, counted from
  // 1.
  struct SplitCase {
    const char* name;
    std::string keys;
    int top0, hs0;  // rows 1 to 13
    int top1, hs1;  // rows 14 to 25
  };
  const std::vector<SplitCase> cases{
      {"F6 moves the keyboard to window 1", kCtrlS + kF6 + kDown, 0, 1, 1, 1},
      {"F6 twice moves it back", kCtrlS + kF6 + kDown + kF6 + kDown, 1, 1, 1, 1},
      {"window 1 side scroll", kCtrlS + kF6 + Rep(kRight, 3), 0, 1, 0, 4},
      {"window 0 keeps its own first column", kCtrlS + kF6 + Rep(kRight, 3) + kF6, 0, 1, 0, 4},
      {"window 1 gets its scrolled column back", kCtrlS + kF6 + Rep(kRight, 3) + kF6 + kF6 + kDown, 0, 1, 1, 4},
      {"first split uses window 0's first column", Rep(kRight, 2) + kCtrlS, 0, 3, 0, 3},
      {"after F6 window 1 uses its own", Rep(kRight, 2) + kCtrlS + kF6, 0, 3, 0, 1},
      {"Ctrl+Home in window 1 only", kCtrlS + kPgDn + kF6 + kPgDn + kCtrlHome, 25, 1, 0, 1},
      {"split, join, split again", kCtrlS + kF6 + Rep(kDown, 2) + kCtrlS + kCtrlS, 2, 1, 0, 1},
      {"join from window 0, split again", kCtrlS + kF6 + Rep(kDown, 3) + kF6 + kDown + kCtrlS + kCtrlS, 1, 1, 3, 1},
      {"join from window 1, split again", Rep(kRight, 1) + kCtrlS + kF6 + kPgDn + kCtrlS + kCtrlS, 25, 1, 0, 1},
      {"join from window 1, split, F6", Rep(kRight, 1) + kCtrlS + kF6 + kPgDn + kCtrlS + kCtrlS + kF6, 25, 1, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Twin(lines, c.keys);
    ExpectNormalEnd(r);
    ExpectRows(r, 1, lines, c.top0, 13, c.hs0);
    ExpectRows(r, 14, lines, c.top1, 12, c.hs1);
  }
}

TEST_F(ViewerTest, RowsOfAShortWindowPageKeepTheirLastContent) {
  auto lines = Numbered(30);
  auto r = Twin(lines, kCtrlS + kF6 + kPgDn);
  ExpectNormalEnd(r);
  ExpectRows(r, 14, lines, 25, 5);
  ExpectRows(r, 19, lines, 5, 7);  // drawn by window 1's earlier pass
  ExpectRows(r, 1, lines, 0, 13);
  auto w0 = Twin(lines, kCtrlS + kPgDn);
  ExpectNormalEnd(w0);
  ExpectRows(w0, 1, lines, 25, 5);
  ExpectRows(w0, 6, lines, 5, 8);
  ExpectRows(w0, 14, lines, 0, 12);
}

TEST_F(ViewerTest, JoinBelowAShortPageLeavesWindowOneRows) {
  auto lines = Numbered(3);
  auto r = Twin(lines, kCtrlS + kCtrlS);
  ExpectNormalEnd(r);
  ExpectRows(r, 1, lines, 0, 3);
  ExpectBlankRows(r, 4, 13);
  ExpectRows(r, 14, lines, 0, 3);  // window 1's drawing, not blanked by the join
  ExpectBlankRows(r, 17, 25);
}

TEST_F(ViewerTest, JoinShowsTheActiveWindowOnAllRows) {
  auto lines = Numbered(60);
  struct JoinCase {
    const char* name;
    std::string keys;
    int top, hs;
  };
  // Side steps belong to the window that has the keyboard. In the third case window 0 stands at
  // column 2, but the joined page comes from window 1 and is shown from column 1.
  const std::vector<JoinCase> cases{
      {"split and join", kCtrlS + kCtrlS, 0, 1},
      {"join from window 0", kCtrlS + kF6 + Rep(kDown, 3) + kF6 + kDown + kCtrlS, 1, 1},
      {"join from window 1", Rep(kRight, 1) + kCtrlS + kF6 + kPgDn + kCtrlS, 25, 1},
      {"join from window 1 keeps its first column", kCtrlS + kF6 + kPgDn + Rep(kRight, 2) + kCtrlS, 25, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Twin(lines, c.keys);
    ExpectNormalEnd(r);
    ExpectRows(r, 1, lines, c.top, 25, c.hs);
  }
}

TEST_F(ViewerTest, JoinFromWindowOneTakesItsHistoryAlong) {
  auto lines = CallFixture();
  auto joined = Twin(lines, kDown + kDown + kCtrlS + kF6 + "1" + kCtrlS);
  ExpectNormalEnd(joined);
  ExpectTop(joined, 1, lines, 4);
  auto back = Twin(lines, kDown + kDown + kCtrlS + kF6 + "1" + kCtrlS + "0");
  ExpectNormalEnd(back);
  ExpectTop(back, 1, lines, 0);
  // The former window 0 comes back below with its page, without history.
  auto again = Twin(lines, kDown + kDown + kCtrlS + kF6 + "1" + kCtrlS + kCtrlS + kF6 + "0");
  ExpectNormalEnd(again);
  ExpectTop(again, 1, lines, 4);
  ExpectTop(again, 14, lines, 2);
  // Join from window 0 exchanges nothing: window 0's history stays its own.
  auto w0 = Twin(lines, "1" + kCtrlS + kF6 + kF6 + kCtrlS + "0");
  ExpectNormalEnd(w0);
  ExpectTop(w0, 1, lines, 0);
}

// Call lines on page lines 5 and 20 of window 0 while split: only line 5 is
// in the window and marked, yet digit 2 follows the call of line 20.
TEST_F(ViewerTest, SplitWindowMarksItsRowsButCollects25Lines) {
  auto lines = Numbered(30);
  lines[4] = Ins(Hex6(0x1000 + 16 * 4), "call " + Hex6(0x1000 + 16 * 25), "e8 00 01");
  lines[19] = Ins(Hex6(0x1000 + 16 * 19), "call " + Hex6(0x1000 + 16 * 27), "e8 40 00");

  auto whole = Twin(lines, "");
  ExpectNormalEnd(whole);
  EXPECT_EQ(whole.Row(5), Marked(Shown(lines[4]), ";(1)"));
  EXPECT_EQ(whole.Row(20), Marked(Shown(lines[19]), ";(2)"));

  auto split = Twin(lines, kCtrlS);
  ExpectNormalEnd(split);
  EXPECT_EQ(split.Row(5), Marked(Shown(lines[4]), ";(1)"));
  EXPECT_EQ(split.Row(18), Shown(lines[4]));  // window 1's first drawing has no marks
  ExpectRows(split, 14, lines, 0, 4);

  auto two = Twin(lines, kCtrlS + "2");
  ExpectNormalEnd(two);
  ExpectRows(two, 1, lines, 27, 3);
  ExpectRows(two, 14, lines, 0, 12);
  auto three = Twin(lines, kCtrlS + "3");
  // There is no third call among the 25 lines, so the screen must equal the untouched split.
  ExpectNormalEnd(three);
  EXPECT_EQ(three.rows, split.rows);

  // Window 1 with the keyboard: marks in its own rows, targets of 25 lines.
  auto w1 = Twin(lines, kCtrlS + kF6);
  ExpectNormalEnd(w1);
  EXPECT_EQ(w1.Row(18), Marked(Shown(lines[4]), ";(1)"));
  // This mark was drawn while window 0 had the keyboard, and nothing redraws that row after F6.
  EXPECT_EQ(w1.Row(5), Marked(Shown(lines[4]), ";(1)"));
  auto w1two = Twin(lines, kCtrlS + kF6 + "2");
  ExpectNormalEnd(w1two);
  ExpectRows(w1two, 14, lines, 27, 3);
  EXPECT_EQ(w1two.Row(5), Marked(Shown(lines[4]), ";(1)"));
}

TEST_F(ViewerTest, OtherWindowKeepsItsMarksAfterF6) {
  auto lines = CallFixture();
  auto r = Twin(lines, kCtrlS + kF6 + kDown);
  ExpectNormalEnd(r);
  EXPECT_EQ(r.Row(2), Marked(Shown(lines[1]), ";(1)"));
  EXPECT_EQ(r.Row(14), Marked(Shown(lines[1]), ";(1)"));
  EXPECT_EQ(r.Row(15), Marked(Shown(lines[2]), ";(2)"));
}

// =========================================================== single-window viewer

TEST_F(ViewerTest, SolopageIgnoresSplitAndSwitch) {
  auto lines = Numbered(30);
  auto baseline = Solo(lines, "");
  ExpectNormalEnd(baseline);
  ExpectRows(baseline, 1, lines, 0, 25);
  for (const std::string& keys : {kCtrlS, kF6, kCtrlS + kF6, kCtrlS + kCtrlS}) {
    auto r = Solo(lines, keys);
    ExpectNormalEnd(r);
    EXPECT_EQ(r.rows, baseline.rows);
  }
  auto moved = Solo(lines, kCtrlS + kF6 + kDown);
  ExpectNormalEnd(moved);
  ExpectRows(moved, 1, lines, 1, 25);
  // The side scroll and the history live on through Ctrl+S and F6.
  auto calls = CallFixture();
  auto h = Solo(calls, "1" + kCtrlS + kF6 + kRight + kCtrlS + "0");
  ExpectNormalEnd(h);
  ExpectRows(h, 1, calls, 0, 1, 2);
}

TEST_F(ViewerTest, SolopageLeavesNothingOfTheBoxOrThePrompt) {
  auto lines = Numbered(3);
  const std::vector<std::pair<const char*, std::string>> cases{
      {"goto, incomplete field", kCtrlG + "12" + kEnter},
      {"goto, Esc", kCtrlG + "123456" + kEsc},
      {"goto, found", kCtrlG + "001000" + kEnter},
      {"search, not found", kCtrlF + "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz" + kEnter},
  };
  for (const auto& [name, keys] : cases) {
    SCOPED_TRACE(name);
    auto r = Solo(lines, keys);
    ExpectNormalEnd(r);
    ExpectRows(r, 1, lines, 0, 3);
    ExpectBlankRows(r, 4, 25);
  }
  auto empty = Run(kSolopage, "", kCtrlF + "abc" + kEnter);
  ExpectNormalEnd(empty);
  ExpectBlankRows(empty, 1, 25);
}

TEST_F(ViewerTest, TwinpageKeepsTheBoxBelowAShortPage) {
  auto lines = Numbered(3);
  // The redrawn page has three lines and reaches only rows 1 to 3, so the closed box in rows 10 to
  // 12 stays.
  auto r = Twin(lines, kCtrlG + "12" + kEnter);
  ExpectNormalEnd(r);
  ExpectRows(r, 1, lines, 0, 3);
  EXPECT_EQ(r.Row(10), kBoxTop);
  EXPECT_EQ(r.Row(11), BoxMiddle("12    "));
  EXPECT_EQ(r.Row(12), kBoxBottom);
}

TEST_F(ViewerTest, SolopageBlanksRowsBelowAShortPage) {
  auto lines = Numbered(3);
  auto solo = Solo(lines, kDown);
  ExpectNormalEnd(solo);
  ExpectRows(solo, 1, lines, 1, 2);
  ExpectBlankRows(solo, 3, 25);
  auto twin = Twin(lines, kDown);
  ExpectNormalEnd(twin);
  ExpectRows(twin, 1, lines, 1, 2);
  EXPECT_EQ(twin.Row(3), Shown(lines[2]));
}

// =========================================================== failures

TEST_F(ViewerTest, OpenFailuresWriteOnlyTheReport) {
  // One case needs a name that exists but is not a file. The missing names are simply never
  // created in the fresh directory.
  fs::create_directory(dir_ / "adir");
  struct OpenCase {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<OpenCase> cases{
      {"no command tail", {}, "Bad file name or number"},
      {"blank command tail", {"   "}, "Bad file name or number"},
      {"missing file", {(dir_ / "missing.lst").string()}, "File not found"},
      {"missing directory", {(dir_ / "nodir" / "x.lst").string()}, "Path not found"},
      {"a directory", {(dir_ / "adir").string()}, "Path/File access error"},
      {"a control character in the name", {(dir_ / "a\x01b.lst").string()}, "Bad file name"},
  };
  for (const auto& [prog, module] : {std::pair{kTwinpage, "TWINPAGE"}, std::pair{kSolopage, "SOLOPAGE"}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(module) + ": " + c.name);
      // Keys are sent although no page is expected, so the viewer may end with its input unread.
      // RunProgram has to cope with that closed pipe.
      auto r = RunProgram(prog, c.args, kDown + kEsc);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, 1);
      // The whole output is compared and not only report, which proves that no screen was written
      // before the message.
      EXPECT_EQ(Masked(r.out), Report(c.message, module));
    }
  }
}

TEST_F(ViewerTest, ListingNameIsTakenFromTheCommandTail) {
  auto lines = Numbered(3);
  const std::string plain = WriteListing(Join(lines));
  const std::string spaced = WriteListing(Join(lines), "my listing.lst");
  // Each name is passed as a single argument, so the blanks and the CR are for the viewer to
  // handle. The blank inside "my listing.lst" must not end the name, while the CR does.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases{
      {"leading blanks skipped", {"   " + plain}},
      {"a CR ends the name", {plain + "\rjunk"}},
      {"a blank inside the name", {spaced}},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    auto r = RunProgram(kTwinpage, args, "");
    ExpectNormalEnd(r);
    ExpectRows(r, 1, lines, 0, 3);
  }
}

// Line reading stops at a 0x1A byte: the first page of a listing with one
// inside its first lines already reads across it.
TEST_F(ViewerTest, EndOfDataByteInsideThePageFailsAfterTheScreen) {
  auto head = Numbered(2);
  // Three good lines follow the 0x1A byte. Rows 3 to 25 must stay blank all the same, so reading
  // must not go on behind it.
  std::string bytes = Join(head) + "\x1a" + Join(Numbered(3, 0x2000));
  for (const auto& [prog, module] : {std::pair{kTwinpage, "TWINPAGE"}, std::pair{kSolopage, "SOLOPAGE"}}) {
    SCOPED_TRACE(module);
    auto r = Run(prog, bytes, "");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    // Without 25 rows the report would not have been split off, and the checks below would mean
    // nothing, so this one stops the test.
    ASSERT_EQ(r.rows.size(), 25u);
    ExpectRows(r, 1, head, 0, 2);
    ExpectBlankRows(r, 3, 25);
    EXPECT_EQ(Masked(r.report), Report("Input past end of file", module));
  }
}

// With the 0x1A byte behind line 30 the first pages draw; the first page
// whose 25 rows would reach past it fails.
TEST_F(ViewerTest, EndOfDataByteIsReachedByTheKeyThatDrawsAcrossIt) {
  auto lines = Numbered(30);
  std::string bytes = Join(lines) + "\x1a" + Join(Numbered(5, 0x9000));
  auto five = Run(kTwinpage, bytes, Rep(kDown, 5));
  ExpectNormalEnd(five);
  ExpectRows(five, 1, lines, 5, 25);

  auto six = Run(kTwinpage, bytes, Rep(kDown, 6));
  EXPECT_FALSE(six.timed_out);
  EXPECT_EQ(six.exit_code, 1);
  ExpectRows(six, 1, lines, 6, 24);
  EXPECT_EQ(six.Row(25), Shown(lines[29]));
  EXPECT_EQ(Masked(six.report), Report("Input past end of file", "TWINPAGE"));

  auto pgdn = Run(kTwinpage, bytes, kPgDn + kDown);
  EXPECT_FALSE(pgdn.timed_out);
  EXPECT_EQ(pgdn.exit_code, 1);
  ExpectRows(pgdn, 1, lines, 25, 5);
  ExpectRows(pgdn, 6, lines, 5, 20);  // the failing read came before row 6 was blanked
  EXPECT_EQ(Masked(pgdn.report), Report("Input past end of file", "TWINPAGE"));

  auto solo = Run(kSolopage, bytes, kPgDn);
  EXPECT_FALSE(solo.timed_out);
  EXPECT_EQ(solo.exit_code, 1);
  ExpectRows(solo, 1, lines, 25, 5);
  ExpectBlankRows(solo, 6, 25);
  EXPECT_EQ(Masked(solo.report), Report("Input past end of file", "SOLOPAGE"));
}

// Two bytes left after the last line keep the listing from being exhausted,
// so the page reads on: two 0x1A bytes give no line and fail, two zero
// bytes (skipped) give an empty line.
TEST_F(ViewerTest, TwoBytesAfterTheLastLineAreReadOnce) {
  auto lines = Numbered(3);
  auto sub = Run(kTwinpage, Join(lines) + "\x1a\x1a", "");
  EXPECT_FALSE(sub.timed_out);
  EXPECT_EQ(sub.exit_code, 1);
  ExpectRows(sub, 1, lines, 0, 3);
  EXPECT_EQ(Masked(sub.report), Report("Input past end of file", "TWINPAGE"));

  auto zeros = Run(kTwinpage, Join(lines) + std::string(2, '\0'), "");
  ExpectNormalEnd(zeros);
  ExpectRows(zeros, 1, lines, 0, 3);
  ExpectBlankRows(zeros, 4, 25);
}

TEST_F(ViewerTest, SearchReadingAcrossAnEndOfDataByteFails) {
  auto lines = Numbered(30);
  std::string bytes = Join(lines) + "\x1a" + Join(Numbered(5, 0x9000));
  // No line contains the text, so the search reads all 30 lines and then meets the 0x1A byte. The
  // run ends before a redraw, and the typed text is still in row 1.
  auto r = Run(kTwinpage, bytes, kCtrlF + "zzz" + kEnter);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.Row(1), "zzz");  // the prompt row as typed
  ExpectRows(r, 2, lines, 1, 24);
  EXPECT_EQ(Masked(r.report), Report("Input past end of file", "TWINPAGE"));
}

// A single byte after the last line end leaves the listing exhausted: the
// page loops never read it as a line. Only the top line of a page is read
// without an end test: a letter there is a line, a 0x1A byte is no line.
TEST_F(ViewerTest, OneByteAfterTheLastLineIsNotReadByThePageLoops) {
  auto lines = Numbered(3);
  for (const std::string& tail : {std::string("\x1a"), std::string("x")}) {
    SCOPED_TRACE(tail == "x" ? "lone letter" : "lone 0x1A");
    auto r = Run(kTwinpage, Join(lines) + tail, "");
    ExpectNormalEnd(r);
    ExpectRows(r, 1, lines, 0, 3);
    ExpectBlankRows(r, 4, 25);
    auto end = Run(kTwinpage, Join(lines) + tail, Rep(kDown, 3));
    ExpectNormalEnd(end);
    EXPECT_EQ(end.Row(1), tail == "x" ? "x" : "");
    EXPECT_EQ(end.Row(2), Shown(lines[2]));
    auto up = Run(kTwinpage, Join(lines) + tail, Rep(kDown, 3) + kUp);
    ExpectNormalEnd(up);
    EXPECT_EQ(up.Row(1), Shown(lines[2]));
  }
}

}  // namespace
