#include "tools/destsum_logic.h"

#include "tools/fields.h"

namespace destsum {
namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsHexText(std::string_view probe) {
  if (probe.empty()) return false;
  for (char c : probe) {
    if (HexDigitValue(c) < 0) return false;
  }
  return true;
}

std::string_view TargetTextOf(std::string_view line) {
  if (tools::Field(line, 36, 4) != "call") return {};
  std::string_view target = tools::Field(line, 43, 6);
  if (!IsHexText(target)) return {};
  std::string_view probe = tools::Field(line, 43, 8);
  if (IsHexText(probe)) target = probe;
  return target;
}

std::int32_t TargetValueOf(std::string_view target_text) {
  std::uint32_t v = 0;
  for (char c : target_text) v = v * 16 + static_cast<std::uint32_t>(HexDigitValue(c));
  std::int64_t value = v;
  if (v >= 0x8000 && v <= 0xFFFF) {
    value -= 0x10000;
  } else if (v >= 0x80000000u) {
    value -= 0x100000000;
  }
  return static_cast<std::int32_t>(value);
}

void TargetTable::CountLine(std::string_view line) {
  std::string_view target = TargetTextOf(line);
  if (!target.empty()) values_.insert(TargetValueOf(target));
}

std::uint64_t CountTargets(listing::Listing& file) {
  TargetTable targets;
  // The end test comes before every read, the first one included; it is
  // false before each line of a plain block.
  while (!file.ListingExhausted()) {
    listing::PlainBlock block = file.PlainLines();
    if (block.empty()) {
      targets.CountLine(file.ReadLineView());
      continue;
    }
    block.ForEachLine([&targets](const char* line, std::size_t size) {
      // Only call lines need the full test.
      if (size >= 39 && tools::HasWordAt(line, 35, "call")) targets.CountLine({line, size});
    });
    file.Advance(block.size());
  }
  return targets.TargetCount();
}

}  // namespace destsum
