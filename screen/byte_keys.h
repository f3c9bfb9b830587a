// Keys as bytes, for scripted use: from a file descriptor, read as needed,
// or from a fixed text. Each byte is one ordinary key, except a zero byte,
// which together with the byte after it is one extended key.
#pragma once

#include <functional>
#include <string>

namespace screen {

class ByteKeys {
 public:
  // Keys from a file descriptor. `on_interrupted_read` runs when a read is
  // interrupted by a signal (the terminal checks its stop flag there).
  explicit ByteKeys(int fd, std::function<void()> on_interrupted_read = {});
  // Keys from a fixed text.
  explicit ByteKeys(std::string keys);

  // The next byte, or -1 when the input is used up.
  int NextByte();
  // The next key text: one byte, or a zero byte and the scan code. Raises
  // InputEnded when the input is used up.
  std::string NextKey();

 private:
  int fd_ = -1;
  std::function<void()> on_interrupted_read_;
  std::string input_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

}  // namespace screen
