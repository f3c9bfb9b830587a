// HOPSUM and HOPSUMW: the number of call lines of a listing. One source,
// built twice: CallColumn is 31 for the normal layout and 36 for the wide
// one, ProgramName the program's name.
#include <cstdint>
#include <string_view>

#include "tools/call_count.h"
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
    out.Write(tools::CountText(hopsum::CountCallLines(file, CallColumn)));
  });
}
