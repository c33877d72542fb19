// Recognising fixed-length sequences of byte classes in a parsed pattern (the whole of it, or a
// factor every match holds), and finding their windows: by a shift-and over a table of positions
// per byte, or by vector blocks of 64 bytes in which every class's members are marked at once and
// the marks are shifted into place.
#include "dfa/class_window.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "base/vector_level.h"
#include "dfa/class_members.h"

namespace dorv {

namespace {

// One pending operand of the token stream while it is walked: the classes of its positions,
// arena[first .. first + length). The operands' classes lie in the arena in stack order, one after
// the other, so a concatenation only joins two neighbours.
struct Pending {
  int32_t first;
  int32_t length;
};

// The bytes that a byte token or a charset token of d stands for.
CharSet leaf_class(const Dfa* d, Token t) {
  CharSet set;
  if (t < 256) {
    charset_clear(&set);
    charset_add(static_cast<unsigned>(t), &set);
  } else {
    charset_copy(&d->charsets[t - TOK_CHARSET_BASE], &set);
  }
  return set;
}

// The classes of the whole stream's positions in order, into *arena, when the stream is such a
// sequence of at most CLASS_WINDOW_MAX_LENGTH of them; else false.
bool class_sequence(const Dfa* d, std::vector<CharSet>* arena) {
  std::vector<Pending> stack;
  for (int32_t i = 0; i < d->token_count; ++i) {
    const Token t = d->token_array[i];
    const auto top = static_cast<int32_t>(arena->size());
    if (t < 0 || t == TOK_EMPTY) {
      // An end marker or the empty string: no position.
      stack.push_back({top, 0});
    } else if (t < 256 || t >= TOK_CHARSET_BASE) {
      stack.push_back({top, 1});
      arena->push_back(leaf_class(d, t));
    } else if ((t == TOK_CONCAT || t == TOK_ALT || t == TOK_ALT_TOP) && stack.size() >= 2) {
      const Pending right = stack.back();
      stack.pop_back();
      Pending& left = stack.back();
      if (t == TOK_CONCAT) {
        left.length += right.length;
        if (left.length > CLASS_WINDOW_MAX_LENGTH) return false;
      } else {
        // Alternatives of one class each are one class; two empty ones are empty.
        if (left.length != right.length || left.length > 1) return false;
        if (left.length == 1) {
          CharSet& merged = (*arena)[static_cast<size_t>(left.first)];
          const CharSet& other = (*arena)[static_cast<size_t>(right.first)];
          for (int w = 0; w < 8; ++w) merged.words[w] |= other.words[w];
          arena->pop_back();
        }
      }
    } else {
      return false;
    }
  }
  return stack.size() == 1 && stack[0].length > 0;
}

// The ranges of consecutive members of set, into low and width as far as there is room (max);
// returns how many there are.
int32_t member_ranges(const CharSet* set, uint8_t* low, uint8_t* width, int32_t max) {
  int32_t count = 0;
  for (unsigned b = 0; b < 256;) {
    if (!charset_has(b, set)) {
      ++b;
      continue;
    }
    unsigned last = b;
    while (last < 255 && charset_has(last + 1, set)) ++last;
    if (count < max) {
      low[count] = static_cast<uint8_t>(b);
      width[count] = static_cast<uint8_t>(last - b);
    }
    ++count;
    b = last + 1;
  }
  return count;
}

// How often the members of set may be expected in text, by a static guess: each byte of
// CLASS_WINDOW_COMMON_BYTES weighs CLASS_WINDOW_COMMON_WEIGHT, every other byte 1.
int32_t class_weight(const CharSet* set) {
  static const CharSet common = [] {
    CharSet bytes;
    charset_clear(&bytes);
    for (const char* c = CLASS_WINDOW_COMMON_BYTES; *c != '\0'; ++c) {
      charset_add(static_cast<unsigned char>(*c), &bytes);
    }
    return bytes;
  }();
  int32_t weight = 0;
  for (int w = 0; w < 8; ++w) {
    const uint32_t members = set->words[w];
    weight += std::popcount(members) +
              (CLASS_WINDOW_COMMON_WEIGHT - 1) * std::popcount(members & common.words[w]);
  }
  return weight;
}

}  // namespace

WindowClass describe_class(const CharSet* set) {
  CharSet complement = *set;
  charset_invert(&complement);
  WindowClass other{};
  other.complement = 1;
  other.range_count = member_ranges(&complement, other.low, other.width, CLASS_WINDOW_MAX_RANGES);
  WindowClass c{};
  c.range_count = member_ranges(set, c.low, c.width, CLASS_WINDOW_MAX_RANGES);
  if (other.range_count < c.range_count) c = other;
  if (c.range_count <= CLASS_WINDOW_MAX_RANGES) return c;
  c = WindowClass{};
  c.by_nibbles = 1;
  for (unsigned b = 0; b < 256; ++b) {
    if (!charset_has(b, set)) continue;
    uint8_t* half = b < 128 ? c.low_half : c.high_half;
    for (unsigned lane = 0; lane < 64; lane += 16) {
      half[lane + (b & 15)] = static_cast<uint8_t>(half[lane + (b & 15)] | 1u << ((b >> 4) & 7));
    }
  }
  return c;
}

namespace {

// Two 64-bit words as one 128-bit value: high is the block being scanned, low the one before it,
// bit j of a word standing for the block's byte j.
struct BlockPair {
  uint64_t high;
  uint64_t low;
};

// pair shifted left by n bits, 0 < n < 64.
inline BlockPair shifted(BlockPair pair, int32_t n) {
  return {pair.high << n | pair.low >> (64 - n), pair.low << n};
}

// The bytes of the current block at which the run's bytes end a window, when previous and
// current hold the class masks of the block before and of this one (bit j: byte j is a member):
// those whose run's length bytes, its shift before them, all are members.
inline uint64_t run_ends(const WindowRun& run, const uint64_t* previous, const uint64_t* current) {
  BlockPair x = {current[run.class_index], previous[run.class_index]};
  // Bit k of x comes to say that the run's length bytes ending at k are all members. The bits
  // that the shifts clear at the bottom of the low word are never read: a window reaches at most
  // CLASS_WINDOW_MAX_LENGTH - 1 bytes back from the current block's first byte.
  int32_t covered = 1;
  while (covered * 2 <= run.length) {
    const BlockPair y = shifted(x, covered);
    x = {x.high & y.high, x.low & y.low};
    covered *= 2;
  }
  if (covered < run.length) {
    const BlockPair y = shifted(x, run.length - covered);
    x = {x.high & y.high, x.low & y.low};
  }
  return run.shift == 0 ? x.high : shifted(x, run.shift).high;
}

// The bytes of the current block at which a window ends: where every run ends one. The runs of
// the smallest classes come first, and the first that leaves no end stops the work.
inline uint64_t window_ends(const ClassWindow* w, const uint64_t* previous,
                            const uint64_t* current) {
  uint64_t ends = ~uint64_t{0};
  for (int32_t r = 0; r < w->run_count && ends != 0; ++r) {
    ends &= run_ends(w->runs[r], previous, current);
  }
  return ends;
}

// Runs masks(block, out, first, last) (the masks of classes first .. last - 1 for the 64 bytes at
// block into out) over [p, end) and returns the end of the first window there. When the window's
// first run is of a rare class (class 0), a block is first tested for that class alone, and left
// when neither it nor the block before holds a member: no window ends there. The masks of a
// block so left are made when the next one needs them. The last block, when shorter, is copied
// into a buffer padded with newlines, which belong to no class.
template <typename Masks>
inline const unsigned char* scan_blocks(const ClassWindow* w, const unsigned char* p,
                                        const unsigned char* end, Masks masks) {
  uint64_t first[CLASS_WINDOW_MAX_LENGTH];
  uint64_t second[CLASS_WINDOW_MAX_LENGTH];
  uint64_t* previous = first;
  uint64_t* current = second;
  std::memset(previous, 0, sizeof(uint64_t) * static_cast<size_t>(w->class_count));
  const int32_t rest = w->rare_first != 0 ? 1 : 0;
  bool previous_made = true;
  auto block_ends = [&](const unsigned char* block, const unsigned char* before) {
    masks(block, current, rest, w->class_count);
    if (!previous_made) masks(before, previous, rest, w->class_count);
    previous_made = true;
    return window_ends(w, previous, current);
  };
  for (; end - p >= 64; p += 64) {
    if (rest != 0) {
      masks(p, current, 0, 1);
      if ((current[0] | previous[0]) == 0) {
        previous_made = false;
        continue;
      }
    }
    const uint64_t ends = block_ends(p, p - 64);
    if (ends != 0) return p + std::countr_zero(ends) + 1;
    std::swap(previous, current);
  }
  if (p == end) return nullptr;
  unsigned char tail[64];
  std::memset(tail, '\n', sizeof tail);
  std::memcpy(tail, p, static_cast<size_t>(end - p));
  masks(tail, current, 0, rest);
  const uint64_t ends = block_ends(tail, p - 64);
  return ends != 0 ? p + std::countr_zero(ends) + 1 : nullptr;
}

const unsigned char* shift_and(const ClassWindow* w, const unsigned char* p,
                               const unsigned char* end) {
  const uint64_t last = uint64_t{1} << (w->length - 1);
  uint64_t state = 0;
  for (; p < end; ++p) {
    state = (state << 1 | 1) & w->position_bits[*p];
    if ((state & last) != 0) return p + 1;
  }
  return nullptr;
}

#if defined(__x86_64__)
const unsigned char* scan_sse2(const ClassWindow* w, const unsigned char* p,
                               const unsigned char* end) {
  return scan_blocks(
      w, p, end, [w](const unsigned char* block, uint64_t* out, int32_t first, int32_t last) {
        __m128i v[4];
        for (int q = 0; q < 4; ++q) {
          v[q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * q));
        }
        for (int32_t k = first; k < last; ++k) {
          uint64_t m = 0;
          for (int q = 0; q < 4; ++q) {
            m |= static_cast<uint64_t>(range_members(w->classes[k], v[q])) << (16 * q);
          }
          out[k] = m;
        }
      });
}

__attribute__((target("avx2"), flatten)) const unsigned char* scan_avx2(const ClassWindow* w,
                                                                        const unsigned char* p,
                                                                        const unsigned char* end) {
  return scan_blocks(
      w, p, end,
      [w](const unsigned char* block, uint64_t* out, int32_t first, int32_t last)
          __attribute__((target("avx2"))) {
            const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
            const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
            for (int32_t k = first; k < last; ++k) {
              const WindowClass& c = w->classes[k];
              const bool nibbles = c.by_nibbles != 0;
              const uint32_t m0 = nibbles ? nibble_members(c, v0) : range_members(c, v0);
              const uint32_t m1 = nibbles ? nibble_members(c, v1) : range_members(c, v1);
              out[k] = static_cast<uint64_t>(m0) | static_cast<uint64_t>(m1) << 32;
            }
          });
}

__attribute__((target("avx512f,avx512bw"), flatten)) const unsigned char* scan_avx512(
    const ClassWindow* w, const unsigned char* p, const unsigned char* end) {
  return scan_blocks(
      w, p, end,
      [w](const unsigned char* block, uint64_t* out, int32_t first, int32_t last)
          __attribute__((target("avx512f,avx512bw"))) {
            const __m512i v = _mm512_loadu_si512(block);
            for (int32_t k = first; k < last; ++k) {
              const WindowClass& c = w->classes[k];
              out[k] = c.by_nibbles != 0 ? nibble_members(c, v) : range_members(c, v);
            }
          });
}
#endif

// Fills w from a sequence of 1 to CLASS_WINDOW_MAX_LENGTH classes.
void build_window(std::vector<CharSet>& sequence, ClassWindow* w) {
  const auto length = static_cast<int32_t>(sequence.size());
  CharSet distinct[CLASS_WINDOW_MAX_LENGTH];
  int32_t class_of[CLASS_WINDOW_MAX_LENGTH];
  w->ranges_only = 1;
  for (int32_t i = 0; i < length; ++i) {
    CharSet& set = sequence[static_cast<size_t>(i)];
    // The automaton restarts at every newline, so no match holds one: a class never does.
    charset_remove('\n', &set);
    for (unsigned b = 0; b < 256; ++b) {
      if (charset_has(b, &set)) w->position_bits[b] |= uint64_t{1} << i;
    }
    int32_t k = 0;
    while (k < w->class_count && !charset_equal(&distinct[k], &set)) ++k;
    if (k == w->class_count) {
      charset_copy(&set, &distinct[k]);
      w->classes[k] = describe_class(&set);
      if (w->classes[k].by_nibbles != 0) w->ranges_only = 0;
      ++w->class_count;
    }
    class_of[i] = k;
  }
  for (int32_t i = 0; i < length;) {
    int32_t last = i;
    while (last + 1 < length && class_of[last + 1] == class_of[i]) ++last;
    w->runs[w->run_count++] = {class_of[i], last - i + 1, length - 1 - last};
    i = last + 1;
  }
  // The rarest class first by a static guess (an insertion sort of at most 64 runs, stable),
  // and that class made class 0.
  int32_t weight[CLASS_WINDOW_MAX_LENGTH];
  for (int32_t k = 0; k < w->class_count; ++k) weight[k] = class_weight(&distinct[k]);
  for (int32_t r = 1; r < w->run_count; ++r) {
    const WindowRun run = w->runs[r];
    int32_t s = r;
    for (; s > 0 && weight[w->runs[s - 1].class_index] > weight[run.class_index]; --s) {
      w->runs[s] = w->runs[s - 1];
    }
    w->runs[s] = run;
  }
  const int32_t rarest = w->runs[0].class_index;
  std::swap(w->classes[0], w->classes[rarest]);
  for (int32_t r = 0; r < w->run_count; ++r) {
    int32_t& k = w->runs[r].class_index;
    k = k == rarest ? 0 : k == 0 ? rarest : k;
  }
  w->rare_first = weight[rarest] <= CLASS_WINDOW_RARE_WEIGHT;
  w->length = length;
}

// A class of a required factor with its score: log2 of the static weight of all bytes but the
// newline over the class's own, what one position narrows the lines down by.
struct Scored {
  CharSet set;
  double score;
};

using Classes = std::vector<Scored>;

Scored scored(const CharSet& set) {
  static const double total = [] {
    CharSet all;
    charset_clear(&all);
    charset_invert(&all);
    charset_remove('\n', &all);
    return static_cast<double>(class_weight(&all));
  }();
  CharSet members = set;
  charset_remove('\n', &members);
  const int32_t weight = class_weight(&members);
  return {set, weight == 0 ? double{CLASS_WINDOW_MAX_LENGTH} : std::log2(total / weight)};
}

double window_score(const Classes& classes) {
  double score = 0;
  for (const Scored& c : classes) score += c.score;
  return score;
}

// What is known of the bytes that the matches of one pending operand of the token stream span:
// every match is a sequence of the classes of exactly (when fixed), begins with bytes of the
// classes of prefix, ends with bytes of those of suffix, and holds bytes of those of inner one
// after the other. No sequence is longer than CLASS_WINDOW_MAX_LENGTH.
struct Facts {
  bool fixed = false;
  Classes exactly;
  Classes prefix;
  Classes suffix;
  Classes inner;
};

// The walk over a token stream that gathers facts, with its work: the classes of the facts it has
// made, and a share for every token. An operator's facts copy up to four sequences, so a stream
// of tens of millions of tokens would take long; the walk gives up past CLASS_WINDOW_FACTOR_WORK.
struct FactWalk {
  int64_t work = 0;

