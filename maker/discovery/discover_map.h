// What the discovery passes share: one mark per byte of the listed regions
// (free, an instruction's first byte, a later byte of one, data), the
// candidates for code that the passes find, and the walker that follows
// the flow, either trusting its start or trying it (a trial leaves nothing
// behind unless every path from it ends properly).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "maker/decoder.h"
#include "maker/discovery/discover.h"
#include "maker/image.h"

namespace maker {
class Progress;
}

namespace maker::discovery {

enum Mark : std::uint8_t { kFree = 0, kStart = 1, kInside = 2, kData = 3 };

// Bounds that keep a hostile program from making discovery slow.
inline constexpr std::size_t kTrialInstructions = 4096;     // one tried start (a pointer, a gap)
inline constexpr std::size_t kMaxTableEntries = 4096;       // with a bound from a cmp
inline constexpr std::size_t kMaxUnboundedEntries = 512;    // without one
inline constexpr std::uint64_t kSegmentSize = 0x10000;
inline constexpr int kGapRounds = 4;                        // scans of the gaps
// Table entries read in all (each indirect jump may read a table, so a
// program of many jumps through one long table would cost jumps x entries).
inline constexpr std::uint64_t kTableEntriesPerByte = 1;

struct RegionMap {
  const CodeRegion* region = nullptr;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::vector<std::uint8_t> mark;
  std::vector<std::uint16_t> segment;  // segmented code: the paragraph of each claimed byte's path
  // Where starts are weighed: whether a tried candidate put its address
  // into Found::weak already (once is enough: the weighing takes each
  // start once, and a failed trial offers its callees again every round),
  // or its code lies inside a stated extent, where no candidate puts it there.
  std::vector<bool> weak;
  std::span<const std::uint8_t> From(std::uint64_t addr) const {
    return std::span(region->bytes).subspan(addr - begin);
  }
  // The bytes from addr on that are free, as many as one instruction may
  // take at most.
  std::span<const std::uint8_t> FreeWindow(std::uint64_t addr) const {
    std::uint64_t limit = addr;
    while (limit < end && limit - addr < 15 && mark[limit - begin] == kFree) ++limit;
    return From(addr).first(limit - addr);
  }
  // Marks an instruction of len bytes at addr (a path's claim, no segment).
  void ClaimInstruction(std::uint64_t addr, std::size_t len) {
    const std::size_t off = addr - begin;
    mark[off] = kStart;
    std::fill_n(mark.begin() + static_cast<std::ptrdiff_t>(off) + 1, len - 1, kInside);
  }
};

// Where a candidate leads when it proves to be code.
enum class Lead : std::uint8_t { Procedure, Code };

inline constexpr std::uint8_t kOperandRank = 1;  // the rank of an address an operand takes
inline constexpr std::uint8_t kStoredRank = 3;   // the rank of a word stored in data

struct Candidate {
  std::uint64_t addr = 0;
  std::uint64_t seg_base = 0;
  Lead lead = Lead::Procedure;
  std::uint8_t rank = 0;  // lower ranks are tried first
  // Weak evidence of a procedure (an operand's address, a word stored in
  // data, code found in a gap): where starts are weighed, it begins one
  // only where a function may begin (WeighStarts).
  bool weak = false;
  std::uint64_t where = kNowhere;  // a stored pointer's own address
  static constexpr std::uint64_t kNowhere = ~std::uint64_t{0};
};

struct Work {
  std::uint64_t addr;
  std::uint64_t seg_base;
};

// A direct jump of the code (conditional or not), for telling where one
// function ends and the next begins.
// (Kept in two lists, by whether they are conditional: a flag in each
// would add a third to their size.)
struct Branch {
  std::uint64_t source;
  std::uint64_t target;
};

// What the passes find besides the marks.
struct Found {
  std::vector<Work> procs;            // call targets and other procedure starts
  std::vector<Work> weak;             // starts that weak evidence suggests (WeighStarts decides)
  std::vector<Work> pointed;          // of them, those that an instruction's operand takes
  std::vector<Branch> branches;       // direct jumps, where starts are weighed
  std::vector<Branch> cond_branches;  // and the conditional ones
  std::vector<Work> follow;           // other branch targets, to follow as trusted code
  std::vector<Candidate> candidates;  // addresses to try as code
  std::vector<JumpTable> tables;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;  // (target, call)
  // Tables that a walker kept to its extent saw but did not read (reading
  // looks at marks outside it): their forms and bounds.
  std::vector<std::pair<JumpTable, std::int64_t>> deferred_tables;
  // Candidates left out because trying them could do nothing (a repeat
  // of a start in `weak`, an address inside an instruction or data): they
  // count as found for the rounds of the gaps pass all the same.
  std::size_t dropped = 0;
  void Append(Found&& other);
};

class CodeMap {
 public:
  explicit CodeMap(const Image& image);

