// DESTSUM: the number of distinct call targets of a wide-layout listing.
#include "tools/destsum_logic.h"
#include "tools/output.h"

int main(int argc, char** argv) {
  return tools::RunTool(argc, argv, "DESTSUM", [](listing::Listing& file, tools::Output& out) {
    destsum::TargetTable targets;
    file.OpenListing(listing::Mode::Line);
    // The end test comes before every read, the first one included.
    while (!file.ListingExhausted()) targets.CountLine(file.ReadLineView());
    out.Write(tools::CountText(static_cast<std::int64_t>(targets.TargetCount())));
  });
}
