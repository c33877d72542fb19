// The one-keyword vector scans (AVX2 and AVX-512BW, chosen by the vector level at each search) and
// the linear-time scan that the skip loop falls back to.
#include "literal/single_scan.h"

#include <bit>
#include <cstdint>
#include <cstring>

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

#if defined(__x86_64__)
template <bool Masked>
__attribute__((target("avx2"), flatten)) bool scan_avx2(const SingleScan& scan,
                                                        const unsigned char** at,
                                                        const unsigned char* end) {
  const __m256i value0 = _mm256_set1_epi8(static_cast<char>(scan.value[0]));
  const __m256i value1 = _mm256_set1_epi8(static_cast<char>(scan.value[1]));
  const __m256i mask0 = _mm256_set1_epi8(static_cast<char>(scan.or_mask[0]));
  const __m256i mask1 = _mm256_set1_epi8(static_cast<char>(scan.or_mask[1]));
  const size_t back0 = scan.back[0] + 1;
  const size_t back1 = scan.back[1] + 1;
  auto half = [=](const unsigned char* e) __attribute__((target("avx2"))) {
    __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e - back0));
    __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e - back1));
    if constexpr (Masked) {
      first = _mm256_or_si256(first, mask0);
      second = _mm256_or_si256(second, mask1);
    }
    const __m256i hits =
        _mm256_and_si256(_mm256_cmpeq_epi8(first, value0), _mm256_cmpeq_epi8(second, value1));
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hits)));
  };
  return scan_blocks(
      scan, at, end, [=](const unsigned char* e) __attribute__((target("avx2"))) {
        return half(e) | half(e + 32) << 32;
      });
}

template <bool Masked>
__attribute__((target("avx512f,avx512bw"), flatten)) bool scan_avx512(const SingleScan& scan,
                                                                      const unsigned char** at,
                                                                      const unsigned char* end) {
  const __m512i value0 = _mm512_set1_epi8(static_cast<char>(scan.value[0]));
  const __m512i value1 = _mm512_set1_epi8(static_cast<char>(scan.value[1]));
  const __m512i mask0 = _mm512_set1_epi8(static_cast<char>(scan.or_mask[0]));
  const __m512i mask1 = _mm512_set1_epi8(static_cast<char>(scan.or_mask[1]));
  const size_t back0 = scan.back[0] + 1;
  const size_t back1 = scan.back[1] + 1;
  return scan_blocks(
      scan, at, end, [=](const unsigned char* e) __attribute__((target("avx512f,avx512bw"))) {
        __m512i first = _mm512_loadu_si512(e - back0);
        __m512i second = _mm512_loadu_si512(e - back1);
        if constexpr (Masked) {
          first = _mm512_or_si512(first, mask0);
          second = _mm512_or_si512(second, mask1);
        }
        return static_cast<uint64_t>(_mm512_cmpeq_epi8_mask(first, value0) &
                                     _mm512_cmpeq_epi8_mask(second, value1));
      });
}
#endif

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
#if defined(__x86_64__)
  if (!scan.probe) return false;
  const bool masked = (scan.or_mask[0] | scan.or_mask[1]) != 0;
  switch (vector_level()) {
    case VectorLevel::avx512bw:
      return masked ? scan_avx512<true>(scan, at, end) : scan_avx512<false>(scan, at, end);
    case VectorLevel::avx2:
      return masked ? scan_avx2<true>(scan, at, end) : scan_avx2<false>(scan, at, end);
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