  RegionMap* Find(std::uint64_t addr);
  const RegionMap* Find(std::uint64_t addr) const;
  // A little-endian value of `bytes` bytes at addr, from a listed region
  // or a data region; false when they are not all there.
  bool Read(std::uint64_t addr, unsigned bytes, std::uint64_t& value) const;
  std::uint8_t MarkAt(std::uint64_t addr) const;  // kData outside the regions
  // Where starts are weighed: whether a candidate put addr into
  // Found::weak (or can do nothing there: see RegionMap::weak); FirstWeak
  // notes that one does, true the first time.
  bool InWeak(std::uint64_t addr) const {
    const RegionMap* rs = Find(addr);
    return rs != nullptr && !rs->weak.empty() && rs->weak[addr - rs->begin];
  }
  bool FirstWeak(std::uint64_t addr) {
    RegionMap* rs = Find(addr);
    if (rs == nullptr || rs->weak.empty()) return true;
    if (rs->weak[addr - rs->begin]) return false;
    rs->weak[addr - rs->begin] = true;
    ++weak_noted;
    return true;
  }
  bool IsCodeAddress(std::uint64_t addr) const { return Find(addr) != nullptr; }
  // Whether addr is a zero byte of the padding the reader marked as data
  // (a run of zero bytes in raw code). The last bytes of an instruction
  // may be such zeros (jmp 0000:821C before the padding), so an
  // instruction may run on into it; no instruction starts there.
  bool IsZeroPadding(std::uint64_t addr) const;

  const Image& image;
  int bits;
  std::uint64_t bias = 0;  // absolute addresses held by the program less this: listing addresses
  // An ordinary program, which cannot run privileged instructions (an ELF
  // program, a Windows program); not firmware, EFI, drivers or DOS.
  bool user_mode = false;
  // Where the loader fixes up an address (a PE's base relocations): where
  // there are any, an immediate is a pointer only where one is fixed up.
  std::vector<std::uint64_t> relocated;  // sorted, unique
  // Whether an absolute value the program holds may be a pointer (before
  // the bias is taken off): without relocations, only values of 10000h and
  // more, since small numbers are more often counts and constants.
  bool MayPoint(std::uint64_t value, std::uint64_t where) const {
    return relocated.empty() ? value >= 0x10000 : std::binary_search(relocated.begin(), relocated.end(), where);
  }
  std::vector<RegionMap> regions;              // sorted by address
  std::vector<const CodeRegion*> data;         // the data regions, sorted by address
  std::vector<std::pair<std::uint64_t, std::uint64_t>> data_ranges;  // the reader's, sorted
  std::uint64_t code_bytes = 0;
  // Where a toolchain's conventions hold (ELF and PE code of 32 and 64
  // bits), procedure starts are weighed by their evidence: weak ones begin
  // a procedure only where a function may begin.
  bool weigh_starts = false;
  std::uint64_t table_entries_left = 0;  // kTableEntriesPerByte per byte of code, and 65536
  std::uint64_t weak_noted = 0;          // the addresses FirstWeak noted
  // The first bytes of the tables taken: a table without a bound ends
  // where another begins.
  std::unordered_set<std::uint64_t> table_starts;
};

// Per-path trackers, fed every instruction of a path in order.
// Registers loaded with known addresses, a table index's bound, and the
// loads that read a table, to recognise the jump through a table.
class TableTracker {
 public:
  explicit TableTracker(const CodeMap& map) : map_(map) {}
  void Reset() {
    known_ = 0;
    from_thunk_ = 0;
    load_reg_ = kNoReg;
    bound_ = -1;
    bound_regs_ = 0;
    bound_mem_ = false;
    bound_pending_ = false;
    age_ = 0;
  }
  // True when insn, an indirect jump at addr, reads a table: `table` gets
  // its form (not its cases; ReadTable reads them).
  // seg_base: 16-bit code, the linear base of the code's segment (a
  // table of near offsets, jmp [bx + table], lies in it).
  bool Step(const Insn& insn, std::uint64_t addr, JumpTable& table, std::uint64_t seg_base = 0);
  // What a register holds where a mov or lea of a constant address set
  // it shortly before (mov esi, 9025h; jmp esi): false when not known.
  bool RegisterValue(std::int8_t reg, std::uint64_t& value) const {
    if (!Known(reg)) return false;
    value = value_[reg];
    return true;
  }
  // The same for a register that a pc thunk set (mov ebx, [esp]; ret),
  // moved on by an add of a constant: an address of the code's own.
  bool ThunkValue(std::int8_t reg, std::uint64_t& value) const {
    return reg >= 0 && reg < 16 && (from_thunk_ >> reg & 1) && RegisterValue(reg, value);
  }
  // The table's last index as a cmp before the jump gives it, or -1.
  std::int64_t bound() const { return bound_; }

