#include "listing/program_name.h"

namespace listing {

std::string NameAsTyped(int argc, char** argv, std::string_view usual) {
  std::string_view typed = argc > 0 && argv[0] != nullptr ? std::string_view(argv[0]) : std::string_view();
  if (const auto slash = typed.rfind('/'); slash != std::string_view::npos) typed.remove_prefix(slash + 1);
  return std::string(typed.empty() ? usual : typed);
}

}  // namespace listing
