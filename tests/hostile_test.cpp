// Hostile and unusual input against all seven programs: binary files, huge
// lines, zero bytes, devices, directories, odd names, unreadable files,
// pipes and FIFOs, listings changed under a running viewer, and listings
// larger than 4 GiB.
//
// Each case runs the real executables. The batch tools get the listing's
// name on the command line; the viewers run scripted (standard output is
// not a terminal), so they take keys from standard input and write the
// 25-row screen at the end, followed by the failure report after a
// failure. Whatever the input, a program must end, by itself, with exit
// code 0 or 1 (never a signal), write nothing to standard error, and write
// a failure report exactly when it ends with 1.
//
// A listing changed while a viewer shows it is driven step by step: the
// viewer's key input is a pipe that the test writes one key at a time, and
// before each change of the file the test waits until the viewer has used
// up every key sent and is blocked reading the next one, so the change
// falls deterministically between two keys.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kTools = {"hopsum", "hopsumw", "entrysum", "destsum", "packlist"};
const std::vector<std::string> kViewers = {"twinpage", "solopage"};

std::vector<std::string> AllPrograms() {
  std::vector<std::string> all = kTools;
  all.insert(all.end(), kViewers.begin(), kViewers.end());
  return all;
}

bool IsViewer(const std::string& program) { return program == "twinpage" || program == "solopage"; }

std::string Bin(const std::string& program) { return std::string(SUITE_BIN_DIR) + "/" + program; }

// The programs' executables: copies made from Bin() into another
// directory run from there.
fs::path ProgramIn(const std::optional<fs::path>& dir, const std::string& program) {
  return dir ? *dir / program : fs::path(Bin(program));
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ---------------------------------------------------------------- keys

std::string Ext(unsigned char scan) { return std::string{'\0', static_cast<char>(scan)}; }

const std::string kUp = Ext(0x48);
const std::string kPgUp = Ext(0x49);
const std::string kRight = Ext(0x4D);
const std::string kDown = Ext(0x50);
const std::string kPgDn = Ext(0x51);
const std::string kShiftF2 = Ext(0x55);
const std::string kAltF2 = Ext(0x69);
const std::string kF3 = Ext(0x3D);
const std::string kF6 = Ext(0x40);
const std::string kCtrlHome = Ext(0x77);
const std::string kCtrlF = "\x06";
const std::string kCtrlG = "\x07";
const std::string kCtrlS = "\x13";
const std::string kEnter = "\r";

std::string Rep(const std::string& key, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += key;
  return s;
}

// Every command of the viewers once, in an order that moves all over the
// listing; used where only "ends soundly" is judged.
const std::string kTour = kPgDn + kDown + kUp + kPgUp + kShiftF2 + kAltF2 + kRight + kCtrlF + "zz" + kEnter +
                          kF3 + kCtrlG + "000100" + kEnter + "1" + "0" + kCtrlS + kF6 + kPgDn + kF6 +
                          kCtrlHome + kPgUp;

// ---------------------------------------------------------------- listings

// An instruction line: address, a space, the bytes, spaces up to column
// 30, the instruction text from column 31.
std::string Ins(const std::string& addr, const std::string& text) {
  std::string s = addr + " 90";
  s.resize(30, ' ');
  return s + text;
}

std::string Hex6(unsigned v) {
  char text[8];
  std::snprintf(text, sizeof text, "%06X", v);
  return text;
}

// n numbered lines of equal length: "nop ; <tag> <number>".
std::vector<std::string> Numbered(int n, const std::string& tag = "line") {
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) {
    char num[16];
    std::snprintf(num, sizeof num, "%02d", i);
    lines.push_back(Ins(Hex6(0x1000 + 16u * static_cast<unsigned>(i)), "nop ; " + tag + " " + num));
  }
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Pseudo-random bytes (a fixed sequence), never the byte `avoid` when one
// is given.
std::string Noise(std::size_t n, int avoid = -1) {
  std::string s(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : s) {
    do {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x >> 56);
    } while (avoid >= 0 && static_cast<unsigned char>(c) == avoid);
  }
  return s;
}

// ---------------------------------------------------------------- running

struct Result {
  bool ended = false;  // ended by itself, not killed by the hang guard
  int exit_code = -1;  // 128 + signal when a signal ended it
  std::string out;
  std::string err;

  // The 25 screen rows (right-trimmed) when the output starts with them.
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    std::size_t pos = 0;
    for (int i = 0; i < 25; ++i) {
      std::size_t nl = out.find('\n', pos);
      if (nl == std::string::npos) return {};
      std::string row = out.substr(pos, nl - pos);
      while (!row.empty() && row.back() == ' ') row.pop_back();
      rows.push_back(row);
      pos = nl + 1;
    }
    return rows;
  }
  std::string Row(int r) const {
    auto rows = Rows();
    return rows.empty() ? "<no screen>" : rows.at(static_cast<std::size_t>(r - 1));
  }
  // What follows the screen: the failure report, if any.
  std::string AfterScreen() const {
    std::size_t pos = 0;
    for (int i = 0; i < 25; ++i) {
      pos = out.find('\n', pos);
      if (pos == std::string::npos) return out;
      ++pos;
    }
    return out.substr(pos);
  }
};

