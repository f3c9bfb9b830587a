// The batch tools' bulk paths against line-by-line reading: on listings
// full of the bytes that make line splitting awkward, every count must be
// what reading line by line gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "listing/listing.h"
#include "test_support.h"
#include "tools/call_count.h"
#include "tools/destsum_logic.h"
#include "tools/packlist_logic.h"
#include "tools/proc_count.h"

namespace fs = std::filesystem;

namespace {

std::string WriteTemp(const std::string& bytes) { return test_support::WriteTempFile("bulk_count", bytes); }

// The reference: the reading loop with one ReadLine per line.
std::int64_t ProcLinesByLines(const std::string& path) {
  listing::Listing l(path);
  l.OpenListing(listing::Mode::Line);
  std::int64_t n = 0;
  do {
    if (l.ReadLine().find(";PROC{") != std::string::npos) ++n;
  } while (!l.ListingExhausted());
  return n;
}

std::int64_t ProcLinesBulk(const std::string& path) {
  listing::Listing l(path);
  l.OpenListing(listing::Mode::Line);
  return entrysum::CountProcLines(l);
}

TEST(BulkCounts, ProcLinesMatchLineByLine) {
  // Pieces: markers whole and broken by zero bytes, line ends of every
  // kind, LF CR chains that make CRs line content.
  const std::string pieces[] = {
      "mov ax, bx", ";PROC{", "x;PROC{y;PROC{", "\r\n",   "\r\n", "\r\n\r\n", std::string(";PR\0OC{", 7),
      "{",          "\r",     "\n",             "\n\r",   "\n\r\n\r", std::string(1, '\0'), ";PROC",
      "\r\n;PROC{\r\n"};
  test_support::XorShift next(0x2545F4914F6CDD1DULL);
  for (int round = 0; round < 400; ++round) {
    std::string bytes;
    std::size_t size = 1 + next() % (round % 10 == 0 ? 300000 : 2000);
    while (bytes.size() < size) bytes += pieces[next() % std::size(pieces)];
    std::string path = WriteTemp(bytes);
    EXPECT_EQ(ProcLinesBulk(path), ProcLinesByLines(path)) << "round " << round;
    fs::remove(path);
  }
}

std::int64_t CallLinesByLines(const std::string& path, std::size_t column) {
  listing::Listing l(path);
  l.OpenListing(listing::Mode::Line);
  std::int64_t n = 0;
  do {
    std::string line = l.ReadLine();
    if (line.size() >= column + 3 && line.compare(column - 1, 4, "call") == 0) ++n;
  } while (!l.ListingExhausted());
  return n;
}

std::uint64_t TargetsByLines(const std::string& path) {
  listing::Listing l(path);
  l.OpenListing(listing::Mode::Line);
  destsum::TargetTable targets;
  while (!l.ListingExhausted()) targets.CountLine(l.ReadLine());
  return targets.TargetCount();
}

constexpr destsum::SearchForm kSearchForms[] = {destsum::SearchForm::Bytes, destsum::SearchForm::Sse2,
                                                destsum::SearchForm::Avx2, destsum::SearchForm::Avx512};

// DESTSUM's reading loop with its block search in the given form.
std::uint64_t TargetsInForm(const std::string& path, destsum::SearchForm form) {
  listing::Listing l(path);
  l.OpenListing(listing::Mode::Line);
  destsum::TargetTable targets;
  while (!l.ListingExhausted()) {
    listing::PlainBlock block = l.PlainLines();
    if (block.empty()) {
      targets.CountLine(l.ReadLineView());
      continue;
    }
    targets.CountBlock(block, form);
    l.Advance(block.size());
  }
  return targets.TargetCount();
}

TEST(BulkCounts, CallLinesAndTargetsMatchLineByLine) {
  // Call lines of both layouts, cut short at every column near the fields,
  // among the bytes that make line splitting awkward.
  const std::string normal = "000100 E8 12 34                call 00401a";
  const std::string wide = "000100 E8 12 34 56 78              call   0040AB12";
  std::vector<std::string> pieces = {"\r\n", "\r\n", "\r", "\n", "\n\r", std::string(1, '\0'), "CALL ", "x"};
  for (std::size_t cut = 28; cut <= normal.size(); ++cut) pieces.push_back(normal.substr(0, cut) + "\r\n");
  for (std::size_t cut = 33; cut <= wide.size(); ++cut) pieces.push_back(wide.substr(0, cut) + "\r\n");
  test_support::XorShift next(0xA0761D6478BD642FULL);
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    std::size_t size = 1 + next() % (round % 10 == 0 ? 300000 : 2000);
    while (bytes.size() < size) bytes += pieces[next() % pieces.size()];
    std::string path = WriteTemp(bytes);
    for (std::size_t column : {31u, 36u}) {
      listing::Listing l(path);
      l.OpenListing(listing::Mode::Line);
      ASSERT_EQ(hopsum::CountCallLines(l, column), CallLinesByLines(path, column)) << "round " << round;
    }
    listing::Listing l(path);
    l.OpenListing(listing::Mode::Line);
    const std::uint64_t want = TargetsByLines(path);
    ASSERT_EQ(destsum::CountTargets(l), want) << "round " << round;
    for (destsum::SearchForm form : kSearchForms) {
      if (destsum::HaveSearchForm(form)) {
        ASSERT_EQ(TargetsInForm(path, form), want) << "round " << round;
      }
    }
    fs::remove(path);
  }
}

