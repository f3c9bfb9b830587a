// End-to-end tests of the batch tools: each program runs on small
// listings, and its standard output, standard error and exit code are
// compared byte for byte.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct RunResult {
  std::string out;
  std::string err;
  int status = 0;  // raw wait status
  int ExitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

enum class StdoutTo { Pipe, DevFull, ClosedPipe };

// Runs a program of the suite with the given arguments and standard input
// from /dev/null; collects standard output and standard error. argv0, when
// given, is the name the program is run as (as through a link).
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
              StdoutTo stdout_to = StdoutTo::Pipe, std::string argv0 = "") {
  std::string path = std::string(SUITE_BIN_DIR) + "/" + program;
  if (argv0.empty()) argv0 = path;
  std::vector<char*> argv;
  argv.push_back(argv0.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) ADD_FAILURE() << "pipe";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_to == StdoutTo::DevFull) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult result;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << path;
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  if (stdout_to == StdoutTo::ClosedPipe) ::close(out_pipe[0]);

  std::vector<pollfd> fds;
  if (stdout_to != StdoutTo::ClosedPipe) fds.push_back({out_pipe[0], POLLIN, 0});
  fds.push_back({err_pipe[0], POLLIN, 0});
  char buf[65536];
  while (!fds.empty()) {
    if (::poll(fds.data(), fds.size(), -1) < 0) break;
    for (std::size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (fds[i].fd == err_pipe[0] ? result.err : result.out).append(buf, static_cast<std::size_t>(n));
        ++i;
      } else {
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  ::waitpid(pid, &result.status, 0);
  return result;
}

// The failure report with its code location masked.
std::string Masked(const std::string& out) {
  static const std::regex location(" at address [0-9A-F]{4}:[0-9A-F]{4}\r\n");
  return std::regex_replace(out, location, " at address XXXX:XXXX\r\n");
}

std::string Report(const std::string& message, std::string module) {
  module.resize(8, ' ');
  return "\r\n" + message + " in module " + module + " at address XXXX:XXXX\r\n";
}

std::string ModuleOf(const std::string& program) {
  std::string name;
  for (char c : program) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A line of the normal layout: the head padded to column 30, then the
// instruction text from column 31.
std::string L(std::string head, const std::string& text = "") {
  head.resize(30, ' ');
  return head + text;
}

// A call line of the wide layout: "call" at 36 to 39, the target from 43.
std::string W(const std::string& target, const std::string& mnemonic = "call") {
  std::string line(35, 'x');
  line += mnemonic;
  line.resize(42, ' ');
  return line + target;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

const std::vector<std::string> kPrograms = {"hopsum", "hopsumw", "entrysum", "destsum", "packlist"};

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tools_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a listing into the temporary directory; returns its path.
  std::string Listing(const std::string& bytes, const std::string& name = "t.lst") {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  fs::path dir_;
};

// ---------------------------------------------------------------------------
// The counters on the shipped fixtures, and the trimmer's full output.

TEST_F(ToolsTest, FixtureListings) {
  const std::string fixtures = std::string(SUITE_FIXTURES) + "/tools/";
  struct Case {
    const char* program;
    const char* listing;
    const char* out;
  } cases[] = {
      {"hopsum", "normal.lst", " 3 \r\n"},   {"hopsumw", "normal.lst", " 0 \r\n"},
      {"entrysum", "normal.lst", " 3 \r\n"}, {"destsum", "normal.lst", " 0 \r\n"},
      {"hopsum", "wide.lst", " 1 \r\n"},     {"hopsumw", "wide.lst", " 9 \r\n"},
      {"entrysum", "wide.lst", " 1 \r\n"},   {"destsum", "wide.lst", " 4 \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.listing);
    RunResult r = RunProgram(c.program, {fixtures + c.listing});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.ExitCode(), 0);
  }
  RunResult r = RunProgram("packlist", {fixtures + "normal.lst"});
  EXPECT_EQ(r.out, ReadFile(fixtures + "normal.packed"));
  EXPECT_EQ(r.ExitCode(), 0);
}

// ---------------------------------------------------------------------------
// Failures: the report on standard output, exit code 1, nothing else.

TEST_F(ToolsTest, FailureReports) {
  fs::create_directory(dir_ / "sub");
  struct Case {
    const char* what;
    std::vector<std::string> args;  // relative names are in the temp dir
    const char* message;
  };
  std::string d = dir_.string() + "/";
  const std::vector<Case> cases = {
      {"empty tail", {}, "Bad file name or number"},
      {"blanks only", {"   "}, "Bad file name or number"},
      {"missing file", {d + "none.lst"}, "File not found"},
      {"missing directory", {d + "nodir/x.lst"}, "Path not found"},
      {"a directory", {d + "sub"}, "Path/File access error"},
  };
  for (const auto& program : kPrograms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(program + ": " + c.what);
      RunResult r = RunProgram(program, c.args);
      EXPECT_EQ(Masked(r.out), Report(c.message, ModuleOf(program)));
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.ExitCode(), 1);
    }
  }
}

// Where the data ends: an empty listing, a 0x1A at the start, inside and
// at the end, a lone byte after the last line end.
TEST_F(ToolsTest, EndOfData) {
  const std::string call = L("000100 E8", "call    000200") + "\r\n";
  const std::string eof = "Input past end of file";
  struct Case {
    const char* what;
    std::string listing;
    // Expected output per program, or the failure message.
    std::string hopsum, entrysum, destsum, packlist;
  };
  const std::vector<Case> cases = {
      {"empty listing", "", eof, eof, " 0 \r\n", eof},
      {"0x1A alone", "\x1A", eof, eof, " 0 \r\n", eof},
      {"0x1A at the start", "\x1A" + call, eof, eof, eof, eof},
      {"single byte", "x", " 0 \r\n", " 0 \r\n", " 0 \r\n", "x\r\n"},
      {"0x1A at the end", call + "\x1A", " 1 \r\n", " 0 \r\n", " 0 \r\n", call},
      {"0x1A inside", call + "ab\x1A" + call, eof, eof, eof, call + "ab\r\n"},
      {"0x1A after a line end", call + "\x1A" + call, eof, eof, eof, call},
      {"lone byte after the end", call + "x", " 1 \r\n", " 0 \r\n", " 0 \r\n", call + "x\r\n"},
      {"last line without end", call + call.substr(0, call.size() - 2), " 2 \r\n", " 0 \r\n", " 0 \r\n",
       call + call},
  };
  for (const auto& c : cases) {
    std::string path = Listing(c.listing);
    const std::pair<std::string, std::string> expected[] = {
        {"hopsum", c.hopsum}, {"entrysum", c.entrysum}, {"destsum", c.destsum}, {"packlist", c.packlist}};
    for (const auto& [program, want] : expected) {
      SCOPED_TRACE(program + ": " + c.what);
      RunResult r = RunProgram(program, {path});
      if (want == eof) {
        EXPECT_EQ(Masked(r.out), Report(eof, ModuleOf(program)));
        EXPECT_EQ(r.ExitCode(), 1);
      } else {
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.ExitCode(), 0);
      }
      EXPECT_EQ(r.err, "");
    }
  }
}

