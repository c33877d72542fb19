// Searching a prepared literal set: a skip loop over one keyword, or, for many keywords, a scan
// that moves a candidate end by the shift table and confirms candidates by walking the reversed
// trie backwards through the text.
//
// Both methods look at the text through a candidate end: the position where an occurrence would
// end. The shift table, indexed by the byte at the candidate end, says how far the end can move
// without passing an occurrence; 0 means the byte can end a keyword and the candidate must be
// verified. For one keyword the verification compares the keyword backwards; a failure moves the
// end by repeat_shift, the distance to the previous occurrence of the keyword's last byte. For many
// keywords it walks the trie from the root's child for that byte, one text byte further back per
// step, noting every keyword that ends there; the node where the walk stops gives the next move.
// The first candidate end with an occurrence fixes the leftmost start seen so far; the scan then
// goes on, up to the longest keyword's reach from that start, for occurrences starting earlier
// (or at the same start and longer).
//
// Where the shifts are short, most of that time goes into the chain of dependent loads (text byte,
// table entry, next position). The accelerators break the chain by testing many positions at
// once. The single keyword's probe tests two of its bytes at sixteen candidate ends at a time, and
// only the ends that pass reach the verification. A set of at most 64 distinct keywords has the
// packed search instead of the trie scan: it looks three bytes after each start up in nibble
// tables whose bits stand for buckets of keywords, 16, 32 or 64 starts a step by the vector level,
// and compares the keywords of the passing buckets at each passing start, in increasing order, so
// the first start with an occurrence is the leftmost one. Larger sets have the gram filter ahead
// of the trie scan: hashed lookups of the last bytes before each candidate end, and, for a few
// keywords of one or two bytes among them, a vector test of the two bytes before every end that
// runs ahead of the lookups (short_pass.cpp); an end passes when either lets it through. Since
// every end (or start) of an occurrence passes, the first occurrence is found either way. When too
// many candidates fail verification, the method's own scan takes over for the rest of the stretch.
//
// A set of one keyword (folded or not) has, from AVX2 on, a wider form of its probe in
// single_scan.cpp, sixty-four ends at once. Its skip loop counts the bytes its failed
// verifications compare, and when they outgrow the bytes passed (repetitive text, a keyword whose
// distinguishing byte lies far back), a linear-time scan finishes the stretch.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/vector_level.h"
#include "literal/line_count.h"
#include "literal/literal_set.h"
#include "literal/short_pass.h"
#include "literal/single_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace dorv {

