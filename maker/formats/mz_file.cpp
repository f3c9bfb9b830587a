// DOS MZ executables: a header of paragraphs, then the load module up to
// the image size the header gives. Listing addresses are linear offsets
// into the load module (segment x 16 + offset with the load segment taken
// as 0). The relocation table names the words that hold segment values;
// the code is found by following the flow from CS:IP.
#include <cstdio>
#include <string>

#include "maker/formats/formats.h"
#include "maker/formats/le_bytes.h"

namespace maker {

namespace {

// Offsets of the header fields.
constexpr std::size_t kLastPageBytes = 0x02;
constexpr std::size_t kPages = 0x04;
constexpr std::size_t kRelocCount = 0x06;
constexpr std::size_t kHeaderParas = 0x08;
constexpr std::size_t kInitSs = 0x0E;
constexpr std::size_t kInitSp = 0x10;
constexpr std::size_t kInitIp = 0x14;
constexpr std::size_t kInitCs = 0x16;
constexpr std::size_t kRelocOffset = 0x18;
constexpr std::size_t kHeaderSize = 0x1C;

// Real mode reaches 1 MiB; a load module beyond that cannot be loaded.
constexpr std::uint64_t kMaxModule = 0x100000;

std::string Hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFFu);
  return buf;
}

}  // namespace

bool LooksLikeMz(std::span<const std::uint8_t> file) {
  return file.size() >= 2 &&
         ((file[0] == 'M' && file[1] == 'Z') || (file[0] == 'Z' && file[1] == 'M'));
}

Image ReadMz(std::span<const std::uint8_t> file) {
  if (!LooksLikeMz(file)) throw FormatError("not an MZ executable (no MZ signature)");
  const LeBytes in(file);
  if (!in.Fits(0, kHeaderSize)) throw FormatError("truncated MZ header");
  const unsigned last_page = in.U16(kLastPageBytes, "MZ header");
  const unsigned pages = in.U16(kPages, "MZ header");
  const unsigned relocs = in.U16(kRelocCount, "MZ header");
  const unsigned header_paras = in.U16(kHeaderParas, "MZ header");
  const unsigned ip = in.U16(kInitIp, "MZ header");
  const unsigned cs = in.U16(kInitCs, "MZ header");
  const unsigned ss = in.U16(kInitSs, "MZ header");
  const unsigned sp = in.U16(kInitSp, "MZ header");
  const unsigned reloc_offset = in.U16(kRelocOffset, "MZ header");

  if (pages == 0) throw FormatError("MZ header gives an image of no pages");
  if (last_page >= 512) {
    throw FormatError("MZ header gives " + std::to_string(last_page) + " bytes in the last page (at most 511)");
  }
  const std::uint64_t image_size =
      static_cast<std::uint64_t>(pages) * 512 - (last_page == 0 ? 0 : 512 - last_page);
  const std::uint64_t header_size = static_cast<std::uint64_t>(header_paras) * 16;
  if (header_size >= image_size) {
    throw FormatError("MZ header (" + std::to_string(header_paras) +
                      " paragraphs) leaves no load module in the image");
  }
  // An image that runs past the end of the file (a PE's DOS stub cut out
  // on its own, a program cut short) is listed as far as the file goes.
  const bool cut = image_size > file.size();
  if (cut && header_size >= file.size()) {
    throw FormatError("image size (" + std::to_string(image_size) + " bytes) past the end of the file (" +
                      std::to_string(file.size()) + " bytes), which ends inside the header");
  }
  const std::uint64_t module_size = (cut ? file.size() : image_size) - header_size;
  if (module_size > kMaxModule) throw FormatError("load module larger than 1 MiB");
  if (relocs != 0 && !in.Fits(reloc_offset, static_cast<std::uint64_t>(relocs) * 4)) {
    throw FormatError("relocation table outside the file");
  }

  Image image;
  image.format = "MZ";
  image.machine = "8086";
  image.bits = 16;
  image.discovery = Discovery::Flow;
  image.segmented = true;
  for (unsigned i = 0; i < relocs; ++i) {
    const std::uint64_t at = reloc_offset + static_cast<std::uint64_t>(i) * 4;
    const std::uint64_t linear = static_cast<std::uint64_t>(in.U16(at + 2, "relocation table")) * 16 +
                                 in.U16(at, "relocation table");
    if (linear + 2 > module_size) {
      // In a cut image the word may lie in the part the file lacks.
      if (cut && linear + 2 <= image_size - header_size) continue;
      throw FormatError("relocation " + std::to_string(i) + " points outside the load module");
    }
    image.segment_words.insert(linear);
  }
  const std::uint64_t entry = static_cast<std::uint64_t>(cs) * 16 + ip;
  if (entry >= module_size) {
    throw FormatError("entry point " + Hex4(cs) + ":" + Hex4(ip) + " outside the load module" +
                      (cut ? std::string(" (the file holds only its first ") + std::to_string(module_size) + " bytes)"
                           : std::string()));
  }
  image.entry = entry;
  image.entry_segment = cs;
  const auto module = file.subspan(static_cast<std::size_t>(header_size), static_cast<std::size_t>(module_size));
  image.regions.push_back(CodeRegion{"load module", 0, {module.begin(), module.end()}});
  image.procs.push_back(ProcStart{entry, 0, "start", cs});
  image.notes.push_back("Addresses are linear offsets into the load module (segment x 16 + offset, load segment 0)");
  if (cut) {
    image.notes.push_back("The header gives an image of " + std::to_string(image_size) + " bytes, the file holds " +
                          std::to_string(file.size()) + ": listed is the load module's first " +
                          std::to_string(module_size) + " bytes");
  }
  image.notes.push_back("Stack " + Hex4(ss) + ":" + Hex4(sp) + ", " +
                        std::to_string(relocs) + " relocations, header " + std::to_string(header_paras) +
                        " paragraphs");
  return image;
}

}  // namespace maker
