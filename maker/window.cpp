#include "maker/window.h"

#include <charconv>

#include "maker/output_file.h"
#include "maker/progress.h"
#include "tools/output.h"

namespace maker {

namespace {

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
  const Lister lister(std::move(image), options, true);
  const std::size_t count = lister.Windows().size();
  // Every name is checked before the first file is written.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back(WindowFileName(prefix, i + 1, count));
    try {
      CheckOutputName(names.back(), program);
    } catch (const OutputError& e) {
      throw WindowFileError(names.back() + ": " + e.what());
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (options.progress) options.progress->SetPart(static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(count));
    try {
      OutputFile file(names[i], program);
      tools::Output out(file.fd());
      lister.WriteWindow(i, [&](std::string_view s) { out.Write(s); });
      out.Flush();
      file.Commit();
    } catch (const OutputError& e) {
      throw WindowFileError(names[i] + ": " + e.what());
    } catch (const tools::WriteError& e) {
      throw WindowFileError(names[i] + ": write error: " + e.what());
    }
  }
  return names;
}

}  // namespace maker
