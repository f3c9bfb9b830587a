// DOS .COM programs: the file's bytes are the program, loaded at offset
// 0100h of one 64 KiB segment (behind the 256-byte program segment prefix)
// and started there in 16-bit real mode. The file has no header, so the
// code is found by following the flow from the entry.
#include <string>

#include "maker/formats/formats.h"

namespace maker {

namespace {

constexpr std::uint64_t kComOrigin = 0x100;
// The program, its prefix and at least the word of the stack share the
// segment, so DOS loads no more than this.
constexpr std::uint64_t kComMaxSize = 0x10000 - kComOrigin - 2;

}  // namespace

Image ReadCom(std::span<const std::uint8_t> file) {
  if (file.empty()) throw FormatError("empty file");
  if (file.size() > kComMaxSize) {
    throw FormatError("too large for a .COM program (" + std::to_string(file.size()) +
                      " bytes; at most " + std::to_string(kComMaxSize) + ")");
  }
  Image image;
  image.format = "COM";
  image.machine = "8086";
  image.bits = 16;
  image.entry = kComOrigin;
  image.entry_segment = 0;
  image.discovery = Discovery::Flow;
  image.segmented = true;
  image.regions.push_back(CodeRegion{"program", kComOrigin, {file.begin(), file.end()}});
  image.procs.push_back(ProcStart{kComOrigin, 0, "start", 0});
  image.notes.push_back("DOS .COM program loaded at offset 0100h of its segment");
  return image;
}

}  // namespace maker
