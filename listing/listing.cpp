#include "listing/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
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

// The end of a chain of LF CR pairs from p, which follows a CR that is
// line content: each pair's CR is content too (an LF is collected right
// before it).
const char* SkipLfCrPairs(const char* p, const char* e) {
#if defined(__SSE2__)
  const __m128i pair = _mm_set1_epi16(0x0D0A);  // LF, CR in memory order
  while (e - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, pair)));
    if (same != 0xFFFF) {
      p += __builtin_ctz(~same) & ~1;  // the whole pairs before the first other byte
      break;
    }
    p += 16;
  }
#endif
  while (e - p >= 2 && p[0] == kLF && p[1] == kCR) p += 2;
  return p;
}

#if defined(__x86_64__)
bool HaveSsse3() {
  static const bool have = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
  return have;
}

// For each set of kept bytes among eight, the shuffle that packs them to
// the front (0x80: nothing).
struct PackTable {
  std::uint8_t index[256][8];
  constexpr PackTable() : index{} {
    for (unsigned m = 0; m < 256; ++m) {
      unsigned k = 0;
      for (unsigned b = 0; b < 8; ++b) {
        if ((m >> b) & 1) index[m][k++] = static_cast<std::uint8_t>(b);
      }
      while (k < 8) index[m][k++] = 0x80;
    }
  }
};
constexpr PackTable kPack;
#endif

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

#if defined(__x86_64__)
// Collects blocks of 16 bytes from q that hold zero bytes into out, the
// zeros squeezed out, while the line rules are decided within the block:
// no 0x1A, and no CR behind two or more zero bytes. Stops in front of a
// CR that ends the line (last_was_lf is then false), or at the first
// block it leaves to the caller. out needs room for e - q + 16 bytes.
__attribute__((target("ssse3,popcnt"))) const char* CompactZeroRich(const char* q, const char* e, bool& last_was_lf,
                                                              char*& out) {
  const __m128i nul = _mm_setzero_si128();
  const __m128i cr = _mm_set1_epi8(kCR);
  const __m128i lf = _mm_set1_epi8(kLF);
  const __m128i sub = _mm_set1_epi8(kSub);
  unsigned last = last_was_lf ? 1 : 0;
  while (e - q >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nul)));
    auto crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)));
    auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
    if (zeros == 0 || _mm_movemask_epi8(_mm_cmpeq_epi8(v, sub)) != 0) break;
    // Bit i: the byte collected before byte i is an LF, known when at most
    // one zero byte lies between them (bit 0 and, behind a zero byte,
    // bit 1 take the state carried in).
    unsigned lf_before = (lfs << 1) | last;
    unsigned lf_before2 = (lfs << 2) | (last << 1);
    if ((crs & (zeros << 1) & (zeros << 2)) != 0) break;
    unsigned content = lf_before | ((zeros << 1) & lf_before2);
    unsigned ends = crs & ~content & 0xFFFF;
    unsigned len = ends != 0 ? static_cast<unsigned>(__builtin_ctz(ends)) : 16;
    unsigned keep = ~zeros & ((1u << len) - 1);
    std::uint64_t low_index, high_index;
    std::memcpy(&low_index, kPack.index[keep & 0xFF], 8);
    std::memcpy(&high_index, kPack.index[keep >> 8], 8);
    high_index += 0x0808080808080808ULL;  // the upper eight bytes
    __m128i shuffle = _mm_set_epi64x(static_cast<long long>(high_index), static_cast<long long>(low_index));
    __m128i packed = _mm_shuffle_epi8(v, shuffle);
    auto low = static_cast<unsigned>(__builtin_popcount(keep & 0xFF));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + low), _mm_srli_si128(packed, 8));
    out += __builtin_popcount(keep);
    q += len;
    if (ends != 0) {
      last_was_lf = false;
      return q;
    }
    if (keep != 0) last = (lfs >> (31 - __builtin_clz(keep))) & 1;
  }
  last_was_lf = last != 0;
  return q;
}
#endif

