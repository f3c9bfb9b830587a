// Raw code: a boot sector, a ROM, a firmware blob. The whole file is code
// of the given width, loaded at the given address. It is decoded byte by
// byte from its start, or, when asked, found by following the flow from
// the entry points given, so that a boot sector's parameter block and its
// messages come out as data.
#include <algorithm>
#include <string>

#include "maker/formats/formats.h"

namespace maker {

namespace {

// A run of this many zero bytes or more is padding, never code: decoded,
// it would be a column of "add [bx+si], al".
constexpr std::size_t kZeroRun = 16;
// A boot sector: 512 bytes, ending in the signature 55h AAh.
constexpr std::size_t kSectorSize = 512;
constexpr std::size_t kSignatureAt = 0x1FE;
// The first megabyte, where real-mode code lies, reached as segment:offset
// with a segment of 16 bits in each of its 64 KiB blocks.
constexpr std::uint64_t kRealModeEnd = 0x100000;

// The code segment that reaches a linear address of 16-bit code with the
// smallest offset in the same 64 KiB block: 7C00h is 0000:7C00.
std::uint32_t SegmentOf(std::uint64_t addr) { return static_cast<std::uint32_t>((addr & ~0xFFFFull) >> 4); }

}  // namespace

Image ReadRaw(std::span<const std::uint8_t> file, int bits, std::uint64_t base, const RawEntries& how) {
  if (bits != 16 && bits != 32 && bits != 64) throw FormatError("raw code needs --bits 16, 32 or 64");
  if (file.empty()) throw FormatError("empty file");
  // A listing's spans end one byte past their code, which must be an
  // address too: the last byte of the address space cannot be listed.
  if (file.size() > ~std::uint64_t{0} - base) {
    throw FormatError("the code runs past FFFFFFFFFFFFFFFEh, the highest address a listing holds "
                      "(give a lower --base)");
  }
  // Followed 16-bit code is real-mode code, found through its segments.
  if (how.flow && bits == 16 && (base >= kRealModeEnd || file.size() > kRealModeEnd - base)) {
    throw FormatError("16-bit code followed with --flow must lie in the first megabyte, below 100000h, "
                      "where its segments reach (give a lower --base, or leave out --flow)");
  }
  Image image;
  image.format = "raw";
  image.machine = bits == 64 ? "x86-64" : bits == 32 ? "i386" : "8086";
  image.bits = bits;
  std::vector<std::uint64_t> entries = how.entries;
  if (entries.empty()) entries.push_back(base);
  for (const std::uint64_t e : entries) {
    if (e < base || e - base >= file.size()) {
      throw FormatError("entry point " + HexText(e) + "h outside the code (" + HexText(base) + "h to " +
                        HexText(base + file.size() - 1) + "h)");
    }
  }
  image.entry = entries.front();
  if (how.flow) {
    image.discovery = Discovery::Flow;
    // 16-bit code keeps its near branches inside their 64 KiB segment.
    image.segmented = bits == 16;
    image.entry_segment = bits == 16 ? SegmentOf(entries.front()) : 0;
    image.notes.push_back("Code found by following the flow from the entry point" +
                          std::string(entries.size() > 1 ? "s" : "") + "; bytes no path reaches are data unless they read as code");
  }
  if (bits == 16) {
    // (With --flow or without: the sweep follows the flow first.)
    // Raw code stands at its real address, so a far jump or call whose
    // segment:offset lands inside it (jmp 0000:7C79, as boot code sets CS
    // with) stays in the program: its segment word is marked as one of
    // the program's, as an MZ relocation would. Bytes that merely look
    // like one matter only if a path decodes them so.
    for (std::size_t at = 0; at + 5 <= file.size(); ++at) {
      if (file[at] != 0xEA && file[at] != 0x9A) continue;
      const std::uint64_t offset = file[at + 1] | static_cast<std::uint64_t>(file[at + 2]) << 8;
      const std::uint64_t segment = file[at + 3] | static_cast<std::uint64_t>(file[at + 4]) << 8;
      const std::uint64_t target = segment * 16 + offset;
      if (target >= base && target - base < file.size()) image.segment_words.insert(base + at + 3);
    }
  }
  CodeRegion r;
  r.name = "code";
  r.addr = base;
  r.bytes.assign(file.begin(), file.end());
  image.regions.push_back(std::move(r));
  // What is data however it decodes: runs of zero bytes, and the
  // signature of a boot sector.
  for (std::size_t at = 0; at < file.size();) {
    if (file[at] != 0) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < file.size() && file[end] == 0) ++end;
    if (end - at >= kZeroRun) image.data_ranges.emplace_back(base + at, base + end);
    at = end;
  }
  if (file.size() == kSectorSize && file[kSignatureAt] == 0x55 && file[kSignatureAt + 1] == 0xAA) {
    image.data_ranges.emplace_back(base + kSignatureAt, base + kSectorSize);
    image.notes.push_back("Boot sector: the signature 55h AAh at offset 1FEh is data");
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string name = i == 0 ? "start" : "";
    // An entry point in padding (a ROM whose first bytes are zero) starts
    // no procedure: its bytes are data, and its name labels them.
    if (std::any_of(image.data_ranges.begin(), image.data_ranges.end(),
                    [&](const auto& d) { return d.first <= entries[i] && entries[i] < d.second; })) {
      if (!name.empty()) image.names.emplace(entries[i], name);
      continue;
    }
    const std::uint32_t segment = how.flow && bits == 16 ? SegmentOf(entries[i]) : 0;
    image.procs.push_back({entries[i], 0, name, segment});
  }
  return image;
}

}  // namespace maker
