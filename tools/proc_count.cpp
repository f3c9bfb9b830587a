#include "tools/proc_count.h"

#include <cstring>

namespace entrysum {

std::int64_t CountMarkedLines(std::string_view raw) {
  // Only the places of the marker's rare last character are looked at.
  // Zero bytes are no part of a line, so the marker's characters may have
  // some between them; a CR that is line content does not end the line.
  constexpr std::string_view kHead = kMarker.substr(0, kMarker.size() - 1);
  const char* t = raw.data();
  const std::size_t n = raw.size();
  std::int64_t lines = 0;
  std::size_t next_line = 0;  // markers before this are in a counted line
  std::size_t at = 0;
  while (at < n) {
    const void* hit = std::memchr(t + at, kMarker.back(), n - at);
    if (hit == nullptr) break;
    std::size_t brace = static_cast<std::size_t>(static_cast<const char*>(hit) - t);
    at = brace + 1;
    std::size_t k = brace;
    bool marker = true;
    for (std::size_t m = kHead.size(); m-- > 0 && marker;) {
      do {
        if (k == 0) {
          marker = false;
          break;
        }
        --k;
      } while (t[k] == 0);
      marker = marker && t[k] == kHead[m];
    }
    if (!marker || k < next_line) continue;
    ++lines;
    // Go on after the end of this line.
    next_line = at = listing::NextLineEndCr(raw, brace) + 1;
  }
  return lines;
}

std::int64_t CountProcLines(listing::Listing& file) {
  std::int64_t ProcLines = 0;
  // The end test follows each read: the first line is read untested.
  // Whole blocks of lines are searched at once; the end test is false
  // after each of their lines.
  do {
    std::string_view raw = file.RawLines();
    if (raw.empty()) {
      if (file.ReadLineFinds(kMarker)) ++ProcLines;  // in pieces: a long line is not held whole
    } else {
      ProcLines += CountMarkedLines(raw);
      file.Advance(raw.size());
    }
  } while (!file.ListingExhausted());
  return ProcLines;
}

}  // namespace entrysum
