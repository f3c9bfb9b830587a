#include "tools/destsum_logic.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "listing/plain_scan.h"
#include "tools/fields.h"

namespace destsum {
namespace {

// The value of each byte as a hexadecimal digit, or -1.
constexpr std::array<std::int8_t, 256> kHexDigit = [] {
  std::array<std::int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = static_cast<std::int8_t>(c >= '0' && c <= '9'   ? c - '0'
                                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                           : -1);
  }
  return t;
}();

int HexDigitValue(char c) { return kHexDigit[static_cast<unsigned char>(c)]; }

// The signed reading of an unsigned target value (see TargetValueOf).
std::int32_t SignedValue(std::uint32_t v) {
  std::int64_t value = v;
  if (v >= 0x8000 && v <= 0xFFFF) {
    value -= 0x10000;
  } else if (v >= 0x80000000u) {
    value -= 0x100000000;
  }
  return static_cast<std::int32_t>(value);
}

constexpr std::size_t kFirstSlots = 1024;

}  // namespace

bool IsHexText(std::string_view probe) {
  if (probe.empty()) return false;
  for (char c : probe) {
    if (HexDigitValue(c) < 0) return false;
  }
  return true;
}

std::string_view TargetTextOf(std::string_view line) {
  if (tools::Field(line, 36, 4) != "call") return {};
  std::string_view target = tools::Field(line, 43, 6);
  if (!IsHexText(target)) return {};
  std::string_view probe = tools::Field(line, 43, 8);
  if (IsHexText(probe)) target = probe;
  return target;
}

std::int32_t TargetValueOf(std::string_view target_text) {
  std::uint32_t v = 0;
  for (char c : target_text) v = v * 16 + static_cast<std::uint32_t>(HexDigitValue(c));
  return SignedValue(v);
}

void TargetTable::CountLine(std::string_view line) {
  std::string_view target = TargetTextOf(line);
  if (!target.empty()) Add(TargetValueOf(target));
}

void TargetTable::CountBlockCall(const char* line) {
  // TargetTextOf without the line's size: a plain block has no CR inside a
  // line, so the first CR from character 40 on ends it, and the digits
  // from character 43 on stop there at the latest.
  const char* field = line + 42;
  if (line[39] == listing::kCR || line[40] == listing::kCR || line[41] == listing::kCR) return;  // no target
  std::size_t run = 0;  // digits from character 43, at most 8
  while (run < 8 && HexDigitValue(field[run]) >= 0) ++run;
  // Eight digits, or all the line has there; else the first six.
  std::size_t digits = run == 8 || (run > 0 && field[run] == listing::kCR) ? run : run >= 6 ? 6 : 0;
  if (digits == 0) return;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < digits; ++k) v = v * 16 + static_cast<std::uint32_t>(HexDigitValue(field[k]));
  Add(SignedValue(v));
}

void TargetTable::Add(std::int32_t value) {
  if (value == 0) {
    has_zero_ = true;
    return;
  }
  if ((count_ + 1) * 2 > slots_.size()) Grow();
  const auto key = static_cast<std::uint32_t>(value);
  const std::size_t mask = slots_.size() - 1;
  // Fibonacci hashing: the high bits of the product spread near values.
  const int shift = 32 - std::countr_zero(slots_.size());
  for (std::size_t i = (key * 2654435769u) >> shift;; i = (i + 1) & mask) {
    if (slots_[i] == key) return;
    if (slots_[i] == 0) {
      slots_[i] = key;
      ++count_;
      return;
    }
  }
}

void TargetTable::Grow() {
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, 0);
  const std::size_t mask = slots_.size() - 1;
  const int shift = 32 - std::countr_zero(slots_.size());
  for (std::uint32_t key : old) {
    if (key == 0) continue;
    std::size_t i = (key * 2654435769u) >> shift;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = key;
  }
}

