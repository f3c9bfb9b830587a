// The target collection of DESTSUM, apart from any file: which line is a
// call line of the wide layout, which text is its target, the value of
// that text, and the set of distinct values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "listing/listing.h"
#include "listing/plain_scan.h"

namespace destsum {

// True when the text is non-empty and every character is one of
// "0123456789abcdefABCDEF".
bool IsHexText(std::string_view probe);

// The target text of a line: characters 43 to 50 when those (or all the
// line has there) are hexadecimal digits, else characters 43 to 48 when
// those are. Empty when the line is no call line (characters 36 to 39 are
// not "call") or has no usable target.
std::string_view TargetTextOf(std::string_view line);

// The value of a target text of 1 to 8 hexadecimal digits, read as an
// unsigned number v: v - 65536 for v from 8000 to FFFF, v - 2^32 for v
// from 80000000 to FFFFFFFF, v otherwise.
std::int32_t TargetValueOf(std::string_view target_text);

// The forms of the search for call lines in a block of plain lines; all
// give the same result.
using SearchForm = listing::SimdForm;
inline bool HaveSearchForm(SearchForm form) { return listing::HaveSimdForm(form); }
// The fastest form this processor runs.
inline SearchForm BestSearchForm() { return listing::BestSimdForm(); }

// The distinct call targets seen so far. The set grows with the number of
// distinct values only; there is no upper limit.
class TargetTable {
 public:
  // Adds the target of the line, if it is a call line with a usable target.
  void CountLine(std::string_view line);
  // Adds the targets of the call lines of a plain block, searched for in
  // the given form (one this processor runs).
  void CountBlock(const listing::PlainBlock& block, SearchForm form);
  std::uint64_t TargetCount() const { return count_ + (has_zero_ ? 1 : 0); }

 private:
  // The target of a call line of a plain block; 64 bytes from `line`
  // are readable.
  void CountBlockCall(const char* line);
  void Add(std::int32_t value);
  void Grow();

  // Open addressing over the values' bits, 0 marking a free slot (the
  // value 0 is kept apart); the table is at most half full.
  std::vector<std::uint32_t> slots_;
  std::uint64_t count_ = 0;  // non-zero values in slots_
  bool has_zero_ = false;
};

// Reads the listing, open in line mode at its first line, with the end test
// before every read, and returns the number of distinct call targets.
std::uint64_t CountTargets(listing::Listing& file);

}  // namespace destsum
