#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "screen/cell_grid.h"
#include "screen/screen.h"

namespace screen {

std::optional<Size> ParseSize(std::string_view text) {
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<int> {
    if (digits.empty() || digits.size() > 4) return std::nullopt;
    int v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // from_chars stops at the first character that is no digit, so the end check refuses trailing
    // text: 24x80x2 splits at its first x and fails on 80x2.
    if (ec != std::errc() || end != digits.data() + digits.size() || v < 1 || v > kMaxSide) return std::nullopt;
    return v;
  };
  auto rows = number(text.substr(0, x));
  auto cols = number(text.substr(x + 1));
  if (!rows || !cols) return std::nullopt;
  return Size{*rows, *cols};
}

namespace {

// The words of the text on lines of at most `width` characters: as many
// words on a line as fit; a word longer than the width starts a line of
// its own and is broken over as many lines as it needs, never cut.
std::vector<std::string> WrapWords(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  while (!text.empty()) {
    const std::size_t blank = text.find(' ');
    std::string_view word = text.substr(0, blank);
    text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
    if (word.empty()) continue;
    if (!line.empty() && line.size() + 1 + word.size() <= width) {
      line += ' ';
      line += word;
      continue;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    line.clear();
    while (word.size() > width) {
      lines.emplace_back(word.substr(0, width));
      word.remove_prefix(width);
    }
    line = word;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

std::vector<std::string> TooSmallLines(Size actual, Size minimum) {
  // The whole message wrapped to the width where the rows hold it, else
  // the longest of its shorter forms that they hold: a size is shown
  // whole or not at all, never cut to another number.
  const std::string have = std::to_string(actual.rows) + "x" + std::to_string(actual.cols);
  const std::string need = std::to_string(minimum.rows) + "x" + std::to_string(minimum.cols);
  const std::string forms[] = {
      "Terminal too small (" + have + "): needs " + need + ".",
      "Too small (" + have + "): needs " + need + ".",
      "Too small: needs " + need + ".",
      "Needs " + need + ".",
  };
  const auto width = static_cast<std::size_t>(std::max(actual.cols, 1));
  const auto rows = static_cast<std::size_t>(std::max(actual.rows, 0));
  for (const std::string& form : forms) {
    std::vector<std::string> lines = WrapWords(form, width);
    if (lines.size() <= rows) return lines;
  }
  // Not even the least size fits: as much of "Too small" as the rows hold.
  std::vector<std::string> lines = WrapWords("Too small", width);
  if (lines.size() > rows) lines.resize(rows);
  return lines;
}

}  // namespace screen