// The failure report with its code location masked.
std::string Masked(const std::string& text) {
  return std::regex_replace(text, std::regex("at address [0-9A-F]{4}:[0-9A-F]{4}"), "at address XXXX:XXXX");
}

std::string Report(const std::string& message, const std::string& program) {
  std::string module = Upper(program);
  module.resize(8, ' ');
  return "\r\n" + message + " in module " + module + " at address XXXX:XXXX\r\n";
}

// How a program is started.
struct Launch {
  std::vector<std::string> args{};
  std::string keys{};                  // standard input, when no stdin_path
  std::optional<fs::path> stdin_path{};
  int fd3 = -1;                        // handed to the program as its fd 3
  std::optional<uid_t> uid{};          // run as this user (root only)
  std::optional<fs::path> cwd{};       // run in this directory
  std::optional<fs::path> bin_dir{};   // run the copy in this directory
  std::chrono::seconds limit = 300s; // the hang guard
};

// A temporary file that the child writes and the parent reads back.
int TempFile() {
  std::string name = (fs::temp_directory_path() / "hostile_out_XXXXXX").string();
  int fd = mkstemp(name.data());
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

std::string Slurp(int fd) {
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t r;
  while ((r = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(r));
  return s;
}

// Exit codes of a child that never became the program (the programs
// themselves end with 0 or 1).
constexpr int kNoUser = 121;   // could not switch to Launch::uid
constexpr int kNoChdir = 122;  // could not enter Launch::cwd
constexpr int kNoExec = 127;   // could not start the executable

// Starts a program with the given stdin fd; stdout and stderr go to
// temporary files. Returns the pid, or -1.
pid_t Spawn(const std::string& program, const Launch& l, int in_fd, int out_fd, int err_fd) {
  std::vector<std::string> argv_text{ProgramIn(l.bin_dir, program).string()};
  argv_text.insert(argv_text.end(), l.args.begin(), l.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here.
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  if (l.fd3 == 3) {
    fcntl(3, F_SETFD, 0);
  } else if (l.fd3 >= 0) {
    dup2(l.fd3, 3);
  }
  if (l.cwd && chdir(l.cwd->c_str()) != 0) _exit(kNoChdir);
  if (l.uid) {
    if (setgroups(0, nullptr) != 0 || setgid(*l.uid) != 0 || setuid(*l.uid) != 0) _exit(kNoUser);
  }
  execv(argv[0], argv.data());
  _exit(kNoExec);
}

// Waits for the child, killing it when the hang guard runs out.
void Reap(pid_t pid, std::chrono::seconds limit, Result& r) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.ended = false;
      return;
    }
    std::this_thread::sleep_for(2ms);
  }
  r.ended = true;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.exit_code = 128 + WTERMSIG(status);
}

Result RunProgram(const std::string& program, const Launch& l) {
  Result r;
  int out_fd = TempFile(), err_fd = TempFile();
  int in_fd = -1, feed_fd = -1;
  if (l.stdin_path) {
    in_fd = open(l.stdin_path->c_str(), O_RDONLY | O_CLOEXEC);
  } else {
    int p[2];
    if (pipe2(p, O_CLOEXEC) == 0) {
      in_fd = p[0];
      feed_fd = p[1];
    }
  }
  if (out_fd < 0 || err_fd < 0 || in_fd < 0) {
    ADD_FAILURE() << "cannot set up the run";
    return r;
  }
  pid_t pid = Spawn(program, l, in_fd, out_fd, err_fd);
  close(in_fd);
  std::thread feeder;
  if (feed_fd >= 0) {
    // Keys are written from a thread: a viewer that stops reading them
    // must not block the test.
    feeder = std::thread([feed_fd, keys = l.keys] {
      std::string_view rest = keys;
      while (!rest.empty()) {
        ssize_t w = write(feed_fd, rest.data(), rest.size());
        if (w <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(w));
      }
      close(feed_fd);
    });
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
  } else {
    Reap(pid, l.limit, r);
  }
  if (feeder.joinable()) feeder.join();
  r.out = Slurp(out_fd);
  r.err = Slurp(err_fd);
  close(out_fd);
  close(err_fd);
  return r;
}

// The judgement every run must pass, whatever its input: it ended by
// itself, with 0 or 1, nothing on standard error, and a failure report
// exactly after exit code 1. A viewer's output starts with its screen,
// unless an open failure came before anything was drawn.
void ExpectSoundEnd(const std::string& program, const Result& r, const std::string& what) {
  SCOPED_TRACE(program + " on " + what);
  ASSERT_TRUE(r.ended) << "did not end; killed by the hang guard";
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << "exit code " << r.exit_code;
  EXPECT_EQ(r.err, "") << "standard error";
  static const std::regex report(
      "\r\n[A-Za-z/ ]+ in module [A-Z ]{8} at address [0-9A-F]{4}:[0-9A-F]{4}\r\n$");
  const std::string tail = r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
  const bool has_report = std::regex_search(tail, report);
  EXPECT_EQ(has_report, r.exit_code == 1) << "report and exit code disagree";
  if (IsViewer(program) && r.exit_code == 0) {
    EXPECT_EQ(r.Rows().size(), 25u);
  }
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    std::string tmpl = (fs::temp_directory_path() / "hostile_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path Put(const std::string& name, std::string_view bytes) {
    fs::path p = dir_ / name;
    WriteFile(p, bytes);
    return p;
  }
  fs::path dir_;
};

