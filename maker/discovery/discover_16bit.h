// What is particular to 16-bit code and to raw code: routines that do not
// come back to the byte after their call, the sweep of raw code, and the
// conventions by which compiled 16-bit code is found in the gaps.
#pragma once

#include <cstdint>

#include "maker/decoder.h"
#include "maker/discovery/discover_map.h"

namespace maker::discovery {

// Whether the routine at target takes its return address off the stack at
// once into a register that can read what follows the call (pop si, as a
// print routine does that reads the message behind its call; in 16-bit
// code bx, bp, si or di): such a call does not come back to the byte
// after it.
bool PopsReturnAddress(const CodeMap& map, const Decoder& decoder, std::uint64_t target, std::uint64_t seg_base);

// A byte of a message: printable ASCII, tab, CR or LF.
inline bool IsMessageByte(std::uint8_t b) { return (b >= 0x20 && b < 0x7F) || b == 9 || b == 10 || b == 13; }

// Raw code without --flow: the flow from the entry points first, then
// every byte no path took, decoded in turn; the sweep restarts at each
// direct call or jump target that would lie inside one of its own
// instructions, so that every target has its line.
void SweepRaw(CodeMap& map, const Decoder& decoder, Walker& walker, Found& found);

// The gaps of 16-bit code: tables of near pointers, prologues, and code
// that starts behind other code and runs cleanly to a return.
void FindGapCode16(CodeMap& map, const Decoder& decoder, Walker& walker, Found& found);

}  // namespace maker::discovery
