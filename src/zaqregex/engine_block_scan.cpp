// The block scan's classification of 64 bytes at once in several byte sets: a table of one bit
// per set and byte, eight bytes at a time, or vector tests chosen by the caller's level.
#include "zaqregex/engine_block_scan.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zaqregex {

namespace {

// Eight bytes' classes side by side in a word, their bits for each set then packed at once.
void classify_by_table(const ScanSets& sets, const unsigned char* data, ptrdiff_t n,
                       uint64_t* masks) {
  for (size_t k = 0; k < sets.count; ++k) masks[k] = 0;
  ptrdiff_t i = 0;
  for (; n - i >= 8; i += 8) {
    uint64_t group = 0;
    for (int b = 0; b < 8; ++b) group |= uint64_t{sets.classes[data[i + b]]} << (8 * b);
    for (size_t k = 0; k < sets.count; ++k) masks[k] |= pack_byte_bits(group >> k) << i;
  }
  for (; i < n; ++i) {
    const unsigned c = sets.classes[data[i]];
    for (size_t k = 0; k < sets.count; ++k) masks[k] |= static_cast<uint64_t>((c >> k) & 1) << i;
  }
}

#if defined(__x86_64__)
// A byte is in a range when, less the range's first byte, it is at most the range's width: the
// unsigned saturating difference with the width is then 0.
void classify_by_ranges(const ScanSets& sets, const unsigned char* data, uint64_t* masks) {
  const __m128i zero = _mm_setzero_si128();
  for (size_t k = 0; k < sets.count; ++k) masks[k] = 0;
  for (int i = 0; i < 64; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    for (size_t k = 0; k < sets.count; ++k) {
      __m128i in = zero;
      for (size_t r = 0; r < sets.range_count[k]; ++r) {
        const __m128i shifted =
            _mm_sub_epi8(bytes, _mm_set1_epi8(static_cast<char>(sets.range_first[k][r])));
        const __m128i over =
            _mm_subs_epu8(shifted, _mm_set1_epi8(static_cast<char>(sets.range_width[k][r])));
        in = _mm_or_si128(in, _mm_cmpeq_epi8(over, zero));
      }
      masks[k] |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(in))) << i;
    }
  }
}

// Bit h & 7 at entry h of each 16 bytes: the bit of a high nibble h within a nibble row.
alignas(64) constexpr uint8_t kNibbleBits[64] = {
    1,  2,   4,  8,   16, 32, 64, 128, 1,  2,   4,  8,   16, 32, 64, 128, 1,  2,   4,  8,  16, 32,
    64, 128, 1,  2,   4,  8,  16, 32,  64, 128, 1,  2,   4,  8,  16, 32,  64, 128, 1,  2,  4,  8,
    16, 32,  64, 128, 1,  2,  4,  8,   16, 32,  64, 128, 1,  2,  4,  8,   16, 32,  64, 128};

// The nibble lookup: the low nibble picks a row of eight bits, from the table of the byte's half
// (its top bit chooses), and the bit of the high nibble within it says whether the byte is in. A
// set of one range is tested as by classify_by_ranges.
struct Avx2Bytes {
  __m256i bytes;
  __m256i low;  // the low nibbles
  __m256i bit;  // the bit of the high nibble in a row
};

__attribute__((target("avx2"))) inline uint32_t avx2_members(const ScanSets& sets, size_t k,
                                                             const Avx2Bytes& in) {
  __m256i member;
  if (sets.one_range[k]) {
    const __m256i shifted =
        _mm256_sub_epi8(in.bytes, _mm256_set1_epi8(static_cast<char>(sets.range_first[k][0])));
    const __m256i over =
        _mm256_subs_epu8(shifted, _mm256_set1_epi8(static_cast<char>(sets.range_width[k][0])));
    member = _mm256_cmpeq_epi8(over, _mm256_setzero_si256());
  } else {
    const __m256i rows_low =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sets.nibble_low[k]));
    const __m256i rows_high =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sets.nibble_high[k]));
    const __m256i row = _mm256_blendv_epi8(_mm256_shuffle_epi8(rows_low, in.low),
                                           _mm256_shuffle_epi8(rows_high, in.low), in.bytes);
    member = _mm256_cmpeq_epi8(_mm256_and_si256(row, in.bit), in.bit);
  }
  return static_cast<uint32_t>(_mm256_movemask_epi8(member));
}

__attribute__((target("avx2"))) void classify_avx2(const ScanSets& sets, const unsigned char* data,
                                                   uint64_t* masks) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i bits = _mm256_load_si256(reinterpret_cast<const __m256i*>(kNibbleBits));
  Avx2Bytes halves[2];
  for (int h = 0; h < 2; ++h) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32 * h));
    halves[h] = {bytes, _mm256_and_si256(bytes, nibble),
                 _mm256_shuffle_epi8(bits, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble))};
  }
  for (size_t k = 0; k < sets.count; ++k) {
    masks[k] = avx2_members(sets, k, halves[0]) |
               static_cast<uint64_t>(avx2_members(sets, k, halves[1])) << 32;
  }
}

