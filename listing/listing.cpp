#include "listing/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "listing/failure.h"
#include "listing/plain_scan.h"

namespace listing {
namespace {

// Line-mode buffer size, and the first and largest block read in byte mode.
constexpr std::size_t kBufferSize = 256 * 1024;
// The first read after the position moved elsewhere is small, and each
// further one twice as large: a page drawn from anywhere in a huge listing
// reads little, a long sequential pass reads in large blocks.
constexpr std::size_t kFirstRead = 16 * 1024;
constexpr std::size_t kFirstByteBlock = 4 * 1024;

// How long a reopen may trust the last check of the name.
constexpr auto kRecheckAfter = std::chrono::milliseconds(1);

// The first byte in [p, e) that needs attention while collecting a line:
// CR (a possible line end), NUL (skipped) or 0x1A (end of data).
const char* FindSpecial(const char* p, const char* e) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8(kCR);
  const __m128i nul = _mm_setzero_si128();
  const __m128i sub = _mm_set1_epi8(kSub);
  while (e - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, nul)),
                             _mm_cmpeq_epi8(v, sub));
    int mask = _mm_movemask_epi8(m);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < e; ++p) {
    char c = *p;
    if (c == kCR || c == kNul || c == kSub) return p;
  }
  return e;
}

// The first byte in [p, e) that is not a zero byte, or e.
const char* SkipZeros(const char* p, const char* e) {
#if defined(__SSE2__)
  const __m128i nul = _mm_setzero_si128();
  while (e - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, nul)) ^ 0xFFFF;
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < e && *p == kNul) ++p;
  return p;
}

// Maps the errno of a failed open onto the failure report's messages.
std::string_view OpenErrorMessage(int err, const std::string& name) {
  switch (err) {
    case ENOENT: {
      // "File not found" when the directory exists, else "Path not found".
      auto slash = name.find_last_of('/');
      if (slash == std::string::npos) return kFileNotFound;
      std::string dir = slash == 0 ? std::string("/") : name.substr(0, slash);
      struct stat st {};
      if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kFileNotFound;
      return kPathNotFound;
    }
    case ENOTDIR:
      return kPathNotFound;
    case ENAMETOOLONG:
    case EINVAL:
    case EILSEQ:
      return kBadFileName;
    case ETXTBSY:
    case EBUSY:
    case EWOULDBLOCK:
      return kPermissionDenied;
    default:
      return kPathFileAccessError;
  }
}

}  // namespace

std::string CommandTail(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

std::string ListingNameFromTail(std::string_view tail) {
  std::size_t start = 0;
  while (start < tail.size() && tail[start] == ' ') ++start;
  std::size_t end = start;
  while (end < tail.size() && tail[end] != kCR && tail[end] != kNul) ++end;
  return std::string(tail.substr(start, end - start));
}

Listing::Listing(std::string name, Access access) : name_(std::move(name)), access_(access) {}

Listing::~Listing() { Close(); }

void Listing::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Listing::OpenListing(Mode mode) { Open(mode); }

void Listing::ReopenListing(Mode mode) {
  if (fd_ >= 0 && !seekable_) Fail(kPathFileAccessError);  // a stream cannot be read again
  if (fd_ >= 0 && StillSameFile()) {
    mode_ = mode;
    pos_ = 0;
    byte_block_ = kFirstByteBlock;
    return;
  }
  Close();
  Open(mode);
}

namespace {

// Identity fields of a stat result.
template <typename Id>
Id IdentityOf(const struct stat& st) {
  Id id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  id.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return id;
}

}  // namespace

bool Listing::StillSameFile() {
  auto now = std::chrono::steady_clock::now();
  if (now - last_check_ < kRecheckAfter) return true;
  struct stat st {};
  if (::stat(name_.c_str(), &st) != 0) return false;
  if (IdentityOf<Identity>(st) != identity_) return false;
  last_check_ = now;
  return true;
}

void Listing::Sync() {
  if (pos_ >= buf_start_ && pos_ <= buf_start_ + static_cast<Offset>(buf_len_)) {
    cur_ = static_cast<std::size_t>(pos_ - buf_start_);
  } else {
    buf_start_ = pos_;
    buf_len_ = 0;
    cur_ = 0;
    read_ahead_ = kFirstRead;
  }
}

void Listing::Open(Mode mode) {
  if (name_.empty()) Fail(kBadFileNameOrNumber);
  for (unsigned char c : name_) {
    if (c < 0x20 || c == 0x7F) Fail(kBadFileName);
  }
  int fd;
  do {
    // Opening a FIFO that no program writes to waits for a writer; a
    // viewer refuses a FIFO anyway, so it opens without waiting.
    fd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (access_ == Access::Seekable ? O_NONBLOCK : 0));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) Fail(OpenErrorMessage(errno, name_));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    Fail(kPathFileAccessError);
  }
  bool regular = S_ISREG(st.st_mode);
  if (!regular && access_ == Access::Seekable) {
    ::close(fd);
    Fail(kPathFileAccessError);
  }
  fd_ = fd;
  identity_ = IdentityOf<Identity>(st);
  last_check_ = std::chrono::steady_clock::now();
  seekable_ = regular;
  stream_eof_ = false;
  length_ = regular ? static_cast<Offset>(st.st_size) : 0;
  mode_ = mode;
  // The slack behind the buffer lets plain-block readers load short
  // fixed-width fields past a line's end without testing its length.
  if (buf_.empty()) buf_.assign(kBufferSize + kPlainSlack, 0);
  pos_ = 0;
  buf_start_ = 0;
  buf_len_ = 0;
  cur_ = 0;
  byte_block_ = kFirstByteBlock;
  read_ahead_ = kFirstRead;
}

