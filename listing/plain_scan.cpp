// The scan behind plain blocks of lines: one pass over the buffered bytes
// finds where plain splitting at CRs stops being exact and records the CR
// positions (and those of one more byte) as bitmaps.
#include "listing/plain_scan.h"

#include <initializer_list>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace listing {

// The words from i on (i a multiple of 64) are written afresh.
std::size_t ScanTail(const char* b, std::size_t i, std::size_t n, char mark, std::uint64_t* cr_bits,
                     std::uint64_t* mark_bits) {
  std::uint64_t cr = 0, marks = 0;
  for (; i < n; ++i) {
    // The bits gathered so far are dropped at each word boundary, so a start inside a word would
    // lose the CRs already recorded below it; hence i must be a multiple of 64.
    if ((i & 63) == 0) cr = marks = 0;
    char c = b[i];
    // In CR LF CR the LF at offset 1 follows a CR and is passed over, while in "a" LF CR the LF at
    // offset 1 stops the scan. At i = n - 1 the test can look at b[n], and the i == 0 case keeps
    // it from touching b[-1].
    bool lf_cr = c == kLF && b[i + 1] == kCR && (i == 0 || b[i - 1] != kCR);
    if (c == kNul || c == kSub || lf_cr) break;
    if (c == kCR) cr |= std::uint64_t{1} << (i & 63);
    if (mark != 0 && c == mark) marks |= std::uint64_t{1} << (i & 63);
    cr_bits[i >> 6] = cr;
    mark_bits[i >> 6] = marks;
  }
  // A stop on the first byte of a word, say at 64, leaves before that word is stored, so it is
  // cleared here. When i reaches n at a multiple of 64 there is no partial word, and the next one
  // is left untouched.
  if (i < n || (i & 63) != 0) {
    cr_bits[i >> 6] = (i & 63) == 0 ? 0 : cr;
    mark_bits[i >> 6] = (i & 63) == 0 ? 0 : marks;
  }
  return i;
}

namespace {

// Stores the masks of the word at offset i, cut at its trouble if any;
// returns the trouble's offset in the word, or 64.
inline unsigned StoreWord(std::size_t i, std::uint64_t trouble, std::uint64_t cr, std::uint64_t marks,
                          std::uint64_t* cr_bits, std::uint64_t* mark_bits) {
  if (trouble == 0) {
    cr_bits[i >> 6] = cr;
    mark_bits[i >> 6] = marks;
    return 64;
  }
  // Counting trailing zeros is undefined for 0, which the return above rules out. The lowest set
  // bit is the first trouble byte.
  unsigned at = static_cast<unsigned>(__builtin_ctzll(trouble));
  // Keeps the bits below the trouble: at = 3 gives a shift by 61 and the mask 7, bits 0 to 2. A
  // shift by 64 would be undefined, so at = 0 is handled apart.
  std::uint64_t below = at == 0 ? 0 : ~std::uint64_t{0} >> (64 - at);
  cr_bits[i >> 6] = cr & below;
  mark_bits[i >> 6] = marks & below;
  return at;
}

}  // namespace

#if defined(__x86_64__)
std::size_t ScanPlainSse2(const char* b, std::size_t n, char mark, std::uint64_t* cr_bits,
                          std::uint64_t* mark_bits, bool before_readable) {
  if (n < 128) return ScanTail(b, 0, n, mark, cr_bits, mark_bits);
  std::size_t i = 0;
  // The vector loop loads from p - 1, which for the first word would be b[-1]. Unless that byte
  // may be read, the first 64 bytes go through the byte form, and the loop starts at 64.
  if (!before_readable) {
    std::size_t first = ScanTail(b, 0, 64, mark, cr_bits, mark_bits);
    if (first < 64) return first;
    i = 64;
  }
  const __m128i nul = _mm_setzero_si128();
  const __m128i sub = _mm_set1_epi8(kSub);
  const __m128i lf = _mm_set1_epi8(kLF);
  const __m128i cr = _mm_set1_epi8(kCR);
  const __m128i mk = _mm_set1_epi8(mark);
  // i never passes n, so the unsigned difference cannot wrap. The last load at p + 1 ends at b[i +
  // 64], at most b[n].
  for (; n - i >= 64; i += 64) {
    std::uint64_t trouble = 0, crs = 0, marks = 0;
    for (unsigned k = 0; k < 64; k += 16) {
      const char* p = b + i + k;
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1));
      __m128i bad = _mm_or_si128(_mm_cmpeq_epi8(v, nul), _mm_cmpeq_epi8(v, sub));
      __m128i lfcr = _mm_and_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(next, cr));
      // andnot inverts its first operand: an LF before a CR counts only where the byte in front is
      // not a CR.
      bad = _mm_or_si128(bad, _mm_andnot_si128(_mm_cmpeq_epi8(prev, cr), lfcr));
      // Each 16-byte step fills its own quarter of the word: bit 2 of the step at k = 16 becomes
      // bit 18.
      trouble |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(bad))} << k;
      crs |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)))} << k;
      if (mark != 0) marks |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, mk)))} << k;
    }
    unsigned at = StoreWord(i, trouble, crs, marks, cr_bits, mark_bits);
    if (at < 64) return i + at;
  }
  // Here i is a multiple of 64 and at least 64, so the words already stored stay as they are and
  // ScanTail can look back at b[i - 1].
  return ScanTail(b, i, n, mark, cr_bits, mark_bits);
}

