// Writes the listing of an Image: the header comment, each code region in
// address order behind a comment line, the procedure lines ("; NAME ;PROC{")
// with the callers' XREF comments before each procedure, one line per instruction or data
// item in the fixed columns of the listing format, CR LF line ends.
//
// Six hexadecimal digits address 16 MiB. Code above that is shown relative
// to a base (said in the header), and a program whose code spans more is
// listed a part at a time: a range (--start, --end) of at most 16 MiB, or
// one of the program's windows, consecutive parts of at most 16 MiB each.
// Whatever is listed, the code is found in the whole program, so every
// part shows the lines, names and cross references of the whole listing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maker/image.h"

namespace maker {

class Progress;

// What six hexadecimal digits address: the most code one listing holds.
inline constexpr std::uint64_t kListingRoom = 0x1000000;

namespace signatures {
class Matcher;
}

struct ListingOptions {
  bool wide = false;                   // mnemonic at column 36, operand at 43
  bool ctrlz = false;                  // end the listing with a byte 1Ah
  std::optional<std::uint64_t> start;  // list only addresses >= start
  std::optional<std::uint64_t> end;    // ... and < end
  // The base the addresses are shown relative to; without it one is
  // chosen: 0 where the addresses fit, else a round one below the code.
  std::optional<std::uint64_t> rebase;
  std::string program_name;            // for the header
  unsigned threads = 0;                // 0: one per core
  Progress* progress = nullptr;        // where the work reports how far it has got
  // Names procedures without one from library signatures (null: none).
  const signatures::Matcher* signatures = nullptr;
};

// Receives the listing in pieces, in order.
using ListingSink = std::function<void(std::string_view)>;

// What the listing holds, for the caller's report.
struct ListingSummary {
  std::uint64_t lines = 0;
  std::uint64_t instructions = 0;
  std::uint64_t procedures = 0;
  std::uint64_t calls = 0;
  std::uint64_t display_base = 0;
};

// A part of the program's code that one listing shows: the code in
// [first, end), at addresses relative to base (end - base <= 16 MiB).
struct ListingWindow {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::uint64_t base = 0;
};

// The code of a program found once, listed as often as asked: the whole
// program or a range (Write), or window by window (WriteWindow).
class Lister {
 public:
  // Checks the image and the range before anything else is done; with
  // `windowed` false the range (the whole program without one) must fit
  // six digits. Then finds the code of the whole program. Throws
  // FormatError.
  Lister(Image image, const ListingOptions& options, bool windowed);
  ~Lister();
  Lister(const Lister&) = delete;
  Lister& operator=(const Lister&) = delete;

  // The listing of the options' range, or of the whole program.
  ListingSummary Write(const ListingSink& sink) const;

  // The program's code cut into consecutive windows of at most 16 MiB, in
  // address order: each begins at code, ends at a procedure start where
  // one is near enough, and has a base rounded to 64 KiB (0 where the
  // addresses fit as they are). A program whose code fits six digits has
  // one window, listed as the whole program is.
  const std::vector<ListingWindow>& Windows() const;
  // The listing of window `index` (0-based), its header saying which part
  // of the program it holds.
  ListingSummary WriteWindow(std::size_t index, const ListingSink& sink) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Notes in the matcher the library functions that name the language
// runtime's unwinding routines, by which discovery tells landing pads;
// for where the signature files are read, off the listing's way.
void NoteUnwindingRoutines(signatures::Matcher& matcher);

// Lays the image out and writes it. Throws FormatError, before anything is
// written, when the listing cannot be made (no code in the range, an
// address that does not fit six digits).
ListingSummary WriteListing(Image image, const ListingOptions& options, const ListingSink& sink);

}  // namespace maker
