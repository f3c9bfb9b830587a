// The program-file readers: one unit per format, each turning a file's
// bytes into an Image or throwing FormatError with the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "maker/image.h"

namespace maker {

enum class Format : std::uint8_t { Auto, Elf, Raw, Com, Mz, Pe };

// Parses a --format value; nullopt for an unknown name.
std::optional<Format> ParseFormat(std::string_view name);

struct ReadOptions {
  Format format = Format::Auto;
  int bits = 0;                       // 16, 32 or 64; 0 when not given
  std::optional<std::uint64_t> base;  // load address of raw code (and of a .COM: 100h)
};

// Reads the file as the format asked for, or as the one its content (and,
// for .COM, its name) shows under Format::Auto.
Image ReadProgram(std::span<const std::uint8_t> file, std::string_view file_name,
                  const ReadOptions& options);

bool LooksLikeElf(std::span<const std::uint8_t> file);
bool LooksLikeMz(std::span<const std::uint8_t> file);  // "MZ" (or "ZM") header
bool LooksLikePe(std::span<const std::uint8_t> file);  // MZ stub pointing at "PE\0\0"

Image ReadElf(std::span<const std::uint8_t> file);
Image ReadRaw(std::span<const std::uint8_t> file, int bits, std::uint64_t base);
Image ReadCom(std::span<const std::uint8_t> file);
Image ReadMz(std::span<const std::uint8_t> file);
Image ReadPe(std::span<const std::uint8_t> file);

}  // namespace maker
