// Column fields of a listing line and the trimming rule that the batch
// tools share. Columns count from 1; a field that runs past the end of a
// shorter line holds only what the line has there, possibly nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tools {

// Characters `column` to `column` + `count` - 1 of the line (fewer, or none,
// when the line is shorter).
inline std::string_view Field(std::string_view line, std::size_t column, std::size_t count) {
  if (column > line.size()) return {};
  return line.substr(column - 1, count);
}

// Characters `column` to the end of the line (none when the line is shorter).
inline std::string_view FieldFrom(std::string_view line, std::size_t column) {
  if (column > line.size()) return {};
  return line.substr(column - 1);
}

// The text with every space (byte 32) at its end removed; tabs and other
// bytes stay, and so do leading spaces.
inline std::string_view Trimmed(std::string_view text) {
  std::size_t n = text.size();
  while (n > 0 && text[n - 1] == ' ') --n;
  return text.substr(0, n);
}

// True when the four bytes at p[index] spell `word` (four characters). The
// caller guarantees that the bytes are readable.
inline bool HasWordAt(const char* p, std::size_t index, const char (&word)[5]) {
  std::uint32_t have;
  std::uint32_t want;
  std::memcpy(&have, p + index, 4);
  std::memcpy(&want, word, 4);
  return have == want;
}

}  // namespace tools
