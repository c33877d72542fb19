// Vector tests of which bytes of a block belong to a WindowClass: by its ranges at every level,
// by its nibble tables at AVX2 and AVX-512BW. The class-window block scans and the automaton's
// skipping states share them.
#pragma once

#include <cstdint>

#include "dfa/class_window.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace dorv {

// Bit h % 8 at index h of every 16-byte lane: the bit of a high nibble h in a nibble table.
inline constexpr uint8_t kNibbleBits[64] = {
    1,  2,   4,  8,   16, 32, 64, 128, 1,  2,   4,  8,   16, 32, 64, 128, 1,  2,   4,  8,  16, 32,
    64, 128, 1,  2,   4,  8,  16, 32,  64, 128, 1,  2,   4,  8,  16, 32,  64, 128, 1,  2,  4,  8,
    16, 32,  64, 128, 1,  2,  4,  8,   16, 32,  64, 128, 1,  2,  4,  8,   16, 32,  64, 128};

// The members among 16 bytes of a class tested by ranges: unsigned x - low <= width as
// min(x - low, width) == x - low, the SSE2 and AVX2 way.
inline uint32_t range_members(const WindowClass& c, __m128i v) {
  uint32_t m = 0;
  for (int32_t r = 0; r < c.range_count; ++r) {
    const __m128i offset = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(c.low[r])));
    const __m128i width = _mm_set1_epi8(static_cast<char>(c.width[r]));
    m |= static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(offset, width), offset)));
  }
  return c.complement != 0 ? ~m & 0xFFFFu : m;
}

// The members among 32 bytes of a class tested by ranges.
__attribute__((target("avx2"))) inline uint32_t range_members(const WindowClass& c, __m256i v) {
  uint32_t m = 0;
  for (int32_t r = 0; r < c.range_count; ++r) {
    const __m256i offset = _mm256_sub_epi8(v, _mm256_set1_epi8(static_cast<char>(c.low[r])));
    const __m256i width = _mm256_set1_epi8(static_cast<char>(c.width[r]));
    m |= static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(offset, width), offset)));
  }
  return c.complement != 0 ? ~m : m;
}

// The members among 32 or 64 bytes of a class tested by its nibble tables: the table of the
// byte's half at its low nibble (a shuffle yields 0 where the index has its top bit set, so each
// table answers only for its own half), tested at the bit of its high nibble.
__attribute__((target("avx2"))) inline uint32_t nibble_members(const WindowClass& c, __m256i v) {
  const __m256i low_half = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.low_half));
  const __m256i high_half = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.high_half));
  const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kNibbleBits));
  const __m256i rows =
      _mm256_or_si256(_mm256_shuffle_epi8(low_half, v),
                      _mm256_shuffle_epi8(high_half, _mm256_xor_si256(v, _mm256_set1_epi8(-128))));
  const __m256i high_nibble = _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(15));
  const __m256i absent = _mm256_cmpeq_epi8(
      _mm256_and_si256(rows, _mm256_shuffle_epi8(bits, high_nibble)), _mm256_setzero_si256());
  return ~static_cast<uint32_t>(_mm256_movemask_epi8(absent));
}

// The members among 64 bytes of a class tested by ranges.
__attribute__((target("avx512f,avx512bw"))) inline uint64_t range_members(const WindowClass& c,
                                                                          __m512i v) {
  uint64_t m = 0;
  for (int32_t r = 0; r < c.range_count; ++r) {
    const __m512i low = _mm512_set1_epi8(static_cast<char>(c.low[r]));
    const __m512i width = _mm512_set1_epi8(static_cast<char>(c.width[r]));
    m |= _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, low), width);
  }
  return c.complement != 0 ? ~m : m;
}

__attribute__((target("avx512f,avx512bw"))) inline uint64_t nibble_members(const WindowClass& c,
                                                                           __m512i v) {
  const __m512i low_half = _mm512_loadu_si512(c.low_half);
  const __m512i high_half = _mm512_loadu_si512(c.high_half);
  const __m512i bits = _mm512_loadu_si512(kNibbleBits);
  const __m512i rows =
      _mm512_or_si512(_mm512_shuffle_epi8(low_half, v),
                      _mm512_shuffle_epi8(high_half, _mm512_xor_si512(v, _mm512_set1_epi8(-128))));
  const __m512i high_nibble = _mm512_and_si512(_mm512_srli_epi16(v, 4), _mm512_set1_epi8(15));
  return _mm512_test_epi8_mask(rows, _mm512_shuffle_epi8(bits, high_nibble));
}

}  // namespace dorv
#endif
