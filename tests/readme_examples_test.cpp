// The README's examples, checked against the programs: each case finds an
// example's text in README.md (the code block that follows a phrase of the
// README) and compares it with what the programs give. The page of `make
// run` shows the code of the day's build: it is compared with its
// addresses, bytes and numbers left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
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

// A line of a page of a listing with what depends on the build left out:
// the address and the bytes field of an instruction line, hexadecimal
// numbers (`3C30h`, a target `004340`, `sub_0042A0`, `0x1234`), and the
// padding that their lengths change; the mnemonic, the operands' shape,
// the call marks and the comments stay.
std::string WithoutFigures(const std::string& line) {
  static const std::regex address_line("^[0-9A-F]{6} [0-9A-F+ ]{22} ");
  static const std::regex number("\\b(0x[0-9A-F]+|[0-9][0-9A-F]*h|[0-9A-F]{6})\\b");
  static const std::regex blanks(" +");
  std::string text = line;
  if (std::regex_search(text, address_line, std::regex_constants::match_continuous)) {
    text = "ADDRESS BYTES " + text.substr(30);
  }
  text = std::regex_replace(text, number, "N");
  return std::regex_replace(text, blanks, " ");
}

// Whether this test was built as the README's page was: by g++ 12,
// optimised, without sanitizers; the programs of such a build compile
// main to the same instructions.
constexpr bool kBuiltAsTheReadmePage =
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12 && defined(__OPTIMIZE__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_UNDEFINED__)
    true;
#else
    false;
#endif

// The page of `make run`: the README's command, on a listing of this
// build's packlist made here, against the README's page with the figures
// left out. Where this build's compiler made other instructions of main,
// the page cannot be compared.
std::string CheckMakeRunPage() {
  const std::string phrase = "A page of `make run`";
  std::string command = QuotedAfter("one line down (from");
  const std::string listed = "build/run/packlist.lst";
  std::size_t at = command.find(listed);
  if (at == std::string::npos) return "the README quotes no command on " + listed + " for its page of make run";
  TempDir dir;
  const std::string listing = (dir.path() / "packlist.lst").string();
  std::string made = RunReadmeCommand("build/bin/makelist -o " + Quoted(listing) + " build/bin/packlist && echo made");
  if (made != "made\n") return "makelist could not list packlist: " + made;
  command.replace(at, listed.size(), Quoted(listing));
  std::vector<std::string> want = Lines(BlockAfter(phrase));
  std::vector<std::string> got = Lines(WithoutTrailingBlanks(RunReadmeCommand(command)));
  if (want.empty()) return "the README has no page of make run";
  auto mnemonics = [](const std::vector<std::string>& page) {
    std::string m;
    for (const std::string& l : page) m += l.substr(std::min<std::size_t>(30, l.size()), l.find(' ', 30) - 30) + ' ';
    return m;
  };
  if (mnemonics(want) != mnemonics(got)) {
    if (!kBuiltAsTheReadmePage) return "skip: this build's compiler made other instructions of main than the README's";
    std::string page;
    for (const std::string& l : got) page += l + '\n';
    return "the page of make run has other instructions than the README's; this build shows\n" + page;
  }
  std::string w, g;
  for (const std::string& l : want) w += WithoutFigures(l) + '\n';
  for (const std::string& l : got) g += WithoutFigures(l) + '\n';
  return Compare(w, g, "the page of make run (figures left out)");
}

// Whether the README's prose holds the text, its line breaks read as
// blanks.
bool ReadmeSays(const std::string& text) {
  std::string prose = Readme();
  std::replace(prose.begin(), prose.end(), '\n', ' ');
  return prose.find(text) != std::string::npos;
}

// A count tool's figure on a listing, without its blanks and CR LF.
std::string CountOf(const std::string& tool, const std::string& listing, const std::string& dir = kSource) {
  std::string out = RunReadmeCommand("build/bin/" + tool + " " + listing, dir);
  out.erase(std::remove_if(out.begin(), out.end(), [](char c) { return c == ' ' || c == '\r' || c == '\n'; }),
            out.end());
  return out;
}

std::string WithCommas(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// The figures of the troubleshooting section, each sentence made from what
// the programs give and looked for in the README.
std::string CheckTroubleshooting() {
  TempDir dir;
  const std::string d = dir.path().string();
  RunReadmeCommand("tr -d '\\r' < " + Quoted(kSource + "/examples/demo.lst") + " > lf.lst", d);
  const std::string lf = test_support::Slurp(dir.path() / "lf.lst");
  const std::string packed = RunReadmeCommand("build/bin/packlist lf.lst", d);
  std::vector<std::string> sentences = {
      "`hopsum` and `destsum` give " + CountOf("hopsum", "lf.lst", d) + ",",
      "`entrysum` " + CountOf("entrysum", "lf.lst", d) + " at most",
      "`packlist` keeps almost nothing (" + std::to_string(packed.size()) + " of the " + WithCommas(lf.size()) +
          " bytes of `examples/demo.lst` without its CRs)",
      "On the normal `examples/demo.lst` `hopsum` gives " + CountOf("hopsum", "examples/demo.lst") +
          " but `hopsumw` and `destsum` " + CountOf("hopsumw", "examples/demo.lst") + ";",
      "on `examples/demo-wide.lst` `hopsumw` gives " + CountOf("hopsumw", "examples/demo-wide.lst") +
          " and `hopsum` " + CountOf("hopsum", "examples/demo-wide.lst") + ".",
  };
  std::string problems;
  if (CountOf("hopsum", "lf.lst", d) != CountOf("destsum", "lf.lst", d)) {
    problems += "hopsum and destsum differ on the listing without CRs\n";
  }
  if (CountOf("hopsumw", "examples/demo.lst") != CountOf("destsum", "examples/demo.lst")) {
    problems += "hopsumw and destsum differ on the normal layout\n";
  }
  for (const std::string& s : sentences) {
    if (!ReadmeSays(s)) problems += "the README does not say: " + s + '\n';
  }
  // The cure it gives for a listing without CRs gives back the listing.
  const std::string cure = "sed 's/$/\\r/' x.lst > crlf.lst";
  if (!ReadmeSays("`" + cure + "` puts the CRs back")) problems += "the README does not give the cure: " + cure + '\n';
  RunReadmeCommand("cp lf.lst x.lst && " + cure, d);
  if (test_support::Slurp(dir.path() / "crlf.lst") != test_support::Slurp(kSource + "/examples/demo.lst")) {
    problems += cure + " does not give back examples/demo.lst\n";
  }
  std::string help = RunReadmeCommand("build/bin/hopsum --help", d);
  if (help.find("File not found") == std::string::npos || !ReadmeSays("`hopsum --help` says `File not found`")) {
    problems += "hopsum --help gives " + help + '\n';
  }
  return problems;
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
                      ExampleCase{"HelloComListing", CheckHelloCom},
                      ExampleCase{"MakeRunPage", CheckMakeRunPage},
                      ExampleCase{"Troubleshooting", CheckTroubleshooting}),
    [](const ::testing::TestParamInfo<ExampleCase>& info) { return std::string(info.param.name); });

}  // namespace
