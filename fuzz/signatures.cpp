// Fuzz target: the signature file reader and the matcher. The input is a
// signature file whose checksum is made right (so that the checks behind
// it are reached), or, without the file's first line, the body of one.
// Whatever the bytes, reading either fails with a SignatureError or gives
// a file that reads back as it is written; its signatures are then
// matched against a program whose code is the input itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "maker/signatures/matcher.h"
#include "maker/signatures/signatures.h"

namespace sig = maker::signatures;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kHead = "makelist signatures 4\n";
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (!bytes.starts_with("makelist signatures ")) bytes = std::string(kHead) + bytes + "....";
  if (bytes.size() >= 4) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::uint32_t c = sig::Checksum(std::span(b, bytes.size() - 4));
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<char>((c >> (8 * i)) & 0xFF);
  }
  const auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  sig::SignatureFile file;
  try {
    file = sig::Parse(span);
  } catch (const sig::SignatureError&) {
    return 0;
  }
  // What is written back reads back the same (the input may spell numbers
  // and masked runs otherwise).
  const std::string again = sig::Serialize(file);
  try {
    if (sig::Serialize(sig::Parse(std::span(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()))) != again) {
      std::abort();
    }
  } catch (const sig::SignatureError&) {
    std::abort();
  }

  maker::Image image;
  image.format = "ELF64";
  image.machine = std::string(sig::MachineName(file.machine));
  image.bits = file.machine == sig::kMachineI386 ? 32 : 64;
  maker::CodeRegion code;
  code.name = ".text";
  code.addr = 0x401000;
  code.bytes.assign(data, data + size);
  image.regions.push_back(std::move(code));
  std::vector<maker::ProcStart> procs;
  for (std::uint64_t a = 0; a < size && procs.size() < 64; a += 16) procs.push_back({0x401000 + a, 0, "", 0});
  std::vector<sig::SignatureSource> sources;
  sources.push_back({"fuzz.sig", sig::LoadedFile(std::vector<std::uint8_t>(span.begin(), span.end()))});
  const sig::Matcher matcher(std::move(sources));
  for (std::uint64_t a : matcher.FindStarts(image)) {
    if (a < 0x401000 || a >= 0x401000 + size) std::abort();
  }
  for (const auto& n : matcher.Name(image, procs)) {
    if (n.name.empty() || n.source != 0) std::abort();
  }
  return 0;
}
