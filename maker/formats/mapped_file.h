// A program file mapped into memory, read-only, for the loaded data of a
// program (.rodata, .data, a PE's .rdata): of those only the pages that
// are read (a string, a jump table) take room, where a copy would hold
// them all. The code itself is copied: every byte of it is read anyway,
// and a copy cannot change under the passes that read it again.
//
// A file cut short while it is mapped would end the process at the first
// read of a page past its new end (SIGBUS). Such a page reads as zeros
// instead, and MappedFileCutShort() tells that it happened, so that the
// listing made from it is refused rather than trusted. A file written
// over in place (its size kept) reads as its new bytes in the pages not
// read yet: ChangedSinceRead() tells that, from the file's size and time
// of change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <sys/stat.h>

namespace maker {

class MappedFile {
 public:
  // The first `size` bytes of the open regular file `fd`, or null when
  // the system cannot map it (the caller reads the file instead). `read`
  // is the file's state when its bytes were read (fstat before the read).
  static std::shared_ptr<const MappedFile> Map(int fd, std::size_t size, const struct stat& read);

  // (Made by Map alone.)
  class Key {
    friend class MappedFile;
    Key() = default;
  };
  MappedFile(Key, const std::uint8_t* base, std::size_t size, int slot, int fd, const struct stat& read)
      : base_(base), size_(size), slot_(slot), fd_(fd), read_size_(read.st_size), read_time_(read.st_mtim) {}
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {base_, size_}; }

  // Lets the system take back the pages read so far (a reader that went
  // through the file); they are read again from the file when needed.
  void DropPages() const;

  // Whether the file was written to (or cut short, or grown) since it was
  // read: a listing made from it mixes the bytes of two files.
  bool ChangedSinceRead() const;

 private:
  const std::uint8_t* base_;
  std::size_t size_;
  int slot_;
  int fd_;  // the file, kept open to tell whether it changed (-1: not known)
  off_t read_size_;
  struct timespec read_time_;
};

// Whether a mapped file was cut short while it was mapped, so that some
// of the bytes read from it were zeros instead of its own.
bool MappedFileCutShort();

}  // namespace maker
