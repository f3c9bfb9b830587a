// NAVFILER: the read position of the listing, shared unchanged by both
// viewers and by the batch tools.
#include "listing/failure.h"
#include "listing/listing.h"

namespace listing {

Offset Listing::GetPos() const { return buf_start_ + static_cast<Offset>(cur_); }

void Listing::SetPos(Offset p) {
  if (p < 0) FailNavfiler(kBadRecordNumber);
  // Inside the buffered range only the cursor moves; the bytes there are
  // the file's bytes, so nothing needs to be read again.
  if (p >= buf_start_ && p <= buf_start_ + static_cast<Offset>(buf_len_)) {
    cur_ = static_cast<std::size_t>(p - buf_start_);
    return;
  }
  // A stream cannot go back beyond what it still holds.
  if (!seekable_) FailNavfiler(kPathFileAccessError);
  buf_start_ = p;
  buf_len_ = 0;
  cur_ = 0;
}

}  // namespace listing
