// The listing reader: line rules, read positions, end tests, byte mode,
// reopening and the open failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "listing/failure.h"
#include "listing/listing.h"
#include "listing/plain_scan.h"
#include "test_support.h"

namespace fs = std::filesystem;
using listing::Access;
using listing::Failure;
using listing::Listing;
using listing::Mode;
using listing::Offset;

namespace {

using test_support::TempDir;

struct ReadStep {
  std::string line;
  Offset pos_after;
  bool exhausted_after;
};

struct LineCase {
  const char* what;
  std::string bytes;
  std::vector<ReadStep> steps;
  bool fails_after;  // a further ReadLine fails with "Input past end of file"
};

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Failure& e) {
    return e.what();
  }
  return "(no failure)";
}

// A case's test name made from its description: each run of letters and
// digits, its first letter in upper case ("LF CR is content" gives
// LFCRIsContent), so that ctest -R can select it.
std::string CaseName(std::string_view what) {
  std::string name;
  bool word_start = true;
  for (char c : what) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      word_start = false;
    } else {
      word_start = true;
    }
  }
  return name;
}

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.what; }

class LineRules : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineRules, ReadsLinesAtTheRightPositions) {
  const LineCase& c = GetParam();
  TempDir dir;
  for (bool view : {false, true}) {
    Listing l(dir.Write("l.lst", c.bytes));
    l.OpenListing(Mode::Line);
    for (const ReadStep& step : c.steps) {
      std::string got = view ? std::string(l.ReadLineView()) : l.ReadLine();
      EXPECT_EQ(got, step.line) << c.what;
      EXPECT_EQ(l.GetPos(), step.pos_after) << c.what;
      EXPECT_EQ(l.ListingExhausted(), step.exhausted_after) << c.what;
    }
    if (c.fails_after) {
      EXPECT_EQ(MessageOf([&] { l.ReadLine(); }), "Input past end of file") << c.what;
      EXPECT_TRUE(l.ListingAtEnd()) << c.what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LineRules,
    ::testing::Values(
        LineCase{"CR LF lines, no 0x1A", "ab\r\ncd\r\n", {{"ab", 4, false}, {"cd", 8, true}}, true},
        LineCase{"one 0x1A appended", "ab\r\ncd\r\n\x1a", {{"ab", 4, false}, {"cd", 8, true}}, true},
        LineCase{"lone CR ends a line", B({'a', 'b', 13, 'c', 'd', 13, 10}), {{"ab", 3, false}, {"cd", 7, true}}, true},
        LineCase{"lone LF is content", B({'a', 'b', 10, 'c', 'd', 13, 10}), {{"ab\ncd", 7, true}}, true},
        LineCase{"LF CR is content", B({'a', 'b', 10, 13, 'c', 'd', 13, 10}), {{"ab\n\rcd", 8, true}}, true},
        LineCase{"LF LF CR is content, then CR ends",
                 B({'a', 10, 10, 13, 13, 'z'}),
                 {{"a\n\n\r", 5, true}},
                 false},
        LineCase{"zero bytes are skipped", B({'a', 0, 'b', 0, 13, 10, 0, 'c', 13, 10}),
                 {{"ab", 6, false}, {"c", 10, true}}, true},
        LineCase{"0x1A ends the data inside a line", "ab\x1a" "cd\r\n", {{"ab", 2, false}}, true},
        LineCase{"no line end at the end", "ab\r\ncd", {{"ab", 4, false}, {"cd", 6, true}}, true},
        LineCase{"CR at the very end", "ab\r", {{"ab", 3, true}}, true},
        LineCase{"empty lines", "\r\n\r\nx\r\n", {{"", 2, false}, {"", 4, false}, {"x", 7, true}}, true},
        LineCase{"a lone last byte is left", "ab\r\nc", {{"ab", 4, true}, {"c", 5, true}}, true},
        LineCase{"only zero bytes give an empty line", B({0, 0, 0}), {{"", 3, true}}, true}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return CaseName(info.param.what); });

TEST(Listing, LongLinesCrossTheBuffer) {
  TempDir dir;
  std::string a(200000, 'a');
  std::string b(70000, 'b');
  // A CR LF pair split across a buffer boundary, and a CR right at it.
  std::string c(65535, 'c');
  std::string bytes = a + "\r\n" + b + "\n\r" + "x\r\n" + c + "\r\nlast\r\n";
  Listing l(dir.Write("long.lst", bytes));
  l.OpenListing(Mode::Line);
  EXPECT_EQ(l.ReadLine(), a);
  EXPECT_EQ(std::string(l.ReadLineView()), b + "\n\rx");
  EXPECT_EQ(l.ReadLineView(), c);
  EXPECT_EQ(l.ReadLine(), "last");
  EXPECT_EQ(l.GetPos(), static_cast<Offset>(bytes.size()));
  EXPECT_TRUE(l.ListingExhausted());
}

TEST(Listing, CrLfSplitAtEveryBufferBoundary) {
  // Lines whose CR LF pairs fall at every offset around a 64 KiB boundary.
  TempDir dir;
  for (int shift = -3; shift <= 3; ++shift) {
    std::string first(65536 - 2 + shift, 'x');
    std::string bytes = first + "\r\nsecond\r\n";
    Listing l(dir.Write("s.lst", bytes));
    l.OpenListing(Mode::Line);
    EXPECT_EQ(l.ReadLine(), first);
    EXPECT_EQ(l.GetPos(), static_cast<Offset>(first.size() + 2));
    EXPECT_EQ(l.ReadLine(), "second");
  }
}

TEST(Listing, SetPosRereadsAndAcceptsTheEnd) {
  TempDir dir;
  Listing l(dir.Write("p.lst", "one\r\ntwo\r\n\x1a"));
  l.OpenListing(Mode::Line);
  EXPECT_EQ(l.ListingLength(), 11);
  l.ReadLine();
  l.ReadLine();
  l.SetPos(0);
  EXPECT_EQ(l.ReadLine(), "one");
  l.SetPos(5);
  EXPECT_EQ(l.ReadLine(), "two");
  // The 0x1A is found again after moving onto it.
  l.SetPos(10);
  EXPECT_TRUE(l.ListingAtEnd());
  EXPECT_EQ(MessageOf([&] { l.ReadLine(); }), "Input past end of file");
  l.SetPos(l.ListingLength());
  EXPECT_TRUE(l.ListingExhausted());
  l.SetPos(1000);  // beyond the end: accepted, then reading fails
  EXPECT_TRUE(l.ListingExhausted());
  EXPECT_EQ(MessageOf([&] { l.ReadLine(); }), "Input past end of file");
  // A negative offset fails inside NAVFILER.
  try {
    l.SetPos(-1);
    FAIL() << "no failure";
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "Bad record number");
    EXPECT_EQ(f.module(), listing::Module::Navfiler);
  }
}

TEST(Listing, ByteModeAndReopen) {
  TempDir dir;
  std::string bytes = "ab\r\ncd\x1a\r\n";
  Listing l(dir.Write("b.lst", bytes));
  l.OpenListing(Mode::Line);
  l.ReadLine();
  l.ReopenListing(Mode::Byte);
  EXPECT_EQ(l.GetPos(), 0);
  // Bytes come back as stored, 0x1A and line ends included, in any order.
  for (int k = static_cast<int>(bytes.size()) - 1; k >= 0; --k) {
    l.SetPos(k);
    EXPECT_EQ(l.ReadByte(), static_cast<unsigned char>(bytes[k])) << k;
    EXPECT_EQ(l.GetPos(), k + 1);
  }
  l.ReopenListing(Mode::Line);
  EXPECT_EQ(l.GetPos(), 0);
  l.SetPos(4);
  EXPECT_EQ(l.ReadLine(), "cd");
}

TEST(Listing, ByteModeBackwardOverALongFile) {
  TempDir dir;
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>('a' + i % 26);
  Listing l(dir.Write("big.lst", bytes));
  l.OpenListing(Mode::Byte);
  for (int k = static_cast<int>(bytes.size()) - 1; k >= 0; k -= 7) {
    l.SetPos(k);
    ASSERT_EQ(l.ReadByte(), static_cast<unsigned char>(bytes[k])) << k;
  }
}

TEST(Listing, TruncatedWhileOpenEndsInsteadOfHanging) {
  TempDir dir;
  std::string path = dir.Write("t.lst", std::string(100000, 'x') + "\r\nmore\r\n");
  Listing l(path);
  l.OpenListing(Mode::Line);
  ::truncate(path.c_str(), 10);
  // The first read sees the file as it is now: ten bytes, then the end.
  EXPECT_EQ(l.ReadLine(), std::string(10, 'x'));
  EXPECT_TRUE(l.ListingExhausted());
  EXPECT_EQ(MessageOf([&] { l.ReadLine(); }), "Input past end of file");
}

TEST(Listing, StreamsUseTheSameEndTest) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string bytes = "ab\r\ncd\r\nz";
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  Listing l("/dev/fd/" + std::to_string(fds[0]));
  l.OpenListing(Mode::Line);
  EXPECT_EQ(l.ReadLine(), "ab");
  EXPECT_FALSE(l.ListingExhausted());
  EXPECT_EQ(l.ReadLine(), "cd");
  EXPECT_TRUE(l.ListingExhausted());  // one byte left: done
  EXPECT_EQ(l.ReadLine(), "z");
  EXPECT_TRUE(l.ListingAtEnd());
  ::close(fds[0]);
}

