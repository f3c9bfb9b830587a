#include "maker/view.h"
#include "maker/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

extern char** environ;

namespace maker {

namespace {

constexpr std::string_view kViewer = "twinpage";

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string ErrnoText() { return std::strerror(errno); }

// What the signal watcher and the main thread share, under `mu`.
struct Watched {
  std::mutex mu;
  pid_t child = 0;    // 0 while the listing is made, then the viewer, -1 once it has ended
  int passed_on = 0;  // SIGTERM or SIGHUP, once one has been passed on to the viewer
  std::string path;   // the temporary file, once it exists
};

// The signals that end a terminal program. They are blocked in every
// thread of makelist (the listing writer's workers start with this mask)
// and taken by one watcher thread, so that no handler and no global is
// needed to find the file to remove.
class SignalWatch {
 public:
  explicit SignalWatch(Watched& watched) : watched_(watched) {}

  // The mask makelist was started with, for the viewer.
  const sigset_t& caller_mask() const { return watch_.caller_mask(); }

 private:
  void OnSignal(int sig) {
    const std::lock_guard lock(watched_.mu);
    if (watched_.child == 0) {
      // The listing is being made and nothing is on the screen: the
      // unfinished file goes, and makelist ends as the signal asks.
      if (!watched_.path.empty()) ::unlink(watched_.path.c_str());
      ::_exit(128 + sig);
    }
    // Ctrl+C (and Ctrl+\) reach the viewer from the terminal (it is in
    // makelist's process group); the viewer decides what they mean.
    if (sig == SIGINT || sig == SIGQUIT) return;
    if (watched_.child > 0) ::kill(watched_.child, sig);
    watched_.passed_on = sig;
  }

  Watched& watched_;
  // A signal that came after the viewer ended has nothing left to act on:
  // the caller's mask comes back without it.
  StopSignalWatch watch_{[this](int sig) { OnSignal(sig); }, true};
};

// The temporary listing: created empty, removed at the end of its scope.
class TempListing {
 public:
  TempListing() = default;
  TempListing(const TempListing&) = delete;
  TempListing& operator=(const TempListing&) = delete;
  ~TempListing() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // A new file of mode 0600 in $TMPDIR, else /tmp.
  void Create() {
    const char* env = std::getenv("TMPDIR");
    const std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
    const std::string pattern = dir + "/makelist-XXXXXX.lst";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd_ < 0) throw ViewError("cannot make a temporary file in " + dir + ": " + ErrnoText(), false);
    path_.assign(name.data());
  }
  // Closes the written file; a failed close is a failed write.
  void Close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw ViewError(path_ + ": write error: " + ErrnoText(), false);
  }
  // Removes the file now.
  void Remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// posix_spawn's two descriptions, destroyed at the end of their scope.
class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  ~SpawnSettings() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
};

}  // namespace

std::optional<std::string> FindViewer(std::string_view name, std::string_view own_dir,
                                      std::string_view search_path) {
  if (!own_dir.empty()) {
    std::string beside = std::string(own_dir) + "/" + std::string(name);
    if (IsExecutableFile(beside)) return beside;
  }
  if (search_path.empty()) return std::nullopt;
  for (std::size_t at = 0;;) {
    const std::size_t colon = search_path.find(':', at);
    const std::string_view dir =
        search_path.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    at = colon + 1;
  }
}

std::string OwnDirectory() {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  const std::string exe(buf.data(), static_cast<std::size_t>(n));
  const std::size_t slash = exe.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : exe.substr(0, slash);
}

bool ProgramOnStdin(const std::string& path) {
  if (path == "-") return true;
  struct stat in, named;
  return ::fstat(STDIN_FILENO, &in) == 0 && ::stat(path.c_str(), &named) == 0 && in.st_dev == named.st_dev &&
         in.st_ino == named.st_ino;
}

ViewSetup::ViewSetup(bool program_on_stdin) {
  if (::isatty(STDOUT_FILENO) == 0) {
    throw ViewError("--view needs a terminal, and standard output is not one (without --view the listing is written there)",
                    true);
  }
  if (program_on_stdin) {
    // Standard input holds the program, not the keys: the viewer reads
    // them from the terminal itself.
    keys_fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (keys_fd_ < 0) {
      throw ViewError("--view with the program on standard input reads the keys from /dev/tty, which cannot be opened: " +
                          ErrnoText(),
                      true);
    }
  }
  const std::string own_dir = OwnDirectory();
  const char* path = std::getenv("PATH");
  std::optional<std::string> found = FindViewer(kViewer, own_dir, path != nullptr ? path : "");
  if (!found) {
    if (keys_fd_ >= 0) ::close(keys_fd_);
    throw ViewError("cannot find the viewer " + std::string(kViewer) +
                        (own_dir.empty() ? std::string() : " in " + own_dir) + " or on PATH",
                    false);
  }
  viewer_ = std::move(*found);
}

ViewSetup::~ViewSetup() {
  if (keys_fd_ >= 0) ::close(keys_fd_);
}

int ViewListing(const std::string& viewer, int keys_fd, const ListingWriter& write) {
  Watched watched;
  // The watcher starts before the file exists, so that from its creation
  // on a signal finds it to remove; the file goes before the watcher stops.
  SignalWatch watch(watched);
  TempListing file;
  {
    const std::lock_guard lock(watched.mu);
    file.Create();
    watched.path = file.path();
  }
  write(file.fd());
  file.Close();

  SpawnSettings spawn;
  if (keys_fd >= 0) posix_spawn_file_actions_adddup2(spawn.actions(), keys_fd, STDIN_FILENO);
  posix_spawnattr_setsigmask(spawn.attr(), &watch.caller_mask());
  posix_spawnattr_setflags(spawn.attr(), POSIX_SPAWN_SETSIGMASK);
  std::string arg0 = viewer;
  std::string arg1 = file.path();
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  {
    const std::lock_guard lock(watched.mu);
    const int rc = posix_spawn(&pid, viewer.c_str(), spawn.actions(), spawn.attr(), argv, environ);
    if (rc != 0) throw ViewError("cannot start " + viewer + ": " + std::strerror(rc), false);
    watched.child = pid;
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  int passed_on = 0;
  {
    const std::lock_guard lock(watched.mu);
    watched.child = -1;
    passed_on = watched.passed_on;
  }
  file.Remove();
  if (passed_on != 0) return 128 + passed_on;
  if (status != -1 && WIFEXITED(status)) return WEXITSTATUS(status);
  if (status != -1 && WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace maker