namespace {

// How many of the keyword's last bytes (m >= 2) lie just before p, up to m when the keyword ends
// at p: its last byte is known to match, because its shift is 0; second_last is the keyword's
// byte before it.
inline size_t matched_suffix(const unsigned char* p, const unsigned char* keyword, size_t m,
                             unsigned char second_last) {
  if (p[-2] != second_last) return 1;
  size_t i = 3;
  while (i <= m && p[-static_cast<ptrdiff_t>(i)] == keyword[m - i]) ++i;
  return i - 1;
}

// True when the keyword of length m (m >= 2) ends at p, as for matched_suffix.
inline bool keyword_ends_at(const unsigned char* p, const unsigned char* keyword, size_t m,
                            unsigned char second_last) {
  return matched_suffix(p, keyword, m, second_last) == m;
}

// The skip loop hands the rest of the stretch to the linear scan once its verifications have
// compared more bytes than kLinearSlack plus the bytes it has passed: on repetitive text, with
// many candidates each matching far back, a skip loop's work grows with text length times
// keyword length.
constexpr size_t kLinearSlack = 4096;

// The lowest vector level at which the one-keyword search runs the sixteen-byte prefilter.
#if defined(__x86_64__) || defined(__i386__)
constexpr VectorLevel kSixteenByteFilterLevel = VectorLevel::sse2;
#else
constexpr VectorLevel kSixteenByteFilterLevel = VectorLevel::portable;
#endif

// The type of a comparison of two ByteVectors: a lane is all ones where the comparison holds,
// else zero.
using LaneMask = signed char __attribute__((vector_size(16)));

inline ByteVector load_bytes(const unsigned char* p) {
  ByteVector bytes;
  std::memcpy(&bytes, p, sizeof bytes);
  return bytes;
}

// The candidate ends at..at + 15 (lane i is the end at + i) that pass at least one of the
// filter's first Probes probes; Masked says whether the probes' or_masks have to be applied (they
// are all zero otherwise).
template <int Probes, bool Masked>
inline LaneMask probe_block(const CandidateFilter& filter, const unsigned char* at) {
  const ByteVector first = load_bytes(at - 1 - filter.back[0]);
  const ByteVector second = load_bytes(at - 1 - filter.back[1]);
  LaneMask hits{};
  for (int k = 0; k < Probes; ++k) {
    const FilterProbe& probe = filter.probes[k];
    if constexpr (Masked) {
      hits |= ((first | probe.or_mask[0]) == probe.value[0]) &
              ((second | probe.or_mask[1]) == probe.value[1]);
    } else {
      hits |= (first == probe.value[0]) & (second == probe.value[1]);
    }
  }
  return hits;
}

// The lanes of a comparison result as bits: bit i is set when lane i is.
inline uint32_t lane_bits(LaneMask hits) {
#if defined(__SSE2__)
  return static_cast<uint32_t>(_mm_movemask_epi8(reinterpret_cast<__m128i>(hits)));
#else
  uint32_t bits = 0;
  for (int lane = 0; lane < 16; ++lane) bits |= static_cast<uint32_t>(hits[lane] & 1) << lane;
  return bits;
#endif
}

// Offers accept, in increasing order, every candidate end from *at on that passes a filter,
// thirty-two ends to a round: block(e) has bit i set when the end e + i passes. Returns true when
// accept takes one, with *at on it. Returns false with *at on the first end not yet offered when
// fewer than thirty-three ends remain before end, or when so many candidates were turned down that
// the caller's scan is likely the faster: more than kRejectSlack and one for every
// bytes_per_reject bytes passed. block may read from the byte at e + 30 back to as far before *at
// as the filter needs, which must lie inside the text.
template <typename Block, typename Accept>
bool scan_candidates(const unsigned char** at, const unsigned char* end, Block block, Accept accept,
                     size_t bytes_per_reject = kBytesPerReject) {
  const unsigned char* e = *at;
  const unsigned char* const start = e;
  size_t rejected = 0;
  while (end - e > 32) {
    for (uint32_t bits = block(e); bits != 0; bits &= bits - 1) {
      const unsigned char* candidate = e + std::countr_zero(bits);
      if (accept(candidate)) {
        *at = candidate;
        return true;
      }
      if (++rejected > kRejectSlack + static_cast<size_t>(candidate - start) / bytes_per_reject) {
        *at = candidate + 1;
        return false;
      }
    }
    e += 32;
  }
  *at = e;
  return false;
}

// scan_candidates with the vector probes: two blocks of sixteen ends a round. No probe may reach
// before the text from *at: *at - 1 - back[i] lies inside it.
template <int Probes, bool Masked, typename Accept>
bool filter_scan(const CandidateFilter& filter, const unsigned char** at, const unsigned char* end,
                 Accept accept) {
  auto block = [&filter](const unsigned char* e) {
    return lane_bits(probe_block<Probes, Masked>(filter, e)) |
           lane_bits(probe_block<Probes, Masked>(filter, e + 16)) << 16;
  };
  return scan_candidates(at, end, block, accept);
}

// scan_candidates with the gram filter over Length bytes read as View says: an end passes when the
// hash of the bytes before it is one of a keyword's last grams and, with Paired, the hash of the
// bytes gram_pair earlier one of its grams there; with Short, also when the byte before it is a
// keyword of one byte; with Pass, also when the short-keyword pass lets it through. That pass
// runs ahead of the grams to the next end it lets through (or as far as it looked, see
// kShortLookahead), so that a block before that end takes nothing from it. *at - Length -
// gram_pair must lie inside the text.
template <size_t Length, GramView View, bool Paired, bool Short, size_t Step, bool Pass,
          typename Accept>
bool gram_scan(const CandidateFilter& filter, const unsigned char* fold, const unsigned char** at,
               const unsigned char* end, Accept accept) {
  static_assert(Step == 1 || (!Paired && !Short), "sampled ends have one lookup each");
  static_assert(!(Short && Pass), "keywords of one byte are in one of the two");
  const ShortFilter& short_pass = filter.short_pass;
  const unsigned char* const begin = *at;
  const unsigned char* short_next =
      Pass ? short_pass_next(short_pass, begin, end, kShortLookahead) : nullptr;
  const unsigned char* table = filter.gram_table;
  const unsigned char* shorts = filter.gram_short;
  const size_t pair = filter.gram_pair;
  constexpr uint32_t kCaseBits = View == GramView::case_bit ? 0x20202020u : 0;
  auto key_at = [&](const unsigned char* c) {
    uint32_t key = 0;
    if constexpr (View == GramView::folded) {
      for (size_t j = 0; j < Length; ++j) key = key << 8 | fold[c[j]];
    } else if constexpr (Length == 4) {
      // The first byte goes to the high end of the key on either byte order.
      std::memcpy(&key, c, 4);
      if constexpr (std::endian::native == std::endian::little) key = __builtin_bswap32(key);
      key |= kCaseBits;
    } else {
      for (size_t j = 0; j < Length; ++j) key = key << 8 | c[j];
      key |= kCaseBits >> (8 * (4 - Length));
    }
    return key;
  };
  auto grams = [=](const unsigned char* e) {
    uint32_t bits = 0;
    if constexpr (Step > 1) {
      // The gram ending at the end e + Step * j tells of the ends up to Step - 1 after it.
      for (size_t j = 0; j < 32 / Step; ++j) {
        const unsigned entry = table[gram_hash(key_at(e + Step * j - Length))];
        bits |= (entry & ((1u << Step) - 1)) << (Step * j);
      }
      return bits;
    }
    for (int i = 0; i < 32; ++i) {
      const unsigned char* c = e + i - Length;
      unsigned pass = table[gram_hash(key_at(c))];
      if constexpr (Paired) pass &= table[gram_hash(key_at(c - pair))] >> 1;
      pass &= 1;
      if constexpr (Short) pass |= shorts[e[i - 1]];
      bits |= static_cast<uint32_t>(pass) << i;
    }
    return bits;
  };
  auto block = [&](const unsigned char* e) {
    uint32_t bits = grams(e);
    if constexpr (Pass) {
      if (short_next < e + 32) {
        bits |= short_pass_block(short_pass, e);
        const size_t covered = static_cast<size_t>(e + 32 - begin);
        short_next = short_pass_next(short_pass, e + 32, end, std::max(kShortLookahead, covered));
      }
    }
    return bits;
  };
  return scan_candidates(at, end, block, accept, filter.gram_bytes_per_reject);
}

// gram_scan without gram_short, with the sampling and the pairing fixed at compile time.
template <size_t Length, GramView View, bool Pass, typename Accept>
bool gram_scan_steps(const CandidateFilter& filter, const unsigned char* fold,
                     const unsigned char** at, const unsigned char* end, Accept accept) {
  if (filter.gram_step == 2) {
    return gram_scan<Length, View, false, false, 2, Pass>(filter, fold, at, end, accept);
  }
  if (filter.gram_step == 4) {
    return gram_scan<Length, View, false, false, 4, Pass>(filter, fold, at, end, accept);
  }
  return filter.gram_pair != 0
             ? gram_scan<Length, View, true, false, 1, Pass>(filter, fold, at, end, accept)
             : gram_scan<Length, View, false, false, 1, Pass>(filter, fold, at, end, accept);
}

// gram_scan with the sampling, the pairing and the short keywords' handling fixed at compile time.
template <size_t Length, GramView View, typename Accept>
bool gram_scan_pairing(const CandidateFilter& filter, const unsigned char* fold,
                       const unsigned char** at, const unsigned char* end, Accept accept) {
  if (filter.short_pass.keyword_count != 0) {
    return gram_scan_steps<Length, View, true>(filter, fold, at, end, accept);
  }
  if (filter.gram_has_short) {
    return filter.gram_pair != 0
               ? gram_scan<Length, View, true, true, 1, false>(filter, fold, at, end, accept)
               : gram_scan<Length, View, false, true, 1, false>(filter, fold, at, end, accept);
  }
  return gram_scan_steps<Length, View, false>(filter, fold, at, end, accept);
}

// gram_scan with the gram length and the view fixed at compile time.
template <GramView View, typename Accept>
bool gram_scan_length(const CandidateFilter& filter, const unsigned char* fold,
                      const unsigned char** at, const unsigned char* end, Accept accept) {
  switch (filter.gram_length) {
    case 2:
      return gram_scan_pairing<2, View>(filter, fold, at, end, accept);
    case 3:
      return gram_scan_pairing<3, View>(filter, fold, at, end, accept);
    default:
      return gram_scan_pairing<4, View>(filter, fold, at, end, accept);
  }
}

// gram_scan for any prepared gram filter.
template <typename Accept>
bool gram_scan_any(const CandidateFilter& filter, const unsigned char* fold,
                   const unsigned char** at, const unsigned char* end, Accept accept) {
  switch (filter.gram_view) {
    case GramView::raw:
      return gram_scan_length<GramView::raw>(filter, fold, at, end, accept);
    case GramView::case_bit:
      return gram_scan_length<GramView::case_bit>(filter, fold, at, end, accept);
    default:
      return gram_scan_length<GramView::folded>(filter, fold, at, end, accept);
  }
}

// The eight bytes from start as one word: the byte at start + i in bits 8 * i to 8 * i + 7, on
// either byte order.
inline uint64_t packed_word(const unsigned char* start) {
  uint64_t word;
  std::memcpy(&word, start, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// Where a packed search stands: the start it began at, the verifications that found nothing, and
// once it ends, the keyword found at `at`, or none with `at` on the first start not tried.
struct PackedProgress {
  const unsigned char* begin;
  size_t rejected;
  const unsigned char* at;
  const PackedKeyword* found;
};

// What became of the starts offered to packed_offer.
enum class Offered { none_taken, taken, gave_up };

// The longest keyword of the packed search's buckets in bits that begins at start and whose
// length accept takes, or null; the text ends at end.
template <typename Accept>
inline const PackedKeyword* packed_keyword_at(const PackedFilter& filter, const unsigned char* fold,
                                              const unsigned char* start, const unsigned char* end,
                                              unsigned bits, Accept accept) {
  const PackedKeyword* best = nullptr;
  const size_t room = static_cast<size_t>(end - start);
  const bool whole_word = room >= 8;
  const uint64_t word = whole_word ? packed_word(start) : 0;
  for (; bits != 0; bits &= bits - 1) {
    const int bucket = std::countr_zero(bits);
    for (int i = filter.bucket_first[bucket]; i < filter.bucket_first[bucket + 1]; ++i) {
      const PackedKeyword& keyword = filter.keywords[i];
      if (keyword.length > room || (best != nullptr && keyword.length <= best->length)) continue;
      if (whole_word && (word | keyword.or_mask) != keyword.value) continue;
      if (!accept(keyword.length)) continue;
      if (whole_word && keyword.word_decides) {
        best = &keyword;
        continue;
      }
      bool equal;
      if (fold == nullptr) {
        equal = std::memcmp(start, keyword.text, keyword.length) == 0;
      } else {
        equal = true;
        for (size_t j = 0; j < keyword.length && equal; ++j) {
          equal = fold[start[j]] == keyword.text[j];
        }
      }
      if (equal) best = &keyword;
    }
  }
  return best;
}

// The longest keyword of the packed search's buckets in bits that begins at start, or null.
inline const PackedKeyword* packed_keyword_at(const PackedFilter& filter, const unsigned char* fold,
                                              const unsigned char* start, const unsigned char* end,
                                              unsigned bits) {
  return packed_keyword_at(filter, fold, start, end, bits, [](size_t) { return true; });
}

// The buckets of the packed search that pass at start.
inline unsigned packed_buckets(const PackedFilter& filter, const unsigned char* start) {
  return filter.bucket_bits[0][start[filter.front[0]]] &
         filter.bucket_bits[1][start[filter.front[1]]] &
         filter.bucket_bits[2][start[filter.front[2]]];
}

// Verifies the starts s + i for the bits i set in lanes, in increasing i, each against the
// buckets that pass there, until one holds a keyword. Gives up, as scan_candidates does, when too
// many verifications found nothing.
inline Offered packed_offer(const PackedFilter& filter, const unsigned char* fold,
                            const unsigned char* end, const unsigned char* s, uint64_t lanes,
                            PackedProgress* progress) {
  for (; lanes != 0; lanes &= lanes - 1) {
    const unsigned char* start = s + std::countr_zero(lanes);
    if (const PackedKeyword* keyword =
            packed_keyword_at(filter, fold, start, end, packed_buckets(filter, start))) {
      progress->at = start;
      progress->found = keyword;
      return Offered::taken;
    }
    const size_t passed = static_cast<size_t>(start - progress->begin);
    if (++progress->rejected > kRejectSlack + passed / kBytesPerReject) {
      progress->at = start + 1;
      return Offered::gave_up;
    }
  }
  return Offered::none_taken;
}

// The packed scans, one for each way of looking the nibbles up. Each tries the starts from
// progress->at on, Width a step, while a step's reads (Width bytes from each place) stay before
// end, and leaves progress->at on the first start not tried unless it found a keyword or gave up.

// One start at a time through bucket_bits, for every start at which the shortest keyword fits.
inline Offered packed_scan_portable(const PackedFilter& filter, const unsigned char* fold,
                                    size_t min_length, const unsigned char* end,
                                    PackedProgress* progress) {
  const unsigned char* t0 = filter.bucket_bits[0];
  const unsigned char* t1 = filter.bucket_bits[1];
  const unsigned char* t2 = filter.bucket_bits[2];
  const size_t f0 = filter.front[0];
  const size_t f1 = filter.front[1];
  const size_t f2 = filter.front[2];
  for (const unsigned char* s = progress->at; static_cast<size_t>(end - s) >= min_length; ++s) {
    if ((t0[s[f0]] & t1[s[f1]] & t2[s[f2]]) == 0) continue;
    Offered offered = packed_offer(filter, fold, end, s, 1, progress);
    if (offered != Offered::none_taken) return offered;
  }
  progress->at = end;
  return Offered::none_taken;
}

// The furthest place after a start that the packed scans read.
inline size_t packed_reach(const PackedFilter& filter) {
  return std::max(filter.front[0], std::max(filter.front[1], filter.front[2]));
}

#if defined(__x86_64__) || defined(__i386__)
// The starts s..s + 15 that pass the packed tables for SSSE3, as bits.
__attribute__((target("ssse3"))) inline uint64_t packed_block_ssse3(const __m128i* low,
                                                                    const __m128i* high,
                                                                    const size_t* front,
                                                                    const unsigned char* s) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  __m128i hits = _mm_set1_epi8(-1);
  for (int j = 0; j < kPackedPlaces; ++j) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + front[j]));
    const __m128i lo = _mm_shuffle_epi8(low[j], _mm_and_si128(bytes, nibble));
    const __m128i hi = _mm_shuffle_epi8(high[j], _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble));
    hits = _mm_and_si128(hits, _mm_and_si128(lo, hi));
  }
  return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(hits, _mm_setzero_si128()))) &
         0xFFFFu;
}

