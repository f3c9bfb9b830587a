/*
 * Searches a block for the first occurrence of a text and returns its offset, or the block's size
 * when there is none. FindText picks the AVX2 scan where the processor has it; that scan leaves
 * the block's tail to the memmem search.
 */
#include "listing/find_text.h"

#include <string.h>

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace listing {
namespace {

std::size_t FindPortable(std::string_view block, std::size_t from, std::string_view text) {
  const void* p = ::memmem(block.data() + from, block.size() - from, text.data(), text.size());
  return p == nullptr ? block.size() : static_cast<std::size_t>(static_cast<const char*>(p) - block.data());
}

#if defined(__x86_64__)
// Compares the first, the middle and the last character of the text at 32
// positions at once; only positions where all three match are compared in
// full.
__attribute__((target("avx2"))) std::size_t FindAvx2(std::string_view block, std::size_t from,
                                                     std::string_view text) {
  const char* b = block.data();
  const std::size_t n = block.size();
  const std::size_t last = text.size() - 1;
  const __m256i first_char = _mm256_set1_epi8(text.front());
  const __m256i last_char = _mm256_set1_epi8(text.back());
  const std::size_t mid = text.size() / 2;
  const __m256i mid_char = _mm256_set1_epi8(text[mid]);
  std::size_t i = from;
  // The bound keeps the load at the last character inside the block: with 40 bytes and a
  // 5-character text, i = 0 passes (36 <= 40) and i = 32 stops.
  for (; i + last + 32 <= n; i += 32) {
    __m256i head = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    __m256i tail = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + last));
    __m256i middle = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + mid));
    __m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(head, first_char), _mm256_cmpeq_epi8(tail, last_char));
    std::uint32_t mask = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(both, _mm256_cmpeq_epi8(middle, mid_char))));
    while (mask != 0) {
      // The lowest set bit is the earliest position, so the first full match is the answer.
      std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      // Both end characters already matched; for two characters the length is 0.
      if (std::memcmp(b + at + 1, text.data() + 1, last - 1) == 0) return at;
      mask &= mask - 1;
    }
  }
  return FindPortable(block, i, text);
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace

std::size_t FindText(std::string_view block, std::size_t from, std::string_view text) {
  // Also keeps the size subtraction in FindPortable from wrapping.
  if (from >= block.size()) return block.size();
#if defined(__x86_64__)
  // A one-character text would make last - 1 wrap in FindAvx2.
  if (text.size() >= 2 && HaveAvx2()) return FindAvx2(block, from, text);
#endif
  return FindPortable(block, from, text);
}

}  // namespace listing
