// Fuzz target: the program-file readers and the listing writer. The last
// byte picks the format asked for, the code width of raw code and the
// layout; the bytes before it are the program file, so any program file
// with one byte added is a seed. Raw code with bit 0x20 set is found by
// following the flow, from the first byte and from two entry points that
// the file's first four bytes give (offsets into it, as --entry would). Whatever the bytes, reading either
// fails with a FormatError or gives a listing whose lines are ASCII, end
// with CR LF, and whose addresses ascend with no line twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "maker/formats/formats.h"
#include "maker/listing_writer.h"

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void Check(const std::string& text) {
  long last = -1;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      if (text.substr(at) != "\x1A") std::abort();  // only Ctrl+Z may follow the last line end
      return;
    }
    const std::string_view line(text.data() + at, end - at);
    for (unsigned char c : line) {
      if (c < 0x20 || c >= 0x7F) std::abort();
    }
    if (!line.empty() && line[0] != ';') {
      if (line.size() < 7 || line[6] != ' ') std::abort();
      long addr = 0;
      for (int i = 0; i < 6; ++i) {
        if (!IsHex(line[i])) std::abort();
        addr = addr * 16 + (line[i] <= '9' ? line[i] - '0' : line[i] - 'A' + 10);
      }
      if (addr <= last) std::abort();
      last = addr;
    }
    at = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t pick = data[size - 1];
  const std::span<const std::uint8_t> file(data, size - 1);
  static constexpr maker::Format kFormats[] = {maker::Format::Auto, maker::Format::Elf, maker::Format::Raw,
                                               maker::Format::Com,  maker::Format::Mz,  maker::Format::Pe,
                                               maker::Format::Auto, maker::Format::Auto};
  maker::ReadOptions read;
  read.format = kFormats[pick & 7];
  read.bits = (pick >> 3 & 3) == 0 ? 16 : (pick >> 3 & 3) == 1 ? 32 : 64;
  if (pick & 0x40) read.base = 0x7C00;
  if (read.format == maker::Format::Raw && (pick & 0x20) != 0 && file.size() >= 4) {
    read.raw.flow = true;
    read.raw.entries.push_back(read.base.value_or(0));
    for (int i = 0; i < 2; ++i) {
      const std::size_t at = (file[2 * i] | static_cast<std::size_t>(file[2 * i + 1]) << 8) % file.size();
      read.raw.entries.push_back(read.base.value_or(0) + at);
    }
  }
  maker::ListingOptions list;
  list.wide = (pick & 0x80) != 0;
  list.ctrlz = (pick & 0x20) != 0 && (pick & 0x40) != 0;
  list.threads = 1;
  list.program_name = (pick & 7) == 7 ? "fuzz.com" : "fuzz";
  try {
    maker::Image image = maker::ReadProgram(file, list.program_name, read);
    std::string text;
    maker::WriteListing(std::move(image), list, [&](std::string_view s) { text += s; });
    Check(text);
  } catch (const maker::FormatError&) {
  }
  return 0;
}
