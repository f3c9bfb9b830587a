#include "viewer/run.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "listing/failure.h"
#include "listing/listing.h"
#include "listing/program_name.h"
#include "screen/memory_screen.h"
#include "screen/screen.h"
#include "viewer/viewer.h"

#if __has_include("screen/terminal_screen.h")
#include "screen/terminal_screen.h"
#define VIEWER_HAVE_TERMINAL 1
#else
#define VIEWER_HAVE_TERMINAL 0
#endif

namespace viewer {

namespace {

// Writes all of s to standard output; 0, or the errno of the write that
// failed.
int WriteStdout(std::string_view s) {
  while (!s.empty()) {
    const ssize_t r = ::write(STDOUT_FILENO, s.data(), s.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    s.remove_prefix(static_cast<std::size_t>(r));
  }
  return 0;
}

// A fault outside the listing's failures (the terminal, memory, a failed
// write of the screen): one line on standard error, so that standard
// output keeps only the screen.
void ReportUnexpected(std::string_view program, std::string_view what) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(program.size()), program.data(),
               static_cast<int>(what.size()), what.data());
}

}  // namespace

int RunViewerProgram(int argc, char** argv, ViewerKind kind) {
  // The failure report names the module in capitals; the other messages
  // name the program as typed.
  const std::string_view program = kind == ViewerKind::Twin ? "TWINPAGE" : "SOLOPAGE";
  const std::string name = listing::NameAsTyped(argc, argv, kind == ViewerKind::Twin ? "twinpage" : "solopage");
  // A reader of the screen dump that went away ends the program, as it
  // ends a filter, whatever disposition it inherited.
  std::signal(SIGPIPE, SIG_DFL);
  listing::Listing lst(listing::ListingNameFromTail(listing::CommandTail(argc, argv)),
                       listing::Access::Seekable);
  try {
    lst.OpenListing(listing::Mode::Line);
  } catch (const listing::Failure& failure) {
    // Before the screen is touched: only the report.
    listing::ReportFailure(failure, program);
    return 1;
  }

  // The scripted screen's size: 25 x 80 unless LISTING_SCREEN says
  // otherwise. A terminal has its own size, and the variable is not
  // looked at there.
  screen::Size scripted_size;
  const bool terminal = VIEWER_HAVE_TERMINAL && ::isatty(1);
  if (const char* env = std::getenv("LISTING_SCREEN"); env != nullptr && *env != '\0' && !terminal) {
    std::optional<screen::Size> size = screen::ParseSize(env);
    if (!size) {
      ReportUnexpected(name, "LISTING_SCREEN must be ROWSxCOLUMNS, each 1 to 1000 (as 24x80), not '" +
                                    std::string(env) + "'");
      return 1;
    }
    scripted_size = *size;
  }

  ViewerState state(kind);
  std::unique_ptr<screen::Screen> scr;
  screen::MemoryScreen* memory = nullptr;
#if VIEWER_HAVE_TERMINAL
  if (::isatty(1)) {
    try {
      scr = screen::MakeTerminalScreen();
    } catch (const std::exception& e) {
      // The terminal cannot be set up; nothing has been drawn.
      ReportUnexpected(name, e.what());
      return 1;
    }
  }
#endif
  if (!scr) {
    auto m = std::make_unique<screen::MemoryScreen>(0, scripted_size);
    memory = m.get();
    scr = std::move(m);
  }

  int code = 0;
  std::optional<listing::Failure> failure;
  std::string unexpected;
  try {
    Viewer(state, lst, *scr).Run();
  } catch (const screen::InputEnded&) {
    // The scripted keys are used up: a normal end.
  } catch (const listing::Failure& f) {
    failure = f;
    code = 1;
  } catch (const screen::Interrupted& interrupted) {
    code = 128 + interrupted.signal;
  } catch (const std::exception& e) {
    unexpected = e.what();
    code = 1;
  }

  if (memory != nullptr) {
    // A dump that could not be written is said on standard error (a reader
    // that went away while SIGPIPE is ignored aside, as for a filter), and
    // the exit code is 1 unless a signal ended the program.
    if (const int error = WriteStdout(memory->Dump()); error != 0) {
      if (error != EPIPE) ReportUnexpected(name, std::string("write error: ") + std::strerror(error));
      if (code == 0) code = 1;
    }
  } else {
    scr.reset();  // restores the terminal before anything is written
  }
  if (failure) listing::ReportFailure(*failure, program);
  if (!unexpected.empty()) ReportUnexpected(name, unexpected);
  return code;
}

}  // namespace viewer