__attribute__((target("avx512f,avx512bw"))) void classify_avx512(const ScanSets& sets,
                                                                 const unsigned char* data,
                                                                 uint64_t* masks) {
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const __m512i bits = _mm512_load_si512(kNibbleBits);
  const __m512i bytes = _mm512_loadu_si512(data);
  const __m512i low = _mm512_and_si512(bytes, nibble);
  const __m512i bit =
      _mm512_shuffle_epi8(bits, _mm512_and_si512(_mm512_srli_epi16(bytes, 4), nibble));
  const __mmask64 upper = _mm512_movepi8_mask(bytes);
  for (size_t k = 0; k < sets.count; ++k) {
    if (sets.one_range[k]) {
      const __m512i shifted =
          _mm512_sub_epi8(bytes, _mm512_set1_epi8(static_cast<char>(sets.range_first[k][0])));
      masks[k] = _mm512_cmple_epu8_mask(
          shifted, _mm512_set1_epi8(static_cast<char>(sets.range_width[k][0])));
      continue;
    }
    const __m512i rows_low = _mm512_loadu_si512(sets.nibble_low[k]);
    const __m512i rows_high = _mm512_loadu_si512(sets.nibble_high[k]);
    const __m512i row = _mm512_mask_blend_epi8(upper, _mm512_shuffle_epi8(rows_low, low),
                                               _mm512_shuffle_epi8(rows_high, low));
    masks[k] = _mm512_test_epi8_mask(row, bit);
  }
}
#endif

}  // namespace

void scan_sets_build(const ByteSet* sets, size_t count, ScanSets& out) {
  out = ScanSets{};
  out.count = count;
  out.by_ranges = true;
  for (size_t k = 0; k < count; ++k) {
    for (unsigned b = 0; b < 256; ++b) {
      if (!byteset_has(sets[k], b)) continue;
      out.classes[b] |= static_cast<uint8_t>(1u << k);
      uint8_t(&rows)[64] = b < 128 ? out.nibble_low[k] : out.nibble_high[k];
      for (unsigned lane = 0; lane < 64; lane += 16) {
        rows[lane + (b & 15)] |= static_cast<uint8_t>(1u << ((b >> 4) & 7));
      }
    }
    size_t ranges = 0;
    for (unsigned b = 0; b < 256; ++b) {
      if (!byteset_has(sets[k], b) || (b > 0 && byteset_has(sets[k], b - 1))) continue;
      unsigned last = b;
      while (last < 255 && byteset_has(sets[k], last + 1)) ++last;
      if (ranges < kScanRanges) {
        out.range_first[k][ranges] = static_cast<uint8_t>(b);
        out.range_width[k][ranges] = static_cast<uint8_t>(last - b);
      }
      ++ranges;
    }
    if (ranges > kScanRanges) out.by_ranges = false;
    out.one_range[k] = ranges == 1;
    out.range_count[k] = static_cast<uint8_t>(ranges < kScanRanges ? ranges : kScanRanges);
  }
}

#if defined(__x86_64__)
namespace {

// A full block by the vector level (SSE2 only for sets of few ranges).
void classify_by_vectors(const ScanSets& sets, const unsigned char* data, EngineVectors vectors,
                         uint64_t* masks) {
  switch (vectors) {
    case EngineVectors::kAvx512bw:
      classify_avx512(sets, data, masks);
      return;
    case EngineVectors::kAvx2:
      classify_avx2(sets, data, masks);
      return;
    default:
      classify_by_ranges(sets, data, masks);
      return;
  }
}

// A short block (the end of a text, or a short line) is copied into one of full size, so that
// the vector loads stay within the text; the copy's bits past n are cleared.
void classify_short(const ScanSets& sets, const unsigned char* data, ptrdiff_t n,
                    EngineVectors vectors, uint64_t* masks) {
  if (n <= 0) {
    for (size_t k = 0; k < sets.count; ++k) masks[k] = 0;
    return;
  }
  alignas(64) unsigned char copy[64] = {};
  std::memcpy(copy, data, static_cast<size_t>(n));
  classify_by_vectors(sets, copy, vectors, masks);
  const uint64_t within = ~uint64_t{0} >> (64 - n);
  for (size_t k = 0; k < sets.count; ++k) masks[k] &= within;
}

}  // namespace
#endif

