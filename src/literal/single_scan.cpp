// The one-keyword vector scans (AVX2 and AVX-512BW, chosen by the vector level at each search),
// which find the first occurrence or count the lines holding one, and the linear-time scan that
// the skip loop falls back to.
#include "literal/single_scan.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/line_bytes.h"
#include "base/vector_level.h"
#include "literal/line_count.h"
#include "literal/literal_set.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dorv {

namespace {

// The n bytes at a equal the n bytes at b; word loads that may overlap, no call.
inline bool same_bytes(const unsigned char* a, const unsigned char* b, size_t n) {
  auto word8 = [](const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  auto word4 = [](const unsigned char* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (word8(a + i) != word8(b + i)) return false;
    }
    return word8(a + n - 8) == word8(b + n - 8);
  }
  if (n >= 4) return word4(a) == word4(b) && word4(a + n - 4) == word4(b + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// True when the keyword ends at e (e - length lies inside the text).
inline bool keyword_at(const SingleScan& scan, const unsigned char* e) {
  const unsigned char* start = e - scan.length;
  if (scan.fold == nullptr) return same_bytes(start, scan.keyword, scan.length);
  for (size_t i = 0; i < scan.length; ++i) {
    if (scan.fold[start[i]] != scan.keyword[i]) return false;
  }
  return true;
}

// Offers the ends e..e + 63 for which bit i of block(e) is set to the verification, in order,
// sixty-four ends to a round while more than 64 remain before end; block may read the bytes from
// e - 1 - back[1] up to e + 62 - back[0]. See single_vector_scan for the result. The vector
// scans are flattened, so that this loop and block are compiled into each of them, for its
// instructions and with its constants in registers.
template <typename Block>
inline bool scan_blocks(const SingleScan& scan, const unsigned char** at, const unsigned char* end,
                        Block block) {
  const unsigned char* e = *at;
  const unsigned char* const start = e;
  size_t rejected = 0;
  for (; end - e > 64; e += 64) {
    uint64_t bits = block(e);
    if (bits == 0) continue;
    do {
      const unsigned char* candidate = e + std::countr_zero(bits);
      if (keyword_at(scan, candidate)) {
        *at = candidate;
        return true;
      }
      if (++rejected > kRejectSlack + static_cast<size_t>(candidate - start) / kBytesPerReject) {
        *at = candidate + 1;
        return false;
      }
      bits &= bits - 1;
    } while (bits != 0);
  }
  *at = e;
  return false;
}

#if defined(__x86_64__)
template <bool Masked>
__attribute__((target("avx2"), flatten)) bool find_avx2(const SingleScan& scan,
                                                        const unsigned char** at,
                                                        const unsigned char* end) {
  const __m256i value0 = _mm256_set1_epi8(static_cast<char>(scan.value[0]));
  const __m256i value1 = _mm256_set1_epi8(static_cast<char>(scan.value[1]));
  const __m256i value2 = _mm256_set1_epi8(static_cast<char>(scan.value[2]));
  const __m256i mask0 = _mm256_set1_epi8(static_cast<char>(scan.or_mask[0]));
  const __m256i mask1 = _mm256_set1_epi8(static_cast<char>(scan.or_mask[1]));
  const __m256i mask2 = _mm256_set1_epi8(static_cast<char>(scan.or_mask[2]));
  const size_t back0 = scan.back[0] + 1;
  const size_t back1 = scan.back[1] + 1;
  const size_t back2 = scan.back[2] + 1;
  auto half = [=](const unsigned char* e) __attribute__((target("avx2"))) {
    __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e - back0));
    __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e - back1));
    __m256i third = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e - back2));
    if constexpr (Masked) {
      first = _mm256_or_si256(first, mask0);
      second = _mm256_or_si256(second, mask1);
      third = _mm256_or_si256(third, mask2);
    }
    const __m256i hits = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(first, value0), _mm256_cmpeq_epi8(second, value1)),
        _mm256_cmpeq_epi8(third, value2));
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hits)));
  };
  return scan_blocks(
      scan, at, end, [=](const unsigned char* e) __attribute__((target("avx2"))) {
        return half(e) | half(e + 32) << 32;
      });
}