// ---------------------------------------------------------------- contents

// Odd contents: every program ends soundly, and where the outcome is fixed
// by the line rules it is checked exactly.
TEST_F(HostileTest, OddContents) {
  struct Case {
    std::string what;
    std::string bytes;
    // Expected tool outputs, report masked; empty: judged only as sound.
    std::string counts;    // hopsum, hopsumw, entrysum, destsum
    std::string packlist;
  };
  const std::string eof = "Input past end of file";
  std::vector<Case> cases = {
      // Zero bytes are skipped inside a line: one empty line, read once.
      {"a megabyte of zero bytes", std::string(1 << 20, '\0'), " 0 \r\n", "\r\n"},
      // Random bytes without 0x1A: lines of any bytes, nothing stops them.
      {"random bytes without 0x1A", Noise(1 << 20, 0x1A), "", ""},
      // Random bytes: the first 0x1A stops the data; where it is decides.
      {"random bytes", Noise(1 << 20), "", ""},
      {"only 0x1A bytes", std::string(4096, '\x1A'), "fail", "fail"},
      {"only CRs", std::string(4096, '\r'), " 0 \r\n", ""},
      {"only LFs", std::string(4096, '\n'), " 0 \r\n", ""},
      {"LF CR pairs", Rep("\n\r", 4096), " 0 \r\n", ""},
  };
  fs::path exe = dir_ / "an-executable";
  fs::copy_file(Bin("hopsum"), exe);
  cases.push_back({"an executable", ReadFile(exe), "", ""});

  for (const auto& c : cases) {
    fs::path p = Put("odd.lst", c.bytes);
    for (const auto& program : AllPrograms()) {
      Result r = RunProgram(program, {.args = {p.string()}, .keys = IsViewer(program) ? kTour : ""});
      ExpectSoundEnd(program, r, c.what);
      if (IsViewer(program)) continue;
      SCOPED_TRACE(program + " on " + c.what);
      const std::string& want = program == "packlist" ? c.packlist : c.counts;
      if (want == "fail") {
        EXPECT_EQ(Masked(r.out), Report(eof, program));
      } else if (!want.empty()) {
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.exit_code, 0);
      }
    }
  }
}

// A viewer on a listing of zero bytes only shows one empty line wherever
// it goes; no command fails.
TEST_F(HostileTest, ViewersOnZeroBytes) {
  fs::path p = Put("zeros.lst", std::string(1 << 20, '\0'));
  for (const auto& program : kViewers) {
    Result r = RunProgram(program, {.args = {p.string()}, .keys = kTour});
    ExpectSoundEnd(program, r, "zero bytes");
    EXPECT_EQ(r.exit_code, 0) << program;
    EXPECT_EQ(r.Row(1), "") << program;
    EXPECT_EQ(r.AfterScreen(), "") << program;
  }
}

// One line of 100 MB without any line end: read whole by every program,
// counted by HOPSUM, passed through by PACKLIST, shown and scrolled by
// the viewers, and found again after the page has left it.
TEST_F(HostileTest, OneHugeLine) {
  std::string line = Ins("000100", "call 000200 ");
  line.resize(100'000'000, 'a');
  fs::path p = Put("huge.lst", line);
  const std::vector<std::pair<std::string, std::string>> counts = {
      {"hopsum", " 1 \r\n"}, {"hopsumw", " 0 \r\n"}, {"entrysum", " 0 \r\n"}, {"destsum", " 0 \r\n"}};
  for (const auto& [program, want] : counts) {
    Result r = RunProgram(program, {.args = {p.string()}});
    ExpectSoundEnd(program, r, "one huge line");
    EXPECT_EQ(r.out, want) << program;
  }
  Result packed = RunProgram("packlist", {.args = {p.string()}});
  ExpectSoundEnd("packlist", packed, "one huge line");
  EXPECT_EQ(packed.out.size(), line.size() + 2);
  EXPECT_TRUE(packed.out == line + "\r\n") << "packlist changed the line";

  // The page: 80 characters from HScroll, the call mark at column 50.
  auto shown_from = [&line](std::size_t hscroll) {
    std::string row = line.substr(hscroll - 1, 80);
    return row.replace(49, 4, ";(1)");
  };
  const std::string shown = shown_from(1);
  for (const auto& program : kViewers) {
    struct Step {
      std::string keys;
      std::string row1;
    };
    const std::vector<Step> steps = {
        // PgDn reads the one line: the top is at the end, nothing shown.
        {kPgDn, ""},
        // Up from the end scans the whole line backwards to offset 0.
        {kPgDn + kUp, shown},
        {kRight + kRight, shown_from(3)},
    };
    for (const auto& s : steps) {
      Result r = RunProgram(program, {.args = {p.string()}, .keys = s.keys});
      ExpectSoundEnd(program, r, "one huge line");
      EXPECT_EQ(r.Row(1), s.row1) << program << " after " << s.keys.size() << " key bytes";
    }
  }
}

