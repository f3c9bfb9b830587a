// Finds code by following the flow: from each known start, decode
// instruction after instruction, taking jumps, conditional jumps and calls
// (near and far, with the segment carried along in 16-bit segmented code)
// until a return, an unconditional or indirect jump, or a stop ends the
// path. Bytes that no path reaches are data.
#pragma once

#include <vector>

#include "maker/decoder.h"
#include "maker/image.h"

namespace maker {

struct FlowResult {
  // Sorted, disjoint spans covering every byte of every region: Code spans
  // hold the instructions found (each decoded from the span's start on,
  // with the span's seg_base), Data spans the rest.
  std::vector<Span> spans;
  // Procedure starts found on the way: the targets of direct calls that
  // land in a region (named procs of the image are not repeated).
  std::vector<ProcStart> procs;
};

FlowResult FollowFlow(const Image& image, const Decoder& decoder);

}  // namespace maker
