// makelist reading its program from standard input, a pipe or a FIFO, and
// the parts of --view that need no terminal: the usage errors and the
// search for the viewer. What --view shows in a terminal is tested in
// makelist_view_test.sh (tmux).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "maker/formats/formats.h"
#include "maker/view.h"
#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string kMakelist = std::string(SUITE_BIN_DIR) + "/makelist";

using test_support::Slurp;

// What one shell command line left: its exit status, standard output and
// standard error (kept in files of the test's directory).
struct Ran {
  int status = -1;
  std::string out, err;
};

Ran Sh(const test_support::TempDir& dir, const std::string& line) {
  const fs::path out = dir.path() / "stdout", err = dir.path() / "stderr";
  const std::string full = "( " + line + " ) >'" + out.string() + "' 2>'" + err.string() + "'";
  const int raw = std::system(full.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), Slurp(out), Slurp(err)};
}

// The listing without its first line, which names the program.
std::string Body(const std::string& listing) {
  const std::size_t eol = listing.find("\r\n");
  return eol == std::string::npos ? std::string() : listing.substr(eol + 2);
}

std::string FirstLine(const std::string& listing) { return listing.substr(0, listing.find("\r\n")); }

// A .COM program: a call to a procedure that prints "Hi" and the exit.
const std::string kCom("\xE8\x05\x00\xB8\x00\x4C\xCD\x21" "\xBA\x0D\x01\xB4\x09\xCD\x21\xC3" "Hi$", 19);

// ------------------------------------------------------------ standard input

TEST(MakelistStdin, EveryWayOfPipingTheProgramGivesTheListingOfTheFile) {
  const test_support::TempDir dir;
  const std::string elf = std::string(SUITE_BIN_DIR) + "/packlist";
  const std::string com = dir.Write("HI.COM", kCom);
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Program {
    std::string path, options;
  } programs[] = {{elf, ""}, {com, "--format com "}};
  for (const Program& p : programs) {
    const Ran by_name = Sh(dir, kMakelist + " " + p.options + "'" + p.path + "'");
    ASSERT_EQ(by_name.status, 0) << by_name.err;
    ASSERT_GT(Body(by_name.out).size(), 100u);
    struct Way {
      const char* what;
      std::string line;
      std::string named;  // how the header names the program
    } ways[] = {
        {"'-' on a redirected file", kMakelist + " " + p.options + "- < '" + p.path + "'", "standard input"},
        {"'-' on a pipe", "cat '" + p.path + "' | " + kMakelist + " " + p.options + "-", "standard input"},
        {"/dev/stdin on a pipe", "cat '" + p.path + "' | " + kMakelist + " " + p.options + "/dev/stdin", "stdin"},
        // The writer comes after makelist has opened the FIFO and found no
        // writer yet: makelist waits for it instead of reading nothing.
        {"a FIFO by name", "(sleep 0.3; cat '" + p.path + "' > '" + fifo + "') & " + kMakelist + " " + p.options +
                               "'" + fifo + "'; rc=$?; wait; exit $rc",
         "fifo"},
    };
    for (const Way& w : ways) {
      const Ran r = Sh(dir, w.line);
      EXPECT_EQ(r.status, 0) << w.what << ": " << r.err;
      EXPECT_EQ(r.err, "") << w.what;
      EXPECT_EQ(FirstLine(r.out), "; Listing of " + w.named + ", made by makelist") << w.what;
      EXPECT_TRUE(Body(r.out) == Body(by_name.out)) << w.what << " on " << p.path << ": the listings differ";
    }
  }
}

