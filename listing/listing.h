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

  // Byte mode: the byte at the read position, as stored; the position
  // grows by 1. At or past the end it gives 0x1A.
  unsigned char ReadByte();

  // NAVFILER: the read position, the offset of the next unread byte.
  Offset GetPos() const;
  // NAVFILER: the next read starts at byte p. A negative p fails with
  // "Bad record number"; a p beyond the end is accepted.
  void SetPos(Offset p);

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
  const std::string& name() const { return name_; }

 private:
  void Open(Mode mode);
  void Close();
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
  std::string line_;             // the text of the last line, when copied
};

}  // namespace listing