std::size_t Listing::ReadAt(char* dst, std::size_t n, Offset at) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r;
    if (seekable_) {
      r = ::pread(fd_, dst + got, n - got, static_cast<off_t>(at + static_cast<Offset>(got)));
    } else {
      r = ::read(fd_, dst + got, n - got);
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      Fail(kPathFileAccessError);
    }
    if (r == 0) {
      if (seekable_) {
        // The file is shorter than it was when opened: it ends here now.
        length_ = std::min(length_, at + static_cast<Offset>(got));
      } else {
        stream_eof_ = true;
      }
      break;
    }
    got += static_cast<std::size_t>(r);
    if (!seekable_) break;  // deliver what a stream gave; ask again when needed
  }
  return got;
}

bool Listing::Refill() {
  // Bytes before the position stay while there is room: a backward scan
  // that has just read them finds them again.
  if (buf_len_ == kBufferSize && cur_ > 0) {
    std::memmove(buf_.data(), buf_.data() + cur_, buf_len_ - cur_);
    buf_start_ += static_cast<Offset>(cur_);
    buf_len_ -= cur_;
    cur_ = 0;
  }
  std::size_t room = std::min(kBufferSize - buf_len_, read_ahead_);
  if (room == 0) return true;
  read_ahead_ = std::min(read_ahead_ * 2, kBufferSize);
  Offset at = buf_start_ + static_cast<Offset>(buf_len_);
  if (seekable_) {
    if (at >= length_) return false;
    room = static_cast<std::size_t>(std::min<Offset>(static_cast<Offset>(room), length_ - at));
  } else if (stream_eof_) {
    return false;
  }
  std::size_t got = ReadAt(buf_.data() + buf_len_, room, at);
  buf_len_ += got;
  return got > 0;
}

std::size_t Listing::Lookahead(std::size_t want) {
  while (buf_len_ - cur_ < want) {
    if (!Refill()) break;
  }
  return buf_len_ - cur_;
}

std::string_view Listing::BulkWindow() {
  if (mode_ != Mode::Line) return {};
  Sync();
  // Keep blocks large: refill when little is left, so that a block rarely
  // ends early at the buffer's end.
  if (buf_len_ - cur_ < kBufferSize / 4) Lookahead(kBufferSize);
  std::size_t avail = buf_len_ - cur_;
  if (avail < 4) return {};
  return {buf_.data() + cur_, avail};
}

