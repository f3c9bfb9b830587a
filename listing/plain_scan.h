// The scan behind Listing::PlainLines, in the forms the processor may
// run: byte by byte, SSE2 and AVX2. All give the same result.
//
// Each scans [b, b + n) from the line start b for the first byte where
// plain line splitting stops being exact: a zero byte, a 0x1A, or an LF
// followed by a CR (which is then line content), unless that LF is the one
// consumed after a line-ending CR. Before that point they set bit i of
// cr_bits for every CR at b[i], and of mark_bits for every byte `mark`
// (none when mark is 0); the bitmaps need n / 64 + 1 words. b[-1] is never
// read; b[n] must be readable. The result is the offset of the trouble, or
// n when there is none. With `before_readable`, b[-1] may be read: it is
// the byte in front of the line start b (whose LF, if any, was consumed),
// or any byte but a CR.
#pragma once

#include <cstddef>
#include <cstdint>

namespace listing {

// The bytes the line rules turn on.
inline constexpr char kCR = 13;
inline constexpr char kLF = 10;
inline constexpr char kNul = 0;
inline constexpr char kSub = 0x1A;

// The fastest form this processor runs.
std::size_t ScanPlain(const char* b, std::size_t n, char mark, std::uint64_t* cr_bits, std::uint64_t* mark_bits,
                      bool before_readable = false);

// Byte by byte from offset i (used for the ends of the vector forms; with
// i = 0 the whole scan).
std::size_t ScanTail(const char* b, std::size_t i, std::size_t n, char mark, std::uint64_t* cr_bits,
                     std::uint64_t* mark_bits);

#if defined(__x86_64__)
std::size_t ScanPlainSse2(const char* b, std::size_t n, char mark, std::uint64_t* cr_bits, std::uint64_t* mark_bits,
                          bool before_readable = false);
// Only on processors with AVX2 (HaveAvx2).
std::size_t ScanPlainAvx2(const char* b, std::size_t n, char mark, std::uint64_t* cr_bits, std::uint64_t* mark_bits,
                          bool before_readable = false);
bool HaveAvx2();
#endif

// The vector forms of the block searches (plain scan, packlist's marks,
// destsum's call search); every form gives the same result.
enum class SimdForm { Bytes, Sse2, Avx2, Avx512 };
bool HaveSimdForm(SimdForm form);
// The fastest form this processor runs.
SimdForm BestSimdForm();

}  // namespace listing