TEST(MakelistStdin, InputThatCannotBeListedGivesOneLine) {
  const test_support::TempDir dir;
  const std::string over = std::to_string((std::size_t{256} << 20) + 1);
  struct Case {
    const char* what;
    std::string line;
    std::string message;
  } cases[] = {
      {"empty redirect", kMakelist + " - < /dev/null", "makelist: standard input: empty input\n"},
      {"empty pipe", ": | " + kMakelist + " -", "makelist: standard input: empty input\n"},
      {"a device read to nothing", kMakelist + " /dev/null", "makelist: /dev/null: empty input\n"},
      {"a .COM on a pipe, no --format", "printf '\\303' | " + kMakelist + " -",
       "makelist: standard input: not a program file of a known format; give --bits 16, 32 or 64 to list it as raw "
       "code\n"},
      {"over the limit", "head -c " + over + " /dev/zero | " + kMakelist + " --bits 16 -",
       "makelist: standard input: input larger than 256 MiB\n"},
  };
  for (const Case& c : cases) {
    const Ran r = Sh(dir, c.line);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, c.message) << c.what;
  }
}

// The stream reader at its limit, through a FIFO fed by a thread: within
// one block of reading, across blocks, the limit itself, one byte over.
TEST(MakelistStdin, StreamLimitIsExact) {
  std::signal(SIGPIPE, SIG_IGN);
  const test_support::TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test_support::XorShift random(7);
  struct Case {
    std::size_t size, limit;
    const char* error;  // nullptr: the bytes come back
  } cases[] = {
      {1, 1, nullptr},
      {1000, 1000, nullptr},
      {1001, 1000, "input larger than 1000 bytes"},
      {(std::size_t{64} << 10) + 1, std::size_t{1} << 20, nullptr},
      {std::size_t{700} << 10, std::size_t{700} << 10, nullptr},
      {std::size_t{1} << 20, std::size_t{1} << 20, nullptr},              // one whole block
      {(std::size_t{1} << 20) + 1, (std::size_t{1} << 20) + 1, nullptr},  // one byte into the next
      {(std::size_t{3} << 20) + 7, (std::size_t{3} << 20) + 7, nullptr},
      {(std::size_t{1} << 20) + 1, std::size_t{1} << 20, "input larger than 1 MiB"},
      {(std::size_t{2} << 20) + 5, std::size_t{2} << 20, "input larger than 2 MiB"},
      {0, 1000, "empty input"},
  };
  for (const Case& c : cases) {
    std::string bytes(c.size, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    std::thread writer([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      std::size_t at = 0;
      while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    std::string got, error;
    try {
      const std::vector<std::uint8_t> data = maker::ReadProgramBytes(fifo, c.limit);
      got.assign(data.begin(), data.end());
    } catch (const maker::FormatError& e) {
      error = e.what();
    }
    writer.join();
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error) << c.size << " bytes, limit " << c.limit;
    } else {
      EXPECT_EQ(error, "") << c.size << " bytes, limit " << c.limit;
      EXPECT_TRUE(got == bytes) << c.size << " bytes, limit " << c.limit << ": " << got.size() << " came back";
    }
  }
}

// ------------------------------------------------------------ --view

TEST(MakelistView, UsageErrorsComeBeforeAnythingIsMade) {
  const test_support::TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directory(tmp);
  const std::string prog = "'" + std::string(SUITE_BIN_DIR) + "/packlist'";
  const std::string env = "TMPDIR='" + tmp.string() + "' ";
  struct Case {
    const char* what;
    std::string line;
    const char* message;
  } cases[] = {
      {"standard output a file", env + kMakelist + " --view " + prog + " < /dev/null", "needs a terminal"},
      {"standard output a device", env + kMakelist + " --view " + prog + " > /dev/null", "needs a terminal"},
      {"with -o", env + kMakelist + " --view -o '" + (dir.path() / "x.lst").string() + "' " + prog, "--output"},
      {"a bad program still a usage error first", env + kMakelist + " --view /nonexistent/prog", "needs a terminal"},
  };
  for (const Case& c : cases) {
    const Ran r = Sh(dir, c.line);
    EXPECT_EQ(r.status, 2) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err.rfind("makelist: ", 0), 0u) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_TRUE(fs::is_empty(tmp)) << c.what << ": a file was left in TMPDIR";
    EXPECT_FALSE(fs::exists(dir.path() / "x.lst")) << c.what;
  }
}

