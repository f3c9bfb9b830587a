// makelist's choice of what to list of a program too big for one listing:
// one window (--window N), or every window into files of their own
// (--split PREFIX), each a complete listing of up to 16 MiB of code with
// the names and cross references of the whole program.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maker/image.h"
#include "maker/listing_writer.h"

namespace maker {

// --window's value: a decimal number from 1, else none.
std::optional<std::size_t> ParseWindowNumber(std::string_view text);

// The listing of window `number` (1-based) when one is given, else of the
// options' range or the whole program. Throws FormatError (the message of
// a window past the last says how many there are).
ListingSummary WriteChosen(Image image, const ListingOptions& options, std::optional<std::size_t> number,
                           const ListingSink& sink);

// The file of window `number` of `count`: PREFIX, the number with as many
// digits as the count has (so that the files sort in order), ".lst".
std::string WindowFileName(const std::string& prefix, std::size_t number, std::size_t count);

// A window's file that cannot be written: what() is "FILE: reason".
class WindowFileError : public FormatError {
 public:
  using FormatError::FormatError;
};

// Writes every window's listing into its file, as -o writes one listing
// (see OutputFile: a regular file replaced once complete, keeping its mode;
// links followed; a device or FIFO written in place). A name that is a
// directory, that the user may not write or that is the program itself
// (`program`, the path read) is refused before anything is written.
// Returns the names written. Throws WindowFileError for a file, else
// FormatError.
std::vector<std::string> WriteWindowFiles(Image image, const ListingOptions& options, const std::string& prefix,
                                          const std::string& program);

}  // namespace maker
