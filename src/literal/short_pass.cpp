// The short-keyword pass: the nibble tests of the two bytes before each candidate end, one end at a
// time, or sixteen, thirty-two or sixty-four at once by the vector level chosen at preparation.
#include "literal/short_pass.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace dorv {

namespace {

// The pass looks at most this many ends ahead: the grams may find an occurrence first, and the
// ends looked at past it are looked at again by the next search, from the line after it.
constexpr size_t kShortLookahead = 1024;

inline bool passes(const ShortFilter& pass, const unsigned char* e) {
  return (pass.bucket_bits[0][e[-2]] & pass.bucket_bits[1][e[-1]]) != 0;
}

#if defined(__x86_64__) || defined(__i386__)
// The ends e..e + 15 that pass, with the SSSE3 byte shuffle.
__attribute__((target("ssse3"))) inline uint32_t block_ssse3(const ShortFilter& pass,
                                                             const unsigned char* e) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  __m128i hits = _mm_set1_epi8(-1);
  for (int j = 0; j < 2; ++j) {
    __m128i low;
    __m128i high;
    std::memcpy(&low, &pass.low[j], sizeof low);
    std::memcpy(&high, &pass.high[j], sizeof high);
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e - 2 + j));
    const __m128i lo = _mm_shuffle_epi8(low, _mm_and_si128(bytes, nibble));
    const __m128i hi = _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble));
    hits = _mm_and_si128(hits, _mm_and_si128(lo, hi));
  }
  return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(hits, _mm_setzero_si128()))) &
         0xFFFFu;
}

// The ends e..e + 31 that pass, with AVX2 (each 128-bit half shuffles within itself, so both
// halves hold the same tables).
__attribute__((target("avx2"))) inline uint32_t block_avx2(const ShortFilter& pass,
                                                           const unsigned char* e) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i hits = _mm256_set1_epi8(-1);
  for (int j = 0; j < 2; ++j) {
    const __m256i low = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(&pass.low[j])));
    const __m256i high = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(&pass.high[j])));
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e - 2 + j));
    const __m256i lo = _mm256_shuffle_epi8(low, _mm256_and_si256(bytes, nibble));
    const __m256i hi =
        _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
    hits = _mm256_and_si256(hits, _mm256_and_si256(lo, hi));
  }
  return ~static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(hits, _mm256_setzero_si256())));
}

// The ends e..e + 63 that pass, with AVX-512BW.
__attribute__((target("avx512f,avx512bw"))) inline uint64_t block_avx512(const ShortFilter& pass,
                                                                         const unsigned char* e) {
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  __m512i hits = _mm512_set1_epi8(-1);
  for (int j = 0; j < 2; ++j) {
    // Four copies of each table, one for each 128-bit quarter.
    unsigned char wide[2][64];
    for (int quarter = 0; quarter < 4; ++quarter) {
      std::memcpy(wide[0] + 16 * quarter, &pass.low[j], 16);
      std::memcpy(wide[1] + 16 * quarter, &pass.high[j], 16);
    }
    const __m512i low = _mm512_loadu_si512(wide[0]);
    const __m512i high = _mm512_loadu_si512(wide[1]);
    const __m512i bytes = _mm512_loadu_si512(e - 2 + j);
    const __m512i lo = _mm512_shuffle_epi8(low, _mm512_and_si512(bytes, nibble));
    const __m512i hi =
        _mm512_shuffle_epi8(high, _mm512_and_si512(_mm512_srli_epi16(bytes, 4), nibble));
    hits = _mm512_and_si512(hits, _mm512_and_si512(lo, hi));
  }
  return _mm512_test_epi8_mask(hits, hits);
}

// short_pass_next at each width, Width ends a step while a step's reads stay before end (the
// ends a step tests read up to Width - 2 bytes past the first).
#define DORV_SHORT_NEXT(name, target_list, Width, block)                           \
  __attribute__((target(target_list))) inline const unsigned char* name(           \
      const ShortFilter& pass, const unsigned char* e, const unsigned char* end,   \
      const unsigned char* limit) {                                                \
    for (; e < limit && static_cast<size_t>(end - e) >= (Width); e += (Width)) {   \
      if (const uint64_t bits = block(pass, e)) return e + std::countr_zero(bits); \
    }                                                                              \
    return e;                                                                      \
  }
DORV_SHORT_NEXT(next_ssse3, "ssse3", 16, block_ssse3)
DORV_SHORT_NEXT(next_avx2, "avx2", 32, block_avx2)
DORV_SHORT_NEXT(next_avx512, "avx512f,avx512bw", 64, block_avx512)
#undef DORV_SHORT_NEXT
#endif

}  // namespace

uint32_t short_pass_block(const ShortFilter& pass, const unsigned char* e) {
#if defined(__x86_64__) || defined(__i386__)
  switch (pass.level) {
    case VectorLevel::avx512bw:
    case VectorLevel::avx2:
      return block_avx2(pass, e);
    case VectorLevel::sse2:
      return block_ssse3(pass, e) | block_ssse3(pass, e + 16) << 16;
    case VectorLevel::portable:
      break;
  }
#endif
  uint32_t bits = 0;
  for (int i = 0; i < 32; ++i) bits |= static_cast<uint32_t>(passes(pass, e + i)) << i;
  return bits;
}

const unsigned char* short_pass_next(const ShortFilter& pass, const unsigned char* from,
                                     const unsigned char* end) {
  const unsigned char* limit =
      static_cast<size_t>(end - from) > kShortLookahead ? from + kShortLookahead : end;
#if defined(__x86_64__) || defined(__i386__)
  switch (pass.level) {
    case VectorLevel::avx512bw:
      return next_avx512(pass, from, end, limit);
    case VectorLevel::avx2:
      return next_avx2(pass, from, end, limit);
    case VectorLevel::sse2:
      return next_ssse3(pass, from, end, limit);
    case VectorLevel::portable:
      break;
  }
#endif
  const unsigned char* e = from;
  while (e < limit && !passes(pass, e)) ++e;
  return e;
}

}  // namespace dorv