// ---------------------------------------------------------------- names and kinds of file

// The refusals at opening: nothing is drawn, only the report, exit 1.
TEST_F(HostileTest, RefusedAtOpening) {
  fs::create_directory(dir_ / "a-directory");
  Put("bad\x01name.lst", Join(Numbered(3)));
  Put("plain.lst", Join(Numbered(3)));
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a directory", {(dir_ / "a-directory").string()}, "Path/File access error"},
      {"the root directory", {"/"}, "Path/File access error"},
      {"a control character (it exists)", {(dir_ / "bad\x01name.lst").string()}, "Bad file name"},
      {"a tab", {(dir_ / "x\ty").string()}, "Bad file name"},
      {"an escape", {(dir_ / "x\x1by").string()}, "Bad file name"},
      {"a DEL", {(dir_ / "x\x7fy").string()}, "Bad file name"},
      {"blanks only", {"   ", " "}, "Bad file name or number"},
      {"a file used as a directory", {(dir_ / "plain.lst" / "x").string()}, "Path not found"},
  };
  for (const auto& c : cases) {
    for (const auto& program : AllPrograms()) {
      Result r = RunProgram(program, {.args = c.args, .keys = "\x1b"});
      ExpectSoundEnd(program, r, c.what);
      EXPECT_EQ(Masked(r.out), Report(c.message, program)) << program << " on " << c.what;
    }
  }
}

// A name with spaces (in one argument, or split over several: the tail
// joins them with single spaces), and a name behind leading blanks, which
// the tail skips: "   lead.lst" opens lead.lst; the file that really has
// the blanks in its name is reached as "./   lead.lst". The viewers open
// the name again on every Up, so it must survive that too.
TEST_F(HostileTest, NamesWithBlanks) {
  auto listing = [](int calls, const std::string& tag) {
    std::vector<std::string> lines;
    for (int i = 0; i < calls; ++i) lines.push_back(Ins(Hex6(0x100 + 3u * i), "call 000100"));
    lines.push_back(Ins("000200", "nop ; " + tag));
    return Join(lines);
  };
  Put("sp ace.lst", listing(1, "spaced"));
  Put("lead.lst", listing(2, "plain"));
  Put("   lead.lst", listing(3, "blanked"));
  struct Case {
    std::vector<std::string> args;
    int calls;
    std::string tag;
  };
  const std::vector<Case> cases = {
      {{"sp ace.lst"}, 1, "spaced"},
      {{"sp", "ace.lst"}, 1, "spaced"},
      {{"   lead.lst"}, 2, "plain"},
      {{"", "lead.lst"}, 2, "plain"},
      {{"./   lead.lst"}, 3, "blanked"},
  };
  for (const auto& c : cases) {
    std::string what = "name '" + c.args.back() + "'";
    // The programs run in the test directory, so the names are relative.
    Launch l{.args = c.args, .cwd = dir_};
    Result r = RunProgram("hopsum", l);
    ExpectSoundEnd("hopsum", r, what);
    EXPECT_EQ(r.out, std::string(" ").append(std::to_string(c.calls)).append(" \r\n")) << what;
    for (const auto& program : kViewers) {
      l.keys = Rep(kDown, c.calls) + kDown + kUp;  // the last Up reopens by name
      Result v = RunProgram(program, l);
      ExpectSoundEnd(program, v, what);
      EXPECT_EQ(v.exit_code, 0) << program << " " << what;
      EXPECT_EQ(v.Row(1), Ins("000200", "nop ; " + c.tag)) << program << " " << what;
    }
  }
}

// A directory that every user may enter, holding copies of the seven
// executables that every user may run; removed at the end of its scope.
// Made under the temporary directory, or else under the system's shared
// one when the temporary directory is private; empty() when neither
// works.
class SharedDir {
 public:
  SharedDir() {
    std::vector<fs::path> bases = {fs::temp_directory_path()};
    if (bases[0] != "/tmp") bases.emplace_back("/tmp");
    for (const fs::path& base : bases) {
      std::string tmpl = (base / "hostile_shared_XXXXXX").string();
      if (mkdtemp(tmpl.data()) == nullptr) continue;
      path_ = tmpl;
      std::error_code ec;
      fs::permissions(path_, fs::perms(0755), ec);
      for (const auto& program : AllPrograms()) {
        if (ec) break;
        fs::copy_file(Bin(program), path_ / program, ec);
        if (!ec) fs::permissions(path_ / program, fs::perms(0755), ec);
      }
      if (!ec && Reachable(path_)) return;
      fs::remove_all(path_, ec);
      path_.clear();
    }
  }
  ~SharedDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  SharedDir(const SharedDir&) = delete;
  SharedDir& operator=(const SharedDir&) = delete;

