// NAVFILER: the read position of the listing, shared unchanged by both
// viewers and by the batch tools.
#include "listing/failure.h"
#include "listing/listing.h"

namespace listing {

// GetPos and the common SetPos are inline in listing.h: only the position
// moves, and the buffered bytes are the file's bytes, so the next read uses
// them when the position lies among them.

void Listing::SetPosChecked(Offset p) {
  if (p < 0) FailNavfiler(kBadRecordNumber);
  // A stream cannot go back beyond what it still holds.
  if (!seekable_ && (p < buf_start_ || p > buf_start_ + static_cast<Offset>(buf_len_))) {
    FailNavfiler(kPathFileAccessError);
  }
  pos_ = p;
}

}  // namespace listing
