// Listings whose bytes make every line end a long decision: chains of
// LF CR pairs (each CR line content) and CRs among thick zero bytes. The
// bulk reads, the line-end search of raw blocks, the procedure count and
// the viewer's forward scans must agree with reading line by line; done
// with a cost that grows faster than the listing, the cases here would
// take minutes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "listing/failure.h"
#include "listing/listing.h"
#include "screen/memory_screen.h"
#include "test_support.h"
#include "tools/proc_count.h"
#include "viewer/state.h"
#include "viewer/viewer.h"

namespace fs = std::filesystem;
using listing::Listing;
using listing::Mode;
using listing::Offset;

namespace {

std::string Repeat(const std::string& s, std::size_t times) {
  std::string out;
  out.reserve(s.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += s;
  return out;
}

const std::string kNulCrLf("\r\n\0", 3);

struct Shape {
  const char* name;
  std::string bytes;
};

// The shapes, each a megabyte or two, ending with one marker line that a
// forward search finds.
std::vector<Shape> Shapes() {
  const std::string end_line = "000000 90 ;PROC{ EndOfShape\r\n";
  return {
      {"LF CR chains, each ended by a line", Repeat(Repeat("\n\r", 120000) + "b\r\n", 4) + end_line},
      {"marker lines of LF CR chains", Repeat(";PROC{" + Repeat("\n\r", 60000) + "b\r\n", 8) + end_line},
      {"CR LF NUL after an LF: one line", Repeat("a\n" + Repeat(kNulCrLf, 80000), 8) + "x\r\n" + end_line},
      {"CR LF NUL chains, each ended by a line", Repeat("a\n" + Repeat(kNulCrLf, 50000) + "x\r\n", 10) + end_line},
      {"chains broken by zero runs and line ends",
       Repeat(Repeat("\n\r", 3000) + std::string(3, '\0') + "\r" + Repeat(kNulCrLf, 2000) + "\n\0\r\r\n;PROC{\r\n",
              60) +
           end_line},
  };
}

// The line rules, byte by byte: the start, text and end of every line.
struct ModelLine {
  std::size_t start;
  std::string text;
  std::size_t end_cr;  // the CR that ends it, or npos
  std::size_t next;    // where the next line starts
};

std::vector<ModelLine> ModelLines(const std::string& b) {
  std::vector<ModelLine> lines;
  std::size_t pos = 0;
  while (pos < b.size() && b[pos] != '\x1a') {
    ModelLine line{pos, {}, std::string::npos, 0};
    while (pos < b.size() && b[pos] != '\x1a') {
      char c = b[pos++];
      if (c == '\0') continue;
      if (c == '\r' && (line.text.empty() || line.text.back() != '\n')) {
        line.end_cr = pos - 1;
        if (pos < b.size() && b[pos] == '\n') ++pos;
        break;
      }
      line.text += c;
    }
    line.next = pos;
    lines.push_back(std::move(line));
  }
  return lines;
}

class HostileShapes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Shape& s : Shapes()) {
      paths_.push_back(dir_.Write(std::to_string(paths_.size()) + ".lst", s.bytes));
      shapes_.push_back(std::move(s));
    }
  }
  test_support::TempDir dir_;
  std::vector<Shape> shapes_;
  std::vector<std::string> paths_;
};

TEST_F(HostileShapes, LinesReadAsTheRulesSay) {
  for (std::size_t k = 0; k < shapes_.size(); ++k) {
    std::vector<ModelLine> want = ModelLines(shapes_[k].bytes);
    Listing l(paths_[k]);
    l.OpenListing(Mode::Line);
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(l.GetPos(), static_cast<Offset>(want[i].start)) << shapes_[k].name << ", line " << i;
      std::string got(i % 2 == 0 ? l.ReadLineView() : std::string_view(l.ReadLine()));
      ASSERT_EQ(got, want[i].text) << shapes_[k].name << ", line " << i;
    }
    EXPECT_TRUE(l.ListingAtEnd()) << shapes_[k].name;
  }
}

TEST_F(HostileShapes, RawBlocksEndWhereLinesEnd) {
  for (std::size_t k = 0; k < shapes_.size(); ++k) {
    const std::string& bytes = shapes_[k].bytes;
    std::vector<ModelLine> want = ModelLines(bytes);
    Listing l(paths_[k]);
    l.OpenListing(Mode::Line);
    std::size_t line = 0;  // the model's line at the read position
    int blocks = 0;
    while (line < want.size()) {
      ASSERT_EQ(l.GetPos(), static_cast<Offset>(want[line].start)) << shapes_[k].name;
      std::string_view raw = l.RawLines();
      if (raw.empty()) {
        l.ReadLineView();
        ++line;
        continue;
      }
      ++blocks;
      // Each line of the block ends at the CR the line-end search finds.
      const std::size_t base = want[line].start;
      while (line < want.size() && want[line].next <= base + raw.size()) {
        std::size_t from = want[line].start - base;
        ASSERT_EQ(listing::NextLineEndCr(raw, from) + base, want[line].end_cr) << shapes_[k].name << ", line " << line;
        ++line;
      }
      ASSERT_EQ(want[line - 1].next, base + raw.size()) << shapes_[k].name << ": the block ends inside a line";
      l.Advance(raw.size());
    }
    // (A listing of one long line and two short ones has no line end
    // with lines behind it in the buffer.)
    if (want.size() > 3) {
      EXPECT_GT(blocks, 0) << shapes_[k].name;
    }
  }
}