  bool empty() const { return path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  // Every directory from the root down to `dir` may be entered by others.
  static bool Reachable(const fs::path& dir) {
    for (fs::path p = fs::absolute(dir); ; p = p.parent_path()) {
      struct stat st {};
      if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
      if (p == p.root_path() || p.parent_path() == p) return true;
    }
  }
  fs::path path_;
};

bool NotStarted(const Result& r) {
  return r.exit_code == kNoUser || r.exit_code == kNoChdir || r.exit_code == kNoExec;
}

// A file the user may not read: "Path/File access error". Root reads any
// file, so as root the programs run as the user nobody (uid 65534). That
// user need not be able to enter the build tree (a clone in a directory
// only its owner may enter), so there they run from copies in a directory
// every user may enter, which also holds the listings. A readable listing
// there shows first that each program starts and reads as that user.
TEST_F(HostileTest, UnreadableFile) {
  const std::string text = Join(Numbered(3));
  std::optional<SharedDir> shared;
  Launch as{.keys = "\x1b"};
  fs::path here = dir_;
  if (geteuid() == 0) {
    shared.emplace();
    if (shared->empty()) GTEST_SKIP() << "no directory that the user nobody may enter for the programs";
    here = shared->path();
    as.uid = 65534;
    as.cwd = here;
    as.bin_dir = here;
    fs::path open = here / "open.lst";
    WriteFile(open, text);
    fs::permissions(open, fs::perms(0644));
    for (const auto& program : AllPrograms()) {
      Launch l = as;
      l.args = {open.string()};
      Result r = RunProgram(program, l);
      if (NotStarted(r)) {
        GTEST_SKIP() << program << " cannot run as the user nobody from " << here << " (exit code "
                     << r.exit_code << ")";
      }
      ExpectSoundEnd(program, r, "a readable file, as the user nobody");
      EXPECT_EQ(r.exit_code, 0) << program << " as the user nobody";
    }
  }
  fs::path p = here / "locked.lst";
  WriteFile(p, text);
  chmod(p.c_str(), 0);
  if (geteuid() != 0 && access(p.c_str(), R_OK) == 0) GTEST_SKIP() << "the file stays readable to this user";
  for (const auto& program : AllPrograms()) {
    Launch l = as;
    l.args = {p.string()};
    Result r = RunProgram(program, l);
    ExpectSoundEnd(program, r, "an unreadable file");
    EXPECT_EQ(Masked(r.out), Report("Path/File access error", program)) << program;
  }
}

// A stream feeds the batch tools exactly like a regular file of the same
// bytes: the end test looks ahead on it. The bytes arrive in small pieces
// so that the look-ahead must wait for more.
TEST_F(HostileTest, ToolsReadStreamsLikeFiles) {
  const std::string demo = ReadFile(fs::path(SUITE_SOURCE_DIR) / "examples" / "demo.lst");
  const std::string call = Join({Ins("000100", "call 000200")});
  const std::vector<std::pair<std::string, std::string>> contents = {
      {"the demo listing", demo},
      {"an empty listing", ""},
      {"a single byte", "x"},
      {"one byte after the last line end", call + "x"},
      {"two bytes after the last line end", call + "xy"},
      {"0x1A at the end", call + "\x1A"},
      {"0x1A inside", call + "\x1A" + call},
      {"a line of zero bytes", call + std::string(70000, '\0') + call},
  };
  for (const auto& [what, bytes] : contents) {
    fs::path file = Put("s.lst", bytes);
    for (const auto& program : kTools) {
      SCOPED_TRACE(program + " on " + what);
      Result want = RunProgram(program, {.args = {file.string()}});
      ExpectSoundEnd(program, want, what);
      for (std::size_t piece : {std::size_t{1}, std::size_t{4099}}) {
        // An anonymous pipe as /dev/fd/3, written piece by piece.
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        std::thread writer([fd = p[1], &bytes = bytes, piece] {
          for (std::size_t at = 0; at < bytes.size(); at += piece) {
            std::size_t n = std::min(piece, bytes.size() - at);
            if (write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n)) break;
          }
          close(fd);
        });
        Result got = RunProgram(program, {.args = {"/dev/fd/3"}, .fd3 = p[0]});
        close(p[0]);
        writer.join();
        EXPECT_EQ(got.exit_code, want.exit_code) << "pipe, pieces of " << piece;
        EXPECT_EQ(got.out, want.out) << "pipe, pieces of " << piece;
      }
      // A named pipe.
      fs::path fifo = dir_ / "fifo";
      fs::remove(fifo);
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      std::thread writer([&fifo, &bytes = bytes] {
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        if (write(fd, bytes.data(), bytes.size()) < 0) {
        }
        close(fd);
      });
      Result got = RunProgram(program, {.args = {fifo.string()}});
      writer.join();
      EXPECT_EQ(got.exit_code, want.exit_code) << "fifo";
      EXPECT_EQ(got.out, want.out) << "fifo";
      // Standard input as the listing.
      Result in = RunProgram(program, {.args = {"/dev/stdin"}, .stdin_path = file});
      EXPECT_EQ(in.out, want.out) << "/dev/stdin from the file";
    }
  }
}

