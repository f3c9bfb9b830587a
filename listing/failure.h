// The failure report: how every program of the suite stops when an
// operation on the listing fails.
//
// Procedures raise a Failure (an exception) at the point of failure; each
// program's main catches it, restores whatever it set up (the terminal, for
// the viewers), and calls ReportFailure, which writes the report on
// standard output. The exit code after a failure is 1.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace listing {

// Messages of the failure report, exactly as the programs print them.
inline constexpr std::string_view kBadFileNameOrNumber = "Bad file name or number";
inline constexpr std::string_view kFileNotFound = "File not found";
inline constexpr std::string_view kPathNotFound = "Path not found";
inline constexpr std::string_view kBadFileName = "Bad file name";
inline constexpr std::string_view kPermissionDenied = "Permission denied";
inline constexpr std::string_view kPathFileAccessError = "Path/File access error";
inline constexpr std::string_view kInputPastEndOfFile = "Input past end of file";
inline constexpr std::string_view kBadRecordNumber = "Bad record number";
inline constexpr std::string_view kIllegalFunctionCall = "Illegal function call";

// Module whose code raised a failure: the program's own procedures, or the
// shared NAVFILER module (GetPos, SetPos).
enum class Module { Program, Navfiler };

class Failure : public std::runtime_error {
 public:
  Failure(std::string_view message, Module module)
      : std::runtime_error(std::string(message)), module_(module) {}
  Module module() const { return module_; }

 private:
  Module module_;
};

// Raises a failure of the program's own procedures.
[[noreturn]] void Fail(std::string_view message);
// Raises a failure inside the NAVFILER module.
[[noreturn]] void FailNavfiler(std::string_view message);

// The report text (without the "Hit any key" tail): CR LF, message,
// " in module ", the module name padded to eight characters,
// " at address ", a code location XXXX:XXXX, CR LF.
std::string FailureReportText(const Failure& failure, std::string_view program);

// Writes the report to standard output (fd 1, unbuffered by C stdio) and,
// when both standard input and standard output are terminals and the
// program runs in the foreground, the "Hit any key to return to system"
// tail with its wait for one key.
void ReportFailure(const Failure& failure, std::string_view program);

}  // namespace listing
