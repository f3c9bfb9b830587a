// Writes the listing of an Image: the header comment, each code region in
// address order behind a comment line, the procedure lines ("; NAME ;PROC{")
// with the callers' XREF comments before each procedure, one line per instruction or data
// item in the fixed columns of the listing format, CR LF line ends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "maker/image.h"

namespace maker {

namespace signatures {
class Matcher;
}

struct ListingOptions {
  bool wide = false;                   // mnemonic at column 36, operand at 43
  bool ctrlz = false;                  // end the listing with a byte 1Ah
  std::optional<std::uint64_t> start;  // list only addresses >= start
  std::optional<std::uint64_t> end;    // ... and < end
  std::string program_name;            // for the header
  unsigned threads = 0;                // 0: one per core
  // Names procedures without one from library signatures (null: none).
  const signatures::Matcher* signatures = nullptr;
};

// Receives the listing in pieces, in order.
using ListingSink = std::function<void(std::string_view)>;

// What the listing holds, for the caller's report.
struct ListingSummary {
  std::uint64_t lines = 0;
  std::uint64_t instructions = 0;
  std::uint64_t procedures = 0;
  std::uint64_t calls = 0;
  std::uint64_t display_base = 0;
};

// Lays the image out and writes it. Throws FormatError, before anything is
// written, when the listing cannot be made (no code in the range, an
// address that does not fit six digits).
ListingSummary WriteListing(Image image, const ListingOptions& options, const ListingSink& sink);

}  // namespace maker
