/*
 * Turns a format name into a Format and a file's bytes into an Image, by the reader the caller
 * named or, for Auto, by looking at the contents first and the file name last.
 */
#include <algorithm>
#include <cctype>
#include <string>

#include "maker/formats.h"

namespace maker {

std::optional<Format> ParseFormat(std::string_view name) {
  if (name == "auto") return Format::Auto;
  if (name == "elf") return Format::Elf;
  if (name == "raw") return Format::Raw;
  if (name == "com") return Format::Com;
  if (name == "mz") return Format::Mz;
  if (name == "pe") return Format::Pe;
  return std::nullopt;
}

namespace {

// Case is ignored, so "A.COM" matches; the length test keeps size() - 4 from wrapping below zero.
bool HasComSuffix(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".com";
}

// Reached by request or as Auto's last resort, which decides the message when bits is 0; other bad
// widths, such as 8, are left to ReadRaw.
Image ReadAsRaw(std::span<const std::uint8_t> file, const ReadOptions& options) {
  if (options.bits == 0 && options.format == Format::Raw) {
    throw FormatError("raw code needs --bits 16, 32 or 64");
  }
  if (options.bits == 0) {
    throw FormatError("not a program file of a known format; give --bits 16, 32 or 64 to list it as raw code");
  }
  return ReadRaw(file, options.bits, options.base.value_or(0));
}

}  // namespace

Image ReadProgram(std::span<const std::uint8_t> file, std::string_view file_name,
                  const ReadOptions& options) {
  switch (options.format) {
    case Format::Elf: return ReadElf(file);
    case Format::Raw: return ReadAsRaw(file, options);
    case Format::Com: return ReadCom(file);
    case Format::Mz: return ReadMz(file);
    case Format::Pe: return ReadPe(file);
    case Format::Auto: break;
  }
  if (file.empty()) throw FormatError("empty file");
  if (LooksLikeElf(file)) return ReadElf(file);
  // Before the MZ test, since a PE file starts with an MZ header too.
  if (LooksLikePe(file)) return ReadPe(file);
  if (LooksLikeMz(file)) return ReadMz(file);
  // A .com file has no signature, so only its name can tell.
  if (HasComSuffix(file_name)) return ReadCom(file);
  return ReadAsRaw(file, options);
}

}  // namespace maker