template <bool Masked>
__attribute__((target("avx512f,avx512bw"), flatten)) bool find_avx512(const SingleScan& scan,
                                                                      const unsigned char** at,
                                                                      const unsigned char* end) {
  const __m512i value0 = _mm512_set1_epi8(static_cast<char>(scan.value[0]));
  const __m512i value1 = _mm512_set1_epi8(static_cast<char>(scan.value[1]));
  const __m512i value2 = _mm512_set1_epi8(static_cast<char>(scan.value[2]));
  const __m512i mask0 = _mm512_set1_epi8(static_cast<char>(scan.or_mask[0]));
  const __m512i mask1 = _mm512_set1_epi8(static_cast<char>(scan.or_mask[1]));
  const __m512i mask2 = _mm512_set1_epi8(static_cast<char>(scan.or_mask[2]));
  const size_t back0 = scan.back[0] + 1;
  const size_t back1 = scan.back[1] + 1;
  const size_t back2 = scan.back[2] + 1;
  return scan_blocks(
      scan, at, end, [=](const unsigned char* e) __attribute__((target("avx512f,avx512bw"))) {
        __m512i first = _mm512_loadu_si512(e - back0);
        __m512i second = _mm512_loadu_si512(e - back1);
        __m512i third = _mm512_loadu_si512(e - back2);
        if constexpr (Masked) {
          first = _mm512_or_si512(first, mask0);
          second = _mm512_or_si512(second, mask1);
          third = _mm512_or_si512(third, mask2);
        }
        return static_cast<uint64_t>(_mm512_cmpeq_epi8_mask(first, value0) &
                                     _mm512_cmpeq_epi8_mask(second, value1) &
                                     _mm512_cmpeq_epi8_mask(third, value2));
      });
}

__attribute__((target("avx2"))) inline __m256i load(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The bytes of the 32-byte mask hits as bits.
__attribute__((target("avx2"))) inline uint64_t bits(__m256i hits) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(hits));
}

// The byte that the vector word-byte tests accept besides the letters and digits: the underscore
// when it is a word byte, else a digit, which adds none.
inline char extra_word_byte(const WordSides& sides) {
  return sides.underscore ? '_' : '0';
}