// Call lines of the wide layout, cut at every length around the target,
// starting at every offset across two 64-byte words of a block: the block
// search finds exactly the targets that line-by-line reading finds.
TEST(BulkCounts, TargetsAtEveryOffset) {
  // "call" in columns 36 to 39, the target from column 43.
  const std::string call = "000100 E8 12 34 56 78              call   0040AB1299 ; x";
  const std::string plain = "000100 B8 01 00                   mov    ax, 1";
  test_support::XorShift next(0x9E3779B97F4A7C15ULL);
  for (std::size_t offset = 0; offset < 140; ++offset) {
    for (std::size_t cut = 38; cut <= call.size(); ++cut) {
      // A first line that puts the call line at the offset (none at 0,
      // an empty one at 2), then plain lines that pass the vector words.
      std::string bytes = offset < 2 ? std::string() : std::string(offset - 2, 'a') + "\r\n";
      if (offset == 1) bytes = "\r";  // a lone CR ends the first line
      std::string line = call.substr(0, cut);
      if (next() % 3 == 0 && cut > 44) line[cut - 1] = 'g';  // not a digit
      bytes += line + (next() % 2 ? "\r\n" : "\r");
      for (int i = 0; i < 4; ++i) bytes += plain + "\r\n";
      // One more target, which a wrong reading of the cut line may miss
      // or fall on.
      bytes += call.substr(0, 43 + next() % 8) + "\r\n";
      std::string path = WriteTemp(bytes);
      const std::uint64_t want = TargetsByLines(path);
      for (destsum::SearchForm form : kSearchForms) {
        if (destsum::HaveSearchForm(form)) {
          ASSERT_EQ(TargetsInForm(path, form), want) << "offset " << offset << ", cut " << cut;
        }
      }
      fs::remove(path);
    }
  }
}

class StringSink final : public packlist::Sink {
 public:
  void Write(std::string_view bytes) override { out.append(bytes); }
  std::string out;
};

// PACKLIST's reading loop with one ReadLine per line.
std::string PackedByLines(const std::string& path) {
  listing::Listing l(path);
  l.OpenListing(listing::Mode::Line);
  StringSink sink;
  packlist::Packer packer(sink);
  do {
    packer.ProcessLine(l.ReadLine());
  } while (!l.ListingAtEnd());
  packer.Finish();
  return sink.out;
}

std::string PackedBulk(const std::string& path) {
  listing::Listing l(path);
  l.OpenListing(listing::Mode::Line);
  StringSink sink;
  packlist::PackListing(l, sink);
  return sink.out;
}