// The packed tables for SSSE3.
struct PackedTables16 {
  __m128i low[kPackedPlaces];
  __m128i high[kPackedPlaces];
};

__attribute__((target("ssse3"))) inline PackedTables16 packed_tables16(const PackedFilter& filter) {
  PackedTables16 tables;
  for (int j = 0; j < kPackedPlaces; ++j) {
    std::memcpy(&tables.low[j], &filter.low[j], sizeof tables.low[j]);
    std::memcpy(&tables.high[j], &filter.high[j], sizeof tables.high[j]);
  }
  return tables;
}

// Sixteen starts a step with the SSSE3 byte shuffle.
__attribute__((target("ssse3"))) inline Offered packed_scan_ssse3(const PackedFilter& filter,
                                                                  const unsigned char* fold,
                                                                  const unsigned char* end,
                                                                  PackedProgress* progress) {
  const PackedTables16 tables = packed_tables16(filter);
  const size_t need = packed_reach(filter) + 16;
  const unsigned char* s = progress->at;
  for (; static_cast<size_t>(end - s) >= need; s += 16) {
    const uint64_t lanes = packed_block_ssse3(tables.low, tables.high, filter.front, s);
    if (lanes == 0) continue;
    Offered offered = packed_offer(filter, fold, end, s, lanes, progress);
    if (offered != Offered::none_taken) return offered;
  }
  progress->at = s;
  return Offered::none_taken;
}

