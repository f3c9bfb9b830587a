// Small helpers that several test files share: scratch files, tools on
// PATH, listing lines and a repeatable random sequence.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test_support {

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of its scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "suite_test_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes the bytes to a file of that name in the directory; its path.
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::string p = (path_ / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::filesystem::path path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes the bytes to a new file in the system's temporary directory, its
// name made from the prefix, the process and a serial number; its path.
inline std::string WriteTempFile(const std::string& prefix, const std::string& bytes) {
  static int serial = 0;
  std::filesystem::path p = std::filesystem::temp_directory_path() /
                            (prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + ".lst");
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

// The whole content of a file ("" when it cannot be read).
inline std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether a command of that name is on PATH (for tests that build their
// samples with nasm, a linker or the MinGW tools, and skip without them).
inline bool HaveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Skips the test, with the reason, when the tool is not on PATH.
#define NEED_TOOL(tool)                                                              \
  do {                                                                               \
    if (!test_support::HaveTool(tool)) GTEST_SKIP() << (tool) << " is not installed"; \
  } while (0)

// The header of a small MZ program in nasm (`bits 16`, a section "header"
// of 32 bytes): 220h bytes in all, so two segments of 100h after the
// header; one relocation, given as the nasm expression of its offset
// (e.g. "far_fix + 3"), in segment 0; the entry at `start` in segment 0.
inline std::string MzHeaderSource(const std::string& relocation) {
  return R"(bits 16
section header start=0
  db 'MZ'
  dw 220h % 512
  dw (220h + 511) / 512
  dw 1
  dw 2
  dw 0, 0FFFFh
  dw 30h, 100h
  dw 0
  dw start, 0
  dw relocs
  dw 0
relocs:
  dw )" + relocation + R"(, 0
  times 32 - ($ - $$) db 0
)";
}

// The lines of a listing's text, split at CR LF; a last line without one
// is kept.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t e = text.find("\r\n", at);
    if (e == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, e - at));
    at = e + 2;
  }
  return lines;
}

// Xorshift64: the same numbers for the same seed, on every machine.
class XorShift {
 public:
  explicit XorShift(std::uint64_t seed) : state_(seed) {}
  std::uint64_t operator()() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  std::uint64_t state_;
};

}  // namespace test_support
