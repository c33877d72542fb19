// The short-keyword pass: the nibble tests of the two bytes before each candidate end, one end at a
// time, or sixteen, thirty-two or sixty-four at once by the vector level chosen at preparation.
#include "literal/short_pass.h"

#include <bit>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace dorv {

namespace {

// The AND keeps the buckets that accept both bytes, so an end passes when at least one bucket bit
// survives: 0b0110 and 0b0011 leave 0b0010 and pass, 0b0100 and 0b0011 leave 0 and fail. Two bytes
// before e must be readable.
inline bool passes(const ShortFilter& pass, const unsigned char* e) {
  return (pass.bucket_bits[0][e[-2]] & pass.bucket_bits[1][e[-1]]) != 0;
}

#if defined(__x86_64__) || defined(__i386__)
// The tables for the SSSE3 byte shuffle.
struct Tables16 {
  // Index 0 serves the byte at e - 2 and index 1 the one at e - 1, as in bucket_bits; low is
  // looked up by a byte's low nibble, high by its high nibble.
  __m128i low[2];
  __m128i high[2];
};

__attribute__((target("ssse3"))) inline Tables16 tables16(const ShortFilter& pass) {
  Tables16 tables;
  for (int j = 0; j < 2; ++j) {
    tables.low[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pass.low[j]));
    tables.high[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pass.high[j]));
  }
  return tables;
}

// The ends e..e + 15 that pass.
__attribute__((target("ssse3"))) inline uint32_t block16(const Tables16& tables,
                                                         const unsigned char* e) {
  // Keeps every shuffle index within 0..15; an index with its top bit set would yield zero and
  // lose a hit.
  const __m128i nibble = _mm_set1_epi8(0x0F);
  // All ones change nothing in an AND, so a lane stays nonzero only while some bucket bit survives
  // all four lookups.
  __m128i hits = _mm_set1_epi8(-1);
  for (int j = 0; j < 2; ++j) {
    // Loads e - 2..e + 13, then e - 1..e + 14, so that lane i holds the byte that end e + i needs.
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e - 2 + j));
    const __m128i lo = _mm_shuffle_epi8(tables.low[j], _mm_and_si128(bytes, nibble));
    // There is no shift of single bytes, and the 16-bit one drags in bits of the neighbour: bytes
    // 0x61, 0x4B become 0xB6, 0x04, which the mask cuts to 6 and 4.
    const __m128i hi =
        _mm_shuffle_epi8(tables.high[j], _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble));
    hits = _mm_and_si128(hits, _mm_and_si128(lo, hi));
  }
  // The compare marks the failing lanes, hence the inversion, which also sets the upper sixteen
  // bits; left in, they would report ends past e + 15.
  return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(hits, _mm_setzero_si128()))) &
         0xFFFFu;
}

// The tables for AVX2 (each 128-bit half shuffles within itself).
struct Tables32 {
  __m256i low[2];
  __m256i high[2];
};

__attribute__((target("avx2"))) inline Tables32 tables32(const ShortFilter& pass) {
  Tables32 tables;
  for (int j = 0; j < 2; ++j) {
    // Reads 32 bytes of each row, which must repeat the sixteen entries in both halves for the
    // upper ends to be tested alike.
    tables.low[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pass.low[j]));
    tables.high[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pass.high[j]));
  }
  return tables;
}

// The ends e..e + 31 that pass.
__attribute__((target("avx2"))) inline uint32_t block32(const Tables32& tables,
                                                        const unsigned char* e) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i hits = _mm256_set1_epi8(-1);
  for (int j = 0; j < 2; ++j) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e - 2 + j));
    const __m256i lo = _mm256_shuffle_epi8(tables.low[j], _mm256_and_si256(bytes, nibble));
    const __m256i hi =
        _mm256_shuffle_epi8(tables.high[j], _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
    hits = _mm256_and_si256(hits, _mm256_and_si256(lo, hi));
  }
  return ~static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(hits, _mm256_setzero_si256())));
}

// The tables for AVX-512BW (each 128-bit quarter shuffles within itself).
struct Tables64 {
  __m512i low[2];
  __m512i high[2];
};

__attribute__((target("avx512f,avx512bw"))) inline Tables64 tables64(const ShortFilter& pass) {
  Tables64 tables;
  for (int j = 0; j < 2; ++j) {
    // Here a row must hold 64 bytes, the sixteen entries four times over.
    tables.low[j] = _mm512_loadu_si512(pass.low[j]);
    tables.high[j] = _mm512_loadu_si512(pass.high[j]);
  }
  return tables;
}