// The starts s..s + 31 that pass the packed tables for AVX2 (each 128-bit half shuffles within
// itself, so both halves hold the same tables), as bits.
__attribute__((target("avx2"))) inline uint64_t packed_block_avx2(const __m256i* low,
                                                                  const __m256i* high,
                                                                  const size_t* front,
                                                                  const unsigned char* s) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i hits = _mm256_set1_epi8(-1);
  for (int j = 0; j < kPackedPlaces; ++j) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + front[j]));
    const __m256i lo = _mm256_shuffle_epi8(low[j], _mm256_and_si256(bytes, nibble));
    const __m256i hi =
        _mm256_shuffle_epi8(high[j], _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
    hits = _mm256_and_si256(hits, _mm256_and_si256(lo, hi));
  }
  return ~static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(hits, _mm256_setzero_si256())));
}

// The packed tables for AVX2, one copy in each 128-bit half, and the places.
struct PackedTables32 {
  __m256i low[kPackedPlaces];
  __m256i high[kPackedPlaces];
  size_t front[kPackedPlaces];
};

__attribute__((target("avx2"))) inline PackedTables32 packed_tables32(const PackedFilter& filter) {
  PackedTables32 tables;
  for (int j = 0; j < kPackedPlaces; ++j) {
    tables.low[j] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(&filter.low[j])));
    tables.high[j] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(&filter.high[j])));
    tables.front[j] = filter.front[j];
  }
  return tables;
}

// Thirty-two starts a step with AVX2, two steps tested together while there is room.
__attribute__((target("avx2"))) inline Offered packed_scan_avx2(const PackedFilter& filter,
                                                                const unsigned char* fold,
                                                                const unsigned char* end,
                                                                PackedProgress* progress) {
  const PackedTables32 tables = packed_tables32(filter);
  const __m256i* low = tables.low;
  const __m256i* high = tables.high;
  const size_t* front = tables.front;
  const size_t need = packed_reach(filter) + 32;
  const unsigned char* s = progress->at;
  for (; static_cast<size_t>(end - s) >= need + 32; s += 64) {
    const uint64_t lanes =
        packed_block_avx2(low, high, front, s) | packed_block_avx2(low, high, front, s + 32) << 32;
    if (lanes == 0) continue;
    Offered offered = packed_offer(filter, fold, end, s, lanes, progress);
    if (offered != Offered::none_taken) return offered;
  }
  for (; static_cast<size_t>(end - s) >= need; s += 32) {
    const uint64_t lanes = packed_block_avx2(low, high, front, s);
    if (lanes == 0) continue;
    Offered offered = packed_offer(filter, fold, end, s, lanes, progress);
    if (offered != Offered::none_taken) return offered;
  }
  progress->at = s;
  return Offered::none_taken;
}

// The starts s..s + 63 that pass the packed tables for AVX-512BW, as bits.
__attribute__((target("avx512f,avx512bw"))) inline uint64_t packed_block_avx512(
    const __m512i* low, const __m512i* high, const size_t* front, const unsigned char* s) {
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  __m512i hits = _mm512_set1_epi8(-1);
  for (int j = 0; j < kPackedPlaces; ++j) {
    const __m512i bytes = _mm512_loadu_si512(s + front[j]);
    const __m512i lo = _mm512_shuffle_epi8(low[j], _mm512_and_si512(bytes, nibble));
    const __m512i hi =
        _mm512_shuffle_epi8(high[j], _mm512_and_si512(_mm512_srli_epi16(bytes, 4), nibble));
    hits = _mm512_and_si512(hits, _mm512_and_si512(lo, hi));
  }
  return _mm512_test_epi8_mask(hits, hits);
}

