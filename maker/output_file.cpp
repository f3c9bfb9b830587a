#include "maker/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace maker {

namespace {

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

std::string Reason(int error) { return std::strerror(error); }

// The mode a shell redirection gives a new file: 666 less the umask.
mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Whether `st` is the program being listed (the file named, or the file
// standard input is when the program comes from there).
bool IsTheProgram(const struct stat& st, const std::string& program) {
  struct stat prog;
  const int r = program == "-" ? ::fstat(STDIN_FILENO, &prog) : ::stat(program.c_str(), &prog);
  return r == 0 && prog.st_dev == st.st_dev && prog.st_ino == st.st_ino;
}

}  // namespace

std::string FollowLinks(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n;
    for (;;) {
      n = ::readlink(at.c_str(), buf.data(), buf.size());
      if (n < 0) throw OutputError(Reason(errno));
      if (static_cast<std::size_t>(n) < buf.size()) break;
      buf.resize(buf.size() * 2);  // the link grew while it was read
    }
    const std::string link(buf.data(), static_cast<std::size_t>(n));
    if (!link.empty() && link[0] == '/') {
      at = link;
    } else {
      // Relative to the directory that holds the link.
      const std::size_t slash = at.find_last_of('/');
      at = slash == std::string::npos ? link : at.substr(0, slash + 1) + link;
    }
  }
  throw OutputError(Reason(ELOOP));
}

OutputFile::OutputFile(const std::string& path, const std::string& program) {
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    return;
  }
  target_ = FollowLinks(path);
  struct stat st;
  if (::stat(target_.c_str(), &st) != 0) {
    if (errno != ENOENT) throw OutputError(Reason(errno));
    OpenTemporary(nullptr);
    return;
  }
  if (S_ISDIR(st.st_mode)) throw OutputError("is a directory");
  if (IsTheProgram(st, program)) throw OutputError("is the program being listed; give the listing another name");
  // The rename would replace a file that the user may not write: asked of
  // the file itself, with the rights an open for writing would be given.
  if (::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) throw OutputError(Reason(errno));
  if (S_ISREG(st.st_mode)) {
    OpenTemporary(&st);
    return;
  }
  // A device, a FIFO, a socket: written where it is. A FIFO waits here for
  // its reader, as it would for a shell's redirection.
  fd_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) throw OutputError(Reason(errno));
  owned_ = true;
}

void OutputFile::OpenTemporary(const struct stat* old) {
  std::string name = target_ + ".makelist-XXXXXX";
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) throw OutputError("cannot create a file in its directory: " + Reason(errno));
  owned_ = true;
  temp_ = name;
  if (old != nullptr) {
    // The listing takes the place of the old file: its owner (where this
    // process may give it) and its mode, set after the owner, which clears
    // the set-user-ID bits.
    // Where it may not give the file away, the listing is the user's own,
    // as a copy would be.
    if (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) {
      [[maybe_unused]] const int given = ::fchown(fd_, old->st_uid, old->st_gid);
    }
    ::fchmod(fd_, old->st_mode & 07777);
  } else {
    ::fchmod(fd_, NewFileMode());
  }
}

void OutputFile::Commit() {
  if (!owned_) return;
  const int fd = fd_;
  fd_ = -1;
  owned_ = false;
  if (temp_.empty()) {
    if (::close(fd) != 0) throw OutputError("write error: " + Reason(errno));
    return;
  }
  // On the disk before it takes the old file's place: a crash leaves the
  // old listing or the new one, never a part of one.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    const int error = errno;
    ::close(fd);
    throw OutputError("write error: " + Reason(error));
  }
  if (::close(fd) != 0) throw OutputError("write error: " + Reason(errno));
  if (::rename(temp_.c_str(), target_.c_str()) != 0) throw OutputError(Reason(errno));
  temp_.clear();
}

OutputFile::~OutputFile() {
  if (owned_ && fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

}  // namespace maker
