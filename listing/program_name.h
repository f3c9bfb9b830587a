// The name a program gives itself at the head of its lines on standard
// error: the one it was run as, as a Unix command names itself.
#pragma once

#include <string>
#include <string_view>

namespace listing {

// The last part of argv[0]; `usual` when there is none.
std::string NameAsTyped(int argc, char** argv, std::string_view usual);

}  // namespace listing