  // f, its classes counted as work.
  Facts counted(Facts f) {
    work +=
        static_cast<int64_t>(f.exactly.size() + f.prefix.size() + f.suffix.size() + f.inner.size());
    return f;
  }

  static Classes joined(const Classes& a, const Classes& b) {
    Classes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
  }

  // The part of at most CLASS_WINDOW_MAX_LENGTH positions with the highest score.
  static Classes best_part(const Classes& classes) {
    const size_t limit = CLASS_WINDOW_MAX_LENGTH;
    if (classes.size() <= limit) return classes;
    size_t best = 0;
    double best_score = -1;
    double score = 0;
    for (size_t i = 0; i < classes.size(); ++i) {
      score += classes[i].score;
      if (i >= limit) score -= classes[i - limit].score;
      if (i + 1 >= limit && score > best_score) {
        best_score = score;
        best = i + 1 - limit;
      }
    }
    const auto first = classes.begin() + static_cast<ptrdiff_t>(best);
    return Classes(first, first + static_cast<ptrdiff_t>(limit));
  }

  // Position by position the union of a and b over their shorter length, aligned at their first
  // positions or (at_end) at their last ones.
  static Classes merged(const Classes& a, const Classes& b, bool at_end) {
    const size_t n = std::min(a.size(), b.size());
    Classes out;
    for (size_t i = 0; i < n; ++i) {
      CharSet set = a[at_end ? a.size() - n + i : i].set;
      const CharSet& other = b[at_end ? b.size() - n + i : i].set;
      for (int k = 0; k < 8; ++k) set.words[k] |= other.words[k];
      out.push_back(scored(set));
    }
    return out;
  }