// The command tail is the arguments joined by single spaces.
TEST_F(ToolsTest, NameFromSeveralArguments) {
  std::string path = Listing(Lines({L("000100 E8", "call    000200")}), "two words.lst");
  std::string dir = dir_.string();
  RunResult r = RunProgram("hopsum", {dir + "/two", "words.lst"});
  EXPECT_EQ(r.out, " 1 \r\n");
  EXPECT_EQ(r.ExitCode(), 0);
}

// ---------------------------------------------------------------------------
// The counters' line tests.

TEST_F(ToolsTest, CallLineCounts) {
  const std::string x30(30, 'x');
  const std::string x35(35, 'x');
  struct Case {
    const char* what;
    std::string listing;
    const char* hopsum;
    const char* hopsumw;
  };
  const std::vector<Case> cases = {
      {"one call line", Lines({x30 + "call"}), " 1 \r\n", " 0 \r\n"},
      {"no call lines", Lines({"abc", x30 + "mov"}), " 0 \r\n", " 0 \r\n"},
      {"capitals", Lines({x30 + "CALL", x30 + "Call", x35 + "caLL"}), " 0 \r\n", " 0 \r\n"},
      {"followed by a letter", Lines({x30 + "callf", x35 + "callf 1"}), " 1 \r\n", " 1 \r\n"},
      {"line ends inside the field", Lines({x30 + "cal", x35 + "cal"}), " 0 \r\n", " 0 \r\n"},
      {"wide column only", Lines({x35 + "call"}), " 0 \r\n", " 1 \r\n"},
      {"both columns", Lines({x30 + "call call"}), " 1 \r\n", " 1 \r\n"},
      {"zero byte skipped", Lines({std::string(29, 'x') + '\0' + "xcall"}), " 1 \r\n", " 0 \r\n"},
      {"LF is line content", x30 + "call\n" + x30 + "call\r\n", " 1 \r\n", " 0 \r\n"},
      {"lone CR ends a line", x30 + "call\r" + x30 + "call\r\n", " 2 \r\n", " 0 \r\n"},
      {"1234 call lines", Lines(std::vector<std::string>(1234, x30 + "call")), " 1234 \r\n", " 0 \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = Listing(c.listing);
    RunResult r = RunProgram("hopsum", {path});
    EXPECT_EQ(r.out, c.hopsum);
    EXPECT_EQ(r.ExitCode(), 0);
    r = RunProgram("hopsumw", {path});
    EXPECT_EQ(r.out, c.hopsumw);
    EXPECT_EQ(r.ExitCode(), 0);
  }
}

TEST_F(ToolsTest, ProcedureLineCounts) {
  struct Case {
    const char* what;
    std::string listing;
    const char* out;
  } cases[] = {
      {"marker alone", Lines({";PROC{"}), " 1 \r\n"},
      {"at column 1 and after text", Lines({";PROC{ Main", L("000100 55", "push bp ;PROC{ Sub")}), " 2 \r\n"},
      {"lower case, no brace", Lines({";proc{", ";PROC", "; PROC{", ";Proc{"}), " 0 \r\n"},
      {"twice on a line", Lines({";PROC{ ;PROC{"}), " 1 \r\n"},
      {"no procedure lines", Lines({"abc", "def"}), " 0 \r\n"},
      {"last line without end", Lines({"abc"}) + "x ;PROC{", " 1 \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = RunProgram("entrysum", {Listing(c.listing)});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.ExitCode(), 0);
  }
}

TEST_F(ToolsTest, DistinctTargetCounts) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"letter case", {W("00a0f0"), W("00A0F0")}, " 1 \r\n"},
      {"eight and six digits, one value", {W("0000A000"), W("00A000")}, " 1 \r\n"},
      {"eight digits, first six elsewhere", {W("00A00012"), W("00A000")}, " 2 \r\n"},
      {"seven digits then a space", {W("1234567 "), W("123456")}, " 1 \r\n"},
      {"seven digits end the line", {W("1234567"), W("123456")}, " 2 \r\n"},
      {"three digits end the line", {W("00a"), W("00000A")}, " 1 \r\n"},
      {"eight digits then more", {W("0000020A1"), W("00020A")}, " 1 \r\n"},
      {"no usable target", {W(" 001000"), W("word ptr [bx]"), W("0010 0"), W("")}, " 0 \r\n"},
      {"line ends before the target", {std::string(35, 'x') + "call"}, " 0 \r\n"},
      {"normal layout is no call line", {L("000100 E8", "call   000200")}, " 0 \r\n"},
      {"capitals", {W("001000", "CALL")}, " 0 \r\n"},
      {"callf", {W("001000", "callf")}, " 1 \r\n"},
      {"00FFFF and FFFFFFFF", {W("00FFFF"), W("FFFFFFFF")}, " 1 \r\n"},
      {"008000 and FFFF8000", {W("008000"), W("FFFF8000")}, " 1 \r\n"},
      {"007FFF and FFFF7FFF", {W("007FFF"), W("FFFF7FFF")}, " 2 \r\n"},
      {"00FFFF and 0000FFFF", {W("00FFFF"), W("0000FFFF")}, " 1 \r\n"},
      {"010000 and 000000", {W("010000"), W("000000"), W("0")}, " 2 \r\n"},
      {"80000000 and 7FFFFFFF", {W("80000000"), W("7FFFFFFF"), W("7fffffff")}, " 2 \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A first line that is no call line: the reading starts untested.
    std::vector<std::string> lines = {"; targets"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    RunResult r = RunProgram("destsum", {Listing(Lines(lines))});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.ExitCode(), 0);
  }
}

