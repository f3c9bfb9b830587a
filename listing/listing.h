// Access to the listing file: opening by the name on the command tail,
// line mode and byte mode reading, the read position, the length, and the
// end tests that the programs' loops use.
//
// Line rules (line mode):
//  - a CR ends a line unless the byte collected just before it is an LF;
//    the ending CR is not part of the line, and an LF right after it is
//    consumed too;
//  - LF is line content (so LF CR is content, CR LF is the line end);
//  - zero bytes are skipped, never part of a line;
//  - a 0x1A byte ends the data: reading stops in front of it and the read
//    position stays on it;
//  - ReadLine with no byte left (end of file, or the 0x1A byte) fails with
//    "Input past end of file".
//
// The file is read through a rolling buffer. SetPos only moves the read
// position; the buffer is refilled when a read finds the position outside
// it. Memory stays fixed whatever the size of the listing: only the text of
// a line longer than the buffer grows.
//
// ReopenListing closes and opens the name again, except when the name
// still names the same, unchanged file (same device, inode, size and
// modification times), checked at most once per millisecond: then the open
// descriptor and the buffered bytes are kept. A listing deleted, replaced
// or changed is therefore opened afresh (or its open failure reported) by
// the next reopen, while the many reopens of a backward scan cost nothing.
//
// Byte offsets are 64-bit, so listings past 2 GiB keep correct positions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace listing {

using Offset = std::int64_t;

enum class Mode { Line, Byte };

// What kinds of file the listing may be.
enum class Access {
  // A regular file or a stream (pipe, FIFO, character device): the batch
  // tools read sequentially and need no seeking.
  Sequential,
  // Only a seekable regular file; anything else fails to open with
  // "Path/File access error". The viewers need this.
  Seekable,
};

// The command tail: the program's arguments joined by single spaces.
std::string CommandTail(int argc, char** argv);

// The listing's name from a command tail: leading blanks (0x20 only)
// skipped, the name running to the end of the tail or to the first CR.
std::string ListingNameFromTail(std::string_view tail);

// The highest set bit below `before` in a bitmap (bit i of word i / 64
// stands for offset i), or kNoBit.
inline constexpr std::size_t kNoBit = ~std::size_t{0};
inline std::size_t LastBitBefore(const std::uint64_t* bits, std::size_t before) {
  if (before == 0) return kNoBit;
  std::size_t w = (before - 1) >> 6;
  std::uint64_t word = bits[w];
  if ((before & 63) != 0) word &= ~std::uint64_t{0} >> (64 - (before & 63));
  while (word == 0) {
    if (w == 0) return kNoBit;
    word = bits[--w];
  }
  return (w << 6) + 63 - static_cast<std::size_t>(__builtin_clzll(word));
}

// Readable bytes behind the start of any line of a plain block.
inline constexpr std::size_t kPlainSlack = 64;

// A block of whole lines that read plainly (see Listing::PlainLines),
// with the positions of its CRs as a bitmap so that splitting it into
// lines costs a few instructions a line.
class PlainBlock {
 public:
  PlainBlock() = default;
  PlainBlock(std::string_view text, const std::uint64_t* cr_bits, const std::uint64_t* mark_bits,
             bool squeezed = false)
      : text_(text), cr_bits_(cr_bits), mark_bits_(mark_bits), squeezed_(squeezed) {}

  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  std::string_view text() const { return text_; }
  // True when the block's text is a copy of its lines with the zero bytes
  // they hold squeezed out: its offsets are then no file offsets (the
  // listing's Advance maps them).
  bool squeezed() const { return squeezed_; }

  // Calls f(data, size) for each line of the block in order, the text
  // without its line end. At least kPlainSlack bytes behind each line's
  // start are readable memory (their values beyond the line are
  // unspecified), so a caller may load a fixed-width field without first
  // testing the length.
  template <typename F>
  void ForEachLine(F&& f) const {
    const char* t = text_.data();
    const std::size_t n = text_.size();
    std::size_t start = 0;
    for (std::size_t w = 0; start < n; ++w) {
      std::uint64_t word = cr_bits_[w];
      while (word != 0) {
        std::size_t cr = (w << 6) + static_cast<std::size_t>(__builtin_ctzll(word));
        word &= word - 1;
        f(t + start, cr - start);
        start = cr + 1 + (t[cr + 1] == '\n' ? 1 : 0);
        if (start >= n) return;
      }
    }
  }

