// What the batch tools share around their reading loops: a buffered
// writer for standard output, the count format, and the frame that opens
// nothing itself but catches a failure and turns it into the failure
// report and the exit code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "listing/listing.h"

namespace tools {

// A write to standard output failed; `error` is the errno value.
class WriteError : public std::runtime_error {
 public:
  explicit WriteError(int error);
  int error() const { return error_; }

 private:
  int error_;
};

// Buffered output over a file descriptor: bytes are collected in a 64 KiB
// buffer and written in large blocks. A failed write raises WriteError.
// Nothing is written by the destructor: callers flush explicitly, so that
// a failed final write is seen.
class Output {
 public:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  explicit Output(int fd = 1);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void Write(std::string_view bytes) {
    if (bytes.size() <= kBufferSize - len_) {
      std::memcpy(buf_.get() + len_, bytes.data(), bytes.size());
      len_ += bytes.size();
      return;
    }
    WriteLong(bytes);
  }
  // The text followed by CR LF.
  void WriteLine(std::string_view text) {
    if (text.size() + 2 <= kBufferSize - len_) {
      char* p = buf_.get() + len_;
      std::memcpy(p, text.data(), text.size());
      p[text.size()] = '\r';
      p[text.size() + 1] = '\n';
      len_ += text.size() + 2;
      return;
    }
    Write(text);
    Write("\r\n");
  }
  void Flush();

 private:
  // Write for bytes that do not fit in the buffer's free room.
  void WriteLong(std::string_view bytes);
  void WriteAll(std::string_view bytes);

  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t len_ = 0;
};

// The count format: one space, the decimal digits, one space, CR LF.
std::string CountText(std::int64_t value);

// The body of a tool: it opens the listing (not yet opened when the body
// starts) and writes its output.
using ToolBody = std::function<void(listing::Listing& listing, Output& out)>;

// Runs a tool: takes the listing's name from the command tail, runs the
// body, flushes the output. A listing failure gives the failure report on
// standard output (after whatever was written before it) and exit code 1.
// A failed write to standard output gives a one-line message on standard
// error and exit code 1; a closed pipe ends the program quietly. Returns
// the exit code: 0 after normal completion.
int RunTool(int argc, char** argv, std::string_view name, const ToolBody& body);

}  // namespace tools