// The viewers must seek, so they refuse anything but a regular file at
// once, with nothing drawn: a pipe, a FIFO (even one that nobody writes
// to: opening it must not wait for a writer), a character device.
TEST_F(HostileTest, ViewersRefuseStreams) {
  fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& program : kViewers) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const std::string some = Join(Numbered(3));
    ASSERT_EQ(write(p[1], some.data(), some.size()), static_cast<ssize_t>(some.size()));
    close(p[1]);
    struct Case {
      std::string what;
      Launch launch;
    };
    std::vector<Case> cases = {
        {"a pipe", {.args = {"/dev/fd/3"}, .keys = kDown, .fd3 = p[0]}},
        {"/dev/null", {.args = {"/dev/null"}, .keys = kDown}},
        {"/dev/zero", {.args = {"/dev/zero"}, .keys = kDown}},
        {"a FIFO without a writer", {.args = {fifo.string()}, .keys = kDown, .limit = 10s}},
    };
    for (auto& c : cases) {
      Result r = RunProgram(program, c.launch);
      ExpectSoundEnd(program, r, c.what);
      EXPECT_EQ(Masked(r.out), Report("Path/File access error", program)) << program << " on " << c.what;
    }
    close(p[0]);
  }
}

// ---------------------------------------------------------------- a listing changed under a viewer