namespace {

// A frame for the equalities of a block: its 64 starts and the kOffsetReach bytes after them, in
// whole vectors of 16.
constexpr size_t kEqualFrame = 64 + kOffsetReach;
static_assert(kEqualFrame % 16 == 0);

// Bit i: a[i] == b[i], for i < 64, a word of eight bytes at a time: a byte of their difference
// is zero exactly when adding 0x7F to its low seven bits does not set its top bit and neither
// did the byte itself.
uint64_t equal_bytes_portable(const unsigned char* a, const unsigned char* b) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7F;
  uint64_t equal = 0;
  for (int i = 0; i < 64; i += 8) {
    uint64_t x = 0;
    uint64_t y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    const uint64_t d = x ^ y;
    const uint64_t nonzero = (((d & kLow7) + kLow7) | d) & ~kLow7;
    equal |= pack_byte_bits(~nonzero >> 7) << i;
  }
  return equal;
}

#if defined(__x86_64__)
uint64_t equal_bytes_sse2(const unsigned char* a, const unsigned char* b) {
  uint64_t equal = 0;
  for (int i = 0; i < 64; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    equal |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))))
             << i;
  }
  return equal;
}

__attribute__((target("avx2"))) uint64_t equal_bytes_avx2(const unsigned char* a,
                                                          const unsigned char* b) {
  uint64_t equal = 0;
  for (int i = 0; i < 64; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    equal |=
        static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, y))))
        << i;
  }
  return equal;
}

__attribute__((target("avx512f,avx512bw"))) uint64_t equal_bytes_avx512(const unsigned char* a,
                                                                        const unsigned char* b) {
  return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(a), _mm512_loadu_si512(b));
}

// The frame's upper-case ASCII letters made lower case, 16 bytes at a time: a byte less 'A' of
// at most 25 is one.
void lower_frame_sse2(unsigned char* frame) {
  const __m128i width = _mm_set1_epi8(25);
  for (size_t i = 0; i < kEqualFrame; i += 16) {
    __m128i* at = reinterpret_cast<__m128i*>(frame + i);
    const __m128i bytes = _mm_load_si128(at);
    const __m128i shifted = _mm_sub_epi8(bytes, _mm_set1_epi8('A'));
    const __m128i upper = _mm_cmpeq_epi8(_mm_subs_epu8(shifted, width), _mm_setzero_si128());
    _mm_store_si128(at, _mm_or_si128(bytes, _mm_and_si128(upper, _mm_set1_epi8(0x20))));
  }
}
#endif

void lower_frame(unsigned char* frame, EngineVectors vectors) {
#if defined(__x86_64__)
  if (vectors != EngineVectors::kPortable) {
    lower_frame_sse2(frame);
    return;
  }
#else
  (void)vectors;
#endif
  for (size_t i = 0; i < kEqualFrame; ++i) {
    const unsigned char c = frame[i];
    frame[i] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
}

uint64_t equal_bytes(const unsigned char* a, const unsigned char* b, EngineVectors vectors) {
#if defined(__x86_64__)
  switch (vectors) {
    case EngineVectors::kAvx512bw:
      return equal_bytes_avx512(a, b);
    case EngineVectors::kAvx2:
      return equal_bytes_avx2(a, b);
    case EngineVectors::kSse2:
      return equal_bytes_sse2(a, b);
    case EngineVectors::kPortable:
      break;
  }
#else
  (void)vectors;
#endif
  return equal_bytes_portable(a, b);
}

}  // namespace

uint64_t scan_equalities(const OffsetTests& tests, const unsigned char* data, ptrdiff_t n,
                         bool fold, EngineVectors vectors) {
  const ptrdiff_t reach = tests.last_equal + 1;
  if (n < reach) return 0;
  // Starts 0 to n - reach read text bytes only.
  const uint64_t within = n - reach >= 63 ? ~uint64_t{0} : ~uint64_t{0} >> (63 - (n - reach));
  const unsigned char* bytes = data;
  alignas(64) unsigned char frame[kEqualFrame];
  if (fold || n < static_cast<ptrdiff_t>(kEqualFrame)) {
    const size_t copied = static_cast<size_t>(std::min<ptrdiff_t>(n, kEqualFrame));
    std::memcpy(frame, data, copied);
    std::memset(frame + copied, 0, kEqualFrame - copied);
    if (fold) lower_frame(frame, vectors);
    bytes = frame;
  }
  uint64_t pass = within;
  for (size_t k = 0; k < tests.equal_count; ++k) {
    const OffsetTests::Equal& e = tests.equals[k];
    pass &= equal_bytes(bytes + e.at, bytes + e.at + e.distance, vectors);
  }
  return pass;
}

void scan_block(const ScanSets& sets, const unsigned char* data, ptrdiff_t n, EngineVectors vectors,
                uint64_t* masks) {
#if defined(__x86_64__)
  if (vectors == EngineVectors::kPortable || (vectors == EngineVectors::kSse2 && !sets.by_ranges)) {
    classify_by_table(sets, data, n, masks);
  } else if (n == 64) {
    classify_by_vectors(sets, data, vectors, masks);
  } else {
    classify_short(sets, data, n, vectors, masks);
  }
#else
  (void)vectors;
  classify_by_table(sets, data, n, masks);
#endif
}

}  // namespace zaqregex
