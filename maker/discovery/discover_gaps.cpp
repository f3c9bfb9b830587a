// The gaps pass: the bytes of 32- and 64-bit code that no start, path or
// pointer reached. Padding stays padding: zero bytes, bytes 90h and runs
// of 16 int3 or more are data; shorter int3 runs and multi-byte nops are
// instructions that start nothing.
// Other bytes are code only where they read as code: at a gap's first
// byte, right after padding, or at an address aligned to 16, the walker
// tries them strictly (every path ends properly, no invalid or implausible
// instruction, no branch out of the code, no clash); text (six printable
// bytes or more and a NUL) is never tried. What a trial rejects is data.
// 16-bit code has conventions of its own (FindGapCode16).
#include "maker/discovery/discover_16bit.h"
#include "maker/discovery/discover_map.h"
#include "maker/progress.h"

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

void FindGapCode(CodeMap& map, const Decoder& decoder, Walker& walker, Found& found, Progress* progress) {
  if (map.bits == 16) {
    FindGapCode16(map, decoder, walker, found);
    return;
  }
  Insn insn;
  std::uint64_t scanned = 0;  // bytes of the regions before this one
  if (progress) {
    std::uint64_t total = 0;
    for (const RegionMap& rs : map.regions) total += rs.end - rs.begin;
    progress->Step("gaps", total);
  }
  for (RegionMap& rs : map.regions) {
    bool after_padding = true;
    std::uint64_t report = rs.begin;  // where the next report is due
    for (std::uint64_t pos = rs.begin; pos < rs.end;) {
      if (progress && pos >= report) {
        progress->SetDone(scanned + (pos - rs.begin));
        report = pos + 0x10000;
      }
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
      if (decoded && insn.padding && after_padding) {
        rs.ClaimInstruction(pos, insn.length);
        pos += insn.length;
        after_padding = true;
        continue;
      }
      const bool candidate = decoded && (after_padding || pos % 16 == 0) &&
                             !LooksLikeText(rs.From(pos).first(std::min<std::uint64_t>(64, rs.end - pos)));
      after_padding = false;
      if (candidate && walker.Try(pos, 0)) {
        found.procs.push_back({pos, 0});
        continue;  // the loop steps over what the trial claimed
      }
      ++pos;
    }
    scanned += rs.end - rs.begin;
  }
}

}  // namespace maker::discovery