// A viewer whose keys the test sends one step at a time.
class Session {
 public:
  Session(const std::string& program, const fs::path& listing) : program_(program) {
    out_fd_ = TempFile();
    err_fd_ = TempFile();
    int p[2];
    if (out_fd_ < 0 || err_fd_ < 0 || pipe2(p, O_CLOEXEC) != 0) return;
    keys_fd_ = p[1];
    pid_ = Spawn(program, {.args = {listing.string()}}, p[0], out_fd_, err_fd_);
    close(p[0]);
  }
  ~Session() {
    if (keys_fd_ >= 0) close(keys_fd_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  // True once the viewer has used up every key sent and waits in a read
  // of its key input; false when it ended or stayed busy (hang guard).
  bool WaitForKeyRead() {
    static const std::string kReadOnStdin = std::to_string(SYS_read) + " 0x0 ";
    const std::string syscall_file = "/proc/" + std::to_string(pid_) + "/syscall";
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      int pending = -1;
      ioctl(keys_fd_, FIONREAD, &pending);
      std::string call = ReadFile(syscall_file);
      // "<number of read> 0x0 ...": the read system call on file
      // descriptor 0 (the number differs between architectures).
      if (pending == 0 && call.rfind(kReadOnStdin, 0) == 0) {
        // The listing layer trusts an unchanged name for a moment after
        // each check; let that moment pass so a change is seen.
        std::this_thread::sleep_for(5ms);
        return true;
      }
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  void Send(const std::string& keys) {
    if (write(keys_fd_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
      ADD_FAILURE() << "keys not sent";
    }
  }

  // Ends the key input and collects the outcome.
  Result Finish() {
    close(keys_fd_);
    keys_fd_ = -1;
    Result r;
    if (!reaped_) {
      Reap(pid_, 120s, r);
      reaped_ = true;
    } else {
      r.ended = true;
      r.exit_code = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    r.out = Slurp(out_fd_);
    r.err = Slurp(err_fd_);
    return r;
  }

  static bool Possible() { return fs::exists("/proc/self/syscall"); }

 private:
  std::string program_;
  pid_t pid_ = -1;
  int keys_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

// Each step: keys sent, then (once the viewer waits again) a change of
// the file. The outcome is judged after the last keys.
TEST_F(HostileTest, ListingChangedWhileShown) {
  if (!Session::Possible()) GTEST_SKIP() << "no /proc/PID/syscall to see the viewer wait";
  const std::vector<std::string> old_lines = Numbered(60, "old");
  const std::vector<std::string> new_lines = Numbered(60, "new");  // same line lengths
  const std::string old_text = Join(old_lines);
  auto line_start = [&](int i) { return static_cast<std::uintmax_t>(i) * (old_lines[0].size() + 2); };

  struct Change {
    std::string what;
    std::string before;  // keys before the change
    std::function<void(const fs::path&)> change;
    std::string after;   // keys after it
    int exit_code;
    std::string row1;    // of the final screen ("-" to skip)
    std::string report;  // message after the screen, or ""
  };
  const std::vector<Change> cases = {
      // Deleted: the open file still reads forward, but the next LineUp
      // opens the name again and fails.
      {"deleted, then Down", kPgDn, [](const fs::path& p) { fs::remove(p); }, kDown, 0, old_lines[26], ""},
      {"deleted, then Up", kPgDn, [](const fs::path& p) { fs::remove(p); }, kUp, 1, old_lines[25],
       "File not found"},
      {"deleted, then PgUp", kPgDn, [](const fs::path& p) { fs::remove(p); }, kPgUp, 1, old_lines[25],
       "File not found"},
      {"deleted, then Alt+F2", kPgDn, [](const fs::path& p) { fs::remove(p); }, kAltF2, 1, old_lines[25],
       "File not found"},
      {"directory put in its place", kPgDn,
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       kUp, 1, old_lines[25], "Path/File access error"},
      // Replaced by another file (rename over it), or rewritten in place:
      // the next LineUp reads the new bytes.
      {"replaced by rename", kPgDn,
       [&](const fs::path& p) {
         fs::path tmp = p.string() + ".new";
         WriteFile(tmp, Join(new_lines));
         fs::rename(tmp, p);
       },
       kUp, 0, new_lines[24], ""},
      // (The new bytes differ in size: a rewrite of the same size within
      // one tick of the file system's clock leaves no trace in the file's
      // status, so no reopen can tell it from the old file.)
      {"rewritten in place", kPgDn,
       [&](const fs::path& p) { WriteFile(p, Join(new_lines) + Join({"x"})); }, kUp, 0, new_lines[24], ""},
      // Cut short below the top of the page: Up lands at the new end (no
      // line there), the next Up on the new last line.
      {"truncated below the top", kPgDn + kPgDn,
       [&](const fs::path& p) { fs::resize_file(p, line_start(10)); }, kUp + kUp, 0, old_lines[9], ""},
      {"truncated to nothing", kPgDn, [](const fs::path& p) { fs::resize_file(p, 0); }, kUp + kPgDn + kDown,
       0, "", ""},
      {"truncated inside the top line", kPgDn,
       [&](const fs::path& p) { fs::resize_file(p, line_start(25) + 10); }, kUp, 0, old_lines[24], ""},
      {"grown", kPgDn,
       [&](const fs::path& p) { WriteFile(p, old_text + Join(Numbered(60, "more"))); }, kUp + Rep(kPgDn, 3),
       0, Numbered(60, "more")[39], ""},
  };
  for (const auto& program : kViewers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(program + ": " + c.what);
      fs::path p = Put("live.lst", old_text);
      Session s(program, p);
      ASSERT_TRUE(s.WaitForKeyRead()) << "the first page";
      s.Send(c.before);
      ASSERT_TRUE(s.WaitForKeyRead()) << "after the keys before the change";
      c.change(p);
      s.Send(c.after);
      Result r = s.Finish();
      ExpectSoundEnd(program, r, c.what);
      EXPECT_EQ(r.exit_code, c.exit_code);
      ASSERT_EQ(r.Rows().size(), 25u) << "the screen comes first";
      if (c.row1 != "-") {
        EXPECT_EQ(r.Row(1), c.row1);
      }
      EXPECT_EQ(Masked(r.AfterScreen()), c.report.empty() ? "" : Report(c.report, program));
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  }
}

// A listing larger than the read buffer cut short while the page is far
// into it: forward reads find the end (the page at the end, or "Input past
// end of file" when a read finds nothing), never wait or loop.
TEST_F(HostileTest, LargeListingCutShortWhileShown) {
  if (!Session::Possible()) GTEST_SKIP() << "no /proc/PID/syscall to see the viewer wait";
  std::vector<std::string> lines = Numbered(100, "x");
  std::string text;
  for (int k = 0; k < 400; ++k) text += Join(lines);  // about 2.4 MB
  text += Join({Ins("00FFFF", "nop ; far")}) + text;
  for (const auto& program : kViewers) {
    for (const std::string& after : {Rep(kPgDn, 3), Rep(kDown, 30), kF3 + kPgDn, kUp, kPgUp}) {
      SCOPED_TRACE(program);
      fs::path p = Put("big.lst", text);
      Session s(program, p);
      ASSERT_TRUE(s.WaitForKeyRead());
      s.Send(kCtrlF + "far" + kEnter);
      ASSERT_TRUE(s.WaitForKeyRead());
      fs::resize_file(p, 100000);
      s.Send(after);
      Result r = s.Finish();
      ExpectSoundEnd(program, r, "a listing cut short");
      if (r.exit_code == 1) {
        EXPECT_EQ(Masked(r.AfterScreen()), Report("Input past end of file", program));
      }
    }
  }
}

// ---------------------------------------------------------------- the terminal after a failure

// In a terminal, a failure of the reopen (the listing deleted) restores
// the terminal before the report is written, waits for one key ("Hit any
// key"), and leaves the terminal settings as they were.
TEST_F(HostileTest, TerminalRestoredAfterFailure) {
  // The terminal is updated cell by cell, so each page is told by a word
  // whose every letter differs from the word on the other page.
  std::vector<std::string> lines = Numbered(25, "qwerty");
  for (const auto& l : Numbered(35, "zxcvbn")) lines.push_back(l);
  fs::path p = Put("term.lst", Join(lines));
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = 80;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) GTEST_SKIP() << "no pseudo-terminal";
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(master);
    close(slave);
    setenv("TERM", "xterm", 1);
    std::string bin = Bin("twinpage");
    std::string arg = p.string();
    char* argv[] = {bin.data(), arg.data(), nullptr};
    execv(argv[0], argv);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::string seen;
  // Takes what the terminal shows within `ms` milliseconds.
  auto drain = [&](int ms) {
    pollfd pf{master, POLLIN, 0};
    if (poll(&pf, 1, ms) <= 0) return false;
    char buf[4096];
    ssize_t r = read(master, buf, sizeof buf);
    if (r <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(r));
    return true;
  };
  // Reads the terminal's output until `text` shows (or the guard ends).
  auto wait_for = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) drain(100);
    return seen.find(text) != std::string::npos;
  };
  auto key = [&](const std::string& k) { ASSERT_EQ(write(master, k.data(), k.size()), static_cast<ssize_t>(k.size())); };
  EXPECT_TRUE(wait_for("qwerty")) << "first page";
  key("\x1b[6~");  // PgDn
  EXPECT_TRUE(wait_for("zxcvbn")) << "second page";
  std::this_thread::sleep_for(5ms);
  fs::remove(p);
  key("\x1bOA");  // Up (keypad mode): the reopen fails
  EXPECT_TRUE(wait_for("Hit any key to return to system"));
  const std::size_t report = seen.find("File not found in module TWINPAGE at address ");
  ASSERT_NE(report, std::string::npos) << "no report";
  // The full screen was left (xterm's rmcup) before the report.
  const std::size_t left = seen.rfind("\x1b[?1049l");
  if (left != std::string::npos) {
    EXPECT_LT(left, report);
  }
  key("x");
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    drain(10);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "exit status " << status;
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  close(master);
  close(slave);
}

// ---------------------------------------------------------------- beyond 4 GiB

// A sparse listing: the first half of the demo listing, a hole of more
// than 4 GiB (zero bytes, which the reader skips inside the line that
// follows it), then the rest. Every line of the second half lies past
// 2^32, yet every program must give exactly what it gives on the demo
// listing itself: the counts, the trimmed listing, and the viewer screens
// of a goto past the hole and page moves there.
//
// Reading the hole costs a pass over 4 GiB of zero bytes per read of the
// line behind it, so this runs only on request:
//   hostile_test --gtest_also_run_disabled_tests --gtest_filter='*Beyond4GiB*'
class SparseListing : public HostileTest {
 protected:
  void Make() {
    demo_ = fs::path(SUITE_SOURCE_DIR) / "examples" / "demo.lst";
    const std::string text = ReadFile(demo_);
    // Split after line 1200.
    std::size_t cut = 0;
    for (int i = 0; i < 1200; ++i) cut = text.find("\r\n", cut) + 2;
    second_half_ = text.substr(cut);
    sparse_ = dir_ / "sparse.lst";
    WriteFile(sparse_, text.substr(0, cut));
    const std::uintmax_t hole = (std::uintmax_t{1} << 32) + 4096;
    fs::resize_file(sparse_, cut + hole);
    std::ofstream f(sparse_, std::ios::binary | std::ios::app);
    f.write(second_half_.data(), static_cast<std::streamsize>(second_half_.size()));
    f.close();
    ASSERT_GT(fs::file_size(sparse_), std::uintmax_t{1} << 32);
  }
  // An address field of a line some way into the second half.
  std::string FarAddress(int line) const {
    std::size_t at = 0;
    int seen = 0;
    for (;;) {
      std::size_t end = second_half_.find("\r\n", at);
      std::string l = second_half_.substr(at, end - at);
      if (l.size() >= 6 && std::isxdigit(static_cast<unsigned char>(l[0])) && ++seen >= line) return l.substr(0, 6);
      at = end + 2;
    }
  }
  fs::path demo_, sparse_;
  std::string second_half_;
};

TEST_F(SparseListing, DISABLED_ToolsBeyond4GiB) {
  Make();
  for (const auto& program : kTools) {
    Result want = RunProgram(program, {.args = {demo_.string()}});
    Result got = RunProgram(program, {.args = {sparse_.string()}});
    ExpectSoundEnd(program, got, "a sparse listing past 4 GiB");
    EXPECT_EQ(got.out, want.out) << program;
  }
}

TEST_F(SparseListing, DISABLED_ViewersBeyond4GiB) {
  Make();
  const std::string go = kCtrlG + FarAddress(300) + kEnter;
  const std::vector<std::string> scripts = {
      go,
      go + kPgDn,
      go + kPgDn + kPgUp,
      go + kPgUp + kDown + kUp,
      go + kShiftF2 + kAltF2 + kAltF2,
      go + kCtrlF + "call" + kEnter + kF3 + "1" + "0",
      go + kCtrlS + kPgDn + kF6 + kPgDn,
      // Back across the hole: a backward scan over 4 GiB.
      go + Rep(kPgUp, 14),
  };
  for (const auto& program : kViewers) {
    for (const auto& keys : scripts) {
      Result want = RunProgram(program, {.args = {demo_.string()}, .keys = keys});
      Result got = RunProgram(program, {.args = {sparse_.string()}, .keys = keys});
      ExpectSoundEnd(program, got, "a sparse listing past 4 GiB");
      EXPECT_EQ(got.out, want.out) << program << " keys of " << keys.size() << " bytes";
    }
  }
}

}  // namespace