TEST(Listing, OpenFailures) {
  TempDir dir;
  std::string file = dir.Write("x.lst", "a\r\n");
  std::string sub = (dir.path() / "sub").string();
  fs::create_directory(sub);
  struct Case {
    std::string name;
    Access access;
    const char* message;
  } cases[] = {
      {"", Access::Sequential, "Bad file name or number"},
      {(dir.path() / "missing.lst").string(), Access::Sequential, "File not found"},
      {(dir.path() / "nodir" / "x.lst").string(), Access::Sequential, "Path not found"},
      {file + "/inner", Access::Sequential, "Path not found"},
      {sub, Access::Sequential, "Path/File access error"},
      {"bad\tname", Access::Sequential, "Bad file name"},
      {"/dev/null", Access::Seekable, "Path/File access error"},
  };
  for (const Case& c : cases) {
    Listing l(c.name, c.access);
    EXPECT_EQ(MessageOf([&] { l.OpenListing(Mode::Line); }), c.message) << c.name;
  }
  // Only where this user cannot read a file of mode 0: root, or a user
  // allowed to bypass file modes, reads it (the programs' hostile-input
  // test covers that case by running them as another user).
  std::string locked = dir.Write("locked.lst", "a\r\n");
  ::chmod(locked.c_str(), 0);
  if (::access(locked.c_str(), R_OK) != 0) {
    Listing l(locked);
    EXPECT_EQ(MessageOf([&] { l.OpenListing(Mode::Line); }), "Path/File access error");
  }
}