PlainBlock Listing::PlainLines(char mark) {
  std::string_view window = BulkWindow();
  if (window.empty()) return {};
  const char* b = window.data();
  // The block ends at most two bytes before the buffered end, so that two
  // bytes of the listing follow it and the byte after each CR is known.
  std::size_t limit = window.size() - 2;
  if (cr_bits_.empty()) {
    cr_bits_.assign(kBufferSize / 64 + 2, 0);
    mark_bits_.assign(kBufferSize / 64 + 2, 0);
  }
  std::size_t clean = ScanPlain(b, limit, mark, cr_bits_.data(), mark_bits_.data());
  // The last CR before the trouble (or the limit) whose line end stays
  // within the limit ends the block.
  for (;;) {
    std::size_t cr = LastBitBefore(cr_bits_.data(), clean);
    if (cr == kNoBit) return {};
    std::size_t end = cr + 1;
    if (b[end] == kLF) ++end;
    // (A 0x1A right behind the block would make the end test true after
    // its last line: that line is left to ReadLine.)
    if (end <= limit && b[end] != kSub) return PlainBlock(std::string_view(b, end), cr_bits_.data(), mark_bits_.data());
    clean = cr;  // that line end reaches past the limit: take the one before
  }
}

bool IsLineEndCr(std::string_view block, std::size_t c) {
  // A chain like "LF CR LF CR" is walked back: each CR's fate hangs on the
  // CR before its LF.
  for (;;) {
    std::size_t j = c;
    while (j > 0 && block[j - 1] == kNul) --j;
    if (j == 0 || block[j - 1] != kLF) return true;  // no LF collected before it
    std::size_t lf = j - 1;
    // That LF was consumed as the end of the line before only when the
    // byte right before it is a line-ending CR: this CR then ends a line
    // of its own. Otherwise the LF is content and so is this CR.
    if (lf == 0 || block[lf - 1] != kCR) return false;
    c = lf - 1;
  }
}

std::string_view Listing::RawLines() {
  std::string_view b = BulkWindow();
  if (b.empty()) return {};
  // At most up to two bytes before the buffered end, and not past a 0x1A.
  std::size_t limit = b.size() - 2;
  if (const void* sub = std::memchr(b.data(), kSub, limit)) {
    limit = static_cast<std::size_t>(static_cast<const char*>(sub) - b.data());
  }
  std::size_t search = limit;
  while (const void* found = ::memrchr(b.data(), kCR, search)) {
    std::size_t cr = static_cast<std::size_t>(static_cast<const char*>(found) - b.data());
    std::size_t end = cr + 1 + (b[cr + 1] == kLF ? 1 : 0);
    if (end <= limit && b[end] != kSub && IsLineEndCr(b, cr)) return b.substr(0, end);
    search = cr;
  }
  return {};
}

std::string Listing::ReadLine() { return std::string(ReadLineImpl(false)); }

std::string_view Listing::ReadLineView() { return ReadLineImpl(true); }

std::string_view Listing::ReadLineImpl(bool allow_view) {
  if (ListingAtEnd()) Fail(kInputPastEndOfFile);  // also syncs the buffer
  std::string_view line = CollectLine(allow_view);
  pos_ = buf_start_ + static_cast<Offset>(cur_);
  return line;
}

Listing::LinePart Listing::ReadLinePart(Offset stop) {
  LinePart part;
  if (stop <= pos_) {
    part.stopped = true;
    return part;
  }
  if (ListingAtEnd()) Fail(kInputPastEndOfFile);  // also syncs the buffer
  stop_ = stop;
  stopped_ = false;
  after_cr_ = -1;
  part.text = CollectLine(true);
  stop_ = INT64_MAX;
  pos_ = buf_start_ + static_cast<Offset>(cur_);
  part.stopped = stopped_;
  part.after_cr = after_cr_;
  return part;
}

