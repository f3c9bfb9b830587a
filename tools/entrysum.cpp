// ENTRYSUM: the number of procedure lines (lines holding ";PROC{") of a
// listing.
#include <cstdint>
#include <string_view>

#include "tools/output.h"

int main(int argc, char** argv) {
  return tools::RunTool(argc, argv, "ENTRYSUM", [](listing::Listing& file, tools::Output& out) {
    file.OpenListing(listing::Mode::Line);
    std::int64_t ProcLines = 0;
    // The end test follows each read: the first line is read untested.
    do {
      std::string_view line = file.ReadLineView();
      if (line.find(";PROC{") != std::string_view::npos) ++ProcLines;
    } while (!file.ListingExhausted());
    out.Write(tools::CountText(ProcLines));
  });
}