TEST_F(HostileShapes, ProcedureCountMatchesLineByLine) {
  for (std::size_t k = 0; k < shapes_.size(); ++k) {
    std::int64_t want = 0;
    for (const ModelLine& m : ModelLines(shapes_[k].bytes)) want += m.text.find(";PROC{") != std::string::npos;
    Listing l(paths_[k]);
    l.OpenListing(Mode::Line);
    EXPECT_EQ(entrysum::CountProcLines(l), want) << shapes_[k].name;
  }
}

TEST_F(HostileShapes, ViewerScansLandOnTheLastLine) {
  for (std::size_t k = 0; k < shapes_.size(); ++k) {
    const std::vector<ModelLine> lines = ModelLines(shapes_[k].bytes);
    const Offset last = static_cast<Offset>(lines.back().start);
    // The next marker after the last marker line but one.
    Offset before_last = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].text.find(";PROC{") != std::string::npos) before_last = static_cast<Offset>(lines[i].start);
    }
    for (const char* what : {"search", "next procedure"}) {
      const bool search = what[0] == 's';
      Listing l(paths_[k], listing::Access::Seekable);
      l.OpenListing(Mode::Line);
      viewer::ViewerState state(viewer::ViewerKind::Twin);
      screen::MemoryScreen scr(std::string("EndOfShape\r"));
      viewer::Viewer v(state, l, scr);
      l.SetPos(search ? 0 : before_last);
      if (search) {
        v.FindPrompt();
      } else {
        v.NextProc();
      }
      EXPECT_EQ(l.GetPos(), last) << shapes_[k].name << ", " << what;
    }
  }
}

// Listings of long lines and of zero bytes in short ones, for the reads
// that take a line in pieces or lines from a squeezed copy: markers and
// fields cut by the piece size (64 KiB of the file) and by the buffer
// (256 KiB), zero bytes at those places, CR LF split by zero bytes.
std::vector<Shape> LongAndZeroShapes() {
  const std::string nul(1, '\0');
  std::vector<Shape> shapes;
  // One long line per marker place: the marker starts a few bytes before a
  // piece boundary (zero bytes inside it, or the line's LF in front of a
  // CR that is content), then the line goes on past the buffer.
  for (std::size_t back : {1u, 3u, 5u, 6u}) {
    for (const std::string& marker : {std::string(";PROC{"), ";PR" + nul + nul + "OC{", std::string(";PROC")}) {
      std::string line(65536 - back, 'x');
      line += marker;
      line += Repeat("\n\r" + nul, 30000);
      line += std::string(300000, 'y');
      shapes.push_back({"marker near a piece boundary", line + "\r\n" + line + "\r\nend\r\n"});
    }
  }
  // Call fields behind a million zero bytes, and a long call line.
  shapes.push_back({"fields behind zero bytes",
                    std::string(1000000, '\0') + "000100 90" + std::string(21, ' ') + "call" + std::string(1, '\0') +
                        std::string(5000, ' ') + "\r\n" + "000104 90" + std::string(26, ' ') + "call   001234AB" +
                        std::string(400000, ' ') + "\r\nend\r\n"});
  // Short lines with zero bytes: LF CR content now and then, CR NUL LF
  // (the LF then starts the next line), zero runs across the buffer.
  std::string zeros;
  test_support::XorShift next(0x9E3779B97F4A7C15ULL);
  for (int i = 0; zeros.size() < 700000; ++i) {
    zeros += "000100 90" + nul + std::string(20, ' ') + "call   0012" + nul + "34";
    switch (next() % 23) {
      case 0: zeros += "\n\r\r\n"; break;
      case 1: zeros += "\r" + nul + "\n"; break;
      case 2: zeros += std::string(next() % 300, '\0') + "\r\n"; break;
      case 3: zeros += "\r\n" + std::string(next() % 70, '\0'); break;
      case 4: zeros += ";PROC{ \r"; break;
      default: zeros += "\r\n"; break;
    }
  }
  shapes.push_back({"zero bytes in every line", zeros + "end\r\n"});
  shapes.push_back({"zero bytes in every line, 0x1A", zeros + "\x1a" + zeros});
  return shapes;
}

class PieceShapes : public HostileShapes {
 protected:
  void SetUp() override {
    for (Shape& s : LongAndZeroShapes()) {
      paths_.push_back(dir_.Write(std::to_string(paths_.size()) + ".lst", s.bytes));
      shapes_.push_back(std::move(s));
    }
  }
};

