// Text routines of the viewer: line fields, the case-blind address
// comparison, the text order of the address searches and the field splice
// of the goto box. None of them allocates unless it returns a new string.
#pragma once

#include <string>
#include <string_view>

namespace viewer {

// Characters a to b (1-based, inclusive) of a line: fewer when the line
// ends earlier, none when it ends before a.
std::string_view Chars(std::string_view line, int a, int b);

// The bytes "a" to "z" changed to "A" to "Z"; every other byte unchanged.
std::string UpperCase(std::string_view s);

// Equality ignoring the letter case of "a" to "z": both texts upper-cased,
// then the same length and the same bytes.
bool SameText(std::string_view a, std::string_view b);

// The text order of the address searches: bytes compared as unsigned
// values, the first difference decides, a text that begins another is the
// lesser. Letter case counts.
bool TextLess(std::string_view a, std::string_view b);

// With an empty replacement: removes count characters at start (1-based).
// Otherwise: overwrites the characters from start on with those of the
// replacement, at most count of them and never beyond the end of the text.
// A start below 1 or a negative count fails with "Illegal function call".
void SpliceText(std::string& text, int start, int count, std::string_view replacement);

// Whether a search text occurs in a line. An empty search text occurs in
// every line that is not empty and in no empty line.
bool Occurs(std::string_view line, std::string_view text);

// A procedure line: ";PROC{" anywhere in it.
bool IsMarkerLine(std::string_view line);

// Characters 31 to 34 are exactly "call".
bool HasCallMnemonic(std::string_view line);

// Characters 36 to 41: the target text of a call line.
std::string_view CallTargetText(std::string_view line);

// Characters 1 to 6: the address field of a line.
std::string_view AddressField(std::string_view line);

}  // namespace viewer