std::string_view Listing::CollectLine(bool allow_view) {
  line_.clear();
  // The byte collected just before the current scan position: a CR right
  // after an LF is line content.
  bool last_was_lf = false;
  bool copied = false;  // some of the line is in line_ already
  for (;;) {
    if (buf_start_ + static_cast<Offset>(cur_) >= stop_) {  // cut in front of stop_
      stopped_ = true;
      break;
    }
    if (cur_ == buf_len_ && !Refill()) break;  // end of file ends the line
    const char* base = buf_.data();
    const char* p = base + cur_;
    const char* e = base + buf_len_;
    if (stop_ < buf_start_ + static_cast<Offset>(buf_len_)) e = base + (stop_ - buf_start_);
    const char* q = FindSpecial(p, e);
    if (q > p) last_was_lf = q[-1] == kLF;
    if (q == e) {
      line_.append(p, static_cast<std::size_t>(q - p));
      copied = true;
      cur_ = static_cast<std::size_t>(q - base);
      continue;
    }
    char c = *q;
    if (c == kSub) {
      // End of data: the line ends in front of it; the position stays on it.
      cur_ = static_cast<std::size_t>(q - base);
      if (!copied && allow_view) return {p, static_cast<std::size_t>(q - p)};
      line_.append(p, static_cast<std::size_t>(q - p));
      break;
    }
    if (c == kNul) {
      line_.append(p, static_cast<std::size_t>(q - p));
      copied = true;
      // The whole run of zero bytes goes at once: a zero-filled or sparse
      // listing holds runs of millions of them.
      cur_ = static_cast<std::size_t>(SkipZeros(q + 1, e) - base);
      continue;
    }
    // A CR.
    if (last_was_lf) {
      line_.append(p, static_cast<std::size_t>(q - p) + 1);
      copied = true;
      last_was_lf = false;
      cur_ = static_cast<std::size_t>(q - base) + 1;
      continue;
    }
    std::size_t cr = static_cast<std::size_t>(q - base);
    after_cr_ = buf_start_ + static_cast<Offset>(cr) + 1;
    if (cr + 1 < buf_len_) {
      // The byte after the CR is buffered: no refill, so a view stays valid.
      cur_ = cr + 1;
      if (base[cur_] == kLF) ++cur_;
      if (!copied && allow_view) return {p, static_cast<std::size_t>(q - p)};
      line_.append(p, static_cast<std::size_t>(q - p));
      break;
    }
    line_.append(p, static_cast<std::size_t>(q - p));
    cur_ = cr + 1;
    if (Lookahead(1) >= 1 && buf_[cur_] == kLF) ++cur_;
    break;
  }
  return line_;
}

void Listing::FillByteBlock(Offset pos) {
  // Byte reads come from the backward line scan: read a block that ends at
  // the wanted byte, growing with each miss so that a long line costs few
  // reads.
  std::size_t block = std::min(byte_block_, kBufferSize);
  byte_block_ = std::min(byte_block_ * 2, kBufferSize);
  read_ahead_ = kFirstRead;  // a jump: what follows is read in small steps again
  Offset start = std::max<Offset>(0, pos + 1 - static_cast<Offset>(block));
  std::size_t n = static_cast<std::size_t>(std::min<Offset>(static_cast<Offset>(block), length_ - start));
  buf_start_ = start;
  buf_len_ = ReadAt(buf_.data(), n, start);
  cur_ = static_cast<std::size_t>(pos - start);
}

unsigned char Listing::ReadByteUnbuffered() {
  // A buffered byte of a regular file never comes here (ReadByte).
  constexpr auto kEnd = static_cast<unsigned char>(kSub);
  if (!seekable_) {
    Sync();
    if (Lookahead(1) == 0) return kEnd;
  } else {
    if (pos_ >= length_) {
      ++pos_;
      return kEnd;
    }
    FillByteBlock(pos_);
    if (cur_ >= buf_len_) {  // the file was cut short meanwhile
      ++pos_;
      return kEnd;
    }
  }
  ++pos_;
  return static_cast<unsigned char>(buf_[cur_++]);
}

Offset Listing::ListingLength() const {
  if (seekable_) return length_;
  return buf_start_ + static_cast<Offset>(buf_len_);
}

bool Listing::ListingExhausted() {
  Sync();
  if (buf_len_ - cur_ >= 2) return false;
  if (seekable_) return GetPos() + 1 >= length_;
  return Lookahead(2) < 2;
}

bool Listing::ListingAtEnd() {
  Sync();
  if (cur_ == buf_len_ && Lookahead(1) == 0) return true;
  return buf_[cur_] == kSub;
}

}  // namespace listing
