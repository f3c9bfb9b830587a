// Line and page movement. Moving down reads lines forward; moving up finds
// the start of the line above by reading the listing backwards a byte at a
// time, so no table of line starts is kept.
#include <algorithm>

#include "viewer/viewer.h"

namespace viewer {

namespace {
constexpr unsigned char kLF = 10;
}  // namespace

void Viewer::LineUp() {
  const listing::Offset p = lst_.GetPos();
  if (p == 0) return;
  lst_.ReopenListing(listing::Mode::Byte);
  // The byte at p - 1 ends the line above the top line and the byte at
  // offset 0 starts the listing: neither is read. A listing cut short while
  // shown may now end below p: the bytes past its end hold no line feed,
  // so the scan starts at its last byte instead of stepping over them.
  const listing::Offset last = lst_.ListingLength() - 1;
  for (listing::Offset k = std::min(p - 2, last); k >= 1; --k) {
    lst_.SetPos(k);
    st_.ByteBuf = lst_.ReadByte();
    if (st_.ByteBuf == kLF) {
      lst_.ReopenListing(listing::Mode::Line);
      lst_.SetPos(k + 1);
      return;
    }
  }
  lst_.ReopenListing(listing::Mode::Line);  // at offset 0
}

void Viewer::LineDown() {
  if (!lst_.ListingExhausted()) lst_.ReadLineView();
}

void Viewer::PageUp() {
  for (int k = 0; k < st_.PageStep(); ++k) {
    if (lst_.GetPos() == 0) return;
    LineUp();
  }
}

void Viewer::PageDown() {
  ReadTopLine();
  for (int read = 1; read < st_.PageStep(); ++read) {
    if (lst_.ListingExhausted()) return;
    lst_.ReadLineView();
  }
}

}  // namespace viewer