TEST(Listing, ReopenFailsWhenTheFileIsGone) {
  TempDir dir;
  std::string path = dir.Write("gone.lst", "a\r\nb\r\n");
  Listing l(path);
  l.OpenListing(Mode::Line);
  l.ReopenListing(Mode::Byte);  // unchanged: the open file is kept
  l.SetPos(1);
  EXPECT_EQ(l.ReadByte(), '\r');
  // The name is checked again once a millisecond has passed since the last
  // check; then a deleted file fails to reopen, a replaced one is read anew.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  fs::remove(path);
  EXPECT_EQ(MessageOf([&] { l.ReopenListing(Mode::Byte); }), "File not found");
  dir.Write("gone.lst", "xyz\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  l.ReopenListing(Mode::Line);
  EXPECT_EQ(l.ReadLine(), "xyz");
}

TEST(Listing, ReopenSeesAFileChangedInPlace) {
  TempDir dir;
  std::string path = dir.Write("c.lst", "aaaa\r\n");
  Listing l(path);
  l.OpenListing(Mode::Line);
  EXPECT_EQ(l.ReadLine(), "aaaa");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  dir.Write("c.lst", "bb\r\ncc\r\n");
  l.ReopenListing(Mode::Line);
  EXPECT_EQ(l.ListingLength(), 8);
  EXPECT_EQ(l.ReadLine(), "bb");
}

TEST(CommandTail, NameFromTail) {
  struct Case {
    const char* tail;
    const char* name;
  } cases[] = {
      {"demo.lst", "demo.lst"},
      {"   demo.lst", "demo.lst"},
      {"my file.lst", "my file.lst"},
      {"\tx", "\tx"},  // only blanks are skipped
      {"a.lst\rrest", "a.lst"},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(listing::ListingNameFromTail(c.tail), c.name) << c.tail;
  char prog[] = "p", a[] = "my", b[] = "file.lst";
  char* argv[] = {prog, a, b};
  EXPECT_EQ(listing::CommandTail(3, argv), "my file.lst");
}

TEST(FailureReport, Format) {
  listing::Failure own("Input past end of file", listing::Module::Program);
  std::string text = listing::FailureReportText(own, "HOPSUM");
  const std::string head = "\r\nInput past end of file in module HOPSUM   at address ";
  ASSERT_EQ(text.size(), head.size() + 11) << text;
  EXPECT_EQ(text.substr(0, head.size()), head);
  std::string location = text.substr(head.size(), 9);
  for (std::size_t i = 0; i < location.size(); ++i) {
    if (i == 4) {
      EXPECT_EQ(location[i], ':') << location;
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(location[i])) ||
                  (location[i] >= 'A' && location[i] <= 'F'))
          << location;
    }
  }
  EXPECT_EQ(text.substr(head.size() + 9), "\r\n");
  listing::Failure nav("Bad record number", listing::Module::Navfiler);
  EXPECT_NE(listing::FailureReportText(nav, "TWINPAGE").find(" in module NAVFILER at address "), std::string::npos);
}

}  // namespace