// Copies b[0, n) to out without its zero bytes, 64 bytes at a time: bit k
// of zeros[w] is set for a zero byte at b[64 w + k], and kept[w] counts the
// bytes copied in front of word w. Stops in front of the first CR that a
// zero byte follows (a CR LF split by zero bytes does not read as one line
// end); b[n] is read. Returns the number of bytes of b copied from (n, or
// the offset of that CR); `copied` gets the number of bytes written.
std::size_t SqueezeBytes(const char* b, std::size_t n, char* out, std::uint64_t* zeros, std::uint32_t* kept,
                         std::size_t& copied) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if ((i & 63) == 0) {
      kept[i >> 6] = static_cast<std::uint32_t>(k);
      zeros[i >> 6] = 0;
    }
    char c = b[i];
    if (c == kNul) {
      zeros[i >> 6] |= std::uint64_t{1} << (i & 63);
      continue;
    }
    if (c == kCR && b[i + 1] == kNul) {
      copied = k;
      return i;
    }
    out[k++] = c;
  }
  copied = k;
  return n;
}

#if defined(__x86_64__)
// SqueezeBytes for processors with SSSE3 (HaveSsse3): whole words of 64
// bytes packed with byte shuffles, the rest byte by byte.
__attribute__((target("ssse3,popcnt"))) std::size_t SqueezeBytesSsse3(const char* b, std::size_t n, char* out,
                                                                       std::uint64_t* zeros, std::uint32_t* kept,
                                                                       std::size_t& copied) {
  const __m128i nul = _mm_setzero_si128();
  const __m128i cr = _mm_set1_epi8(kCR);
  char* o = out;
  std::size_t i = 0;
  for (; n - i >= 64; i += 64) {
    std::uint64_t z = 0, c = 0;
    __m128i v[4];
    for (unsigned j = 0; j < 4; ++j) {
      v[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16 * j));
      z |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v[j], nul)))} << (16 * j);
      c |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v[j], cr)))} << (16 * j);
    }
    std::uint64_t next_zero = (z >> 1) | (std::uint64_t{b[i + 64] == kNul} << 63);
    if ((c & next_zero) != 0) break;  // the rest byte by byte, up to that CR
    kept[i >> 6] = static_cast<std::uint32_t>(o - out);
    zeros[i >> 6] = z;
    if (z == 0) {
      for (unsigned j = 0; j < 4; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * j), v[j]);
      o += 64;
      continue;
    }
    for (unsigned j = 0; j < 4; ++j) {
      unsigned keep = ~static_cast<unsigned>(z >> (16 * j)) & 0xFFFF;
      std::uint64_t low_index, high_index;
      std::memcpy(&low_index, kPack.index[keep & 0xFF], 8);
      std::memcpy(&high_index, kPack.index[keep >> 8], 8);
      high_index += 0x0808080808080808ULL;
      __m128i shuffle = _mm_set_epi64x(static_cast<long long>(high_index), static_cast<long long>(low_index));
      __m128i packed = _mm_shuffle_epi8(v[j], shuffle);
      auto low = static_cast<unsigned>(__builtin_popcount(keep & 0xFF));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), packed);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o + low), _mm_srli_si128(packed, 8));
      o += __builtin_popcount(keep);
    }
  }
  std::size_t rest = 0;
  std::size_t end = i + SqueezeBytes(b + i, n - i, o, zeros + (i >> 6), kept + (i >> 6), rest);
  if (n > i) {
    // The words the byte-by-byte part began, up to the one it stopped in.
    const std::size_t last = end < n ? end : n - 1;
    for (std::size_t w = i >> 6; w <= last >> 6; ++w) kept[w] += static_cast<std::uint32_t>(o - out);
  }
  copied = static_cast<std::size_t>(o - out) + rest;
  return end;
}
#endif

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
  sq_valid_ = false;
  block_squeezed_ = false;
  piece_open_ = false;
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
  block_squeezed_ = false;
  piece_open_ = false;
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
  if (sq_valid_ && pos_ >= sq_start_ && static_cast<std::size_t>(pos_ - sq_start_) < sq_raw_) {
    // Inside the squeezed copy: go on in it while it holds a good part of
    // what is buffered, or ends where it must.
    std::size_t left = sq_raw_ - static_cast<std::size_t>(pos_ - sq_start_);
    if (sq_cut_ || left >= kBufferSize / 8 || left >= limit) return SqueezedBlock(mark);
  }
  std::size_t clean = ScanPlain(b, limit, mark, cr_bits_.data(), mark_bits_.data());
  if (clean < limit / 2 && b[clean] == kNul) {
    // Zero bytes early on: the lines are taken from a squeezed copy.
    Squeeze(window);
    return SqueezedBlock(mark);
  }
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

