// Small helpers that several test files share: scratch files and a
// repeatable random sequence.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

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
