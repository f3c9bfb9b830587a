#include "listing/failure.h"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace listing {
namespace {

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t r = ::write(fd, s.data(), s.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    s.remove_prefix(static_cast<std::size_t>(r));
  }
}

// A fixed code location for each kind of failure, so that reports are
// repeatable; the two groups are the module and the failure.
std::string CodeLocation(const Failure& failure) {
  static constexpr std::array<std::string_view, 9> kMessages = {
      kBadFileNameOrNumber, kFileNotFound,        kPathNotFound,
      kBadFileName,         kPermissionDenied,    kPathFileAccessError,
      kInputPastEndOfFile,  kBadRecordNumber,     kIllegalFunctionCall};
  unsigned index = 0;
  for (unsigned i = 0; i < kMessages.size(); ++i) {
    if (kMessages[i] == failure.what()) index = i + 1;
  }
  unsigned segment = failure.module() == Module::Navfiler ? 0x1F40 : 0x1000;
  unsigned offset = 0x0040 + index * 0x0024;
  char text[16];
  std::snprintf(text, sizeof text, "%04X:%04X", segment & 0xFFFF, offset & 0xFFFF);
  return text;
}

// Whether this process may use the terminal on standard input: a job in
// the background is stopped (SIGTTOU, SIGTTIN) when it sets the keyboard's
// mode or reads, so it cannot be given a key.
bool InForeground() {
  const pid_t group = ::tcgetpgrp(0);
  return group >= 0 && group == ::getpgrp();
}

// Shows the prompt and waits for one key. The keyboard is put in
// character mode and keys typed ahead are discarded before the prompt is
// written, so a key pressed once the prompt shows is never thrown away.
// An arrow or function key sends several bytes: all of them are taken, so
// that none is left for the shell to read as typed text.
void PromptForOneKey(std::string_view prompt) {
  struct termios saved {};
  if (::tcgetattr(0, &saved) != 0) return;
  struct termios raw = saved;
  // Ctrl+C and Ctrl+Z are keys like any other here: the program ends as
  // reported, with the keyboard's mode put back.
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(0, TCSANOW, &raw);
  ::tcflush(0, TCIFLUSH);
  WriteAll(1, prompt);
  char c = 0;
  ssize_t got;
  while ((got = ::read(0, &c, 1)) < 0 && errno == EINTR) {
  }
  if (got == 1 && c == '\x1b') {
    // The rest of the key's sequence: whatever follows within a tenth of
    // a second of the byte before it.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 1;
    ::tcsetattr(0, TCSANOW, &raw);
    char rest[64];
    for (int guard = 0; guard < 64; ++guard) {
      const ssize_t r = ::read(0, rest, sizeof rest);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
    }
  }
  ::tcsetattr(0, TCSANOW, &saved);
}

}  // namespace

void Fail(std::string_view message) { throw Failure(message, Module::Program); }

void FailNavfiler(std::string_view message) { throw Failure(message, Module::Navfiler); }

std::string FailureReportText(const Failure& failure, std::string_view program) {
  std::string module(failure.module() == Module::Navfiler ? std::string_view("NAVFILER") : program);
  if (module.size() < 8) module.append(8 - module.size(), ' ');
  std::string text = "\r\n";
  text += failure.what();
  text += " in module ";
  text += module;
  text += " at address ";
  text += CodeLocation(failure);
  text += "\r\n";
  return text;
}

void ReportFailure(const Failure& failure, std::string_view program) {
  std::fflush(stdout);
  WriteAll(1, FailureReportText(failure, program));
  if (::isatty(0) && ::isatty(1) && InForeground()) {
    PromptForOneKey("\r\nHit any key to return to system");
    WriteAll(1, "\r\n");
  }
}

}  // namespace listing