TEST(MakelistView, ViewerIsFoundBesideMakelistThenOnPath) {
  const test_support::TempDir dir;
  for (const char* d : {"own", "a", "b", "empty"}) fs::create_directory(dir.path() / d);
  const auto put = [&](const std::string& rel, fs::perms mode) {
    const fs::path p = dir.path() / rel;
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, mode);
    return p.string();
  };
  const fs::perms exec = fs::perms::owner_all;
  const fs::perms plain = fs::perms::owner_read | fs::perms::owner_write;
  const std::string in_own = put("own/twinpage", exec);
  put("a/twinpage", plain);  // not executable: passed over
  const std::string in_b = put("b/twinpage", exec);
  const std::string d = dir.path().string();
  const std::string empty = d + "/empty", a = d + "/a", b = d + "/b";
  struct Case {
    const char* what;
    std::string own, path;
    std::optional<std::string> found;
  } cases[] = {
      {"beside makelist first", d + "/own", b, in_own},
      {"on PATH when not beside", empty, a + ":" + b, in_b},
      {"no own directory", "", a + ":" + b, in_b},
      {"nowhere", empty, a + ":" + empty, std::nullopt},
      {"no PATH", empty, "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maker::FindViewer("twinpage", c.own, c.path), c.found) << c.what;
  }
  // An empty entry of PATH is the current directory.
  const fs::path was = fs::current_path();
  fs::current_path(dir.path() / "b");
  EXPECT_EQ(maker::FindViewer("twinpage", empty, a + "::" + empty), std::optional<std::string>("./twinpage"));
  fs::current_path(was);
}

// Standard input holds the program when it is named "-" or by a name of
// the file standard input is; the viewer then takes its keys elsewhere.
TEST(MakelistView, ProgramOnStandardInputIsSeenByAnyName) {
  const test_support::TempDir dir;
  const std::string prog = dir.Write("prog", "\xC3"), other = dir.Write("other", "\xC3");
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  const int fd = ::open(prog.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDIN_FILENO);
  ::close(fd);
  const bool dash = maker::ProgramOnStdin("-"), by_name = maker::ProgramOnStdin(prog),
             dev_stdin = maker::ProgramOnStdin("/dev/stdin"), another = maker::ProgramOnStdin(other),
             missing = maker::ProgramOnStdin((dir.path() / "missing").string());
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_TRUE(dash);
  EXPECT_TRUE(by_name);
  EXPECT_TRUE(dev_stdin);
  EXPECT_FALSE(another);
  EXPECT_FALSE(missing);
}

