// Little-endian values: of bytes at hand (LeValue), and bounds-checked
// reads from a program file for the readers of the DOS and Windows
// formats (LeBytes), where every read past the end throws FormatError with
// the caller's reason instead of touching memory outside the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "maker/image.h"

namespace maker {

// The little-endian value of up to eight bytes.
inline std::uint64_t LeValue(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < bytes.size(); ++k) v |= static_cast<std::uint64_t>(bytes[k]) << (8 * k);
  return v;
}

class LeBytes {
 public:
  explicit LeBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t size() const { return bytes_.size(); }

  // True when count bytes from offset lie inside the file (no overflow).
  bool Fits(std::uint64_t offset, std::uint64_t count) const {
    return offset <= bytes_.size() && count <= bytes_.size() - offset;
  }

  std::span<const std::uint8_t> Slice(std::uint64_t offset, std::uint64_t count,
                                      std::string_view what) const {
    if (!Fits(offset, count)) throw FormatError(std::string(what) + " past the end of the file");
    return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
  }

  std::uint16_t U16(std::uint64_t offset, std::string_view what) const {
    const auto b = Slice(offset, 2, what);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
  }

  std::uint32_t U32(std::uint64_t offset, std::string_view what) const {
    const auto b = Slice(offset, 4, what);
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  }

  std::uint64_t U64(std::uint64_t offset, std::string_view what) const {
    const auto b = Slice(offset, 8, what);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[static_cast<std::size_t>(i)];
    return v;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace maker
