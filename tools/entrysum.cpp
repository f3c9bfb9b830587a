// ENTRYSUM: the number of procedure lines (lines holding ";PROC{") of a
// listing.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tools/output.h"

namespace {

constexpr std::string_view kMarker = ";PROC{";

// The number of lines of a plain block (whole lines, each ended by CR)
// that hold the marker. The block is searched as a whole for the marker's
// rare last character; a line is counted once, at its first marker.
std::int64_t MarkedLines(std::string_view block) {
  std::int64_t lines = 0;
  const char* t = block.data();
  const std::size_t n = block.size();
  std::size_t at = 0;  // no marker may start before this
  while (at < n) {
    const void* hit = std::memchr(t + at, '{', n - at);
    if (hit == nullptr) break;
    std::size_t brace = static_cast<std::size_t>(static_cast<const char*>(hit) - t);
    if (brace >= at + 5 && std::memcmp(t + brace - 5, kMarker.data(), 5) == 0) {
      ++lines;
      // Go on after this line's end: the block ends with a line end.
      at = static_cast<std::size_t>(static_cast<const char*>(std::memchr(t + brace, '\r', n - brace)) - t) + 1;
    } else {
      at = brace + 1;
    }
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  return tools::RunTool(argc, argv, "ENTRYSUM", [](listing::Listing& file, tools::Output& out) {
    file.OpenListing(listing::Mode::Line);
    std::int64_t ProcLines = 0;
    // The end test follows each read: the first line is read untested.
    do {
      listing::PlainBlock block = file.PlainLines();
      if (block.empty()) {
        if (file.ReadLineView().find(kMarker) != std::string_view::npos) ++ProcLines;
      } else {
        ProcLines += MarkedLines(block.text());
        file.Advance(block.size());
      }
    } while (!file.ListingExhausted());
    out.Write(tools::CountText(ProcLines));
  });
}