// TMPDIR set for the scope of the object, the former value restored.
class TmpdirSetting {
 public:
  explicit TmpdirSetting(const std::string& dir) {
    if (const char* was = std::getenv("TMPDIR")) was_ = was;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  TmpdirSetting(const TmpdirSetting&) = delete;
  TmpdirSetting& operator=(const TmpdirSetting&) = delete;
  ~TmpdirSetting() {
    if (was_) ::setenv("TMPDIR", was_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> was_;
};

// The file handed to the viewer, with viewers that are shell scripts: what
// they saw of it, how they end, and that the file is gone afterwards.
TEST(MakelistView, ViewerSeesTheWholeFileAndItsEndIsMakelistsStatus) {
  const test_support::TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directory(tmp);
  const TmpdirSetting tmpdir(tmp.string());
  const std::string seen = (dir.path() / "seen").string();
  std::string listing;
  for (int i = 0; i < 20000; ++i) listing += "00" + std::to_string(1000 + i % 9000) + " 90   nop\r\n";
  // The viewer notes a SIGTERM or SIGHUP that reaches it, and waits up to
  // 10 s for one after it has sent a signal to makelist.
  const std::string traps = "trap 'echo TERM > \"$0.got\"; exit 5' TERM; trap 'echo HUP > \"$0.got\"; exit 5' HUP\n";
  const std::string wait = "; n=0; while [ $n -lt 100 ]; do sleep 0.1; n=$((n+1)); done; exit 9";
  struct Case {
    const char* what;
    std::string then;  // the script's last line
    int status;
    const char* got;  // the signal the viewer was sent
  } cases[] = {
      {"its exit code", "exit 7", 7, ""},
      {"killed by a signal", "kill -KILL $$", 128 + SIGKILL, ""},
      {"SIGTERM to makelist is passed on", "kill -TERM $PPID" + wait, 128 + SIGTERM, "TERM\n"},
      {"SIGHUP to makelist is passed on", "kill -HUP $PPID" + wait, 128 + SIGHUP, "HUP\n"},
      {"SIGINT to makelist is left to the viewer", "kill -INT $PPID; sleep 0.2; exit 3", 3, ""},
  };
  for (const Case& c : cases) {
    fs::remove(seen);
    fs::remove(dir.path() / "viewer.got");
    const std::string script = dir.Write("viewer", "#!/bin/sh\n" + traps + "stat -c %a \"$1\" > '" + seen +
                                                       ".mode'; cp \"$1\" '" + seen + "'\n" + c.then + "\n");
    fs::permissions(script, fs::perms::owner_all);
    const int status = maker::ViewListing(script, -1, [&](int fd) {
      ASSERT_EQ(::write(fd, listing.data(), listing.size()), static_cast<ssize_t>(listing.size()));
    });
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_TRUE(Slurp(seen) == listing) << c.what << ": the viewer saw " << Slurp(seen).size() << " bytes";
    EXPECT_EQ(Slurp(seen + ".mode"), "600\n") << c.what;
    EXPECT_EQ(Slurp(dir.path() / "viewer.got"), c.got) << c.what;
    EXPECT_TRUE(fs::is_empty(tmp)) << c.what << ": the temporary listing is left";
  }

  // A listing that cannot be made: no viewer, no file, the failure passes on.
  const std::string marker = (dir.path() / "started").string();
  const std::string script = dir.Write("viewer", "#!/bin/sh\ntouch '" + marker + "'\n");
  EXPECT_THROW(maker::ViewListing(script, -1, [](int) { throw std::runtime_error("no listing"); }),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(marker)) << "the viewer was started without a listing";
  EXPECT_TRUE(fs::is_empty(tmp));
  // A viewer that cannot be started, and a TMPDIR that does not exist.
  EXPECT_THROW(maker::ViewListing((dir.path() / "no-viewer").string(), -1, [](int) {}), maker::ViewError);
  EXPECT_TRUE(fs::is_empty(tmp));
  const TmpdirSetting missing((dir.path() / "no-such-dir").string());
  try {
    maker::ViewListing(script, -1, [](int) {});
    ADD_FAILURE() << "no error for a missing TMPDIR";
  } catch (const maker::ViewError& e) {
    EXPECT_FALSE(e.usage());
    EXPECT_NE(std::string(e.what()).find("cannot make a temporary file in " + (dir.path() / "no-such-dir").string()),
              std::string::npos)
        << e.what();
  }
}

// A signal while the listing is still being made ends makelist at once,
// with 128 + the signal, and takes the unfinished file with it.
TEST(MakelistViewDeathTest, SignalWhileTheListingIsMadeRemovesTheFile) {
  // The fork style: the child must see this test's TMPDIR, not run the
  // test again from its start (which would make its own directory there).
  GTEST_FLAG_SET(death_test_style, "fast");
  const test_support::TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directory(tmp);
  const TmpdirSetting tmpdir(tmp.string());
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
    EXPECT_EXIT(maker::ViewListing("/nonexistent/viewer", -1,
                                   [&](int fd) {
                                     if (::write(fd, "partial", 7) != 7) std::_Exit(1);
                                     ::kill(::getpid(), sig);
                                     for (;;) ::pause();
                                   }),
                testing::ExitedWithCode(128 + sig), "")
        << sig;
    EXPECT_TRUE(fs::is_empty(tmp)) << "signal " << sig << ": the unfinished listing is left";
  }
}

}  // namespace
