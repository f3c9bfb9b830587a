// genhostile: writes listings of the shapes that make line splitting
// awkward, for the benchmark of the reading paths on them.
//
//   genhostile SHAPE SIZE FILE
//
// SHAPE is one of
//   lfcr      groups of LF CR repeated 120,000 times, then "b" CR LF: every
//             CR of a chain is line content, each group one line;
//   proclfcr  the same groups, each line starting with the marker ";PROC{";
//   crlfnul   groups of "a" LF, then CR LF NUL repeated 80,000 times, then
//             "x" CR LF: every CR but the last is line content, each group
//             one line;
//   oneline   the groups of crlfnul without their "x" CR LF: the whole
//             listing is one line;
//   nulcrlf   short instruction lines ended by CR LF, with a zero byte
//             inside each and an LF CR pair of content now and then;
// SIZE is the size in bytes (a K, M or G suffix allowed). The groups
// repeat until the size is reached; then "x" CR LF ends whatever line is
// open, and one last line holds the marker and the text "HostileEndQz7":
// a forward search for either lands on the last line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string Group(std::string_view shape) {
  std::string g;
  if (shape == "lfcr" || shape == "proclfcr") {
    if (shape == "proclfcr") g += ";PROC{";
    for (int i = 0; i < 120000; ++i) g += "\n\r";
    g += "b\r\n";
  } else if (shape == "crlfnul" || shape == "oneline") {
    g += "a\n";
    for (int i = 0; i < 80000; ++i) g += std::string_view("\r\n\0", 3);
    if (shape == "crlfnul") g += "x\r\n";
  } else if (shape == "nulcrlf") {
    for (int i = 0; i < 4096; ++i) {
      char line[64];
      int n = std::snprintf(line, sizeof line, "%06X 90%c                   nop", 0x100 + i, '\0');
      g.append(line, static_cast<std::size_t>(n));
      g += i % 16 == 0 ? "\n\r\r\n" : "\r\n";
    }
  }
  return g;
}

bool ParseSize(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t shift = 0;
  switch (s.back()) {
    case 'K': shift = 10; break;
    case 'M': shift = 20; break;
    case 'G': shift = 30; break;
    default: break;
  }
  if (shift != 0) s.remove_suffix(1);
  if (s.empty()) return false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = n << shift;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = 0;
  std::string group = argc == 4 ? Group(argv[1]) : std::string();
  if (group.empty() || !ParseSize(argv[2], size)) {
    std::fprintf(stderr, "usage: genhostile lfcr|proclfcr|crlfnul|oneline|nulcrlf SIZE FILE\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  constexpr std::string_view kTail = "x\r\n000000 90 ;PROC{ HostileEndQz7\r\n";
  std::uint64_t written = 0;
  while (written + group.size() + kTail.size() <= size || written == 0) {
    std::fwrite(group.data(), 1, group.size(), out);
    written += group.size();
  }
  std::fwrite(kTail.data(), 1, kTail.size(), out);
  if (std::fclose(out) != 0) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
