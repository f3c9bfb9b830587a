#include "tools/packlist_logic.h"

#include "tools/fields.h"

namespace packlist {
namespace {

constexpr std::string_view kXref = "XREF";
constexpr std::string_view kProcMarker = ";PROC{";
constexpr std::string_view kFiller = "db 90";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::size_t kHeadWidth = 30;
constexpr int kRunLength = 9;

bool Holds(std::string_view line, std::string_view text) {
  return line.find(text) != std::string_view::npos;
}

}  // namespace

void Packer::WriteLine(std::string_view text) {
  sink_.Write(text);
  sink_.Write(kLineEnd);
}

void Packer::ProcessLine(std::string_view line, bool may_hold_marker, bool may_hold_filler) {
  if (in_run_) {
    ProcessRunLine(line, may_hold_filler);
  } else {
    ProcessMainLine(line, may_hold_marker, may_hold_filler);
  }
}

void Packer::ProcessMainLine(std::string_view line, bool may_hold_marker, bool may_hold_filler) {
  // Cross-reference comment: ";" directly followed by the text from the
  // first "XREF" on.
  if (!line.empty() && line.front() == ';') {
    std::size_t p = line.find(kXref);
    if (p != std::string_view::npos && p > 1) {
      changed_.assign(1, ';');
      changed_.append(line.substr(p));
      line = changed_;
    }
  }
  // Procedure marker: a line of its own first, the text behind it dropped.
  // (Cutting at "XREF" only removes text, so the hints stay true.)
  std::size_t p = may_hold_marker ? line.find(kProcMarker) : std::string_view::npos;
  if (p != std::string_view::npos) {
    WriteLine(kProcMarker);
    line = line.substr(0, p);
  }
  if (may_hold_filler && Holds(line, kFiller)) {
    BeginRun(line);
  } else {
    WriteLine(tools::Trimmed(line));
  }
}

void Packer::BeginRun(std::string_view line) {
  in_run_ = true;
  FillCount = 1;
  FillHead.assign(tools::Trimmed(tools::Field(line, 1, kHeadWidth)));
  // A line shorter than 30 characters has an empty operand part.
  FillText.assign(tools::Trimmed(tools::FieldFrom(line, kHeadWidth + 1)));
}

void Packer::ProcessRunLine(std::string_view line, bool may_hold_filler) {
  if (!may_hold_filler || !Holds(line, kFiller)) {
    // The line that ends the run is only trimmed, never cut.
    WriteMerged();
    WriteLine(tools::Trimmed(line));
    return;
  }
  // Only the presence of "db 90" counts; the rest of the line is dropped.
  FillText += ", 90";
  FillHead += "90";
  if (++FillCount == kRunLength) WriteMerged();
}

void Packer::WriteMerged() {
  in_run_ = false;
  sink_.Write(FillHead);
  // A head wider than 30 characters gets no padding.
  if (FillHead.size() < kHeadWidth) {
    static constexpr std::string_view kSpaces = "                              ";
    sink_.Write(kSpaces.substr(0, kHeadWidth - FillHead.size()));
  }
  WriteLine(FillText);
}

void Packer::Finish() {
  if (in_run_) WriteMerged();
}

}  // namespace packlist