  static Facts fixed_facts(const Classes& classes) {
    Facts f;
    f.fixed = true;
    f.exactly = f.prefix = f.suffix = f.inner = classes;
    return f;
  }

  static Facts concatenated(const Facts& a, const Facts& b) {
    const size_t limit = CLASS_WINDOW_MAX_LENGTH;
    if (a.fixed && b.fixed && a.exactly.size() + b.exactly.size() <= limit) {
      return fixed_facts(joined(a.exactly, b.exactly));
    }
    Facts f;
    f.prefix = a.fixed ? joined(a.exactly, b.prefix) : a.prefix;
    if (f.prefix.size() > limit) f.prefix.resize(limit);
    f.suffix = b.fixed ? joined(a.suffix, b.exactly) : b.suffix;
    if (f.suffix.size() > limit) f.suffix.erase(f.suffix.begin(), f.suffix.end() - limit);
    f.inner = best_part(joined(a.suffix, b.prefix));
    for (const Classes* other : {&a.inner, &b.inner}) {
      if (window_score(*other) > window_score(f.inner)) f.inner = *other;
    }
    return f;
  }

  // What holds of the matches of both alternatives.
  static Facts alternated(const Facts& a, const Facts& b) {
    if (a.fixed && b.fixed && a.exactly.size() == b.exactly.size() && a.exactly.size() <= 1) {
      return fixed_facts(merged(a.exactly, b.exactly, false));
    }
    Facts f;
    f.prefix = merged(a.prefix, b.prefix, false);
    f.suffix = merged(a.suffix, b.suffix, true);
    f.inner = merged(a.inner, b.inner, true);
    return f;
  }

