// Finding a short text in a large block: the batch tools and the viewers'
// forward scans search whole blocks of lines at once instead of each line
// on its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace listing {

// The offset of the first occurrence of `text` (at least two characters)
// in `block` at or after `from`, or block.size() when there is none.
std::size_t FindText(std::string_view block, std::size_t from, std::string_view text);

}  // namespace listing
