// DESTSUM: the number of distinct call targets of a wide-layout listing.
#include "tools/destsum_logic.h"
#include "tools/output.h"

int main(int argc, char** argv) {
  return tools::RunTool(argc, argv, "DESTSUM", [](listing::Listing& file, tools::Output& out) {
    file.OpenListing(listing::Mode::Line);
    out.Write(tools::CountText(static_cast<std::int64_t>(destsum::CountTargets(file))));
  });
}
