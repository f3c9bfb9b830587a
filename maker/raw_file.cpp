// Raw code: a boot sector, a ROM, a firmware blob. The whole file is code
// of the given width, loaded at the given address.
#include "maker/formats.h"

namespace maker {

Image ReadRaw(std::span<const std::uint8_t> file, int bits, std::uint64_t base) {
  if (bits != 16 && bits != 32 && bits != 64) throw FormatError("raw code needs --bits 16, 32 or 64");
  if (file.empty()) throw FormatError("empty file");
  if (base + file.size() < base) throw FormatError("the code wraps past the top of memory");
  Image image;
  image.format = "raw";
  image.machine = bits == 64 ? "x86-64" : bits == 32 ? "i386" : "8086";
  image.bits = bits;
  image.entry = base;
  CodeRegion r;
  r.name = "code";
  r.addr = base;
  r.bytes.assign(file.begin(), file.end());
  image.regions.push_back(std::move(r));
  image.procs.push_back({base, 0, "start", 0});
  return image;
}

}  // namespace maker