// The packed tables for AVX-512BW, one copy in each 128-bit quarter, and the places.
struct PackedTables64 {
  __m512i low[kPackedPlaces];
  __m512i high[kPackedPlaces];
  size_t front[kPackedPlaces];
};

__attribute__((target("avx512f,avx512bw"))) inline PackedTables64 packed_tables64(
    const PackedFilter& filter) {
  PackedTables64 tables;
  for (int j = 0; j < kPackedPlaces; ++j) {
    // Four copies of each table, one for each 128-bit quarter.
    unsigned char wide[2][64];
    for (int quarter = 0; quarter < 4; ++quarter) {
      std::memcpy(wide[0] + 16 * quarter, &filter.low[j], 16);
      std::memcpy(wide[1] + 16 * quarter, &filter.high[j], 16);
    }
    tables.low[j] = _mm512_loadu_si512(wide[0]);
    tables.high[j] = _mm512_loadu_si512(wide[1]);
    tables.front[j] = filter.front[j];
  }
  return tables;
}

// Sixty-four starts a step with AVX-512BW, two steps tested together while there is room.
__attribute__((target("avx512f,avx512bw"))) inline Offered packed_scan_avx512(
    const PackedFilter& filter, const unsigned char* fold, const unsigned char* end,
    PackedProgress* progress) {
  const PackedTables64 tables = packed_tables64(filter);
  const __m512i* low = tables.low;
  const __m512i* high = tables.high;
  const size_t* front = tables.front;
  const size_t need = packed_reach(filter) + 64;
  const unsigned char* s = progress->at;
  for (; static_cast<size_t>(end - s) >= need + 64; s += 128) {
    const uint64_t first = packed_block_avx512(low, high, front, s);
    const uint64_t second = packed_block_avx512(low, high, front, s + 64);
    if ((first | second) == 0) continue;
    Offered offered = packed_offer(filter, fold, end, s, first, progress);
    if (offered == Offered::none_taken) {
      offered = packed_offer(filter, fold, end, s + 64, second, progress);
    }
    if (offered != Offered::none_taken) return offered;
  }
  for (; static_cast<size_t>(end - s) >= need; s += 64) {
    const uint64_t lanes = packed_block_avx512(low, high, front, s);
    if (lanes == 0) continue;
    Offered offered = packed_offer(filter, fold, end, s, lanes, progress);
    if (offered != Offered::none_taken) return offered;
  }
  progress->at = s;
  return Offered::none_taken;
}
#endif

// The packed search over the starts from progress->at on, the vector scan of the level chosen at
// preparation first and the portable one for the last starts.
inline Offered packed_scan(const PackedFilter& filter, const unsigned char* fold, size_t min_length,
                           const unsigned char* end, PackedProgress* progress) {
  Offered offered = Offered::none_taken;
#if defined(__x86_64__) || defined(__i386__)
  switch (filter.level) {
    case VectorLevel::avx512bw:
      offered = packed_scan_avx512(filter, fold, end, progress);
      break;
    case VectorLevel::avx2:
      offered = packed_scan_avx2(filter, fold, end, progress);
      break;
    case VectorLevel::sse2:
      offered = packed_scan_ssse3(filter, fold, end, progress);
      break;
    case VectorLevel::portable:
      break;
  }
#endif
  if (offered != Offered::none_taken) return offered;
  return packed_scan_portable(filter, fold, min_length, end, progress);
}

// The packed line count of a set whose keywords hold no newline, so that an occurrence lies in the
// line it starts in: count_line_blocks over the starts that block(s) (sixty-four at s, as bits)
// lets through, each verified against its buckets, and on the sides that sides names for a word
// byte beside it (the keywords' lengths differ, so each one's side after is tested as it is
// found); newlines(p) marks the newlines of the 64 bytes at p. Where the starts are sparse, two
// blocks are tested together and passed over when neither has a start, as the packed scans do;
// the bits of the pair that stops it are kept for the count.
template <typename Block, typename Newlines>
inline int64_t packed_count_blocks(const PackedFilter& filter, const unsigned char* fold,
                                   const WordSides& sides, const unsigned char** line,
                                   const unsigned char* end, Block block, Newlines newlines) {
  const size_t reach = packed_reach(filter);
  const unsigned char* const first = *line;
  const unsigned char* pair = nullptr;    // the first block of the pair tested last
  const unsigned char* second = nullptr;  // the block after it
  uint64_t pair_bits[2] = {0, 0};
  return count_line_blocks<CountSides::none, false>(
      reach, sides, line, end,
      [&](const unsigned char* s) {
        const uint64_t starts = s == pair ? pair_bits[0] : s == second ? pair_bits[1] : block(s);
        return StartMasks{starts, 0};
      },
      [](const unsigned char*) { return ~uint64_t{0}; },
      [](const unsigned char*) { return uint64_t{0}; }, newlines,
      [&](const unsigned char* start) {
        if (sides.before && start > first && sides.is_word(start[-1])) return false;
        auto clear_after = [&](size_t length) {
          return !sides.after || static_cast<size_t>(end - start) <= length ||
                 !sides.is_word(start[length]);
        };
        return packed_keyword_at(filter, fold, start, end, packed_buckets(filter, start),
                                 clear_after) != nullptr;
      },
      [&](const unsigned char* s) {
        if (s == second) return s;
        for (; static_cast<size_t>(end - s) >= reach + 128; s += 128) {
          pair_bits[0] = block(s);
          pair_bits[1] = block(s + 64);
          if ((pair_bits[0] | pair_bits[1]) != 0) {
            pair = s;
            second = s + 64;
            break;
          }
        }
        return s;
      });
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("ssse3"), flatten)) int64_t packed_count_ssse3(const PackedFilter& filter,
                                                                     const unsigned char* fold,
                                                                     const WordSides& sides,
                                                                     const unsigned char** line,
                                                                     const unsigned char* end) {
  const PackedTables16 tables = packed_tables16(filter);
  const __m128i newline = _mm_set1_epi8('\n');
  return packed_count_blocks(
      filter, fold, sides, line, end,
      [&](const unsigned char* s) __attribute__((target("ssse3"))) {
        uint64_t starts = 0;
        for (int quarter = 0; quarter < 4; ++quarter) {
          starts |= packed_block_ssse3(tables.low, tables.high, filter.front, s + 16 * quarter)
                    << (16 * quarter);
        }
        return starts;
      },
      [&](const unsigned char* p) __attribute__((target("ssse3"))) {
        uint64_t breaks = 0;
        for (int quarter = 0; quarter < 4; ++quarter) {
          const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * quarter));
          breaks |= static_cast<uint64_t>(
                        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline))))
                    << (16 * quarter);
        }
        return breaks;
      });
}