  // The offset of the first marked byte at or after `from`, or size().
  std::size_t NextMark(std::size_t from) const {
    const std::size_t n = text_.size();
    if (from >= n) return n;
    std::size_t w = from >> 6;
    std::uint64_t bits = mark_bits_[w] & (~std::uint64_t{0} << (from & 63));
    while (bits == 0) {
      if ((++w << 6) >= n) return n;
      bits = mark_bits_[w];
    }
    std::size_t at = (w << 6) + static_cast<std::size_t>(__builtin_ctzll(bits));
    return at < n ? at : n;
  }

  // The offset of the start of the line that holds offset `at`.
  std::size_t LineStartOf(std::size_t at) const {
    std::size_t cr = LastBitBefore(cr_bits_, at);
    if (cr == kNoBit) return 0;
    std::size_t start = cr + 1;
    if (start < at && text_[start] == '\n') ++start;
    return start;
  }

 private:
  std::string_view text_;
  const std::uint64_t* cr_bits_ = nullptr;
  const std::uint64_t* mark_bits_ = nullptr;
  bool squeezed_ = false;
};

// Whether the CR at block[c] ends a line, for a block that starts at a line
// start: it does unless the byte collected before it (zero bytes are
// skipped) is an LF that is line content, that is, not the LF consumed
// right after a line-ending CR. Its cost grows with the chain of LF CR
// pairs that leads to the CR.
bool IsLineEndCr(std::string_view block, std::size_t c);

// The first CR at or after `from` in such a block that ends a line, or
// block.size() when none does. The fate of each CR is carried forward to
// the next, so the cost is the bytes from `from` to the answer, plus one
// walk back over the chain of LF CR pairs (if any) that reaches `from`.
std::size_t NextLineEndCr(std::string_view block, std::size_t from);

class Listing {
 public:
  // Takes the listing's name; nothing is opened yet.
  explicit Listing(std::string name, Access access = Access::Sequential);
  ~Listing();
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  // Opens the named file; read position 0. Failures raise the open
  // messages of the failure report.
  void OpenListing(Mode mode);
  // Closes the file and opens the name again; read position 0, buffer
  // emptied.
  void ReopenListing(Mode mode);

  // Line mode: the next line. Fails "Input past end of file" when no byte
  // is left to read.
  std::string ReadLine();
  // As ReadLine, but the text is only valid until the next operation on
  // this listing. Avoids a copy for the common line.
  std::string_view ReadLineView();

  // Line mode: reads as ReadLine does, except that a line which has not
  // ended in front of offset `stop` is cut there: the read position is
  // then `stop` and `stopped` is true. `after_cr` is the offset just
  // behind the CR that ended the line, or -1 when no CR ended it. Fails as
  // ReadLine does when no byte is left; the text is valid until the next
  // operation on this listing.
  struct LinePart {
    std::string_view text;
    bool stopped = false;
    Offset after_cr = -1;
  };
  LinePart ReadLinePart(Offset stop);

  // Bulk reading for the batch tools: the unread buffered bytes from the
  // read position (a line start) that form whole lines, each ended by CR
  // or CR LF, which read plainly: no zero byte, no 0x1A, no CR inside a
  // line. At least two bytes of the listing follow the block, the first of
  // them no 0x1A, so neither end test is true after any of its lines. Reading the block's lines one
  // by one would give exactly PlainLine's split of it. Empty when no such
  // line is buffered: the caller then reads one line with ReadLine(View)
  // and asks again. Line mode only; the block is valid until the next
  // operation on this listing. With a non-zero `mark`, the block also
  // knows where that byte occurs in it (PlainBlock::NextMark).
  //
  // Lines that hold zero bytes come in squeezed blocks (see
  // PlainBlock::squeezed): the text is the lines' bytes with the zero
  // bytes taken out, which is what reading them one by one gives, and
  // Advance maps an offset in it back to the file. The squeezed copy is
  // kept, so that the blocks between lines left to ReadLine cost only
  // their own bytes.
  PlainBlock PlainLines(char mark = 0);
  // Bulk reading for a caller that applies the line rules itself: the
  // unread buffered bytes from the read position (a line start) up to the
  // end of a line, with no 0x1A among them and at least two bytes of the
  // listing behind them. Zero bytes and CRs that are line content may
  // occur inside; IsLineEndCr tells the line ends. No 0x1A follows right
  // behind, so neither end test is true after any of the lines. Empty when
  // no such line
  // is buffered. Valid until the next operation on this listing.
  std::string_view RawLines();

