// makelist -o FILE: where the listing goes, chosen so that no file is lost.
//
// A regular file, or a name that does not exist yet, gets the listing in a
// temporary file beside it that is renamed over it once the listing is
// complete, with the mode (and, where it may, the owner) of the file it
// replaces. A symbolic link is followed, and the file it leads to is the
// one replaced. A device, a FIFO or a socket is written in place, as a
// shell redirection would. "-" is standard output. The program being
// listed, a directory and a file the user may not write are refused
// before anything is touched.
#pragma once

#include <sys/stat.h>

#include <stdexcept>
#include <string>

namespace maker {

// Why the listing cannot go to the file; what() is the reason alone (the
// caller puts the file's name before it).
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OutputFile {
 public:
  // Checks `path` and opens it (or a temporary file beside it): `program`
  // is the program being listed ("-" for standard input), which the
  // listing must not replace. Throws OutputError.
  OutputFile(const std::string& path, const std::string& program);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes the temporary file unless Commit succeeded.
  ~OutputFile();

  // Where to write the listing.
  int fd() const { return fd_; }

  // The listing is complete: flushed to the disk and put in place of the
  // file. Throws OutputError.
  void Commit();

 private:
  void OpenTemporary(const struct stat* old);

  std::string target_;  // the file the listing ends up in, links followed
  std::string temp_;    // the temporary file beside it, empty when written in place
  int fd_ = -1;
  bool owned_ = false;  // fd_ is ours to close
};

// The name a path leads to once its symbolic links are followed, the
// last one that does not exist included (a shell redirection creates the
// file a dangling link points to). Throws OutputError on a loop.
std::string FollowLinks(const std::string& path);

}  // namespace maker
