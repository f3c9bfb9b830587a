// The counting loop of HOPSUM and HOPSUMW, apart from the programs: the
// number of lines with "call" at a given column.
#pragma once

#include <cstddef>
#include <cstdint>

#include "listing/listing.h"

namespace hopsum {

// Reads the listing, open in line mode at its first line, until the end
// test after a line is true, and returns the number of lines whose four
// characters from `column` (1-based) are "call".
std::int64_t CountCallLines(listing::Listing& file, std::size_t column);

}  // namespace hopsum
