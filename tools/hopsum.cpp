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
    do {
      std::string_view line = file.ReadLineView();
      if (tools::Field(line, CallColumn, 4) == "call") ++CallLines;
    } while (!file.ListingExhausted());
    out.Write(tools::CountText(CallLines));
  });
}
