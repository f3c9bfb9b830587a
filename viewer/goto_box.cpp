// The address goto box: a six-character field on the row below the box's
// top (row 11 of 25), edited with hex digits, Backspace, Left and Right;
// Enter jumps, Esc leaves.
#include <string>

#include "viewer/text.h"
#include "viewer/viewer.h"

namespace viewer {

namespace {

constexpr int kFieldLength = 6;
constexpr int kFieldColumn = 7;  // screen column of field position 1

// The three lines of the box, code page 437 bytes: ┌────────────┐,
// │Goto:       │ and └────────────┘.
std::string BoxLine(char left, char fill, char right) {
  std::string s(14, fill);
  s.front() = left;
  s.back() = right;
  return s;
}

}  // namespace

void Viewer::DrawGotoBox() {
  constexpr char kH = static_cast<char>(0xC4);
  constexpr char kV = static_cast<char>(0xB3);
  scr_.PlaceCursor(st_.GotoBoxTop(), 1);
  scr_.WriteLine(BoxLine(static_cast<char>(0xDA), kH, static_cast<char>(0xBF)));
  std::string middle = BoxLine(kV, ' ', kV);
  middle.replace(1, 5, "Goto:");
  middle.replace(kFieldColumn - 1, kFieldLength, st_.GotoField);
  scr_.WriteLine(middle);
  scr_.WriteLine(BoxLine(static_cast<char>(0xC0), kH, static_cast<char>(0xD9)));
}

void Viewer::GotoBox() {
  // The field and its position live in the state while the box is open,
  // so that a resize draws the box again as it stands.
  std::string& field = st_.GotoField;
  int& position = st_.GotoPosition;
  field.assign(kFieldLength, ' ');
  position = 1;
  DrawGotoBox();
  const OpenEntry entry(st_.Open, Entry::GotoBox);

  const std::string kRightKey = screen::key::Extended(screen::key::kRight);
  const std::string kLeftKey = screen::key::Extended(screen::key::kLeft);
  for (;;) {
    scr_.PlaceCursor(st_.GotoBoxTop() + 1, position + kFieldColumn - 1, true);
    const std::string K = scr_.PollKey();
    if (K.empty()) continue;  // no key yet, or a resize (the box is drawn again)
    // The row is taken after the key: a resize that came with the key has
    // drawn the box again, perhaps on other rows.
    const int field_row = st_.GotoBoxTop() + 1;
    st_.Probe = K;
    if (IsHexText()) {  // a single hex digit: an extended key starts with a zero byte
      field[static_cast<std::size_t>(position - 1)] = K[0];
      scr_.PlaceCursor(field_row, kFieldColumn, false);
      scr_.WriteLine(field);
      if (position < kFieldLength) ++position;
    } else if (K == std::string(1, screen::key::kBackspace)) {
      if (position > 1) {
        --position;
        SpliceText(field, position, 1, "");
        field += ' ';
        scr_.PlaceCursor(field_row, kFieldColumn, false);
        scr_.WriteLine(field);
      }
    } else if (K == kRightKey) {
      if (position < kFieldLength) ++position;
    } else if (K == kLeftKey) {
      if (position > 1) --position;
    } else if (K == std::string(1, screen::key::kEsc)) {
      return;
    } else if (K == std::string(1, screen::key::kEnter)) {
      const std::string typed = field;
      st_.Open = Entry::None;
      GotoAddress(typed);
      return;
    }
    // Anything else changes nothing.
  }
}

void Viewer::GotoAddress(const std::string& field) {
  st_.Probe = field;
  if (!IsHexText()) return;  // a space left in the field: not an address
  const listing::Offset S = lst_.GetPos();
  const std::string F = UpperCase(field);

  // The first candidate: the top line when the address is not below the
  // top line's, otherwise the first line of the listing.
  listing::Offset L = S;
  std::string A = UpperCase(AddressField(ReadTopLine()));
  st_.Probe = A;
  if (!IsHexText() || TextLess(F, A)) {
    lst_.SetPos(0);
    L = 0;
    A = UpperCase(AddressField(ReadTopLine()));
  }
  // SameText ignores letter case, so the later candidates need no
  // upper-casing.
  if (SameText(A, F)) {
    JumpTo(L, S);
  } else if (lst_.ListingExhausted()) {
    lst_.SetPos(S);
  } else {
    ScanForAddress(F, S);  // the next candidates, from the line after it
  }
}

}  // namespace viewer
