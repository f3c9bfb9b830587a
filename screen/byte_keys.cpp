/*
 * Turns bytes from a descriptor or a given string into keys: NextKey takes one or two bytes from
 * NextByte, which refills the buffer only once it is used up.
 */
#include "screen/byte_keys.h"

#include <unistd.h>

#include <cerrno>

#include "screen/screen.h"

namespace screen {

ByteKeys::ByteKeys(int fd, std::function<void()> on_interrupted_read)
    : fd_(fd), on_interrupted_read_(std::move(on_interrupted_read)) {}

ByteKeys::ByteKeys(std::string keys) : input_(std::move(keys)) {}

int ByteKeys::NextByte() {
  if (ended_) return -1;
  if (pos_ < input_.size()) {
    ++taken_;
    // Where char is signed, byte FFh would otherwise return as -1, the end mark.
    return static_cast<unsigned char>(input_[pos_++]);
  }
  if (fd_ < 0) {
    ended_ = true;
    return -1;
  }
  char chunk[4096];
  ssize_t r;
  for (;;) {
    r = ::read(fd_, chunk, sizeof chunk);
    if (r >= 0 || errno != EINTR) break;
    if (on_interrupted_read_) on_interrupted_read_();
  }
  // A read error ends the input for good, as end of file does.
  if (r <= 0) {
    ended_ = true;
    return -1;
  }
  input_.assign(chunk, static_cast<std::size_t>(r));
  pos_ = 0;
  ++taken_;
  return static_cast<unsigned char>(input_[pos_++]);
}

std::string ByteKeys::NextKey() {
  int b = NextByte();
  if (b < 0) throw InputEnded();
  // Zero is a prefix: 65 alone is "A", but 0 then 72 gives Extended(72).
  if (b != 0) return std::string(1, static_cast<char>(b));
  int scan = NextByte();
  if (scan < 0) throw InputEnded();
  return key::Extended(static_cast<unsigned char>(scan));
}

}  // namespace screen
