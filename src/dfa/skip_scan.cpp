// The searches of the skipping states: a loop over the stop set at the portable level, blocks of
// 16, 32 or 64 bytes tested by the stop bytes' ranges or nibble tables at the vector levels.
#include "dfa/skip_scan.h"

#include <bit>

#include "dfa/class_members.h"

namespace dorv {

namespace {

// A search starts from the StateSkip that prepare_skip filled, and skip_to_stop picks the loop by
// the level stored there. The vector loops return at the first block with a member and hand any
// shorter tail to skip_portable. That loop has no bound of its own and ends only because a stop
// lies at or before limit.
const unsigned char* skip_portable(const StateSkip* k, const unsigned char* p) {
  while (!charset_has(*p, &k->stops)) ++p;
  return p;
}

#if defined(__x86_64__)
const unsigned char* skip_sse2(const StateSkip* k, const unsigned char* p,
                               const unsigned char* limit) {
  // The byte at limit is readable too, so a difference of 15 still leaves a full block, p[0] to
  // p[15], with limit as its last byte.
  for (; limit - p >= 15; p += 16) {
    const uint32_t m = range_members(k->test, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    // The lowest set bit is the earliest stop in the block: a mask of 0b101000 gives p + 3.
    if (m != 0) return p + std::countr_zero(m);
  }
  return skip_portable(k, p);
}

__attribute__((target("avx2"))) const unsigned char* skip_avx2(const StateSkip* k,
                                                               const unsigned char* p,
                                                               const unsigned char* limit) {
  const bool nibbles = k->test.by_nibbles != 0;
  for (; limit - p >= 31; p += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const uint32_t m = nibbles ? nibble_members(k->test, v) : range_members(k->test, v);
    if (m != 0) return p + std::countr_zero(m);
  }
  return skip_portable(k, p);
}

__attribute__((target("avx512f,avx512bw"))) const unsigned char* skip_avx512(
    const StateSkip* k, const unsigned char* p, const unsigned char* limit) {
  const bool nibbles = k->test.by_nibbles != 0;
  for (; limit - p >= 63; p += 64) {
    const __m512i v = _mm512_loadu_si512(p);
    const uint64_t m = nibbles ? nibble_members(k->test, v) : range_members(k->test, v);
    if (m != 0) return p + std::countr_zero(m);
  }
  return skip_portable(k, p);
}
#endif

}  // namespace

void prepare_skip(StateSkip* k, const CharSet& stops, VectorLevel level) {
  k->stops = stops;
  k->test = describe_class(&stops);
  k->level = level;
  // The SSE2 loop calls only range_members, so a class described by nibble tables has to go to the
  // portable loop.
  if (level == VectorLevel::sse2 && k->test.by_nibbles != 0) k->level = VectorLevel::portable;
  // A pool slot is reused after a flush, so the previous owner's measure and pause must not carry
  // over.
  k->skips = 0;
  k->skipped = 0;
  k->paused = 0;
}

const unsigned char* skip_to_stop(const StateSkip* k, const unsigned char* p,
                                  const unsigned char* limit) {
#if defined(__x86_64__)
  switch (k->level) {
    case VectorLevel::avx512bw:
      return skip_avx512(k, p, limit);
    case VectorLevel::avx2:
      return skip_avx2(k, p, limit);
    case VectorLevel::sse2:
      return skip_sse2(k, p, limit);
    case VectorLevel::portable:
      break;
  }
#else
  (void)limit;
#endif
  return skip_portable(k, p);
}

}  // namespace dorv
