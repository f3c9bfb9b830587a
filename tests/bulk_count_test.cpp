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

TEST(BulkCounts, CallLinesAndTargetsMatchLineByLine) {
  // Call lines of both layouts, cut short at every column near the fields,
  // among the bytes that make line splitting awkward.
  const std::string normal = "000100 E8 12 34                call 00401a";
  const std::string wide = "000100 E8 12 34 56 78               call   0040AB12";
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
    ASSERT_EQ(destsum::CountTargets(l), TargetsByLines(path)) << "round " << round;
    fs::remove(path);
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