void Listing::Squeeze(std::string_view window) {
  const char* b = window.data();
  std::size_t limit = window.size() - 2;
  bool cut = false;
  if (const void* sub = std::memchr(b, kSub, limit)) {
    limit = static_cast<std::size_t>(static_cast<const char*>(sub) - b);
    cut = true;
  }
  if (sq_text_.empty()) {
    // One byte in front (no CR) lets the scan read before the first line.
    sq_text_.assign(1 + kBufferSize + 2 + 2 * kPlainSlack, 0);
    sq_zeros_.assign(kBufferSize / 64 + 2, 0);
    sq_kept_.assign(kBufferSize / 64 + 2, 0);
  }
  std::size_t copied = 0;
  std::size_t end;
#if defined(__x86_64__)
  if (HaveSsse3()) {
    end = SqueezeBytesSsse3(b, limit, sq_text_.data() + 1, sq_zeros_.data(), sq_kept_.data(), copied);
  } else {
    end = SqueezeBytes(b, limit, sq_text_.data() + 1, sq_zeros_.data(), sq_kept_.data(), copied);
  }
#else
  end = SqueezeBytes(b, limit, sq_text_.data() + 1, sq_zeros_.data(), sq_kept_.data(), copied);
#endif
  // The two file bytes behind the copied ones decide a last line end as
  // they would in the buffer.
  sq_text_[1 + copied] = b[end];
  sq_text_[1 + copied + 1] = b[end + 1];
  sq_kept_[(end + 63) / 64] = static_cast<std::uint32_t>(copied);
  sq_start_ = pos_;
  sq_raw_ = end;
  sq_len_ = copied;
  sq_cut_ = cut || end < limit;
  sq_valid_ = true;
}

PlainBlock Listing::SqueezedBlock(char mark) {
  // The copied bytes in front of the read position.
  const auto r = static_cast<std::size_t>(pos_ - sq_start_);
  const std::uint64_t below = (r & 63) == 0 ? 0 : ~std::uint64_t{0} >> (64 - (r & 63));
  const std::size_t at = sq_kept_[r >> 6] + static_cast<std::size_t>(__builtin_popcountll(~sq_zeros_[r >> 6] & below));
  const char* b = sq_text_.data() + 1 + at;
  const std::size_t limit = sq_len_ - at;
  // The scan may read the byte in front of the block: that is the one in
  // front of the copy (no CR) or a line end's (a CR's LF is copied with
  // it), unless the position was set between the CR and the LF of a line
  // end. Then an LF CR at the block's start must be judged as at any line
  // start, without the CR in front.
  const bool inside_line_end = b[-1] == kCR && b[0] == kLF;
  std::size_t clean = ScanPlain(b, limit, mark, cr_bits_.data(), mark_bits_.data(), !inside_line_end);
  for (;;) {
    std::size_t cr = LastBitBefore(cr_bits_.data(), clean);
    if (cr == kNoBit) return {};
    std::size_t end = cr + 1;
    if (b[end] == kLF) ++end;
    if (end <= limit && b[end] != kSub) {
      block_squeezed_ = true;
      block_at_ = at;
      return PlainBlock(std::string_view(b, end), cr_bits_.data(), mark_bits_.data(), true);
    }
    clean = cr;
  }
}