namespace {

// Reads the whole listing line by line, recording each line and the
// position after it, until the end test is true.
std::vector<std::pair<std::string, Offset>> ReadByLines(const std::string& path) {
  Listing l(path);
  l.OpenListing(Mode::Line);
  std::vector<std::pair<std::string, Offset>> lines;
  while (!l.ListingAtEnd()) {
    std::string line = l.ReadLine();
    lines.emplace_back(line, l.GetPos());
    if (l.ListingExhausted()) break;
  }
  return lines;
}

// A line's end inside a squeezed block, which is no file offset.
constexpr Offset kUnknownPos = -1;

// The same through plain blocks where they are offered, checking that no
// end test is true inside a block.
std::vector<std::pair<std::string, Offset>> ReadByBlocks(const std::string& path) {
  Listing l(path);
  l.OpenListing(Mode::Line);
  std::vector<std::pair<std::string, Offset>> lines;
  while (!l.ListingAtEnd()) {
    listing::PlainBlock block = l.PlainLines();
    if (block.empty()) {
      std::string line = l.ReadLine();
      lines.emplace_back(line, l.GetPos());
    } else {
      Offset start = l.GetPos();
      Offset end = start + static_cast<Offset>(block.size());
      EXPECT_LE(end + 2, l.ListingLength());
      std::vector<std::string> split;
      block.ForEachLine([&](const char* p, std::size_t n) { split.emplace_back(p, n); });
      if (block.squeezed()) {
        // The text lacks the zero bytes: the lines' ends are file offsets
        // no more, but the block's end is (after Advance), and the end
        // tests stay false up to it.
        l.Advance(block.size());
        for (const std::string& s : split) lines.emplace_back(s, kUnknownPos);
        lines.back().second = l.GetPos();
        EXPECT_LE(l.GetPos() + 2, l.ListingLength());
        EXPECT_FALSE(l.ListingAtEnd());
        EXPECT_FALSE(l.ListingExhausted());
        continue;
      }
      // Positions: each line's end is where the next line starts.
      Offset at = start;
      for (const std::string& s : split) {
        at += static_cast<Offset>(s.size()) + 1;
        if (at < end && block.text()[static_cast<std::size_t>(at - start)] == '\n') ++at;
        lines.emplace_back(s, at);
      }
      EXPECT_EQ(at, end);
      l.Advance(block.size());
      // The end tests are false behind a block, also when a 0x1A follows.
      EXPECT_FALSE(l.ListingAtEnd());
      EXPECT_FALSE(l.ListingExhausted());
    }
    if (l.ListingExhausted()) break;
  }
  return lines;
}

}  // namespace

TEST(PlainBlocks, SplitExactlyLikeReadLine) {
  TempDir dir;
  // Small alphabets make every awkward neighbour of CR, LF, 0 and 0x1A
  // common; sizes cross the buffer several times.
  const std::string alphabets[] = {
      std::string("ab\r\n", 4),
      std::string("a \r\n\r\n", 6),
      std::string("ab\r\n\n\r", 6),
      std::string("ab\r\n\0", 5),
      std::string("abcdefgh\r\n\x1a", 11),
      std::string("\r\r\n\n", 4),
  };
  test_support::XorShift next(88172645463325252ULL);
  int files = 0;
  for (const std::string& alphabet : alphabets) {
    for (std::size_t size : {3u, 70u, 4096u, 65536u, 65539u, 200000u}) {
      std::string bytes;
      // Mostly ordinary lines of varying length, with the alphabet's odd
      // bytes sprinkled in.
      while (bytes.size() < size) {
        std::size_t run = next() % 90;
        for (std::size_t i = 0; i < run && bytes.size() < size; ++i) bytes += static_cast<char>('a' + i % 26);
        std::size_t odd = next() % 4;
        for (std::size_t i = 0; i < odd && bytes.size() < size; ++i) bytes += alphabet[next() % alphabet.size()];
        if (bytes.size() < size) bytes += "\r\n";
      }
      std::string path = dir.Write("p" + std::to_string(files++) + ".lst", bytes);
      auto by_lines = ReadByLines(path);
      auto by_blocks = ReadByBlocks(path);
      ASSERT_EQ(by_blocks.size(), by_lines.size()) << "alphabet " << &alphabet - alphabets << " size " << size;
      for (std::size_t i = 0; i < by_lines.size(); ++i) {
        ASSERT_EQ(by_blocks[i].first, by_lines[i].first) << "line " << i << " size " << size;
        if (by_blocks[i].second != kUnknownPos) {
          ASSERT_EQ(by_blocks[i].second, by_lines[i].second) << "line " << i << " size " << size;
        }
      }
    }
  }
}

