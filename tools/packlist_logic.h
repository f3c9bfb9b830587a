// The line logic of PACKLIST, apart from any file: lines go in one at a
// time in listing order, the shortened listing comes out through a sink.
//
// Per line, in this order: a comment line (first character ";") loses
// the text between the ";" and its first "XREF"; at the first ";PROC{" the
// line is cut and the line ";PROC{" is written first; a line that then
// holds "db 90" begins a filler run, any other line is written with its
// trailing spaces removed. A run gathers up to nine consecutive filler
// lines into one merged line; the line that ends a run is only trimmed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "listing/listing.h"
#include "listing/plain_scan.h"

namespace packlist {

// Where the output goes: raw bytes, line ends included.
class Sink {
 public:
  virtual void Write(std::string_view bytes) = 0;
  // The text followed by CR LF; a sink may do this in one step.
  virtual void WriteLine(std::string_view text) {
    Write(text);
    Write("\r\n");
  }

 protected:
  ~Sink() = default;
};

class Packer {
 public:
  explicit Packer(Sink& sink) : sink_(sink) {}

  // One line of the listing, without its line end. The text need only
  // stay valid during the call.
  void ProcessLine(std::string_view line) { ProcessLine(line, true, true); }
  // The same, with hints from a search of many lines at once: a false
  // may_hold_marker says the line holds no ";PROC{", a false
  // may_hold_filler that it holds no "db 90"; true means it may.
  void ProcessLine(std::string_view line, bool may_hold_marker, bool may_hold_filler);
  // The listing has ended: writes the merged line of an open run.
  void Finish();
  // True while a filler run is open: every line then has a part in it.
  bool in_run() const { return in_run_; }
  // Writes the merged line of an open run and closes it, as a line that
  // ends the run does before that line is written.
  void EndRun() {
    if (in_run_) WriteMerged();
  }

 private:
  void ProcessMainLine(std::string_view line, bool may_hold_marker, bool may_hold_filler);
  void ProcessRunLine(std::string_view line, bool may_hold_filler);
  void BeginRun(std::string_view line);
  void WriteMerged();
  void WriteLine(std::string_view text);

  Sink& sink_;
  bool in_run_ = false;
  std::string FillHead;
  std::string FillText;
  int FillCount = 0;
  std::string changed_;  // a line rewritten at "XREF", reused between lines
};

// Packs the whole listing, open in line mode at its first line, into the
// sink: the packer's logic, with runs of lines that come out unchanged
// copied in one piece. A line too long for one piece is, in a regular
// file, read twice in pieces (once to learn what the packer would do with
// it, once to write it) and so held in bounded memory, unless it begins a
// filler run, whose merged line keeps its operand text.
void PackListing(listing::Listing& file, Sink& sink);

// The marks by which PackListing finds, in a block of plain lines, the
// lines that may come out changed (see packlist_logic.cpp), one bit per
// byte of the block, each array block.size() / 64 + 1 words long.
struct BlockMarks {
  std::vector<std::uint64_t> needs;   // where a line may need the packer
  std::vector<std::uint64_t> marker;  // where a procedure marker may be
  std::vector<std::uint64_t> filler;  // where a filler text may start
  std::vector<std::uint64_t> crs;     // the CRs
};

// The forms of the marking pass; all give the same marks.
using MarkForm = listing::SimdForm;
inline bool HaveMarkForm(MarkForm form) { return listing::HaveSimdForm(form); }
// The fastest form this processor runs.
inline MarkForm BestMarkForm() { return listing::BestSimdForm(); }

// Marks a block that starts at a line start, in the given form (one this
// processor runs); the two bytes behind the block must be readable.
void MarkBlock(std::string_view block, MarkForm form, BlockMarks& marks);

}  // namespace packlist
