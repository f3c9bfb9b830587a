#include "maker/output_file.h"
#include "maker/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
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

// The signals that end a program from its terminal or its session, blocked
// in every thread of makelist while the temporary file exists (the listing
// writer's workers start later, with this mask) and taken by one watcher
// thread, which removes the file and ends makelist: no handler and no
// global is needed to find the file.
class OutputFile::SignalWatch {
 public:
  // The file to remove on a signal; empty: none any more.
  void SetPath(const std::string& path) {
    const std::lock_guard lock(mu_);
    path_ = path;
  }

 private:
  void OnSignal(int sig) {
    const std::lock_guard lock(mu_);
    if (!path_.empty()) ::unlink(path_.c_str());
    ::_exit(128 + sig);
  }

  std::mutex mu_;
  std::string path_;
  // Last, so that it stops before what it uses goes. A signal that comes
  // once the file is gone or in place still ends makelist, as it asked,
  // when the caller's mask comes back.
  StopSignalWatch watch_{[this](int sig) { OnSignal(sig); }, false};
};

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

void CheckOutputName(const std::string& path, const std::string& program) {
  if (path == "-") return;
  const std::string target = FollowLinks(path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) throw OutputError(Reason(errno));
    return;
  }
  if (S_ISDIR(st.st_mode)) throw OutputError("is a directory");
  if (IsTheProgram(st, program)) throw OutputError("is the program being listed; give the listing another name");
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) throw OutputError(Reason(errno));
}

OutputFile::OutputFile(const std::string& path, const std::string& program) {
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    return;
  }
  target_ = FollowLinks(path);
  struct stat st;  // the file the name leads to, as an open reaches it
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) throw OutputError(Reason(errno));
    OpenTemporary(nullptr);  // nothing there yet (a dangling link: the file it names)
    return;
  }
  // Whether the links spell out a name of the file. One of the kernel's
  // links to an open file (/dev/stdout, /dev/fd/N) does not when the file
  // is a pipe or has no name left: that is written where the link leads.
  struct stat at;
  const bool spelled = ::stat(target_.c_str(), &at) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino;
  if (!spelled) target_ = path;
  if (S_ISDIR(st.st_mode)) throw OutputError("is a directory");
  if (IsTheProgram(st, program)) throw OutputError("is the program being listed; give the listing another name");
  // The file standard output already is (-o /dev/stdout, or the file the
  // shell redirected it to) is written as standard output, where the
  // shell put it (at its end, with >>), never replaced behind its back.
  if (struct stat out; ::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino) {
    target_.clear();
    fd_ = STDOUT_FILENO;
    return;
  }
  // The rename would replace a file that the user may not write: asked of
  // the file itself, with the rights an open for writing would be given.
  if (::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) throw OutputError(Reason(errno));
  if (S_ISREG(st.st_mode) && spelled) {
    OpenTemporary(&st);
    return;
  }
  // A device, a FIFO, a socket, a file with no name to put a new one
  // beside: written where it is, as a shell's redirection would. A FIFO
  // waits here for its reader.
  fd_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (S_ISREG(st.st_mode) ? O_TRUNC : 0));
  if (fd_ < 0) throw OutputError(Reason(errno));
  owned_ = true;
}

void OutputFile::OpenTemporary(const struct stat* old) {
  // Watching before the file exists, so that from its creation on a
  // signal finds it to remove.
  watch_ = std::make_unique<SignalWatch>();
  std::string name = target_ + ".makelist-XXXXXX";
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) throw OutputError("cannot create a file in its directory: " + Reason(errno));
  owned_ = true;
  temp_ = name;
  watch_->SetPath(temp_);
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
  // A signal between the rename and the watcher's being told finds no
  // file under the temporary name: the listing in place stays.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) throw OutputError(Reason(errno));
  temp_.clear();
  watch_->SetPath(temp_);
}

OutputFile::~OutputFile() {
  if (owned_ && fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
  if (watch_) watch_->SetPath(std::string());
  watch_.reset();
}

}  // namespace maker