__attribute__((target("avx2"), flatten)) int64_t packed_count_avx2(const PackedFilter& filter,
                                                                   const unsigned char* fold,
                                                                   const WordSides& sides,
                                                                   const unsigned char** line,
                                                                   const unsigned char* end) {
  const PackedTables32 tables = packed_tables32(filter);
  const __m256i newline = _mm256_set1_epi8('\n');
  auto breaks = [&](const unsigned char* p) __attribute__((target("avx2"))) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return static_cast<uint64_t>(
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, newline))));
  };
  return packed_count_blocks(
      filter, fold, sides, line, end,
      [&](const unsigned char* s) __attribute__((target("avx2"))) {
        return packed_block_avx2(tables.low, tables.high, tables.front, s) |
               packed_block_avx2(tables.low, tables.high, tables.front, s + 32) << 32;
      },
      [&](const unsigned char* p)
          __attribute__((target("avx2"))) { return breaks(p) | breaks(p + 32) << 32; });
}

__attribute__((target("avx512f,avx512bw"), flatten)) int64_t packed_count_avx512(
    const PackedFilter& filter, const unsigned char* fold, const WordSides& sides,
    const unsigned char** line, const unsigned char* end) {
  const PackedTables64 tables = packed_tables64(filter);
  const __m512i newline = _mm512_set1_epi8('\n');
  return packed_count_blocks(
      filter, fold, sides, line, end,
      [&](const unsigned char* s) __attribute__((target("avx512f,avx512bw"))) {
        return packed_block_avx512(tables.low, tables.high, tables.front, s);
      },
      [&](const unsigned char* p) __attribute__((target("avx512f,avx512bw"))) {
        return static_cast<uint64_t>(_mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), newline));
      });
}
#endif

// The packed line count at the level chosen at preparation; none (0, *line as it was) at the
// portable level, where the caller's search is the reference.
int64_t packed_count_lines(const PackedFilter& filter, const unsigned char* fold,
                           const WordSides& sides, const unsigned char** line,
                           const unsigned char* end) {
#if defined(__x86_64__) || defined(__i386__)
  switch (filter.level) {
    case VectorLevel::avx512bw:
      return packed_count_avx512(filter, fold, sides, line, end);
    case VectorLevel::avx2:
      return packed_count_avx2(filter, fold, sides, line, end);
    case VectorLevel::sse2:
      return packed_count_ssse3(filter, fold, sides, line, end);
    case VectorLevel::portable:
      break;
  }
#else
  (void)filter;
  (void)fold;
  (void)sides;
  (void)line;
  (void)end;
#endif
  return 0;
}

// Where the multi-keyword scan records the occurrences met by one backward walk.
struct WalkResult {
  const unsigned char* best;
  const TrieNode* best_node;
};

// Walks the trie backwards from the candidate end byte at pos (whose root child is start, not
// null), through the text down to text. Every accepting node reached at a position no later than
// limit is recorded, so the deepest (leftmost-starting) one wins. Returns the shift of the last
// node reached.
inline size_t walk_back(const TrieNode* start, const unsigned char* pos, const unsigned char* text,
                        const unsigned char* fold, const unsigned char* limit, WalkResult* result,
                        bool* recorded) {
  const TrieNode* node = start;
  if (node->accept_code != 0 && pos <= limit) {
    result->best = pos;
    result->best_node = node;
    *recorded = true;
  }
  size_t d = node->shift;
  while (pos > text) {
    --pos;
    unsigned char b = fold != nullptr ? fold[*pos] : *pos;
    const TrieLink* link = trie_find_link(node, b);
    if (link == nullptr) break;
    node = link->child;
    if (node->accept_code != 0 && pos <= limit) {
      result->best = pos;
      result->best_node = node;
      *recorded = true;
    }
    d = node->shift;
  }
  return d;
}

// Compares the entry with the text read backwards from end down to text. Returns a negative value
// when the entry sorts before that text without being a prefix of it, 0 when it is a prefix (the
// keyword ends at end), a positive value when it sorts after; *common is the number of bytes they
// share from the start. Their first from bytes are known to be equal.
inline int compare_tail(const TailEntry& entry, const unsigned char* end, const unsigned char* text,
                        const unsigned char* fold, size_t from, size_t* common) {
  const size_t available = static_cast<size_t>(end - text);
  const size_t length = std::min<size_t>(entry.length, available);
  size_t i = from;
  for (; i < length; ++i) {
    const unsigned char b = fold != nullptr ? fold[end[-1 - static_cast<ptrdiff_t>(i)]]
                                            : end[-1 - static_cast<ptrdiff_t>(i)];
    const unsigned char k = i < kTailHeadBytes ? entry.head[i] : entry.bytes[i];
    if (k != b) {
      *common = i;
      return k < b ? -1 : 1;
    }
  }
  *common = i;
  return entry.length <= available ? 0 : 1;
}