TEST(BulkCounts, PackedListingMatchesLineByLine) {
  // Lines that come out unchanged, and every kind that does not: markers,
  // cross-references, filler runs of all lengths, trailing blanks, lone
  // CRs, bare LFs, zero bytes.
  const std::string pieces[] = {
      "000100 B8 01 00              mov ax, 1\r\n",
      "000103 90                    db 90\r\n",
      "000103 90                    db 90\r\n",
      "000103 90                    db 90\r\n",
      "; XREF from 000200\r\n",
      ";comment XREF 000300\r\n",
      "000200 55 ;PROC{ sub_200 rest\r\n",
      ";PROC{\r\n",
      "000300 C3                    ret   \r\n",
      "short db 90\r\n",
      "\r\n",
      "x\r",
      "\n",
      std::string("00\0 db 90\r\n", 12),
      "{ ; PROC{ db 9 0\r\n",
  };
  test_support::XorShift next(0x5851F42D4C957F2DULL);
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    std::size_t size = 1 + next() % (round % 10 == 0 ? 400000 : 3000);
    // Long stretches of unchanged lines, now and then everything else.
    while (bytes.size() < size) {
      std::uint64_t r = next() % 100;
      bytes += pieces[r < 60 ? 0 : next() % std::size(pieces)];
    }
    if (round % 7 == 0) bytes += "\x1a";
    if (round % 5 == 0) bytes.pop_back();  // no line end at the end
    std::string path = WriteTemp(bytes);
    ASSERT_EQ(PackedBulk(path), PackedByLines(path)) << "round " << round;
    fs::remove(path);
  }
}

// Each kind of line that comes out changed, and lines that only look like
// one, at every offset across two 64-byte words of a block, among lines
// that come out unchanged.
TEST(BulkCounts, PackedLinesAtEveryOffset) {
  const std::string filler = "000103 90                    db 90\r\n";
  const std::string kinds[] = {
      "000100 C3                    ret   \r\n",             // trailing spaces
      "000100 C3                    ret\r",                 // lone CR
      "   \r\n",                                           // spaces only
      "000200 55 ;PROC{ sub_200\r\n",                       // marker inside
      ";PROC{ sub_200\r\n",                                 // marker at the start
      "; from XREF 000300\r\n",                             // cross-reference
      "; plain comment\r\n",                                // unchanged
      "000100 B8 01 00  mov dx,9  ; X {\r\n",               // marks, unchanged
      filler,                                               // a lone filler
      filler + filler + filler,                             // a run
      filler + "\r\n",                                     // a run ended by an empty line
      filler + "000110 C3  ret  \r\n",                      // ended by a changed line
  };
  const std::string plain = "000100 B8 01 00              mov ax, 1\r\n";
  for (const std::string& kind : kinds) {
    for (std::size_t offset = 0; offset < 140; ++offset) {
      std::string bytes = offset < 2 ? std::string() : std::string(offset - 2, 'a') + "\r\n";
      if (offset == 1) bytes = "\r";
      bytes += kind;
      for (int i = 0; i < 4; ++i) bytes += plain;
      for (bool last : {false, true}) {
        // Also as the listing's last lines, where the block ends early.
        std::string path = WriteTemp(last ? bytes.substr(0, bytes.size() - 4 * plain.size()) : bytes);
        ASSERT_EQ(PackedBulk(path), PackedByLines(path)) << testing::PrintToString(kind) << " at " << offset;
        fs::remove(path);
      }
    }
  }
}

