// makelist --view: the listing goes into a temporary file, the viewer is
// started on it, and the file is gone again when the viewer ends, however
// it ends.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace maker {

// Why the listing cannot be viewed: a usage error (no terminal to show it
// on) or a failure (no viewer found, no temporary file, no start).
class ViewError : public std::runtime_error {
 public:
  ViewError(const std::string& what, bool usage) : std::runtime_error(what), usage_(usage) {}
  bool usage() const { return usage_; }

 private:
  bool usage_;
};

// The viewer program: an executable `name` in `own_dir` (the directory of
// the running makelist), else the first one in the directories of
// `search_path` (a PATH value; an empty entry is the current directory).
std::optional<std::string> FindViewer(std::string_view name, std::string_view own_dir,
                                      std::string_view search_path);

// The directory of the running executable, empty when it cannot be told.
std::string OwnDirectory();

// Whether the program comes from standard input, which then holds no keys:
// "-", or a name of the very pipe or file standard input is (/dev/stdin).
bool ProgramOnStdin(const std::string& path);

// What the viewer needs, checked before the listing is made.
class ViewSetup {
 public:
  // Finds twinpage and checks the terminal: standard output must be one,
  // and the keys come from standard input, or from /dev/tty when standard
  // input holds the program (`program_on_stdin`). Throws ViewError.
  explicit ViewSetup(bool program_on_stdin);
  ViewSetup(const ViewSetup&) = delete;
  ViewSetup& operator=(const ViewSetup&) = delete;
  ~ViewSetup();

  const std::string& viewer() const { return viewer_; }
  int keys_fd() const { return keys_fd_; }  // -1: the viewer keeps standard input

 private:
  std::string viewer_;
  int keys_fd_ = -1;
};

// Receives the temporary file's descriptor and writes the whole listing
// to it; throws to give up (the file is removed, the exception passes on).
using ListingWriter = std::function<void(int fd)>;

// Makes the listing into a new file in $TMPDIR (else /tmp), mode 0600,
// starts `viewer` on it once it is complete and waits for it; `keys_fd`,
// unless it is -1, becomes the viewer's standard input. The file is removed
// when the viewer ends, and also when SIGINT, SIGQUIT, SIGTERM or SIGHUP
// arrives while the listing is made (makelist then ends with 128 + the
// signal). While the viewer runs, SIGINT and SIGQUIT are left to it (Ctrl+C
// and Ctrl+\ reach it from the terminal), and SIGTERM or SIGHUP is passed
// on to it. Returns the exit
// status for makelist: the viewer's, 128 + the signal that ended it, or
// 128 + the signal passed on. Throws ViewError when the file cannot be
// made or the viewer not started.
int ViewListing(const std::string& viewer, int keys_fd, const ListingWriter& write);

// The same with the viewer and the keys that the setup found.
inline int ViewListing(const ViewSetup& setup, const ListingWriter& write) {
  return ViewListing(setup.viewer(), setup.keys_fd(), write);
}

}  // namespace maker
