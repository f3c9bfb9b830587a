// What the listing says about the addresses an instruction holds: the
// string an operand points at, the name of a data address, the procedure a
// code pointer leads to, and the import a register was loaded from. Built
// once per listing and then only read, by every thread that writes lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "maker/decoder.h"
#include "maker/image.h"

namespace maker {

// A string shown in a comment holds at most this many characters of its
// escaped text; a longer one is cut and followed by "...".
constexpr std::size_t kShownChars = 48;
// The end of a string is looked for in at most this many bytes (or 16-bit
// units): a run of text that long is a string even without its end seen.
// It bounds the work per operand, whatever the program holds.
constexpr std::size_t kStringScan = 64;

// A byte of text: printable ASCII, tab, CR or LF.
inline bool IsTextByte(std::uint8_t c) { return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r'; }

// Appends the string that starts at the first of bytes, quoted and escaped
// ("text", or L"text" for UTF-16), when the bytes read as one: at least two
// characters of text (printable ASCII, tab, CR, LF, UTF-8 sequences; in
// UTF-16 printable ASCII, tab, CR, LF and Latin-1 letters) ended
// by a zero byte (a zero unit for UTF-16; in DOS code also by '$'), or
// kStringScan characters of text. False, appending nothing, otherwise.
bool AppendString(std::span<const std::uint8_t> bytes, bool dollar_ends, std::string& out);

// An address an instruction refers to, in the listing's addresses.
struct OperandRef {
  bool valid = false;
  bool taken = false;      // the address itself is the value (lea, an immediate)
  bool located = true;     // `at` is known (a relocation may name a symbol outside the listing)
  std::uint64_t at = 0;    // where it leads, as the listing numbers addresses
  std::uint64_t raw = 0;   // as the instruction holds it (the key of a pointer slot)
  // The symbol a relocation of the field names, with its offset
  // ("counter", ".LC0", "table+8h"); empty without one. `section`: the
  // symbol is a section, and a name of the address itself says more.
  std::string symbol;
  bool section = false;
};

class Annotator {
 public:
  // image.regions must be sorted by address (the writer sorts them); spans
  // are the listing's, sorted. All of them outlive the annotator.
  Annotator(const Image& image, const std::vector<Span>& spans, const Decoder& decoder, unsigned threads);
  Annotator(const Annotator&) = delete;
  Annotator& operator=(const Annotator&) = delete;

  // The memory operand's address and the immediate's, where they are
  // addresses: a field that a relocation fixes up names the relocation's
  // symbol; without relocations a memory operand's displacement is one (a
  // 16-bit offset one in the 64 KiB segment that holds the instruction),
  // and so is the immediate that a mov or push loads, where it is large
  // enough to be one (10000h) or, in 16-bit code, where the code goes on
  // to use the register it is loaded into as an address.
  OperandRef MemoryRef(const Insn& insn, std::uint64_t addr) const;
  OperandRef ImmediateRef(const Insn& insn, std::uint64_t addr) const;

  // Appends to comment what ref leads to: the import of a pointer slot, the
  // name of the address, proc_name (the procedure starting there, or null)
  // when no name is, and the string there. Pieces are separated by ", ". The text is ASCII but
  // not yet cleaned of the listing's markers.
  void Describe(const OperandRef& ref, const std::string* proc_name, std::string& comment) const;

  // The bytes loaded at a listing address, listed or not, up to the end of
  // their region; empty when nothing is loaded there.
  std::span<const std::uint8_t> BytesAt(std::uint64_t addr) const;

  // The targets of the direct jumps of the code spans inside [first, end),
  // sorted: the places inside a procedure that other paths join. first
  // must be where an instruction starts, or outside code spans.
  std::vector<std::uint64_t> JumpTargets(std::uint64_t first, std::uint64_t end) const;
  // Whether an operand of the code takes an address in [first, end) as a
  // pointer. The first question decodes all the code once more (on up to
  // `threads` threads); a listing that never asks costs nothing.
  bool IsTaken(std::uint64_t first, std::uint64_t end) const;

  // The registers a called function may change, by the program's calling
  // convention.
  std::uint32_t CallClobbers() const { return call_clobbers_; }

  // Whether addr may be a pointer slot of the image (a cheap test before
  // the look-up: the slots lie in one range).
  bool MayBeSlot(std::uint64_t addr) const { return addr >= slot_lo_ && addr <= slot_hi_; }

  const Image& image() const { return image_; }
  const Decoder& decoder() const { return decoder_; }

  // The names of the image that fall inside listed regions, by address:
  // where label lines may go.
  struct Label {
    std::uint64_t addr;
    const std::string* name;
  };
  const std::vector<Label>& labels() const { return labels_; }

 private:
  void CollectTaken() const;
  void DescribeAddress(const OperandRef& ref, const std::string* proc_name, std::string& comment) const;
  void CollectAddressLoads() const;
  // The relocation of the instruction field at `field`, into r; false without one.
  bool Relocated(const Insn& insn, std::uint64_t addr, std::uint64_t field, bool memory, OperandRef& r) const;

  const Image& image_;
  const std::vector<Span>& spans_;
  const Decoder& decoder_;
  unsigned threads_;
  std::vector<const CodeRegion*> loaded_;  // listed and data regions, by address
  std::vector<Label> labels_;
  mutable std::once_flag taken_once_;
  mutable std::vector<std::uint64_t> taken_;  // sorted, unique; filled by the first IsTaken
  // 16-bit code: the addresses of the `mov reg, imm16` whose register the
  // code then uses as an address. Sorted; filled by the first question.
  mutable std::once_flag loads_once_;
  mutable std::vector<std::uint64_t> address_loads_;
  // One bit per hash of an address that the image names (empty: no
  // names): most addresses an operand holds have none, and a clear bit
  // says so without the look-up.
  std::vector<std::uint64_t> named_;
  static std::size_t NamedBit(std::uint64_t addr) { return static_cast<std::size_t>((addr * 0x9E3779B97F4A7C15ull) >> 44); }
  bool MayBeNamed(std::uint64_t addr) const {
    if (named_.empty()) return false;
    const std::size_t b = NamedBit(addr);
    return (named_[b / 64] >> (b % 64)) & 1;
  }
  std::uint64_t slot_lo_ = ~0ULL;  // the lowest and highest pointer slot
  std::uint64_t slot_hi_ = 0;
  std::uint32_t call_clobbers_ = 0;
  bool dos_ = false;         // 16-bit code: '$' ends a string too
  bool absolute16_ = false;  // 16-bit absolute addresses are offsets in the code's segment
};

// Which register holds a value loaded from an import's pointer slot, along
// one path through a block of code: set by `mov reg, [slot]`, cleared when
// the register is written otherwise, by a call that may change it, and at
// every place another path may join (Reset; jump targets, which take
// decoding to know, the caller checks between the load and its use).
class RegisterImports {
 public:
  void Reset() {
    held_ = 0;
    names_.fill(nullptr);
  }
  bool Any() const { return held_ != 0; }

  struct Through {
    const std::string* name = nullptr;  // the import, or null
    std::uint64_t loaded_at = 0;        // the address of its load
  };
  // Steps over the instruction at pos (bytes: its bytes). Returns the
  // import that an indirect call or jump through a register leads to.
  Through Step(const Annotator& notes, std::uint64_t pos, const Insn& insn, std::span<const std::uint8_t> bytes);

 private:
  std::uint32_t held_ = 0;
  std::array<const std::string*, 16> names_{};
  std::array<std::uint64_t, 16> loaded_at_{};
};

}  // namespace maker
