// The viewer's scans against a plain reading of their steps: on listings
// full of line feeds without carriage returns, carriage returns after line
// feeds and zero bytes, the previous-procedure jump and the text search
// must land where reading every line in full lands, the jump also on
// listings where that reading takes quadratic time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "listing/failure.h"
#include "listing/listing.h"
#include "test_support.h"
#include "screen/memory_screen.h"
#include "viewer/state.h"
#include "viewer/viewer.h"

namespace fs = std::filesystem;
using listing::Listing;
using listing::Mode;
using listing::Offset;

namespace {

std::string WriteTemp(const std::string& bytes) { return test_support::WriteTempFile("viewer_scan", bytes); }

// The steps read plainly: every examined line read in full, every move up
// made byte by byte.
void PlainLineUp(Listing& l) {
  Offset p = l.GetPos();
  if (p == 0) return;
  for (Offset k = p - 2; k >= 1; --k) {
    l.SetPos(k);
    if (l.ReadByte() == '\n') {
      l.SetPos(k + 1);
      return;
    }
  }
  l.SetPos(0);
}

bool Marked(const std::string& line) { return line.find(";PROC{") != std::string::npos; }

Offset PlainPrevProc(Listing& l) {
  if (l.GetPos() == 0) return 0;
  const Offset S = l.GetPos();
  PlainLineUp(l);
  for (;;) {
    const Offset L = l.GetPos();
    if (Marked(l.ReadLine())) return L;
    do {
      PlainLineUp(l);
    } while (l.GetPos() >= L && l.GetPos() != 0);
    if (l.GetPos() == 0) break;
  }
  return Marked(l.ReadLine()) ? 0 : S;
}

// The places a page top can be: offset 0 and every offset after an LF.
std::vector<Offset> Tops(const std::string& bytes) {
  std::vector<Offset> tops{0};
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] == '\n') tops.push_back(static_cast<Offset>(i + 1));
  }
  return tops;
}

// The outcome of the viewer's jump from `top`: the new top, or the failure.
std::string ViewerPrevProc(const std::string& path, Offset top) {
  Listing l(path, listing::Access::Seekable);
  l.OpenListing(Mode::Line);
  viewer::ViewerState state(viewer::ViewerKind::Twin);
  screen::MemoryScreen scr(std::string{});
  viewer::Viewer v(state, l, scr);
  l.SetPos(top);
  try {
    v.PrevProc();
  } catch (const listing::Failure& f) {
    return f.what();
  }
  return std::to_string(l.GetPos());
}

std::string ReferencePrevProc(const std::string& path, Offset top) {
  Listing l(path);
  l.OpenListing(Mode::Line);
  l.SetPos(top);
  try {
    return std::to_string(PlainPrevProc(l));
  } catch (const listing::Failure& f) {
    return f.what();
  }
}

TEST(PrevProc, LandsWhereAPlainReadingLands) {
  const std::string pieces[] = {"mov ax", ";PROC{", "\r\n", "\n", "\n", "\r", "\n\r", std::string(1, '\0'),
                                std::string(";PR\0OC{", 7), "\r\n;PROC{ x\r\n", "ab"};
  test_support::XorShift next(0xD1B54A32D192ED03ULL);
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    std::size_t size = 1 + next() % 120;
    while (bytes.size() < size) bytes += pieces[next() % std::size(pieces)];
    std::string path = WriteTemp(bytes);
    for (Offset top : Tops(bytes)) {
      ASSERT_EQ(ViewerPrevProc(path, top), ReferencePrevProc(path, top))
          << "round " << round << " top " << top << " listing " << testing::PrintToString(bytes);
    }
    fs::remove(path);
  }
}

TEST(PrevProc, LineFeedListingsTakeLinearTime) {
  // Two megabytes of lines ended by line feeds alone: every line read from
  // one of their starts runs on to the end of the listing, so the plain
  // reading reads to the end once for each of the 110,000 lines. Without a
  // marker the jump from the last line comes back unmoved.
  std::string bytes;
  while (bytes.size() < 2'000'000) bytes += "000100 90     nop\n";
  std::string path = WriteTemp(bytes + "000200 C3     ret\n");
  Offset last = static_cast<Offset>(bytes.size());
  EXPECT_EQ(ViewerPrevProc(path, last), std::to_string(last));
  // With a marker on the last line, every line above it runs on into it:
  // the line above the top is already a marker line.
  std::string path2 = WriteTemp(bytes + ";PROC{ last\n");
  EXPECT_EQ(ViewerPrevProc(path2, last), std::to_string(last - 18));
  fs::remove(path);
  fs::remove(path2);
}

// The search of Ctrl+F read plainly: the first line from the top that
// holds the text, or the top.
std::string PlainFind(const std::string& path, Offset top, const std::string& t) {
  Listing l(path);
  l.OpenListing(Mode::Line);
  l.SetPos(top);
  try {
    for (bool first = true;; first = false) {
      const Offset L = l.GetPos();
      // Only the top line reads as empty when no byte is left.
      std::string line = first && l.ListingAtEnd() ? std::string() : l.ReadLine();
      bool holds = t.empty() ? !line.empty() : line.find(t) != std::string::npos;
      if (holds) return std::to_string(L);
      if (l.ListingExhausted()) return std::to_string(top);
    }
  } catch (const listing::Failure& f) {
    return f.what();
  }
}

std::string ViewerFind(const std::string& path, Offset top, const std::string& t) {
  Listing l(path, listing::Access::Seekable);
  l.OpenListing(Mode::Line);
  viewer::ViewerState state(viewer::ViewerKind::Twin);
  screen::MemoryScreen scr(t + "\r");
  viewer::Viewer v(state, l, scr);
  l.SetPos(top);
  try {
    v.FindPrompt();
  } catch (const listing::Failure& f) {
    return f.what();
  }
  return std::to_string(l.GetPos());
}

TEST(FindText, LandsWhereAPlainReadingLands) {
  const std::string pieces[] = {"mov ax", "call", "\r\n", "\r\n", "\r\n\r\n", "\n", "\r", "\n\r",
                                std::string(1, '\0'), std::string("ca\0ll", 5), "xx call yy\r\n", "\x1a"};
  const std::string texts[] = {"call", "ll", "a", "x c", ""};
  test_support::XorShift next(0x853C49E6748FEA9BULL);
  for (int round = 0; round < 200; ++round) {
    std::string bytes;
    // Some listings long enough for whole blocks to be searched.
    std::size_t size = 1 + next() % (round % 4 == 0 ? 20000 : 150);
    while (bytes.size() < size) bytes += pieces[next() % (std::size(pieces) - (round % 3 == 0 ? 0 : 1))];
    std::string path = WriteTemp(bytes);
    std::vector<Offset> tops = Tops(bytes);
    for (std::size_t k = 0; k < tops.size(); k += 1 + tops.size() / 40) {
      for (const std::string& t : texts) {
        ASSERT_EQ(ViewerFind(path, tops[k], t), PlainFind(path, tops[k], t))
            << "round " << round << " top " << tops[k] << " text " << testing::PrintToString(t);
      }
    }
    fs::remove(path);
  }
}

}  // namespace
