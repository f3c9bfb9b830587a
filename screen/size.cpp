/*
 * Reads a screen size from text and lays out the message for a terminal that is too small. Both
 * functions depend on their arguments alone.
 */
#include <charconv>
#include <string>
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

std::vector<std::string> TooSmallLines(Size actual, Size minimum) {
  // As many words on a line as the width allows, so that a narrow
  // terminal still shows the whole message where it has the rows.
  const std::string sizes[] = {std::to_string(actual.rows) + "x" + std::to_string(actual.cols),
                               std::to_string(minimum.rows) + "x" + std::to_string(minimum.cols)};
  const std::vector<std::string> words = {"Terminal", "too", "small", "(" + sizes[0] + "):", "needs", sizes[1] + "."};
  const auto width = static_cast<std::size_t>(std::max(actual.cols, 1));
  std::vector<std::string> lines(1);
  for (const auto& w : words) {
    // For 10 x 20 with a minimum of 24 x 80, the first three words take 18 columns and "(10x20):"
    // would make 27, so it starts a new line. The empty check keeps an overlong word from leaving
    // a blank line above it.
    if (!lines.back().empty() && lines.back().size() + 1 + w.size() > width) lines.emplace_back();
    if (!lines.back().empty()) lines.back() += ' ';
    lines.back() += w;
  }
  // Cuts a single word wider than the terminal, which wrapping cannot shorten.
  for (auto& l : lines) l.resize(std::min(l.size(), width));
  if (lines.size() > static_cast<std::size_t>(std::max(actual.rows, 0))) lines.resize(static_cast<std::size_t>(std::max(actual.rows, 0)));
  return lines;
}

}  // namespace screen