 private:
  const CodeMap& map_;
  bool Known(std::int8_t reg) const { return reg >= 0 && reg < 16 && (known_ >> reg & 1) && age_ - set_at_[reg] <= 32; }
  std::uint32_t known_ = 0;
  std::uint32_t from_thunk_ = 0;  // of the known registers, those a pc thunk set
  std::uint64_t value_[16] = {};
  unsigned set_at_[16] = {};
  unsigned bound_at_ = 0;
  unsigned load_at_ = 0;
  std::int8_t load_reg_ = kNoReg;
  std::uint64_t load_table_ = 0;
  std::uint64_t load_base_ = 0;
  bool load_signed_ = false;
  bool load_added_ = false;
  std::int64_t bound_ = -1;
  // The registers that hold the value a cmp bounded (the compared one and
  // its copies): a bound holds only for a table indexed by one of them.
  std::uint32_t bound_regs_ = 0;
  bool load_bounded_ = false;  // the table load's index was bounded
  // A cmp of memory bounds the registers loaded from that memory after
  // it (cmp dword ptr [rbp+1Ch], 6; ja ...; mov eax, [rbp+1Ch]), not the
  // registers that address it.
  bool bound_mem_ = false;
  bool bound_pending_ = false;  // a cmp whose conditional jump has not come yet
  std::int8_t bound_mem_base_ = kNoReg;
  std::int8_t bound_mem_index_ = kNoReg;
  std::int64_t bound_mem_disp_ = 0;
  unsigned age_ = 0;  // instructions seen
};

// Reads the cases of a table, within the bounds above: entries stop at the
// end of the table's region, at an entry that leads out of the code, into
// an instruction or into data, and (a table in a listed region) before a
// byte that is code or that a procedure starts at.
void ReadTable(CodeMap& map, std::int64_t bound, JumpTable& table);
// 64-bit code: where the address that an operand takes (lea base, [table]
// far from the jump that reads it) holds at least 4 dwords that, as signed
// offsets from it, all lead into the code (and not into an instruction,
// data or the table itself), it is a jump table of gcc's form, and its
// entries are marked data; their number, or 0 where it is none.
std::size_t ClaimOffsetTable(CodeMap& map, std::uint64_t addr);

// 16-bit code: what AX, BX, DX, DS and ES hold where movs of constants (and
// push cs / pop ds, mov ax, cs / mov ds, ax) set them, for the handlers
// that the code installs: int 21h with AH=25h (DS:DX), the mouse's event
// handlers (int 33h AX=0Ch, 14h, 18h: ES:DX), the pointing device's (int
// 15h AX=C207h: ES:BX), DPMI's real-mode vectors, exception and protected-
// mode interrupt handlers (int 31h AX=0201h, 0203h, 0205h: CX:DX, with CX
// loaded from CS), and far pointers written into the vector table.
class DosTracker {
 public:
  void Reset(std::uint64_t seg_base, bool ds_is_cs);
  // addr: where the instruction is; segment_words: the image's words that
  // hold segment values (a mov ax of one, then mov ds, ax, sets DS).
  void Step(const Insn& insn, std::span<const std::uint8_t> bytes, std::uint64_t addr, std::uint64_t seg_base,
            const std::unordered_set<std::uint64_t>& segment_words, std::vector<Candidate>& out);
  int ah() const { return ah_; }

