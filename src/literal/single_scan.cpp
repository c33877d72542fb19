// The one-keyword vector scans (AVX2 and AVX-512BW, chosen by the vector level at each search),
// which find the first occurrence or count the lines holding one, and the linear-time scan that
// the skip loop falls back to.
#include "literal/single_scan.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/line_bytes.h"
#include "base/vector_level.h"
#include "literal/literal_set.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dorv {

namespace {

// The vector scan tolerates kRejectSlack failed candidates, and one more for every
// kBytesPerReject bytes it has passed, before it hands the stretch back to the skip loop.
constexpr size_t kRejectSlack = 64;
constexpr size_t kBytesPerReject = 16;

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

// The first newline in [p, end), or null: the vector scans' newline search for the bytes short of
// a whole vector at the end of a range. A loop, not a call, so that the scans keep their vector
// constants in registers across it.
inline const unsigned char* last_newline_search(const unsigned char* p, const unsigned char* end) {
  for (; p < end; ++p) {
    if (*p == '\n') return p;
  }
  return nullptr;
}

// Counts the lines from *line on that hold the keyword, as a whole word when Words (no word byte
// right before it, unless it starts at begin, nor right after it, unless it ends at end), offering
// the ends of each 64-byte block as scan_blocks does. After a counted line the next block starts
// at the next line's first possible end (a fresh block costs less than keeping the rest of the
// old block's mask and the branch that choice takes); find_newline(p, end) finds the counted
// line's newline with the scan's vectors (null when none is before end), and clear(before, after)
// sets bit i when neither the byte at before + i nor the one at after + i is a word byte. Stops,
// with *line on the first line start not yet decided, when fewer than 65 ends remain, or when so
// many candidates failed that the caller's search is likely faster.
template <bool Words, typename Block, typename Newline, typename Clear>
inline int64_t count_blocks(const SingleScan& scan, const unsigned char* begin,
                            const unsigned char** line, const unsigned char* end, Block block,
                            Newline find_newline, Clear clear) {
  const size_t m = scan.length;
  const unsigned char* p = *line;
  const unsigned char* e = p + m;
  const unsigned char* const start = e;
  int64_t count = 0;
  size_t rejected = 0;
  while (end - e > 64) {
    uint64_t bits = block(e);
    // Under -w the ends whose occurrence has a word byte on either side are left out at once
    // where the byte before every start lies within the range.
    if constexpr (Words) {
      if (bits != 0 && e - m > begin) bits &= clear(e - m - 1, e);
    }
    const unsigned char* next_block = e + 64;
    while (bits != 0) {
      const unsigned char* candidate = e + std::countr_zero(bits);
      bits &= bits - 1;
      const unsigned char* first = candidate - m;
      if (keyword_at(scan, candidate) &&
          (!Words || ((first == begin || !is_word_byte(first[-1])) &&
                      (candidate == end || !is_word_byte(*candidate))))) {
        ++count;
        // The keyword holds no newline, so the counted line ends at the first one from candidate.
        const unsigned char* newline = find_newline(candidate, end);
        if (newline == nullptr) {
          *line = end;
          return count;
        }
        // Ends before the next line's first possible end lie across this line's newline, so no
        // occurrence ends there.
        p = newline + 1;
        next_block = p + m;
        break;
      } else if (++rejected >
                 kRejectSlack + static_cast<size_t>(candidate - start) / kBytesPerReject) {
        *line = p;
        return count;
      }
    }
    e = next_block;
  }
  *line = p;
  return count;
}

// The operations the vector scans run over their blocks: finding the first end, or counting lines.
struct FindOp {
  using Result = bool;
  const unsigned char** at;
  const unsigned char* end;
  template <typename Block, typename Newline, typename Clear>
  bool run(const SingleScan& scan, Block block, Newline, Clear) const {
    return scan_blocks(scan, at, end, block);
  }
};

template <bool Words>
struct CountOp {
  using Result = int64_t;
  const unsigned char* begin;
  const unsigned char** line;
  const unsigned char* end;
  template <typename Block, typename Newline, typename Clear>
  int64_t run(const SingleScan& scan, Block block, Newline newline, Clear clear) const {
    return count_blocks<Words>(scan, begin, line, end, block, newline, clear);
  }
};

#if defined(__x86_64__)
template <bool Masked, typename Op>
__attribute__((target("avx2"), flatten)) typename Op::Result scan_avx2(const SingleScan& scan,
                                                                       const Op& op) {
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
  const __m256i newline = _mm256_set1_epi8('\n');
  return op.run(
      scan,
      [=](const unsigned char* e)
          __attribute__((target("avx2"))) { return half(e) | half(e + 32) << 32; },
      [=](const unsigned char* p, const unsigned char* end) __attribute__((target("avx2"))) {
        for (; end - p >= 32; p += 32) {
          const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
          const auto hits =
              static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, newline)));
          if (hits != 0) return p + std::countr_zero(hits);
        }
        return last_newline_search(p, end);
      },
      [=](const unsigned char* before, const unsigned char* after) __attribute__((target("avx2"))) {
        auto word_bytes = [=](const unsigned char* p) __attribute__((target("avx2"))) {
          const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
          // Unsigned x <= limit as min(x, limit) == x.
          const __m256i letter_offset =
              _mm256_sub_epi8(_mm256_or_si256(b, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
          const __m256i letter = _mm256_cmpeq_epi8(
              _mm256_min_epu8(letter_offset, _mm256_set1_epi8(25)), letter_offset);
          const __m256i digit_offset = _mm256_sub_epi8(b, _mm256_set1_epi8('0'));
          const __m256i digit =
              _mm256_cmpeq_epi8(_mm256_min_epu8(digit_offset, _mm256_set1_epi8(9)), digit_offset);
          const __m256i under = _mm256_cmpeq_epi8(b, _mm256_set1_epi8('_'));
          return static_cast<uint64_t>(static_cast<uint32_t>(
              _mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(letter, digit), under))));
        };
        const uint64_t words = word_bytes(before) | word_bytes(before + 32) << 32 |
                               word_bytes(after) | word_bytes(after + 32) << 32;
        return ~words;
      });
}

