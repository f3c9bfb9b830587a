#include "tools/call_count.h"

#include "tools/fields.h"

namespace hopsum {

std::int64_t CountCallLines(listing::Listing& file, std::size_t column) {
  std::int64_t CallLines = 0;
  // The end test follows each read: the first line is read untested.
  // Whole blocks of plainly read lines are taken at once; the end test is
  // false after each of their lines.
  do {
    listing::PlainBlock block = file.PlainLines();
    if (block.empty()) {
      // Only the characters up to the field matter: a long line is not
      // held whole.
      if (tools::Field(file.ReadLineHead(column + 3), column, 4) == "call") ++CallLines;
      continue;
    }
    block.ForEachLine([&CallLines, column](const char* line, std::size_t size) {
      // Branch-free: the four bytes at the column are readable even on a
      // shorter line, and count only when the line reaches that far.
      CallLines += (size >= column + 3) & tools::HasWordAt(line, column - 1, "call");
    });
    file.Advance(block.size());
  } while (!file.ListingExhausted());
  return CallLines;
}

}  // namespace hopsum
