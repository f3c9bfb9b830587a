// The gaps pass: the bytes of 32- and 64-bit code that no start, path or
// pointer reached. Padding stays padding: zero bytes, bytes 90h and runs
// of 16 int3 or more are data; shorter int3 runs and multi-byte nops are
// instructions that start nothing.
// Other bytes are code only where they read as code: at a gap's first
// byte, right after padding, or at an address aligned to 16, the walker
// tries them strictly (every path ends properly, no invalid or implausible
// instruction, no branch out of the code, no clash); text (six printable
// bytes or more and a NUL) is never tried. What a trial rejects is data.
// 16-bit code has no such conventions: its gaps are data.
#include "maker/discovery/discover_map.h"

namespace maker::discovery {

namespace {

bool LooksLikeText(std::span<const std::uint8_t> bytes) {
  std::size_t n = 0;
  while (n < bytes.size() && bytes[n] >= 0x20 && bytes[n] < 0x7F) ++n;
  if (n >= 6 && (n == bytes.size() || bytes[n] == 0)) return true;
  // UTF-16: printable characters with zero high bytes.
  std::size_t w = 0;
  while (2 * w + 1 < bytes.size() && bytes[2 * w] >= 0x20 && bytes[2 * w] < 0x7F && bytes[2 * w + 1] == 0) ++w;
  return w >= 4;
}

}  // namespace

void FindGapCode(CodeMap& map, const Decoder& decoder, Walker& walker, Found& found) {
  if (map.bits == 16) return;
  Insn insn;
  for (RegionMap& rs : map.regions) {
    bool after_padding = true;
    for (std::uint64_t pos = rs.begin; pos < rs.end;) {
      std::size_t off = pos - rs.begin;
      if (rs.mark[off] != kFree) {
        // The first free byte behind code or data is a gap start.
        ++pos;
        after_padding = true;
        continue;
      }
      const std::uint8_t byte = rs.region->bytes[off];
      if (byte == 0 || byte == 0x90) {
        ++pos;
        after_padding = true;
        continue;
      }
      if (byte == 0xCC) {
        // A long int3 run is one data line (db N dup (CC)), not N lines.
        std::uint64_t run = pos;
        while (run < rs.end && rs.mark[run - rs.begin] == kFree && rs.region->bytes[run - rs.begin] == 0xCC) ++run;
        if (run - pos >= 16) {
          pos = run;
          after_padding = true;
          continue;
        }
      }
      const bool decoded = decoder.Decode(rs.FreeWindow(pos), pos, 0, insn);
      // Padding stands where a gap begins (behind code, data or other
      // padding); an int3 or nop inside bytes that decode to nothing is
      // part of them.
      if (decoded && IsPadding(insn, map.bits) && after_padding) {
        rs.ClaimInstruction(pos, insn.length);
        pos += insn.length;
        after_padding = true;
        continue;
      }
      const bool candidate = decoded && (after_padding || pos % 16 == 0) &&
                             !LooksLikeText(rs.From(pos).first(std::min<std::uint64_t>(64, rs.end - pos)));
      after_padding = false;
      if (candidate && walker.Try(pos, 0)) {
        (map.weigh_starts ? found.weak : found.procs).push_back({pos, 0});
        continue;  // the loop steps over what the trial claimed
      }
      ++pos;
    }
  }
}

}  // namespace maker::discovery