TEST(PlainBlocks, AreOfferedForOrdinaryListings) {
  TempDir dir;
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += "000100 90                    db 90\r\n\r\n";
  Listing l(dir.Write("ordinary.lst", bytes));
  l.OpenListing(Mode::Line);
  Offset covered = 0;
  while (!l.ListingExhausted()) {
    listing::PlainBlock block = l.PlainLines();
    if (block.empty()) {
      l.ReadLine();
      continue;
    }
    covered += static_cast<Offset>(block.size());
    l.Advance(block.size());
  }
  // Everything but the last line or so goes through blocks.
  EXPECT_GT(covered, static_cast<Offset>(bytes.size()) - 64);
}

TEST(PlainBlocks, EveryScanFormAgrees) {
  // Random bytes from a small alphabet, at every offset near a word end.
  test_support::XorShift next(0x9E3779B97F4A7C15ULL);
  // Pieces: mostly text and line ends, rarely the bytes that stop a scan.
  const std::string pieces[] = {"abcd", "{", "x ", "\r\n", "\r\n\r\n", "e{f", "\r", "\n",
                                "\n\r", std::string(1, '\0'), "\x1a"};
  std::size_t total_stop = 0;
  for (int round = 0; round < 3000; ++round) {
    std::size_t n = next() % 400;
    std::string bytes;
    while (bytes.size() <= n) {
      std::uint64_t r = next() % 100;
      bytes += pieces[r < 97 ? r % 6 : 6 + next() % 5];
    }
    std::vector<std::uint64_t> cr_ref(n / 64 + 2, ~0ULL), mark_ref(n / 64 + 2, ~0ULL);
    std::size_t ref = listing::ScanTail(bytes.data(), 0, n, '{', cr_ref.data(), mark_ref.data());
    // The forms that may read the byte in front of the first line get one
    // that is no CR.
    const std::string framed = "x" + bytes;
    auto check = [&](const char* name, auto scan) {
      for (bool before : {false, true}) {
        std::vector<std::uint64_t> cr(n / 64 + 2, ~0ULL), mark(n / 64 + 2, ~0ULL);
        std::size_t got = scan(framed.data() + 1, n, '{', cr.data(), mark.data(), before);
        ASSERT_EQ(got, ref) << name << " round " << round;
        // Only the words up to the stop are defined.
        for (std::size_t w = 0; w <= ref / 64 && w * 64 < n; ++w) {
          std::uint64_t keep = ref - w * 64 >= 64 ? ~0ULL : (std::uint64_t{1} << (ref - w * 64)) - 1;
          ASSERT_EQ(cr[w] & keep, cr_ref[w] & keep) << name << " round " << round << " word " << w;
          ASSERT_EQ(mark[w] & keep, mark_ref[w] & keep) << name << " round " << round << " word " << w;
        }
      }
    };
#if defined(__x86_64__)
    check("sse2", listing::ScanPlainSse2);
    if (listing::HaveAvx2()) check("avx2", listing::ScanPlainAvx2);
#endif
    check("dispatch", listing::ScanPlain);
    total_stop += ref;
  }
  EXPECT_GT(total_stop, 3000u * 64);  // the vector forms did run
}

TEST(PlainBlocks, StopBeforeALineThatA1AFollows) {
  // The counting loop's next read there must find the 0x1A and fail.
  TempDir dir;
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "000100 90                    db 90\r\n";
  for (const char* text : {"", "x"}) {
    std::string path = dir.Write("sub.lst", lines + "\x1a" + text + "more\r\n");
    auto blocks = ReadByBlocks(path);
    EXPECT_EQ(blocks, ReadByLines(path));
    Listing l(path);
    l.OpenListing(Mode::Line);
    std::string_view raw = l.RawLines();
    EXPECT_LT(raw.size(), lines.size());
    listing::PlainBlock block = l.PlainLines();
    EXPECT_LT(block.size(), lines.size());
  }
}