 private:
  int ah_ = -1;
  int al_ = -1;
  long bx_ = -1;
  long dx_ = -1;
  long ax_segment_ = -1;  // AX holds this segment (a word the loader fixes up, or CS)
  bool cx_is_cs_ = false;
  bool pushed_cs_ = false;
  long ds_ = -1;  // paragraph
  long es_ = -1;  // paragraph
};

// The operands of one instruction that point into the code: the candidates
// they give (lea of code in 64-bit code, absolute immediates and lea in 16-
// and 32-bit code; in 32-bit code also a lea from a register that a pc
// thunk set, as `regs`, the path's tracker before the instruction, knows).
void NoteOperands(const CodeMap& map, const Insn& insn, std::uint64_t addr, std::uint64_t seg_base,
                  std::vector<Candidate>& out, const TableTracker* regs = nullptr);

// Follows the flow. Follow trusts its start: it claims what it decodes and
// ends a path where it meets claimed bytes. Try claims nothing unless every
// path from its start ends properly (a return, a jump, a join with code
// found before, a stop after the first instruction) without an invalid or
// implausible instruction, a branch out of the code, or a clash with other
// bytes; then it claims all of them.
class Walker {
 public:
  Walker(CodeMap& map, const Decoder& decoder, Found& found);
  void Follow(std::uint64_t addr, std::uint64_t seg_base);
  // Reads the tables of Found::deferred_tables and follows their cases.
  void ReadDeferredTables();
  bool Try(std::uint64_t addr, std::uint64_t seg_base);
  std::uint64_t budget_left() const { return budget_; }
  // Takes n instructions off the trials' budget, as trials would spend them.
  void Spend(std::uint64_t n) { budget_ -= std::min(budget_, n); }
  // How many functions have failed a trial in their own code.
  std::size_t failed_functions() const { return bad_bodies_.size(); }
  // Keeps trusted paths to [lo, hi): they read and claim no byte outside
  // it, so that walkers of disjoint extents may run at the same time. A
  // path that leaves it is handed on (Found::follow), and so is a table.
  // keep_jumps: its jumps are kept for the weighing (Found::branches), as
  // an unrestricted walker keeps them.
  void Restrict(std::uint64_t lo, std::uint64_t hi, bool keep_jumps = false) {
    lo_ = lo;
    hi_ = hi;
    keep_jumps_ = keep_jumps;
  }

 private:
  struct Claim {
    std::uint64_t addr;
    std::uint32_t length;
    std::uint8_t mark;  // kStart (an instruction) or kData (a table's bytes)
    std::uint16_t segment;
  };
  bool Walk(std::uint64_t addr, std::uint64_t seg_base, bool trial, std::size_t& left);
  bool Run(std::uint64_t addr, std::uint64_t seg_base, bool trial, std::size_t left);
  std::uint8_t MarkOf(const RegionMap& rs, std::uint64_t addr) const;
  void Set(RegionMap& rs, std::uint64_t addr, std::size_t len, std::uint8_t mark, std::uint16_t segment);
  bool CallsNoReturn(const Insn& call) const;
  void TakeTable(JumpTable table, std::int64_t bound, std::uint64_t seg_base, Found& out);

  CodeMap& map_;
  const Decoder& decoder_;
  Found& found_;
  bool trial_ = false;
  // The index of addr of region rs in the bytes of all regions, one after another.
  std::size_t OverlayIndex(const RegionMap& rs, std::uint64_t addr) const {
    return region_offset_[static_cast<std::size_t>(&rs - map_.regions.data())] + (addr - rs.begin);
  }
  void ClearOverlay();
  // Decodes the instruction at addr; a trial remembers what it decoded,
  // since the trials from nearby starts (aligned addresses in a gap) walk
  // much the same instructions again.
  bool DecodeAt(std::span<const std::uint8_t> bytes, std::uint64_t addr, std::uint64_t seg_base, Insn& insn);
  struct Decoded {
    std::uint64_t addr = ~std::uint64_t{0};
    std::uint64_t seg_base = 0;
    std::size_t window = 0;  // the bytes decoding could look at
    bool ok = false;
    Insn insn;
  };
  static constexpr std::size_t kDecodedSlots = 1 << 14;
  std::vector<Decoded> decoded_;  // direct-mapped by address, made at the first trial

