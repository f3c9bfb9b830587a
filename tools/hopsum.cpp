// HOPSUM and HOPSUMW: the number of call lines of a listing. One source,
// built twice: CallColumn is 31 for the normal layout and 36 for the wide
// one, ProgramName the program's name.
#include <cstdint>
#include <string_view>

#include "tools/fields.h"
#include "tools/output.h"

#ifndef CallColumn
#error "CallColumn must be defined (31 or 36)"
#endif
#ifndef ProgramName
#error "ProgramName must be defined"
#endif

int main(int argc, char** argv) {
  return tools::RunTool(argc, argv, ProgramName, [](listing::Listing& file, tools::Output& out) {
    file.OpenListing(listing::Mode::Line);
    std::int64_t CallLines = 0;
    // The end test follows each read: the first line is read untested.
    // Whole blocks of plainly read lines are taken at once; the end test is
    // false after each of their lines.
    do {
      listing::PlainBlock block = file.PlainLines();
      if (block.empty()) {
        if (tools::Field(file.ReadLineView(), CallColumn, 4) == "call") ++CallLines;
        continue;
      }
      block.ForEachLine([&CallLines](const char* line, std::size_t size) {
        // Branch-free: the four bytes at CallColumn are readable even on a
        // shorter line, and count only when the line reaches that far.
        CallLines += (size >= CallColumn + 3) & tools::HasWordAt(line, CallColumn - 1, "call");
      });
      file.Advance(block.size());
    } while (!file.ListingExhausted());
    out.Write(tools::CountText(CallLines));
  });
}
