// The batch tools' bulk paths against line-by-line reading: on listings
// full of the bytes that make line splitting awkward, every count must be
// what reading line by line gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "listing/listing.h"
#include "tools/proc_count.h"

namespace fs = std::filesystem;

namespace {

std::string WriteTemp(const std::string& bytes) {
  static int serial = 0;
  fs::path p = fs::temp_directory_path() /
               ("bulk_count_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + ".lst");
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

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
  std::uint64_t seed = 0x2545F4914F6CDD1DULL;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 400; ++round) {
    std::string bytes;
    std::size_t size = 1 + next() % (round % 10 == 0 ? 300000 : 2000);
    while (bytes.size() < size) bytes += pieces[next() % std::size(pieces)];
    std::string path = WriteTemp(bytes);
    EXPECT_EQ(ProcLinesBulk(path), ProcLinesByLines(path)) << "round " << round;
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