std::size_t Listing::SqueezedToRaw(std::size_t k) const {
  const std::size_t words = (sq_raw_ + 63) / 64;
  // The word that holds copied byte k: the last whose count in front is
  // at most k.
  std::size_t w = static_cast<std::size_t>(std::upper_bound(sq_kept_.begin(), sq_kept_.begin() + static_cast<std::ptrdiff_t>(words) + 1,
                                                            static_cast<std::uint32_t>(k)) -
                                           sq_kept_.begin()) -
                  1;
  std::uint64_t kept = ~sq_zeros_[w];
  for (std::size_t skip = k - sq_kept_[w]; skip > 0; --skip) kept &= kept - 1;
  return (w << 6) + static_cast<std::size_t>(__builtin_ctzll(kept));
}

void Listing::AdvanceSqueezed(std::size_t n) {
  if (n == 0) return;
  pos_ = sq_start_ + static_cast<Offset>(SqueezedToRaw(block_at_ + n - 1)) + 1;
}

namespace {

// The fate of a CR and the lowest CR of its chain.
struct Chain {
  bool ends;           // the CR ends a line
  std::size_t bottom;  // the lowest CR of the chain of LF CR pairs that leads to it
};

// Walks a chain like "LF CR LF CR" back from the CR at block[c]: each CR's
// fate hangs on the CR before its LF, so every CR of the chain shares the
// fate of the lowest one. Only LFs and zero bytes lie between the CRs of a
// chain, so the CRs in [bottom, c] are exactly the chain's.
Chain WalkChain(std::string_view block, std::size_t c) {
  for (;;) {
    std::size_t j = c;
    while (j > 0 && block[j - 1] == kNul) --j;
    if (j == 0 || block[j - 1] != kLF) return {true, c};  // no LF collected before it
    std::size_t lf = j - 1;
    // That LF was consumed as the end of the line before only when the
    // byte right before it is a line-ending CR: this CR then ends a line
    // of its own. Otherwise the LF is content and so is this CR.
    if (lf == 0 || block[lf - 1] != kCR) return {false, c};
    c = lf - 1;
  }
}

}  // namespace

bool IsLineEndCr(std::string_view block, std::size_t c) { return WalkChain(block, c).ends; }

std::size_t NextLineEndCr(std::string_view block, std::size_t from) {
  const char* t = block.data();
  const std::size_t n = block.size();
  if (from >= n) return n;
  const void* hit = std::memchr(t + from, kCR, n - from);
  if (hit == nullptr) return n;
  std::size_t cr = static_cast<std::size_t>(static_cast<const char*>(hit) - t);
  if (IsLineEndCr(block, cr)) return cr;
  // From here on each CR follows one that is line content, so no LF was
  // consumed behind it: the next CR is content exactly when the last byte
  // before it, zero bytes skipped and not reaching back to that CR, is an
  // LF.
  for (;;) {
    // A chain of LF CR pairs: all content.
    cr = static_cast<std::size_t>(SkipLfCrPairs(t + cr + 1, t + n) - t) - 1;
    std::size_t from_cr = cr + 1;
    hit = std::memchr(t + from_cr, kCR, n - from_cr);
    if (hit == nullptr) return n;
    std::size_t next = static_cast<std::size_t>(static_cast<const char*>(hit) - t);
    std::size_t j = next;
    while (j > from_cr && t[j - 1] == kNul) --j;
    if (j == from_cr || t[j - 1] != kLF) return next;
    cr = next;
  }
}

