// Naming the procedures of a program from signature files: a procedure
// whose bytes match a library function's over its whole length gets the
// function's name, when nothing else matches there, the names that the
// function's references give decide between the candidates, or its place
// among the named functions of its archive member does.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "maker/image.h"
#include "maker/signatures/signatures.h"

namespace maker::signatures {

// A signature file as read, and how the listing's header names it.
struct SignatureSource {
  std::string label;  // the file's name without its directory
  LoadedFile file;
};

// Reads a signature file; throws SignatureError "PATH: reason".
SignatureSource LoadSignatureFile(const std::string& path);

// The kind of object a signature file's signatures were made from and
// the machine they are for, read from its first bytes; false when they do
// not say (the file is then read whole, which tells why).
bool PeekKind(const std::string& path, ObjectKind& kind, std::uint16_t& machine);

// The signature files installed with the program: the *.sig files of
// share/makelist beside the directory of the executable (bin/), sorted.
std::vector<std::string> InstalledSignatureFiles();

// Signatures of this many plain (unmasked) bytes or more are evidence
// enough that a function starts where they match at an aligned address.
inline constexpr std::size_t kStartEvidence = 16;
// Fewer plain bytes than this name a procedure only where two references
// confirm the name: one is not enough, since many short stubs (push rax;
// call abort, the parts a compiler splits off its functions) share a
// library function's bytes and its one callee. (Its place in the layout
// of its archive member can name it too.)
inline constexpr std::size_t kNameEvidence = 8;

// Whether a file's signatures are for programs such as this image.
bool Applies(const LoadedFile& file, const Image& image);

class Matcher {
 public:
  explicit Matcher(std::vector<SignatureSource> sources);

  const std::vector<SignatureSource>& sources() const { return sources_; }

  // Notes the functions of the sources (source index, function index)
  // that bear a name `pred` holds for, at most `most` of them: looked for
  // once, where the files are read, for what must be known of a few
  // library functions before the procedures are named.
  void NoteNamed(bool (*pred)(std::string_view), std::size_t most);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& noted() const { return noted_; }

  // Where signatures match well enough to start a function: addresses of
  // the listed regions on 16-byte bounds, and right after such a match,
  // outside the extents the program states.
  // threads: how many may match at once. `stopped` is set when the work
  // bound ended the matching. `lengths`, when given, gets for each start
  // the length of the longest function matched there (whose bytes all
  // matched): the extent of the function that starts there.
  std::vector<std::uint64_t> FindStarts(const Image& image, unsigned threads = 1, bool* stopped = nullptr,
                                        std::vector<std::uint64_t>* lengths = nullptr) const;

  struct Naming {
    std::uint64_t addr = 0;
    std::string name;
    std::size_t source = 0;  // index into sources()
  };
  // Names for the procedures (sorted by address) that have none, sorted
  // by address. `stopped` is set when the work bound ended the matching.
  std::vector<Naming> Name(const Image& image, const std::vector<ProcStart>& procs, bool* stopped = nullptr,
                           unsigned threads = 1) const;

 private:
  struct Entry {
    std::uint32_t source;
    std::uint32_t function;
  };
  // Distinct bytes and mask, and the functions that have them.
  struct Pattern {
    std::uint32_t source = 0;    // of its first function
    std::uint32_t function = 0;
    std::uint32_t length = 0;
    std::size_t plain = 0;
    std::uint32_t first_entry = 0;  // its functions: Index::entries from here
    std::uint32_t entry_count = 0;
    // The first 16 bytes as two words, and which of their bits count, for
    // a quick test before the byte-by-byte one.
    std::uint64_t head[2] = {};
    std::uint64_t care[2] = {};
  };
  // Which bytes of a pattern its key is made of: the first run of plain
  // bytes among its first 16, up to 16 of them.
  struct Shape {
    std::uint8_t skip = 0;  // masked bytes before the run
    std::uint8_t len = 0;
    std::uint64_t first[4] = {};  // which first bytes of the run occur
    std::vector<std::uint64_t> pairs;  // which first two bytes occur (runs of 2 or more)
  };
  struct Index {
    std::vector<Entry> entries;  // of the patterns, each pattern's together
    std::span<const Entry> EntriesOf(std::uint32_t p) const {
      return {entries.data() + patterns[p].first_entry, patterns[p].entry_count};
    }
    std::vector<Pattern> patterns;
    std::vector<Shape> shapes;
    // The patterns by the hash of their shape's run, sorted, and where
    // those of each value of the hash's top `bits` bits begin.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> buckets;
    std::vector<std::uint32_t> directory;
    unsigned bits = 1;
    // For the first 64 shapes: by the first two bytes of the code, the
    // shapes of a run at the first byte whose patterns begin with those two
    // (bit n: shape n), so that the others need no test; and the shapes
    // that such a table cannot rule out (their runs start later or are
    // shorter than two bytes).
    std::vector<std::uint64_t> by_pair;
    std::uint64_t unfiltered = 0;
    // The same by a hash of the first three bytes, for the shapes of a run
    // of three or more at the first byte (bit n set in `by_three`).
    std::vector<std::uint64_t> by_triple;
    std::uint64_t by_three = 0;
  };
  const Index* IndexFor(const Image& image) const;
  // The patterns that match at bytes (their whole length within it),
  // counting the bytes compared against budget.
  void MatchAt(const Index& index, const std::uint8_t* bytes, std::size_t avail, std::vector<std::uint32_t>& out,
               std::uint64_t& budget) const;

  std::vector<SignatureSource> sources_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> noted_;
  std::unordered_map<std::uint32_t, Index> indexes_;  // by object kind and machine
};

}  // namespace maker::signatures