namespace {

// Where "call" stands in a call line of the wide layout (column 36).
constexpr std::size_t kCallAt = 35;
// The characters of a line that TargetTextOf looks at: up to column 50.
constexpr std::size_t kLineHead = 50;

// The block is searched for call lines, not split into lines: a bit per
// byte marks each "c" with an "l" three bytes on, and only those places
// are tested in full. Nearly every one is the "call" of a call line.

// Bit k: a "c" at t[64 w + k] and an "l" 3 bytes on, both inside t[0, n).
std::uint64_t CandidateWord(const char* t, std::size_t n, std::size_t w) {
  std::uint64_t bits = 0;
  for (std::size_t k = 0; k < 64; ++k) {
    std::size_t j = w * 64 + k;
    if (j + 3 < n && t[j] == 'c' && t[j + 3] == 'l') bits |= std::uint64_t{1} << k;
  }
  return bits;
}

// The first word from w on, below `last`, with a candidate, its bits in
// `bits`; `last` when there is none. The bytes of these words and the 3
// after each lie inside the block.
std::size_t NextCandidatesScalar(const char* t, std::size_t n, std::size_t w, std::size_t last,
                                 std::uint64_t& bits) {
  for (; w < last; ++w) {
    bits = CandidateWord(t, n, w);
    if (bits != 0) return w;
  }
  return last;
}

#if defined(__x86_64__)
std::size_t NextCandidatesSse2(const char* t, std::size_t w, std::size_t last, std::uint64_t& bits) {
  const __m128i c = _mm_set1_epi8('c');
  const __m128i l = _mm_set1_epi8('l');
  for (; w < last; ++w) {
    std::uint64_t word = 0;
    for (unsigned k = 0; k < 64; k += 16) {
      const char* p = t + w * 64 + k;
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3));
      __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(v, c), _mm_cmpeq_epi8(v3, l));
      word |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(hit))} << k;
    }
    if (word != 0) {
      bits = word;
      return w;
    }
  }
  return last;
}

__attribute__((target("avx2"))) std::size_t NextCandidatesAvx2(const char* t, std::size_t w, std::size_t last,
                                                                std::uint64_t& bits) {
  const __m256i c = _mm256_set1_epi8('c');
  const __m256i l = _mm256_set1_epi8('l');
  for (; w < last; ++w) {
    const char* p = t + w * 64;
    __m256i lo = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), c),
                                  _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3)), l));
    __m256i hi =
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), c),
                         _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 35)), l));
    std::uint64_t word = std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(lo))} |
                         std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))} << 32;
    if (word != 0) {
      bits = word;
      return w;
    }
  }
  return last;
}

__attribute__((target("avx512bw"))) std::size_t NextCandidatesAvx512(const char* t, std::size_t w, std::size_t last,
                                                                      std::uint64_t& bits) {
  const __m512i c = _mm512_set1_epi8('c');
  const __m512i l = _mm512_set1_epi8('l');
  for (; w < last; ++w) {
    const char* p = t + w * 64;
    std::uint64_t word = _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), c),
                                                     _mm512_loadu_si512(p + 3), l);
    if (word != 0) {
      bits = word;
      return w;
    }
  }
  return last;
}
#endif

// The given vector form, over words [w, last).
std::size_t NextCandidates(SearchForm form, const char* t, std::size_t n, std::size_t w, std::size_t last,
                           std::uint64_t& bits) {
#if defined(__x86_64__)
  if (form == SearchForm::Avx512) return NextCandidatesAvx512(t, w, last, bits);
  if (form == SearchForm::Avx2) return NextCandidatesAvx2(t, w, last, bits);
  if (form == SearchForm::Sse2) return NextCandidatesSse2(t, w, last, bits);
#endif
  return NextCandidatesScalar(t, n, w, last, bits);
}

}  // namespace

void TargetTable::CountBlock(const listing::PlainBlock& block, SearchForm form) {
  const std::string_view text = block.text();
  const char* t = text.data();
  const std::size_t n = text.size();
  // Words whose bytes and the 3 behind each lie in the block are searched
  // in vector form, the rest byte by byte.
  const std::size_t vector_words = n >= 3 ? (n - 3) / 64 : 0;
  const std::size_t words = n / 64 + 1;
  std::uint64_t bits = 0;
  for (std::size_t w = 0;; ++w) {
    w = w < vector_words ? NextCandidates(form, t, n, w, vector_words, bits) : w;
    if (w >= vector_words) w = NextCandidatesScalar(t, n, w, words, bits);
    if (w >= words) return;
    for (; bits != 0; bits &= bits - 1) {
      std::size_t at = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      // The full test: "call" there, and its line starts 35 bytes before.
      if (at >= kCallAt && tools::HasWordAt(t, at, "call") && block.LineStartOf(at) == at - kCallAt) {
        CountBlockCall(t + at - kCallAt);
      }
    }
  }
}

std::uint64_t CountTargets(listing::Listing& file) {
  TargetTable targets;
  const SearchForm form = BestSearchForm();
  // The end test comes before every read, the first one included; it is
  // false before each line of a plain block.
  while (!file.ListingExhausted()) {
    listing::PlainBlock block = file.PlainLines();
    if (block.empty()) {
      // Only the characters up to the target field matter: a long line is
      // not held whole.
      targets.CountLine(file.ReadLineHead(kLineHead));
      continue;
    }
    targets.CountBlock(block, form);
    file.Advance(block.size());
  }
  return targets.TargetCount();
}

}  // namespace destsum
