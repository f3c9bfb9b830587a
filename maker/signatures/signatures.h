// Signatures of library functions: for each function of a static library,
// its bytes with those a relocation fixes masked out, and the names its
// relocations refer to. Made from ELF or COFF objects and archives, kept in
// a signature file, and matched against the procedures of a stripped
// program to name them.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace maker::signatures {

// A signature file that cannot be read, or a library that cannot be made
// into one: the message says why ("truncated", "not an ELF object").
class SignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a reference's field gives the address it refers to.
enum class RefKind : std::uint8_t {
  Relative32 = 1,  // 32-bit field: target = field address + value - addend
  Absolute32 = 2,  // 32-bit field: target = value - addend
  Absolute64 = 3,  // 64-bit field: target = value - addend
};

// A relocation of the function that names code: where its field stands and
// which name the linker put there.
struct Reference {
  std::uint32_t offset = 0;  // of the field, from the function's first byte
  RefKind kind = RefKind::Relative32;
  std::int64_t addend = 0;
  std::uint32_t name = 0;  // index into SignatureFile::names
};

// Where a function stood in the object it came from: its unit (the
// object's code that a static linker places together, in order), which of
// the unit's sections holds it, its run (the sections a linker keeps
// together: a section of a COMDAT group, which it leaves out where another
// object gave the group, is a run of its own, and the other sections
// between two such make one), and its offset from the unit's start as the
// linker lays the unit's sections out one after another, each at its
// alignment.
struct Placement {
  std::uint32_t unit = 0;     // index into SignatureFile::units
  std::uint32_t section = 0;  // of the unit, counted from 0 in its order
  std::uint32_t run = 0;      // of the unit, counted from 0 in its order
  std::uint32_t offset = 0;

  bool operator==(const Placement&) const = default;
};

// An archive member's code sections of one kind (those a linker puts
// together: .text and .text.*; the .text.unlikely ones; ...).
struct Unit {
  std::uint32_t name = 0;  // index into SignatureFile::names: "libc.a(memcpy.o)"
  // Whether the offsets across its sections hold wherever the unit
  // starts (the first section's alignment is its largest), and not only
  // within one section.
  bool across = false;
  struct Section {
    std::uint32_t size = 0;
    std::uint8_t align = 0;  // log2 of its alignment
    bool comdat = false;     // of a COMDAT group: a linker may leave it out
  };
  std::vector<Section> sections;  // in order
  // Its functions in order of their offsets (function = index into
  // SignatureFile::functions; offset from the unit's start).
  std::vector<Placement> functions;  // unit: the function's index
};

struct Function {
  // The function's bytes, one per byte of its length; a masked byte (one a
  // relocation fixes) is 0 here and 1 in `mask`.
  std::vector<std::uint8_t> bytes;
  std::vector<bool> mask;
  // Its names, indexes into SignatureFile::names: the name shown first,
  // then the other names the library gives the same bytes (aliases).
  std::vector<std::uint32_t> names;
  std::vector<Reference> refs;  // sorted by offset
  // Where it stood, for each unit that holds it (a function kept once for
  // several objects stood in each), up to kMaxPlacements.
  std::vector<Placement> placements;
  bool more_placements = false;  // it stood in more units than these
};

inline constexpr std::size_t kMaxPlacements = 8;

// Machines a file may hold signatures for (the ELF machine numbers).
inline constexpr std::uint16_t kMachineX86_64 = 62;
inline constexpr std::uint16_t kMachineI386 = 3;
std::string_view MachineName(std::uint16_t machine);  // "x86-64", "i386", ""

// The kind of object the signatures were made from, which is the kind of
// program they name functions of.
enum class ObjectKind : std::uint8_t { Elf = 1, Coff = 2 };

struct SignatureFile {
  std::uint16_t machine = kMachineX86_64;
  ObjectKind kind = ObjectKind::Elf;
  std::vector<std::string> names;
  std::vector<Unit> units;
  std::vector<Function> functions;
};

// Bounds of what a file may hold, so that a hostile file costs no more than
// its size: functions of at most kMaxLength bytes, names of kMaxName.
inline constexpr std::uint32_t kMaxLength = 1u << 20;
inline constexpr std::uint32_t kMaxName = 4096;

// The checksum a file ends with (of all its bytes before it).
std::uint32_t Checksum(std::span<const std::uint8_t> data);

// The file's bytes (the format is described in the manual page).
std::string Serialize(const SignatureFile& file);
// Reads a file's bytes; throws SignatureError with the reason.
SignatureFile Parse(std::span<const std::uint8_t> data);

// A signature file as matched: its bytes, read once and checked whole,
// and views of them; a function or a unit is decoded only when asked for.
class LoadedFile {
 public:
  // Checks the bytes as Parse does; throws SignatureError with the reason.
  explicit LoadedFile(std::vector<std::uint8_t> bytes);

  std::uint16_t machine = kMachineX86_64;
  ObjectKind kind = ObjectKind::Elf;

  std::size_t name_count() const { return names_.size(); }
  std::string_view name(std::uint32_t k) const { return names_[k]; }
  std::size_t function_count() const { return functions_.size(); }
  std::size_t unit_count() const { return units_.size(); }

  // What matching needs of a function without decoding it.
  struct Head {
    std::uint32_t runs = 0;     // where its masked runs start in the file
    std::uint32_t plain = 0;    // where its unmasked bytes start
    std::uint32_t record = 0;   // where what follows them starts
    std::uint32_t length = 0;
    std::uint32_t run_count = 0;
    std::uint32_t plain_count = 0;
    // Its first 16 bytes as two words, and which of their bits count.
    std::uint64_t head[2] = {};
    std::uint64_t care[2] = {};
  };
  const Head& head(std::uint32_t k) const { return functions_[k]; }
  // Whether functions a and b have the same bytes and mask.
  bool SameBytes(std::uint32_t a, std::uint32_t b) const;
  // How many bytes of code (avail of them there) match function k from
  // its first, up to its length (all of them: a match); each byte compared
  // counts one against budget, and the comparing stops where it is spent.
  std::size_t MatchLength(std::uint32_t k, const std::uint8_t* code, std::size_t avail, std::uint64_t& budget) const;
  // with_bytes: its bytes and mask too, else only what follows them (its
  // length is its head's).
  Function Decode(std::uint32_t k, bool with_bytes = true) const;
  // Whether one of function k's names satisfies pred (nothing decoded).
  bool AnyName(std::uint32_t k, bool (*pred)(std::string_view)) const;
  Unit DecodeUnit(std::uint32_t k) const;
  // The whole file, decoded.
  SignatureFile ToFile() const;

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::string_view> names_;
  std::vector<std::uint32_t> units_;  // where each unit's record starts
  std::vector<Head> functions_;
};

// Reads ELF or COFF relocatable objects and ar archives of them (and GNU
// ld scripts that name such files) and makes the signatures of their
// functions; all of one kind and one machine. Throws SignatureError "PATH: reason". `notes` gets a line for
// each file that gave nothing.
SignatureFile MakeSignatures(const std::vector<std::string>& paths, std::vector<std::string>& notes);

}  // namespace maker::signatures
