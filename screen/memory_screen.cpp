/*
 * Keeps the whole screen as cells in memory, so drawing calls only change the grid and its cursor.
 * Both ways of reading keys first apply the resizes that have come due, counted in key bytes
 * taken, and the resize handler draws the program again from inside that call. Dumping reads the
 * grid back, or the too-small message in its place.
 */
#include "screen/memory_screen.h"

#include "screen/cp437.h"

namespace screen {

MemoryScreen::MemoryScreen(int input_fd, Size size) : actual_(size), grid_(size), keys_(input_fd) {}

MemoryScreen::MemoryScreen(std::string keys, Size size) : actual_(size), grid_(size), keys_(std::move(keys)) {}

void MemoryScreen::SetMinimumSize(Size minimum) {
  minimum_ = minimum;
  const Size want = GridSize(actual_, minimum_);
  // The handler is not run here, so the caller draws after setting the minimum.
  if (want != grid_.size()) grid_.Resize(want);
}

void MemoryScreen::ResizeAt(std::size_t taken, Size size) { resizes_.push_back({taken, size}); }

bool MemoryScreen::ApplyResizes() {
  bool changed = false;
  // Only the front entry is tested, so one queued out of order waits behind it.
  while (!resizes_.empty() && keys_.Taken() >= resizes_.front().taken) {
    // Read before actual_ changes, since GridShown depends on it.
    const bool was_shown = GridShown();
    actual_ = resizes_.front().size;
    resizes_.pop_front();
    const Size want = GridSize(actual_, minimum_);
    if (want != grid_.size() || GridShown() != was_shown) {
      grid_.Resize(want);
      NotifyResize();
      changed = true;
    }
  }
  return changed;
}

void MemoryScreen::ClearScreen() { grid_.Clear(); }

void MemoryScreen::PlaceCursor(int row, int col) {
  grid_.row = row;
  grid_.col = col;
}

void MemoryScreen::PlaceCursor(int row, int col, bool visible) {
  PlaceCursor(row, col);
  grid_.visible = visible;
}

void MemoryScreen::WriteText(std::string_view s) { grid_.Write(s); }

void MemoryScreen::WriteLine(std::string_view s) {
  grid_.Write(s);
  grid_.NewLine();
}

std::string MemoryScreen::PollKey() {
  if (ApplyResizes()) return "";
  // While the screen is too small only Esc counts.
  while (TooSmall(actual_, minimum_)) {
    // Ignored keys still count as taken, so they can bring due the resize that ends this loop.
    std::string k = keys_.NextKey();
    if (k == std::string(1, key::kEsc)) return k;
    if (ApplyResizes()) return "";
  }
  return keys_.NextKey();
}

std::string MemoryScreen::ReadKeyboardLine() {
  // Echoed where it fits; the cursor moves on even past the last column,
  // so that Backspace finds the characters that were not shown.
  const int start_row = grid_.row;
  const int start_col = grid_.col;
  std::string shown;
  auto echo = [this, &shown](char c) {
    if (unsigned char* cell = grid_.At(grid_.row, grid_.col)) *cell = static_cast<unsigned char>(c);
    ++grid_.col;
    shown += c;
  };
  return keys_.ReadTypedLine(
      echo,
      [this, &shown] {
        // The cursor stands one past the last character, so it steps back before blanking. Typing
        // "abc" from column 79 of 80 leaves it at 82, with c in no cell.
        --grid_.col;
        if (unsigned char* cell = grid_.At(grid_.row, grid_.col)) *cell = ' ';
        shown.pop_back();
      },
      [&] {
        if (!ApplyResizes()) return;
        // The program has drawn the new grid; the entry goes on from its
        // start with the text typed so far.
        grid_.row = start_row;
        grid_.col = start_col;
        // Moved out first because echo appends to shown, which must not grow while it is being
        // walked.
        const std::string again = std::move(shown);
        shown.clear();
        for (char c : again) echo(c);
      });
}

std::string MemoryScreen::Row(int r) const { return std::string(grid_.Row(r)); }

std::string MemoryScreen::TrimmedRow(int r) const {
  std::string s = Row(r);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string MemoryScreen::Dump() const {
  std::string out;
  if (TooSmall(actual_, minimum_)) {
    const std::vector<std::string> lines = TooSmallLines(actual_, minimum_);
    for (int r = 0; r < actual_.rows; ++r) {
      std::string line = static_cast<std::size_t>(r) < lines.size() ? lines[static_cast<std::size_t>(r)] : "";
      // Pads a short line and cuts a long one to the terminal's width.
      line.resize(static_cast<std::size_t>(actual_.cols), ' ');
      out += line + '\n';
    }
    return out;
  }
  // The extra column is for the LF: 25 x 80 reserves 2025 bytes. Characters beyond ASCII take
  // more, and the string then grows.
  out.reserve(static_cast<std::size_t>(grid_.rows) * static_cast<std::size_t>(grid_.cols + 1));
  for (int r = 1; r <= grid_.rows; ++r) {
    for (unsigned char c : grid_.Row(r)) AppendCp437AsUtf8(out, c);
    out += '\n';
  }
  return out;
}

}  // namespace screen