std::string_view Listing::RawLines() {
  block_squeezed_ = false;
  piece_open_ = false;
  std::string_view b = BulkWindow();
  if (b.empty()) return {};
  // At most up to two bytes before the buffered end, and not past a 0x1A.
  std::size_t limit = b.size() - 2;
  if (const void* sub = std::memchr(b.data(), kSub, limit)) {
    limit = static_cast<std::size_t>(static_cast<const char*>(sub) - b.data());
  }
  // The last CR that ends a line, searched from the end. A CR that is line
  // content rules out its whole chain at once, so that each byte is looked
  // at a bounded number of times however long the chains.
  std::size_t search = limit;
  while (const void* found = ::memrchr(b.data(), kCR, search)) {
    std::size_t cr = static_cast<std::size_t>(static_cast<const char*>(found) - b.data());
    std::size_t end = cr + 1 + (b[cr + 1] == kLF ? 1 : 0);
    search = cr;
    if (end > limit || b[end] == kSub) continue;
    Chain chain = WalkChain(b, cr);
    if (chain.ends) return b.substr(0, end);
    search = chain.bottom;
  }
  return {};
}

std::string Listing::ReadLine() { return std::string(ReadLineImpl(false)); }

std::string_view Listing::ReadLineView() { return ReadLineImpl(true); }

std::string_view Listing::ReadLineImpl(bool allow_view) {
  piece_open_ = false;
  if (ListingAtEnd()) Fail(kInputPastEndOfFile);  // also syncs the buffer
  std::string_view line = CollectLine(allow_view);
  pos_ = buf_start_ + static_cast<Offset>(cur_);
  return line;
}

