#include "maker/window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "maker/progress.h"

namespace maker {

namespace {

std::string ErrnoText() { return std::strerror(errno); }

// The file a name leads to: the name itself, or the target of a symbolic link.
std::string Resolve(const std::string& name) {
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(name.c_str(), nullptr), &std::free);
  if (!real) throw FormatError(name + ": " + ErrnoText());
  return real.get();
}

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// A listing file in the making: a temporary file beside its name, renamed
// over it by Commit, removed if it is never committed.
class ListingFile {
 public:
  ListingFile(std::string name, mode_t mode) : name_(std::move(name)) {
    std::string pattern = name_ + ".makelist-XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw FormatError(name_ + ": " + ErrnoText());
    temp_ = pattern;
    ::fchmod(fd_, mode);
  }
  ListingFile(const ListingFile&) = delete;
  ListingFile& operator=(const ListingFile&) = delete;
  ~ListingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  void Write(std::string_view text) {
    buffer_ += text;
    if (buffer_.size() >= (1u << 20)) Flush();
  }

  void Commit() {
    Flush();
    if (::fsync(fd_) != 0 && errno != EINVAL) throw FormatError(name_ + ": write error: " + ErrnoText());
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw FormatError(name_ + ": write error: " + ErrnoText());
    if (::rename(temp_.c_str(), name_.c_str()) != 0) throw FormatError(name_ + ": " + ErrnoText());
    temp_.clear();
  }

 private:
  void Flush() {
    std::string_view rest(buffer_);
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw FormatError(name_ + ": write error: " + (n < 0 ? ErrnoText() : std::string("nothing written")));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    buffer_.clear();
  }

  std::string name_;
  std::string temp_;
  std::string buffer_;
  int fd_ = -1;
};

std::string TooFewWindows(std::size_t count) {
  return "the program's code is " + std::to_string(count) + (count == 1 ? " window" : " windows") +
         " of at most 16 MiB: choose --window " + (count == 1 ? std::string("1") : "1 to " + std::to_string(count));
}

}  // namespace

std::optional<std::size_t> ParseWindowNumber(std::string_view text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

ListingSummary WriteChosen(Image image, const ListingOptions& options, std::optional<std::size_t> number,
                           const ListingSink& sink) {
  if (!number) return WriteListing(std::move(image), options, sink);
  const Lister lister(std::move(image), options, true);
  const std::size_t count = lister.Windows().size();
  if (*number > count) throw FormatError(TooFewWindows(count));
  if (options.progress) options.progress->SetPart(static_cast<std::uint32_t>(*number), static_cast<std::uint32_t>(count));
  return lister.WriteWindow(*number - 1, sink);
}

std::string WindowFileName(const std::string& prefix, std::size_t number, std::size_t count) {
  std::string digits = std::to_string(number);
  const std::size_t width = std::to_string(count).size();
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return prefix + digits + ".lst";
}

std::vector<std::string> WriteWindowFiles(Image image, const ListingOptions& options, const std::string& prefix,
                                          const std::string& program) {
  struct stat input{};
  const bool have_input = ::stat(program.c_str(), &input) == 0;
  const Lister lister(std::move(image), options, true);
  const std::size_t count = lister.Windows().size();
  // Every name is checked before the first file is written.
  std::vector<std::string> names;
  std::vector<std::string> targets;
  std::vector<mode_t> modes;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back(WindowFileName(prefix, i + 1, count));
    targets.push_back(Resolve(names.back()));
    struct stat st;
    if (::stat(targets.back().c_str(), &st) != 0) {
      if (errno != ENOENT) throw FormatError(names.back() + ": " + ErrnoText());
      modes.push_back(NewFileMode());
      continue;
    }
    if (!S_ISREG(st.st_mode)) throw FormatError(names.back() + ": not a regular file (--split writes files)");
    if (have_input && st.st_dev == input.st_dev && st.st_ino == input.st_ino) {
      throw FormatError(names.back() + ": is the program being listed");
    }
    if (::access(targets.back().c_str(), W_OK) != 0) throw FormatError(names.back() + ": " + ErrnoText());
    modes.push_back(st.st_mode & 07777);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (options.progress) options.progress->SetPart(static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(count));
    ListingFile file(targets[i], modes[i]);
    lister.WriteWindow(i, [&](std::string_view s) { file.Write(s); });
    file.Commit();
  }
  return names;
}

}  // namespace maker