// The ASCII letters among the 32 bytes.
__attribute__((target("avx2"))) inline uint64_t letters_avx2(__m256i b) {
  // Unsigned x <= limit as min(x, limit) == x.
  const __m256i offset =
      _mm256_sub_epi8(_mm256_or_si256(b, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
  return bits(_mm256_cmpeq_epi8(_mm256_min_epu8(offset, _mm256_set1_epi8(25)), offset));
}

// The word bytes among the 32 bytes at p: the letters, the digits and the byte in every lane of
// extra (see extra_word_byte).
__attribute__((target("avx2"))) inline uint64_t word_bytes_avx2(const unsigned char* p,
                                                                __m256i extra) {
  const __m256i b = load(p);
  const __m256i digit_offset = _mm256_sub_epi8(b, _mm256_set1_epi8('0'));
  const __m256i digit =
      _mm256_cmpeq_epi8(_mm256_min_epu8(digit_offset, _mm256_set1_epi8(9)), digit_offset);
  const __m256i under = _mm256_cmpeq_epi8(b, extra);
  return letters_avx2(b) | bits(_mm256_or_si256(digit, under));
}

// The ASCII letters among the 64 bytes.
__attribute__((target("avx512f,avx512bw"))) inline uint64_t letters_avx512(__m512i b) {
  const __m512i lower = _mm512_or_si512(b, _mm512_set1_epi8(0x20));
  return _mm512_cmple_epu8_mask(_mm512_sub_epi8(lower, _mm512_set1_epi8('a')),
                                _mm512_set1_epi8(25));
}

// The word bytes among the 64 bytes at p: the letters, the digits and the byte in every lane of
// extra (see extra_word_byte).
__attribute__((target("avx512f,avx512bw"))) inline uint64_t word_bytes_avx512(
    const unsigned char* p, __m512i extra) {
  const __m512i b = _mm512_loadu_si512(p);
  return letters_avx512(b) |
         _mm512_cmple_epu8_mask(_mm512_sub_epi8(b, _mm512_set1_epi8('0')), _mm512_set1_epi8(9)) |
         _mm512_cmpeq_epi8_mask(b, extra);
}

// The bits in which the 64 bytes differ from the place's value, leaving out its spread: all zero
// where a byte passes the place's test.
template <bool Masked>
__attribute__((target("avx512f,avx512bw"))) inline __m512i differ_avx512(__m512i bytes,
                                                                         const CountPlace& place) {
  const __m512i value = _mm512_loadu_si512(place.value);
  if constexpr (!Masked) return _mm512_xor_si512(bytes, value);
  // 0x56 is (a | b) ^ c.
  return _mm512_ternarylogic_epi64(bytes, _mm512_loadu_si512(place.spread), value, 0x56);
}

// The vector line counts. filter tests the vector scan's three places as it does; in places, a
// start passes when the bytes at its places, each xor-ed with the keyword's byte there and with
// the spread's bits cleared, are all zero, which one or-ed sum tests.
template <CountSides Sides, bool Exact, bool Masked>
__attribute__((target("avx2"), flatten)) int64_t count_avx2(const SingleScan& scan,
                                                            const WordSides& sides,
                                                            const unsigned char** line,
                                                            const unsigned char* end) {
  const size_t m = scan.length;
  const size_t places = scan.count_places;
  const __m256i newline = _mm256_set1_epi8('\n');
  const __m256i zero = _mm256_setzero_si256();
  const __m256i extra = _mm256_set1_epi8(extra_word_byte(sides));
  auto filter_half = [&](const unsigned char* s) __attribute__((target("avx2"))) {
    __m256i hits = _mm256_set1_epi8(-1);
    for (const CountPlace& place : scan.filter_place) {
      __m256i bytes = load(s + place.offset);
      if constexpr (Masked) bytes = _mm256_or_si256(bytes, load(place.spread));
      hits = _mm256_and_si256(hits, _mm256_cmpeq_epi8(bytes, load(place.value)));
    }
    StartMasks masks{bits(hits), 0};
    if constexpr (tests_before(Sides)) masks.letters = letters_avx2(load(s));
    if constexpr (tests_after(Sides)) masks.starts &= ~letters_avx2(load(s + m));
    return masks;
  };
  auto places_half = [&](const unsigned char* s) __attribute__((target("avx2"))) {
    __m256i differ = zero;
    // Unrolled whole, so that every vector stays in a register.
#pragma GCC unroll 8
    for (size_t j = 0; j < kCountPlaces; ++j) {
      if (j >= places) break;
      const CountPlace& place = scan.count_place[j];
      __m256i bytes = _mm256_xor_si256(load(s + (Exact ? j : place.offset)), load(place.value));
      if constexpr (Masked) bytes = _mm256_andnot_si256(load(place.spread), bytes);
      differ = _mm256_or_si256(differ, bytes);
    }
    return bits(_mm256_cmpeq_epi8(differ, zero));
  };
  return count_line_blocks<Sides, Exact>(
      m, sides, line, end,
      [&](const unsigned char* s) __attribute__((target("avx2"))) {
        const StartMasks low = filter_half(s);
        const StartMasks high = filter_half(s + 32);
        return StartMasks{low.starts | high.starts << 32, low.letters | high.letters << 32};
      },
      [&](const unsigned char* s)
          __attribute__((target("avx2"))) { return places_half(s) | places_half(s + 32) << 32; },
      [&](const unsigned char* p) __attribute__((target("avx2"))) {
        return word_bytes_avx2(p, extra) | word_bytes_avx2(p + 32, extra) << 32;
      },
      [&](const unsigned char* p) __attribute__((target("avx2"))) {
        return bits(_mm256_cmpeq_epi8(load(p), newline)) |
               bits(_mm256_cmpeq_epi8(load(p + 32), newline)) << 32;
      },
      [&](const unsigned char* p) { return keyword_at(scan, p + m); },
      [](const unsigned char* s) { return s; });
}

template <CountSides Sides, bool Exact, bool Masked>
__attribute__((target("avx512f,avx512bw"), flatten)) int64_t count_avx512(
    const SingleScan& scan, const WordSides& sides, const unsigned char** line,
    const unsigned char* end) {
  const size_t m = scan.length;
  const size_t places = scan.count_places;
  const __m512i newline = _mm512_set1_epi8('\n');
  const __m512i extra = _mm512_set1_epi8(extra_word_byte(sides));
  return count_line_blocks<Sides, Exact>(
      m, sides, line, end,
      [&](const unsigned char* s) __attribute__((target("avx512f,avx512bw"))) {
        // One sum of the three places' differences, so that the branch on it waits for one
        // compare only.
        __m512i place_differ[3];
        for (int j = 0; j < 3; ++j) {
          const CountPlace& place = scan.filter_place[j];
          place_differ[j] = differ_avx512<Masked>(_mm512_loadu_si512(s + place.offset), place);
        }
        // 0xFE is a | b | c.
        const __m512i differ =
            _mm512_ternarylogic_epi64(place_differ[0], place_differ[1], place_differ[2], 0xFE);
        StartMasks masks{_mm512_testn_epi8_mask(differ, differ), 0};
        if constexpr (tests_before(Sides)) masks.letters = letters_avx512(_mm512_loadu_si512(s));
        if constexpr (tests_after(Sides)) {
          masks.starts &= ~letters_avx512(_mm512_loadu_si512(s + m));
        }
        return masks;
      },
      [&](const unsigned char* s) __attribute__((target("avx512f,avx512bw"))) {
        // Two sums, so that the chain of dependent instructions stays short; unrolled whole, so
        // that every vector stays in a register.
        __m512i differ[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
#pragma GCC unroll 8
        for (size_t j = 0; j < kCountPlaces; ++j) {
          if (j >= places) break;
          const CountPlace& place = scan.count_place[j];
          const __m512i bytes = _mm512_loadu_si512(s + (Exact ? j : place.offset));
          if constexpr (Masked) {
            differ[j & 1] = _mm512_or_si512(differ[j & 1], differ_avx512<true>(bytes, place));
          } else {
            // 0xF6 is a | (b ^ c).
            differ[j & 1] = _mm512_ternarylogic_epi64(differ[j & 1], bytes,
                                                      _mm512_loadu_si512(place.value), 0xF6);
          }
        }
        const __m512i sum = _mm512_or_si512(differ[0], differ[1]);
        return _mm512_testn_epi8_mask(sum, sum);
      },
      [&](const unsigned char* p)
          __attribute__((target("avx512f,avx512bw"))) { return word_bytes_avx512(p, extra); },
      [&](const unsigned char* p) __attribute__((target("avx512f,avx512bw"))) {
        return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), newline);
      },
      [&](const unsigned char* p) { return keyword_at(scan, p + m); },
      [](const unsigned char* s) { return s; });
}

// The line count of the level in force for one choice of tested sides and exactness; 0 with
// *line as it was when the level has none.
template <CountSides Sides, bool Exact>
int64_t count_at_level(const SingleScan& scan, const WordSides& sides, const unsigned char** line,
                       const unsigned char* end) {
  const bool masked = scan.count_masked;
  switch (vector_level()) {
    case VectorLevel::avx512bw:
      return masked ? count_avx512<Sides, Exact, true>(scan, sides, line, end)
                    : count_avx512<Sides, Exact, false>(scan, sides, line, end);
    case VectorLevel::avx2:
      return masked ? count_avx2<Sides, Exact, true>(scan, sides, line, end)
                    : count_avx2<Sides, Exact, false>(scan, sides, line, end);
    default:
      return 0;
  }
}

// count_at_level with the exactness of the keyword's places.
template <CountSides Sides>
int64_t count_with_sides(const SingleScan& scan, const WordSides& sides, const unsigned char** line,
                         const unsigned char* end) {
  return scan.count_exact ? count_at_level<Sides, true>(scan, sides, line, end)
                          : count_at_level<Sides, false>(scan, sides, line, end);
}
#endif

// The bits in which the bytes that fold to label differ from it (0 without a fold table), and
// whether (byte | spread) == (label | spread) passes those bytes alone.
unsigned char fold_spread(const SingleScan& scan, unsigned char label, bool* exact) {
  unsigned char differ = 0;
  int folding = 1;
  if (scan.fold != nullptr) {
    folding = 0;
    for (int b = 0; b < 256; ++b) {
      if (scan.fold[b] == label) {
        differ = static_cast<unsigned char>(differ | (b ^ label));
        ++folding;
      }
    }
  }
  int passing = 0;
  for (int b = 0; b < 256; ++b) passing += (b | differ) == (label | differ);
  *exact = passing == folding;
  return differ;
}

// Makes place j of the vector scan test the keyword's byte back places before its last one, with
// the case-fold table's spread of it.
void set_place_test(SingleScan* scan, int j, size_t back) {
  const unsigned char label = scan->keyword[scan->length - 1 - back];
  bool exact = false;
  const unsigned char differ = fold_spread(*scan, label, &exact);
  scan->back[j] = back;
  scan->or_mask[j] = differ;
  scan->value[j] = static_cast<unsigned char>(label | differ);
}

// Makes place the test of the keyword's byte at offset; false when the test passes other bytes
// than those that fold to it.
bool set_count_place(const SingleScan& scan, CountPlace* place, size_t offset) {
  const unsigned char label = scan.keyword[offset];
  bool exact = false;
  const unsigned char differ = fold_spread(scan, label, &exact);
  place->offset = offset;
  std::memset(place->value, label | differ, sizeof place->value);
  std::memset(place->spread, differ, sizeof place->spread);
  return exact;
}

// Adds the keyword's byte at offset to the line count's places, unless it is there already.
void add_count_place(SingleScan* scan, size_t offset) {
  for (size_t j = 0; j < scan->count_places; ++j) {
    if (scan->count_place[j].offset == offset) return;
  }
  CountPlace* place = &scan->count_place[scan->count_places++];
  scan->count_exact = set_count_place(*scan, place, offset) && scan->count_exact;
  scan->count_masked = scan->count_masked || place->spread[0] != 0;
}

// The line count's places: every byte of a keyword of at most kCountPlaces bytes; of a longer
// one the vector scan's three places (chosen for rare bytes) and then its first bytes.
void prepare_count_places(SingleScan* scan) {
  const size_t m = scan->length;
  scan->count_places = 0;
  scan->count_masked = false;
  for (int j = 0; j < 3; ++j) {
    set_count_place(*scan, &scan->filter_place[j], m - 1 - scan->back[j]);
    scan->count_masked = scan->count_masked || scan->filter_place[j].spread[0] != 0;
  }
  scan->count_exact = m <= kCountPlaces;
  if (scan->count_exact) {
    for (size_t offset = 0; offset < m; ++offset) add_count_place(scan, offset);
    return;
  }
  if (scan->probe) {
    for (size_t back : scan->back) add_count_place(scan, m - 1 - back);
  }
  for (size_t offset = 0; scan->count_places < kCountPlaces; ++offset) {
    add_count_place(scan, offset);
  }
}

}  // namespace

