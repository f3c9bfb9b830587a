// What makelist knows of a program once its file has been read: the code
// regions with their addresses, the known procedure starts, the names of
// pointer slots, and how the code is to be found. Every program-file
// reader fills one of these; the listing writer reads nothing else.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace maker {

// A program file that cannot be read as the format it claims: the message
// names the problem ("section headers past the end of the file").
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A number in upper-case hexadecimal digits, no prefix, no suffix: "7C00"
// (for messages and notes, which add the "h").
inline std::string HexText(std::uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(value));
  return buf;
}

// The bytes of a region, which never change once read: a copy held in
// memory, or a view of the program's file mapped into memory, where only
// the pages that are read take room. Copies of a RegionBytes share the
// bytes, which live as long as one of them does.
class RegionBytes {
 public:
  using value_type = std::uint8_t;
  using iterator = const std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  RegionBytes() = default;
  // (Not explicit: a vector of bytes read is a region's bytes.)
  RegionBytes(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) return;
    auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    data_ = held->data();
    size_ = held->size();
    owner_ = std::move(held);
  }
  RegionBytes(std::initializer_list<std::uint8_t> bytes) : RegionBytes(std::vector<std::uint8_t>(bytes)) {}
  template <std::input_iterator It>
  RegionBytes(It first, It last) : RegionBytes(std::vector<std::uint8_t>(first, last)) {}
  // `view`, held in memory by `owner` (a mapped file) for as long as this lives.
  RegionBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> view)
      : owner_(std::move(owner)), data_(view.data()), size_(view.size()) {}

  template <std::input_iterator It>
  void assign(It first, It last) {
    *this = RegionBytes(std::vector<std::uint8_t>(first, last));
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  friend bool operator==(const RegionBytes& a, const RegionBytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Bytes that are listed, at their load address.
struct CodeRegion {
  std::string name;        // ".text", "load module", "code"
  std::uint64_t addr = 0;  // linear address of the first byte
  RegionBytes bytes;       // the region's bytes as loaded (a copy, or a view of the mapped file)
};

// The region of `regions` (sorted by address, not overlapping) that holds
// addr, or null: one binary search.
inline const CodeRegion* RegionOf(const std::vector<CodeRegion>& regions, std::uint64_t addr) {
  auto it = std::upper_bound(regions.begin(), regions.end(), addr,
                             [](std::uint64_t a, const CodeRegion& r) { return a < r.addr; });
  if (it == regions.begin()) return nullptr;
  --it;
  return addr - it->addr < it->bytes.size() ? &*it : nullptr;
}

// A known procedure start. An empty name gives sub_XXXXXX in the listing.
struct ProcStart {
  std::uint64_t addr = 0;
  std::uint64_t size = 0;  // 0 when unknown
  std::string name;
  std::uint32_t segment = 0;  // 16-bit segmented code: the code segment (paragraph)
  bool from_signature = false;  // the name is a library function's that a signature matched
};

enum class Discovery : std::uint8_t {
  Sweep,  // decode every byte of a region in turn, from each known start
  Flow,   // follow the flow from the known starts; bytes no path reaches are data
};

struct Image {
  std::string format;   // "ELF64", "PE32+", "MZ", "COM", "raw"
  std::string machine;  // "x86-64", "i386", "8086"
  int bits = 64;        // 16, 32 or 64
  std::optional<std::uint64_t> entry;
  std::uint32_t entry_segment = 0;  // 16-bit segmented code: CS of the entry
  std::vector<CodeRegion> regions;  // any order; they must not overlap
  std::vector<ProcStart> procs;     // any order; duplicates allowed
  // Address of a pointer slot (GOT entry, import address table entry) and
  // the name of what it points to, for the comment of a call through it.
  std::unordered_map<std::uint64_t, std::string> slots;
  Discovery discovery = Discovery::Sweep;
  // 16-bit segmented code (MZ): near branches stay in their segment, and
  // the segment of each path is carried along while following the flow.
  bool segmented = false;
  // Linear addresses of the words of the image that hold segment values
  // (the MZ relocation table): a far pointer's segment half.
  std::unordered_set<std::uint64_t> segment_words;
  // Extra lines for the header comment (without the leading "; ").
  std::vector<std::string> notes;
  // Relocations of the 32-bit displacements of branches in an object file
  // that is not linked yet, keyed by the displacement's address: the
  // target the linker will give it, or the external name it will resolve.
  struct BranchReloc {
    bool external = false;
    std::uint64_t target = 0;
    std::string name;
  };
  std::unordered_map<std::uint64_t, BranchReloc> branch_relocs;
  // Relocations of the address fields of instructions (an immediate, a
  // displacement), keyed by the field's address: the symbol the linker
  // will put there, which the field alone does not tell (an object file
  // holds 0 or an offset in it).
  struct OperandReloc {
    std::string name;          // the symbol's name, or the section's for a section symbol
    bool section = false;      // the symbol is a section: the name of its address says more
    bool pc_relative = false;  // the field holds the distance from the field to the symbol
    bool located = false;      // the symbol has a listing address: `base`
    std::uint64_t base = 0;
    std::int64_t addend = 0;   // the relocation's addend (or, without one, the field's value)
    // The offset from the symbol that the field at `field` refers to, in
    // an instruction that ends at `end`: a pc-relative field counts from
    // there when it is a rip-relative operand (`rip`); a distance taken
    // otherwise (from a base the code computes) has none (nullopt).
    std::optional<std::int64_t> Offset(std::uint64_t field, std::uint64_t end, bool rip) const {
      if (!pc_relative) return addend;
      if (!rip) return std::nullopt;
      return addend + static_cast<std::int64_t>(end - field);
    }
  };
  std::unordered_map<std::uint64_t, OperandReloc> operand_relocs;
  // Every absolute address field of the code has a relocation (an object
  // file, a position-independent program): an immediate or an absolute
  // displacement without one holds a number, not an address.
  bool fields_relocated = false;
  // Flow discovery: addresses that pointers of the image lead to (a PE's
  // base relocations into an executable section), followed after every
  // known start so that they never override one. A pointer held outside
  // the code (a table of functions) leads to a procedure; one in code
  // bytes that no instruction holds (a jump table) only to code; one
  // inside an instruction is not followed.
  struct CodeHint {
    std::uint64_t addr = 0;   // where the pointer leads
    std::uint64_t where = 0;  // where the pointer itself is
  };
  std::vector<CodeHint> code_hints;
  // Loaded bytes that are not listed (data sections such as .rodata,
  // .data, a PE's read-only data): what an operand or a table points at
  // is read from here (strings, jump tables, stored code pointers).
  std::vector<CodeRegion> data_regions;
  // Names of addresses that start no procedure: data symbols (for the
  // comment of an operand that points there) and labels inside code (a
  // "; NAME:" line in front of the instruction).
  std::unordered_map<std::uint64_t, std::string> names;
  // Byte ranges of the listed regions that are data whatever decodes
  // there (a boot sector's signature, a run of zero padding): [first, second).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> data_ranges;
  // Labels in code (held in `names` too) that may start a procedure: a
  // top-level label of an assembled program. Each is tried as code, and
  // names the procedure where it decodes as one; a label on data in the
  // code (a message) stays a label.
  std::vector<std::uint64_t> label_starts;
  // Where a library function's signature matches (filled from the
  // signature files before the code is found): procedure starts, followed
  // after the stated ones, since a match over a whole function is good
  // evidence that one starts there.
  std::vector<std::uint64_t> signature_starts;
  // For each of them, the length of the function matched there (empty, or
  // as long as signature_starts): an extent as sure as a stated one.
  std::vector<std::uint64_t> signature_lengths;
  // The names that signatures give to those of the starts that are the
  // language runtime's unwinding routines (which only landing pads call),
  // sorted by address: discovery tells landing pads by what they call.
  std::vector<std::pair<std::uint64_t, std::string>> signature_names;
  // What a listing address (the key of regions, data_regions, procs and
  // names) adds up to in the program's own absolute addresses: a PE's image
  // base, since its listing shows RVAs while an absolute operand, a stored
  // pointer or a 32-bit import slot holds image base + RVA. 0 elsewhere.
  std::uint64_t image_base = 0;
};

// A run of bytes of one region that the listing shows one way.
enum class SpanKind : std::uint8_t {
  Code,  // instructions, decoded from the span's start on
  Data,  // db lines (a byte 90h on a line of its own as "db 90")
  Table, // the entries of a jump table, one line each
};

struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // one past the last byte
  SpanKind kind = SpanKind::Code;
  std::uint64_t seg_base = 0;  // 16-bit code: linear base of its segment
};

}  // namespace maker
