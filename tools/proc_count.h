// The counting loop of ENTRYSUM, apart from the program: the number of
// procedure lines (lines holding ";PROC{") of a listing.
#pragma once

#include <cstdint>
#include <string_view>

#include "listing/listing.h"

namespace entrysum {

inline constexpr std::string_view kMarker = ";PROC{";

// Reads the listing from its first line until the end test after a line
// is true, and returns the number of lines that hold the marker.
std::int64_t CountProcLines(listing::Listing& file);

// The number of lines of a raw block (see Listing::RawLines) that hold
// the marker, each counted once.
std::int64_t CountMarkedLines(std::string_view raw);

}  // namespace entrysum
