// Finding the code of a program: what the listing writer is given to write.
// One way for every format, in passes (each in a file of its own):
//   starts    the known procedure starts; the extents that the program
//             itself states (ELF symbols and call frames) decoded linearly;
//   flow      following the flow from each start (discover_flow is flow.cpp);
//   pointers  addresses that operands and data hold, tried as code;
//   tables    jump tables read by indirect jumps;
//   gaps      what is left: padding, code that reads as code, and data.
// The passes repeat until nothing new is found.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "maker/decoder.h"
#include "maker/image.h"

namespace maker {

// A table of jump targets that an indirect jump reads.
struct JumpTable {
  std::uint64_t jump = 0;        // the address of the indirect jump
  std::uint64_t addr = 0;        // the table's first byte
  std::uint8_t entry_bytes = 4;  // 2 (16-bit near offsets), 4 or 8
  bool relative = false;         // entries are offsets from `base` (signed when `signed_entries`)
  bool signed_entries = false;
  std::uint64_t base = 0;        // what relative entries are added to
  std::uint64_t bias = 0;        // absolute entries: subtracted to give the image's addresses
  bool listed = false;           // the table lies in a listed region (its bytes are data lines)
  std::vector<std::uint64_t> cases;  // one target per entry, in table order
};

struct DiscoveryResult {
  // Sorted, disjoint spans covering every byte of every region. Code spans
  // hold whole instructions; every procedure start and every case target
  // begins a span.
  std::vector<Span> spans;
  // Every procedure start, sorted by address, unique: the image's known
  // starts (with their names) first, then what was found.
  std::vector<ProcStart> procs;
  std::vector<JumpTable> tables;  // sorted by their jump's address
  // Every direct call of the code: (target, address of the call), sorted.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  // Where instructions start: one byte per byte of each region, in the
  // order of `region_starts`, nonzero at an instruction's first byte.
  std::vector<std::uint64_t> region_starts;
  std::vector<std::vector<std::uint8_t>> marks;
  bool StartsInstruction(std::uint64_t addr) const;
};

// In an object file a branch's displacement waits for the linker: insn
// takes the target its relocation gives. Returns the name of the external
// symbol it names instead (the branch then has no target here), else null.
inline const std::string* ApplyBranchReloc(const Image& image, std::uint64_t pos, Insn& insn) {
  if (image.branch_relocs.empty() || insn.length < 5) return nullptr;
  if (insn.flow != Flow::Call && insn.flow != Flow::Jump && insn.flow != Flow::CondJump) return nullptr;
  const auto it = image.branch_relocs.find(pos + insn.length - 4);
  if (it == image.branch_relocs.end()) return nullptr;
  if (it->second.external) return &it->second.name;
  insn.target = it->second.target;
  return nullptr;
}

// Whether a name is one of the language runtime's routines that landing
// pads call (_Unwind_Resume, __cxa_begin_catch, std::terminate, ...), by
// which discovery tells a landing pad behind a function's end.
bool NamesUnwindingRoutine(std::string_view name);

class Progress;

// threads: work in parallel where it is safe (0: one per core). progress,
// unless null, hears which pass runs and how far it has got.
DiscoveryResult Discover(const Image& image, const Decoder& decoder, unsigned threads = 1,
                         Progress* progress = nullptr);

}  // namespace maker
