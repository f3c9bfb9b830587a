// The program-file readers: one unit per format, each turning a file's
// bytes into an Image or throwing FormatError with the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "maker/formats/mapped_file.h"
#include "maker/image.h"

namespace maker {

enum class Format : std::uint8_t { Auto, Elf, Raw, Com, Mz, Pe };

// Parses a --format value; nullopt for an unknown name.
std::optional<Format> ParseFormat(std::string_view name);

// How the code of raw code is found: byte by byte from its start (and from
// each entry point given), or by following the flow from the entry points
// (the first byte when none is given).
struct RawEntries {
  bool flow = false;
  std::vector<std::uint64_t> entries;  // addresses inside the code
};

struct ReadOptions {
  Format format = Format::Auto;
  int bits = 0;                       // 16, 32 or 64; 0 when not given
  std::optional<std::uint64_t> base;  // load address of raw code (and of a .COM: 100h)
  RawEntries raw;                     // --flow and --entry, for raw code
};

// The most a program read from a pipe, a FIFO or a device may hold. Such
// input has no size to check first and is collected in memory; a listing
// shows at most 16 MiB of code, but a real program carries much more than
// its code (symbols, debug information), so the limit leaves room for that.
inline constexpr std::size_t kStreamLimit = std::size_t{256} << 20;

// The name "-" stands for standard input, and this is how messages and the
// listing's header name it.
inline constexpr std::string_view kStdinName = "standard input";

// The bytes of a program: the file of that name, or standard input for
// "-". A regular file is read whole, whatever its size; a pipe, a FIFO or
// a device is read to its end, up to `stream_limit` bytes. Throws
// FormatError with the reason: the system's, "is a directory", "is a
// terminal", "empty input", "input larger than 256 MiB".
std::vector<std::uint8_t> ReadProgramBytes(const std::string& path, std::size_t stream_limit = kStreamLimit);

// A program's bytes as read (ReadProgramBytes), and, for a regular file,
// the same file mapped into memory (null where it cannot be): the readers
// take their loaded data from the mapping, so that the pages of it that
// no listing reads take no room.
struct ProgramFile {
  std::vector<std::uint8_t> bytes;
  std::shared_ptr<const MappedFile> mapped;
};

// ReadProgramBytes, and a regular file mapped as well.
ProgramFile ReadProgramFile(const std::string& path, std::size_t stream_limit = kStreamLimit);

// Reads the file as the format asked for, or as the one its content (and,
// for .COM, its name) shows under Format::Auto. `mapped`, where given,
// holds the same bytes as `file`.
Image ReadProgram(std::span<const std::uint8_t> file, std::string_view file_name,
                  const ReadOptions& options, const std::shared_ptr<const MappedFile>& mapped = nullptr);

// The bytes of `part`, a piece of `file`, for a region of loaded data: the
// same bytes of `mapped` (which holds the file's bytes) where that is
// given and the file is as long, else a copy.
RegionBytes LoadedBytes(std::span<const std::uint8_t> file, std::span<const std::uint8_t> part,
                        const std::shared_ptr<const MappedFile>& mapped);

bool LooksLikeElf(std::span<const std::uint8_t> file);
bool LooksLikeMz(std::span<const std::uint8_t> file);  // "MZ" (or "ZM") header
bool LooksLikePe(std::span<const std::uint8_t> file);  // MZ stub pointing at "PE\0\0"

Image ReadElf(std::span<const std::uint8_t> file, const std::shared_ptr<const MappedFile>& mapped = nullptr);
Image ReadRaw(std::span<const std::uint8_t> file, int bits, std::uint64_t base, const RawEntries& how = {});
Image ReadCom(std::span<const std::uint8_t> file);
Image ReadMz(std::span<const std::uint8_t> file);
Image ReadPe(std::span<const std::uint8_t> file, const std::shared_ptr<const MappedFile>& mapped = nullptr);

// A symbol's name that labels a place inside a procedure: ".x", or
// "func.x" as assemblers write the local labels of func.
inline bool IsLocalLabel(std::string_view name) { return name.find('.') != std::string_view::npos; }

// Sorts image.data_regions by address and drops each one that overlaps a
// code region (image.regions, sorted by address) or a data region before
// it, so that every loaded byte has one place.
void SettleDataRegions(Image& image);

}  // namespace maker
