// A program file mapped into memory, read-only, for the loaded data of a
// program (.rodata, .data, a PE's .rdata): of those only the pages that
// are read (a string, a jump table) take room, where a copy would hold
// them all. The code itself is copied: every byte of it is read anyway,
// and a copy cannot change under the passes that read it again.
//
// A file cut short while it is mapped would end the process at the first
// read of a page past its new end (SIGBUS). Such a page reads as zeros
// instead, and MappedFileCutShort() tells that it happened, so that the
// listing made from it is refused rather than trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace maker {

class MappedFile {
 public:
  // The first `size` bytes of the open regular file `fd`, or null when
  // the system cannot map it (the caller reads the file instead).
  static std::shared_ptr<const MappedFile> Map(int fd, std::size_t size);

  // (Made by Map alone.)
  class Key {
    friend class MappedFile;
    Key() = default;
  };
  MappedFile(Key, const std::uint8_t* base, std::size_t size, int slot) : base_(base), size_(size), slot_(slot) {}
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {base_, size_}; }

  // Lets the system take back the pages read so far (a reader that went
  // through the file); they are read again from the file when needed.
  void DropPages() const;

 private:
  const std::uint8_t* base_;
  std::size_t size_;
  int slot_;
};

// Whether a mapped file was cut short while it was mapped, so that some
// of the bytes read from it were zeros instead of its own.
bool MappedFileCutShort();

}  // namespace maker
