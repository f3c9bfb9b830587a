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
  // The number of bytes taken so far.
  std::size_t Taken() const { return taken_; }
  // The next key text: one byte, or a zero byte and the scan code. Raises
  // InputEnded when the input is used up.
  std::string NextKey();

  // A typed line: the bytes up to the first CR or LF (which ends it and is
  // not part of it) or the end of the input; 8 or 127 removes the last
  // character typed, an extended key is skipped. echo(c) shows a typed
  // character, erase() removes the last one shown, before() runs before
  // each byte is taken.
  template <typename Echo, typename Erase, typename Before>
  std::string ReadTypedLine(Echo echo, Erase erase, Before before) {
    std::string typed;
    for (;;) {
      before();
      int b = NextByte();
      if (b < 0 || b == 13 || b == 10) break;
      if (b == 0) {
        NextByte();
        continue;
      }
      if (b == 8 || b == 127) {
        if (!typed.empty()) {
          typed.pop_back();
          erase();
        }
        continue;
      }
      typed += static_cast<char>(b);
      echo(static_cast<char>(b));
    }
    return typed;
  }

 private:
  int fd_ = -1;
  std::function<void()> on_interrupted_read_;
  std::string input_;
  std::size_t pos_ = 0;
  bool ended_ = false;
  std::size_t taken_ = 0;
};

}  // namespace screen
