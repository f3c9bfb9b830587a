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
#include <string>
#include <string_view>

#include "listing/listing.h"

namespace packlist {

// Where the output goes: raw bytes, line ends included.
class Sink {
 public:
  virtual void Write(std::string_view bytes) = 0;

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
// copied in one piece.
void PackListing(listing::Listing& file, Sink& sink);

}  // namespace packlist
