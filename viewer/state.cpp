/*
 * Allocates the zeroed history slots once, for one or two windows.
 */
#include "viewer/state.h"

namespace viewer {

// Windows() reads Kind, so Kind must stay declared before HistSlots.
ViewerState::ViewerState(ViewerKind kind)
    : Kind(kind), HistSlots(static_cast<std::size_t>(Windows()) * kHistSlots, 0) {}

}  // namespace viewer