  // Moves the read position on to offset n of the last block's text (a
  // line start, or its end): n bytes on, or for a squeezed plain block to
  // the file offset right behind the byte before offset n.
  void Advance(std::size_t n) {
    if (block_squeezed_) {
      AdvanceSqueezed(n);
    } else {
      pos_ += static_cast<Offset>(n);
    }
  }

  // Line mode: reads the next line in pieces, each at most `max` bytes of
  // the file (zero bytes counted), so that a line of any length costs
  // bounded memory. `last` is false while the line goes on: the next call
  // continues it. The pieces joined are ReadLine's text, and after the last
  // one the read position is where ReadLine leaves it. Fails as ReadLine
  // does when a line would start with no byte left. Any other read or
  // SetPos ends the line's reading. The text is valid until the next
  // operation on this listing.
  struct Piece {
    std::string_view text;
    bool last = true;
  };
  Piece ReadLinePiece(std::size_t max);
  // Reads a line as ReadLineView does, but gives only its first `keep`
  // characters (all of a shorter line) and holds no more of it.
  std::string_view ReadLineHead(std::size_t keep);
  // Reads a line as ReadLineView does and tells whether `text` occurs in
  // it (for an empty text: whether the line is not empty), holding only a
  // piece of it at a time.
  bool ReadLineFinds(std::string_view text);

  // Byte mode: the byte at the read position, as stored; the position
  // grows by 1. At or past the end it gives 0x1A. (A byte already buffered
  // costs no call: the backward line scan reads many.)
  unsigned char ReadByte() {
    if (seekable_ && pos_ >= buf_start_ && pos_ < buf_start_ + static_cast<Offset>(buf_len_)) {
      return static_cast<unsigned char>(buf_[static_cast<std::size_t>(pos_++ - buf_start_)]);
    }
    return ReadByteUnbuffered();
  }

  // NAVFILER: the read position, the offset of the next unread byte.
  Offset GetPos() const { return pos_; }
  // NAVFILER: the next read starts at byte p. A negative p fails with
  // "Bad record number"; a p beyond the end is accepted.
  void SetPos(Offset p) {
    piece_open_ = false;
    if (p < 0 || !seekable_) {
      SetPosChecked(p);
      return;
    }
    pos_ = p;
  }

  // The size of the listing in bytes. For a stream whose end has not been
  // reached yet, the bytes seen so far.
  Offset ListingLength() const;

  // The end test of the loops over lines: true when at most one byte is
  // left unread (GetPos() + 1 >= ListingLength()). On a stream this looks
  // ahead without consuming anything.
  bool ListingExhausted();

  // True exactly when ReadLine would find no byte and fail: nothing left
  // unread, or the next unread byte is 0x1A. Looks without consuming.
  bool ListingAtEnd();

  Mode mode() const { return mode_; }
  // A regular file, open: SetPos may go back to bytes already read.
  bool seekable() const { return seekable_; }
  const std::string& name() const { return name_; }

