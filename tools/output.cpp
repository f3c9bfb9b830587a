#include "tools/output.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "listing/failure.h"
#include "listing/program_name.h"

namespace tools {

WriteError::WriteError(int error) : std::runtime_error(std::strerror(error)), error_(error) {}

Output::Output(int fd) : fd_(fd), buf_(std::make_unique<char[]>(kBufferSize)) {}

void Output::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t r = ::write(fd_, bytes.data(), bytes.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      throw WriteError(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(r));
  }
}

void Output::WriteLong(std::string_view bytes) {
  Flush();
  if (bytes.size() >= kBufferSize) {
    WriteAll(bytes);  // a huge line goes out directly, without a copy
    return;
  }
  std::memcpy(buf_.get(), bytes.data(), bytes.size());
  len_ = bytes.size();
}

void Output::Flush() {
  std::size_t n = len_;
  len_ = 0;  // a failed flush is not retried
  WriteAll(std::string_view(buf_.get(), n));
}

std::string CountText(std::int64_t value) {
  std::string text = " ";
  text += std::to_string(value);
  text += " \r\n";
  return text;
}

namespace {

// One line on standard error: the program's name as it was typed, then
// the text.
void ReportProblem(std::string_view name, std::string_view text) {
  std::string message(name);
  message += ": ";
  message += text;
  message += '\n';
  std::string_view rest = message;
  while (!rest.empty()) {
    ssize_t r = ::write(2, rest.data(), rest.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(r));
  }
}

// Exit code and message for a failed write: a reader that went away (EPIPE
// while SIGPIPE is ignored) ends the program quietly, as a filter does.
int HandleWriteError(std::string_view name, const WriteError& e) {
  if (e.error() != EPIPE) ReportProblem(name, std::string("write error: ") + e.what());
  return 1;
}

}  // namespace

int RunTool(int argc, char** argv, std::string_view name, const ToolBody& body) {
  // The failure report names the module in capitals; the other lines on
  // standard error name the program as it was run.
  std::string usual;
  for (char c : name) usual += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string typed = listing::NameAsTyped(argc, argv, usual);
  // A closed pipe ends the program, whatever disposition it inherited.
  std::signal(SIGPIPE, SIG_DFL);
  Output out;
  try {
    listing::Listing file(listing::ListingNameFromTail(listing::CommandTail(argc, argv)));
    try {
      body(file, out);
    } catch (const listing::Failure& failure) {
      out.Flush();  // the lines written before the failure come first
      listing::ReportFailure(failure, name);
      return 1;
    }
    out.Flush();
  } catch (const WriteError& e) {
    return HandleWriteError(typed, e);
  } catch (const std::exception& e) {
    // Out of memory and the like: no report of the listing layer fits.
    ReportProblem(typed, e.what());
    return 1;
  }
  return 0;
}

}  // namespace tools
