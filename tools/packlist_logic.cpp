#include "tools/packlist_logic.h"

#include <cstring>

#include "listing/find_text.h"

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

namespace {

// The occurrences of a text in a block of lines, taken in order: tells of
// each line, in turn, whether an occurrence starts inside it.
class NextHit {
 public:
  NextHit(std::string_view block, std::string_view text) : block_(block), text_(text) { Find(0); }

  // True when an occurrence starts in [start, end); lines come in order.
  bool Before(std::size_t start, std::size_t end) {
    if (hit_ < start) Find(start);
    return hit_ < end;
  }

 private:
  void Find(std::size_t from) {
    hit_ = listing::FindText(block_, from, text_);
  }

  std::string_view block_;
  std::string_view text_;
  std::size_t hit_ = 0;
};



// The procedure markers of a plain block whose '{' bytes are marked, taken
// in order like NextHit.
class MarkerHits {
 public:
  explicit MarkerHits(const listing::PlainBlock& block) : block_(block) { Find(0); }

  bool Before(std::size_t start, std::size_t end) {
    if (hit_ < start) Find(start);
    return hit_ < end;
  }

 private:
  static constexpr std::string_view kMarker = ";PROC{";
  static constexpr std::size_t kHead = kMarker.size() - 1;

  // The first marker that starts at or after `from`.
  void Find(std::size_t from) {
    const char* t = block_.text().data();
    for (std::size_t brace = block_.NextMark(from + kHead); brace < block_.size();
         brace = block_.NextMark(brace + 1)) {
      if (std::memcmp(t + brace - kHead, kMarker.data(), kHead) == 0) {
        hit_ = brace - kHead;
        return;
      }
    }
    hit_ = block_.size();
  }

  const listing::PlainBlock& block_;
  std::size_t hit_ = 0;
};

// Packs the lines of a plain block. A line that holds neither a marker nor
// a filler text, does not begin with ";", has no trailing space and ends
// with CR LF comes out exactly as it went in, line end included: runs of
// such lines are copied in one piece. The block is searched once for each
// text the packer looks for, and every other line is told whether it may
// hold one.
void PackBlock(const listing::PlainBlock& block, Packer& packer, Sink& out) {
  std::string_view text = block.text();
  const char* t = text.data();
  MarkerHits marker(block);
  NextHit filler(text, "db 90");
  std::size_t copy_from = 0;  // start of the lines not yet written
  block.ForEachLine([&](const char* line, std::size_t size) {
    std::size_t start = static_cast<std::size_t>(line - t);
    std::size_t end = start + size;  // the CR
    bool may_hold_marker = marker.Before(start, end);
    bool may_hold_filler = filler.Before(start, end);
    // Tested without branches, since lines differ at random: a first ';'
    // (a comment, maybe a cross-reference), a last ' ', or a lone CR.
    unsigned char first = static_cast<unsigned char>(line[0]);  // the CR itself when empty
    unsigned char last = static_cast<unsigned char>(line[size - (size != 0)]);
    bool changed = may_hold_marker | may_hold_filler | packer.in_run() | (t[end + 1] != '\n') |
                   (first == ';') | (last == ' ');
    if (!changed) return;
    out.Write(text.substr(copy_from, start - copy_from));
    packer.ProcessLine({line, size}, may_hold_marker, may_hold_filler);
    copy_from = end + 1 + (t[end + 1] == '\n' ? 1 : 0);
  });
  out.Write(text.substr(copy_from));
}

}  // namespace

void PackListing(listing::Listing& file, Sink& sink) {
  Packer packer(sink);
  // The first read has no end test before it; the end test is whether a
  // further read would find any byte (a 0x1A ends the listing here). A
  // plain block's lines all have bytes behind them, so the end test is
  // false after each.
  do {
    listing::PlainBlock block = file.PlainLines('{');
    if (block.empty()) {
      packer.ProcessLine(file.ReadLineView());
      continue;
    }
    PackBlock(block, packer, sink);
    file.Advance(block.size());
  } while (!file.ListingAtEnd());
  packer.Finish();
}

}  // namespace packlist