  Found local_;  // what a trial found
  // A trial's marks (kUnset where the map's mark holds), in pages of
  // kOverlayPage bytes of code: overlay_page_ gives each page of the code
  // its page of overlay_pool_ while a trial marks bytes there (kNoPage
  // elsewhere), overlay_used_ the pages of the code that have one. A trial
  // marks a few pages, so the pool stays small, however big the code.
  // touched_ says which bytes to clear after a trial.
  static constexpr std::uint8_t kUnset = 0xFF;
  static constexpr unsigned kOverlayPageBits = 12;
  static constexpr std::size_t kOverlayPage = std::size_t{1} << kOverlayPageBits;
  static constexpr std::uint32_t kNoPage = ~std::uint32_t{0};
  std::vector<std::uint32_t> overlay_page_;
  std::vector<std::vector<std::uint8_t>> overlay_pool_;
  std::vector<std::size_t> overlay_used_;
  std::vector<std::size_t> touched_;
  std::vector<std::size_t> region_offset_;  // of each region's first byte in that order
  std::vector<Claim> claims_;
  std::vector<Work> pending_;
  std::vector<Work> callees_;  // a trial's calls, walked after its own paths
  bool in_callee_ = false;     // the trial walks the code of one of them
  Work stopped_at_{0, 0};      // where a trial ran out of its budget
  // Functions whose own code failed a trial (an invalid or implausible
  // instruction, a branch out of the code, a clash), not for want of budget.
  std::unordered_set<std::uint64_t> bad_bodies_;
  std::uint64_t budget_ = 0;  // instructions that all trials together may decode
  std::uint64_t lo_ = 0;
  std::uint64_t hi_ = ~std::uint64_t{0};
  bool keep_jumps_ = false;
};

// Padding that compilers put between code: nops of any length, int3, and
// the instructions of no effect that 32-bit assemblers use to fill
// (lea esi, [esi+0], lea edi, [edi+eiz*1+0], mov edi, edi).
bool IsPadding(const Insn& insn, int bits);

// The procedure starts that weak evidence suggests (Found::weak, and the
// targets of direct jumps) that begin a procedure: each must stand where a
// function may begin (behind the end of other code's flow and its padding,
// behind data, or at a region's start) and no jump or table case of the
// code around it may cross it. Returns them, sorted. It consumes the weak
// starts, the pointed ones and the jumps of `found` (left empty).
// extents: the stated extents (sorted), inside which no weak start begins
// a procedure.
std::vector<Work> WeighStarts(const CodeMap& map, const Decoder& decoder, Found& found,
                              const std::vector<std::uint64_t>& strong, const std::vector<JumpTable>& tables,
                              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& extents);

// Whether addr lies inside one of the sorted extents, after its first byte.
bool InsideExtent(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& extents, std::uint64_t addr);

// The passes.
std::vector<ProcStart> KnownStarts(const Image& image);
// Decodes each stated extent linearly from every start in it, in parallel.
// matched (here and below): the extents are those of functions that
// signatures matched, not stated ones; their direct jumps are kept for the
// weighing, as the walks from their starts would keep them, and (here)
// their tables are read once every one of their starts is known.
void DecodeExtents(CodeMap& map, const Decoder& decoder, const std::vector<ProcStart>& starts, Found& found,
                   unsigned threads, bool matched = false);
// Flow code: follows the flow from each start of a stated extent, in
// parallel, each walker kept to its extent.
void FollowExtents(CodeMap& map, const Decoder& decoder, const std::vector<ProcStart>& starts, Found& found,
                   unsigned threads, bool matched = false);
void StoredPointers(const CodeMap& map, std::vector<Candidate>& out);
void CodeHints(const CodeMap& map, std::vector<Candidate>& out);
void FindGapCode(CodeMap& map, const Decoder& decoder, Walker& walker, Found& found, Progress* progress = nullptr);
// A toolchain's code (where starts are weighed): a gap between code whose
// bytes decode cleanly all the way to the code after it is code, as a
// sweep would list it; text, a fixed-up word inside an instruction, an
// invalid or implausible instruction or a branch into an instruction or
// into data keep it data.
void SweepGaps(CodeMap& map, const Decoder& decoder, Found& found);
// Whether addr lies inside an instruction of the code that the linear
// decoding of its gap gives, where the gap begins (within 64 bytes) right
// behind a return or jump, or inside the instruction that padding aligns
// to a 16-byte boundary a few bytes before it: code after a function's end
// or after padding, which outweighs a word of data that points into it.
bool InsideCodeAfterEnd(const CodeMap& map, const Decoder& decoder, std::uint64_t addr);

}  // namespace maker::discovery