unsigned char* copy_single_keyword(LiteralSet* set) {
  const size_t m = set->min_length;
  auto* keyword = reinterpret_cast<unsigned char*>(arena_alloc(&set->arena, m));
  // The only record holds the keyword folded, last byte first.
  const auto* reversed = reinterpret_cast<const unsigned char*>(set->keyword_records + 1);
  for (size_t i = 0; i < m; ++i) keyword[i] = reversed[m - 1 - i];
  return keyword;
}

void prepare_single_scan(LiteralSet* set) {
  SingleScan& scan = set->single_scan;
  const size_t m = set->min_length;
  unsigned char* keyword =
      set->single_keyword != nullptr ? set->single_keyword : copy_single_keyword(set);
  scan.keyword = keyword;
  scan.length = m;
  scan.fold = set->fold_table;
  const CandidateFilter& filter = set->filter;
  scan.probe = filter.probe_count == 1;
  if (scan.probe) {
    for (int j = 0; j < 2; ++j) {
      scan.back[j] = filter.back[j];
      scan.or_mask[j] = filter.probes[0].or_mask[j][0];
      scan.value[j] = filter.probes[0].value[j][0];
    }
    // The third place: the keyword's first byte, else its last, else (fewer than three bytes)
    // the first place again.
    size_t third = m - 1;
    if (third == scan.back[0] || third == scan.back[1]) third = 0;
    if (third == scan.back[0] || third == scan.back[1]) third = scan.back[0];
    set_place_test(&scan, 2, third);
  } else if (scan.fold != nullptr && m != 0 && keyword != nullptr) {
    // A folded keyword has no prefilter probe; its vector scan tests its last, first and middle
    // bytes.
    set_place_test(&scan, 0, 0);
    set_place_test(&scan, 1, m - 1);
    set_place_test(&scan, 2, (m - 1) / 2);
    scan.probe = true;
  }
  if (scan.probe && m != 0) prepare_count_places(&scan);
  if (scan.fold != nullptr || m == 0) return;
  auto* border = reinterpret_cast<size_t*>(arena_alloc(&set->arena, m * sizeof(size_t)));
  if (border == nullptr) return;
  border[0] = 0;
  size_t k = 0;
  for (size_t i = 1; i < m; ++i) {
    while (k > 0 && keyword[i] != keyword[k]) k = border[k - 1];
    if (keyword[i] == keyword[k]) ++k;
    border[i] = k;
  }
  scan.border = border;
}