// The accepting node of the longest keyword that ends at end and starts at or after text, by the
// tail index; null when none does. The same node the backward trie walk from end would reach last.
const TrieNode* tail_lookup(const TailIndex& index, const unsigned char* end,
                            const unsigned char* text, const unsigned char* fold) {
  const size_t key_length = index.key_length;
  if (static_cast<size_t>(end - text) < key_length) return nullptr;
  uint32_t key = 0;
  for (const unsigned char* c = end - key_length; c < end; ++c) {
    key = key << 8 | (fold != nullptr ? fold[*c] : *c);
  }
  const uint32_t bucket = tail_hash(key, index.hash_bits);
  const uint32_t first = index.bucket_first[bucket];
  uint32_t low = first;
  uint32_t high = index.bucket_first[bucket + 1];
  // The last entry that is not above the text: the last middle entry found not above it, whose
  // comparison is kept. Every entry between two others shares with the text at least the bytes
  // both of those share with it, so a comparison starts past them: each lookup reads a text byte
  // a bounded number of times beyond the halvings.
  int order = 1;
  size_t common = 0;
  size_t common_above = 0;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    size_t shared;
    const int compared = compare_tail(index.entries[middle], end, text, fold,
                                      std::min(common, common_above), &shared);
    if (compared <= 0) {
      low = middle + 1;
      order = compared;
      common = shared;
    } else {
      high = middle;
      common_above = shared;
    }
  }
  if (low == first) return nullptr;
  const TailEntry* entry = &index.entries[low - 1];
  if (order == 0) return entry->node;
  // The longest keyword ending at end ends the entry too, and is no longer than what they share.
  while (entry->length > common) {
    if (entry->shorter == kNoShorterTail) return nullptr;
    entry = &index.entries[entry->shorter];
  }
  return entry->node;
}

// The single-keyword skip loop. p always points one past the last byte of the current candidate.
const unsigned char* single_keyword_search(const LiteralSet* set, const unsigned char* text,
                                           size_t size) {
  size_t m = set->min_length;
  if (m == 0) return text;
  if (m > size) return nullptr;
  const unsigned char* keyword = set->single_keyword;
  if (m == 1) return static_cast<const unsigned char*>(std::memchr(text, keyword[0], size));
  const unsigned char* shift = set->shift_table;
  const unsigned char second_last = keyword[m - 2];
  const size_t repeat_shift = set->repeat_shift;
  const unsigned char* const end = text + size;
  const unsigned char* p = text + m;

  // From AVX2 on, the vector scan at the processor's width; below, the sixteen-byte prefilter (the
  // keyword has one ending, so it has one probe, and without a fold table it tests bytes as they
  // are). The portable level runs the skip loop alone, the reference, on processors whose vector
  // levels can be lowered; elsewhere the prefilter's vectors are the processor's own.
  const VectorLevel level = vector_level();
  if (level >= VectorLevel::avx2) {
    if (single_vector_scan(set->single_scan, &p, end)) return p - m;
  } else if (level >= kSixteenByteFilterLevel && set->filter.probe_count == 1) {
    const unsigned char last = keyword[m - 1];
    auto accept = [&](const unsigned char* candidate) {
      return candidate[-1] == last && keyword_ends_at(candidate, keyword, m, second_last);
    };
    if (filter_scan<1, false>(set->filter, &p, end, accept)) return p - m;
  }

  // Bytes compared by failed verifications; past kLinearSlack plus the bytes passed, the linear
  // scan takes the rest (when it has its table).
  size_t work = 0;
  const bool can_go_linear = set->single_scan.border != nullptr;
  auto too_much_work = [&](size_t matched) {
    work += matched;
    return can_go_linear && work > kLinearSlack + static_cast<size_t>(p - text);
  };
  auto linear_rest = [&]() -> const unsigned char* {
    const unsigned char* found = single_linear_scan(set->single_scan, p, end);
    return found != nullptr ? found - m : nullptr;
  };

  // Fast phase: while at least 11 * m bytes remain past p, ten steps of at most m each stay
  // inside the stretch, so a batch tests for a zero shift only after its 2nd, 5th and 8th steps.
  // A zero shift adds nothing, so a candidate met at any other step is still there at the next
  // tested one.
  if ((size - 1) / 12 >= m) {
    const unsigned char* limit = text + size - 11 * m;
    auto step = [&p, shift] {
      size_t d = shift[p[-1]];
      p += d;
      return d;
    };
    while (p <= limit) {
      step();
      if (step() != 0) {
        step();
        step();
        if (step() != 0) {
          step();
          step();
          if (step() != 0) {
            step();
            step();
            continue;
          }
        }
      }
      const size_t matched = matched_suffix(p, keyword, m, second_last);
      if (matched == m) return p - m;
      if (too_much_work(matched)) return linear_rest();
      p += repeat_shift;
    }
  }

  // Slow phase: every move is checked against the end of the stretch.
  size_t d = shift[p[-1]];
  for (;;) {
    if (d > static_cast<size_t>(end - p)) return nullptr;
    p += d;
    d = shift[p[-1]];
    if (d != 0) continue;
    const size_t matched = matched_suffix(p, keyword, m, second_last);
    if (matched == m) return p - m;
    if (too_much_work(matched)) return linear_rest();
    d = repeat_shift;
  }
}

const unsigned char* trie_search(const LiteralSet* set, const unsigned char* text, size_t size,
                                 LiteralMatch* match);

// The many-keyword search: the packed search where the set has it, else the trie scan.
const unsigned char* multi_keyword_search(const LiteralSet* set, const unsigned char* text,
                                          size_t size, LiteralMatch* match) {
  const size_t m = set->min_length;
  if (m > size) return nullptr;
  if (set->filter.packed.keyword_count != 0) {
    PackedProgress progress{text, 0, text, nullptr};
    switch (packed_scan(set->filter.packed, set->fold_table, m, text + size, &progress)) {
      case Offered::none_taken:
        return nullptr;
      case Offered::taken:
        if (match != nullptr) {
          const PackedKeyword* keyword = progress.found;
          int64_t index = keyword->node->accept_code >> 1;
          match->keyword_index = index > INT32_MAX ? INT32_MAX : static_cast<int32_t>(index);
          match->match_start = reinterpret_cast<const char*>(progress.at);
          match->match_length = keyword->length;
        }
        return progress.at;
      case Offered::gave_up:
        // No occurrence starts before progress.at: the trie scan of the rest finds the first.
        return trie_search(set, progress.at, static_cast<size_t>(text + size - progress.at), match);
    }
  }
  return trie_search(set, text, size, match);
}

