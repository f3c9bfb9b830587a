// Code page 437: the character set of the listing and of the screen cells.
#pragma once

#include <string>
#include <string_view>

namespace screen {

// The Unicode character that shows the code page 437 byte b. Byte 0 shows
// as a space; 0x01 to 0x1F and 0x7F as their CP437 glyphs; 0xFF as U+00A0.
char32_t Cp437ToUnicode(unsigned char b);

// The UTF-8 text of that character, appended to out.
void AppendCp437AsUtf8(std::string& out, unsigned char b);

// A whole CP437 text as UTF-8.
std::string Cp437ToUtf8(std::string_view cells);

}  // namespace screen
