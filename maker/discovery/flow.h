// Following the flow from a program's starts, for callers that want only
// the layout: the spans and the procedures found, as Discover gives them.
#pragma once

#include <vector>

#include "maker/decoder.h"
#include "maker/image.h"

namespace maker {

struct FlowResult {
  // Sorted, disjoint spans covering every byte of every region: Code spans
  // hold the instructions found (each decoded from the span's start on,
  // with the span's seg_base), Data and Table spans the rest.
  std::vector<Span> spans;
  // Procedure starts found on the way (the image's own procs and its entry
  // are not repeated): call targets, pointers that lead to code, code found
  // in the gaps.
  std::vector<ProcStart> procs;
};

FlowResult FollowFlow(const Image& image, const Decoder& decoder);

}  // namespace maker