// Far more distinct targets than a 16-bit count holds: the true count.
TEST_F(ToolsTest, ManyDistinctTargets) {
  std::string listing;
  char target[16];
  for (int i = 0; i < 70000; ++i) {
    std::snprintf(target, sizeof target, "%06X", i * 3);
    listing += W(target) + "\r\n";
    if (i % 2 == 0) listing += W(target) + "\r\n";  // repeats do not count
  }
  RunResult r = RunProgram("destsum", {Listing(listing)});
  EXPECT_EQ(r.out, " 70000 \r\n");
  EXPECT_EQ(r.ExitCode(), 0);
}

// ---------------------------------------------------------------------------
// The trimmer.

TEST_F(ToolsTest, PacklistLines) {
  const std::string filler = L("000100 90", "db 90");
  const auto fillers = [&](int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(L("0001" + std::to_string(10 + i) + " 90", "db 90"));
    return v;
  };
  const auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string nine_head = "000110 90" + std::string("9090909090909090");
  const std::string nine_text = "db 90, 90, 90, 90, 90, 90, 90, 90, 90";
  struct Case {
    const char* what;
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {"cross-reference comment", {"; from XREF 000100, 000200  "}, {";XREF 000100, 000200"}},
      {"XREF right after the ;", {";XREF 000100"}, {";XREF 000100"}},
      {"first XREF counts", {";a XREF b XREF c"}, {";XREF b XREF c"}},
      {"space before the ;", {" ;from XREF 1  "}, {" ;from XREF 1"}},
      {"instruction with XREF", {L("000100 C3", "ret ; XREF   ")}, {L("000100 C3", "ret ; XREF")}},
      {"marker at the start", {";PROC{ Main"}, {";PROC{", ""}},
      {"marker after text", {L("000100 55", "push bp   ;PROC{ Main ")}, {";PROC{", L("000100 55", "push bp")}},
      {"XREF cut before the marker", {";a XREF 12 ;PROC{ zz"}, {";PROC{", ";XREF 12"}},
      {"filler text after the marker", {"x ;PROC{ db 90"}, {";PROC{", "x"}},
      {"filler before the marker", {filler + " ;PROC{ x"}, {";PROC{", filler}},
      {"spaces only", {"     ", ""}, {"", ""}},
      {"tabs and leading spaces stay", {"  a\t \t  "}, {"  a\t \t"}},
      {"lone filler", {filler}, {filler}},
      {"three fillers",
       cat(fillers(3), {"000113 C3   "}),
       {"000110 909090" + std::string(17, ' ') + "db 90, 90, 90", "000113 C3"}},
      {"operand trimmed", {L("000100 90", "db 90   ; pad   ")}, {L("000100 90", "db 90   ; pad")}},
      {"further fillers count only", {filler, "zz db 90 zz"}, {L("000100 9090", "db 90, 90")}},
      {"nine fillers, then a marker line", cat(fillers(9), {";PROC{ x"}), {L(nine_head, nine_text), ";PROC{", ""}},
      {"ten fillers", fillers(10), {L(nine_head, nine_text), L("000119 90", "db 90")}},
      {"line ending a run is not cut",
       cat(fillers(2), {";a XREF b  ", "x ;PROC{ y "}),
       {L("000110 9090", "db 90, 90"), ";a XREF b", ";PROC{", "x"}},
      {"marker line ending a run", cat(fillers(1), {"x ;PROC{ y "}), {L("000110 90", "db 90"), "x ;PROC{ y"}},
      // A filler line shorter than 30 characters: an empty operand part.
      {"short filler", {"000100 db 90"}, {L("000100 db 90")}},
      {"short fillers merged", {"000100 db 90", "000101 db 90"}, {L("000100 db 9090", ", 90")}},
      // A head wider than 30 characters: no padding, nothing lost.
      {"wide head",
       {std::string(29, 'h') + " db 90", filler},
       {std::string(29, 'h') + "90" + "db 90, 90"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = RunProgram("packlist", {Listing(Lines(c.in))});
    EXPECT_EQ(r.out, Lines(c.out));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.ExitCode(), 0);
  }
}

// The last line of the listing inside a run, with the data ending in
// different ways: the merged line is written and the program ends normally.
TEST_F(ToolsTest, PacklistRunAtTheEnd) {
  const std::string filler = L("000100 90", "db 90");
  const std::string merged = L("000100 9090", "db 90, 90") + "\r\n";
  const std::string cases[] = {
      filler + "\r\n" + filler + "\r\n",
      filler + "\r\n" + filler,
      filler + "\r\n" + filler + "\r\n\x1A",
      filler + "\r\n" + filler + "\x1A" + "more\r\n",
  };
  for (const auto& listing : cases) {
    RunResult r = RunProgram("packlist", {Listing(listing)});
    EXPECT_EQ(r.out, merged);
    EXPECT_EQ(r.ExitCode(), 0);
  }
}

// ---------------------------------------------------------------------------
// Standard output that cannot be written.

TEST_F(ToolsTest, WriteErrors) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::string path = Listing(Lines({L("000100 E8", "call    000200"), ";PROC{"}));
  for (const auto& program : kPrograms) {
    // The line names the program as it was run, here or through a link.
    for (const std::string& typed : {program, "my" + program}) {
      SCOPED_TRACE(typed);
      RunResult r = RunProgram(program, {path}, StdoutTo::DevFull, "some/dir/" + typed);
      EXPECT_EQ(r.ExitCode(), 1);
      EXPECT_EQ(r.err.rfind(typed + ": write error: ", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}

// A reader that goes away ends the program through SIGPIPE, quietly, even
// when the signal was ignored by whoever started it.
TEST_F(ToolsTest, ClosedPipeEndsQuietly) {
  std::string listing;
  for (int i = 0; i < 100000; ++i) listing += L("000100 C3", "ret") + "\r\n";
  std::string path = Listing(listing);
  auto saved = std::signal(SIGPIPE, SIG_IGN);  // inherited by the program
  RunResult r = RunProgram("packlist", {path}, StdoutTo::ClosedPipe);
  std::signal(SIGPIPE, saved);
  EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGPIPE) << r.status;
  EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// The failure report's prompt on a terminal.

// A tool that fails on a pseudo-terminal: what the terminal showed, how the
// tool ended and what it left unread of the keys sent to it.
struct PromptRun {
  std::string seen;
  int status = 0;  // wait status of the tool (or of its session leader)
  std::string left;
};

// Runs "hopsum MISSING" with a pseudo-terminal as its standard input,
// output and error. In the foreground it is the terminal's session leader
// and gets `key` once its prompt shows; in the background it runs in a
// process group of its own under a leader that waits for it, and the
// leader's exit code is 2 when the tool was stopped instead of ending.
PromptRun RunFailingOnTerminal(bool background, const std::string& key) {
  PromptRun run;
  int master = -1;
  int slave = -1;
  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = 80;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return run;
  }
  const std::string bin = std::string(SUITE_BIN_DIR) + "/hopsum";
  const std::string missing = (fs::temp_directory_path() / "tools_test.no.such.listing").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    auto exec_tool = [&] {
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::close(master);
      ::close(slave);
      char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>(missing.c_str()), nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    };
    if (!background) exec_tool();
    pid_t tool = ::fork();
    if (tool == 0) {
      ::setpgid(0, 0);
      exec_tool();
    }
    int status = 0;
    ::waitpid(tool, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
      ::kill(tool, SIGKILL);
      ::waitpid(tool, &status, 0);
      ::_exit(2);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork";
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto drain = [&](int ms) {
    pollfd pf{master, POLLIN, 0};
    if (::poll(&pf, 1, ms) <= 0) return;
    char buf[4096];
    ssize_t r = ::read(master, buf, sizeof buf);
    if (r > 0) run.seen.append(buf, static_cast<std::size_t>(r));
  };
  if (!background) {
    while (run.seen.find("Hit any key to return to system") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      drain(50);
    }
    if (::write(master, key.data(), key.size()) != static_cast<ssize_t>(key.size())) ADD_FAILURE() << "key";
  }
  while (::waitpid(pid, &run.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &run.status, 0);
      ADD_FAILURE() << "the tool did not end";
      break;
    }
    drain(10);
  }
  drain(10);
  // What the tool left unread: readable at once in character mode.
  termios raw{};
  ::tcgetattr(slave, &raw);
  raw.c_lflag &= static_cast<tcflag_t>(~ICANON);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(slave, TCSANOW, &raw);
  char buf[64];
  ssize_t r = ::read(slave, buf, sizeof buf);
  if (r > 0) run.left.assign(buf, static_cast<std::size_t>(r));
  ::close(master);
  ::close(slave);
  return run;
}

// The key that answers the prompt is the whole key, however many bytes
// the terminal sends for it; a tool in the background, which cannot be
// given a key, reports and ends instead of stopping to wait for one.
TEST(FailurePrompt, WholeKeyAndNoWaitInTheBackground) {
  const std::string report = "File not found in module HOPSUM   at address ";
  struct Case {
    const char* what;
    bool background;
    std::string key;
  } cases[] = {
      {"a plain key", false, "x"},
      {"an arrow key", false, "\x1b[A"},
      {"a function key", false, "\x1b[15~"},
      {"Ctrl+C", false, "\x03"},
      {"Ctrl+Z", false, "\x1a"},
      {"in the background", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PromptRun run = RunFailingOnTerminal(c.background, c.key);
    EXPECT_NE(run.seen.find(report), std::string::npos) << run.seen;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
    EXPECT_EQ(run.left, "");
    if (c.background) {
      EXPECT_EQ(run.seen.find("Hit any key"), std::string::npos) << run.seen;
    }
  }
}

}  // namespace
