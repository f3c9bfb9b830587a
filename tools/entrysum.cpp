// ENTRYSUM: the number of procedure lines (lines holding ";PROC{") of a
// listing.
#include "tools/output.h"
#include "tools/proc_count.h"

int main(int argc, char** argv) {
  return tools::RunTool(argc, argv, "ENTRYSUM", [](listing::Listing& file, tools::Output& out) {
    file.OpenListing(listing::Mode::Line);
    out.Write(tools::CountText(entrysum::CountProcLines(file)));
  });
}