  // The facts of d's whole token stream into *out; false on a token the walk does not know, or
  // past its work.
  bool run(const Dfa* d, Facts* out) {
    std::vector<Facts> stack;
    for (int32_t i = 0; i < d->token_count; ++i) {
      work += CLASS_WINDOW_FACTOR_TOKEN_WORK;
      if (work > CLASS_WINDOW_FACTOR_WORK) return false;
      const Token t = d->token_array[i];
      if (t < 0 || t == TOK_EMPTY || (t >= TOK_LINE_START && t <= TOK_NOT_WORD_EDGE)) {
        // No byte: an end marker, the empty string, an anchor or a word test.
        stack.push_back(fixed_facts({}));
      } else if (t < 256 || t >= TOK_CHARSET_BASE) {
        stack.push_back(fixed_facts({scored(leaf_class(d, t))}));
      } else if (t == TOK_BACKREF) {
        stack.emplace_back();
      } else if ((t == TOK_STAR || t == TOK_OPTIONAL || t == TOK_PLUS) && !stack.empty()) {
        // The matches of a repeated operand still begin, end and hold as its own do; an
        // optional one may be empty.
        Facts& f = stack.back();
        if (t == TOK_PLUS) {
          f.fixed = false;
          f.exactly.clear();
        } else {
          f = Facts{};
        }
      } else if ((t == TOK_CONCAT || t == TOK_ALT || t == TOK_ALT_TOP) && stack.size() >= 2) {
        const Facts right = std::move(stack.back());
        stack.pop_back();
        stack.back() =
            t == TOK_CONCAT ? concatenated(stack.back(), right) : alternated(stack.back(), right);
      } else {
        return false;
      }
    }
    if (stack.size() != 1) return false;
    *out = std::move(stack[0]);
    return true;
  }
};

}  // namespace

