// The README's examples, checked against the programs: each case finds an
// example's text in README.md (the code block that follows a phrase of the
// README) and compares it with what the programs give. Only examples whose
// text does not depend on the build are here (the page of `make run` shows
// addresses of the day's build, so it is not).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace {

using test_support::TempDir;

const std::string kSource = SUITE_SOURCE_DIR;
const std::string kBin = SUITE_BIN_DIR;

std::string Readme() {
  static const std::string text = test_support::Slurp(kSource + "/README.md");
  return text;
}

// The text of the first code block after the first place the README holds
// ANCHOR (its lines, each ended by LF), or "" when there is none.
std::string BlockAfter(std::string_view anchor) {
  const std::string readme = Readme();
  std::size_t at = readme.find(anchor);
  if (at == std::string::npos) return "";
  std::size_t fence = readme.find("\n```", at);
  if (fence == std::string::npos) return "";
  std::size_t start = readme.find('\n', fence + 1);
  std::size_t end = readme.find("\n```", start);
  if (start == std::string::npos || end == std::string::npos) return "";
  return readme.substr(start + 1, end - start);
}

// The text between the first pair of backquotes after the first place the
// README holds ANCHOR, its line breaks read as blanks (a command the README
// quotes inline).
std::string QuotedAfter(std::string_view anchor) {
  const std::string readme = Readme();
  std::size_t at = readme.find(anchor);
  if (at == std::string::npos) return "";
  std::size_t open = readme.find('`', at + anchor.size());
  std::size_t close = open == std::string::npos ? open : readme.find('`', open + 1);
  if (close == std::string::npos) return "";
  std::string text = readme.substr(open + 1, close - open - 1);
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// Quotes a text for bash, in single quotes.
std::string Quoted(std::string_view text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// Runs a command line of the README with bash in the source tree, its
// build/bin/ the programs of this build; its standard output.
std::string RunReadmeCommand(std::string command, const std::string& dir = kSource) {
  for (std::size_t at = 0; (at = command.find("build/bin/", at)) != std::string::npos;) {
    command.replace(at, 10, kBin + "/");
    at += kBin.size() + 1;
  }
  std::string line = "cd " + Quoted(dir) + " && bash -c " + Quoted(command) + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(line.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The text with CRs removed and the blanks at the end of each line.
std::string WithoutTrailingBlanks(std::string_view text) {
  std::string out;
  std::string line;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      line.erase(line.find_last_not_of(' ') + 1);
      out += line + '\n';
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out += line.erase(line.find_last_not_of(' ') + 1);
  return out;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Each check returns "" when the README and the programs agree, else what
// differs; a check that cannot run says "skip: REASON".
struct ExampleCase {
  const char* name;
  std::function<std::string()> check;
};

std::string Compare(const std::string& readme_text, const std::string& program_text, std::string_view what) {
  if (readme_text.empty()) return std::string("the README has no example ") + std::string(what);
  if (readme_text == program_text) return "";
  return std::string(what) + ": the README shows\n" + readme_text + "the programs give\n" + program_text;
}

// A block of "$ COMMAND" lines, each followed by the lines it writes: every
// command is run and its output (CRs and trailing blanks removed) compared.
std::string CheckCommandBlock(std::string_view anchor) {
  std::string block = BlockAfter(anchor);
  if (block.empty()) return "the README has no command block after \"" + std::string(anchor) + "\"";
  std::string want, got;
  for (const std::string& line : Lines(block)) {
    if (line.rfind("$ ", 0) == 0) {
      want += line + '\n';
      got += line + '\n' + WithoutTrailingBlanks(RunReadmeCommand(line.substr(2)));
    } else {
      want += line + '\n';
    }
  }
  return Compare(want, got, "the commands after \"" + std::string(anchor) + "\"");
}

// The failure report of a listing that does not exist, its line ends shown
// as the README writes them.
std::string CheckFailureReport() {
  TempDir dir;
  std::string out = RunReadmeCommand("build/bin/hopsum no-such.lst", dir.path().string());
  std::string shown;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out.compare(i, 2, "\r\n") == 0) {
      shown += "(CR LF)";
      ++i;
    } else {
      shown += out[i];
    }
  }
  return Compare(BlockAfter("## Failures and exit status"), shown + "\n", "the failure report");
}

// A captured screen: the command quoted right after PHRASE, its output
// with trailing blanks removed against the code block that follows.
std::string CheckCapture(std::string_view phrase) {
  std::string command = QuotedAfter(phrase);
  if (command.empty()) return "the README quotes no command after \"" + std::string(phrase) + "\"";
  return Compare(BlockAfter(phrase), WithoutTrailingBlanks(RunReadmeCommand(command)),
                 "the screen captured with " + command);
}

// The example session: for each row of its table, the keys so far and the
// top row the viewer leaves; then the keys against the README's one script.
std::string CheckSession() {
  std::string block = BlockAfter("### Example session");
  if (block.empty()) return "the README has no example session";
  std::string keys;  // a printf format
  std::string want, got;
  for (const std::string& line : Lines(block)) {
    if (line.empty() || line[0] == ' ' || line.rfind("key ", 0) == 0) continue;  // notes, heading
    std::string key = line.substr(0, line.find(' '));
    std::string row = line.substr(std::min(line.size(), std::size_t{12}));
    if (std::size_t note = row.find("   ("); note != std::string::npos) row.erase(note);
    if (key == "Ctrl+Right") {
      keys += "\\0\\x74";
    } else if (key != "(start)") {
      keys += key;
    }
    want += key + ": " + row + '\n';
    std::string screen =
        RunReadmeCommand("printf " + Quoted(keys) + " | build/bin/twinpage examples/demo.lst | head -n 1");
    got += key + ": " + WithoutTrailingBlanks(screen);
  }
  std::string script = QuotedAfter("As one script:");
  if (script != "printf " + Quoted(keys)) {
    return "the session's one script is \"" + script + "\", its keys are printf " + Quoted(keys);
  }
  return Compare(want, got, "the example session");
}

// The 16-bit listing: HELLO.COM assembled here from the source the listing
// shows, listed by makelist.
std::string CheckHelloCom() {
  if (!test_support::HaveTool("nasm")) return "skip: nasm is not installed";
  TempDir dir;
  dir.Write("hello.asm",
            "org 100h\n"
            "start:\n  call hello\n  call beep\n  mov ax, 4C00h\n  int 21h\n"
            "msg: db 'Hello, world!', 0Dh, 0Ah, '$'\n"
            "hello:\n  mov dx, msg\n  mov ah, 9\n  int 21h\n  ret\n"
            "beep:\n  mov dl, 7\n  mov ah, 2\n  int 21h\n  ret\n");
  std::string d = dir.path().string();
  std::string nasm = "nasm -f bin -o HELLO.COM hello.asm && echo assembled";
  if (RunReadmeCommand(nasm, d) != "assembled\n") return "nasm could not assemble HELLO.COM";
  return Compare(BlockAfter("A 16-bit listing"), WithoutTrailingBlanks(RunReadmeCommand("build/bin/makelist HELLO.COM", d)),
                 "the listing of HELLO.COM");
}

void PrintTo(const ExampleCase& c, std::ostream* os) { *os << c.name; }

class ReadmeExamples : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(ReadmeExamples, MatchWhatTheProgramsGive) {
  std::string problem = GetParam().check();
  if (problem.rfind("skip: ", 0) == 0) GTEST_SKIP() << problem.substr(6);
  EXPECT_EQ(problem, "");
}

INSTANTIATE_TEST_SUITE_P(
    Readme, ReadmeExamples,
    ::testing::Values(ExampleCase{"FailureReport", CheckFailureReport},
                      ExampleCase{"BatchToolCounts", [] { return CheckCommandBlock("## The batch tools"); }},
                      ExampleCase{"SplitScreen", [] { return CheckCapture("Captured with"); }},
                      ExampleCase{"SplitScreenWithGotoBoxIn24Rows", [] { return CheckCapture("and `0001` (from"); }},
                      ExampleCase{"ExampleSession", CheckSession},
                      ExampleCase{"HelloComListing", CheckHelloCom}),
    [](const ::testing::TestParamInfo<ExampleCase>& info) { return std::string(info.param.name); });

}  // namespace
