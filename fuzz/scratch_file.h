// The listing file of a fuzz target: one file, rewritten for each input.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzzing {

// A memfd, opened again by name through /proc/self/fd, when the system
// has it (no disk, no directory); else a file in the temporary directory.
// Made once per process: a new file per input would cost more than the
// input's whole run.
class ScratchFile {
 public:
  explicit ScratchFile(const char* tag) {
    fd_ = ::memfd_create(tag, MFD_CLOEXEC);
    if (fd_ >= 0) {
      name_ = "/proc/self/fd/" + std::to_string(fd_);
      if (::access(name_.c_str(), R_OK) == 0) return;
      ::close(fd_);
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(tag) + "_XXXXXX")).string();
    fd_ = ::mkstemp(tmpl.data());
    if (fd_ < 0) {
      std::perror("fuzz: scratch file");
      std::abort();
    }
    name_ = tmpl;
    unlink_ = true;
  }
  ~ScratchFile() {
    ::close(fd_);
    if (unlink_) ::unlink(name_.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  void Store(std::string_view bytes) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t r = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (r <= 0) std::abort();
      done += static_cast<std::size_t>(r);
    }
  }
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  std::string name_;
  bool unlink_ = false;
};

}  // namespace fuzzing