int class_window_compile(const Dfa* d, ClassWindow* w) {
  *w = ClassWindow{};
  std::vector<CharSet> sequence;
  if (!class_sequence(d, &sequence)) return 0;
  build_window(sequence, w);
  return 1;
}

int class_window_factor(const Dfa* d, ClassWindow* w) {
  *w = ClassWindow{};
  Facts facts;
  FactWalk walk;
  if (!walk.run(d, &facts) || facts.inner.empty() ||
      window_score(facts.inner) < CLASS_WINDOW_FACTOR_MIN_SCORE) {
    return 0;
  }
  std::vector<CharSet> sequence;
  for (const Scored& c : facts.inner) sequence.push_back(c.set);
  build_window(sequence, w);
  return 1;
}

int class_window_outruns_must_strings(const Dfa* d) {
  for (const MustString* must = d->must_list; must != nullptr; must = must->next_node) {
    if (must->exact_match != 0 || std::strlen(must->text) != 1 ||
        std::strchr(CLASS_WINDOW_COMMON_BYTES, must->text[0]) == nullptr) {
      return 0;
    }
  }
  return 1;
}

const char* class_window_find(const ClassWindow* w, const char* start, const char* end) {
  const auto* p = reinterpret_cast<const unsigned char*>(start);
  const auto* e = reinterpret_cast<const unsigned char*>(end);
  const unsigned char* found = nullptr;
#if defined(__x86_64__)
  VectorLevel level = vector_level();
  if (level == VectorLevel::sse2 && w->ranges_only == 0) level = VectorLevel::portable;
  switch (level) {
    case VectorLevel::avx512bw:
      found = scan_avx512(w, p, e);
      break;
    case VectorLevel::avx2:
      found = scan_avx2(w, p, e);
      break;
    case VectorLevel::sse2:
      found = scan_sse2(w, p, e);
      break;
    case VectorLevel::portable:
      found = shift_and(w, p, e);
      break;
  }
#else
  found = shift_and(w, p, e);
#endif
  return reinterpret_cast<const char*>(found);
}

int64_t class_window_count_lines(const ClassWindow* w, const char* start, const char* end) {
  int64_t count = 0;
  const char* p = start;
  while (p < end) {
    const char* found = class_window_find(w, p, end);
    if (found == nullptr) break;
    ++count;
    // The window holds no newline, so its line's newline is the first from its end.
    const void* newline = std::memchr(found, '\n', static_cast<size_t>(end - found));
    if (newline == nullptr) break;
    p = static_cast<const char*>(newline) + 1;
  }
  return count;
}

}  // namespace dorv