 private:
  void Open(Mode mode);
  void Close();
  unsigned char ReadByteUnbuffered();
  // SetPos for a negative offset or a stream.
  void SetPosChecked(Offset p);
  // True when the name still names the open file, unchanged since it was
  // opened, so that a reopen may keep the descriptor and the buffer.
  bool StillSameFile();
  // Makes the buffer hold the read position (emptying it when the position
  // lies outside) and sets cur_ to it.
  void Sync();
  // Moves unread bytes to the front and reads more; false when nothing
  // more could be read.
  bool Refill();
  // Ensures at least `want` unread bytes are buffered when the file has
  // them; returns the number of unread buffered bytes.
  std::size_t Lookahead(std::size_t want);
  void FillByteBlock(Offset pos);
  std::size_t ReadAt(char* dst, std::size_t n, Offset at);
  std::string_view ReadLineImpl(bool allow_view);
  std::string_view CollectLine(bool allow_view);
  // Room for `want` more bytes of the line's text behind its first `used`.
  char* LineRoom(std::size_t used, std::size_t want);
  // CollectLine's way through bytes rich in zero bytes: collects what it
  // can decide from q on into the line's text (n bytes so far) and returns
  // where it stopped.
  const char* CollectZeroRich(const char* q, const char* e, bool& last_was_lf, std::size_t& n);
  // The unread buffered bytes from the read position, refilled when few
  // are left, for PlainLines and RawLines; empty when fewer than 4 or not
  // in line mode.
  std::string_view BulkWindow();
  // Where CollectLine stops a line that has not ended, and what it found.
  Offset stop_ = INT64_MAX;
  bool stopped_ = false;
  Offset after_cr_ = -1;
  // CollectLine starts as if an LF were collected just before (a line
  // continued), and leaves whether one was when it stops.
  bool start_lf_ = false;
  bool end_lf_ = false;
  // A line read in pieces is open, and whether its last byte was an LF.
  bool piece_open_ = false;
  bool piece_lf_ = false;

  // The squeezed copy (see PlainLines): file bytes [sq_start_, sq_start_ +
  // sq_raw_) with their zero bytes taken out, in sq_text_[1, 1 + sq_len_),
  // followed by the two file bytes behind the copied ones (so that a
  // block's end is decided as in the buffer) and slack.
  void Squeeze(std::string_view window);
  PlainBlock SqueezedBlock(char mark);
  void AdvanceSqueezed(std::size_t n);
  bool sq_valid_ = false;
  Offset sq_start_ = 0;
  std::size_t sq_raw_ = 0;
  std::size_t sq_len_ = 0;
  bool sq_cut_ = false;  // the copy ends in front of a 0x1A or a CR and a zero byte
  std::vector<char> sq_text_;
  std::vector<std::uint64_t> sq_zeros_;  // bit per file byte: a zero byte
  std::vector<std::uint32_t> sq_kept_;   // copied bytes in front of each 64 file bytes
  bool block_squeezed_ = false;  // the last block is squeezed, from copied byte block_at_
  std::size_t block_at_ = 0;
  // Offset of the copied byte k in the file, from sq_start_.
  std::size_t SqueezedToRaw(std::size_t k) const;

  std::string name_;
  Access access_;
  Mode mode_ = Mode::Line;
  int fd_ = -1;
  bool seekable_ = false;
  bool stream_eof_ = false;      // a stream has delivered its last byte
  Offset length_ = 0;            // size of a regular file, as last known
  Offset pos_ = 0;               // the read position
  std::vector<char> buf_;        // the read buffer
  Offset buf_start_ = 0;         // file offset of buf_[0]
  std::size_t buf_len_ = 0;      // bytes valid in buf_
  std::size_t cur_ = 0;          // pos_ in buf_, valid between Sync and the end of an operation
  // Identity of the open file, and when the name was last checked.
  struct Identity {
    unsigned long long dev = 0, ino = 0;
    long long size = 0, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  Identity identity_;
  std::chrono::steady_clock::time_point last_check_{};
  std::size_t byte_block_ = 0;   // size of the next byte-mode block read
  std::size_t read_ahead_ = 0;   // size of the next line-mode read
  std::string line_;             // room for the text of the last line, when copied
  std::string head_;             // what ReadLineHead and ReadLineFinds keep of a line
  std::vector<std::uint64_t> cr_bits_;    // CR positions of the last plain block
  std::vector<std::uint64_t> mark_bits_;  // positions of its marked byte
};

}  // namespace listing
