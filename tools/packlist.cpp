// PACKLIST: writes a shorter listing to standard output: cross-reference
// comments trimmed, procedure markers on lines of their own, filler runs
// merged, trailing spaces removed.
#include "tools/output.h"
#include "tools/packlist_logic.h"

namespace {

class OutputSink final : public packlist::Sink {
 public:
  explicit OutputSink(tools::Output& out) : out_(out) {}
  void Write(std::string_view bytes) override { out_.Write(bytes); }
  void WriteLine(std::string_view text) override { out_.WriteLine(text); }

 private:
  tools::Output& out_;
};

}  // namespace

int main(int argc, char** argv) {
  return tools::RunTool(argc, argv, "PACKLIST", [](listing::Listing& file, tools::Output& out) {
    OutputSink sink(out);
    file.OpenListing(listing::Mode::Line);
    packlist::PackListing(file, sink);
  });
}