bool single_vector_scan(const SingleScan& scan, const unsigned char** at,
                        const unsigned char* end) {
#if defined(__x86_64__)
  if (!scan.probe) return false;
  const bool masked = (scan.or_mask[0] | scan.or_mask[1] | scan.or_mask[2]) != 0;
  switch (vector_level()) {
    case VectorLevel::avx512bw:
      return masked ? find_avx512<true>(scan, at, end) : find_avx512<false>(scan, at, end);
    case VectorLevel::avx2:
      return masked ? find_avx2<true>(scan, at, end) : find_avx2<false>(scan, at, end);
    default:
      return false;
  }
#else
  (void)scan;
  (void)at;
  (void)end;
  return false;
#endif
}

int64_t single_vector_count(const SingleScan& scan, const unsigned char** line,
                            const unsigned char* end, const WordSides& sides) {
#if defined(__x86_64__)
  if (scan.count_places == 0) return 0;
  switch (count_sides(sides)) {
    case CountSides::none:
      return count_with_sides<CountSides::none>(scan, sides, line, end);
    case CountSides::before:
      return count_with_sides<CountSides::before>(scan, sides, line, end);
    case CountSides::after:
      return count_with_sides<CountSides::after>(scan, sides, line, end);
    case CountSides::both:
      return count_with_sides<CountSides::both>(scan, sides, line, end);
  }
  return 0;
#else
  (void)scan;
  (void)line;
  (void)end;
  (void)sides;
  return 0;
#endif
}

const unsigned char* single_linear_scan(const SingleScan& scan, const unsigned char* from,
                                        const unsigned char* end) {
  const unsigned char* keyword = scan.keyword;
  const size_t m = scan.length;
  const size_t* border = scan.border;
  size_t k = 0;
  for (const unsigned char* p = from - m; p < end; ++p) {
    while (k > 0 && *p != keyword[k]) k = border[k - 1];
    if (*p == keyword[k]) ++k;
    if (k == m) return p + 1;
  }
  return nullptr;
}

}  // namespace dorv