// Lines far longer than a piece of a line (64 KiB of the file), which
// PACKLIST reads in pieces, with what changes them placed on either side
// of the pieces' borders, between zero bytes and LF CR pairs (line
// content), in and out of filler runs.
TEST(BulkCounts, PackedLongLinesMatchLineByLine) {
  const std::string filler = "000103 90                    db 90\r\n";
  const std::string plain = "000100 B8 01 00              mov ax, 1\r\n";
  auto fill = [](std::string_view unit, std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += unit;
    return s;
  };
  const std::string zeros_lfcr = fill(std::string("ab\0\n\r  c", 8), 150000);
  struct Case {
    const char* what;
    std::string line;  // without its line end
  };
  std::vector<Case> cases = {
      {"long, trailing spaces over a border", "000100 C3  ret" + std::string(70000, 'a') + std::string(100000, ' ')},
      {"only spaces", std::string(200000, ' ')},
      {"spaces over a border inside", "000100 C3  x" + std::string(65600, ' ') + "y" + std::string(70000, 'z')},
      {"zero bytes and LF CR", "000100 C3  " + zeros_lfcr + "   "},
      {"zero bytes first, then a comment", std::string(140000, '\0') + ";" + std::string(9, 'y') + "XREF" + zeros_lfcr},
      {"comment, XREF far on, marker behind", ";" + std::string(90000, 'x') + "XREF z ;PROC{ tail" + std::string(90000, 't')},
      {"comment, marker before XREF", ";" + std::string(70000, 'x') + ";PROC{ a" + std::string(70000, 'x') + "XREF b  "},
      {"comment, XREF at once", ";XREF" + std::string(70000, 'x') + ";PROC{" + std::string(10, 'u')},
      {"comment, filler before XREF", ";db 90" + std::string(70000, 'x') + "XREF" + std::string(70000, 'v')},
      {"comment, filler behind XREF", ";" + std::string(70000, 'x') + "XREF db 90" + std::string(70000, 'v')},
      {"filler behind a marker", "000100 90 " + std::string(70000, 'w') + ";PROC{ db 90" + std::string(70000, 'w')},
      {"filler", "000103 90                    db 90" + std::string(150000, 'q') + "  "},
      {"marker and filler", "000103 90 db 90 ;PROC{" + std::string(150000, 'q')},
      {"no text at all", std::string(150000, '\0')},
  };
  // Each text just before, on and just behind the first piece's border.
  for (const std::string text : {"XREF", ";PROC{", "db 90"}) {
    for (std::size_t at = 65530; at < 65540; ++at) {
      cases.push_back({"a text at a border", ";" + std::string(at - 1, 'x') + text + "XREF " + text + std::string(70000, 'x')});
      cases.push_back({"a text at a border", ";" + std::string(9, 'x') + "XREF" + std::string(at - 14, 'x') + text + std::string(70000, ' ')});
    }
  }
  // Where the line stands: alone, at the end (with and without a line end
  // or a 0x1A behind it), inside and at the end of a filler run.
  const std::string places[] = {"@\r\n" + plain, plain + "@\r\n", plain + "@", plain + "@\r\n\x1a", filler + "@\r\n" + plain,
                                filler + filler + "@\r\n" + filler, std::string(8, ' ') + filler + "@\r\n"};
  for (const Case& c : cases) {
    for (const std::string& place : places) {
      std::string bytes = place;
      bytes.replace(bytes.find('@'), 1, c.line);
      std::string path = WriteTemp(bytes);
      ASSERT_EQ(PackedBulk(path), PackedByLines(path)) << c.what << " in " << testing::PrintToString(place);
      fs::remove(path);
    }
  }
}

// Every form of PACKLIST's marking pass marks what the byte-by-byte form
// marks, on blocks of the bytes the marks look at, of lengths around the
// 64-byte words the vector forms take.
TEST(BulkCounts, PackMarkFormsAgree) {
  const std::string pieces[] = {"\r\n", "\r", "\n", " ", " \r", "{", "X", "d", "9", "db 90", ";", "a", "d 9"};
  test_support::XorShift next(0xD1B54A32D192ED03ULL);
  packlist::BlockMarks want, got;
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    std::size_t size = round < 2000 ? round % 300 : next() % 5000;
    while (bytes.size() < size + 2) bytes += pieces[next() % std::size(pieces)];
    // The block, and at least two readable bytes behind it.
    std::string_view block(bytes.data(), size);
    packlist::MarkBlock(block, packlist::MarkForm::Bytes, want);
    for (packlist::MarkForm form : {packlist::MarkForm::Sse2, packlist::MarkForm::Avx2, packlist::MarkForm::Avx512}) {
      if (!packlist::HaveMarkForm(form)) continue;
      packlist::MarkBlock(block, form, got);
      ASSERT_EQ(got.needs, want.needs) << "round " << round << ", form " << static_cast<int>(form);
      ASSERT_EQ(got.marker, want.marker) << "round " << round;
      ASSERT_EQ(got.filler, want.filler) << "round " << round;
      ASSERT_EQ(got.crs, want.crs) << "round " << round;
    }
  }
}

TEST(BulkCounts, LineEndCrs) {
  struct Case {
    std::string block;
    std::size_t cr;
    bool ends;
  } cases[] = {
      {"ab\r", 2, true},
      {"\r", 0, true},
      {"a\n\r", 2, false},             // after a content LF
      {"\n\r", 1, false},              // an LF at a line start is content
      {"a\r\n\r", 3, true},            // the LF is the line end's: an empty line
      {std::string("a\n\0\r", 4), 3, false},  // zero bytes are skipped
      {std::string("a\r\0\n\r", 5), 4, false},  // not directly after the CR: content
      {"a\n\r\n\r", 4, false},         // the chain stays content
      {"a\r\n\r\n\r", 5, true},
  };
  for (const Case& c : cases) EXPECT_EQ(listing::IsLineEndCr(c.block, c.cr), c.ends) << testing::PrintToString(c.block);
}

}  // namespace
