// The program runner shared by the two viewer programs.
#pragma once

#include "viewer/state.h"

namespace viewer {

// Opens the listing named by the command tail and runs the viewer on the
// terminal when standard output is one, otherwise on the in-memory screen
// fed from standard input, whose final contents are written to standard
// output at the end. Returns the exit code: 0 after Esc or when the key
// input is used up, 1 after a listing failure (its report written last),
// a screen dump that could not be written or a terminal that cannot be
// used (both said on standard error, naming the program as typed), 128 +
// the signal after an interrupt.
int RunViewerProgram(int argc, char** argv, ViewerKind kind);

}  // namespace viewer