namespace {

// 32 bytes of the AVX2 scan: the trouble mask; the CR and mark masks in
// crmask and markmask.
__attribute__((target("avx2"))) inline std::uint32_t Step32(const char* p, __m256i mk, bool marking,
                                                             std::uint32_t& crmask, std::uint32_t& markmask) {
  const __m256i nul = _mm256_setzero_si256();
  const __m256i sub = _mm256_set1_epi8(kSub);
  const __m256i lf = _mm256_set1_epi8(kLF);
  const __m256i cr = _mm256_set1_epi8(kCR);
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
  __m256i bad = _mm256_or_si256(_mm256_cmpeq_epi8(v, nul), _mm256_cmpeq_epi8(v, sub));
  auto lfcr = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(v, lf), _mm256_cmpeq_epi8(next, cr))));
  // The load at p - 1 is made only when some LF stands before a CR, as no other byte depends on
  // its predecessor.
  if (lfcr != 0) {  // rare: an empty line, or a CR that is line content
    __m256i prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1));
    lfcr &= ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(prev, cr)));
  }
  crmask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cr)));
  markmask = marking ? static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, mk))) : 0;
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(bad)) | lfcr;
}

}  // namespace

__attribute__((target("avx2"))) std::size_t ScanPlainAvx2(const char* b, std::size_t n, char mark,
                                                           std::uint64_t* cr_bits, std::uint64_t* mark_bits,
                                                           bool before_readable) {
  if (n < 128) return ScanTail(b, 0, n, mark, cr_bits, mark_bits);
  std::size_t i = 0;
  if (!before_readable) {
    std::size_t first = ScanTail(b, 0, 64, mark, cr_bits, mark_bits);
    if (first < 64) return first;
    i = 64;
  }
  const __m256i mk = _mm256_set1_epi8(mark);
  const bool marking = mark != 0;
  for (; n - i >= 64; i += 64) {
    std::uint32_t c0, c1, m0, m1;
    std::uint32_t t0 = Step32(b + i, mk, marking, c0, m0);
    std::uint32_t t1 = Step32(b + i + 32, mk, marking, c1, m1);
    // The halves are widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // Bit 0 of t1 becomes bit 32, the byte at i + 32.
    std::uint64_t trouble = std::uint64_t{t0} | std::uint64_t{t1} << 32;
    std::uint64_t crs = std::uint64_t{c0} | std::uint64_t{c1} << 32;
    std::uint64_t marks = std::uint64_t{m0} | std::uint64_t{m1} << 32;
    if (trouble != 0) return i + StoreWord(i, trouble, crs, marks, cr_bits, mark_bits);
    cr_bits[i >> 6] = crs;
    mark_bits[i >> 6] = marks;
  }
  return ScanTail(b, i, n, mark, cr_bits, mark_bits);
}

bool HaveAvx2() {
  // Initialised once, on the first call, even when several threads arrive together; later calls
  // reuse the answer.
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

bool HaveSimdForm(SimdForm form) {
  switch (form) {
    case SimdForm::Bytes:
      return true;
#if defined(__x86_64__)
    // SSE2 is part of the x86-64 baseline, so no processor check is needed.
    case SimdForm::Sse2:
      return true;
    case SimdForm::Avx2:
      return HaveAvx2();
    case SimdForm::Avx512: {
      static const bool have = __builtin_cpu_supports("avx512bw");
      return have;
    }
#else
    default:
      return false;
#endif
  }
  return false;
}

SimdForm BestSimdForm() {
  // Tried from widest to narrowest, so the first form available wins; Bytes is left when none is.
  for (SimdForm form : {SimdForm::Avx512, SimdForm::Avx2, SimdForm::Sse2}) {
    if (HaveSimdForm(form)) return form;
  }
  return SimdForm::Bytes;
}

std::size_t ScanPlain(const char* b, std::size_t n, char mark, std::uint64_t* cr_bits, std::uint64_t* mark_bits,
                      bool before_readable) {
#if defined(__x86_64__)
  // The widest form used here is AVX2, even where BestSimdForm reports Avx512.
  if (HaveAvx2()) return ScanPlainAvx2(b, n, mark, cr_bits, mark_bits, before_readable);
  return ScanPlainSse2(b, n, mark, cr_bits, mark_bits, before_readable);
#else
  (void)before_readable;
  // ScanTail never reads b[-1], so before_readable makes no difference to it.
  return ScanTail(b, 0, n, mark, cr_bits, mark_bits);
#endif
}

}  // namespace listing