Listing::LinePart Listing::ReadLinePart(Offset stop) {
  piece_open_ = false;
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

namespace {
// The most file bytes of one piece of a line read in pieces.
constexpr std::size_t kPiece = 64 * 1024;
}  // namespace

Listing::Piece Listing::ReadLinePiece(std::size_t max) {
  const bool continued = piece_open_;
  piece_open_ = false;
  Piece piece;
  if (ListingAtEnd()) {  // also syncs the buffer
    if (continued) return piece;  // the line ends at the end of the data
    Fail(kInputPastEndOfFile);
  }
  stop_ = pos_ + static_cast<Offset>(std::max<std::size_t>(max, 1));
  stopped_ = false;
  after_cr_ = -1;
  start_lf_ = continued && piece_lf_;
  piece.text = CollectLine(true);
  stop_ = INT64_MAX;
  start_lf_ = false;
  pos_ = buf_start_ + static_cast<Offset>(cur_);
  piece.last = !stopped_;
  piece_open_ = stopped_;
  piece_lf_ = end_lf_;
  return piece;
}

std::string_view Listing::ReadLineHead(std::size_t keep) {
  Piece piece = ReadLinePiece(kPiece);
  if (piece.last) return piece.text.substr(0, keep);
  head_.assign(piece.text.substr(0, keep));
  while (!piece.last) {
    piece = ReadLinePiece(kPiece);
    if (head_.size() < keep) head_.append(piece.text.substr(0, keep - head_.size()));
  }
  return head_;
}

bool Listing::ReadLineFinds(std::string_view text) {
  Piece piece = ReadLinePiece(kPiece);
  bool found = text.empty() ? !piece.text.empty() : piece.text.find(text) != std::string_view::npos;
  if (piece.last) return found;
  // The last characters so far, fewer than the text: an occurrence that
  // begins in them ends in the next piece.
  const std::size_t overlap = text.empty() ? 0 : text.size() - 1;
  head_.assign(piece.text.substr(piece.text.size() - std::min(overlap, piece.text.size())));
  while (!piece.last) {
    piece = ReadLinePiece(kPiece);
    if (found) continue;
    if (text.empty()) {
      found = !piece.text.empty();
      continue;
    }
    head_.append(piece.text.substr(0, overlap));
    found = head_.find(text) != std::string::npos || piece.text.find(text) != std::string_view::npos;
    if (piece.text.size() >= overlap) {
      head_.assign(piece.text.substr(piece.text.size() - overlap));
    } else if (head_.size() > overlap) {
      head_.erase(0, head_.size() - overlap);
    }
  }
  return found;
}

char* Listing::LineRoom(std::size_t used, std::size_t want) {
  if (line_.size() < used + want) line_.resize(std::max(line_.size() * 2, used + want));
  return line_.data() + used;
}

const char* Listing::CollectZeroRich(const char* q, const char* e, bool& last_was_lf, std::size_t& n) {
#if defined(__x86_64__)
  if (e - q < 16 || !HaveSsse3()) return q;
  char* out = LineRoom(n, static_cast<std::size_t>(e - q) + 16);
  q = CompactZeroRich(q, e, last_was_lf, out);
  n = static_cast<std::size_t>(out - line_.data());
#else
  (void)e;
  (void)last_was_lf;
  (void)n;
#endif
  return q;
}

std::string_view Listing::CollectLine(bool allow_view) {
  // The line's text is built in line_[0, n) when it cannot be a view of
  // the buffer (zero bytes inside, or the buffer's end in the middle).
  std::size_t n = 0;
  // The byte collected just before the current scan position: a CR right
  // after an LF is line content.
  bool last_was_lf = start_lf_;
  auto put = [&](const char* from, const char* to) {
    std::size_t len = static_cast<std::size_t>(to - from);
    if (len != 0) std::memcpy(LineRoom(n, len), from, len);
    n += len;
  };
  for (;;) {
    if (buf_start_ + static_cast<Offset>(cur_) >= stop_) {  // cut in front of stop_
      stopped_ = true;
      end_lf_ = last_was_lf;
      break;
    }
    if (cur_ == buf_len_ && !Refill()) break;  // end of file ends the line
    const char* base = buf_.data();
    const char* p = base + cur_;
    const char* e = base + buf_len_;
    if (stop_ < buf_start_ + static_cast<Offset>(buf_len_)) e = base + (stop_ - buf_start_);
    // The bytes up to the next one that ends the line or must be dropped
    // are taken as they are: a CR that is line content does not interrupt
    // them, and a chain of LF CR pairs behind it is passed at once.
    const char* q = p;
    for (;;) {
      const char* f = FindSpecial(q, e);
      if (f > q) last_was_lf = f[-1] == kLF;
      q = f;
      if (q == e || *q != kCR || !last_was_lf) break;
      last_was_lf = false;
      q = SkipLfCrPairs(q + 1, e);
    }
    if (q == e) {
      put(p, q);
      cur_ = static_cast<std::size_t>(q - base);
      continue;
    }
    char c = *q;
    if (c == kSub) {
      // End of data: the line ends in front of it; the position stays on it.
      cur_ = static_cast<std::size_t>(q - base);
      if (n == 0 && allow_view) return {p, static_cast<std::size_t>(q - p)};
      put(p, q);
      break;
    }
    if (c == kNul) {
      put(p, q);
      // The whole run of zero bytes goes at once: a zero-filled or sparse
      // listing holds runs of millions of them. Bytes where zero bytes
      // come thick are then collected in blocks, the zeros squeezed out.
      q = SkipZeros(q + 1, e);
      cur_ = static_cast<std::size_t>(CollectZeroRich(q, e, last_was_lf, n) - base);
      continue;
    }
    // A CR that ends the line.
    std::size_t cr = static_cast<std::size_t>(q - base);
    after_cr_ = buf_start_ + static_cast<Offset>(cr) + 1;
    if (cr + 1 < buf_len_) {
      // The byte after the CR is buffered: no refill, so a view stays valid.
      cur_ = cr + 1;
      if (base[cur_] == kLF) ++cur_;
      if (n == 0 && allow_view) return {p, static_cast<std::size_t>(q - p)};
      put(p, q);
      break;
    }
    put(p, q);
    cur_ = cr + 1;
    if (Lookahead(1) >= 1 && buf_[cur_] == kLF) ++cur_;
    break;
  }
  return {line_.data(), n};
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