// The ends e..e + 63 that pass.
__attribute__((target("avx512f,avx512bw"))) inline uint64_t block64(const Tables64& tables,
                                                                    const unsigned char* e) {
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  __m512i hits = _mm512_set1_epi8(-1);
  for (int j = 0; j < 2; ++j) {
    const __m512i bytes = _mm512_loadu_si512(e - 2 + j);
    const __m512i lo = _mm512_shuffle_epi8(tables.low[j], _mm512_and_si512(bytes, nibble));
    const __m512i hi =
        _mm512_shuffle_epi8(tables.high[j], _mm512_and_si512(_mm512_srli_epi16(bytes, 4), nibble));
    hits = _mm512_and_si512(hits, _mm512_and_si512(lo, hi));
  }
  // Sets the bits of the nonzero lanes directly, so nothing is inverted.
  return _mm512_test_epi8_mask(hits, hits);
}

// short_pass_next at each width: Width ends a step before limit, while a step's reads (up to
// Width - 2 bytes past its first end) stay before end.
__attribute__((target("ssse3"))) const unsigned char* next16(const ShortFilter& pass,
                                                             const unsigned char* e,
                                                             const unsigned char* end,
                                                             const unsigned char* limit) {
  const Tables16 tables = tables16(pass);
  // The last block may start just before limit and return an end beyond it, which is still the
  // first that passes.
  for (; e < limit && end - e >= 16; e += 16) {
    // The lowest set bit is the earliest end.
    if (const uint32_t bits = block16(tables, e)) return e + std::countr_zero(bits);
  }
  return e;
}

__attribute__((target("avx2"))) const unsigned char* next32(const ShortFilter& pass,
                                                            const unsigned char* e,
                                                            const unsigned char* end,
                                                            const unsigned char* limit) {
  const Tables32 tables = tables32(pass);
  for (; e < limit && end - e >= 32; e += 32) {
    if (const uint32_t bits = block32(tables, e)) return e + std::countr_zero(bits);
  }
  return e;
}

__attribute__((target("avx512f,avx512bw"))) const unsigned char* next64(
    const ShortFilter& pass, const unsigned char* e, const unsigned char* end,
    const unsigned char* limit) {
  const Tables64 tables = tables64(pass);
  for (; e < limit && end - e >= 64; e += 64) {
    if (const uint64_t bits = block64(tables, e)) return e + std::countr_zero(bits);
  }
  // The end returned here is untested, though all before it failed: with 100 bytes left and no
  // hit, one block runs and from + 64 comes back.
  return e;
}
#endif

}  // namespace

uint32_t short_pass_block(const ShortFilter& pass, const unsigned char* e) {
#if defined(__x86_64__) || defined(__i386__)
  switch (pass.level) {
    // The result has room for 32 ends only, so the widest level uses the 32-byte block too.
    case VectorLevel::avx512bw:
    case VectorLevel::avx2:
      return block32(tables32(pass), e);
    // block16 needs SSSE3, so a filter may carry this level only where the processor has it.
    case VectorLevel::sse2: {
      const Tables16 tables = tables16(pass);
      // The second block's sixteen bits move up to stand for e + 16..e + 31.
      return block16(tables, e) | block16(tables, e + 16) << 16;
    }
    case VectorLevel::portable:
      break;
  }
#endif
  uint32_t bits = 0;
  // Widening before the shift keeps bit 31 out of a signed int.
  for (int i = 0; i < 32; ++i) bits |= static_cast<uint32_t>(passes(pass, e + i)) << i;
  return bits;
}

const unsigned char* short_pass_next(const ShortFilter& pass, const unsigned char* from,
                                     const unsigned char* end, size_t reach) {
  // Comparing lengths first avoids forming a pointer past end: with 40 bytes left and a reach of
  // 64, limit is end. from must not lie beyond end.
  const unsigned char* limit = static_cast<size_t>(end - from) > reach ? from + reach : end;
#if defined(__x86_64__) || defined(__i386__)
  switch (pass.level) {
    case VectorLevel::avx512bw:
      return next64(pass, from, end, limit);
    case VectorLevel::avx2:
      return next32(pass, from, end, limit);
    case VectorLevel::sse2:
      return next16(pass, from, end, limit);
    case VectorLevel::portable:
      break;
  }
#endif
  // Single ends need no room for a block, so this loop runs right up to limit.
  const unsigned char* e = from;
  while (e < limit && !passes(pass, e)) ++e;
  return e;
}

}  // namespace dorv