template <bool Masked, typename Op>
__attribute__((target("avx512f,avx512bw"), flatten)) typename Op::Result scan_avx512(
    const SingleScan& scan, const Op& op) {
  const __m512i value0 = _mm512_set1_epi8(static_cast<char>(scan.value[0]));
  const __m512i value1 = _mm512_set1_epi8(static_cast<char>(scan.value[1]));
  const __m512i value2 = _mm512_set1_epi8(static_cast<char>(scan.value[2]));
  const __m512i mask0 = _mm512_set1_epi8(static_cast<char>(scan.or_mask[0]));
  const __m512i mask1 = _mm512_set1_epi8(static_cast<char>(scan.or_mask[1]));
  const __m512i mask2 = _mm512_set1_epi8(static_cast<char>(scan.or_mask[2]));
  const size_t back0 = scan.back[0] + 1;
  const size_t back1 = scan.back[1] + 1;
  const size_t back2 = scan.back[2] + 1;
  const __m512i newline = _mm512_set1_epi8('\n');
  return op.run(
      scan,
      [=](const unsigned char* e) __attribute__((target("avx512f,avx512bw"))) {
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
      },
      [=](const unsigned char* p, const unsigned char* end)
          __attribute__((target("avx512f,avx512bw"))) {
            for (; end - p >= 64; p += 64) {
              const uint64_t hits = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), newline);
              if (hits != 0) return p + std::countr_zero(hits);
            }
            return last_newline_search(p, end);
          },
      [=](const unsigned char* before,
          const unsigned char* after) __attribute__((target("avx512f,avx512bw"))) {
        auto word_bytes = [](const unsigned char* p) __attribute__((target("avx512f,avx512bw"))) {
          const __m512i b = _mm512_loadu_si512(p);
          const __m512i lower = _mm512_or_si512(b, _mm512_set1_epi8(0x20));
          return _mm512_cmple_epu8_mask(_mm512_sub_epi8(lower, _mm512_set1_epi8('a')),
                                        _mm512_set1_epi8(25)) |
                 _mm512_cmple_epu8_mask(_mm512_sub_epi8(b, _mm512_set1_epi8('0')),
                                        _mm512_set1_epi8(9)) |
                 _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8('_'));
        };
        return ~static_cast<uint64_t>(word_bytes(before) | word_bytes(after));
      });
}
#endif

// Runs op through the vector scan of the level in force; fallback when the level has none.
template <typename Op>
typename Op::Result run_vector_scan(const SingleScan& scan, const Op& op,
                                    typename Op::Result fallback) {
#if defined(__x86_64__)
  if (!scan.probe) return fallback;
  const bool masked = (scan.or_mask[0] | scan.or_mask[1] | scan.or_mask[2]) != 0;
  switch (vector_level()) {
    case VectorLevel::avx512bw:
      return masked ? scan_avx512<true>(scan, op) : scan_avx512<false>(scan, op);
    case VectorLevel::avx2:
      return masked ? scan_avx2<true>(scan, op) : scan_avx2<false>(scan, op);
    default:
      return fallback;
  }
#else
  (void)scan;
  (void)op;
  return fallback;
#endif
}

// Makes place j of the vector scan test the keyword's byte back places before its last one, with
// the case-fold table's spread of it: the bits in which the bytes folding to it differ.
void set_place_test(SingleScan* scan, int j, size_t back) {
  const unsigned char label = scan->keyword[scan->length - 1 - back];
  unsigned char differ = 0;
  if (scan->fold != nullptr) {
    for (int b = 0; b < 256; ++b) {
      if (scan->fold[b] == label) differ = static_cast<unsigned char>(differ | (b ^ label));
    }
  }
  scan->back[j] = back;
  scan->or_mask[j] = differ;
  scan->value[j] = static_cast<unsigned char>(label | differ);
}

}  // namespace

unsigned char* copy_single_keyword(LiteralSet* set) {
  const size_t m = set->min_length;
  auto* keyword = reinterpret_cast<unsigned char*>(arena_alloc(&set->arena, m));
  const TrieNode* node = set->trie_root;
  for (size_t i = m; i-- > 0;) {
    keyword[i] = node->links->label;
    node = node->links->child;
  }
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
  return run_vector_scan(scan, FindOp{at, end}, false);
}

int64_t single_vector_count(const SingleScan& scan, const unsigned char* begin,
                            const unsigned char** line, const unsigned char* end, bool words) {
  if (scan.length == 0) return 0;
  if (words) return run_vector_scan(scan, CountOp<true>{begin, line, end}, int64_t{0});
  return run_vector_scan(scan, CountOp<false>{begin, line, end}, int64_t{0});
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

int64_t literal_set_count_lines(const LiteralSet* set, const char* begin, const char** line,
                                const char* end, bool words) {
  if (set->single_scan.keyword == nullptr) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(begin);
  const auto* at = reinterpret_cast<const unsigned char*>(*line);
  const int64_t count = single_vector_count(set->single_scan, bytes, &at,
                                            reinterpret_cast<const unsigned char*>(end), words);
  *line = reinterpret_cast<const char*>(at);
  return count;
}

}  // namespace dorv
