// DESTSUM: the number of distinct call targets of a wide-layout listing.
#include "tools/destsum_logic.h"
#include "tools/fields.h"
#include "tools/output.h"

int main(int argc, char** argv) {
  return tools::RunTool(argc, argv, "DESTSUM", [](listing::Listing& file, tools::Output& out) {
    destsum::TargetTable targets;
    file.OpenListing(listing::Mode::Line);
    // The end test comes before every read, the first one included; it is
    // false before each line of a plain block.
    while (!file.ListingExhausted()) {
      listing::PlainBlock block = file.PlainLines();
      if (block.empty()) {
        targets.CountLine(file.ReadLineView());
        continue;
      }
      block.ForEachLine([&targets](const char* line, std::size_t size) {
        // Only call lines need the full test.
        if (size >= 39 && tools::HasWordAt(line, 35, "call")) targets.CountLine({line, size});
      });
      file.Advance(block.size());
    }
    out.Write(tools::CountText(static_cast<std::int64_t>(targets.TargetCount())));
  });
}