TEST_F(PieceShapes, PiecesJoinToTheLine) {
  for (std::size_t k = 0; k < shapes_.size(); ++k) {
    const std::vector<ModelLine> want = ModelLines(shapes_[k].bytes);
    for (std::size_t max : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, std::size_t{300000}}) {
      Listing l(paths_[k]);
      l.OpenListing(Mode::Line);
      for (std::size_t i = 0; i < want.size(); ++i) {
        std::string got;
        for (bool last = false; !last;) {
          Listing::Piece piece = l.ReadLinePiece(max);
          ASSERT_LE(piece.text.size(), max);
          got += piece.text;
          last = piece.last;
        }
        ASSERT_EQ(got, want[i].text) << shapes_[k].name << ", line " << i << ", pieces of " << max;
        ASSERT_EQ(l.GetPos(), static_cast<Offset>(want[i].next)) << shapes_[k].name << ", line " << i;
      }
      EXPECT_TRUE(l.ListingAtEnd()) << shapes_[k].name;
    }
  }
}

TEST_F(PieceShapes, HeadsAndFindsMatchTheWholeLine) {
  for (std::size_t k = 0; k < shapes_.size(); ++k) {
    const std::vector<ModelLine> want = ModelLines(shapes_[k].bytes);
    for (std::string_view text : {";PROC{", "", "call   001234AB", "y"}) {
      Listing l(paths_[k]);
      l.OpenListing(Mode::Line);
      for (std::size_t i = 0; i < want.size(); ++i) {
        const std::string& line = want[i].text;
        if (i % 2 == 0) {
          const bool holds = text.empty() ? !line.empty() : line.find(text) != std::string::npos;
          ASSERT_EQ(l.ReadLineFinds(text), holds) << shapes_[k].name << ", line " << i << ", " << text;
        } else {
          const std::size_t keep = text.size() * 3;
          ASSERT_EQ(l.ReadLineHead(keep), line.substr(0, keep)) << shapes_[k].name << ", line " << i;
        }
        ASSERT_EQ(l.GetPos(), static_cast<Offset>(want[i].next)) << shapes_[k].name << ", line " << i;
      }
    }
  }
}

TEST_F(PieceShapes, SqueezedBlocksSplitLikeReadLine) {
  for (std::size_t k = 0; k < shapes_.size(); ++k) {
    const std::vector<ModelLine> want = ModelLines(shapes_[k].bytes);
    Listing l(paths_[k]);
    l.OpenListing(Mode::Line);
    std::size_t line = 0;
    std::size_t squeezed = 0;  // lines that came in squeezed blocks
    while (line < want.size()) {
      ASSERT_EQ(l.GetPos(), static_cast<Offset>(want[line].start)) << shapes_[k].name << ", line " << line;
      listing::PlainBlock block = l.PlainLines();
      if (block.empty()) {
        ASSERT_EQ(l.ReadLine(), want[line].text) << shapes_[k].name << ", line " << line;
        ++line;
        continue;
      }
      block.ForEachLine([&](const char* p, std::size_t n) {
        EXPECT_EQ(std::string_view(p, n), want[line].text) << shapes_[k].name << ", line " << line;
        squeezed += block.squeezed();
        ++line;
      });
      l.Advance(block.size());
      ASSERT_EQ(l.GetPos(), static_cast<Offset>(want[line - 1].next)) << shapes_[k].name << ", line " << line;
      EXPECT_FALSE(l.ListingExhausted());
      EXPECT_FALSE(l.ListingAtEnd());
    }
    if (shapes_[k].name[0] == 'z') {
      // Nearly every line of those comes in blocks.
      EXPECT_GT(squeezed * 10, want.size() * 8) << shapes_[k].name;
    }
  }
}

// A read position set between the CR and the LF of a line end (SetPos may
// go anywhere) starts a line with that LF: behind it every CR follows an
// LF, so in CR LF NUL repeated the rest of the listing is one line. A
// squeezed block taken from there must not read the CR in front of the
// position as the end of the line before.
TEST(SqueezedBlockStart, PositionBetweenTheCrAndTheLfOfALineEnd) {
  test_support::TempDir dir;
  const std::string bytes = Repeat(kNulCrLf, 131086 / 3);
  const std::string path = dir.Write("crlfnul.lst", bytes);
  for (std::size_t start : {std::size_t{1}, std::size_t{4}, std::size_t{101956}, 3 * (bytes.size() / 6) + 1}) {
    ASSERT_EQ(bytes[start], '\n');
    const std::vector<ModelLine> want = ModelLines(bytes.substr(start));
    Listing l(path);
    l.OpenListing(Mode::Line);
    // Squeezed blocks from the start of the file first, so that the copy
    // holds the bytes in front of the position.
    listing::PlainBlock first = l.PlainLines();
    if (!first.empty()) l.Advance(first.size());
    l.SetPos(static_cast<Offset>(start));
    listing::PlainBlock block = l.PlainLines();
    std::size_t line = 0;
    block.ForEachLine([&](const char* p, std::size_t n) {
      ASSERT_LT(line, want.size());
      EXPECT_EQ(std::string_view(p, n), want[line].text) << "from " << start << ", line " << line;
      ++line;
    });
    if (block.empty()) {
      EXPECT_EQ(l.ReadLine(), want[0].text) << "from " << start;
    }
  }
}

}  // namespace
