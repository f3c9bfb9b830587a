/*
 * Cuts fixed columns out of listing lines and compares or edits short texts. The column readers go
 * through Chars, whose views point into the caller's line and last no longer than it. Case folding
 * goes through Upper, which changes ASCII letters only, whatever the locale.
 */
#include "viewer/text.h"

#include <algorithm>
#include <cstddef>

#include "listing/failure.h"

namespace viewer {
namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string_view Chars(std::string_view line, int a, int b) {
  if (a < 1) a = 1;
  if (b < a) return {};
  auto start = static_cast<std::size_t>(a - 1);
  if (start >= line.size()) return {};
  // substr shortens a range that runs past the end: columns 36 to 41 of a 38-character line give
  // three characters.
  return line.substr(start, static_cast<std::size_t>(b - a + 1));
}

std::string UpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

bool TextLess(std::string_view a, std::string_view b) {
  // char_traits<char> compares as unsigned char, which is this order.
  return a.compare(b) < 0;
}

void SpliceText(std::string& text, int start, int count, std::string_view replacement) {
  if (start < 1 || count < 0) listing::Fail(listing::kIllegalFunctionCall);
  auto at = static_cast<std::size_t>(start - 1);
  // Past the end nothing changes; erase and replace would throw for a start beyond the size.
  if (at >= text.size()) return;
  auto n = static_cast<std::size_t>(count);
  if (replacement.empty()) {
    text.erase(at, n);
    return;
  }
  // The length never grows: "001234" with start 5, count 6 and "ABC" gives k = min(6, 3, 2) = 2,
  // so "0012AB".
  std::size_t k = std::min({n, replacement.size(), text.size() - at});
  text.replace(at, k, replacement.substr(0, k));
}

bool Occurs(std::string_view line, std::string_view text) {
  // find would report an empty text at position 0 even in an empty line.
  if (text.empty()) return !line.empty();
  return line.find(text) != std::string_view::npos;
}

bool IsMarkerLine(std::string_view line) { return line.find(";PROC{") != std::string_view::npos; }

bool HasCallMnemonic(std::string_view line) { return Chars(line, 31, 34) == "call"; }

// A line ending before column 36 gives an empty target, which IsHexText rejects.
std::string_view CallTargetText(std::string_view line) { return Chars(line, 36, 41); }

std::string_view AddressField(std::string_view line) { return Chars(line, 1, 6); }

}  // namespace viewer
