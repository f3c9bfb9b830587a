// What the viewers write outside the screen: a screen dump that cannot be
// written is said on standard error and ends with exit code 1, and every
// line on standard error names the program as it was typed, while the
// failure report keeps its module name in capitals.
//
// The programs run through the shell, so that standard output can be
// /dev/full or closed, as a user would give it.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `command` with sh in `dir`, its standard input /dev/null (no keys:
// the viewer ends at once and writes its screen); standard output and
// standard error go to files there unless the command redirects them.
Result RunShell(const fs::path& dir, const std::string& command) {
  const fs::path out = dir / "out";
  const fs::path err = dir / "err";
  const std::string full = "cd '" + dir.string() + "' && { " + command + " ; } </dev/null >'" + out.string() +
                           "' 2>'" + err.string() + "'";
  // The command's own redirections act inside the braces, after these.
  const int status = std::system(full.c_str());
  Result r;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  r.out = test_support::Slurp(out);
  r.err = test_support::Slurp(err);
  return r;
}

std::string ThreeLines() {
  return "001000 90                     nop\r\n"
         "001001 E8FA0F                 call 001FFE\r\n"
         "001004 C3                     ret\r\n";
}

class ViewerOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "bin");
    dir_.Write("t.lst", ThreeLines());
    // The programs under other names, as a user may link them.
    for (const char* prog : {"twinpage", "solopage"}) {
      fs::create_symlink(fs::path(SUITE_BIN_DIR) / prog, dir_.path() / "bin" / (std::string("my") + prog));
    }
  }
  test_support::TempDir dir_;
};

// A dump that cannot be written: one line on standard error, the form of
// the batch tools (name as typed, "write error", the system's reason),
// and exit code 1; never a quiet exit 0.
TEST_F(ViewerOutput, FailedWriteOfTheScreenIsReported) {
  struct stat full {};
  if (::stat("/dev/full", &full) != 0 || !S_ISCHR(full.st_mode)) GTEST_SKIP() << "no /dev/full on this machine";
  struct Case {
    const char* what;
    std::string env;       // before the program
    std::string redirect;  // of its standard output
    int error;             // the errno the write meets
  };
  const std::vector<Case> cases = {
      {"a full device", "", ">/dev/full", ENOSPC},
      {"a closed standard output", "", ">&-", EBADF},
      {"a big screen on a full device", "LISTING_SCREEN=1000x1000 ", ">/dev/full", ENOSPC},
  };
  for (const char* prog : {"twinpage", "solopage"}) {
    for (const bool linked : {false, true}) {
      const std::string name = linked ? std::string("my") + prog : std::string(prog);
      const std::string path = linked ? "bin/" + name : std::string(SUITE_BIN_DIR) + "/" + prog;
      for (const auto& c : cases) {
        SCOPED_TRACE(name + ", " + c.what);
        const Result r = RunShell(dir_.path(), c.env + "'" + path + "' t.lst " + c.redirect);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, name + ": write error: " + std::strerror(c.error) + "\n");
      }
    }
  }
}

// The lines on standard error name the program as typed; the failure
// report on standard output names its module in capitals whatever the
// program was called.
TEST_F(ViewerOutput, MessagesNameTheProgramAsTyped) {
  struct Case {
    const char* what;
    std::string prog;
    bool linked;
    std::string env;
    std::string listing;
    std::string err_begins;  // "" for nothing on standard error
    std::string out_holds;   // "" for nothing on standard output
  };
  const std::vector<Case> cases = {
      {"a bad size", "twinpage", false, "LISTING_SCREEN=24by80 ", "t.lst",
       "twinpage: LISTING_SCREEN must be ROWSxCOLUMNS", ""},
      {"a bad size, linked", "solopage", true, "LISTING_SCREEN=0x0 ", "t.lst",
       "mysolopage: LISTING_SCREEN must be ROWSxCOLUMNS", ""},
      {"a missing listing, linked", "twinpage", true, "", "gone.lst", "",
       "File not found in module TWINPAGE at address "},
      {"a missing listing", "solopage", false, "", "gone.lst", "", "File not found in module SOLOPAGE at address "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.linked ? "bin/my" + c.prog : std::string(SUITE_BIN_DIR) + "/" + c.prog;
    const Result r = RunShell(dir_.path(), c.env + "'" + path + "' " + c.listing);
    EXPECT_EQ(r.exit_code, 1);
    if (c.err_begins.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.rfind(c.err_begins, 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
    if (c.out_holds.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.out_holds), std::string::npos) << r.out;
    }
  }
}

}  // namespace