// The trie scan. Phase 1 finds the first candidate end at which some keyword ends, recording the
// leftmost start of the keywords ending there. Phase 2 goes on scanning ends, but no further than
// the longest keyword reaches from that start, for an occurrence starting no later than it.
const unsigned char* trie_search(const LiteralSet* set, const unsigned char* text, size_t size,
                                 LiteralMatch* match) {
  const size_t m = set->min_length;
  if (m > size) return nullptr;
  const unsigned char* shift = set->shift_table;
  const unsigned char* fold = set->fold_table;
  const unsigned char* end = text + size;
  const unsigned char* e = text;
  WalkResult result{nullptr, nullptr};
  bool found = false;

  if (m == 0) {
    result.best = text;
    result.best_node = set->trie_root;
  } else {
    // While at least 4 * m bytes remain, three moves of at most m each cannot leave the stretch,
    // so d is tested only after every third move.
    const bool has_quick_limit = size / 4 >= m;
    const unsigned char* quick_limit = has_quick_limit ? end - 4 * m : nullptr;
    size_t d = m;
    if (set->filter.gram_table != nullptr) {
      const unsigned char* at = text + m;
      const bool flat = set->tails.key_length != 0;
      auto accept = [&](const unsigned char* candidate) {
        const unsigned char c = candidate[-1];
        if (shift[c] != 0) return false;
        if (flat) {
          const TrieNode* node = tail_lookup(set->tails, candidate, text, fold);
          if (node == nullptr) return false;
          result.best = candidate - node->depth;
          result.best_node = node;
          found = true;
          return true;
        }
        walk_back(set->root_next[c], candidate - 1, text, fold, end, &result, &found);
        return found;
      };
      // The grams need bytes before the end, so the first few ends are tried one by one.
      const size_t gram_reach = set->filter.gram_length + set->filter.gram_pair;
      const unsigned char* gram_start = text + (m > gram_reach ? m : gram_reach);
      bool hit = false;
      for (; !hit && at < gram_start && at <= end; ++at) hit = accept(at);
      if (hit) {
        --at;
      } else if (at <= end) {
        // Either the first occurrence end, or the first end the scan below has to look at.
        hit = gram_scan_any(set->filter, fold, &at, end, accept);
      }
      e = hit ? at : at - 1;
      d = 1;
    }
    while (!found && d <= static_cast<size_t>(end - e)) {
      if (has_quick_limit && e <= quick_limit) {
        e += d - 1;
        d = shift[*e];
        while (d != 0 && e < quick_limit) {
          e += d;
          d = shift[*e];
          e += d;
          d = shift[*e];
          e += d;
          d = shift[*e];
        }
        e += 1;
      } else {
        e += d;
        d = shift[e[-1]];
      }
      if (d != 0) continue;
      d = walk_back(set->root_next[e[-1]], e - 1, text, fold, end, &result, &found);
      if (found) break;
    }
    if (!found) return nullptr;
  }

  // Phase 2: an occurrence that starts at or before best but ends later replaces it.
  for (;;) {
    if (set->max_length < static_cast<size_t>(end - result.best))
      end = result.best + set->max_length;
    bool later = false;
    WalkResult candidate = result;
    size_t d = 1;
    while (d <= static_cast<size_t>(end - e)) {
      e += d;
      unsigned char c = e[-1];
      d = shift[c];
      if (d != 0) continue;
      const TrieNode* start = set->root_next[c];
      if (start == nullptr) {
        d = 1;
        continue;
      }
      d = walk_back(start, e - 1, text, fold, result.best, &candidate, &later);
      if (later) break;
      if (d == 0) d = 1;
    }
    if (!later) break;
    result = candidate;
  }

  if (match != nullptr) {
    int64_t index = result.best_node->accept_code >> 1;
    match->keyword_index = index > INT32_MAX ? INT32_MAX : static_cast<int32_t>(index);
    match->match_start = reinterpret_cast<const char*>(result.best);
    match->match_length = result.best_node->depth;
  }
  return result.best;
}

}  // namespace

const char* literal_set_search(LiteralSet* set, const char* text, size_t size,
                               LiteralMatch* match) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* found;
  if (set->keyword_count == 1 && set->fold_table == nullptr) {
    found = single_keyword_search(set, bytes, size);
  } else if (set->keyword_count == 1 && set->single_scan.probe && set->min_length <= size) {
    // One folded keyword: the vector scan finds its first end, or the trie scan goes on from the
    // first end the vector scan has not examined (no occurrence ends before it).
    const size_t m = set->min_length;
    const unsigned char* at = bytes + m;
    if (!single_vector_scan(set->single_scan, &at, bytes + size)) {
      return reinterpret_cast<const char*>(
          multi_keyword_search(set, at - m, size - static_cast<size_t>(at - m - bytes), match));
    }
    found = at - m;
  } else {
    return reinterpret_cast<const char*>(multi_keyword_search(set, bytes, size, match));
  }
  if (found == nullptr) return nullptr;
  if (match != nullptr) {
    match->keyword_index = 0;
    match->match_start = reinterpret_cast<const char*>(found);
    match->match_length = set->min_length;
  }
  return reinterpret_cast<const char*>(found);
}

int64_t literal_set_count_lines(const LiteralSet* set, const char** line, const char* end,
                                const WordSides& sides) {
  const auto* at = reinterpret_cast<const unsigned char*>(*line);
  const auto* stop = reinterpret_cast<const unsigned char*>(end);
  int64_t count = 0;
  const PackedFilter& packed = set->filter.packed;
  if (set->single_scan.keyword != nullptr) {
    count = single_vector_count(set->single_scan, &at, stop, sides);
  } else if (packed.keyword_count != 0 && packed.line_bound) {
    count = packed_count_lines(packed, set->fold_table, sides, &at, stop);
  }
  *line = reinterpret_cast<const char*>(at);
  return count;
}

}  // namespace dorv
